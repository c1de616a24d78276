// Local subagent tool definitions and prompt sections, built from the embedded texts each time so
// they follow the parallel limit and the time-limit switch.
#include "subagents/subagent_definitions.hpp"

#include <cstdlib>
#include <map>
#include <vector>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "subagents/local_subagent.hpp"
#include "subagents/subagent_results.hpp"
#include "subagents/subagent_services.hpp"
#include "subagents/subagent_templates.hpp"

namespace kelto {

// Turns one embedded table of texts into tool schemas and prompt sections. The kind of
// conversation, decided by isSubagentKey, picks the branch: a child key gets the publishing tool
// and a section filled from its row, another key gets the parent's tools and, where spawning is
// offered, the parent's prompt texts. The table is parsed once and shared, while definitions and
// prompts are assembled on each call. The schema helpers nest: object gives the shape,
// withRequired adds the mandatory names, and define attaches name and description.
extern const std::string_view kSubagentTextsJSON;

namespace {

using Json = nlohmann::json;

// The static is initialised once even when several threads arrive first together. The map is never
// freed, so views handed out by subagentText stay valid until the process ends. std::less<> lets
// find take a string_view without building a string.
const std::map<std::string, std::string, std::less<>>& texts() {
  static const auto* table = [] {
    auto* out = new std::map<std::string, std::string, std::less<>>();
    auto j = parseJSON(kSubagentTextsJSON);
    // The file is ours and built in; a broken one is a build fault, not an outside input.
    if (!j || !j->is_object()) std::abort();
    for (const auto& [k, v] : j->items()) out->emplace(k, v.get<std::string>());
    return out;
  }();
  return *table;
}

// An unknown name gives an empty string, not an error, so a misspelt key shows up only as an empty
// description or section.
std::string text(std::string_view name) { return std::string(subagentText(name)); }

// Replaces each `marker` in turn with the next of `values`.
std::string fill(std::string format, std::string_view marker, const std::vector<std::string>& values) {
  // The scan resumes after each inserted value, so a marker inside a value is left alone: "%s: %s"
  // filled with "a%s" and "b" gives "a%s: b". Surplus values are dropped and surplus markers stay
  // in the text.
  std::size_t at = 0;
  for (const std::string& v : values) {
    at = format.find(marker, at);
    if (at == std::string::npos) break;
    format.replace(at, marker.size(), v);
    at += v.size();
  }
  return format;
}

Json childKey() { return {{"type", "string"}, {"description", text("child_key")}}; }

Json object(Json properties) { return {{"type", "object"}, {"properties", std::move(properties)}}; }

Json withRequired(Json schema, std::vector<std::string> required) {
  schema["required"] = std::move(required);
  return schema;
}

ToolDefinition define(std::string name, Json schema) {
  ToolDefinition t{.name = std::move(name), .description = {}, .inputSchema = std::move(schema)};
  // The tool's name doubles as its key in the text table, so a new tool needs an entry of the same
  // name there. It is read from t because the parameter has been moved from.
  t.description = text(t.name);
  return t;
}

ToolDefinition childKeyTool(std::string name) {
  return define(std::move(name), withRequired(object({{"session_key", childKey()}}), {"session_key"}));
}

ToolDefinition spawnDefinition() {
  Json context = object({
      {"access", {{"type", "string"}, {"enum", {"inherit", "scoped"}}, {"description", text("context_access")}}},
      {"working_directory", {{"type", "string"}, {"description", text("context_working_directory")}}},
      {"vault_keys",
       {{"type", "array"}, {"items", {{"type", "string"}}}, {"maxItems", 32}, {"description", text("context_vault_keys")}}},
  });
  // This closes only the nested context object; the outer schema sets no such limit.
  context["additionalProperties"] = false;
  // Json::array states the kind outright, because a bare braced list becomes an object whenever
  // each element looks like a pair led by a string.
  Json model = {{"anyOf", Json::array({{{"type", "string"}}, {{"type", "integer"}, {"minimum", 1}, {"maximum", 9}}})},
                {"description", text("spawn_model")}};
  ToolDefinition t = define("spawn_subagent", withRequired(object({
                                                               {"title", {{"type", "string"}, {"description", text("spawn_title")}}},
                                                               {"instruction",
                                                                {{"type", "string"}, {"description", text("spawn_instruction")}}},
                                                               {"model", std::move(model)},
                                                               {"task_id", {{"type", "integer"}, {"description", text("spawn_task_id")}}},
                                                               {"context", std::move(context)},
                                                               {"timeout_minutes", subagentTimeoutProperty()},
                                                           }),
                                                           {"title", "instruction"}));
  // One value fills one placeholder; a second %d in the text would reach the model as it stands.
  t.description = fill(t.description, "%d", {std::to_string(subagentParallelLimit())});
  return t;
}

// spawn_subagent is in this list whatever offersSpawn answers; that check governs the prompt
// sections only.
std::vector<ToolDefinition> parentDefinitions() {
  std::vector<ToolDefinition> out;
  Json templates = object({
      {"template_id", {{"type", "string"}, {"description", text("templates_template_id")}}},
      {"offset", {{"type", "integer"}, {"minimum", 0}}},
      {"limit", {{"type", "integer"}, {"minimum", 1}, {"maximum", 50}, {"description", text("templates_limit")}}},
  });
  templates["additionalProperties"] = false;
  out.push_back(define("subagent_templates", std::move(templates)));
  out.push_back(spawnSubagentTemplateDefinition());
  out.push_back(spawnDefinition());
  out.push_back(subagentReadDefinition());
  out.push_back(define("list_subagents", object({{"include_archived", {{"type", "boolean"}}}})));
  out.push_back(define("check_subagent",
                       withRequired(object({{"session_key", childKey()},
                                            {"include_history", {{"type", "boolean"}}},
                                            {"result_offset",
                                             {{"type", "integer"}, {"minimum", 0}, {"description", text("check_result_offset")}}}}),
                                    {"session_key"})));
  out.push_back(define("send_subagent_message",
                       withRequired(object({{"session_key", childKey()},
                                            {"message", {{"type", "string"}, {"description", text("send_message")}}},
                                            {"steer", {{"type", "boolean"}}},
                                            {"timeout_minutes", subagentTimeoutProperty()}}),
                                    {"session_key", "message"})));
  out.push_back(define("wait_subagents",
                       object({{"session_keys", {{"type", "array"}, {"items", {{"type", "string"}}}}},
                               {"timeout_seconds", {{"type", "integer"}, {"minimum", 0}, {"maximum", 30}}}})));
  out.push_back(childKeyTool("stop_subagent"));
  out.push_back(childKeyTool("close_subagent"));
  out.push_back(childKeyTool("present_subagent"));
  return out;
}

bool offersSpawn(const std::string& session) {
  if (!config()->standalone || isSubagentKey(session)) return false;
  // The hooks are held in a local, so the function tested is the one called. An unset hook counts
  // as a refusal.
  const SubagentHooks hooks = subagentHooks();
  return hooks.offersSpawn && hooks.offersSpawn(session);
}

}  // namespace

std::string_view subagentText(std::string_view name) {
  const auto& table = texts();
  auto it = table.find(name);
  return it == table.end() ? std::string_view() : std::string_view(it->second);
}

std::vector<ToolDefinition> localSubagentDefinitions(const std::string& session) {
  // The key alone decides, without a row lookup. A child is given no spawning tool here, only the
  // one for publishing.
  if (isSubagentKey(session)) {
    Json schema = withRequired(object({{"path", {{"type", "string"}, {"description", text("publish_path")}}}}), {"path"});
    schema["additionalProperties"] = false;
    return {define("publish_subagent_result", std::move(schema))};
  }
  return parentDefinitions();
}

std::string localSubagentPrompt(const std::string& session) {
  // Only spawn_subagent makes rows, and only under child keys.
  if (isSubagentKey(session)) {
    // A child key without a readable row falls through to offersSpawn, which refuses child keys,
    // so the section is then empty.
    if (auto child = localSubagentGet(session)) {
      // The text's first %q takes the parent's key and the second the title, so their order there
      // matters.
      return fill(text("child_section"), "%q", {quote(child->parentSession), quote(child->title)}) +
             subagentContextPrompt(child->context);
    }
  }
  return offersSpawn(session) ? text("parent_section") : std::string();
}

std::string localSubagentStatusPrompt(const std::string& session) {
  if (!offersSpawn(session)) return {};
  auto children = localSubagentList(session);
  // A failed listing gives the same empty section as having no children.
  if (!children) return {};
  std::string lines;
  for (const LocalSubagent& c : *children) {
    if (c.archived) continue;
    // The order is key, title, status. A title such as "Fix %s" cannot swallow the status, since
    // fill continues behind it.
    lines += fill(text("status_line"), "%s", {c.sessionKey, c.title, c.status});
  }
  // No separator is added here, so the heading and line texts must carry their own line breaks.
  return lines.empty() ? std::string() : text("status_heading") + lines;
}

}  // namespace kelto
