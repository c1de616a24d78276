// The Telegram side of a Claude Code run: the status message and its throttle, the final answer
// with its fallbacks and pieces, rate-limit waits, the friendly errors and Markdown, and whole
// runs of the fake CLI, a stopped one included.
#include "channels/telegram_cli_turn.hpp"

#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "channels/chat_send.hpp"
#include "core/config.hpp"
#include "support/eventually.hpp"
#include "support/fake_programs.hpp"
#include "support/log_capture.hpp"
#include "support/process_gone.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "turns/turn_control.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

struct Call {
  std::string method;
  json payload;
};

// Records every Bot API call; sendMessage answers message id 77 unless refused.
class BotRecorder {
 public:
  BotRecorder() {
    ChatSendHooks hooks;
    hooks.tgCall = [this](std::string_view method, const json& payload) -> Result<json> {
      std::lock_guard lk(mu_);
      calls_.push_back({std::string(method), payload});
      if (refuse_ && refuse_(method, payload)) return fail(refusal_);
      if (method == "sendMessage") return json{{"ok", true}, {"result", {{"message_id", 77}}}};
      return json{{"ok", true}, {"result", true}};
    };
    setChatSendHooksForTesting(std::move(hooks));
  }
  ~BotRecorder() { setChatSendHooksForTesting({}); }
  void refuse(std::function<bool(std::string_view, const json&)> when, std::string text) {
    std::lock_guard lk(mu_);
    refuse_ = std::move(when);
    refusal_ = std::move(text);
  }
  std::vector<Call> calls() const {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Without the typing indicator's calls.
  std::vector<Call> messages() const {
    std::vector<Call> out;
    for (Call& c : calls())
      if (c.method != "sendChatAction") out.push_back(std::move(c));
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::function<bool(std::string_view, const json&)> refuse_;
  std::string refusal_;
};

class TelegramCLITest : public ::testing::Test {
 protected:
  void SetUp() override { setTelegramCLITimingForTesting(300ms, 1ms); }
  void TearDown() override { setTelegramCLITimingForTesting(std::chrono::seconds(3), 1000ms); }
  BotRecorder bot;
  LogCapture log;
};

TEST_F(TelegramCLITest, StatusShowsTheLastStepsAndTheAnswerSoFar) {
  auto sink = std::make_shared<TelegramClaudeStreamSink>(111, 5);
  EXPECT_EQ(sink->renderStatus(), "🧠 Thinking…\n");
  for (int i = 1; i <= 10; ++i) sink->addStep("🔧 t" + std::to_string(i));
  EXPECT_EQ(sink->renderStatus(), "…(4 earlier steps)\n🔧 t5\n🔧 t6\n🔧 t7\n🔧 t8\n🔧 t9\n🔧 t10\n");
  sink->markStepDone();
  sink->markStepDone();  // the newest is done already: no change
  EXPECT_TRUE(sink->renderStatus().ends_with("🔧 t9\n✓ t10\n")) << sink->renderStatus();

  sink->addText(std::string(3000, 'a'));
  EXPECT_TRUE(sink->renderStatus().ends_with("\n\n✍️ Writing response (3000 chars so far…)"))
      << sink->renderStatus();

  auto writing = std::make_shared<TelegramClaudeStreamSink>(111, 5);
  // 2000 bytes of two-byte characters: the shown tail starts on a character.
  writing->addText(std::string(1, 'x') + [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "é";
    return s;
  }());
  const std::string shown = writing->renderStatus();
  EXPECT_TRUE(shown.starts_with("🧠 Thinking…\n\n…"));
  EXPECT_TRUE(validUTF8(shown));
  EXPECT_EQ(shown.size(), std::string("🧠 Thinking…\n\n…").size() + 1500);
}

TEST_F(TelegramCLITest, EditsAreThrottledAndABurstGivesOneLateEdit) {
  auto sink = std::make_shared<TelegramClaudeStreamSink>(111, 5);
  sink->addStep("🔧 Bash");
  auto calls = bot.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method, "sendMessage");
  EXPECT_EQ(calls[0].payload, (json{{"chat_id", 111}, {"text", "🔧 Bash\n"}, {"reply_to_message_id", 5}}));
  EXPECT_EQ(sink->statusID(), 77);

  sink->markStepDone();
  sink->addText("Hel");
  EXPECT_EQ(bot.calls().size(), 1u) << "not yet due";
  std::this_thread::sleep_for(700ms);
  calls = bot.calls();
  ASSERT_EQ(calls.size(), 2u) << "one edit for the whole burst";
  EXPECT_EQ(calls[1].method, "editMessageText");
  EXPECT_EQ(calls[1].payload, (json{{"chat_id", 111}, {"message_id", 77}, {"text", "✓ Bash\n\nHel"}}));

  sink->finish("Done");
  const size_t ended = bot.calls().size();
  sink->addText(" more");  // after the end nothing changes
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(bot.calls().size(), ended);
}

TEST_F(TelegramCLITest, FinalAnswerInMarkdownWithItsFallbacks) {
  auto sink = std::make_shared<TelegramClaudeStreamSink>(111, 5);
  sink->addStep("🔧 Bash");
  bot.refuse([](std::string_view method,
                const json& p) { return method == "editMessageText" && p.contains("parse_mode"); },
             "Bad Request: can't parse entities");
  sink->finish("Done **ok**");
  auto calls = bot.calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[1].payload,
            (json{{"chat_id", 111}, {"message_id", 77}, {"text", "Done *ok*"}, {"parse_mode", "Markdown"}}));
  EXPECT_EQ(calls[2].payload, (json{{"chat_id", 111}, {"message_id", 77}, {"text", "Done *ok*"}}));
  EXPECT_EQ(log.containing("final edit(MD) failed").size(), 1u);

  // Without a status message, an empty answer is "(no reply)" and nothing is edited.
  BotRecorder fresh;
  auto empty = std::make_shared<TelegramClaudeStreamSink>(111, 6);
  empty->finish("");
  ASSERT_EQ(fresh.calls().size(), 1u);
  EXPECT_EQ(fresh.calls()[0].payload,
            (json{{"chat_id", 111}, {"text", "(no reply)"}, {"reply_to_message_id", 6}}));
}

TEST_F(TelegramCLITest, LongAnswersGoInPiecesThatEndOnCharacters) {
  auto sink = std::make_shared<TelegramClaudeStreamSink>(111, 5);
  std::string text;
  while (text.size() < 10'000) text += "日本語 ";
  text += "\xff tail";  // invalid byte from the CLI
  sink->finish(text);
  const auto calls = bot.calls();
  ASSERT_EQ(calls.size(), 3u);
  std::string joined;
  for (const Call& c : calls) {
    EXPECT_EQ(c.method, "sendMessage");
    EXPECT_EQ(c.payload["parse_mode"], "Markdown");
    const std::string piece = c.payload["text"];
    EXPECT_LE(piece.size(), kCLIMessageBytes);
    EXPECT_TRUE(validUTF8(piece));
    joined += piece;
  }
  EXPECT_EQ(joined, toValidUTF8(text));
  EXPECT_NE(joined.find("\uFFFD tail"), std::string::npos);
}

TEST_F(TelegramCLITest, FailureTextIsCutAndShownInTheStatusMessage) {
  auto sink = std::make_shared<TelegramClaudeStreamSink>(111, 5);
  sink->addStep("🔧 Read");
  sink->fail(std::string(5000, 'e'));
  const auto calls = bot.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].method, "editMessageText");
  EXPECT_EQ(calls[1].payload["text"], "⚠️ " + std::string(3500, 'e') + "…");
  EXPECT_TRUE(sink->closed());
}

TEST_F(TelegramCLITest, RateLimitsWaitAtMostTheLongestWaitThenTryOnce) {
  struct Case {
    const char* text;
    bool limited;
    int wait;
  };
  const Case cases[] = {
      {"Too Many Requests: retry after 45", true, 45},
      {"telegram 429", true, 1},
      {"429: retry after x", true, 1},
      {"Bad Request: message is not modified", false, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tgIsRateLimit(Error(c.text)), std::make_pair(c.limited, c.wait)) << c.text;
  }
  bot.refuse([n = 0](std::string_view, const json&) mutable { return n++ == 0; },
             "Too Many Requests: retry after 45");
  const auto start = std::chrono::steady_clock::now();
  auto r = tgCallWithRateLimitRetry("sendMessage", json{{"chat_id", 1}, {"text", "x"}}, 30);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.has_value());
  EXPECT_EQ(bot.calls().size(), 2u);
  EXPECT_GE(waited, 30ms) << "30 units of the test's second";
  EXPECT_EQ(log.containing("[telegram] sendMessage rate-limited, sleeping 45s then retrying once").size(),
            1u);
}

TEST(TelegramMarkdown, DoubleMarkersBecomeSingleOutsideCode) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"Done **ok**", "Done *ok*"},
      {"__it__ and **b** **", "_it_ and *b* "},
      {"a**b*c**", "ab*c"},
      {"```\n**kept**\n```\n**x**\n", "```\n**kept**\n```\n*x*\n"},
      {"  ```py\n__init__\n  ```", "  ```py\n__init__\n  ```"},
  };
  for (const Case& c : cases) EXPECT_EQ(telegramMarkdownify(c.in), c.out) << c.in;
}

TEST(FriendlyClaudeError, FirstMatchingRowWins) {
  EXPECT_TRUE(friendlyClaudeError("The socket connection was closed unexpectedly (429)")
                  .starts_with("❌ Context overflow"));
  EXPECT_TRUE(friendlyClaudeError("error 529 overloaded").starts_with("⏳ Anthropic API is overloaded"));
  EXPECT_TRUE(friendlyClaudeError("rate_limit_error").starts_with("⏳ Rate limit hit"));
  EXPECT_TRUE(friendlyClaudeError("401 authentication_error").starts_with("🔑 Authentication failed"));
  EXPECT_TRUE(friendlyClaudeError("context deadline exceeded").starts_with("⏱️ Request timed out"));
  EXPECT_TRUE(friendlyClaudeError("dial: ECONNREFUSED").starts_with("🔌 Cannot reach Anthropic API"));
  EXPECT_EQ(friendlyClaudeError("something else"), "something else");
}

// Whole runs of the fake CLI for chat 111.
class TelegramCLIRunTest : public TelegramCLITest {
 protected:
  void SetUp() override {
    TelegramCLITest::SetUp();
    env_.set("HOME", home_.path())
        .set("XDG_DATA_HOME", home_.file("data"))
        .set("CLAUDE_CLI_PATH", fakeProgramDir() + "/claude")
        .set("FAKE_LOG", home_.file("fake.log"))
        .set("FAKE_SCENARIO", home_.file("scenario.json"));
  }
  void scenario(const json& steps) { writeTestFile(home_.file("scenario.json"), dumpJSON(steps)); }

  TempDir home_;
  ScopedEnv env_;
};

TEST_F(TelegramCLIRunTest, ToolUseThenTheAnswerInTheStatusMessage) {
  scenario(json::array(
      {json{{"out",
             {{"type", "assistant"},
              {"message",
               {{"content", json::array({{{"type", "tool_use"}, {"id", "tu1"}, {"name", "Bash"}}})}}}}}},
       json{{"out",
             {{"type", "user"},
              {"message",
               {{"content",
                 json::array({{{"type", "tool_result"}, {"tool_use_id", "tu1"}, {"content", "ok"}}})}}}}}},
       json{{"text", "Done **ok**"}}}));
  EXPECT_EQ(runClaudeCodeForTelegramInner("hi", 111, 5), "");
  const auto calls = bot.messages();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls.front().method, "sendMessage");
  const std::string first = calls.front().payload["text"];
  EXPECT_TRUE(first.starts_with("🔧 Bash") || first.starts_with("🧠 Thinking…")) << first;
  EXPECT_EQ(calls.back().method, "editMessageText");
  EXPECT_EQ(calls.back().payload,
            (json{{"chat_id", 111}, {"message_id", 77}, {"text", "Done *ok*"}, {"parse_mode", "Markdown"}}));
  EXPECT_EQ(log.containing("[telegram] claude-code done chat=111 tools=").size(), 1u);
}

TEST_F(TelegramCLIRunTest, StopEndsTheProcessGroupAndTheStatusMessage) {
  const std::string pidFile = home_.file("bg.pid");
  scenario(json::array({json{{"background", pidFile}}, json{{"sleep", 300}}}));
  std::string reply = "<running>";
  std::thread run([&] { reply = runClaudeCodeForTelegramInner("sleep", 111, 5); });
  ASSERT_TRUE(eventually([&] { return fileExists(pidFile) && readFile(pidFile)->size() > 0; }, 20s));
  const pid_t bg = static_cast<pid_t>(*parseInt(*readFile(pidFile)));
  EXPECT_TRUE(cancelTurnWithCause("telegram:111", std::nullopt)) << "the run is the chat's registered turn";
  run.join();
  EXPECT_EQ(reply, "");
  EXPECT_TRUE(eventually([&] { return processGone(bg); }, 5s));
  const auto calls = bot.messages();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.back().payload["text"], kCLIStopped);
  EXPECT_FALSE(cancelTurnWithCause("telegram:111", std::nullopt)) << "nothing left to stop";
}

}  // namespace
}  // namespace kelto::testing
