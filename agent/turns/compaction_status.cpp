// The compaction status of a conversation and the progress table of running compactions.
#include "turns/compaction_status.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "base/text.hpp"
#include "cli_engines/engine_choice.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "session/session_prefs.hpp"
#include "turns/compaction_budget.hpp"
#include "turns/history_compaction.hpp"
#include "turns/live_turn.hpp"
#include "turns/token_estimates.hpp"
#include "turns/turn_control.hpp"
#include "turns/turn_start.hpp"

namespace kelto {
namespace {

// Works out how full a conversation's context window is and turns that into compaction flags, and
// tracks the progress of running compactions. compactionStatusOf and compactionDueWith take their
// thresholds from compactTriggerFor and their fill level from windowShare, so both judge by the
// same numbers. Progress lives in one process-wide table: beginCompactionProgress adds an entry,
// updateCompactionProgress changes it, and the function handed back by the first removes it. The
// table's mutex guards the map, while each entry's own mutex guards its counts.
struct ProgressEntry {
  std::mutex mu;
  CompactionProgress progress;
};

struct ProgressTable {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ProgressEntry>, std::less<>> entries;
};

// The table is never destroyed, so a thread still running while the process exits can lock it.
ProgressTable& progressTable() {
  static auto* table = new ProgressTable;
  return *table;
}

// The table lock is released on return. The shared pointer keeps the entry alive even if another
// thread erases it from the map meanwhile.
std::shared_ptr<ProgressEntry> progressEntry(const std::string& session) {
  ProgressTable& t = progressTable();
  std::lock_guard lk(t.mu);
  auto it = t.entries.find(session);
  return it == t.entries.end() ? nullptr : it->second;
}

// Three rows are enough by themselves. One or two rows count only when a tool step hangs on one of
// them, and an empty conversation or a missing database gives false.
bool hasStepsOrMoreRows(const Context& ctx, const std::string& session) {
  auto db = agentDB();
  if (!db) return false;
  // Counted up to three only: a full count reads every row of a long conversation, twice a turn.
  // A failed read leaves none.
  std::int64_t rows = 0;
  (void)db->queryRow(ctx,
                     "SELECT COUNT(*) FROM (SELECT 1 FROM conversations WHERE session_key=? LIMIT 3) AS r",
                     dbArgs(session), rows);
  // LIMIT 3 keeps the count between 0 and 3, so a conversation of 500 rows also reads as 3 here.
  if (rows > 2) return true;
  if (rows < 1) return false;
  bool exists = false;
  // A failed read counts as nothing to compact.
  (void)db->queryRow(ctx,
                     "SELECT EXISTS(SELECT 1 FROM conversation_tool_steps s JOIN conversations c ON "
                     "c.id=s.message_id WHERE c.session_key=?)",
                     dbArgs(session), exists);
  return exists;
}

}  // namespace

nlohmann::ordered_json toJSON(const CompactionProgress& p) {
  return {{"stage", p.stage}, {"completed", p.completed}, {"total", p.total}, {"started_at", p.startedAt}};
}

nlohmann::ordered_json toJSON(const CompactionStatus& s) {
  nlohmann::ordered_json out{{"mode", s.mode}};
  if (!s.model.empty()) out["model"] = s.model;
  out["recommend_at"] = s.recommendAt;
  out["automatic_at"] = s.automaticAt;
  out["urgent_at"] = s.urgentAt;
  out["cache_aware"] = s.cacheAware;
  out["recommended"] = s.recommended;
  out["automatic_due"] = s.automaticDue;
  out["automatic_enabled"] = s.automaticEnabled;
  out["can_compact"] = s.canCompact;
  out["urgent_due"] = s.urgentDue;
  out["busy"] = s.busy;
  if (s.progress) out["progress"] = toJSON(*s.progress);
  return out;
}

std::string compactionModelFor(const std::string& session) {
  std::string model(trimSpace(config()->compactionModel));
  return model.empty() ? effectiveAPIModel(session) : model;
}

bool compactionSessionBusy(const std::string& session) {
  if (liveTurnRunning(session) || isTurnActive(session)) return true;
  const auto hooks = turnLoopHooks();
  if (!hooks->liveVoiceRunning) return false;
  // Declared outside the if so that the lock, when there is one, is still held while
  // liveVoiceRunning is asked below.
  std::unique_lock<std::mutex> voice;
  if (hooks->lockLiveVoice) voice = hooks->lockLiveVoice();
  return hooks->liveVoiceRunning(session);
}

namespace {

bool engineCompacts(const std::string& engine) {
  return engine == "codex-cli" || engine == "claude-code" ||
         (engine.empty() && config()->agentType == "hermes");
}

// The rows are checked first. The CLI session hook is asked only for kimi-cli when the rows do not
// suffice, and a hook that is not set counts as no session.
bool canCompactNow(const Context& ctx, const std::string& session, const std::string& engine,
                   const CompactionHooks& hooks) {
  return hasStepsOrMoreRows(ctx, session) ||
         (engine == "kimi-cli" && hooks.cliSessionExists && hooks.cliSessionExists(engine, session));
}

// The share of its window the conversation fills with `extra` more tokens; none without a window.
// known: the conversation's estimate when the caller has it already, none to make it here.
std::optional<double> windowShare(const Context& ctx, const std::string& session, const std::string& engine,
                                  std::int64_t extra, std::optional<std::int64_t> known) {
  const std::int64_t window = sessionContextWindow(session);
  // Also keeps the division below from a zero window. Callers take the missing share as nothing
  // due.
  if (window <= 0) return std::nullopt;
  std::int64_t used = known ? *known : contextUsageEstimate(ctx, session).tokens;
  // The larger figure wins: with an estimate of 30,000, a loaded usage of 50,000, 10,000 extra and
  // a window of 200,000, the share is 0.3.
  if (engine == "kimi-cli") used = std::max(used, loadTurnUsage(session).first);
  return static_cast<double>(extra + used) / static_cast<double>(window);
}

double urgentShare(const CompactTrigger& trigger) { return std::max(0.72, trigger.automatic); }

CompactionStatus compactionStatusOf(const Context& ctx, const std::string& session, std::int64_t extra,
                                    std::optional<std::int64_t> known) {
  CompactionStatus s;
  const CompactTrigger trigger = compactTriggerFor(session);
  s.cacheAware = trigger.cacheAware;
  s.automaticAt = trigger.automatic;
  // One tenth below the automatic threshold but not under 0.2: 0.6 gives 0.5, and 0.25 gives 0.2.
  s.recommendAt = std::max(0.2, trigger.automatic - 0.1);
  s.urgentAt = urgentShare(trigger);
  s.model = compactionModelFor(session);
  s.automaticEnabled = getSessionPrefs(session).autoCompact;
  s.progress = compactionProgressFor(session);

  const std::string engine = sessionCLIEngine(session);
  const auto hooks = compactionHooks();
  // These engines return before any share is computed, so the recommended and due flags stay
  // false. Of them, only codex-cli with an existing CLI session can report canCompact.
  if (engineCompacts(engine)) {
    s.mode = "engine";
    s.canCompact = engine == "codex-cli" && hooks->cliSessionExists && hooks->cliSessionExists(engine, session);
    s.busy = s.progress.has_value() || compactionSessionBusy(session);
    return s;
  }
  // A running cycle loop leaves canCompact, busy and the due flags at false.
  if (hooks->cycleLoopRunning && hooks->cycleLoopRunning(session)) {
    s.mode = "cycle";
    return s;
  }
  s.canCompact = canCompactNow(ctx, session, engine, *hooks);
  s.busy = compactionSessionBusy(session) || compactionLockHeld(session);
  // The estimate rebuilds the whole model history, so it is only made when a flag depends on it.
  if (s.automaticEnabled) {
    if (const auto share = windowShare(ctx, session, engine, extra, known)) {
      // With an automatic threshold of 0.6, a share of 0.65 sets recommended and automaticDue, but
      // not urgentDue, which needs 0.72.
      s.recommended = s.canCompact && *share >= s.recommendAt;
      s.automaticDue = s.canCompact && *share >= s.automaticAt;
      s.urgentDue = s.automaticDue && *share >= s.urgentAt;
    }
  }
  return s;
}

}  // namespace

CompactionStatus compactionStatusWith(const Context& ctx, const std::string& session, std::int64_t extra) {
  return compactionStatusOf(ctx, session, extra, std::nullopt);
}

CompactionStatus compactionStatusWithUsage(const Context& ctx, const std::string& session, std::int64_t used) {
  return compactionStatusOf(ctx, session, 0, used);
}

CompactionDue compactionDueWith(const Context& ctx, const std::string& session, std::int64_t extra) {
  if (!getSessionPrefs(session).autoCompact) return {};
  const std::string engine = sessionCLIEngine(session);
  if (engineCompacts(engine)) return {};
  const CompactTrigger trigger = compactTriggerFor(session);
  const auto share = windowShare(ctx, session, engine, extra, std::nullopt);
  // The urgent threshold is at least the automatic one, so this single comparison rules out both
  // flags before the hook and the database are asked.
  if (!share || *share < trigger.automatic) return {};
  const auto hooks = compactionHooks();
  if (hooks->cycleLoopRunning && hooks->cycleLoopRunning(session)) return {};
  if (!canCompactNow(ctx, session, engine, *hooks)) return {};
  return {.automatic = true, .urgent = *share >= urgentShare(trigger)};
}

std::function<void()> beginCompactionProgress(const std::string& session) {
  auto entry = std::make_shared<ProgressEntry>();
  entry->progress = {.stage = "preparing", .startedAt = formatRFC3339(std::chrono::system_clock::now())};
  {
    ProgressTable& t = progressTable();
    std::lock_guard lk(t.mu);
    // Replacing the pointer makes an earlier call's cleanup function miss, because it compares
    // entries and not session names.
    t.entries[session] = entry;
  }
  return [session, weak = std::weak_ptr<ProgressEntry>(entry)] {
    ProgressTable& t = progressTable();
    std::lock_guard lk(t.mu);
    auto it = t.entries.find(session);
    // If the entry was replaced and freed, lock() gives null, which equals no stored entry, so the
    // newer compaction's progress stays.
    if (it != t.entries.end() && it->second == weak.lock()) t.entries.erase(it);
  };
}

void updateCompactionProgress(const std::string& session, const std::string& stage, std::int64_t completed,
                              std::int64_t total) {
  auto entry = progressEntry(session);
  // Without a begun entry the update is dropped, so a summary pass can also run where nobody
  // tracks progress.
  if (!entry) return;
  std::lock_guard lk(entry->mu);
  entry->progress.stage = stage;
  // Chunk workers report 1 and -1: 2 of 5 becomes 3 of 5. Adding under the entry lock keeps two
  // workers from losing a count.
  if (total < 0) {
    entry->progress.completed += completed;
  } else {
    entry->progress.completed = completed;
    entry->progress.total = total;
  }
}

std::optional<CompactionProgress> compactionProgressFor(const std::string& session) {
  auto entry = progressEntry(session);
  if (!entry) return std::nullopt;
  std::lock_guard lk(entry->mu);
  // The copy is made before the lock is released, so stage and counts belong together.
  return entry->progress;
}

}  // namespace kelto
