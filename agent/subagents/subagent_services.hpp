// Subagent services used by the web UI.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "core/base_routes.hpp"
#include "models/message.hpp"
#include "session/vault_store.hpp"

namespace kelto {

struct Config;

// Keys of child conversations begin with this.
inline constexpr std::string_view kSubagentKeyPrefix = "subagent:";
// A child's key: the prefix and at least one byte after it (the prefix alone names no child).
[[nodiscard]] constexpr bool isSubagentKey(std::string_view key) {
  return key.size() > kSubagentKeyPrefix.size() && key.starts_with(kSubagentKeyPrefix);
}

// What a parent delegates to a child: access "inherit" or "scoped" (empty: not decided yet), the
// working directory, and the Vault names (absent: not restricted; empty: none).
struct SubagentContext {
  std::string access{};
  std::string workingDirectory{};
  std::optional<std::vector<std::string>> vaultKeys{};
  bool operator==(const SubagentContext&) const = default;
};
// JSON keys access and working_directory (left out when empty), vault_keys (null when absent).
[[nodiscard]] nlohmann::ordered_json subagentContextJSON(const SubagentContext& c);
// The access rules: an empty access follows from the names; "scoped" needs names, "inherit"
// refuses them.
[[nodiscard]] Result<SubagentContext> normalizeSubagentAccess(SubagentContext c);

// The Vault names a child is restricted to. Fails closed: a child whose stored context is missing
// or unreadable is restricted to none.
struct SubagentVaultKeys {
  std::vector<std::string> names{};
  bool restricted = false;
};
[[nodiscard]] SubagentVaultKeys subagentVaultKeys(std::string_view sessionKey);
// The items of a restricted child's delegation, in the list's order; others get the list unchanged.
[[nodiscard]] std::vector<VaultItem> filterSubagentVaultItems(std::string_view sessionKey,
                                                              std::vector<VaultItem> items);

// A delegation checked at spawn: the normalised context (its directory resolved) and the child's
// working directory.
struct DelegatedContext {
  SubagentContext context{};
  std::string childWorkingDirectory{};
};
[[nodiscard]] Result<DelegatedContext> validateSubagentContext(const Context& ctx, std::string_view parentKey,
                                                               SubagentContext given,
                                                               std::string_view parentWorkingDirectory);
// The child's prompt subsection that shows its delegation as data.
[[nodiscard]] std::string subagentContextPrompt(const SubagentContext& c);
// The schema of timeout_minutes, as the time-limit switch stands now.
[[nodiscard]] nlohmann::json subagentTimeoutProperty();

// The cause of a child turn stopped by its wall-clock limit; it wraps the deadline error.
struct SubagentDeadline {
  std::chrono::seconds limit{};
};
[[nodiscard]] Error subagentDeadlineError(std::chrono::seconds limit);
// A child turn's context limited to `seconds` (none while time limits are off or for 0 or less).
[[nodiscard]] std::optional<CancelableContext> subagentTurnContext(const Context& ctx, std::int64_t seconds);
// The cause a context ended with when it was a child's limit; nullopt otherwise.
[[nodiscard]] std::optional<Error> subagentDeadlineCause(const Context& ctx);
// The closing text of a turn whose context ended (the turn loop's interruptedTurnReason hook).
[[nodiscard]] std::string subagentInterruptedTurnReason(const Context& ctx);

// What the subagent rules ask of subsystems above this one; app installs them. Unset: no project
// process ends a turn.
// Unset: a spawn refuses ("... unavailable"), model references pass as given, no project lets
// the model switch models, reports are stored unmasked.
class DBTx;
struct SubagentHooks {
  std::function<std::optional<std::string>(const Context& ctx)> projectProcessInterruption{};
  // The turn dispatchers' lock, taken before the session-meta lock by a spawn.
  std::function<std::mutex&()> dispatchLock{};
  // Gives the child a task of the parent's open work, inside the spawn's transaction.
  std::function<Status(const Context& ctx, DBTx& tx, std::string_view parent, std::string_view child,
                       std::string_view title, std::string_view instruction, std::optional<std::int64_t> taskID)>
      linkWorkChild{};
  std::function<Result<std::string>(const nlohmann::json& value)> modelReference{};
  std::function<Result<std::string>(std::string_view reference)> resolveModelReference{};
  std::function<bool(std::string_view session)> sessionAllowsModelSwitch{};
  // Secrets and the Vault values the conversation may see, masked.
  std::function<std::string(std::string_view session, std::string_view text)> redactReport{};
  // The turn machinery: whether a turn of the conversation runs, the stop of everything running
  // for it (no cause), its undelivered queue rows as the queue lists them, and a wake of the
  // dispatchers after a row was queued. Unset: nothing runs, nothing is stopped, no rows.
  std::function<bool(std::string_view session)> liveTurnRunning{};
  std::function<bool(std::string_view session)> cancelTurn{};
  std::function<Result<nlohmann::ordered_json>(std::string_view session)> queueMessages{};
  std::function<void()> wakeDispatch{};
  // The readable text of a stored conversation row; unset: the content as stored.
  std::function<std::string(std::string_view role, std::string_view content)> indexableText{};
  // Whether the conversation's tools for a turn hold spawn_subagent; unset: no.
  std::function<bool(std::string_view session)> offersSpawn{};
};
void setSubagentHooks(SubagentHooks hooks);
[[nodiscard]] SubagentHooks subagentHooks();
// The turn dispatchers' lock from the hooks; without them one of this subsystem's own, so tests
// without the turn machinery still serialise spawns, follow-ups and stops.
[[nodiscard]] std::mutex& subagentDispatchLock();

// Whether the conversation may use the tool: a child may not manage subagents or sessions, and the
// template tools need a standalone conversation allowed to spawn subagents. Reads the permission
// table through ctx.
[[nodiscard]] bool subagentToolAllowed(const Context& ctx, std::string_view sessionKey,
                                       std::string_view tool);

// How many subagents a conversation runs at once: 5 while max_concurrent_subagents is 0 or less,
// else that setting capped at 16; of the live configuration or the one given.
[[nodiscard]] int subagentParallelLimit();
[[nodiscard]] int subagentParallelLimit(const Config& cfg);
// Stores the setting in cfg, a caller's configuration edit, as given (callers check 1..16);
// false when it was already stored.
bool setSubagentParallelLimit(Config& cfg, int limit);
[[nodiscard]] bool subagentTimeLimitsEnabled();
// Stores the switch in cfg, a caller's configuration edit; whether it changed.
bool setSubagentTimeLimitsEnabled(Config& cfg, bool on);

// Limits a child's Vault tools to the items delegated to it; the refusal is the caller's error.
[[nodiscard]] Status checkSubagentVaultAccess(std::string_view sessionKey, std::string_view tool,
                                              std::string_view input);

// The subagent panel's routes (/ui/api/subagents), each wrapped by `wrap` (the web UI sign-in
// wrapper, whose same-origin JSON guard stands before every write).
void registerSubagentWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

// The local subagent tools a conversation is offered: publish_subagent_result for a child, the
// eleven parent tools for any other; the texts follow the parallel limit and the time-limit
// switch as they stand (subagents/subagent_definitions).
std::vector<ToolDefinition> localSubagentDefinitions(const std::string& session);
// The session-message tools (subagents/session_tools).
std::vector<ToolDefinition> sessionMessageToolDefinitions(const std::string& session);
// The session-template tools (subagents/template_tools), only for a standalone conversation.
std::vector<ToolDefinition> sessionTemplateToolDefinitions(const std::string& session);

}  // namespace kelto
