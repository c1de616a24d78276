// The template lock policy of a conversation started from a session template: which settings the
// template holds fixed, read by every writer and viewer of a conversation's settings. Every lock
// refusal wraps one sentinel so callers can test for it.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace kelto {

class Database;
class DBTx;

// Which settings a template locks. JSON: "model", "effort", "storage" always written,
// "system_prompt" left out when false.
struct TemplateLocks {
  bool model = false;
  bool effort = false;
  bool storage = false;
  bool systemPrompt = false;
  bool operator==(const TemplateLocks&) const = default;
};

// The row of session_template_locks. JSON keys in field order; "project_locked", "project" and
// "prompt" are left out when empty.
struct SessionTemplatePolicy {
  bool projectLocked = false;
  std::string project{};
  TemplateLocks locks{};
  std::string model{};
  std::string effort{};
  std::string prompt{};
  bool operator==(const SessionTemplatePolicy&) const = default;
};

[[nodiscard]] nlohmann::ordered_json templateLocksJSON(const TemplateLocks& locks);
// Decodes a locks object as a record: unknown keys ignored, a value of the wrong kind refused.
[[nodiscard]] Status decodeTemplateLocks(const nlohmann::json& j, TemplateLocks& out);
[[nodiscard]] std::string encodeTemplatePolicy(const SessionTemplatePolicy& policy);
[[nodiscard]] Result<SessionTemplatePolicy> decodeTemplatePolicy(std::string_view json);

// "Locked by this conversation's template"; lock refusals wrap it ("<sentinel>: project
// assignment"), so errorIs finds it through the wrapping.
const Error& errTemplateLocked();
// The sentinel wrapped with the rest of a refusal: "<sentinel>: <what>".
[[nodiscard]] Error templateLockedError(std::string_view what);

// The conversation's policy, read through the database or an open transaction. No row: the
// empty policy. No database (null): "Template policy database unavailable". A read or decode
// failure is returned.
[[nodiscard]] Result<SessionTemplatePolicy> getTemplatePolicy(Database* db, std::string_view sessionKey);
[[nodiscard]] Result<SessionTemplatePolicy> getTemplatePolicy(DBTx& tx, std::string_view sessionKey);

// Whether the policy lets the conversation use `model` ("" = the configured default): a locked
// model must be asked for by name, and a locked thinking level must be one the model offers.
[[nodiscard]] Status checkTemplateModel(const SessionTemplatePolicy& policy, std::string_view model);

}  // namespace kelto
