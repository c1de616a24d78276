// The approval card: its exact form, what it shows of secrets and long targets, and its repair in
// the history view from the held step of the conversation's last request.
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "turns/permission_gate.hpp"
#include "turns/tests/history_fixture.hpp"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr std::string_view kCardStart = "<<<ASK_USER\n";
constexpr std::string_view kCardEnd = "\nASK_USER>>>";

nlohmann::json cardJSON(const std::string& card) {
  EXPECT_TRUE(card.starts_with(kCardStart) && card.ends_with(kCardEnd)) << card;
  auto j = parseJSON(
      std::string_view(card).substr(kCardStart.size(), card.size() - kCardStart.size() - kCardEnd.size()));
  EXPECT_TRUE(j) << card;
  return j.value_or(nlohmann::json());
}

TEST(PermissionCardTest, SimpleCardExactly) {
  EXPECT_EQ(
      renderPermissionQuestion({"git_push", "git_push", "main", R"({"branch":"main"})"}),
      "<<<ASK_USER\n"
      R"({"kind":"permission_approval","action":{"tool":"git_push","target":"main"},)"
      R"("questions":[{"header":"Approval","multiSelect":false,)"
      R"("question":"This action has not run. Allow it and continue the task?\n\ngit_push:\nmain",)"
      R"("options":[{"label":"Approve","description":"Approve the proposed changes and continue this task )"
      R"(for one turn."},{"label":"Cancel","description":"Do not execute the pending action."}]}]})"
      "\nASK_USER>>>");
}

TEST(PermissionCardTest, SecretsAreMaskedAndLongTargetsBounded) {
  const std::string raw = R"({"command":"mysql -u root --password=hunter2secret -e 'DROP TABLE x'"})";
  const auto shell = classifyToolCall("shell", raw);
  ASSERT_TRUE(shell);
  auto card = cardJSON(renderPermissionQuestion(*shell));
  const std::string target = card["action"]["target"];
  EXPECT_THAT(target, HasSubstr("--password=[REDACTED]"));
  EXPECT_THAT(target, Not(HasSubstr("hunter2")));
  EXPECT_THAT(card["questions"][0]["question"].get<std::string>(), HasSubstr("shell:\n" + target));

  // Any other target is redacted as text.
  card = cardJSON(renderPermissionQuestion({"git_commit", "git_commit", "api_key=abcdef123456", "{}"}));
  EXPECT_EQ(card["action"]["target"], "api_key=[REDACTED]");

  const std::string huge = "H" + std::string(9998, 'x') + "T";
  card = cardJSON(renderPermissionQuestion({"file_write", "file_write", huge, "{}"}));
  const std::string shown = card["action"]["target"];
  EXPECT_LE(shown.size(), 6000u);
  EXPECT_TRUE(shown.starts_with("Hxx")) << shown.substr(0, 20);
  EXPECT_TRUE(shown.ends_with("xxT"));
  EXPECT_THAT(shown, HasSubstr("output shortened"));
}

class RestoreCardTest : public testing::HistoryDBTest {
 protected:
  static constexpr const char* kSession = "webui:restore";
  static constexpr std::string_view kPrefix = "[unverified-claims-detected]";

  // A user request whose shell call the gate held, answered by a prefixed assistant row.
  std::int64_t heldTurn(const std::string& command) {
    const std::int64_t user = row(kSession, "user", "clean up");
    const std::string input = R"({"command":")" + command + R"("})";
    const auto action = classifyToolCall("shell", input);
    step(kSession, user, "shell", input, "blocked",
         renderPendingApprovalResult(action.value_or(OutOfBoxAction{"shell", "shell", command, input})));
    return row(kSession, "assistant", answer_);
  }

  std::string restored(std::int64_t id, const std::string& role = "assistant") {
    std::string text = answer_;
    restorePermissionQuestion(bg_, kSession, id, role, text);
    return text;
  }

  std::string answer_ = std::string(kPrefix) + "  I could not finish.  ";
};

TEST_F(RestoreCardTest, NewestPrefixedAnswerGetsTheCardOfItsHeldStep) {
  const std::int64_t user = row(kSession, "user", "clean up");
  // Newest first: the later held call wins; a finished call and a non-pending one are skipped.
  step(kSession, user, "shell", R"({"command":"rm -rf old"})", "blocked",
       renderPendingApprovalResult({"shell", "shell", "rm -rf old", "{}"}));
  step(kSession, user, "shell", R"({"command":"rm -rf new"})", "blocked",
       renderPendingApprovalResult({"shell", "shell", "rm -rf new", "{}"}));
  step(kSession, user, "shell", R"({"command":"rm -rf done"})", "success", "removed");
  step(kSession, user, "shell", R"({"command":"rm -rf other"})", "blocked", "refused by policy");
  const std::int64_t answer = row(kSession, "assistant", answer_);

  const std::string text = restored(answer);
  EXPECT_EQ(text, "I could not finish.\n\n" +
                      renderPermissionQuestion(*classifyToolCall("shell", R"({"command":"rm -rf new"})")));
  EXPECT_EQ(restored(answer, "user"), answer_);
}

TEST_F(RestoreCardTest, AnswersThatNeedNoRepairStayAsTheyAre) {
  const std::int64_t answer = heldTurn("rm -rf build");
  ASSERT_NE(restored(answer), answer_);

  // An answer that still holds its card.
  std::string withCard = answer_ + "\n<<<ASK_USER\n{}\nASK_USER>>>";
  restorePermissionQuestion(bg_, kSession, answer, "assistant", withCard);
  EXPECT_EQ(withCard, answer_ + "\n<<<ASK_USER\n{}\nASK_USER>>>");
  // Without the prefix.
  std::string plain = "I could not finish.";
  restorePermissionQuestion(bg_, kSession, answer, "assistant", plain);
  EXPECT_EQ(plain, "I could not finish.");
  // Just the prefix is shorter than needed to say anything after it, but still a valid answer.
  std::string bare(kPrefix);
  restorePermissionQuestion(bg_, kSession, answer, "assistant", bare);
  EXPECT_TRUE(bare.starts_with("\n\n<<<ASK_USER\n")) << bare;

  // No longer the newest row.
  row(kSession, "user", "anything new?");
  EXPECT_EQ(restored(answer), answer_);
}

TEST_F(RestoreCardTest, HeldStepThatNoLongerClassifiesGivesNoCard) {
  EXPECT_EQ(restored(heldTurn("ls -la")), answer_);
}

TEST_F(RestoreCardTest, DatabaseErrorsLeaveTheText) {
  const std::int64_t answer = heldTurn("rm -rf build");
  ASSERT_NO_FATAL_FAILURE(exec("DROP TABLE conversation_tool_steps"));
  EXPECT_EQ(restored(answer), answer_);
  // A conversation without rows at all.
  std::string text = answer_;
  restorePermissionQuestion(bg_, "webui:empty", answer, "assistant", text);
  EXPECT_EQ(text, answer_);
}

}  // namespace
}  // namespace kelto
