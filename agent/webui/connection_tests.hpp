// The settings page's test buttons: one live check of a key, server, bot or embedding service
// with the values typed in the form, stored values standing in for empty fields.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

// The members a test reads; names match regardless of case, absent ones stay empty.
struct ConnectionTestRequest {
  std::string kind{};
  std::string key{};
  std::string url{};
  std::string token{};
  std::string model{};
  std::string provider{};
  std::optional<bool> insecure{};
};

// The answer of one test: always an object starting with ok.
[[nodiscard]] nlohmann::ordered_json runConnectionTest(const ConnectionTestRequest& req);

// /ui/api/test: POST only (it spends stored keys and may write config.json); always 200 after.
void uiHandleTest(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
