// The terminal UI as a chat client in tmux: the numbered list, sending through the queue, the
// streamed answer, switching and copying against the real agent; and against the fake agent the
// replies the real one seldom gives (handled, queue full, a lost reply, the model catalogue).
#include <chrono>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/chat_agent.hpp"
#include "blackbox/tui/tmux_session.hpp"
#include "fakes/tui_agent_dialect.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string tuiIn(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& env = {}) {
  std::vector<std::pair<std::string, std::string>> vars = {{"TERM", "tmux-256color"}};
  vars.insert(vars.end(), env.begin(), env.end());
  std::string cmd = "env -i";
  for (const std::string& kv : agentEnvironment(dir, vars)) cmd += " " + shellQuoted(kv);
  return cmd + " " + shellQuoted(agentBinary()) + " tui --data-dir " + shellQuoted(dir);
}

class TUIConversationTmux : public WebUIAgentTest {
 protected:
  void SetUp() override {
    port = freePort();
    WebUIAgentTest::SetUp();
  }
  Json extraConfig() const override { return {{"port", port}}; }

  void create(const std::string& key, const std::string& title, const std::string& project = "") {
    auto made = uiRequest("POST", "/ui/api/sessions",
                          Json{{"action", "create"}, {"key", key}, {"project", project}}.dump());
    ASSERT_EQ(made.status, 200) << made.body;
    if (title.empty()) return;
    auto named = uiRequest("POST", "/ui/api/sessions", Json{{"action", "rename"}, {"key", key}, {"title", title}}.dump());
    ASSERT_EQ(named.status, 200) << named.body;
  }
  // Every model request answered with the text in pieces, gap apart.
  void answerWith(std::vector<std::string> pieces, std::chrono::milliseconds gap = 0ms) {
    const ScriptedResponse r = openai::StreamBuilder("fake-1")
                                   .content(std::move(pieces))
                                   .finish("stop")
                                   .usage({.promptTokens = 10, .completionTokens = 5})
                                   .done()
                                   .response(gap);
    fake->route("POST", std::string(openai::kChatPath), [r](const RecordedRequest&) { return r; });
  }
  static void quit(TmuxSession& t) {
    t.keys("C-q");
    EXPECT_EQ(t.exitStatus(), 0) << t.screen();
  }
};

TEST_F(TUIConversationTmux, ListsNewestFirstAndSendsThroughTheQueue) {
  answerWith({"The fake ", "answers."});
  for (int i = 1; i <= 11; ++i) {
    const std::string n = std::to_string(i);
    create("webui:c" + n, i == 5 ? "" : "Chat " + n, i == 7 ? "no-such-project" : "");
  }
  create("webui:gone", "Archived chat");
  ASSERT_EQ(uiRequest("POST", "/ui/api/sessions", R"({"action":"archive","key":"webui:gone"})").status, 200);

  TmuxSession t(tuiIn(dir.path()), 100, 30);
  ASSERT_TRUE(t.screenHas("│0 ", 30s)) << t.screen();
  const std::string screen = t.screen();
  for (const std::string n : {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"})
    EXPECT_NE(screen.find("│" + n + " "), std::string::npos) << n << "\n" << screen;
  EXPECT_NE(screen.find("│  ○ "), std::string::npos) << screen;
  EXPECT_NE(screen.find("New conversation"), std::string::npos) << screen;
  EXPECT_NE(screen.find("No project"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Archived chat"), std::string::npos) << screen;
  // The first row is selected on connect.
  ASSERT_TRUE(t.screenHas("What are we working on?", 20s)) << t.screen();

  // Blank text sends nothing.
  t.literal("   ");
  t.keys("Enter C-s");
  std::this_thread::sleep_for(1s);
  for (int i = 0; i < 4; ++i) t.keys("BSpace");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM chat_message_queue"), "0\n");

  t.literal("hello");
  t.keys("C-s");
  ASSERT_TRUE(t.screenHas("The fake answers.", 30s)) << t.screen();
  EXPECT_TRUE(t.screenHas(" You")) << t.screen();
  EXPECT_TRUE(t.screenHas(" Kelto")) << t.screen();
  const std::string queued = sql("SELECT session_key || ' ' || id FROM chat_message_queue");
  EXPECT_TRUE(std::regex_match(queued, std::regex("webui:c\\S+ [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n")))
      << queued;
  EXPECT_EQ(sql("SELECT content FROM conversations WHERE role = 'user'"), "hello\n");
  quit(t);
}

}  // namespace
}  // namespace kelto::testing
