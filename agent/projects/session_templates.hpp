// Session templates: the record and its JSON form, the validation every writer applies, the local
// store (get, list, save) and whether a conversation runs under a use-only template.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "session/template_policy.hpp"

namespace kelto {

// One form field. JSON: "key", "label", "type", "required", "help"; "default" and "options"
// left out when empty.
struct TemplateField {
  std::string key{};
  std::string label{};
  std::string type{};
  bool required = false;
  std::string help{};
  std::string defaultValue{};
  std::vector<std::string> options{};
};

// JSON keys in field order; empty, false and unset members are left out except "locks", "name",
// "description", "model", "effort", "system_prompt", "skill" and "fields".
struct SessionTemplate {
  std::optional<bool> allowView{};
  std::string source{};
  std::string sourceID{};
  TemplateLocks locks{};
  std::string id{};
  std::string name{};
  std::string description{};
  std::string projectID{};
  std::string projectName{};
  std::string model{};
  std::string effort{};
  std::string permission{};
  std::optional<bool> verifyAnswer{};
  std::optional<bool> followupSuggestions{};
  std::string systemPrompt{};
  std::string skill{};
  std::vector<TemplateField> fields{};
  bool needsReview = false;
  std::string proposedBy{};
  std::string updatedAt{};

  // Its instructions may never be shown, copied, edited or exported.
  [[nodiscard]] bool useOnly() const { return allowView.has_value() && !*allowView; }
};

[[nodiscard]] nlohmann::ordered_json sessionTemplateJSON(const SessionTemplate& t);
// The stored form (compact).
[[nodiscard]] std::string encodeSessionTemplate(const SessionTemplate& t);
// A plain record decode, then the checks that tell null from absent ("allow_view must be a
// boolean", ...). Unknown members are ignored.
[[nodiscard]] Result<SessionTemplate> decodeSessionTemplate(std::string_view json);
[[nodiscard]] Result<SessionTemplate> sessionTemplateFromJSON(const nlohmann::json& j);

// "ask" or "bypass": the template's own, or the agent default now (the permission gate).
[[nodiscard]] Result<std::string> permissionPreference(const SessionTemplate& t);
// Normalises the template in place (trimmed name, model, effort, field keys and labels; an
// empty field list) and checks every limit; the first failure is returned.
[[nodiscard]] Status validateTemplate(SessionTemplate& t);
// One value for one field; `required` enforces the field's required flag (launch values).
[[nodiscard]] Status validateTemplateValue(const TemplateField& field, std::string_view value, bool required);
// The rules for a template about to be stored locally; changes it in place.
[[nodiscard]] Status validateLocalSessionTemplate(SessionTemplate& t);

// A local template by id; an unknown id returns errNoRows unchanged.
[[nodiscard]] Result<SessionTemplate> getSessionTemplate(std::string_view id);
// Newest first, ties by id; one row that does not decode fails the list.
[[nodiscard]] Result<std::vector<SessionTemplate>> listSessionTemplates();
// Creates (no id) or updates a local template; returns the stored form.
[[nodiscard]] Result<SessionTemplate> saveSessionTemplate(SessionTemplate t);

// A placeholder "{{ name }}" found in a text: its byte range and name.
struct TemplatePlaceholder {
  size_t begin = 0;
  size_t end = 0;
  std::string_view name{};
};
[[nodiscard]] std::vector<TemplatePlaceholder> templatePlaceholders(std::string_view text);

// Whether the conversation runs under a template whose instructions may not be viewed, itself
// or through its chain of parent conversations. Anything unreadable counts as hidden.
[[nodiscard]] bool sessionTemplateUseOnly(std::string_view sessionKey);

}  // namespace kelto
