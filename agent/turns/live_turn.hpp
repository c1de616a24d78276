// The turn registry and the live turn: one running (or recently finished) turn per conversation.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "base/sync.hpp"
#include "turns/turn_event.hpp"

namespace kelto {

// The refusal of a registration while the conversation's turn still runs (compare with errorIs).
const Error& errSessionRunning();

// Events are shared and never changed once others can see them.
using TurnEventPtr = std::shared_ptr<const SSEEvent>;

inline constexpr std::size_t kReplayBytesLimit = 4 * 1024 * 1024;
// A run of text fragments is stored in pieces of at most this, so the byte bound can drop the
// oldest text of a long answer instead of keeping one event as large as the answer.
inline constexpr std::size_t kReplayMergeBytes = 256 * 1024;
inline constexpr std::size_t kSubscriberQueueSize = 8192;
inline constexpr std::size_t kFollowerQueueBytes = 4 * 1024 * 1024;

// One follower's events as published, bounded by count and by the bytes they hold (an event's
// content and its snapshot, as the replay counts them). A follower past either bound is cut off:
// its queue closes, and its stream ends after what it holds with an error it can re-attach from.
class TurnFollower {
 public:
  TurnFollower(std::size_t maxEvents = kSubscriberQueueSize, std::size_t maxBytes = kFollowerQueueBytes);

  // The turn's side, never waiting. False when the event would pass a bound; one event larger
  // than the byte bound still goes into an empty queue, so a reading follower gets every event.
  [[nodiscard]] bool offer(TurnEventPtr ev, std::size_t bytes);
  void close() { items_.close(); }
  void cutOff();
  bool wasCutOff() const { return cut_.load(); }

  // The follower's side.
  [[nodiscard]] std::optional<TurnEventPtr> tryReceive();
  [[nodiscard]] std::optional<TurnEventPtr> receiveUntil(const Context& ctx,
                                                         std::chrono::steady_clock::time_point deadline);
  bool mayHaveItems() const { return items_.mayHaveItems(); }
  bool closed() const { return items_.closed(); }
  std::size_t size() const { return items_.size(); }
  std::size_t heldBytes() const { return bytes_.load(); }

 private:
  struct Item {
    TurnEventPtr ev;
    std::size_t bytes = 0;
  };
  std::optional<TurnEventPtr> taken(std::optional<Item> item);

  Channel<Item> items_;
  const std::size_t maxBytes_;
  std::atomic<std::size_t> bytes_{0};
  std::atomic<bool> cut_{false};
};

struct TurnSubscription {
  std::vector<TurnEventPtr> replay;      // every event so far, runs of text merged
  std::shared_ptr<TurnFollower> queue;  // later events as published; closed at the end
  bool done = false;
  std::function<void()> unsubscribe;
};

// A turn is also the response writer its loop and engines write event frames into.
class LiveTurn final : public http::ResponseWriter, public std::enable_shared_from_this<LiveTurn> {
  static std::uint64_t nextTurnSerial();
  // Names this turn for its pending removal; set first, so it is declared first.
  const std::uint64_t serial_;

 public:
  LiveTurn(std::string key, CancelableContext turnCtx);
  LiveTurn(const LiveTurn&) = delete;
  LiveTurn& operator=(const LiveTurn&) = delete;

  const std::string Key;
  const std::chrono::system_clock::time_point Started;

  // The turn context; it never descends from an HTTP request.
  const Context& ctx() const { return ctx_; }
  // Cancels the turn context with the plain cause; safe from any thread, any number of times.
  void cancel() const { cancel_(); }
  // Cancels with the given cause (none: the plain cause).
  void cancelCause(std::optional<Error> cause) const { cancel_.cancel(std::move(cause)); }

  bool isDone() const;
  bool failed() const;
  bool successful() const;
  std::string outcome() const;
  std::optional<std::chrono::system_clock::time_point> finished() const;

  // Stamped by the mesh link under the registry mutex.
  std::string meshTaskID() const;
  void setMeshTaskID(std::string id);

  // Ends the turn: runs the end hooks (when asked) while it still counts as running, then marks it
  // done and schedules its removal from the registry. A second call does nothing.
  enum class RunHooks { kNo, kYes };
  void finishWithExecution(RunHooks runHooks);
  void finish() { finishWithExecution(RunHooks::kYes); }

  // Adds one event: replay buffer, side channels and every follower, never waiting for one.
  // Returns the event as published, which is never changed again.
  TurnEventPtr publish(SSEEvent event);
  [[nodiscard]] TurnSubscription subscribe();
  // Takes event frames; a frame cut between writes waits for its rest. Always the full length.
  std::size_t Write(std::string_view bytes);
  // Publishes the events of the frame's "data:" lines; anything else is ignored.
  void consumeFrame(std::string_view frame);
  // The replay buffer as it stands and its byte account.
  std::vector<TurnEventPtr> events() const;
  std::size_t replayBytes() const;
  std::size_t subscriberCount() const;

  // The writer interface: the header map is never sent, status and flush do nothing.
  http::Headers& header() override { return hdr_; }
  void writeHeader(int) override {}
  [[nodiscard]] Status write(std::string_view data) override {
    Write(data);
    return {};
  }
  [[nodiscard]] Status flush() override { return {}; }
  bool headerWritten() const override { return false; }
  int status() const override { return 0; }
  [[nodiscard]] Result<http::Hijacked> hijack() override { return fail("a turn has no connection"); }

 private:
  struct Stored {
    std::shared_ptr<SSEEvent> event;
    std::size_t snapshotBytes = 0;  // JSON length of its activity snapshot, 0 without one
  };

  void dropSnapshotsOfLocked(const std::string& activityID);
  void evictLocked();

  Context ctx_;
  CancelFunc cancel_;

  mutable std::mutex mu_;
  std::string raw_;
  std::deque<Stored> events_;
  std::size_t bytes_ = 0;
  std::vector<std::shared_ptr<TurnFollower>> subs_;
  std::size_t publishedBytes_ = 0;  // every event's content, for the memory hand-back at the end
  bool successful_ = false;
  std::string outcome_;
  bool failed_ = false;
  bool finishing_ = false;
  bool done_ = false;
  std::optional<std::chrono::system_clock::time_point> finished_;
  std::string meshTaskID_;  // guarded by the registry mutex
  http::Headers hdr_;
};

using LiveTurnPtr = std::shared_ptr<LiveTurn>;

struct RegisteredTurn {
  LiveTurnPtr turn;
  Context ctx;
  bool replacedRunning = false;  // an unfinished turn of the key was cancelled and replaced
};

enum class RefuseRunning { kNo, kYes };

// The caller holds the read side of the session write gate. With kYes a running turn of the key
// refuses with errSessionRunning(); otherwise it is cancelled and replaced.
[[nodiscard]] Result<RegisteredTurn> registerTurnLocked(const std::string& key, RefuseRunning refuse);
// Takes the read side of the session write gate itself and reports the start to the mesh.
[[nodiscard]] Result<RegisteredTurn> registerTurn(const std::string& key, RefuseRunning refuse);

// The registered turn of the key, also a finished one during its last 90 seconds.
LiveTurnPtr liveTurnFor(const std::string& key);
bool liveTurnRunning(const std::string& key);
// Drops the key's entry at once (a conversation removed by retention).
void forgetLiveTurn(const std::string& key);

// Streams the turn to one client: replay, then live events and keep-alives until the turn ends or
// the client leaves. The turn is never affected by the client.
void serveTurn(http::ResponseWriter& w, http::Request& r, const LiveTurnPtr& turn);
// The stream route: the turn of the query's session_key (else session, else "webui:local");
// 204 when none is registered.
void uiHandleStream(http::ResponseWriter& w, http::Request& r);

// Restarts the process once no chat turn and no live voice session runs, or after waitLimit
// anyway; runs in a task of its own.
void restartWhenIdle(std::string reason, std::chrono::nanoseconds delay, std::chrono::nanoseconds waitLimit);
// The body of that task, on the given clock.
void waitIdleThenRestart(const Clock& clock, const std::string& reason, std::chrono::nanoseconds delay,
                         std::chrono::nanoseconds waitLimit);

// Tests: run the removal of finished turns through `schedule` instead of a 90-second timer, and
// empty the registry.
void setTurnRemovalTimerForTesting(
    std::function<void(std::chrono::nanoseconds, std::function<void()>)> schedule);
void resetTurnRegistryForTesting();

}  // namespace kelto
