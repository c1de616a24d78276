// The Claude Code stream protocol: command line, prompt hand-over, output dispatch, run end.
#include "cli_turns/claude_stream.hpp"

#include <chrono>
#include <map>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "cli_engines/claude_code.hpp"
#include "cli_engines/cli_binaries.hpp"
#include "cli_engines/cli_lines.hpp"
#include "cli_engines/cli_runner.hpp"
#include "cli_engines/cli_shared.hpp"
#include "cli_engines/cli_table.hpp"
#include "mcp/cli_bridge.hpp"
#include "turns/cli_steering.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;

// Starts the Claude CLI as a child process, parses its output one JSON line at a time and passes
// what it finds to the caller's hooks. runClaudeCodeStream assembles the arguments and calls
// runClaudeChild, a second time if the first child only reported its session id as taken. Inside a
// child run one loop reads stdout and wakes on a tick to send steering messages, while helper
// threads drain stderr and, without steering, write the prompt. ClaudeBackgroundTasks sees each
// parsed object before it is dispatched, because its state decides whether stdin may close after a
// result. With steering, closing stdin tells the CLI that no more messages will come.
constexpr auto kTick = std::chrono::milliseconds(250);
// Matters only for a steered run held open past its result by background tasks. The count starts
// on a tick that finds the run idle, and with ticks at least 250 ms apart stdin closes by the
// fourth tick after that one.
constexpr auto kIdleClose = std::chrono::seconds(1);
constexpr std::size_t kStderrTail = 4096;
constexpr std::size_t kFailureTextLimit = 500;

// A missing key, a value of another type and a non-object all read as "". Callers can therefore
// compare fields without checks, and an unexpected shape from the CLI does not throw as
// get<std::string>() would.
std::string str(const json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Integers and fractions both pass is_number(), so token counts and costs share this path;
// whatever else is found reads as 0.
double num(const json& obj, std::string_view key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number() ? it->get<double>() : 0;
}

// Lookups can be nested, since a miss gives the static null, which is no object and so misses
// again. The reference otherwise points into obj and must not outlive it, so never pass a
// temporary.
const json& member(const json& obj, std::string_view key) {
  static const json kNull;
  if (!obj.is_object()) return kNull;
  auto it = obj.find(key);
  return it != obj.end() ? *it : kNull;
}

// Absent and null both mean a line of the main conversation. A line from a sub-agent carries an id
// here, and handle() uses that to keep it from opening a new response.
bool hasParentToolUse(const json& obj) {
  const json& p = member(obj, "parent_tool_use_id");
  return !p.is_null();
}

// The last bytes of the child's standard error, which is also copied to the agent's own.
class StderrTail {
 public:
  void write(std::string_view data) {
    std::fwrite(data.data(), 1, data.size(), stderr);
    std::lock_guard lk(mu_);
    tail_.append(data);
    // Trims from the front after appending: 4000 bytes held plus a 300-byte chunk make 4300, so
    // the oldest 204 go. The cut can split a UTF-8 character, which claudeFailureText repairs
    // before the text is shown.
    if (tail_.size() > kStderrTail) tail_.erase(0, tail_.size() - kStderrTail);
  }
  // Returns a copy taken under the lock. runClaudeChild calls it only after joining the pump
  // thread, so the copy holds the end of all that the pump read.
  std::string text() const {
    std::lock_guard lk(mu_);
    return tail_;
  }

 private:
  mutable std::mutex mu_;
  std::string tail_;
};

}  // namespace

// Works from single events until the CLI sends a whole task list: started tasks and Bash results
// add ids, end notices remove them. From the first list on, running_ changes only when another
// list arrives.
void ClaudeBackgroundTasks::observe(const json& line) {
  static const RE2 kBackgroundID("Command running in background with ID: ([a-zA-Z0-9_-]+)");
  const std::string type = str(line, "type");
  if (type == "assistant") {
    if (listed_) return;
    const json& content = member(member(line, "message"), "content");
    if (!content.is_array()) return;
    for (const json& block : content) {
      // Bash call ids are remembered so that the result of another tool that happens to quote the
      // background sentence is not taken for a task.
      if (str(block, "type") == "tool_use" && str(block, "name") == "Bash" && !str(block, "id").empty())
        bashCalls_.insert(str(block, "id"));
    }
  } else if (type == "system") {
    const std::string subtype = str(line, "subtype");
    if (subtype == "background_tasks_changed") {
      const json& tasks = member(line, "tasks");
      if (!tasks.is_array()) return;
      // A list is the complete state, so it replaces the set rather than adding to it: with a and
      // b running, a list holding only b leaves b, and an empty array clears everything.
      listed_ = true;
      running_.clear();
      for (const json& t : tasks) {
        if (std::string id = str(t, "task_id"); !id.empty()) running_.insert(id);
      }
    } else if (subtype == "task_started") {
      // Only an explicit false keeps a started task out. When the field is absent or not a boolean
      // the task counts as running in the background.
      const json& bg = member(line, "is_backgrounded");
      if (!listed_ && !str(line, "task_id").empty() && !(bg.is_boolean() && !bg.get<bool>()))
        running_.insert(str(line, "task_id"));
    } else if (subtype == "task_notification" || subtype == "task_updated") {
      std::string status = str(line, "status");
      // A patch object takes precedence over the line's own status. If it carries no status the
      // value becomes "" and the line changes nothing.
      if (const json& patch = member(line, "patch"); patch.is_object()) status = str(patch, "status");
      if (status == "completed" || status == "failed" || status == "killed" || status == "stopped") {
        const std::string id = str(line, "task_id");
        // The id is kept because the end notice can come before the tool result that names the
        // task. Without it, that late result would add a finished task and hold the run open.
        finished_.insert(id);
        if (!listed_) running_.erase(id);
      }
    }
  } else if (type == "user") {
    if (listed_) return;
    const json& content = member(member(line, "message"), "content");
    if (!content.is_array()) return;
    for (const json& block : content) {
      if (str(block, "type") != "tool_result") continue;
      auto it = bashCalls_.find(str(block, "tool_use_id"));
      if (it == bashCalls_.end()) continue;
      // Each call is matched once; a repeated result for the same id finds nothing and is skipped.
      bashCalls_.erase(it);
      const json& isError = member(block, "is_error");
      if (isError.is_boolean() && isError.get<bool>()) continue;
      std::string id;
      // The id ends at the first character outside the pattern's class, so "Command running in
      // background with ID: ab-1. Output" yields "ab-1".
      if (RE2::PartialMatch(stringifyShort(member(block, "content")), kBackgroundID, &id) && !finished_.contains(id))
        running_.insert(id);
    }
  }
}

std::string claudeFailureText(const std::string& exitDescription, std::string_view stderrTail) {
  std::string clean;
  // Control bytes other than line breaks and tabs could restyle a terminal or the page.
  const std::string valid = toValidUTF8(trimSpace(stderrTail));
  // The bytes are read as unsigned because a signed char would put those of multi-byte characters
  // below 0x20 and blank them. An escape sequence such as ESC[31m keeps its printable part and
  // becomes " [31m".
  for (unsigned char c : valid) {
    if (c < 0x20 && c != '\n' && c != '\t') clean += ' ';
    else if (c == 0x7f) clean += ' ';
    else clean += static_cast<char>(c);
  }
  // Trimmed a second time, since control bytes at either end have just become spaces.
  std::string_view t = trimSpace(clean);
  std::string out(cutBytes(t, kFailureTextLimit));
  // The ellipsis comes on top of the limit, so a cut text is slightly longer than 500 bytes.
  if (out.size() < t.size()) out += "…";
  if (out.empty()) return fmt::format("Claude CLI failed ({})", exitDescription);
  return fmt::format("Claude CLI failed ({}): {}", exitDescription, out);
}

namespace {

// kFinished covers a failed start as well as a completed run: the hooks have been told and nothing
// is left to do. Only kSessionInUse permits another child with the same hooks.
enum class ClaudeChildEnd { kFinished, kSessionInUse };

// The CLI's refusal of --session-id for an id it already keeps.
bool reportsSessionInUse(std::string_view text) {
  // Both phrases must occur, in either order and any letter case, so "Session ID x is already in
  // use" matches while a message about some other busy resource does not.
  const std::string lower = toLowerASCII(text);
  return lower.find("session id") != std::string::npos && lower.find("already in use") != std::string::npos;
}

// One CLI process. With retryable set, a process that only says its session id is in use ends
// with kSessionInUse and no hook called.
ClaudeChildEnd runClaudeChild(const Context& ctx, const ClaudeRunRequest& req, const ClaudeCodeCallbacks& hooks,
                              const std::vector<std::string>& argv, const std::string& sessionID, bool retryable) {
  auto onError = [&](const std::string& msg) {
    if (hooks.onError) hooks.onError(msg);
  };
  CLISteering* steering = cliSteeringFromContext(ctx);
  ProcessOptions options;
  options.argv = argv;
  // The child runs in HOME each time. The CLI keeps its sessions by working directory, so resuming
  // one depends on starting from the same place.
  const char* home = std::getenv("HOME");
  options.dir = home != nullptr ? home : "";
  options.env = cliChildEnvironment({"TERM=dumb", "PATH=" + cliRuntimePath(argv[0])});
  options.stdinMode = StdioMode::kPipe;
  options.stdoutMode = StdioMode::kPipe;
  options.stderrMode = StdioMode::kPipe;
  configureCLIProcess(options);
  Result<Process> spawned = Process::spawn(options);
  if (!spawned) {
    // No onDone follows a failed start, so the caller has to end its turn itself.
    onError("Failed to start claude: " + spawned.error().text());
    return ClaudeChildEnd::kFinished;
  }
  Process& child = *spawned;
  CLIProcessWatch watch(ctx, child);

  // Stdout gets a context of its own so that cancelReader can end that reader after the loop while
  // the stderr pump, which uses the parent context, goes on.
  auto [readerCtx, cancelReader] = withCancel(watch.outputContext());
  auto lines = cliJSONLines(readerCtx, [&child](const Context& c, char* buf, std::size_t n) {
    return child.read(c, Stream::kStdout, buf, n);
  });
  StderrTail stderrTail;
  // Stderr needs its own thread: if nobody emptied that pipe, a talkative child would block on it
  // while the loop waited for stdout.
  std::thread stderrPump([&child, &stderrTail, outCtx = watch.outputContext()] {
    char buf[4096];
    for (;;) {
      Result<std::size_t> n = child.read(outCtx, Stream::kStderr, buf, sizeof buf);
      if (!n || *n == 0) return;
      stderrTail.write(std::string_view(buf, *n));
    }
  });

  bool inputOpen = true;
  // May be called repeatedly, as the result handler, the idle check and the shutdown all do; only
  // the first call with the input open closes the pipe.
  auto closeInput = [&] {
    if (!inputOpen) return;
    inputOpen = false;
    child.closeStdin();
  };
  // Builds one line of the stream-json input. The CLI echoes the uuid, which is how handle()
  // recognises a steering message in the output. The trailing newline ends the record.
  auto userLine = [&](const std::string& uuid, const std::string& text, const ImageAttachments& images) {
    json content = json::array({{{"type", "text"}, {"text", text}}});
    for (const ImageData& im : images) {
      content.push_back({{"type", "image"},
                         {"source", {{"type", "base64"}, {"media_type", im.mediaType}, {"data", im.data}}}});
    }
    json line = {{"type", "user"},
                 {"uuid", uuid},
                 {"session_id", sessionID},
                 {"parent_tool_use_id", nullptr},
                 {"message", {{"role", "user"}, {"content", std::move(content)}}}};
    return child.writeStdin(watch.outputContext(), dumpJSON(line) + "\n");
  };
  std::thread promptWriter;
  if (steering != nullptr) {
    // The prompt is the first input line and the pipe then stays open for steering. Its uuid is
    // not entered in receipts, so its echo is not mistaken for a queued message. After a failed
    // write the input is closed at once.
    if (!userLine(uuidV4(), req.prompt, {})) closeInput();
  } else {
    // Plain text, written by a helper so a CLI that reads late never blocks the loop on a full pipe.
    promptWriter = std::thread([&child, prompt = req.prompt, c = watch.outputContext()] {
      (void)child.writeStdin(c, prompt);  // a CLI that exits early closed its input: nothing to do
      child.closeStdin();
    });
    // The helper thread owns stdin from here. Marking it closed turns closeInput into a no-op and
    // stops the loop from closing the same pipe a second time.
    inputOpen = false;
  }
  std::map<std::string, std::string> receipts;  // uuid of a steering message -> queue row id
  std::optional<SteadyClock::time_point> idleSince;
  bool sessionStarted = false;

  ClaudeResponse run;
  run.sessionID = sessionID;
  bool anyEvent = false, inUseOnStdout = false;
  // resultSeen belongs to the current response and is cleared when another starts; anyResult lasts
  // for the whole run and decides at the end whether the CLI failed without answering.
  bool resultSeen = false, anyResult = false, killed = false;
  ClaudeBackgroundTasks tasks;
  auto nextTick = SteadyClock::now() + kTick;

  // Called when the CLI goes on after a result. Text and totals are cleared only if onResponse is
  // set, because each response is then reported separately; otherwise they carry over to onDone.
  auto newResponse = [&] {
    if (hooks.onResponse) {
      run.text.clear();
      if (hooks.onResponseStart) hooks.onResponseStart();
      run.toolCalls = run.toolResults = 0;
      run.costUSD = run.durationMs = 0;
      run.inputTokens = run.outputTokens = 0;
    }
    resultSeen = false;
    idleSince.reset();
  };

  // Runs on the tick and sends at most one queued message each time. It waits for the CLI's init
  // line, so nothing is taken from the queue before the session exists.
  auto steeringStep = [&] {
    if (steering == nullptr || !inputOpen || !sessionStarted) return;
    Result<std::optional<QueuedMessage>> taken = steering->takeInput(true, resultSeen);
    if (!taken) {
      KLOG("[cli-steer] Claude reserve failed: {}", taken.error().text());
    } else if (*taken) {
      const std::string uuid = uuidV4();
      receipts[uuid] = (*taken)->id;
      // If the write fails, no echo will come: the queue row is settled as not delivered and its
      // receipt dropped, which would otherwise block the idle close.
      if (!userLine(uuid, (*taken)->text, (*taken)->images)) {
        steering->settle((*taken)->id, false);
        receipts.erase(uuid);
      }
    }
    // A receipt still open means the CLI has not yet shown that it read a message, so closing now
    // could end the run without an answer to it. Any such activity restarts the count.
    if (resultSeen && !tasks.anyRunning() && receipts.empty()) {
      if (!idleSince) idleSince = SteadyClock::now();
      if (SteadyClock::now() - *idleSince >= kIdleClose) closeInput();
    } else {
      idleSince.reset();
    }
  };

  auto handle = [&](const json& obj) {
    // Must come first, so that the result branch below decides on up-to-date tasks.
    tasks.observe(obj);
    const std::string type = str(obj, "type");
    // After a result, the next top-level assistant or stream_event line belongs to a new answer.
    // This fires once per answer, as newResponse clears resultSeen.
    if (resultSeen && (type == "assistant" || type == "stream_event") && !hasParentToolUse(obj)) newResponse();
    if (type == "system" && str(obj, "subtype") == "init") {
      KLOG("[claude-code] session init session_id={} model={}", str(obj, "session_id"), str(obj, "model"));
      if (hooks.onSessionInit) hooks.onSessionInit(str(obj, "session_id"), str(obj, "model"));
      sessionStarted = true;
    } else if (type == "stream_event") {
      const json& ev = member(obj, "event");
      const json& delta = member(ev, "delta");
      if (str(ev, "type") == "content_block_delta" && str(delta, "type") == "text_delta") {
        if (std::string t = str(delta, "text"); !t.empty()) {
          run.text += t;
          if (hooks.onText) hooks.onText(t);
        }
      }
    } else if (type == "assistant") {
      const json& content = member(member(obj, "message"), "content");
      if (!content.is_array()) return;
      std::string joined;
      bool tool = false;
      for (const json& block : content) {
        const std::string bt = str(block, "type");
        if (bt == "tool_use") {
          tool = true;
          if (hooks.onToolUse) hooks.onToolUse(str(block, "name"), str(block, "id"));
          ++run.toolCalls;
        } else if (bt == "text") {
          if (std::string t = str(block, "text"); !trimSpace(t).empty()) joined += t;
        }
      }
      // The text itself already went out as deltas. Only text that shares a message with a tool
      // call is reported again, as reasoning.
      if (tool && !trimSpace(joined).empty() && hooks.onReasoning) hooks.onReasoning(joined);
    } else if (type == "user") {
      if (auto r = receipts.find(str(obj, "uuid")); r != receipts.end() && steering != nullptr) {
        // The CLI's echo of a steering message: it has it.
        if (resultSeen) newResponse();
        // The receipt is erased whether or not the acknowledgement succeeds, so a queue error
        // cannot keep stdin open.
        if (Status st = steering->acknowledge(r->second); !st) {
          steering->settle(r->second, false);
          KLOG("[cli-steer] Claude receipt failed: {}", st.error().text());
        }
        receipts.erase(r);
      }
      const json& content = member(member(obj, "message"), "content");
      if (!content.is_array()) return;
      for (const json& block : content) {
        if (str(block, "type") != "tool_result") continue;
        const std::string id = str(block, "tool_use_id");
        const std::string text = stringifyShort(member(block, "content"));
        const json& isError = member(block, "is_error");
        const bool failed = isError.is_boolean() && isError.get<bool>();
        if (hooks.onToolResult) hooks.onToolResult(id, text);
        // A missing or non-boolean is_error counts as "succeeded".
        if (hooks.onToolResultStatus) hooks.onToolResultStatus(id, text, failed ? "failed" : "succeeded");
        ++run.toolResults;
      }
    } else if (type == "result") {
      anyResult = true;
      const json& isErrorV = member(obj, "is_error");
      const bool isError = isErrorV.is_boolean() && isErrorV.get<bool>();
      const std::string result = str(obj, "result");
      // An error result goes to onError and leaves the streamed text as it was; a good one
      // replaces that text unless it is empty.
      if (isError) {
        onError(result.empty() ? "claude CLI returned is_error=true with no message" : result);
      } else if (!result.empty()) {
        run.text = result;
      }
      run.costUSD = num(obj, "total_cost_usd");
      run.durationMs = num(obj, "duration_ms");
      if (const json& usage = member(obj, "usage"); usage.is_object()) {
        // The API counts cached input apart from input_tokens, so the parts are added: 12 fresh,
        // 3000 read from cache and 500 written to it give 3512.
        run.inputTokens = static_cast<std::int64_t>(num(usage, "input_tokens")) +
                          static_cast<std::int64_t>(num(usage, "cache_read_input_tokens")) +
                          static_cast<std::int64_t>(num(usage, "cache_creation_input_tokens"));
        run.outputTokens = static_cast<std::int64_t>(num(usage, "output_tokens"));
      }
      // When the hook returns false the whole process group is killed. The killed flag then ends
      // the loop and keeps the forced exit from being reported as a CLI failure.
      if (!isError && hooks.onResponse && !hooks.onResponse(run)) {
        child.killGroup();
        killed = true;
        return;
      }
      if (isError || steering == nullptr) {
        // Input stays open only if steering is on, a background task runs and onResponse can take
        // the later answer; steeringStep closes it once the run has been idle long enough.
        closeInput();
      } else if (tasks.anyRunning() && hooks.onResponse) {
        if (hooks.onBackgroundWait) hooks.onBackgroundWait();
      } else {
        closeInput();
      }
      resultSeen = true;
    }
  };

  for (;;) {
    std::optional<CLIJSONLine> line = lines->receiveUntil(ctx, nextTick);
    if (ctx.done()) break;
    // Checked on each pass and not just on a timeout, so a steady flow of output cannot starve
    // steering.
    if (SteadyClock::now() >= nextTick) {
      nextTick = SteadyClock::now() + kTick;
      steeringStep();
    }
    if (!line) {
      // No line means either a tick or the end. The channel can be closed with lines still queued,
      // so both conditions are needed or the last output, often the result, could be lost.
      if (lines->closed() && !lines->mayHaveItems()) break;
      continue;
    }
    if (line->err) {
      child.killGroup();
      KLOG("[claude-code] scanner error: {}", line->err->text());
      break;
    }
    if (line->text.empty()) continue;
    Result<json> obj = parseCLIJSONLine(line->text);
    if (!obj || !obj->is_object()) {
      std::string shown(cutBytes(line->text, 200));
      if (shown.size() < line->text.size()) shown += "…";
      KLOG("[claude-code] non-JSON line: {}", shown);
      // The refusal may come as plain text on stdout, so lines that are no JSON object are checked
      // for it before being skipped.
      if (reportsSessionInUse(line->text)) inUseOnStdout = true;
      continue;
    }
    anyEvent = true;
    handle(*obj);
    if (killed) break;
  }

  // Closing stdin lets a child that waits for input exit. The reader is then cancelled and its
  // queue emptied before the wait.
  closeInput();
  cancelReader();
  while (lines->receive(Context::background())) {
  }
  // Waits without ctx, which may already be cancelled: the exit status is needed in that case too.
  Result<ExitStatus> status = child.wait(Context::background());
  watch.boundDrain();
  // Both helper threads use child by reference and must be joined before it goes away; destroying
  // a joinable std::thread would terminate the program. Joining the pump also completes the stderr
  // tail read below.
  if (promptWriter.joinable()) promptWriter.join();
  stderrPump.join();
  std::string exitText;
  if (!status) {
    exitText = status.error().text();
  } else if (!status->success()) {
    exitText = status->describe();
  }
  if (!exitText.empty()) KLOG("[claude-code] process exited with error: {}", exitText);
  // A CLI that fails before any result (a refused flag, root without a sandbox, an expired login)
  // says why only on standard error: report it rather than end with an empty answer.
  if (!ctx.done() && !watch.killed() && !killed && (!exitText.empty() || !anyResult)) {
    // With no JSON object seen, no hook has been called yet, so returning here without onDone
    // leaves the caller free to start over unnoticed.
    if (retryable && !anyEvent && (inUseOnStdout || reportsSessionInUse(stderrTail.text()))) {
      KLOG("[claude-code] session {} is already in use", sessionID);
      return ClaudeChildEnd::kSessionInUse;
    }
    // A CLI that exits normally but never sent a result is reported as "no result". A non-zero
    // exit is an error even when a result came before it.
    onError(claudeFailureText(exitText.empty() ? "no result" : exitText, stderrTail.text()));
    run.failed = true;
  }
  KLOG("[claude-code] done tools={} results={} cost={:.4f} duration_ms={:.0f} text_len={}", run.toolCalls,
       run.toolResults, run.costUSD, run.durationMs, run.text.size());
  if (hooks.onDone) hooks.onDone(run);
  return ClaudeChildEnd::kFinished;
}

}  // namespace

void runClaudeCodeStream(const Context& ctx, const ClaudeRunRequest& req, const ClaudeCodeCallbacks& hooks) {
  auto onError = [&](const std::string& msg) {
    if (hooks.onError) hooks.onError(msg);
  };
  // Taken before the binary is looked up and held until this function returns, so it spans both
  // children of a retried run.
  Result<CLIUseRelease> use = acquireCLIUse("claude-code");
  if (!use) return onError(use.error().text());

  std::optional<std::string> exe = findClaudeBinary();
  if (!exe) return onError(std::string(kClaudeNotFound));

  // In print mode the CLI accepts stream-json output only together with --verbose. The partial
  // messages are the stream_event lines that feed onText.
  std::vector<std::string> argv{*exe, "-p", "--output-format", "stream-json", "--include-partial-messages",
                                "--verbose"};
  if (req.permission == ClaudePermission::kToolsOnly) {
    // The CLI's own Bash and edits would bypass the agent's approvals: only the agent's tools run.
    argv.insert(argv.end(), {"--permission-mode", "dontAsk", "--allowedTools", "mcp__kelto"});
  } else {
    argv.insert(argv.end(), {"--permission-mode", "bypassPermissions"});
  }
  // Print mode has nobody to answer that tool's dialog, so it is off under either permission.
  argv.insert(argv.end(), {"--disallowedTools", "AskUserQuestion"});
  CLISteering* steering = cliSteeringFromContext(ctx);
  if (steering != nullptr) {
    steering->useNative();
    // Stream-json input lets stdin carry further messages, and the replay flag makes the CLI echo
    // them. Without the echo, receipts would never empty.
    argv.insert(argv.end(), {"--input-format", "stream-json", "--replay-user-messages"});
  }
  // An empty id would need --continue, which resumes whatever ran last in HOME, another
  // conversation's session or the user's own: a fresh id instead.
  std::string sessionID = req.sessionID.empty() ? uuidV4() : req.sessionID;
  // Resuming takes both the request's wish and a session file. If the file is not found, the same
  // id is tried as a new session first.
  bool resume = req.resume && claudeSessionFileExists(sessionID);
  std::vector<std::string> tail;
  if (std::string flag = normalizeClaudeCLIModel(req.model); !flag.empty()) tail.insert(tail.end(), {"--model", flag});
  if (!req.systemPromptFile.empty()) tail.insert(tail.end(), {"--append-system-prompt-file", req.systemPromptFile});

  // Starts as a no-op so that the destructor below can call it unconditionally, also when no
  // config was written.
  std::function<void()> mcpCleanup = [] {};
  if (req.agentTools) {
    Result<MCPConfigFile> mcp = writeMCPConfigForClaudeCode(ctx);
    if (!mcp) return onError("Could not connect the agent tools: " + mcp.error().text());
    tail.insert(tail.end(), {"--mcp-config", mcp->path});
    mcpCleanup = mcp->cleanup;
    KLOG("[claude-code] MCP enabled via {}", mcp->path);
  }
  // Holds a reference to the function and runs it when this scope ends, after the last child that
  // was given the config path.
  struct Cleanup {
    std::function<void()>& fn;
    ~Cleanup() { fn(); }
  } cleanupMCP{mcpCleanup};

  // Runs at most two children, as the second is never retryable. If id X is refused, a request
  // with resume set goes on with "--resume X", and one without it with "--session-id" and a new
  // id.
  for (bool retried = false;; retried = true) {
    std::vector<std::string> args = argv;
    args.insert(args.end(), {resume ? "--resume" : "--session-id", sessionID});
    args.insert(args.end(), tail.begin(), tail.end());
    if (runClaudeChild(ctx, req, hooks, args, sessionID, !resume && !retried) != ClaudeChildEnd::kSessionInUse) return;
    // The CLI has the session though its file is not where it was looked for (a folder named
    // otherwise): resume it when the turn meant to, else start anew under a fresh id.
    if (req.resume) resume = true;
    else sessionID = uuidV4();
  }
}

}  // namespace kelto
