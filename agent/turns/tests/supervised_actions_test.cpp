// Supervision of Telegram chats: which keys name a chat, and what each mode does with a call.
#include "turns/supervised_actions.hpp"

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "support/log_capture.hpp"

namespace kelto {
namespace {

TEST(ChatIDFromSessionKeyTest, ReadsTheLeadingInteger) {
  const std::pair<std::string_view, std::int64_t> cases[] = {
      {"telegram:-100", -100}, {"telegram:-100abc", -100}, {"telegram:42", 42}, {"telegram:abc", 0},
      {"telegram:", 0},        {"telegram", 0},            {"webui:5", 0},      {"Telegram:5", 0},
      {"", 0},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(chatIDFromSessionKey(key), want) << key;
}

class SupervisionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *config();
    Config c = saved_;
    c.telegramChatModes = {{"-100", "disabled"}, {"-200", "out_of_band"}, {"-300", "inline"}};
    publishConfig(c);
  }
  void TearDown() override {
    setSupervisionHooks({});
    publishConfig(saved_);
  }

  // Approvals that answer `outcome`, recording what they were given.
  void approvals(Result<std::string> created, std::string outcome) {
    setSupervisionHooks({
        .createApproval = [this, created](std::int64_t chat, std::int64_t user, const std::string& name,
                                          const std::string& tool, const std::string& input,
                                          const std::string& description, int timeout) {
          seen.push_back(fmt::format("create {} {} {} {} {} {} {}", chat, user, name, tool, input, description, timeout));
          return created;
        },
        .notifyAdmins = [this](const std::string& id, const std::string& requester, const std::string& tool,
                               const std::string& action) {
          seen.push_back(fmt::format("notify {} {} {} {}", id, requester, tool, action));
        },
        .awaitApproval = [this, outcome](const std::string& id, int timeout) {
          seen.push_back(fmt::format("await {} {}", id, timeout));
          return outcome;
        },
    });
  }

  const OutOfBoxAction action{.tool = "shell", .verb = "run", .target = "rm -rf x", .rawArgs = R"({"command":"rm -rf x"})"};
  std::vector<std::string> seen;
  Config saved_;
  testing::LogCapture log_;
};

TEST_F(SupervisionTest, OnlyTelegramChatsInARefusingModeAreSupervised) {
  approvals(std::string("ap-1"), "denied");
  for (const char* key : {"webui:x", "telegram:abc", "telegram:-300", "telegram:-400"}) {
    const auto v = maybeSuperviseAction(key, action, "shell");
    EXPECT_FALSE(v.blocked) << key;
    EXPECT_EQ(v.text, "") << key;
  }
  EXPECT_FALSE(maybeSuperviseAction("telegram:-100", std::nullopt, "shell").blocked);
  EXPECT_FALSE(maybeSuperviseAction("telegram:-200", std::nullopt, "shell").blocked);

  const auto disabled = maybeSuperviseAction("telegram:-100", action, "shell");
  EXPECT_TRUE(disabled.blocked);
  EXPECT_EQ(disabled.text,
            "BLOCKED: this chat is in DISABLED mode; mutating actions are not allowed. Tell the user the action is "
            "blocked and stop.");
  EXPECT_EQ(log_.containing("[supervised] chat=-100 mode=disabled tool=shell — refusing").size(), 1u);
  EXPECT_TRUE(seen.empty());  // the manager is never asked
}

TEST_F(SupervisionTest, AnAdministratorsAnswerDecides) {
  const struct {
    Result<std::string> created;
    std::string outcome;
    bool blocked;
    std::string text;
  } cases[] = {
      {std::string("ap-1"), "approved", false, ""},
      {std::string("ap-1"), "denied", true,
       "BLOCKED: an admin denied this action. Tell the user the action was denied and stop."},
      {std::string("ap-1"), "timeout", true,
       "BLOCKED: approval timed out (no admin response within 5 minutes). Ask the user to retry and stop."},
      {std::string("ap-1"), "weird", true, "BLOCKED: unknown approval state."},
      {fail("manager unreachable after 7 attempts: refused"), "approved", true,
       "BLOCKED: could not register approval (manager unreachable after 7 attempts: refused)"},
  };
  for (const auto& c : cases) {
    approvals(c.created, c.outcome);
    const auto v = maybeSuperviseAction("telegram:-200", action, "shell");
    EXPECT_EQ(v.blocked, c.blocked) << c.outcome;
    EXPECT_EQ(v.text, c.text) << c.outcome;
  }
  seen.clear();
  approvals(std::string("ap-9"), "approved");
  EXPECT_FALSE(maybeSuperviseAction("telegram:-200", action, "shell").blocked);
  EXPECT_EQ(seen, (std::vector<std::string>{
                      R"(create -200 0 agent shell {"command":"rm -rf x"} rm -rf x 300)",
                      "notify ap-9 agent shell rm -rf x",
                      "await ap-9 300",
                  }));
  EXPECT_EQ(log_.containing("[supervised] approval=ap-9 resolved=approved").size(), 1u);
}

TEST_F(SupervisionTest, SecretsNeverLeaveInTheApproval) {
  approvals(std::string("ap-1"), "approved");
  const OutOfBoxAction curl{.tool = "shell",
                            .verb = "run",
                            .target = "curl -H 'Authorization: Bearer s3cr3t-value' https://x",
                            .rawArgs = R"({"command":"curl -H 'Authorization: Bearer s3cr3t-value' https://x"})"};
  (void)maybeSuperviseAction("telegram:-200", curl, "shell");
  ASSERT_EQ(seen.size(), 3u);
  for (const std::string& s : seen) EXPECT_EQ(s.find("s3cr3t-value"), std::string::npos) << s;
}

}  // namespace
}  // namespace kelto
