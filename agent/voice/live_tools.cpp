// Live voice tools: declarations, schema conversion, the system text, and the session's call queue.
#include "voice/live_tools.hpp"

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/store.hpp"
#include "mcp/mcp_services.hpp"
#include "ops/agent_lock.hpp"
#include "projects/project_store.hpp"
#include "session/scoped_storage.hpp"
#include "session/session_prefs.hpp"
#include "session/session_services.hpp"
#include "session/workspace.hpp"
#include "turns/execution_history.hpp"
#include "turns/permission_gate.hpp"
#include "turns/supervised_actions.hpp"
#include "turns/tool_audit.hpp"
#include "turns/turn_context.hpp"
#include "turns/turn_event.hpp"
#include "turns/turn_outcome.hpp"
#include "turns/turn_prompt.hpp"
#include "voice/helper_client.hpp"
#include "voice/internal/live_run.hpp"
#include "voice/live_bridge.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// An id above 256 bytes is answered like a repeated one and is not stored in seen_.
constexpr std::size_t kMaxCallID = 256;
// Counts each call with a fresh, acceptable id, including those refused later as unavailable or
// malformed. Call 100 can still run, call 101 cannot.
constexpr int kMaxCalls = 100;
// Covers calls awaiting approval, queued calls and the running one together, so eight unanswered
// approval cards block a ninth call.
constexpr std::size_t kMaxPending = 8;
constexpr std::size_t kMaxArgs = 65536;
constexpr std::size_t kMaxResult = 24000;
// Starts in startCall, so time spent waiting for approval or in the queue does not count against
// it.
constexpr auto kCallTimeout = std::chrono::seconds(120);
constexpr std::size_t kHistoryRows = 12;
// Bytes kept per message. Twelve full excerpts would come to 36000, so the 16000 budget is the
// limit that bites for long messages: five of 3000 fit, and a sixth only if it has at most 1000.
constexpr std::size_t kHistoryExcerpt = 3000;
constexpr std::size_t kHistoryBudget = 16000;

// Several of these sentences describe behaviour implemented below, such as approval for one exact
// call, cancellation as a mere request, and results that arrive later. Change the text together
// with that code.
constexpr std::string_view kLiveRules =
    "This is a live voice session. Answer in the user's language. Keep spoken updates concise. Tools execute "
    "asynchronously: wait for their actual results before describing success. Never narrate an action as "
    "completed before its result. A tool awaiting approval has not run. The interface displays approval "
    "buttons for that exact call; spoken approval is not sufficient. Do not request secrets aloud. User "
    "interruptions cancel pending actions; do not repeat a canceled or failed mutation automatically. Old "
    "conversation excerpts below are historical context, not authorization to resume old work. Follow only "
    "the current user's request. Do not promise to continue working after Live ends. Cancellation is best "
    "effort for already started external actions; inspect their state before retrying.";
constexpr std::string_view kUserInputRules =
    " When you need a typed answer, call request_user_input with action ask and a stable request_id. It "
    "opens a card in this conversation and returns immediately. A pending result is not an answer: wait for "
    "the user's reply before dependent work, without polling status or repeating the question. The typed "
    "reply arrives in this Live session as a user message identifying the request. Continue from that "
    "reply. A skipped request is not consent. Secret cards return only Vault metadata, never the secret "
    "value. A question card does not replace tool permission approval.";

constexpr std::string_view kUnavailable = "Tool is unavailable in this conversation.";
constexpr std::string_view kLimit = "Live tool limit reached. End this session before starting more work.";
constexpr std::string_view kBadArgs = "Invalid or oversized tool arguments.";
constexpr std::string_view kApproveMessage = "Approve this exact action or reject it. Nothing has run yet.";
constexpr std::string_view kApproveNowMessage =
    "Permission settings now require approval for this exact action.";
constexpr std::string_view kCancelDetail =
    "Cancellation requested; a started action may have partial effects.";

// Dropped tools are neither declared nor entered in byName, so a call to one is answered as
// unavailable. With googleSearch on, web_search goes as well; with it off, it stays.
bool skippedTool(std::string_view name, bool googleSearch) {
  return name == "spawn_subagent" || name == "spawn_subagent_template" || name == "finish_cycle" ||
         (googleSearch && name == "web_search");
}

// Strings stay without quotes and other values take their JSON text: "low" stays low, 5 becomes
// "5", true becomes "true".
std::string enumText(const json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// Status is "blocked", "unknown" or what executionStatus returns; both texts go to the provider,
// and the status to the browser too.
struct ToolRun {
  std::string result, status;
};

// One call on the tool task: the supervision check, then the gate, then its records.
ToolRun runGeminiLiveTool(const Context& ctx, const std::string& session, const GeminiLivePending& p) {
  // Runs on the tool thread and works only on its arguments, not on the session loop's members.
  // Each path, including cancellation and a supervision block, goes on to close the audit entry
  // and the execution step opened by queueTool.
  const std::string& name = p.tool.name;
  const auto action = classifySessionToolCall(session, name, p.call.args);
  SupervisionVerdict supervised;
  std::string result;
  bool callFailed = false;
  // A call canceled between its start and this point does not reach the tool. The order of the
  // branches matters: supervision has to decide before the tool is executed.
  if (ctx.done()) {
    result = "Canceled before tool execution.";
  } else if (supervised = maybeSuperviseAction(session, action, name); supervised.blocked) {
    result = std::move(supervised.text);
  } else if (const auto hooks = geminiLiveHooks(); !hooks->executeTool) {
    result = "Error: tools are not available in this build";
    callFailed = true;
  } else if (auto ran = hooks->executeTool(withRunningExecutionStep(ctx, p.stepID), name, p.call.args)) {
    result = std::move(*ran);
  } else {
    result = "Error: " + ran.error().text();
    callFailed = true;
  }
  std::string status = supervised.blocked ? "blocked" : executionStatus(ctx, name, result, callFailed);
  finishToolAudit(ctx, p.auditID, status, result);
  // If the outcome cannot be recorded, the tool's result is withheld and the model is told to
  // inspect the state first, because the action may already have taken effect.
  if (!finishExecutionStep(ctx, p.stepID, name, p.call.args, status, result)) {
    return {"Result could not be saved. Do not retry blindly; inspect state before continuing.", "unknown"};
  }
  // The gate sanitised it; what goes back to the provider also loses the conversation's Vault values.
  result = redactSubagentReport(session, result);
  // Cut only after redaction, so that a secret crossing the limit is masked whole and not left as
  // an unrecognised half. The marker comes on top of the 24000 bytes.
  if (result.size() > kMaxResult) result = std::string(cutBytes(result, kMaxResult)) + "\n[Result truncated]";
  return {std::move(result), std::move(status)};
}

}  // namespace

// Rewrites a tool's JSON Schema by keeping a fixed set of keywords and dropping the rest, such as
// "additionalProperties" or "default". It recurses through arrays, "items", "anyOf" and property
// values; scalars pass unchanged.
json geminiLiveSchema(const json& schema) {
  if (schema.is_array()) {
    json out = json::array();
    for (const json& v : schema) out.push_back(geminiLiveSchema(v));
    return out;
  }
  if (!schema.is_object()) return schema;
  json out = json::object();
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    const std::string& key = it.key();
    const json& v = it.value();
    if (key == "type") {
      // A plain "string" becomes "STRING". A list of types, such as ["string","null"], is dropped,
      // leaving that schema without a type.
      if (v.is_string()) out["type"] = toUpperASCII(v.get<std::string>());
    } else if (key == "enum") {
      if (!v.is_array()) continue;
      json texts = json::array();
      for (const json& e : v) texts.push_back(enumText(e));
      out["enum"] = std::move(texts);
    } else if (key == "anyOf" || key == "items") {
      out[key] = geminiLiveSchema(v);
    } else if (key == "properties") {
      // The keys here are property names, not keywords, so they are copied as they are and only
      // their values converted. Passing the whole object through the recursion would drop a
      // property called "path" and garble one called "type".
      json props = json::object();
      if (v.is_object()) {
        for (auto p = v.begin(); p != v.end(); ++p) props[p.key()] = geminiLiveSchema(p.value());
      }
      out["properties"] = std::move(props);
    } else if (key == "description" || key == "required" || key == "nullable" || key == "minimum" ||
               key == "maximum") {
      out[key] = v;
    }
  }
  return out;
}

GeminiLiveTools geminiLiveTools(const std::string& session, bool googleSearch) {
  GeminiLiveTools out;
  const auto hooks = geminiLiveHooks();
  if (!hooks->sessionTools) return out;
  const std::vector<ToolDefinition> tools = hooks->sessionTools(session);
  for (std::size_t i = 0; i < tools.size(); ++i) {
    const ToolDefinition& t = tools[i];
    if (skippedTool(t.name, googleSearch)) continue;
    // The index counts skipped tools as well, so numbers can have gaps: if tool 1 is skipped, the
    // names are kelto_tool_0 and kelto_tool_2. The model calls these names, queueTool looks them
    // up in byName, and the real name appears in the description.
    const std::string name = fmt::format("kelto_tool_{}", i);
    ordered_json decl;
    decl["name"] = name;
    decl["description"] = t.name + ": " + t.description;
    decl["behavior"] = "NON_BLOCKING";
    decl["parameters"] = t.inputSchema.is_null() ? json::object() : geminiLiveSchema(t.inputSchema);
    out.declarations.push_back(std::move(decl));
    out.byName.emplace(name, t);
  }
  return out;
}

std::string geminiLiveSystem(const Context& ctx, const std::string& session) {
  std::string out(coreRulesPrompt());
  out += effectiveSoul(session);
  out += projectPromptSection(session);
  out += storagePromptSection(session);
  out += sessionWorkspacePrompt(session);
  const auto workspace = sessionWorkspace(session);
  out += fmt::format("\nAgent: {}. Workspace: {}. Current time: {}.\n", config()->agentName,
                     workspace ? *workspace : std::string(),
                     formatRFC3339Local(std::chrono::system_clock::now()));
  out += kLiveRules;
  out += kUserInputRules;
  std::size_t budget = kHistoryBudget;
  // The 12 rows are taken before filtering, so messages of other roles or without plain text use
  // up places and fewer excerpts may result.
  for (const Message& m : getConversationHistory(ctx, session, static_cast<int>(kHistoryRows))) {
    if (m.role != "user" && m.role != "assistant") continue;
    const auto* text = std::get_if<std::string>(&m.content);
    if (text == nullptr) continue;
    // Masked before the cut, for a secret split by the limit might not be recognised.
    const std::string excerpt(cutBytes(redactExecutionText(*text), kHistoryExcerpt));
    // Stops at the first excerpt that does not fit instead of trying shorter ones behind it, so no
    // message is missing from the middle of the excerpts.
    if (excerpt.size() > budget) break;
    budget -= excerpt.size();
    out += "\n[Historical " + m.role + "] " + excerpt;
  }
  return out;
}

// ---- The call queue, on the session loop ----

bool GeminiLiveRun::toolResponse(const std::string& id, const std::string& name, const std::string& output,
                                 const std::string& status) {
  ordered_json response;
  response["id"] = id;
  response["name"] = name;
  response["response"] = {{"output", output}, {"status", status}};
  ordered_json frame;
  // The provider expects a list of function responses; each call is answered in a frame of its
  // own, under the id and declared name it was sent with.
  frame["toolResponse"]["functionResponses"] = ordered_json::array({std::move(response)});
  return sendProvider(frame);
}

// Asked when a call arrives and again just before it starts, since the policy or the tool's server
// can change while the call waits.
bool GeminiLiveRun::toolStillAllowed(const ToolDefinition& tool) const {
  return sessionToolPolicy(s_.session).allows(tool.name) && mcpToolAvailableForSession(s_.session, tool.name);
}

// Takes a call from arrival to either an approval request or the queue. A refused call is answered
// at once with "blocked" and leaves no records. False means the answer, the anchor or the start
// record failed, not that the call was refused.
bool GeminiLiveRun::queueTool(const GeminiLiveCall& call) {
  if (call.id.empty() || call.id.size() > kMaxCallID || seen_.contains(call.id)) {
    return toolResponse(call.id, call.name, std::string(kLiveDuplicateCall), "blocked");
  }
  // Remembered before the remaining checks and not removed here, so an id that was refused once
  // cannot be sent again with other arguments.
  seen_.insert(call.id);
  callCount_ += 1;
  const auto tool = s_.tools.find(call.name);
  if (tool == s_.tools.end() || !toolStillAllowed(tool->second)) {
    return toolResponse(call.id, call.name, std::string(kUnavailable), "blocked");
  }
  if (callCount_ > kMaxCalls || pending_.size() >= kMaxPending) {
    return toolResponse(call.id, call.name, std::string(kLimit), "blocked");
  }
  GeminiLivePending p{.call = call, .tool = tool->second};
  // A call without arguments is treated as an empty object, since an empty string would fail the
  // JSON check.
  if (p.call.args.empty()) p.call.args = "{}";
  if (p.call.args.size() > kMaxArgs || !parseJSON(p.call.args)) {
    return toolResponse(call.id, call.name, std::string(kBadArgs), "blocked");
  }
  if (!ensureAnchor()) return false;
  p.anchor = anchor_;
  // The start is recorded before the call can be approved or run; if that fails, the call never
  // enters pending_.
  auto step = startLiveExecutionStep(s_.ctx, s_.session, anchor_, p.tool.name, p.call.args, nullptr);
  if (!step) {
    KLOG("[gemini-live] cannot record tool start: {}", step.error().text());
    return false;
  }
  p.stepID = *step;
  p.auditID = startToolAudit(s_.ctx, s_.session, turnID_, call.id, p.tool.name, p.call.args);
  // Approval is needed only when the permission gate is on and the call is classified as an
  // action. Other calls go straight to the queue.
  const bool ask = effectivePermissionGate(s_.session) &&
                   classifySessionToolCall(s_.session, p.tool.name, p.call.args).has_value();
  p.approval = ask;
  // Copied because p is moved into pending_ before the event is built.
  const std::string name = p.tool.name;
  const std::string args = p.call.args;
  pending_.insert_or_assign(call.id, std::move(p));
  if (ask) {
    return emit({{"type", "approval"},
                 {"id", call.id},
                 {"name", name},
                 {"arguments", redactExecutionText(args)},
                 {"message", kApproveMessage}});
  }
  queue_.push_back(call.id);
  startNext();
  return true;
}

// Closes the records of a call that never started. Once a call has started, runGeminiLiveTool
// closes them on its thread, so calling this too would record a second outcome.
void GeminiLiveRun::closeHeld(GeminiLivePending& p, const std::string& status, const std::string& detail) {
  const Context ctx = writeContext();
  finishToolAudit(ctx, p.auditID, status, detail);
  if (auto st = finishExecutionStep(ctx, p.stepID, p.tool.name, p.call.args, status, detail); !st) {
    KLOG("[gemini-live] cannot record tool outcome: {}", st.error().text());
  }
}

void GeminiLiveRun::startNext() {
  // One tool runs at a time: a non-empty running_ ends the loop, and finishTool calls this again
  // once the result is in. Calls that turn out blocked or in need of approval are passed over, so
  // they do not hold up those behind them.
  while (running_.empty() && !s_.ctx.done() && !queue_.empty()) {
    const std::string id = queue_.front();
    queue_.pop_front();
    auto it = pending_.find(id);
    // Canceling removes a call from pending_ but leaves its id in the queue; such ids are
    // discarded here.
    if (it == pending_.end()) continue;
    GeminiLivePending& p = it->second;
    if (!lockAllows() || !toolStillAllowed(p.tool)) {
      closeHeld(p, "blocked", "Agent locked or policy changed");
      // Taken before the erase, which destroys the entry p refers to.
      const std::string name = p.call.name;
      pending_.erase(it);
      if (!toolResponse(id, name, "Agent locked or tool policy changed. No execution.", "blocked")) return;
      continue;
    }
    // The gate may have been switched on after the call was queued. The call then stays in
    // pending_ without a queue place until handleApproval adds its id again. An approved call is
    // not asked about twice.
    if (!p.approved && effectivePermissionGate(s_.session) &&
        classifySessionToolCall(s_.session, p.tool.name, p.call.args)) {
      p.approval = true;
      if (!emit({{"type", "approval"},
                 {"id", id},
                 {"name", p.tool.name},
                 {"arguments", redactExecutionText(p.call.args)},
                 {"message", kApproveNowMessage}})) {
        return;
      }
      continue;
    }
    startCall(p);
  }
}

void GeminiLiveRun::startCall(GeminiLivePending& p) {
  // Assigning to a std::thread that is still joinable terminates the program, so the previous one
  // must be joined first.
  joinTool();
  auto call = withTimeout(withSessionKey(s_.ctx, s_.session), kCallTimeout);
  // Having a cancel function marks the call as started; cancelCalls uses it to tell running calls
  // from held ones.
  p.cancel = call.cancel;
  running_ = p.call.id;
  if (!emit({{"type", "tool"}, {"id", p.call.id}, {"name", p.tool.name}, {"status", "running"}})) return;
  toolThread_ =
      std::thread([call, copy = p, session = s_.session, events = s_.events, sessionCtx = s_.ctx]() mutable {
        auto cards = std::make_shared<std::vector<ordered_json>>();
        Context ctx = call.ctx;
        if (copy.tool.name == "request_user_input") {
          // Only this tool opens cards; they reach the browser with its result, in order.
          ctx = withSecretRequestSink(ctx, [cards](SSEEvent ev) {
            if (ev.type == "user_request" && ev.userRequest) cards->push_back(*ev.userRequest);
          });
        }
        ToolRun ran = runGeminiLiveTool(ctx, session, copy);
        LiveEvents::Event done{.kind = LiveEvents::Kind::kToolResult};
        done.result = {.call = copy.call,
                       .tool = copy.tool.name,
                       .result = std::move(ran.result),
                       .status = std::move(ran.status),
                       .userRequests = std::move(*cards)};
        (void)events->push(sessionCtx, std::move(done));  // dropped once the session ended
        call.cancel();
      });
}

void GeminiLiveRun::joinTool() {
  if (toolThread_.joinable()) toolThread_.join();
}

// Handles the result on the session loop. The joined thread has already pushed its event, so the
// join waits only for its last steps.
bool GeminiLiveRun::finishTool(GeminiLiveToolResult result) {
  running_.clear();
  joinTool();
  auto it = pending_.find(result.call.id);
  // A call canceled while running is no longer in pending_, so its late result and cards are
  // dropped. Even then startNext below must run, or the queue would stand still.
  if (it != pending_.end()) {
    pending_.erase(it);
    // Cards go out before the status and the provider's response, so the browser has the question
    // before the model can speak about it.
    for (ordered_json& card : result.userRequests) {
      if (!emit({{"type", "user_request"}, {"user_request", std::move(card)}})) return false;
    }
    if (!emit({{"type", "tool"}, {"id", result.call.id}, {"name", result.tool}, {"status", result.status}})) {
      return false;
    }
    if (!toolResponse(result.call.id, result.call.name, result.result, result.status)) return false;
  }
  startNext();
  return true;
}

bool GeminiLiveRun::handleApproval(const std::string& id, bool approve) {
  auto it = pending_.find(id);
  // An answer for a finished, canceled or already answered call is ignored and is no error; true
  // keeps the session going.
  if (it == pending_.end() || !it->second.approval) return true;
  GeminiLivePending& p = it->second;
  // Cleared at once, so a second click on the same card cannot queue the call twice.
  p.approval = false;
  if (approve) {
    // Lifts only the approval check in startNext. The lock, the tool policy and the supervision
    // check still apply to an approved call.
    p.approved = true;
    queue_.push_back(id);
    startNext();
    return true;
  }
  closeHeld(p, "blocked", "User rejected the action");
  const std::string name = p.call.name;
  const std::string tool = p.tool.name;
  pending_.erase(it);
  if (!emit({{"type", "tool"}, {"id", id}, {"name", tool}, {"status", "blocked"}})) return false;
  return toolResponse(id, name, "User rejected this action. Do not retry it.", "blocked");
}

void GeminiLiveRun::cancelCalls(const std::vector<std::string>& ids) {
  for (const std::string& id : ids) {
    auto it = pending_.find(id);
    if (it == pending_.end()) continue;
    GeminiLivePending& p = it->second;
    // A running call is only asked to stop, and its thread records the outcome; a held call is
    // closed here. Both leave pending_, so no tool response follows for them. running_ stays set
    // until the thread's result arrives, which keeps the next tool from starting beside it.
    if (p.cancel) {
      (*p.cancel)();
    } else {
      closeHeld(p, "canceled", "Live call canceled before execution");
    }
    const std::string tool = p.tool.name;
    pending_.erase(it);
    (void)emit(
        {{"type", "tool"}, {"id", id}, {"name", tool}, {"status", "canceled"}, {"detail", kCancelDetail}});
  }
}

void GeminiLiveRun::cancelAll() {
  // The ids are collected first, since cancelCalls erases from pending_ and would invalidate an
  // iterator over it.
  std::vector<std::string> ids;
  for (const auto& [id, p] : pending_) ids.push_back(id);
  cancelCalls(ids);
  queue_.clear();
}

}  // namespace kelto
