// The tool definitions that the catalogue builds itself, grouped as the catalogue appends them.
// Every call returns fresh records, so the caller may change them.
#pragma once

#include <string>
#include <vector>

#include "models/message.hpp"

namespace kelto {

// The core that opens every catalogue: list_models, show_image, switch_model, execution_history,
// shell, file_read, file_write, file_list, web_search, web_fetch.
[[nodiscard]] std::vector<ToolDefinition> coreTemplateToolDefinitions();

// memory_save and memory_read, kept beside the newer memory tools.
[[nodiscard]] std::vector<ToolDefinition> memoryCompatToolDefinitions();

[[nodiscard]] ToolDefinition codeSearchToolDefinition();
[[nodiscard]] ToolDefinition imageGenerateToolDefinition();
[[nodiscard]] ToolDefinition editFileToolDefinition();

// `browser` driven through the browser service (the desktop webview brings its own).
[[nodiscard]] ToolDefinition browserServiceToolDefinition();

// The peer tools; the caller picks the peers (those allowed to message, or to take tasks) in
// their configured order, and the names go into the description.
[[nodiscard]] ToolDefinition sendMessageToolDefinition(const std::vector<std::string>& peerNames);
[[nodiscard]] ToolDefinition assignTaskToolDefinition(const std::vector<std::string>& peerNames);

// knowledge_search, the manager-backed conversation_search, knowledge_get, knowledge_save.
[[nodiscard]] std::vector<ToolDefinition> managerKnowledgeToolDefinitions();

[[nodiscard]] ToolDefinition bucketUploadToolDefinition();

// spawn_subagent, check_subagent, list_subagents run as manager operations.
[[nodiscard]] std::vector<ToolDefinition> managerSubagentToolDefinitions();

[[nodiscard]] ToolDefinition manageIntegrationsToolDefinition();

// vault_get and vault_save backed by the manager's vault.
[[nodiscard]] std::vector<ToolDefinition> managerVaultToolDefinitions();

[[nodiscard]] ToolDefinition sshDeploymentsToolDefinition();
[[nodiscard]] ToolDefinition notifyAdminToolDefinition();
[[nodiscard]] ToolDefinition sessionFilesToolDefinition();

// vault_deliver, then vault_get and vault_save backed by the local vault.
[[nodiscard]] std::vector<ToolDefinition> localVaultToolDefinitions();

// conversation_search over the local history; the catalogue rewrites its description.
[[nodiscard]] ToolDefinition localConversationSearchToolDefinition();

// grep, glob, multi_edit, file_read_lines.
[[nodiscard]] std::vector<ToolDefinition> agenticToolDefinitions();

}  // namespace kelto
