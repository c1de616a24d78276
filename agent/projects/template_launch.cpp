// Session template launch.
#include "projects/template_launch.hpp"

#include <chrono>
#include <mutex>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/semantic_wake.hpp"
#include "core/store.hpp"
#include "models/model_catalog.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"

namespace kelto {
namespace {

// Starts a conversation from a session template and records the launch so that a repeated request
// returns the same session. prepareTemplateDefinition renders the prompt and opening message from
// the field values, checks the runtime settings, then writes the prompt, session, run and lock
// rows in one transaction. insertTemplateInput comes afterwards: it finds the run by request id
// and session key and adds the opening entry to the conversation. The session_template_runs row
// links the two steps, holding the template snapshot and the exact opening message. The constant
// caps, in bytes, the expanded system prompt and the message separately.
constexpr size_t kMaxExpanded = 128000;

// Copies the text between placeholders and substitutes each one in a single pass, so a placeholder
// inside a value is not expanded again. With name = Ann, "Hi {{ name }}!" becomes "Hi Ann!"; a
// name without a value is replaced by nothing. The ranges must be ascending and must not overlap,
// or p.begin - at would wrap.
std::string expandPlaceholders(std::string_view text, const TemplateValues& values) {
  std::string out;
  size_t at = 0;
  for (const TemplatePlaceholder& p : templatePlaceholders(text)) {
    out.append(text.substr(at, p.begin - at));
    if (auto it = values.find(std::string(p.name)); it != values.end()) out += it->second;
    at = p.end;
  }
  out.append(text.substr(at));
  return out;
}

// The stored setting takes precedence; the configured prompt is used only when that setting is
// empty.
std::string agentSystemPrompt() {
  std::string synced = getSetting(Context::background(), "system_prompt");
  return synced.empty() ? config()->systemPrompt : synced;
}

struct RunRow {
  std::string sessionKey;
  std::string message;
  std::string templateID;
};

// The launch already recorded for the request id: reused for the same template, refused for
// another; none when the id is new.
template <class Q>
Result<std::optional<TemplateLaunch>> recordedLaunch(Q& q, std::string_view requestID, std::string_view templateID) {
  RunRow row;
  auto st = q.queryRow(Context::background(),
                       "SELECT session_key,initial_message,template_id FROM session_template_runs WHERE request_id=?",
                       dbArgs(requestID), row.sessionKey, row.message, row.templateID);
  if (!st) {
    if (errorIs(st.error(), errNoRows())) return std::optional<TemplateLaunch>();
    return fail(st.error());
  }
  // A request id stays bound to its first template, so reusing it for another is an error and does
  // not return the wrong session.
  if (row.templateID != templateID) return fail("Request ID already belongs to another template");
  return std::optional<TemplateLaunch>(
      TemplateLaunch{.sessionKey = std::move(row.sessionKey), .message = std::move(row.message), .reused = true});
}

// Appends the first non-blank value in field order, skipping checkboxes. A template "Report" with
// a blank first field and "Acme" in the second gives "Report · Acme". The result is cut to 80
// runes, so a long value cannot make the title unbounded.
std::string launchTitle(const SessionTemplate& t, const TemplateValues& values) {
  std::string title = t.name;
  for (const TemplateField& f : t.fields) {
    if (f.type == "checkbox") continue;
    auto it = values.find(f.key);
    if (it == values.end() || trimSpace(it->second).empty()) continue;
    title += " \u00b7 " + std::string(trimSpace(it->second));
    break;
  }
  return truncateRunes(title, 80);
}

}  // namespace

Error missingTemplateFieldsError(MissingTemplateFields missing) {
  std::string text = "Missing required template fields: ";
  for (size_t i = 0; i < missing.names.size(); ++i) {
    if (i > 0) text += ", ";
    text += missing.names[i];
  }
  // The detail carries the keys and names as data, so a caller can find the fields without parsing
  // the text.
  return Error(text).withDetail(std::move(missing));
}

Result<RenderedTemplate> renderTemplate(const TemplateValues& values, const SessionTemplate& t) {
  // All missing fields are gathered before any value is validated, so the user gets the complete
  // list in one error.
  MissingTemplateFields missing;
  for (const TemplateField& f : t.fields) {
    auto it = values.find(f.key);
    // The default applies only when the key is absent. A value supplied as an empty string stays
    // empty and makes a required field missing.
    const std::string& value = it != values.end() ? it->second : f.defaultValue;
    // A required checkbox has to be ticked: "false" is not blank, yet it counts as missing.
    if (f.required && (trimSpace(value).empty() || (f.type == "checkbox" && value == "false"))) {
      missing.keys.push_back(f.key);
      missing.names.push_back(fmt::format("{} ({})", f.label, f.key));
    }
  }
  if (!missing.keys.empty()) return fail(missingTemplateFieldsError(std::move(missing)));

  RenderedTemplate out;
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const TemplateField& f : t.fields) {
    auto it = values.find(f.key);
    const std::string& value = it != values.end() ? it->second : f.defaultValue;
    TRY(validateTemplateValue(f, value, true));
    out.values[f.key] = value;
    list.push_back(nlohmann::ordered_json{{"key", f.key}, {"label", f.label}, {"note", f.help}, {"value", value}});
  }
  // out.values now has an entry for every template field, so a supplied key not found in it
  // belongs to no field.
  for (const auto& [key, value] : values) {
    if (!out.values.contains(key)) return fail(fmt::format("Unknown input field: {}", key));
  }

  std::string system = expandPlaceholders(t.systemPrompt, out.values);
  // Tested after expansion, since a prompt made only of placeholders can turn out blank; the
  // agent's own prompt then takes its place.
  if (trimSpace(system).empty()) system = agentSystemPrompt();
  // Our Go-compatible writer escapes <, > and & the way the stored messages always had them.
  const std::string fields = TRY(marshalGoIndent(list, 2));
  const std::string skill = expandPlaceholders(t.skill, out.values);
  // For a use-only template the skill text goes into the system prompt, and the message lists only
  // the name and the user's fields. Otherwise the opening message would reveal the hidden
  // instructions.
  if (t.useOnly()) {
    out.systemPrompt = system + "\n\nOpening skill / task instructions for this template:\n" + skill;
    out.message = "Session template: " + t.name +
                  "\n\nRun the template's opening task using these user-provided fields:\n" + fields;
  } else {
    out.systemPrompt = std::move(system);
    out.message = "Session template: " + t.name + "\n\nOpening skill / task instructions:\n" + skill +
                  "\n\nUser-provided fields (values supplied for this task):\n" + fields;
  }
  // Checked on the expanded text because repeated placeholders multiply a value: one of 30,000
  // bytes used five times gives 150,000, over the limit, although the template itself is short.
  if (out.systemPrompt.size() > kMaxExpanded || out.message.size() > kMaxExpanded)
    return fail("Expanded template is too long; shorten field values or repeated placeholders");
  return out;
}

// Returns the model to launch with, the template's own or else the configured one. An empty or
// "default" effort needs no check; another must be among the levels the catalog lists for that
// model.
Result<std::string> templateRuntimeSettings(const SessionTemplate& t) {
  if (t.needsReview || !t.proposedBy.empty())
    return fail("Review and save this template in Session templates before starting it");
  if (!t.projectID.empty() && !getProject(t.projectID))
    return fail("The template project no longer exists; edit the template and choose a project");
  std::string model = t.model.empty() ? config()->anthropicModel : t.model;
  if (model.empty()) return fail("Configure an AI model before starting a template");
  if (t.effort.empty() || t.effort == "default") return model;
  for (const auto& level : catalogLevelsFor(model).levels) {
    if (level.id == t.effort) return model;
  }
  return fail(fmt::format("The selected model does not advertise effort {}; edit the template and choose a "
                          "supported level or model default",
                          quote(t.effort)));
}

Result<TemplateLaunch> prepareTemplateDefinition(std::string_view templateID, std::string_view requestID,
                                                 const TemplateValues& values,
                                                 const std::optional<SessionTemplate>& definition,
                                                 const TemplateLaunchHook& hook) {
  if (!parseUUID(requestID)) return fail("A valid request ID is required");
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  // Looked up before the template is loaded, so a retry still gets its session when the template
  // has since been edited or deleted.
  if (auto recorded = TRY(recordedLaunch(*db, requestID, templateID))) return std::move(*recorded);

  // A definition passed in should have templateID as its id: the run row stores t.id, and
  // recordedLaunch compares that column with templateID on a retry.
  SessionTemplate t = definition ? *definition : TRY(getSessionTemplate(templateID));
  const RenderedTemplate rendered = TRY(renderTemplate(values, t));
  const std::string model = TRY(templateRuntimeSettings(t));
  const std::string permission = TRY(permissionPreference(t));

  const std::string sessionKey = "webui:tpl_" + uuidV4();
  const std::string promptID = "tp_" + uuidV4();
  const std::string now = formatRFC3339Nano(std::chrono::system_clock::now());
  nlohmann::json valuesJSON = nlohmann::json::object();  // keys sorted
  for (const auto& [key, value] : rendered.values) valuesJSON[key] = value;
  const std::string title = launchTitle(t, rendered.values);
  const std::string effort = t.effort.empty() ? "default" : t.effort;

  // Loading, rendering and checking are done by now, so the lock covers only the second lookup and
  // the writes. It is held until after the commit, which keeps two launches under this lock from
  // both inserting the same request id.
  std::lock_guard lock(sessionMetaLock());
  // A concurrent launch of the same request id won the lock first.
  if (auto recorded = TRY(recordedLaunch(*db, requestID, templateID))) return std::move(*recorded);

  const Context ctx = Context::background();
  // The prompt, session, run and lock rows refer to each other through promptID and sessionKey, so
  // they are committed together or not at all.
  DBTx tx = TRY(db->begin(ctx));
  TRY(tx.exec(ctx, "INSERT INTO custom_prompts(id,name,body,created_at,updated_at) VALUES(?,?,?,?,?)",
              dbArgs(promptID, "Template: " + t.name, rendered.systemPrompt, now, now)));
  TRY(resolveTemplateProject(tx, t.projectID, t.projectName, now));
  // Encoded after the project step, as are the rows below, so a change that step makes to the
  // template's project reaches all of them.
  const std::string snapshot = encodeSessionTemplate(t);
  // The two optional switches default in opposite directions. An unset verifyAnswer stores "off"
  // and only true stores an empty string, while an unset followupSuggestions stores 1 and only
  // false stores 0.
  TRY(tx.exec(ctx,
              "INSERT INTO session_meta(session_key,archived,title,title_src,model,effort,permission,prompt_id,"
              "project_id,verification,followup_suggestions) VALUES(?,0,?,0,?,?,?,?,?,?,?)",
              dbArgs(sessionKey, title, model, effort, permission, promptID, t.projectID,
                     std::string(t.verifyAnswer.value_or(false) ? "" : "off"),
                     std::int64_t{t.followupSuggestions.value_or(true) ? 1 : 0})));
  TRY(tx.exec(ctx,
              "INSERT INTO session_template_runs(request_id,session_key,template_id,prompt_id,snapshot,values_json,"
              "initial_message,created_at) VALUES(?,?,?,?,?,?,?,?)",
              dbArgs(requestID, sessionKey, t.id, promptID, snapshot, marshalGoCompact(valuesJSON),
                     rendered.message, now)));
  // Holds the resolved model and effort, not the template's possibly empty ones. The project is
  // locked for a use-only template and also whenever a launch hook is supplied.
  const SessionTemplatePolicy policy{.projectLocked = t.useOnly() || static_cast<bool>(hook),
                                     .project = t.projectID,
                                     .locks = t.locks,
                                     .model = model,
                                     .effort = effort,
                                     .prompt = promptID};
  TRY(tx.exec(ctx, "INSERT INTO session_template_locks(session_key,policy) VALUES(?,?)",
              dbArgs(sessionKey, encodeTemplatePolicy(policy))));
  // Runs inside the transaction, after the session rows exist, so the hook can add rows that refer
  // to sessionKey. If it fails, the function returns before the commit and the launch is not
  // recorded.
  if (hook) TRY(hook(tx, sessionKey));
  TRY(tx.commit());
  forgetSessionPrefs(sessionKey);
  return TemplateLaunch{.sessionKey = sessionKey, .message = rendered.message, .reused = false};
}

nlohmann::ordered_json templateStartEventJSON(const TemplateStartEvent& e) {
  return nlohmann::ordered_json{{"id", e.id}, {"name", e.name}, {"created_at", e.createdAt}};
}

Result<TemplateStartEvent> insertTemplateInput(std::string_view sessionKey, std::string_view message,
                                               std::string_view requestID) {
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  const Context ctx = Context::background();
  std::string snapshot, initial;
  TRY(db->queryRow(ctx, "SELECT snapshot,initial_message FROM session_template_runs WHERE request_id=? AND session_key=?",
                   dbArgs(requestID, sessionKey), snapshot, initial));
  // The message must equal the recorded one byte for byte, so this entry cannot be used to add
  // different text under a launch's request id.
  if (initial != message) return fail("Template input does not match its recorded launch");
  // The name comes from the launch snapshot, so renaming or deleting the template later does not
  // affect this entry.
  const SessionTemplate t = TRY(decodeSessionTemplate(snapshot));
  TemplateStartEvent e{.name = t.name,
                       .createdAt = formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now()))};
  // Only the template name is stored as content, not the expanded message; template_input_id holds
  // the request id, which leads back to the run row with the full text.
  const DBExecResult r = TRY(db->exec(ctx,
                                      "INSERT INTO conversations(session_key,role,content,created_at,message_kind,"
                                      "template_input_id) VALUES(?,'user',?,?,?,?)",
                                      dbArgs(sessionKey, t.name, e.createdAt, "template_start", requestID)));
  e.id = r.lastInsertID;
  // Notified after the insert, so the new row is already there when the indexer wakes.
  if (semanticIndexOn()) semanticIndexWake().notify();
  return e;
}

}  // namespace kelto
