// Supervised approvals: the administrators, the cards, the wait on the manager's status and the
// button presses, against a fake manager and recorded Bot API calls.
#include "channels/supervised_approvals.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channels/chat_modes.hpp"
#include "channels/chat_send.hpp"
#include "channels/telegram_commands.hpp"
#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/manager_dialect.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;

class SupervisedApprovalsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    manager_ = std::move(*made);
    approvals_ = std::make_unique<testing::manager::FakeApprovals>(*manager_, 7);
    saved_ = *config();
    Config c = saved_;
    c.managerHost = manager_->baseURL();
    c.agentID = 7;
    c.gatewayToken = "gw";
    c.agentName = "Tess";
    c.telegramAdminUsers = "5, 7";
    publishConfig(c);
    ChatSendHooks hooks;
    hooks.tgCall = [this](std::string_view method, const json& payload) -> Result<json> {
      sent_.emplace_back(std::string(method), payload);
      if (method == "sendMessage" && payload["chat_id"] == 5) return fail("Forbidden: bot can't initiate conversation");
      return json{{"ok", true}};
    };
    setChatSendHooksForTesting(std::move(hooks));
  }
  void TearDown() override {
    setChatSendHooksForTesting({});
    publishConfig(saved_);
  }

  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& [m, _] : sent_) out.push_back(m);
    return out;
  }

  std::unique_ptr<testing::FakeModelServer> manager_;
  std::unique_ptr<testing::manager::FakeApprovals> approvals_;
  std::vector<std::pair<std::string, json>> sent_;
  Config saved_;
};

TEST_F(SupervisedApprovalsTest, AdministratorsComeFromEitherList) {
  Config c = *config();
  c.telegramAdminUsers = "  ";
  c.telegramAllowedUsers = "5, 7 ,x,0, 12y,";
  publishConfig(c);
  EXPECT_THAT(adminTelegramUserIDs(), ElementsAre(5, 7, 12));
  c.telegramAdminUsers = "9";
  publishConfig(c);
  EXPECT_THAT(adminTelegramUserIDs(), ElementsAre(9));
}

TEST_F(SupervisedApprovalsTest, CreateAndTheManagersRefusals) {
  auto id = callCorvCreateApproval(-200, 0, "agent", "shell", "in", "desc", 300);
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(*id, "ap-1");
  const auto created = approvals_->created();
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].header("Authorization"), "Bearer gw");
  EXPECT_EQ(created[0].json(), (json{{"chat_id", -200},
                                     {"requesting_user_id", 0},
                                     {"requesting_user_name", "agent"},
                                     {"tool_name", "shell"},
                                     {"tool_input", "in"},
                                     {"description", "desc"},
                                     {"timeout_seconds", 300}}));
  approvals_->createUnavailable(1);
  EXPECT_EQ(callCorvCreateApproval(-200, 0, "agent", "shell", "in", "desc", 300).error().text(),
            R"(corv 503: {"error":"manager restarting"})");

  Config c = *config();
  c.agentID = 0;
  publishConfig(c);
  EXPECT_EQ(callCorvCreateApproval(-200, 0, "agent", "shell", "in", "desc", 300).error().text(),
            "manager_host or agent_id missing");
}

TEST_F(SupervisedApprovalsTest, EveryAdministratorGetsTheCardCutAt700Bytes) {
  dmAdminApprovalRequest("", "agent", "shell", "x");
  EXPECT_TRUE(sent_.empty());

  dmAdminApprovalRequest("ap-1", "agent", "shell", std::string(700, 'a'));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[0].second["chat_id"], 5);
  EXPECT_EQ(sent_[1].second["chat_id"], 7);
  const json& card = sent_[1].second;
  EXPECT_EQ(card["text"], "🔐 *Approval needed*\nAgent: `Tess`\nFrom: agent\nTool: `shell`\nAction: ```\n" +
                              std::string(700, 'a') + "\n```");
  EXPECT_EQ(card["parse_mode"], "Markdown");
  EXPECT_EQ(card["reply_markup"], (json{{"inline_keyboard",
                                         {{{{"text", "✅ Approve"}, {"callback_data", "ap:y:ap-1"}},
                                           {{"text", "❌ Deny"}, {"callback_data", "ap:n:ap-1"}}}}}}));

  sent_.clear();
  dmAdminApprovalRequest("ap-2", "agent", "shell", std::string(701, 'b'));
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_NE(sent_[1].second["text"].get<std::string>().find(std::string(700, 'b') + "...(truncated)\n```"),
            std::string::npos);
}

TEST_F(SupervisedApprovalsTest, TheWaitEndsOnAFinalStatusOrAtTheDeadline) {
  FakeClock clock;
  approvals_->statuses({"pending", "pending", "approved"});
  EXPECT_EQ(awaitSupervisedApproval("ap-1", 300, clock), "approved");
  EXPECT_EQ(clock.sleeps().size(), 2u);

  approvals_->statuses({"timeout"});
  EXPECT_EQ(awaitSupervisedApproval("ap-1", 300, clock), "timeout");

  // A status request that fails on every tick ends with the time-out.
  manager_->route("GET", approvals_->createPath() + "/*", {testing::jsonAnswer(500, {{"error", "down"}})});
  FakeClock failing;
  EXPECT_EQ(awaitSupervisedApproval("ap-1", 10, failing), "timeout");
  EXPECT_EQ(failing.sleeps().size(), 6u);
}

TEST_F(SupervisedApprovalsTest, APressResolvesOnlyFromAnAdministrator) {
  TGCallbackQuery q;
  q.id = "cb";
  q.from.id = 7;
  q.from.username = "boss";
  q.from.firstName = "  ";
  q.messageID = 31;
  q.chat.id = 7;
  q.messageText = "🔐 Approval needed";
  for (const char* ignored : {"", "ap:q:1", "ap:y", "xx:y:1", "ap:yy:1"}) {
    q.data = ignored;
    EXPECT_FALSE(handleApprovalCallback(q)) << ignored;
  }
  EXPECT_TRUE(sent_.empty());
  EXPECT_TRUE(approvals_->resolutions().empty());

  q.data = "ap:y:ap-1";
  q.from.id = 99;
  EXPECT_TRUE(handleApprovalCallback(q));
  EXPECT_THAT(methods(), ElementsAre("answerCallbackQuery"));
  EXPECT_EQ(sent_[0].second, (json{{"callback_query_id", "cb"}, {"text", "⛔ Only admins can approve."}, {"show_alert", true}}));
  EXPECT_TRUE(approvals_->resolutions().empty());

  sent_.clear();
  q.from.id = 7;
  EXPECT_TRUE(handleApprovalCallback(q));
  const auto resolved = approvals_->resolutions();
  ASSERT_EQ(resolved.size(), 1u);
  EXPECT_EQ(resolved[0].path, approvals_->createPath() + "/ap-1/resolve");
  EXPECT_EQ(resolved[0].json(),
            (json{{"decision", "approved"}, {"resolved_by_user_id", 7}, {"resolved_by_user_name", "boss"}}));
  ASSERT_THAT(methods(), ElementsAre("editMessageText", "answerCallbackQuery"));
  EXPECT_EQ(sent_[0].second,
            (json{{"chat_id", 7}, {"message_id", 31}, {"text", "🔐 Approval needed\n\n✅ APPROVED by boss"}}));
  EXPECT_EQ(sent_[1].second, (json{{"callback_query_id", "cb"}, {"text", "✅ approved"}}));

  // An id from a button is one path segment at the manager.
  q.data = "ap:n:../../chat-mode";
  (void)handleApprovalCallback(q);
  EXPECT_EQ(approvals_->resolutions().size(), 2u);
  EXPECT_EQ(approvals_->resolutions().back().path, approvals_->createPath() + "/../../chat-mode/resolve");
}

}  // namespace
}  // namespace kelto
