// The team-chat bot of the real agent against the fake Parlowick server and a fake model: joining
// over REST and the WebSocket, a turn answered in its live post, the posts it drops, reconnecting
// with back-off, the queue card of a busy channel, the action route, and no secret in the log.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channel_turns.hpp"
#include "chat_agent.hpp"
#include "fakes/parlowick_dialect.hpp"
#include "support/eventually.hpp"
#include "support/fake_programs.hpp"
#include "support/shell_output.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;
namespace pw = parlowick;

// Connects the real agent to a fake chat server and a fake model, pushes posts down the WebSocket
// and watches what the bot creates and edits there. The chat fake must exist before the agent
// starts, since the configuration holds its URL. A bot answer is a placeholder post that is later
// patched, so the helpers distinguish posts as created from their current text. As the agent works
// in the background, the tests wait on log lines, request counts or post texts before they go on.
// Derived fixtures swap in a coding CLI or longer secrets.
class ParlowickBotTest : public ChatAgentTest {
 protected:
  // The two tokens are virtual because SetUp(), baseConfig() and hmac() read them; overriding one
  // changes the fake, the agent and the expected signatures together.
  virtual std::string botToken() const { return "B1"; }
  virtual std::string gatewayToken() const { return "g"; }

  void SetUp() override {
    auto made = pw::FakeParlowick::create({.token = botToken()});
    ASSERT_TRUE(made) << made.error().text();
    chat = std::move(*made);
    chat->addChannel("c1", "O", "town-square");
    chat->addChannel("c2", "P", "ops");
    ChatAgentTest::SetUp();
  }
  // The agent goes before the server it is connected to, so it does not spend the teardown
  // reconnecting.
  void TearDown() override {
    agent.reset();
    chat.reset();
  }
  // The chat URL is given with a trailing slash while the tests expect paths such as
  // /api/v4/users/me, so joining must not double the slash. public_url has no scheme, and the card
  // buttons are expected to carry https.
  Json baseConfig() const override {
    return {{"manager_token", "T"},
            {"provider", "anthropic"},
            {"anthropic_key", "test-key"},
            {"anthropic_model", "claude-test"},
            {"max_tokens", 8000},
            {"parlowick_url", chat->baseURL() + "/"},
            {"parlowick_bot_token", botToken()},
            {"parlowick_allowed_users", "u1"},
            {"agent_id", 7},
            {"gateway_token", gatewayToken()},
            {"public_url", "manager.test"},
            {"workspace_dir", dir.file("ws")}};
  }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"KELTO_ANTHROPIC_BASE_URL", fake->baseURL()}};
  }

  // Posts reach the bot over the WebSocket, so tests wait for this before pushing any.
  bool ready() const { return agent->waitForLog("[parlowick] websocket hello received", 30s); }
  void post(std::string_view id, std::string_view user, std::string_view channel, std::string_view text,
            std::string_view type = "") {
    chat->pushPosted(pw::FakeParlowick::postJSON(id, user, channel, text, "", type));
  }
  std::vector<Json> modelRequests() {
    std::vector<Json> out;
    for (const RecordedRequest& r : fake->requests("POST", anthropic::kMessagesPath)) out.push_back(r.json());
    return out;
  }
  // The posts the bot created, without the fields the fake adds.
  std::vector<Json> created() {
    // A copy without id and user_id lets tests compare whole objects, which also shows that a
    // field such as root_id is absent.
    std::vector<Json> out = chat->created();
    for (Json& p : out) {
      p.erase("id");
      p.erase("user_id");
    }
    return out;
  }
  // The current text of the n-th created post, once it reads `want` (or the last text seen).
  std::string settled(size_t n, const std::string& want) {
    std::string seen;
    eventually(
        [&] {
          // The list of created posts supplies the id, and looking that up gives the text after
          // any patches. Until the n-th post exists the poll simply continues.
          auto all = chat->created();
          if (all.size() <= n) return false;
          seen = chat->post(all[n]["id"]).value("message", "");
          return seen == want;
        },
        20s, 10ms);
    // After a timeout the caller gets the last text seen, so the failure message shows where the
    // post got stuck.
    return seen;
  }
  http::WholeResponse action(const std::string& body, const std::string& method = "POST",
                             const std::string& bearer = "T") {
    http::ClientRequest req;
    req.method = method;
    req.url = url("/parlowick-action");
    // "T" is the manager_token of the configuration; an empty bearer leaves the header out, which
    // is a different case from a wrong one.
    if (!bearer.empty()) req.headers.add("Authorization", "Bearer " + bearer);
    req.body = body;
    req.options.noProxy = true;
    req.options.timeout = 20s;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    // A failed transfer is recorded as a test failure and returns an empty response, so callers
    // can use the result without a check.
    return r ? *r : http::WholeResponse{};
  }
  size_t logCount(std::string_view text) const {
    const std::string log = agent->log();
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  // openssl's HMAC-SHA256 of text under the gateway token, in hex.
  std::string hmac(const std::string& text) const {
    // printf adds no newline, which would change the digest, and sed drops the label openssl
    // prints before the hex digits. Text and token stand in single quotes, so neither may contain
    // one.
    auto run = runShell(fmt::format("printf '%s' '{}' | openssl dgst -sha256 -hmac '{}' | sed 's/.*= //'", text,
                                    gatewayToken()));
    EXPECT_TRUE(run.ok) << run.output;
    return std::string(trimSpace(run.output));
  }

  std::unique_ptr<pw::FakeParlowick> chat;
};

TEST_F(ParlowickBotTest, JoinsWithTheBotTokenAndAnswersInTheLivePost) {
  ASSERT_TRUE(agent->waitForLog("[parlowick] bot @kelto (id=u-bot) ready", 30s)) << agent->log();
  ASSERT_TRUE(ready()) << agent->log();
  for (const char* path : {"/api/v4/users/me", "/api/v4/users/me/teams"}) {
    auto calls = chat->server().requests("GET", path);
    ASSERT_EQ(calls.size(), 1u) << path;
    EXPECT_EQ(calls[0].header("Authorization"), "Bearer B1");
  }
  // One frame means one connection so far; the token is sent in this first message as well as in
  // the REST headers.
  ASSERT_EQ(chat->firstFrames().size(), 1u);
  EXPECT_EQ(Json::parse(chat->firstFrames()[0]),
            (Json{{"action", "authentication_challenge"}, {"data", {{"token", "B1"}}}, {"seq", 1}}));

  fake->route("POST", std::string(anthropic::kMessagesPath), {said("Noon")});
  post("p1", "u1", "c1", "what time is it?");
  EXPECT_EQ(settled(0, "Noon"), "Noon") << agent->log();
  // The list of created posts keeps the original text, so this shows the placeholder even though
  // the post now reads "Noon".
  EXPECT_EQ(created()[0], (Json{{"channel_id", "c1"}, {"message", "💭 _Thinking..._"}, {"root_id", "p1"}}));
  const auto patches = chat->patches();
  // A single patch: the short answer replaces the placeholder in one edit.
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0], std::make_pair(chat->created()[0]["id"].get<std::string>(), Json{{"message", "Noon"}}));
  ASSERT_FALSE(chat->typing().empty());
  EXPECT_EQ(chat->typing()[0], (Json{{"channel_id", "c1"}, {"parent_id", "p1"}}));
  EXPECT_EQ(lastUserText(modelRequests().at(0)), "what time is it?");
  EXPECT_EQ(sql("SELECT role, content FROM conversations WHERE session_key = 'parlowick:c1' ORDER BY id"),
            "user|what time is it?\nassistant|Noon\n");

  // The bot's own post, a system post and a stranger's post run nothing; a private channel's
  // answer stays at its top level.
  post("p2", "u-bot", "c1", "I said noon");
  post("p3", "u1", "c1", "u9 joined", "system_join_channel");
  post("p4", "u9", "c1", "let me in");
  fake->route("POST", std::string(anthropic::kMessagesPath), {said("Private noon")});
  // This post comes after the three that must be dropped, so its answer also serves as the sign
  // that they have been passed over.
  post("p5", "u1", "c2", "and here?");
  EXPECT_EQ(settled(1, "Private noon"), "Private noon") << agent->log();
  // The comparison is exact, so no root_id was sent, unlike the reply in c1 above.
  EXPECT_EQ(created()[1], (Json{{"channel_id", "c2"}, {"message", "💭 _Thinking..._"}}));
  // All five were taken in; the dropped ones ran no turn.
  ASSERT_TRUE(eventually([&] { return logCount("[parlowick] posted event arrived") == 5; }, 5s)) << agent->log();
  // Two requests for five posts: p1 and p5.
  EXPECT_EQ(modelRequests().size(), 2u);
  EXPECT_EQ(chat->created().size(), 2u);
}

TEST_F(ParlowickBotTest, ReconnectsWithBackOffAfterTheSocketEnds) {
  ASSERT_TRUE(ready()) << agent->log();
  // The next upgrade fails, so the second wait doubles.
  chat->server().intercept("GET", std::string(pw::kWebSocketPath),
                           [](const RecordedRequest&, const Responder&) { return pw::errorAnswer(503, "down"); });
  // Ends the live socket, which gives a read error and a wait of 1 s; the retry then meets the
  // 503, a dial error, and the wait becomes 2 s. The failing handler has to be in place before
  // this line, as the first retry follows quickly.
  chat->closeSessions();
  ASSERT_TRUE(agent->waitForLog("[parlowick] websocket disconnected: ws read: ", 10s)) << agent->log();
  EXPECT_TRUE(agent->waitForLog("— retry in 1s", 1s)) << agent->log();
  ASSERT_TRUE(agent->waitForLog("[parlowick] websocket disconnected: ws dial: ", 10s)) << agent->log();
  EXPECT_TRUE(agent->waitForLog("— retry in 2s", 1s)) << agent->log();
  // Passing requests on to the normal handler ends the outage, so the next attempt succeeds.
  chat->server().intercept("GET", std::string(pw::kWebSocketPath),
                           [](const RecordedRequest& r, const Responder& next) { return next(r); });
  // The count includes the session that was closed, so 2 means one successful reconnect.
  EXPECT_TRUE(chat->waitSessions(2, 10s)) << agent->log();
}

TEST_F(ParlowickBotTest, PostsDuringATurnWaitOnACardAndRunAsOneTurn) {
  ASSERT_TRUE(ready()) << agent->log();
  ScriptedResponse slow = said("First answer");
  // Holding back the first answer for 2 s keeps the turn running while the next posts arrive; they
  // are expected to queue within that time.
  slow.headDelay = 2s;
  fake->route("POST", std::string(anthropic::kMessagesPath), {slow, said("All three done")});
  post("p1", "u1", "c1", "start");
  // Once the model has been asked, the turn is under way, so p2 has to queue and cannot start a
  // turn itself.
  ASSERT_TRUE(fake->waitForRequests("POST", anthropic::kMessagesPath, 1, 20s));
  // Each post runs in a task of its own: one at a time, so that they queue in this order.
  auto queued = [&](int n) {
    return eventually(
        [&] {
          for (const Json& p : chat->created()) {
            // Cards are recognised by their props; the placeholder posts of answers have none.
            if (!p.contains("props")) continue;
            Json card = chat->post(p["id"]);
            const Json& attachments = card["props"]["attachments"];
            // The space after the number matters: the prefix for 1 does not match a card that
            // counts 10.
            if (!attachments.empty() && attachments[0].value("text", "").starts_with(fmt::format("🕒 **{} ", n)))
              return true;
          }
          return false;
        },
        10s);
  };
  post("p2", "u1", "c1", "one");
  ASSERT_TRUE(queued(1)) << agent->log();
  post("p3", "u1", "c1", "two");
  ASSERT_TRUE(queued(2)) << agent->log();
  post("p4", "u1", "c1", "three");

  ASSERT_TRUE(fake->waitForRequests("POST", anthropic::kMessagesPath, 2, 20s)) << agent->log();
  // The second model request is one turn for the three waiting posts, numbered in the order in
  // which they queued.
  EXPECT_THAT(lastUserText(modelRequests().at(1)), StartsWith("[3 queued messages follow]\n\n--- Message 1 ("));

  // One card, posted at the channel's top level and edited as messages arrived.
  std::vector<Json> cards;
  for (const Json& p : chat->created())
    if (p.contains("props")) cards.push_back(p);
  // Later arrivals edited the existing card, so a single created post has props.
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0].count("root_id"), 0u);
  EXPECT_EQ(cards[0]["message"], "");
  const std::string cardID = cards[0]["id"];
  // Looks for the last edit that still lists messages. The edit that empties the card has no
  // attachments and must be passed over, or there would be no buttons to check.
  Json lastCard;
  for (const auto& [id, body] : chat->patches())
    if (id == cardID && body.contains("props") && !body["props"]["attachments"].empty()) lastCard = body;
  // If no edit listed messages, the card as first posted is examined.
  if (lastCard.is_null()) lastCard = cards[0];
  const Json& attachment = lastCard["props"]["attachments"][0];
  EXPECT_THAT(attachment.value("text", ""),
              StartsWith("🕒 **3 queued messages** — will be processed after the current answer\n"));
  const Json& buttons = attachment["actions"];
  // One delete button for each of the three messages, plus one that clears the queue.
  ASSERT_EQ(buttons.size(), 4u) << buttons;
  for (int i = 0; i < 3; ++i) {
    const Json& b = buttons[i];
    // The bot chooses the item ids, so the test reads each from the button and then checks that
    // the button's id and signature agree with it.
    const std::string item = b["integration"]["context"]["item_id"];
    EXPECT_EQ(b["id"], "del" + item);
    EXPECT_EQ(b["name"], fmt::format("🗑 {}", i + 1));
    EXPECT_EQ(b["style"], "danger");
    EXPECT_EQ(b["integration"]["url"], "https://manager.test/api/parlowick/action");
    // The signed text joins agent, channel, two empty fields, action and item with bars, so for
    // item x it is 7|c1|||queue_del|x. Its HMAC is worked out by openssl, independently of the
    // agent's own code.
    EXPECT_EQ(b["integration"]["context"],
              (Json{{"agent_id", 7},
                    {"channel_id", "c1"},
                    {"action", "queue_del"},
                    {"item_id", item},
                    {"sig", hmac("7|c1|||queue_del|" + item)}}));
  }
  EXPECT_EQ(buttons[3]["id"], "clearall");
  EXPECT_EQ(buttons[3].count("style"), 0u);
  // With no item to name, the context omits item_id, yet the signed text keeps the final bar with
  // nothing after it.
  EXPECT_EQ(buttons[3]["integration"]["context"],
            (Json{{"agent_id", 7}, {"channel_id", "c1"}, {"action", "queue_clear"}, {"sig", hmac("7|c1|||queue_clear|")}}));

  // The drain turned the card into the empty notice.
  const Json emptied = {{"message", "✅ Queue is empty."}, {"props", {{"attachments", Json::array()}}}};
  EXPECT_TRUE(eventually(
      [&] {
        for (const auto& [id, body] : chat->patches())
          if (id == cardID && body == emptied) return true;
        return false;
      },
      10s))
      << agent->log();
  // The merged turn answers under the root of the last waiting message.
  EXPECT_TRUE(eventually(
      [&] {
        // created() gives the original texts, so the placeholder is still found after the answer
        // has replaced it.
        for (const Json& p : created())
          if (p.value("message", "") == "💭 _Thinking..._" && p.value("root_id", "") == "p4") return true;
        return false;
      },
      10s));
}

TEST_F(ParlowickBotTest, ActionRouteTakesQueueButtonsAndAnswersAndRefusesBadCalls) {
  ASSERT_TRUE(ready()) << agent->log();
  // Nothing is waiting in c1, and clearing its queue is still answered with ok.
  auto ok = action(R"({"method":"parlowick-queue","channel_id":"c1","action":"queue_clear"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(Json::parse(ok.body), (Json{{"status", "ok"}}));

  auto get = action("", "GET");
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(Json::parse(get.body), (Json{{"error", "POST only"}}));
  // The token is right here, so the 400 is about the body; the two calls after it have a missing
  // and a wrong token and get 401.
  auto broken = action("{");
  EXPECT_EQ(broken.status, 400);
  EXPECT_THAT(Json::parse(broken.body).value("error", ""), StartsWith("invalid json: "));
  EXPECT_EQ(action("{}", "POST", "").status, 401);
  EXPECT_EQ(action("{}", "POST", "wrong").status, 401);

  fake->route("POST", std::string(anthropic::kMessagesPath), {said("Going ahead")});
  // Without a method the call is taken as an answer to the bot: its text goes to the model as a
  // user message, and the reply goes under root_id p1.
  EXPECT_EQ(action(R"({"channel_id":"c1","root_id":"p1","text":"Yes"})").status, 200);
  ASSERT_TRUE(fake->waitForRequests("POST", anthropic::kMessagesPath, 1, 20s)) << agent->log();
  EXPECT_EQ(lastUserText(modelRequests().at(0)), "Yes");
  EXPECT_EQ(settled(0, "Going ahead"), "Going ahead");
  EXPECT_EQ(created()[0].value("root_id", ""), "p1");
}

// A claude-code agent with a manager address, two members and one administrator.
class ParlowickCodingCLITest : public ParlowickBotTest {
 protected:
  void SetUp() override {
    // The scenario file has to exist before a turn can launch the fake CLI.
    scenario(Json::array({Json{{"text", "Hello from the CLI"}}}));
    ParlowickBotTest::SetUp();
  }
  Json baseConfig() const override {
    Json c = ParlowickBotTest::baseConfig();
    c["agent_type"] = "claude-code";
    c["parlowick_allowed_users"] = "u1,u2";
    c["parlowick_admin_users"] = "u1";
    // The fake model server also stands in for the manager, so the callback URLs of the slash
    // commands are built on its address.
    c["manager_host"] = fake->baseURL();
    return c;
  }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = ParlowickBotTest::extraEnv();
    // Points the agent at the fake CLI program and tells that program where to write its log and
    // read its scenario.
    env.insert(env.end(), {{"CLAUDE_CLI_PATH", fakeProgramDir() + "/claude"},
                           {"FAKE_LOG", dir.file("fake.log")},
                           {"FAKE_SCENARIO", dir.file("scenario.json")}});
    return env;
  }
  // Can be called again in the middle of a test to change what later CLI runs do.
  void scenario(const Json& s) { writeTestFile(dir.file("scenario.json"), dumpJSON(s)); }
  // The --session-id value of each CLI run so far.
  std::vector<std::string> sessionIDs() {
    std::vector<std::string> ids;
    auto text = readFile(dir.file("fake.log"));
    // The log file does not exist until the CLI has run; that counts as no runs.
    if (!text) return ids;
    for (const std::string& line : split(*text, "\n")) {
      if (line.empty() || !line.starts_with("{\"argv\"")) continue;
      const Json args = Json::parse(line)["argv"];
      // The value after --resume is collected too, so a resumed session would repeat its id in the
      // list. Stopping one short of the end keeps args[i + 1] in range.
      for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--session-id" || args[i] == "--resume") ids.push_back(args[i + 1]);
    }
    return ids;
  }
  http::WholeResponse command(const std::string& form, const std::string& managerToken = "g") {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url("/parlowick/command");
    // The default "g" is the gateway token; an empty value omits the header, to test a call that
    // did not come through the manager.
    if (!managerToken.empty()) req.headers.add("X-Manager-Token", managerToken);
    req.headers.add("Content-Type", "application/x-www-form-urlencoded");
    req.body = form;
    return send(std::move(req));
  }
  // Whether a post the bot made now reads text.
  bool anyPostReads(const std::string& text) {
    // Looks up each post's current text, so an answer that arrived as an edit of the placeholder
    // is found too.
    for (const Json& p : chat->created())
      if (chat->post(p["id"]).value("message", "").find(text) != std::string::npos) return true;
    return false;
  }
};

TEST_F(ParlowickCodingCLITest, EachThreadKeepsItsOwnCLISessionAndAStopCancels) {
  ASSERT_TRUE(ready()) << agent->log();
  post("p1", "u1", "c1", "first thread");
  ASSERT_TRUE(eventually([&] { return anyPostReads("Hello from the CLI"); }, 20s)) << agent->log();
  // Both posts are at the top level of the same channel, so each one starts a thread.
  post("p2", "u2", "c1", "second thread");
  ASSERT_TRUE(eventually([&] { return sessionIDs().size() == 2; }, 20s)) << agent->log();
  // Waits until both answers are stored, so that neither turn is still running when the scenario
  // changes. The two threads share the channel's session_key in the database although their CLI
  // sessions differ.
  ASSERT_TRUE(eventually(
      [&] {
        return sql("SELECT count(*) FROM conversations WHERE session_key = 'parlowick:c1' AND role = "
                   "'assistant'") == "2\n";
      },
      20s))
      << agent->log();
  const auto ids = sessionIDs();
  EXPECT_NE(ids[0], ids[1]) << "one CLI session per thread";
  // The answers came from the CLI; the model API was not called.
  EXPECT_TRUE(fake->requests("POST", anthropic::kMessagesPath).empty());

  // Written before p3, so that its run hangs for 60 s and is still there to be stopped.
  scenario(Json::array({Json{{"sleep", 60}}}));
  post("p3", "u1", "c1", "take your time");
  // The stop is sent after the CLI has started; earlier there would be no run to cancel.
  ASSERT_TRUE(eventually([&] { return sessionIDs().size() == 3; }, 20s)) << agent->log();
  // u2 is not an administrator and stops a turn begun by u1. Two texts are expected: the cancelled
  // mark and the confirmation.
  post("p4", "u2", "c1", "/qv-stop");
  EXPECT_TRUE(eventually([&] { return anyPostReads("⏹️ cancelled"); }, 20s)) << agent->log();
  EXPECT_TRUE(eventually([&] { return anyPostReads("⛔ Stopped current turn."); }, 20s)) << agent->log();
}

TEST_F(ParlowickCodingCLITest, CommandsAreRegisteredAndRelayedCallbacksAnswered) {
  ASSERT_TRUE(ready()) << agent->log();
  // Waits for the final tally, so the request list below is complete; each of the 31 commands was
  // registered by one request.
  ASSERT_TRUE(agent->waitForLog(
      "[parlowick-slash] registration done: 31 created, 0 updated, 0 deleted, 0 failed (team=t1)", 30s))
      << agent->log();
  const auto registered = chat->server().requests("POST", "/api/v4/commands");
  ASSERT_EQ(registered.size(), 31u);
  for (const RecordedRequest& r : registered) {
    const Json body = r.json();
    EXPECT_EQ(body["method"], "P");
    EXPECT_EQ(body["auto_complete"], true);
    // The callback goes to the manager's address with the agent's id, 7, as the last path segment.
    EXPECT_EQ(body["url"], fake->baseURL() + "/api/parlowick/cmd/7");
  }

  // The command token is right, but without the manager token the call is refused before anything
  // else.
  EXPECT_EQ(command("command=/qv-help&token=tok-qv-help", "").status, 403);
  EXPECT_EQ(trimSpace(command("command=/qv-help&token=tok-qv-help", "").body), "forbidden");
  // Here the manager token is right and the command's own token is wrong; the separate text tells
  // the two refusals apart.
  auto wrong = command("command=/qv-help&token=nope&channel_id=c1&user_id=u1");
  EXPECT_EQ(wrong.status, 403);
  EXPECT_EQ(trimSpace(wrong.body), "bad token");
  // An unregistered command gets 200 with an explanation in the reply text, not an error status.
  auto unknown = command("command=/qv-nope&token=x&channel_id=c1&user_id=u1");
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(Json::parse(unknown.body)["text"], "Command `/qv-nope` isn't registered with this bot.");

  // The command name is matched without regard to case. The direct reply has an empty text, and
  // the help itself arrives as a post of the bot.
  auto help = command("command=/QV-HELP&token=tok-qv-help&channel_id=c1&user_id=u1");
  EXPECT_EQ(help.status, 200);
  EXPECT_EQ(help.body, R"({"response_type":"ephemeral","text":""})");
  EXPECT_TRUE(eventually([&] { return anyPostReads("🛠 Kelto bot commands"); }, 20s)) << agent->log();

  // A member is refused the administrators' commands, whichever way they come.
  auto verbose = command("command=/verbose&token=tok-verbose&text=TRUE&channel_id=c1&user_id=u2");
  EXPECT_EQ(verbose.status, 200);
  EXPECT_TRUE(eventually([&] { return anyPostReads("🔍 Verbose display **on** — "); }, 20s)) << agent->log();
  post("p5", "u2", "c1", "/qv-restart");
  EXPECT_TRUE(eventually([&] { return anyPostReads("⛔ /qv-restart is admin-only."); }, 20s)) << agent->log();
  // /qv-model has a refusal text of its own, different from the general one for /qv-restart.
  post("p6", "u2", "c1", "/qv-model claude-opus-4-7");
  EXPECT_TRUE(eventually([&] { return anyPostReads("⛔ Only admins can switch the model."); }, 20s))
      << agent->log();

  http::ClientRequest req;
  req.url = url("/debug/parlowick");
  req.headers.add("Authorization", "Bearer T");
  auto debug = send(std::move(req));
  ASSERT_EQ(debug.status, 200) << debug.body;
  const Json state = Json::parse(debug.body);
  EXPECT_EQ(state["connector_started"], true);
  EXPECT_EQ(state["config_has_token"], true);
  EXPECT_EQ(state["team_id"], "t1");
  // The state tells whether a token is configured without showing it.
  EXPECT_EQ(debug.body.find(botToken()), std::string::npos);
}

// Distinct secrets, so that a search of the log finds only real leaks.
class ParlowickSecretsTest : public ParlowickBotTest {
 protected:
  // The default "g" would occur in almost any log text, which would make the search below useless.
  std::string botToken() const override { return "pw-bot-secret-4711"; }
  std::string gatewayToken() const override { return "gw-secret-0815"; }
};

TEST_F(ParlowickSecretsTest, NoSecretInTheLogAfterRefusalsAndDroppedSockets) {
  ASSERT_TRUE(ready()) << agent->log();
  // Refuses every post the bot tries to create, so both the placeholder and the fallback that
  // sends the finished answer fail and write their errors to the log.
  chat->server().intercept("POST", std::string(pw::kPostsPath), [](const RecordedRequest&, const Responder&) {
    return pw::errorAnswer(403, "You do not have the appropriate permissions.");
  });
  fake->route("POST", std::string(anthropic::kMessagesPath), {said("Hidden")});
  post("p1", "u1", "c1", "hello");
  ASSERT_TRUE(agent->waitForLog("[parlowick-live] create placeholder failed: parlowick POST /api/v4/posts: 403", 20s))
      << agent->log();
  ASSERT_TRUE(agent->waitForLog("[parlowick] post chunked failed: ", 20s)) << agent->log();
  // Dropping the socket makes the bot report the error and authenticate again, which brings the
  // token into use once more.
  chat->closeSessions();
  ASSERT_TRUE(agent->waitForLog("[parlowick] websocket disconnected: ", 10s)) << agent->log();
  ASSERT_TRUE(chat->waitSessions(2, 10s));
  // Taken after the second session has begun, so the search covers the refusals, the disconnect
  // and the reconnect.
  const std::string log = agent->log();
  EXPECT_EQ(log.find(botToken()), std::string::npos) << log;
  EXPECT_EQ(log.find(gatewayToken()), std::string::npos) << log;
}

}  // namespace
}  // namespace kelto::testing
