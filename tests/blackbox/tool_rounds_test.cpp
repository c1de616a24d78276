// Tool-round extension cards on the real agent: the decision route behind the web UI sign-in,
// a turn that runs out of rounds, and cards left pending by a killed agent.
#include <csignal>
#include <sys/types.h>

#include <gtest/gtest.h>

#include "chat_agent.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The route tests and the turn tests share this fixture. Setup starts the agent and signs in, so
// that decisions can be posted with the session cookie while a turn's stream is still open or
// after a restart. Tests read the stored cards through sql() as well as the answers, which shows
// that what the route says and what is kept agree.
class ToolRoundsAgentTest : public WebUIAgentTest {
 protected:
  Json baseConfig() const override {
    Json cfg = WebUIAgentTest::baseConfig();
    // The turn test depends on this number: its card must report limit 5 with 4 used, and the
    // model must have been asked four times.
    cfg["max_iterations"] = 5;
    return cfg;
  }

  void SetUp() override {
    WebUIAgentTest::SetUp();
    // A failed ASSERT in the base setup only returns from that function, so without this check
    // signIn() would run against an agent that may not be up.
    if (HasFatalFailure()) return;
    signIn();
  }

  // Headers passed by a caller replace the default list as a whole, so the cross-site case has to
  // name the content type again.
  http::WholeResponse decide(const std::string& body,
                             std::vector<std::pair<std::string, std::string>> headers = {
                                 {"Content-Type", "application/json"}}) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url("/ui/api/tool-round-requests");
    // The cookie is read at each call, so a test can act as signed out by changing the member
    // first.
    req.headers.add("Cookie", "zkui=" + cookie);
    for (auto& [k, v] : headers) req.headers.add(k, v);
    req.body = body;
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    // A failed transfer is recorded as a test failure above and gives a default response, so the
    // caller can go on without reading a missing value.
    return r ? *r : http::WholeResponse{};
  }

  static std::string decision(const std::string& id, const std::string& session, const std::string& action) {
    return dumpJSON(Json{{"id", id}, {"session_key", session}, {"action", action}});
  }

  // SIGKILL cannot be caught, so the agent gets no chance to resolve its cards before it ends. The
  // old process must be gone before the new one starts. A failed ASSERT leaves only this helper,
  // which is why callers wrap it in ASSERT_NO_FATAL_FAILURE.
  void killAndRestart() {
    ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
    ASSERT_TRUE(agent->waitExit(10s).has_value());
    startAgent();
  }
};

// No card exists in this test, so a 400 or 403 shows that the request was refused before its id
// was looked up; only the well-formed request gets as far as 404.
TEST_F(ToolRoundsAgentTest, DecisionRouteRefusesBadRequests) {
  const std::string choose = R"({"error":"Choose approve or decline"})";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string want;  // the start of the body
  };
  const std::vector<std::pair<std::string, std::string>> json = {{"Content-Type", "application/json"}};
  const Case cases[] = {
      {"over 4096 bytes",
       R"({"id":"x","session_key":"s","action":"approve","p":")" + std::string(5000, 'p') + "\"}", json, 400,
       choose},
      {"not one object", R"({"id":"x","session_key":"s","action":"approve"} {})", json, 400, choose},
      {"another key", R"({"id":"x","session_key":"s","action":"approve","more":true})", json, 400, choose},
      {"another action", decision("x", "s", "maybe"), json, 400, choose},
      {"cross-site",
       decision("x", "s", "approve"),
       {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}},
       403,
       ""},
      {"not JSON", decision("x", "s", "approve"), {{"Content-Type", "text/plain"}}, 403, ""},
      {"unknown id", decision("ffffffffffffffffffffffffffffffff", "r1", "approve"), json, 404,
       R"({"error":"Request not found in this conversation"})"},
  };
  for (const Case& c : cases) {
    auto r = decide(c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    // Any text starts with an empty string, so the 403 cases check only the status and the cache
    // header.
    EXPECT_TRUE(r.body.starts_with(c.want)) << c.name << ": " << r.body;
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store") << c.name;
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM tool_round_requests"), "0\n");

  // Signed out, the sign-in wrapper answers first.
  cookie = "nope";
  EXPECT_EQ(decide(decision("x", "s", "approve")).status, 401);
}

TEST_F(ToolRoundsAgentTest, PendingCardOfAKilledAgentIsInterrupted) {
  chat("hello", "r1");
  // The card needs the r1 conversation made by the chat above, since its subselect takes that
  // session's latest row. SELECT changes() prints the number of rows inserted, so "1" proves that
  // the card is there before the agent is killed.
  ASSERT_EQ(sql("INSERT INTO tool_round_requests VALUES('0123456789abcdef0123456789abcdef','r1',"
                "(SELECT MAX(id) FROM conversations WHERE session_key='r1'),4,5,1,'why','pending',"
                "'2026-01-01T00:00:00Z'); SELECT changes();"),
            "1\n");
  ASSERT_NO_FATAL_FAILURE(killAndRestart());
  ASSERT_NO_FATAL_FAILURE(signIn());
  EXPECT_EQ(sql("SELECT status FROM tool_round_requests"), "interrupted\n");
  auto r = decide(decision("0123456789abcdef0123456789abcdef", "r1", "approve"));
  // 409 and not 404: the interrupted card is still found, but it can no longer be decided.
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"This request has already been resolved"})"
                    "\n");
}

// A model that calls shell every round, with five rounds a block.
class ToolRoundsTurnTest : public ToolRoundsAgentTest {
 protected:
  void SetUp() override {
    ToolRoundsAgentTest::SetUp();
    if (HasFatalFailure()) return;
    // Each answer asks for another tool call and none gives a final text, so the model never ends
    // the turn by itself. The request's number goes into the call id to keep the ids of the rounds
    // apart.
    fake->route("POST", std::string(openai::kChatPath), [](const RecordedRequest& req) {
      return openai::StreamBuilder("fake-1")
          .toolCall(0, "c" + std::to_string(req.call), "shell", {R"({"command":"echo hi"})"})
          .finish("tool_calls")
          .done()
          .response();
    });
  }

  // Reads the stream up to the pending card; the card.
  static Json pendingCard(Stream& s) {
    // Returns at the first card and leaves the stream open behind it, so the caller can decide and
    // read on. If the turn ends without a card the result is null, which callers catch with
    // is_object().
    while (auto frame = s.next()) {
      if (!frame->starts_with("data: ")) continue;
      Json ev = Json::parse(frame->substr(6), nullptr, false);
      if (ev.value("type", "") == "tool_round_request") return ev["round_request"];
      if (ev.value("type", "") == "done") break;
    }
    return Json();
  }
};

TEST_F(ToolRoundsTurnTest, DeclinedExtensionEndsTheTurnWithAHandoff) {
  Stream s = open("keep going", "r1");
  const Json card = pendingCard(s);
  ASSERT_TRUE(card.is_object()) << agent->log();
  EXPECT_EQ(card.value("status", ""), "pending");
  // The card comes after four rounds, before a fifth request is made.
  EXPECT_EQ(card.value("used", 0), 4);
  EXPECT_EQ(card.value("limit", 0), 5);
  EXPECT_EQ(card.value("extension", 0), 1);
  const std::string id = card.value("id", "");
  EXPECT_EQ(sql("SELECT status FROM tool_round_requests WHERE id='" + id + "'"), "pending\n");

  // The decision travels on its own request while the turn's stream stays open and waits for it.
  auto declined = decide(decision(id, "r1", "decline"));
  EXPECT_EQ(declined.status, 200);
  EXPECT_EQ(declined.body, R"({"status":"declined"})"
                           "\n");
  std::string done;
  bool sawDeclined = false;
  while (auto frame = s.next()) {
    if (!frame->starts_with("data: ")) continue;
    Json ev = Json::parse(frame->substr(6), nullptr, false);
    // The card is sent again with its new status. The flag follows the latest card event, so a
    // later one with another status would clear it.
    if (ev.value("type", "") == "tool_round_request")
      sawDeclined = ev["round_request"].value("status", "") == "declined";
    if (ev.value("type", "") == "done") done = ev.value("content", "");
  }
  EXPECT_TRUE(sawDeclined);
  EXPECT_TRUE(
      done.starts_with("Tool-round extension declined. Work is paused; no further tools or model requests "
                       "will run in this turn.\n\nRecent recorded tool outcomes"))
      << done;
  EXPECT_EQ(chatRequests().size(), 4u);  // no fifth request
  // The first decision is final, even when the second one differs.
  auto late = decide(decision(id, "r1", "approve"));
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, R"({"error":"This request has already been resolved"})"
                       "\n");

  // A card still waiting when the agent dies is interrupted after the restart.
  Stream again = open("more", "r2");
  const Json waiting = pendingCard(again);
  ASSERT_TRUE(waiting.is_object());
  ASSERT_NO_FATAL_FAILURE(killAndRestart());
  EXPECT_EQ(sql("SELECT status FROM tool_round_requests WHERE id='" + waiting.value("id", "") + "'"),
            "interrupted\n");
}

}  // namespace
}  // namespace kelto::testing
