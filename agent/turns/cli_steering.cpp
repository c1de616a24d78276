// CLI steering on the durable queue: take, confirm, give back.
#include "turns/cli_steering.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "session/chat_images.hpp"
#include "session/session_prefs.hpp"
#include "turns/cli_chat.hpp"
#include "turns/internal/queue_store.hpp"
#include "turns/permission_gate.hpp"
#include "turns/turn_control.hpp"
#include "turns/turn_event.hpp"

namespace kelto {
namespace {

// Feeds waiting rows of the durable chat queue into a CLI turn that is already running. takeInput
// moves one row from pending through claimed to dispatching and remembers it in active_. From
// there acknowledge turns it into a conversation row, or settle gives it back or parks it as
// uncertain, and close parks whatever is still open. mu_ guards this state, and nothing new is
// taken while a message is in flight. The object travels in the turn's Context, where
// cliSteeringToolContent finds it.
const ContextKey<std::shared_ptr<CLISteering>> kSteeringKey{"cli steering"};

// Rows that start turns of their own are never fed in between two CLI responses.
bool ownTurn(const QueuedMessage& m) {
  // Leading blanks do not hide a command: "  /compact" counts as well.
  if (trimSpace(m.text).starts_with("/")) return true;
  for (std::string_view p : {"schedule-", "delegate:", "session-message:", "goal-", "work:", "cycle:"}) {
    if (m.id.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

CLISteering::CLISteering(Context ctx, std::string session, TurnEventSink emit)
    : ctx_(std::move(ctx)), session_(std::move(session)), emit_(std::move(emit)) {}

// takeInput serves only callers whose native flag equals native_. After this call
// cliSteeringToolContent, which passes false, gets nothing, so the two roads never compete for a
// row.
void CLISteering::useNative() {
  std::lock_guard lk(mu_);
  native_ = true;
}

Result<std::optional<QueuedMessage>> CLISteering::takeInput(bool native, bool between) {
  auto db = agentDB();
  if (!db) return std::optional<QueuedMessage>();
  std::lock_guard lk(mu_);
  // A non-empty active_ means the last message is neither confirmed nor settled. Until the caller
  // does one of these, every further take comes back empty.
  if (closed_ || ctx_.done() || native != native_ || !active_.empty()) return std::optional<QueuedMessage>();
  // Lock order is mu_, then the dispatch lock, then the session meta lock below. Code that needs
  // several of them must keep this order.
  std::lock_guard dispatch(dispatchLock());
  std::string id;
  // The LEFT JOIN with COALESCE lets a session without a chat_queue_state row count as not paused.
  // With between, steer rows come first and then the rest by seq: given seq 4 in mode next and seq
  // 7 in mode steer, 7 is taken first.
  Status found = db->queryRow(
      Context::background(),
      std::string("SELECT q.id FROM chat_message_queue q LEFT JOIN chat_queue_state s ON s.session_key=q.session_key "
                  "WHERE q.session_key=? AND q.state='pending' AND q.held=0 AND COALESCE(s.paused,0)=0") +
          (between ? " ORDER BY CASE WHEN q.mode='steer' THEN 0 ELSE 1 END, q.seq LIMIT 1"
                   : " AND q.mode='steer' ORDER BY q.seq LIMIT 1"),
      dbArgs(session_), id);
  if (!found) {
    if (errorIs(found.error(), errNoRows())) return std::optional<QueuedMessage>();
    return fail(found.error());
  }
  QueuedMessage m = TRY(readQueuedMessage(session_, id));
  // The row is not skipped in favour of a later one: rows behind it wait too, which keeps the
  // queue order.
  if (between && ownTurn(m)) return std::optional<QueuedMessage>();
  if (!m.images.empty() && !native) return std::optional<QueuedMessage>();
  // A message between conversations is checked again, as at the start of its own turn: its sender
  // or recipient may have left since it was queued.
  const bool sessionMessage = isSessionMessageID(id);
  std::unique_lock<std::mutex> meta;
  // Held until the function returns, so the check and the commit happen under one lock. For other
  // rows meta stays empty and locks nothing.
  if (sessionMessage) meta = std::unique_lock(sessionMetaLock());
  const auto hooks = messageQueueHooks();
  // The body may run more than once, so it opens its own transaction each time and leaves active_
  // alone until the commit has succeeded. Claim, check and the move to dispatching are committed
  // together.
  Status reserved = retryDatabaseTransaction(ctx_, [&]() -> Status {
    DBTx tx = TRY(db->begin(ctx_));
    TRY(claimQueuedMessageWith(ctx_, tx, session_, id));
    if (sessionMessage && hooks->validateSessionMessage) TRY(hooks->validateSessionMessage(ctx_, tx, session_, id));
    TRY(tx.exec(ctx_, "UPDATE chat_message_queue SET state='dispatching' WHERE id=? AND session_key=? AND state='claimed'",
                dbArgs(id, session_)));
    return tx.commit();
  });
  if (!reserved) {
    // A cancelled message would be tried again at every tick: it is done with, as the dispatcher does.
    if (errorIs(reserved.error(), errConversationMessageCancelled())) {
      (void)db->exec(Context::background(),
                     "UPDATE chat_message_queue SET state='delivered', body='', image='' WHERE session_key=? AND id=? "
                     "AND state='pending'",
                     dbArgs(session_, id));
      KLOG("[cli-steer] conversation message cancelled id={}", id);
    }
    return fail(reserved.error());
  }
  // A copy stays here because acknowledge needs the text, images and origin later, while m itself
  // is moved out to the caller.
  active_[id] = m;
  between_[id] = between;
  return std::optional<QueuedMessage>(std::move(m));
}

Status CLISteering::acknowledge(const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = active_.find(id);
  // An unknown id is a success, so a repeated confirmation changes nothing.
  if (it == active_.end()) return {};
  // A copy, since the map entry is erased before the text and origin are used for the last time.
  const QueuedMessage m = it->second;
  std::string imagesRef;
  if (!m.images.empty()) imagesRef = TRY(storeChatImages(m.images));
  std::int64_t rowID = 0;
  // Runs on the background context, so the confirmation is recorded even if the turn has ended
  // meanwhile.
  TRY(retryDatabaseTransaction(Context::background(), [&]() -> Status {
    rowID = TRY(consumeQueuedMessageAccepted(Context::background(), session_, id, imagesRef, true));
    return {};
  }));
  // Erased only after the row is stored. If an earlier step fails, the message stays active and
  // can be confirmed again, settled, or parked by close.
  active_.erase(it);
  // A message taken between two responses acts as the input of a new turn: it is bound as the chat
  // input, and approvals are reset before its own text is offered as one. A message steered into
  // the middle of a run leaves approvals untouched.
  if (between_[id]) {
    bindCLIChatInput(ctx_, rowID);
    resetApprovalForNewTurn(session_);
    // Only the user's own rows written in the web page may approve the next gated action.
    if (!id.starts_with("user-request:") && !id.starts_with("voice-choice:") && m.origin == kQueueOriginWebUI)
      consumeApproval(session_, m.text);
  }
  between_.erase(id);
  InjectionEvent inj{.id = id, .messageID = rowID, .text = m.text};
  if (!imagesRef.empty()) {
    inj.imageURLs = chatImageURLs(rowID, imagesRef);
    if (!inj.imageURLs.empty()) inj.imageURL = inj.imageURLs.front();
  }
  // The sink runs while mu_ is held, so it must not call back into this object: the mutex is not
  // recursive.
  if (emit_) emit_({.injections = {inj}, .status = "cli", .type = "inject", .content = m.text});
  return {};
}

// The caller holds mu_. Both updates touch the row only while it is dispatching, so a row that has
// moved on keeps its state. The entry in active_ goes away even if the write fails.
void CLISteering::settleLocked(const std::string& id, bool undelivered) {
  if (!active_.contains(id)) return;
  if (auto db = agentDB()) {
    // Best effort: a row left dispatching is repaired as uncertain at the next start.
    if (undelivered) {
      (void)db->exec(Context::background(),
                     "UPDATE chat_message_queue SET state='pending', mode='next' WHERE id=? AND session_key=? AND "
                     "state='dispatching'",
                     dbArgs(id, session_));
    } else {
      (void)db->exec(Context::background(),
                     "UPDATE chat_message_queue SET state='uncertain', held=1 WHERE id=? AND session_key=? AND "
                     "state='dispatching'",
                     dbArgs(id, session_));
      // takeInput ignores paused sessions, so later messages do not overtake the one in doubt.
      pauseMessageQueue(session_, "steering_unconfirmed");
    }
  }
  active_.erase(id);
  between_.erase(id);
}

void CLISteering::settle(const std::string& id, bool undelivered) {
  std::lock_guard lk(mu_);
  settleLocked(id, undelivered);
}

void CLISteering::close() {
  std::lock_guard lk(mu_);
  closed_ = true;
  // The ids are copied first because settleLocked erases from active_, which would invalidate the
  // loop's iterator.
  std::vector<std::string> ids;
  for (const auto& [id, _] : active_) ids.push_back(id);
  for (const std::string& id : ids) settleLocked(id, false);
}

CLISteeringScope withCLISteering(const Context& ctx, const std::string& session, TurnEventSink emit) {
  // The object keeps the outer ctx, not the returned one. The returned context holds a shared_ptr
  // to the object, so storing it here could make the two own each other.
  auto s = std::make_shared<CLISteering>(ctx, session, std::move(emit));
  return {withValue(ctx, kSteeringKey, s), s};
}

CLISteeringToolContent cliSteeringToolContent(const Context& ctx) {
  CLISteeringToolContent out;
  CLISteering* s = cliSteeringFromContext(ctx);
  if (s == nullptr) return out;
  // A failed take is logged and yields empty content, so the tool result can go out without it.
  Result<std::optional<QueuedMessage>> taken = s->takeInput(false, false);
  if (!taken) {
    KLOG("[cli-steer] reserve failed: {}", taken.error().text());
    return out;
  }
  if (!*taken) return out;
  out.items.push_back({{"type", "text"},
                       {"text", "[Kelto operator message received during this run]\n" + (*taken)->text +
                                    "\nApply this user instruction to the remaining work. Keep completed actions "
                                    "and their results; do not repeat them."}});
  // The message stays in flight until this id is acknowledged or settled.
  out.id = (*taken)->id;
  return out;
}

// The pointer is borrowed from the shared_ptr in the context, so it must not outlive the last
// owner of the object.
CLISteering* cliSteeringFromContext(const Context& ctx) {
  const auto* p = ctx.value(kSteeringKey);
  return p != nullptr ? p->get() : nullptr;
}

}  // namespace kelto
