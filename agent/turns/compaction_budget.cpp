// Automatic compaction triggers, the per-round context budget and the tool-result budget.
#include "turns/compaction_budget.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/absent_rows.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "models/context_window.hpp"
#include "session/session_prefs.hpp"
#include "subagents/subagent_services.hpp"
#include "turns/compaction_status.hpp"
#include "turns/history_compaction.hpp"
#include "turns/token_estimates.hpp"
#include "turns/turn_event.hpp"

namespace kelto {
namespace {

// Decides when a conversation is compacted automatically and how much context a running turn may
// still fill. The checks around a turn choose between the automatic and the urgent threshold, and
// all end in runAutomaticCompaction, which reports progress on the sink. Inside a turn,
// checkLoopBudget compares the estimated tokens with the model's window, and toolResultByteBudget
// turns the remaining room into a byte limit for truncateToolResultByTokens.
constexpr std::string_view kCompactionFailed = "Context compaction failed. The original history was kept.";

void publish(const TurnEventSink& sink, SSEEvent ev) {
  if (sink) sink(std::move(ev));
}

// The session's own model decides. Without a session, or when it has no model set, the configured
// default is used.
std::int64_t budgetWindow(const std::optional<std::string>& session) {
  std::string model = session ? getSessionPrefs(*session).model : std::string();
  if (model.empty()) model = config()->anthropicModel;
  return modelContextWindow(model);
}

}  // namespace

CompactTrigger compactTriggerFor(const std::string& session) {
  const int percent = config()->compactTriggerPercent;
  CompactTrigger t;
  // A percentage of 0 or less means the default of 0.55. Others are held within bounds: 10 gives
  // 0.30, 60 gives 0.60 and 95 gives 0.85.
  t.automatic = percent > 0 ? std::clamp(percent / 100.0, 0.30, 0.85) : 0.55;
  // A cache hit delays compaction by up to 0.10 but never past 0.67: 0.55 becomes 0.65, 0.60
  // becomes 0.67, and 0.70 stays as it is with cacheAware false.
  if (sessionCacheHit(session) && t.automatic < 0.67) {
    t.automatic = std::min(0.67, t.automatic + 0.10);
    t.cacheAware = true;
  }
  return t;
}

bool runAutomaticCompaction(const Context& ctx, const std::string& session, const TurnEventSink& sink) {
  publish(sink, {.status = "running", .type = "compaction"});
  auto result = automaticCompactHistory(ctx, session, 0);
  // A failure becomes an event, a log line and false. Callers of the maybe functions therefore
  // cannot tell it from a compaction that was not due.
  if (!result) {
    KLOG("[context-budget] smart compaction failed: {}", result.error().text());
    publish(sink, {.status = "failed", .type = "compaction", .content = std::string(kCompactionFailed)});
    return false;
  }
  KLOG("[context-budget] smart compaction: {} -> {} estimated tokens, {} messages archived",
       result->beforeTokens, result->afterTokens, result->compacted);
  publish(sink, {.status = "done", .type = "compaction"});
  return true;
}

bool maybeCompactBeforeTurn(const Context& ctx, const std::string& session, const TurnEventSink& sink,
                            std::int64_t tokens) {
  if (!compactionDueWith(ctx, session, tokens).automatic) return false;
  return runAutomaticCompaction(ctx, session, sink);
}

// Only the first element of extra is counted, as the tokens about to be added; an empty list
// counts as 0.
bool maybeUrgentCompactContext(const Context& ctx, const std::string& session, const TurnEventSink& sink,
                               const std::vector<std::int64_t>& extra) {
  if (!compactionDueWith(ctx, session, extra.empty() ? 0 : extra.front()).urgent) return false;
  return runAutomaticCompaction(ctx, session, sink);
}

bool compactAfterTurnIfDue(const Context& ctx, const std::string& session, const TurnEventSink& sink) {
  // There is no point in starting a compaction on an ended context. The 0 below stands for no
  // incoming message.
  if (ctx.done()) return false;
  return maybeCompactBeforeTurn(ctx, session, sink, 0);
}

bool compactBeforeTurn(const Context& ctx, const std::string& session, const std::string& queueInputID,
                       const TurnEventSink& sink, std::int64_t estimate) {
  if (runtimeStartedTurn(session, queueInputID)) return maybeCompactBeforeTurn(ctx, session, sink, estimate);
  return maybeUrgentCompactContext(ctx, session, sink, {estimate});
}

// The id prefixes are tested first because they need no lookup; sessionIsProcessRun may query the
// database. An id starting with "session-message:" is not in this list, so it gets the urgent
// threshold unless the session itself is a subagent or a process run.
bool runtimeStartedTurn(const std::string& session, const std::string& queueInputID) {
  for (std::string_view prefix : {"work:", "cycle:", "goal-", "schedule-", "delegate:"}) {
    if (queueInputID.starts_with(prefix)) return true;
  }
  return isSubagentKey(session) || sessionIsProcessRun(session);
}

bool sessionIsProcessRun(const std::string& session) {
  auto db = agentDB();
  if (!db || session.empty()) return false;
  // Asked at every turn's end, and most conversations are none.
  static auto* withoutRun = new AbsentRows(RowTable::processRuns);
  // Only absence is remembered. A session that has a run is looked up again each time.
  if (withoutRun->absent(*db, session)) return false;
  // Taken before the query, so that noteAbsent gets a mark older than the read it reports.
  const AbsentRows::Ticket ticket = withoutRun->ticket(*db);
  std::int64_t one = 0;
  // A missing table (no projects in the schema) reads like a missing row.
  auto found = db->queryRow(Context::background(), "SELECT 1 FROM process_runs WHERE session_key=? LIMIT 1",
                            dbArgs(session), one);
  // Only a proven missing row is remembered. Any other error also answers false, but the next call
  // asks again.
  if (!found && found.error().is(errNoRows())) withoutRun->noteAbsent(ticket, session);
  return static_cast<bool>(found);
}

LoopBudget checkLoopBudget(const std::vector<Message>& messages, std::int64_t extra,
                           const std::optional<std::string>& session) {
  LoopBudget b;
  b.window = budgetWindow(session);
  b.used = extra + estimateMessagesTokens(messages);
  if (session && b.used > 0) {
    // The calibration factor corrects the raw estimate for this session, and 0.5 rounds to the
    // nearest token: a factor of 1.5 on 1001 gives 1501.5 and is stored as 1502.
    b.used = static_cast<std::int64_t>(tokenCalibrationFor(*session) * static_cast<double>(b.used) + 0.5);
  }
  // With an unknown window there is nothing to compare with, so the level stays 0 however much is
  // used.
  if (b.window < 1) return {.level = 0, .used = b.used, .window = 0};
  const double ratio = static_cast<double>(b.used) / static_cast<double>(b.window);
  // With a window of 200000, 150000 used is 0.75 and gives level 1, while 180000 is 0.90 and gives
  // level 2.
  b.level = ratio >= 0.88 ? 2 : ratio >= 0.72 ? 1 : 0;
  return b;
}

std::string renderBudgetWarning(std::int64_t used, std::int64_t window) {
  // An unknown window is shown as 100 percent, which also avoids a division by zero. Fractions are
  // cut off, so 72.9 is shown as 72.
  const std::int64_t percent =
      window <= 0 ? 100
                  : static_cast<std::int64_t>(static_cast<double>(used) / static_cast<double>(window) * 100);
  return fmt::format(
      "[context-budget-warning] This turn has consumed ~{}% of the model context window ({} / {} tokens). "
      "Pause further execution at this safe boundary. For unfinished work, call compact_and_resume alone "
      "with a fresh checkpoint containing verified progress, remaining work and the exact next_action. "
      "Create work_start first if no plan exists. The runtime compacts and resumes the same conversation "
      "automatically; you do not need a new user message. Alternatively save work_checkpoint then "
      "work_yield(mode=continue). Context space is separate from the tool-round budget: compaction does not "
      "reset rounds or permissions. Do not rush, skip verification, bundle risky operations, or claim "
      "completion to fit a budget. If Auto compact is disabled or a real blocker/approval prevents "
      "continuation, explain it accurately. If the work is already complete, provide the verified final "
      "answer. The runtime can also compact in place if no plan or checkpoint exists. Context rotation does "
      "NOT reset browser/tool quotas or resolve blockers; do not retry an exhausted tool merely because "
      "context was compacted.",
      percent, used, window);
}

std::int64_t toolResultByteBudget(std::int64_t used, const std::optional<std::string>& session) {
  const std::int64_t window = budgetWindow(session);
  if (window <= 0) return 0;
  // Room is measured up to the 0.88 mark where checkLoopBudget reports level 2, and one result
  // gets at most a fifth of the window. With a window of 200000 and 100000 used, 76000 tokens are
  // left, capped to 40000, which makes 160000 bytes.
  std::int64_t room = static_cast<std::int64_t>(static_cast<double>(window) * 0.88) - used;
  room = std::clamp<std::int64_t>(room, 0, window / 5);
  // The floor keeps results readable in a full context: at least 2000 tokens, or 8000 bytes at
  // four bytes a token, even when room is 0.
  return std::max<std::int64_t>(room, 2000) * 4;
}

std::string truncateToolResultByTokens(std::string_view text, std::int64_t used,
                                       const std::optional<std::string>& session) {
  const std::int64_t budget = toolResultByteBudget(used, session);
  // A budget of 0 means an unknown window, not a full one, so the text passes whole. Past this
  // line the text is longer than the budget, which makes reading text[cut] below valid.
  if (budget == 0 || static_cast<std::int64_t>(text.size()) <= budget) return std::string(text);
  // The cut never splits a character: a continuation byte moves it back to the character's start.
  std::size_t cut = static_cast<std::size_t>(budget);
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // The notice comes on top of the budget, so the returned string can be slightly longer than it.
  return fmt::format("{}\n... (truncated by context budget: kept first ~{} tokens of ~{} total)",
                     text.substr(0, cut), tokensFromChars(budget),
                     tokensFromChars(static_cast<std::int64_t>(text.size())));
}

bool isContextLengthError(std::string_view text) {
  if (text.empty()) return false;
  const std::string lower = toLowerASCII(text);
  // The text was lowered first, so every entry in this list must be lower case or it can never
  // match.
  for (std::string_view needle :
       {"context_length_exceeded", "context_length", "prompt is too long", "input is too long",
        "maximum context length", "exceeds the model's context", "context window"}) {
    if (lower.find(needle) != std::string::npos) return true;
  }
  return false;
}

}  // namespace kelto
