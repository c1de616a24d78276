#include "webui/live_conversation.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/recording_writer.hpp"
#include "turns/token_estimates.hpp"
#include "turns/turn_control.hpp"
#include "webui/tests/history_db_fixture.hpp"

namespace kelto {
namespace {

using Json = nlohmann::json;
using testing::makeRequest;
using testing::RecordingWriter;

class LiveConversationTest : public testing::HistoryDBTest {
 protected:
  void SetUp() override {
    HistoryDBTest::SetUp();
    resetTokenMemoriesForTesting();
  }
  void TearDown() override {
    resetTokenMemoriesForTesting();
    HistoryDBTest::TearDown();
  }

  void title(const std::string& session, const std::string& t) {
    exec("INSERT INTO session_meta(session_key, title) VALUES(?, ?)", dbArgs(session, t));
  }

  std::pair<int, Json> call(void (*handler)(http::ResponseWriter&, http::Request&), const std::string& method,
                            const std::string& body, const std::string& query = "") {
    RecordingWriter w;
    http::Request r = makeRequest(method, "/ui/api/x", body,
                                  {{"Content-Type", "application/json"}, {"Origin", "http://agent.local"}});
    r.host = "agent.local";
    r.rawQuery = query;
    handler(w, r);
    return {w.status(), Json::parse(w.body(), nullptr, false)};
  }
};

TEST_F(LiveConversationTest, ForkTitles) {
  const std::string long59(59, 'a');
  const std::string e61 = [] {
    std::string s;
    for (int i = 0; i < 61; ++i) s += "é";
    return s;
  }();
  struct Case {
    std::string sourceTitle;
    std::vector<std::string> others;
    std::string want;
  } cases[] = {
      {"T", {}, "T Fork"},
      {"  Plan  ", {}, "Plan Fork"},
      {"T", {"T Fork"}, "T Fork (1)"},
      {"T Fork", {"T Fork", "T Fork (1)"}, "T Fork (2)"},
      {"T Fork (7)", {"T Fork"}, "T Fork (1)"},
      {"T  Fork   (12)", {}, "T Fork"},
      {"My Forklift", {}, "My Forklift Fork"},
      {"T (1) Fork", {}, "T (1) Fork (1)"},
      // Only exact titles are taken, whatever LIKE lets through.
      {"a_b", {"axb Fork", "A_B Fork"}, "a_b Fork"},
      {" Fork", {}, "Fork Fork"},
      {long59 + " b", {}, long59 + " Fork"},
      {e61, {}, e61.substr(0, 120) + " Fork"},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string src = "webui:src" + std::to_string(n);
    title(src, c.sourceTitle);
    int m = 0;
    for (const auto& o : c.others) title(src + "-other" + std::to_string(m++), o);
    EXPECT_EQ(forkTitle(Context::background(), src), c.want) << c.sourceTitle;
    exec("DELETE FROM session_meta");
    ++n;
  }
}

TEST_F(LiveConversationTest, ForkTitleFromTheFirstUserMessage) {
  exec(
      "INSERT INTO conversations(session_key, role, content, tool_use_id) "
      "VALUES('webui:m','user','result','t1')");
  row("webui:m", "user", "Plan the trip\nsecond line");
  row("webui:m", "user", "later");
  EXPECT_EQ(forkTitle(Context::background(), "webui:m"), "Plan the trip Fork");
  title("webui:blank", "   ");
  EXPECT_EQ(forkTitle(Context::background(), "webui:blank"), "");
  EXPECT_EQ(forkTitle(Context::background(), "webui:none"), "");
}

TEST_F(LiveConversationTest, ForkKeysNeverRepeat) {
  const std::int64_t ms = 1765000000000;  // "mitvfg1s" in base 36
  const Context& ctx = Context::background();
  auto first = reserveForkKey(ctx, ms);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->key(), "webui:fork-mitvfg1s");
  // Same millisecond while the first fork is being written.
  auto second = reserveForkKey(ctx, ms);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->key(), "webui:fork-mitvfg1t");
  // Keys with stored rows or a meta row are skipped as well.
  row("webui:fork-mitvfg1u", "user", "x");
  title("webui:fork-mitvfg1v", "");
  auto third = reserveForkKey(ctx, ms);
  ASSERT_TRUE(third);
  EXPECT_EQ(third->key(), "webui:fork-mitvfg1w");
  // A finished reservation that left nothing stored frees its key.
  { auto gone = std::move(*first); }
  auto again = reserveForkKey(ctx, ms);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->key(), "webui:fork-mitvfg1s");
}

TEST_F(LiveConversationTest, InjectRefusals) {
  const std::string id128(128, 'q');
  struct Case {
    std::string method, body;
    int status;
    std::string error;
  } cases[] = {
      {"GET", "", 405, "method not allowed"},
      {"POST", "{", 400, "invalid injection request"},
      {"POST", "[]", 400, "invalid injection request"},
      {"POST", R"({"message":5})", 400, "invalid injection request"},
      {"POST", R"({"message":"hi","id":")" + id128 + R"(q"})", 400, "invalid injection request"},
      {"POST", R"({"message":" \n\t "})", 400, "message is required"},
      {"POST", "null", 400, "message is required"},
      {"POST", R"({"message":"hi","images":[{"data":"","media_type":"text/plain"}]})", 400, ""},
      {"POST", std::string(31457281, ' '), 400, "invalid injection request"},
  };
  for (const auto& c : cases) {
    auto [status, body] = call(uiHandleInject, c.method, c.body);
    EXPECT_EQ(status, c.status) << c.body.substr(0, 80);
    if (!c.error.empty()) {
      EXPECT_EQ(body.value("error", ""), c.error) << c.body.substr(0, 80);
    }
  }
  // An id of 128 bytes is fine; an idle conversation stores nothing.
  auto [status, body] = call(uiHandleInject, "POST", R"({"message":"hi","id":")" + id128 + R"("})");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, Json::parse(R"({"active":false,"queued":0})"));
}

TEST_F(LiveConversationTest, ContextMeterMembers) {
  rememberTurnUsage("webui:c", 1200, 80);
  row("webui:c", "user", "hello");
  auto [status, body] = call(uiHandleContext, "GET", "", "session=webui:c");
  ASSERT_EQ(status, 200);
  std::vector<std::string> keys;
  for (auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"calibration", "compaction", "effective", "engine", "history_estimate",
                                      "last_in", "last_out", "levels", "messages", "model",
                                      "overhead_estimate", "prefs", "prompt", "reasoning_default", "session",
                                      "usage_source", "used_estimate", "window", "window_source"}));
  // No compaction runs, so the status has no progress member.
  EXPECT_EQ(body["compaction"].size(), 12u);
  EXPECT_FALSE(body["compaction"].contains("progress"));
  EXPECT_EQ(body["session"], "webui:c");
  EXPECT_EQ(body["messages"], 1);
  EXPECT_EQ(body["last_in"], 1200);
  EXPECT_EQ(body["last_out"], 80);
  EXPECT_TRUE(body["levels"].is_array());
  EXPECT_EQ(body["effective"]["model"], body["model"]);
  EXPECT_TRUE(body["prompt"].contains("id") && body["prompt"].contains("name"));

  // Stored usage is read back after a restart; usage beyond the window reads as none.
  persistTurnUsage("webui:big", 900000000, 7);
  resetTokenMemoriesForTesting();
  auto [s2, big] = call(uiHandleContext, "GET", "", "session=webui:big");
  ASSERT_EQ(s2, 200);
  ASSERT_GT(big["window"].get<int>(), 0);
  EXPECT_EQ(big["last_in"], 0);
  EXPECT_EQ(big["last_out"], 0);

  auto [s3, dflt] = call(uiHandleContext, "GET", "");
  EXPECT_EQ(dflt["session"], "webui:local");
}

}  // namespace
}  // namespace kelto
