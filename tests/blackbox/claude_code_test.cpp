// A conversation on Claude Code through /chat, with the fake claude CLI of tests/fakes.
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "chat_agent.hpp"
#include "support/eventually.hpp"
#include "support/fake_programs.hpp"
#include "support/process_gone.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

class ClaudeCodeAgentTest : public FakeCLIAgentTest {
 protected:
  ClaudeCodeAgentTest()
      : FakeCLIAgentTest("claudecli", "CLAUDE_CLI_PATH", "claude",
                         Json::parse(R"([{"text": "Hello from fake claude"}])")) {}
  std::string home() const { return dir.path() + "/home"; }

  // The fake's log entries of one kind, one list per run in order.
  std::vector<Json> logged(const std::string& kind) {
    std::vector<Json> out;
    for (const Json& j : logLines()) {
      if (j.contains(kind)) out.push_back(j[kind]);
    }
    return out;
  }
  std::string assistantRows(const std::string& key) {
    return sql("SELECT content FROM conversations WHERE session_key='" + key + "' AND role='assistant' ORDER BY id");
  }
  static std::string sessionUUID(const std::string& key) {
    const Uuid ns = *parseUUID("6b62a3a0-5d31-4f9f-a4c4-2026051817d3");
    return uuidV5(ns, key + std::string(1, '\0') + std::string(1, '\0'));
  }
};

TEST_F(ClaudeCodeAgentTest, OneTurnStreamsSavesAndCleansUp) {
  const auto frames = ChatAgentTest::frames(chat("hi there", "webui:c1"));
  EXPECT_FALSE(ofType(frames, "chunk").empty());
  const auto done = ofType(frames, "done");
  ASSERT_EQ(done.size(), 1u) << dumpJSON(Json(frames));
  EXPECT_EQ(done[0].value("content", ""), "Hello from fake claude");
  EXPECT_EQ(done[0].value("model", ""), "claudecli");
  EXPECT_EQ(done[0].value("status", ""), "");
  EXPECT_EQ(assistantRows("webui:c1"), "Hello from fake claude\n");

  const auto argv = logged("argv");
  ASSERT_EQ(argv.size(), 1u);
  std::vector<std::string> args = argv[0].get<std::vector<std::string>>();
  ASSERT_EQ(args.size(), 18u) << dumpJSON(argv[0]);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 14),
            (std::vector<std::string>{"-p", "--output-format", "stream-json", "--include-partial-messages", "--verbose",
                                      "--permission-mode", "bypassPermissions", "--disallowedTools", "AskUserQuestion",
                                      "--input-format", "stream-json", "--replay-user-messages", "--session-id",
                                      sessionUUID("webui:c1")}));
  EXPECT_EQ(args[14], "--append-system-prompt-file");
  EXPECT_TRUE(args[15].ends_with(".md") && args[15].find("kelto-claude-prompt-") != std::string::npos);
  EXPECT_EQ(args[16], "--mcp-config");
  EXPECT_EQ(logged("cwd")[0], home());
  EXPECT_EQ(logged("TERM")[0], "dumb");
  EXPECT_TRUE(logged("PATH")[0].get<std::string>().starts_with(fakeProgramDir() + ":"));
  const Json first = Json::parse(logged("stdin")[0].get<std::string>());
  EXPECT_EQ(first["type"], "user");
  EXPECT_EQ(first["message"]["content"], Json::parse(R"([{"type":"text","text":"hi there"}])"));

  // What the files held while the CLI ran, and that they are gone now.
  const std::string promptText = logged("--append-system-prompt-file")[0];
  EXPECT_THAT(promptText, ::testing::HasSubstr("## Agent Identity\n- Name: Tess\n- Role: tester\n"));
  EXPECT_THAT(promptText, ::testing::HasSubstr("<<<ASK_USER"));
  EXPECT_EQ(logged("--append-system-prompt-file mode")[0], "0o600");
  const Json mcp = Json::parse(logged("--mcp-config")[0].get<std::string>());
  EXPECT_TRUE(mcp["mcpServers"]["kelto"]["command"].get<std::string>().starts_with("/"));
  EXPECT_EQ(mcp["mcpServers"]["kelto"]["args"], Json::array({"--mcp"}));
  EXPECT_EQ(logged("--mcp-config mode")[0], "0o600");
  EXPECT_FALSE(fileExists(args[15]));
  EXPECT_FALSE(fileExists(args[17]));
}

TEST_F(ClaudeCodeAgentTest, SessionIsResumedUntilAnotherRowIsWritten) {
  scenario(Json::parse(R"([{"session_file": true}, {"text": "one"}])"));
  chat("first", "webui:c2");
  chat("second", "webui:c2");
  sql("INSERT INTO conversations (session_key, role, content) VALUES ('webui:c2', 'assistant', 'injected')");
  chat("third", "webui:c2");
  const auto argv = logged("argv");
  ASSERT_EQ(argv.size(), 3u);
  EXPECT_EQ(argv[0][12], "--session-id");
  EXPECT_EQ(argv[1][12], "--resume");
  EXPECT_EQ(argv[1][13], sessionUUID("webui:c2"));
  // The stale session is not resumed; the CLI already used the stable id, so a fresh one starts.
  EXPECT_EQ(argv[2][12], "--session-id");
  EXPECT_NE(argv[2][13], sessionUUID("webui:c2"));
}

TEST_F(ClaudeCodeAgentTest, FailuresEndWithOneInterruptedDoneAndNoAnswerRow) {
  struct Case {
    const char* name;
    Json steps;
    std::string error;
  } cases[] = {
      {"error result", Json::parse(R"([{"result":{"is_error":true,"result":""}}])"),
       "claude CLI returned is_error=true with no message"},
      {"root refusal",
       Json::parse(R"([{"stderr":"--dangerously-skip-permissions cannot be used with root/sudo privileges\n"},{"exit":1}])"),
       "Claude CLI failed (exit status 1): --dangerously-skip-permissions cannot be used with root/sudo privileges"},
  };
  int n = 0;
  for (const auto& tc : cases) {
    scenario(tc.steps);
    const std::string key = "webui:f" + std::to_string(n++);
    const auto frames = ChatAgentTest::frames(chat("go", key));
    const auto errors = ofType(frames, "error");
    ASSERT_EQ(errors.size(), 1u) << tc.name << dumpJSON(Json(frames));
    EXPECT_EQ(errors[0].value("content", ""), tc.error) << tc.name;
    const auto done = ofType(frames, "done");
    ASSERT_EQ(done.size(), 1u) << tc.name;
    EXPECT_EQ(done[0].value("status", ""), "interrupted") << tc.name;
    EXPECT_EQ(assistantRows(key), "") << tc.name;
  }

  // An unfinished account switch refuses the run before the CLI starts.
  ASSERT_TRUE(makeDirs(dir.file("cli-profiles/claude-code"), 0700));
  writeTestFile(dir.file("cli-profiles/claude-code/switch-pending"), "p1");
  const std::size_t runs = logged("argv").size();
  const auto frames = ChatAgentTest::frames(chat("go", "webui:f9"));
  const auto errors = ofType(frames, "error");
  ASSERT_EQ(errors.size(), 1u) << dumpJSON(Json(frames));
  EXPECT_EQ(errors[0].value("content", ""),
            "An account switch was interrupted. Restore archived profile p1 in Settings → Local CLI agents before "
            "continuing");
  ASSERT_EQ(ofType(frames, "done").size(), 1u);
  EXPECT_EQ(ofType(frames, "done")[0].value("status", ""), "interrupted");
  EXPECT_EQ(logged("argv").size(), runs);
}

TEST_F(ClaudeCodeAgentTest, ToolShapedAnswerWithoutToolsIsStoredWithTheSuspectPrefix) {
  scenario(Json::parse(R"([{"text": "Everything up-to-date"}])"));
  const auto done = ofType(ChatAgentTest::frames(chat("push it", "webui:fab")), "done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value("content", ""), "Everything up-to-date");
  EXPECT_EQ(assistantRows("webui:fab"),
            "[fabrication-suspect: model emitted tool-shaped output without invoking any tool]\n\nEverything "
            "up-to-date\n");
  EXPECT_TRUE(agent->waitForLog("[claude-code] WARNING fabrication-suspect response (toolUses=0)", 5s));
}

TEST_F(ClaudeCodeAgentTest, PastedImageIsHandedOverAsATemporaryFile) {
  const std::string png = base64Encode("\x89PNG\r\n\x1a\nfake");
  const std::string body = post(dumpJSON(Json{{"message", "look"},
                                              {"session_key", "webui:img"},
                                              {"images", Json::array({{{"data", png}, {"media_type", "image/png"}}})}}))
                               .body;
  ASSERT_EQ(ofType(ChatAgentTest::frames(body), "done").size(), 1u) << body;
  const std::string text =
      Json::parse(logged("stdin")[0].get<std::string>())["message"]["content"][0]["text"].get<std::string>();
  const std::string prefix = "look\n\n[Attached image 1 of 1 saved to: /tmp/qn-paste-";
  ASSERT_TRUE(text.starts_with(prefix)) << text;
  const std::string path = text.substr(prefix.size() - std::string("/tmp/qn-paste-").size(), std::string("/tmp/qn-paste-").size() + 16 + 4);
  EXPECT_TRUE(text.ends_with(path + " — read that path to view it.]")) << text;
  EXPECT_FALSE(fileExists(path));
}

TEST_F(ClaudeCodeAgentTest, StopEndsTheCLIAndItsBackgroundChild) {
  const std::string pidFile = dir.file("bg.pid");
  scenario(Json::array({Json{{"background", pidFile}}, Json{{"sleep", 300}}}));
  std::string body;
  std::jthread turn([&] { body = chat("wait", "webui:stop"); });
  ASSERT_TRUE(eventually([&] { return fileExists(pidFile) && readFile(pidFile)->size() > 0; }, 20s));
  const pid_t bg = static_cast<pid_t>(*parseInt(*readFile(pidFile)));
  post(R"({"session_key":"webui:stop"})", "POST", "/stop");
  turn.join();
  EXPECT_TRUE(eventually([&] { return processGone(bg); }, 5s));
  const auto done = ofType(ChatAgentTest::frames(body), "done");
  ASSERT_EQ(done.size(), 1u) << body;
  EXPECT_EQ(done[0].value("status", ""), "interrupted");
}

TEST_F(ClaudeCodeAgentTest, SteerRowsReachTheRunningCLIAndUnconfirmedOnesAreHeld) {
  const std::string init = R"({"out":{"type":"system","subtype":"init","session_id":"s","model":"m"}})";
  scenario(Json::parse("[" + init + R"(,{"sleep":1.5},{"echo":true},{"text":"first"},{"text":"second"}])"));
  auto queueSteer = [&](const std::string& key, const std::string& id, const std::string& text) {
    sql("INSERT INTO chat_message_queue (id, session_key, body, mode, origin) VALUES ('" + id + "', '" + key +
        "', '" + text + "', 'steer', 'webui')");
  };
  std::string body;
  std::jthread turn([&] { body = chat("start", "webui:st"); });
  ASSERT_TRUE(eventually([&] { return logged("argv").size() == 1; }, 20s));
  queueSteer("webui:st", "st1", "steer me");
  turn.join();
  const auto frames = ChatAgentTest::frames(body);
  std::vector<std::string> types;
  for (const Json& f : frames) types.push_back(f.value("type", ""));
  const auto injects = ofType(frames, "inject");
  ASSERT_EQ(injects.size(), 1u) << body;
  EXPECT_EQ(injects[0].value("status", ""), "cli");
  EXPECT_EQ(injects[0]["injections"][0].value("id", ""), "st1");
  EXPECT_EQ(sql("SELECT state FROM chat_message_queue WHERE id='st1'"), "delivered\n");
  // Two responses: the second is announced, both are stored, one done carries the second.
  EXPECT_THAT(types, ::testing::IsSupersetOf({"cli_response", "cli_response_start"}));
  EXPECT_EQ(ofType(frames, "cli_response").size(), 2u);
  const auto done = ofType(frames, "done");
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].value("content", ""), "second");
  EXPECT_EQ(sql("SELECT role || '|' || content FROM conversations WHERE session_key='webui:st' ORDER BY id"),
            "user|start\nuser|steer me\nassistant|first\nassistant|second\n");
  const auto steerLine = Json::parse(logged("stdin")[1].get<std::string>());
  EXPECT_EQ(steerLine["message"]["content"][0]["text"], "steer me");
  EXPECT_NE(steerLine["uuid"], Json::parse(logged("stdin")[0].get<std::string>())["uuid"]);

  // Written into the CLI but never echoed: nobody knows whether it arrived.
  scenario(Json::parse("[" + init + R"(,{"sleep":1.5},{"text":"only"}])"));
  std::jthread second([&] { body = chat("again", "webui:st2"); });
  ASSERT_TRUE(eventually([&] { return logged("argv").size() == 2; }, 20s));
  queueSteer("webui:st2", "st2", "maybe");
  second.join();
  EXPECT_EQ(sql("SELECT state || '|' || held FROM chat_message_queue WHERE id='st2'"), "uncertain|1\n");
  EXPECT_EQ(sql("SELECT paused || '|' || reason FROM chat_queue_state WHERE session_key='webui:st2'"),
            "1|steering_unconfirmed\n");
}

class ClaudeCodeAskAgentTest : public ClaudeCodeAgentTest {
 protected:
  Json extraConfig() const override { return {{"anthropic_model", "claudecli"}, {"permission_gate", true}, {"effort", "high"}}; }
};

TEST_F(ClaudeCodeAskAgentTest, GatedConversationKeepsTheCLIToTheAgentsTools) {
  chat("hi", "webui:ask");
  const auto argv = logged("argv");
  ASSERT_EQ(argv.size(), 1u);
  const std::string line = dumpJSON(argv[0]);
  EXPECT_THAT(line, ::testing::HasSubstr(R"("--permission-mode","dontAsk","--allowedTools","mcp__kelto")"));
  EXPECT_THAT(line, ::testing::Not(::testing::HasSubstr("bypass")));
}

// A home folder with "." and "_" in its name, and a CLI that keeps the sessions it started in a
// store of its own, as one whose session folder the agent cannot find.
class ClaudeCodeSessionHomeTest : public ClaudeCodeAgentTest {
 protected:
  std::string home() const { return dir.path() + "/first.last_y"; }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = ClaudeCodeAgentTest::extraEnv();
    env.emplace_back("HOME", home());
    env.emplace_back("FAKE_SESSION_STORE", dir.file("cli-sessions"));
    return env;
  }
  void SetUp() override {
    ASSERT_TRUE(makeDirs(home(), 0700));
    ClaudeCodeAgentTest::SetUp();
  }
  // The session flag and id of each run.
  std::vector<std::string> sessionFlags() {
    std::vector<std::string> out;
    for (const Json& argv : logged("argv")) {
      const auto args = argv.get<std::vector<std::string>>();
      for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--session-id" || args[i] == "--resume") out.push_back(args[i] + " " + args[i + 1]);
      }
    }
    return out;
  }
};

TEST_F(ClaudeCodeSessionHomeTest, SessionFileInTheCLIsFolderIsResumed) {
  scenario(Json::parse(R"([{"session_file": true}, {"text": "one"}])"));
  chat("first", "webui:h1");
  chat("second", "webui:h1");
  const std::string id = sessionUUID("webui:h1");
  EXPECT_EQ(sessionFlags(), (std::vector<std::string>{"--session-id " + id, "--resume " + id}));
  EXPECT_EQ(assistantRows("webui:h1"), "one\none\n");
}

TEST_F(ClaudeCodeSessionHomeTest, IdTheCLIReportsInUseIsResumed) {
  scenario(Json::parse(R"([{"text": "one"}])"));
  const std::string id = sessionUUID("webui:h2");
  for (const char* message : {"first", "second"}) {
    const auto done = ofType(ChatAgentTest::frames(chat(message, "webui:h2")), "done");
    ASSERT_EQ(done.size(), 1u) << message;
    EXPECT_EQ(done[0].value("status", ""), "") << message;
    EXPECT_EQ(done[0].value("content", ""), "one") << message;
  }
  EXPECT_EQ(sessionFlags(), (std::vector<std::string>{"--session-id " + id, "--session-id " + id, "--resume " + id}));

  // A stale session is not resumed even so: the refused id gives way to a fresh one, which the next
  // turn resumes in its turn.
  sql("INSERT INTO conversations (session_key, role, content) VALUES ('webui:h2', 'assistant', 'injected')");
  chat("third", "webui:h2");
  chat("fourth", "webui:h2");
  const auto flags = sessionFlags();
  ASSERT_EQ(flags.size(), 7u) << dumpJSON(Json(flags));
  EXPECT_EQ(flags[3], "--session-id " + id);
  const std::string fresh = flags[4].substr(std::string("--session-id ").size());
  EXPECT_EQ(flags[4], "--session-id " + fresh);
  EXPECT_NE(fresh, id);
  EXPECT_EQ(flags[5], "--session-id " + fresh);
  EXPECT_EQ(flags[6], "--resume " + fresh);
  EXPECT_EQ(assistantRows("webui:h2"), "one\none\ninjected\none\none\n");
}

}  // namespace
}  // namespace kelto::testing
