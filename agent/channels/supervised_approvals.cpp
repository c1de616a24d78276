// Supervised approvals through the manager and the administrators' cards.
#include "channels/supervised_approvals.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "channels/chat_modes.hpp"
#include "channels/chat_send.hpp"
#include "channels/telegram_commands.hpp"
#include "core/config.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;

constexpr std::size_t kCardActionBytes = 700;
constexpr std::chrono::seconds kPollEvery{2};


// The approval's own path; its id, from the manager or a button, is one escaped segment.
std::string approvalPath(std::string_view id, std::string_view rest = {}) {
  return "/approvals/" + pathEscape(id) + std::string(rest);
}

// A member of a successful answer; an answer that does not decode is the error.
Result<std::string> answerMember(const ManagerAnswer& a, std::string_view key) {
  const json j = TRY(parseJSON(a.body));
  if (!j.is_object()) return failf("json: cannot unmarshal {} into the approval", jsonKind(j));
  std::string out;
  TRY(readField(j, key, out));
  return out;
}

}  // namespace

Result<std::string> callCorvCreateApproval(std::int64_t chatID, std::int64_t requestingUserID,
                                           const std::string& requestingUserName, const std::string& toolName,
                                           const std::string& toolInput, const std::string& description,
                                           int timeoutSeconds) {
  const json body = {{"chat_id", chatID},
                     {"requesting_user_id", requestingUserID},
                     {"requesting_user_name", requestingUserName},
                     {"tool_name", toolName},
                     {"tool_input", toolInput},
                     {"description", description},
                     {"timeout_seconds", timeoutSeconds}};
  const ManagerAnswer a = TRY(corvAPIRequest(Context::background(), "POST", "/approvals", body));
  if (auto refused = corvRefusal(a)) return fail(*refused);
  return answerMember(a, "id");
}

Result<std::string> callCorvGetApproval(std::string_view approvalID) {
  const ManagerAnswer a = TRY(corvAPIRequest(Context::background(), "GET", approvalPath(approvalID)));
  if (auto refused = corvRefusal(a)) return fail(*refused);
  return answerMember(a, "status");
}

Status callCorvResolveApproval(std::string_view approvalID, std::string_view decision, std::int64_t userID,
                               std::string_view userName) {
  const json body = {{"decision", decision}, {"resolved_by_user_id", userID}, {"resolved_by_user_name", userName}};
  const ManagerAnswer a =
      TRY(corvAPIRequest(Context::background(), "POST", approvalPath(approvalID, "/resolve"), body));
  if (auto refused = corvRefusal(a)) return fail(*refused);
  return {};
}

void dmAdminApprovalRequest(const std::string& approvalID, const std::string& requester,
                            const std::string& toolName, std::string_view actionText) {
  if (approvalID.empty()) return;
  std::string action(actionText);
  if (action.size() > kCardActionBytes) action = std::string(cutBytes(action, kCardActionBytes)) + "...(truncated)";
  const std::string card = fmt::format("🔐 *Approval needed*\nAgent: `{}`\nFrom: {}\nTool: `{}`\nAction: ```\n{}\n```",
                                       config()->agentName, requester, toolName, action);
  const json keyboard = {{"inline_keyboard",
                          json::array({json::array({{{"text", "✅ Approve"}, {"callback_data", "ap:y:" + approvalID}},
                                                    {{"text", "❌ Deny"}, {"callback_data", "ap:n:" + approvalID}}})})}};
  for (std::int64_t admin : adminTelegramUserIDs()) {
    auto sent = tgCall("sendMessage",
                       {{"chat_id", admin}, {"text", card}, {"parse_mode", "Markdown"}, {"reply_markup", keyboard}});
    if (!sent) KLOG("[supervised] DM to admin {} failed: {}", admin, sent.error().text());
  }
}

std::string awaitSupervisedApproval(const std::string& approvalID, int timeoutSeconds, const Clock& clock) {
  const auto deadline = clock.now() + std::chrono::seconds(timeoutSeconds);
  for (;;) {
    // A failed poll is asked again at the next tick.
    if (auto status = callCorvGetApproval(approvalID);
        status && (*status == "approved" || *status == "denied" || *status == "timeout")) {
      return *status;
    }
    if (clock.now() > deadline) return "timeout";
    if (!clock.sleep(Context::background(), kPollEvery)) return "timeout";
  }
}

bool handleApprovalCallback(const TGCallbackQuery& q) {
  if (q.data.empty()) return false;
  const std::size_t first = q.data.find(':');
  const std::size_t second = first == std::string::npos ? first : q.data.find(':', first + 1);
  if (second == std::string::npos || q.data.substr(0, first) != "ap" || second - first != 2) return false;
  const char letter = q.data[first + 1];
  if (letter != 'y' && letter != 'n') return false;
  const std::string decision = letter == 'y' ? "approved" : "denied";
  const std::string id = q.data.substr(second + 1);

  const auto admins = adminTelegramUserIDs();
  if (std::ranges::find(admins, q.from.id) == admins.end()) {
    (void)tgCall("answerCallbackQuery",
                 {{"callback_query_id", q.id}, {"text", "⛔ Only admins can approve."}, {"show_alert", true}});
    return true;
  }
  std::string name(trimSpace(q.from.firstName));
  if (name.empty()) name = q.from.username;
  if (auto resolved = callCorvResolveApproval(id, decision, q.from.id, name); !resolved) {
    (void)tgCall("answerCallbackQuery",
                 {{"callback_query_id", q.id}, {"text", "❌ " + resolved.error().text()}, {"show_alert", true}});
    return true;
  }
  const std::string mark = letter == 'y' ? "✅" : "❌";
  (void)tgCall("editMessageText", {{"chat_id", q.chat.id},
                                   {"message_id", q.messageID},
                                   {"text", q.messageText + "\n\n" + fmt::format("{} {} by {}", mark,
                                                                                  toUpperASCII(decision), name)}});
  (void)tgCall("answerCallbackQuery", {{"callback_query_id", q.id}, {"text", mark + " " + decision}});
  return true;
}

}  // namespace kelto
