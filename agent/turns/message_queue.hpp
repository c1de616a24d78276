// The durable per-session message queue: storage, its dispatcher loop, control and the /inject
// route.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "core/base_routes.hpp"
#include "core/db/database.hpp"
#include "session/chat_images.hpp"
#include "turns/ids.hpp"
#include "turns/turn_control.hpp"  // dispatchLock(): held around every read-decide-claim of the queue

namespace kelto {

class LiveTurn;

inline constexpr int kQueueRowLimit = 50;                // undelivered rows per conversation
inline constexpr std::size_t kQueueBodyLimit = 1048576;  // bytes of one message
inline constexpr std::size_t kQueueIDLimit = 128;
inline constexpr std::size_t kQueueSessionLimit = 512;

// Who wrote a row; only the web UI's own rows may carry an approval into the turn.
inline constexpr std::string_view kQueueOriginWebUI = "webui";

// One queue row in memory.
struct QueuedMessage {
  std::optional<nlohmann::ordered_json> sessionMessage{};  // sender and recipient of a message between
                                                           // conversations (listing only)
  std::string id{};
  std::string session{};
  std::string text{};
  ImageAttachments images{};
  std::vector<std::string> imageURLs{};  // listing only
  std::string imageURL{};                // the first link
  std::string mode{};                    // "next" or "steer"
  std::string state{};                   // pending, claimed, dispatching, uncertain, delivered
  bool held = false;
  std::string created{};  // created_at as stored
  std::string origin{};   // producer ("webui", "mesh", ...); empty for rows of older builds
};

// JSON of a listed row: session_message (omitted when none), id, text, image_urls and image_url
// (omitted when empty), mode, state, held, created_at.
[[nodiscard]] nlohmann::ordered_json toJSON(const QueuedMessage& message);

// A conversation's chat_queue_state row; the defaults when it has none.
struct QueueState {
  bool exists = false;
  bool paused = false;
  bool manualPaused = false;
  std::string reason{};
  bool inflight = false;
  bool verbose = false;
};

// A message handed into a running turn: from the inject mailbox or a claimed steer row.
struct InjectedMsg {
  std::string id{};
  std::string text{};
  ImageAttachments images{};
  std::string from{};  // "durable-webui" for steer rows of the queue
  std::optional<std::chrono::system_clock::time_point> queued{};
  std::optional<std::chrono::system_clock::time_point> expires{};
};

// "Queue paused; resume it to send waiting messages" (compare with errorIs).
const Error& errQueuePaused();
// "queued message is no longer pending": a claim that found the row moved.
const Error& errQueueNotPending();

// --- Storage ---

// Text over 1 MiB, no text and no images, then the image-list check.
[[nodiscard]] Status validateQueueInput(std::string_view text, const ImageAttachments& images);

// The entry for callers outside a transaction: checks, the session write gate, one transaction,
// retried on serialisation failures. Any mode but "steer" is stored as "next".
[[nodiscard]] Status enqueueMessage(const std::string& session, const std::string& id,
                                    const std::string& text, const ImageAttachments& images,
                                    const std::string& mode, const std::string& origin);
// One attempt of enqueueMessage.
[[nodiscard]] Status enqueueMessageOnce(const std::string& session, const std::string& id,
                                        const std::string& text, const ImageAttachments& images,
                                        const std::string& mode, const std::string& origin);
// The insertion inside a caller's transaction: the one insert path of every producer. A repeated
// id in the same conversation is a no-op; "steer" re-opens a queue paused by the system. An empty
// origin is stored as NULL.
[[nodiscard]] Status enqueueMessageTx(const Context& ctx, DBTx& tx, const std::string& session,
                                      const std::string& id, const std::string& text,
                                      const ImageAttachments& images, const std::string& mode,
                                      const std::string& origin);

// The undelivered row with that id; errNoRows when there is none.
[[nodiscard]] Result<QueuedMessage> readQueuedMessage(const std::string& session, const std::string& id);
// The conversation's undelivered rows in arrival order, with image links.
[[nodiscard]] Result<std::vector<QueuedMessage>> queueMessages(const std::string& session);
// The state row; defaults (exists false) when the conversation has none.
[[nodiscard]] Result<QueueState> readQueueState(const std::string& session);

// pending, unheld, queue not paused → claimed; else errQueueNotPending().
[[nodiscard]] Status claimQueuedMessageWith(const Context& ctx, DBTx& tx, const std::string& session,
                                            const std::string& id);
[[nodiscard]] Status claimQueuedMessage(const std::string& session, const std::string& id);

// Stores the claimed row as the conversation's user row and marks it delivered; the row id. While
// the user has paused the queue the row goes back to pending ("next") with errQueuePaused().
[[nodiscard]] Result<std::int64_t> consumeQueuedMessage(const Context& ctx, const std::string& sessionKey,
                                                        const std::string& queueInputID,
                                                        const std::string& imagesJSON);
// With accepted the row is expected "dispatching" (taken by a coding CLI) and is consumed even
// while paused.
[[nodiscard]] Result<std::int64_t> consumeQueuedMessageAccepted(const Context& ctx,
                                                                const std::string& sessionKey,
                                                                const std::string& queueInputID,
                                                                const std::string& imagesJSON, bool accepted);

// Pauses one conversation's queue with a reason (every queue when the key is empty); best effort.
void pauseMessageQueue(const std::string& sessionKey, const std::string& reason);
// Deletes the queue rows, queue state and input requests of one conversation (all when empty).
// Takes the dispatch lock.
[[nodiscard]] Status clearMessageQueue(const std::string& sessionKey);
// At start-up: queues whose turn was running pause as "restart", unconfirmed CLI hand-offs become
// uncertain and held, claimed rows go back to pending.
[[nodiscard]] Status recoverMessageQueue();

// --- Dispatcher ---

// The queue loop: a pass at once, then one a second, never overlapping, until the context ends.
// Between ticks a wake runs the dispatch alone at once.
void messageQueueLoop(const Context& ctx);
// Wakes the loop: a row was added, a turn ended or a queue was resumed. Never blocks; wakes
// before the loop waits are kept as one.
void wakeMessageQueue();
// The wake at a turn's end, left out while no queued row can be waiting: the last dispatch found
// nothing to start and neither of the queue's tables has changed since.
void wakeMessageQueueAfterTurn();
// The loop's tick for loops started after the call (tests).
void setMessageQueueTickForTesting(std::chrono::nanoseconds tick);
// One tick over every conversation; takes the dispatch lock.
void dispatchMessageQueues();
// The claim hook of a queued turn start: claim, in flight, child started, in one transaction.
[[nodiscard]] Status prepareQueuedMessageStart(const std::string& session, const std::string& id);
// Back-off of a start that met a busy database: 1 s, doubled per deferral of the same row, at
// most 30 s. Caller holds the dispatch lock.
std::chrono::nanoseconds deferQueueStart(const std::string& session, const std::string& id,
                                         std::chrono::steady_clock::time_point now);
// The first turn-end hook: releases the queue, returns undelivered rows, pauses after a failure.
void finishMessageQueue(LiveTurn& turn, bool success);
// Claims the conversation's waiting steer rows for its running turn (takes the dispatch lock).
[[nodiscard]] std::vector<InjectedMsg> pendingSteers(const std::string& session);
// Pending unheld steer rows of an unpaused queue; 0 on any failure.
[[nodiscard]] int pendingSteerCount(const std::string& session);

// What the dispatcher asks of the subsystems above this one; app installs them. Empty members:
// no child-conversation gate, no live voice, no agent lock, no messages between conversations
// (other ids validate), no child conversations, and pollers that are not available.
// One dispatcher pass's child-conversation gate, read once for the pass's candidates: whether a
// conversation may start now, and the note that it did.
struct DispatchGate {
  std::function<bool(const std::string& key)> allowed;
  std::function<void(const std::string& key)> started;
};

struct MessageQueueHooks {
  std::function<DispatchGate(const std::vector<std::string>& keys)> dispatchGate;
  std::function<bool(const std::string& key)> liveVoiceBusy;
  // Whether the agent lock is engaged and this conversation is not unlocked.
  std::function<Result<bool>(const std::string& key)> agentLocked;
  // Re-validates a "session-message:" row; its error wraps errConversationMessageCancelled()
  // when the sender or recipient left.
  std::function<Status(const Context& ctx, DBTx& tx, const std::string& key, const std::string& id)>
      validateSessionMessage;
  std::function<Status(const Context& ctx, DBTx& tx, const std::string& key, const std::string& id,
                       std::int64_t conversationID)>
      recordSessionMessageDelivery;
  std::function<Status(const Context& ctx, DBTx& tx, const std::string& key)> localSubagentStartedTx;
  // A queued child conversation that waits for the user after its queue paused.
  std::function<void(const std::string& key, const std::string& reason)> markChildWaitingInput;
  // Deletes the user-input cards of a conversation (all for an empty key) with its queue.
  std::function<Status(const Context& ctx, DBTx& tx, const std::string& key)> deleteUserInputsTx;
  std::function<void()> pollWorkFiles;
  std::function<void()> dispatchDurableWork;
  std::function<void()> dispatchCycleLoops;
  std::function<void()> dispatchGoalWaits;
};
void setMessageQueueHooks(MessageQueueHooks hooks);
// The agent lock as the queue dispatcher reads it (false without the hook); other dispatchers use it too.
[[nodiscard]] Result<bool> queueAgentLocked(const std::string& key);

// "conversation message cancelled": a message between conversations that may no longer run.
const Error& errConversationMessageCancelled();

void handleInject(http::ResponseWriter& w, http::Request& r);

// The web UI routes of the message queue, each wrapped by `wrap` (the web UI sign-in wrapper).
void registerQueueWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

}  // namespace kelto
