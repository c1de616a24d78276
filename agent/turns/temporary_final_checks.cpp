// Temporary: stand-ins until the budget and the completion checks land.
#include "turns/completion_contract.hpp"
#include "turns/evidence_verifier.hpp"
#include "turns/reply_checks.hpp"
#include "turns/tool_rounds.hpp"

namespace kelto {
ToolRoundBudget::ToolRoundBudget(int maxIterations)
    : limit(maxIterations < 1 ? 60 : std::min(maxIterations, 500)) {}
Result<std::string> ToolRoundBudget::request(const Context&, std::string_view) { return fail("unbuilt"); }
std::string toolRoundHandoff(const std::string&) { return "handoff"; }
Error finishFormatError(std::string text) { return Error(std::move(text)); }
bool isTaskFinishFormatError(const Error&) { return false; }
Result<TaskFinish> parseTaskFinish(std::string_view, bool) { return fail("unbuilt"); }
Result<std::string> finalText(const TaskFinish& f, std::string_view) { return f.summary; }
std::string taskFinishRepairPrompt(std::string_view r) { return std::string(r); }
bool prematureStop(std::string_view, const TurnEvidence&, bool) { return false; }
std::size_t substantiveProgress(const TurnEvidence&) { return 0; }
bool ContinuationGuard::allow(const TurnEvidence&) { return false; }
std::vector<ClaimViolation> validateAgainstEvidence(std::string_view, const TurnEvidence*) { return {}; }
std::string renderVerificationFeedback(const std::vector<ClaimViolation>&) { return ""; }
ReplyClass classifyReply(std::string_view, std::size_t) { return ReplyClass::kComplete; }
std::string_view replyClassName(ReplyClass) { return "complete"; }
bool claimsFileMutation(std::string_view) { return false; }
std::string protectCompletionClaim(const std::string& a, const TurnEvidence&) { return a; }
}  // namespace kelto
