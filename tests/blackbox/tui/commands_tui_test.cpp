// The terminal UI's slash commands in tmux: the popup, completion, refusals and what each command
// posts, against the fake agent; and against the real agent, texts that only look like commands
// going out as messages, compaction and the credentials route.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "blackbox/chat_agent.hpp"
#include "blackbox/tui/tui_fixtures.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class TUICommandsFake : public TUIFakeAgentTest {
 protected:
  void SetUp() override {
    TUIFakeAgentTest::SetUp();
    for (const char* path : {"/ui/api/message-queue", "/ui/api/sessions"}) {
      fake->route("POST", path, tuiagent::signedIn("c1", [](const RecordedRequest&) {
                    return jsonAnswer(200, {{"items", Json::array()}, {"busy", false}, {"paused", false}});
                  }));
    }
  }
  // Waits for a body posted to the path that equals `body`.
  bool posted(const std::string& path, const Json& body) {
    return eventually([&] {
      for (const Json& b : sent(path)) {
        if (b == body) return true;
      }
      return false;
    });
  }
  static void clear(TmuxSession& t, int n) {
    for (int i = 0; i < n; ++i) t.keys("BSpace");
  }
};

TEST_F(TUICommandsFake, ThePopupListsCompletesAndRuns) {
  TmuxSession t(command(), 100, 30);
  waitShown(t);
  t.literal("/");
  ASSERT_TRUE(t.screenHas("│/help  Show commands and keyboard help")) << t.screen();
  EXPECT_TRUE(t.screenHas(" / Commands · Tab complete · Enter run ")) << t.screen();
  // Up from the first row wraps to the eighteenth; Down comes back.
  t.keys("Up");
  EXPECT_TRUE(t.screenHas("│/quit  Exit the TUI; agent work continues")) << t.screen();
  t.keys("Down");
  ASSERT_TRUE(t.screenHas("│/help  Show commands and keyboard help")) << t.screen();
  t.keys("Enter");
  ASSERT_TRUE(t.screenHas(" Commands · Esc Back ")) << t.screen();
  EXPECT_TRUE(t.screenHas("Type / to browse. Up/Down selects; Tab completes; Enter runs.")) << t.screen();
  closeDialog(t);
  ASSERT_TRUE(t.screenHas("What would you like to work on?")) << "a command that ran leaves the composer\n"
                                                              << t.screen();

  // The first match is chosen after every change of the typed name.
  t.literal("/re");
  ASSERT_TRUE(t.screenHas("│/resume  Resume delivery of queued messages")) << t.screen();
  EXPECT_TRUE(t.screenHas("│/rename  Rename this conversation")) << t.screen();
  EXPECT_TRUE(t.screenHas("│/refresh  Reconnect or refresh saved state")) << t.screen();
  t.keys("Enter");
  EXPECT_TRUE(posted("/ui/api/message-queue", {{"action", "resume"}, {"session_key", "k1"}}));

  // Tab completes a command with arguments and a blank; its argument keeps its case.
  ASSERT_TRUE(t.screenHas("What would you like to work on?")) << t.screen();
  t.literal("/mod");
  ASSERT_TRUE(t.screenHas("│/model  Choose this conversation's model")) << t.screen();
  t.keys("Tab");
  t.literal("Fake-2");
  t.keys("Enter");
  EXPECT_TRUE(posted("/ui/api/sessions", {{"action", "prefs"}, {"key", "k1"}, {"model", "Fake-2"}}));

  // Esc hides the popup until the text changes. Typed before the answer takes the command away,
  // the text would join it.
  ASSERT_TRUE(t.screenHas("What would you like to work on?")) << t.screen();
  t.literal("/s");
  ASSERT_TRUE(t.screenHas("│/sessions  Find and switch conversations")) << t.screen();
  t.keys("Escape");
  ASSERT_TRUE(eventually([&] { return t.screen().find("│/sessions") == std::string::npos; }, 5s))
      << t.screen();
  t.literal("t");
  EXPECT_TRUE(t.screenHas("│/stop  Stop this turn and pause its queue")) << t.screen();
  t.keys("Escape");
  ASSERT_TRUE(eventually([&] { return t.screen().find("│/stop") == std::string::npos; }, 5s)) << t.screen();
  clear(t, 3);

  // /exit is quit's alias.
  t.literal("/exit");
  t.keys("Enter");
  EXPECT_EQ(t.exitStatus(), 0) << t.screen();
}

TEST_F(TUICommandsFake, RefusalsKeepTheTextAndSendNothing) {
  TmuxSession t(command(), 100, 30);
  waitShown(t);
  struct Case {
    std::string typed, hint;
  };
  const std::vector<Case> cases = {
      {"/bogus", " Unknown command /bogus. Use /help. Nothing was sent to the model."},
      {"/new x", " Usage: /new (no arguments). Your text is kept."},
      {"/ word", " Usage: /help (no arguments). Your text is kept."},
      {"/think max", " Unsupported thinking level. Use /thinking to see this model's options."},
      {"/sessions nothing-like-it", " No matching conversations. /new creates one."},
  };
  for (const Case& c : cases) {
    t.literal(c.typed);
    // F8 runs a complete command too.
    t.keys(c.typed == "/bogus" ? "Enter" : "F8");
    EXPECT_TRUE(t.screenHas(c.hint)) << c.typed << "\n" << t.screen();
    EXPECT_TRUE(t.screenHas("│" + c.typed)) << "the composer keeps " << c.typed << "\n" << t.screen();
    clear(t, static_cast<int>(c.typed.size()));
    ASSERT_TRUE(t.screenHas("What would you like to work on?")) << t.screen();
  }
  EXPECT_TRUE(sent("/ui/api/message-queue").empty());
  EXPECT_TRUE(sent("/ui/api/sessions").empty());

  // The status dialog, and /rename with a name.
  t.literal("/status");
  t.keys("Enter");
  ASSERT_TRUE(t.screenHas(" Conversation status · Esc Back ")) << t.screen();
  EXPECT_TRUE(t.screenHas("Connected: true")) << t.screen();
  EXPECT_TRUE(t.screenHas("Session: k1")) << t.screen();
  closeDialog(t);
  t.literal("/rename  Weekly notes ");
  t.keys("Enter");
  EXPECT_TRUE(posted("/ui/api/sessions", {{"action", "rename"}, {"key", "k1"}, {"title", "Weekly notes"}}));
  quit(t);
}

// The real agent on the fake model, its conversation shown in the terminal.
class TUICommandsAgent : public WebUIAgentTest {
 protected:
  void SetUp() override {
    port = freePort();
    WebUIAgentTest::SetUp();
    if (HasFatalFailure()) return;
    // Turns stream; a compaction's summary is a one-shot call.
    fake->route("POST", std::string(openai::kChatPath), [this](const RecordedRequest& r) {
      const Json body = r.json();
      if (body.is_object() && body.value("stream", false)) return streamed(hold.load());
      return openai::completionResponse(
          {.content = "Summary of the earlier work.", .usage = {.completionTokens = 8}});
    });
    auto made = uiRequest("POST", "/ui/api/sessions", Json{{"action", "create"}, {"key", "webui:c1"}}.dump());
    ASSERT_EQ(made.status, 200) << made.body;
  }
  Json extraConfig() const override { return {{"port", port}, {"context_window", 24000}}; }

  static ScriptedResponse streamed(bool slow) {
    return openai::StreamBuilder("fake-1")
        .content({"The fake ", "answers."})
        .finish("stop")
        .usage({.promptTokens = 10, .completionTokens = 5})
        .done()
        .response(slow ? 2s : 0ms);
  }
  // n stored rows of about 2000 bytes, user and assistant in turn.
  void seed(int n) {
    std::string values;
    for (int i = 0; i < n; ++i) {
      const bool user = i % 2 == 0;
      std::string text = (user ? "question " : "answer ") + std::to_string(i) + " ";
      text.resize(2000, user ? 'u' : 'a');
      values +=
          std::string(i ? "," : "") + "('webui:c1','" + (user ? "user" : "assistant") + "','" + text + "')";
    }
    sql("INSERT INTO conversations(session_key,role,content) VALUES" + values);
  }

  std::atomic<bool> hold{false};
};

TEST_F(TUICommandsAgent, TextsThatOnlyLookLikeCommandsAreSentAsMessages) {
  TmuxSession t(tuiShellCommand(dir.path()), 100, 30);
  ASSERT_TRUE(t.screenHas("│1 › ", 30s)) << t.screen();
  ASSERT_TRUE(t.screenHas("What are we working on?")) << t.screen();
  for (const std::string text : {"/usr/bin/env", "//x", "/2fa 123456"}) {
    t.literal(text);
    ASSERT_TRUE(t.screenHas("│" + text)) << t.screen();
    ASSERT_TRUE(sendUntil(t,
                          [&] {
                            return sql("SELECT COUNT(*) FROM conversations WHERE role='user' AND content='" +
                                       text + "'") == "1\n";
                          }))
        << text << "\n"
        << t.screen();
    ASSERT_TRUE(t.screenHas("What would you like to work on?")) << t.screen();
  }
  const std::string queued = sql("SELECT COUNT(*) FROM chat_message_queue");
  t.literal("/bogus");
  t.keys("Enter");
  ASSERT_TRUE(t.screenHas(" Unknown command /bogus. Use /help. Nothing was sent to the model."))
      << t.screen();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM chat_message_queue"), queued);

  // The credentials route and the dialog that shows them.
  const auto login = uiRequest("GET", "/ui/api/password");
  ASSERT_EQ(login.status, 200) << login.body;
  EXPECT_EQ(Json::parse(login.body).value("user", ""), "u");
  EXPECT_EQ(Json::parse(login.body).value("password", ""), "pw-correct-1");
  for (int i = 0; i < 6; ++i) t.keys("BSpace");
  t.keys("F4");
  ASSERT_TRUE(t.screenHas(" Settings · Esc Back ")) << t.screen();
  t.keys("Down Enter");
  ASSERT_TRUE(t.screenHas(" Web UI · http://127.0.0.1:" + std::to_string(port) + "/ui/ · Esc Back "))
      << t.screen();
  // A pick while the periodic refresh runs is refused ("A request is in progress") and leaves the
  // menu open, so Enter is pressed again unless the request is under way or its dialog shows.
  t.keys("Down");
  std::vector<std::string> hints;  // the hint line as it changed, to show why a pick did nothing
  ASSERT_TRUE(eventually(
      [&] {
        const std::string shown = t.screen();
        const size_t end = shown.rfind('\n', shown.size() - 2), start = shown.rfind('\n', end - 1);
        const std::string hint = shown.substr(start + 1, end - start - 1);
        if (hints.empty() || hints.back() != hint) hints.push_back(hint);
        if (shown.find(" Local Web UI login · visible until closed ") != std::string::npos) return true;
        if (hint.find("Reading login credentials") != std::string::npos) return false;
        t.keys("Enter");
        std::this_thread::sleep_for(700ms);
        return false;
      },
      30s, 50ms))
      << t.screen() << "hints:\n"
      << fmt::format("{}", fmt::join(hints, "\n")) << "\nagent log:\n"
      << agent->log();
  EXPECT_TRUE(t.screenHas("Username u ")) << t.screen();
  EXPECT_TRUE(t.screenHas("Password pw-correct-1 ")) << t.screen();
  t.keys("C-q");
  EXPECT_EQ(t.exitStatus(), 0) << t.screen();
}

TEST_F(TUICommandsAgent, CompactShowsWhatTheAgentDidAndWaitsForARunningTurn) {
  seed(40);
  TmuxSession t(tuiShellCommand(dir.path()), 100, 30);
  ASSERT_TRUE(t.screenHas("│1 › ", 30s)) << t.screen();
  ASSERT_TRUE(t.screenHas("aaaaaaaaaa", 10s)) << t.screen();
  t.literal("/compact");
  t.keys("Enter");
  ASSERT_TRUE(t.screenHas(" Compaction · Esc Back ", 60s)) << t.screen();
  EXPECT_TRUE(t.screenHas("Context compacted. Original messages remain in the history archive."))
      << t.screen();
  EXPECT_TRUE(t.screenHas("Estimated context: ")) << t.screen();
  closeDialog(t);

  hold = true;
  t.literal("one more");
  ASSERT_TRUE(t.screenHas("│one more")) << t.screen();
  ASSERT_TRUE(sendUntil(t, [&] { return t.screen().find(" K E L T O  /  working") != std::string::npos; }))
      << t.screen();
  t.literal("/compact");
  t.keys("Enter");
  EXPECT_TRUE(t.screenHas(" Wait for the current turn to finish before compacting.")) << t.screen();
  EXPECT_TRUE(t.screenHas("│/compact")) << t.screen();
  t.keys("C-q");
  EXPECT_EQ(t.exitStatus(), 0) << t.screen();
}

}  // namespace
}  // namespace kelto::testing
