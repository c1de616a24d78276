// The set-up of a turn: bookkeeping, scheduled actions, the stored user row, early answers, the
// hand-over to coding CLIs and Hermes, and the model history the model rounds start from.
#include <algorithm>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "cli_engines/engine_choice.hpp"
#include "core/browser_calls.hpp"
#include "core/config.hpp"
#include "core/store.hpp"
#include "models/anthropic_client.hpp"
#include "session/session_prefs.hpp"
#include "session/session_services.hpp"
#include "subagents/subagent_services.hpp"
#include "turns/cli_approval.hpp"
#include "turns/cli_chat.hpp"
#include "turns/cli_steering.hpp"
#include "turns/internal/turn_threads.hpp"
#include "turns/message_queue.hpp"
#include "turns/model_history.hpp"
#include "turns/model_rounds.hpp"
#include "turns/permission_gate.hpp"
#include "turns/token_estimates.hpp"
#include "turns/turn_activity.hpp"
#include "turns/turn_control.hpp"
#include "turns/turn_outcome.hpp"
#include "turns/turn_start.hpp"
#include "turns/turn_stream.hpp"

namespace kelto {
namespace {

constexpr std::string_view kStoreFailed =
    "Could not save your message. Execution did not start; check conversation storage before retrying.";
constexpr std::string_view kAutoCompactOff =
    "Automatic compaction is off for this conversation; compact manually or enable Auto compact before "
    "continuing with a fresh context";
constexpr std::string_view kHistoryUnavailable =
    "Execution history could not be restored. No tools were run; check conversation storage and its "
    "encryption "
    "key before retrying.";

// A bare continuation word resumes paused saved work.
bool continuationWord(std::string_view message) {
  static const RE2* pattern =
      new RE2(R"((?i)^(?:אני\s+)?(?:ממשיך|ממשיכה|אמשיך|continuing|i will continue|i'll continue)[.!…\s]*$)");
  return RE2::FullMatch(trimSpace(message), *pattern);
}

void detached(std::function<void()> fn) { runOnTurnThread(std::move(fn)); }

void setHistoryTokens(SessionContextTurn& turn, std::optional<std::int64_t> tokens) {
  std::lock_guard lk(turn.mu);
  turn.historyTokens = tokens;
}

}  // namespace

void streamChat(const Context& parent, http::ResponseWriter& w, const std::string& session,
                const std::string& message, const ImageAttachments& images) {
  const auto hooks = turnLoopHooks();
  const auto streamHooks = turnStreamHooks();
  const auto cfg = config();
  // The model rounds skip the evidence checks when it is set.
  const bool verificationOff = cfg->demo || getSessionPrefs(session).verification == "off";

  Context ctx = withSessionKey(parent, session);
  std::string model = effectiveModel(session);
  if (auto override = modelOverride(ctx); !override.empty()) model = override;
  auto contextTurn = std::make_shared<SessionContextTurn>();
  contextTurn->session = session;
  contextTurn->model = model;
  auto switchTurn = std::make_shared<ModelSwitchTurn>();
  switchTurn->session = session;
  switchTurn->model = model;
  ctx = withSessionContextTurn(ctx, contextTurn);
  ctx = withModelSwitchTurn(ctx, switchTurn);
  ctx = withBrowserCallCounter(ctx);

  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("Connection", "keep-alive");
  w.header().set("X-Accel-Buffering", "no");
  auto stream = std::make_shared<TurnStream>(w);
  ExitSteps exits;
  exits.add("close stream", [stream] { stream->close(); });

  markTurnActive(session);
  if (hooks->cancelFollowupSuggestion) hooks->cancelFollowupSuggestion(session);
  exits.add("mark turn done", [session] { markTurnDone(session); });

  auto recorder = newTurnActivity(session, 0);
  exits.add("close activity", [recorder] { recorder->close(); });

  const std::string queueID = queueInputID(ctx);
  const bool afterAction = streamHooks->afterActionConfigured && streamHooks->afterActionConfigured(queueID);
  stream->begin({ctx, session, queueID, afterAction, recorder, contextTurn, message});
  stream->startKeepalive();
  exits.add("stop keepalive", [stream] { stream->stopKeepalive(); });
  exits.add("finish stream", [stream] { stream->finish(); });
  const TurnEventSink sink = stream->sink();
  auto emit = [&](SSEEvent ev) { stream->emit(std::move(ev)); };

  emit({.type = "start"});

  if (streamHooks->scheduledContextAction) {
    if (auto st = streamHooks->scheduledContextAction(ctx, queueID, session, "before", sink); !st) {
      emit({.type = "error",
            .content =
                "The scheduled message was not sent because its before action failed: " + st.error().text()});
      emit({.status = "needs_input", .type = "done"});
      return;
    }
  }

  const bool workTurn = queueID.starts_with("work:");
  const bool cycleTurn = queueID.starts_with("cycle:");
  const auto control = turnControlHooks();
  bool rotated = false;
  if (workTurn && hooks->currentWork) {
    if (auto work = hooks->currentWork(session); work && work->reason == "context_rotation") {
      if (!getSessionPrefs(session).autoCompact) {
        if (control->pauseWork) control->pauseWork(session, std::string(kAutoCompactOff));
        emit({.status = "needs_input", .type = "done", .content = std::string(kAutoCompactOff)});
        return;
      }
      emit({.status = "running", .type = "compaction"});
      auto compacted = hooks->compactWorkHistory ? hooks->compactWorkHistory(ctx, session, sink)
                                                 : Result<WorkCompaction>(WorkCompaction{});
      if (!compacted) {
        KLOG("[work-compact] session={} failed: {}", session, compacted.error().text());
        if (control->pauseWork)
          control->pauseWork(session, "Context rotation failed; inspect and compact before resuming");
        emit({.status = "failed",
              .type = "compaction",
              .content = "Compaction failed; saved progress and original history are intact."});
        emit({.status = "needs_input",
              .type = "done",
              .content = "Saved work could not compact its context. Open Tasks to review and resume."});
        return;
      }
      if (compacted->beforeTokens != 0) {
        emit({.status = "done",
              .type = "compaction",
              .content = fmt::format("Context compacted: {} → {} estimated tokens. Resuming saved work.",
                                     compacted->beforeTokens, compacted->afterTokens)});
      } else {
        emit({.status = "unchanged",
              .type = "compaction",
              .content = "Context already fits. Resuming saved work with the original history."});
      }
      rotated = true;
    }
  }

  // It reads what it needs before the message is stored and then goes on by itself.
  if (hooks->autoSaveMemory) hooks->autoSaveMemory(session);

  // The history is read once: the checks before the turn estimate from this copy, and a plain
  // message's request is the copy with its stored row added.
  static constexpr std::string_view kCLIEngines[] = {"codex-cli", "kimi-cli", "claude-code", "gemini-cli"};
  const std::string engine = sessionCLIEngine(session);
  const bool cliTurn = std::ranges::find(kCLIEngines, engine) != std::end(kCLIEngines);
  std::optional<std::vector<Message>> startHistory;
  if (!cliTurn && cfg->agentType != "hermes") {
    if (auto read = modelConversationHistory(ctx, session, -1)) {
      setHistoryTokens(*contextTurn, estimateMessagesTokens(*read));
      startHistory = std::move(*read);
    }
  }

  // An image's base64 counts 750 characters a token.
  std::int64_t estimate = estimateContentTokens(MessageContent(message));
  for (const ImageData& image : images) estimate += static_cast<std::int64_t>(image.data.size()) / 750;
  if (!rotated && hooks->compactBeforeTurn &&
      hooks->compactBeforeTurn(ctx, session, queueID, sink, estimate)) {
    startHistory.reset();
    setHistoryTokens(*contextTurn, std::nullopt);
  }

  if (ctx.done()) return;

  auto imagesRef = storeChatImages(images);
  if (!imagesRef) {
    emit({.type = "error", .content = imagesRef.error().text()});
    emit({.type = "done", .content = imagesRef.error().text()});
    return;
  }

  const std::string templateInput = templateInputID(ctx);
  std::int64_t rowID = 0;
  nlohmann::ordered_json templateStart;
  Result<std::int64_t> stored = fail("no user row");
  if (!templateInput.empty()) {
    if (!hooks->insertTemplateInput) {
      stored = fail("session templates are not available in this build yet");
    } else if (auto row = hooks->insertTemplateInput(ctx, session, message, templateInput)) {
      templateStart = row->templateStart;
      stored = row->id;
    } else {
      stored = fail(row.error());
    }
  } else if (cycleTurn) {
    stored = hooks->insertCycleMarker ? hooks->insertCycleMarker(ctx, session)
                                      : Result<std::int64_t>(fail("cycle loop no longer exists"));
  } else if (workTurn) {
    stored =
        insertMessageWithImage(ctx, session, "assistant", "Continuing saved work from its checkpoint.", "");
  } else if (!queueID.empty()) {
    stored = consumeQueuedMessage(ctx, session, queueID, *imagesRef);
    if (stored && queueID.starts_with("goal-") && hooks->markGoalUserRow) hooks->markGoalUserRow(*stored);
  } else {
    stored = insertMessageWithImage(ctx, session, "user", message, *imagesRef);
  }
  if (!stored) {
    if (errorIs(stored.error(), errQueuePaused())) {
      emit({.status = "queue_paused", .type = "done"});
    } else if (cycleTurn) {
      // The loop went away or the conversation was removed: nothing of the cycle runs.
      emit({.type = "error", .content = stored.error().text()});
      emit({.status = "failed", .type = "done", .content = stored.error().text()});
    } else {
      emit({.type = "error", .content = std::string(kStoreFailed)});
      emit({.type = "done", .content = std::string(kStoreFailed)});
    }
    return;
  }
  rowID = *stored;

  if (!templateInput.empty()) {
    emit({.templateStart = templateStart, .type = "template_start"});
  } else if (!workTurn && !cycleTurn && hooks->earlyTitle && titlesConversation(*hooks, session)) {
    detached([hooks, session, message, sink] {
      hooks->earlyTitle(session, message, [sink](SSEEvent title) {
        sink({.type = "title", .content = std::move(title.content)});
      });
    });
  }

  resetApprovalForNewTurn(session);

  const bool internal = workTurn || cycleTurn || queueID.starts_with("delegate:") ||
                        queueID.starts_with("session-message:") || queueID.starts_with("goal-");
  // The saved plan the model rounds attach to the prompt.
  std::int64_t savedPlanID = 0;
  if (!internal && templateInput.empty() && !queueID.starts_with("schedule-") &&
      !isSubagentKey(session) && hooks->currentWork) {
    if (auto work = hooks->currentWork(session)) savedPlanID = work->id;
  }

  if (queueID.starts_with("user-request:") || queueID.starts_with("voice-choice:")) {
    if (hooks->resumeWorkFromUser) hooks->resumeWorkFromUser(session);
  } else if (!internal) {
    // Messages relayed from the mesh, the SDK or schedules are delivered but approve nothing.
    if (approvalAllowed(ctx)) consumeApproval(session, message);
    const bool approved = peekApproval(session);
    if ((approved || continuationWord(message)) && hooks->resumeWorkFromUser)
      hooks->resumeWorkFromUser(session);
  }

  if (hooks->handleSlashCommand) {
    if (auto reply = hooks->handleSlashCommand(session, message, internal)) {
      if (auto st = saveMessage(ctx, session, "assistant", *reply); !st) {
        KLOG("[chat] {}: could not save the command reply: {}", session, st.error().text());
      }
      if (hooks->autoTitleSession && titlesConversation(*hooks, session)) {
        detached([hooks, session, message, r = *reply] { hooks->autoTitleSession(session, message, r); });
      }
      emit({.type = "chunk", .content = *reply});
      emit({.type = "done", .content = *reply, .model = cfg->anthropicModel});
      return;
    }
  }

  recorder->reset(rowID);
  ctx = withSecretRequestSink(ctx, sink);

  if (cliTurn) {
    stream->setCLITurn();
    if (hooks->streamCLIEngine) {
      CLIApprovalScope approval = withCLIApprovalTurn(withCLIChatPresentation(ctx, recorder), session, sink);
      CLISteeringScope steer = withCLISteering(approval.ctx, session, approval.emit);
      hooks->streamCLIEngine(engine, steer.ctx, w, approval.emit, session, message, images);
      steer.steering->close();
      approval.finish();
    } else {
      const std::string text = engine + " is not available in this build yet";
      emit({.type = "error", .content = text});
      emit({.status = "failed", .type = "done", .content = text});
    }
    return;
  }

  if (cfg->agentType == "hermes") {
    if (hooks->streamHermes) hooks->streamHermes(ctx, w, session, message);
    return;
  }

  emit({.type = "activity"});
  const bool plainMessage = templateInput.empty() && !cycleTurn && !workTurn && queueID.empty();
  std::optional<std::vector<Message>> kept;
  if (startHistory && plainMessage) {
    kept = historyWithStoredRow(ctx, session, std::move(*startHistory),
                                {.localID = rowID, .role = "user", .content = message});
  }
  startHistory.reset();
  auto history =
      kept ? Result<std::vector<Message>>(std::move(*kept)) : modelConversationHistory(ctx, session, -1);
  kept.reset();
  setHistoryTokens(*contextTurn, history ? std::optional(estimateMessagesTokens(*history)) : std::nullopt);
  if (!history) {
    KLOG("[execution-history] cannot restore conversation: {}", history.error().text());
    const std::string text = persistTurnOutcome(ctx, session, std::string(kHistoryUnavailable));
    emit({.type = "error", .content = text});
    emit({.type = "done", .content = text});
    return;
  }
  runModelRounds({.ctx = ctx,
                  .session = session,
                  .message = message,
                  .userRowID = rowID,
                  .messages = turnMessages(std::move(*history), message, images),
                  .stream = stream,
                  .recorder = recorder,
                  .contextTurn = contextTurn,
                  .switchTurn = switchTurn,
                  .verificationOff = verificationOff,
                  .savedPlanID = savedPlanID});
}

}  // namespace kelto
