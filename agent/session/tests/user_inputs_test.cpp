// Input cards end to end below the turn: the tool's ask, status and cancel, and answers through
// the page's route into the queue, the conversation and the Vault.
#include "session/user_inputs.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/config.hpp"
#include "core/request_context.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "session/vault_store.hpp"
#include "support/recording_writer.hpp"

namespace kelto::testing {
namespace {

// Drives both ends of a card: tool() acts as the agent inside a session, and post() as the page
// answering. The hooks record what was published, stopped and touched in place of the real
// services.
class UserInputsTest : public OnEachDBBackend<SessionDBTest> {
 protected:
  void SetUp() override {
    OnEachDBBackend<SessionDBTest>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    Config c = *config();
    c.standalone = true;
    publishConfig(c);
    ensureVaultTable(*agentDB());
    ASSERT_TRUE(ensureUserInputTable(*agentDB()));
    exec("CREATE TABLE chat_message_queue (seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, "
         "session_key TEXT NOT NULL, body TEXT NOT NULL, mode TEXT NOT NULL DEFAULT 'next', "
         "state TEXT NOT NULL DEFAULT 'pending')");
    exec("CREATE TABLE chat_queue_state (session_key TEXT PRIMARY KEY, paused INTEGER NOT NULL DEFAULT 0, "
         "reason TEXT NOT NULL DEFAULT '')");
    // webui:s gets the first message, so its id is 1 and cards are placed after it. webui:empty is
    // left without messages for the refusal that needs such a conversation.
    exec("INSERT INTO conversations(session_key, role, content) VALUES('webui:s', 'user', 'hi'), "
         "('webui:other', 'user', 'hi')");
    // Hooks left empty are ones that these tests do without. With vaultToolAllowed unset, the
    // Vault test controls access through the permissions table.
    setUserInputHooks({.cardPublisher =
                           [this](const Context&) -> CardPublisher {
                             return [this](std::string_view, const CardJSON& card) { published.push_back(card); };
                           },
                       .publishLive = {},
                       .dispatchLock = {},
                       .stopSession = [this](const std::string& key) { stopped.push_back(key); },
                       .vaultToolAllowed = {},
                       .touchActivity = [this](const std::string& key) { touched.push_back(key); }});
  }
  void TearDown() override {
    // The hooks capture this, so they have to go before the fixture is destroyed, or a later call
    // would write into a dead object.
    setUserInputHooks({});
    OnEachDBBackend<SessionDBTest>::TearDown();
  }

  // The session travels in the context and not in the input, so the tool's JSON cannot choose the
  // conversation.
  Result<std::string> tool(const std::string& input, const std::string& session = "webui:s") {
    return executeUserInput(withSessionKeyValue(Context::background(), session), input);
  }
  // Returns the id the server made, which differs from the request_id given as key. The extra part
  // is raw JSON members and replaces the two default options as a whole.
  std::string ask(const std::string& key, const std::string& extra = R"("options":[{"id":"a","label":"A"},{"id":"b","label":"B"}])") {
    auto r = tool(R"({"action":"ask","request_id":")" + key + R"(","question":"Pick",)" + extra + "}");
    EXPECT_TRUE(r) << r.error().text();
    return r ? parseJSON(*r)->at("id").get<std::string>() : "";
  }
  // Posts an answer; the status and the parsed reply.
  std::pair<int, nlohmann::json> post(nlohmann::json body) {
    RecordingWriter w;
    // Sends the headers of a request from the page itself, so these tests reach the handler's own
    // checks.
    http::Request r = makeRequest("POST", "/ui/api/user-requests", body.dump(),
                                  {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}});
    uiHandleUserInputRequests(w, r);
    return {w.status(), nlohmann::json::parse(w.body())};
  }
  std::int64_t count(const std::string& sql) {
    // Starts at -1, which no expected count equals, so a query that failed cannot look like zero
    // rows.
    std::int64_t n = -1;
    EXPECT_TRUE(agentDB()->queryRow(Context::background(), sql, {}, n)) << sql;
    return n;
  }
  std::string text(const std::string& sql) {
    std::string s;
    EXPECT_TRUE(agentDB()->queryRow(Context::background(), sql, {}, s)) << sql;
    return s;
  }

  std::vector<CardJSON> published;
  std::vector<std::string> stopped;
  std::vector<std::string> touched;
};

TEST_P(UserInputsTest, AskIsIdempotentPerRequestIDAndPublishesOnce) {
  const std::string id = ask("r1");
  ASSERT_EQ(id.size(), 32u);
  // The same request_id returns the stored card with its first question, and the new wording is
  // dropped. The odd letter case shows that keys match regardless of it.
  auto again = tool(R"({"ACTION":"ask","Request_ID":"r1","question":"Something else"})");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(parseJSON(*again)->at("id"), id);
  EXPECT_EQ(parseJSON(*again)->at("question"), "Pick");
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_input_requests"), 1);
  // The repeated ask is answered from storage without showing the card a second time.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0]["status"], "pending");
  // Ties the card to the newest message of the conversation at the time of asking, here the one
  // with id 1.
  EXPECT_EQ(published[0]["after_message_id"], 1);
}

TEST_P(UserInputsTest, RefusedAsksStoreNothing) {
  const std::string opts = R"("options":[{"id":"a","label":"A"}])";
  struct Case {
    std::string input, session, error;
  };
  // Limits are tested one past the edge: 301 characters of question and 81 of option id. The
  // multi_select case has two options, but one of them stops, which leaves a single reply option
  // where two are needed.
  const std::vector<Case> cases = {
      {R"({"action":"ask","request_id":"q","question":")" + std::string(301, 'x') + "\"}", "webui:s",
       "provide a stable request_id (up to 80 bytes), question (1–300 characters), and optional description (up "
       "to 1000 characters)"},
      {R"({"action":"ask","request_id":"q","question":"Q","options":[{"id":")" + std::string(81, 'i') +
           R"(","label":"L"}]})",
       "webui:s", "options need unique IDs, short labels/descriptions and reply/stop effects"},
      {R"({"action":"ask","request_id":"q","question":"Q","options":[{"id":"a","label":"A"},{"id":"a","label":"B"}]})",
       "webui:s", "options need unique IDs, short labels/descriptions and reply/stop effects"},
      {R"({"action":"ask","request_id":"q","question":"Q","options":[{"id":"a","label":"A","effect":"later"}]})",
       "webui:s", "options need unique IDs, short labels/descriptions and reply/stop effects"},
      {R"({"action":"ask","request_id":"q","question":"Q","multi_select":true,"options":[{"id":"a","label":"A"},{"id":"s","label":"S","effect":"stop"}]})",
       "webui:s", "multi_select requires at least two reply options and cannot be used for secrets"},
      {R"({"action":"ask","request_id":"q","question":"Q","kind":"secret","name":"tok",)" + opts + "}", "webui:s",
       "secret requests require a valid Vault name and use built-in secure save/existing/skip controls"},
      {R"({"action":"ask","request_id":"q","question":"Q","scope":"project"})", "webui:s",
       "scope is only valid for secret requests"},
      {R"({"action":"ask","request_id":"q","question":"Q","allow_text":false})", "webui:s",
       "provide options or enable free text"},
      {R"({"action":"ask","request_id":"q","question":"Q","kind":"poll"})", "webui:s", "invalid request kind"},
      {R"({"action":"ask","request_id":"q","question":"Q"})", "webui:empty", "conversation has no messages"},
      {R"({"action":"vote"})", "webui:s", "action must be ask, status or cancel"},
      {R"({"action":"cancel","request_id":"nope"})", "webui:s", "pending request not found in this session"},
      {"[1]", "webui:s", "invalid request"},
  };
  for (const Case& c : cases) {
    auto r = tool(c.input, c.session);
    EXPECT_FALSE(r) << c.input;
    // error() is read only on a refusal, so a case that wrongly succeeds is reported above and the
    // loop goes on.
    if (!r) {
      EXPECT_EQ(r.error().text(), c.error) << c.input;
    }
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_input_requests"), 0);
  EXPECT_TRUE(published.empty());
}

TEST_P(UserInputsTest, TwelvePendingCardsAreTheLimitAndMultiByteQuestionsCountLetters) {
  EXPECT_EQ(pendingUserInputPrompt("webui:s"), "");  // none yet: the cards asked next must still show
  std::string letters;
  // 300 letters of two bytes each are 600 bytes, so the question limit counts characters.
  for (int i = 0; i < 300; ++i) letters += "é";
  auto wide = tool(R"({"action":"ask","request_id":"wide","question":")" + letters + "\"}");
  ASSERT_TRUE(wide) << wide.error().text();
  std::string first = parseJSON(*wide)->at("id");
  // Eleven more after the wide one make twelve waiting cards.
  for (int i = 1; i < 12; ++i) ask("k" + std::to_string(i));
  auto thirteenth = tool(R"({"action":"ask","request_id":"k13","question":"Q"})");
  ASSERT_FALSE(thirteenth);
  EXPECT_EQ(thirteenth.error().text(), "twelve questions are already waiting; cancel obsolete requests first");
  // Passes the card's id where a request_id is asked for, so cancel accepts either name of a card.
  ASSERT_TRUE(tool(R"({"action":"cancel","request_id":")" + first + "\"}"));
  // The refused ask left nothing behind under k13, so the same request_id works once a place is
  // free.
  EXPECT_TRUE(tool(R"({"action":"ask","request_id":"k13","question":"Q"})"));
  const std::string prompt = pendingUserInputPrompt("webui:s");
  EXPECT_NE(prompt.find("## Pending user input cards (server state)"), std::string::npos);
  EXPECT_NE(prompt.find(R"({"id":")"), std::string::npos);
  // The empty key is not a conversation without cards: it cancels those of webui:s too, as the two
  // checks after it show.
  cancelPendingUserInputs("");
  EXPECT_EQ(*tool(R"({"action":"status"})"), "[]");
  EXPECT_EQ(pendingUserInputPrompt("webui:s"), "");
}

TEST_P(UserInputsTest, OptionReplyQueuesOneSteerMessageAndRepeatsAreAcceptedOnce) {
  const std::string id = ask("r1");
  auto [st, body] = post({{"id", id}, {"session_key", "webui:s"}, {"action", "reply"}, {"option_id", "a"}});
  ASSERT_EQ(st, 200) << body.dump();
  EXPECT_EQ(body["status"], "answered");
  // The queue id is derived from the card's id, so one card maps to one message. Mode steer sets
  // it apart from the queue's default, next.
  EXPECT_EQ(text("SELECT id || '|' || mode || '|' || body FROM chat_message_queue"),
            "user-request:" + id + "|steer|[Reply to user request " + id + "]\nPick\n\nA");
  // A repeat of the same answer, such as a second click, is reported as success but queues nothing
  // more.
  EXPECT_EQ(post({{"id", id}, {"session_key", "webui:s"}, {"action", "reply"}, {"option_id", "a"}}).first, 200);
  auto other = post({{"id", id}, {"session_key", "webui:s"}, {"action", "reply"}, {"option_id", "b"}});
  EXPECT_EQ(other.first, 409);
  EXPECT_EQ(other.second["error"], "this request has already been handled");
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_queue"), 1);
  // Accepted answers count as the conversation's activity; the refused one does not.
  EXPECT_EQ(touched, (std::vector<std::string>{"webui:s", "webui:s"}));

  const std::string free = ask("free", R"("allow_text":true)");
  EXPECT_EQ(post({{"id", free}, {"session_key", "webui:s"}, {"action", "reply"}, {"text", " yes "}}).first, 200);
  // Answers are compared after trimming, so " yes " and "yes" are the same answer and the second
  // is a harmless repeat. A different text conflicts.
  EXPECT_EQ(post({{"id", free}, {"session_key", "webui:s"}, {"action", "reply"}, {"text", "yes"}}).first, 200);
  EXPECT_EQ(post({{"id", free}, {"session_key", "webui:s"}, {"action", "reply"}, {"text", "no"}}).first, 409);
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_queue"), 2);
}

TEST_P(UserInputsTest, RouteRefusals) {
  const std::string id = ask("r1");
  const std::string multi = ask("m", R"("multi_select":true,"options":[{"id":"a","label":"A"},{"id":"b","label":"B"}])");
  struct Case {
    nlohmann::json body;
    int status;
    std::string error;
  };
  // The status tells the kinds apart: 404 for a card seen from another conversation, 400 for a
  // malformed body, 409 for an answer that does not suit the card. An option_ids array is refused
  // outside a multi-select reply even when it is empty.
  const std::vector<Case> cases = {
      {{{"id", id}, {"session_key", "webui:other"}, {"action", "reply"}, {"option_id", "a"}}, 404,
       "question not found in this conversation"},
      {{{"id", id}, {"session_key", "webui:s"}, {"action", 7}}, 400, "invalid request"},
      {{{"id", id}, {"session_key", "webui:s"}, {"action", "skip"}, {"option_ids", nlohmann::json::array()}}, 409,
       "option_ids are only accepted for a multi-select reply; do not combine with option_id"},
      {{{"id", id}, {"session_key", "webui:s"}, {"action", "dismiss"}, {"text", "x"}}, 409,
       "dismiss does not accept an answer"},
      {{{"id", id}, {"session_key", "webui:s"}, {"action", "reply"}, {"value", "x"}}, 409,
       "secrets require a secret card"},
      {{{"id", id}, {"session_key", "webui:s"}, {"action", "reply"}, {"option_id", "z"}}, 409,
       "select one of the offered options"},
      {{{"id", multi}, {"session_key", "webui:s"}, {"action", "reply"}, {"option_id", "a"}}, 409,
       "submit checkbox selections together using option_ids"},
      {{{"id", multi}, {"session_key", "webui:s"}, {"action", "reply"}, {"option_ids", {"a", "a"}}}, 409,
       "select each option only once"},
  };
  for (const Case& c : cases) {
    auto [st, body] = post(c.body);
    EXPECT_EQ(st, c.status) << c.body.dump();
    EXPECT_EQ(body["error"], c.error) << c.body.dump();
  }
  RecordingWriter w;
  // A body over the size limit is refused with the same status as a malformed one.
  http::Request big = makeRequest("POST", "/ui/api/user-requests", std::string(400001, ' '),
                                  {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}});
  uiHandleUserInputRequests(w, big);
  EXPECT_EQ(w.status(), 400);
  // Both cards are still waiting, so a refused answer does not use up the card and the user can
  // try again.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_input_requests WHERE status='pending'"), 2);
}

TEST_P(UserInputsTest, MultiSelectAnswersInOptionOrder) {
  const std::string id = ask("m", R"("multi_select":true,"options":[{"id":"a","label":"A"},{"id":"b","label":"B"},{"id":"c","label":"C"}])");
  // Sends b before a. The answer and the stored selection follow the order of the options, so the
  // order of ticking has no effect, and the unticked c is missing.
  auto [st, body] = post({{"id", id}, {"session_key", "webui:s"}, {"action", "reply"}, {"option_ids", {"b", "a"}}});
  ASSERT_EQ(st, 200) << body.dump();
  EXPECT_EQ(body["request"]["answer"], "• A\n• B");
  EXPECT_EQ(body["request"]["selected_option_ids"], nlohmann::json({"a", "b"}));
  // Reads the card back from storage to show that the selection was saved and not merely echoed in
  // the reply.
  auto listed = getUserInputRequest("webui:s", id);
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->selectedOptions, (std::vector<std::string>{"a", "b"}));
}

TEST_P(UserInputsTest, StopOptionPausesTheQueueCancelsOtherCardsAndStopsTheWork) {
  const std::string id = ask("s", R"("options":[{"id":"go","label":"Go"},{"id":"halt","label":"Halt","effect":"stop"}])");
  const std::string other = ask("o");
  auto [st, body] = post({{"id", id}, {"session_key", "webui:s"}, {"action", "reply"}, {"option_id", "halt"}});
  ASSERT_EQ(st, 200) << body.dump();
  EXPECT_EQ(body["status"], "stopped");
  // A stop leaves no message in the queue, since that would start new work. The answer goes
  // straight into the conversation instead, as checked below.
  EXPECT_EQ(count("SELECT COUNT(*) FROM chat_message_queue"), 0);
  // Joins the flag 1 and the reason "stopped" into one text.
  EXPECT_EQ(text("SELECT paused || reason FROM chat_queue_state WHERE session_key='webui:s'"), "1stopped");
  EXPECT_EQ(text("SELECT content FROM conversations WHERE session_key='webui:s' ORDER BY id DESC LIMIT 1"),
            "[Reply to user request " + id + "]\nPick\n\nHalt\nUser selected Stop. Work has been stopped.");
  // The other open question belongs to work that has ended, so it is withdrawn together with it.
  EXPECT_EQ(text("SELECT status FROM user_input_requests WHERE id='" + other + "'"), "cancelled");
  EXPECT_EQ(stopped, std::vector<std::string>{"webui:s"});
}

TEST_P(UserInputsTest, FullQueueRefusesTheAnswerAndKeepsTheCardPending) {
  const std::string id = ask("r1");
  // These rows take the default state, pending, and so fill the queue to its limit of 50.
  for (int i = 0; i < 50; ++i)
    exec("INSERT INTO chat_message_queue(id, session_key, body) VALUES(?, 'webui:s', 'x')",
         dbArgs("q" + std::to_string(i)));
  auto [st, body] = post({{"id", id}, {"session_key", "webui:s"}, {"action", "reply"}, {"option_id", "a"}});
  EXPECT_EQ(st, 409);
  EXPECT_EQ(body["error"], "the message queue is full; remove a waiting message and retry");
  // The card is not marked as answered when its message cannot be queued. Otherwise the answer
  // would be lost and a retry refused.
  EXPECT_EQ(text("SELECT status FROM user_input_requests WHERE id='" + id + "'"), "pending");
}

TEST_P(UserInputsTest, SecretCardSavesIntoTheVaultAndTheMessageNamesOnlyTheItem) {
  const std::string id = ask("sec", R"("kind":"secret","name":"deploy.token","allow_text":true)");
  // The ask allowed free text, but a secret card turns it off, so a secret cannot be typed where
  // it would become part of a message.
  ASSERT_EQ(published.at(0)["allow_text"], false);
  // One byte over the limit. The refusal leaves the card open, and the next post can still save to
  // it.
  auto tooBig = post({{"id", id}, {"session_key", "webui:s"}, {"action", "save"}, {"value", std::string(65001, 'v')}});
  EXPECT_EQ(tooBig.first, 409);
  EXPECT_EQ(tooBig.second["error"], "enter a secret up to 65,000 bytes");
  auto [st, body] = post({{"id", id}, {"session_key", "webui:s"}, {"action", "save"}, {"value", "tok-x9q"}});
  ASSERT_EQ(st, 200) << body.dump();
  EXPECT_EQ(body["status"], "saved");
  EXPECT_EQ(body["request"]["exists"], true);
  auto value = vaultGetLocal("deploy.token");
  // Two layers: the outer result says whether the read worked, the inner one whether the item
  // exists. Both must hold before the double dereference below.
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, "tok-x9q");
  const std::string queued = text("SELECT body FROM chat_message_queue");
  EXPECT_EQ(queued, "[Reply to user request " + id +
                        "]\nSecret request: Pick\nVault name: deploy.token\nStatus: saved. No secret value is "
                        "included in this message.");
  // The value belongs in the Vault alone, so the card's own row is searched as well as the queued
  // message.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_input_requests WHERE spec LIKE '%tok-x9q%' OR answer LIKE "
                  "'%tok-x9q%' OR decision LIKE '%tok-x9q%'"),
            0);
}

TEST_P(UserInputsTest, AVaultToolDeniedToTheAgentRefusesSecretCardsAndTheirAnswers) {
  // Asked while the tool is still allowed, so that a waiting card exists when access is withdrawn.
  const std::string id = ask("sec", R"("kind":"secret","name":"deploy.token")");
  exec("UPDATE permissions SET allowed=0 WHERE tool_name='vault_request'");
  // The update changes nothing if the tool has no row yet. In that case a denying row is inserted,
  // so the tool ends up denied either way.
  if (count("SELECT COUNT(*) FROM permissions WHERE tool_name='vault_request'") == 0)
    exec("INSERT INTO permissions(tool_name, allowed, updated_at) VALUES('vault_request', 0, '2026-01-01')");
  auto asked = tool(R"({"action":"ask","request_id":"sec2","question":"Pick","kind":"secret","name":"other.token"})");
  ASSERT_FALSE(asked);
  EXPECT_EQ(asked.error().text(), "vault_request is disabled for this conversation");
  auto [st, body] = post({{"id", id}, {"session_key", "webui:s"}, {"action", "save"}, {"value", "tok-x9q"}});
  // Permission is checked again when the answer arrives, not only at the ask, and 403 sets it
  // apart from an unsuitable answer.
  EXPECT_EQ(st, 403);
  EXPECT_EQ(body["error"], "vault_request is disabled for this conversation");
  EXPECT_EQ(text("SELECT status FROM user_input_requests WHERE id='" + id + "'"), "pending");
  // Skipping needs no Vault access.
  EXPECT_EQ(post({{"id", id}, {"session_key", "webui:s"}, {"action", "skip"}}).first, 200);
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(UserInputsTest);

}  // namespace
}  // namespace kelto::testing
