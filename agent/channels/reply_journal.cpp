// The pending_replies journal and its flusher.
#include "channels/reply_journal.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/tasks.hpp"
#include "base/text.hpp"
#include "channels/channel_services.hpp"
#include "channels/chat_send.hpp"
#include "channels/telegram_api.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"

namespace kelto {
namespace {

constexpr size_t kErrorKeep = 500;
constexpr std::string_view kReplyJournalTruncated = "...(truncated)";
constexpr std::chrono::seconds kMaxRetryDelay{300};
// Journal writes survive a killed process but are flushed with the next flushed commit: a flush
// per send and per delete would cost more than the send itself. A power cut may lose a row (the
// answer is in the conversation's history) or bring a sent one back (sent twice).
constexpr DBDurability kJournalDurability = DBDurability::kDeferred;

bool editMethod(std::string_view method) {
  return method == "editMessageText" || method == "editMessageMedia" || method == "editMessageCaption";
}

struct Pending {
  std::int64_t id = 0;
  std::string method;
  std::string payload;
  int attempts = 0;
};

// The message an edit payload changes, as text; empty when it names none.
std::string editedMessage(const nlohmann::json& payload) {
  if (!payload.is_object() || !payload.contains("chat_id") || !payload.contains("message_id")) return {};
  return dumpJSON(payload["chat_id"]) + "/" + dumpJSON(payload["message_id"]);
}

constexpr std::string_view kInsert =
    "INSERT INTO pending_replies (method, payload_json, next_retry_at) VALUES (?, ?, datetime('now', ?))";
constexpr std::string_view kDelete = "DELETE FROM pending_replies WHERE id = ?";

// One journal write: a new row (its id comes back in id) or the delete of row id.
struct JournalWrite {
  bool insert = false;
  std::string method;
  std::string encoded;
  std::string message;  // the edited message of an edit, else empty
  std::int64_t id = 0;
  // A failure until its commit returns: a write whose commit never ran is never reported saved.
  Status result = fail("journal write not made");
  bool done = false;
};

// The newest text of a message wins: older waiting edits of it are dropped.
Status dropOlderEdits(DBTx& tx, const Context& ctx, const std::string& message) {
  std::vector<std::int64_t> stale;
  {
    DBRows rows = TRY(tx.query(ctx,
                               "SELECT id, payload_json FROM pending_replies WHERE method IN "
                               "('editMessageText', 'editMessageMedia', 'editMessageCaption')"));
    while (rows.next()) {
      std::int64_t id = 0;
      std::string body;
      if (!rows.scan(id, body)) continue;
      auto old = parseJSON(body);
      if (old && editedMessage(*old) == message) stale.push_back(id);
    }
    TRY(rows.err());
  }
  for (std::int64_t id : stale) TRY(tx.exec(ctx, kDelete, dbArgs(id)));
  return {};
}

DBArgs insertArgs(const JournalWrite& w) {
  static const std::string hold = fmt::format("+{} seconds", kReplyInFlightHold.count());
  return dbArgs(w.method, w.encoded, hold);
}

// A write in a commit of its own.
Status writeAlone(Database& db, JournalWrite& w) {
  const Context ctx = Context::background();
  if (!w.insert) {
    TRY(db.exec(ctx, kDelete, dbArgs(w.id), kJournalDurability));
    return {};
  }
  // A send touches only its own row: one statement, no transaction.
  if (w.message.empty()) {
    w.id = TRY(db.exec(ctx, kInsert, insertArgs(w), kJournalDurability)).lastInsertID;
    return {};
  }
  DBTx tx = TRY(db.begin(ctx, {.durability = kJournalDurability}));
  TRY(dropOlderEdits(tx, ctx, w.message));
  w.id = TRY(tx.exec(ctx, kInsert, insertArgs(w))).lastInsertID;
  return tx.commit();
}

enum class Shared { kCommitted, kNotWritten, kCommitFailed };

// Several writes in one commit, in their order. kNotWritten: a statement failed and nothing was
// kept. kCommitFailed: the commit itself failed, which may have written them after all.
Shared writeTogether(Database& db, std::vector<JournalWrite*>& batch, Error& err) {
  const Context ctx = Context::background();
  auto statements = [&]() -> Result<DBTx> {
    DBTx tx = TRY(db.begin(ctx, {.durability = kJournalDurability}));
    for (JournalWrite* w : batch) {
      if (!w->insert) {
        TRY(tx.exec(ctx, kDelete, dbArgs(w->id)));
        continue;
      }
      if (!w->message.empty()) TRY(dropOlderEdits(tx, ctx, w->message));
      w->id = TRY(tx.exec(ctx, kInsert, insertArgs(*w))).lastInsertID;
    }
    return tx;
  };
  auto tx = statements();
  if (!tx) return Shared::kNotWritten;
  if (Status st = tx->commit(); !st) {
    err = st.error();
    return Shared::kCommitFailed;
  }
  return Shared::kCommitted;
}

// Journal writes of concurrent senders share commits. The database has one writer at a time, so
// sixteen senders would otherwise queue for it two commits each; here a sender that finds no
// commit under way writes everything waiting then (its own write among it) in one, and the
// others wait for that commit. Every caller returns only once its own write is committed, or
// with an error; alone it writes exactly as it would without the others.
class JournalWriter {
 public:
  Status write(JournalWrite& w) {
    std::unique_lock lk(mu_);
    waiting_.push_back(&w);
    cv_.wait(lk, [&] { return w.done || !busy_; });
    if (w.done) return w.result;
    busy_ = true;
    std::vector<JournalWrite*> batch = std::exchange(waiting_, {});
    lk.unlock();
    {
      // Also when the commit throws: the waiting writers get their verdicts (a failure unless
      // committed) instead of waiting for good.
      Finish finish{this, &batch};
      commit(batch);
    }
    return w.result;
  }

 private:
  struct Finish {
    JournalWriter* writer;
    std::vector<JournalWrite*>* batch;
    ~Finish() {
      std::lock_guard lk(writer->mu_);
      for (JournalWrite* b : *batch) b->done = true;
      writer->busy_ = false;
      writer->cv_.notify_all();
    }
  };

  static void commit(std::vector<JournalWrite*>& batch) {
    auto db = agentDB();
    if (!db) {
      for (JournalWrite* w : batch) w->result = fail("agent database not open");
      return;
    }
    if (batch.size() > 1) {
      Error err("");
      switch (writeTogether(*db, batch, err)) {
        case Shared::kCommitted:
          for (JournalWrite* w : batch) w->result = {};
          return;
        case Shared::kCommitFailed:
          // Not written again: a commit that failed late may have stored them, and a second row
          // of a send would send it twice.
          for (JournalWrite* w : batch) w->result = fail(err);
          return;
        case Shared::kNotWritten: break;
      }
    }
    // Alone, or one of the shared writes failed: each on its own, so each gets its own verdict.
    for (JournalWrite* w : batch) w->result = writeAlone(*db, *w);
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<JournalWrite*> waiting_;
  bool busy_ = false;
};

JournalWriter& journalWriter() {
  static JournalWriter writer;
  return writer;
}

void deleteRow(std::int64_t id) {
  JournalWrite w{.insert = false, .method = {}, .encoded = {}, .message = {}, .id = id};
  if (Status st = journalWriter().write(w); !st) KLOG("[resilience] DELETE pending_replies id={}: {}", id, st.error().text());
}

}  // namespace

std::chrono::seconds retryDelay(int attempts) {
  if (attempts < 0) attempts = 0;
  if (attempts >= 7) return kMaxRetryDelay;
  return std::min(kMaxRetryDelay, std::chrono::seconds(5LL << attempts));
}

std::string cutReplyError(std::string_view text) {
  if (text.size() <= kErrorKeep) return std::string(text);
  return std::string(cutBytes(text, kErrorKeep)) + std::string(kReplyJournalTruncated);
}

Result<std::int64_t> enqueueReply(std::string_view method, const nlohmann::json& payload) {
  std::string encoded = dumpJSON(payload);
  if (payload.is_discarded()) return fail("enqueueReply: marshal: not a JSON value");
  if (!agentDB()) return failWrap("enqueueReply: insert", Error("agent database not open"));
  JournalWrite w{.insert = true,
                 .method = std::string(method),
                 .encoded = std::move(encoded),
                 .message = editMethod(method) ? editedMessage(payload) : std::string(),
                 .id = 0};
  if (Status st = journalWriter().write(w); !st) return failWrap("enqueueReply: insert", st.error());
  return w.id;
}

void markReplyDelivered(std::int64_t id) { deleteRow(id); }

void markReplyFailed(std::int64_t id, int attempts, std::string_view error) {
  auto db = agentDB();
  if (!db) return;
  const std::string after = fmt::format("+{} seconds", retryDelay(attempts).count());
  auto r = db->exec(Context::background(),
                    "UPDATE pending_replies SET attempts = attempts + 1, last_error = ?, "
                    "next_retry_at = datetime('now', ?) WHERE id = ?",
                    dbArgs(cutReplyError(maskBotToken(error)), after, id), kJournalDurability);
  if (!r) KLOG("[resilience] UPDATE pending_replies id={}: {}", id, r.error().text());
}

void updateReplyPayload(std::int64_t id, const nlohmann::json& payload) {
  auto db = agentDB();
  if (!db) return;
  auto r = db->exec(Context::background(), "UPDATE pending_replies SET payload_json = ? WHERE id = ?",
                    dbArgs(dumpJSON(payload), id), kJournalDurability);
  if (!r) KLOG("[resilience] UPDATE pending_replies id={}: {}", id, r.error().text());
}

void drainOnce() {
  auto db = agentDB();
  if (!db) return;
  const Context ctx = Context::background();
  std::vector<Pending> due;
  {
    auto rows = db->query(ctx,
                          "SELECT id, method, payload_json, attempts FROM pending_replies "
                          "WHERE next_retry_at <= datetime('now') ORDER BY queued_at, id LIMIT ?",
                          dbArgs(kFlusherBatch));
    if (!rows) {
      KLOG("[resilience] flusher query: {}", rows.error().text());
      return;
    }
    while (rows->next()) {
      Pending p;
      if (rows->scan(p.id, p.method, p.payload, p.attempts)) due.push_back(std::move(p));
    }
    if (auto st = rows->err(); !st) KLOG("[resilience] flusher query: {}", st.error().text());
  }
  for (const Pending& p : due) {
    auto payload = parseJSON(p.payload);
    if (!payload) {
      KLOG("[resilience] flusher dropping corrupt row id={}: {}", p.id, payload.error().text());
      deleteRow(p.id);
      continue;
    }
    TelegramSend sent = tgSendWithPlainFallback(ctx, p.method, std::move(*payload), p.id);
    if (sent.body) {
      deleteRow(p.id);
      if (p.attempts > 0) KLOG("[resilience] flusher recovered id={} after {} attempts", p.id, p.attempts);
      continue;
    }
    const Error& err = sent.body.error();
    if (tgLastingRefusal(err)) {
      // Telegram will refuse this row every time (a deleted message, a chat the bot left).
      KLOG("[resilience] flusher dropping refused row id={}: {}", p.id, err.text());
      deleteRow(p.id);
      continue;
    }
    markReplyFailed(p.id, p.attempts, err.text());
    if (p.attempts % 5 == 0) KLOG("[resilience] flusher retry id={} attempt={}: {}", p.id, p.attempts, err.text());
  }
}

std::int64_t markTurnRunning(std::int64_t chatID, std::int64_t messageID) {
  auto db = agentDB();
  if (!db) return 0;
  auto r = db->exec(Context::background(), "INSERT INTO telegram_running_turns (chat_id, message_id) VALUES (?, ?)",
                    dbArgs(chatID, messageID), kJournalDurability);
  if (!r) {
    KLOG("[telegram] chat={}: running turn not recorded: {}", chatID, r.error().text());
    return 0;
  }
  return r->lastInsertID;
}

void markTurnEnded(std::int64_t id) {
  auto db = agentDB();
  if (!db || id <= 0) return;
  auto r = db->exec(Context::background(), "DELETE FROM telegram_running_turns WHERE id = ?", dbArgs(id),
                    kJournalDurability);
  if (!r) KLOG("[telegram] running turn id={} not cleared: {}", id, r.error().text());
}

Result<int> journalInterruptedTurns(
    const std::function<nlohmann::json(std::int64_t chatID, std::int64_t messageID)>& notice) {
  auto db = agentDB();
  if (!db) return fail("agent database not open");
  const Context ctx = Context::background();
  DBTx tx = TRY(db->begin(ctx));
  struct Cut {
    std::int64_t id, chat, message;
  };
  std::vector<Cut> cut;
  {
    DBRows rows = TRY(tx.query(ctx, "SELECT id, chat_id, message_id FROM telegram_running_turns ORDER BY id"));
    while (rows.next()) {
      Cut c{};
      TRY(rows.scan(c.id, c.chat, c.message));
      cut.push_back(c);
    }
    TRY(rows.err());
  }
  for (const Cut& c : cut) {
    // Due at once: no direct send of it is in flight.
    TRY(tx.exec(ctx, "INSERT INTO pending_replies (method, payload_json) VALUES ('sendMessage', ?)",
                dbArgs(dumpJSON(notice(c.chat, c.message)))));
    TRY(tx.exec(ctx, "DELETE FROM telegram_running_turns WHERE id = ?", dbArgs(c.id)));
  }
  TRY(tx.commit());
  return static_cast<int>(cut.size());
}

void StartPendingRepliesFlusher(TaskGroup& tasks) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  KLOG("[resilience] pending-replies flusher started");
  tasks.start("reply-flusher", [](const Context& ctx) {
    while (sleepFor(ctx, kFlusherInterval)) drainOnce();
  });
}

}  // namespace kelto
