// The durable message queue: its rows, the listing, claim and consume, pause, clear and the
// repair at start-up.
#include "turns/message_queue.hpp"

#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/json_response.hpp"
#include "core/semantic_wake.hpp"
#include "core/session_write_gate.hpp"
#include "core/store.hpp"
#include "session/session_prefs.hpp"
#include "subagents/subagent_services.hpp"
#include "turns/internal/queue_store.hpp"

namespace kelto {
namespace {

// Keeps each conversation's waiting messages in the database and moves them through their states.
// Enqueue adds a pending row, a claim reserves it, and consume copies it into the conversation and
// marks it delivered in the same transaction. A second table holds one row per conversation with
// its pause flags and inflight mark, which claim and consume respect. Changes that belong together
// share a transaction, so a failure between them leaves the earlier state. Other modules join in
// through a replaceable set of hooks, some of which run inside these transactions.
struct MessageQueueHookSlot {
  std::mutex mu;
  std::shared_ptr<const MessageQueueHooks> hooks = std::make_shared<MessageQueueHooks>();
};

// Allocated once and never destroyed, so the hooks stay reachable even while other static objects
// are being torn down.
MessageQueueHookSlot& messageQueueHookSlot() {
  static MessageQueueHookSlot* slot = new MessageQueueHookSlot();
  return *slot;
}

constexpr std::string_view kSessionMessagePrefix = "session-message:";

// No images become an empty string rather than "[]"; the listing query counts an empty column as
// zero images.
std::string imagesText(const ImageAttachments& images) {
  return images.empty() ? std::string() : dumpJSON(toJSON(images));
}

// The session-meta lock, held for the whole operation on a message between conversations.
std::unique_lock<std::mutex> sessionMetaLockFor(const std::string& id) {
  // A default-constructed lock owns no mutex, so ordinary messages pass without waiting.
  if (!isSessionMessageID(id)) return {};
  return std::unique_lock(sessionMetaLock());
}

Status execTx(const Context& ctx, DBTx& tx, std::string_view sql, const DBArgs& args) {
  TRY(tx.exec(ctx, sql, args));
  return {};
}

}  // namespace

// Hands out a shared snapshot: a caller keeps its set alive and unchanged even if
// setMessageQueueHooks swaps in another meanwhile. The slot's mutex is not held while hooks run.
std::shared_ptr<const MessageQueueHooks> messageQueueHooks() {
  auto& slot = messageQueueHookSlot();
  std::lock_guard lk(slot.mu);
  return slot.hooks;
}

void setMessageQueueHooks(MessageQueueHooks hooks) {
  auto& slot = messageQueueHookSlot();
  std::lock_guard lk(slot.mu);
  slot.hooks = std::make_shared<const MessageQueueHooks>(std::move(hooks));
}

// The prefix is itself 16 characters long, so the bare prefix already counts as such an id.
bool isSessionMessageID(const std::string& id) {
  return id.size() >= 16 && id.starts_with(kSessionMessagePrefix);
}

const Error& errQueuePaused() {
  static const Error* e = new Error("Queue paused; resume it to send waiting messages");
  return *e;
}

const Error& errQueueNotPending() {
  static const Error* e = new Error("queued message is no longer pending");
  return *e;
}

const Error& errConversationMessageCancelled() {
  static const Error* e = new Error("conversation message cancelled");
  return *e;
}

nlohmann::ordered_json toJSON(const QueuedMessage& m) {
  nlohmann::ordered_json j;
  if (m.sessionMessage) j["session_message"] = *m.sessionMessage;
  j["id"] = m.id;
  j["text"] = m.text;
  if (!m.imageURLs.empty()) j["image_urls"] = m.imageURLs;
  if (!m.imageURL.empty()) j["image_url"] = m.imageURL;
  j["mode"] = m.mode;
  j["state"] = m.state;
  j["held"] = m.held;
  j["created_at"] = m.created;
  return j;
}

// The limit is on bytes before trimming, so long whitespace counts. Blank text is accepted when at
// least one image comes with it.
Status validateQueueInput(std::string_view text, const ImageAttachments& images) {
  if (text.size() > kQueueBodyLimit) return fail("message is too large");
  if (trimSpace(text).empty() && images.empty()) return fail("message is required");
  return validate(images);
}

// Adds the row inside the caller's transaction and leaves the commit to the caller. It does not
// refuse reserved conversation-message ids; enqueueMessageOnce does that.
Status enqueueMessageTx(const Context& ctx, DBTx& tx, const std::string& session, const std::string& id,
                        const std::string& text, const ImageAttachments& images, const std::string& mode,
                        const std::string& origin) {
  TRY(validateQueueInput(text, images));
  // A write first, so the transaction holds the write lock before it reads.
  TRY(execTx(ctx, tx,
             "INSERT INTO chat_queue_state (session_key) VALUES (?) "
             "ON CONFLICT(session_key) DO UPDATE SET inflight=chat_queue_state.inflight",
             dbArgs(session)));
  std::string owner;
  if (auto found =
          tx.queryRow(ctx, "SELECT session_key FROM chat_message_queue WHERE id=?", dbArgs(id), owner);
      found) {
    // The lookup ignores the state, so an id already queued or even delivered here succeeds
    // without a second row. That makes repeating an enqueue harmless; the first text stays even if
    // the new one differs.
    if (owner == session) return {};
    return fail("queue identifier belongs to another conversation");
  } else if (!errorIs(found.error(), errNoRows())) {
    return found;
  }
  // Delivered rows stay in the table but do not use up the limit; claimed, dispatching and
  // uncertain ones do.
  std::int64_t waiting = 0;
  TRY(tx.queryRow(ctx, "SELECT COUNT(*) FROM chat_message_queue WHERE session_key=? AND state<>'delivered'",
                  dbArgs(session), waiting));
  if (waiting >= kQueueRowLimit) return fail("queue is full (50 messages)");
  // An empty origin is stored as NULL, which the readers turn back into an empty string.
  TRY(execTx(ctx, tx,
             "INSERT INTO chat_message_queue (id, session_key, body, image, mode, origin) "
             "VALUES (?, ?, ?, ?, ?, NULLIF(?, ''))",
             dbArgs(id, session, text, imagesText(images), mode, origin)));
  if (mode == "steer") {
    // A steer message re-opens a queue the system paused; the trigger keeps the user's pause.
    TRY(execTx(ctx, tx, "UPDATE chat_queue_state SET paused=0, reason='' WHERE session_key=?",
               dbArgs(session)));
  }
  return {};
}

Status enqueueMessageOnce(const std::string& session, const std::string& id, const std::string& text,
                          const ImageAttachments& images, const std::string& mode,
                          const std::string& origin) {
  // Checked before anything else, so ordinary input cannot pose as a message from another
  // conversation.
  if (isSessionMessageID(id))
    return fail("Conversation message identifiers are reserved for the sender tool");
  TRY(validateQueueInput(text, images));
  if (session.empty() || session.size() > kQueueSessionLimit || id.empty() || id.size() > kQueueIDLimit)
    return fail("invalid queue identifier");
  // Any mode other than "steer" is stored as "next", including an empty or unknown one.
  const std::string stored = mode == "steer" ? "steer" : "next";
  // Held until the function returns, so the removal check and the commit fall within the same hold
  // of the gate.
  auto gate = sessionWriteGate().read();
  if (conversationRemovedByRetention(session))
    return fail("conversation was removed; start a new conversation");
  auto db = agentDB();
  if (!db) return fail("queue database unavailable");
  const Context ctx = Context::background();
  DBTx tx = TRY(db->begin(ctx));
  TRY(enqueueMessageTx(ctx, tx, session, id, text, images, stored, origin));
  TRY(tx.commit());
  // After the commit, because until then the row is invisible to other transactions and could
  // still be rolled back.
  wakeMessageQueue();
  if (const auto control = turnControlHooks(); control->touchSessionActivity)
    control->touchSessionActivity(session);
  return {};
}

// Each attempt runs the whole of enqueueMessageOnce again, taking the gate and checking for
// removal anew. The id lookup keeps a repeat from adding the message twice.
Status enqueueMessage(const std::string& session, const std::string& id, const std::string& text,
                      const ImageAttachments& images, const std::string& mode, const std::string& origin) {
  return retryDatabaseTransaction(
      Context::background(), [&] { return enqueueMessageOnce(session, id, text, images, mode, origin); });
}

// Unlike the listing, this decodes the images. An id that is unknown, delivered or in another
// conversation gives the database's no-rows error, not an empty message.
Result<QueuedMessage> readQueuedMessage(const std::string& session, const std::string& id) {
  auto db = agentDB();
  if (!db) return fail("queue database unavailable");
  QueuedMessage m;
  std::string image;
  std::optional<std::string> origin;
  TRY(db->queryRow(Context::background(),
                   "SELECT id, body, image, mode, state, created_at, held, origin FROM chat_message_queue "
                   "WHERE session_key=? AND id=? AND state<>'delivered'",
                   dbArgs(session, id), m.id, m.text, image, m.mode, m.state, m.created, m.held, origin));
  m.session = session;
  m.origin = origin.value_or("");
  if (!trimSpace(image).empty()) m.images = TRY(decodeImageAttachments(image));
  return m;
}

// Lists undelivered messages in queue order, with links in place of image data. An image column
// holding a JSON array counts its elements; other non-empty text counts as one image.
Result<std::vector<QueuedMessage>> queueMessages(const std::string& session) {
  auto db = agentDB();
  if (!db) return fail("queue database unavailable");
  const Context ctx = Context::background();
  // The image count comes from the database, so a listing never decodes the images themselves.
  DBRows rows =
      TRY(db->query(ctx,
                    "SELECT id, body, mode, state, created_at, held, origin, "
                    "CASE WHEN substr(ltrim(image), 1, 1) = '[' THEN "
                    "(SELECT COUNT(*) FROM json_each(chat_message_queue.image)) "
                    "WHEN image <> '' THEN 1 ELSE 0 END "
                    "FROM chat_message_queue WHERE session_key=? AND state<>'delivered' ORDER BY seq",
                    dbArgs(session)));
  std::vector<QueuedMessage> out;
  const std::string base = "/ui/api/message-queue-image?session_key=" + queryEscape(session) + "&id=";
  while (rows.next()) {
    QueuedMessage m;
    std::optional<std::string> origin;
    std::int64_t images = 0;
    TRY(rows.scan(m.id, m.text, m.mode, m.state, m.created, m.held, origin, images));
    m.session = session;
    m.origin = origin.value_or("");
    // Three stored images give links ending in index=0, 1 and 2; the single image_url repeats the
    // first.
    for (std::int64_t k = 0; k < images; ++k)
      m.imageURLs.push_back(base + queryEscape(m.id) + "&index=" + std::to_string(k));
    if (!m.imageURLs.empty()) m.imageURL = m.imageURLs.front();
    out.push_back(std::move(m));
  }
  // The loop also ends when reading fails, so without this check a cut-off listing would pass as
  // complete.
  TRY(rows.err());
  for (QueuedMessage& m : out) {
    if (!isSessionMessageID(m.id)) continue;
    // Only the sender's words are shown; any failure leaves the row as stored.
    std::string originJSON;
    if (!db->queryRow(ctx, "SELECT origin FROM session_messages WHERE id=? AND recipient=?",
                      dbArgs(m.id, session), originJSON))
      continue;
    auto parsed = parseJSON(originJSON);
    if (!parsed || !parsed->is_object()) continue;
    m.sessionMessage = nlohmann::ordered_json(*parsed);
    static constexpr std::string_view kEnvelopeEnd = "\n\nMessage:\n";
    // Cuts after the first marker. In "From A\n\nMessage:\nHi" it is found at 6 and is 11
    // characters long, so the text from 17 on, "Hi", remains. Text without the marker stays whole.
    if (auto at = m.text.find(kEnvelopeEnd); at != std::string::npos)
      m.text = m.text.substr(at + kEnvelopeEnd.size());
  }
  return out;
}

Result<QueueState> readQueueState(const std::string& session) {
  auto db = agentDB();
  if (!db) return fail("queue database unavailable");
  QueueState s;
  auto found = db->queryRow(Context::background(),
                            "SELECT paused, manual_paused, reason, inflight, verbose FROM chat_queue_state "
                            "WHERE session_key=?",
                            dbArgs(session), s.paused, s.manualPaused, s.reason, s.inflight, s.verbose);
  if (!found) {
    // A conversation without a state row is normal: it gets the defaults with exists left unset,
    // while other failures are passed on.
    if (errorIs(found.error(), errNoRows())) return QueueState{};
    return fail(found.error());
  }
  s.exists = true;
  return s;
}

// The conditions sit in the UPDATE itself, so check and change are one step: of two claims on a
// message, the second finds it no longer pending and changes no row. A conversation without a
// state row counts as not paused.
Status claimQueuedMessageWith(const Context& ctx, DBTx& tx, const std::string& session,
                              const std::string& id) {
  auto res = TRY(tx.exec(ctx,
                         "UPDATE chat_message_queue SET state='claimed' WHERE id=? AND session_key=? "
                         "AND state='pending' AND held=0 AND NOT EXISTS (SELECT 1 FROM chat_queue_state s "
                         "WHERE s.session_key=? AND s.paused=1)",
                         dbArgs(id, session, session)));
  // Held, paused, already claimed and unknown all give this same error, so callers cannot tell
  // them apart by it.
  if (res.rowsAffected != 1) return fail(errQueueNotPending());
  return {};
}

Status claimQueuedMessage(const std::string& session, const std::string& id) {
  auto db = agentDB();
  if (!db) return fail("queue database unavailable");
  const Context ctx = Context::background();
  DBTx tx = TRY(db->begin(ctx));
  TRY(claimQueuedMessageWith(ctx, tx, session, id));
  return tx.commit();
}

// Turns a queued message into a conversation row and returns that row's id. With accepted set, the
// row must be dispatching, otherwise claimed. The first parameter is ignored.
Result<std::int64_t> consumeQueuedMessageAccepted(const Context&, const std::string& session,
                                                  const std::string& id, const std::string& imagePath,
                                                  bool accepted) {
  // Lock order is the session-meta lock first, then the gate; both are held past the commit.
  auto meta = sessionMetaLockFor(id);
  auto gate = sessionWriteGate().read();
  if (conversationRemovedByRetention(session)) return fail("conversation removed");
  auto db = agentDB();
  if (!db) return fail("queue database unavailable");
  const auto hooks = messageQueueHooks();
  // Background: a turn stopped mid-store must not leave half a consume behind.
  const Context ctx = Context::background();
  const std::string expected = accepted ? "dispatching" : "claimed";
  // The row is on disk in the queue already; lost to a power cut, the consume leaves it there
  // for the repair at the next start to hand back.
  DBTx tx = TRY(db->begin(ctx, {.durability = DBDurability::kDeferred}));
  // Changes nothing, but makes the transaction start with a write, as in enqueueMessageTx.
  // Matching no row is no error here; the body query below catches that.
  TRY(execTx(ctx, tx, "UPDATE chat_message_queue SET state=state WHERE session_key=? AND id=? AND state=?",
             dbArgs(session, id, expected)));
  bool manualPaused = false;
  if (auto st = tx.queryRow(ctx, "SELECT manual_paused FROM chat_queue_state WHERE session_key=?",
                            dbArgs(session), manualPaused);
      !st && !errorIs(st.error(), errNoRows())) {
    return fail(st.error());
  }
  // The user paused after the claim, so the message goes back to waiting as "next". An accepted
  // message is past that point and is stored despite the pause.
  if (manualPaused && !accepted) {
    TRY(execTx(ctx, tx,
               "UPDATE chat_message_queue SET state='pending', mode='next' "
               "WHERE session_key=? AND id=? AND state='claimed'",
               dbArgs(session, id)));
    // Committed before the error is returned; otherwise the row would stay claimed and no later
    // claim could take it.
    TRY(tx.commit());
    return fail(errQueuePaused());
  }
  const bool sessionMessage = isSessionMessageID(id);
  if (sessionMessage && hooks->validateSessionMessage)
    TRY(hooks->validateSessionMessage(ctx, tx, session, id));
  std::string body;
  // Fails when the row is missing or not in the expected state, which keeps a second consume from
  // storing the message twice.
  TRY(tx.queryRow(ctx, "SELECT body FROM chat_message_queue WHERE session_key=? AND id=? AND state=?",
                  dbArgs(session, id, expected), body));
  auto inserted =
      TRY(tx.exec(ctx,
                  sessionMessage ? "INSERT INTO conversations (session_key, role, content, image_path, "
                                   "message_kind) VALUES (?, 'user', ?, NULLIF(?, ''), 'session_message')"
                                 : "INSERT INTO conversations (session_key, role, content, image_path) "
                                   "VALUES (?, 'user', ?, NULLIF(?, ''))",
                  dbArgs(session, body, imagePath)));
  // Runs in the same transaction with the new row's id, so the delivery record and the
  // conversation row are committed together or not at all.
  if (sessionMessage && hooks->recordSessionMessageDelivery)
    TRY(hooks->recordSessionMessageDelivery(ctx, tx, session, id, inserted.lastInsertID));
  // The row is emptied but kept, so that enqueueMessageTx still recognises its id when the same
  // message is sent again.
  TRY(execTx(ctx, tx, "UPDATE chat_message_queue SET state='delivered', body='', image='' WHERE id=?",
             dbArgs(id)));
  TRY(tx.commit());
  if (semanticIndexOn()) semanticIndexWake().notify();
  return inserted.lastInsertID;
}

// Consumes claimed messages only. The id leaves the lambda through rowID because the retried
// function returns just a status; a later attempt overwrites it. Cancelling ctx does not stop the
// consume.
Result<std::int64_t> consumeQueuedMessage(const Context& ctx, const std::string& session,
                                          const std::string& id, const std::string& imagePath) {
  std::int64_t rowID = 0;
  TRY(retryDatabaseTransaction(Context::background(), [&]() -> Status {
    rowID = TRY(consumeQueuedMessageAccepted(ctx, session, id, imagePath, false));
    return {};
  }));
  return rowID;
}

// Reports nothing to the caller; a failed update is only logged, and the child notice is then
// skipped.
void pauseMessageQueue(const std::string& session, const std::string& reason) {
  auto db = agentDB();
  if (!db) return;
  const Context ctx = Context::background();
  // An empty session pauses every conversation that has a state row. Enqueueing creates that row,
  // so queues with messages are covered. A named session gets its row here if it has none.
  Result<DBExecResult> res =
      session.empty()
          ? db->exec(ctx, "UPDATE chat_queue_state SET paused=1, reason=?", dbArgs(reason))
          : db->exec(ctx,
                     "INSERT INTO chat_queue_state (session_key, paused, reason) VALUES (?, 1, ?) "
                     "ON CONFLICT(session_key) DO UPDATE SET paused=1, reason=excluded.reason",
                     dbArgs(session, reason));
  if (!res) {
    KLOG("[queue] pause failed session={}: {}", session, res.error().text());
    return;
  }
  if (reason == "locked" || reason == "start_failed") {
    if (const auto hooks = messageQueueHooks();
        hooks->markChildWaitingInput && isSubagentKey(session))
      hooks->markChildWaitingInput(session, reason);
  }
}

// An empty session clears all conversations. Delivered rows go too, so their ids are forgotten and
// could be enqueued again as new messages.
Status clearMessageQueue(const std::string& session) {
  std::lock_guard lk(dispatchLock());
  auto db = agentDB();
  if (!db) return {};
  const Context ctx = Context::background();
  const auto hooks = messageQueueHooks();
  DBTx tx = TRY(db->begin(ctx));
  if (session.empty()) {
    TRY(execTx(ctx, tx, "DELETE FROM chat_message_queue", {}));
    TRY(execTx(ctx, tx, "DELETE FROM chat_queue_state", {}));
  } else {
    TRY(execTx(ctx, tx, "DELETE FROM chat_message_queue WHERE session_key=?", dbArgs(session)));
    TRY(execTx(ctx, tx, "DELETE FROM chat_queue_state WHERE session_key=?", dbArgs(session)));
  }
  // The hook also receives the empty session, meaning all, and its failure undoes the deletions
  // above because nothing is committed yet.
  if (hooks->deleteUserInputsTx) TRY(hooks->deleteUserInputsTx(ctx, tx, session));
  return tx.commit();
}

// Repairs what a stopped process left behind. The order matters: the pause for unconfirmed
// steering looks for dispatching rows, so it has to run before those become uncertain. A
// conversation matching both pauses ends with the reason "steering_unconfirmed".
Status recoverMessageQueue() {
  auto db = agentDB();
  if (!db) return {};
  const Context ctx = Context::background();
  DBTx tx = TRY(db->begin(ctx));
  TRY(execTx(ctx, tx, "UPDATE chat_queue_state SET paused=1, reason='restart', inflight=0 WHERE inflight=1",
             {}));
  TRY(execTx(ctx, tx,
             "UPDATE chat_queue_state SET paused=1, reason='steering_unconfirmed' WHERE session_key IN "
             "(SELECT session_key FROM chat_message_queue WHERE state='dispatching')",
             {}));
  // Whether these messages arrived is unknown. Being neither pending nor free of the hold, they
  // fail both tests of a claim and are not sent again by themselves.
  TRY(execTx(ctx, tx, "UPDATE chat_message_queue SET state='uncertain', held=1 WHERE state='dispatching'",
             {}));
  // Consume stores a message and marks it delivered in one commit, so a row still claimed was
  // never stored and can wait again.
  TRY(execTx(ctx, tx, "UPDATE chat_message_queue SET state='pending', mode='next' WHERE state='claimed'",
             {}));
  return tx.commit();
}

// Gives a claim back and clears the inflight mark together. Only a claimed row changes, so a late
// call cannot revive a delivered message, though inflight is cleared regardless. The mode is kept,
// unlike in the start-up repair.
Status releaseQueueClaim(const std::string& session, const std::string& id) {
  auto db = agentDB();
  if (!db) return {};
  return retryDatabaseTransaction(Context::background(), [&]() -> Status {
    const Context ctx = Context::background();
    DBTx tx = TRY(db->begin(ctx));
    TRY(execTx(
        ctx, tx,
        "UPDATE chat_message_queue SET state='pending' WHERE session_key=? AND id=? AND state='claimed'",
        dbArgs(session, id)));
    TRY(execTx(ctx, tx, "UPDATE chat_queue_state SET inflight=0 WHERE session_key=?", dbArgs(session)));
    return tx.commit();
  });
}

}  // namespace kelto
