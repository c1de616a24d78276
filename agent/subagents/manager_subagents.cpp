// Subagents as manager operations: registration, the blocking wait, the in-process child loop and
// the report back.
#include "subagents/manager_subagents.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/manager_address.hpp"
#include "core/request_context.hpp"
#include "core/store.hpp"
#include "models/anthropic_client.hpp"
#include "models/manager_gateway.hpp"
#include "models/openai_client.hpp"
#include "models/provider_identity.hpp"
#include "session/session_prefs.hpp"
#include "session/session_services.hpp"
#include "subagents/local_subagent.hpp"
#include "subagents/subagent_spawn.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// Runs subagents as operations registered with a manager service while the child's model loop runs
// in this process. executeSpawnSubagent validates the request, registers it, prepares the child's
// preferences and starts runSubagentTask, which drives the loop and reports the outcome with the
// callback token from registration. A blocking spawn does not watch the local child; it polls the
// manager until the report shows up there. Shared state is the hook set and the set of running
// tasks, each behind its own mutex. Text that may hold a token is masked before it goes into
// errors, logs or failure reports.
constexpr std::string_view kChildKeyPrefix = "subagent:task-";
constexpr std::string_view kMissingSettings = "subagent tools require manager_host + gateway_token";
constexpr std::string_view kBadAddress = "manager_host is not a valid manager address";
constexpr std::string_view kTruncated = "\n...(truncated)";
// Counts answered calls in one child run; a failed call followed by a context recovery is not
// counted.
constexpr int kMaxModelCalls = 30;
// In bytes and per tool result; the truncation marker comes on top.
constexpr size_t kToolResultLimit = 200000;
constexpr std::int64_t kDefaultTimeoutMinutes = 30;
constexpr std::int64_t kMaxTimeoutMinutes = 240;
// What a manager answer may hold; the check and list answers go to the model whole.
constexpr size_t kAnswerLimit = 16u << 20;

constexpr std::chrono::seconds kRegisterTimeout{15};
constexpr std::chrono::seconds kToolRequestTimeout{15};
constexpr std::chrono::seconds kPollTimeout{10};
constexpr std::chrono::seconds kReportTimeout{30};

std::mutex& hooksMu() {
  static std::mutex mu;
  return mu;
}
ManagerSubagentHooks& hooksSlot() {
  // Never freed, since detached child threads may still ask for hooks while the process exits.
  static ManagerSubagentHooks* hooks = new ManagerSubagentHooks();
  return *hooks;
}
ManagerSubagentHooks managerHooks() {
  // Returns a copy, so hooks run without the lock held. A hook may take as long as it needs, or
  // even install new hooks, without a deadlock.
  std::lock_guard lk(hooksMu());
  return hooksSlot();
}

// Task IDs whose child is running in this process; runSubagentTask adds an ID at its start and
// removes it after the report. Hold mu for every access to tasks.
struct InFlight {
  std::mutex mu;
  std::set<std::int64_t> tasks;
};
InFlight& inFlight() {
  static InFlight* set = new InFlight();
  return *set;
}

// Atomic because the test setter can change it while another thread sits in waitForChild.
std::atomic<std::int64_t> pollIntervalMs{3000};

// Manager answers may echo what they were sent; neither bearer token leaves in a text of ours.
std::string masked(std::string_view text, std::string_view callbackToken = {}) {
  std::string out(text);
  // Kept in a local so that the view of gatewayToken taken below stays valid through the loop.
  const auto cfg = config();
  for (std::string_view token : {std::string_view(cfg->gatewayToken), callbackToken}) {
    // An unset token is skipped: an empty search text has nothing to hide and would match
    // everywhere.
    if (!token.empty()) out = replaceAll(out, token, "[REDACTED]");
  }
  return out;
}

// A port, when the authority names one, is 1 to 5 digits.
bool portUsable(std::string_view authority) {
  // User information may hold a colon of its own: "user:pw@host:80" has to be judged as "host:80".
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    // The colons inside the brackets belong to the address: "[::1]:8080" leaves ":8080", so the
    // first colon found below starts the port.
    authority.remove_prefix(close + 1);
  } else if (authority.find(':') != authority.rfind(':')) {
    return true;  // a bare IPv6 address
  }
  const size_t colon = authority.find(':');
  if (colon == std::string_view::npos) return true;
  const std::string_view port = authority.substr(colon + 1);
  // "host:" is refused for its empty port and "host:80a" for the letter.
  return !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == std::string_view::npos;
}

Result<std::string> managerBase() {
  const std::string base = managerBaseURL(config()->managerHost);
  const std::string_view authority = authorityOf(base);
  // Refuses spaces, control characters and DEL anywhere in the address, before it becomes part of
  // a request URL. The parameter is unsigned so that bytes of non-ASCII letters, negative in a
  // signed char, do not count as control characters.
  const bool unusable = std::ranges::any_of(base, [](unsigned char c) { return c <= ' ' || c == 0x7f; });
  if (base.empty() || unusable || hostOfAuthority(authority).empty() || !portUsable(authority)) {
    return fail(std::string(kBadAddress));
  }
  return base;
}

// Any HTTP status arrives here as a success of the exchange, so each caller must check status
// itself and mask body before quoting it in an error.
struct ManagerAnswer {
  int status = 0;
  std::string body;
};

// One request on a context of its own: the turn's cancellation never cuts a manager exchange.
Result<ManagerAnswer> managerRequest(std::string method, std::string url, std::string_view token,
                                     std::optional<ojson> body, std::chrono::seconds timeout) {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers.set("Authorization", fmt::format("Bearer {}", token));
  if (body) {
    req.headers.set("Content-Type", "application/json");
    req.body = body->dump();
  }
  req.options.timeout = timeout;
  // Copied because req is moved into the fetch, while the error path still needs the URL to take
  // it out of the message.
  const std::string target = req.url;
  auto got = http::fetch(Context::background(), std::move(req), kAnswerLimit);
  // The request URL and the bearer token used are removed from the text; the original error goes
  // along as the cause.
  if (!got) return fail(Error::wrapping(masked(http::withoutRequestURL(got.error(), target).text(), token), got.error()));
  return ManagerAnswer{.status = got->status, .body = std::move(got->body)};
}

Error wrapMasked(std::string_view prefix, const Error& cause) {
  return Error::wrapping(fmt::format("{}{}", prefix, masked(cause.text())), cause);
}

// The configuration check the three tools share; the base address on success.
Result<std::string> managedBase(std::string_view missing) {
  const auto cfg = config();
  // The caller supplies the message because spawning words it differently from checking and
  // listing.
  if (cfg->managerHost.empty() || cfg->gatewayToken.empty()) return fail(std::string(missing));
  return managerBase();
}

// What registration returns. The two IDs and the callback token are needed to report the result
// later; deadlineAt is only passed on in the answer of a background spawn.
struct SpawnReply {
  std::int64_t taskID = 0;
  std::int64_t subtaskID = 0;
  std::string callbackToken;
  std::string deadlineAt;
};

Result<SpawnReply> decodeSpawnReply(std::string_view body) {
  json j = TRY(parseJSON(body));
  // Refused here so that an array or a string gives a clear message before any field is read.
  if (!j.is_object()) return failf("json: cannot unmarshal {} into Go value of type spawnSubagentResp", jsonKind(j));
  SpawnReply r;
  TRY(readField(j, "task_id", r.taskID));
  TRY(readField(j, "subtask_id", r.subtaskID));
  TRY(readField(j, "callback_token", r.callbackToken));
  TRY(readField(j, "deadline_at", r.deadlineAt));
  return r;
}

std::chrono::milliseconds pollInterval() { return std::chrono::milliseconds(pollIntervalMs.load()); }

// Sleeps one interval, asks the manager, and repeats until an end state, cancellation or the
// deadline. The result comes from the manager, so the child's report must have arrived there
// before this returns it.
Result<std::string> waitForChild(const Context& ctx, const SpawnReply& reply, std::int64_t timeoutMinutes) {
  // One minute more than the task's own limit, so 30 minutes waits up to 31 and a report made
  // close to the limit can still be seen. The steady clock keeps changes of the system time out of
  // it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(timeoutMinutes + 1);
  while (std::chrono::steady_clock::now() <= deadline) {
    // Stop ends the parent's turn at once; the child runs on and reports as it would.
    if (ctx.waitDone(pollInterval())) return fail(ctx.err().value_or(errCanceled()));
    auto st = fetchSubagentStatus(reply.taskID, reply.subtaskID);
    if (!st) {
      KLOG("[subagent] blocking poll error task={}: {}", reply.taskID, masked(st.error().text(), reply.callbackToken));
      // A failed poll is only logged: a short manager outage must not end a wait whose child is
      // still working.
      continue;
    }
    if (st->status == "failed") return failf("subagent task #{} failed: {}", reply.taskID, st->errorText);
    if (st->status == "completed") return fmt::format("Subagent task #{} completed.\n\n{}", reply.taskID, st->resultText);
    // Any status not named in these tests counts as still running and leads to another poll.
    if (st->status == "cancelled" || st->status == "timeout") {
      return failf("subagent task #{} ended with status {}", reply.taskID, st->status);
    }
  }
  return failf(
      "blocking wait timed out after {} minutes; the subtask may still be running. Use check_subagent(task_id={}) "
      "to fetch results later",
      timeoutMinutes, reply.taskID);
}

void startChild(std::string name, std::function<void(const Context&)> run) {
  const ManagerSubagentHooks hooks = managerHooks();
  if (hooks.startTask) return hooks.startTask(std::move(name), std::move(run));
  // Without a startTask hook the child gets a background context and a thread nobody joins, so the
  // function passed in must own everything it uses.
  std::thread([run = std::move(run)] { run(Context::background()); }).detach();
}

enum class ModelRoute { kGateway, kOpenAI, kAnthropic };

// The order decides: a managed model goes to the gateway only while no provider is configured, and
// that test comes before the OpenAI one, so a name that fits both takes the gateway.
ModelRoute modelRoute(const std::string& model) {
  const auto cfg = config();
  if (cfg->provider.empty() && modelIsManaged(model)) return ModelRoute::kGateway;
  if (cfg->provider == "openai_compat" || isOpenAIModel(model)) return ModelRoute::kOpenAI;
  return ModelRoute::kAnthropic;
}

Result<AnthropicResponse> callChildModel(const Context& ctx, ModelRoute route, const std::string& model,
                                         const std::string& system, const std::vector<Message>& history,
                                         const std::vector<ToolDefinition>& tools) {
  switch (route) {
    case ModelRoute::kGateway:
      return callManagedGateway(ctx, model, system, history, tools);
    case ModelRoute::kOpenAI:
      return callOpenAI(ctx, model, system, history, tools, false);
    case ModelRoute::kAnthropic:
      break;
  }
  // This call takes no model argument. The choice reaches it through the override that
  // runSubagentLoopBlocking puts into ctx, so a caller with a bare context would lose it.
  return callAnthropic(ctx, system, history, tools, false);
}

Result<std::string> blocksJSON(const std::vector<ContentBlock>& blocks) {
  ojson arr = ojson::array();
  // One block that cannot be encoded fails the whole row, so a stored turn is never missing a
  // part.
  for (const ContentBlock& b : blocks) arr.push_back(TRY(toJSON(b)));
  return arr.dump();
}

void storeChildRow(const Context& ctx, const std::string& key, const std::string& role,
                   const std::vector<ContentBlock>& blocks) {
  auto content = blocksJSON(blocks);
  if (!content) {
    KLOG("[subagent] {} row of {} not encoded: {}", role, key, content.error());
    return;
  }
  // The in-memory history goes on; a lost row only shortens what a later reader sees.
  if (auto st = insertMessageWithImage(ctx, key, role, *content, ""); !st) {
    KLOG("[subagent] {} row of {} not stored: {}", role, key, st.error());
  }
}

std::string toolResultText(const ManagerSubagentHooks& hooks, const Context& ctx, const ContentBlock& call) {
  // A failed or unavailable tool becomes an "Error: " text instead of ending the run, so the model
  // can read it and try something else. Empty input is passed as "{}" to give the tool a JSON
  // object.
  Result<std::string> out = hooks.executeTool
                                ? hooks.executeTool(ctx, call.name, call.input.empty() ? "{}" : call.input)
                                : fail(fmt::format("{} is not available", call.name));
  std::string text = out ? std::move(*out) : "Error: " + out.error().text();
  if (text.size() > kToolResultLimit) text = std::string(cutBytes(text, kToolResultLimit)) + std::string(kTruncated);
  // Comes last so that it also repairs a character split by the cut. The text is later dumped as
  // JSON, and nlohmann throws on invalid UTF-8 by default.
  return toValidUTF8(text);
}

}  // namespace

void setManagerSubagentHooks(ManagerSubagentHooks hooks) {
  std::lock_guard lk(hooksMu());
  // A child loop already running keeps the copy it took at its start; new hooks apply to later
  // spawns and loops.
  hooksSlot() = std::move(hooks);
}

void setSubagentPollIntervalForTesting(std::chrono::milliseconds every) {
  // Zero or a negative interval restores the default of 3000 ms, so the wait cannot turn into a
  // busy loop.
  pollIntervalMs = every.count() > 0 ? every.count() : 3000;
}

bool subagentTaskInFlight(std::int64_t taskID) {
  std::lock_guard lk(inFlight().mu);
  return inFlight().tasks.contains(taskID);
}

Result<std::string> executeSpawnSubagent(const Context& ctx, std::string_view input, const std::string& parentKey) {
  // Child keys such as "subagent:task-42" carry this prefix, so the caller's own key is enough to
  // stop nesting.
  if (parentKey.size() > 8 && parentKey.starts_with("subagent:")) {
    return fail("spawn_subagent is not allowed inside a subagent session (no nesting)");
  }
  const std::string base =
      TRY(managedBase("subagent tools require manager_host + gateway_token (agent has not completed checkin)"));

  SpawnSubagentParams params;
  {
    auto j = parseJSON(input);
    if (!j) return fail(Error::wrap("invalid params", j.error()));
    // This back-end has no use for the delegation context, so it is not read at all.
    if (j->is_object()) {
      for (auto it = j->begin(); it != j->end();) {
        // erase returns the next entry, so the loop never steps from a removed one. Dropping the
        // key in any casing means that a malformed context cannot fail the decoding below.
        it = equalFoldASCII(it.key(), "context") ? j->erase(it) : std::next(it);
      }
    }
    auto p = decodeSpawnSubagentParams(*j);
    if (!p) return fail(Error::wrap("invalid params", p.error()));
    params = std::move(*p);
  }
  const std::string title(trimSpace(params.title));
  const std::string instruction(trimSpace(params.instruction));
  // All refusals that need no manager come before the registration; a later one would leave a
  // registered task that nobody runs.
  if (title.empty() || instruction.empty()) return fail("title and instruction are required");

  const std::string model = TRY(subagentModel(parentKey, params.model));
  const ManagerSubagentHooks hooks = managerHooks();
  // An empty choice runs the configured default, which may itself be a CLI model.
  if (hooks.cliEngine && !hooks.cliEngine(model.empty() ? config()->anthropicModel : model).empty()) {
    return fail(
        "Manager operations-based subagents support API models only; local CLI subagents require standalone mode");
  }
  // Anything below 1 counts as not given. So 0 becomes 30, 45 stays and 600 is cut to 240; the
  // manager and the blocking wait both get this final value.
  std::int64_t timeout = params.timeoutMinutes < 1 ? kDefaultTimeoutMinutes : params.timeoutMinutes;
  timeout = std::min(timeout, kMaxTimeoutMinutes);

  ojson body = {{"title", title},
                {"instruction", instruction},
                {"description", params.description},
                {"timeout_minutes", timeout}};
  auto answer =
      managerRequest("POST", base + "/api/agent/operations", config()->gatewayToken, std::move(body), kRegisterTimeout);
  if (!answer) return fail(wrapMasked("manager API error: ", answer.error()));
  if (answer->status != 200 && answer->status != 201) {
    return failf("manager rejected spawn ({}): {}", answer->status, masked(answer->body));
  }
  auto decoded = decodeSpawnReply(answer->body);
  if (!decoded) return fail(wrapMasked("decode response: ", decoded.error()));
  const SpawnReply reply = std::move(*decoded);
  const std::string childKey = fmt::format("{}{}", kChildKeyPrefix, reply.taskID);

  // From here on the manager knows the task, so each failure is reported to it as well as
  // returned; otherwise the task would look open although no child was started.
  if (auto st = copySessionPrefs(parentKey, childKey); !st) {
    reportSubagentResult(reply.taskID, reply.subtaskID, reply.callbackToken, "failed", "",
                         "Could not initialize child preferences");
    return fail(st.error());
  }
  // Applied after the copy, which would otherwise bring the parent's model back. An empty model is
  // stored on purpose and makes the child run the configured default.
  SessionPrefsChange childPrefs;
  childPrefs.model = model;
  childPrefs.followupSuggestions = false;
  if (auto st = setSessionPrefsWithOptions(childKey, childPrefs); !st) {
    reportSubagentResult(reply.taskID, reply.subtaskID, reply.callbackToken, "failed", "",
                         "Could not initialize child model");
    return fail(st.error());
  }

  // Everything is captured by value because the child can outlive this call, as it does in a
  // background spawn.
  startChild(fmt::format("subagent-{}", reply.taskID), [reply, instruction, title, childKey](const Context& taskCtx) {
    runSubagentTask(taskCtx, reply.taskID, reply.subtaskID, reply.callbackToken, instruction, title, childKey);
  });

  // A background caller gets the IDs at once and has to ask for the result with check_subagent.
  if (!params.blocking) {
    ojson out = {{"task_id", reply.taskID},
                 {"subtask_id", reply.subtaskID},
                 {"status", "running"},
                 {"deadline_at", reply.deadlineAt},
                 {"message", "Subagent started in the background. Call check_subagent(task_id) to see its progress "
                             "and result."}};
    return out.dump();
  }
  return waitForChild(ctx, reply, timeout);
}

Result<std::string> executeCheckSubagent(std::string_view input) {
  const std::string base = TRY(managedBase(kMissingSettings));
  std::int64_t taskID = 0;
  {
    auto j = parseJSON(input);
    if (!j) return fail(Error::wrap("invalid params", j.error()));
    // JSON null is let through like an empty object and ends at the "task_id is required" answer
    // below.
    if (!j->is_object() && !j->is_null()) {
      return failf("invalid params: json: cannot unmarshal {} into Go value of type checkSubagentParams", jsonKind(*j));
    }
    if (j->is_object()) {
      if (auto st = readField(*j, "task_id", taskID, KeyMatch::kFoldCase); !st) {
        return fail(Error::wrap("invalid params", st.error()));
      }
    }
  }
  if (taskID <= 0) return fail("task_id is required");
  auto answer = managerRequest("GET", fmt::format("{}/api/agent/operations/{}", base, taskID), config()->gatewayToken,
                               std::nullopt, kToolRequestTimeout);
  if (!answer) return fail(wrapMasked("manager API error: ", answer.error()));
  if (answer->status != 200) return failf("manager error ({}): {}", answer->status, masked(answer->body));
  return std::move(answer->body);
}

Result<std::string> executeListSubagents(std::string_view input) {
  const std::string base = TRY(managedBase(kMissingSettings));
  std::string status;
  // Input that does not decode lists the open tasks.
  if (auto j = parseJSON(input); j && j->is_object()) {
    // A status of the wrong type is dropped rather than reported, so {"status": 5} lists the open
    // tasks.
    if (!readField(*j, "status", status, KeyMatch::kFoldCase)) status.clear();
  }
  if (status.empty()) status = "open";
  // Escaped because the value comes from the model: an "&" in it would otherwise start another
  // query parameter.
  auto answer = managerRequest("GET", fmt::format("{}/api/agent/operations?status={}", base, queryEscape(status)),
                               config()->gatewayToken, std::nullopt, kToolRequestTimeout);
  if (!answer) return fail(wrapMasked("manager API error: ", answer.error()));
  if (answer->status != 200) return failf("manager error ({}): {}", answer->status, masked(answer->body));
  return std::move(answer->body);
}

void runSubagentTask(const Context& ctx, std::int64_t taskID, std::int64_t subtaskID,
                     const std::string& callbackToken, const std::string& instruction, const std::string& title,
                     const std::string& childKey) {
  {
    std::lock_guard lk(inFlight().mu);
    // Test and insertion are one step under the lock, so of two simultaneous dispatches of a task
    // exactly one runs. The other returns without a report, which is left to the first.
    if (!inFlight().tasks.insert(taskID).second) {
      KLOG("[subagent] task={} already in-flight, skipping duplicate dispatch", taskID);
      return;
    }
  }
  KLOG("[subagent] task={} subtask={} starting (session={})", taskID, subtaskID, childKey);
  // The loop reads the instruction from the stored history; without the row it still runs.
  if (auto st = insertMessageWithImage(ctx, childKey, "user", instruction, ""); !st) {
    KLOG("[subagent] task={} instruction not stored: {}", taskID, st.error());
  }
  auto answer = runSubagentLoopBlocking(ctx, childKey, title);
  if (!answer) {
    // Masked with the callback token too, since this text goes both to the log and to the manager,
    // where a waiting parent reads it.
    const std::string text = masked(answer.error().text(), callbackToken);
    KLOG("[subagent] task={} loop error: {}", taskID, text);
    reportSubagentResult(taskID, subtaskID, callbackToken, "failed", "", text);
  } else {
    KLOG("[subagent] task={} subtask={} done ({} chars)", taskID, subtaskID, answer->size());
    reportSubagentResult(taskID, subtaskID, callbackToken, "completed", *answer, "");
  }
  std::lock_guard lk(inFlight().mu);
  // Removed only after the report has been tried, so a duplicate dispatch arriving during the
  // report is still turned away.
  inFlight().tasks.erase(taskID);
}

// Alternates model calls and tool runs until an answer uses no tool; the text of that answer is
// the result. Each turn goes both to the stored rows and to the in-memory history, and the next
// call reads only the latter. Errors are returned unmasked, and runSubagentTask masks them.
Result<std::string> runSubagentLoopBlocking(const Context& ctx, const std::string& childKey,
                                            const std::string& title) {
  const ManagerSubagentHooks hooks = managerHooks();
  // Without the hook the child has no tools and can only answer in text.
  const std::vector<ToolDefinition> tools = hooks.sessionTools ? hooks.sessionTools(childKey)
                                                               : std::vector<ToolDefinition>{};
  const std::string system = fmt::format(
      "You are a subagent spawned by the main agent for one focused task: {}.\n\nFollow the user instruction "
      "precisely. Do whatever exploration and tool calls you need. When you are done, emit a final text answer "
      "that summarises your findings/results.\n\nYou CANNOT create or manage other subagents.\n\nUse the tools "
      "offered to you within the inherited project restrictions.",
      quote(title));
  std::string model = getSessionPrefs(childKey).model;
  // An empty preference means the configured default. It is settled once here, so a configuration
  // change during the run does not move the child to another model.
  if (model.empty()) model = config()->anthropicModel;

  // The context carries the session key, the model and the effort level to the model calls and to
  // the tools, so use rctx and not ctx from here on.
  Context rctx = withSessionKey(ctx, childKey);
  if (!model.empty()) rctx = withModelOverride(rctx, model);
  rctx = withEffortLevel(rctx, effectiveEffort(childKey));

  // Read from storage, so the instruction row written by runSubagentTask has to be there before
  // this call.
  std::vector<Message> history =
      hooks.turnHistory ? hooks.turnHistory(rctx, childKey) : getConversationHistory(rctx, childKey, 100);
  const std::int64_t systemTokens = hooks.systemTokens ? hooks.systemTokens(system, tools) : 0;
  const ModelRoute route = modelRoute(model);

  bool retried = false;
  std::string finalAnswer;
  // The header has no increment: iter moves only after an answered call, so a retry after recovery
  // does not use up one of the 30.
  for (int iter = 0; iter < kMaxModelCalls;) {
    auto answer = callChildModel(rctx, route, model, system, history, tools);
    if (!answer) {
      if (!retried && hooks.recoverContext) {
        // At most one recovery per run. The hook also gets the address of the flag and can set it
        // itself, so a recovery that yields no history may still count as used.
        if (auto fresh = hooks.recoverContext(rctx, childKey, answer.error().text(), &retried)) {
          retried = true;
          history = std::move(*fresh);
          continue;
        }
      }
      return fail(Error::wrapping(fmt::format("model call at iter={}: {}", iter, answer.error().text()), answer.error()));
    }
    ++iter;
    if (hooks.recordUsage) hooks.recordUsage(childKey, *answer, history, systemTokens);

    std::vector<ContentBlock> assistant, results;
    std::vector<std::string> texts;
    bool usedTools = false;
    // Only text and tool_use blocks are kept; other types reach neither the stored row nor the
    // next request.
    for (const ContentBlock& block : answer->content) {
      if (block.type == "text") {
        texts.push_back(block.text);
        assistant.push_back(block);
      } else if (block.type == "tool_use") {
        usedTools = true;
        assistant.push_back(block);
        ContentBlock result;
        result.type = "tool_result";
        // Ties the result to its call. The Anthropic API expects a result for every tool_use in
        // the message that follows, so failed tools get one too.
        result.toolUseID = block.id;
        result.content = toolResultText(hooks, rctx, block);
        results.push_back(std::move(result));
      }
    }
    // Stored before the exit below, so the final answer is part of the child's transcript as well.
    if (!assistant.empty()) storeChildRow(rctx, childKey, "assistant", assistant);
    if (!usedTools) {
      // Only the last answer's texts count, joined by line breaks: "a" and "b" give "a\nb".
      // Remarks made beside earlier tool calls stay in the transcript only.
      for (size_t i = 0; i < texts.size(); ++i) finalAnswer += (i ? "\n" : "") + texts[i];
      break;
    }
    // Has to come before the moves into history, which leave both vectors without their blocks.
    storeChildRow(rctx, childKey, "user", results);
    history.push_back(Message{.role = "assistant", .content = std::move(assistant)});
    history.push_back(Message{.role = "user", .content = std::move(results)});
  }
  // Reached after 30 answers that all used tools, and also when an answer has neither a tool call
  // nor any text.
  if (finalAnswer.empty()) return fail("subagent hit iteration cap without producing a final text");
  // Runs only after a successful run; a failed child keeps its rows as they are.
  if (hooks.compactAfterTurn) hooks.compactAfterTurn(rctx, childKey);
  return finalAnswer;
}

void reportSubagentResult(std::int64_t taskID, std::int64_t subtaskID, const std::string& callbackToken,
                          const std::string& status, const std::string& result, const std::string& error) {
  // A standalone agent sends no report at all. In the other cases delivery is tried once, and a
  // failure is only logged, since the child has already ended and has nobody to return an error
  // to.
  if (config()->standalone) return;
  auto base = managerBase();
  if (!base) {
    KLOG("[subagent] report POST failed task={}: {}", taskID, base.error());
    return;
  }
  ojson body = {{"status", status}, {"result", result}, {"error", error}};
  // Authorised by the task's own callback token, not by the gateway token used for the other
  // requests.
  auto answer = managerRequest("POST", fmt::format("{}/api/operations/{}/subtasks/{}/report", *base, taskID, subtaskID),
                               callbackToken, std::move(body), kReportTimeout);
  if (!answer) {
    KLOG("[subagent] report POST failed task={}: {}", taskID, masked(answer.error().text(), callbackToken));
  } else if (answer->status >= 400) {
    KLOG("[subagent] report rejected task={} {}: {}", taskID, answer->status, masked(answer->body, callbackToken));
  }
}

Result<SubagentStatus> fetchSubagentStatus(std::int64_t taskID, std::int64_t subtaskID) {
  const std::string base = TRY(managerBase());
  auto answer = managerRequest("GET", fmt::format("{}/api/agent/operations/{}", base, taskID), config()->gatewayToken,
                               std::nullopt, kPollTimeout);
  if (!answer) return fail(answer.error());
  if (answer->status != 200) return failf("status {}: {}", answer->status, masked(answer->body));
  json j = TRY(parseJSON(answer->body));
  if (!j.is_object()) return failf("json: cannot unmarshal {} into Go value of type statusResp", jsonKind(j));
  auto list = j.find("subtasks");
  // A missing or null list is no decoding error and falls through to the "not found" message at
  // the end; any other non-array is refused.
  if (list != j.end() && !list->is_null() && !list->is_array()) {
    return failf("json: cannot unmarshal {} into Go struct field .subtasks", jsonKind(*list));
  }
  if (list != j.end() && list->is_array()) {
    // Entries are decoded in order up to the wanted one, so a malformed entry ahead of it fails
    // the poll, while those after it are not looked at. waitForChild treats such a failure as one
    // more missed poll.
    for (const json& entry : *list) {
      if (!entry.is_object()) return failf("json: cannot unmarshal {} into Go struct field .subtasks", jsonKind(entry));
      std::int64_t id = 0;
      SubagentStatus s;
      TRY(readField(entry, "id", id));
      TRY(readField(entry, "status", s.status));
      TRY(readField(entry, "result_text", s.resultText));
      TRY(readField(entry, "error_text", s.errorText));
      if (id == subtaskID) return s;
    }
  }
  return failf("subtask {} not found in response", subtaskID);
}

}  // namespace kelto
