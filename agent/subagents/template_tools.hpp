// The model's session-template tools (list, inspect, update with the user's code, propose for
// approval), the per-template update codes and the two web UI operations on them.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "projects/session_templates.hpp"

namespace kelto {

// What the agent may send as a template and reads back as editable_template.
[[nodiscard]] nlohmann::json templateEditableSchema();

// session_templates, update_session_template and propose_session_template; refuses outside a
// standalone conversation.
[[nodiscard]] Result<std::string> executeSessionTemplateTool(const Context& ctx, std::string_view tool,
                                                             std::string_view input);

// An agent's template object over `base`: only the editable keys, then the one-template
// replacement rules (id and project from the base, review marks cleared).
[[nodiscard]] Result<SessionTemplate> decodeAgentTemplate(std::string_view raw, const SessionTemplate& base);

// SHA-256 of the text as 64 lower-case hex digits.
[[nodiscard]] std::string templateTokenHash(std::string_view text);

// The template's stored code hash when `code` is its current update code.
[[nodiscard]] Result<std::string> checkTemplateUpdateToken(const Context& ctx, std::string_view templateID,
                                                           std::string_view code);

// Writes `t` only while its row still has `expectedUpdatedAt` and its code row still has
// `codeHash`.
[[nodiscard]] Status replaceTemplateWithToken(const Context& ctx, std::string_view expectedUpdatedAt,
                                              std::string_view codeHash, SessionTemplate t);

// copy_update_code, rotate_update_code or revoke_update_code: the template's code (empty after a
// revoke). For the web UI only.
[[nodiscard]] Result<std::string> operatorTemplateUpdateCode(std::string_view templateID, std::string_view action);

// "Approve and save" of an agent proposal with the user's edits. For the web UI only.
[[nodiscard]] Result<SessionTemplate> approveTemplateProposal(std::string_view templateID,
                                                              std::string_view expectedUpdatedAt,
                                                              SessionTemplate edited);

}  // namespace kelto
