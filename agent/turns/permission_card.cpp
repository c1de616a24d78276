// The approval card a held tool call ends its turn with, and its repair in the history view when
// the strict-verification prefix replaced it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "turns/execution_history.hpp"
#include "turns/permission_gate.hpp"

namespace kelto {

namespace {

constexpr size_t kShownTargetLimit = 6000;
constexpr std::string_view kUnverifiedPrefix = "[unverified-claims-detected]";
constexpr std::string_view kPendingMarker = "PENDING_APPROVAL\n";

// Secrets never reach the card: a shell command is shown as its stored, redacted form.
std::string shownTarget(const OutOfBoxAction& action) {
  std::string shown;
  bool fromCommand = false;
  if (action.tool == "shell") {
    const nlohmann::json safe = safeExecutionInput(action.rawArgs);
    std::string command;
    if (safe.is_object() && readField(safe, "command", command, KeyMatch::kFoldCase) && !command.empty()) {
      shown = std::move(command);
      fromCommand = true;
    }
  }
  if (!fromCommand) shown = redactExecutionText(action.target);
  return boundExecutionText(shown, kShownTargetLimit);
}

struct HeldStep {
  std::string tool;
  std::string payload;
};

Result<std::optional<OutOfBoxAction>> heldAction(const Context& ctx, std::string_view session,
                                                 std::int64_t messageID) {
  auto db = agentDB();
  if (!db) return fail("history database unavailable");
  std::optional<std::int64_t> newest;
  TRY(db->queryRow(ctx, "SELECT MAX(id) FROM conversations WHERE session_key=?", dbArgs(session), newest));
  if (newest != messageID) return std::nullopt;
  std::int64_t userRow = 0;
  TRY(db->queryRow(
      ctx,
      "SELECT id FROM conversations WHERE session_key=? AND role='user' AND id<? ORDER BY id DESC "
      "LIMIT 1",
      dbArgs(session, messageID), userRow));
  std::vector<HeldStep> steps;
  {
    DBRows rows =
        TRY(db->query(ctx,
                      "SELECT tool_name,payload FROM conversation_tool_steps WHERE message_id=? AND "
                      "status='blocked' ORDER BY id DESC",
                      dbArgs(userRow)));
    while (rows.next()) {
      HeldStep s;
      TRY(rows.scan(s.tool, s.payload));
      steps.push_back(std::move(s));
    }
    TRY(rows.err());
  }
  for (const HeldStep& s : steps) {
    auto opened = openExecution(s.payload);
    if (!opened || !opened->result.starts_with(kPendingMarker)) continue;
    // Judged again: what no longer needs approval (a changed setting, a file moved) gets no card.
    if (auto action = classifySessionToolCall(session, s.tool, dumpJSON(opened->input))) return action;
  }
  return std::nullopt;
}

}  // namespace

std::string renderPermissionQuestion(const OutOfBoxAction& action) {
  const std::string target = shownTarget(action);
  nlohmann::ordered_json option1 = {
      {"label", "Approve"},
      {"description", "Approve the proposed changes and continue this task for one turn."}};
  nlohmann::ordered_json option2 = {{"label", "Cancel"},
                                    {"description", "Do not execute the pending action."}};
  nlohmann::ordered_json question;
  question["header"] = "Approval";
  question["multiSelect"] = false;
  question["question"] =
      "This action has not run. Allow it and continue the task?\n\n" + action.verb + ":\n" + target;
  question["options"] = nlohmann::ordered_json::array({std::move(option1), std::move(option2)});
  nlohmann::ordered_json card;
  card["kind"] = "permission_approval";
  card["action"] = {{"tool", action.tool}, {"target", target}};
  card["questions"] = nlohmann::ordered_json::array({std::move(question)});
  return "<<<ASK_USER\n" + dumpJSON(card) + "\nASK_USER>>>";
}

void restorePermissionQuestion(const Context& ctx, std::string_view session, std::int64_t messageID,
                               std::string_view role, std::string& text) {
  if (role != "assistant" || !text.starts_with(kUnverifiedPrefix) ||
      text.find("<<<ASK_USER") != std::string::npos) {
    return;
  }
  auto held = heldAction(ctx, session, messageID);
  if (!held) {
    if (!errorIs(held.error(), errNoRows()))
      KLOG("[history] {}: approval card not restored: {}", session, held.error().text());
    return;
  }
  if (!*held) return;
  text = std::string(trimSpace(std::string_view(text).substr(kUnverifiedPrefix.size()))) + "\n\n" +
         renderPermissionQuestion(**held);
}

}  // namespace kelto
