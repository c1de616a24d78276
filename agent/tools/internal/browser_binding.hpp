// Which computer (bridge client) a conversation or tab is bound to. Every function runs with the
// bridge mutex held; `memory` is the bridge's in-process map, used when there is no database.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace kelto {

using BindingMap = std::unordered_map<std::string, std::string>;

[[nodiscard]] Result<std::string> bridgeRouteLocked(const BindingMap& memory, const std::vector<std::string>& keys);
[[nodiscard]] Status bridgeBindLocked(BindingMap& memory, const std::vector<std::string>& keys,
                                      const std::string& client);
// Binds the tabs a "/session" or "/sessions" answer names to the client that answered.
[[nodiscard]] Status bridgeRememberTabsLocked(BindingMap& memory, std::string_view path, const std::string& client,
                                              const nlohmann::json& reply);

// URL path segment escaping as browsers and Go's url.PathEscape do it.
[[nodiscard]] std::string pathSegmentEscape(std::string_view s);
[[nodiscard]] bool pathSegmentUnescape(std::string_view s, std::string& out);

}  // namespace kelto
