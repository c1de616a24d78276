// Steering a running turn and forking conversations through the web UI on the real agent.
#include <chrono>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_agent.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::json;

// Posts to the page's inject and fork endpoints on a running agent, then compares the JSON reply
// with the rows the agent stored. uiPost builds each request by hand so that a test can choose its
// Origin header, and parsed reads the reply. Steering needs a turn in progress, so that test holds
// back the fake model's answer while it posts; the fork tests start no turn and seed conversation
// rows through sql where they need them.
class InjectForkTest : public WebUIAgentTest {
 protected:
  // A POST of the page: signed in, JSON, from the given origin (the agent's own by default).
  http::WholeResponse uiPost(const std::string& path, const Json& body, std::string origin = "") {
    // Signing in on first use lets a test post before it has opened any turn.
    if (cookie.empty()) signIn();
    if (origin.empty()) origin = "http://127.0.0.1:" + std::to_string(port);
    http::ClientRequest req;
    req.method = "POST";
    req.url = url(path);
    req.headers.add("Cookie", "zkui=" + cookie);
    req.headers.add("Content-Type", "application/json");
    req.headers.add("Origin", origin);
    req.body = body.dump();
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    // The failed fetch is already recorded, so an empty response lets the caller run on to its own
    // status check.
    return r ? *r : http::WholeResponse{};
  }

  // With exceptions switched off, a body that is not JSON gives a discarded value instead of
  // throwing here.
  static Json parsed(const http::WholeResponse& r) { return Json::parse(r.body, nullptr, false); }
};

TEST_F(InjectForkTest, SteersOnlyARunningTurn) {
  ScriptedResponse slow = answer("slow answer");
  // Keeps the turn open for about three seconds, the window in which the posts below have to land.
  slow.headDelay = std::chrono::seconds(3);
  fake->route("POST", std::string(openai::kChatPath), {slow});
  Stream turn = open("start", "webui:s");

  // This session has no turn, so there is nothing to steer: the call still succeeds, but reports
  // inactive and stores no row.
  auto idle = uiPost("/ui/api/inject", {{"session_key", "webui:idle"}, {"message", "more"}});
  EXPECT_EQ(idle.status, 200);
  EXPECT_EQ(parsed(idle), Json::parse(R"({"active":false,"queued":0})"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM chat_message_queue WHERE session_key='webui:idle'"), "0\n");

  // The turn of webui:s is running, so only the whitespace-only text can be the cause of this
  // refusal.
  auto blank = uiPost("/ui/api/inject", {{"session_key", "webui:s"}, {"message", "  \n "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(parsed(blank)["error"], "message is required");

  auto steer = uiPost("/ui/api/inject", {{"session_key", "webui:s"}, {"message", "also this"}});
  ASSERT_EQ(steer.status, 200) << steer.body;
  const Json got = parsed(steer);
  EXPECT_EQ(got["active"], true);
  const std::string id = got.value("id", "");
  EXPECT_THAT(id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(
      sql("SELECT mode || '|' || session_key || '|' || body FROM chat_message_queue WHERE id='" + id + "'"),
      "steer|webui:s|also this\n");
  // Reads the stream to its end, so the delayed turn is over before the fixture goes away.
  while (turn.next()) {
  }
}

TEST_F(InjectForkTest, ForksCarryNumberedTitles) {
  sql("INSERT INTO session_meta(session_key, title) VALUES('webui:t','T');"
      "INSERT INTO conversations(session_key, role, content) VALUES"
      "('webui:t','user','q1'),('webui:t','assistant','a1'),('webui:t','user','q2')");
  auto first = uiPost("/ui/api/fork", {{"session_key", "webui:t"}});
  ASSERT_EQ(first.status, 200) << first.body;
  const Json f = parsed(first);
  const std::string key = f.value("session", "");
  EXPECT_THAT(key, ::testing::MatchesRegex("webui:fork-[0-9a-z]+"));
  EXPECT_EQ(f,
            (Json{{"ok", true}, {"session", key}, {"copied", 3}, {"from", "webui:t"}, {"title", "T Fork"}}));
  EXPECT_EQ(sql("SELECT group_concat(role || ':' || content, ',') FROM conversations WHERE session_key='" +
                key + "' ORDER BY id"),
            "user:q1,assistant:a1,user:q2\n");
  EXPECT_THAT(agent->log(), ::testing::HasSubstr("[webui] forked webui:t → " + key + " \"T Fork\" (3 rows)"));

  // Forking the same source again must not reuse a title: "T Fork" is taken, so the next is "T
  // Fork (1)".
  auto second = parsed(uiPost("/ui/api/fork", {{"session_key", "webui:t"}}));
  EXPECT_EQ(second["title"], "T Fork (1)");
  EXPECT_NE(second["session"], key);
  // A fork of "T Fork" goes on with the same numbering and becomes "T Fork (2)", not "T Fork
  // Fork".
  auto ofFork = parsed(uiPost("/ui/api/fork", {{"session_key", key}, {"up_to_id", 1}}));
  EXPECT_EQ(ofFork["title"], "T Fork (2)");
  EXPECT_EQ(ofFork["from"], key);
}

TEST_F(InjectForkTest, OtherOriginsAreRefused) {
  for (const std::string path : {"/ui/api/inject", "/ui/api/fork"}) {
    auto r = uiPost(path, {{"session_key", "webui:t"}, {"message", "x"}}, "http://evil.example");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(parsed(r)["error"], "same-origin JSON request required") << path;
  }
  // The status alone would not show that nothing happened, so the fork's own row is looked for as
  // well.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM session_meta WHERE session_key LIKE 'webui:fork-%'"), "0\n");
}

}  // namespace
}  // namespace kelto::testing
