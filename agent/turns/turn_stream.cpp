/*
 * Sends a running turn's events to its client under one write mutex and holds back the final
 * `done` event while end-of-turn work still has to run. An event goes through emitKeeping, which
 * notes the outcome, shows the event to the recorder, then parks it, publishes it to a live turn
 * or writes it as a frame. finish() reads those notes, runs the process-wide hooks and lets a
 * parked event go. It therefore has to run before close(), after which events are dropped.
 * Keep-alive ticks share the write mutex but keep their timer state under a second one.
 */
#include "turns/turn_stream.hpp"

#include <exception>
#include <thread>

#include "base/log.hpp"
#include "base/timer.hpp"
#include "cli_engines/engine_choice.hpp"
#include "turns/internal/turn_threads.hpp"
#include "turns/live_turn.hpp"
#include "turns/turn_activity.hpp"
#include "turns/turn_start.hpp"

namespace kelto {
namespace {

struct TurnStreamHookSlot {
  std::mutex mu;
  std::shared_ptr<const TurnStreamHooks> hooks = std::make_shared<TurnStreamHooks>();
};

TurnStreamHookSlot& turnStreamHookSlot() {
  // Allocated once and never deleted, so a thread still running at process exit can use the slot.
  static TurnStreamHookSlot* slot = new TurnStreamHookSlot();
  return *slot;
}

bool boundToCLI(const TurnStreamHooks& hooks, const std::string& session) {
  return hooks.cliBound ? hooks.cliBound(session) : !sessionCLIEngine(session).empty();
}

std::int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void setTurnStreamHooks(TurnStreamHooks hooks) {
  auto& slot = turnStreamHookSlot();
  std::lock_guard lk(slot.mu);
  // The set is replaced as a whole, never altered in place: a finish() that already took its
  // pointer goes on with the old hooks.
  slot.hooks = std::make_shared<const TurnStreamHooks>(std::move(hooks));
}

std::shared_ptr<const TurnStreamHooks> turnStreamHooks() {
  auto& slot = turnStreamHookSlot();
  std::lock_guard lk(slot.mu);
  return slot.hooks;
}

void ExitSteps::add(std::string name, std::function<void()> step) {
  steps_.emplace_back(std::move(name), std::move(step));
}

void ExitSteps::run() noexcept {
  while (!steps_.empty()) {
    // The step leaves the list before it runs, so it cannot run twice, and a step may itself call
    // add(): the added one runs next. With a then b registered, b runs first.
    auto [name, step] = std::move(steps_.back());
    steps_.pop_back();
    // One failing step must not keep the later ones (closing the stream above all) from running.
    try {
      if (step) step();
    } catch (const std::exception& e) {
      KLOG("[chat] exit step {} failed: {}", name, e.what());
    } catch (...) {
      KLOG("[chat] exit step {} failed", name);
    }
  }
}

TurnStream::TurnStream(http::ResponseWriter& out) : out_(out), live_(dynamic_cast<LiveTurn*>(&out)) {}

TurnStream::~TurnStream() { stopKeepalive(); }

void TurnStream::begin(TurnStreamSetup setup) {
  std::lock_guard lk(writeMu_);
  setup_ = std::move(setup);
}

void TurnStream::setCLITurn() {
  std::lock_guard lk(writeMu_);
  cliTurn_ = true;
}

// The caller holds writeMu_, which keeps a keep-alive from landing between an event's write and
// its flush.
void TurnStream::writeLocked(const std::string& frame) {
  // A follower that cannot keep up loses its own stream; the turn never waits for one.
  (void)out_.write(frame);
  (void)out_.flush();
}

void TurnStream::emit(SSEEvent ev) { emitKeeping(std::move(ev), nullptr); }

std::shared_ptr<const SSEEvent> TurnStream::emitKept(SSEEvent ev) {
  std::shared_ptr<const SSEEvent> kept;
  emitKeeping(std::move(ev), &kept);
  return kept;
}

void TurnStream::emitKeeping(SSEEvent ev, std::shared_ptr<const SSEEvent>* kept) {
  // This empties ev, so each path calls it last.
  auto keep = [&] {
    if (kept != nullptr) *kept = std::make_shared<const SSEEvent>(std::move(ev));
  };
  std::unique_lock lk(writeMu_);
  // A late event is neither recorded nor sent, but emitKept() still gets it back.
  if (closed_) return keep();
  if (ev.type == "done") {
    doneStatus_ = ev.status;
    // Only a CLI turn's follow-up suggestion reads the answer again; an API answer may be large.
    if (cliTurn_) doneContent_ = ev.content;
    // An empty `done` with a status other than "completed" does not count as an answer, so
    // finish() then skips the work that follows one.
    doneSeen_ = !ev.content.empty() || ev.status == "completed";
  }
  if (ev.type == "error") errorSeen_ = true;
  // Runs with writeMu_ held, as does the cliBound hook below: neither may emit into this stream,
  // since the mutex is not recursive.
  if (setup_.recorder) setup_.recorder->observe(ev);
  // Without the releasing_ check, the event that finish() releases would be parked again and never
  // reach the client.
  if (ev.type == "done" && !releasing_) {
    bool hold = setup_.afterActionConfigured;
    if (!hold && setup_.contextTurn) {
      bool flagged = false;
      {
        std::lock_guard clk(setup_.contextTurn->mu);
        flagged = setup_.contextTurn->requested || setup_.contextTurn->resetRequested;
      }
      hold = flagged && boundToCLI(*turnStreamHooks(), setup_.session);
    }
    if (hold) {
      // Copied, because keep() may still need ev. A second `done` before the release replaces the
      // first.
      held_ = ev;
      return keep();
    }
  }
  if (live_ != nullptr) {
    // Encoding a frame for the turn to parse back would copy a large answer several times over.
    normalizeAsDecoded(ev);
    TurnEventPtr published = live_->publish(std::move(ev));
    if (kept != nullptr) *kept = std::move(published);
    return;
  }
  writeLocked(sseFrame(ev));
  keep();
}

TurnEventSink TurnStream::sink() {
  // A sink that outlives the turn turns into a no-op instead of keeping the stream alive. This
  // needs the stream to be owned by a shared_ptr; otherwise the weak pointer is empty from the
  // start.
  std::weak_ptr<TurnStream> weak = weak_from_this();
  return [weak](SSEEvent ev) {
    if (auto self = weak.lock()) self->emit(std::move(ev));
  };
}

void TurnStream::bareKeepalive() {
  std::lock_guard lk(writeMu_);
  if (!closed_) writeLocked(": keepalive\n\n");
}

void TurnStream::startKeepalive(std::chrono::nanoseconds every) {
  {
    std::lock_guard lk(keepaliveMu_);
    // A second start while running changes nothing, not even the interval.
    if (!keepaliveStopped_) return;
    keepaliveStopped_ = false;
    keepaliveEvery_ = every;
  }
  // Called after the lock is released, because scheduleTick() takes keepaliveMu_ itself.
  scheduleTick();
}

void TurnStream::scheduleTick() {
  std::lock_guard lk(keepaliveMu_);
  if (keepaliveStopped_) return;
  std::weak_ptr<TurnStream> weak = weak_from_this();
  const auto at = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(keepaliveEvery_);
  // The timer is set for one tick, and each tick sets the next after its write, so a slow write
  // pushes later ticks back.
  keepaliveTimer_ = TimerService::instance().schedule(at, [weak] {
    auto self = weak.lock();
    if (!self) return;
    {
      std::lock_guard wlk(self->writeMu_);
      // Returning here ends the chain but leaves keepaliveStopped_ false, so only stopKeepalive()
      // makes a new start possible.
      if (self->closed_ || self->setup_.ctx.done()) return;
      self->writeLocked(keepaliveFrame(unixNow()));
    }
    self->scheduleTick();
  });
}

void TurnStream::stopKeepalive() {
  std::uint64_t id = 0;
  {
    std::lock_guard lk(keepaliveMu_);
    if (keepaliveStopped_) return;
    keepaliveStopped_ = true;
    // The id is taken under the lock but cancelled outside it: the tick being waited for may need
    // keepaliveMu_ to finish.
    id = keepaliveTimer_;
  }
  // Waits for a tick in progress; that tick then sees the stop and schedules no other.
  if (id != 0) (void)TimerService::instance().cancel(id);
}

void TurnStream::finish() {
  const auto hooks = turnStreamHooks();
  std::string status, content;
  bool doneSeen = false, errorSeen = false;
  TurnStreamSetup setup;
  bool cliTurn = false;
  {
    // State is copied out first because the hooks below receive the emitter, which locks writeMu_
    // on each event.
    std::lock_guard lk(writeMu_);
    status = doneStatus_;
    content = doneContent_;
    doneSeen = doneSeen_;
    errorSeen = errorSeen_;
    setup = setup_;
    cliTurn = cliTurn_;
  }
  const TurnEventSink emitter = sink();
  bool compacted = false;  // the old context size no longer applies
  auto releaseAndFinish = [&] {
    std::optional<SSEEvent> held;
    {
      std::lock_guard lk(writeMu_);
      releasing_ = true;
      held = std::move(held_);
      held_.reset();
    }
    if (held) {
      // A compaction makes the stored prompt size stale, so the event then carries 0, as it does
      // when no hook can supply the size.
      held->contextTokens =
          !compacted && hooks->lastPromptTokens ? hooks->lastPromptTokens(setup.session) : 0;
      emit(std::move(*held));
    }
    if (hooks->finishScheduledContextActions) hooks->finishScheduledContextActions(setup.queueInputID);
  };

  const bool answered = !setup.ctx.done() && doneSeen && !errorSeen;
  // A `done` with text but some other status skips compaction and the after action, yet can still
  // get a follow-up suggestion and a title below.
  if (answered && (status.empty() || status == "answer" || status == "completed")) {
    if (hooks->compactAfterAnswer && setup.contextTurn && !setup.afterActionConfigured &&
        boundToCLI(*hooks, setup.session)) {
      compacted = hooks->compactAfterAnswer(setup.ctx, *setup.contextTurn, "answer", emitter);
    }
    if (hooks->scheduledContextAction) {
      if (auto st =
              hooks->scheduledContextAction(setup.ctx, setup.queueInputID, setup.session, "after", emitter);
          !st) {
        emit({.type = "error",
              .content = "The answer was saved, but its after action failed: " + st.error().text() +
                         ". The message will not be replayed."});
        // The held `done` still goes out, after the error, and the suggestion and title are
        // skipped.
        releaseAndFinish();
        return;
      }
    }
  }
  if (answered && cliTurn) {
    if (hooks->startCLIFollowupSuggestion) hooks->startCLIFollowupSuggestion(setup.session, content, status);
    if (const auto loop = turnLoopHooks();
        loop->autoTitleSession && titlesConversation(*loop, setup.session)) {
      // Titling runs on its own thread with copies of its inputs, so the release of `done` does
      // not wait for it.
      runOnTurnThread([loop, session = setup.session, message = setup.message, content] {
        loop->autoTitleSession(session, message, content);
      });
    }
  }
  releaseAndFinish();
}

void TurnStream::close() {
  std::lock_guard lk(writeMu_);
  // An event still held at this point stays unsent, as a later release would be dropped.
  closed_ = true;
}

bool TurnStream::closed() const {
  std::lock_guard lk(writeMu_);
  return closed_;
}

std::optional<SSEEvent> TurnStream::heldDone() const {
  std::lock_guard lk(writeMu_);
  return held_;
}

}  // namespace kelto
