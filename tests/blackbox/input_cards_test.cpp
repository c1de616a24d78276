// Cards through the running agent: a background question answered from the page into the steer
// queue, a stop option, a blocking secret card sealing into the Vault and surviving a restart as
// interrupted, and a one-time reveal card. No secret value may reach an event, the log, the
// conversation rows or the history reply.
#include <csignal>
#include <filesystem>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

// Plays both sides of an input card: a scripted model asks for the card through a tool call, and
// the test answers it over HTTP as the page would. Each test sets the script before it opens a
// turn or chats, because the turn consumes those answers. A card's id is made by the agent, so
// tests take it from the event stream or from the database before they post. The results are then
// checked in the tool output, the stored rows and the steer queue. The turns and the card requests
// share this one session key, and a few SQL checks spell it out.
constexpr const char* kSession = "webui:cards";
// An unusual string, so a substring search finds it only where the value itself was written. The
// reveal test spells it out again in its expected body, so change both together.
constexpr const char* kSecret = "tok-x9q";

class InputCardsTest : public ToolAgentTest {
 protected:
  // Cards arrive as page events and are answered on /ui/api routes, so the tool agent's
  // configuration needs the web UI added.
  Json baseConfig() const override { return withWebUI(ToolAgentTest::baseConfig()); }

  // Events of the stream up to the first of the type (all of them when none comes).
  static std::vector<Json> readUntil(Stream& stream, const std::string& type) {
    std::vector<Json> seen;
    while (auto frame = stream.next()) {
      // Lines that carry no data are passed over; the 6 below is the length of "data: ".
      if (!frame->starts_with("data: ")) continue;
      seen.push_back(Json::parse(frame->substr(6), nullptr, false));
      // The matching event is kept as the last element. The stream is left open just after it, so
      // a later drain returns only what follows.
      if (seen.back().value("type", "") == type) break;
    }
    return seen;
  }
  // A model answer that arrives only after a pause, so the turn is still running meanwhile.
  static ScriptedResponse late(ScriptedResponse r, std::chrono::milliseconds pause = 4s) {
    // r is the helper's own copy, so the delay does not touch a response the caller keeps.
    r.headDelay = pause;
    return r;
  }

  http::WholeResponse post(const std::string& route, const Json& body) {
    return uiRequest("POST", route, dumpJSON(body));
  }
  // The JSON a call returned, after the execution lines the turn puts before it.
  std::string resultText(const std::string& callID) {
    const std::string text = toolResult(callID);
    const std::size_t at = text.find('{');
    // Without a brace the whole text comes back, so a failed call shows its message in the
    // assertion.
    return at == std::string::npos ? text : text.substr(at);
  }
  Json body(const http::WholeResponse& r) { return Json::parse(r.body, nullptr, false); }

  // A reveal as the page sends it, addressed with the Host given.
  http::WholeResponse reveal(const Json& card, const std::string& host,
                             const std::vector<std::pair<std::string, std::string>>& extra = {}) {
    if (cookie.empty()) signIn();
    http::ClientRequest req;
    req.method = "POST";
    // The connection still goes to the test agent; only the headers below pretend that the page
    // was opened under another name.
    req.url = url("/ui/api/secret-deliveries");
    req.headers.add("Cookie", "zkui=" + cookie);
    req.headers.add("Content-Type", "application/json");
    // Origin and Host are built from the same name, so they agree with each other. A refusal then
    // depends on which host it is, not on a mismatch between the two.
    req.headers.add("Origin", "http://" + host);
    req.headers.add("Host", host);
    for (const auto& [k, v] : extra) req.headers.add(k, v);
    req.body = dumpJSON(Json{{"id", card["id"]}, {"session_key", kSession}});
    return send(std::move(req));
  }

  // Every place a secret must never reach.
  void expectNowhere(const std::string& value, const std::vector<Json>& events) {
    // Only the events handed in are searched, so a caller that read the stream in two parts has to
    // join them first.
    for (const Json& e : events) EXPECT_THAT(e.dump(), Not(HasSubstr(value)));
    EXPECT_THAT(agent->log(), Not(HasSubstr(value)));
    EXPECT_THAT(sql("SELECT group_concat(content, '|') FROM conversations;"), Not(HasSubstr(value)));
    EXPECT_THAT(sql("SELECT group_concat(body, '|') FROM chat_message_queue;"), Not(HasSubstr(value)));
    EXPECT_THAT(uiRequest("GET", std::string("/ui/api/history?session=") + kSession).body, Not(HasSubstr(value)));
    // Nor the database's bytes, freed pages and journal included.
    for (const char* file : {"agent.db", "agent.db-wal"}) {
      // The write-ahead file exists only at times, for instance not after a full checkpoint and
      // close, so its absence is no failure.
      if (!std::filesystem::exists(dir.file(file))) continue;
      EXPECT_THAT(readTestFile(dir.file(file)), Not(HasSubstr(value))) << file;
    }
  }
};

// The fixed request_id is what makes two calls with this text one card. Answers name an option by
// id, while the queued message carries its label: "a" becomes "A".
const std::string kAsk = R"({"action":"ask","request_id":"r1","question":"Pick","options":[{"id":"a","label":"A"},{"id":"b","label":"B"}]})";

TEST_F(InputCardsTest, AQuestionAnsweredFromThePageBecomesOneSteerMessage) {
  // Both calls sit in one model answer and share a request_id, which tests that the second joins
  // the first card. The late answer keeps the turn running for the posts below.
  script({calls({{"q1", "request_user_input", kAsk}, {"q2", "request_user_input", kAsk}}),
          late(answer("asked")), answer("thanks"), answer("thanks")});
  Stream stream = open("ask me", kSession);
  const auto seen = readUntil(stream, "user_request");
  const auto cards = ofType(seen, "user_request");
  ASSERT_EQ(cards.size(), 1u);
  const Json card = cards[0]["user_request"];
  const std::string id = card.value("id", "");
  ASSERT_EQ(id.size(), 32u) << card.dump();
  EXPECT_EQ(card["status"], "pending");
  EXPECT_EQ(card["question"], "Pick");

  // A second model request means that both tool results have been handed back, so they can be read
  // now.
  ASSERT_TRUE(eventually([&] { return modelRequests().size() >= 2; }, 20s));
  EXPECT_EQ(Json::parse(resultText("q1"))["id"], id);
  EXPECT_EQ(Json::parse(resultText("q2"))["id"], id);
  // Two calls, one row: the duplicate made no card of its own.
  EXPECT_EQ(sql("SELECT count(*), status FROM user_input_requests;"), "1|pending\n");

  auto answered = post("/ui/api/user-requests", {{"id", id}, {"session_key", kSession}, {"action", "reply"}, {"option_id", "a"}});
  ASSERT_EQ(answered.status, 200) << answered.body;
  EXPECT_EQ(body(answered)["status"], "answered");
  EXPECT_EQ(answered.headers.get("Cache-Control"), "no-store");
  // The turn is still waiting for the model, so the answer waits for its next tool boundary.
  EXPECT_EQ(sql("SELECT id, mode, body FROM chat_message_queue;"),
            "user-request:" + id + "|steer|[Reply to user request " + id + "]\nPick\n\nA\n");

  // Sending the same choice again is accepted, so a retried click does no harm. A different choice
  // gets 409, and the right id under another session gets 404, as if the card did not exist.
  auto repeat = post("/ui/api/user-requests", {{"id", id}, {"session_key", kSession}, {"action", "reply"}, {"option_id", "a"}});
  EXPECT_EQ(repeat.status, 200) << repeat.body;
  auto other = post("/ui/api/user-requests", {{"id", id}, {"session_key", kSession}, {"action", "reply"}, {"option_id", "b"}});
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body, "{\"error\":\"this request has already been handled\"}\n");
  auto elsewhere = post("/ui/api/user-requests", {{"id", id}, {"session_key", "webui:other"}, {"action", "reply"}, {"option_id", "a"}});
  EXPECT_EQ(elsewhere.status, 404);
  EXPECT_EQ(body(elsewhere)["error"], "question not found in this conversation");
  // Still one message after four posts: neither the repeat nor the refusals queued another.
  EXPECT_EQ(sql("SELECT count(*) FROM chat_message_queue;"), "1\n");
  (void)drain(stream);
}

TEST_F(InputCardsTest, AStopOptionStopsTheConversationInsteadOfQueueing) {
  const std::string stopAsk =
      R"({"action":"ask","request_id":"s1","question":"Go on?","options":[{"id":"go","label":"Go"},{"id":"halt","label":"Stop now","effect":"stop"}]})";
  // A second question left waiting, to show that stopping withdraws cards other than the one
  // answered.
  const std::string other = R"({"action":"ask","request_id":"o1","question":"Colour?"})";
  // The six-second pause has to outlast the wait for both cards and the stop request, so that the
  // stop meets a running turn.
  script({calls({{"q1", "request_user_input", stopAsk}, {"q2", "request_user_input", other}}), late(answer("asked"), 6s),
          answer("late")});
  Stream stream = open("ask me", kSession);
  const auto cards = ofType(readUntil(stream, "user_request"), "user_request");
  ASSERT_FALSE(cards.empty());
  const std::string id = cards[0]["user_request"]["id"];
  // Reading stopped at the first card event, so the second row may not exist yet. Without this
  // wait, the stop could come before there is another card to cancel.
  ASSERT_TRUE(eventually([&] { return sql("SELECT count(*) FROM user_input_requests;") == "2\n"; }, 20s));

  auto stopped = post("/ui/api/user-requests", {{"id", id}, {"session_key", kSession}, {"action", "reply"}, {"option_id", "halt"}});
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(body(stopped)["status"], "stopped");
  // The choice is not queued as a steer message; it is kept as a user row in the conversation,
  // checked below.
  EXPECT_EQ(sql("SELECT count(*) FROM chat_message_queue;"), "0\n");
  // The queue of this conversation is also paused, with the reason recorded beside it.
  EXPECT_EQ(sql("SELECT paused, reason FROM chat_queue_state WHERE session_key='webui:cards';"), "1|stopped\n");
  EXPECT_EQ(sql("SELECT request_key, status FROM user_input_requests ORDER BY request_key;"),
            "o1|cancelled\ns1|stopped\n");
  EXPECT_THAT(sql("SELECT content FROM conversations WHERE role='user' ORDER BY id DESC LIMIT 1;"),
              HasSubstr("[Reply to user request " + id + "]\nGo on?\n\nStop now\nUser selected Stop. Work has been stopped."));
  // The running turn ends without waiting for the model's late answer.
  const auto rest = drain(stream);
  // A stopped turn may end with no done event at all, or with one that lacks the model's text.
  // Testing for emptiness first keeps lastDone from being called when there is none.
  EXPECT_TRUE(ofType(rest, "done").empty() || lastDone(rest).find("late") == std::string::npos);
}

TEST_F(InputCardsTest, ArchivingAConversationWithdrawsItsWaitingCards) {
  script({calls({{"q1", "request_user_input", kAsk}}), answer("asked")});
  (void)chat("ask me", kSession);
  // The turn is over and the card still waits, since a question does not hold its turn open. That
  // leaves a pending row for the archive to withdraw.
  ASSERT_EQ(sql("SELECT status FROM user_input_requests;"), "pending\n");
  auto archived = post("/ui/api/sessions", {{"action", "archive"}, {"key", kSession}});
  ASSERT_EQ(archived.status, 200) << archived.body;
  EXPECT_EQ(sql("SELECT status FROM user_input_requests;"), "cancelled\n");
}

TEST_F(InputCardsTest, ASecretCardSealsTheValueAndOnlyTheOutcomeReachesTheModel) {
  script({calls({{"v1", "vault_request", R"({"name":"deploy.token","title":"Deploy token","description":"push"})"}}),
          answer("saved it")});
  Stream stream = open("need a token", kSession);
  // Reading stops at the card because the tool call blocks there: the turn cannot go on until the
  // post below settles it.
  auto seen = readUntil(stream, "secret_request");
  const auto cards = ofType(seen, "secret_request");
  ASSERT_EQ(cards.size(), 1u);
  const Json card = cards[0]["secret"];
  EXPECT_EQ(card["status"], "pending");
  EXPECT_EQ(card["name"], "deploy.token");

  auto saved = post("/ui/api/secret-requests",
                    {{"id", card["id"]}, {"session_key", kSession}, {"action", "save"}, {"value", kSecret}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.body, "{\"status\":\"saved\"}\n");
  // Adds the events sent after the save to those read before it, so the search below covers the
  // whole turn.
  for (const Json& e : drain(stream)) seen.push_back(e);
  // The comparison is on the full text, so an extra field in what the model is told would fail
  // here.
  EXPECT_EQ(resultText("v1"), R"({"name":"deploy.token","status":"saved"})");
  EXPECT_EQ(sql("SELECT status FROM secret_requests;"), "saved\n");
  EXPECT_EQ(sql("SELECT name FROM vault_items;"), "deploy.token\n");
  expectNowhere(kSecret, seen);
  // expectNowhere does not look at what was sent to the model, so those requests are searched
  // separately.
  for (const auto& req : modelRequests()) EXPECT_THAT(req.body, Not(HasSubstr(kSecret)));
}

TEST_F(InputCardsTest, ARestartInterruptsAWaitingSecretCard) {
  script({calls({{"v1", "vault_request", R"({"name":"deploy.token","title":"Deploy token","description":"push"})"}}),
          answer("never")});
  // Declared outside the block because the card's id is needed after the restart, when the stream
  // that delivered it is gone.
  Json card;
  {
    Stream stream = open("need a token", kSession);
    const auto cards = ofType(readUntil(stream, "secret_request"), "secret_request");
    ASSERT_EQ(cards.size(), 1u);
    card = cards[0]["secret"];
    // Killed outright, as a crash or a power cut would: nothing runs on the way out.
    ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
    (void)agent->waitExit(10s);
    // The old process object goes before startAgent makes the next one on the same data.
    agent.reset();
  }
  startAgent();
  // Read before any request is sent, so it is the start itself that closes the waiting row.
  EXPECT_EQ(sql("SELECT status FROM secret_requests;"), "interrupted\n");
  // Drops the cookie obtained from the killed process, so the next post does not lean on it.
  cookie.clear();
  auto late = post("/ui/api/secret-requests",
                   {{"id", card["id"]}, {"session_key", kSession}, {"action", "save"}, {"value", kSecret}});
  EXPECT_EQ(late.status, 409);
  EXPECT_EQ(late.body, "{\"error\":\"This secret card is no longer waiting\"}\n");
  // The refused post carried the value, and still nothing was stored.
  EXPECT_EQ(sql("SELECT count(*) FROM vault_items;"), "0\n");
}

TEST_F(InputCardsTest, AOneTimeCardRevealsOnceAndOnlyOnThisComputer) {
  // Puts the secret in the Vault directly, so the turn below has something to deliver without
  // asking for it.
  ASSERT_EQ(post("/ui/api/vault", {{"action", "save"}, {"name", "deploy.token"}, {"value", kSecret}}).status, 200);
  script({calls({{"d1", "vault_deliver", R"({"name":"deploy.token","title":"Token"})"}}), answer("here it is")});
  Stream stream = open("give me the token", kSession);
  // The whole turn can be read first, because a reveal card does not block: it stays available
  // after the turn has ended.
  auto seen = drain(stream);
  const auto cards = ofType(seen, "secret_delivery");
  ASSERT_EQ(cards.size(), 1u);
  const Json card = cards[0]["delivery"];
  EXPECT_EQ(card["status"], "available");
  const Json result = Json::parse(resultText("d1"), nullptr, false);
  EXPECT_EQ(result["status"], "card_created");
  // The model gets the card's id and a status, and the same id links the tool result, the event
  // and the history entry.
  EXPECT_EQ(result["delivery_id"], card["id"]);
  const Json history = body(uiRequest("GET", std::string("/ui/api/history?session=") + kSession));
  ASSERT_EQ(history["secret_deliveries"].size(), 1u);
  EXPECT_EQ(history["secret_deliveries"][0]["id"], card["id"]);

  const std::string far = "Open the agent over HTTPS or on this computer's localhost to reveal a secret";
  const std::string local = "localhost:" + std::to_string(port);
  // Tried once as plain HTTP under another host name and once with a header claiming HTTPS; the
  // claim changes nothing. Both come before the good reveal, so they also show that a refused try
  // does not use up the card.
  for (const auto& extra : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"X-Forwarded-Proto", "https"}}}) {
    auto refused = reveal(card, "agent.lan", extra);
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(body(refused)["error"], far);
  }
  auto shown = reveal(card, local);
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.body, "{\"value\":\"tok-x9q\"}\n");
  EXPECT_EQ(shown.headers.get("Pragma"), "no-cache");
  EXPECT_EQ(shown.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(shown.headers.get("Cache-Control"), "no-store");
  // The same request a second time gets 410, so one successful reveal spends the card.
  auto again = reveal(card, local);
  EXPECT_EQ(again.status, 410);
  EXPECT_EQ(body(again)["error"], "This secret has already been revealed. Ask the agent for a new card.");
  // Runs after the reveal, so the log, the rows and the history reply are searched once the value
  // has really been sent out.
  expectNowhere(kSecret, seen);
}

}  // namespace
}  // namespace kelto::testing
