// The activity recorder of a turn: folds the turn's events into its public activity record,
// attaches snapshots of it to events, checkpoints it on the anchor row while the turn runs and
// stores it on the answer row together with the answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "turns/turn_event.hpp"

namespace kelto {

class Database;
class DBTx;

// Work done inside the answer's transaction, given the new answer row id.
using AnswerCommitWork = std::function<Status(DBTx& tx, std::int64_t answerID)>;

class TurnActivityRecorder {
 public:
  TurnActivityRecorder(std::string session, std::int64_t anchor, const Clock& clock);
  TurnActivityRecorder(const TurnActivityRecorder&) = delete;
  TurnActivityRecorder& operator=(const TurnActivityRecorder&) = delete;

  // A new running record after the anchor row (0: none yet).
  void reset(std::int64_t anchor);
  // A record for the next response of a coding CLI, unanchored, with a "cli-<uuid>" id.
  void nextCLIResponse();
  // Anchors an unanchored record to the message the CLI took, and saves it there at once.
  void bindCLIInput(std::int64_t messageID);

  // Folds one event into the record; may attach a snapshot to the event.
  void observe(SSEEvent& ev);
  // The draft text already shown in the record's text blocks.
  void includeDraft(std::string text);
  void modelFailure();

  // Stores the answer row and the record on it in one transaction, with `work` inside it. On
  // failure nothing is stored and the record stays as it was, after its anchor. `streamed` is the
  // text the answer's chunks streamed (its unrevised text blocks then leave the record).
  [[nodiscard]] Status saveAnswer(std::string answer, std::string_view streamed);
  [[nodiscard]] Status saveAnswerWithCommit(std::string answer, std::string_view streamed,
                                            const AnswerCommitWork& work);
  // Saves, with `work` inside the answer's transaction; on failure the answer with a warning that
  // it may be missing after a reload.
  [[nodiscard]] std::string outcome(std::string answer, std::string_view streamed,
                                    const AnswerCommitWork& work = {});
  // The same for an answer that is itself the streamed text.
  [[nodiscard]] std::string outcomeOfStreamed(std::string answer, const AnswerCommitWork& work = {});
  // Ends a record whose turn ends without a saved answer.
  void close();

  // A deep copy of the record.
  [[nodiscard]] TurnActivity snapshot();

 private:
  // The save; `answer` is moved through the statement. With kYes it is given back, for the done
  // event the record then takes its final text from; with kNo the record keeps it. No
  // `streamed`: the answer itself streamed.
  enum class AnswerBack { kNo, kYes };
  [[nodiscard]] Status saveKeeping(std::string& answer, std::optional<std::string_view> streamed,
                                   const AnswerCommitWork& work, AnswerBack back);
  [[nodiscard]] std::string outcomeKeeping(std::string answer, std::optional<std::string_view> streamed,
                                           const AnswerCommitWork& work);
  void resetLocked(std::int64_t anchor);
  TurnActivity snapshotLocked() const;
  bool checkpointLocked();  // false when the write failed
  std::chrono::nanoseconds textCheckpointInterval() const;
  void reportError(const Status& st);

  const Clock& clock_;
  std::mutex mu_;
  std::string session_;
  std::int64_t anchor_ = 0;
  TurnActivity data_;
  bool newText_ = true;
  std::optional<std::chrono::steady_clock::time_point> lastSave_;
  std::size_t textBytes_ = 0;      // streamed text in the record's blocks
  std::size_t lastSaveBytes_ = 0;  // of it at the last checkpoint
  bool writeFailed_ = false;
  std::string draftIncluded_;
  size_t responseStart_ = 0;
  // When each pending call started, by call id, for the duration shown with it.
  std::map<std::string, std::chrono::steady_clock::time_point> callStarts_;
};

[[nodiscard]] std::shared_ptr<TurnActivityRecorder> newTurnActivity(std::string session, std::int64_t anchor,
                                                                    const Clock& clock = realClock());

// The reader's view of a stored record: none when empty, undecodable or without blocks and
// model failure. A stored running record reads interrupted when `interrupted` is set (no turn
// runs any more), otherwise saved, and its pending calls unknown.
// `content` is the row's content, the final text of a record stored without its own.
[[nodiscard]] std::optional<TurnActivity> decodeTurnActivity(std::string_view stored, bool interrupted,
                                                             std::string_view content = {});

// Start-up, before any turn runs: every record an earlier process left running (killed in the
// middle of a turn) ends as a turn closed without an answer does: interrupted, its text kept,
// pending calls unknown. Returns how many records changed; a second call finds none.
[[nodiscard]] Result<int> finishInterruptedActivities(const Context& ctx, Database& db);

// Writes again the closed records whose write failed (the database away), as interrupted; those
// that fail again wait for the next call. Returns how many were settled.
int settleUnsavedActivities(const Context& ctx, Database& db);

// An unrevised text block whose text the answer repeats, taken out of a record for its save. Its
// text is not kept: the answer holds it, from `at`, with the blanks around it.
struct DroppedTextBlock {
  size_t index = 0;  // in the blocks before
  ActivityBlock block{};
  std::string lead{}, trail{};
  size_t at = 0, size = 0;
};

// Takes those blocks from `start` on out of `blocks`, in order.
[[nodiscard]] std::vector<DroppedTextBlock> dropRepeatedText(std::vector<ActivityBlock>& blocks,
                                                             std::string_view answer, size_t start);
// Puts them back as they were, their text read from the same answer.
void putBackText(std::vector<ActivityBlock>& blocks, std::vector<DroppedTextBlock> dropped, std::string_view answer);

}  // namespace kelto
