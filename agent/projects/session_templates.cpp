// Session templates: record, validation and the local store.
#include "projects/session_templates.hpp"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "projects/plimbo_templates.hpp"
#include "projects/project_store.hpp"

namespace kelto {
namespace {

// Converts session templates to and from JSON, checks them and keeps them in the session_templates
// table. A save looks at the stored record to decide whether it may be replaced, then validates
// the new one, which also trims and fills in members, and only then encodes and writes it. Reads
// go back through decodeSessionTemplate, which also decodes the snapshots kept with template runs.
// Ids with the remote prefix are read from the remote library and refused by a local save. The
// last function walks from a conversation to its parents to find the template that governs it.
constexpr size_t kMaxInstructions = 32000;
// In bytes; shared by entered values and field defaults, so a default cannot be longer than a
// value may be.
constexpr size_t kSessionTemplatesMaxValue = 8000;

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }
// Compares ranges instead of calling isalpha, which depends on the locale and is undefined for
// negative char values.
bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isWordChar(char c) { return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_'; }
bool isRegexSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Accepts the same name shape that templatePlaceholders recognises, so every accepted key can be
// used as a placeholder. "a_1" passes; "1a" and "a-b" do not.
bool validFieldKey(std::string_view key) {
  if (key.empty() || key.size() > 64 || !isAsciiLetter(key[0])) return false;
  for (char c : key) {
    if (!isWordChar(c)) return false;
  }
  return true;
}

nlohmann::ordered_json fieldJSON(const TemplateField& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["key"] = f.key;
  j["label"] = f.label;
  j["type"] = f.type;
  j["required"] = f.required;
  j["help"] = f.help;
  if (!f.defaultValue.empty()) j["default"] = f.defaultValue;
  if (!f.options.empty()) j["options"] = f.options;
  return j;
}

Result<TemplateField> fieldFromJSON(const nlohmann::json& j) {
  TemplateField f;
  // A null element becomes an empty field instead of a decode error; validateTemplate then refuses
  // it for its empty key.
  if (j.is_null()) return f;
  if (!j.is_object()) return fail(fmt::format("json: cannot unmarshal {} into Go value of type templateField", jsonKind(j)));
  TRY(readField(j, "key", f.key));
  TRY(readField(j, "label", f.label));
  TRY(readField(j, "type", f.type));
  TRY(readField(j, "required", f.required));
  TRY(readField(j, "help", f.help));
  TRY(readField(j, "default", f.defaultValue));
  TRY(readField(j, "options", f.options));
  return f;
}

// An optional boolean read as a plain record would: null and absent leave it unset.
Status readOptionalBool(const nlohmann::json& j, std::string_view key, std::optional<bool>& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  // Read into a plain bool first, so the optional is set only once the value has proved readable.
  bool value = false;
  TRY(readField(j, key, value));
  out = value;
  return {};
}

// An explicit null counts as present and not boolean, so it gives true just as a string would.
bool presentNotBool(const nlohmann::json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && !it->is_boolean();
}
bool presentNull(const nlohmann::json& j, std::string_view key) {
  auto it = j.find(key);
  return it != j.end() && it->is_null();
}

// Go's url.Parse as far as the check needs it: a scheme, "//", and a host before the path.
bool fullHTTPURL(std::string_view v) {
  // Control characters, line breaks included, are refused anywhere in the text, not only in the
  // host.
  for (char c : v) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  const size_t colon = v.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string scheme = toLowerASCII(v.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;
  std::string_view rest = v.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // Without a path, query or fragment find_first_of gives npos, and substr then takes the whole
  // rest as the authority.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  return !authority.empty() && authority.find(' ') == std::string_view::npos;
}

bool finiteNumber(std::string_view v) {
  // strtod skips leading white space by itself, so " 5" has to be refused before the call.
  if (v.empty() || isRegexSpace(v.front()) || isRegexSpace(v.back())) return false;
  // strtod needs a terminating NUL, which a string_view does not promise.
  const std::string text(v);
  char* end = nullptr;
  errno = 0;
  const double d = std::strtod(text.c_str(), &end);
  // The whole text must be consumed: for "12px" parsing stops after "12" and the value is refused.
  if (end != text.c_str() + text.size()) return false;
  // strtod also reads "inf" and "nan", and turns "1e999" into infinity; none of these counts as a
  // number here.
  return std::isfinite(d);
}

std::string nowNano() { return formatRFC3339Nano(std::chrono::system_clock::now()); }

}  // namespace

nlohmann::ordered_json sessionTemplateJSON(const SessionTemplate& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // For the optional booleans presence is tested, so a stored false stays distinct from unset
  // after a round trip.
  if (t.allowView) j["allow_view"] = *t.allowView;
  if (!t.source.empty()) j["source"] = t.source;
  if (!t.sourceID.empty()) j["source_id"] = t.sourceID;
  j["locks"] = templateLocksJSON(t.locks);
  if (!t.id.empty()) j["id"] = t.id;
  j["name"] = t.name;
  j["description"] = t.description;
  if (!t.projectID.empty()) j["project_id"] = t.projectID;
  if (!t.projectName.empty()) j["project_name"] = t.projectName;
  j["model"] = t.model;
  j["effort"] = t.effort;
  if (!t.permission.empty()) j["permission"] = t.permission;
  if (t.verifyAnswer) j["verify_answer"] = *t.verifyAnswer;
  if (t.followupSuggestions) j["followup_suggestions"] = *t.followupSuggestions;
  j["system_prompt"] = t.systemPrompt;
  j["skill"] = t.skill;
  nlohmann::ordered_json fields = nlohmann::ordered_json::array();
  for (const TemplateField& f : t.fields) fields.push_back(fieldJSON(f));
  j["fields"] = std::move(fields);
  if (t.needsReview) j["needs_review"] = true;
  if (!t.proposedBy.empty()) j["proposed_by"] = t.proposedBy;
  if (!t.updatedAt.empty()) j["updated_at"] = t.updatedAt;
  return j;
}

std::string encodeSessionTemplate(const SessionTemplate& t) { return marshalGoCompact(sessionTemplateJSON(t)); }

Result<SessionTemplate> sessionTemplateFromJSON(const nlohmann::json& j) {
  SessionTemplate t;
  // A null document decodes to a default template; it cannot be saved as such, because
  // validateTemplate demands a name and a skill.
  if (j.is_null()) return t;
  if (!j.is_object()) return fail(fmt::format("json: cannot unmarshal {} into Go value of type sessionTemplate", jsonKind(j)));
  TRY(readOptionalBool(j, "allow_view", t.allowView));
  TRY(readField(j, "source", t.source));
  TRY(readField(j, "source_id", t.sourceID));
  // Missing or null locks leave the record's defaults in place.
  if (auto it = j.find("locks"); it != j.end() && !it->is_null()) TRY(decodeTemplateLocks(*it, t.locks));
  TRY(readField(j, "id", t.id));
  TRY(readField(j, "name", t.name));
  TRY(readField(j, "description", t.description));
  TRY(readField(j, "project_id", t.projectID));
  TRY(readField(j, "project_name", t.projectName));
  TRY(readField(j, "model", t.model));
  TRY(readField(j, "effort", t.effort));
  TRY(readField(j, "permission", t.permission));
  TRY(readOptionalBool(j, "verify_answer", t.verifyAnswer));
  TRY(readOptionalBool(j, "followup_suggestions", t.followupSuggestions));
  TRY(readField(j, "system_prompt", t.systemPrompt));
  TRY(readField(j, "skill", t.skill));
  if (auto it = j.find("fields"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return fail(fmt::format("json: cannot unmarshal {} into Go struct field sessionTemplate.fields of type []templateField", jsonKind(*it)));
    for (const auto& f : *it) t.fields.push_back(TRY(fieldFromJSON(f)));
  }
  TRY(readField(j, "needs_review", t.needsReview));
  TRY(readField(j, "proposed_by", t.proposedBy));
  TRY(readField(j, "updated_at", t.updatedAt));

  // The plain decode cannot tell null from absent; these members must not be null.
  if (presentNotBool(j, "allow_view")) return fail("allow_view must be a boolean");
  if (presentNull(j, "project_name")) return fail("project_name must be a string");
  if (presentNull(j, "permission")) return fail("permission must be a string");
  if (presentNotBool(j, "verify_answer")) return fail("verify_answer must be a boolean");
  if (presentNotBool(j, "followup_suggestions")) return fail("followup_suggestions must be a boolean");
  // A null inside the locks object is refused as well, so a lock is either left out or stated as
  // true or false.
  if (auto it = j.find("locks"); it != j.end() && it->is_object() && presentNotBool(*it, "system_prompt"))
    return fail("locks.system_prompt must be a boolean");
  return t;
}

Result<SessionTemplate> decodeSessionTemplate(std::string_view json) {
  nlohmann::json j = TRY(parseJSON(json));
  return sessionTemplateFromJSON(j);
}

// An empty permission is resolved from the configuration at each call, so such a template follows
// later changes of the agent default. validateTemplate calls this only for the error.
Result<std::string> permissionPreference(const SessionTemplate& t) {
  if (t.permission == "ask" || t.permission == "bypass") return t.permission;
  if (t.permission.empty()) return std::string(config()->permissionGate ? "ask" : "bypass");
  return fail("permission must be ask, bypass or empty (agent default)");
}

// Finds each {{name}}, with white space allowed inside the braces, and returns its start, its end
// and its name. For "{{ a }}" these are 0, 7 and "a". The names are views into the text, which
// must outlive the result.
std::vector<TemplatePlaceholder> templatePlaceholders(std::string_view text) {
  std::vector<TemplatePlaceholder> out;
  size_t pos = 0;
  while ((pos = text.find("{{", pos)) != std::string_view::npos) {
    size_t i = pos + 2;
    while (i < text.size() && isRegexSpace(text[i])) ++i;
    const size_t nameBegin = i;
    if (i < text.size() && isAsciiLetter(text[i])) {
      while (i < text.size() && isWordChar(text[i])) ++i;
      const size_t nameEnd = i;
      while (i < text.size() && isRegexSpace(text[i])) ++i;
      // The scan stops at text.size() at the latest, where substr is still valid and gives an
      // empty view, so an unclosed "{{a" simply does not match.
      if (text.substr(i, 2) == "}}") {
        out.push_back({pos, i + 2, text.substr(nameBegin, nameEnd - nameBegin)});
        // Continues after the closing braces, so placeholders never overlap.
        pos = i + 2;
        continue;
      }
    }
    ++pos;  // "{{{x}}" holds a placeholder one brace later
  }
  return out;
}

// Both the parameter and the field's own flag must be true for a value to be demanded.
// validateTemplate passes false for defaults, so a required checkbox may start out as "false".
Status validateTemplateValue(const TemplateField& field, std::string_view value, bool required) {
  if (value.size() > kSessionTemplatesMaxValue) return fail(fmt::format("{}: value is too long", field.label));
  // Comes before the type checks, so an optional number or URL may be left blank.
  if (isBlank(value)) {
    if (required && field.required) return fail(fmt::format("{} is required", field.label));
    return {};
  }
  if (field.type == "url") {
    if (!fullHTTPURL(value)) return fail(fmt::format("{}: enter a full http:// or https:// URL", field.label));
  } else if (field.type == "number") {
    if (!finiteNumber(value)) return fail(fmt::format("{}: enter a finite number", field.label));
  } else if (field.type == "select") {
    // Compared exactly, without trimming: " a" does not match the option "a".
    if (std::ranges::find(field.options, value) == field.options.end())
      return fail(fmt::format("{}: select one of the listed options", field.label));
  } else if (field.type == "checkbox") {
    if (value != "true" && value != "false") return fail(fmt::format("{}: invalid checkbox value", field.label));
    if (required && field.required && value == "false") return fail(fmt::format("{} must be checked", field.label));
  }
  return {};
}

// Changes its argument: name, model, effort and the field keys and labels are trimmed in place,
// and the checks run on the trimmed text. A failure can leave the record partly trimmed.
Status validateTemplate(SessionTemplate& t) {
  t.name = std::string(trimSpace(t.name));
  t.model = std::string(trimSpace(t.model));
  t.effort = std::string(trimSpace(t.effort));
  (void)TRY(permissionPreference(t));
  // The name is limited in code points, while the other lengths measured in this function are in
  // bytes.
  const size_t nameLength = runeCount(t.name);
  if (nameLength < 1 || nameLength > 160) return fail("Template name must contain 1 to 160 characters");
  if (t.description.size() > 2000 || t.model.size() > 200 || t.effort.size() > 64 || t.projectID.size() > 100)
    return fail("Template metadata is too long");
  TRY(validateProjectName(t.projectName));
  // The skill must not be blank; the system prompt may be empty, since it is tested for size only.
  if (t.systemPrompt.size() > kMaxInstructions || t.skill.size() > kMaxInstructions || isBlank(t.skill))
    return fail("Opening skill is required; each instruction block is limited to 32,000 bytes");
  if (t.fields.size() > 32) return fail("A template can contain at most 32 fields");
  // Filled while the fields are checked and used again below to look up the placeholders.
  std::unordered_set<std::string> keys;
  for (TemplateField& f : t.fields) {
    f.key = std::string(trimSpace(f.key));
    f.label = std::string(trimSpace(f.label));
    // insert reports false for a key seen before. Case counts, so "Url" and "url" are two keys.
    if (!validFieldKey(f.key) || !keys.insert(f.key).second)
      return fail("Field keys must be unique and use letters, numbers and underscores, starting with a letter");
    if (f.label.empty() || f.label.size() > 300 || f.help.size() > 2000 || f.defaultValue.size() > kSessionTemplatesMaxValue)
      return fail("Each field needs a label; its label, help or default is too long");
    static const std::set<std::string, std::less<>> kTypes = {"text",   "textarea", "url",
                                                              "number", "select",   "checkbox"};
    if (!kTypes.contains(f.type)) return fail(fmt::format("Unsupported field type: {}", f.type));
    if (f.type == "select" && (f.options.empty() || f.options.size() > 40))
      return fail("Choice fields need 1 to 40 options");
    std::unordered_set<std::string> seen;
    for (const std::string& option : f.options) {
      // Options are told apart by their exact text, so a selected value matches one option at
      // most.
      if (isBlank(option) || option.size() > 500 || !seen.insert(option).second)
        return fail("Choice options must be nonempty, unique and at most 500 bytes");
    }
    // A default must itself be valid for its type, for a choice field one of the options. This
    // runs last because it relies on the type and options checked above.
    if (!f.defaultValue.empty()) TRY(validateTemplateValue(f, f.defaultValue, false));
  }
  // Runs after all fields are known, so a placeholder may name any field whatever their order.
  for (std::string_view text : {std::string_view(t.systemPrompt), std::string_view(t.skill)}) {
    for (const TemplatePlaceholder& p : templatePlaceholders(text)) {
      // The doubled braces in the message are fmt escapes; for the name x it shows {{x}}.
      if (!keys.contains(std::string(p.name)))
        return fail(fmt::format("Unknown placeholder {{{{{}}}}}. Add that field or remove the placeholder", p.name));
    }
  }
  return {};
}

Status validateLocalSessionTemplate(SessionTemplate& t) {
  // Must come before source is cleared below, because the test reads it.
  if (t.useOnly() || (t.source == "plimbo" && t.locks.systemPrompt))
    return fail("Templates with protected instructions cannot be copied or edited locally");
  if (t.id.starts_with("plimbo_")) return fail("Plimbo templates are managed in Plimbo. Duplicate to create a local copy");
  t.source.clear();
  t.sourceID.clear();
  TRY(validateTemplate(t));
  // A template that gets through a local save counts as reviewed, so the marks of an agent
  // proposal are dropped.
  t.needsReview = false;
  t.proposedBy.clear();
  // The name is taken from the project the id refers to. A name sent without an id is dropped,
  // though validateTemplate has already refused a malformed one.
  t.projectName.clear();
  if (!t.projectID.empty()) {
    auto project = getProject(t.projectID);
    if (!project) return fail("Choose an existing project");
    t.projectName = project->name;
  }
  return {};
}

// An unknown local id comes back as the no-rows error, which saveSessionTemplate tells apart from
// a failed read.
Result<SessionTemplate> getSessionTemplate(std::string_view id) {
  if (id.starts_with("plimbo_")) return getPlimboSessionTemplate(id);
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  std::string definition;
  TRY(db->queryRow(Context::background(), "SELECT definition FROM session_templates WHERE id=?", dbArgs(id),
                   definition));
  return decodeSessionTemplate(definition);
}

Result<std::vector<SessionTemplate>> listSessionTemplates() {
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  DBRows rows = TRY(db->query(Context::background(),
                              "SELECT definition FROM session_templates ORDER BY updated_at DESC,id"));
  std::vector<SessionTemplate> out;
  while (rows.next()) {
    std::string definition;
    TRY(rows.scan(definition));
    // One definition that does not decode fails the whole call, so callers do not get a list that
    // silently lacks a template.
    out.push_back(TRY(decodeSessionTemplate(definition)));
  }
  // next() ends the loop both at the last row and on a read error; this tells the two apart.
  TRY(rows.err());
  return out;
}

// Takes its own copy because validation and the new id and time stamp change the record; the
// caller gets that final record back.
Result<SessionTemplate> saveSessionTemplate(SessionTemplate t) {
  std::optional<SessionTemplate> stored;
  // A remote id is refused below without asking the remote library.
  if (!t.id.empty() && !t.id.starts_with("plimbo_")) {
    auto found = getSessionTemplate(t.id);
    if (found) {
      stored = std::move(*found);
      // An agent's proposal cannot be overwritten by an ordinary save, whatever the incoming
      // record says about its own review state.
      if (!stored->proposedBy.empty()) return fail("Review the agent proposal and choose Approve and save");
    } else if (!errorIs(found.error(), errNoRows())) {
      // Only a missing row may go on; other read errors are passed up here, or they would later
      // appear as "Template not found".
      return fail(found.error());
    }
  }
  TRY(validateLocalSessionTemplate(t));
  if (!t.id.empty()) {
    // The upsert below would create a row for an unknown id, so an edit needs a stored record
    // first.
    if (!stored) return fail("Template not found");
    // The stored record is asked, because the incoming one could have left its lock out.
    if (stored->useOnly()) return fail("Use-only templates cannot be edited or copied");
  } else {
    t.id = "tpl_" + uuidV4();
  }
  // Set before encoding, so the definition and the updated_at column carry the same stamp.
  t.updatedAt = nowNano();
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  TRY(db->exec(Context::background(),
               "INSERT INTO session_templates(id,definition,updated_at) VALUES(?,?,?) ON CONFLICT(id) DO UPDATE "
               "SET definition=excluded.definition,updated_at=excluded.updated_at",
               dbArgs(t.id, encodeSessionTemplate(t), t.updatedAt)));
  return t;
}

// Looks for a template run of the conversation, then of its parent and so on; the nearest run
// decides. A failed read or a broken record gives true, so uncertainty restricts rather than
// permits.
bool sessionTemplateUseOnly(std::string_view sessionKey) {
  auto db = agentDB();
  if (!db) return true;
  const Context ctx = Context::background();
  // Iterative with a visited set: an imported or hand-edited parent cycle must not recurse forever.
  std::string key(sessionKey);
  std::set<std::string> visited;
  // Limits the lookup to 16 conversations; a longer chain ends in the true below without its 17th
  // being read.
  for (int step = 0; step < 16; ++step) {
    visited.insert(key);
    std::string snapshot;
    auto st = db->queryRow(ctx, "SELECT snapshot FROM session_template_runs WHERE session_key=?", dbArgs(key),
                           snapshot);
    if (st) {
      auto t = decodeSessionTemplate(snapshot);
      // A snapshot that does not decode counts as use-only.
      return !t || t->useOnly();
    }
    if (!errorIs(st.error(), errNoRows())) return true;
    std::string parent;
    auto up = db->queryRow(ctx, "SELECT parent_session FROM session_subagents WHERE session_key=?", dbArgs(key),
                           parent);
    if (!up) {
      // No parent row means the top was reached without meeting a template run, so nothing
      // restricts the conversation.
      if (errorIs(up.error(), errNoRows())) return false;
      // Without the child table there are no parents.
      const std::string& text = up.error().text();
      if (text.find("no such table") != std::string::npos || text.find("does not exist") != std::string::npos)
        return false;
      return true;
    }
    // An empty parent, or a conversation that names itself, is treated as the top of the chain.
    if (parent.empty() || parent == key) return false;
    // A longer loop, such as a to b and back to a, has no top to decide by and counts as use-only.
    if (visited.contains(parent)) return true;
    key = std::move(parent);
  }
  return true;
}

}  // namespace kelto
