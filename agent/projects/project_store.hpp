// Projects: the record, its stored forms, the store (list, save, delete, reorder), the tool policy
// test and what other subsystems read of a conversation's project.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace kelto {

class DBTx;

// What retention does with a project's idle conversations, and after how many seconds.
struct ProjectRetentionPolicy {
  std::string action = "off";
  std::int64_t afterSeconds = 86400;
  // "off", "archive", "delete" or "purge", with a whole number of minutes up to ten years.
  [[nodiscard]] Status validate() const;
  bool operator==(const ProjectRetentionPolicy&) const = default;
};

// A project's tool restrictions. One that is not chat-only and blocks nothing restricts nothing.
struct ToolPolicy {
  bool chatOnly = false;
  std::vector<std::string> blockMCP{};    // server names; "*" blocks every mcp_ name
  std::vector<std::string> blockTools{};  // names of tools outside the mcp_ family
  [[nodiscard]] bool empty() const { return !chatOnly && blockMCP.empty() && blockTools.empty(); }
  // Whether a conversation under this policy may use the tool.
  [[nodiscard]] bool allows(std::string_view tool) const;
  bool operator==(const ToolPolicy&) const = default;
};

using MCPScope = std::map<std::string, std::string>;  // server name -> remote project id

struct Project {
  bool deleteLocked = false;  // filled by listProjects only
  std::string id{};
  std::string name{};
  std::string instructions{};
  std::int64_t sessions = 0;  // filled by listProjects only
  std::string updatedAt{};
  MCPScope mcpScope{};
  std::optional<ToolPolicy> toolPolicy{};  // never holds an empty policy
  ProjectRetentionPolicy sessionRetention{};
  bool followupSuggestions = false;
  bool allowModelSwitch = false;
};

// The web API form, members in field order; "delete_locked", "mcp_scope" and "tool_policy" left
// out when false, empty or absent.
[[nodiscard]] nlohmann::ordered_json projectJSON(const Project& p);
[[nodiscard]] nlohmann::ordered_json toolPolicyJSON(const ToolPolicy& p);
// A policy object: members of the wrong type are refused, unknown ones ignored.
[[nodiscard]] Result<ToolPolicy> toolPolicyFromJSON(const nlohmann::json& j);

// Stored forms: '' for none; text that does not decode reads as none.
[[nodiscard]] std::string encodePolicy(const std::optional<ToolPolicy>& policy);
[[nodiscard]] std::optional<ToolPolicy> decodePolicy(std::string_view text);
[[nodiscard]] std::string encodeScope(const MCPScope& scope);
[[nodiscard]] MCPScope decodeScope(std::string_view text);

// At most 256 code points (an invalid byte counts as one) and no CR, LF or NUL; not trimmed.
[[nodiscard]] Status validateProjectName(std::string_view name);

// The project with this id; none for an empty or unknown id, without a database or when the row
// does not read. Takes no lock.
[[nodiscard]] std::optional<Project> getProject(std::string_view id);
// Every project in sidebar order with its conversation count; empty when nothing reads. When the
// deletion locks do not read, every project counts as delete-locked.
[[nodiscard]] std::vector<Project> listProjects();
// Ids of projects a template has locked a conversation into; any unreadable row fails the call.
[[nodiscard]] Result<std::set<std::string>> projectDeletionLocks();

struct ProjectSave {
  std::string id{};  // empty: create
  std::string name{};
  std::string instructions{};
  MCPScope mcpScope{};                    // always replaces the stored scope
  std::optional<ToolPolicy> toolPolicy{};  // always replaces the stored policy
  std::optional<ProjectRetentionPolicy> retention{};  // none keeps the stored value
  std::optional<bool> followupSuggestions{};
  std::optional<bool> allowModelSwitch{};
};
[[nodiscard]] Result<Project> saveProjectWithModelSwitch(const ProjectSave& save);
// Refused while the project has processes or template-locked conversations (the latter wraps
// errTemplateLocked). The conversations stay, without a project. An unknown id changes nothing.
[[nodiscard]] Status deleteProject(std::string_view id);
// Places the project directly "before" or "after" the target; every project then has a position.
[[nodiscard]] Status moveProject(std::string_view id, std::string_view targetID, std::string_view position);
// A template's project, in the caller's transaction and under its time stamp: an id must exist
// (its name is filled in); a name alone joins the oldest project of that name or creates one.
[[nodiscard]] Status resolveTemplateProject(DBTx& tx, std::string& projectID, std::string& projectName,
                                            std::string_view now);
// For a project id: true for its conversations. For "": true for conversations without a project
// (keys without a row included). The membership is read once, when the predicate is made.
[[nodiscard]] std::function<bool(std::string_view key)> projectSessionFilter(std::string_view projectID);

// The MCP server a tool name belongs to: the longest running server name the remainder after
// "mcp_" begins with (followed by "_"), else the text before the first "_"; "" when none.
[[nodiscard]] std::string mcpServerOfTool(std::string_view tool);
// The policy of the conversation's project; empty (allowing everything) without one.
[[nodiscard]] ToolPolicy sessionToolPolicy(std::string_view sessionKey);
// The MCP scope of the conversation's project; empty without one.
[[nodiscard]] MCPScope projectMCPScope(std::string_view sessionKey);
// The project's section of the system prompt; "" when the conversation has no existing project.
[[nodiscard]] std::string projectPromptSection(std::string_view sessionKey);

// What the store asks of subsystems above it; app installs them. Empty members: no MCP server
// runs, no follow-up is pending, delete errors pass unchanged.
struct ProjectHooks {
  std::function<std::vector<std::string>()> runningMCPServers;
  std::function<void(std::string_view projectID)> cancelProjectFollowupSuggestions;
  std::function<Error(Error err)> kbProjectDeleteError;
};
void setProjectHooks(ProjectHooks hooks);

// A saved system prompt (projects/prompts.hpp has the rest of them).
struct CustomPrompt {
  std::string id{};
  std::string name{};
  std::string body{};
  std::optional<bool> allowView{};  // set false where the text is hidden
  std::string updatedAt{};
};

// The saved prompt with this id; none without a database, an id or a stored prompt.
[[nodiscard]] std::optional<CustomPrompt> getPrompt(std::string_view id);

struct PromptInfo {
  std::string id{};
  std::string name{};
};
// The saved system prompt the conversation uses; both empty when it uses the default.
[[nodiscard]] PromptInfo effectivePromptInfo(std::string_view sessionKey);

}  // namespace kelto
