// Children started from session templates: which templates a parent may delegate and what it may
// read of them, the preparation of one for a child (system text, opening message, model, effort,
// permission, locks) and the rows that record the run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"
#include "projects/session_templates.hpp"
#include "projects/template_launch.hpp"
#include "session/session_prefs.hpp"

namespace kelto {

class DBTx;

// A template resolved for one parent's delegation; lives for one tool call.
struct PreparedSubagentTemplate {
  SessionTemplate definition{};  // as recorded: the child's combined locks, allow_view narrowed
  TemplateValues inputs{};
  std::string system{};
  std::string message{};
  std::string model{};  // "" = the parent's default
  SessionPrefs parentPrefs{};
  SessionPrefs childPrefs{};
  SessionTemplatePolicy parentPolicy{};
  SessionTemplatePolicy childPolicy{};
  std::string parentSoul{};
  std::string parentModel{};
  std::string parentEffort{};
  bool parentGate = false;

  // Refuses when the parent changed since preparing, the template left its scope, or a different
  // model is not allowed. Called under the spawn's locks.
  [[nodiscard]] Status checkParent(std::string_view parentKey, const SessionTemplatePolicy& policy,
                                   const SessionPrefs& prefs) const;
  // The child's saved prompt and run row, inside the spawn's transaction.
  [[nodiscard]] Status persist(DBTx& tx, std::string_view childKey, std::string_view openingMessage) const;
};

// The template scope rule; no error means the parent may delegate it.
[[nodiscard]] Status subagentTemplateScope(std::string_view parentKey, const SessionTemplate& t);
// One page of the local templates (newest first) that the scope rule allows for the conversation;
// the offset is cut to the number kept.
struct ScopedTemplatePage {
  std::vector<SessionTemplate> templates{};
  std::int64_t total = 0;
  std::int64_t offset = 0;
  bool hasMore = false;
};
[[nodiscard]] Result<ScopedTemplatePage> scopedTemplatePage(std::string_view sessionKey, std::int64_t offset,
                                                            std::int64_t limit);
// One template the parent may delegate.
[[nodiscard]] Result<SessionTemplate> loadSubagentTemplate(std::string_view parentKey, std::string_view templateID);
// subagent_templates: the list page, or one template as the parent may see it.
[[nodiscard]] Result<std::string> readSubagentTemplates(const Context& ctx, std::string_view parentKey,
                                                        std::string_view input);
[[nodiscard]] Result<PreparedSubagentTemplate> prepareSubagentTemplate(std::string_view parentKey,
                                                                       const TemplateValues& values,
                                                                       const SessionTemplate& t);
// Both template tools: subagent_templates and spawn_subagent_template.
[[nodiscard]] Result<std::string> executeSubagentTemplateTool(const Context& ctx, std::string_view tool,
                                                              std::string_view input);
[[nodiscard]] ToolDefinition spawnSubagentTemplateDefinition();

}  // namespace kelto
