// The Mesh server settings API: the list with each worker's status and never a password, and the
// changes that save mesh_servers and reconfigure the running workers.
#include "manager/mesh_settings.hpp"

#include <map>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "manager/manager_services.hpp"

namespace kelto {
namespace {

// Serves the saved list of Mesh servers over one HTTP route and rewrites it on change. A request
// passes the method check and the cross-origin check, takes the settings lock, and then either
// reads the list or edits a copy that saveMeshServers stores and hands to the mesh manager.
// Reading, editing and saving happen under the same lock, so two requests cannot overwrite each
// other's change. Answers join the saved settings with the status of the running workers.
constexpr std::size_t kSettingsBodyMax = 16384;

std::vector<mesh::Config> savedMeshServers() {
  std::vector<mesh::Config> out;
  for (const MeshServerConfig& s : config()->meshServers) out.push_back(meshConfig(s));
  return out;
}

// Folds A to Z by offset, so 'Q' - 'A' + 'a' gives 'q'. Other bytes, those of UTF-8 sequences
// included, pass unchanged, and no locale takes part.
std::string meshLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// An Origin must be an http or https URL naming exactly this request's host and port.
bool originMatchesHost(std::string_view origin, std::string_view host) {
  // An opaque origin, which browsers send as the text "null", has no "://" and so matches no host.
  const std::size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  const std::string scheme = meshLowerASCII(origin.substr(0, sep));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = origin.substr(sep + 3);
  // Cuts a path, query or fragment: "box:8080/x" becomes "box:8080". Without one, find_first_of
  // gives npos and substr keeps the whole rest.
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (rest.empty() || rest.find('@') != std::string_view::npos) return false;
  // The port is compared as text, so "box:8080" and "box" differ, and so do a written default port
  // and an omitted one.
  return meshLowerASCII(rest) == meshLowerASCII(host);
}

// Leaves out untouched when the member is absent or null, so the record keeps its default; a
// member of another type is an error.
Status readText(const nlohmann::json& obj, const char* key, std::string& out) {
  const auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail("not a text");
  out = it->get<std::string>();
  return {};
}

}  // namespace

// Allocated once and not destroyed, so a thread still running at process exit does not lock a dead
// mutex.
std::mutex& meshSettingsLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

// A request with neither header counts as local, as clients other than browsers commonly send
// none. An Origin that is present but empty fails the host match and is refused.
bool meshChangeCrossOrigin(const http::Request& r) {
  if (r.headers.get("Sec-Fetch-Site") == "cross-site") return true;
  if (!r.headers.has("Origin")) return false;
  return !originMatchesHost(r.headers.get("Origin"), r.host);
}

Result<mesh::Config> decodeMeshConfig(std::string_view body) {
  const nlohmann::json j =
      TRY(mesh::decodeStrictObject(body, {"sdk_project_id", "id", "url", "workspace_id", "agent_id",
                                          "username", "password", "permission", "enabled"}));
  if (!j.is_object()) return fail("not an object");
  mesh::Config c;
  TRY(readText(j, "sdk_project_id", c.sdkProjectID));
  TRY(readText(j, "id", c.id));
  TRY(readText(j, "url", c.url));
  TRY(readText(j, "workspace_id", c.workspaceID));
  TRY(readText(j, "agent_id", c.agentID));
  TRY(readText(j, "username", c.username));
  TRY(readText(j, "password", c.password));
  TRY(readText(j, "permission", c.permission));
  if (const auto it = j.find("enabled"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return fail("not a boolean");
    c.enabled = it->get<bool>();
  }
  return c;
}

nlohmann::ordered_json meshViews() {
  std::map<std::string, mesh::Status> running;
  // The map's key is copied from st.id before the value takes over st, because a pair initialises
  // first before second. With a duplicate id the earlier status stays.
  for (mesh::Status& st : meshManager()->Status()) running.emplace(st.id, std::move(st));
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const mesh::Config& c : savedMeshServers()) {
    // Stands in for a server without a running worker: an enabled one then reads as "invalid
    // configuration", a disabled one as "disabled".
    mesh::Status st{.id = c.id, .state = c.enabled ? "invalid configuration" : "disabled"};
    if (auto it = running.find(c.id); it != running.end()) st = it->second;
    nlohmann::ordered_json view;
    if (!c.sdkProjectID.empty()) view["sdk_project_id"] = c.sdkProjectID;
    view["id"] = c.id;
    view["url"] = c.url;
    view["workspace_id"] = c.workspaceID;
    view["agent_id"] = c.agentID;
    view["username"] = c.username;
    view["permission"] = c.permission;
    view["enabled"] = c.enabled;
    view["password_set"] = !c.password.empty();
    view["status"] = {{"id", st.id},
                      {"state", st.state},
                      {"queued", st.queued},
                      {"dropped", st.dropped},
                      {"delivered", st.delivered}};
    list.push_back(std::move(view));
  }
  return list;
}

Status saveMeshServers(const std::vector<mesh::Config>& servers) {
  std::vector<MeshServerConfig> next;
  next.reserve(servers.size());
  for (const mesh::Config& c : servers) next.push_back(meshServerConfig(c));
  // Copied before the update, since the old list is needed to undo a failed save.
  const std::vector<MeshServerConfig> previous = config()->meshServers;
  if (auto st = updateConfig([&](Config& cfg) { cfg.meshServers = next; }); !st) {
    // The snapshot stays published after a failed save; put the old list back so the file,
    // the live settings and the workers agree.
    Config restored = *config();
    restored.meshServers = previous;
    publishConfig(std::move(restored));
    return st;
  }
  // Reached after a successful save, so the workers do not run with a list that the file lacks.
  meshManager()->Configure(servers);
  return {};
}

void handleMeshServers(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" && r.method != "POST" && r.method != "DELETE")
    return jsonError(w, 405, "GET, POST or DELETE only");
  if (r.method != "GET" && meshChangeCrossOrigin(r)) return jsonError(w, 403, "Cross-origin change denied");
  // Held until the handler returns. meshViews and saveMeshServers rely on the caller holding it
  // and must not lock it again, as std::mutex is not recursive.
  std::lock_guard settings(meshSettingsLock());
  if (r.method == "GET") return jsonResponse(w, 200, meshViews());

  auto body = r.readBody(kSettingsBodyMax);
  // A failed read and a failed decode end in the same 400 answer.
  Result<mesh::Config> decoded = body ? decodeMeshConfig(*body) : Result<mesh::Config>(fail(body.error()));
  if (!decoded) return jsonError(w, 400, "Invalid Mesh configuration");
  mesh::Config entry = std::move(*decoded);
  std::vector<mesh::Config> servers = savedMeshServers();
  auto found =
      std::find_if(servers.begin(), servers.end(), [&](const mesh::Config& c) { return c.id == entry.id; });

  // Deleting uses the id alone; the other members are decoded but not validated.
  if (r.method == "DELETE") {
    if (found == servers.end()) return jsonError(w, 404, "Mesh server not found");
    servers.erase(found);
  } else {
    if (found != servers.end()) {
      // The editor is not shown the password, so an empty one means "unchanged". It is carried
      // over just while url and username stay the same; otherwise a saved password would go to
      // another server or account.
      if (entry.password.empty() && entry.url == found->url && entry.username == found->username)
        entry.password = found->password;
      if (entry.permission.empty()) entry.permission = found->permission;
    }
    const auto exists = meshLinkHooks().projectExists;
    // An unset hook counts as "no such project", so a project grant is refused when it cannot be
    // checked.
    if (!entry.sdkProjectID.empty() && !(exists && exists(entry.sdkProjectID)))
      return jsonError(w, 400, "Choose an existing local project for SDK access");
    // Runs after the merge, so it judges the record with its carried-over password and permission.
    if (auto st = entry.Validate(); !st) return jsonError(w, 400, st.error().text());
    if (found == servers.end()) {
      // The limit applies to additions alone; an existing entry can still be replaced when the
      // list is full.
      if (servers.size() >= mesh::kMaxServers)
        return jsonError(w, 400, fmt::format("At most {} Mesh servers", mesh::kMaxServers));
      servers.push_back(std::move(entry));
    } else {
      *found = std::move(entry);
    }
  }
  if (!saveMeshServers(servers)) return jsonError(w, 500, "Could not save Mesh configuration");
  jsonResponse(w, 200, meshViews());
}

}  // namespace kelto
