// The knowledge MCP endpoint for outside clients: the key wrapper, a stateless streamable-HTTP
// MCP server answering JSON only, the sixteen kb_ tools of a connection, uploads staged for a
// later import or attach, and attachment downloads.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "knowledge/kb_mcp_grants.hpp"
#include "models/message.hpp"

namespace kelto {

inline constexpr size_t kKBMCPBodyLimit = 2u << 20;
inline constexpr size_t kKBMCPUploadBodyLimit = (16u << 20) + (64u << 10);
inline constexpr std::int64_t kKBMCPStagedBytes = 64ll << 20;
inline constexpr std::int64_t kKBMCPStagedFiles = 128;

// Whether the web UI is on right now; every request of the three routes asks it again.
using KBMCPActive = std::function<bool()>;

// The key check in front of the three routes; the principal goes into the request's context.
[[nodiscard]] http::Handler kbMCPHTTP(KBMCPActive active, http::Handler handler);
void kbMCPServeRPC(http::ResponseWriter& w, http::Request& r);
void kbMCPUpload(http::ResponseWriter& w, http::Request& r);
void kbMCPDownload(http::ResponseWriter& w, http::Request& r);

// The sixteen tools, newly built on every call; the read tools first are those of a read key.
[[nodiscard]] std::vector<ToolDefinition> kbMCPToolDefinitions();
[[nodiscard]] bool kbMCPReadTool(std::string_view name);
// One tools/call under the principal; the text of the result or the call's error.
[[nodiscard]] Result<std::string> kbMCPCall(const Context& ctx, const KBMCPPrincipal& principal,
                                            const ToolDefinition& tool, const nlohmann::json* arguments);

// The JSON-RPC answer of one POST body (empty when nothing needs an answer) under the grant.
struct KBMCPReply {
  int status = 200;
  std::string body{};
};
[[nodiscard]] KBMCPReply kbMCPHandleRPC(const Context& ctx, const KBMCPPrincipal& principal,
                                        const KBMCPGrant& grant, std::string_view body);

}  // namespace kelto
