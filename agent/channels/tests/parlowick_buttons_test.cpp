// Question buttons against the fake server: ids, labels and signatures of the buttons, the
// numbered form without a gateway token, and the instruction file for the coding CLI.
#include "channels/parlowick_buttons.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "parlowick_fixture.hpp"
#include "support/shell_output.hpp"

namespace kelto {
namespace {

// One question with two options. The `false` is the flag that, when true as in the region question
// further down, adds the multiple-choices hint to the question's text.
AskUserSpec yesNo() { return {{{"Deploy now?", "Deploy", false, {{"Yes", "ship it"}, {"No", "wait"}}}}}; }

class ButtonsTest : public testing::ParlowickTest {};

// openssl's HMAC-SHA256 under the key "g".
std::string opensslHMAC(const std::string& text) {
  // The text stands between single quotes in the shell command, so it must not contain one itself.
  // `printf '%s'` adds no newline, which would otherwise become part of the signed bytes and
  // change the digest; sed then cuts the label that openssl prints before the hex digits.
  auto run = testing::runShell(fmt::format("printf '%s' '{}' | openssl dgst -sha256 -hmac g | sed 's/.*= //'", text));
  EXPECT_TRUE(run.ok) << run.output;
  return std::string(trimSpace(run.output));
}

TEST_F(ButtonsTest, OneSignedButtonPerOptionCountedAcrossQuestions) {
  ASSERT_TRUE(pwPostAskUser(state.get(), "c1", "p1", yesNo()));
  ASSERT_EQ(chat->created().size(), 1u);
  const nlohmann::json post = chat->created()[0];
  EXPECT_EQ(post["channel_id"], "c1");
  EXPECT_EQ(post["root_id"], "p1");
  EXPECT_EQ(post["message"], "");
  const nlohmann::json& first = post["props"]["attachments"][0];
  EXPECT_EQ(first["text"], "Deploy now?");
  ASSERT_EQ(first["actions"].size(), 2u);
  // The whole button is compared, so an extra or missing context field fails too. The signature
  // covers the context values joined by `|` in the order agent, channel, root, value, action; the
  // trailing `|` belongs to a last field that is empty here.
  EXPECT_EQ(first["actions"][0],
            (nlohmann::json{{"id", "opt0"},
                            {"type", "button"},
                            {"name", "Yes"},
                            {"integration",
                             {{"url", "https://manager.test/api/parlowick/action"},
                              {"context",
                               {{"agent_id", 7},
                                {"channel_id", "c1"},
                                {"root_id", "p1"},
                                {"value", "Yes"},
                                {"action", "answer"},
                                {"sig", opensslHMAC("7|c1|p1|Yes|answer|")}}}}}}));
  EXPECT_EQ(first["actions"][1]["id"], "opt1");
  // Empty fields keep their separators: without root and value the text is `7|c1|||queue_clear|`.
  // The agent id is signed although the caller does not pass it.
  EXPECT_EQ(pwButtonSign("c1", "", "", "queue_clear", ""), opensslHMAC("7|c1|||queue_clear|"));

  AskUserSpec two = yesNo();
  two.questions.push_back({"Which region?", "Region", true, {{"eu", ""}, {"us", ""}, {"ap", ""}}});
  ASSERT_TRUE(pwPostAskUser(state.get(), "c1", "", two));
  const nlohmann::json both = chat->created()[1];
  // An empty root leaves the field out of the post instead of sending it as an empty string.
  EXPECT_EQ(both.count("root_id"), 0u);
  const nlohmann::json& second = both["props"]["attachments"][1];
  EXPECT_EQ(second["text"], "Which region?\n_(Multiple choices allowed — click one and reply with any additional choices.)_");
  std::vector<std::string> ids;
  // Ids run on from one question to the next: two options, then three, give opt0 to opt4.
  // Numbering that began again for the second question would yield opt0 twice in one post.
  for (const auto& a : both["props"]["attachments"])
    for (const auto& b : a["actions"]) ids.push_back(b["id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"opt0", "opt1", "opt2", "opt3", "opt4"}));
}

class NoGatewayTest : public ButtonsTest {
  // The gateway token is the key for the button signatures, so clearing it leaves nothing to sign
  // with.
  void configure(Config& c) override { c.gatewayToken.clear(); }
};

TEST_F(NoGatewayTest, WithoutASigningKeyTheQuestionIsNumberedText) {
  EXPECT_FALSE(pwPostAskUser(state.get(), "c1", "p1", yesNo()));
  EXPECT_TRUE(chat->created().empty());
  // The fallback lists the option labels only; the descriptions "ship it" and "wait" do not
  // appear. The caller gets this text from a separate function, since the refused post above sent
  // nothing.
  EXPECT_EQ(pwAskUserPlainText(yesNo()), "Deploy now?\n1. Yes\n2. No\n\n_(Reply with your choice.)_");
}

TEST_F(ButtonsTest, RelayedWorkIsRefusedWhileTwoFactorIsOn) {
  // Without two-factor the check returns false and stays silent. The count of one post below
  // proves that, because it covers both calls.
  EXPECT_FALSE(pwRelayRefusedByMFA(state.get(), "c1"));
  enableMFA();
  EXPECT_TRUE(pwRelayRefusedByMFA(state.get(), "c1"));
  ASSERT_EQ(chat->created().size(), 1u);
  EXPECT_EQ(chat->created()[0]["message"], kPwMFARequired);
  EXPECT_EQ(chat->created()[0].count("root_id"), 0u);
}

TEST(AskUserMarker, FourteenLinesInAFreshTemporaryFile) {
  const std::string a = writeAskUserMarkerFile();
  const std::string b = writeAskUserMarkerFile();
  ASSERT_FALSE(a.empty());
  // Two calls must give two paths, so that one caller's file is not overwritten or removed by
  // another.
  EXPECT_NE(a, b);
  const std::string name = a.substr(a.rfind('/') + 1);
  EXPECT_TRUE(name.starts_with("ostrabel-askuser-") && name.ends_with(".md")) << name;
  auto text = readFile(a);
  ASSERT_TRUE(text);
  // Fourteen lines hold 13 newlines because the last line ends without one, as the `ends_with`
  // check below confirms.
  EXPECT_EQ(std::count(text->begin(), text->end(), '\n'), 13);
  EXPECT_TRUE(text->starts_with("## Asking the user to choose (interactive)\n"));
  EXPECT_NE(text->find("\n\n<<<ASK_USER\n{\"questions\":[{\"question\":\"<the question>\""), std::string::npos);
  EXPECT_TRUE(text->ends_with("for real choices — for open-ended questions just ask normally."));
  ::unlink(a.c_str());
  ::unlink(b.c_str());
}

}  // namespace
}  // namespace kelto
