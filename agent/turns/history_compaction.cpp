// Compaction of a conversation's stored history: the entries, the choice of the kept tail, the
// summary layout, the acceptance test and the receipt.
#include "turns/history_compaction.hpp"

#include <algorithm>
#include <atomic>
#include <map>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "cli_engines/engine_choice.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/store.hpp"
#include "session/session_prefs.hpp"
#include "turns/compaction_budget.hpp"
#include "turns/compaction_source.hpp"
#include "turns/compaction_status.hpp"
#include "turns/compaction_store.hpp"
#include "turns/compaction_summary.hpp"
#include "turns/live_turn.hpp"
#include "turns/model_history.hpp"
#include "turns/token_estimates.hpp"
#include "turns/turn_control.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// One limit covers a whole compaction, with all its model passes and the final write, not each
// pass.
constexpr auto kCompactionTimeLimit = 300s;
constexpr std::int64_t kDefaultKeep = 6;
constexpr std::string_view kRotationNote =
    "\n[Context rotation] Recent messages are kept verbatim. Completed tool output is archived; use "
    "execution_history for exact results. Continue the saved next action after checking results; never "
    "repeat a completed operation merely because its output was compacted.\n";

// The hooks are swapped as a whole behind an atomic pointer. A compaction loads the pointer once
// and keeps that set to its end, even when setCompactionHooks installs another meanwhile. The slot
// is never freed, so it stays usable during static destruction.
std::atomic<std::shared_ptr<const CompactionHooks>>& hooksSlot() {
  static auto* slot =
      new std::atomic<std::shared_ptr<const CompactionHooks>>(std::make_shared<const CompactionHooks>());
  return *slot;
}

// `mu` guards the map alone and is held just for the lookup. Entries are never erased, so the
// reference sessionLock returns stays valid after `mu` is released; erasing one would leave a lock
// holder with a dangling mutex.
struct LockTable {
  std::mutex mu;
  std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;
};

std::mutex& sessionLock(const std::string& session) {
  static auto* table = new LockTable;
  std::lock_guard lk(table->mu);
  auto& slot = table->locks[session];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// Content that is not a plain string never counts as a summary.
bool startsWithSummary(const Message& m) {
  const auto* text = std::get_if<std::string>(&m.content);
  return text && text->starts_with(kSummaryPrefix);
}

// The order is fixed: head, ledger, body, anchor, checkpoint, preserved code. An empty ledger,
// anchor or code list leaves out its marker too. compactHistorySnapshot calls this again whenever
// it shrinks a part, so it must not change its arguments.
std::string buildSummary(const std::string& ledger, const std::string& body, const std::string& anchor,
                         const std::string& checkpoint, const std::vector<std::string>& preserved) {
  std::string out(kSummaryHead);
  if (!ledger.empty()) {
    out += kLedgerMarker;
    out += "\n" + ledger + "\n\n";
    out += kLaterMarker;
    out += "\n";
  }
  out += body;
  if (!anchor.empty()) {
    out += kAnchorMarker;
    out += anchor + "\n";
  }
  out += checkpoint;
  if (!preserved.empty()) {
    out += kPreservedCodeMarker;
    out += join(preserved, "\n\n");
  }
  return out;
}

// Estimates the prompt once the summary row stands before the kept tail. The 6 is the same
// allowance per message that compactionTailTokenCounts adds to each row, which keeps the two sums
// comparable.
std::int64_t summaryAfter(std::int64_t overhead, std::int64_t tail, const std::string& summary) {
  return overhead + tail + tokensFromChars(static_cast<std::int64_t>(summary.size())) + 6;
}

// The engines that compact the local transcript.
bool localTranscriptEngine(const std::string& engine) {
  return (engine.empty() && config()->agentType != "hermes") || engine == "gemini-cli" || engine == "kimi-cli";
}

}  // namespace

nlohmann::ordered_json toJSON(const CompactionResult& r) {
  nlohmann::ordered_json out;
  if (r.native) out["native"] = true;
  out["compacted"] = r.compacted;
  out["kept"] = r.kept;
  out["before_tokens"] = r.beforeTokens;
  out["after_tokens"] = r.afterTokens;
  out["preserved_code_blocks"] = r.preservedCode;
  if (r.foldedLedger) out["folded_ledger"] = true;
  return out;
}

// Also a control signal: smartCompactHistory answers it by trying a rotation, and
// compactWorkHistoryForTurn may turn it into success. Returning it for another kind of failure
// would trigger those paths.
const Error& errAlreadyCompact() {
  static const Error* e = new Error("Context is already compact; the original history was kept");
  return *e;
}

const Error& errAutoCompactOff() {
  static const Error* e = new Error(
      "Automatic compaction is off for this conversation; compact manually or enable Auto compact before "
      "continuing with a fresh context");
  return *e;
}

std::unique_lock<std::mutex> tryCompactionLock(const std::string& session) {
  return std::unique_lock<std::mutex>(sessionLock(session), std::try_to_lock);
}

// A free lock is taken and released again within this expression, so the answer describes that
// moment and reserves nothing.
bool compactionLockHeld(const std::string& session) { return !tryCompactionLock(session).owns_lock(); }

void setCompactionHooks(CompactionHooks hooks) {
  hooksSlot().store(std::make_shared<const CompactionHooks>(std::move(hooks)));
}

std::shared_ptr<const CompactionHooks> compactionHooks() { return hooksSlot().load(); }

// Rounds to the nearest thousand from 1000 up: 999 gives "999", 1499 gives "1K" and 1500 gives
// "2K".
std::string kTokens(std::int64_t n) {
  if (n < 1000) return std::to_string(n);
  return std::to_string((n + 500) / 1000) + "K";
}

std::string compactionReceipt(std::int64_t compacted, std::int64_t before, std::int64_t after) {
  return fmt::format("{} Archived {} messages; ~{} → ~{} tokens.", kReceiptHead, compacted, kTokens(before),
                     kTokens(after));
}

// Counts per row first, then sums from the end: rows of 10, 20 and 30 tokens give 60, 50, 30, 0.
// The extra entry lets a caller index with rows.size() when no row is kept.
std::vector<std::int64_t> compactionTailTokenCounts(const std::vector<Message>& rows,
                                                    const std::vector<Message>* modelHistory) {
  std::vector<std::int64_t> perRow(rows.size(), 0);
  if (modelHistory == nullptr) {
    for (std::size_t i = 0; i < rows.size(); ++i) perRow[i] = estimateContentTokens(rows[i].content) + 6;
  } else {
    std::map<std::int64_t, std::size_t> index;
    for (std::size_t i = 0; i < rows.size(); ++i) index[rows[i].localID] = i;
    std::int64_t owner = 0;
    for (const Message& m : *modelHistory) {
      // A message without a row id is charged to the last id seen. If that id is not among the
      // rows, its tokens are left out.
      if (m.localID != 0) owner = m.localID;
      // A message before the first row (the history note) belongs to no row.
      if (auto it = index.find(owner); owner != 0 && it != index.end()) {
        perRow[it->second] += estimateContentTokens(m.content) + 6;
      }
    }
  }
  std::vector<std::int64_t> tail(rows.size() + 1, 0);
  for (std::size_t i = rows.size(); i-- > 0;) tail[i] = tail[i + 1] + perRow[i];
  return tail;
}

// Builds a summary candidate, tests it against the token estimate and stores it in one
// transaction; until then the stored history is untouched. Without `rotate`, the rows before the
// kept tail are summarized. With it, the summary covers every row, the kept ones included, and may
// succeed with no row compacted.
Result<CompactionResult> compactHistorySnapshot(const Context& ctx, const std::string& session,
                                                std::int64_t keep, bool refuseWhenBusy, bool rotate) {
  if (session.empty()) return fail("session_key is required");
  const std::string engine = sessionCLIEngine(session);
  if (!localTranscriptEngine(engine)) {
    return fail(
        "This engine manages its own context; compacting the local transcript would not compact the engine "
        "session");
  }
  const auto hooks = compactionHooks();
  if (hooks->cycleLoopRunning && hooks->cycleLoopRunning(session)) {
    return fail(
        "This conversation runs a cycle loop; its context is replaced at every cycle boundary, so compaction "
        "is not needed");
  }
  auto lock = tryCompactionLock(session);
  if (!lock.owns_lock()) return fail("Context compaction is already running for this conversation");
  const auto endProgress = beginCompactionProgress(session);
  // Declared after the lock, so it is destroyed first: progress ends while the conversation is
  // still locked, and no later compaction can have its progress ended by this one.
  struct End {
    const std::function<void()>& fn;
    ~End() { fn(); }
  } end{endProgress};
  if (refuseWhenBusy && compactionSessionBusy(session)) return fail(errSessionRunning());

  const CancelableContext limited = withTimeout(ctx, kCompactionTimeLimit);
  struct Cancel {
    const CancelFunc& fn;
    ~Cancel() { fn(); }
  } cancel{limited.cancel};
  const Context& work = limited.ctx;

  const std::vector<Message> history = TRY(getConversationHistorySince(work, session, -1, 0));
  const auto n = static_cast<std::int64_t>(history.size());
  // Without rotation at least two rows stay and at least one must go, hence three. A rotation can
  // work on a single row.
  if (n == 0 || (!rotate && n < 3)) return fail(errAlreadyCompact());

  const std::int64_t window = sessionContextWindow(session);
  const std::int64_t overhead = sessionSystemOverhead(session);
  const std::vector<Message> modelHistory = TRY(modelConversationHistory(work, session, -1));
  std::int64_t before = estimateMessagesTokens(modelHistory) + overhead;
  const bool kimi = engine == "kimi-cli";
  // The last turn's recorded usage can exceed the local estimate; the larger figure becomes the
  // baseline the result is measured against.
  if (kimi && window > 0) before = std::max(before, loadTurnUsage(session).first);

  // With 5 rows and keep 0, the default 6 is cut to 4, so one row is compacted; a rotation keeps
  // all 5.
  if (keep < 1) keep = kDefaultKeep;
  keep = std::max<std::int64_t>(keep, 2);
  keep = std::min(keep, rotate ? n : n - 1);
  // Stops the kept tail from reaching back over an earlier summary when at least two rows follow
  // it. With 8 rows and a summary at index 2, five rows follow, so a keep of 6 becomes 5.
  if (rotate) {
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t after = n - i - 1;
      if (startsWithSummary(history[i]) && after >= 2 && keep >= after) keep = after;
    }
  }

  // Taken before the model passes, so it describes the tool state the summary starts from; the
  // storing transaction receives it.
  std::string fingerprint;
  if (rotate) {
    auto db = agentDB();
    if (!db) return fail("history database unavailable");
    fingerprint = TRY(compactionToolSnapshot(work, *db, session));
  }
  // A rotation measures the stored rows alone, otherwise the tail includes what the model history
  // adds to them. The loop below then gives up the oldest kept rows until the tail fits a fifth of
  // the window or two rows remain.
  const std::vector<std::int64_t> tail = compactionTailTokenCounts(history, rotate ? nullptr : &modelHistory);
  while (keep > 2 && tail[n - keep] > window / 5) --keep;

  // A candidate must come out below nine tenths of the old size: from 100000 tokens, 90000 is
  // still refused.
  const std::int64_t threshold = before * 9 / 10;
  // A window of 200000 gives 20000, capped to 12000 for the checkpoint and 16000 for code; a
  // window of 4000 gives the floor of 512 for both.
  const std::int64_t p = std::max<std::int64_t>(512, window / 10);
  const auto checkpointBudget = static_cast<std::size_t>(std::min<std::int64_t>(p, 12000));
  const auto codeBudget = static_cast<std::size_t>(std::min<std::int64_t>(p, 16000));
  const std::int64_t outputLimit = std::min<std::int64_t>(16000, std::max<std::int64_t>(1000, window / 5));
  const std::int64_t chunkLimit = compactionInputLimit(session, outputLimit);

  CompactionResult result;
  std::string summary, source;
  std::int64_t compacted = 0, after = 0;
  // Runs at most twice. Each retry sets keep to 2, and at 2 the same conditions return an error
  // instead.
  for (;;) {
    compacted = n - keep;
    const std::vector<Message> span(history.begin(), rotate ? history.end() : history.begin() + compacted);
    const std::vector<Message> kept(history.begin() + compacted, history.end());
    PriorSummaries prior = splitPriorSummaries(span);
    // Nothing but earlier summaries would be summarized again here, so the span is widened once
    // before giving up.
    if (prior.others.empty()) {
      if (keep > 2) {
        keep = 2;
        continue;
      }
      return fail(errAlreadyCompact());
    }
    const std::string anchor = taskAnchor(prior.others, kept, prior.anchor);
    std::string checkpoint = TRY(executionCheckpoint(work, session, span, checkpointBudget));
    checkpoint = carryExecutionCheckpoints(span, checkpoint, checkpointBudget);
    CompactionSource src = compactSource(span, codeBudget, compactImageNotes(session, span));
    if (kimi) {
      if (!hooks->kimiCompactionEvidence) return fail("kimi-cli compaction is not available in this build yet");
      src.text += TRY(hooks->kimiCompactionEvidence(session));
    }
    // The checkpoint is input to the model and is also appended word for word by buildSummary, so
    // its text does not depend on what the model retains.
    const std::string body =
        TRY(compactChunkPass(work, session, src.text + checkpoint, chunkLimit, outputLimit, "summarizing"));
    std::string ledger = std::move(prior.ledger);
    bool folded = false;
    // Has the model condense the ledger of earlier summaries. `folded` keeps the size test and the
    // threshold test below from both doing it in one pass.
    auto fold = [&]() -> Status {
      ledger = TRY(compactChunkPass(work, session, ledger, chunkLimit, outputLimit, "summarizing"));
      folded = true;
      return {};
    };
    if (static_cast<std::int64_t>(ledger.size()) > 2 * outputLimit) TRY(fold());
    summary = buildSummary(ledger, body, anchor, checkpoint, src.preserved);
    after = summaryAfter(overhead, tail[compacted], summary);
    // The reductions run from cheap to costly: dropping the preserved code needs no model call,
    // folding the ledger needs at least one, and broadening repeats the whole pass.
    if (after >= threshold && !src.preserved.empty()) {
      src.preserved.clear();
      summary = buildSummary(ledger, body, anchor, checkpoint, src.preserved);
      after = summaryAfter(overhead, tail[compacted], summary);
    }
    if (after >= threshold && !ledger.empty() && !folded) {
      TRY(fold());
      summary = buildSummary(ledger, body, anchor, checkpoint, src.preserved);
      after = summaryAfter(overhead, tail[compacted], summary);
    }
    if (after >= threshold) {
      if (keep < 3) return fail(errAlreadyCompact());
      KLOG("[context-budget] broadening compaction session={} keep={}->2 before={} candidate={}", quote(session),
           keep, before, after);
      keep = 2;
      continue;
    }
    // Set on acceptance, so code blocks dropped to fit are not reported as preserved.
    result.preservedCode = static_cast<std::int64_t>(src.preserved.size());
    result.foldedLedger = folded;
    source = std::move(src.text);
    break;
  }

  if (auto err = work.err()) return fail(*err);
  // Asked again because a turn may have started during the model passes.
  if (refuseWhenBusy && compactionSessionBusy(session)) return fail(errSessionRunning());

  std::string receipt;
  if (!rotate) {
    receipt = compactionReceipt(compacted, before, after);
  } else {
    // The note lengthens an already accepted summary, so the estimate and the test are repeated;
    // this time a miss ends the compaction without broadening.
    summary += kRotationNote;
    after = summaryAfter(overhead, tail[compacted], summary);
    if (after >= threshold) return fail(errAlreadyCompact());
    receipt = fmt::format("{} Recent messages kept; tool output archived. ~{} → ~{} tokens.", kReceiptHead,
                          kTokens(before), kTokens(after));
  }

  updateCompactionProgress(session, "saving", 0, 0);
  // The lambda may run more than once, so it must leave its captures unchanged; the summary is
  // moved out only after this succeeds.
  TRY(retryDatabaseTransaction(work, [&] {
    return replaceCompactionSnapshotOnce(work, session, history, compacted, summary, receipt, rotate,
                                         fingerprint);
  }));

  // From here the compaction is stored. The follow-up steps do not turn it into a failure, and a
  // Kimi session that cannot be forgotten is merely logged.
  forgetLastProviderPrompt(session);
  if (hooks->pruneCompactionArchive) hooks->pruneCompactionArchive();
  if (!config()->compactionMemoryNotesOff) startCompactionMemoryNotes(session, source);
  if (kimi && hooks->storeCLISessionPromptVersion) {
    if (auto st = hooks->storeCLISessionPromptVersion("kimi-cli", session, "", ""); !st) {
      KLOG("[compact] session={} could not forget the Kimi CLI session: {}", quote(session), st.error().text());
    }
  }
  result.compacted = compacted;
  result.kept = keep;
  result.beforeTokens = before;
  result.afterTokens = after;
  result.summary = std::move(summary);
  return result;
}

// Routes by engine: Codex compacts through its hook, Kimi always rotates, and the rest try a plain
// compaction first.
Result<CompactionResult> smartCompactHistory(const Context& ctx, const std::string& session,
                                             std::int64_t keep, bool refuseWhenBusy) {
  const std::string engine = sessionCLIEngine(session);
  if (engine == "codex-cli") {
    if (refuseWhenBusy && (liveTurnRunning(session) || isTurnActive(session))) return fail(errSessionRunning());
    // The Codex path takes the lock itself because it bypasses compactHistorySnapshot. The other
    // paths must not hold it here, since that function tries the same lock and would report a
    // running compaction.
    auto lock = tryCompactionLock(session);
    if (!lock.owns_lock()) return fail(errSessionRunning());
    const auto endProgress = beginCompactionProgress(session);
    struct End {
      const std::function<void()>& fn;
      ~End() { fn(); }
    } end{endProgress};
    const auto hooks = compactionHooks();
    if (!hooks->compactCodexSession) return fail("codex-cli compaction is not available in this build yet");
    const CancelableContext limited = withTimeout(ctx, kCompactionTimeLimit);
    auto result = hooks->compactCodexSession(limited.ctx, session);
    limited.cancel();
    if (result) result->native = true;
    return result;
  }
  if (engine == "kimi-cli") {
    if (compactionModelFor(session).empty()) {
      return fail(
          "Choose an API compaction model in Settings before compacting Kimi; its original context was kept");
    }
    return compactHistorySnapshot(ctx, session, keep, refuseWhenBusy, true);
  }
  auto first = compactHistorySnapshot(ctx, session, keep, refuseWhenBusy, false);
  if (first || !errorIs(first.error(), errAlreadyCompact())) return first;
  // Tool output that exists only in the model history can dominate the prompt; rotation covers it.
  auto stored = getConversationHistorySince(ctx, session, -1, 0);
  auto model = modelConversationHistory(ctx, session, -1);
  if (!stored || !model || stored->empty()) return first;
  const std::int64_t m = estimateMessagesTokens(*model);
  const std::int64_t s = estimateMessagesTokens(*stored);
  const std::int64_t o = sessionSystemOverhead(session);
  // Rotates when the model history exceeds the stored rows by more than a fifth of the full
  // prompt. With 60000 against 40000 and an overhead of 10000, the excess of 20000 passes 14000.
  if ((m + o) / 5 < m - s) return compactHistorySnapshot(ctx, session, keep, refuseWhenBusy, true);
  return first;
}

Result<CompactionResult> automaticCompactHistory(const Context& ctx, const std::string& session,
                                                 std::int64_t keep) {
  if (!getSessionPrefs(session).autoCompact) return fail(errAutoCompactOff());
  return smartCompactHistory(ctx, session, keep, false);
}

// Goes straight to a rotation that keeps 4 rows, without the engine routing, so a Codex
// conversation gets the error about engines that manage their own context.
Result<CompactionResult> compactWorkHistory(const Context& ctx, const std::string& session) {
  if (!getSessionPrefs(session).autoCompact) return fail(errAutoCompactOff());
  return compactHistorySnapshot(ctx, session, 4, false, true);
}

Result<WorkCompaction> compactWorkHistoryForTurn(const Context& ctx, const std::string& session) {
  auto result = compactWorkHistory(ctx, session);
  if (result) return WorkCompaction{.beforeTokens = result->beforeTokens, .afterTokens = result->afterTokens};
  if (errorIs(result.error(), errAlreadyCompact())) {
    // Being compact already is acceptable just when the budget check reports level 0. If the
    // history cannot be loaded or is over budget, the first error is returned.
    auto history = modelConversationHistory(ctx, session, -1);
    if (history && checkLoopBudget(*history, sessionSystemOverhead(session), session).level == 0) {
      return WorkCompaction{};
    }
  }
  return fail(result.error());
}

}  // namespace kelto
