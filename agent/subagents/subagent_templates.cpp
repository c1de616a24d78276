// Delegating a session template to a child: scope and view rules, the two tools, the
// preparation that never weakens the parent's locks or approval, and the run's rows.
#include "subagents/subagent_templates.hpp"

#include <algorithm>
#include <chrono>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/request_context.hpp"
#include "core/store.hpp"
#include "projects/project_store.hpp"
#include "projects/prompts.hpp"
#include "subagents/local_subagent.hpp"
#include "subagents/subagent_spawn.hpp"

namespace kelto {

namespace {

using OJson = nlohmann::ordered_json;

constexpr const char* kNeedsParent =
    "Template delegation requires a standalone parent conversation; nested spawning is disabled";

std::string parentModelOf(const SessionPrefs& prefs) {
  return prefs.model.empty() ? config()->anthropicModel : prefs.model;
}

// What a parent's tool may show of a template's instructions.
void applyViewRule(SessionTemplate& t) {
  if (t.useOnly()) {
    t.systemPrompt.clear();
    t.skill.clear();
  }
  if (t.locks.systemPrompt) t.systemPrompt.clear();
}

struct ListInput {
  std::string templateID;
  std::int64_t offset = 0;
  std::int64_t limit = 0;
};

std::string defaultSystemPrompt() {
  std::string stored = getSetting(Context::background(), "system_prompt");
  return stored.empty() ? config()->systemPrompt : stored;
}

nlohmann::json contextSchema() {
  return {{"type", "object"},
          {"additionalProperties", false},
          {"properties",
           {{"access",
             {{"type", "string"},
              {"enum", {"inherit", "scoped"}},
              {"description",
               "inherit: same allowed tools, MCP connections, approval mode and full Vault access as the parent; do "
               "not provide vault_keys. The child cannot create or manage subagents. scoped: keep inherited "
               "tools/permissions but restrict Vault to vault_keys (required; [] grants none). Omit for "
               "compatibility: inherits unless vault_keys is provided. Never bypasses parent/project restrictions."}}},
            {"working_directory",
             {{"type", "string"},
              {"description",
               "Existing directory on this agent, absolute or relative to the parent's workspace. Default inherits "
               "parent. An external directory needs normal approval in ask mode; template storage locks remain "
               "enforced."}}},
            {"vault_keys",
             {{"type", "array"},
              {"items", {{"type", "string"}}},
              {"maxItems", 32},
              {"description",
               "Existing Vault item NAMES, never values. When provided, limits the child's Vault tools and listing "
               "to these keys. [] delegates none; omit to inherit existing Vault access."}}}}}};
}

}  // namespace

Status subagentTemplateScope(std::string_view parentKey, const SessionTemplate& t) {
  const std::string parentProject = parentKey.empty() ? std::string() : getSessionPrefs(parentKey).project;
  if (!t.projectID.empty()) {
    if (t.projectID != parentProject) {
      return fail("Template belongs to another project; subagents must stay in their parent's project");
    }
    if (!getProject(t.projectID)) return fail("Template project no longer exists");
    return {};
  }
  if (!t.projectName.empty()) {
    const std::optional<Project> p = parentProject.empty() ? std::nullopt : getProject(parentProject);
    if (!p || p->name != t.projectName) {
      return fail("Template requires another project; open a parent conversation in that project first");
    }
  }
  return {};
}

Result<ScopedTemplatePage> scopedTemplatePage(std::string_view sessionKey, std::int64_t offset, std::int64_t limit) {
  const std::vector<SessionTemplate> local = TRY(listSessionTemplates());
  std::vector<const SessionTemplate*> kept;
  for (const SessionTemplate& t : local) {
    if (subagentTemplateScope(sessionKey, t)) kept.push_back(&t);
  }
  ScopedTemplatePage page;
  page.total = static_cast<std::int64_t>(kept.size());
  page.offset = std::min(offset, page.total);
  const std::int64_t end = std::min(page.offset + limit, page.total);
  for (std::int64_t i = page.offset; i < end; ++i) page.templates.push_back(*kept[static_cast<std::size_t>(i)]);
  page.hasMore = end < page.total;
  return page;
}

Result<SessionTemplate> loadSubagentTemplate(std::string_view parentKey, std::string_view templateID) {
  const std::string id(trimSpace(templateID));
  if (id.empty() || id.size() > 256) return fail("Provide a template_id from subagent_templates");
  auto t = getSessionTemplate(id);
  if (!t) {
    if (errorIs(t.error(), errNoRows())) return fail("Template not found; use subagent_templates to discover available IDs");
    return fail(t.error());
  }
  TRY(subagentTemplateScope(parentKey, *t));
  return std::move(*t);
}

Result<std::string> readSubagentTemplates(const Context&, std::string_view parentKey, std::string_view input) {
  auto j = parseJSON(input);
  if (!j) return fail(j.error());
  ListInput in;
  if (j->is_object()) {
    TRY(readField(*j, "template_id", in.templateID, KeyMatch::kFoldCase));
    TRY(readField(*j, "offset", in.offset, KeyMatch::kFoldCase));
    TRY(readField(*j, "limit", in.limit, KeyMatch::kFoldCase));
  }
  if (!in.templateID.empty()) {
    SessionTemplate t = TRY(loadSubagentTemplate(parentKey, in.templateID));
    applyViewRule(t);
    return marshalGoCompact(OJson{
        {"template", sessionTemplateJSON(t)},
        {"spawn_tool", "spawn_subagent_template"},
        {"values_format",
         "Object of field keys to strings. Omitted fields use defaults. checkbox: true/false strings; number: numeric "
         "string; select: one of options. Required fields without defaults must be supplied. Protected instructions "
         "are applied server-side."}});
  }
  if (in.offset < 0 || in.limit < 0 || in.limit > 50) return fail("offset must be nonnegative and limit must be 1–50");
  // Only local templates: no remote library is connected to this agent.
  const ScopedTemplatePage found = TRY(scopedTemplatePage(parentKey, in.offset, in.limit == 0 ? 20 : in.limit));
  OJson page = OJson::array();
  for (const SessionTemplate& t : found.templates) {
    page.push_back(OJson{{"id", t.id},
                         {"name", t.name},
                         {"description", t.description},
                         {"model", t.model},
                         {"effort", t.effort},
                         {"needs_review", t.needsReview},
                         {"field_count", t.fields.size()}});
  }
  return marshalGoCompact(OJson{
      {"templates", std::move(page)},
      {"total", found.total},
      {"offset", found.offset},
      {"has_more", found.hasMore},
      {"plimbo", OJson{{"connected", false}, {"available", false}, {"count", 0}}},
      {"next_step",
       "Call subagent_templates with template_id to read fields, defaults and instructions, then "
       "spawn_subagent_template with template_id and values."}});
}

Result<PreparedSubagentTemplate> prepareSubagentTemplate(std::string_view parentKey, const TemplateValues& values,
                                                         const SessionTemplate& given) {
  SessionTemplate t = given;
  TRY(validateTemplate(t));
  PreparedSubagentTemplate p;
  p.parentPrefs = getSessionPrefs(parentKey);
  p.parentSoul = effectiveSoul(parentKey);
  p.parentModel = parentModelOf(p.parentPrefs);
  p.parentEffort = effectiveEffort(parentKey);
  p.parentGate = effectivePermissionGate(parentKey);
  auto db = agentDB();
  p.parentPolicy = TRY(getTemplatePolicy(db.get(), parentKey));

  const RenderedTemplate rendered = TRY(renderTemplate(values, t));
  p.system = rendered.systemPrompt;
  const bool ownPrompt = !trimSpace(t.systemPrompt).empty();
  if (!ownPrompt) {
    std::string_view rest = p.system;
    if (const std::string def = defaultSystemPrompt(); rest.starts_with(def)) rest.remove_prefix(def.size());
    p.system = p.parentSoul + std::string(rest);
  }
  if (p.parentPolicy.locks.systemPrompt && p.system != p.parentSoul) {
    return fail(templateLockedError("this template would replace the parent's system prompt"));
  }
  p.model = TRY(subagentModel(parentKey, t.model));

  p.childPrefs = p.parentPrefs;
  p.childPrefs.model = p.model;
  p.childPrefs.effort = !t.effort.empty() ? t.effort : !p.parentEffort.empty() ? p.parentEffort : "default";
  if (p.parentPolicy.locks.effort) {
    const std::string childEffort = p.childPrefs.effort == "default" ? std::string() : p.childPrefs.effort;
    if (childEffort != p.parentEffort) return fail(templateLockedError("thinking effort"));
  }
  SessionTemplate runtime = t;
  runtime.model = p.model.empty() ? p.parentModel : p.model;
  runtime.effort = p.childPrefs.effort;
  TRY(templateRuntimeSettings(runtime));

  p.childPrefs.permission = TRY(permissionPreference(t));
  if (p.parentGate || p.parentPrefs.permission == "ask") p.childPrefs.permission = "ask";
  if (p.parentPrefs.verification == "off") p.childPrefs.verification = t.verifyAnswer.value_or(false) ? "" : "off";
  p.childPrefs.followupSuggestions = false;
  p.childPrefs.prompt = "tp_" + uuidV4();

  p.childPolicy = p.parentPolicy;
  p.childPolicy.locks = TemplateLocks{.model = p.parentPolicy.locks.model || t.locks.model,
                                      .effort = p.parentPolicy.locks.effort || t.locks.effort,
                                      .storage = p.parentPolicy.locks.storage || t.locks.storage,
                                      .systemPrompt = p.parentPolicy.locks.systemPrompt || t.locks.systemPrompt};
  p.childPolicy.model = p.model;
  p.childPolicy.effort = p.childPrefs.effort;
  p.childPolicy.prompt = p.childPrefs.prompt;
  t.locks = p.childPolicy.locks;
  if (!ownPrompt && !p.parentPrefs.prompt.empty() && !promptCanView(p.parentPrefs.prompt)) t.allowView = false;
  p.definition = std::move(t);
  p.inputs = rendered.values;
  p.message = rendered.message;
  return p;
}

Status PreparedSubagentTemplate::checkParent(std::string_view parentKey, const SessionTemplatePolicy& policy,
                                             const SessionPrefs& prefs) const {
  if (prefs != parentPrefs || policy != parentPolicy || effectiveSoul(parentKey) != parentSoul ||
      parentModelOf(prefs) != parentModel || effectiveEffort(parentKey) != parentEffort ||
      effectivePermissionGate(parentKey) != parentGate) {
    return fail("Parent settings changed while preparing the template; inspect them and try again");
  }
  TRY(subagentTemplateScope(parentKey, definition));
  const SubagentHooks hooks = subagentHooks();
  if (!model.empty() && model != parentModel &&
      !(hooks.sessionAllowsModelSwitch && hooks.sessionAllowsModelSwitch(parentKey))) {
    return fail(
        "Autonomous model selection is disabled. The user must enable it in this project's Behavior settings; "
        "continue using the current model");
  }
  return {};
}

Status PreparedSubagentTemplate::persist(DBTx& tx, std::string_view childKey, std::string_view openingMessage) const {
  const Context ctx = Context::background();
  const std::string now = formatRFC3339Nano(std::chrono::system_clock::now());
  nlohmann::json valuesJSON = nlohmann::json::object();
  for (const auto& [k, v] : inputs) valuesJSON[k] = v;
  TRY(tx.exec(ctx, "INSERT INTO custom_prompts(id,name,body,created_at,updated_at) VALUES(?,?,?,?,?)",
              dbArgs(childPrefs.prompt, "Template: " + definition.name, system, now, now)));
  TRY(tx.exec(ctx,
              "INSERT INTO session_template_runs(request_id,session_key,template_id,prompt_id,snapshot,values_json,"
              "initial_message,created_at) VALUES(?,?,?,?,?,?,?,?)",
              dbArgs(uuidV4(), childKey, definition.id, childPrefs.prompt, encodeSessionTemplate(definition),
                     marshalGoCompact(valuesJSON), openingMessage, now)));
  return {};
}

Result<std::string> executeSubagentTemplateTool(const Context& ctx, std::string_view tool, std::string_view input) {
  const std::string parent = sessionKeyFromCtx(ctx);
  if (!config()->standalone || parent.empty() || isSubagentKey(parent)) return fail(kNeedsParent);
  if (tool == "subagent_templates") return readSubagentTemplates(ctx, parent, input);

  auto j = parseJSON(input);
  if (!j) return fail(j.error());
  SpawnSubagentParams params = TRY(decodeSpawnSubagentParams(*j));
  std::string templateID;
  TemplateValues values;
  TRY(readField(*j, "template_id", templateID, KeyMatch::kFoldCase));
  TRY(readField(*j, "values", values, KeyMatch::kFoldCase));
  if (!params.model.empty() || params.blocking || !params.description.empty()) {
    return fail(
        "Template delegation uses the template's model and asynchronous child queue; use instruction for additional "
        "task context");
  }
  const SessionTemplate t = TRY(loadSubagentTemplate(parent, templateID));
  const PreparedSubagentTemplate prepared = TRY(prepareSubagentTemplate(parent, values, t));
  if (trimSpace(params.title).empty()) params.title = truncateRunes(t.name, kSubagentTitleChars);
  if (params.instruction.size() > kSubagentInstructionBytes) return fail("Additional instruction exceeds 100,000 bytes");
  std::string instruction = prepared.message;
  if (const std::string_view extra = trimSpace(params.instruction); !extra.empty()) {
    instruction += "\n\nAdditional delegated instructions:\n";
    instruction += extra;
  }
  params.instruction = std::move(instruction);
  if (auto err = ctx.err()) return fail(*err);
  return spawnLocalSubagentPrepared(ctx, &prepared, std::move(params));
}

ToolDefinition spawnSubagentTemplateDefinition() {
  return {
      .name = "spawn_subagent_template",
      .description =
          "Start a child conversation from an existing session template. First use subagent_templates(template_id) "
          "to read the required fields. Pass values keyed by field key, all as strings (including numbers and "
          "true/false). Omitted values use template defaults; missing required or unknown fields are rejected before "
          "creating a child. Uses the template's task and explicit model/thinking settings; otherwise inherits the "
          "parent. A different model still requires project model-selection permission. Inherits project, workspace "
          "and tool access; never weakens parent approval or template locks. No nesting. AI follow-up suggestions "
          "start OFF. Collect results using check_subagent/wait_subagents, as with spawn_subagent.",
      .inputSchema = {
          {"type", "object"},
          {"additionalProperties", false},
          {"required", {"template_id"}},
          {"properties",
           {{"template_id", {{"type", "string"}, {"description", "Exact session template ID returned by subagent_templates"}}},
            {"values",
             {{"type", "object"},
              {"additionalProperties", {{"type", "string"}}},
              {"description", "Template field key -> string value; defaults apply to omitted fields"}}},
            {"title",
             {{"type", "string"},
              {"description", "Optional child title, up to 120 characters; defaults to template name"}}},
            {"instruction",
             {{"type", "string"},
              {"description", "Optional additional task context, appended after the template's opening instructions"}}},
            {"task_id",
             {{"type", "integer"},
              {"description", "Existing unblocked task ID to delegate; otherwise creates a linked step"}}},
            {"context", contextSchema()},
            {"timeout_minutes", subagentTimeoutProperty()}}}}};
}

}  // namespace kelto
