/*
 * Decides whether a turn's tool calls worked and whether its final answer may claim what it
 * claims. executionStatus gives a call its status, reading the result text through
 * toolResultFailed where that text can hold a verdict. TurnEvidence prefers such a recorded status
 * and falls back to the text, then combines it with toolCouldMutateFiles to see whether a file
 * change can have happened. protectCompletionClaim holds the answer against that evidence and
 * passes, marks or replaces it, while unfinishedTurnNotice reports the same counts for a turn that
 * did not complete. persistTurnOutcome stores the resulting text.
 */
#include "turns/turn_outcome.hpp"

#include <algorithm>
#include <span>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/store.hpp"
#include "mail/mail_services.hpp"
#include "turns/completion_contract.hpp"
#include "turns/evidence_verifier.hpp"
#include "turns/reply_checks.hpp"
#include "turns/shell_analysis.hpp"

namespace kelto {

namespace {

// Tools whose results carry data rather than a verdict: a "status=failed" in a file or a mail is
// content, not the call's outcome.
constexpr std::string_view kUnscannedTools[] = {
    "task_get",        "task_list",     "task_create",   "task_update",       "file_list",  "file_read",
    "file_read_lines", "file_write",    "edit_file",     "multi_edit",        "work_start", "work_status",
    "work_checkpoint", "schedule_task", "session_files", "execution_history",
};

// Tools that read, or change only the agent's own records (tasks, memory, knowledge, context).
// clang-format off
constexpr std::string_view kReadOnlyTools[] = {
    "glob", "grep", "wake_me", "task_get", "task_list", "task_create", "task_update", "web_fetch",
    "web_search", "file_list", "file_read", "file_read_lines", "work_start", "work_yield", "work_status",
    "work_checkpoint", "gmail_read", "gmail_labels", "gmail_search", "gmail_accounts", "memory_get",
    "memory_read", "memory_save", "memory_write", "memory_search", "code_search", "notify_admin",
    "shared_tasks", "reset_context", "schedule_task", "context_usage", "knowledge_get", "knowledge_save",
    "knowledge_search", "compact_context", "compact_and_resume", "execution_history", "request_user_input",
    "conversation_search",
};
// clang-format on

bool listed(std::span<const std::string_view> names, std::string_view tool) {
  return std::ranges::find(names, tool) != names.end();
}

bool mailTool(std::string_view tool) { return tool.starts_with("email_") || tool.starts_with("gmail_"); }

const RE2& exitLinePattern() {
  // Matches only an exit line that ends the text, since $ without the multi-line flag means the
  // end of the input. "done\n[exit: 1]" captures 1; the same line followed by more output does not
  // match. The object is built once and never destroyed, so it stays usable during shutdown.
  static const auto* re = new RE2(R"((?:^|\n)\[exit: ([^\n]+)\]\s*$)");
  return *re;
}

const RE2& fileMutationClaimPattern() {
  static const auto* re = new RE2(
      R"((?i)\b(?:i (?:have |just )?(?:deleted|removed|updated|installed|modified|changed|wrote|saved|)"
      R"(repaired|fixed)|(?:files? (?:was|were|has been|have been) (?:deleted|removed|updated|modified))|)"
      R"(cleanup (?:is |was )?complete)\b|מחקתי|הסרתי|עדכנתי|שיניתי|תיקנתי|התקנתי|נמחקו|נמחקה|נמחק |)"
      R"(הושבתו|נוטרל|הניקוי הושלם|הוסרה מהתוסף|הקבצים.*נמחק)");
  return *re;
}

constexpr std::string_view kWithheldClaim =
    "The completion claim could not be supported by execution evidence. It has been withheld; check tool "
    "results and the actual state before treating the task as complete.";
constexpr std::string_view kActionWarning =
    "\u26A0\uFE0F Execution evidence does not support every action described as completed.\n\n";
constexpr std::string_view kUnverifiedClaims = "[unverified-claims-detected] ";

// One string member of a JSON input, read as the executors read it; none when it does not decode.
std::optional<std::string> inputField(std::string_view rawInput, std::string_view key) {
  auto parsed = parseJSON(rawInput);
  if (!parsed) return std::nullopt;
  std::string value;
  if (!readField(*parsed, key, value, KeyMatch::kFoldCase)) return std::nullopt;
  return value;
}

}  // namespace

bool toolResultFailed(std::string_view result) {
  const std::string_view text = trimSpace(result);
  std::string exit;
  // A closing exit line settles the matter alone: output that contains "status=failed" but ends in
  // [exit: 0] is a success. Anything but 0 inside the brackets, words included, is a failure.
  if (RE2::PartialMatch(text, exitLinePattern(), &exit)) return trimSpace(exit) != "0";
  if (text.starts_with("Error:") || text.starts_with("BLOCKED:")) return true;
  for (std::string_view marker : {"[killed:", "status=error", "status=failed", "status=canceled",
                                  "status=blocked", "PENDING_APPROVAL"}) {
    if (text.find(marker) != std::string_view::npos) return true;
  }
  return detectToolFailure(result).failed;
}

std::string executionStatus(const Context& callCtx, std::string_view tool, std::string_view result,
                            bool callFailed) {
  // Cancellation is tested first, so a call that fails while its context is done is recorded as
  // canceled, not failed.
  if (callCtx.done()) return "canceled";
  if (callFailed) return "failed";
  if (mailTool(tool) || tool.starts_with("google_calendar_") || listed(kUnscannedTools, tool))
    return "succeeded";
  return toolResultFailed(result) ? "failed" : "succeeded";
}

bool toolCouldMutateFiles(std::string_view tool, std::string_view rawInput) {
  if (tool.starts_with("google_calendar_")) {
    return tool == "google_calendar_event_create" || tool == "google_calendar_event_update" ||
           tool == "google_calendar_event_delete";
  }
  // Has to come before the general mail rule, which returns false for a mail tool that
  // emailWriteTool does not accept. A download creates a file even though it only reads mail.
  if (tool == "email_download_attachment" || tool == "gmail_download_attachment") return true;
  if (mailTool(tool) && !emailWriteTool(tool)) return false;
  if (tool == "shell") {
    auto command = inputField(rawInput, "command");
    // Input that cannot be decoded yields no command and counts as no change. The session_files
    // branch treats its action the same way.
    return command && shellCouldMutateFiles(*command, 0);
  }
  if (tool == "session_files") {
    auto action = inputField(rawInput, "action");
    return action && (*action == "write" || *action == "publish");
  }
  // Unlisted tools count as able to change files. A new read-only tool must be added to
  // kReadOnlyTools, or a successful call to it will back up a claim of changed files.
  return !listed(kReadOnlyTools, tool);
}

// A recorded status wins even when the result text would say otherwise. A call with neither status
// nor result has not finished and does not count as succeeded.
bool TurnEvidence::toolSucceeded(const std::string& callID) const {
  if (auto it = statuses.find(callID); it != statuses.end()) return it->second == "succeeded";
  if (auto it = results.find(callID); it != results.end()) return !toolResultFailed(it->second);
  return false;
}

bool TurnEvidence::hasPossibleSuccessfulFileMutation() const {
  return std::ranges::any_of(callIDs, [&](const std::string& id) {
    if (!toolSucceeded(id)) return false;
    auto name = toolNames.find(id);
    auto input = inputs.find(id);
    // A call without a recorded name is looked up as an empty name, which is in no list and
    // therefore counts as a possible change.
    return toolCouldMutateFiles(name != toolNames.end() ? name->second : "",
                                input != inputs.end() ? input->second : "");
  });
}

bool claimsFileMutation(std::string_view answer) {
  return RE2::PartialMatch(currentClaimText(answer), fileMutationClaimPattern());
}

std::string protectCompletionClaim(const std::string& answer, const TurnEvidence& evidence) {
  if (evidence.verificationOff) return answer;
  // The strongest response comes first: a claim of changed files with no successful call that
  // could have made them replaces the whole answer. The later steps keep the answer and only put
  // text in front of it.
  if (claimsFileMutation(answer) && !evidence.hasPossibleSuccessfulFileMutation())
    return std::string(kWithheldClaim);
  const auto violations = validateAgainstEvidence(answer, &evidence);
  if (std::ranges::any_of(violations, [](const ClaimViolation& v) { return v.kind == "action"; }))
    return std::string(kActionWarning) + answer;
  const auto cfg = config();
  // Violations of other kinds are marked only when one of the two settings is on; otherwise the
  // answer passes unchanged. Action violations were handled above whatever the settings.
  if (!violations.empty() && (cfg->strictVerification || cfg->turnVerifier))
    return std::string(kUnverifiedClaims) + answer;
  return answer;
}

std::string unfinishedTurnNotice(const std::string& text, const TurnEvidence& evidence) {
  if (evidence.callIDs.empty())
    return text + "\n\nTask incomplete and unverified. No execution tools ran in this turn.";
  const auto succeeded = std::ranges::count_if(
      evidence.callIDs, [&](const std::string& id) { return evidence.toolSucceeded(id); });
  // Everything that did not succeed, including canceled calls and those without a result. Five
  // calls with three successes are reported as 3 and 2.
  const auto others = static_cast<std::ptrdiff_t>(evidence.callIDs.size()) - succeeded;
  std::string out = text + fmt::format(
                               "\n\nTask incomplete and unverified. Successful tool calls: {}; failed or "
                               "unfinished: {}. Partial changes may exist; inspect the current state before "
                               "continuing.",
                               succeeded, others);
  if (const std::string digest = turnStepsDigest(evidence); !digest.empty()) out += "\n\n" + digest;
  return out;
}

std::string persistTurnOutcome(const Context& ctx, const std::string& session, const std::string& text) {
  // A failed save does not fail the turn: the reader still gets the text, with a notice that was
  // never part of what was to be stored.
  if (auto id = insertMessageWithImage(ctx, session, "assistant", text, ""); !id) {
    KLOG("[chat] {}: could not save the turn's outcome: {}", session, id.error().text());
    return text + "\n\nConversation could not be saved; this response may be missing after a reload.";
  }
  return text;
}

}  // namespace kelto
