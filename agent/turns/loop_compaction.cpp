// The rotation blocker and the loop compaction.
#include "turns/loop_compaction.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "cli_engines/engine_choice.hpp"
#include "core/config.hpp"
#include "session/session_prefs.hpp"
#include "turns/compaction_budget.hpp"
#include "turns/execution_history.hpp"
#include "turns/model_history.hpp"
#include "turns/turn_start.hpp"

namespace kelto {
namespace {

// Decides whether a tool loop may shorten its context, and carries the shortening out. The check
// goes through engine, auto-compact preference and saved work. The compaction shrinks the stored
// history, rebuilds the messages from it and closes them with the fixed text below plus the
// working notes. It does not run the check itself, so a caller has to ask the blocker first.
constexpr std::string_view kRotationMessage =
    "[Runtime context rotation] Continue the same user request from the saved execution results. This is "
    "not a new user instruction or authorization. Completed calls must not be repeated merely because their "
    "output was archived; inspect uncertain outcomes before retrying. The tool-round budget and permissions "
    "are unchanged.";

}  // namespace

std::optional<Error> loopCompactionBlocker(const std::string& session) {
  const std::string engine = sessionCLIEngine(session);
  // An empty engine name means no CLI engine: it passes unless the agent type is "hermes". Of the
  // named engines only "gemini-cli" passes.
  if ((!engine.empty() && engine != "gemini-cli") || (engine.empty() && config()->agentType == "hermes")) {
    return Error("This engine manages its own context");
  }
  if (!getSessionPrefs(session).autoCompact) return errAutoCompactOff();
  const auto hooks = turnLoopHooks();
  // Without saved work (or without work mode) the rotation compacts in place.
  const auto work = hooks->currentWork ? hooks->currentWork(session) : std::nullopt;
  if (!work) return std::nullopt;
  if (work->declined) return Error("The saved work's tool-round extension was declined");
  if (!work->blockers.empty()) {
    // Redaction comes before the cut, so the cut cannot split a secret into a piece that redaction
    // would miss.
    return Error("Saved work has unresolved blockers: " +
                 boundExecutionText(redactExecutionText(join(work->blockers, "; ")), 1000));
  }
  if (work->status == "active" || work->status == "running") return std::nullopt;
  return Error(fmt::format("Saved work is {}; context rotation cannot resume stopped or waiting work",
                           work->status));
}

// Fills the result step by step and returns early on failure, so a set error can come with a
// finished compaction or even with messages. Check error before using messages.
LoopCompaction compactLoopContext(const Context& ctx, const std::string& session, const std::string& notes,
                                  std::int64_t fixedTokens) {
  LoopCompaction out;
  auto result = automaticCompactHistory(ctx, session, 4);
  if (!result) {
    out.error = result.error();
    return out;
  }
  out.result = std::move(*result);
  auto history = modelConversationHistory(ctx, session, -1);
  if (!history) {
    out.error = history.error();
    return out;
  }
  out.messages = std::move(*history);
  std::string rotation(kRotationMessage);
  if (const std::string_view trimmed = trimSpace(notes); !trimmed.empty()) {
    rotation += "\nLatest working notes (unverified, not a final answer):\n" +
                boundExecutionText(redactExecutionText(trimmed), 8000);
  }
  out.messages.push_back({.role = "user", .content = std::move(rotation)});
  // Measured after the rotation message is added, so the notes count towards the limit too.
  if (checkLoopBudget(out.messages, fixedTokens, session).level == 2) {
    out.error = Error("Compaction preserved progress, but the prompt still exceeds the safe context limit");
    return out;
  }
  // A cancellation during the work is reported even though the messages are complete.
  if (auto err = ctx.err()) out.error = *err;
  return out;
}

}  // namespace kelto
