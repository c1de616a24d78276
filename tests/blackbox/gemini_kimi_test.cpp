// Conversations on Gemini CLI and Kimi Code through /chat, with the fake CLIs of tests/fakes.
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "chat_agent.hpp"
#include "support/eventually.hpp"
#include "support/process_gone.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// The fake's log entries of one kind, in order.
std::vector<nlohmann::json> entries(const std::vector<nlohmann::json>& log, const std::string& kind) {
  std::vector<nlohmann::json> out;
  for (const nlohmann::json& j : log) {
    if (j.contains(kind)) out.push_back(j[kind]);
  }
  return out;
}

// A CLI started once per turn: /stop mid-turn ends it and the grandchild it left in the background.
class OneProcessCLITest : public FakeCLIAgentTest {
 protected:
  using FakeCLIAgentTest::FakeCLIAgentTest;
  void stopEndsTheGroup(const std::string& key) {
    const std::string pids = dir.file("pids");
    scenario(Json{Json{{"background", pids}}, Json{{"sleep", 300}}});
    std::string body;
    std::thread turn([&] { body = chat("wait", key); });
    ASSERT_TRUE(eventually([&] { return fileExists(pids) && readFile(pids)->find('\n') != std::string::npos; }, 20s));
    post(dumpJSON(Json{{"session_key", key}}), "POST", "/stop");
    turn.join();
    pid_t cli = 0, sleeper = 0;
    std::ifstream(pids) >> cli >> sleeper;
    EXPECT_TRUE(eventually([&] { return processGone(cli) && processGone(sleeper); }, 5s));
    const auto done = ofType(ChatAgentTest::frames(body), "done");
    ASSERT_EQ(done.size(), 1u) << body;
    EXPECT_EQ(done[0].value("status", ""), "interrupted");
  }
};

class GeminiAgentTest : public OneProcessCLITest {
 protected:
  GeminiAgentTest() : OneProcessCLITest("gemini-2.5-pro", "GEMINI_CLI_PATH", "gemini", Json::parse(R"([{"text": "Hello from fake gemini"}])")) {}
  Json extraConfig() const override {
    Json cfg = OneProcessCLITest::extraConfig();
    cfg["agent_type"] = "gemini-cli";
    return cfg;
  }
  void SetUp() override {
    credentials("{\"refresh_token\":\"r\"}");
    OneProcessCLITest::SetUp();
  }
  void credentials(const std::string& text) {
    std::filesystem::create_directories(dir.path() + "/home/.gemini");
    writeTestFile(dir.path() + "/home/.gemini/oauth_creds.json", text);
  }
  std::vector<Json> logged(const std::string& kind) { return entries(logLines(), kind); }
  std::string assistantRows(const std::string& key) {
    return sql("SELECT content FROM conversations WHERE session_key='" + key + "' AND role='assistant' ORDER BY id");
  }
};

TEST_F(GeminiAgentTest, TurnsRunOneProcessEachWithTheToolServerAndTheFlattenedPrompt) {
  auto frames = ChatAgentTest::frames(chat("hi there", "webui:g1"));
  EXPECT_EQ(ofType(frames, "chunk").size(), 2u) << dumpJSON(Json(frames));
  auto done = ofType(frames, "done");
  ASSERT_EQ(done.size(), 1u) << dumpJSON(Json(frames));
  EXPECT_EQ(done[0].value("content", ""), "Hello from fake gemini");
  EXPECT_EQ(done[0].value("status", ""), "");
  EXPECT_EQ(assistantRows("webui:g1"), "Hello from fake gemini\n");

  const auto argv = logged("argv");
  ASSERT_EQ(argv.size(), 1u);
  EXPECT_EQ(argv[0], Json::parse(R"(["--output-format","stream-json","--yolo","--model","gemini-2.5-pro"])"));
  EXPECT_EQ(logged("cwd")[0], dir.path() + "/home");
  EXPECT_EQ(logged("TERM")[0], "dumb");
  const std::string path = logged("defaults_path")[0];
  EXPECT_TRUE(std::filesystem::path(path).filename().string().starts_with("kelto-gemini-kb-")) << path;
  EXPECT_EQ(logged("defaults_mode")[0], "0o600");
  const Json defaults = Json::parse(logged("defaults")[0].get<std::string>());
  ASSERT_EQ(defaults["mcpServers"].size(), 1u) << defaults.dump();
  const std::string name = defaults["mcpServers"].begin().key();
  const Json entry = defaults["mcpServers"].begin().value();
  EXPECT_TRUE(name.starts_with("kelto-kb-")) << name;
  EXPECT_EQ(entry["args"], Json::array({"--mcp"}));
  EXPECT_EQ(entry["timeout"], 120000);
  EXPECT_EQ(entry["env"]["KELTO_MCP_KB_ONLY"], "1");
  EXPECT_FALSE(fileExists(path));
  EXPECT_FALSE(fileExists(std::filesystem::path(path).parent_path()));  // its private folder too
  EXPECT_THAT(logged("stdin")[0].get<std::string>(), HasSubstr("hi there"));

  // The second turn carries the first in its prompt; the older output shape works as well.
  scenario(Json::parse(R"([{"legacy_text": "Second answer"}])"));
  frames = ChatAgentTest::frames(chat("and then", "webui:g1"));
  done = ofType(frames, "done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value("content", ""), "Second answer");
  EXPECT_DOUBLE_EQ(done[0].value("cost_usd", 0.0), 0.02);
  const std::string prompt = logged("stdin")[1];
  EXPECT_THAT(prompt, HasSubstr("# Conversation so far\nUser: hi there\n\nAssistant: Hello from fake gemini"));
  EXPECT_TRUE(prompt.ends_with("# Current message\nand then")) << prompt;
}

TEST_F(GeminiAgentTest, FailuresEndWithOneInterruptedDoneAndNoAnswerRow) {
  struct Case {
    const char* name;
    Json scenario;
    std::string error;
  } cases[] = {
      {"untrusted folder", Json::parse(R"([{"stderr":"not running in a trusted directory\n"},{"exit":55}])"),
       "Gemini CLI failed (exit status 55): not running in a trusted directory"},
      {"error result", Json::parse(R"([{"out":{"type":"message","role":"assistant","content":"part","delta":true}},
         {"out":{"type":"result","status":"error","error":{"type":"Quota","message":"quota exhausted"}}}])"),
       "quota exhausted"},
      {"no result", Json::parse(R"([{"out":"not json"},{"out":{"type":"message","role":"assistant","content":"x","delta":true}}])"),
       "Gemini CLI failed (no result)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = "webui:gf" + std::to_string(n++);
    scenario(c.scenario);
    const auto frames = ChatAgentTest::frames(chat("hi", key));
    const auto errors = ofType(frames, "error");
    ASSERT_EQ(errors.size(), 1u) << dumpJSON(Json(frames));
    EXPECT_EQ(errors[0].value("content", ""), c.error);
    const auto done = ofType(frames, "done");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].value("status", ""), "interrupted");
    EXPECT_EQ(assistantRows(key), "");
  }

  credentials("");
  const auto frames = ChatAgentTest::frames(chat("hi", "webui:glogin"));
  ASSERT_EQ(ofType(frames, "error").size(), 1u);
  EXPECT_EQ(ofType(frames, "error")[0].value("content", ""),
            "Gemini CLI is not logged in. Connect a Google account in the agent's Engine settings (paste "
            "oauth_creds.json).");
  ASSERT_EQ(ofType(frames, "done").size(), 1u);
  EXPECT_EQ(ofType(frames, "done")[0].value("status", ""), "interrupted");
}

TEST_F(GeminiAgentTest, StopEndsTheCLIAndItsBackgroundChild) {
  stopEndsTheGroup("webui:gstop");
}

class KimiAgentTest : public OneProcessCLITest {
 protected:
  KimiAgentTest() : OneProcessCLITest("kimi-cli", "KIMI_CLI_PATH", "kimi", Json::array()) {}
  void SetUp() override {
    std::filesystem::create_directories(dir.path() + "/home/.kimi-code/credentials");
    std::filesystem::remove(dir.file("scenario.json"));
    ChatAgentTest::SetUp();
  }
  std::vector<Json> logged(const std::string& kind) { return entries(logLines(), kind); }
  std::string record(const std::string& key) {
    return sql("SELECT value FROM settings WHERE key='cli-session:kimi-cli:" + key + "'");
  }
  std::string assistantRows(const std::string& key) {
    return sql("SELECT content FROM conversations WHERE session_key='" + key + "' AND role='assistant' ORDER BY id");
  }
  std::string home(const std::string& key) { return dir.path() + "/kimi-cli/" + sha256Hex(key); }
};

TEST_F(KimiAgentTest, SessionIsAnnouncedStoredAndResumedWithThePrivateHome) {
  // The fake checks in the middle of its run what the home holds.
  scenario(Json::parse(R"([{"text":"Hello "},{"session":"s1"},{"text":"from kimi"}])"));
  auto frames = ChatAgentTest::frames(chat("hi there", "webui:k1"));
  auto done = ofType(frames, "done");
  ASSERT_EQ(done.size(), 1u) << dumpJSON(Json(frames));
  EXPECT_EQ(done[0].value("content", ""), "Hello from kimi");
  EXPECT_EQ(done[0].value("model", ""), "kimi-cli");
  EXPECT_EQ(done[0].value("status", ""), "");
  EXPECT_THAT(record("webui:k1"), HasSubstr(R"("id":"s1")"));
  EXPECT_THAT(record("webui:k1"), HasSubstr(R"("prompt_version":1)"));

  auto argv = logged("argv");
  ASSERT_EQ(argv.size(), 1u);
  std::vector<std::string> args = argv[0].get<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 4u) << dumpJSON(argv[0]);
  EXPECT_EQ(args[0], "-p");
  EXPECT_THAT(args[1], HasSubstr("hi there"));
  EXPECT_THAT(args[1], HasSubstr("[Kelto chat: to SHOW a local image"));
  EXPECT_EQ(std::vector<std::string>(args.begin() + 2, args.end()),
            (std::vector<std::string>{"--output-format", "stream-json"}));
  EXPECT_EQ(logged("KIMI_CODE_HOME")[0], home("webui:k1"));
  const Json mcp = logged("mcp")[0];
  EXPECT_EQ(mcp["mcpServers"]["kelto"]["args"], Json::array({"--mcp"})) << mcp.dump();
  EXPECT_EQ(logged("mcp_mode")[0], "0o600");
  EXPECT_FALSE(fileExists(home("webui:k1") + "/mcp.json"));
  struct stat st {};
  ASSERT_EQ(::stat(home("webui:k1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::is_symlink(home("webui:k1") + "/sessions"));
  EXPECT_TRUE(std::filesystem::is_symlink(home("webui:k1") + "/credentials"));

  scenario(Json::parse(R"([{"text":"Second"}])"));
  chat("and then", "webui:k1");
  argv = logged("argv");
  ASSERT_EQ(argv.size(), 2u);
  args = argv[1].get<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 6u) << dumpJSON(argv[1]);
  EXPECT_EQ(args[4], "-S");
  EXPECT_EQ(args[5], "s1");
  EXPECT_TRUE(args[1].starts_with("and then\n\n[Kelto chat:")) << args[1];
  EXPECT_THAT(args[1], ::testing::Not(HasSubstr("# Conversation so far")));
}

TEST_F(KimiAgentTest, FailureAfterAnAnswerKeepsThePartialAnswer) {
  scenario(Json::parse(R"([{"text":"partial"},{"stderr":"quota\n"},{"exit":3}])"));
  const auto frames = ChatAgentTest::frames(chat("go", "webui:kq"));
  const auto done = ofType(frames, "done");
  ASSERT_EQ(done.size(), 1u) << dumpJSON(Json(frames));
  EXPECT_EQ(done[0].value("status", ""), "interrupted");
  EXPECT_EQ(done[0].value("content", ""), "partial\n\nKimi CLI interrupted: quota");
  EXPECT_EQ(ofType(frames, "error")[0].value("content", ""), "Kimi CLI interrupted: quota");
  EXPECT_EQ(assistantRows("webui:kq"), "partial\n\nKimi CLI interrupted: quota\n");
}

TEST_F(KimiAgentTest, ContinuityThroughAFailedRunAndTheInstructionsAgain) {
  chat("hi", "webui:kc");
  ASSERT_THAT(record("webui:kc"), HasSubstr(R"("prompt_version":1)"));
  // A continued run that fails keeps the session and its prompt version.
  scenario(Json::parse(R"([{"text":"half"},{"exit":2}])"));
  auto done = ofType(ChatAgentTest::frames(chat("again", "webui:kc")), "done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value("content", ""), "half\n\nKimi CLI interrupted: exit status 2");
  EXPECT_THAT(record("webui:kc"), HasSubstr(R"("id":"s1")"));
  EXPECT_THAT(record("webui:kc"), HasSubstr(R"("prompt_version":1)"));

  // A session whose record says the instructions never reached it gets them with the message.
  sql("UPDATE settings SET value=replace(value, ',\"prompt_version\":1', '') WHERE key='cli-session:kimi-cli:webui:kc'");
  scenario(Json::parse(R"([{"text":"Everything up-to-date"}])"));
  done = ofType(ChatAgentTest::frames(chat("third", "webui:kc")), "done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value("content", ""), "Everything up-to-date");
  const std::vector<std::string> args = logged("argv").back().get<std::vector<std::string>>();
  EXPECT_EQ(std::vector<std::string>(args.end() - 2, args.end()), (std::vector<std::string>{"-S", "s1"}));
  EXPECT_TRUE(args[1].starts_with("# Current conversation instructions\n")) << args[1];
  EXPECT_THAT(args[1], HasSubstr("\n\n# Current message\nthird\n\n[Kelto chat:"));
  EXPECT_THAT(record("webui:kc"), HasSubstr(R"("prompt_version":1)"));
  // A tool-shaped answer without a tool call is stored marked, and shown as it came.
  EXPECT_THAT(assistantRows("webui:kc"),
              HasSubstr("[fabrication-suspect: model emitted tool-shaped output without invoking any tool]\n\n"
                        "Everything up-to-date"));
}

TEST_F(KimiAgentTest, LongHistoryIsCutToTheArgumentLimit) {
  // 300 KB of history and no session to resume: the oldest messages give way.
  for (int i = 0; i < 20; ++i) {
    sql(std::string("INSERT INTO conversations (session_key, role, content) VALUES ('webui:kbig', '") +
        (i % 2 == 0 ? "user" : "assistant") + "', 'm" + std::to_string(i) + " ' || replace(hex(zeroblob(7500)), '00', 'ab'))");
  }
  scenario(Json::parse(R"([{"text":"ok"}])"));
  const auto done = ofType(ChatAgentTest::frames(chat("the current message", "webui:kbig")), "done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value("content", ""), "ok");
  const std::string prompt = logged("argv").at(0)[1];
  EXPECT_LE(prompt.size(), 120000u);
  EXPECT_THAT(prompt, HasSubstr("# Conversation so far"));
  EXPECT_THAT(prompt, HasSubstr("m19 "));
  EXPECT_THAT(prompt, ::testing::Not(HasSubstr("m0 ")));
  EXPECT_THAT(prompt, HasSubstr("# Current message\nthe current message\n\n[Kelto chat: to SHOW"));
  EXPECT_TRUE(prompt.ends_with("Do not print base64 or invent file URLs.]")) << prompt.substr(prompt.size() - 100);

  const std::string huge(130000, 'z');
  const auto frames = ChatAgentTest::frames(chat(huge, "webui:khuge"));
  ASSERT_EQ(ofType(frames, "done").size(), 1u);
  EXPECT_EQ(ofType(frames, "done")[0].value("status", ""), "interrupted");
  EXPECT_EQ(ofType(frames, "error")[0].value("content", ""),
            "Kimi CLI cannot take a message longer than 120000 bytes; shorten it or attach it as a file.");
  EXPECT_EQ(logged("argv").size(), 1u);
}

TEST_F(KimiAgentTest, StopEndsTheCLIAndItsBackgroundChild) {
  stopEndsTheGroup("webui:kstop");
}

TEST_F(KimiAgentTest, LegacySessionMapIsImportedOnceAtStart) {
  sql("INSERT INTO conversations (session_key, role, content) VALUES ('webui:k', 'user', 'old')");
  writeTestFile(dir.file("kimi_sessions.json"), R"({"webui:k":"s9","webui:empty":"s8"})");
  agent.reset();
  startAgent();
  EXPECT_THAT(record("webui:k"), HasSubstr(R"("id":"s9")"));
  EXPECT_EQ(record("webui:empty"), "");
  EXPECT_EQ(sql("SELECT value FROM settings WHERE key='kimi-session-map-migrated'"), "1\n");
}

TEST_F(KimiAgentTest, BadUserMCPConfigurationIsRefusedBeforeTheRun) {
  writeTestFile(dir.path() + "/home/.kimi-code/mcp.json", R"({"mcpServers":[]})");
  const auto frames = ChatAgentTest::frames(chat("hi", "webui:kbad"));
  EXPECT_EQ(ofType(frames, "error")[0].value("content", ""),
            "Could not connect the agent tools: Kimi mcpServers must be an object");
  ASSERT_EQ(ofType(frames, "done").size(), 1u);
  EXPECT_EQ(ofType(frames, "done")[0].value("status", ""), "interrupted");
  EXPECT_TRUE(logLines().empty());
  EXPECT_FALSE(fileExists(home("webui:kbad") + "/mcp.json"));
}

// Compaction of a Kimi conversation: the web UI's meter, and summaries from the fake model.
class KimiCompactionTest : public KimiAgentTest {
 protected:
  Json extraConfig() const override {
    Json cfg = withWebUI(KimiAgentTest::extraConfig());
    cfg["compaction_model"] = "fake-1";
    return cfg;
  }
  void SetUp() override {
    KimiAgentTest::SetUp();
    if (HasFatalFailure()) return;
    fake->route("POST", std::string(openai::kChatPath), [](const RecordedRequest& r) {
      const Json body = r.json();
      if (body.is_object() && body.value("stream", false)) return answer("ok");
      return openai::completionResponse({.content = "Summary of the Kimi work.", .usage = {.completionTokens = 8}});
    });
  }
};

TEST_F(KimiCompactionTest, StoredSessionCanBeCompactedThroughTheRoute) {
  // One turn leaves two rows and the session's transcript: the stored session is what there is to compact.
  chat("hi there", "webui:kc");
  ASSERT_THAT(record("webui:kc"), HasSubstr(R"("id":"s1")"));
  const Json meter = Json::parse(uiRequest("GET", "/ui/api/context?session=webui:kc").body, nullptr, false);
  EXPECT_EQ(meter["compaction"]["mode"], "smart") << meter.dump();
  EXPECT_EQ(meter["compaction"]["can_compact"], true) << meter.dump();

  // Enough history after it for a summary to be worth its while.
  for (int i = 0; i < 12; ++i) {
    sql(fmt::format("INSERT INTO conversations (session_key, role, content) VALUES ('webui:kc', '{}', '{}')",
                    i % 2 ? "assistant" : "user", std::string(2000, 'a' + i)));
  }
  auto r = post(R"({"session_key":"webui:kc"})", "POST", "/compact");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json result = Json::parse(r.body, nullptr, false);
  EXPECT_GT(result.value("compacted", 0), 0) << r.body;
  EXPECT_THAT(result.value("summary", ""), HasSubstr("Summary of the Kimi work.")) << r.body;
  // The summary was asked over the transcript's evidence, and the next turn starts a new session
  // over the compacted history.
  bool evidence = false;
  for (const auto& req : chatRequests()) evidence = evidence || req.body.find("Historical Kimi execution evidence") != std::string::npos;
  EXPECT_TRUE(evidence);
  EXPECT_EQ(record("webui:kc"), "");
}

// Both CLIs approve their own tools: a conversation that asks first must not run them.
class AskFirstCLITest : public ChatAgentTest {
 protected:
  Json extraConfig() const override { return {{"anthropic_model", "kimi-cli"}, {"permission_gate", true}, {"effort", "high"}}; }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"KIMI_CLI_PATH", fakeProgramDir() + "/kimi"},
            {"GEMINI_CLI_PATH", fakeProgramDir() + "/gemini"},
            {"FAKE_LOG", dir.file("fake.log")}};
  }
};

TEST_F(AskFirstCLITest, BothCLIsRefuseWithoutRunning) {
  std::filesystem::create_directories(dir.path() + "/home/.kimi-code/credentials");
  std::filesystem::create_directories(dir.path() + "/home/.gemini");
  writeTestFile(dir.path() + "/home/.gemini/oauth_creds.json", "{}");
  sql("INSERT INTO session_meta(session_key, model) VALUES('webui:ag', 'gemini-cli')");
  struct Case {
    std::string key, error;
  } cases[] = {
      {"webui:ak", "Kimi print mode automatically approves native tools. Select Run without approval explicitly for "
                   "this conversation to use Kimi CLI."},
      {"webui:ag", "Gemini CLI automatically approves its own tools. Select Run without approval explicitly for this "
                   "conversation to use Gemini CLI."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    const auto frames = ChatAgentTest::frames(chat("hi", c.key));
    ASSERT_EQ(ofType(frames, "error").size(), 1u) << dumpJSON(Json(frames));
    EXPECT_EQ(ofType(frames, "error")[0].value("content", ""), c.error);
    ASSERT_EQ(ofType(frames, "done").size(), 1u);
    EXPECT_EQ(ofType(frames, "done")[0].value("status", ""), "interrupted");
  }
  EXPECT_FALSE(fileExists(dir.file("fake.log")));
}

}  // namespace
}  // namespace kelto::testing
