// The Codex turn: thread parameters, server messages as turn events, steering through turn/steer,
// the end of turn, and native compaction.
#include "cli_turns/codex_turn.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cli_engines/cli_shared.hpp"
#include "cli_engines/cli_table.hpp"
#include "cli_engines/engine_choice.hpp"
#include "cli_turns/cli_prompt.hpp"
#include "cli_turns/cli_sessions.hpp"
#include "core/config.hpp"
#include "core/program_path.hpp"
#include "core/store.hpp"
#include "manager/usage_reports.hpp"
#include "mcp/cli_bridge.hpp"
#include "session/session_prefs.hpp"
#include "session/session_services.hpp"
#include "session/workspace.hpp"
#include "tools/tool_services.hpp"
#include "turns/cli_chat.hpp"
#include "turns/cli_steering.hpp"
#include "turns/permission_gate.hpp"
#include "turns/token_estimates.hpp"
#include "turns/turn_prompt.hpp"

namespace kelto {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

namespace {

// Runs a chat turn over one Codex app-server connection, and compacts a saved Codex thread on
// request. A turn opens the connection, builds the thread parameters, starts or resumes the
// thread, starts the turn and then reads server messages until one marks it completed.
// CodexTurnOutput::event handles those messages, both from the read loop and as the connection's
// event handler, and gathers answer, usage and failure in one shared object. The thread ID must be
// known before turn/start, and the turn ID before input can be steered into a running turn.
// Saving, the final event and usage reporting happen in a deferred block, so they also follow an
// early failure.
constexpr auto kThreadCallLimit = std::chrono::seconds(45);
constexpr auto kSteerCallLimit = std::chrono::seconds(15);
// How long the read loop waits before it looks for queued user input, at most one message per
// tick.
constexpr auto kSteerTick = std::chrono::milliseconds(250);
constexpr std::string_view kApprovalText =
    "Codex needs approval for an action. Review the proposed action and approve it in this conversation before "
    "continuing.";
constexpr std::string_view kNoAnswer =
    "Codex ended without a final answer. Inspect saved tool results before continuing.";

// The casts to unsigned char are needed because std::tolower is undefined for negative values,
// which a plain char can hold for non-ASCII bytes.
bool sameKey(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A member found without regard to letter case; null when absent.
const json& ci(const json& obj, std::string_view key) {
  // Static, so the reference returned for an absent member stays valid after the call.
  static const json kNull;
  if (!obj.is_object()) return kNull;
  // The exact spelling is tried first and wins if an object holds both forms. The scan below then
  // finds, for example, "threadID" when asked for "threadId".
  if (auto it = obj.find(key); it != obj.end()) return *it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (sameKey(it.key(), key)) return *it;
  }
  return kNull;
}

// Reads members without stopping at the first bad one. An absent or null member gives an empty
// value and no error, while a wrongly typed one also sets err, so callers can read several members
// and test err once before using them. A later mismatch replaces an earlier one.
struct Decoder {
  std::optional<Error> err;
  std::string text(const json& obj, std::string_view key) { return std::string(view(obj, key)); }
  // As text, without a copy: valid while obj lives.
  std::string_view view(const json& obj, std::string_view key) {
    const json& v = ci(obj, key);
    if (v.is_null()) return {};
    if (!v.is_string()) {
      err = Error(fmt::format("decode Codex notification: {} is not a string", key));
      return {};
    }
    return v.get_ref<const std::string&>();
  }
  // Returns the member even when its type is wrong. Chained reads still work, since ci gives null
  // for anything that isn't an object; a missing "turn" therefore yields an empty "id" without an
  // error.
  const json& object(const json& obj, std::string_view key) {
    const json& v = ci(obj, key);
    if (!v.is_null() && !v.is_object()) err = Error(fmt::format("decode Codex notification: {} is not an object", key));
    return v;
  }
  // nullopt stands for both absent and wrongly typed; only err tells them apart. A number written
  // as 3.0 is parsed as floating point and so is rejected.
  std::optional<std::int64_t> integer(const json& obj, std::string_view key) {
    const json& v = ci(obj, key);
    if (v.is_null()) return std::nullopt;
    if (!v.is_number_integer()) {
      err = Error(fmt::format("decode Codex notification: {} is not an integer", key));
      return std::nullopt;
    }
    return v.get<std::int64_t>();
  }
};

// The ellipsis comes on top of the n bytes, so a shortened result can be longer than n.
std::string cutWithEllipsis(std::string_view text, std::size_t n) {
  std::string out(cutBytes(text, n));
  if (out.size() < text.size()) out += "…";
  return out;
}

// Item types reported as tool_use and tool_result events. An item type not listed here never shows
// up as a tool.
bool toolLike(std::string_view type) {
  for (std::string_view t : {"commandExecution", "fileChange", "mcpToolCall", "dynamicToolCall", "collabToolCall",
                             "collabAgentToolCall", "webSearch", "imageView"}) {
    if (type == t) return true;
  }
  return false;
}

// A command wins over a tool name, and the item type is the last resort: command "ls" gives
// "shell", tool "search" without a command gives "search", and a webSearch item with neither gives
// "webSearch".
std::string toolName(std::string_view type, const std::string& command, const std::string& tool) {
  if (!command.empty()) return "shell";
  if (!tool.empty()) return tool;
  return std::string(type);
}

// A string is returned without JSON quotes; any other value is shown as its JSON text.
std::string plainText(const json& v) { return v.is_string() ? v.get<std::string>() : dumpJSON(v); }

// How one kind of server request is answered: result goes back to Codex, while failure is shown to
// the user and becomes the turn's failure. The views must point at text that outlives the table,
// as the literals and constants below do.
struct ServerRequest {
  std::string_view method;
  json result;
  std::string_view failure;
};

const std::vector<ServerRequest>& serverRequests() {
  static const std::vector<ServerRequest> kRequests{
      {"item/commandExecution/requestApproval", json{{"decision", "decline"}}, kApprovalText},
      {"item/fileChange/requestApproval", json{{"decision", "decline"}}, kApprovalText},
      {"item/permissions/requestApproval", json{{"permissions", json::object()}},
       "Codex requested additional permissions; no permission was granted."},
      {"item/tool/requestUserInput", json{{"answers", json::object()}},
       "Codex needs your input. The pending question is shown in the activity details."},
      {"mcpServer/elicitation/request", json{{"action", "decline"}, {"content", nullptr}},
       "A connected tool needs your input before Codex can continue."},
  };
  return kRequests;
}

// Removes the turn's temporary files however the turn ends.
struct CodexTurnTempFiles {
  std::vector<std::string> paths;
  ~CodexTurnTempFiles() {
    for (const std::string& p : paths) (void)removeFile(p);  // best effort; a file already gone is fine
  }
};

// Runs fn when the scope is left, on early returns too. Several of these in one scope run in
// reverse order of declaration, which the functions below rely on. Since destructors don't let
// exceptions out, a throwing fn would end the process.
struct Deferred {
  std::function<void()> fn;
  ~Deferred() {
    if (fn) fn();
  }
};

std::string conversationModel(const std::string& key) {
  std::string model = getSessionPrefs(key).model;
  if (model.empty()) model = config()->anthropicModel;
  return model;
}

}  // namespace

// On success the caller takes over the running tool bridge and must call stopBridge; on failure it
// has already been stopped here. Every error return after the bridge has started must therefore go
// through failStop.
Result<CodexThreadParams> codexThreadParams(const Context& ctx0, const std::string& key) {
  Context ctx = withSessionKey(ctx0, key);
  Result<CLIToolBridge> bridge = startCLIToolBridge(ctx);
  if (!bridge) return std::unexpected(bridge.error());
  // A bridge without a stop function gets one that does nothing, so it can be called without a
  // test.
  auto stop = bridge->stop ? bridge->stop : [] {};
  auto failStop = [&](Error e) -> Result<CodexThreadParams> {
    stop();
    return std::unexpected(std::move(e));
  };
  const std::string exe = startedExecutablePath();
  if (exe.empty()) return failStop(Error::wrap("resolve executable", Error("cannot find executable path")));
  Result<std::string> dir = prepareToolWorkspace(ctx);
  if (!dir) return failStop(dir.error());
  // With the error_code overload a path failure comes back as a value, so the bridge is still
  // stopped through failStop.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(*dir, ec);
  if (ec) return failStop(Error(fmt::format("working directory: {}", ec.message())));

  // The same relay entry as the other CLIs; Codex must fail the thread if the server cannot start.
  json toolsServer = json(agentToolsServerEntry(exe, *bridge));
  toolsServer["required"] = true;
  json params = {
      {"cwd", abs.lexically_normal().string()},
      {"approvalPolicy", "never"},
      {"sandbox", "danger-full-access"},
      {"developerInstructions",
       effectiveSoul(key) + "\n" + sessionWorkspacePrompt(key) +
           "\nUse the Kelto tools for project knowledge, saved tasks and messages. Ask the user in ordinary chat "
           "when blocked; do not invent approvals."},
      {"config", {{"mcp_servers.kelto", std::move(toolsServer)}}},
  };
  // The two settings change together: with approvalPolicy left at "never", Codex would not send
  // the approval requests that event() declines.
  if (effectivePermissionGate(key) && !peekApproval(key)) {
    // Codex would act on its own in full access; read-only makes it ask, and every ask is declined.
    params["sandbox"] = "read-only";
    params["approvalPolicy"] = "on-request";
  }
  const std::string model = conversationModel(key);
  // The prefix is 10 characters long, so "codex-cli/abc" sends "abc". Plain "codex-cli" has 9 and
  // sends no model, which leaves the choice to Codex.
  if (model.size() >= 10 && model.starts_with("codex-cli/")) params["model"] = model.substr(10);
  return CodexThreadParams{.params = std::move(params), .stopBridge = stop};
}

// Returns an error only for a message that can't be decoded or a reply that can't be written. A
// turn that Codex itself reports as failed is recorded in failure instead, and the status stays
// good.
Status CodexTurnOutput::event(const CodexRPCMessage& m) {
  if (m.method.empty()) return {};
  if (!m.params.is_null() && !m.params.is_object())
    return std::unexpected(Error("decode Codex notification: params is not an object"));
  const json& p = m.params;
  Decoder d;
  const std::string_view threadID = d.view(p, "threadId");
  const std::string_view turnID = d.view(p, "turnId");
  // Checked before the filters, because a wrongly typed ID reads as empty and would pass them.
  if (d.err) return std::unexpected(*d.err);
  // Messages for another thread or turn are dropped, but only when both sides are known. Until
  // turn/started has set turn, a message with any turn ID passes.
  if (!threadID.empty() && !thread.empty() && threadID != thread) return {};
  if (!turnID.empty() && !turn.empty() && turnID != turn) return {};

  // A method together with an ID is a request that Codex expects an answer to, so both paths below
  // reply when a connection is set.
  if (!m.id.empty()) {
    for (const ServerRequest& r : serverRequests()) {
      if (m.method != r.method) continue;
      const std::string shown = sanitizeOutput(cutWithEllipsis(dumpJSON(m.params), 3000));
      if (emit) emit({.type = "thinking", .content = std::string(r.failure) + "\n" + shown});
      // A later turn/completed with status "completed" doesn't clear this, so the turn is still
      // reported as interrupted after a declined request.
      failure = std::string(r.failure);
      return rpc != nullptr ? rpc->write(codexReply(m, r.result)) : Status{};
    }
    // -32601 is JSON-RPC's "method not found". Unlike the listed requests, this leaves failure
    // alone, so the turn can still end as completed.
    return rpc != nullptr
               ? rpc->write(codexErrorReply(m, -32601, "Unsupported client request; no action was approved"))
               : Status{};
  }

  // emit may be unset: compactCodexSession collects state without showing events.
  auto send = [&](SSEEvent ev) {
    if (emit) emit(std::move(ev));
  };
  // A view: each mismatch costs a length test, not a strlen and a compare, once per streamed delta.
  const std::string_view method = m.method;
  if (method == "turn/started") {
    const json& t = d.object(p, "turn");
    const std::string id = d.text(t, "id");
    if (d.err) return std::unexpected(*d.err);
    // From here on messages of other turns are filtered out, and the read loop may steer input
    // into this turn.
    turn = id;
  } else if (method == "item/started" || method == "item/completed") {
    const json& item = d.object(p, "item");
    const std::string id = d.text(item, "id"), type = d.text(item, "type"), itemText = d.text(item, "text"),
                      phase = d.text(item, "phase"), command = d.text(item, "command"), tool = d.text(item, "tool"),
                      status = d.text(item, "status"), aggregated = d.text(item, "aggregatedOutput");
    const std::optional<std::int64_t> exitCode = d.integer(item, "exitCode");
    if (d.err) return std::unexpected(*d.err);
    // Read without the decoder because both may hold any JSON type.
    const json& result = ci(item, "result");
    const json& error = ci(item, "error");
    if (method == "item/started") {
      if (toolLike(type)) send({.type = "tool_use", .content = command, .tool = toolName(type, command, tool), .toolID = id});
      return {};
    }
    if (type == "agentMessage") {
      // The last message that isn't commentary becomes the answer. Commentary is still shown, but
      // is never taken as final.
      if (phase != "commentary") final = itemText;
      // Sent only if no delta has been streamed in this turn; otherwise the user would see the
      // text twice.
      if (text.empty() && !itemText.empty()) send({.type = "chunk", .content = itemText});
    } else if (type == "contextCompaction") {
      send({.status = "done", .type = "compaction", .content = "Codex compacted its conversation context."});
    } else if (toolLike(type)) {
      // An error takes precedence over a result, and a result over the collected command output.
      std::string out = aggregated;
      if (!error.is_null()) out = plainText(error);
      else if (!result.is_null()) out = dumpJSON(result);
      std::string st = status == "completed" ? "succeeded" : "unknown";
      if (status == "declined") st = "blocked";
      const json& isError = ci(result, "isError");
      // Tested last so that signs of failure override the reported status: "completed" with exit
      // code 1 becomes "failed", and so does "declined" with an error. A status such as
      // "inProgress" without such signs stays "unknown".
      if (!error.is_null() || status == "failed" || (exitCode && *exitCode != 0) ||
          (result.is_object() && isError.is_boolean() && isError.get<bool>()))
        st = "failed";
      send({.status = st, .type = "tool_result", .content = sanitizeOutput(cutWithEllipsis(out, 4000)),
            .tool = toolName(type, command, tool), .toolID = id});
    }
  } else if (method == "turn/completed") {
    const json& t = d.object(p, "turn");
    const std::string status = d.text(t, "status");
    const json& err = d.object(t, "error");
    const std::string message = d.text(err, "message");
    if (d.err) return std::unexpected(*d.err);
    // Ends the read loops, whether the turn succeeded or not.
    completed = true;
    if (status != "completed") {
      // Replaces the text of an earlier declined request. Status "failed" with message "quota"
      // gives "Codex turn failed: quota".
      failure = "Codex turn " + status;
      if (!err.is_null()) failure += ": " + message;
    }
  } else if (method == "item/agentMessage/delta") {
    const std::string_view delta = d.view(p, "delta");
    if (d.err) return std::unexpected(*d.err);
    text += delta;
    send({.type = "chunk", .content = std::string(delta)});
  } else if (method == "item/reasoning/summaryTextDelta") {
    const std::string delta = d.text(p, "delta");
    if (d.err) return std::unexpected(*d.err);
    if (verbose) send({.type = "thinking", .content = delta});
  } else if (method == "thread/tokenUsage/updated") {
    const json& usage = d.object(p, "tokenUsage");
    const json& last = d.object(usage, "last");
    const std::optional<std::int64_t> in = d.integer(last, "inputTokens"), out = d.integer(last, "outputTokens");
    const std::optional<std::int64_t> win = d.integer(usage, "modelContextWindow");
    if (d.err) return std::unexpected(*d.err);
    // A missing or negative count leaves the previous figures as they were.
    if (last.is_null() || in.value_or(0) < 0 || out.value_or(0) < 0) return {};
    input = in.value_or(0);
    output = out.value_or(0);
    const std::int64_t w = win.value_or(0);
    // A reported window is stored only when it changes, capped to fit an int. If none is reported
    // and none is known yet, the remembered one is used.
    if (w > 0 && w != window) {
      window = static_cast<int>(std::min<std::int64_t>(w, INT32_MAX));
      rememberCodexWindow(session, window);
    } else if (w <= 0 && window == 0) {
      window = codexWindow(session);
    }
    rememberTurnUsage(session, input, output);  // persists it too, unless both are 0
    if (input < 1 && output < 1) persistTurnUsage(session, input, output);
    send({.type = "context_usage", .outputTokens = output, .contextTokens = input, .contextWindow = window});
  }
  return {};
}

// Returns nothing: failures reach the user through turnError and the deferred block below.
void streamCodexCode(const Context& ctx0, const TurnEventSink& emit, const std::string& key,
                     const std::string& message, const ImageAttachments& images) {
  Context ctx = withSessionKey(withCLIChatPresentation(ctx0, nullptr), key);
  // A failure here is only examined inside run, so it is reported like any other turn error.
  // Declared before endOfTurn, it outlives the saving of the answer.
  Result<CLIUseRelease> use = acquireCLIUse("codex-cli");
  CodexTurnOutput out;
  out.session = key;
  out.emit = emit;
  out.verbose = uiVerboseEnabled(key);
  out.cliModel = sessionCLIModel(key);
  std::optional<Error> turnError;
  bool turnStarted = false;

  // Runs after run() has returned, so by then the connection is closed, the bridge stopped and the
  // temporary images removed.
  Deferred endOfTurn{[&] {
    // The streamed text stands in when the turn broke off before a final message arrived.
    std::string answer = !out.final.empty() ? out.final : out.text;
    std::string failure = turnError ? sanitizeOutput(turnError->text()) : "";
    if (failure.empty() && !out.failure.empty()) failure = out.failure;
    std::string status = "completed";
    if (!failure.empty()) {
      answer = answer.empty() ? failure : answer + "\n\n" + failure;
      emit({.type = "error", .content = failure});
      status = "interrupted";
    }
    // Reached with blank text only when there was neither an answer nor a failure, since a failure
    // has been added to answer above.
    if (trimSpace(answer).empty()) {
      answer = std::string(kNoAnswer);
      status = "interrupted";
    }
    answer = cliChatAnswerWithImages(ctx, answer);
    std::string content = answer;
    // If saving the answer fails, the thread record is not updated here either.
    if (Status st = saveCLIChatAnswer(ctx, key, answer, answer); !st) {
      content = "Could not save Codex's response: " + st.error().text();
      emit({.type = "error", .content = content});
      status = "interrupted";
    } else if (!out.thread.empty()) {
      // When turn/start failed Codex never got the message: a resumed thread would lack it, so the
      // next turn starts anew with the whole prompt.
      const std::string keep = turnStarted ? out.thread : "";
      if (Status st2 = storeCLISessionPromptVersion("codex-cli", key, keep, 0); !st2) {
        content = answer + "\nCould not save Codex thread: " + st2.error().text();
        status = "interrupted";
      }
    }
    emit({.status = status, .type = "done", .content = content, .outputTokens = out.output,
          .contextTokens = out.input, .contextWindow = out.window, .model = out.cliModel});
    reportUsageToManager({.sessionID = key, .model = out.cliModel, .costSource = "cli", .channel = "codex-cli",
                          .userContent = message, .assistantContent = content, .thinking = ""});
  }};
  // A separate lambda, so that each early return unwinds the connection, bridge and files before
  // endOfTurn runs.
  auto run = [&]() -> Status {
    if (!use) return std::unexpected(use.error());
    Result<std::unique_ptr<CodexRPC>> started = CodexRPC::start(ctx);
    if (!started) return std::unexpected(started.error());
    std::unique_ptr<CodexRPC> rpc = std::move(*started);
    out.rpc = rpc.get();
    rpc->setOnEvent([&out](const CodexRPCMessage& m) { return out.event(m); });
    Deferred closeRPC{[&] {
      rpc->close();
      // out outlives the connection, so its raw pointer is cleared before rpc is destroyed.
      out.rpc = nullptr;
    }};
    Result<CodexThreadParams> tp = codexThreadParams(ctx, key);
    if (!tp) return std::unexpected(tp.error());
    // Declared after closeRPC, so the bridge stops before the connection is closed.
    Deferred stopBridge{tp->stopBridge};
    json params = tp->params;
    const std::string stored = cliSessionForTurn("codex-cli", key);
    std::string method = "thread/start";
    std::string text;
    // A resumed thread already holds the earlier conversation, so only the new message is sent. A
    // new thread gets the whole built prompt.
    if (!stored.empty()) {
      params["threadId"] = stored;
      params["excludeTurns"] = true;
      method = "thread/resume";
      text = message;
    } else {
      text = buildGeminiPrompt(ctx, key, message);
    }
    {
      auto [tctx, tcancel] = withTimeout(ctx, kThreadCallLimit);
      Result<json> r = rpc->call(tctx, method, params);
      tcancel();
      if (!r) return std::unexpected(r.error());
      const json& thread = ci(*r, "thread");
      const json& id = ci(thread, "id");
      if (!id.is_string() || id.get<std::string>().empty()) return std::unexpected(Error("Codex did not return a thread ID"));
      // Needed by turn/start and turn/steer, and from now on event() uses it to drop messages of
      // other threads.
      out.thread = id.get<std::string>();
    }
    // Only logged, because the turn can run without the record, and endOfTurn writes it again once
    // the answer is saved.
    if (Status st = storeCLISessionPromptVersion("codex-cli", key, out.thread, 0); !st)
      KLOG("[codex-cli] could not store the thread record: {}", st.error().text());

    json input = json::array({{{"type", "text"}, {"text", text}}});
    // Lives until run returns, so the image files exist for the whole turn. If a later image can't
    // be written, the earlier ones are still removed.
    CodexTurnTempFiles temp;
    for (const ImageData& im : images) {
      Result<std::string> path = writePastedImageToTmp(im);
      if (!path) return std::unexpected(path.error());
      // An empty path is no error; that image is left out of the input.
      if (path->empty()) continue;
      temp.paths.push_back(*path);
      input.push_back({{"type", "localImage"}, {"path", *path}});
    }
    json turnParams = {{"threadId", out.thread}, {"input", std::move(input)}};
    if (params.contains("model")) turnParams["model"] = params["model"];
    std::string effort = effectiveEffort(key);
    // Codex's listing uses its own name for this level, so it is translated before the comparison
    // below.
    if (effort == "extra_high") effort = "xhigh";
    if (!effort.empty()) {
      // The effort is sent only if the listing offers it for this model; otherwise it is omitted
      // and no override is requested.
      for (const CodexLevel& level : codexLevelsFromListing(out.cliModel).first) {
        if (level.id == effort) {
          turnParams["effort"] = effort;
          break;
        }
      }
    }
    CLISteering* steering = cliSteeringFromContext(ctx);
    if (steering != nullptr) steering->useNative();
    Result<json> startedTurn = rpc->call(ctx, "turn/start", turnParams);
    if (!startedTurn) return std::unexpected(startedTurn.error());
    turnStarted = true;

    auto deadline = SteadyClock::now() + kSteerTick;
    while (!out.completed) {
      Result<std::optional<CodexRPCMessage>> m = rpc->receiveUntil(ctx, deadline);
      if (!m) return std::unexpected(m.error());
      if (*m) {
        if (Status st = out.event(**m); !st) return st;
        // The deadline stays where it is, so a steady stream of messages doesn't push back the
        // next look for queued input.
        continue;
      }
      deadline += kSteerTick;
      // turn/steer names the turn it expects, so nothing is taken from the queue until
      // turn/started has supplied the ID.
      if (steering == nullptr || out.turn.empty()) continue;
      Result<std::optional<QueuedMessage>> taken = steering->takeInput(true, false);
      if (!taken) {
        KLOG("[cli-steer] Codex reserve failed: {}", taken.error().text());
        continue;
      }
      if (!*taken) continue;
      // Refers into taken. From here each outcome must acknowledge or settle the message by its
      // ID.
      const QueuedMessage& q = **taken;
      json steerInput = json::array({{{"type", "text"}, {"text", q.text}}});
      // Images of steered messages travel inline as data URLs, so they need no temporary files.
      for (const ImageData& im : q.images)
        steerInput.push_back({{"type", "image"}, {"url", "data:" + im.mediaType + ";base64," + im.data}});
      auto [sctx, scancel] = withTimeout(ctx, kSteerCallLimit);
      Result<json> r = rpc->call(sctx, "turn/steer",
                                 {{"threadId", out.thread}, {"expectedTurnId", out.turn}, {"input", steerInput}});
      scancel();
      // The conditional yields a json value of its own, and binding it to a const reference keeps
      // it alive for the tests below.
      const json& turnIDv = r ? ci(*r, "turnId") : json();
      // Only a reply naming the running turn counts as delivery.
      if (r && turnIDv.is_string() && turnIDv.get<std::string>() == out.turn) {
        if (Status st = steering->acknowledge(q.id); !st) {
          // Codex has already accepted the message, so it is not marked as undelivered although
          // the receipt failed.
          steering->settle(q.id, false);
          KLOG("[cli-steer] Codex receipt failed: {}", st.error().text());
        }
      } else {
        bool undelivered = false;
        if (!r) {
          // These JSON-RPC codes mean invalid request, unknown method and invalid parameters: the
          // server refused the call, so the message was not delivered. After a timeout or another
          // error it may have arrived, and undelivered stays false.
          if (const CodexCallFailure* f = errorAs<CodexCallFailure>(r.error()))
            undelivered = f->code == -32600 || f->code == -32601 || f->code == -32602;
        }
        steering->settle(q.id, undelivered);
      }
    }
    return {};
  };
  if (Status st = run(); !st) turnError = st.error();
}

// Works only on a thread saved by an earlier turn, and reports failures as errors instead of
// events.
Result<CompactionResult> compactCodexSession(const Context& ctx, const std::string& key) {
  Result<CLIUseRelease> use = acquireCLIUse("codex-cli");
  if (!use) return std::unexpected(use.error());
  const std::string thread = cliSessionStateFor("codex-cli", key).id;
  if (thread.empty()) return std::unexpected(Error("No Codex CLI context to compact in this conversation"));
  Result<std::unique_ptr<CodexRPC>> started = CodexRPC::start(ctx);
  if (!started) return std::unexpected(started.error());
  std::unique_ptr<CodexRPC> rpc = std::move(*started);
  Deferred closeRPC{[&] { rpc->close(); }};
  CodexTurnOutput out;
  out.session = key;
  // Set before any message is read, so event() ignores other threads from the start.
  out.thread = thread;
  out.rpc = rpc.get();
  rpc->setOnEvent([&out](const CodexRPCMessage& m) { return out.event(m); });
  Result<CodexThreadParams> tp = codexThreadParams(ctx, key);
  if (!tp) return std::unexpected(tp.error());
  Deferred stopBridge{tp->stopBridge};
  json params = tp->params;
  params["threadId"] = thread;
  params["excludeTurns"] = true;
  // This is a new app-server process, so the saved thread is loaded before compaction is
  // requested.
  if (Result<json> r = rpc->call(ctx, "thread/resume", params); !r) return std::unexpected(r.error());
  // Read before compaction starts, because usage messages handled by event() overwrite the stored
  // counts.
  const std::int64_t before = loadTurnUsage(key).first;
  if (Result<json> r = rpc->call(ctx, "thread/compact/start", {{"threadId", thread}}); !r)
    return std::unexpected(r.error());
  // Compaction ends with turn/completed like an ordinary turn. There is no time limit here beyond
  // the one ctx may carry.
  while (!out.completed) {
    Result<CodexRPCMessage> m = rpc->receive(ctx);
    if (!m) return std::unexpected(m.error());
    if (Status st = out.event(*m); !st) return std::unexpected(st.error());
  }
  if (!out.failure.empty()) return std::unexpected(Error(out.failure));
  // Without a new count the figures from before compaction no longer describe the context, so they
  // are reset to 0.
  if (out.input < 1) {
    forgetLastProviderPrompt(key);
    persistTurnUsage(key, 0, 0);
  } else {
    rememberTurnUsage(key, out.input, out.output);
  }
  if (out.window > 0) rememberCodexWindow(key, out.window);
  // compacted is 0 because only Codex's own context shrinks; kept counts the local messages, which
  // stay as they are.
  return CompactionResult{.native = true,
                          .compacted = 0,
                          .kept = countMessages(ctx, key),
                          .beforeTokens = before,
                          .afterTokens = out.input,
                          .summary = "Codex compacted its native context. Local messages are unchanged."};
}

}  // namespace kelto
