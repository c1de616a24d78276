// The Gemini CLI run and turn: command line, output hooks, saving the answer and reporting usage.
#include "cli_turns/gemini_turn.hpp"

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "cli_engines/cli_binaries.hpp"
#include "cli_engines/cli_runner.hpp"
#include "cli_engines/cli_shared.hpp"
#include "cli_engines/cli_table.hpp"
#include "cli_turns/cli_prompt.hpp"
#include "cli_turns/cli_stream_child.hpp"
#include "cli_turns/cli_turn_trace.hpp"
#include "core/config.hpp"
#include "core/request_context.hpp"
#include "manager/usage_reports.hpp"
#include "mcp/cli_bridge.hpp"
#include "session/session_prefs.hpp"
#include "session/session_services.hpp"
#include "turns/cli_chat.hpp"
#include "turns/permission_gate.hpp"
#include "turns/turn_event.hpp"

namespace kelto {
namespace {

constexpr std::string_view kGeminiTurnSaveFailedNote = "Conversation could not be saved; this response may be missing after a reload.";

}  // namespace

void runGeminiCodeStream(const Context& ctx, const std::string& prompt, bool agentTools, const GeminiHooks& hooks) {
  auto onError = [&](const std::string& msg) {
    if (hooks.onError) hooks.onError(msg);
  };
  Result<CLIUseRelease> use = acquireCLIUse("gemini-cli");
  if (!use) return onError(use.error().text());
  std::optional<std::string> exe = findGeminiBinary();
  if (!exe) return onError(std::string(kGeminiNotFound));
  if (!geminiLoggedIn()) return onError(std::string(kGeminiNotLoggedIn));
  const std::string key = sessionKeyFromCtx(ctx);
  // The CLI runs its own shell and edit tools unasked: with approvals due it must not run at all.
  if (!key.empty() && effectivePermissionGate(key) && !peekApproval(key)) return onError(std::string(kGeminiNeedsApproval));

  std::string model = key.empty() ? "" : getSessionPrefs(key).model;
  if (model.empty()) model = config()->anthropicModel;
  CLIStreamSpec spec;
  spec.name = "gemini";
  spec.argv = {*exe, "--output-format", "stream-json", "--yolo"};
  if (std::string flag = normalizeGeminiCLIModel(model); !flag.empty()) spec.argv.insert(spec.argv.end(), {"--model", flag});
  spec.env = {"TERM=dumb", "PATH=" + cliRuntimePath(*exe)};
  std::function<void()> cleanup = [] {};
  if (agentTools) {
    Result<MCPConfigFile> file = writeGeminiKBConfig(ctx);
    if (!file) return onError("Could not connect the agent tools: " + file.error().text());
    cleanup = file->cleanup;
    spec.env.push_back("GEMINI_CLI_SYSTEM_DEFAULTS_PATH=" + file->path);
  }
  struct Cleanup {
    std::function<void()>& fn;
    ~Cleanup() { fn(); }
  } cleanupFile{cleanup};
  spec.input = prompt;
  spec.copyStderr = true;

  GeminiRunState run;
  Result<CLIStreamEnd> end = runCLIStreamChild(
      ctx, spec, [&](const nlohmann::json& obj) { dispatchGeminiEvent(obj, hooks, run); },
      [](std::string_view line) {
        std::string shown(cutBytes(line, 200));
        if (shown.size() < line.size()) shown += "…";
        KLOG("[gemini-cli] non-JSON line: {}", shown);
      });
  if (!end) return onError(end.error().text());
  if (end->readError) KLOG("[gemini-cli] scanner error: {}", end->readError->text());
  if (!end->exitText.empty()) KLOG("[gemini-cli] process exited with error: {}", end->exitText);
  // A CLI that fails before answering (an untrusted folder, an expired login) says why only on
  // standard error: report it rather than end with an empty answer.
  if (!end->contextEnded && (end->readError || !end->exitText.empty() || !run.resultSeen)) {
    const std::string why = end->readError ? end->readError->text() : end->exitText.empty() ? "no result" : end->exitText;
    std::string msg = fmt::format("Gemini CLI failed ({})", why);
    if (std::string tail = cliFailureQuote(end->stderrTail); !tail.empty()) msg += ": " + tail;
    onError(msg);
  }
  KLOG("[gemini-cli] done tools={} results={} cost={:.4f} duration_ms={:.0f} text_len={}", run.toolCalls,
       run.toolResults, run.costUSD, run.durationMs, run.text.size());
  if (hooks.onDone) hooks.onDone(run.text, run.toolCalls, run.toolResults, run.costUSD, run.durationMs);
}

void streamGeminiCode(const Context& ctx0, const TurnEventSink& emit, const std::string& key,
                      const std::string& message, const ImageAttachments& images) {
  Context ctx = withSessionKey(withCLIChatPresentation(ctx0, nullptr), key);
  auto cfg = config();
  CLITurnImages files;
  Result<std::string> text = files.attach(message, images);
  if (!text) {
    emit({.type = "error", .content = text.error().text()});
    emit({.status = "interrupted", .type = "done", .content = std::string(kImagePrepareDoneText)});
    return;
  }
  const std::string prompt = buildGeminiPrompt(ctx, key, *text);

  CLITurnTrace trace(emit, key, uiVerboseEnabled(key));
  bool errorFlag = false, doneSent = false;
  GeminiHooks hooks;
  hooks.onText = [&](const std::string& delta) { trace.text(delta); };
  hooks.onToolUse = [&](const std::string& name, const std::string& id) { trace.toolUse(name, id); };
  hooks.onToolResult = [&](const std::string& id, const std::string& result) { trace.toolResult(id, result, ""); };
  hooks.onMessageText = [&](const std::string& t) { trace.commentary(t); };
  hooks.onError = [&](const std::string& msg) {
    errorFlag = true;
    emit({.type = "error", .content = msg});
  };
  hooks.onDone = [&](const std::string& finalText, int, int, double costUSD, double) {
    if (!finalText.empty()) trace.answer = finalText;
    const std::string shown = cliChatAnswerWithImages(ctx, trace.answer);
    doneSent = true;
    if (!shown.empty() && !errorFlag) {
      if (Status st = saveCLIChatAnswer(ctx, key, shown, trace.answer); !st) {
        emit({.type = "error", .content = "Could not save the Gemini answer: " + st.error().text()});
        emit({.status = "interrupted", .type = "done", .content = shown + "\n\n" + std::string(kGeminiTurnSaveFailedNote)});
        return;
      }
    }
    SSEEvent done{.type = "done", .content = shown, .model = cfg->anthropicModel, .costUSD = costUSD};
    if (errorFlag || ctx.done()) done.status = "interrupted";
    emit(std::move(done));
    // A failed run saved nothing: there is no answer to account for.
    if (errorFlag) return;
    reportUsageToManager({.sessionID = key,
                          .model = cfg->anthropicModel,
                          .costUSD = costUSD,
                          .costSource = "subscription",
                          .channel = "gemini-cli",
                          .userContent = *text,
                          .assistantContent = shown,
                          .thinking = std::string(trimSpace(trace.thinking))});
  };
  runGeminiCodeStream(ctx, prompt, true, hooks);
  // Refusals and start failures went out through onError; the turn still ends once.
  if (!doneSent) emit({.status = "interrupted", .type = "done"});
}

}  // namespace kelto
