// Template lock policies: JSON form, reader and the model check.
#include "session/template_policy.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "core/config.hpp"
#include "core/db/database.hpp"
#include "models/model_catalog.hpp"

namespace kelto {
namespace {

// Loads, stores and enforces the settings a session template holds fixed. Both getTemplatePolicy
// overloads run this query and pass the outcome to policyFromRead, which decodes the same JSON
// form that encodeTemplatePolicy writes. checkTemplateModel works on a policy already loaded; it
// needs no database, only the configuration and the model catalog.
constexpr std::string_view kSelectPolicy = "SELECT policy FROM session_template_locks WHERE session_key=?";

// Turns the read of one policy row into a policy.
Result<SessionTemplatePolicy> policyFromRead(const Status& read, const std::string& json) {
  // A missing row means nothing is locked, so it becomes a default policy. Other read errors are
  // passed on, because treating them the same way would silently lift a template's locks.
  if (!read) {
    if (errorIs(read.error(), errNoRows())) return SessionTemplatePolicy{};
    return fail(read.error());
  }
  return decodeTemplatePolicy(json);
}

Status expectObject(const nlohmann::json& j, std::string_view what) {
  if (j.is_object() || j.is_null()) return {};
  return failf("json: cannot decode {} into {}", jsonKind(j), what);
}

}  // namespace

nlohmann::ordered_json templateLocksJSON(const TemplateLocks& locks) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["model"] = locks.model;
  j["effort"] = locks.effort;
  j["storage"] = locks.storage;
  if (locks.systemPrompt) j["system_prompt"] = true;
  return j;
}

Status decodeTemplateLocks(const nlohmann::json& j, TemplateLocks& out) {
  TRY(expectObject(j, "template locks"));
  TRY(readField(j, "model", out.model));
  TRY(readField(j, "effort", out.effort));
  TRY(readField(j, "storage", out.storage));
  TRY(readField(j, "system_prompt", out.systemPrompt));
  return {};
}

std::string encodeTemplatePolicy(const SessionTemplatePolicy& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (p.projectLocked) j["project_locked"] = true;
  if (!p.project.empty()) j["project"] = p.project;
  j["locks"] = templateLocksJSON(p.locks);
  j["model"] = p.model;
  j["effort"] = p.effort;
  if (!p.prompt.empty()) j["prompt"] = p.prompt;
  return marshalGoCompact(j);
}

Result<SessionTemplatePolicy> decodeTemplatePolicy(std::string_view json) {
  nlohmann::json j = TRY(parseJSON(json));
  TRY(expectObject(j, "template policy"));
  SessionTemplatePolicy p;
  TRY(readField(j, "project_locked", p.projectLocked));
  TRY(readField(j, "project", p.project));
  // expectObject also lets null through, so the nested lookup runs only on a real object. Without
  // a "locks" key all four flags stay false.
  if (j.is_object()) {
    if (auto it = j.find("locks"); it != j.end()) TRY(decodeTemplateLocks(*it, p.locks));
  }
  TRY(readField(j, "model", p.model));
  TRY(readField(j, "effort", p.effort));
  TRY(readField(j, "prompt", p.prompt));
  return p;
}

const Error& errTemplateLocked() {
  // Allocated once and never freed, so the reference stays valid for callers that run during
  // static destruction.
  static const Error* e = new Error("Locked by this conversation's template");
  return *e;
}

Error templateLockedError(std::string_view what) {
  return Error::wrapping(fmt::format("{}: {}", errTemplateLocked().text(), what), errTemplateLocked());
}

Result<SessionTemplatePolicy> getTemplatePolicy(Database* db, std::string_view sessionKey) {
  if (!db) return fail("Template policy database unavailable");
  std::string json;
  Status read = db->queryRow(Context::background(), kSelectPolicy, dbArgs(sessionKey), json);
  return policyFromRead(read, json);
}

Result<SessionTemplatePolicy> getTemplatePolicy(DBTx& tx, std::string_view sessionKey) {
  std::string json;
  Status read = tx.queryRow(Context::background(), kSelectPolicy, dbArgs(sessionKey), json);
  return policyFromRead(read, json);
}

Status checkTemplateModel(const SessionTemplatePolicy& policy, std::string_view model) {
  // Compares the argument as given, before the default is filled in. With a lock on "m1", an empty
  // model is refused even when "m1" is the configured default.
  if (policy.locks.model && model != policy.model) {
    return fail(templateLockedError(fmt::format("model ({})", policy.model)));
  }
  std::string target = model.empty() ? config()->anthropicModel : std::string(model);
  // An empty or "default" effort demands nothing of the model, and the template's own model passes
  // without a catalog lookup.
  if (!policy.locks.effort || policy.effort.empty() || policy.effort == "default" || policy.model == target) {
    return {};
  }
  // Level ids must match exactly; a model with no levels in the catalog falls through to the
  // refusal.
  for (const auto& level : catalogLevelsFor(target).levels) {
    if (level.id == policy.effort) return {};
  }
  return fail(templateLockedError(fmt::format("choose a model supporting thinking level {}", policy.effort)));
}

}  // namespace kelto
