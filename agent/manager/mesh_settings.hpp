// The Mesh server settings API and what pairing shares with it: the settings lock, the origin
// rule of changes, the strict record decoding and the save that reconfigures the workers.
#pragma once

#include <mutex>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/http_server.hpp"
#include "manager/mesh/records.hpp"

namespace kelto {

// Serialises the settings and pairing handlers, each for its whole request.
[[nodiscard]] std::mutex& meshSettingsLock();
// A change sent from another site, or with an Origin naming another host than the request's.
[[nodiscard]] bool meshChangeCrossOrigin(const http::Request& r);
// Exactly one server record: unknown keys, wrong types and trailing text refused.
[[nodiscard]] Result<mesh::Config> decodeMeshConfig(std::string_view body);
// The saved servers in order, each with its worker's status, password_set and no password.
[[nodiscard]] nlohmann::ordered_json meshViews();
// Saves mesh_servers and reconfigures the workers; a failed save leaves the previous list live.
[[nodiscard]] Status saveMeshServers(const std::vector<mesh::Config>& servers);

}  // namespace kelto
