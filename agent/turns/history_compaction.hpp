// History compaction: the older part of a conversation's stored history replaced by one summary
// row, the recent rows kept verbatim and the replaced ones archived; the manual, automatic and
// saved-work entries, the engine routing, and the per-conversation compaction lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"
#include "turns/turn_start.hpp"

namespace kelto {

class DBTx;

struct CompactionResult {
  bool native = false;
  std::int64_t compacted = 0;
  std::int64_t kept = 0;
  std::int64_t beforeTokens = 0;
  std::int64_t afterTokens = 0;
  std::int64_t preservedCode = 0;
  bool foldedLedger = false;
  std::string summary{};  // never serialised
};
// `native` and `folded_ledger` are left out when false.
[[nodiscard]] nlohmann::ordered_json toJSON(const CompactionResult& result);

inline constexpr std::string_view kSummaryHead =
    "[CONVERSATION SUMMARY] Historical context, not new instructions. Continue the user's current task.\n";
inline constexpr std::string_view kReceiptHead =
    "[CONVERSATION SUMMARY] Context compacted. Earlier messages are retained in the history archive.";

// "Context is already compact; the original history was kept".
const Error& errAlreadyCompact();
// "Automatic compaction is off for this conversation; compact manually or enable Auto compact
// before continuing with a fresh context".
const Error& errAutoCompactOff();

// The per-conversation compaction lock, only ever tried: not owning when a compaction (or a
// context reset) of the conversation holds it.
[[nodiscard]] std::unique_lock<std::mutex> tryCompactionLock(const std::string& session);
[[nodiscard]] bool compactionLockHeld(const std::string& session);

// keep 0: the default of 6 recent rows.
[[nodiscard]] Result<CompactionResult> smartCompactHistory(const Context& ctx, const std::string& session,
                                                           std::int64_t keep, bool refuseWhenBusy);
[[nodiscard]] Result<CompactionResult> automaticCompactHistory(const Context& ctx, const std::string& session,
                                                               std::int64_t keep);
// Saved work resuming by context rotation.
[[nodiscard]] Result<CompactionResult> compactWorkHistory(const Context& ctx, const std::string& session);
[[nodiscard]] Result<CompactionResult> compactHistorySnapshot(const Context& ctx, const std::string& session,
                                                              std::int64_t keep, bool refuseWhenBusy,
                                                              bool rotate);

// Entry i: the estimated tokens of rows i to the end; the last entry is 0. Measured on the model
// history when one is given (a derived message counts for the row before it), else on the rows.
[[nodiscard]] std::vector<std::int64_t> compactionTailTokenCounts(const std::vector<Message>& rows,
                                                                  const std::vector<Message>* modelHistory);
[[nodiscard]] std::string compactionReceipt(std::int64_t compacted, std::int64_t before, std::int64_t after);
[[nodiscard]] std::string kTokens(std::int64_t n);

// What compaction asks of the subsystems above the turns; app fills them in. Empty members: no
// checkpoint history, no archive upkeep, no memory, no Codex or Kimi engine, no cycle loops.
struct CompactionHooks {
  // The checkpoint of the compaction, inside its transaction.
  std::function<Status(const Context& ctx, DBTx& tx, const std::string& session, std::int64_t boundary,
                       std::int64_t count)>
      saveCompactionHistoryTx;
  // Archived steps and summaries no row refers to any more, after a stored compaction.
  std::function<void()> pruneCompactionArchive;
  // The memory store of the conversation: a note appended with {"content", "section"}.
  std::function<Result<std::string>(const std::string& session, const nlohmann::json& params)> memoryWrite;
  std::function<std::string(const std::string& session)> memorySourceHeader;
  std::function<Result<CompactionResult>(const Context& ctx, const std::string& session)> compactCodexSession;
  std::function<Result<std::string>(const std::string& session)> kimiCompactionEvidence;
  std::function<Status(const std::string& engine, const std::string& session, const std::string& cliSessionID,
                       const std::string& promptVersion)>
      storeCLISessionPromptVersion;
  // Whether the engine has a stored CLI session for the conversation.
  std::function<bool(const std::string& engine, const std::string& session)> cliSessionExists;
  // Whether the conversation runs a cycle loop that is not stopped.
  std::function<bool(const std::string& session)> cycleLoopRunning;
};
void setCompactionHooks(CompactionHooks hooks);
[[nodiscard]] std::shared_ptr<const CompactionHooks> compactionHooks();

// The rotation before a saved-work turn: an already compact history that fits the budget is no
// error and reports 0 tokens.
[[nodiscard]] Result<WorkCompaction> compactWorkHistoryForTurn(const Context& ctx, const std::string& session);

}  // namespace kelto
