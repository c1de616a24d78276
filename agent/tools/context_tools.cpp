// The context tools and the end-of-turn maintenance they ask for.
#include "tools/context_tools.hpp"

#include <initializer_list>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cli_engines/engine_choice.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/request_context.hpp"
#include "core/store.hpp"
#include "models/context_window.hpp"
#include "models/model_catalog.hpp"
#include "projects/project_store.hpp"
#include "session/session_cards.hpp"
#include "session/session_prefs.hpp"
#include "subagents/subagent_services.hpp"
#include "tools/tool_catalogue.hpp"
#include "turns/history_compaction.hpp"
#include "turns/token_estimates.hpp"
#include "turns/turn_event.hpp"
#include "work/scheduled_context.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

constexpr std::string_view kUnsupported = "Context tools require a supported conversation on this agent";
constexpr std::string_view kThresholdRule =
    "if_usage_above_percent must be between 0 and 100 and is only accepted by compact_context";
constexpr std::string_view kNotThisTurn = "Context maintenance must be requested from this conversation's active turn";
constexpr std::string_view kMaintenanceFailed =
    "Requested context maintenance failed. The original history and final answer were kept.";

// Optional fields keep "not given" apart from a given value: a threshold of 0 is a real condition
// while none means unconditional, and confirm=false still counts as given.
struct ContextToolInput {
  std::optional<double> threshold;
  std::optional<bool> confirm;
};

// One object of the two known keys, as a strict decoder reads it.
Result<ContextToolInput> decodeContextToolInput(std::string_view input) {
  const std::string_view text = trimSpace(input);
  if (!text.starts_with('{')) return fail("Expected a JSON object");
  auto first = TRY(parseFirstJSONValue(text));
  // A misspelt key is refused instead of ignored; otherwise a mistyped threshold would turn a
  // conditional compaction into an unconditional one.
  TRY(rejectUnknownKeys(first.value, {"if_usage_above_percent", "confirm"}));
  ContextToolInput out;
  // An explicit null counts as not given, here and for confirm below.
  if (auto it = first.value.find("if_usage_above_percent"); it != first.value.end() && !it->is_null()) {
    double v = 0;
    TRY(readField(first.value, "if_usage_above_percent", v));
    out.threshold = v;
  }
  if (auto it = first.value.find("confirm"); it != first.value.end() && !it->is_null()) {
    bool v = false;
    TRY(readField(first.value, "confirm", v));
    out.confirm = v;
  }
  // The parser stops after the first value, so whatever follows it is checked here: "{} {}" is
  // refused, trailing spaces are not.
  if (!trimSpace(text.substr(first.size)).empty()) return fail("Expected one JSON object");
  return out;
}

// A turn counts only if it belongs to this very conversation; an empty session key never matches,
// not even a turn whose key is empty too.
bool sameTurn(const std::shared_ptr<SessionContextTurn>& turn, const std::string& session) {
  return turn && !session.empty() && turn->session == session;
}

// Whether the tool may still run for the conversation: configured permissions, the project's
// policy and the subagent rule.
bool maintenanceAllowed(const Context& ctx, const std::string& session, std::string_view tool) {
  // All three must agree. compactAfterAnswer asks again at the end of the turn because permissions
  // may have changed since the request was queued.
  return isToolAllowed(ctx, tool) && sessionToolPolicy(session).allows(tool) &&
         subagentToolAllowed(ctx, session, tool);
}

// The schema forbids extra properties, in line with the key check in decodeContextToolInput.
// "required" is left out when no property is required.
ToolDefinition closedTool(std::string_view name, std::string_view description, json properties,
                          std::initializer_list<std::string_view> required) {
  json schema = {{"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
  if (required.size() > 0) schema["required"] = json(std::vector<std::string_view>(required));
  return ToolDefinition{.name = std::string(name), .description = std::string(description), .inputSchema = schema};
}

}  // namespace

std::vector<ToolDefinition> contextToolDefinitions() {
  if (config()->agentType == "hermes") return {};
  return {
      closedTool("reset_context",
                 "Request a fresh context for THIS conversation after a successful final answer is saved. Only "
                 "when the user explicitly requested a context reset. Requires confirm=true. Preserves "
                 "transcript in History, schedules, queue, project and permissions. Does not delete files or "
                 "durable knowledge. Returns queued, not completed; failed/interrupted/blocked turns discard "
                 "the request. Never emit slash commands in prose as a substitute for calling the tool.",
                 {{"confirm", {{"type", "boolean"}, {"const", true}}}}, {"confirm"}),
      closedTool("context_usage",
                 "Read THIS conversation's context meter: model, window_tokens, used_tokens, used_percent "
                 "(0-100), usage_source and compaction settings. last_model_request is the latest provider "
                 "prompt usage including cache, not cumulative cost; it excludes that response and later tool "
                 "results. Without provider usage, request_estimate is approximate. Call before conditional "
                 "compaction; never guess usage from conversation length.",
                 json::object(), {}),
      closedTool(
          "compact_context",
          "Request smart compaction of THIS conversation AFTER the current turn's final answer is safely "
          "saved. Call near the end of work, including scheduled prompts, then provide your final answer or "
          "finish_task. Optional if_usage_above_percent checks the current context meter strictly above that "
          "percentage (e.g. 30); below it nothing is queued. Returns queued, not completed. Older history is "
          "summarized and archived, recent messages and durable tasks remain. No new turn is started, "
          "budgets/permissions stay unchanged. Requires Auto compact enabled. Interrupted, failed, blocked or "
          "yielded turns discard this request; for unfinished long work use compact_and_resume with a "
          "checkpoint, or work_checkpoint and work_yield(mode=continue).",
          {{"if_usage_above_percent",
            {{"type", "number"},
             {"minimum", 0},
             {"maximum", 100},
             {"description",
              "Only request compaction when used_percent is strictly greater than this value; omit to request "
              "unconditionally."}}}},
          {}),
  };
}

// The ordered type keeps the fields in the order written here. The same object is the whole
// context_usage reply and the "context" part of the compact_context replies.
ordered_json toJSON(const SessionContextUsage& u) {
  return {{"session", u.session},
          {"model", u.model},
          {"window_tokens", u.windowTokens},
          {"window_source", u.windowSource},
          {"used_tokens", u.usedTokens},
          {"used_percent", u.usedPercent},
          {"usage_source", u.usageSource},
          {"compaction", toJSON(u.compaction)},
          {"compact_requested", u.compactRequested}};
}

// Builds the meter in layers, each overriding the one before: the estimate from the history, then
// the figures of the running turn, then the model and window of a CLI engine. The percentage is
// worked out last, from whatever tokens and window remain.
SessionContextUsage currentSessionContextUsage(const Context& ctx) {
  SessionContextUsage u;
  u.session = sessionKeyFromCtx(ctx);
  u.model = getSessionPrefs(u.session).model;
  // A conversation without a model of its own uses the configured default.
  if (u.model.empty()) u.model = config()->anthropicModel;
  const ContextUsage estimate = contextUsageEstimate(ctx, u.session);
  u.compaction = compactionStatusWithUsage(ctx, u.session, estimate.tokens);
  u.usedTokens = estimate.tokens;
  u.usageSource = estimate.source == "provider" ? "provider" : "history_estimate";
  // Without a turn of this conversation the history estimate stands. The lock covers the turn's
  // fields, which the tools also change under it.
  if (auto turn = sessionContextTurn(ctx); sameTurn(turn, u.session)) {
    std::lock_guard lk(turn->mu);
    u.model = turn->model;
    u.compactRequested = turn->requested;
    // The estimate is set first so that a real prompt count can replace it. With 12000 estimated
    // and 15000 prompt tokens the meter shows 15000 as "last_model_request"; with no prompt count
    // it shows 12000 as "request_estimate".
    if (turn->estimatedTokens > 0 || turn->promptTokens > 0) {
      u.usedTokens = turn->estimatedTokens;
      u.usageSource = "request_estimate";
    }
    if (turn->promptTokens > 0) {
      u.usedTokens = turn->promptTokens;
      u.usageSource = "last_model_request";
    }
  }
  u.windowTokens = modelContextWindow(u.model);
  u.windowSource = contextWindowSource(u.model);
  // Comes after the turn's values because a CLI engine brings its own model and window; the used
  // tokens found above are kept.
  if (!sessionCLIEngine(u.session).empty()) {
    u.model = sessionCLIModel(u.session);
    u.windowTokens = sessionContextWindow(u.session);
    u.windowSource = contextWindowSource(u.model);
  }
  // Guards the division when no window size is known; the percentage then keeps its initial value.
  // 50000 tokens in a window of 200000 give 25. The result is not capped at 100.
  if (u.windowTokens > 0) {
    u.usedPercent = 100.0 * static_cast<double>(u.usedTokens) / static_cast<double>(u.windowTokens);
  }
  return u;
}

// The maintenance tools only set a flag on the running turn and report "queued";
// compactAfterAnswer does the work later. Checks run from general to specific: support, input,
// meter, turn, then the rules of the single tool.
Result<std::string> executeContextTool(const Context& ctx, std::string_view tool, std::string_view input) {
  const std::string session = sessionKeyFromCtx(ctx);
  const std::string engine = session.empty() ? std::string() : sessionCLIEngine(session);
  // A hermes agent is supported only when the conversation runs on a CLI engine.
  if (!databaseOpen() || session.empty() || (config()->agentType == "hermes" && engine.empty())) {
    return fail(std::string(kUnsupported));
  }
  const ContextToolInput in = TRY(decodeContextToolInput(input));
  // Both ends of the range are accepted. Written as a negated range test, it also refuses a value
  // that is not a number, for which every comparison is false.
  if (in.threshold && (tool != "compact_context" || !(*in.threshold >= 0 && *in.threshold <= 100))) {
    return fail(std::string(kThresholdRule));
  }
  if (tool == "reset_context") {
    // A missing confirm is treated like false.
    if (!in.confirm.value_or(false)) return fail("reset_context requires confirm=true and explicit user intent");
  } else if (in.confirm) {
    // Refused whenever it is given, even as false.
    return fail("confirm is only accepted by reset_context");
  }

  // Must run before turn->mu is locked below, because it takes the same lock itself.
  SessionContextUsage meter = currentSessionContextUsage(ctx);
  // Returns ahead of the turn check, so the meter can also be read when no matching turn is
  // active.
  if (tool == "context_usage") return dumpJSON(toJSON(meter));

  const auto turn = sessionContextTurn(ctx);
  if (!sameTurn(turn, session)) return fail(std::string(kNotThisTurn));
  // Applies to a reset as well as to a compaction, as both branches lie below it.
  if (meter.compaction.mode == "cycle") {
    return fail(
        "This conversation runs a cycle loop; its context is replaced at every cycle boundary, so compaction is "
        "not needed");
  }
  if (tool == "compact_context") {
    // This check and the next concern compaction alone; a reset is accepted whatever the engine or
    // the auto compact setting.
    if (engine == "claude-code") return fail("This engine manages its own compaction; use its native compact command");
    if (!getSessionPrefs(session).autoCompact) return fail(errAutoCompactOff());
    std::lock_guard lk(turn->mu);
    // An earlier request stays in force, so a second call with a threshold that is not met still
    // answers "queued". Otherwise usage must be strictly above the threshold: at 30, a usage of
    // 30.0 is skipped and 30.1 is queued.
    if (turn->requested || !in.threshold || meter.usedPercent > *in.threshold) {
      turn->requested = true;
      meter.compactRequested = true;
      return dumpJSON(ordered_json{{"status", "queued"},
                                   {"message",
                                    "Compaction requested, not yet performed. Finish the current work and provide "
                                    "the final answer. It will run after that answer is saved; no follow-up turn "
                                    "is scheduled."},
                                   {"context", toJSON(meter)}});
    }
    // The meter was read before the lock was taken, so the flag is set again here to match what
    // was decided under it.
    meter.compactRequested = false;
    return dumpJSON(ordered_json{{"status", "skipped"},
                                 {"message", "Context usage is not above the requested threshold; nothing was queued."},
                                 {"context", toJSON(meter)}});
  }
  // Does not clear a compaction requested in the same turn; when both flags are set,
  // compactAfterAnswer runs just the reset.
  std::lock_guard lk(turn->mu);
  turn->resetRequested = true;
  return dumpJSON(ordered_json{
      {"status", "queued"},
      {"message",
       "Context reset will run after a successful final answer is saved. History and schedules will be retained."}});
}

// Returns true only if the context was in fact reset or compacted. Once "running" has been sent,
// exactly one closing event follows: "unchanged", "failed" or "done".
bool compactAfterAnswer(const Context& ctx, SessionContextTurn& turn, const std::string& outcome,
                        const TurnEventSink& sink) {
  bool compact = false, reset = false;
  {
    // Swapping reads and clears both flags in one locked step, so a request is acted on at most
    // once. The lock ends with this block and is not held during the maintenance.
    std::lock_guard lk(turn.mu);
    std::swap(compact, turn.requested);
    std::swap(reset, turn.resetRequested);
  }
  // These three exits send no event. The flags are already cleared, so a cancelled turn or one
  // with another outcome discards its request instead of leaving it for later.
  if (!compact && !reset) return false;
  if (ctx.done()) return false;
  if (outcome != "answer" && outcome != "completed") return false;
  const std::string& session = turn.session;
  sink({.status = "running", .type = "compaction"});

  const std::string_view tool = reset ? "reset_context" : "compact_context";
  // Just a starting value; each branch below replaces it.
  Result<CompactionResult> done = fail("");
  if (!maintenanceAllowed(ctx, session, tool)) {
    done = fail("Context maintenance tool access was disabled before the end of the turn");
  } else if (auto pending = listUserInputRequests(session, true); !pending || !pending->empty()) {
    done = fail("Pending user questions prevent context maintenance");
  } else if (reset) {
    if (auto st = resetSessionContext(ctx, session); st) {
      // A reset has no token counts to report, so an empty result stands for success; the reset
      // message below does not use them.
      done = CompactionResult{};
    } else {
      done = fail(st.error());
    }
  } else {
    done = automaticCompactHistory(ctx, session, 6);
  }

  if (!done) {
    // Having nothing left to compact is not a failure: it is neither logged nor shown as an error,
    // but the caller still gets false.
    if (errorIs(done.error(), errAlreadyCompact())) {
      sink({.status = "unchanged", .type = "compaction"});
      return false;
    }
    // The cause goes to the log, while the conversation gets a fixed text that says the history
    // and the answer were kept.
    KLOG("[context-tool] session={} compaction failed: {}", session, done.error().text());
    sink({.status = "failed", .type = "compaction", .content = std::string(kMaintenanceFailed)});
    return false;
  }
  // Handled apart from compaction because its result holds no real token counts to log or show.
  if (reset) {
    sink({.status = "done",
          .type = "compaction",
          .content = "Context reset. Earlier conversation retained in History; schedules and queued messages "
                     "preserved."});
    return true;
  }
  KLOG("[context-tool] session={} compacted {} -> {} estimated tokens", session, done->beforeTokens,
       done->afterTokens);
  sink({.status = "done",
        .type = "compaction",
        .content = fmt::format("Context compacted: {} → {} estimated tokens.", done->beforeTokens, done->afterTokens)});
  return true;
}

}  // namespace kelto
