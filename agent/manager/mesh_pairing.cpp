// Pairing with a Mesh server by a one-time code: reading the code, redeeming its token over HTTPS
// for a complete server record, and saving that record beside the others.
#include "manager/mesh_pairing.hpp"

#include <algorithm>
#include <array>
#include <unistd.h>

#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "manager/manager_services.hpp"
#include "manager/mesh_link.hpp"
#include "manager/mesh_settings.hpp"

namespace kelto {
namespace {

constexpr std::size_t kCodeMax = 4096;
constexpr std::size_t kPairRequestMax = 8192;
constexpr std::size_t kAnswerMax = 16384;
constexpr std::string_view kCodePrefix = "kelto1.";
constexpr const char* kUnreachable = "Could not reach Mesh. Check the address and retry with the same code";

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

std::string meshPairingHostName() {
  std::array<char, 256> buf{};
  if (gethostname(buf.data(), buf.size() - 1) != 0) return {};
  return std::string(buf.data());
}

}  // namespace

Result<MeshPairCode> parseMeshPairCode(std::string_view code) {
  if (code.size() <= 6 || code.size() > kCodeMax || !code.starts_with(kCodePrefix))
    return fail("Paste the pairing code from Mesh → Add agent");
  const auto raw = base64Decode(code.substr(kCodePrefix.size()), Base64::kRawURL);
  if (!raw) return fail("Invalid pairing code");
  const auto obj = mesh::decodeStrictObject(*raw, {"url", "token"});
  if (!obj || !obj->is_object()) return fail("Invalid pairing code");
  const auto text = [&](const char* key) -> std::optional<std::string> {
    const auto it = obj->find(key);
    if (it == obj->end() || it->is_null()) return std::string();
    if (!it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const auto url = text("url");
  const auto token = text("token");
  if (!url || !token) return fail("Invalid pairing code");
  const auto parsed = mesh::parseMeshURL(*url);
  if (!parsed || parsed->host.empty() || parsed->userInfo || parsed->query || parsed->fragment)
    return fail("Invalid Mesh address");
  if (parsed->scheme != "https" && !(parsed->scheme == "http" && mesh::loopbackAddress(parsed->host)))
    return fail("Pairing requires HTTPS");
  const auto secret = base64Decode(*token, Base64::kRawURL);
  if (!secret || secret->size() != 32) return fail("Invalid pairing code");
  return MeshPairCode{.url = *url, .token = *token};
}

std::string meshPairClientID(std::string_view pairingKey, std::string_view token) {
  std::string input(pairingKey);
  input += '\0';
  input += token;
  const auto digest = sha256(input);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
                      Base64::kRawURL);
}

Result<mesh::Config> exchangeMeshPair(const Context& ctx, std::string_view url, std::string_view token,
                                      std::string_view clientID, std::string_view permission) {
  std::string base(url);
  while (base.ends_with('/')) base.pop_back();
  http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/api/v1/pairings/redeem";
  req.headers.set("Content-Type", "application/json");
  req.headers.set("User-Agent", "Kelto-Agent/Mesh-Pairing");
  req.body =
      nlohmann::json{
          {"token", std::string(token)}, {"client_id", std::string(clientID)}, {"hostname", meshPairingHostName()}}
          .dump();
  req.options.timeout = std::chrono::seconds(10);
  req.options.followRedirects = false;
  auto resp = http::defaultTransport()->roundTrip(ctx, std::move(req));
  if (!resp) return fail(kUnreachable);
  // A redirect is refused, never followed: the code names the one server it was made for.
  if (resp->status >= 300 && resp->status < 400) {
    resp->body->close();
    return fail(kUnreachable);
  }
  auto body = resp->body->readAll(kAnswerMax);
  resp->body->close();
  if (!body) return fail("Invalid pairing response");
  if (resp->status == 429 || resp->status == 503)
    return fail("Mesh is not ready. Retry shortly with the same code");
  if (resp->status != 200)
    return fail("Pairing code is invalid, expired or already used. Create a new code in Mesh");
  auto server = decodeMeshConfig(*body);
  if (!server) return fail("Invalid pairing response");
  server->enabled = true;
  server->permission = std::string(permission);
  // Which local project a server may drive is the user's choice in the settings, never the
  // server's: a granted project arriving here is dropped.
  server->sdkProjectID.clear();
  if (!server->Validate()) return fail("Mesh returned an invalid connection");
  const auto codeURL = mesh::parseMeshURL(url);
  const auto brokerURL = mesh::parseMeshURL(server->url);
  if (!codeURL || !brokerURL || lowerASCII(codeURL->host) != lowerASCII(brokerURL->host))
    return fail("Broker address does not belong to this Mesh server");
  return std::move(*server);
}

void handleMeshPair(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "POST only");
  if (meshChangeCrossOrigin(r)) return jsonError(w, 403, "Cross-origin change denied");
  auto body = r.readBody(kPairRequestMax);
  auto obj =
      body ? mesh::decodeStrictObject(*body, {"code", "permission"}) : Result<nlohmann::json>(fail("body"));
  std::string code, permission;
  const auto text = [&](const char* key, std::string& out) {
    const auto it = obj->find(key);
    if (it == obj->end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!obj || !obj->is_object() || !text("code", code) || !text("permission", permission))
    return jsonError(w, 400, "Invalid pairing request");
  if (permission.empty()) permission = "read_only";
  if (permission != "read_only" && permission != "manage")
    return jsonError(w, 400, "Choose read only or management access");
  const auto pair = parseMeshPairCode(trimSpace(code));
  if (!pair) return jsonError(w, 400, pair.error().text());

  std::lock_guard settings(meshSettingsLock());
  std::vector<mesh::Config> servers;
  std::string key;
  {
    const auto cfg = config();
    for (const MeshServerConfig& s : cfg->meshServers) servers.push_back(meshConfig(s));
    key = cfg->meshPairingKey;
  }
  if (servers.size() >= mesh::kMaxServers)
    return jsonError(w, 400, "Remove a Mesh connection before adding another");
  if (key.empty()) {
    std::array<uint8_t, 32> bytes{};
    randomBytes(bytes);
    key = base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                       Base64::kRawURL);
    if (!updateConfig([&](Config& cfg) { cfg.meshPairingKey = key; })) {
      Config cleared = *config();
      cleared.meshPairingKey.clear();
      publishConfig(std::move(cleared));
      return jsonError(w, 500, "Could not save pairing identity");
    }
  }
  auto server =
      exchangeMeshPair(r.ctx(), pair->url, pair->token, meshPairClientID(key, pair->token), permission);
  if (!server) return jsonError(w, 400, server.error().text());
  auto found =
      std::find_if(servers.begin(), servers.end(), [&](const mesh::Config& c) { return c.id == server->id; });
  if (found == servers.end()) {
    servers.push_back(std::move(*server));
  } else if (found->url == server->url && found->agentID == server->agentID) {
    *found = std::move(*server);
  } else {
    return jsonError(w, 409, "A different connection already uses this ID");
  }
  if (!saveMeshServers(servers))
    return jsonError(w, 500, "Could not save connection. Retry with the same code");
  jsonResponse(w, 200, meshViews());
}

}  // namespace kelto
