// Temporary: stand-ins until the gate, audit and outcome rules land.
#include "turns/permission_gate.hpp"
#include "turns/tool_audit.hpp"
#include "turns/turn_outcome.hpp"

namespace kelto {
std::optional<OutOfBoxAction> classifySessionToolCall(std::string_view, std::string_view tool,
                                                      std::string_view input) {
  if (tool == "shell" && input.find("rm ") != std::string_view::npos)
    return OutOfBoxAction{std::string(tool), "shell", "rm -rf build", std::string(input)};
  return std::nullopt;
}
static bool approvedStub = false;
void consumeApproval(std::string_view, std::string_view m) { approvedStub = approvedStub || m == "Approve."; }
bool peekApproval(std::string_view) { return approvedStub; }
void resetApprovalForNewTurn(std::string_view) { approvedStub = false; }
std::string renderPendingApprovalResult(const OutOfBoxAction& a) { return "PENDING_APPROVAL\n" + a.target; }
ShellRewrite rewriteShellForOtherUser(std::string_view c) { return {std::string(c), false}; }
std::string renderPermissionQuestion(const OutOfBoxAction& a) {
  return "<<<ASK_USER\n{}\nASK_USER>>>" + a.tool;
}
std::optional<std::int64_t> startToolAudit(const Context&, const std::string&, const std::string&,
                                           const std::string&, const std::string&, std::string_view) {
  return std::nullopt;
}
void finishToolAudit(const Context&, std::optional<std::int64_t>, const std::string&, std::string_view) {}
std::string executionStatus(const Context& ctx, std::string_view, std::string_view, bool failed) {
  if (ctx.done()) return "canceled";
  return failed ? "failed" : "succeeded";
}
}  // namespace kelto
