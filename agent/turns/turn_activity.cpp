// The turn activity recorder and the reader's view of stored records.
#include "turns/turn_activity.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <utility>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/activity_stamps.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/semantic_wake.hpp"
#include "core/session_write_gate.hpp"
#include "core/store.hpp"
#include "turns/execution_history.hpp"
#include "turns/turn_outcome.hpp"

namespace kelto {
namespace {

constexpr std::chrono::seconds kTextCheckpointInterval{1};
constexpr std::size_t kCheckpointBytesPerSecond = 1024 * 1024;
constexpr std::size_t kTextCheckpointLimit = 8 * 1024 * 1024;
constexpr std::string_view kSaveWarning =
    "Conversation could not be saved; this response may be missing after a reload.";

// A running record ends; calls that never reported an outcome have an unknown one.
void settle(TurnActivity& a, std::string_view endState) {
  if (a.state == "running") a.state = endState;
  for (ActivityBlock& b : a.blocks) {
    for (ActivityCall& c : b.calls) {
      if (c.status == "pending") c.status = "unknown";
    }
  }
}

std::string_view resultStatus(std::string_view status) {
  if (status == "failed" || status == "blocked" || status == "canceled" || status == "succeeded")
    return status;
  return "unknown";
}

// What a call keeps of its input and its result for the page: enough to recognise it, small
// enough that a turn of many calls keeps its checkpoints small.
constexpr std::size_t kCallInputChars = 300;
constexpr std::size_t kCallOutputChars = 600;

// The result as the model saw it, less the execution lines the turn loop puts before it; a
// shell result's closing "[exit: N]" line becomes the exit status.
void fillCallResult(ActivityCall& call, std::string_view content) {
  for (std::string_view head : {"[tool-execution ", "[execution_id="}) {
    if (!content.starts_with(head)) continue;
    const std::size_t eol = content.find('\n');
    content = eol == std::string_view::npos ? std::string_view() : content.substr(eol + 1);
  }
  std::string_view body = trimSpace(content);
  if (const std::size_t at = body.rfind("[exit: "); at != std::string_view::npos && body.ends_with(']')) {
    int code = 0;
    const std::string_view digits = body.substr(at + 7, body.size() - at - 8);
    const auto [end, err] = std::from_chars(digits.data(), digits.data() + digits.size(), code);
    if (err == std::errc() && end == digits.data() + digits.size() && (at == 0 || body[at - 1] == '\n')) {
      call.exitCode = code;
      body = trimSpace(body.substr(0, at));
    }
  }
  // Redacted within a window twice the kept length, so a large result is never scanned whole.
  call.output = cutChars(redactExecutionText(truncateRunes(body, 2 * kCallOutputChars)), kCallOutputChars);
  if (runeCount(body) > kCallOutputChars && !call.output.ends_with("…")) call.output += "…";
}

// The records are written after the turn may have been cancelled, so they never use its context.
Context writeContext() { return Context::background(); }

struct UnsettledRecord {
  std::string session;
  std::int64_t anchor = 0;
  std::string record;
};

// Closed records whose write failed, as it does while the database server is away: the anchor
// row still reads running, and no turn is left to end it.
struct UnsettledRecords {
  std::mutex mu;
  std::vector<UnsettledRecord> list;
};

UnsettledRecords& unsettledRecords() {
  static auto* u = new UnsettledRecords();
  return *u;
}

constexpr std::size_t kUnsettledLimit = 1024;  // beyond it the start-up repair settles them

}  // namespace

TurnActivityRecorder::TurnActivityRecorder(std::string session, std::int64_t anchor, const Clock& clock)
    : clock_(clock), session_(std::move(session)) {
  resetLocked(anchor);
}

std::shared_ptr<TurnActivityRecorder> newTurnActivity(std::string session, std::int64_t anchor,
                                                      const Clock& clock) {
  return std::make_shared<TurnActivityRecorder>(std::move(session), anchor, clock);
}

void TurnActivityRecorder::resetLocked(std::int64_t anchor) {
  anchor_ = anchor;
  data_ = TurnActivity{.id = std::to_string(anchor), .state = "running", .placement = "after"};
  newText_ = true;
  draftIncluded_.clear();
  callStarts_.clear();
  lastSave_.reset();
  lastSaveBytes_ = 0;
  textBytes_ = 0;
  responseStart_ = 0;
}

void TurnActivityRecorder::reset(std::int64_t anchor) {
  std::lock_guard lk(mu_);
  resetLocked(anchor);
}

void TurnActivityRecorder::nextCLIResponse() {
  std::lock_guard lk(mu_);
  resetLocked(0);
  data_.id = "cli-" + uuidV4();
}

void TurnActivityRecorder::bindCLIInput(std::int64_t messageID) {
  std::lock_guard lk(mu_);
  if (anchor_ != 0) return;
  anchor_ = messageID;
  checkpointLocked();
}

void TurnActivityRecorder::includeDraft(std::string text) {
  std::lock_guard lk(mu_);
  draftIncluded_ = std::move(text);
}

void TurnActivityRecorder::modelFailure() {
  std::lock_guard lk(mu_);
  data_.modelFailure = true;
}

TurnActivity TurnActivityRecorder::snapshot() {
  std::lock_guard lk(mu_);
  return snapshotLocked();
}

TurnActivity TurnActivityRecorder::snapshotLocked() const {
  // As read back from its JSON, so a snapshot holds exactly what a reader of the stored form
  // sees, without the detour through a text as large as the record.
  TurnActivity copy = data_;
  // Only the done event carries the answer a final text kept in it stands for.
  copy.finalTextInContent = false;
  normalizeAsDecoded(copy);
  return copy;
}

void TurnActivityRecorder::observe(SSEEvent& ev) {
  std::lock_guard lk(mu_);
  if (ev.legacyOnly || (anchor_ == 0 && data_.id == "0")) return;
  auto& blocks = data_.blocks;
  bool changed = false;
  bool urgent = true;
  const std::string& type = ev.type;
  if (type == "chunk") {
    if (ev.content.empty()) return;
    if (newText_ || blocks.empty() || blocks.back().kind != "text") blocks.push_back({.kind = "text"});
    blocks.back().text += ev.content;
    textBytes_ += ev.content.size();
    newText_ = false;
    changed = true;
    urgent = false;
  } else if (type == "activity") {
    newText_ = true;
    responseStart_ = blocks.size();
    ev.activity = snapshotLocked();
    changed = !blocks.empty();
  } else if (type == "tool_use") {
    if (!ev.toolID.empty()) {
      for (const ActivityBlock& b : blocks) {
        for (const ActivityCall& c : b.calls) {
          if (c.id == ev.toolID) return;
        }
      }
    }
    if (blocks.empty() || blocks.back().kind != "tools") blocks.push_back({.kind = "tools"});
    blocks.back().calls.push_back({.id = ev.toolID, .tool = ev.tool, .status = "pending",
                                   .input = cutChars(redactExecutionText(ev.content), kCallInputChars)});
    if (!ev.toolID.empty()) callStarts_[ev.toolID] = clock_.now();
    newText_ = true;
    changed = true;
  } else if (type == "tool_result") {
    for (ActivityBlock& b : blocks) {
      auto it = std::find_if(b.calls.begin(), b.calls.end(), [&](const ActivityCall& c) {
        return ev.toolID.empty() ? c.tool == ev.tool && c.status == "pending" : c.id == ev.toolID;
      });
      if (it != b.calls.end()) {
        it->status = resultStatus(ev.status);
        fillCallResult(*it, ev.content);
        if (auto start = callStarts_.find(it->id); start != callStarts_.end()) {
          it->durationMs =
              std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - start->second).count();
          callStarts_.erase(start);
        }
        changed = true;
        break;
      }
    }
  } else if (type == "inject" && ev.status == "cli") {
    // The CLI goes on in the same record.
    ev.activity = snapshotLocked();
    return;
  } else if (type == "done" || type == "inject" || type == "cli_response") {
    settle(data_, "finished");
    if (type == "done" && data_.placement == "after" && !ev.content.empty()) data_.finalText = ev.content;
    if (type == "done" && data_.placement == "answer" && (data_.finalText || data_.finalTextInContent)) {
      // The stored record's final text is written and never read here again. The done event
      // that carries the answer takes it as its content, so the record holds no copy of it;
      // another text moves to the event instead of being copied.
      if (data_.finalText && *data_.finalText == ev.content) {
        data_.finalText.reset();
        data_.finalTextInContent = true;
      }
      std::optional<std::string> text = std::exchange(data_.finalText, std::nullopt);
      TurnActivity snap = data_;
      snap.finalText = std::move(text);
      normalizeAsDecoded(snap);
      ev.activity = std::move(snap);
    } else {
      ev.activity = snapshotLocked();
    }
    changed = data_.placement == "after";
  } else if (type == "answer_revision") {
    for (ActivityBlock& b : blocks) {
      if (b.kind == "text") b.superseded = true;
    }
    newText_ = true;
    changed = true;
  } else if (type == "model_retry_revision") {
    for (size_t i = std::min(responseStart_, blocks.size()); i < blocks.size(); ++i) {
      if (blocks[i].kind == "text") blocks[i].superseded = true;
    }
    newText_ = true;
    responseStart_ = blocks.size();
    ev.activity = snapshotLocked();
    changed = true;
  } else {
    return;
  }
  if (!changed) return;
  if (urgent) {
    checkpointLocked();
    return;
  }
  // Text alone is written at most once a second, a long text less often (about 1 MiB of it a
  // second), and a text past kTextCheckpointLimit not at all: rewriting a long answer whole
  // while it streams would cost twice its size each time. The next urgent event, close or the
  // answer save writes the rest.
  if (textBytes_ > kTextCheckpointLimit) return;
  if (!lastSave_ || clock_.now() - *lastSave_ >= textCheckpointInterval()) checkpointLocked();
}

std::chrono::nanoseconds TurnActivityRecorder::textCheckpointInterval() const {
  const auto bySize = std::chrono::duration<double>(static_cast<double>(lastSaveBytes_) /
                                                    static_cast<double>(kCheckpointBytesPerSecond));
  return std::max<std::chrono::nanoseconds>(kTextCheckpointInterval,
                                            std::chrono::duration_cast<std::chrono::nanoseconds>(bySize));
}

bool TurnActivityRecorder::checkpointLocked() {
  if (anchor_ == 0) return true;
  auto db = agentDB();
  if (!db) return true;
  std::string record = encodeTurnActivity(data_);
  lastSaveBytes_ = textBytes_;
  // A running copy: the answer's commit flushes it to disk with its own.
  auto res = db->exec(writeContext(), "UPDATE conversations SET activity_json=? WHERE id=? AND session_key=?",
                      dbArgs(std::move(record), anchor_, session_), DBDurability::kDeferred);
  reportError(res ? Status{} : Status(fail(res.error())));
  lastSave_ = clock_.now();
  return res.has_value();
}

void TurnActivityRecorder::reportError(const Status& st) {
  if (!st && !writeFailed_) {
    KLOG("[chat-activity] session={}: could not save public activity: {}", session_, st.error());
  }
  writeFailed_ = !st;
}

void TurnActivityRecorder::close() {
  std::lock_guard lk(mu_);
  if (data_.placement != "after" || data_.blocks.empty()) return;
  settle(data_, "interrupted");
  if (checkpointLocked()) return;
  auto& u = unsettledRecords();
  std::lock_guard ulk(u.mu);
  if (u.list.size() < kUnsettledLimit) u.list.push_back({session_, anchor_, encodeTurnActivity(data_)});
}

Status TurnActivityRecorder::saveAnswer(std::string answer, std::string_view streamed) {
  return saveKeeping(answer, streamed, nullptr, AnswerBack::kNo);
}

Status TurnActivityRecorder::saveAnswerWithCommit(std::string answer, std::string_view streamed,
                                                  const AnswerCommitWork& work) {
  return saveKeeping(answer, streamed, work, AnswerBack::kNo);
}

Status TurnActivityRecorder::saveKeeping(std::string& answer, std::optional<std::string_view> streamed,
                                         const AnswerCommitWork& work, AnswerBack back) {
  std::lock_guard lk(mu_);
  // Held across the checks and the writes, so the conversation cannot be removed in between.
  auto gate = sessionWriteGate().read();
  auto db = agentDB();
  if (!db || conversationRemovedByRetention(session_)) return fail("conversation storage unavailable");

  // What the save changes, to put back when it fails. The blocks are moved, not copied: their
  // text may be as large as the answer.
  const std::string stateBefore = data_.state;
  const std::string placementBefore = data_.placement;
  const std::int64_t messageBefore = data_.messageID;
  std::optional<std::string> finalBefore = std::move(data_.finalText);
  const bool inContentBefore = std::exchange(data_.finalTextInContent, false);
  std::vector<std::pair<std::size_t, std::size_t>> wasPending;
  for (std::size_t b = 0; b < data_.blocks.size(); ++b) {
    for (std::size_t c = 0; c < data_.blocks[b].calls.size(); ++c) {
      if (data_.blocks[b].calls[c].status == "pending") wasPending.emplace_back(b, c);
    }
  }
  std::vector<DroppedTextBlock> dropped;

  settle(data_, "finished");
  // The final text is the answer itself unless a draft is cut from it; then the answer's buffer
  // is lent to the record while the row is written, so one copy serves both.
  bool lent = false;
  if (size_t at; !draftIncluded_.empty() && (at = answer.find(draftIncluded_)) != std::string::npos) {
    // The draft is already visible in the text blocks.
    const std::string_view whole(answer);
    std::string rest;
    rest.reserve(answer.size() - draftIncluded_.size());
    rest.append(whole.substr(0, at)).append(whole.substr(at + draftIncluded_.size()));
    if (const std::string_view trimmed = trimSpace(rest); trimmed.empty()) {
      rest.clear();
    } else {
      const std::size_t from = static_cast<std::size_t>(trimmed.data() - rest.data());
      rest.erase(from + trimmed.size());
      rest.erase(0, from);
    }
    data_.finalText = std::move(rest);
  } else {
    const std::string_view text = streamed ? *streamed : std::string_view(answer);
    if (!text.empty()) dropped = dropRepeatedText(data_.blocks, text, responseStart_);
    data_.finalText = std::move(answer);
    lent = true;
  }
  data_.placement = "answer";
  auto giveBack = [&] {
    if (lent) answer = std::move(*data_.finalText);
  };
  auto restore = [&] {
    giveBack();
    if (!dropped.empty()) putBackText(data_.blocks, std::move(dropped), streamed ? *streamed : std::string_view(answer));
    for (auto [b, c] : wasPending) data_.blocks[b].calls[c].status = "pending";
    data_.state = stateBefore;
    data_.placement = placementBefore;
    data_.finalText = std::move(finalBefore);
    data_.finalTextInContent = inContentBefore;
    data_.messageID = messageBefore;
  };

  // The conversation's last activity, which the turn's end stamps, goes with the answer: a stamp
  // due in this second then needs no write of its own. The second is read before the write.
  const std::int64_t second = activityStampSecond();
  bool stamped = false;
  auto store = [&]() -> Status {
    const Context ctx = writeContext();
    DBTx tx = TRY(db->begin(ctx));
    // The row is made empty and written whole once its id, which the record names, is known: an
    // update of a written row would read it back first.
    auto inserted = TRY(
        tx.exec(ctx, "INSERT INTO conversations(session_key,role,content) VALUES(?,'assistant','')", dbArgs(session_)));
    data_.messageID = inserted.lastInsertID;
    // A final text that is the row's content is not stored twice: the record says so instead,
    // and readers take it from the content. Only a valid text, which reads back unchanged.
    std::string record;
    if (lent && validUTF8(*data_.finalText)) {
      std::optional<std::string> text = std::exchange(data_.finalText, std::nullopt);
      data_.finalTextInContent = true;
      record = encodeTurnActivity(data_);
      data_.finalTextInContent = false;
      data_.finalText = std::move(text);
    } else {
      record = encodeTurnActivity(data_);
    }
    DBArgs args = dbArgs(std::string(), std::move(record), data_.messageID);
    // The content travels in the arguments and comes back after the statement, so it is not
    // copied for it.
    std::string& content = std::get<std::string>(args[0]);
    if (lent) {
      content = std::move(*data_.finalText);
    } else {
      content = std::move(answer);
    }
    auto written = tx.exec(ctx, "UPDATE conversations SET content=?, activity_json=? WHERE id=?", args);
    if (lent) {
      data_.finalText = std::move(content);
    } else {
      answer = std::move(content);
    }
    if (!written) return fail(written.error());
    TRY(tx.exec(ctx, "UPDATE conversations SET activity_json='' WHERE id=? AND session_key=?",
                dbArgs(anchor_, session_)));
    if (activityStampedWithAnswers(db) && activityStampDue(db, second, session_)) {
      stamped = TRY(tx.exec(ctx, kActivityStampStatement, dbArgs(session_))).rowsAffected > 0;
    }
    if (work) TRY(work(tx, data_.messageID));
    return tx.commit();
  };
  if (Status st = store(); !st) {
    // The transaction rolled back with the DBTx; the record stays after its anchor.
    restore();
    return st;
  }
  if (stamped) noteActivityStamped(db, second, session_);
  // An answer given back goes on into the done event, which lends it to the record as its final
  // text; otherwise the record keeps the answer.
  if (lent && back == AnswerBack::kYes) {
    answer = std::move(*data_.finalText);
    data_.finalText.reset();
    data_.finalTextInContent = true;
  }
  if (semanticIndexOn()) semanticIndexWake().notify();
  return {};
}

std::string TurnActivityRecorder::outcome(std::string answer, std::string_view streamed,
                                          const AnswerCommitWork& work) {
  return outcomeKeeping(std::move(answer), streamed, work);
}

std::string TurnActivityRecorder::outcomeOfStreamed(std::string answer, const AnswerCommitWork& work) {
  return outcomeKeeping(std::move(answer), std::nullopt, work);
}

std::string TurnActivityRecorder::outcomeKeeping(std::string answer, std::optional<std::string_view> streamed,
                                                 const AnswerCommitWork& work) {
  Status st = saveKeeping(answer, streamed, work, AnswerBack::kYes);
  if (st) return answer;
  KLOG("[chat-activity] answer save failed session={}: {}", session_, st.error());
  return answer + "\n\n" + std::string(kSaveWarning);
}

std::vector<DroppedTextBlock> dropRepeatedText(std::vector<ActivityBlock>& blocks, std::string_view answer,
                                               size_t start) {
  std::vector<DroppedTextBlock> dropped;
  std::vector<ActivityBlock> kept;
  kept.reserve(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    ActivityBlock& b = blocks[i];
    const std::string_view text = trimSpace(b.text);
    const size_t at = i >= start && b.kind == "text" && !b.superseded && !text.empty() ? answer.find(text)
                                                                                        : std::string_view::npos;
    if (at == std::string_view::npos) {
      kept.push_back(std::move(b));
      continue;
    }
    const size_t lead = static_cast<size_t>(text.data() - b.text.data());
    DroppedTextBlock d{.index = i,
                       .lead = b.text.substr(0, lead),
                       .trail = b.text.substr(lead + text.size()),
                       .at = at,
                       .size = text.size()};
    b.text.clear();
    b.text.shrink_to_fit();
    d.block = std::move(b);
    dropped.push_back(std::move(d));
  }
  blocks = std::move(kept);
  return dropped;
}

void putBackText(std::vector<ActivityBlock>& blocks, std::vector<DroppedTextBlock> dropped, std::string_view answer) {
  for (DroppedTextBlock& d : dropped) {
    d.block.text = std::move(d.lead);
    d.block.text.append(answer.substr(d.at, d.size)).append(d.trail);
    blocks.insert(blocks.begin() + static_cast<std::ptrdiff_t>(std::min(d.index, blocks.size())), std::move(d.block));
  }
}

int settleUnsavedActivities(const Context& ctx, Database& db) {
  std::vector<UnsettledRecord> todo;
  {
    auto& u = unsettledRecords();
    std::lock_guard lk(u.mu);
    todo.swap(u.list);
  }
  int settled = 0;
  std::vector<UnsettledRecord> left;
  for (UnsettledRecord& r : todo) {
    // Only over a running copy: a save whose commit went through before its answer was lost
    // has already moved the record.
    auto res = db.exec(ctx,
                       "UPDATE conversations SET activity_json=? WHERE id=? AND session_key=? AND activity_json LIKE ?",
                       dbArgs(r.record, r.anchor, r.session, std::string(R"(%"state":"running"%)")));
    if (!res) {
      left.push_back(std::move(r));
      continue;
    }
    settled += static_cast<int>(res->rowsAffected);
  }
  if (!left.empty()) {
    auto& u = unsettledRecords();
    std::lock_guard lk(u.mu);
    for (UnsettledRecord& r : left) {
      if (u.list.size() < kUnsettledLimit) u.list.push_back(std::move(r));
    }
  }
  if (settled > 0) KLOG("[chat-activity] {} record(s) settled as interrupted after a failed write", settled);
  return settled;
}

Result<int> finishInterruptedActivities(const Context& ctx, Database& db) {
  int finished = 0;
  // Archived rows too: a conversation cleared while its turn ran keeps that turn's record there.
  for (std::string_view table : {"conversations", "conversations_deleted"}) {
    std::vector<std::pair<std::int64_t, std::string>> running;
    {
      // A quote inside a JSON text is escaped, so only a record's own state matches.
      DBRows rows = TRY(db.query(ctx,
                                 "SELECT id, activity_json FROM " + std::string(table) +
                                     " WHERE activity_json LIKE ?",
                                 dbArgs(std::string(R"(%"state":"running"%)"))));
      while (rows.next()) {
        std::int64_t id = 0;
        std::string stored;
        TRY(rows.scan(id, stored));
        running.emplace_back(id, std::move(stored));
      }
      TRY(rows.err());
    }
    for (auto& [id, stored] : running) {
      auto a = parseTurnActivity(stored);
      if (!a || a->state != "running") continue;
      settle(*a, "interrupted");
      auto res = TRY(db.exec(ctx, "UPDATE " + std::string(table) + " SET activity_json=? WHERE id=? AND activity_json=?",
                             dbArgs(encodeTurnActivity(*a), id, stored)));
      finished += static_cast<int>(res.rowsAffected);
    }
  }
  return finished;
}

std::optional<TurnActivity> decodeTurnActivity(std::string_view stored, bool interrupted,
                                               std::string_view content) {
  if (stored.empty()) return std::nullopt;
  auto a = parseTurnActivity(stored);
  if (!a || (a->blocks.empty() && !a->modelFailure)) return std::nullopt;
  if (a->finalTextInContent) {
    a->finalText = std::string(content);
    a->finalTextInContent = false;
    normalizeAsDecoded(*a);
  }
  if (a->state == "running") settle(*a, interrupted ? "interrupted" : "saved");
  return std::move(*a);
}

}  // namespace kelto
