// The signed-in user's side of the knowledge MCP export: its status, the changes of its switch and
// connections, and the read-only page a kb_open link of the endpoint points to.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "knowledge/kb_mcp_grants.hpp"

namespace kelto {

struct KBMCPAdminRequest {
  std::string action{};
  bool enabled = false;
  std::string id{};
  KBMCPGrantSettings settings{};
  std::int64_t version = 0;
};
// Decodes a change strictly: unknown keys, wrong types or anything but white space after the
// object fail.
[[nodiscard]] Result<KBMCPAdminRequest> decodeKBMCPAdminRequest(std::string_view text);

[[nodiscard]] Result<nlohmann::ordered_json> kbMCPAdminStatus(const Context& ctx);
// Runs one change under the exclusive grant lock; `token` in the answer is the only copy of a key.
[[nodiscard]] Result<nlohmann::ordered_json> kbMCPAdminChange(const Context& ctx,
                                                              const KBMCPAdminRequest& req);

// /ui/api/knowledge/mcp: GET the status, POST a change as same-origin JSON.
void uiHandleKBMCP(http::ResponseWriter& w, http::Request& r);
// /ui/api/knowledge/mcp-view: one page of any knowledge base as a standalone HTML document.
void uiHandleKBMCPView(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
