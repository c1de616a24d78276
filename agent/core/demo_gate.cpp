// The demo agent's request gate: administration and settings routes are refused whatever the
// method, and a write under "/ui/api/" passes only on a short list of conversation routes.
#include "core/demo_gate.hpp"

#include <algorithm>
#include <array>

#include "base/http_common.hpp"
#include "base/text.hpp"
#include "core/demo.hpp"
#include "core/json_response.hpp"

namespace kelto {
namespace {

constexpr size_t kPeekLimit = 65536;

constexpr std::array<std::string_view, 2> kRefusedPaths = {"/browser-help", "/debug/parlowick"};

constexpr std::array<std::string_view, 29> kRefusedPrefixes = {"/ui/api/password",
                                                               "/ui/api/settings",
                                                               "/ui/api/support-bundle",
                                                               "/ui/api/database",
                                                               "/ui/api/models",
                                                               "/ui/api/model-favorites",
                                                               "/ui/api/cloud",
                                                               "/ui/api/mcp",
                                                               "/ui/api/project-scopes",
                                                               "/ui/api/listeners",
                                                               "/ui/api/firewall",
                                                               "/ui/api/network-access",
                                                               "/ui/api/tls",
                                                               "/ui/api/storage",
                                                               "/ui/api/vault",
                                                               "/ui/api/secret-requests",
                                                               "/ui/api/secret-deliveries",
                                                               "/ui/api/gmail",
                                                               "/ui/api/email-accounts",
                                                               "/ui/api/mesh/",
                                                               "/ui/api/2fa",
                                                               "/ui/api/gemini-live/",
                                                               "/ui/api/short-voice/voices",
                                                               "/ui/api/short-voice/test",
                                                               "/ui/api/read-aloud",
                                                               "/ui/api/dictation",
                                                               "/ui/api/project-processes",
                                                               "/ui/api/project-process-events",
                                                               "/ui/api/restart"};

constexpr std::array<std::string_view, 19> kAllowedWrites = {"/ui/api/login",
                                                             "/ui/api/logout",
                                                             "/ui/api/chat",
                                                             "/ui/api/stop",
                                                             "/ui/api/inject",
                                                             "/ui/api/message-queue",
                                                             "/ui/api/sessions",
                                                             "/ui/api/session-read",
                                                             "/ui/api/sidebar-view",
                                                             "/ui/api/notifications",
                                                             "/ui/api/user-requests",
                                                             "/ui/api/followup-suggestion",
                                                             "/ui/api/tool-round-requests",
                                                             "/ui/api/fork",
                                                             "/ui/api/push",
                                                             "/ui/api/short-voice",
                                                             "/ui/api/browser-bridge/poll",
                                                             "/ui/api/browser-bridge/ack",
                                                             "/ui/api/browser-bridge/reply"};

constexpr std::array<std::string_view, 7> kSessionActions = {"pin",    "unpin",   "create",   "delete",
                                                             "rename", "archive", "unarchive"};

template <size_t N>
bool listed(const std::array<std::string_view, N>& table, std::string_view s) {
  return std::find(table.begin(), table.end(), s) != table.end();
}

// The path part of the target as sent: origin form, or the absolute form's path.
std::string_view rawPathOf(std::string_view target) {
  if (size_t scheme = target.find("://"); scheme != std::string_view::npos && target.front() != '/') {
    size_t slash = target.find('/', scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
  }
  return target.substr(0, target.find('?'));
}

std::string textMember(const nlohmann::json& body, const char* name) {
  if (!body.is_object()) return {};
  auto it = body.find(name);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool demoPathMatches(std::string_view path, std::string_view pattern) {
  if (pattern.ends_with('/'))
    return path.starts_with(pattern) || path == pattern.substr(0, pattern.size() - 1);
  return path == pattern ||
         (path.starts_with(pattern) && path.size() > pattern.size() && path[pattern.size()] == '/');
}

bool demoPeekJSON(http::Request& r, nlohmann::json& target) {
  if (r.contentLength && *r.contentLength == 0) return false;
  std::string bytes;
  bool failed = false;
  std::array<char, 8192> buf{};
  while (bytes.size() < kPeekLimit) {
    const size_t want = std::min(buf.size(), kPeekLimit - bytes.size());
    auto n = r.readSome(std::span<char>(buf.data(), want));
    if (!n) {
      failed = true;
      break;
    }
    if (*n == 0) break;
    bytes.append(buf.data(), *n);
  }
  nlohmann::json parsed = nlohmann::json::parse(bytes, nullptr, false);
  r.setBody(http::stringBody(std::move(bytes)));
  if (failed || parsed.is_discarded()) return false;
  target = std::move(parsed);
  return true;
}

bool demoRequestAllowed(http::Request& r) {
  // A target whose escapes do not decode routes nowhere sound: refused.
  std::string decoded = r.path;
  if (!r.target.empty() && !http::percentDecode(rawPathOf(r.target), decoded)) return false;
  const std::string path = http::cleanPath(decoded);
  if (listed(kRefusedPaths, path)) return false;
  if (!path.starts_with("/ui/api/")) return true;
  for (std::string_view prefix : kRefusedPrefixes) {
    if (demoPathMatches(path, prefix)) return false;
  }
  if (r.method == "GET" || r.method == "HEAD") return true;
  if (!listed(kAllowedWrites, path)) return false;
  if (path == "/ui/api/stop") {
    nlohmann::json body;
    return demoPeekJSON(r, body) && !trimSpace(textMember(body, "session_key")).empty();
  }
  if (path == "/ui/api/sessions") {
    nlohmann::json body;
    return demoPeekJSON(r, body) && listed(kSessionActions, textMember(body, "action"));
  }
  return true;
}

void demoDeny(http::ResponseWriter& w) {
  jsonResponse(w, 403, nlohmann::json{{"error", kDemoRefusal}, {"demo", true}});
}

http::Handler demoGate(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (demoModeOn() && !demoRequestAllowed(r)) return demoDeny(w);
    next(w, r);
  };
}

}  // namespace kelto
