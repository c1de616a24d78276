#include "mcp/hub_client.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "mcp/mcp_services.hpp"

namespace kelto {

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr auto kHubTimeout = 20s;
constexpr size_t kHubBodyLimit = 16u << 20;

std::string cutWithEllipsis(std::string_view body, size_t n) {
  const std::string_view t = trimSpace(body);
  if (t.size() <= n) return std::string(t);
  return std::string(t.substr(0, n)) + "…";
}

template <typename T>
Status member(const Json& j, const char* key, T& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  try {
    into = it->get<T>();
  } catch (const Json::exception& e) {
    return failf("{}: {}", key, e.what());
  }
  return {};
}

Result<HubSession> sessionFromJSON(const Json& j) {
  HubSession s;
  if (j.is_null()) return s;
  if (!j.is_object()) return fail("a hub session must be a JSON object");
  TRY(member(j, "session_id", s.sessionID));
  TRY(member(j, "type", s.type));
  TRY(member(j, "status", s.status));
  TRY(member(j, "purpose", s.purpose));
  TRY(member(j, "users", s.users));
  TRY(member(j, "link_a", s.linkA));
  TRY(member(j, "link_b", s.linkB));
  TRY(member(j, "link", s.link));
  TRY(member(j, "agent_token", s.agentToken));
  TRY(member(j, "agent_side", s.agentSide));
  TRY(member(j, "expires_at", s.expiresAt));
  TRY(member(j, "created_at", s.createdAt));
  return s;
}

Result<HubSession> decodeSession(const Json& data) {
  auto s = sessionFromJSON(data);
  if (!s) return std::unexpected(Error::wrap("decode hub data", s.error()));
  return s;
}

Result<HubSession> createSession(const Context& ctx, std::string_view path, const Json& body,
                                 std::string_view defaultType) {
  Json data;
  TRY(hubCall(ctx, "POST", path, body, &data));
  HubSession s = TRY(decodeSession(data));
  if (s.type.empty()) s.type = defaultType;
  return s;
}

}  // namespace

nlohmann::ordered_json hubSessionJSON(const HubSession& s, bool withAgentToken) {
  nlohmann::ordered_json j;
  j["session_id"] = s.sessionID;
  j["type"] = s.type;
  j["status"] = s.status;
  j["purpose"] = s.purpose;
  j["users"] = s.users;
  j["link_a"] = s.linkA;
  j["link_b"] = s.linkB;
  j["link"] = s.link;
  if (withAgentToken) j["agent_token"] = s.agentToken;
  j["agent_side"] = s.agentSide;
  j["expires_at"] = s.expiresAt;
  j["created_at"] = s.createdAt;
  return j;
}

Status hubCall(const Context& ctx, std::string_view method, std::string_view path,
               const std::optional<nlohmann::json>& body, nlohmann::json* out) {
  if (!hubConfigured()) {
    return fail("hub not configured: ask an admin to set Hub URL + Token in Settings → Manager → Hub Bridge");
  }
  const auto cfg = config();
  http::ClientRequest req;
  req.method = std::string(method);
  std::string_view base = cfg->hubURL;
  while (base.ends_with('/')) base.remove_suffix(1);
  req.url = std::string(base) + std::string(path);
  req.headers.set("Authorization", "Bearer " + cfg->hubToken);
  req.headers.set("Content-Type", "application/json");
  req.headers.set("Accept", "application/json");
  if (body) req.body = dumpJSON(*body);
  req.options.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kHubTimeout);
  auto answer = http::fetch(ctx, std::move(req), kHubBodyLimit);
  if (!answer) return failf("hub {} {}: {}", method, path, answer.error().what());
  const int status = answer->status;
  if (status >= 500) return failf("hub {} {}: {} {}", method, path, status, cutWithEllipsis(answer->body, 300));
  auto envelope = parseJSON(answer->body);
  if (!envelope || !envelope->is_object()) {
    return failf("hub {} {}: status {}, non-JSON body: {}", method, path, status, cutWithEllipsis(answer->body, 200));
  }
  auto textOf = [&](const char* key) {
    auto it = envelope->find(key);
    return it != envelope->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto success = envelope->find("success");
  if (success != envelope->end() && success->is_boolean() && success->get<bool>()) {
    if (out != nullptr) {
      auto data = envelope->find("data");
      *out = data != envelope->end() ? *data : Json();
    }
    return {};
  }
  std::string message = textOf("error");
  if (message.empty()) message = fmt::format("status {}", status);
  if (const std::string details = textOf("details"); !details.empty()) message += " — " + details;
  return failf("hub {} {}: {}", method, path, message);
}

Result<HubSession> hubCreatePair(const Context& ctx, std::string_view labelA, std::string_view labelB,
                                 std::string_view purpose, std::int64_t ttlHours) {
  Json body = {{"label_a", labelA}, {"label_b", labelB}, {"purpose", purpose}};
  if (ttlHours > 0) body["ttl_hours"] = ttlHours;
  return createSession(ctx, "/api/pair", body, "pair");
}

Result<HubSession> hubCreateSelfLink(const Context& ctx, std::string_view label, std::string_view side,
                                     std::string_view purpose) {
  const Json body = {{"label", label}, {"side", side.empty() ? "host" : side}, {"purpose", purpose}};
  return createSession(ctx, "/api/self-link", body, "self-link");
}

Result<std::vector<HubSession>> hubListSessions(const Context& ctx) {
  Json data;
  TRY(hubCall(ctx, "GET", "/api/v1/sessions?status=active", std::nullopt, &data));
  std::vector<HubSession> out;
  if (data.is_null()) return out;
  if (!data.is_array()) return fail("decode hub data: the sessions are not a JSON array");
  for (const Json& e : data) out.push_back(TRY(decodeSession(e)));
  return out;
}

Result<HubSession> hubGetSession(const Context& ctx, std::int64_t id) {
  Json data;
  TRY(hubCall(ctx, "GET", fmt::format("/api/v1/sessions/{}", id), std::nullopt, &data));
  return decodeSession(data);
}

Status hubCloseSession(const Context& ctx, std::int64_t id) {
  return hubCall(ctx, "DELETE", fmt::format("/api/v1/sessions/{}", id), std::nullopt, nullptr);
}

}  // namespace kelto
