// The Claude Code turn: prompt and system prompt files, hooks that turn the CLI's events into turn
// events, saving each answer and reporting usage.
#include "cli_turns/claude_turn.hpp"

#include <map>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cli_engines/claude_code.hpp"
#include "cli_engines/cli_shared.hpp"
#include "cli_turns/claude_stream.hpp"
#include "cli_turns/cli_prompt.hpp"
#include "cli_turns/cli_sessions.hpp"
#include "cli_turns/cli_turn_trace.hpp"
#include "cli_turns/codex_turn.hpp"
#include "cli_turns/gemini_turn.hpp"
#include "cli_turns/kimi_turn.hpp"
#include "core/config.hpp"
#include "manager/usage_reports.hpp"
#include "session/session_prefs.hpp"
#include "session/session_services.hpp"
#include "session/workspace.hpp"
#include "turns/cli_approval.hpp"
#include "turns/cli_chat.hpp"
#include "turns/permission_gate.hpp"
#include "turns/turn_event.hpp"
#include "work/context_generation.hpp"

namespace kelto {

// Carries one chat turn through the Claude CLI and reports it as a series of events closed by a
// "done". streamClaudeCode prepares the prompt, the temporary files and the session choice, then
// blocks in runClaudeCodeStream while its hooks update local variables. Each answer passes through
// finish(), which saves it before announcing it; onDone then closes the turn and hands on the
// usage. The hooks are linked only by shared flags, so changing when one is set affects the
// others. streamCLIEngineTurn is the entry that picks an engine by name.
const std::string_view kClaudeAskUserInstruction =
    "## Asking the user to choose (interactive)\nWhen you need the user to pick between specific options — a genuine\n"
    "either/or decision — DO NOT ask in prose. Emit EXACTLY ONE block of this\nform and then STOP your turn. The "
    "user's choice arrives as their next\nmessage:\n\n<<<ASK_USER\n{\"questions\":[{\"question\":\"<the "
    "question>\",\"header\":\"<=12 char tag>\",\"multiSelect\":false,\"options\":[{\"label\":\"<short "
    "choice>\",\"description\":\"<what it means>\"}]}]}\nASK_USER>>>\n\nRules: valid single-line JSON between the "
    "markers; 2-4 options per question;\nset \"multiSelect\":true only when several can be chosen; do NOT wrap "
    "the\nblock in code fences; write nothing after the closing marker. Use this only\nfor real choices — for "
    "open-ended questions just ask normally.";

namespace {

constexpr std::string_view kSaveFailedNote = "Conversation could not be saved; this response may be missing after a reload.";

// Matches on the prefix, so "telegram:42" qualifies. For other keys the choice instruction is left
// out of the system prompt and the CLI is not asked to emit the block.
bool choiceCardChannel(std::string_view key) {
  for (std::string_view p : {"webui:", "telegram:", "parlowick:", "agent:"}) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

// Removes the turn's temporary files however the turn ends.
struct TempFiles {
  std::vector<std::string> paths;
  ~TempFiles() {
    for (const std::string& p : paths) (void)removeFile(p);  // best effort; a file already gone is fine
  }
};

}  // namespace

void streamClaudeCode(const Context& ctx0, const TurnEventSink& emit, const std::string& key,
                      const std::string& message, const ImageAttachments& images) {
  Context ctx = withSessionKey(withCLIChatPresentation(ctx0, nullptr), key);
  auto cfg = config();
  std::string conversationModel = getSessionPrefs(key).model;
  if (conversationModel.empty()) conversationModel = cfg->anthropicModel;
  // Every turn ends with exactly one "done"; failures before the CLI runs end it as interrupted.
  auto failStart = [&](const std::string& error, const std::string& doneText = "") {
    emit({.type = "error", .content = error});
    emit({.status = "interrupted", .type = "done", .content = doneText});
  };

  // Declared before the first file is written, so a failure partway through the images still
  // removes the ones already stored.
  TempFiles temp;
  std::string prompt = message;
  for (std::size_t i = 0; i < images.size(); ++i) {
    Result<std::string> path = writePastedImageToTmp(images[i]);
    if (!path) return failStart(std::string(kImagePrepareErrorPrefix) + path.error().text(), std::string(kImagePrepareDoneText));
    if (path->empty()) continue;
    temp.paths.push_back(*path);
    // Numbers start at 1 and follow the original list: the second of three images is noted as 2 of
    // 3, even if the first was skipped for an empty path.
    prompt += pastedImageNote(static_cast<int>(i + 1), static_cast<int>(images.size()), *path);
  }

  std::string extra;
  if (choiceCardChannel(key)) extra = std::string(kClaudeAskUserInstruction);
  if (std::string note = sessionWorkspacePrompt(key); !note.empty()) extra += extra.empty() ? note : "\n\n" + note;
  Result<std::string> promptFile = buildClaudeCodeSystemPromptFile(key, extra);
  if (!promptFile) return failStart(promptFile.error().text());
  if (!promptFile->empty()) temp.paths.push_back(*promptFile);

  const bool verbose = uiVerboseEnabled(key);
  std::string answer, thinking, finalAnswer;
  std::map<std::string, std::string> toolNames;
  // errorFlag and responded describe the current response and are reset by onResponseStart.
  // saveFailed and doneSent hold for the whole turn and are never cleared.
  bool errorFlag = false, saveFailed = false, responded = false, doneSent = false;

  auto think = [&](const std::string& line) {
    thinking += line + "\n";
    streamLiveThinking(key, line);
  };
  // Once the run has started, hooks must send "done" through here. A direct emit would leave
  // doneSent false and the end of the function would send a second one.
  auto doneEvent = [&](SSEEvent ev) {
    doneSent = true;
    emit(std::move(ev));
  };
  // Finishes a response as "cli_response" or "done"; false when saving failed (and "done" was sent).
  auto finish = [&](const std::string& type, const ClaudeResponse& r) {
    // The final text replaces the collected deltas. If it is empty, as in a run stopped early, the
    // partial text gathered so far remains the answer.
    if (!r.text.empty()) answer = r.text;
    const std::string shown = cliChatAnswerWithImages(ctx, answer);
    // A held action stopped the run: its approval card is the turn's answer, not the partial text.
    const CLIApprovalTurn* approval = cliApprovalTurnFromContext(ctx);
    const bool held = approval != nullptr && approval->pending();
    // These conditions skip only the saving. The event further down is still sent, with whatever
    // text there is.
    if (!shown.empty() && !errorFlag && !held) {
      std::string stored = shown;
      // An answer that seems to claim tool work although no tool was called is stored with a
      // warning prefix. The reader of the live event still gets the text without it.
      if (r.toolCalls == 0 && containsToolishClaim(shown)) {
        stored = std::string(kFabricationSuspectPrefix) + shown;
        KLOG("[claude-code] WARNING fabrication-suspect response (toolUses=0). Stored with prefix tag.");
      }
      if (Status st = saveCLIChatAnswer(ctx, key, stored, answer); !st) {
        saveFailed = true;
        emit({.type = "error", .content = "Could not save the Claude answer: " + st.error().text()});
        // The text goes out with the note attached, so the user can still read what was not
        // stored. This is the turn's "done"; the false return stops further events for this
        // response.
        doneEvent({.status = "interrupted", .type = "done", .content = shown + "\n\n" + std::string(kSaveFailedNote)});
        return false;
      }
    }
    responded = true;
    finalAnswer = shown;
    SSEEvent ev{.type = type, .content = shown, .model = type == "done" ? conversationModel : cfg->anthropicModel,
                .costUSD = r.costUSD};
    if (type == "done") {
      if (errorFlag || ctx.done()) ev.status = "interrupted";
      doneEvent(std::move(ev));
    } else {
      emit(std::move(ev));
    }
    return true;
  };

  ClaudeRunRequest req;
  ClaudeCodeCallbacks hooks;
  hooks.onText = [&](const std::string& delta) {
    answer += delta;
    emit({.type = "chunk", .content = delta});
  };
  hooks.onToolUse = [&](const std::string& name, const std::string& id) {
    emit({.type = "tool_use", .tool = name, .toolID = id});
    // Results carry only the call's id, so the name is kept here for the matching result. If the
    // id is unknown, the event has an empty tool name and the live line says "tool".
    toolNames[id] = name;
    think("🔧 " + name);
  };
  // Only this hook is set for results, not onToolResult. The run calls both for each result, so
  // handling both would emit it twice.
  hooks.onToolResultStatus = [&](const std::string& id, const std::string& text, const std::string& status) {
    auto it = toolNames.find(id);
    const std::string name = it != toolNames.end() ? it->second : "";
    emit({.status = status, .type = "tool_result", .content = text, .tool = name, .toolID = id});
    if (verbose) think("↳ " + (name.empty() ? std::string("tool") : name) + ": " + toolResultExcerpt(text));
  };
  // Runs when the CLI answers again within the same run, for example after a background task.
  // Clearing errorFlag matters: an error in the previous response would otherwise keep this one
  // from being saved.
  hooks.onResponseStart = [&] {
    answer.clear();
    thinking.clear();
    toolNames.clear();
    errorFlag = false;
    responded = false;
    nextCLIChatResponse(ctx);
    emit({.type = "cli_response_start"});
  };
  hooks.onResponse = [&](const ClaudeResponse& r) {
    finish("cli_response", r);
    // False after a failed save makes the run kill the CLI, so it does not go on working in a
    // conversation that is missing its last answer.
    return !saveFailed;
  };
  hooks.onBackgroundWait = [&] { emit({.status = "waiting", .type = "cli_background"}); };
  hooks.onReasoning = [&](const std::string& text) {
    if (verbose) think("💭 " + std::string(trimSpace(text)));
  };
  hooks.onError = [&](const std::string& msg) {
    // The flag keeps finish() from storing the text and marks the closing event as interrupted.
    errorFlag = true;
    emit({.type = "error", .content = msg});
  };
  hooks.onDone = [&](const ClaudeResponse& r) {
    // A failed save has already sent "done", so nothing may follow it.
    if (saveFailed) return;
    // The answer was saved in onResponse, so only the closing event is left. Going through
    // finish() again would store it twice. The other branch handles a run that ended with an error
    // or without a response.
    if (responded && !errorFlag) {
      SSEEvent ev{.type = "done", .content = finalAnswer, .model = conversationModel, .costUSD = r.costUSD};
      if (ctx.done()) ev.status = "interrupted";
      doneEvent(std::move(ev));
    } else {
      finish("done", r);
    }
    // A CLI that failed before answering produced nothing to account for.
    if (r.failed) return;
    // The session is recorded only after an answer that was neither failed nor cancelled. The id
    // comes from the response and not from the request, because the run may have moved to a fresh
    // one.
    if (responded && !errorFlag && !ctx.done()) {
      if (Status st = storeCLISessionPromptVersion("claude-code", key, r.sessionID, 0); !st)
        KLOG("[claude-code] could not store the session record: {}", st.error().text());
    }
    // Reached for cancelled turns and error results too, since tokens may have been spent; only a
    // run marked failed is left out above.
    reportUsageToManager({.sessionID = key,
                          .model = conversationModel,
                          .inputTokens = r.inputTokens,
                          .outputTokens = r.outputTokens,
                          .costUSD = r.costUSD,
                          .costSource = "subscription",
                          .channel = "claude-cli",
                          .userContent = prompt,
                          .assistantContent = finalAnswer,
                          .thinking = std::string(trimSpace(thinking))});
  };

  req.prompt = prompt;
  req.systemPromptFile = *promptFile;
  // The conversation's own id, resumed only while its record says no row was written since (the
  // run checks the CLI has it); a stale session starts anew, under a fresh id when the CLI already
  // used the stable one.
  const std::string stableID = sessionUUIDForKey(key, sessionContextGeneration(key));
  const std::string recorded = cliSessionForTurn("claude-code", key);
  // A recorded id leaves req.resume at its default of true. Without a record it is switched off,
  // so the CLI is given --session-id and starts a new session.
  if (!recorded.empty()) {
    req.sessionID = recorded;
  } else {
    req.sessionID = claudeSessionFileExists(stableID) ? uuidV4() : stableID;
    req.resume = false;
  }
  req.model = conversationModel;
  req.agentTools = true;
  // With the gate in effect and no approval for this key, the CLI may use only the agent's tools.
  // Either an approval or no gate at all gives it its own tools unasked.
  req.permission = effectivePermissionGate(key) && !peekApproval(key) ? ClaudePermission::kToolsOnly
                                                                      : ClaudePermission::kBypass;
  // Returns only after the CLI has ended. The hooks capture this function's locals by reference,
  // so they must not be kept beyond this call.
  runClaudeCodeStream(ctx, req, hooks);
  // The run failed to start: its error went out through onError; the turn still ends once.
  if (!doneSent) emit({.status = "interrupted", .type = "done"});
}

void streamCLIEngineTurn(const std::string& engine, const Context& ctx, const TurnEventSink& emit,
                         const std::string& key, const std::string& message, const ImageAttachments& images) {
  // Names must match exactly, including case.
  if (engine == "claude-code") return streamClaudeCode(ctx, emit, key, message, images);
  if (engine == "codex-cli") return streamCodexCode(ctx, emit, key, message, images);
  if (engine == "gemini-cli") return streamGeminiCode(ctx, emit, key, message, images);
  if (engine == "kimi-cli") return streamKimiCode(ctx, emit, key, message, images);
  // An unknown engine still produces an error and a closing "done", so whoever reads the events is
  // not left waiting.
  const std::string text = engine + " is not available in this build yet";
  emit({.type = "error", .content = text});
  emit({.status = "failed", .type = "done", .content = text});
}

}  // namespace kelto
