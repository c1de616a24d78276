/*
 * Runs a turn as a loop of model calls until an answer, a hand-over of the work or an interruption
 * ends it. A pass refreshes model, tools and runtime text, checks the context and round budgets,
 * calls the provider, runs the calls of the response and decides whether to go on. The message
 * list, the evidence of what tools did and the streamed draft are shared by these steps, so their
 * order matters. A helper that has ended the turn reports so, and its caller must then return
 * without ending it again.
 */
#include "turns/model_rounds.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "core/config.hpp"
#include "core/permission_snapshot.hpp"
#include "core/store.hpp"
#include "models/anthropic_client.hpp"
#include "models/manager_gateway.hpp"
#include "models/model_errors.hpp"
#include "models/model_retry.hpp"
#include "models/openai_client.hpp"
#include "session/session_prefs.hpp"
#include "subagents/subagent_results.hpp"
#include "turns/browser_claim.hpp"
#include "turns/compaction_budget.hpp"
#include "turns/completion_contract.hpp"
#include "turns/evidence_verifier.hpp"
#include "turns/execution_history.hpp"
#include "turns/history_compaction.hpp"
#include "turns/inject_mailbox.hpp"
#include "turns/internal/turn_threads.hpp"
#include "turns/loop_compaction.hpp"
#include "turns/message_queue.hpp"
#include "turns/model_history.hpp"
#include "turns/permission_gate.hpp"
#include "turns/reply_checks.hpp"
#include "turns/runtime_context.hpp"
#include "turns/supervised_actions.hpp"
#include "turns/token_estimates.hpp"
#include "turns/tool_audit.hpp"
#include "turns/tool_rounds.hpp"
#include "turns/turn_activity.hpp"
#include "turns/turn_control.hpp"
#include "turns/turn_outcome.hpp"
#include "turns/turn_prompt.hpp"
#include "turns/turn_start.hpp"
#include "turns/turn_stream.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

constexpr auto kCallKeepaliveEvery = 15s;
constexpr std::string_view kRepairOnly =
    "Tool not executed: completion format repair only accepts finish_task. Correct the report using existing "
    "results; do not repeat operations.";
// Shown when asking whether a checkpoint is due fails; the turn stops, as it cannot know whether
// the call may run.
constexpr std::string_view kCheckpointUnreadable =
    "Could not read the recovery boundary; no further actions ran";
constexpr std::string_view kCheckpointHold =
    "Not executed: execution is temporarily held for a recovery checkpoint. The tools stay registered. Call "
    "work_checkpoint first and make it succeed (fix a validation error and retry; task_update alone does not "
    "release the hold). After the checkpoint the task in progress continues with the advertised tools; no "
    "user "
    "action or permission is needed. Checkpoint input form: "
    "{\"checkpoint\":{\"verified\":[],\"remaining\":[],\"next_action\":\"Exact next safe "
    "action\",\"blockers\":[],"
    "\"artifacts\":[],\"execution_ids\":[]}}. Copy only successful execution ids from this conversation's "
    "results or execution_history.";
constexpr std::string_view kDeclined =
    "[Tool-round decision: declined] The operator chose not to extend tool use. No more tools, extensions or "
    "repeated requests may follow. Give a complete hand-off in the rest of this response: confirmed results, "
    "changes made and what remains. Do not claim completion while work remains; nothing continues in the "
    "background.";
constexpr std::string_view kCorrectionOnly =
    "Tool not executed: answer correction cannot perform new operations. This is an answer-correction pass, "
    "not "
    "an execution request: answer the latest user message, keep the relevant explanation, and correct or "
    "qualify "
    "unsupported statements from the evidence and conversation at hand. Keep historical events and "
    "quotations "
    "apart from actions of this turn. Resume no old task, run no checks, connect to no host and change "
    "nothing. "
    "Reply directly, or with finish_task if it is available, and say what remains instead of claiming "
    "success.";
constexpr std::string_view kContinuation =
    "[task continuation]\nYour last response ended the API turn while promising more work or asking "
    "generically whether to continue. The requested task is still active. Carry out the next "
    "already-authorized step now with tools instead of rephrasing the promise, check its results and "
    "continue through the remaining requested work. Use finish_task when it is actually complete, or with "
    "needs_input or blocked naming exactly what is missing. This is no new authorization: it overrides "
    "neither Stop nor approvals and authorizes no unrelated changes. Do not repeat successful changes to "
    "show progress.";
// Added to a refused finish_task only when the turn began with a saved plan.
constexpr std::string_view kSavedPlanScopeHint =
    " If the new user request is complete but unrelated work remains in the saved plan, use "
    "completion_scope=current_request with scope_reason and the complete answer. Keep the outstanding plan "
    "saved. Do not use this scope for unfinished work requested in this turn.";
// Goes to the client as the result of the tool that did not start; kStepStartStop is the notice
// the turn then ends with.
constexpr std::string_view kStepNotSaved = "Execution did not start: could not save its context.";
constexpr std::string_view kStepStartStop =
    "Execution stopped because its history could not be saved. The next tool was not run.";
// Differs from the start failure in that the action has taken place, so a blind retry could repeat
// it.
constexpr std::string_view kStepFinishStop =
    "The tool ran, but its result could not be saved. Inspect the current state before retrying; its stored "
    "outcome is unknown.";

constexpr std::string_view kBrowserNudge =
    "You did not call the browser tool in this turn, so nothing you described happened in the browser. Do it "
    "now: call the browser tool (action=navigate to open the page, read to find elements, type/click by ref, "
    "submit=false when the user said not to search) and only then answer with what the tool results show. "
    "Never describe a browser action as done without a tool result.";

// Bare keep-alive comments while a call that streams nothing to the client runs, so that
// proxies between the agent and the browser keep the connection. On the timer thread: a thread
// of its own cost a wake to start and two to stop at every model call.
class CallKeepalive {
 public:
  // The callback holds its own reference to the stream, so the stream lives as long as the timer
  // may fire. Returning true keeps the timer repeating.
  explicit CallKeepalive(std::shared_ptr<TurnStream> stream) {
    timer_.start(kCallKeepaliveEvery, [stream = std::move(stream)] {
      stream->bareKeepalive();
      return true;
    });
  }

 private:
  RepeatingTimer timer_;
};

// Trims within the string's own buffer, which spares a second copy of a large answer. The tail
// goes first, since cutting the front would shift the positions. For two spaces, "hi" and a
// newline, from is 2: the cut at 4 drops the newline, then the two leading spaces go.
std::string trimmedInPlace(std::string s) {
  const std::string_view kept = trimSpace(s);
  if (kept.empty()) return {};
  const auto from = static_cast<std::size_t>(kept.data() - s.data());
  s.erase(from + kept.size());
  s.erase(0, from);
  return s;
}

// Joins the text blocks without a separator; other kinds of block are skipped.
std::string textOf(const std::vector<ContentBlock>& blocks) {
  std::string out;
  for (const auto& b : blocks) {
    if (b.type == "text") out += b.text;
  }
  return out;
}

// What the blocks of one response gave: the round's assistant message and tool results, or an
// end of the turn.
struct RoundCalls {
  std::vector<ContentBlock> assistant{};
  std::vector<ContentBlock> results{};
  // Set for refused calls as well, since their error results must also go back to the model.
  bool hadToolUse = false;
  bool checkpointPending = false;
  std::optional<OutOfBoxAction> pendingAction{};  // held by the permission gate
  // Asks the caller to end the turn with this notice, whereas ended says that a helper has already
  // done so.
  std::optional<std::string> stop{};              // the notice the turn stops with
  std::optional<TaskFinish> finish{};             // an accepted completion report
  std::string finalText{};                        // the answer it gives
  bool finishRejected = false;                    // a report was refused in this round
  bool ended = false;                             // the turn has already ended
};

// The call as the round's assistant message keeps it. Providers take an input only as a JSON
// object: input the model garbled still runs (and fails in its executor) but goes back as {}, so
// that the next request can be written.
ContentBlock keptCall(const ContentBlock& call, const std::string& input) {
  ContentBlock kept = call;
  auto parsed = parseJSON(input);
  kept.input = parsed && parsed->is_object() ? input : "{}";
  return kept;
}

ContentBlock errorResult(const ContentBlock& call, std::string_view text) {
  return {.type = "tool_result", .toolUseID = call.id, .content = std::string(text), .isError = true};
}

// Holds the state of one turn and is run once. It cannot be copied, as stream callbacks capture
// its address and it holds live execution steps that the destructor releases.
class ModelRounds {
 public:
  explicit ModelRounds(ModelRoundsInput in) : in_(std::move(in)), cfg_(config()) {}
  ModelRounds(const ModelRounds&) = delete;
  ModelRounds& operator=(const ModelRounds&) = delete;
  // Runs for every way out of run(), including early returns, so no step stays marked as live.
  ~ModelRounds() {
    for (std::int64_t id : liveSteps_) releaseLiveExecutionStep(id);
  }

  // The order within a pass is fixed: model and tools come first, as the prompt overhead depends
  // on them, then the context budget, then the round budget, and the call last.
  void run() {
    const Context& ctx = in_.ctx;
    evidence_.verificationOff = in_.verificationOff;
    // The user's message opens the evidence; instructions delivered during the turn are added to
    // the same list.
    if (!in_.message.empty()) evidence_.instructions.push_back(in_.message);
    // The tool list, the system prompt and the first round's context ask after the same
    // permissions within a moment: one read serves them. It ends before anything that may wait.
    std::optional<PermissionSnapshot> startPermissions(std::in_place, Context::background());
    buildTools();
    system_ = buildSystemPrompt(ctx, in_.session, tools(), budget_.limit);
    // A first figure without the runtime text, which does not exist yet; the loop replaces it once
    // that is built.
    rememberSystemOverhead(in_.session,
                           tokensFromChars(static_cast<std::int64_t>(system_.size())) +
                               tokensFromChars(static_cast<std::int64_t>(toolList_->json.size())));
    if (!beginSavedWork()) return;

    for (;;) {
      // No round is left and none can be asked for, so the turn ends with an empty answer, which
      // endTurn turns into a notice. When the request tool is offered, the pass goes on to ask for
      // more rounds below.
      if (budget_.used >= budget_.limit && (budget_.declined || !hasTool(tools(), "request_tool_rounds"))) {
        return endTurn("", Streamed::kNo);
      }
      ++round_;
      // Read anew in each pass, so a switch made while the turn runs takes effect at the next
      // call.
      model_ = currentModel();
      const ModelRouting route = routeModel(model_, cfg_->provider);
      // Tools are fetched again for the new model before the runtime text and the overhead are
      // worked out.
      if (modelChanged()) {
        buildTools();
        emit({.type = "model_changed", .content = model_});
      }
      const std::string runtime = buildRuntimeText(
          in_.session, {.contextText = turnContextPrompt(in_.session, std::chrono::system_clock::now()),
                        .used = budget_.used,
                        .limit = budget_.limit,
                        .repairReason = repairPending_ ? std::optional(lastRejection_) : std::nullopt,
                        .savedPlan = in_.savedPlanID != 0});
      // The catalog may have changed since the list was built. It is compared before the overhead
      // is counted, so the size and the list sent belong together.
      if (toolCatalogGeneration() != generation_) buildTools();
      startPermissions.reset();
      if (budget_.declined) return endAfterDeclinedExtension();
      // The part of the prompt that compaction cannot shrink: system prompt, runtime text and tool
      // list. The context budget and the cutting of tool results both count it.
      overhead_ = tokensFromChars(static_cast<std::int64_t>(system_.size())) +
                  tokensFromChars(static_cast<std::int64_t>(runtime.size())) +
                  tokensFromChars(static_cast<std::int64_t>(toolList_->json.size()));
      rememberSystemOverhead(in_.session, overhead_);
      // A rotation replaces the message list, so the pass starts over instead of calling with
      // figures worked out for the old one.
      if (const BudgetStep step = contextBudget(); step == BudgetStep::kEnded) {
        return;
      } else if (step == BudgetStep::kNextPass) {
        continue;
      }
      if (ctx.done()) return endTurnInterrupted(interruptedTurnReason(ctx));
      // Asks for more rounds ahead of the limit. A correction or a report repair is left out
      // because it may not run tools and has no use for an extension.
      if (!correctionMode_ && !repairPending_ && budget_.used >= budget_.threshold() &&
          hasTool(tools(), "request_tool_rounds")) {
        auto decision = budget_.request(ctx, kAutomaticToolRoundReason);
        // Saved before the decision is looked at, so a refusal is stored as well and not just a
        // grant.
        if (!saveBudget()) return;
        if (!decision)
          return endTurnInterrupted("Tool-round extension was not approved: " + decision.error().text());
        in_.messages.push_back({.role = "user", .content = "[runtime tool-round decision]\n" + *decision});
        if (budget_.declined) return endAfterDeclinedExtension();
      }
      // Reached with no rounds left when a correction or repair skipped the request above, or when
      // the decision added none.
      if (budget_.used >= budget_.limit) {
        return endTurnInterrupted(
            "Tool-round budget exhausted; open Tasks to resume and request another block.");
      }

      // Remembered before the call, as finishTask may set or clear repairPending_ while the
      // response is handled.
      const bool repairAtStart = repairPending_;
      auto response = call(route, runtime);
      if (!response) {
        // After a successful recovery the pass is repeated. The failed call cost no round, because
        // call() counts a round only when a response came back.
        if (recoverOverflow(response.error())) continue;
        return failedCall(response.error());
      }
      // Stored before the response's tools run, so a later continuation knows about this round
      // even if a tool ends the turn.
      if (!saveBudget()) return;
      // Must be read before handleBlocks, which moves the text blocks out of the response.
      roundText_ = textOf(response->content);
      cumCacheCreate_ += response->usage.cacheCreationInputTokens;
      cumCacheRead_ += response->usage.cacheReadInputTokens;
      RoundCalls round = handleBlocks(*response);
      // A stop is looked at first: a notice set by a failed save or a cancelled turn must not be
      // passed over for a permission question.
      if (round.stop) return endTurnInterrupted(*round.stop);
      if (round.ended) return;
      if (round.pendingAction) {
        // The card is the answer; the held call and what came with it never reach the model.
        permissionWait_ = true;
        return endTurn(renderPermissionQuestion(*round.pendingAction), Streamed::kNo);
      }
      if (endOfRound(round, repairAtStart)) return;
    }
  }

 private:
  void emit(SSEEvent ev) { in_.stream->emit(std::move(ev)); }

  // Copied under the lock, because the setting may be switched from outside while the turn runs.
  std::string currentModel() {
    std::lock_guard lk(in_.switchTurn->mu);
    return in_.switchTurn->model;
  }

  // Not a mere question: on a difference it takes over the new model and clears the prompt size
  // measured with the former one, so a second call in the same pass gives false.
  bool modelChanged() {
    std::lock_guard lk(in_.contextTurn->mu);
    if (in_.contextTurn->model == model_) return false;
    in_.contextTurn->model = model_;
    in_.contextTurn->promptTokens = 0;
    return true;
  }

  void buildTools() {
    // The generation is kept beside the list so that run() can tell when the catalog has moved on.
    toolList_ = cachedTurnToolList(in_.ctx, in_.session);
    generation_ = toolList_->generation;
  }

  // The reference belongs to the current toolList_ and should not be kept across a buildTools
  // call.
  const std::vector<ToolDefinition>& tools() const { return toolList_->tools; }

  // Gives a copy taken under the lock, as a streaming callback may append at the same time.
  std::string answer() {
    std::lock_guard lk(answerMu_);
    return answer_;
  }

  // Makes one model call and streams its text into answer_. On success it charges one round and
  // records the usage; on failure it leaves both alone, so the caller can repeat the pass.
  Result<AnthropicResponse> call(const ModelRouting& route, const std::string& runtime) {
    if (round_ > 1) in_.stream->bareKeepalive();
    emit({.type = "activity"});

    {
      // Marks where this call's text starts, so a provider retry can drop what a broken attempt
      // had streamed without touching earlier rounds.
      std::lock_guard lk(answerMu_);
      roundMark_ = answer_.size();
    }
    const Context callCtx = withModelOverride(in_.ctx, model_);
    // The three hooks cover a retry inside the client: a notice while it waits, a cut back to the
    // round mark so text is not doubled, and a sign that it recovered.
    const Context hooked = withModelStreamHooks(
        callCtx,
        [this](const std::string& notice) {
          emit({.status = "waiting", .type = "model_retry", .content = notice});
        },
        [this] { reviseToRoundMark(); }, [this] { emit({.status = "recovered", .type = "model_retry"}); });

    const bool verbose = uiVerboseEnabled(in_.session);
    ModelStreamCallbacks callbacks;
    // Text is appended under the lock and sent outside it, so a slow client does not block readers
    // of the draft.
    callbacks.onText = [this](std::string_view text) {
      {
        std::lock_guard lk(answerMu_);
        answer_ += text;
      }
      emit({.type = "chunk", .content = std::string(text)});
    };
    // Cleared for each call; showThinking uses it to avoid sending thinking a second time once the
    // whole response is there.
    thinkingStreamed_ = false;
    callbacks.onThinking = [this, verbose](std::string_view text) {
      if (!verbose) return;
      thinkingStreamed_ = true;
      emit({.type = "thinking", .content = std::string(text)});
    };

    // A correction, a declined extension or a report repair may only answer with finish_task.
    const std::vector<ToolDefinition>* offered = &tools();
    std::vector<ToolDefinition> finishOnly;
    if (correctionMode_ || budget_.declined || repairPending_) {
      std::ranges::copy_if(tools(), std::back_inserter(finishOnly),
                           [](const ToolDefinition& t) { return t.name == "finish_task"; });
      offered = &finishOnly;
    }
    // The runtime text goes into the list for this call and is kept apart from in_.messages, so it
    // does not pile up from round to round.
    const std::vector<Message> sent = withTurnContext(in_.messages, runtime);
    Result<AnthropicResponse> response = fail("no call");
    // The managed path gets neither the text callbacks nor the retry hooks, so its answer is
    // passed on as chunks further down. Until then the keepalive is what the client receives.
    if (route.managed) {
      CallKeepalive keepalive(in_.stream);
      response = callManagedGateway(callCtx, route.name, system_, sent, *offered);
    } else if (route.openAIStyle) {
      CallKeepalive keepalive(in_.stream);
      // The turn's tool list does not change while the turn holds it.
      const Context withList =
          offered == &tools() ? withUnchangingToolList(hooked, toolList_, tools()) : hooked;
      response = callOpenAI(withList, route.name, system_, sent, *offered, true, callbacks);
    } else {
      response = callAnthropic(hooked, system_, sent, *offered, true, callbacks);
    }
    if (!response) return response;

    // An unchanged length shows that no callback delivered text, whichever provider was used.
    bool streamed = false;
    {
      std::lock_guard lk(answerMu_);
      streamed = answer_.size() != roundMark_;
    }
    if (!streamed) {
      // A gateway answer arrives whole; the client still gets it as text chunks.
      for (const auto& b : response->content) {
        if (b.type != "text" || b.text.empty()) continue;
        {
          std::lock_guard lk(answerMu_);
          answer_ += b.text;
        }
        emit({.type = "chunk", .content = b.text});
      }
    }
    // One response costs one round, however many tools it asks for.
    budget_.used += 1;
    account(*response, sent);
    return response;
  }

  // The turn's estimate of its conversation's history, which estimates made in its context use.
  void noteHistoryTokens(std::optional<std::int64_t> tokens) {
    std::lock_guard lk(in_.contextTurn->mu);
    in_.contextTurn->historyTokens = tokens;
  }

  // Compares the prompt size the provider reported with the local estimate for the same request,
  // so later estimates can be calibrated.
  void account(const AnthropicResponse& response, const std::vector<Message>& sent) {
    const AnthropicUsage& u = response.usage;
    cumOut_ += u.outputTokens;
    // Providers report the cached parts separately, so the prompt is the sum. With 200 new, 100
    // written to and 700 read from the cache it is 1000, and the logged hit rate is 700 of 900, or
    // 78%.
    lastPrompt_ = u.inputTokens + u.cacheCreationInputTokens + u.cacheReadInputTokens;
    rememberCacheHit(in_.session, u.inputTokens, u.cacheCreationInputTokens, u.cacheReadInputTokens);
    // The list sent already holds the runtime text, so only the system prompt and the tool list
    // are added.
    const std::int64_t estimate =
        estimateMessagesTokens(sent) +
        tokensFromChars(static_cast<std::int64_t>(system_.size() + toolList_->json.size()));
    noteHistoryTokens(estimateMessagesTokens(in_.messages));
    {
      // Both figures are set under one lock, so a reader does not pair a new prompt size with an
      // old estimate.
      std::lock_guard lk(in_.contextTurn->mu);
      in_.contextTurn->promptTokens = lastPrompt_;
      in_.contextTurn->estimatedTokens = estimate;
    }
    recordTokenCalibration(in_.session, lastPrompt_, estimate);
    calls_ += 1;
    cumIn_ += u.inputTokens;
    const double cached = static_cast<double>(u.cacheReadInputTokens + u.inputTokens);
    const double hit = cached < 1 ? 0.0 : 100.0 * static_cast<double>(u.cacheReadInputTokens) / cached;
    KLOG(
        "[tokens] iter={} in={} out={} cache_create={} cache_read={} hit={:.0f}% cum_in={} cum_out={} "
        "model={}",
        round_, u.inputTokens, u.outputTokens, u.cacheCreationInputTokens, u.cacheReadInputTokens, hit,
        cumIn_, cumOut_, model_);
  }

  // The text streamed so far, kept as a draft in front of the notice.
  std::string withDraftAnswer(const std::string& notice) {
    // Without a draft the notice stands alone. Otherwise the draft is checked against the evidence
    // first, so text cut off in the middle does not pass as proof that the actions it describes
    // took place.
    std::string draft(trimSpace(answer()));
    if (draft.empty()) return notice;
    in_.recorder->includeDraft(draft);
    if (!evidence_.verificationOff) {
      // Claimed file changes are checked separately: a draft that speaks of one gets the warning
      // when no tool call could have made it.
      const bool unsupportedChange =
          claimsFileMutation(draft) && !evidence_.hasPossibleSuccessfulFileMutation();
      if (unsupportedChange || hasActionViolation(validateAgainstEvidence(draft, &evidence_))) {
        draft = "⚠️ Execution evidence does not support every action described as completed.\n\n" + draft;
      }
    }
    return draft + "\n\n" + notice;
  }

  static bool hasActionViolation(const std::vector<ClaimViolation>& violations) {
    return std::ranges::any_of(violations, [](const ClaimViolation& v) { return v.kind == "action"; });
  }

  // Nothing continues after a declined extension; the hand-off says what was done.
  void endAfterDeclinedExtension() {
    // The saved plan is paused before the turn ends, so that the end of the turn does not find it
    // still running.
    pausePlan("Tool-round extension declined");
    endTurnInterrupted(toolRoundHandoff(in_.session));
  }

  // Does nothing where no subsystem has installed the hook.
  void pausePlan(const std::string& reason) {
    if (const auto control = turnControlHooks(); control->pauseWork) control->pauseWork(in_.session, reason);
  }

  // Turns the runtime started carry the plan's budget on; a user turn starts it anew. A
  // continuation also gets the plan's finished steps as evidence.
  bool beginSavedWork() {
    // Ids with one of these prefixes resume the stored budget; other ids, including an empty one,
    // start a new one. Only work: also restores evidence.
    const std::string id = queueInputID(in_.ctx);
    const bool resume = id.starts_with("work:") || id.starts_with("cycle:") || id.starts_with("goal-") ||
                        id.starts_with("delegate:") || id.starts_with("session-message:") ||
                        id.starts_with("schedule-");
    if (hooks_->beginWorkBudget) {
      if (auto st = hooks_->beginWorkBudget(in_.session, budget_, resume); !st) {
        endTurnInterrupted("The saved tool-round budget could not be read: " + st.error().text());
        return false;
      }
    }
    if (id.starts_with("work:") && hooks_->restoreWorkEvidence) {
      if (auto st = hooks_->restoreWorkEvidence(in_.ctx, in_.session, evidence_); !st) {
        KLOG("[work] session={} evidence restore failed: {}", in_.session, st.error().text());
        // The plan is paused as well, since continuing without evidence could repeat steps or
        // reject true claims.
        pausePlan("Saved execution evidence could not be restored");
        endTurnInterrupted("Saved execution evidence could not be restored. The saved work is paused; open Tasks "
                           "to review it before resuming.");
        return false;
      }
    }
    return true;
  }

  // Ends the turn when the budget cannot be stored: a later continuation would start from a
  // stale count.
  bool saveBudget() {
    if (!hooks_->saveWorkBudget) return true;
    if (hooks_->saveWorkBudget(in_.session, budget_)) return true;
    endTurnInterrupted("The tool-round budget could not be saved. Tool results are kept; retry once storage is "
                       "available.");
    return false;
  }

  // The answer buffer cut back to where this round's call began; the client is told what stays.
  void reviseToRoundMark() {
    std::string kept;
    {
      std::lock_guard lk(answerMu_);
      // The draft may have been cleared since the mark was set. Without the check, resize would
      // then lengthen it with zero bytes.
      if (answer_.size() > roundMark_) answer_.resize(roundMark_);
      kept = answer_;
    }
    emit({.type = "model_retry_revision", .content = kept});
  }

  void clearAnswer() {
    std::lock_guard lk(answerMu_);
    answer_.clear();
  }

  // Ends the turn without a final answer: the draft is kept, the notice follows it, and both are
  // stored and sent as interrupted.
  void endTurnInterrupted(const std::string& notice) {
    // Must run before the buffers are released, as it reads the draft from answer_.
    std::string text = withDraftAnswer(unfinishedTurnNotice(notice, evidence_));
    releaseTurnBuffers();
    emit({.status = "interrupted", .type = "done", .content = in_.recorder->outcome(std::move(text), "")});
  }

  // The answer is decided: the draft and the model history are not read again, and an answer of
  // many megabytes should not be held several times over while it is saved.
  void releaseTurnBuffers() {
    {
      std::lock_guard lk(answerMu_);
      // Swapping with an empty string gives the memory back; clear() would keep the capacity.
      std::string().swap(answer_);
    }
    std::vector<Message>().swap(in_.messages);
  }

  // kGoOn lets the call proceed, kNextPass restarts the loop after a rotation, and kEnded means
  // the done event is already out.
  enum class BudgetStep { kGoOn, kNextPass, kEnded };

  // The context budget before a call: a warning from 72% of the window, from 88% a rotation
  // that continues the request from a compacted history, or the end of the turn when none may run.
  BudgetStep contextBudget() {
    const LoopBudget b = checkLoopBudget(in_.messages, overhead_, in_.session);
    const double percent = b.window > 0 ? 100.0 * static_cast<double>(b.used) / static_cast<double>(b.window) : 0;
    // Level 1 only warns, and once until the next compaction. The warning joins the messages so
    // that the model can save its progress.
    if (b.level == 1 && !warned_) {
      KLOG("[context-budget] LOOP-WARN iter={} used={}/{} ({:.0f}%) — requesting safe context handoff", round_,
           b.used, b.window, percent);
      emit({.type = "thinking", .content = "[context-budget] approaching ceiling — save progress and rotate context"});
      addUserText(renderBudgetWarning(b.used, b.window));
      warned_ = true;
    }
    if (b.level != 2) return BudgetStep::kGoOn;
    // Reasons that forbid a rotation, the first match being the one reported. They are checked
    // before any compaction starts, so a blocked turn leaves its history untouched.
    std::optional<std::string> blocker;
    if (auto why = loopCompactionBlocker(in_.session)) {
      blocker = why->text();
    } else if (permissionWait_) {
      blocker = "Waiting for permission; context rotation cannot approve actions";
    } else if (budget_.declined) {
      blocker = "The tool-round extension was declined";
    } else if (toolResults_ == noProgressMark_) {
      // No tool result has come in since the last compaction, so another would meet the same
      // content and the loop would not end. The mark starts at -1, which lets the first rotation
      // run even with no results.
      blocker = "Context still exceeds the safe limit after compaction, with no new tool results to reduce";
    }
    if (!blocker && !in_.ctx.done()) {
      emit({.status = "running", .type = "compaction"});
      LoopCompaction rotated = compactLoopContext(in_.ctx, in_.session, answer(), overhead_);
      if (!rotated.error) {
        // The prompt size measured so far describes the old list, so it is cleared along with the
        // replacement.
        in_.messages = std::move(rotated.messages);
        noteHistoryTokens(estimateMessagesTokens(in_.messages));
        lastPrompt_ = 0;
        KLOG("[context-budget] LOOP-COMPACT session={} before={} after={} rounds={}", quote(in_.session),
             rotated.result.beforeTokens, rotated.result.afterTokens, budget_.used);
        emit({.status = "done",
              .type = "compaction",
              .content = "Context compacted. Continuing the same request from saved progress."});
        noProgressMark_ = toolResults_;
        warned_ = false;
        return BudgetStep::kNextPass;
      }
      KLOG("[context-budget] LOOP-COMPACT session={} failed: {}", quote(in_.session), rotated.error->text());
      emit({.status = "failed",
            .type = "compaction",
            .content = "Could not reduce context enough to continue. Saved history and execution results are "
                       "preserved."});
      blocker = "Context compaction failed: " + rotated.error->text();
    }
    // The turn may have been cancelled while compaction ran, which is reported as a stop and not
    // as a context problem. Past this point blocker is set: either a reason was found above or the
    // rotation failed and left one.
    if (in_.ctx.done()) {
      endTurnInterrupted(interruptedTurnReason(in_.ctx));
      return BudgetStep::kEnded;
    }
    KLOG("[context-budget] LOOP-BREAK session={} iter={} used={}/{} ({:.0f}%) reason={}", quote(in_.session),
         round_, b.used, b.window, percent, quote(*blocker));
    endTurnInterrupted("The safe context limit was reached. " + *blocker +
                       ". Progress and tool results are saved; resolve this condition before continuing.");
    return BudgetStep::kEnded;
  }

  // A prompt the provider found too long: compacted once per turn and the round repeated, uncounted.
  bool recoverOverflow(const Error& err) {
    // Applies to a context-length error alone, and only if the session allows automatic
    // compaction. The flag prevents a second try in the same turn.
    if (overflowRecovered_ || in_.ctx.done() || !getSessionPrefs(in_.session).autoCompact ||
        !isContextLengthError(err.text())) {
      return false;
    }
    KLOG("[auto-compact-recovery] context_length error caught — forcing /compact and retrying turn (session={})",
         in_.session);
    emit({.type = "thinking", .content = "[auto-compact-recovery] context overflowed — compacting and retrying"});
    auto compacted = automaticCompactHistory(in_.ctx, in_.session, 4);
    if (!compacted) {
      KLOG("[auto-compact-recovery] forceCompactHistory failed: {}", compacted.error().text());
      return false;
    }
    KLOG("[auto-compact-recovery] compacted {} messages — rebuilding messages slice and retrying",
         compacted->compacted);
    // The history is read back from storage, as compaction changed the stored rows and not
    // in_.messages.
    auto history = modelConversationHistory(in_.ctx, in_.session, -1);
    if (!history) {
      // The turn ends here; the caller's failure path must not run as well.
      endTurnInterrupted("Execution history could not be restored after compaction.");
      // Tells failedCall that the turn has ended, since false by itself would read as not
      // recovered.
      overflowEnded_ = true;
      return false;
    }
    // The images were sent already; the retried round carries the text alone.
    in_.messages = turnMessages(std::move(*history), in_.message, {});
    noteHistoryTokens(estimateMessagesTokens(in_.messages));
    overflowRecovered_ = true;
    warned_ = false;
    // A rotation straight after this recovery is held off until a new tool result arrives.
    noProgressMark_ = toolResults_;
    return true;
  }

  // The order decides what the user is told: a turn already ended stays silent, a cancelled one
  // reports the stop, saved work may schedule its own retry, and what remains is shown as an
  // error.
  void failedCall(const Error& err) {
    if (overflowEnded_) return;
    if (in_.ctx.done()) return endTurnInterrupted(interruptedTurnReason(in_.ctx));
    // A true return means the hook took charge of the retry, so the turn ends as a hand-over and
    // not as a failure.
    if (hooks_->scheduleWorkRetry && hooks_->scheduleWorkRetry(in_.ctx, in_.session, err)) {
      KLOG("[work] session={} model call failed, saved work retries it: {}", in_.session, err.text());
      return endWorkHandoff("work_retry", withDraftAnswer("Temporary provider failure. Progress is saved; a bounded "
                                                          "retry is scheduled."));
    }
    const std::string text = friendlyModelError(err);
    in_.recorder->modelFailure();
    emit({.type = "error", .content = text});
    const std::string recorded =
        in_.recorder->outcome(withDraftAnswer(unfinishedTurnNotice(text, evidence_)), "");
    rememberTurnUsage(in_.session, lastPrompt_, cumOut_);
    emit({.status = "failed",
          .type = "done",
          .content = recorded,
          .inputTokens = cumIn_,
          .outputTokens = cumOut_,
          .cacheTokens = cumCacheCreate_ + cumCacheRead_,
          .model = model_});
  }

  // The end of a turn with its final answer (empty when the budget ran out); `streamed`: the
  // answer is the text its chunks streamed.
  enum class Streamed { kNo, kYes };
  // Settles the answer in a fixed order: late instructions go back, the text is checked against
  // the evidence, the row is stored together with the usage, and then the helpers and the done
  // event follow. Work that needs the stored row must come after the save.
  void endTurn(std::string finalAnswer, Streamed streamed, std::string outcome = "answer",
               const std::string& scope = "") {
    returnLateInjections();
    if (in_.ctx.done()) return endTurnInterrupted(interruptedTurnReason(in_.ctx));
    // The stored history is now the turn's messages and its answer row: the estimates after the
    // turn go on from them instead of reading the rows back.
    std::int64_t historyAfter = estimateMessagesTokens(in_.messages);
    // An answer that is already the last message is part of the estimate above and must not be
    // added again after the save.
    const bool answerHeld = !in_.messages.empty() && in_.messages.back().role == "assistant";
    // The follow-up suggestion reads the conversation the answer closes; the answer itself goes
    // to it apart, so a held copy is dropped before the buffers go.
    std::vector<Message> followupContext;
    if (hooks_->startFollowupSuggestion || hooks_->startShortVoice) {
      // This empties in_.messages, so the history estimate has to be taken before it.
      followupContext = std::move(in_.messages);
      if (answerHeld) followupContext.pop_back();
    }
    std::string final = trimmedInPlace(std::move(finalAnswer));
    std::string unguarded;  // the streamed text when the guard changed the answer
    // A permission question is the runtime's own text and skips the completion check; the turn is
    // marked as needing input.
    if (permissionWait_) {
      outcome = "needs_input";
    } else if (!final.empty()) {
      releaseTurnBuffers();
      // The check may reword an answer that claims more than the evidence shows. The streamed
      // wording is then kept beside it, because the client has already seen it.
      std::string guarded = protectCompletionClaim(final, evidence_);
      if (guarded != final) {
        if (streamed == Streamed::kYes) unguarded = std::move(final);
        final = std::move(guarded);
        outcome = "unverified";
      }
    } else {
      // The buffers are still held here, since the notice puts the streamed draft in front.
      final = withDraftAnswer(unfinishedTurnNotice(
          "The turn ended without a final answer (empty response or execution/context limit).", evidence_));
      outcome = "interrupted";
      streamed = Streamed::kNo;
    }
    releaseTurnBuffers();
    // No user-input cards exist in this build, so none is left open to turn the outcome.
    const std::size_t answerBytes = final.size();
    // The usage is written with the answer instead of in a commit of its own.
    bool usageWritten = false;
    // Captures by reference and is passed to the recorder for its commit; usageWritten then tells
    // whether the usage still has to be stored.
    const AnswerCommitWork usage = [&](DBTx& tx, std::int64_t) {
      usageWritten = writeTurnUsage(tx, in_.session, lastPrompt_, cumOut_);
      return Status{};
    };
    // Three cases: text the client has not had as chunks, streamed text stored as it was, and
    // streamed text that the check replaced.
    std::string recorded = streamed == Streamed::kNo ? in_.recorder->outcome(std::move(final), "", usage)
                           : unguarded.empty() ? in_.recorder->outcomeOfStreamed(std::move(final), usage)
                                               : in_.recorder->outcome(std::move(final), unguarded, usage);
    const bool saved = recorded.size() == answerBytes;
    if (!saved) outcome = "failed";  // a failed save appends its warning
    if (!answerHeld) historyAfter += estimateTextMessageTokens(recorded.size());
    noteHistoryTokens(historyAfter);
    KLOG("[turn-cost] iterations={} input={} output={} cache_create={} cache_read={} total={}", calls_,
         cumIn_, cumOut_, cumCacheCreate_, cumCacheRead_, cumIn_ + cumOut_ + cumCacheCreate_ + cumCacheRead_);
    // Passes kStored only when the answer was saved and the usage went in with it, so the figures
    // are neither lost nor written twice.
    rememberTurnUsage(in_.session, lastPrompt_, cumOut_,
                      saved && usageWritten ? TurnUsageStored::kStored : TurnUsageStored::kNo);
    const auto streamHooks = turnStreamHooks();
    const bool afterAction =
        streamHooks->afterActionConfigured && streamHooks->afterActionConfigured(queueInputID(in_.ctx));
    // What the context tools asked for runs now that the answer is stored; a replaced context
    // makes the prompt size of this turn meaningless for the next.
    if (!afterAction && streamHooks->compactAfterAnswer &&
        streamHooks->compactAfterAnswer(withModelOverride(in_.ctx, model_), *in_.contextTurn, outcome,
                                        in_.stream->sink())) {
      lastPrompt_ = 0;
      noteHistoryTokens(std::nullopt);
    }
    // The done event takes the answer, and the helpers after the turn read it there: a copy of
    // a large answer beside the event's would double the turn's peak. Only a text that the
    // event repairs is copied first, as they match it against the stored row.
    const bool helpers = hooks_->startFollowupSuggestion || hooks_->autoTitleSession || hooks_->reportUsage;
    std::string answer = helpers && !validUTF8(recorded) ? recorded : std::string();
    // The follow-up and the voice message start before the done event, which names the voice
    // message; both match the stored row, so they take the answer as it was saved.
    if (hooks_->startFollowupSuggestion)
      hooks_->startFollowupSuggestion(in_.session, system_, followupContext, recorded, outcome);
    // Zero goes into the done event when no voice message was started.
    std::int64_t voiceMessageID = 0;
    if (hooks_->startShortVoice)
      voiceMessageID = hooks_->startShortVoice(in_.session, system_, followupContext, recorded, outcome);
    const std::shared_ptr<const SSEEvent> done =
        emitDone(outcome, scope, std::move(recorded), voiceMessageID);
    // Refers to the text inside the done event, which the shared pointer keeps alive; the repaired
    // case uses the copy made above.
    const std::string& said = answer.empty() ? done->content : answer;
    if (hooks_->reportUsage) {
      hooks_->reportUsage(TurnReport{.key = in_.session,
                                     .model = model_,
                                     .inputTokens = cumIn_,
                                     .outputTokens = cumOut_,
                                     .cacheTokens = cumCacheCreate_ + cumCacheRead_,
                                     .actions = actionCounts_,
                                     .thinking = std::string(trimSpace(thinkingLog_)),
                                     .userMessage = in_.message,
                                     .answer = said});
    }
    // Compacts only after a turn that came to a normal end. Interrupted, failed and unverified
    // turns and those waiting for input keep their history as it is.
    if (!afterAction && (outcome.empty() || outcome == "answer" || outcome == "completed")) {
      (void)compactAfterTurnIfDue(withModelOverride(in_.ctx, model_), in_.session, in_.stream->sink());
    }
    if (hooks_->autoTitleSession && titlesConversation(*hooks_, in_.session)) {
      // The title is made on another thread that may outlive this object, so the closure holds the
      // hooks, the strings and the event itself and does not capture this.
      runOnTurnThread(
          [hooks = hooks_, session = in_.session, message = in_.message, done, answer = std::move(answer)] {
            hooks->autoTitleSession(session, message, answer.empty() ? done->content : answer);
          });
    }
  }

  // Instructions that arrived while the turn ran: the inject mailbox, then steering rows of the
  // queue. Stored as conversation rows and handed to the model as one user message; true when
  // one was delivered. A storage failure ends the turn (stopped_).
  bool deliverMidTurnInjections() {
    // Both sources are drained into one list, mailbox first, so the model gets a single message
    // even when instructions came in by different ways.
    std::vector<InjectedMsg> waiting = drainInjects(in_.session);
    for (InjectedMsg& m : pendingSteers(in_.session)) waiting.push_back(std::move(m));
    if (waiting.empty()) return false;
    std::string modelText = "[operator inject]\n";
    std::string display;
    std::vector<ContentBlock> images;
    std::vector<InjectionEvent> delivered;
    for (const InjectedMsg& m : waiting) {
      // Images are stored before the row, which takes the references to them.
      auto stored = storeChatImages(m.images);
      if (!stored) {
        stopped_ = true;
        endTurnInterrupted("Incoming images could not be saved. Please retry once storage is available.");
        return false;
      }
      // Messages from the durable queue already have a queue row to consume; the others are
      // inserted as new user rows.
      auto row = m.from == "durable-webui"
                     ? consumeQueuedMessage(in_.ctx, in_.session, m.id, *stored)
                     : insertMessageWithImage(in_.ctx, in_.session, "user", m.text, *stored);
      // A paused queue is no failure: the message is passed over and not counted as delivered.
      if (!row && errorIs(row.error(), errQueuePaused())) continue;
      if (!row) {
        stopped_ = true;
        endTurnInterrupted(
            "An incoming instruction could not be saved. Execution stopped; resend that instruction once "
            "storage is available.");
        return false;
      }
      // Tool steps from here on are recorded under the newest user row, so the history later shows
      // them behind the instruction that led to them.
      in_.userRowID = *row;
      // Later claims are checked against this instruction as well.
      if (!m.text.empty()) evidence_.instructions.push_back(m.text);
      if (!delivered.empty()) {
        // Two messages "a" and "b" reach the model with a line of dashes between them and are
        // displayed with a blank line.
        modelText += "\n---\n";
        display += "\n\n";
      }
      modelText += m.text;
      display += m.text;
      for (ContentBlock& b : contentBlocks(m.images, "")) images.push_back(std::move(b));
      InjectionEvent ev{
          .id = m.id, .messageID = *row, .text = m.text, .imageURLs = chatImageURLs(*row, *stored)};
      if (!ev.imageURLs.empty()) ev.imageURL = ev.imageURLs.front();
      delivered.push_back(std::move(ev));
    }
    // When each waiting message was held by a paused queue, the turn goes on as if none had come.
    if (delivered.empty()) return false;
    // A new instruction starts a fresh completion attempt.
    correctionMode_ = false;
    repairPending_ = false;
    finishRejections_ = 0;
    if (images.empty()) {
      addUserText(modelText);
    } else {
      // The joined text comes first, then the images of all messages in order of arrival.
      std::vector<ContentBlock> content{ContentBlock{.type = "text", .text = modelText}};
      for (ContentBlock& b : images) content.push_back(std::move(b));
      in_.messages.push_back({.role = "user", .content = std::move(content)});
    }
    const std::size_t count = delivered.size();
    emit({.injections = std::move(delivered), .type = "inject", .content = display});
    // The recorder moves to the new user row and the draft starts empty, so the next answer
    // belongs to this instruction and not to the one before.
    in_.recorder->reset(in_.userRowID);
    clearAnswer();
    emit({.type = "activity"});
    // Sessions outside the web UI also get the instruction as a chunk marked for legacy clients.
    if (!in_.session.starts_with("webui:")) {
      emit({.legacyOnly = true, .type = "chunk", .content = "\n\n[inject] " + display + "\n\n"});
    }
    KLOG("[inject] delivered {} message(s) to {} mid-turn", count, in_.session);
    return true;
  }

  // Instructions that came after the last round go back to the client.
  void returnLateInjections() {
    for (InjectedMsg& m : drainInjects(in_.session)) {
      KLOG("[inject] {}: message arrived too late for this turn — returned to client", in_.session);
      // There is no message id here, because these messages were not stored as rows; the images
      // travel inside the event so that the client can send them again.
      InjectionEvent ev{.id = m.id, .text = m.text};
      if (!m.images.empty()) {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const ImageData& image : m.images) list.push_back(toJSON(image));
        ev.images = std::move(list);
      }
      emit({.injections = {std::move(ev)}, .type = "inject_unhandled", .content = m.text});
    }
  }

  void addUserText(std::string text) { in_.messages.push_back({.role = "user", .content = std::move(text)}); }

  // After the blocks of a response: the round's bookkeeping, then continue with tool results, a
  // correction or a nudge, or end the turn. True when the turn ended.
  bool endOfRound(RoundCalls& round, bool repairAtStart) {
    const bool accepted = round.finish.has_value();
    // During a repair a response without any report counts as a rejection too. One with a refused
    // report was already counted in finishTask and is left out here.
    if (repairAtStart && !accepted && !round.finishRejected) {
      finishRejections_ += 1;
      KLOG("[task-finish] session={} rejected={} format_repair=true reason=no_completion_call", in_.session,
           finishRejections_);
      lastRejection_ = "call finish_task alone with all required fields to correct the rejected report";
    }
    // The text around a refused report is taken back from the client, as the repaired report will
    // bring its own.
    if (repairPending_ && !accepted && round.finishRejected) reviseToRoundMark();
    // Two forbidden calls are tolerated and the third ends the turn, so a model that keeps asking
    // cannot loop.
    if (correctionRejections_ > 2) {
      endTurnInterrupted(
          budget_.declined
              ? "Tool-round extension declined. No further execution tools ran; the model did not "
                "provide a final handoff. Review the existing results before continuing."
              : "The answer correction could not be completed. No execution tools ran during "
                "correction; the previous draft is not a verified result.");
      return true;
    }
    // The same allowance for reports: with a third rejection the turn ends and names the last
    // reason.
    if (finishRejections_ > 2) {
      endTurnInterrupted("The completion check could not be satisfied: " + lastRejection_ +
                         ". Saved progress is preserved; review the remaining work before continuing.");
      return true;
    }
    // The report's final text takes the place of the response, and the finish_task call itself is
    // not kept: a call left in the messages would need a result.
    if (accepted) {
      KLOG("[task-finish] session={} outcome={} response_bytes={} summary_bytes={} final_bytes={}",
           in_.session, round.finish->outcome, roundText_.size(), round.finish->summary.size(),
           round.finalText.size());
      roundText_ = round.finalText;
      round.assistant = {ContentBlock{.type = "text", .text = roundText_}};
    }
    if (!round.assistant.empty()) {
      in_.messages.push_back({.role = "assistant", .content = std::move(round.assistant)});
    }
    // Plain text does not settle a rejected report, so the model is asked for it again. An
    // instruction that arrived meanwhile comes after this request.
    if (repairAtStart && !round.hadToolUse && !accepted) {
      addUserText(taskFinishRepairPrompt(lastRejection_));
      deliverMidTurnInjections();
      return stopped_;
    }
    // Results must directly follow the assistant message with their calls, so new instructions are
    // delivered only after them.
    if (round.hadToolUse) {
      in_.messages.push_back({.role = "user", .content = std::move(round.results)});
      deliverMidTurnInjections();
      return stopped_;
    }
    return replyWithoutTools(round);
  }

  // The checks on a reply that asked for no tools, in order; true when the turn ended.
  bool replyWithoutTools(const RoundCalls& round) {
    const bool accepted = round.finish.has_value();
    // Compares the reply with what the tools really did. Each correction uses up one of the
    // retries, after which the reply moves on to the later checks.
    if (!evidence_.verificationOff && verifierRetries_ > 0) {
      const auto violations = validateAgainstEvidence(roundText_, &evidence_);
      const bool action = hasActionViolation(violations);
      // A claimed action without evidence is sent back in every configuration; other kinds only
      // when strict verification or the turn verifier is on.
      if (!violations.empty() && (action || cfg_->strictVerification || cfg_->turnVerifier)) {
        std::string kinds;
        for (const auto& v : violations) kinds += (kinds.empty() ? "" : " ") + v.kind;
        KLOG("[verifier] session={} tool_uses={} kinds=[{}] action={} retries_left={} correction_only=true",
             in_.session, evidence_.callIDs.size(), kinds, action, verifierRetries_);
        // From now on only finish_task is accepted, so a correction cannot carry out the missing
        // action and then call the claim true.
        correctionMode_ = true;
        clearAnswer();
        emit({.type = "answer_revision"});
        emit({.type = "thinking",
              .content = "[verifier] Correcting the answer using existing evidence; no new actions."});
        addUserText(renderVerificationFeedback(violations));
        verifierRetries_ -= 1;
        return false;
      }
    }
    // Meant for a turn in which no tool result came in at all. The allowance of one nudge keeps a
    // reply that merely talks about browsing from being sent back repeatedly.
    if (!evidence_.verificationOff && !correctionMode_ && !budget_.declined && !tools().empty() &&
        browserNudges_ > 0 && toolResults_ == 0 && browserConfiguredForTurn() &&
        claimsBrowserAction(roundText_)) {
      KLOG("[browser-gate] {}: reply narrated a browser action without calling the tool — steering", in_.session);
      emit({.type = "thinking",
            .content = "[browser] the reply described a browser action that never ran — asking the model to do it"});
      addUserText(std::string(kBrowserNudge));
      browserNudges_ -= 1;
      return false;
    }
    // Under the strict setting, a reply that is empty, or is a plan or reasoning without an
    // answer, is sent back with advice for its kind.
    if (!correctionMode_ && !budget_.declined && !tools().empty() && !accepted && cfg_->strictAgentic &&
        strictNudges_ > 0) {
      const ReplyClass shape = classifyReply(roundText_, static_cast<std::size_t>(toolResults_));
      if (shape != ReplyClass::kComplete) {
        strictNudges_ -= 1;
        const std::string_view name = replyClassName(shape);
        KLOG("[strict-agentic] {} shape={} tools={} retries_left={} — injecting act-now steer",
             cfg_->agentName, name, toolResults_, strictNudges_);
        emit({.type = "thinking",
              .content = fmt::format("[strict-agentic] reply was {} — asking model to act", name)});
        addUserText(strictNudge(shape));
        return false;
      }
    }
    // An instruction came in while the answer was written. The answer is saved as a row first, so
    // the instruction follows it in the conversation, and the turn then goes on with the new
    // message.
    if (peekInjectCount(in_.session) > 0 || pendingSteerCount(in_.session) > 0) {
      const std::string text(trimSpace(roundText_));
      if (!text.empty()) {
        if (!in_.recorder->saveAnswer(protectCompletionClaim(text, evidence_), text)) {
          endTurnInterrupted("The answer before an incoming instruction could not be saved.");
          return true;
        }
      }
      clearAnswer();
      // Nothing is delivered when the waiting messages belong to a paused queue; the reply then
      // goes through the remaining checks.
      const bool delivered = deliverMidTurnInjections();
      if (stopped_) return true;
      if (delivered) return false;
    }
    // A correction may not run tools, so a promise of more work cannot be kept and the turn stops
    // here.
    if (correctionMode_ && prematureStop(roundText_, evidence_, permissionWait_)) {
      endTurnInterrupted(
          "The answer still promises unfinished work. Correction has stopped; no further work is running.");
      return true;
    }
    // A report with an outcome other than completed may name open work without being held back,
    // since waiting for input or being blocked is a valid end.
    const bool premature = !correctionMode_ && !tools().empty() &&
                           (!accepted || round.finish->outcome == "completed") &&
                           prematureStop(roundText_, evidence_, permissionWait_);
    if (!premature) {
      const std::string outcome = accepted ? round.finish->outcome : "answer";
      const std::string scope = accepted ? round.finish->completionScope : "";
      KLOG("[task-end] session={} model_outcome={} completion_scope={} tools={} continuation_nudges={}",
           in_.session, outcome, quote(scope), toolResults_, continuation_.allowed());
      endTurn(std::move(roundText_), Streamed::kYes, outcome, scope);
      return true;
    }
    // The guard is asked last, after the budget has shown room, so a continuation is only granted
    // when another call can be made.
    if (!budget_.declined && budget_.used < budget_.limit && continuation_.allow(evidence_)) {
      KLOG("[task-continuation] session={} iter={} tools={} nudge={} no_progress={}", in_.session, round_,
           toolResults_, continuation_.allowed(), continuation_.withoutProgress());
      emit({.type = "thinking", .content = "[task-continuation] continuing the remaining authorized work"});
      addUserText(std::string(kContinuation));
      return false;
    }
    endTurnInterrupted(
        "The task remains incomplete: the model kept ending with pending work or reached its execution "
        "budget. "
        "No further work is running.");
    return true;
  }

  // The caller filters out complete replies, so the default branch speaks to the remaining kinds.
  static std::string strictNudge(ReplyClass shape) {
    switch (shape) {
      case ReplyClass::kEmpty:
        return "Your last reply was empty. Try again: invoke a tool, or give a direct one-line answer.";
      case ReplyClass::kPlanningOnly:
        return "Stop describing the plan. Take the first concrete action now: invoke the appropriate tool. "
               "If "
               "the next step needs my approval, ask one short yes/no question instead of restating the "
               "plan.";
      default:
        return "You produced reasoning but no answer. Take the next concrete step now: either invoke a tool, "
               "or "
               "give the user a direct one-line answer.";
    }
  }

  // The response's text moves into the round: an answer's text is not copied for it.
  RoundCalls handleBlocks(AnthropicResponse& response) {
    RoundCalls round;
    int callCount = 0;
    // Counted before any call runs, because tools that must stand alone need to know of calls that
    // come after them. Text beside a single call does not matter.
    for (const auto& b : response.content) callCount += b.type == "tool_use" ? 1 : 0;
    const bool alone = callCount == 1;
    for (ContentBlock& b : response.content) {
      if (b.type == "text") {
        round.assistant.push_back(std::move(b));
      } else if (b.type == "thinking" && !b.text.empty()) {
        // Thinking is shown and logged but does not enter the assistant message that goes back to
        // the model.
        showThinking(b.text);
      } else if (b.type == "tool_use") {
        handleCall(round, b, alone);
        // Nothing more of a response runs after a held call or a stop.
        if (round.stop || round.pendingAction) break;
      }
    }
    return round;
  }

  // Does nothing outside verbose mode. Thinking that already streamed is not sent again, but still
  // goes into the log and to the live hook.
  void showThinking(const std::string& text) {
    if (!uiVerboseEnabled(in_.session)) return;
    if (!thinkingStreamed_) emit({.type = "thinking", .content = text});
    thinkingLog_ += text + "\n";
    if (hooks_->streamLiveThinking) hooks_->streamLiveThinking(in_.session, text);
  }

  // A refusal reaches the model as an error result for its call, so it can react, and the tool
  // does not run.
  static void refuse(RoundCalls& round, const ContentBlock& call, std::string_view text) {
    answerCall(round, call, errorResult(call, text));
  }

  // The call stays in the assistant content with its result, which goes back to the model.
  static void answerCall(RoundCalls& round, const ContentBlock& call, ContentBlock result) {
    round.assistant.push_back(keptCall(call, call.input));
    round.results.push_back(std::move(result));
    round.hadToolUse = true;
  }

  // The gates run from the narrowest to the widest: report repair, due checkpoint, correction or
  // declined budget, then the loop's own tools. What passes them all is executed.
  void handleCall(RoundCalls& round, const ContentBlock& call, bool alone) {
    if (repairPending_ && call.name != "finish_task") return refuse(round, call, kRepairOnly);
    bool checkpointDue = false;
    // Asked again for each call, since an earlier call of the same response may have made a
    // checkpoint due or settled it.
    if (hooks_->workCheckpointDue) {
      auto due = hooks_->workCheckpointDue(in_.session);
      if (!due) {
        round.stop = std::string(kCheckpointUnreadable);
        return;
      }
      checkpointDue = *due;
    }
    // Until the checkpoint is made, only tools the hook names as checkpoint tools get through. The
    // other restricted modes refuse tools by themselves and are left to their own checks.
    if (!correctionMode_ && !budget_.declined && !repairPending_ && checkpointDue &&
        !(hooks_->workCheckpointTool && hooks_->workCheckpointTool(call.name))) {
      round.checkpointPending = true;
      return refuse(round, call, kCheckpointHold);
    }
    if ((correctionMode_ || budget_.declined) && call.name != "finish_task") {
      if (budget_.declined) return refuse(round, call, kDeclined);
      // Counted per refused call, so three calls in one response are enough for endOfRound to end
      // the turn.
      correctionRejections_ += 1;
      KLOG("[verifier] session={} correction_tool_rejected={}", in_.session, correctionRejections_);
      return refuse(round, call, kCorrectionOnly);
    }
    if (controlTool(round, call, alone)) return;
    executeCall(round, call);
  }

  // A turn that hands the work to the runtime: the text is its answer, the status tells the
  // turn-end hook what the plan waits for.
  void endWorkHandoff(const std::string& status, std::string text) {
    // Late instructions are returned before the done event, after which the client would no longer
    // expect them.
    returnLateInjections();
    releaseTurnBuffers();
    std::string recorded = in_.recorder->outcome(std::move(text), "");
    rememberTurnUsage(in_.session, lastPrompt_, cumOut_);
    emitDone(status, "", std::move(recorded));
  }

  // The turn's done event with its usage, as it went out.
  std::shared_ptr<const SSEEvent> emitDone(const std::string& status, const std::string& scope,
                                           std::string content, std::int64_t voiceMessageID = 0) {
    // Gives back the event that was sent, so callers can read the answer from it instead of
    // keeping a second copy.
    return in_.stream->emitKept({.voiceMessageID = voiceMessageID,
                                 .status = status,
                                 .completionScope = scope,
                                 .type = "done",
                                 .content = std::move(content),
                                 .inputTokens = cumIn_,
                                 .outputTokens = cumOut_,
                                 .cacheTokens = cumCacheCreate_ + cumCacheRead_,
                                 .contextTokens = lastPrompt_,
                                 .model = model_});
  }

  // compact_and_resume, work_yield and wake_me: each alone in its round and offered, then handed
  // to saved work; on success the turn ends and the runtime carries the work on.
  void handOverWork(RoundCalls& round, const ContentBlock& call, bool alone, bool listed) {
    // The shared path of three tools: check that the call stands alone, let a hook prepare the
    // continuation, store the budget, then end the turn. A failure before the end goes back to the
    // model as a refusal, and the turn goes on.
    const std::string& name = call.name;
    if (!listed || !alone) return refuse(round, call, fmt::format("Call {} alone after other tools have returned", name));
    const std::string input = call.input.empty() ? "{}" : call.input;
    const bool held = permissionWait_;
    // Starts as a failure, so a missing hook leads to a refusal without a check of its own.
    Status prepared = fail(name + " is not available in this build yet");
    std::string status = "work_continuing";
    std::string text = "Progress saved. Continuing with a fresh context.";
    if (name == "compact_and_resume") {
      if (hooks_->prepareCompactAndResume) prepared = hooks_->prepareCompactAndResume(in_.ctx, input, held);
    } else if (name == "work_yield") {
      // The mode is read here just to choose status and text; children waits for delegated work,
      // other values continue. The hook receives the mode as given.
      std::string mode;
      auto args = parseJSON(input);
      if (!args || !args->is_object()) return refuse(round, call, "provide one argument object with mode");
      if (auto st = readField(*args, "mode", mode, KeyMatch::kFoldCase); !st) return refuse(round, call, st.error().text());
      if (mode == "children") {
        status = "work_waiting";
        text = "Progress saved. Waiting for delegated work; I will resume when a result is available.";
      }
      if (hooks_->prepareWorkYield) prepared = hooks_->prepareWorkYield(in_.ctx, in_.session, mode, held);
    } else {
      status = "work_waiting";
      text = "Progress saved. Waiting for the scheduled time or a watched event; I will resume automatically.";
      if (hooks_->prepareWorkWake) prepared = hooks_->prepareWorkWake(in_.ctx, in_.session, input, held);
    }
    if (!prepared) return refuse(round, call, prepared.error().text());
    // At this point the hook has already prepared the continuation, so the plan is paused when the
    // budget cannot be stored with it.
    if (hooks_->saveWorkBudget && !hooks_->saveWorkBudget(in_.session, budget_)) {
      pausePlan("Budget persistence failed");
      return refuse(round, call, "Unable to persist continuation");
    }
    KLOG("[work] session={} {} handed the work over: {}", in_.session, name, status);
    round.assistant.push_back(keptCall(call, input));
    endWorkHandoff(status, text);
    round.ended = true;
  }

  // finish_cycle alone and offered, handed to cycle loops; a saved cycle ends the turn with its
  // receipt, which the commit stored as the answer row.
  void finishCycle(RoundCalls& round, const ContentBlock& call, bool alone, bool listed) {
    if (!listed || !alone) return refuse(round, call, "Call finish_cycle alone after other tools have returned");
    if (!hooks_->saveFinishCycle) return refuse(round, call, "finish_cycle is not available in this build yet");
    const std::string input = call.input.empty() ? "{}" : call.input;
    std::string stored;
    // Run by the hook to store the receipt together with its own changes. It refuses when the turn
    // was cancelled meanwhile, and leaves in stored the text that the done event needs.
    const FinishCycleCommit commit = [this, &stored](const std::string& receipt,
                                                     const std::function<Status(DBTx&, std::int64_t)>& apply) {
      if (auto err = in_.ctx.err()) return Status(fail(std::move(*err)));
      stored = withDraftAnswer(receipt);
      return in_.recorder->saveAnswerWithCommit(stored, "", apply);
    };
    auto saved = hooks_->saveFinishCycle(in_.ctx, in_.session, input, permissionWait_, commit);
    if (!saved) return refuse(round, call, saved.error().text());
    // The loop was stopped rather than advanced, so the call gets an ordinary result and the model
    // finishes its answer.
    if (saved->stopped) {
      return answerCall(round, call,
                        {.type = "tool_result",
                         .toolUseID = call.id,
                         .content = std::string("Cycle loop stopped. Continue the answer normally.")});
    }
    round.assistant.push_back(keptCall(call, input));
    returnLateInjections();
    releaseTurnBuffers();
    // The next cycle starts from the receipt: this turn's prompt size says nothing about it.
    forgetLastProviderPrompt(in_.session);
    // No further save is needed here, as the commit has already stored this text.
    emitDone("cycle_waiting", "", std::move(stored));
    round.ended = true;
  }

  // The loop's own tools.
  bool controlTool(RoundCalls& round, const ContentBlock& call, bool alone) {
    // True means the call was dealt with, be it carried out or refused, so these names do not
    // reach executeCall.
    const std::string& name = call.name;
    const bool listed = hasTool(tools(), name);
    if (name == "request_tool_rounds") {
      requestToolRounds(round, call, alone, listed);
      return true;
    }
    if (name == "finish_task") {
      finishTask(round, call, alone, listed);
      return true;
    }
    if (name == "work_yield" || name == "wake_me" || name == "compact_and_resume") {
      handOverWork(round, call, alone, listed);
      return true;
    }
    if (name != "finish_cycle") return false;
    finishCycle(round, call, alone, listed);
    return true;
  }

  // Only {"reason": "..."} decodes.
  static std::optional<std::string> toolRoundsReason(std::string_view input) {
    // An empty input is read as an empty object. An input like {"reason":"two files left"} gives
    // its text, while one with a second key gives nothing and leads to a refusal.
    auto args = parseJSON(input.empty() ? "{}" : input);
    if (!args || !args->is_object() || !rejectUnknownKeys(*args, {"reason"})) return std::nullopt;
    std::string reason;
    if (!readField(*args, "reason", reason)) return std::nullopt;
    return reason;
  }

  // May wait for a decision. Afterwards cancellation is checked first, then the save, then a
  // refusal by the operator, and only then is an answer given to the model.
  void requestToolRounds(RoundCalls& round, const ContentBlock& call, bool alone, bool listed) {
    if (!listed) return refuse(round, call, "request_tool_rounds is not available in this conversation");
    const auto reason = alone ? toolRoundsReason(call.input) : std::nullopt;
    if (!reason) return refuse(round, call, "call request_tool_rounds alone with only a reason");
    auto decision = budget_.request(in_.ctx, *reason);
    if (in_.ctx.done()) {
      round.stop = "⛔ Stopped while waiting for a tool-round decision.";
      return;
    }
    // saveBudget has already ended the turn when it fails, so the round is only marked.
    if (!saveBudget()) {
      round.ended = true;
      return;
    }
    // A refusal leaves nothing for the model to do with tools, so the turn ends with the hand-off
    // instead of a tool result.
    if (budget_.declined) {
      endAfterDeclinedExtension();
      round.ended = true;
      return;
    }
    if (!decision) return refuse(round, call, decision.error().text());
    answerCall(round, call, {.type = "tool_result", .toolUseID = call.id, .content = *decision});
  }

  void finishTask(RoundCalls& round, const ContentBlock& call, bool alone, bool listed) {
    if (!listed) return refuse(round, call, "finish_task is not available in this project");
    // Both start as failures and are replaced as the steps succeed; text is only worked out for a
    // report that was accepted.
    Result<std::string> text = fail("");
    Result<TaskFinish> finish = fail("");
    if (!alone) {
      finish = fail(finishFormatError("call finish_task alone after execution results have returned"));
    } else {
      finish = parseTaskFinish(call.input, permissionWait_);
      if (finish && hooks_->validateTaskFinishScope) {
        // Checked against the plan this user turn began with, so a narrower answer keeps it open.
        if (auto st = hooks_->validateTaskFinishScope(in_.ctx, in_.session, finish->completionScope,
                                                      finish->outcome, in_.savedPlanID);
            !st)
          finish = fail(st.error());
      }
      if (finish) text = finalText(*finish, roundText_);
    }
    // The report's own error goes before the one from building the text, whose placeholder would
    // say nothing.
    const Error* err = !finish ? &finish.error() : !text ? &text.error() : nullptr;
    // Only an error of form starts a repair, in which other tools are refused. A report rejected
    // for its content leaves the tools open, since more work may be needed.
    repairPending_ = err != nullptr && isTaskFinishFormatError(*err);
    if (err == nullptr) {
      round.finish = std::move(*finish);
      round.finalText = std::move(*text);
      return;
    }
    // Counts towards the limit in endOfRound; a new instruction from the user sets it back to
    // zero.
    finishRejections_ += 1;
    KLOG("[task-finish] session={} rejected={} format_repair={} reason={}", in_.session, finishRejections_,
         repairPending_, err->text());
    round.finishRejected = true;
    lastRejection_ = err->text();
    refuse(round, call, err->text() + (in_.savedPlanID != 0 ? std::string(kSavedPlanScopeHint) : ""));
  }

  // Records the call, lets supervision and the permission gate judge it, runs it, and stores the
  // outcome before the result goes to the model. A failure to record stops the turn, because later
  // turns rely on that history.
  void executeCall(RoundCalls& round, const ContentBlock& call) {
    const Context& ctx = in_.ctx;
    const std::string& name = call.name;
    if (const std::string category = toolCategory(name); !category.empty()) actionCounts_[category] += 1;
    std::string input = call.input.empty() ? "{}" : call.input;
    emit({.type = "tool_use", .content = toolInputGist(name, input), .tool = name, .toolID = call.id});
    thinkingLog_ += "🔧 " + name + "\n";
    if (hooks_->streamLiveThinking) hooks_->streamLiveThinking(in_.session, "🔧 " + name);

    evidence_.callIDs.push_back(call.id);
    evidence_.toolNames[call.id] = name;
    // Rewritten before the call is kept, recorded, audited and classified, so all of these see the
    // command that will run.
    if (name == "shell") input = rewriteShellInput(input);
    round.assistant.push_back(keptCall(call, input));
    evidence_.inputs[call.id] = input;

    // The step is stored before the tool starts, so an action that is cut off in the middle still
    // leaves a trace.
    auto step =
        startLiveExecutionStep(ctx, in_.session, in_.userRowID, name, input, call.providerReplay.get());
    if (!step) {
      KLOG("[execution-history] cannot record tool start: {}", step.error().text());
      evidence_.statuses[call.id] = "blocked";
      emit({.status = "blocked",
            .type = "tool_result",
            .content = std::string(kStepNotSaved),
            .tool = name,
            .toolID = call.id});
      round.stop = std::string(kStepStartStop);
      return;
    }
    // Noted at once, so the destructor releases the step whichever way the call ends.
    liveSteps_.push_back(*step);
    const auto audit = startToolAudit(ctx, in_.session, turnID_, call.id, name, input);
    const auto action = classifySessionToolCall(in_.session, name, input);
    // Supervision has the first word; its refusal means the user is not asked about an action that
    // would not run anyway.
    SupervisionVerdict supervised = maybeSuperviseAction(in_.session, action, name);

    std::string result;
    bool callFailed = false;
    bool held = false;
    if (supervised.blocked) {
      result = std::move(supervised.text);
    } else if (action && effectivePermissionGate(in_.session) && !peekApproval(in_.session)) {
      // The action is classified as needing consent and no approval is at hand. It is recorded as
      // held, and handleBlocks stops the rest of the response.
      emit({.type = "thinking", .content = "[permission-gate] holding action; awaiting user approval"});
      KLOG("[permission-gate] held {} tool={} target={}", action->verb, name,
           quote(redactExecutionText(action->target)));
      result = renderPendingApprovalResult(*action);
      recordHeldAction(in_.session, *action);
      held = true;
      round.pendingAction = action;
    } else if (!hooks_->executeTool) {
      result = "Error: tools are not available in this build";
      callFailed = true;
    } else if (auto ran = hooks_->executeTool(withRunningExecutionStep(ctx, *step), name, input)) {
      // The step id travels in the context, so the tool can tell which recorded step it runs
      // under.
      result = std::move(*ran);
    } else {
      result = "Error: " + ran.error().text();
      callFailed = true;
    }

    std::string status = executionStatus(ctx, name, result, callFailed);
    // A blocked or held call did not run, so its status is set here whatever the result text would
    // suggest.
    if (supervised.blocked || (held && result.find("PENDING_APPROVAL") != std::string::npos)) status = "blocked";
    if (name == "work_checkpoint" && status != "succeeded") round.checkpointPending = true;
    evidence_.statuses[call.id] = status;
    finishToolAudit(ctx, audit, status, result);
    // The result is recorded in full before it is shortened for the model, so execution_history
    // can draw on the longer text.
    const Status finished = finishExecutionStep(ctx, *step, name, input, status, result);
    // A child's result read shrinks by dropping excerpts or text, so its answer stays valid JSON.
    if (name != "read_subagent_result") {
      // The room left is worked out from the present messages and the fixed overhead, so a single
      // large result cannot overrun the window.
      result = truncateToolResultByTokens(result, estimateMessagesTokens(in_.messages) + overhead_, in_.session);
    } else if (const std::int64_t budget =
                   toolResultByteBudget(estimateMessagesTokens(in_.messages) + overhead_, in_.session);
               budget > 0 && !callFailed) {
      result = fitSubagentResultRead(result, budget);
    }
    // No workspace images are attached yet.
    const std::string wrapped =
        fmt::format("[tool-execution status={}]\n[execution_id={}]\n{}", status, *step, result);
    emit({.status = status, .type = "tool_result", .content = wrapped, .tool = name, .toolID = call.id});
    evidence_.results[call.id] = wrapped;
    round.hadToolUse = true;
    // Checked after the result event, so the client sees what the tool did even though the turn
    // stops.
    if (!finished) {
      KLOG("[execution-history] cannot record tool outcome: {}", finished.error().text());
      if (name == "work_checkpoint") pausePlan("Checkpoint receipt could not be saved");
      round.stop = std::string(kStepFinishStop);
      return;
    }
    // The outcome is recorded by now; a cancelled turn only skips handing the result to the model.
    if (ctx.done()) {
      round.stop = interruptedTurnReason(ctx);
      return;
    }
    round.results.push_back({.type = "tool_result", .toolUseID = call.id, .content = wrapped});
    // Counts results handed to the model, which the no-progress check in contextBudget compares
    // with its mark.
    toolResults_ += 1;
  }

  // A shell command under another server user's home folder runs as that user.
  static std::string rewriteShellInput(const std::string& input) {
    // Input that is no object or has no readable command is returned unchanged, and the tool
    // itself reports the error.
    auto args = parseJSON(input);
    if (!args || !args->is_object()) return input;
    std::string command;
    if (!readField(*args, "command", command, KeyMatch::kFoldCase)) return input;
    const ShellRewrite rewrite = rewriteShellForOtherUser(command);
    if (!rewrite.rewritten) return input;
    KLOG("[gate-rewrite] {} -> {}", quote(redactExecutionText(command)),
         quote(redactExecutionText(rewrite.command)));
    // The new input is built from scratch with the command and, if given, the timeout.
    nlohmann::json out{{"command", rewrite.command}};
    if (auto t = args->find("timeout_seconds"); t != args->end()) out["timeout_seconds"] = *t;
    return dumpJSON(out);
  }

  ModelRoundsInput in_;
  std::shared_ptr<const Config> cfg_;
  // Taken once when the turn starts, so hooks installed later do not change a running turn.
  std::shared_ptr<const TurnLoopHooks> hooks_ = turnLoopHooks();
  std::string turnID_ = randomHex(16);
  TurnEvidence evidence_;
  std::vector<std::int64_t> liveSteps_;  // released on the way out, whatever ended the turn
  std::map<std::string, int> actionCounts_;
  std::string thinkingLog_;
  bool thinkingStreamed_ = false;
  ToolRoundBudget budget_{config()->maxIterations};
  ContinuationGuard continuation_;
  // Set while a report with a format error waits for its repair.
  bool repairPending_ = false;
  // Set by the verifier and cleared by a new instruction; while it is set, only finish_task is
  // accepted.
  bool correctionMode_ = false;
  bool permissionWait_ = false;
  bool stopped_ = false;  // a mid-turn delivery ended the turn
  int correctionRejections_ = 0;
  int finishRejections_ = 0;
  // The nudge and retry allowances below are for the whole turn and are not refilled by a new
  // instruction.
  int verifierRetries_ = 2;
  int strictNudges_ = 3;
  int browserNudges_ = 1;
  std::string lastRejection_;
  std::string roundText_;
  int toolResults_ = 0;
  int noProgressMark_ = -1;  // tool results at the last rotation or overflow recovery
  bool warned_ = false;      // a context warning was given since the last compaction
  bool overflowRecovered_ = false;
  bool overflowEnded_ = false;
  std::int64_t overhead_ = 0;  // tokens of the fixed prompt part of this round
  std::shared_ptr<const TurnToolList> toolList_;
  std::int64_t generation_ = 0;
  std::string system_;
  std::string model_;
  int round_ = 0;
  int calls_ = 0;
  // Guards answer_ and roundMark_, which stream callbacks use as well.
  std::mutex answerMu_;
  std::string answer_;         // every answer chunk of the turn; the client's draft when it stops
  std::size_t roundMark_ = 0;  // the answer's length when the round's call began
  std::int64_t cumIn_ = 0, cumOut_ = 0, cumCacheCreate_ = 0, cumCacheRead_ = 0, lastPrompt_ = 0;
};

}  // namespace

// Chooses the client and the name to send. With no provider set, a name like vendor/gpt-x becomes
// gpt-x and takes the OpenAI style; the same name under anthropic does not.
ModelRouting routeModel(const std::string& model, const std::string& provider) {
  ModelRouting r{.name = model};
  // An OpenAI-compatible server may serve names with a vendor prefix; the others never do.
  if (provider != "openai_compat") {
    if (auto slash = r.name.find('/'); slash != std::string::npos) r.name = r.name.substr(slash + 1);
  }
  for (std::string_view prefix : {"gpt", "o1", "o3", "o4"}) {
    if (r.name.starts_with(prefix)) r.openAIStyle = true;
  }
  if (provider == "openai" || provider == "openai_compat") {
    r.openAIStyle = true;
  } else if (provider == "anthropic") {
    r.openAIStyle = false;
  }
  // Asked after the prefix was removed, and only without a configured provider: an explicit choice
  // goes before the managed gateway.
  r.managed = provider.empty() && modelIsManaged(r.name);
  return r;
}

// A value below 1 means the default: 0 gives 60, 40 stays 40 and 900 is cut to 500.
int toolRoundLimit(int configured) {
  if (configured < 1) return 60;
  return std::min(configured, 500);
}

// An installed hook decides alone. Without one, a passed deadline is told apart from other ways of
// stopping.
std::string interruptedTurnReason(const Context& ctx) {
  if (const auto hooks = turnLoopHooks(); hooks->interruptedTurnReason)
    return hooks->interruptedTurnReason(ctx);
  if (auto err = ctx.err(); err && errorIs(*err, errDeadlineExceeded())) {
    return "⚠️ The turn reached its configured time limit before completion. Inspect its saved work "
           "before "
           "continuing.";
  }
  return "⛔ Stopped before completion.";
}

// Prepares a stored history for a call so that it ends with the user's request, whether or not the
// request is already the last row.
std::vector<Message> turnMessages(std::vector<Message> history, const std::string& message,
                                  const ImageAttachments& images) {
  for (Message& m : history) {
    if (m.role != "system") continue;
    // A stored summary is sent as a user message with a heading, as the system prompt is passed to
    // the providers separately.
    m.role = "user";
    if (auto* text = std::get_if<std::string>(&m.content)) *text = "[prior conversation summary]\n" + *text;
  }
  if (!images.empty()) {
    auto blocks = contentBlocks(images, message);
    if (!history.empty() && history.back().role == "user") {
      // The stored row of this message carries its text, so it is replaced by blocks with text and
      // images instead of sending the request twice.
      history.back().content = std::move(blocks);
    } else {
      history.push_back({.role = "user", .content = std::move(blocks)});
    }
  } else if (history.empty() || history.back().role != "user") {
    // A history that already ends with a user row is left alone, since that row holds the request.
    history.push_back({.role = "user", .content = message});
  }
  return history;
}

void runModelRounds(ModelRoundsInput in) { ModelRounds(std::move(in)).run(); }

}  // namespace kelto
