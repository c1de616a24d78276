// The permission gate: which tool calls are actions that need the user's approval before they
// run, the one-turn approval of a conversation, the result a held call returns, and the rewrite
// of shell commands that work in another server user's home folder.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"

namespace kelto {

// One action that needs approval.
struct OutOfBoxAction {
  std::string tool{};     // the tool name as called
  std::string verb{};     // what it does, shown to the user
  std::string target{};   // what it acts on, shown to the user
  std::string rawArgs{};  // the raw JSON input, to record and classify the call again later
  bool operator==(const OutOfBoxAction&) const = default;
};

// The entry every caller uses: the conversation's own rules (scheduled commands, shell commands
// in permission mode "ask", the conversation workspace in standalone mode), then classifyToolCall.
// In "ask" a shell command needs approval unless shellIsReadOnly passes it and no marker is found.
[[nodiscard]] std::optional<OutOfBoxAction> classifySessionToolCall(std::string_view session,
                                                                    std::string_view tool,
                                                                    std::string_view rawInput);
// The rules that do not depend on the conversation.
[[nodiscard]] std::optional<OutOfBoxAction> classifyToolCall(std::string_view tool,
                                                             std::string_view rawInput);

// The textual marker test of shell commands; the only shell test outside permission mode "ask".
[[nodiscard]] bool shellIsMutating(std::string_view command);
// Whether a path lies inside the configured workspace_dir.
[[nodiscard]] bool pathInsideWorkspace(std::string_view path);

// Sets the conversation's approval when the message approves; never clears it.
void consumeApproval(std::string_view session, std::string_view message);
[[nodiscard]] bool peekApproval(std::string_view session);
void resetApprovalForNewTurn(std::string_view session);
// The action the gate held last in the conversation: the next approval is given for it.
void recordHeldAction(std::string_view session, const OutOfBoxAction& action);
// Whether the conversation's approval was given for exactly this action (tool, verb and target),
// so that one approved command does not approve another call of the same turn.
[[nodiscard]] bool approvalCovers(std::string_view session, const OutOfBoxAction& action);

// The tool result of a held call; its first line "PENDING_APPROVAL" marks it for the other parts.
[[nodiscard]] std::string renderPendingApprovalResult(const OutOfBoxAction& action);

// The command as the shell tool runs it. In permission mode "ask" a command that runs unasked may
// call git, and a repository's own configuration and attributes can name programs for git to run
// (fsmonitor, external diff and textconv drivers, filters, a pager, submodules with their own):
// every git such a command runs itself then runs with those switched off. Any other command is
// returned as given.
[[nodiscard]] std::string shellCommandToRun(std::string_view session, std::string_view command);
// The argv that runs `git gitArgs...` with the same switches, for a read that runs unasked.
[[nodiscard]] std::vector<std::string> inertGitArgv(const std::vector<std::string>& gitArgs);

struct ShellRewrite {
  std::string command{};
  bool rewritten = false;
};
// A command working in another configured server user's home folder (or a pm2 command when
// exactly one other user exists) runs as that user through ssh to the loopback address.
[[nodiscard]] ShellRewrite rewriteShellForOtherUser(std::string_view command);

// What the gate asks of the scheduler; empty: no scheduled commands exist, nothing to approve.
struct PermissionGateHooks {
  std::function<std::optional<OutOfBoxAction>(std::string_view session, std::string_view rawInput)>
      scheduleNeedsApproval{};
};
void setPermissionGateHooks(PermissionGateHooks hooks);

// The approval card a turn ends with when the gate held a call: one ASK_USER block.
[[nodiscard]] std::string renderPermissionQuestion(const OutOfBoxAction& action);

// The history view's repair of a newest assistant answer that lost its approval card behind the
// strict-verification prefix: the card is rendered again from the held step of the user row
// before it. The text is left as it is on any error or when nothing still needs approval.
void restorePermissionQuestion(const Context& ctx, std::string_view session, std::int64_t messageID,
                               std::string_view role, std::string& text);

}  // namespace kelto
