#include "projects/project_routes.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "projects/project_store.hpp"
#include "session/template_policy.hpp"

namespace kelto {
namespace {

constexpr size_t kRoutesBodyLimit = 1048576;

struct ScopeHookSlot {
  std::mutex mu;
  std::shared_ptr<const ProjectScopeHooks> hooks = std::make_shared<const ProjectScopeHooks>();
};
ScopeHookSlot& scopeSlot() {
  static ScopeHookSlot slot;
  return slot;
}
std::shared_ptr<const ProjectScopeHooks> scopeHooks() {
  std::lock_guard lk(scopeSlot().mu);
  return scopeSlot().hooks;
}

struct ProjectRequest {
  std::string action, id, name, instructions, targetID, position;
  MCPScope mcpScope;
  std::optional<ToolPolicy> toolPolicy;
  std::optional<ProjectRetentionPolicy> retention;
  std::optional<bool> followupSuggestions;
  std::optional<bool> allowModelSwitch;
};

bool given(const nlohmann::json& obj, const char* key) { return obj.contains(key) && !obj[key].is_null(); }

template <class T>
Status readOptional(const nlohmann::json& obj, const char* key, std::optional<T>& out) {
  if (!given(obj, key)) return {};
  T v{};
  TRY(readField(obj, key, v));
  out = v;
  return {};
}

// Unknown members are ignored; one of the wrong type fails the whole body.
Result<ProjectRequest> decodeProjectRequest(std::string_view body) {
  nlohmann::json j = TRY(parseJSON(body));
  ProjectRequest req;
  if (j.is_null()) return req;
  if (!j.is_object()) return fail("not an object");
  TRY(readField(j, "action", req.action));
  TRY(readField(j, "id", req.id));
  TRY(readField(j, "name", req.name));
  TRY(readField(j, "instructions", req.instructions));
  TRY(readField(j, "target_id", req.targetID));
  TRY(readField(j, "position", req.position));
  TRY(readField(j, "mcp_scope", req.mcpScope));
  if (given(j, "tool_policy")) req.toolPolicy = TRY(toolPolicyFromJSON(j["tool_policy"]));
  if (given(j, "session_retention")) {
    const nlohmann::json& sr = j["session_retention"];
    if (!sr.is_object()) return fail("session_retention must be an object");
    ProjectRetentionPolicy p{.action = "", .afterSeconds = 0};
    TRY(readField(sr, "action", p.action));
    TRY(readField(sr, "after_seconds", p.afterSeconds));
    req.retention = p;
  }
  TRY(readOptional(j, "followup_suggestions", req.followupSuggestions));
  TRY(readOptional(j, "allow_model_switch", req.allowModelSwitch));
  return req;
}

nlohmann::ordered_json projectsAnswer() {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const Project& p : listProjects()) list.push_back(projectJSON(p));
  return {{"projects", std::move(list)}, {"global_followup_suggestions", !config()->disablePlimboSuggestions}};
}

void answerProjectFailure(http::ResponseWriter& w, const Error& err) {
  jsonError(w, errorIs(err, errTemplateLocked()) ? 403 : 400, err.text());
}

}  // namespace

void setProjectScopeHooks(ProjectScopeHooks hooks) {
  std::lock_guard lk(scopeSlot().mu);
  scopeSlot().hooks = std::make_shared<const ProjectScopeHooks>(std::move(hooks));
}

void uiHandleProjects(http::ResponseWriter& w, http::Request& r) {
  if (r.method == "GET") return jsonResponse(w, 200, projectsAnswer());
  if (r.method != "POST") return jsonError(w, 405, "method not allowed");
  // Every action, before the body is read: a cross-site form could otherwise delete a project
  // or save it without its policy, which lifts the policy.
  if (!geminiLiveSameOrigin(r) || !r.headers.get("Content-Type").starts_with("application/json"))
    return jsonError(w, 403, "Same-origin JSON required");
  auto body = r.readBody(kRoutesBodyLimit);
  if (!body) return jsonError(w, 400, "invalid JSON");
  auto req = decodeProjectRequest(*body);
  if (!req) return jsonError(w, 400, "invalid JSON");

  std::optional<Project> saved;
  if (req->action == "move") {
    if (auto st = moveProject(req->id, req->targetID, req->position); !st) return answerProjectFailure(w, st.error());
  } else if (req->action == "save") {
    auto p = saveProjectWithModelSwitch({.id = req->id,
                                         .name = req->name,
                                         .instructions = req->instructions,
                                         .mcpScope = req->mcpScope,
                                         .toolPolicy = req->toolPolicy,
                                         .retention = req->retention,
                                         .followupSuggestions = req->followupSuggestions,
                                         .allowModelSwitch = req->allowModelSwitch});
    if (!p) return answerProjectFailure(w, p.error());
    KLOG("[projects] saved {} ({}, {} chars of instructions)", quote(p->name), p->id, p->instructions.size());
    saved = std::move(*p);
  } else if (req->action == "delete") {
    if (auto st = deleteProject(req->id); !st) return answerProjectFailure(w, st.error());
    KLOG("[projects] deleted {}", req->id);
  } else {
    return jsonError(w, 400, "action must be save, delete or move");
  }
  nlohmann::ordered_json answer = projectsAnswer();
  if (saved && !saved->id.empty()) answer["project"] = projectJSON(*saved);
  jsonResponse(w, 200, answer);
}

void uiHandleProjectScopes(http::ResponseWriter& w, http::Request& r) {
  const auto hooks = scopeHooks();
  nlohmann::ordered_json servers = nlohmann::ordered_json::array();
  if (hooks->scopableMCPServers) {
    for (const std::string& name : hooks->scopableMCPServers()) {
      nlohmann::ordered_json entry = {{"server", name}, {"projects", nlohmann::ordered_json::array()}};
      auto answer = hooks->listMCPProjects ? hooks->listMCPProjects(r.ctx(), "mcp_" + name + "_list_projects")
                                           : Result<std::string>(fail("MCP is not available"));
      if (!answer) {
        entry["error"] = answer.error().text();
      } else {
        for (auto& p : parseProjectList(*answer)) entry["projects"].push_back(p);
      }
      servers.push_back(std::move(entry));
    }
  }
  std::vector<std::string> configured = hooks->configuredMCPServers ? hooks->configuredMCPServers()
                                                                     : std::vector<std::string>{};
  std::vector<std::string> native;
  if (hooks->catalogueToolNames) {
    for (std::string& name : hooks->catalogueToolNames()) {
      if (!name.starts_with("mcp_")) native.push_back(std::move(name));
    }
  }
  std::ranges::sort(native);
  jsonResponse(w, 200,
               nlohmann::ordered_json{{"servers", std::move(servers)},
                                      {"mcp_servers", std::move(configured)},
                                      {"native_tools", std::move(native)}});
}

std::string firstStr(const nlohmann::json& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return {};
  for (std::string_view key : keys) {
    auto it = obj.find(std::string(key));
    if (it != obj.end() && it->is_string() && !trimSpace(it->get_ref<const std::string&>()).empty())
      return it->get<std::string>();
  }
  return {};
}

std::vector<std::map<std::string, std::string>> parseProjectList(std::string_view text) {
  std::vector<std::map<std::string, std::string>> out;
  auto j = parseJSON(trimSpace(text));
  if (!j) return out;
  const nlohmann::json* list = nullptr;
  if (j->is_array()) {
    list = &*j;
  } else if (j->is_object()) {
    for (const char* key : {"projects", "data", "items", "results"}) {
      auto it = j->find(key);
      if (it != j->end() && it->is_array()) {
        list = &*it;
        break;
      }
    }
  }
  if (list == nullptr) return out;
  for (const nlohmann::json& e : *list) {
    if (!e.is_object()) continue;
    std::string id = firstStr(e, {"id", "project_id", "uuid"});
    if (id.empty()) continue;
    out.push_back({{"id", std::move(id)},
                   {"name", firstStr(e, {"name", "title", "slug", "id"})},
                   {"slug", firstStr(e, {"slug"})}});
  }
  return out;
}

}  // namespace kelto
