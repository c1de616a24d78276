// The pending_replies journal and its flusher.
#include "channels/reply_journal.hpp"

#include <algorithm>
#include <atomic>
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
constexpr std::string_view kTruncated = "...(truncated)";
constexpr std::chrono::seconds kMaxRetryDelay{300};
// Journal writes survive a killed process but are flushed with the next flushed commit: a flush
// per send and per delete would cost more than the send itself. A power cut may lose a row (the
// answer is in the conversation's history) or bring a sent one back (sent twice).
constexpr DBDurability kJournalDurability = DBDurability::kDeferred;

bool editMethod(std::string_view method) {
  return method == "editMessageText" || method == "editMessageMedia" || method == "editMessageCaption";
}

Result<std::shared_ptr<Database>> journalDB() {
  auto db = agentDB();
  if (!db) return fail("agent database not open");
  return db;
}

struct Pending {
  std::int64_t id = 0;
  std::string method;
  std::string payload;
  int attempts = 0;
};

void deleteRow(std::int64_t id) {
  auto db = agentDB();
  if (!db) return;
  if (auto r = db->exec(Context::background(), "DELETE FROM pending_replies WHERE id = ?", dbArgs(id),
                        kJournalDurability);
      !r)
    KLOG("[resilience] DELETE pending_replies id={}: {}", id, r.error().text());
}

// The message an edit payload changes, as text; empty when it names none.
std::string editedMessage(const nlohmann::json& payload) {
  if (!payload.is_object() || !payload.contains("chat_id") || !payload.contains("message_id")) return {};
  return dumpJSON(payload["chat_id"]) + "/" + dumpJSON(payload["message_id"]);
}

}  // namespace

std::chrono::seconds retryDelay(int attempts) {
  if (attempts < 0) attempts = 0;
  if (attempts >= 7) return kMaxRetryDelay;
  return std::min(kMaxRetryDelay, std::chrono::seconds(5LL << attempts));
}

std::string cutReplyError(std::string_view text) {
  if (text.size() <= kErrorKeep) return std::string(text);
  return std::string(cutBytes(text, kErrorKeep)) + std::string(kTruncated);
}

Result<std::int64_t> enqueueReply(std::string_view method, const nlohmann::json& payload) {
  const std::string encoded = dumpJSON(payload);
  if (payload.is_discarded()) return fail("enqueueReply: marshal: not a JSON value");
  auto db = journalDB();
  if (!db) return failWrap("enqueueReply: insert", db.error());
  const Context ctx = Context::background();
  const std::string hold = fmt::format("+{} seconds", kReplyInFlightHold.count());
  const std::string message = editMethod(method) ? editedMessage(payload) : std::string();
  auto write = [&]() -> Result<std::int64_t> {
    static constexpr std::string_view kInsert =
        "INSERT INTO pending_replies (method, payload_json, next_retry_at) VALUES (?, ?, datetime('now', ?))";
    const DBArgs args = dbArgs(std::string(method), encoded, hold);
    // A send touches only its own row: one statement, no transaction.
    if (message.empty()) return TRY((*db)->exec(ctx, kInsert, args, kJournalDurability)).lastInsertID;
    DBTx tx = TRY((*db)->begin(ctx, {.durability = kJournalDurability}));
    // The newest text of a message wins: older waiting edits of it are dropped.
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
    for (std::int64_t id : stale) TRY(tx.exec(ctx, "DELETE FROM pending_replies WHERE id = ?", dbArgs(id)));
    auto ins = TRY(tx.exec(ctx, kInsert, args));
    TRY(tx.commit());
    return ins.lastInsertID;
  };
  auto id = write();
  if (!id) return failWrap("enqueueReply: insert", id.error());
  return id;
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

void StartPendingRepliesFlusher(TaskGroup& tasks) {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  KLOG("[resilience] pending-replies flusher started");
  tasks.start("reply-flusher", [](const Context& ctx) {
    while (sleepFor(ctx, kFlusherInterval)) drainOnce();
  });
}

}  // namespace kelto
