// A conversation's preferences (model, thinking levels, permission mode, verification, automatic
// compaction, follow-up suggestions, saved prompt, project and the template's locks): stored in
// session_meta, served from a process-wide cache, changed only under the session-meta lock, and
// resolved against the live configuration by the effective-value rules.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "session/template_policy.hpp"

namespace kelto {

struct SessionPrefs {
  bool projectLocked = false;
  TemplateLocks locks{};
  std::string model{};
  std::string effort{};  // lower case; "default" = explicitly none; "" = the configured level
  std::string liveThinking{};
  bool autoCompact = true;
  bool followupSuggestions = true;
  std::string permission{};    // "ask", "bypass" or "" (the configuration decides)
  std::string verification{};  // "off", or "" for the agent defaults
  std::string prompt{};
  std::string project{};
  bool operator==(const SessionPrefs&) const = default;
};

// The view the web UI and the manager API serialise ("project_locked" and "live_thinking" left
// out when empty).
[[nodiscard]] nlohmann::ordered_json sessionPrefsJSON(const SessionPrefs& prefs);

// The preferences of a conversation; never fails. A successful read is cached; when the stored
// row or the template policy cannot be read, the failure is logged and the defaults are returned
// without caching them, so the next call reads again. A conversation without a row reads
// verification "off".
[[nodiscard]] SessionPrefs getSessionPrefs(std::string_view key);

// A preference change: each field given replaces the stored value (an empty text clears it).
struct SessionPrefsChange {
  std::optional<std::string> model, effort, permission, prompt, project, verification, liveThinking;
  std::optional<bool> autoCompact, followupSuggestions;
};

// The one mutex every writer of preferences, project membership and address names holds. Take the
// dispatch lock first where both are needed.
std::mutex& sessionMetaLock();

// Validates the change against the stored preferences and the template's locks and writes every
// preference column in one upsert; returns the stored result. On failure nothing is stored.
[[nodiscard]] Result<SessionPrefs> setSessionPrefsWithOptions(std::string_view key,
                                                              const SessionPrefsChange& change);
// The same with sessionMetaLock() already held by the caller.
[[nodiscard]] Result<SessionPrefs> setSessionPrefsLocked(std::string_view key,
                                                         const SessionPrefsChange& change);

// Moves a conversation from expectedProject to destination (both trimmed); refused when the
// conversation's project changed meanwhile.
[[nodiscard]] Result<SessionPrefs> moveSessionProject(std::string_view key, std::string_view expectedProject,
                                                      std::string_view destination);
// Drags a conversation without a project into one.
[[nodiscard]] Result<SessionPrefs> assignUnassignedSessionProject(std::string_view key,
                                                                  std::string_view destination);
// Refuses a move into newProject when the conversation's address name is taken there. Call with
// sessionMetaLock() held.
[[nodiscard]] Status checkSessionSlugMove(std::string_view key, std::string_view newProject);
// Gives a new conversation (fork, child) the source's settings, template policy and, in
// standalone mode, working directory. Fails, changing nothing, when newKey has a policy row.
[[nodiscard]] Status copySessionPrefs(std::string_view sourceKey, std::string_view newKey);

// Cache upkeep for writers elsewhere: a conversation deleted, re-created or purged; a project or
// saved prompt deleted (cleared from every cached conversation).
void forgetSessionPrefs(std::string_view key);
void clearProjectFromSessionPrefs(std::string_view projectID);
void clearPromptFromSessionPrefs(std::string_view promptID);

// The conversation's model, or the configured default.
[[nodiscard]] std::string effectiveModel(std::string_view key);
// "" for "default", the conversation's level when set, else the configured effort.
[[nodiscard]] std::string effectiveEffort(std::string_view key);
// "ask" asks, "bypass" never does; otherwise permission_gate on and a thinking level of medium,
// high, extra_high or max.
[[nodiscard]] bool effectivePermissionGate(std::string_view key);

// The in-memory verbose switch of a conversation (off until toggled; not kept across restarts).
bool toggleUIVerbose(std::string_view key);
[[nodiscard]] bool uiVerboseEnabled(std::string_view key);

// What the preferences ask of the subsystems above this one; app installs them. Unset members
// find no project and no prompt, report suggestions off and cancel nothing.
struct SessionPrefsHooks {
  std::function<bool(std::string_view id)> projectExists;
  std::function<bool(std::string_view id)> promptExists;
  std::function<bool(std::string_view key)> suggestionsEnabled;
  std::function<void(std::string_view key)> cancelFollowupSuggestion;
};
void setSessionPrefsHooks(SessionPrefsHooks hooks);

// Tests only: called before each read of a conversation's stored preferences; an error returned
// is that read's failure. An empty function removes it.
void setSessionPrefsReadFaultForTesting(std::function<std::optional<Error>(std::string_view key)> fault);
// Tests only: empties the cache and the verbose switches.
void resetSessionPrefsCacheForTesting();
// Tests only: the cached entry of a conversation, if any.
[[nodiscard]] std::optional<SessionPrefs> cachedSessionPrefsForTesting(std::string_view key);

}  // namespace kelto
