// Schema functions of projects, prompts, templates and retention, and the retention check that
// writers of conversation content ask first.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace kelto {

class Database;

// Creates chat_snippets.
[[nodiscard]] Status ensureChatSnippets(Database& db);
// Adds session_meta.last_activity_at, then creates the retention tables, backfills the stamps and
// creates the index and the triggers that keep the stamps.
[[nodiscard]] Status ensureProjectRetention(Database& db);
// Creates projects and adds its later columns; errors are ignored.
void ensureProjectsTable(Database& db);
// Creates custom_prompts; errors are ignored.
void ensurePromptsTable(Database& db);
// Creates session_template_update_keys (with its cascade and cleanup trigger) and
// session_template_agent_requests.
[[nodiscard]] Status ensureTemplateAgentManagement(Database& db);
// Creates session_templates, session_template_runs and the template-management tables.
[[nodiscard]] Status ensureSessionTemplates(Database& db);
// Adds message_kind and template_input_id and marks the first messages of template runs.
[[nodiscard]] Status ensureTemplateMessages(Database& db);

// Stamps the conversation's last activity now; failures are ignored.
void touchSessionActivity(std::string_view sessionKey);

// Whether project retention deleted or purged the conversation. False without a database and
// when the read fails (so also while the retention tables do not exist).
bool sessionRemovedByRetention(std::string_view sessionKey);

}  // namespace kelto
