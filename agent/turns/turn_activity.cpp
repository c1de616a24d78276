// The turn activity recorder and the reader's view of stored records.
#include "turns/turn_activity.hpp"

#include <algorithm>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/semantic_wake.hpp"
#include "core/session_write_gate.hpp"
#include "core/store.hpp"

namespace kelto {
namespace {

constexpr std::chrono::seconds kTextCheckpointInterval{1};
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

// The records are written after the turn may have been cancelled, so they never use its context.
Context writeContext() { return Context::background(); }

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
  lastSave_.reset();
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
  // Read back from its JSON, so a snapshot holds exactly what a reader of the stored form sees.
  auto copy = parseTurnActivity(encodeTurnActivity(data_));
  return copy ? std::move(*copy) : data_;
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
    blocks.back().calls.push_back({ev.toolID, ev.tool, "pending"});
    newText_ = true;
    changed = true;
  } else if (type == "tool_result") {
    for (ActivityBlock& b : blocks) {
      auto it = std::find_if(b.calls.begin(), b.calls.end(), [&](const ActivityCall& c) {
        return ev.toolID.empty() ? c.tool == ev.tool && c.status == "pending" : c.id == ev.toolID;
      });
      if (it != b.calls.end()) {
        it->status = resultStatus(ev.status);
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
    ev.activity = snapshotLocked();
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
  // Text alone is written at most once a second; the next urgent event, close or the answer
  // save writes the rest.
  if (urgent || !lastSave_ || clock_.now() - *lastSave_ >= kTextCheckpointInterval) checkpointLocked();
}

void TurnActivityRecorder::checkpointLocked() {
  if (anchor_ == 0) return;
  auto db = agentDB();
  if (!db) return;
  auto res = db->exec(writeContext(), "UPDATE conversations SET activity_json=? WHERE id=? AND session_key=?",
                      dbArgs(encodeTurnActivity(data_), anchor_, session_));
  reportError(res ? Status{} : Status(fail(res.error())));
  lastSave_ = clock_.now();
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
  checkpointLocked();
}

Status TurnActivityRecorder::saveAnswer(const std::string& answer, const std::string& streamed) {
  return saveAnswerWithCommit(answer, streamed, nullptr);
}

Status TurnActivityRecorder::saveAnswerWithCommit(const std::string& answer, const std::string& streamed,
                                                  const AnswerCommitWork& work) {
  std::lock_guard lk(mu_);
  const TurnActivity before = data_;
  // Held across the checks and the writes, so the conversation cannot be removed in between.
  auto gate = sessionWriteGate().read();
  auto db = agentDB();
  if (!db || conversationRemovedByRetention(session_)) return fail("conversation storage unavailable");

  settle(data_, "finished");
  std::string finalText = answer;
  if (size_t at; !draftIncluded_.empty() && (at = answer.find(draftIncluded_)) != std::string::npos) {
    // The draft is already visible in the text blocks.
    std::string rest = answer;
    rest.erase(at, draftIncluded_.size());
    finalText = std::string(trimSpace(rest));
  } else if (!streamed.empty()) {
    data_.blocks = activityWithoutAnswer(data_.blocks, streamed, responseStart_);
  }
  data_.finalText = std::move(finalText);
  data_.placement = "answer";

  auto store = [&]() -> Status {
    const Context ctx = writeContext();
    DBTx tx = TRY(db->begin(ctx));
    auto inserted =
        TRY(tx.exec(ctx, "INSERT INTO conversations(session_key,role,content) VALUES(?,'assistant',?)",
                    dbArgs(session_, answer)));
    data_.messageID = inserted.lastInsertID;
    TRY(tx.exec(ctx, "UPDATE conversations SET activity_json=? WHERE id=?",
                dbArgs(encodeTurnActivity(data_), data_.messageID)));
    TRY(tx.exec(ctx, "UPDATE conversations SET activity_json='' WHERE id=? AND session_key=?",
                dbArgs(anchor_, session_)));
    if (work) TRY(work(tx, data_.messageID));
    return tx.commit();
  };
  if (Status st = store(); !st) {
    // The transaction rolled back with the DBTx; the record stays after its anchor.
    data_ = before;
    return st;
  }
  if (semanticIndexOn()) semanticIndexWake().notify();
  return {};
}

std::string TurnActivityRecorder::outcome(const std::string& answer, const std::string& streamed) {
  Status st = saveAnswer(answer, streamed);
  if (st) return answer;
  KLOG("[chat-activity] answer save failed session={}: {}", session_, st.error());
  return answer + "\n\n" + std::string(kSaveWarning);
}

std::vector<ActivityBlock> activityWithoutAnswer(const std::vector<ActivityBlock>& blocks,
                                                 std::string_view answer, size_t start) {
  std::vector<ActivityBlock> out;
  out.reserve(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    const ActivityBlock& b = blocks[i];
    const std::string_view text = trimSpace(b.text);
    const bool repeated = i >= start && b.kind == "text" && !b.superseded && !text.empty() &&
                          answer.find(text) != std::string_view::npos;
    if (!repeated) out.push_back(b);
  }
  return out;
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

std::optional<TurnActivity> decodeTurnActivity(std::string_view stored, bool interrupted) {
  if (stored.empty()) return std::nullopt;
  auto a = parseTurnActivity(stored);
  if (!a || (a->blocks.empty() && !a->modelFailure)) return std::nullopt;
  if (a->state == "running") settle(*a, interrupted ? "interrupted" : "saved");
  return std::move(*a);
}

}  // namespace kelto
