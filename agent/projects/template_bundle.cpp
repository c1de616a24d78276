// Template files and the in-place replacement of one template.
#include "projects/template_bundle.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"

namespace kelto {
namespace {

// Moves session templates in and out as JSON bundles and swaps the definition of one stored
// template. Export strips local identity and computes the bundle version; import checks the whole
// list, then inserts it in one transaction. A replacement goes from uiReplaceSessionTemplate
// through replaceSessionTemplate, which loads the stored template, to decodeTemplateReplacement,
// which turns the pasted text into a template, and ends in an UPDATE conditional on the timestamp
// the caller last saw. Export skips what protectedTemplate matches, while import and replacement
// refuse it.
constexpr const char kUnsupportedFile[] = "Unsupported template file; expected Kelto templates version 1 through 5";

// Member names a pasted template may carry. canonicalMembers refuses names outside this list, so a
// member added to the template's JSON form must be added here too, or pasting an export that uses
// it fails.
constexpr std::array<std::string_view, 20> kTemplateKeys = {
    "allow_view",    "source",        "source_id", "locks",         "id",           "name",        "description",
    "project_id",    "project_name",  "model",     "effort",        "permission",   "verify_answer",
    "followup_suggestions", "system_prompt", "skill", "fields", "needs_review", "proposed_by", "updated_at"};
constexpr std::array<std::string_view, 4> kLockKeys = {"model", "effort", "storage", "system_prompt"};
constexpr std::array<std::string_view, 7> kFieldKeys = {"key", "label", "type", "required", "help", "default", "options"};
constexpr std::array<std::string_view, 3> kBundleKeys = {"format", "version", "templates"};

std::string bundleNowNano() { return formatRFC3339Nano(std::chrono::system_clock::now()); }

// Members renamed to their declared spelling, as a strict record decode matches them: an exact
// name first, else one equal without regard to ASCII case; any other member is refused.
template <size_t N>
Result<nlohmann::json> canonicalMembers(const nlohmann::json& obj, const std::array<std::string_view, N>& known) {
  nlohmann::json out = nlohmann::json::object();
  // Keys come in byte order, where upper case sorts before lower case. If two spellings of one
  // name are present, the exact lower-case one is therefore written last and wins: of "Model" and
  // "model", the value of "model" is kept.
  for (const auto& [name, value] : obj.items()) {
    std::string_view match;
    for (std::string_view k : known) {
      if (k == name) {
        match = k;
        break;
      }
      // A match that ignores case is only remembered while the scan goes on, since a later entry
      // may still match exactly.
      if (match.empty() && equalFoldASCII(k, name)) match = k;
    }
    if (match.empty()) return fail(fmt::format("json: unknown field {}", quote(name)));
    out[std::string(match)] = value;
  }
  return out;
}

// Callers pass null for an absent member, which fails the type tests, so a missing format or
// version is refused. The version must be a JSON integer from 1 to 5: 3 passes, while 3.0 and "3"
// do not.
bool validBundleHead(const nlohmann::json& format, const nlohmann::json& version) {
  if (!format.is_string() || format.get<std::string>() != kTemplateBundleFormat) return false;
  return version.is_number_integer() && version.get<std::int64_t>() >= 1 && version.get<std::int64_t>() <= 5;
}

}  // namespace

nlohmann::ordered_json templateBundleJSON(const TemplateBundle& b) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const SessionTemplate& t : b.templates) list.push_back(sessionTemplateJSON(t));
  return nlohmann::ordered_json{{"format", b.format}, {"version", b.version}, {"templates", std::move(list)}};
}

Result<TemplateBundle> templateBundleFromJSON(const nlohmann::json& j) {
  TemplateBundle b;
  // Null gives the default bundle, with an empty format and version 0, which
  // importSessionTemplates refuses.
  if (j.is_null()) return b;
  if (!j.is_object()) return fail(fmt::format("json: cannot unmarshal {} into Go value of type templateBundle", jsonKind(j)));
  TRY(readField(j, "format", b.format));
  TRY(readField(j, "version", b.version));
  // Absent or null templates leave the list empty, while one element that fails to decode fails
  // the whole bundle.
  if (auto it = j.find("templates"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail(fmt::format("json: cannot unmarshal {} into Go struct field templateBundle.templates", jsonKind(*it)));
    for (const auto& t : *it) b.templates.push_back(TRY(sessionTemplateFromJSON(t)));
  }
  return b;
}

bool protectedTemplate(const SessionTemplate& t) { return t.useOnly() || (t.source == "plimbo" && t.locks.systemPrompt); }

TemplateBundle exportSessionTemplates(std::vector<SessionTemplate> list) {
  TemplateBundle out{.format = std::string(kTemplateBundleFormat), .version = 1, .templates = {}};
  for (SessionTemplate& t : list) {
    // Must run before source is cleared below, because protectedTemplate reads it to recognise a
    // remote template with a locked system prompt.
    if (protectedTemplate(t)) continue;
    t.source.clear();
    t.sourceID.clear();
    t.id.clear();
    t.projectID.clear();
    t.updatedAt.clear();
    t.needsReview = false;
    t.proposedBy.clear();
    out.templates.push_back(std::move(t));
  }
  // The version only rises during the scan. A template with a permission gives 3, a following one
  // with just a model lock leaves it at 3, and a later system prompt lock makes it 4.
  // followupSuggestions counts once it is set, even to false, and ends the scan because 5 is the
  // highest version.
  for (const SessionTemplate& t : out.templates) {
    if (t.followupSuggestions) {
      out.version = 5;
      break;
    }
    if (t.locks.systemPrompt) out.version = 4;
    if (out.version < 3 && !t.permission.empty()) out.version = 3;
    if (out.version < 2 && (t.allowView || t.locks.model || t.locks.effort || t.locks.storage)) out.version = 2;
  }
  return out;
}

Result<int> importSessionTemplates(std::string_view format, int version, std::vector<SessionTemplate> templates) {
  if (format != kTemplateBundleFormat || version < 1 || version > 5) return fail(kUnsupportedFile);
  if (templates.empty() || templates.size() > 1000) return fail("Import 1 to 1,000 templates at a time");
  for (SessionTemplate& t : templates) {
    if (protectedTemplate(t))
      return fail("Templates with protected instructions cannot be imported as local copies. Use the assigned "
                  "template from Plimbo");
    // Also normalises the template in place, so the rows inserted below hold the trimmed form.
    TRY(validateTemplate(t));
    t.source.clear();
    t.sourceID.clear();
    // A fresh id means that importing the same file twice adds a second set of copies and never
    // overwrites an existing row.
    t.id = "tpl_" + uuidV4();
    t.projectID.clear();
    // templateRuntimeSettings refuses to start a template while this flag is set, so an imported
    // one cannot launch until it has been cleared.
    t.needsReview = true;
    t.proposedBy.clear();
    t.updatedAt = bundleNowNano();
  }
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  const Context ctx = Context::background();
  // Nothing is stored until the commit below; a failed insert returns before it, so a partial
  // import is not committed.
  DBTx tx = TRY(db->begin(ctx));
  for (const SessionTemplate& t : templates) {
    TRY(tx.exec(ctx, "INSERT INTO session_templates(id,definition,updated_at) VALUES(?,?,?)",
                dbArgs(t.id, encodeSessionTemplate(t), t.updatedAt)));
  }
  TRY(tx.commit());
  return static_cast<int>(templates.size());
}

Result<SessionTemplate> decodeTemplateReplacement(std::string_view raw, const SessionTemplate& current) {
  constexpr const char kPaste[] = "Paste a template JSON object or an export containing exactly one template";
  nlohmann::json j = TRY(parseJSON(raw));
  if (!j.is_object()) return fail(kPaste);
  bool bundle = false;
  for (const auto& [name, value] : j.items()) {
    // Neither name is a template member, so one of them is enough to treat the input as an export.
    // An object with only "version" is read as a template and refused for its unknown field.
    if (equalFoldASCII(name, "format") || equalFoldASCII(name, "templates")) bundle = true;
  }
  if (bundle) {
    nlohmann::json file = TRY(canonicalMembers(j, kBundleKeys));
    const nlohmann::json templates = file.value("templates", nlohmann::json());
    if (!validBundleHead(file.value("format", nlohmann::json()), file.value("version", nlohmann::json())))
      return fail(kUnsupportedFile);
    if (!templates.is_array() || templates.size() != 1) return fail("Replacement requires exactly one template");
    if (!templates[0].is_object()) return fail("The template must be a JSON object");
    j = templates[0];
  }
  // sessionTemplateFromJSON ignores unknown members, so without this pass a misspelt name would be
  // dropped silently and its setting lost.
  nlohmann::json obj = TRY(canonicalMembers(j, kTemplateKeys));
  if (auto it = obj.find("locks"); it != obj.end() && it->is_object()) *it = TRY(canonicalMembers(*it, kLockKeys));
  if (auto it = obj.find("fields"); it != obj.end() && it->is_array()) {
    for (auto& f : *it) {
      if (f.is_object()) f = TRY(canonicalMembers(f, kFieldKeys));
    }
  }
  // Read from the canonical object, so "Project_ID" counts as given too. Absent keeps the current
  // project, an empty string removes it and null is refused.
  const bool projectGiven = obj.contains("project_id");
  if (projectGiven && obj["project_id"].is_null())
    return fail("project_id must be a string; use an empty string to remove the assignment");
  if (auto it = obj.find("locks"); it != obj.end()) {
    if (!it->is_object()) return fail("locks must be an object of boolean values");
    for (const auto& [name, value] : it->items()) {
      if (!value.is_boolean()) return fail(fmt::format("locks.{} must be a boolean", name));
    }
  }
  SessionTemplate t = TRY(sessionTemplateFromJSON(obj));
  // The id is set before validation so that the local rules see the stored identity and not one
  // from the pasted text.
  t.id = current.id;
  if (!projectGiven) t.projectID = current.projectID;
  TRY(validateLocalSessionTemplate(t));
  // A timestamp in the pasted JSON is discarded. A preview therefore shows the stored one, and
  // replaceSessionTemplate sets a new one only when it writes.
  t.updatedAt = current.updatedAt;
  return t;
}

TemplateAnswer replaceSessionTemplate(std::string_view id, std::string_view expectedUpdatedAt, std::string_view raw,
                                      bool preview) {
  auto error = [](int status, std::string_view text) {
    return TemplateAnswer{.status = status, .body = nlohmann::ordered_json{{"error", text}}};
  };
  if (id.empty()) return error(400, "Select an existing template to replace");
  if (id.starts_with("plimbo_")) return error(403, "Plimbo templates are managed in Plimbo");
  auto stored = getSessionTemplate(id);
  if (!stored) {
    // getSessionTemplate returns errNoRows unchanged, which is what separates an unknown id (404)
    // from a failed load (500).
    if (errorIs(stored.error(), errNoRows())) return error(404, "Template not found. Reopen the template library");
    return error(500, "Could not load template");
  }
  if (protectedTemplate(*stored)) return error(403, "Templates with protected instructions cannot be edited locally");
  if (!stored->proposedBy.empty()) return error(403, "Review the agent proposal and choose Approve and save");
  constexpr std::string_view kChanged = "This template changed. Reopen it before replacing its JSON";
  // An empty expected timestamp is refused outright, so a caller that omits it cannot replace a
  // template blindly. This early test also gives previews the conflict answer.
  if (expectedUpdatedAt.empty() || expectedUpdatedAt != stored->updatedAt) return error(409, kChanged);
  auto decoded = decodeTemplateReplacement(raw, *stored);
  if (!decoded) return error(400, decoded.error().text());
  if (preview) return {.status = 200, .body = nlohmann::ordered_json{{"template", sessionTemplateJSON(*decoded)}}};

  // Set before encoding, so the definition and the updated_at column carry the same timestamp.
  decoded->updatedAt = bundleNowNano();
  auto db = agentDB();
  if (!db) return error(500, "Could not replace template");
  // The template may change between the load above and this statement. Matching updated_at in the
  // WHERE clause makes check and write one step: if another writer got in first, no row matches
  // and the answer is 409.
  auto changed = db->exec(Context::background(),
                          "UPDATE session_templates SET definition=?,updated_at=? WHERE id=? AND updated_at=?",
                          dbArgs(encodeSessionTemplate(*decoded), decoded->updatedAt, decoded->id, expectedUpdatedAt));
  if (!changed) return error(500, "Could not replace template");
  if (changed->rowsAffected != 1) return error(409, "This template changed or was deleted. Reopen the template library");
  return {.status = 200, .body = nlohmann::ordered_json{{"template", sessionTemplateJSON(*decoded)}}};
}

void uiReplaceSessionTemplate(http::ResponseWriter& w, std::string_view id, std::string_view expectedUpdatedAt,
                              std::string_view raw, bool preview) {
  const TemplateAnswer a = replaceSessionTemplate(id, expectedUpdatedAt, raw, preview);
  jsonResponse(w, a.status, a.body);
}

}  // namespace kelto
