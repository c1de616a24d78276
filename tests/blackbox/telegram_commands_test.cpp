// The Telegram bot's own commands against the fake Bot API: the / menu, the reports, admin-only
// commands, stop, the restart guard's card after a start, and the self restart.
#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "channel_turns.hpp"
#include "fakes/fake_model_server.hpp"
#include "telegram_chat.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::int64_t kOther = 222;

// User 222 may talk to the bot but is no administrator, while 111 is both. Commands sent as kOther
// therefore test the admin rule itself and not the list of allowed users.
class TelegramCommandsTest : public TelegramChatTest {
 protected:
  Json extraConfig() const override {
    return {{"telegram_allowed_users", "111,222"}, {"telegram_admin_users", "111"}, {"agent_name", "Tess"}};
  }
  // Indexes count from 0 over the whole test and skip the guard's cards, so one more reply
  // anywhere shifts each later index. A reply that never comes yields "<nothing sent>" after the
  // wait, and the comparison fails with readable text.
  std::string textAt(size_t n) { return sentAt(n).value("text", ""); }
  // Matches the end only, because the verdict is appended to a card's text. All edits since the
  // start are searched, so an earlier edit with the same ending would also satisfy the wait.
  bool waitEdit(std::string_view suffix) {
    return eventually(
        [&] {
          for (const Json& e : bot->calls("editMessageText"))
            if (e.value("text", "").ends_with(suffix)) return true;
          return false;
        },
        20s, 10ms);
  }
};

TEST_F(TelegramCommandsTest, MenuReportsAndRefusalsAnswerWithoutATurn) {
  // SetUp waits only for the bot's start line. The menu has its own log line, so the test waits
  // for that before it reads setMyCommands.
  ASSERT_TRUE(agent->waitForLog("[telegram] registered 24 bot commands for / menu", 20s)) << agent->log();
  const auto menus = bot->calls("setMyCommands");
  ASSERT_EQ(menus.size(), 1u);
  const Json& commands = menus[0]["commands"];
  ASSERT_EQ(commands.size(), 24u);
  EXPECT_EQ(commands[0], (Json{{"command", "help"}, {"description", "📚 Show all available commands"}}));
  EXPECT_EQ(commands[23]["command"], "clearqueue");

  say(1, "/status", 5);
  const Json status = sentAt(0);
  EXPECT_EQ(status["reply_to_message_id"], 5);
  // Kept for the mention form further down, which must give the identical report. Nothing in the
  // report may therefore vary between two calls.
  const std::string text = status.value("text", "");
  EXPECT_THAT(text, StartsWith("🤖 Tess (v"));
  // Each needle carries the newline on both sides, so it matches a complete line and not part of a
  // longer one.
  for (const char* line : {"\n🧠 model: claude-test\n", "\n⚡ effort: (default)\n", "\n🎭 persona: default (implicit)\n",
                           "\n🔐 mode: inline\n", "\n🚪 audience: closed\n"})
    EXPECT_THAT(text, HasSubstr(line));
  EXPECT_TRUE(text.ends_with("\n👥 admins: [111]")) << text;

  say(2, "/help", 6);
  const std::string help = textAt(1);
  EXPECT_THAT(help, StartsWith("📚 Available commands\n\nPersona (response style):\n"));
  // 29 newlines and no newline at the end make 30 lines. A command added to the help changes this
  // count.
  EXPECT_EQ(std::count(help.begin(), help.end(), '\n'), 29) << help;
  EXPECT_TRUE(help.ends_with("\n  /help                 — this message"));

  // The bot's mention on the command word, in any letter case, is the same command.
  say(3, "/status@Kelto_Test_Bot", 7);
  EXPECT_EQ(textAt(2), text);

  say(4, "/restart", 8, kOther);
  EXPECT_EQ(textAt(3), "⛔ Only admins can run that command.");
  // Stopping is open to 222, who was just refused /restart. With no turn running the command still
  // answers.
  say(5, "/stop", 9, kOther);
  EXPECT_EQ(textAt(4), "💤 Nothing to stop — no turn is running right now.");
  say(6, "/inject", 10);
  EXPECT_EQ(textAt(5), "Usage: /inject <hint text>\nExample: /inject stop, just summarise what you have so far");
  // None of the commands so far may reach the model, and no answer is scripted for it until the
  // next step.
  EXPECT_TRUE(modelRequests().empty());

  // Another letter case, or letters appended, is no command: an ordinary turn.
  fake->route("POST", std::string(anthropic::kMessagesPath), {said("a turn"), said("another turn")});
  say(7, "/Status", 11);
  EXPECT_EQ(textAt(6), "a turn");
  // Seven messages are already there, so the answer would have index 7, but a queue notice may
  // take that place and push it to 8. The wait below looks at the last message for this reason.
  say(8, "/statusx", 12);
  // It may queue behind the ending turn; either way the model gets it.
  EXPECT_TRUE(eventually([&] { return !sent().empty() && sent().back().value("text", "") == "another turn"; }, 20s,
                         10ms))
      << agent->log();
  const auto requests = modelRequests();
  ASSERT_EQ(requests.size(), 2u);
  // A substring is enough here, so the check also holds if the queue puts its own text around the
  // message.
  EXPECT_THAT(lastUserText(requests[1]), HasSubstr("/statusx"));
}

TEST_F(TelegramCommandsTest, TheFirstToolCallAfterAStartWaitsForAnAdministrator) {
  // Each turn takes two answers in order: a tool call, then the closing text. The first pair meets
  // the guard and the second pair shows that the guard has gone.
  fake->route("POST", std::string(anthropic::kMessagesPath),
              {blocks({toolUse("toolu_1", "shell", {{"command", "echo guarded-run"}})}, "tool_use"), said("done"),
               blocks({toolUse("toolu_2", "shell", {{"command", "echo free-run"}})}, "tool_use"), said("done again")});
  say(1, "run it", 5);
  // The card has to be awaited through guardCards(), because sent() and sentAt() leave cards out.
  ASSERT_TRUE(eventually([&] { return guardCards().size() == 1; }, 20s, 10ms)) << agent->log();
  const Json card = guardCards()[0];
  EXPECT_THAT(card.value("text", ""),
              StartsWith("⏸️ *Restart guard* — first tool call after a restart.\nTool: `shell`\nArgs: `"));
  EXPECT_EQ(card["parse_mode"], "Markdown");
  EXPECT_EQ(card["reply_to_message_id"], 5);
  const Json& row = card["reply_markup"]["inline_keyboard"][0];
  ASSERT_EQ(row.size(), 2u);
  const std::string yes = row[0]["callback_data"];
  // 15 characters are the 5 of "rg:y:" and 10 lowercase hex digits. Both buttons carry the same
  // digits and differ only in the letter y or n.
  ASSERT_EQ(yes.size(), 15u) << yes;
  EXPECT_EQ(yes.substr(0, 5), "rg:y:");
  EXPECT_EQ(yes.substr(5).find_first_not_of("0123456789abcdef"), std::string::npos) << yes;
  EXPECT_EQ(row[1]["callback_data"], "rg:n:" + yes.substr(5));

  // A user who is no administrator cannot answer; the call keeps waiting.
  press(2, kOther, yes);
  ASSERT_TRUE(bot->waitForCalls("answerCallbackQuery", 1, 15s));
  // press() builds the callback id from the update number, so update 2 is answered as "cb-2".
  EXPECT_EQ(bot->calls("answerCallbackQuery")[0],
            (Json{{"callback_query_id", "cb-2"}, {"show_alert", true}, {"text", "⛔ Only admins can approve."}}));
  // A call that had run would have sent its result to the model as a second request. One request
  // means the turn is still held at the card.
  EXPECT_EQ(modelRequests().size(), 1u);

  press(3, kChat, yes, 1001, card.value("text", ""));
  // "U111" is the first name that press() gives to user 111, so the verdict names the person who
  // pressed.
  ASSERT_TRUE(waitEdit("\n\n✅ APPROVED by U111")) << agent->log();
  EXPECT_EQ(textAt(0), "done");
  // Request 1 is the one that carries the tool's result back, as the first block of its last
  // message. The value is copied because modelRequests() returns a temporary vector, and a
  // reference into it would dangle.
  const Json result = modelRequests().at(1)["messages"].back()["content"][0];
  EXPECT_THAT(result.value("content", ""), HasSubstr("guarded-run"));

  // Approved once: later calls run without a card.
  say(4, "again", 6);
  EXPECT_EQ(textAt(1), "done again");
  EXPECT_EQ(guardCards().size(), 1u);
  // The old button is pressed again after its card was settled. The answers are then cb-2, cb-3
  // and cb-5, since update 4 was a text message, so this one has index 2.
  press(5, kChat, yes);
  ASSERT_TRUE(eventually([&] { return bot->calls("answerCallbackQuery").size() == 3; }, 15s, 10ms));
  EXPECT_EQ(bot->calls("answerCallbackQuery")[2], (Json{{"callback_query_id", "cb-5"}, {"text", "Already resolved."}}));
}

TEST_F(TelegramCommandsTest, StopEndsATurnWaitingAtTheGuard) {
  // The second answer is there to expose a mistake: if the stopped turn went on, "after stop"
  // would reach the chat and both counts at the end would be wrong.
  fake->route("POST", std::string(anthropic::kMessagesPath),
              {blocks({toolUse("toolu_1", "shell", {{"command", "echo never"}})}, "tool_use"), said("after stop")});
  say(1, "run it", 5);
  ASSERT_TRUE(eventually([&] { return guardCards().size() == 1; }, 20s, 10ms)) << agent->log();
  // Sent by 222, although the turn belongs to 111: a user without admin rights can stop another
  // user's turn.
  say(2, "/stop", 6, kOther);
  EXPECT_EQ(textAt(0), "⛔ Stopped. (Cancelled the running turn.)");
  ASSERT_TRUE(waitEdit("\n\n⌛ EXPIRED")) << agent->log();
  // The stopped turn ran no tool, asked the model nothing more and said nothing after the stop.
  ASSERT_TRUE(agent->waitForLog("[telegram] turn cancelled at iter=", 20s)) << agent->log();
  // The counts below prove that something did not happen, so the fake must first have no request
  // in progress.
  ASSERT_TRUE(fake->waitIdle(5s));
  EXPECT_EQ(modelRequests().size(), 1u);
  // Only the stop notice counts, as the card is filtered out. textAt(1) is evaluated just when the
  // check fails, so a passing run does not wait for a second message.
  EXPECT_EQ(sent().size(), 1u) << textAt(1);
}

TEST_F(TelegramCommandsTest, RestartExitsCleanlyOnceAfterTwoSeconds) {
  say(1, "/restart", 5);
  EXPECT_EQ(textAt(0), "🔄 Restarting in 2s…");
  // The clock starts when the first reply has been seen, a little after the agent began its two
  // seconds. That is why the lower bound is 1500 ms and not 2 s, while 4 s leaves room for the
  // shutdown.
  const auto asked = std::chrono::steady_clock::now();
  say(2, "/restart", 6);
  EXPECT_EQ(textAt(1), "ℹ Restart already in progress.");
  const auto status = agent->waitExit(10s);
  const auto took = std::chrono::steady_clock::now() - asked;
  // An empty status means that the process was still running after 10 s, so this is checked before
  // the status is read.
  ASSERT_TRUE(status) << agent->log();
  EXPECT_TRUE(status->success()) << agent->log();
  EXPECT_GE(took, 1500ms);
  EXPECT_LE(took, 4s);
  EXPECT_THAT(agent->log(), HasSubstr("[kelto-agent] stopped"));
}

// A managed agent whose manager is a fake of its own: the per-chat settings are sent there first.
class TelegramManagedCommandsTest : public TelegramChatTest {
 protected:
  // The manager has to exist before the base SetUp runs, because that starts the agent and
  // extraConfig() needs the manager's address by then.
  void SetUp() override {
    auto m = FakeModelServer::create();
    ASSERT_TRUE(m.has_value()) << m.error().text();
    manager = std::move(*m);
    TelegramChatTest::SetUp();
  }
  bool standalone() const override { return false; }
  // The id 7 appears in the /api/agents/7/ paths that the tests route, and the token "g" comes
  // back as "Bearer g" in the Authorization header.
  Json extraConfig() const override {
    return {{"telegram_allowed_users", "111,222"},
            {"telegram_admin_users", "111"},
            {"manager_host", manager->baseURL()},
            {"agent_id", 7},
            {"gateway_token", "g"},
            {"personas", {{"tech", {{"system_prompt", "Answer in one line."}, {"label", "Tech"}}}}}};
  }
  // The base list is extended and not replaced, because it holds the addresses that send the agent
  // to the fakes.
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = TelegramChatTest::extraEnv();
    env.emplace_back("PATH", "/usr/bin:/bin");  // no "claude" program: the menu's fixed rows only
    return env;
  }
  std::string textAt(size_t n) { return sentAt(n).value("text", ""); }
  std::vector<RecordedRequest> managerSaw(std::string_view method, std::string_view path) {
    return manager->requests(method, path);
  }

  // TearDown resets the agent first, and this member goes later with the fixture, so the manager
  // outlives the process that calls it.
  std::unique_ptr<FakeModelServer> manager;
};

TEST_F(TelegramManagedCommandsTest, ModeAndAudienceChangeOnlyWhatTheManagerAccepted) {
  // The manager refuses first. The error must reach the chat and /status must still show inline,
  // which proves that the local mode changes only after the manager has accepted.
  manager->route("POST", "/api/agents/7/chat-mode", {ScriptedResponse{.status = 500, .body = "boom"}});
  say(1, "/mode secure", 5, kOther);
  EXPECT_EQ(textAt(0), "❌ mode update failed: corv 500: boom");
  say(2, "/status", 6);
  EXPECT_THAT(textAt(1), HasSubstr("\n🔐 mode: inline\n"));

  manager->route("POST", "/api/agents/7/chat-mode", {ScriptedResponse{.status = 200, .body = "{}"}});
  // User 222 may tighten the mode but is refused /insecure below, so the admin rule covers only
  // the way back.
  say(3, "/mode secure", 7, kOther);
  EXPECT_EQ(textAt(2), "🔐 mode=secure — mutating actions will be DMed to 1 admin(s) for approval.");
  const auto modes = managerSaw("POST", "/api/agents/7/chat-mode");
  ASSERT_EQ(modes.size(), 2u);
  // The chat's word "secure" becomes "out_of_band" for the manager and in /status. Index 1 is the
  // accepted request, since the refused one was recorded as well.
  EXPECT_EQ(modes[1].json(), (Json{{"approval_mode", "out_of_band"}, {"chat_id", kChat}, {"set_by_user_id", kOther}}));
  EXPECT_EQ(modes[1].header("Authorization"), "Bearer g");
  say(4, "/status", 8);
  EXPECT_THAT(textAt(3), HasSubstr("\n🔐 mode: out_of_band\n"));
  // Sent by the administrator, so the refusal concerns the spelling alone: mode names are matched
  // by letter case.
  say(5, "/mode Secure", 9);
  EXPECT_EQ(textAt(4), "❌ unknown mode. options: secure, disabled, inline");
  say(6, "/insecure", 10, kOther);
  EXPECT_EQ(textAt(5), "⛔ Only admins can run that command.");

  manager->route("POST", "/api/agents/7/chat-audience", {ScriptedResponse{.status = 200, .body = "{}"}});
  say(7, "/open", 11, kOther);
  EXPECT_EQ(textAt(6), "⛔ Only admins can run that command.");
  say(8, "/open", 12);
  EXPECT_EQ(textAt(7), "🚪 audience=open — anyone in this chat can talk to the bot.");
  say(9, "/status", 13);
  EXPECT_THAT(textAt(8), HasSubstr("\n🚪 audience: open (everyone)\n"));
  // The first recorded request was set by 111, so the /open of 222 was refused before anything
  // went to the manager.
  EXPECT_EQ(managerSaw("POST", "/api/agents/7/chat-audience").at(0).json(),
            (Json{{"audience", "everyone"}, {"chat_id", kChat}, {"set_by_user_id", kChat}}));
  EXPECT_TRUE(modelRequests().empty());
}

TEST_F(TelegramManagedCommandsTest, APersonaSwitchAppliesToTheNextTurnWithoutARestart) {
  manager->route("POST", "/api/agents/7/chat-personas", {ScriptedResponse{.status = 200, .body = "{}"}});
  // The chat has no persona set yet, and 222 is still refused the default one. The check looks at
  // the persona asked for, not at whether anything would change.
  say(1, "/persona default", 5, kOther);
  EXPECT_EQ(textAt(0), "⛔ Only admins can switch to a less restricted persona (e.g. /full or /persona default).");
  say(2, "/persona tech", 6, kOther);
  EXPECT_EQ(textAt(1), "✅ persona=tech. It applies from the next message.");
  EXPECT_EQ(managerSaw("POST", "/api/agents/7/chat-personas").at(0).json(),
            (Json{{"chat_id", kChat}, {"persona_slug", "tech"}, {"set_by_user_id", kOther}}));

  fake->route("POST", std::string(anthropic::kMessagesPath), {said("short answer")});
  say(3, "hello", 7);
  EXPECT_EQ(textAt(2), "short answer");
  const Json request = modelRequests().at(0);
  std::string system;
  // The system prompt is a list of blocks. Joining them keeps the check independent of which block
  // holds the persona's section.
  for (const Json& block : request["system"]) system += block.value("text", "");
  EXPECT_THAT(system, HasSubstr("\n\n## Reply Style (persona=tech)\nAnswer in one line."));
  // A restart by command takes about two seconds, so a process still running after 2.5 s has not
  // taken that way to apply the persona.
  EXPECT_FALSE(agent->waitExit(std::chrono::milliseconds(2500)).has_value()) << "the agent restarted";

  // Going back to the default deletes the chat's entry, with the chat id in the path, where the
  // switch to "tech" posted one.
  manager->route("DELETE", "/api/agents/7/chat-personas/111", {ScriptedResponse{.status = 204}});
  say(4, "/full", 8);
  EXPECT_EQ(textAt(3), "✅ persona=default. It applies from the next message.");
  say(5, "/persona", 9);
  EXPECT_THAT(textAt(4), StartsWith("Current: default (implicit)\n\nAvailable:\n▶ default "));
}

TEST_F(TelegramManagedCommandsTest, TheModelMenuSwitchesTheModelAndSavesIt) {
  manager->route("PATCH", "/api/agent/self", {ScriptedResponse{.status = 200, .body = "{}"}});
  say(1, "/model", 5, kOther);
  EXPECT_EQ(textAt(0), "⛔ Only admins can run that command.");
  say(2, "/model", 6);
  const Json menu = sentAt(1);
  EXPECT_EQ(menu.value("text", ""), "🧠 Current model: claude-test\n\nSelect a new model:");
  EXPECT_EQ(menu["reply_to_message_id"], 6);
  const Json& rows = menu["reply_markup"]["inline_keyboard"];
  ASSERT_EQ(rows.size(), 4u) << menu.dump();
  EXPECT_EQ(rows[1][0], (Json{{"text", "  🧠 Opus 4.7 — Most capable, high cost"}, {"callback_data", "model:claude-opus-4-7"}}));

  // Three presses, of which one may work: a known model from 222, an unknown model from the
  // administrator, and the valid pair. Each refusal thus has a single cause.
  press(3, kOther, "model:claude-opus-4-7");
  press(4, kChat, "model:nope");
  press(5, kChat, "model:claude-opus-4-7", 1001, menu.value("text", ""));
  ASSERT_TRUE(eventually([&] { return !bot->calls("editMessageText").empty(); }, 20s, 10ms)) << agent->log();
  EXPECT_EQ(bot->calls("editMessageText")[0].value("text", ""),
            "✅ Model switched: claude-test → 🧠 Opus 4.7\n\nThe next message will use the new model.");
  // The edit and the button answers are separate calls, so seeing the edit does not mean that all
  // three answers have arrived. Their order is left open below.
  ASSERT_TRUE(eventually([&] { return bot->calls("answerCallbackQuery").size() == 3; }, 20s, 10ms));
  std::vector<std::string> answers;
  for (const Json& a : bot->calls("answerCallbackQuery")) answers.push_back(a.value("text", ""));
  EXPECT_THAT(answers, ::testing::UnorderedElementsAre("⛔ Only admins can switch models", "❌ Unknown model",
                                                       "✅ Switched to 🧠 Opus 4.7"));
  // The first PATCH already names the chosen model, so neither refused press sent one before it.
  EXPECT_EQ(managerSaw("PATCH", "/api/agent/self").at(0).json(), (Json{{"model", "claude-opus-4-7"}}));
  const auto saved = parseJSON(readTestFile(dir.file("config.json")));
  ASSERT_TRUE(saved);
  // The choice is stored under "anthropic_model" in the agent's own config file, while the manager
  // receives it as "model".
  EXPECT_EQ((*saved)["anthropic_model"], "claude-opus-4-7");
}

TEST_F(TelegramManagedCommandsTest, ClearArchivesTheChatAndCompactDryChangesNothing) {
  fake->route("POST", std::string(anthropic::kMessagesPath), {said("first answer")});
  say(1, "hello", 5);
  EXPECT_EQ(textAt(0), "first answer");
  say(2, "/compact dry-run", 6);
  EXPECT_EQ(textAt(1),
            "Smart compaction no longer uploads preview artifacts. No changes were made. Use /compact to reduce this "
            "conversation.");
  // The session key is "telegram:" followed by the chat id, and the query's output ends in a
  // newline. The rows must outlast the dry run, or the zero after /clear would prove nothing.
  EXPECT_NE(sql("SELECT COUNT(*) FROM conversations WHERE session_key='telegram:111'"), "0\n");
  say(3, "/clear", 7);
  EXPECT_EQ(textAt(2), "🧹 Chat history cleared. Starting fresh.");
  // Read without a wait, so the rows must be gone by the time the reply is sent.
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE session_key='telegram:111'"), "0\n");
}

class TelegramNoAdminsTest : public TelegramChatTest {
 protected:
  Json extraConfig() const override { return {{"telegram_allowed_users", "*"}, {"telegram_admin_users", ""}}; }
};

// With nobody to press a button, no card is shown and the call is refused at once. The turn itself
// goes on: the model gets the refusal as the tool's result and its next answer still reaches the
// chat.
TEST_F(TelegramNoAdminsTest, WithoutAdministratorsTheGuardRefusesAtOnce) {
  fake->route("POST", std::string(anthropic::kMessagesPath),
              {blocks({toolUse("toolu_1", "shell", {{"command", "echo refused"}})}, "tool_use"), said("gave up")});
  say(1, "run it", 5);
  EXPECT_EQ(sentAt(0).value("text", ""),
            "⛔ Restart guard: no Telegram administrators are configured; tool call refused.");
  EXPECT_EQ(sentAt(1).value("text", ""), "⏹️ Tool cancelled by admin.");
  EXPECT_EQ(sentAt(2).value("text", ""), "gave up");
  EXPECT_TRUE(guardCards().empty());
  const Json result = modelRequests().at(1)["messages"].back()["content"][0];
  EXPECT_EQ(result.value("content", ""), "Tool call was cancelled by admin (restart guard).");
}

}  // namespace
}  // namespace kelto::testing
