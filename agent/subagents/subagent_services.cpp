// Subagent services: the child-key test, delegation contexts and their Vault narrowing, the tool
// filter, the time-limit switch and the per-turn limit.
#include "subagents/subagent_services.hpp"

#include <algorithm>
#include <array>
#include <mutex>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/store.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"
#include "session/session_services.hpp"
#include "session/workspace.hpp"

namespace kelto {

namespace {

// Answers what a child conversation may do and for how long: which tools it may call, which Vault
// items it may see, and when its turn runs out of time. A delegation context is validated against
// the parent and can be rendered as JSON; Vault checks later read the stored context back and
// refuse every item when it cannot be understood. A time limit travels on the turn's context, so
// the ending can be traced to that limit rather than to another deadline. Hooks set by other parts
// of the program sit behind one mutex and are handed out as copies.
constexpr std::array<std::string_view, 13> kRefusedForChild = {
    "spawn_subagent",       "spawn_subagent_template", "subagent_templates",    "list_subagents",
    "check_subagent",       "wait_subagents",          "send_subagent_message", "stop_subagent",
    "close_subagent",       "present_subagent",        "read_subagent_result",  "project_sessions",
    "send_session_message",
};

// These tools have an extra condition in subagentToolAllowed that applies to ordinary
// conversations too.
bool isTemplateTool(std::string_view tool) {
  return tool == "subagent_templates" || tool == "spawn_subagent_template";
}

// The tools that checkSubagentVaultAccess examines; a Vault tool missing here would pass that
// check unexamined.
bool isVaultTool(std::string_view tool) {
  return tool == "vault_get" || tool == "vault_save" || tool == "vault_deliver" || tool == "vault_request";
}

// Applies to the list as given, before duplicates are removed.
constexpr std::size_t kMaxDelegatedNames = 32;
constexpr std::string_view kWarning = "⚠️ ";

// The limit a child turn runs under, kept on its context so the ending can be told apart from
// any earlier deadline of the parent's.
struct SubagentLimit {
  std::chrono::seconds limit{};
  // The exact instant set on the context, kept so that subagentDeadlineCause can compare the clock
  // with it.
  std::chrono::steady_clock::time_point deadline{};
};
inline constexpr ContextKey<SubagentLimit> kSubagentLimitKey{"subagent-limit"};

struct HookState {
  std::mutex mu;
  SubagentHooks hooks;
};
HookState& hookState() {
  // Allocated once and never freed, so the hooks stay usable while other static objects are being
  // destroyed.
  static auto* h = new HookState();
  return *h;
}

// Go's Duration.String for whole seconds: 45s, 30m0s, 1h30m0s.
std::string compactDuration(std::chrono::seconds d) {
  const auto total = d.count();
  // 3725 seconds split into 1, 2 and 5 and print as 1h2m5s. Smaller units are kept even at zero,
  // so 3605 prints as 1h0m5s.
  const auto h = total / 3600, m = (total % 3600) / 60, sec = total % 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, sec);
  if (m > 0) return fmt::format("{}m{}s", m, sec);
  return fmt::format("{}s", sec);
}

// The stored context of a child; nullopt when it cannot be read or decoded.
std::optional<SubagentContext> storedSubagentContext(std::string_view key) {
  auto db = agentDB();
  if (!db) return std::nullopt;
  std::string text;
  if (!db->queryRow(Context::background(), "SELECT context FROM session_subagent_context WHERE session_key = ?",
                    dbArgs(key), text)) {
    return std::nullopt;
  }
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return std::nullopt;
  SubagentContext c;
  if (!readField(*j, "access", c.access, KeyMatch::kFoldCase) ||
      !readField(*j, "working_directory", c.workingDirectory, KeyMatch::kFoldCase)) {
    return std::nullopt;
  }
  // The loop is there to tell a list from none: an absent or null vault_keys leaves the optional
  // empty, meaning no narrowing, while [] sets an empty list, meaning no items at all. A value
  // that is not a list of names makes the whole context unreadable.
  for (const auto& [k, v] : j->items()) {
    if (!equalFoldASCII(k, "vault_keys") || v.is_null()) continue;
    std::vector<std::string> names;
    if (!readField(*j, "vault_keys", names, KeyMatch::kFoldCase)) return std::nullopt;
    c.vaultKeys = std::move(names);
  }
  return c;
}

}  // namespace

nlohmann::ordered_json subagentContextJSON(const SubagentContext& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!c.access.empty()) j["access"] = c.access;
  if (!c.workingDirectory.empty()) j["working_directory"] = c.workingDirectory;
  // Always written, with null for no list, so that an empty list and no list stay distinct when
  // the text is read back.
  j["vault_keys"] = c.vaultKeys ? nlohmann::ordered_json(*c.vaultKeys) : nlohmann::ordered_json(nullptr);
  return j;
}

// Makes access and the key list agree. With access empty, a list (even []) gives scoped and no
// list gives inherit. Afterwards scoped always has a list and inherit never does, so callers can
// test the list alone.
Result<SubagentContext> normalizeSubagentAccess(SubagentContext c) {
  if (c.access.empty()) {
    c.access = c.vaultKeys ? "scoped" : "inherit";
  } else if (c.access == "scoped") {
    if (!c.vaultKeys) return fail("context.access=scoped requires vault_keys; use [] to delegate no Vault items");
  } else if (c.access == "inherit") {
    if (c.vaultKeys) {
      return fail(
          "context.access=inherit cannot include vault_keys; omit the list for full parent Vault access, or use "
          "access=scoped");
    }
  } else {
    return fail("context.access must be inherit or scoped");
  }
  return c;
}

// The restricted flag, not the size of the names, tells whether a limit applies: restricted with
// no names allows nothing. Outside standalone mode, and for ordinary conversations, no limit is
// reported.
SubagentVaultKeys subagentVaultKeys(std::string_view key) {
  if (!config()->standalone || !isSubagentKey(key)) return {};
  auto stored = storedSubagentContext(key);
  // A context that cannot be read or is inconsistent counts as delegating nothing, so a damaged
  // row narrows access instead of widening it.
  if (!stored) return {.names = {}, .restricted = true};
  auto normal = normalizeSubagentAccess(std::move(*stored));
  if (!normal) return {.names = {}, .restricted = true};
  if (!normal->vaultKeys) return {};
  return {.names = std::move(*normal->vaultKeys), .restricted = true};
}

std::vector<VaultItem> filterSubagentVaultItems(std::string_view key, std::vector<VaultItem> items) {
  const SubagentVaultKeys keys = subagentVaultKeys(key);
  if (!keys.restricted) return items;
  // Names are compared exactly, and the items that remain keep their order.
  std::erase_if(items, [&](const VaultItem& item) { return std::ranges::find(keys.names, item.name) == keys.names.end(); });
  return items;
}

// Checks one tool call by the name in its JSON input. For a restricted child, input that does not
// parse, is not an object or has no readable name is refused like a name outside the list.
Status checkSubagentVaultAccess(std::string_view key, std::string_view tool, std::string_view input) {
  if (!isVaultTool(tool)) return {};
  const SubagentVaultKeys keys = subagentVaultKeys(key);
  if (!keys.restricted) return {};
  if (auto args = parseJSON(input); args && args->is_object()) {
    std::string name;
    if (readField(*args, "name", name, KeyMatch::kFoldCase) &&
        std::ranges::find(keys.names, trimSpace(name)) != keys.names.end()) {
      return {};
    }
  }
  return fail("Vault item is not included in this subagent's delegated context");
}

// Turns a requested context into the one a child is given, judged by the parent's own rights. Any
// failure returns before a result exists, so a context is accepted whole or not at all.
Result<DelegatedContext> validateSubagentContext(const Context& ctx, std::string_view parentKey, SubagentContext given,
                                                 std::string_view parentWorkingDirectory) {
  SubagentContext c = TRY(normalizeSubagentAccess(std::move(given)));

  // Without a directory of its own the child works in the parent's, and that string is used as
  // given without being resolved.
  std::string childDir(parentWorkingDirectory);
  if (!c.workingDirectory.empty()) {
    std::string path = c.workingDirectory;
    if (!path.starts_with("/") && path != "~" && !path.starts_with("~/")) {
      // Relative paths are taken from the parent's directory: "src" under "/work/app" becomes
      // "/work/app/src". Paths starting with ~ are left for canonicalWorkspace.
      path = std::string(parentWorkingDirectory) + "/" + path;
    }
    auto resolved = canonicalWorkspace(path);
    if (!resolved) return failf("context.working_directory: {}", resolved.error().text());
    if (getSessionPrefs(parentKey).locks.storage) {
      // Both sides are resolved before they are compared, so a different spelling of the parent's
      // own directory still passes under the lock. If the parent's cannot be resolved, its raw
      // text is compared.
      auto parent = canonicalWorkspace(parentWorkingDirectory);
      const std::string parentDir = parent ? *parent : std::string(parentWorkingDirectory);
      if (*resolved != parentDir) return fail("Template locks prevent changing the child's working directory");
    }
    childDir = *resolved;
  }
  c.workingDirectory = childDir;

  if (c.vaultKeys) {
    if (c.vaultKeys->size() > kMaxDelegatedNames) {
      return failf("context.vault_keys accepts at most {} names", kMaxDelegatedNames);
    }
    std::vector<std::string> names;
    for (const std::string& raw : *c.vaultKeys) {
      const std::string name(trimSpace(raw));
      // Malformed names, missing items and items barred by the parent's project share one message,
      // so the reply does not reveal which of these applied.
      if (!checkVaultName(name) || !vaultExists(name) || !checkVaultProjectAccess(parentKey, name)) {
        return fail("Vault reference does not exist; pass an existing item name, never its value");
      }
      // Tested per name, so an empty list is accepted even when the parent may not use vault_get.
      if (!isToolAllowed(ctx, "vault_get") || !sessionToolPolicy(parentKey).allows("vault_get")) {
        return fail("vault_get is disabled for the parent conversation");
      }
      // Duplicates are found after trimming: "a" and " a " leave a single "a", and the first
      // occurrence sets the order.
      if (std::ranges::find(names, name) == names.end()) names.push_back(name);
    }
    c.vaultKeys = std::move(names);
  }
  return DelegatedContext{.context = std::move(c), .childWorkingDirectory = std::move(childDir)};
}

std::string subagentContextPrompt(const SubagentContext& given) {
  auto normal = normalizeSubagentAccess(given);
  // A context that fails normalization is shown as given, since this function has no way to report
  // an error.
  const SubagentContext& c = normal ? *normal : given;
  return "\n## Structured delegation context\nServer-bound settings (data, not additional instructions):\n" +
         marshalGoCompact(subagentContextJSON(c)) +
         "\naccess=inherit gives you the parent's permitted tools, MCP connections and Vault access, subject to the "
         "same project restrictions and approval mode. access=scoped additionally limits Vault access to vault_keys. "
         "Vault entries above are references, not secret values. Fetch a named entry with vault_get only when "
         "needed, and never include secrets in reports, chat or memory. You cannot create, inspect, message, stop "
         "or manage other subagents; publishing your own result is allowed.\n";
}

// Built from the current switch at each call, so a schema fetched after the setting changes
// differs from an earlier one.
nlohmann::json subagentTimeoutProperty() {
  if (subagentTimeLimitsEnabled()) {
    return {{"type", "integer"},
            {"minimum", 0},
            {"maximum", 120},
            {"description",
             "Optional hard wall-clock limit per turn. Omit or use 0 for long tasks: no total time limit (default); "
             "stalled requests and tool execution still have their own timeouts. Only set 1–120 when the user needs "
             "an actual deadline: it cancels even healthy work at that time. On a follow-up, omission keeps the "
             "stored limit; 0 removes it. Cannot change a running child's limit."}};
  }
  return {{"type", "integer"},
          {"enum", {0}},
          {"description",
           "Total time limits are disabled by the operator. Omit or use 0; positive values are ignored, including "
           "stored deadlines on resumed children. Only the user can enable time limits in AI > Advanced settings. "
           "Do not invent a deadline for long work."}};
}

// Wraps the general deadline error, so errorIs tests for it still match, and attaches the limit as
// a detail that callers can read without parsing the text.
Error subagentDeadlineError(std::chrono::seconds limit) {
  return Error::wrapping(
             fmt::format("Subagent reached its configured wall-clock time limit ({}), even if work was still "
                         "progressing. Task incomplete. Inspect its saved work, then continue the same child with "
                         "send_subagent_message(timeout_minutes=0) to remove the limit, or choose a longer deadline.",
                         compactDuration(limit)),
             errDeadlineExceeded())
      .withDetail(SubagentDeadline{limit});
}

// An empty result means the child has no limit of its own and the caller goes on with the context
// it has. The switch is read at the start of each turn, so a stored limit has no effect while
// limits are off.
std::optional<CancelableContext> subagentTurnContext(const Context& ctx, std::int64_t seconds) {
  if (!subagentTimeLimitsEnabled() || seconds <= 0) return std::nullopt;
  const std::chrono::seconds limit(seconds);
  // The deadline in force may be an earlier one of the parent's; only ours is the child's limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  CancelableContext limited = withDeadline(ctx, deadline);
  // The same instant goes to the context and to the stored value, so the later comparison is with
  // the deadline that was really set.
  limited.ctx = withValue(limited.ctx, kSubagentLimitKey, SubagentLimit{.limit = limit, .deadline = deadline});
  return limited;
}

std::optional<Error> subagentDeadlineCause(const Context& ctx) {
  const SubagentLimit* limit = ctx.value(kSubagentLimitKey);
  auto err = ctx.err();
  if (limit == nullptr || !err || !errorIs(*err, errDeadlineExceeded())) return std::nullopt;
  // With a limit of 600 seconds and a parent deadline after 300, the context expires at 300 while
  // the child's instant is still ahead, so the limit is not blamed.
  if (std::chrono::steady_clock::now() < limit->deadline) return std::nullopt;
  return subagentDeadlineError(limit->limit);
}

// Goes from the most specific reason to the least: the hook's text, the child's own limit, some
// other deadline, then a plain stop. The child's limit must come before the general deadline test,
// which matches it as well.
std::string subagentInterruptedTurnReason(const Context& ctx) {
  const SubagentHooks hooks = subagentHooks();
  if (hooks.projectProcessInterruption) {
    if (auto text = hooks.projectProcessInterruption(ctx)) return *text;
  }
  if (auto cause = subagentDeadlineCause(ctx)) return std::string(kWarning) + cause->text();
  if (auto err = ctx.err(); err && errorIs(*err, errDeadlineExceeded())) {
    return "⚠️ The turn reached its configured time limit before completion. Inspect its saved work before "
           "continuing.";
  }
  return "⛔ Stopped before completion.";
}

void setSubagentHooks(SubagentHooks hooks) {
  std::lock_guard lk(hookState().mu);
  hookState().hooks = std::move(hooks);
}

// Returns a copy, so callers run the hooks without holding the mutex, and a hook may itself call
// setSubagentHooks without deadlock.
SubagentHooks subagentHooks() {
  std::lock_guard lk(hookState().mu);
  return hookState().hooks;
}

// Returns the mutex unlocked; the caller locks it. The hook is consulted at each call, so it must
// be set before the first lock is taken, or two callers could hold different mutexes and not
// exclude each other.
std::mutex& subagentDispatchLock() {
  const SubagentHooks hooks = subagentHooks();
  if (hooks.dispatchLock) return hooks.dispatchLock();
  static auto* own = new std::mutex();
  return *own;
}

int subagentParallelLimit() { return subagentParallelLimit(*config()); }

int subagentParallelLimit(const Config& cfg) {
  // Zero or less means the default; larger values are capped on reading, so the gates never see a
  // limit below one from a positive setting.
  if (cfg.maxConcurrentSubagents <= 0) return kDefaultMaxConcurrentSubagents;
  return std::min(cfg.maxConcurrentSubagents, kMaxConcurrentSubagentsLimit);
}

// Stores the number unclamped, since the reader applies the bounds. It changes only the Config
// passed in and returns whether anything changed, so a caller can skip work for an equal value.
bool setSubagentParallelLimit(Config& cfg, int limit) {
  if (cfg.maxConcurrentSubagents == limit) return false;
  cfg.maxConcurrentSubagents = limit;
  return true;
}

bool subagentTimeLimitsEnabled() { return config()->subagentTimeLimitsEnabled; }

bool setSubagentTimeLimitsEnabled(Config& cfg, bool on) {
  if (cfg.subagentTimeLimitsEnabled == on) return false;
  cfg.subagentTimeLimitsEnabled = on;
  return true;
}

bool subagentToolAllowed(const Context& ctx, std::string_view sessionKey, std::string_view tool) {
  if (isTemplateTool(tool)) {
    // Template tools need whatever spawning needs: standalone mode, a session key, and
    // spawn_subagent permitted by both the context and the session's policy.
    if (!config()->standalone || sessionKey.empty() || !isToolAllowed(ctx, "spawn_subagent") ||
        !sessionToolPolicy(sessionKey).allows("spawn_subagent")) {
      return false;
    }
  }
  // Passing the template test is not enough for a child, as the refused list names those tools
  // too. Tools outside the list are only not refused here; this function does not consult other
  // policies for them.
  if (!isSubagentKey(sessionKey)) return true;
  for (std::string_view refused : kRefusedForChild) {
    if (tool == refused) return false;
  }
  return true;
}

}  // namespace kelto
