// The Telegram bot of the real agent against a fake Bot API: a start while Telegram fails,
// polling offsets and updates without an id, the access lists,
// the mention rule, refused button presses, voice notes and photos, two-factor codes in chat,
// and the reply journal across refusals, dropped connections and a restart.
#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_agent.hpp"
#include "fakes/telegram_dialect.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
namespace tg = telegram;

constexpr std::string_view kOpenAIKey = "sk-test-openai-SECRET-42";

class TelegramAgentTest : public WebUIAgentTest {
 protected:
  void SetUp() override {
    auto made = tg::FakeBotAPI::create("T1", "kelto_test_bot");
    ASSERT_TRUE(made) << made.error().text();
    bot = std::move(*made);
    scriptBot();
    WebUIAgentTest::SetUp();
    ASSERT_TRUE(agent->waitForLog("[telegram] bot @kelto_test_bot started", 30s)) << agent->log();
    // The turns ask the compatible server without streaming.
    fake->route("POST", std::string(openai::kChatPath), {openai::completionResponse({.content = "ok"})});
  }
  void TearDown() override {
    agent.reset();
    bot.reset();
  }
  // Answers the bot meets from its start on.
  virtual void scriptBot() {}
  Json extraConfig() const override {
    return {{"telegram_token", "T1"},
            {"telegram_allowed_users", "111,333"},
            {"telegram_mention_only", true},
            {"anthropic_model", "gpt-test"},
            {"openai_key", kOpenAIKey}};
  }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"KELTO_TELEGRAM_BASE_URL", bot->baseURL()}, {"KELTO_OPENAI_BASE_URL", bot->baseURL()}};
  }

  // Calls of a method for one chat.
  std::vector<Json> callsFor(std::string_view method, std::int64_t chat) {
    std::vector<Json> out;
    for (const Json& c : bot->calls(method))
      if (c.value("chat_id", std::int64_t{0}) == chat) out.push_back(c);
    return out;
  }
  bool waitForChat(std::string_view method, std::int64_t chat, size_t n, std::chrono::milliseconds limit = 15s) {
    return eventually([&] { return callsFor(method, chat).size() >= n; }, limit, 10ms);
  }
  // The text of the n-th reply sent to the chat, once it is there.
  std::string replyText(std::int64_t chat, size_t n) {
    if (!waitForChat("sendMessage", chat, n + 1)) return "<no reply>";
    return callsFor("sendMessage", chat)[n].value("text", "");
  }
  std::string row(const std::string& where) {
    return sql("SELECT attempts, last_error FROM pending_replies WHERE " + where);
  }
  std::string rowCount() { return sql("SELECT COUNT(*) FROM pending_replies"); }

  std::unique_ptr<tg::FakeBotAPI> bot;
};

TEST_F(TelegramAgentTest, PollsFromTheOffsetAndAnswersListedUsersOnly) {
  const std::string log = agent->log();
  EXPECT_LT(log.find("[telegram] starting bot..."), log.find("[telegram] bot @kelto_test_bot started"));
  ASSERT_TRUE(bot->waitForCalls("getUpdates", 1, 10s));
  EXPECT_EQ(bot->calls("getUpdates").front(),
            (Json{{"allowed_updates", {"message", "callback_query"}}, {"offset", 0}, {"timeout", 30}}));

  for (int id : {7, 8, 9}) bot->pushUpdate(tg::FakeBotAPI::textUpdate(id, 222, 222, "hi"));
  EXPECT_TRUE(eventually([&] { return bot->calls("getUpdates").back()["offset"] == 10; }, 10s, 10ms));

  // A stranger's text first, a listed user's after it: only the second is answered.
  bot->pushUpdate(tg::FakeBotAPI::textUpdate(10, 222, 222, "hello"));
  bot->pushUpdate(tg::FakeBotAPI::textUpdate(11, 111, 111, "hello", 110));
  ASSERT_TRUE(waitForChat("sendMessage", 111, 1));
  EXPECT_EQ(callsFor("sendMessage", 111).front(),
            (Json{{"chat_id", 111}, {"parse_mode", "Markdown"}, {"reply_to_message_id", 110}, {"text", "ok"}}));
  EXPECT_THAT(callsFor("sendChatAction", 111), ::testing::Contains(Json{{"action", "typing"}, {"chat_id", 111}}));
  ASSERT_TRUE(bot->server().waitIdle(5s));
  for (const RecordedRequest& r : bot->server().requests()) {
    if (r.path.ends_with("/getUpdates") || r.path.ends_with("/getMe")) continue;
    EXPECT_NE(r.json().value("chat_id", std::int64_t{0}), 222) << r.path;
  }
  // The reply's journal row goes once the send's answer is back in the agent, which a loaded
  // machine may not have reached when the fake is already idle.
  EXPECT_TRUE(eventually([&] { return rowCount() == "0\n"; }, 10s, 10ms)) << row("1=1");
}

TEST_F(TelegramAgentTest, AnUpdateWithoutAnIDRunsNotAndReplaysNothing) {
  Json ghost = tg::FakeBotAPI::textUpdate(0, 333, 333, "ghost", 910);
  ghost.erase("update_id");
  bot->pushUpdates({tg::FakeBotAPI::textUpdate(90, 111, 111, "hello", 900), ghost});
  ASSERT_TRUE(waitForChat("sendMessage", 111, 1)) << agent->log();
  // Polls go on, and none of them hands the answered update over again.
  const size_t polls = bot->calls("getUpdates").size();
  ASSERT_TRUE(bot->waitForCalls("getUpdates", polls + 4, 20s));
  EXPECT_EQ(callsFor("sendMessage", 111).size(), 1u);
  EXPECT_TRUE(callsFor("sendMessage", 333).empty());
  std::int64_t before = 0;
  for (const Json& poll : bot->calls("getUpdates")) {
    EXPECT_GE(poll["offset"].get<std::int64_t>(), before);
    before = poll["offset"].get<std::int64_t>();
  }
  EXPECT_EQ(before, 91);
  EXPECT_TRUE(agent->waitForLog("[telegram] ignoring 1 update(s) without a valid update_id", 1s)) << agent->log();
}

TEST_F(TelegramAgentTest, GroupsAnswerOnlyWhenAddressed) {
  auto group = [](std::int64_t id, std::string text) { return tg::FakeBotAPI::textUpdate(id, 111, -100, text); };
  bot->pushUpdate(group(20, "hello"));
  bot->pushUpdate(group(21, "@kelto_test_bot hello"));
  Json reply = group(22, "what about this?");
  reply["message"]["reply_to_message"] = {
      {"message_id", 3}, {"from", {{"id", 7001}, {"is_bot", true}, {"username", "kelto_test_bot"}}}};
  bot->pushUpdate(reply);
  Json emoji = group(23, "😀 @Kelto_Test_Bot hi");
  emoji["message"]["entities"] = {{{"type", "mention"}, {"offset", 3}, {"length", 16}}};
  bot->pushUpdate(emoji);

  // Messages that arrive during a turn of the group are queued; each addressed one gets an answer
  // or its place in the queue.
  std::set<std::int64_t> answered;
  EXPECT_TRUE(eventually([&] {
    answered.clear();
    for (const Json& m : callsFor("sendMessage", -100)) answered.insert(m.value("reply_to_message_id", std::int64_t{0}));
    return answered.size() >= 3;
  }, 20s, 10ms)) << agent->log();
  ASSERT_TRUE(bot->server().waitIdle(5s));
  EXPECT_EQ(answered, (std::set<std::int64_t>{210, 220, 230}));
}

TEST_F(TelegramAgentTest, ButtonPressOfAStrangerIsRefused) {
  bot->pushUpdate({{"update_id", 30},
                   {"callback_query",
                    {{"id", "q1"},
                     {"from", {{"id", 222}, {"first_name", "Eve"}}},
                     {"message", {{"message_id", 5}, {"chat", {{"id", 222}, {"type", "private"}}}}},
                     {"data", "au:1"}}}});
  ASSERT_TRUE(bot->waitForCalls("answerCallbackQuery", 1, 15s));
  EXPECT_EQ(bot->calls("answerCallbackQuery").front(),
            (Json{{"callback_query_id", "q1"}, {"show_alert", true}, {"text", "⛔ Not allowed."}}));
}

TEST_F(TelegramAgentTest, VoiceNotesAreTranscribedAndPhotosDownloaded) {
  bot->addFile("voice-1", "voice/file_1.oga", "OggS\x01voice-bytes");
  bot->addFile("photo-big", "photos/file_2.jpg", "\xff\xd8jpeg-bytes");
  bot->server().route("POST", "/v1/audio/transcriptions", {jsonAnswer(200, {{"text", "from the voice note"}})});

  Json voice = tg::FakeBotAPI::textUpdate(40, 111, 111, "", 400);
  voice["message"].erase("text");
  voice["message"]["voice"] = {{"file_id", "voice-1"}, {"duration", 2}};
  bot->pushUpdate(voice);
  ASSERT_TRUE(waitForChat("sendMessage", 111, 1)) << agent->log();
  const auto posts = bot->server().requests("POST", "/v1/audio/transcriptions");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].header("Authorization"), "Bearer " + std::string(kOpenAIKey));
  auto parts = tg::parseMultipart(posts[0]);
  ASSERT_TRUE(parts) << parts.error().text();
  const tg::FormPart* file = tg::findPart(*parts, "file");
  const tg::FormPart* model = tg::findPart(*parts, "model");
  ASSERT_TRUE(file && model);
  EXPECT_EQ(file->fileName, "voice.ogg");
  EXPECT_EQ(file->data, "OggS\x01voice-bytes");
  EXPECT_EQ(model->data, "whisper-1");
  EXPECT_TRUE(agent->waitForLog("[telegram] voice transcribed: from the voice note", 5s));

  Json photo = tg::FakeBotAPI::textUpdate(41, 111, 111, "", 410);
  photo["message"].erase("text");
  photo["message"]["photo"] = {{{"file_id", "photo-small"}, {"file_size", 10}},
                               {{"file_id", "photo-big"}, {"file_size", 12}}};
  bot->pushUpdate(photo);
  ASSERT_TRUE(waitForChat("sendMessage", 111, 2)) << agent->log();
  EXPECT_EQ(callsFor("sendMessage", 111)[1].value("reply_to_message_id", 0), 410);
  EXPECT_EQ(bot->calls("getFile").back(), (Json{{"file_id", "photo-big"}}));
  EXPECT_EQ(bot->server().requests("GET", "/file/botT1/photos/file_2.jpg").size(), 1u);
}

TEST_F(TelegramAgentTest, TwoFactorCodesInChatHaveTheirOwnBudget) {
  auto totp = [](const std::string& secret, std::int64_t ahead) {
    CommandOptions co;
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    co.process.argv = {"oathtool", "--totp", "-b", "--now=@" + std::to_string(now + ahead), secret};
    co.process.stdoutMode = StdioMode::kPipe;
    co.process.stderrMode = StdioMode::kPipe;
    auto r = runCommand(Context::background(), std::move(co));
    EXPECT_TRUE(r && r->status.success());
    return r ? std::string(trimSpace(r->stdoutText)) : std::string();
  };
  auto setup = uiRequest("POST", "/ui/api/2fa", R"({"action":"setup","password":"pw-correct-1"})");
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string secret = Json::parse(setup.body).value("secret", "");
  auto on = uiRequest("POST", "/ui/api/2fa", Json{{"action", "enable"}, {"code", totp(secret, 0)}, {"hours", 8}}.dump());
  ASSERT_EQ(on.status, 200) << on.body;

  // One at a time, so the codes are checked in the order sent.
  std::int64_t update = 50;
  auto say = [&](std::int64_t user, const std::string& text) {
    const size_t before = callsFor("sendMessage", user).size();
    const std::int64_t id = update++;
    bot->pushUpdate(tg::FakeBotAPI::textUpdate(id, user, user, text, id * 10));
    Json deleted = {{"chat_id", user}, {"message_id", id * 10}};
    EXPECT_TRUE(eventually([&] {
      auto d = bot->calls("deleteMessage");
      return std::find(d.begin(), d.end(), deleted) != d.end();
    }, 15s, 10ms)) << text;
    return replyText(user, before);
  };
  for (int i = 0; i < 5; ++i) EXPECT_EQ(say(111, "/2fa 000000"), "Invalid, expired or already used code") << i;
  EXPECT_EQ(callsFor("sendMessage", 111).back().count("reply_to_message_id"), 0u);
  const std::string code = totp(secret, 30);
  EXPECT_EQ(say(111, "/2fa " + code), "Too many attempts. Try again in 5 minutes");
  EXPECT_THAT(say(333, "/2fa " + code), ::testing::StartsWith("✅ 2FA verified until "));
  EXPECT_EQ(sql("SELECT failures, blocked_until FROM agent_mfa"), "0|0\n");

  http::ClientRequest req;
  req.method = "POST";
  req.url = url("/2fa");
  req.headers.add("Authorization", "Bearer T");
  req.headers.add("Content-Type", "application/json");
  req.body = R"({"action":"verify","code":"000000"})";
  req.options.noProxy = true;
  auto api = http::fetch(Context::background(), std::move(req), 1 << 20);
  ASSERT_TRUE(api);
  EXPECT_THAT(api->body, ::testing::HasSubstr("Invalid, expired or already used code")) << "the API is not blocked";
}

TEST_F(TelegramAgentTest, JournalRowsOutliveRefusalsOutagesAndARestart) {
  // Acceptance rows go in as another program would write them.
  bot->server().route("POST", bot->path("sendMessage"), {tg::errorAnswer(500, "down")});
  sql(R"(INSERT INTO pending_replies(method, payload_json) VALUES ('sendMessage', '{"chat_id":5,"text":"x"}'))");
  EXPECT_TRUE(eventually([&] { return row("id = 1") == "1|telegram sendMessage: 500 down\n"; }, 6s, 20ms))
      << row("id = 1");
  EXPECT_TRUE(agent->waitForLog("[resilience] flusher retry id=1 attempt=0: telegram sendMessage: 500 down", 2s));
  bot->server().route("POST", bot->path("sendMessage"), {tg::okAnswer()});
  EXPECT_TRUE(eventually([&] { return sql("SELECT COUNT(*) FROM pending_replies WHERE id = 1") == "0\n"; }, 15s, 50ms));
  EXPECT_TRUE(agent->waitForLog("[resilience] flusher recovered id=1 after 1 attempts", 2s));

  ScriptedResponse page;
  page.status = 502;
  page.body = "<html><h1>502 Bad Gateway</h1></html>";
  bot->server().route("POST", bot->path("sendDocument"), {page});
  bot->server().route("POST", bot->path("editMessageText"),
                      {tg::errorAnswer(400, "Bad Request: message to edit not found")});
  ScriptedResponse dropped;
  dropped.closeWithoutAnswer = true;
  bot->server().route("POST", bot->path("sendPhoto"), {dropped});
  sql(R"(INSERT INTO pending_replies(method, payload_json) VALUES ('sendDocument', '{"chat_id":5,"document":"d"}'),)"
      R"(('editMessageText', '{"chat_id":5,"message_id":9,"text":"e"}'), ('sendPhoto', '{"chat_id":5,"photo":"p"}'),)"
      R"(('sendMessage', 'not json'))");
  EXPECT_TRUE(eventually([&] { return rowCount() == "2\n"; }, 8s, 20ms)) << sql("SELECT * FROM pending_replies");
  EXPECT_EQ(row("method = 'sendDocument'"), "1|telegram sendDocument: HTTP 502: not a Bot API answer\n");
  EXPECT_EQ(sql("SELECT attempts FROM pending_replies WHERE method = 'sendPhoto'"), "1\n");
  EXPECT_TRUE(agent->waitForLog("[resilience] flusher dropping refused row id=3: telegram editMessageText: 400 "
                                "Bad Request: message to edit not found",
                                2s));
  EXPECT_TRUE(agent->waitForLog("[resilience] flusher dropping corrupt row id=5: ", 2s));

  // A reply whose direct send loses its connection stays for the flusher.
  bot->server().route("POST", bot->path("sendMessage"), {dropped});
  bot->pushUpdate(tg::FakeBotAPI::textUpdate(60, 111, 111, "hello", 600));
  EXPECT_TRUE(eventually([&] { return sql("SELECT COUNT(*) FROM pending_replies WHERE attempts = 1 AND "
                                          "method = 'sendMessage'") == "1\n"; }, 15s, 20ms));

  // A row written while the agent is down is sent after it starts again.
  agent.reset();
  sql(R"(INSERT INTO pending_replies(method, payload_json) VALUES ('sendMessage', '{"chat_id":6,"text":"after restart"}'))");
  bot->server().route("POST", bot->path("sendMessage"), {tg::okAnswer()});
  startAgent();
  EXPECT_TRUE(waitForChat("sendMessage", 6, 1, 20s)) << agent->log();
  EXPECT_TRUE(eventually([&] { return sql("SELECT COUNT(*) FROM pending_replies WHERE method = 'sendMessage'") == "0\n"; },
                         15s, 50ms));

  // Neither the bot token nor the OpenAI key was ever logged or stored.
  // In an address ("/botT1/"), or standing alone: time stamps such as "2026-12-16T15:04" hold it
  // inside a word.
  auto holdsToken = [](const std::string& text) {
    if (text.find("botT1") != std::string::npos) return true;
    auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; };
    for (size_t at = text.find("T1"); at != std::string::npos; at = text.find("T1", at + 1)) {
      const bool before = at > 0 && word(text[at - 1]);
      const bool after = at + 2 < text.size() && word(text[at + 2]);
      if (!before && !after) return true;
    }
    return false;
  };
  for (const std::string name : {"agent.log", "agent.db", "agent.db-wal"}) {
    auto text = readFile(dir.file(name));
    if (!text) continue;
    EXPECT_FALSE(holdsToken(*text)) << name;
    EXPECT_EQ(text->find(kOpenAIKey), std::string::npos) << name;
  }
}

// A start while Telegram fails: the bot asks for its name again until it answers.
class TelegramLateStartTest : public TelegramAgentTest {
 protected:
  void scriptBot() override {
    bot->server().route("POST", bot->path("getMe"),
                        {tg::errorAnswer(500, "Internal Server Error"), tg::errorAnswer(500, "Internal Server Error"),
                         tg::getMeAnswer("kelto_test_bot")});
  }
};

TEST_F(TelegramLateStartTest, TwoFailedNameCallsOnlyDelayTheBot) {
  EXPECT_EQ(bot->server().requests("POST", bot->path("getMe")).size(), 3u);
  const std::string log = agent->log();
  const std::string failed = "[telegram] getMe failed: telegram getMe: 500 Internal Server Error";
  const size_t first = log.find(failed);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(failed, first + 1), std::string::npos) << "the same failure is logged once";
  bot->pushUpdate(tg::FakeBotAPI::textUpdate(1, 111, 111, "hello", 10));
  EXPECT_EQ(replyText(111, 0), "ok") << agent->log();
}

// On the coding-CLI path a photo stays on this machine, in the conversation's folder.
class TelegramCLIAgentTest : public TelegramAgentTest {
 protected:
  Json extraConfig() const override {
    Json cfg = TelegramAgentTest::extraConfig();
    cfg["agent_type"] = "Claude-Code ";
    cfg["workspace_dir"] = dir.file("ws");
    return cfg;
  }
};

TEST_F(TelegramCLIAgentTest, PhotoIsSavedPrivatelyNotUploaded) {
  bot->addFile("photo-1", "photos/file_9.jpg", "\xff\xd8private-photo");
  Json photo = tg::FakeBotAPI::textUpdate(70, 111, 111, "", 700);
  photo["message"].erase("text");
  photo["message"]["caption"] = "what is this?";
  photo["message"]["photo"] = {{{"file_id", "photo-1"}, {"file_size", 16}}};
  bot->pushUpdate(photo);
  ASSERT_TRUE(waitForChat("sendMessage", 111, 1)) << agent->log();
  std::vector<std::filesystem::path> saved;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir.file("ws")))
    if (e.is_regular_file() && e.path().parent_path().filename() == "telegram-images") saved.push_back(e.path());
  ASSERT_EQ(saved.size(), 1u) << agent->log();
  EXPECT_EQ(saved[0].extension(), ".jpg");
  EXPECT_EQ(std::filesystem::status(saved[0]).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(readFile(saved[0].string()).value_or(""), "\xff\xd8private-photo");
  for (const RecordedRequest& r : bot->server().requests()) EXPECT_NE(r.method, "PUT") << r.path;
}

}  // namespace
}  // namespace kelto::testing
