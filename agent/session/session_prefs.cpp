// Conversation preferences: the cached reader, the validated writer, project moves and copies.
#include "session/session_prefs.hpp"

#include <cstdint>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/tool_catalog_generation.hpp"
#include "session/workspace.hpp"

namespace kelto {
namespace {

// Hashes a std::string and a std::string_view of equal text alike. Marked transparent and paired
// with std::equal_to<>, it lets find() take a string_view key without first building a temporary
// string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

template <class V>
using KeyMap = std::unordered_map<std::string, V, StringHash, std::equal_to<>>;

// A keyed map with its guard: lookups hold mu shared, while changes to entries or epoch hold it
// exclusively.
template <class V>
struct SharedMap {
  mutable std::shared_mutex mu;
  KeyMap<V> entries;
  // Counts stores and drops, so a reader can tell that one came while it read the database.
  std::uint64_t epoch = 0;
};

// Never destroyed: read by detached threads at exit.
SharedMap<SessionPrefs>& prefsCache() {
  static auto* m = new SharedMap<SessionPrefs>();
  return *m;
}

SharedMap<bool>& verboseSwitches() {
  static auto* m = new SharedMap<bool>();
  return *m;
}

// mu guards both members. The helpers below copy a function out under the lock and call it after
// the release, so a callback that installs hooks itself does not deadlock on this non-recursive
// mutex.
struct PrefHooks {
  std::mutex mu;
  SessionPrefsHooks hooks;
  std::function<std::optional<Error>(std::string_view)> readFault;
};

PrefHooks& prefHooks() {
  static auto* h = new PrefHooks();
  return *h;
}

SessionPrefsHooks currentHooks() {
  std::lock_guard lk(prefHooks().mu);
  return prefHooks().hooks;
}

bool projectExists(std::string_view id) {
  auto h = currentHooks();
  // The emptiness test comes first because calling an empty std::function throws; an unset hook
  // therefore reads as "no such project".
  return h.projectExists && h.projectExists(id);
}

bool promptExists(std::string_view id) {
  auto h = currentHooks();
  return h.promptExists && h.promptExists(id);
}

std::optional<Error> readFault(std::string_view key) {
  std::function<std::optional<Error>(std::string_view)> f;
  {
    std::lock_guard lk(prefHooks().mu);
    f = prefHooks().readFault;
  }
  return f ? f(key) : std::nullopt;
}

std::optional<SessionPrefs> cachedPrefs(std::string_view key) {
  auto& c = prefsCache();
  std::shared_lock lk(c.mu);
  auto it = c.entries.find(key);
  if (it == c.entries.end()) return std::nullopt;
  // The copy is made while the shared lock is still held; a reference could be changed or erased
  // by a writer once it is released.
  return it->second;
}

// A reader's fill (epoch read at its miss): only into an empty slot, and only when no store or drop came
// since its miss, since that one saw a newer row than the reader may have.
void fillPrefs(std::string_view key, const SessionPrefs& prefs, std::uint64_t epoch) {
  auto& c = prefsCache();
  std::unique_lock lk(c.mu);
  // For example, a reader misses at epoch 4 and starts its query, and a writer then stores a new
  // row and raises the epoch to 5. The reader arrives with 4 and its possibly older row is not
  // cached.
  if (c.epoch != epoch) return;
  // When two readers missed at the same epoch, the first fill stays and the second changes
  // nothing.
  c.entries.try_emplace(std::string(key), prefs);
}

void storePrefs(std::string_view key, const SessionPrefs& prefs) {
  auto& c = prefsCache();
  std::unique_lock lk(c.mu);
  // One counter serves the whole map, so a store for one conversation also discards a fill under
  // way for another. That costs the other one a further database read, never a stale entry.
  ++c.epoch;
  c.entries.insert_or_assign(std::string(key), prefs);
  bumpToolCatalogGeneration();  // the engine, permission mode, model and project choose tools
}

// Takes over only the lock flags. The values a template prescribes stay in the policy, and
// setSessionPrefsLocked compares against them there.
void applyPolicyLocks(SessionPrefs& p, const SessionTemplatePolicy& policy) {
  p.locks = policy.locks;
  p.projectLocked = policy.projectLocked;
}

// The stored row and the template policy in one statement: a miss costs one read.
constexpr std::string_view kSelectPrefs =
    "SELECT m.session_key IS NOT NULL, COALESCE(m.model,''), COALESCE(m.effort,''), "
    "COALESCE(m.live_thinking,''), COALESCE(m.permission,''), COALESCE(m.prompt_id,''), "
    "COALESCE(m.project_id,''), COALESCE(m.verification,''), COALESCE(m.auto_compact,1), "
    "COALESCE(m.followup_suggestions,1), l.policy "
    "FROM (SELECT CAST(? AS TEXT) AS k) q "
    "LEFT JOIN session_meta m ON m.session_key=q.k "
    "LEFT JOIN session_template_locks l ON l.session_key=q.k";

// The stored preferences; an error when the row or the policy cannot be read (a missing row is
// no error). On an error `out` holds the defaults.
Status readSessionPrefs(std::string_view key, SessionPrefs& out) {
  out = SessionPrefs{};
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  if (std::optional<Error> fault = readFault(key)) return fail(*fault);
  // Columns are read into a local record and moved to out as the last step, so a failure halfway
  // leaves no partly filled result.
  SessionPrefs p;
  // The one-row subselect q makes the query return a row even for an unknown conversation, so a
  // missing session_meta row shows as hasRow being false and not as a no-rows error.
  bool hasRow = false;
  int autoCompact = 1, followups = 1;
  std::optional<std::string> policyJSON;
  TRY(db->queryRow(Context::background(), kSelectPrefs, dbArgs(key), hasRow, p.model, p.effort,
                   p.liveThinking, p.permission, p.prompt, p.project, p.verification, autoCompact, followups,
                   policyJSON));
  // The empty key names no conversation: only its policy counts.
  if (key.empty()) {
    p = SessionPrefs{};
  } else if (!hasRow) {
    p = SessionPrefs{};
    // A missing row and an unset column differ: without a row verification reads "off", while a
    // row holding NULL or '' reads "", the agent defaults.
    p.verification = "off";
  } else {
    p.autoCompact = autoCompact != 0;
    p.followupSuggestions = followups != 0;
  }
  if (policyJSON) {
    // A policy that cannot be decoded fails the whole read, so a writer stops here and does not go
    // on as if the conversation had no locks.
    SessionTemplatePolicy policy = TRY(decodeTemplatePolicy(*policyJSON));
    applyPolicyLocks(p, policy);
  }
  out = std::move(p);
  return {};
}

std::string trimmed(std::string_view s) { return std::string(trimSpace(s)); }
std::string trimmedLower(std::string_view s) { return toLowerASCII(trimSpace(s)); }

// Empty texts are stored as NULL, except verification, which is written as given: the insert
// trigger on session_meta turns a NULL there into 'off', so '' must stay '' to keep meaning the
// agent defaults. An update leaves archived and the other unnamed columns alone. Leaving a project
// clears the slug, while moving between projects keeps it.
constexpr std::string_view kUpsertPrefs =
    "INSERT INTO session_meta(session_key, archived, model, effort, live_thinking, permission, prompt_id, "
    "project_id, verification, auto_compact, followup_suggestions) "
    "VALUES(?,0,NULLIF(?,''),NULLIF(?,''),NULLIF(?,''),NULLIF(?,''),NULLIF(?,''),NULLIF(?,''),?,?,?) "
    "ON CONFLICT(session_key) DO UPDATE SET model=excluded.model, effort=excluded.effort, "
    "live_thinking=excluded.live_thinking, permission=excluded.permission, prompt_id=excluded.prompt_id, "
    "project_id=excluded.project_id, verification=excluded.verification, auto_compact=excluded.auto_compact, "
    "followup_suggestions=excluded.followup_suggestions, "
    "session_slug=CASE WHEN excluded.project_id IS NULL THEN '' ELSE session_meta.session_slug END";

Result<SessionPrefs> moveProject(std::string_view key, std::string_view expectedProject,
                                 std::string_view destination, std::string_view changedText) {
  // Held from the read through the comparison to the write, so no other holder of this lock can
  // change the project in between. The write must then go through the Locked variant, since taking
  // this mutex twice would deadlock.
  std::lock_guard lk(sessionMetaLock());
  std::string dest = trimmed(destination);
  if (dest.empty() || !projectExists(dest)) return fail("an existing destination project is required");
  SessionPrefs current;
  TRY(readSessionPrefs(key, current));
  // Compares with the database row, not the cached one. With an expected project of "", a
  // conversation already in "p1" is refused.
  if (current.project != trimSpace(expectedProject)) return fail(std::string(changedText));
  SessionPrefsChange change;
  change.project = dest;
  return setSessionPrefsLocked(key, change);
}

// Empties the field wherever a cached conversation holds id in it.
void clearFromCachedPrefs(std::string SessionPrefs::*field, std::string_view id) {
  auto& c = prefsCache();
  std::unique_lock lk(c.mu);
  // Raised even if no entry matches: a reader may have fetched a row that still names the deleted
  // id, and its fill must be dropped.
  ++c.epoch;
  for (auto& [_, p] : c.entries) {
    if (p.*field == id) (p.*field).clear();
  }
  bumpToolCatalogGeneration();
}

std::string configuredEffort() { return config()->effort; }

}  // namespace

nlohmann::ordered_json sessionPrefsJSON(const SessionPrefs& p) {
  // An ordered_json object keeps insertion order, so the order of these assignments is the order
  // of the keys in the output.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (p.projectLocked) j["project_locked"] = true;
  j["locks"] = templateLocksJSON(p.locks);
  j["model"] = p.model;
  j["effort"] = p.effort;
  if (!p.liveThinking.empty()) j["live_thinking"] = p.liveThinking;
  j["auto_compact"] = p.autoCompact;
  j["followup_suggestions"] = p.followupSuggestions;
  j["permission"] = p.permission;
  j["verification"] = p.verification;
  j["prompt"] = p.prompt;
  j["project"] = p.project;
  return j;
}

SessionPrefs getSessionPrefs(std::string_view key) {
  std::uint64_t epoch = 0;
  {
    auto& c = prefsCache();
    std::shared_lock lk(c.mu);
    if (auto it = c.entries.find(key); it != c.entries.end()) return it->second;
    // Taken under the same lock as the miss and before the database is read. Taken any later, it
    // could already include a store that the row read does not reflect.
    epoch = c.epoch;
  }
  SessionPrefs p;
  // No cache lock is held during the query, so other conversations are served meanwhile, and two
  // callers missing the same key may both read it.
  Status st = readSessionPrefs(key, p);
  if (!st) {
    // A busy moment must not cost the conversation its stored settings until a restart: the
    // next call reads again.
    if (databaseOpen()) KLOG("[session] preferences of {} not read: {}", quote(key), st.error());
    return p;
  }
  fillPrefs(key, p, epoch);
  return p;
}

std::mutex& sessionMetaLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

Result<SessionPrefs> setSessionPrefsWithOptions(std::string_view key, const SessionPrefsChange& change) {
  std::lock_guard lk(sessionMetaLock());
  return setSessionPrefsLocked(key, change);
}

// Works in a fixed order: read the stored row, apply the change to a copy, validate it, write,
// then update the cache. Each check returns before the upsert, so a refused change leaves both the
// row and the cache as they were.
Result<SessionPrefs> setSessionPrefsLocked(std::string_view key, const SessionPrefsChange& c) {
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  // Every column is rewritten from this record, so it must be the stored one, not defaults.
  SessionPrefs p;
  TRY(readSessionPrefs(key, p));
  if (c.followupSuggestions) p.followupSuggestions = *c.followupSuggestions;
  if (c.autoCompact) p.autoCompact = *c.autoCompact;
  if (c.verification) {
    // Case and surrounding blanks are ignored: " OFF " is stored as "off", while "on" is refused.
    std::string v = trimmedLower(*c.verification);
    if (!v.empty() && v != "off") return fail("verification must be off or empty (agent defaults)");
    p.verification = v;
  }
  if (c.model) p.model = trimmed(*c.model);
  // Not checked against a list of levels here; only a template's effort lock, further down,
  // restricts it.
  if (c.effort) p.effort = trimmedLower(*c.effort);
  if (c.liveThinking) {
    std::string v = trimmedLower(*c.liveThinking);
    if (!v.empty() && v != "low" && v != "medium" && v != "high") {
      return fail("Gemini Live thinking must be low, medium, high or empty (Live default)");
    }
    p.liveThinking = v;
  }
  if (c.permission) {
    std::string v = trimmedLower(*c.permission);
    if (!v.empty() && v != "ask" && v != "bypass") return fail("permission must be ask, bypass or empty");
    p.permission = v;
  }
  if (c.prompt) {
    std::string v = trimmed(*c.prompt);
    // An empty id clears the prompt and needs no lookup.
    if (!v.empty() && !promptExists(v)) return fail("unknown prompt");
    p.prompt = v;
  }
  if (c.project) p.project = trimmed(*c.project);

  SessionTemplatePolicy policy = TRY(getTemplatePolicy(db.get(), key));
  // The project and prompt locks test the resulting record, whether or not the change names these
  // fields; the model and effort checks run only when the change gives a value.
  if (policy.projectLocked && p.project != policy.project)
    return fail(templateLockedError("project assignment"));
  if (policy.locks.systemPrompt && p.prompt != policy.prompt)
    return fail(templateLockedError("system prompt"));
  // Only a project given in this change must exist, so setting another preference does not depend
  // on the stored project still being there.
  if (c.project && !p.project.empty() && !projectExists(p.project)) return fail("unknown project");
  if (c.model) TRY(checkTemplateModel(policy, p.model));
  if (c.effort && policy.locks.effort && p.effort != policy.effort) {
    return fail(templateLockedError(fmt::format("thinking level ({})", policy.effort)));
  }
  // Must precede the upsert: the unique index on project and slug would reject a duplicate slug
  // too, but knows nothing of clashes with session keys, and its error would not explain the
  // cause.
  if (c.project) TRY(checkSessionSlugMove(key, p.project));
  // The locks are not columns of session_meta; they are set here so that the cached and returned
  // record carries them.
  applyPolicyLocks(p, policy);

  TRY(db->exec(Context::background(), kUpsertPrefs,
               dbArgs(key, p.model, p.effort, p.liveThinking, p.permission, p.prompt, p.project,
                      p.verification, p.autoCompact, p.followupSuggestions)));
  // Only after the write has succeeded, so the cache does not show settings the database refused.
  storePrefs(key, p);
  auto h = currentHooks();
  // Asked after the store, so the hook can see the new preferences. Both hooks run with
  // sessionMetaLock() held by the caller, so neither may take it. An unset suggestionsEnabled
  // counts as off and leads to the cancel.
  bool suggestions = h.suggestionsEnabled && h.suggestionsEnabled(key);
  if (!suggestions && h.cancelFollowupSuggestion) h.cancelFollowupSuggestion(key);
  return p;
}

Result<SessionPrefs> moveSessionProject(std::string_view key, std::string_view expectedProject,
                                        std::string_view destination) {
  return moveProject(key, expectedProject, destination,
                     "the conversation's project changed in another window; refresh and try again");
}

Result<SessionPrefs> assignUnassignedSessionProject(std::string_view key, std::string_view destination) {
  return moveProject(key, "", destination,
                     "only conversations without a project can be dragged into a project");
}

Status checkSessionSlugMove(std::string_view key, std::string_view newProject) {
  if (newProject.empty()) return {};
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  std::string slug;
  Status read = db->queryRow(Context::background(),
                             "SELECT COALESCE(session_slug,'') FROM session_meta WHERE session_key=?",
                             dbArgs(key), slug);
  if (!read) {
    // A conversation without a row has no slug to bring along.
    if (errorIs(read.error(), errNoRows())) return {};
    return read;
  }
  std::string lowerKey = toLowerASCII(key);
  bool taken = false;
  // Slugs and session keys share one namespace within a project. Moving key "Chat-A" with slug
  // "plan" is refused if another conversation there has the slug "chat-a" or "plan", or the key
  // "Plan". The ?<>'' test skips the slug comparisons for an empty slug, as otherwise any two
  // conversations without one would clash.
  TRY(db->queryRow(Context::background(),
                   "SELECT EXISTS(SELECT 1 FROM session_meta WHERE project_id=? AND session_key<>? "
                   "AND (session_slug=? OR (?<>'' AND (session_slug=? OR lower(session_key)=?))))",
                   dbArgs(newProject, key, lowerKey, slug, slug, slug), taken));
  if (taken) return fail("This slug is already used by another conversation in the project");
  return {};
}

Status copySessionPrefs(std::string_view sourceKey, std::string_view newKey) {
  std::lock_guard lk(sessionMetaLock());
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  SessionPrefs src;
  TRY(readSessionPrefs(sourceKey, src));
  SessionTemplatePolicy policy = TRY(getTemplatePolicy(db.get(), sourceKey));
  // Goes in before the preferences, because setSessionPrefsLocked reads the policy of newKey and
  // checks the copied values against it.
  TRY(db->exec(Context::background(), "INSERT INTO session_template_locks(session_key,policy) VALUES(?,?)",
               dbArgs(newKey, encodeTemplatePolicy(policy))));
  // Every field is given, so nothing of the new conversation's own defaults remains. The values
  // pass the usual validation: if the source's prompt or project no longer exists, the copy fails.
  SessionPrefsChange all;
  all.model = src.model;
  all.effort = src.effort;
  all.permission = src.permission;
  all.prompt = src.prompt;
  all.project = src.project;
  all.verification = src.verification;
  all.liveThinking = src.liveThinking;
  all.autoCompact = src.autoCompact;
  all.followupSuggestions = src.followupSuggestions;
  if (auto set = setSessionPrefsLocked(newKey, all); !set) {
    // Takes back the policy row inserted above; left behind, it would make a second attempt with
    // the same key fail at that insert. A failed removal is only logged, and the caller gets the
    // original error.
    auto undo = db->exec(Context::background(), "DELETE FROM session_template_locks WHERE session_key=?",
                         dbArgs(newKey));
    if (!undo) KLOG("[session] remove copied template policy of {}: {}", quote(newKey), undo.error());
    return fail(set.error());
  }
  if (config()->standalone) {
    // Comes after the preferences because an UPDATE needs the row that their upsert creates.
    std::string dir = TRY(sessionWorkspace(sourceKey));
    TRY(db->exec(Context::background(), "UPDATE session_meta SET workspace_dir=? WHERE session_key=?",
                 dbArgs(dir, newKey)));
  }
  return {};
}

void forgetSessionPrefs(std::string_view key) {
  auto& c = prefsCache();
  std::unique_lock lk(c.mu);
  // Counts as a drop even when nothing is cached, so that a read begun before the row was removed
  // cannot bring the old settings back.
  ++c.epoch;
  if (auto it = c.entries.find(key); it != c.entries.end()) c.entries.erase(it);
  bumpToolCatalogGeneration();
}

void clearProjectFromSessionPrefs(std::string_view projectID) {
  clearFromCachedPrefs(&SessionPrefs::project, projectID);
}

void clearPromptFromSessionPrefs(std::string_view promptID) {
  clearFromCachedPrefs(&SessionPrefs::prompt, promptID);
}

std::string effectiveModel(std::string_view key) {
  SessionPrefs p = getSessionPrefs(key);
  return p.model.empty() ? config()->anthropicModel : p.model;
}

std::string effectiveEffort(std::string_view key) {
  SessionPrefs p = getSessionPrefs(key);
  // Returns before the configured level is considered: "default" means no level at all, whereas an
  // empty value falls through to the configuration.
  if (p.effort == "default") return {};
  if (!p.effort.empty()) return p.effort;
  return configuredEffort();
}

bool effectivePermissionGate(std::string_view key) {
  SessionPrefs p = getSessionPrefs(key);
  if (p.permission == "ask") return true;
  if (p.permission == "bypass") return false;
  if (!config()->permissionGate) return false;
  std::string level = effectiveEffort(key);
  // With no mode of its own and the configured gate on, a conversation at "high" is asked and one
  // at "low" is not. An effort of "default" arrives here as "" and is not asked either.
  return level == "medium" || level == "high" || level == "extra_high" || level == "max";
}

bool toggleUIVerbose(std::string_view key) {
  auto& v = verboseSwitches();
  bool next;
  {
    std::shared_lock lk(v.mu);
    auto it = v.entries.find(key);
    next = !(it != v.entries.end() && it->second);
  }
  std::unique_lock lk(v.mu);
  v.entries.insert_or_assign(std::string(key), next);
  return next;
}

bool uiVerboseEnabled(std::string_view key) {
  auto& v = verboseSwitches();
  std::shared_lock lk(v.mu);
  // Uses find() because operator[] would insert a missing key, which the shared lock does not
  // permit.
  auto it = v.entries.find(key);
  return it != v.entries.end() && it->second;
}

void setSessionPrefsHooks(SessionPrefsHooks h) {
  std::lock_guard lk(prefHooks().mu);
  // Replaces the whole set: a member left empty in h is unset afterwards, even if an earlier call
  // had installed it. A caller that already copied the old hooks finishes with those.
  prefHooks().hooks = std::move(h);
}

void setSessionPrefsReadFaultForTesting(std::function<std::optional<Error>(std::string_view key)> fault) {
  std::lock_guard lk(prefHooks().mu);
  prefHooks().readFault = std::move(fault);
}

// Empties the two maps only; installed hooks and a read fault stay in place.
void resetSessionPrefsCacheForTesting() {
  {
    auto& c = prefsCache();
    std::unique_lock lk(c.mu);
    c.entries.clear();
  }
  bumpToolCatalogGeneration();
  auto& v = verboseSwitches();
  std::unique_lock lk(v.mu);
  v.entries.clear();
}

// Looks only at the cache and does not fill it, unlike getSessionPrefs, so a test can tell whether
// an earlier read was cached.
std::optional<SessionPrefs> cachedSessionPrefsForTesting(std::string_view key) { return cachedPrefs(key); }

}  // namespace kelto
