// The turn registry and the lifecycle of a live turn.
#include "turns/live_turn.hpp"

#include <algorithm>
#include <atomic>
#include <malloc.h>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "core/session_write_gate.hpp"
#include "models/model_retry.hpp"
#include "turns/current_turn.hpp"
#include "turns/internal/turn_registry.hpp"
#include "turns/turn_control.hpp"

namespace kelto {
namespace {

void returnFreedMemory() {
#ifdef __GLIBC__
  ::malloc_trim(0);
#endif
}

using namespace std::chrono_literals;

constexpr auto kKeepFinished = 90s;
constexpr std::size_t kLargeTurnBytes = 8 * 1024 * 1024;
constexpr auto kKeepaliveEvery = 15s;

using RemovalTimer = std::function<void(std::chrono::nanoseconds, std::function<void()>)>;

struct RemovalSlot {
  std::mutex mu;
  RemovalTimer timer;
};

RemovalSlot& removalSlot() {
  static RemovalSlot* slot = new RemovalSlot();
  return *slot;
}

void scheduleRemoval(std::chrono::nanoseconds after, std::function<void()> fn) {
  RemovalTimer timer;
  {
    auto& slot = removalSlot();
    std::lock_guard lk(slot.mu);
    timer = slot.timer;
  }
  if (timer) {
    timer(after, std::move(fn));
    return;
  }
  auto at = std::chrono::steady_clock::now() +
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(after);
  (void)TimerService::instance().schedule(at, std::move(fn));
}

}  // namespace

const Error& errSessionRunning() {
  static const Error* e = new Error("Session is already running");
  return *e;
}

TurnFollower::TurnFollower(std::size_t maxEvents, std::size_t maxBytes) : items_(maxEvents), maxBytes_(maxBytes) {}

bool TurnFollower::offer(TurnEventPtr ev, std::size_t bytes) {
  const std::size_t held = bytes_.load();
  if (held > 0 && held + bytes > maxBytes_) return false;
  // Counted before the send, so the follower never gives back more than was counted.
  bytes_ += bytes;
  if (items_.trySend(Item{std::move(ev), bytes})) return true;
  bytes_ -= bytes;
  return false;
}

void TurnFollower::cutOff() {
  cut_.store(true);
  items_.close();
}

std::optional<TurnEventPtr> TurnFollower::taken(std::optional<Item> item) {
  if (!item) return std::nullopt;
  bytes_ -= item->bytes;
  return std::move(item->ev);
}

std::optional<TurnEventPtr> TurnFollower::tryReceive() { return taken(items_.tryReceive()); }

std::optional<TurnEventPtr> TurnFollower::receiveUntil(const Context& ctx,
                                                       std::chrono::steady_clock::time_point deadline) {
  return taken(items_.receiveUntil(ctx, deadline));
}

std::uint64_t LiveTurn::nextTurnSerial() {
  static std::atomic<std::uint64_t> next{0};
  return ++next;
}

TurnRegistry& turnRegistry() {
  static TurnRegistry* reg = new TurnRegistry();
  return *reg;
}

LiveTurn::LiveTurn(std::string key, CancelableContext turnCtx)
    : serial_(nextTurnSerial()),
      Key(std::move(key)),
      Started(std::chrono::system_clock::now()),
      ctx_(std::move(turnCtx.ctx)),
      cancel_(std::move(turnCtx.cancel)) {}

bool LiveTurn::isDone() const {
  std::lock_guard lk(mu_);
  return done_;
}

bool LiveTurn::failed() const {
  std::lock_guard lk(mu_);
  return failed_;
}

bool LiveTurn::successful() const {
  std::lock_guard lk(mu_);
  return successful_;
}

std::string LiveTurn::outcome() const {
  std::lock_guard lk(mu_);
  return outcome_;
}

std::optional<std::chrono::system_clock::time_point> LiveTurn::finished() const {
  std::lock_guard lk(mu_);
  return finished_;
}

std::string LiveTurn::meshTaskID() const {
  std::lock_guard lk(turnRegistry().mu);
  return meshTaskID_;
}

void LiveTurn::setMeshTaskID(std::string id) {
  std::lock_guard lk(turnRegistry().mu);
  meshTaskID_ = std::move(id);
}

void LiveTurn::finishWithExecution(RunHooks runHooks) {
  const auto hooks = turnControlHooks();
  const bool withHooks = runHooks == RunHooks::kYes;
  if (withHooks && hooks->touchSessionActivity) hooks->touchSessionActivity(Key);

  std::string rest;
  {
    std::lock_guard lk(mu_);
    // Finishing starts once; the flag stays apart from done_ so hooks still see a running turn.
    if (done_ || finishing_) return;
    finishing_ = true;
    if (!trimSpace(raw_).empty()) rest = std::string(trimSpace(raw_));
    raw_.clear();
  }
  if (!rest.empty()) consumeFrame(rest);
  bool success = false;
  {
    std::lock_guard lk(mu_);
    success = successful_ && !failed_;
  }
  if (hooks->meshTurnFinished) hooks->meshTurnFinished(*this, success);
  // The hooks run while the turn still counts as running, so their own status checks see it so.
  if (withHooks) {
    if (hooks->finishMessageQueue) hooks->finishMessageQueue(*this, success);
    if (hooks->finishWorkTurn) hooks->finishWorkTurn(*this);
    if (hooks->finishCycleTurn) hooks->finishCycleTurn(*this);
    if (hooks->finishGoalTurn) hooks->finishGoalTurn(*this);
    if (hooks->finishLocalSubagent) hooks->finishLocalSubagent(*this);
  }
  bool large = false;
  {
    std::lock_guard lk(mu_);
    done_ = true;
    finished_ = std::chrono::system_clock::now();
    for (auto& q : subs_) q->close();
    subs_.clear();
    large = publishedBytes_ >= kLargeTurnBytes;
  }
  cancel();
  // The turn's loop has ended and freed its copies of a large answer; without the hand-back the
  // agent would keep that peak resident until the 90-second removal.
  if (large) returnFreedMemory();

  // The pending removal names the turn by its serial, not by a pointer: a weak one would keep
  // the turn's storage allocated for the whole wait after a newer turn of the conversation
  // replaced it, and an agent running many turns a minute would carry thousands of them.
  scheduleRemoval(kKeepFinished, [key = Key, serial = serial_] {
    LiveTurnPtr self;
    {
      auto& reg = turnRegistry();
      std::lock_guard lk(reg.mu);
      auto it = reg.turns.find(key);
      // A newer turn of the same conversation keeps its entry.
      if (it == reg.turns.end() || it->second->serial_ != serial) return;
      self = std::move(it->second);
      reg.turns.erase(it);
    }
    // The replay buffer (up to 4 MiB) is freed here, outside the registry lock, and the freed
    // pages go back to the system: a long-lived agent would otherwise keep the peak of its
    // turns resident.
    self.reset();
    returnFreedMemory();
  });
}

namespace {

bool successfulOutcome(std::string_view status) {
  static constexpr std::string_view kSuccessful[] = {
      "", "answer", "completed", "work_retry", "work_waiting", "work_continuing", "cycle_waiting"};
  return std::ranges::find(kSuccessful, status) != std::end(kSuccessful);
}

std::size_t snapshotBytes(const SSEEvent& ev) { return ev.activity ? turnActivityJSONSize(*ev.activity) : 0; }

}  // namespace

void LiveTurn::dropSnapshotsOfLocked(const std::string& activityID) {
  for (auto& stored : events_) {
    if (!stored.event->activity || stored.event->activity->id != activityID) continue;
    // Followers may hold the stored event, so the stripped one is a new copy.
    auto stripped = std::make_shared<SSEEvent>(*stored.event);
    stripped->activity.reset();
    stored.event = std::move(stripped);
    bytes_ -= stored.snapshotBytes;
    stored.snapshotBytes = 0;
  }
}

void LiveTurn::evictLocked() {
  while (bytes_ > kReplayBytesLimit && events_.size() >= 2) {
    bytes_ -= events_.front().event->content.size() + events_.front().snapshotBytes;
    events_.pop_front();
  }
}

TurnEventPtr LiveTurn::publish(SSEEvent event) {
  if (const auto hooks = turnControlHooks(); hooks->meshTurnEvent || hooks->sdkRecordEvent) {
    if (hooks->meshTurnEvent) hooks->meshTurnEvent(*this, event);
    if (hooks->sdkRecordEvent) hooks->sdkRecordEvent(Key, event);
  }
  auto published = std::make_shared<SSEEvent>(std::move(event));
  const SSEEvent& ev = *published;
  const std::size_t snapBytes = snapshotBytes(ev);

  const std::size_t eventBytes = ev.content.size() + snapBytes;

  std::vector<std::shared_ptr<TurnFollower>> behind;
  {
    std::lock_guard lk(mu_);
    publishedBytes_ += ev.content.size();
    if (ev.activity) dropSnapshotsOfLocked(ev.activity->id);
    if (ev.type == "error") failed_ = true;
    if (ev.type == "done") {
      outcome_ = ev.status;
      successful_ = successfulOutcome(ev.status);
    }
    const bool mergeable = (ev.type == "chunk" || ev.type == "thinking") && ev.tool.empty() &&
                           !events_.empty() && events_.back().event->type == ev.type &&
                           events_.back().event->content.size() + ev.content.size() <= kReplayMergeBytes;
    if (mergeable) {
      auto& last = events_.back();
      // Append in place while nobody else holds the stored event; otherwise merge into a copy.
      if (last.event.use_count() > 1) last.event = std::make_shared<SSEEvent>(*last.event);
      last.event->content += ev.content;
    } else {
      events_.push_back(Stored{published, snapBytes});
    }
    bytes_ += ev.content.size() + (mergeable ? 0 : snapBytes);
    evictLocked();

    for (auto it = subs_.begin(); it != subs_.end();) {
      if ((*it)->offer(published, eventBytes)) {
        ++it;
      } else {
        behind.push_back(std::move(*it));
        it = subs_.erase(it);
      }
    }
    for (auto& q : behind) q->cutOff();
  }
  return published;
}

TurnSubscription LiveTurn::subscribe() {
  TurnSubscription sub;
  sub.queue = std::make_shared<TurnFollower>();
  std::lock_guard lk(mu_);
  sub.replay.reserve(events_.size());
  for (const auto& stored : events_) sub.replay.push_back(stored.event);
  if (done_) {
    sub.queue->close();
    sub.done = true;
    sub.unsubscribe = [] {};
    return sub;
  }
  subs_.push_back(sub.queue);
  std::weak_ptr<LiveTurn> weak = weak_from_this();
  std::weak_ptr<TurnFollower> weakQueue = sub.queue;
  sub.unsubscribe = [weak, weakQueue] {
    auto self = weak.lock();
    auto queue = weakQueue.lock();
    if (!self || !queue) return;
    std::lock_guard lk(self->mu_);
    auto it = std::ranges::find(self->subs_, queue);
    if (it == self->subs_.end()) return;
    self->subs_.erase(it);
    queue->close();
  };
  return sub;
}

std::size_t LiveTurn::Write(std::string_view bytes) {
  std::vector<std::string> frames;
  {
    std::lock_guard lk(mu_);
    // Only the new bytes and the three before them can complete a separator.
    std::size_t from = raw_.size() >= 1 ? raw_.size() - 1 : 0;
    raw_.append(bytes);
    std::size_t start = 0;
    for (std::size_t at; (at = raw_.find("\n\n", from)) != std::string::npos; from = start) {
      frames.emplace_back(raw_, start, at - start);
      start = at + 2;
    }
    raw_.erase(0, start);
  }
  for (const auto& frame : frames) consumeFrame(frame);
  return bytes.size();
}

void LiveTurn::consumeFrame(std::string_view frame) {
  while (!frame.empty()) {
    const auto nl = frame.find('\n');
    std::string_view line = frame.substr(0, nl);
    frame = nl == std::string_view::npos ? std::string_view{} : frame.substr(nl + 1);
    if (line.size() < 5 || !line.starts_with("data:")) continue;
    // Undecodable data is ignored: the writers are our own loops and engines.
    if (auto ev = decodeSSEEvent(trimSpace(line.substr(5)))) publish(std::move(*ev));
  }
}

std::vector<TurnEventPtr> LiveTurn::events() const {
  std::lock_guard lk(mu_);
  std::vector<TurnEventPtr> out;
  for (const auto& stored : events_) out.push_back(stored.event);
  return out;
}

std::size_t LiveTurn::replayBytes() const {
  std::lock_guard lk(mu_);
  return bytes_;
}

std::size_t LiveTurn::subscriberCount() const {
  std::lock_guard lk(mu_);
  return subs_.size();
}

Result<RegisteredTurn> registerTurnLocked(const std::string& key, RefuseRunning refuse) {
  auto& reg = turnRegistry();
  std::lock_guard lk(reg.mu);
  auto it = reg.turns.find(key);
  const bool running = it != reg.turns.end() && !it->second->isDone();
  if (refuse == RefuseRunning::kYes && running) return fail(errSessionRunning());

  auto turnCtx = withCancel(withModelRecovery(Context::background(), true));
  auto turn = std::make_shared<LiveTurn>(key, turnCtx);
  if (running) {
    KLOG("[chat] {}: preempting the in-flight turn for a new message", key);
    it->second->cancel();
  }
  reg.turns[key] = turn;
  return RegisteredTurn{turn, turnCtx.ctx, running};
}

Result<RegisteredTurn> registerTurn(const std::string& key, RefuseRunning refuse) {
  auto gate = sessionWriteGate().read();
  auto registered = registerTurnLocked(key, refuse);
  if (registered) {
    if (const auto hooks = turnControlHooks(); hooks->meshTurnStarted)
      hooks->meshTurnStarted(*registered->turn);
  }
  return registered;
}

LiveTurnPtr liveTurnFor(const std::string& key) {
  auto& reg = turnRegistry();
  std::lock_guard lk(reg.mu);
  auto it = reg.turns.find(key);
  return it == reg.turns.end() ? nullptr : it->second;
}

bool whileTurnCurrent(const LiveTurn& turn, const std::function<void()>& fn) {
  auto& reg = turnRegistry();
  std::lock_guard lk(reg.mu);
  auto it = reg.turns.find(turn.Key);
  if (it == reg.turns.end() || it->second.get() != &turn) return false;
  fn();
  return true;
}

bool liveTurnRunning(const std::string& key) {
  auto turn = liveTurnFor(key);
  return turn && !turn->isDone();
}

void forgetLiveTurn(const std::string& key) {
  auto& reg = turnRegistry();
  std::lock_guard lk(reg.mu);
  reg.turns.erase(key);
}

constexpr auto kFollowerSpin = std::chrono::microseconds(50);

namespace {

// Streams being followed now. A lone follower's turn thread has a core to itself: the follower
// sleeps, and its wake costs less than spinning through the model's wait. With several, cores are
// shared, and a spinning follower spares its publisher the wake and itself the wait for a core.
std::atomic<int> gFollowing{0};

// One event's frame, a large one in pieces, so no follower builds a frame the size of an answer.
// False once a write failed.
bool writeEventFrame(http::ResponseWriter& w, const SSEEvent& ev) {
  bool ok = true;
  writeSSEFrame(ev, [&](std::string_view piece) {
    if (ok) ok = static_cast<bool>(w.write(piece));
  });
  return ok;
}

// What a follower cut off for falling behind reads last. The page skips it (legacy_only) and
// attaches again, as it does whenever a stream ends before `done`; other readers see the error.
const SSEEvent& cutOffEvent() {
  static const SSEEvent* ev = new SSEEvent{
      .legacyOnly = true,
      .type = "error",
      .content = "This stream fell too far behind the turn and was cut off; attach again to receive its replay."};
  return *ev;
}

}  // namespace

void serveTurn(http::ResponseWriter& w, http::Request& r, const LiveTurnPtr& turn) {
  // A turn's own writer sends nothing anywhere, so it cannot carry a stream.
  if (dynamic_cast<LiveTurn*>(&w) != nullptr) {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(500);
    (void)w.write("streaming unsupported\n");
    return;
  }
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("Connection", "keep-alive");
  w.header().set("X-Accel-Buffering", "no");
  w.writeHeader(200);

  // Write errors are left to the request context: a client that went away ends it.
  auto sub = turn->subscribe();
  struct Unsubscribe {
    std::function<void()>& fn;
    ~Unsubscribe() { fn(); }
  } unsubscribeOnExit{sub.unsubscribe};
  for (const auto& ev : sub.replay) {
    if (!writeEventFrame(w, *ev)) return;
  }
  // Written: kept, the replay would hold events the turn has since let go of, beside the queue's
  // own bound, for as long as this client stays.
  std::vector<TurnEventPtr>().swap(sub.replay);
  if (sub.done) {
    (void)w.flush();
    return;
  }
  if (!writeEventFrame(w, SSEEvent{.type = "live"}) || !w.flush()) return;

  const Context& ctx = r.ctx();
  gFollowing.fetch_add(1, std::memory_order_relaxed);
  struct Unfollow {
    ~Unfollow() { gFollowing.fetch_sub(1, std::memory_order_relaxed); }
  } unfollowOnExit;
  // A closed, drained queue ends the stream: what is still buffered leaves with the response's
  // end, in one send.
  auto ended = [&] {
    if (!sub.queue->closed() || sub.queue->size() != 0) return false;
    if (sub.queue->wasCutOff()) (void)writeEventFrame(w, cutOffEvent());
    return true;
  };
  auto nextKeepalive = std::chrono::steady_clock::now() + kKeepaliveEvery;
  for (;;) {
    // A busy turn has events waiting; only an idle one needs the keep-alive deadline.
    auto ev = sub.queue->tryReceive();
    // A turn that streams fast publishes again within microseconds: beside other streams, looking
    // again for a moment costs less than sleeping and being woken for every event. A closed queue
    // sends nothing more.
    for (auto until = std::chrono::steady_clock::now() + kFollowerSpin;
         !ev && gFollowing.load(std::memory_order_relaxed) > 1 && !sub.queue->closed() &&
         std::chrono::steady_clock::now() < until;) {
      if (sub.queue->mayHaveItems()) {
        ev = sub.queue->tryReceive();
      } else {
        std::this_thread::yield();
      }
    }
    if (!ev) ev = sub.queue->receiveUntil(ctx, nextKeepalive);
    if (ctx.done()) return;
    if (!ev) {
      if (ended()) return;
      const auto unix = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
      if (!w.write(keepaliveFrame(unix)) || !w.flush()) return;
      nextKeepalive = std::chrono::steady_clock::now() + kKeepaliveEvery;
      continue;
    }
    if (!writeEventFrame(w, **ev)) return;
    while (auto more = sub.queue->tryReceive()) {
      if (!writeEventFrame(w, **more)) return;
    }
    if (ended() || !w.flush()) return;
  }
}

void uiHandleStream(http::ResponseWriter& w, http::Request& r) {
  std::string key = r.query("session_key");
  if (key.empty()) key = r.query("session");
  if (key.empty()) key = "webui:local";
  auto turn = liveTurnFor(key);
  if (!turn) {
    w.writeHeader(204);
    return;
  }
  serveTurn(w, r, turn);
}

void waitIdleThenRestart(const Clock& clock, const std::string& reason, std::chrono::nanoseconds delay,
                         std::chrono::nanoseconds waitLimit) {
  const auto hooks = turnControlHooks();
  // The restart must happen even if nobody can cancel this wait, so it runs on the background.
  const Context ctx = Context::background();
  (void)clock.sleep(ctx, delay);
  const auto deadline =
      clock.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(waitLimit);
  std::optional<std::chrono::steady_clock::time_point> lastLog;
  for (;;) {
    const int turns = liveTurnCount();
    const int live = hooks->geminiLiveCount ? hooks->geminiLiveCount() : 0;
    if ((turns == 0 && live == 0) || clock.now() >= deadline) break;
    if (!lastLog || clock.now() - *lastLog > 60s) {
      KLOG("[restart] {}: waiting for {} chat turn(s) and {} Live session(s) before restarting", reason,
           turns, live);
      lastLog = clock.now();
    }
    (void)clock.sleep(ctx, 2s);
  }
  KLOG("[restart] {}: restarting now", reason);
  if (hooks->restartSelf) hooks->restartSelf();
}

void restartWhenIdle(std::string reason, std::chrono::nanoseconds delay, std::chrono::nanoseconds waitLimit) {
  std::thread([reason = std::move(reason), delay, waitLimit] {
    waitIdleThenRestart(realClock(), reason, delay, waitLimit);
  }).detach();
}

void setTurnRemovalTimerForTesting(RemovalTimer schedule) {
  auto& slot = removalSlot();
  std::lock_guard lk(slot.mu);
  slot.timer = std::move(schedule);
}

void resetTurnRegistryForTesting() {
  auto& reg = turnRegistry();
  std::lock_guard lk(reg.mu);
  reg.turns.clear();
}

}  // namespace kelto
