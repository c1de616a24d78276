/*
 * Takes a start request through its refusals and registration, then runs the turn on its own
 * thread while the caller gets the live turn back at once. Refusals before registration just
 * return an error, while later ones go through closeRefused, because the registered turn must be
 * finished and any reservation given back. A start that passes moves its inputs and the release
 * into a TurnTask, and runTurnTask then finishes the turn, releases the reservation and wakes the
 * queue, in that order. Hooks are read as snapshots from one mutex-guarded slot.
 */
#include "turns/turn_start.hpp"

#include <exception>
#include <thread>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/request_context.hpp"
#include "core/session_write_gate.hpp"
#include "models/anthropic_client.hpp"
#include "session/session_prefs.hpp"
#include "session/session_services.hpp"
#include "session/template_policy.hpp"
#include "turns/internal/turn_threads.hpp"
#include "turns/message_queue.hpp"
#include "turns/turn_control.hpp"

namespace kelto {
namespace {

using StreamChatFn = std::function<void(const Context&, http::ResponseWriter&, const std::string&,
                                        const std::string&, const ImageAttachments&)>;

// hooks is never changed in place: installing a set swaps the pointer, so a running turn keeps one
// consistent set. It starts non-null, which lets callers dereference it unchecked.
struct Slots {
  std::mutex mu;
  std::shared_ptr<const TurnLoopHooks> hooks = std::make_shared<TurnLoopHooks>();
  StreamChatFn streamChat;
};

// Never deleted, so a turn thread still running at process exit cannot meet a destroyed mutex.
Slots& slots() {
  static Slots* s = new Slots();
  return *s;
}

// Returns a copy, so the mutex is not held for the length of a turn.
StreamChatFn streamChatFn() {
  auto& s = slots();
  std::lock_guard lk(s.mu);
  return s.streamChat;
}

std::mutex& placeholderLiveVoiceMutex() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// Clean-up of a turn refused after registration: no events, no end-of-turn hooks. When it had
// replaced an unfinished turn, that turn's queue bookkeeping would find the registry holding this
// one and skip, so this start does it in the replaced turn's place.
void closeRefused(const RegisteredTurn& registered, std::optional<std::function<void()>>& release) {
  const LiveTurnPtr& turn = registered.turn;
  turn->finishWithExecution(LiveTurn::RunHooks::kNo);
  if (registered.replacedRunning) {
    if (const auto control = turnControlHooks(); control->finishMessageQueue)
      control->finishMessageQueue(*turn, false);
  }
  // The optional tells whether anything was reserved; the function inside may itself be empty, and
  // calling it then would throw.
  if (release && *release) (*release)();
}

struct TurnTask {
  LiveTurnPtr turn;
  Context ctx;
  std::string key;
  std::string message;
  ImageAttachments images;
  std::string model;
  bool child = false;
  std::optional<CancelFunc> childCancel{};
  std::function<void()> release{};
};

// An exception from the turn loop becomes an error event here, so the finish, the release and the
// wake below still run.
void runTurnTask(TurnTask task) {
  const auto hooks = turnLoopHooks();
  Context ctx = task.ctx;
  if (!task.model.empty()) ctx = withModelOverride(ctx, task.model);
  // Here rather than before the task starts: the pin may wait on the database.
  if (hooks->bindKBContext) ctx = hooks->bindKBContext(ctx, task.key);
  const auto started = std::chrono::steady_clock::now();
  try {
    if (auto fn = streamChatFn()) {
      fn(ctx, *task.turn, task.key, task.message, task.images);
    } else {
      streamChat(ctx, *task.turn, task.key, task.message, task.images);
    }
  } catch (const std::exception& e) {
    KLOG("[chat] PANIC in turn {}: {}", task.key, e.what());
    task.turn->publish({.type = "error", .content = std::string("internal error: ") + e.what()});
  } catch (...) {
    KLOG("[chat] PANIC in turn {}: unknown exception", task.key);
    task.turn->publish({.type = "error", .content = "internal error: unknown exception"});
  }
  if (task.child) {
    // Only a passed deadline is reported here; a child cancelled for another reason gets no event
    // from this block.
    if (auto err = ctx.err(); err && errorIs(*err, errDeadlineExceeded())) {
      // Rounds to the nearest second, exact halves to the even one: 89.6 s and 90.5 s are both
      // logged as 90.
      const auto elapsed =
          std::chrono::round<std::chrono::seconds>(std::chrono::steady_clock::now() - started).count();
      const std::string reason =
          hooks->interruptedTurnReason ? hooks->interruptedTurnReason(ctx) : err->text();
      KLOG("[subagent-deadline] session={} elapsed={}s reason={}", task.key, elapsed, quote(reason));
      task.turn->publish({.type = "error", .content = reason});
    }
    if (task.childCancel) (*task.childCancel)();
  }
  task.turn->finish();
  if (task.release) task.release();
  // The conversation is idle now, so a row queued behind this turn starts without the tick.
  wakeMessageQueueAfterTurn();
}

}  // namespace

void setTurnLoopHooks(TurnLoopHooks hooks) {
  auto& s = slots();
  std::lock_guard lk(s.mu);
  s.hooks = std::make_shared<const TurnLoopHooks>(std::move(hooks));
}

std::shared_ptr<const TurnLoopHooks> turnLoopHooks() {
  auto& s = slots();
  std::lock_guard lk(s.mu);
  return s.hooks;
}

void setStreamChatForTesting(StreamChatFn fn) {
  auto& s = slots();
  std::lock_guard lk(s.mu);
  s.streamChat = std::move(fn);
}

Result<LiveTurnPtr> startAgentTurnPreparedInput(TurnStart start) {
  const auto hooks = turnLoopHooks();
  // Refers into start, whose key is copied and never moved, so it stays valid after the message
  // and images have moved into the task.
  const std::string& key = start.key;

  const std::optional<LocalChild> child = hooks->localChild ? hooks->localChild(key) : std::nullopt;
  if (child && child->archived) return fail("Subagent is archived; restore it before continuing");

  auto policy = TRY(getTemplatePolicy(agentDB().get(), key));
  // The request's model wins, then the conversation's preference, then the configured one. The
  // result serves the policy check and the log. The task gets only the first two: with both empty,
  // the configured model is checked, but no override is set.
  std::string model = start.model;
  if (model.empty()) model = getSessionPrefs(key).model;
  if (model.empty()) model = config()->anthropicModel;
  TRY(checkTemplateModel(policy, model));

  RegisteredTurn registered;
  {
    // Held from the retention check through registration, so no writer of the gate can come
    // between them.
    auto gate = sessionWriteGate().read();
    if (hooks->removedByRetention && hooks->removedByRetention(key)) {
      return fail("This conversation was removed by its project retention policy. Start a new conversation.");
    }
    // Taken after the gate and kept until the turn is registered, so a voice session cannot start
    // between the check and the registration. Without the hook a private mutex is locked, which
    // keeps the unlock below valid.
    std::unique_lock voice =
        hooks->lockLiveVoice ? hooks->lockLiveVoice() : std::unique_lock(placeholderLiveVoiceMutex());
    if (hooks->liveVoiceRunning && hooks->liveVoiceRunning(key)) {
      // Wraps errSessionRunning, so callers can still match that error behind the longer text.
      return fail(
          Error::wrapping(std::string(errSessionRunning().text()) +
                              ": End Gemini Live before sending a normal chat message in this conversation.",
                          errSessionRunning()));
    }
    registered = TRY(registerTurnLocked(key, start.refuse));
    voice.unlock();
  }
  const LiveTurnPtr& turn = registered.turn;

  std::optional<std::function<void()>> release;
  // The gate ran before registration; a lock engaged in between stopped every turn registered
  // by then, so a turn registered after it must see the lock here.
  if (hooks->lockHolds && hooks->lockHolds(key)) {
    closeRefused(registered, release);
    return fail("This agent is locked");
  }
  if (hooks->reserveProcessTurn) {
    auto reserved = hooks->reserveProcessTurn(key);
    if (!reserved) {
      closeRefused(registered, release);
      return fail(reserved.error());
    }
    release = std::move(*reserved);
  }
  // Runs after the lock check and the first reservation, so a start refused by either claims
  // nothing.
  if (start.claim) {
    if (auto st = start.claim(); !st) {
      closeRefused(registered, release);
      return fail(st.error());
    }
  }
  if (start.queueInputID.empty() && hooks->localChildStarted) {
    if (auto st = hooks->localChildStarted(key); !st) {
      closeRefused(registered, release);
      return fail(st.error());
    }
  }
  // The first attempt may have found nothing to reserve, and the claim and localChildStarted have
  // run since, so the hook is asked again. A reservation already held is kept, never doubled.
  if (!release && hooks->reserveProcessTurn) {
    auto reserved = hooks->reserveProcessTurn(key);
    if (!reserved) {
      closeRefused(registered, release);
      return fail(reserved.error());
    }
    release = std::move(*reserved);
  }
  if (const auto control = turnControlHooks(); control->meshTurnStarted) control->meshTurnStarted(*turn);

  const SessionPrefs prefs = getSessionPrefs(key);
  // Holds the turn weakly: a context that outlives the turn does not keep it alive, and later
  // events are dropped.
  const TurnEventSink publish = [weak = std::weak_ptr<LiveTurn>(turn)](SSEEvent ev) {
    if (auto t = weak.lock()) t->publish(std::move(ev));
  };
  Context ctx = withQueueInputID(registered.ctx, start.queueInputID);
  ctx = withSessionKey(ctx, key);
  ctx = withSecretRequestSink(ctx, publish);
  ctx = withToolRoundsSink(ctx, publish);
  if (!start.templateRun.empty()) ctx = withTemplateInputID(ctx, start.templateRun);
  ctx = withApprovalAllowed(ctx, start.mayApprove);
  // A stored "default" sets an empty level, while an empty preference leaves the context
  // untouched.
  if (!prefs.effort.empty()) ctx = withEffortLevel(ctx, prefs.effort == "default" ? "" : prefs.effort);

  TurnTask task{.turn = turn,
                .ctx = ctx,
                .key = key,
                .message = std::move(start.message),
                .images = std::move(start.images),
                .model = start.model.empty() ? prefs.model : start.model,
                .child = child.has_value(),
                .release = release ? std::move(*release) : std::function<void()>{}};
  if (child && hooks->childTurnContext) {
    // Stays 0 when the hook returns no limited context, so a stored timeout of 600 is then logged
    // as timeout_seconds=0 beside stored_timeout_seconds=600.
    std::int64_t limit = 0;
    if (auto limited = hooks->childTurnContext(task.ctx, key, *child)) {
      task.ctx = limited->ctx;
      task.childCancel = limited->cancel;
      limit = child->timeoutSeconds;
    }
    KLOG("[subagent-turn] session={} model={} timeout_seconds={} stored_timeout_seconds={}", key,
         quote(model), limit, child->timeoutSeconds);
  }
  // From here the task owns the release. The lambda is mutable because it moves the task out, so
  // it can run only once.
  runOnTurnThread([task = std::move(task)]() mutable { runTurnTask(std::move(task)); });
  return turn;
}

// The turn cannot grant approval of held actions, and with no queue input id a start runs
// localChildStarted where that hook is installed.
Result<LiveTurnPtr> startAgentTurnWithTemplateInput(std::string key, std::string message,
                                                    ImageAttachments images, std::string model,
                                                    std::string templateRun) {
  return startAgentTurnPreparedInput(TurnStart{.key = std::move(key),
                                               .message = std::move(message),
                                               .images = std::move(images),
                                               .model = std::move(model),
                                               .templateRun = std::move(templateRun)});
}

}  // namespace kelto
