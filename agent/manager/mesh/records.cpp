// The mesh records: validation of a server record, its URL rules, the JSON forms of what is sent
// and the strict decoding of what is received.
#include "manager/mesh/records.hpp"

#include <arpa/inet.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"

namespace kelto::mesh {
namespace {

constexpr std::size_t kURLMax = 2048;
constexpr std::size_t kSDKProjectMax = 128;
constexpr std::size_t kUsernameMax = 256;
constexpr std::size_t kPasswordMax = 4096;

bool asciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool hexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool hostNameChar(char c) { return asciiAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }

// Characters a path keeps as they are; "%" only as the start of a valid escape.
bool pathChar(char c) {
  return asciiAlnum(c) || std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

kelto::Status badURL() { return fail("not a URL"); }

}  // namespace

bool validID(std::string_view s) {
  if (s.empty() || s.size() > 64 || !asciiAlnum(s[0])) return false;
  for (char c : s.substr(1)) {
    if (!asciiAlnum(c) && c != '_' && c != '-') return false;
  }
  return true;
}

kelto::Result<MeshURL> parseMeshURL(std::string_view text) {
  MeshURL u;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) TRY(badURL());
  }
  if (const auto hash = text.find('#'); hash != std::string_view::npos) {
    u.fragment = true;
    text = text.substr(0, hash);
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) TRY(badURL());
  for (std::size_t i = 0; i < colon; ++i) {
    const char c = text[i];
    const bool ok = asciiAlnum(c) || (i > 0 && (c == '+' || c == '-' || c == '.'));
    if (!ok || (i == 0 && !((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')))) TRY(badURL());
  }
  u.scheme = toLowerASCII(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (const auto q = rest.find('?'); q != std::string_view::npos) {
    u.query = q + 1 < rest.size();
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) TRY(badURL());
  rest.remove_prefix(2);
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userInfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) TRY(badURL());
    const std::string_view inner = authority.substr(1, close - 1);
    for (char c : inner) {
      if (!hexDigit(c) && c != ':' && c != '.' && c != '%' && !hostNameChar(c)) TRY(badURL());
    }
    u.host = std::string(inner);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) TRY(badURL());
    if (!after.empty()) port = after.substr(1);
  } else {
    const auto c = authority.rfind(':');
    u.host = std::string(authority.substr(0, c));
    if (c != std::string_view::npos) port = authority.substr(c + 1);
    for (char h : u.host) {
      if (!hostNameChar(h)) TRY(badURL());
    }
  }
  if (!port.empty()) {
    const auto n = parseInt(port);
    if (!n || *n < 1 || *n > 65535 || port.size() > 5 || port.find_first_not_of("0123456789") != std::string_view::npos)
      TRY(badURL());
    u.port = std::string(port);
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%') {
      if (i + 2 >= path.size() || !hexDigit(path[i + 1]) || !hexDigit(path[i + 2])) TRY(badURL());
      continue;
    }
    if (!pathChar(path[i])) TRY(badURL());
  }
  u.path = std::string(path);
  return u;
}

std::optional<std::string> loopbackAddress(std::string_view host) {
  if (host == "localhost") return "127.0.0.1";
  const std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) {
    if ((ntohl(v4.s_addr) >> 24) != 127) return std::nullopt;
    char out[INET_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET, &v4, out, sizeof out));
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return std::nullopt;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return "::1";
  if (IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127) {
    char out[INET_ADDRSTRLEN];
    return std::string(inet_ntop(AF_INET, &v6.s6_addr[12], out, sizeof out));
  }
  return std::nullopt;
}

kelto::Status Config::Validate() {
  if (!sdkProjectID.empty() && (permission != "manage" || sdkProjectID.size() > kSDKProjectMax))
    return fail("SDK access requires Manage and a local project ID");
  if (permission.empty()) permission = "read_only";
  if (!validID(id) || !validID(workspaceID) || !validID(agentID))
    return fail("IDs must be 1–64 letters, digits, underscores or hyphens, starting with a letter or digit");
  auto parsed = parseMeshURL(url);
  if (!parsed || parsed->host.empty() || parsed->userInfo || parsed->query || parsed->fragment || url.size() > kURLMax)
    return fail("provide a server URL without embedded credentials, query or fragment");
  if (parsed->scheme != "wss" && !(parsed->scheme == "ws" && loopbackAddress(parsed->host)))
    return fail("Mesh requires wss:// (ws:// is allowed only on loopback)");
  if (username.empty() || password.empty() || username.size() > kUsernameMax || password.size() > kPasswordMax)
    return fail("Mesh username and password are required");
  if (permission != "read_only" && permission != "manage") return fail("permission must be read_only or manage");
  return {};
}

namespace {

// Text the encoder writes as it stands between its quotes: printable ASCII without a quote or a
// backslash, as every id, type and time of an event is.
bool plainText(std::string_view s) {
  for (char c : s) {
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  }
  return true;
}

// Every event is encoded on its way out: its plain fields skip building a JSON value each.
void appendQuoted(std::string& out, std::string_view s) {
  if (!plainText(s)) {
    out += dumpJSON(nlohmann::json(std::string(s)));
    return;
  }
  out += '"';
  out += s;
  out += '"';
}

}  // namespace

std::string jsonQuote(std::string_view s) {
  std::string out;
  appendQuoted(out, s);
  return out;
}

std::string encodeEvent(const Event& e) {
  std::string out;
  out.reserve(192 + e.data.size());
  out += R"({"schema_version":1,"event_id":)";
  appendQuoted(out, e.eventID);
  out += R"(,"workspace_id":)";
  appendQuoted(out, e.workspaceID);
  out += R"(,"agent_id":)";
  appendQuoted(out, e.agentID);
  if (!e.taskID.empty()) {
    out += R"(,"task_id":)";
    appendQuoted(out, e.taskID);
  }
  out += R"(,"type":)";
  appendQuoted(out, e.type);
  out += R"(,"timestamp":)";
  appendQuoted(out, formatRFC3339Nano(e.timestamp));
  out += R"(,"data":)";
  out += e.data.empty() ? std::string_view("null") : std::string_view(e.data);
  out += '}';
  return out;
}

std::string encodeResult(const Result& r) {
  std::string out = "{";
  if (!r.data.empty()) out += R"("data":)" + r.data + ",";
  if (!r.code.empty()) out += R"("code":)" + jsonQuote(r.code) + ",";
  out += R"("id":)" + jsonQuote(r.id) + R"(,"status":)" + jsonQuote(r.status);
  if (!r.message.empty()) out += R"(,"message":)" + jsonQuote(r.message);
  out += '}';
  return out;
}

std::string encodeNotificationBatch(const std::vector<Notification>& batch) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Notification& n : batch) {
    list.push_back({{"id", n.id},
                    {"revision", n.revision},
                    {"subject", n.subject},
                    {"body", n.body},
                    {"severity", n.severity},
                    {"source", n.source},
                    {"session_id", n.sessionID},
                    {"created_at", n.createdAt},
                    {"read_at", n.readAt}});
  }
  return dumpJSON(nlohmann::ordered_json{{"notifications", std::move(list)}});
}

std::string encodeSessionSnapshot(const SessionSnapshot& s) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Session& x : s.sessions) {
    list.push_back({{"id", x.id},
                    {"title", x.title},
                    {"status", x.status},
                    {"last_message_at", formatRFC3339Nano(x.lastMessageAt)}});
  }
  return dumpJSON(nlohmann::ordered_json{
      {"captured_at", formatRFC3339Nano(s.capturedAt)}, {"total", s.total}, {"sessions", std::move(list)}});
}

kelto::Status strictFields(const nlohmann::json& value, std::initializer_list<std::string_view> known) {
  if (value.is_null()) return {};
  if (!value.is_object()) return failf("json: cannot unmarshal {} into an object", jsonKind(value));
  return rejectUnknownKeys(value, known);
}

kelto::Result<nlohmann::json> decodeStrictObject(std::string_view text, std::initializer_list<std::string_view> known) {
  nlohmann::json value = TRY(parseJSON(text));
  TRY(strictFields(value, known));
  return value;
}

namespace {

// A JSON value kept as its text; absent and null stay empty.
kelto::Status readRaw(const nlohmann::json& obj, std::string_view key, std::string& out) {
  if (!obj.is_object()) return {};
  const auto it = obj.find(std::string(key));
  if (it == obj.end() || it->is_null()) return {};
  out = dumpJSON(*it);
  return {};
}

kelto::Status readTime(const nlohmann::json& obj, std::string_view key, Time& out) {
  std::string text;
  const bool present = obj.is_object() && obj.contains(std::string(key)) && !obj[std::string(key)].is_null();
  TRY(readField(obj, key, text));
  if (!present) return {};
  out = TRY(parseRFC3339(text));
  return {};
}

}  // namespace

kelto::Result<Command> decodeCommand(std::string_view text) {
  const nlohmann::json j = TRY(decodeStrictObject(text, {"sdk", "notification_id", "schema_version", "id",
                                                         "workspace_id", "agent_id", "action", "session_id",
                                                         "prompt", "expires_at"}));
  Command c;
  if (j.is_object() && j.contains("sdk") && !j["sdk"].is_null()) {
    const nlohmann::json& s = j["sdk"];
    TRY(strictFields(s, {"request_id", "operation", "client_id", "params"}));
    SDKRequest r;
    TRY(readField(s, "request_id", r.requestID));
    TRY(readField(s, "operation", r.operation));
    TRY(readField(s, "client_id", r.clientID));
    TRY(readRaw(s, "params", r.params));
    c.sdk = std::move(r);
  }
  TRY(readField(j, "notification_id", c.notificationID));
  TRY(readField(j, "schema_version", c.schemaVersion));
  TRY(readField(j, "id", c.id));
  TRY(readField(j, "workspace_id", c.workspaceID));
  TRY(readField(j, "agent_id", c.agentID));
  TRY(readField(j, "action", c.action));
  TRY(readField(j, "session_id", c.sessionID));
  TRY(readField(j, "prompt", c.prompt));
  TRY(readTime(j, "expires_at", c.expiresAt));
  return c;
}

}  // namespace kelto::mesh
