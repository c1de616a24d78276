// The Gemini CLI's model flag, sign-in check, executable search and output lines.
#include "cli_engines/gemini_cli.hpp"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "cli_engines/cli_binaries.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeTestFile;

TEST(NormalizeGeminiCLIModel, OnlyGeminiNamesBecomeAFlag) {
  const std::pair<const char*, const char*> cases[] = {
      {"gemini-2.5-pro", "gemini-2.5-pro"}, {"  Gemini-Flash ", "Gemini-Flash"}, {"gemini-cli", ""},
      {"", ""},                             {"gpt-5", ""},                       {"claude-sonnet", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeGeminiCLIModel(in), want) << in;
}

TEST(GeminiFiles, EmptyCredentialsAreNoSignInAndAnExplicitFolderIsNoExecutable) {
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path());
  EXPECT_FALSE(geminiLoggedIn());
  std::filesystem::create_directories(home.file(".gemini"));
  writeTestFile(geminiCredsPath(), "");
  EXPECT_FALSE(geminiLoggedIn());
  writeTestFile(geminiCredsPath(), "{}");
  EXPECT_TRUE(geminiLoggedIn());

  // A gemini on the search path is not used when the explicit path is wrong.
  std::filesystem::create_directories(home.file("bin"));
  writeTestFile(home.file("bin/gemini"), "#!/bin/sh\n");
  ASSERT_EQ(::chmod(home.file("bin/gemini").c_str(), 0755), 0);
  env.set("PATH", home.file("bin"));
  env.unset("GEMINI_CLI_PATH");
  EXPECT_EQ(findGeminiBinary(), home.file("bin/gemini"));
  env.set("GEMINI_CLI_PATH", home.file("bin"));
  EXPECT_EQ(findGeminiBinary(), std::nullopt);
}

// What a run's hooks saw, one text per call.
struct Seen {
  std::vector<std::string> calls;
  GeminiHooks hooks() {
    GeminiHooks h;
    h.onSessionStart = [this](const std::string& s, const std::string& m) { calls.push_back("init " + s + " " + m); };
    h.onText = [this](const std::string& t) { calls.push_back("text " + t); };
    h.onToolUse = [this](const std::string& n, const std::string& id) { calls.push_back("tool " + n + " " + id); };
    h.onToolResult = [this](const std::string& id, const std::string& t) { calls.push_back("result " + id + " " + t); };
    h.onMessageText = [this](const std::string& t) { calls.push_back("message " + t); };
    h.onError = [this](const std::string& m) { calls.push_back("error " + m); };
    return h;
  }
};

TEST(DispatchGeminiEvent, BothOutputShapes) {
  struct Case {
    const char* name;
    std::vector<const char*> lines;
    std::vector<std::string> calls;
    std::string text;
    double cost = 0;
  } cases[] = {
      {"init", {R"({"type":"init","sessionId":"g1","model":"m"})"}, {"init g1 m"}, ""},
      {"text delta and object delta",
       {R"({"type":"message","role":"model","delta":"a"})", R"({"type":"message","delta":{"text":"b"}})"},
       {"text a", "text b"}, "ab"},
      {"current CLI delta", {R"({"type":"message","role":"assistant","content":"Hi ","delta":true})"}, {"text Hi "}, "Hi "},
      {"user role ignored", {R"({"type":"message","role":"user","content":"x","delta":true})"}, {}, ""},
      {"message without delta is commentary",
       {R"({"type":"message","content":[{"type":"text","text":"th"},{"text":"ink"},{"type":"image","text":"no"}]})"},
       {"message think"}, ""},
      {"tools, both shapes",
       {R"({"type":"tool_use","name":"ls","callId":"c1"})", R"({"type":"tool_use","tool_name":"read","tool_id":"t2"})",
        R"({"type":"tool_result","tool_id":"t2","output":"done"})"},
       {"tool ls c1", "tool read t2", "result t2 done"}, ""},
      {"result text replaces the deltas; costUSD read",
       {R"({"type":"message","delta":"a"})", R"({"type":"result","response":{"text":"final"},"costUSD":0.5})"},
       {"text a"}, "final", 0.5},
      {"cost 0 keeps the earlier cost",
       {R"({"type":"result","result":"x","total_cost_usd":0.25})", R"({"type":"result","cost_usd":0})"}, {}, "x", 0.25},
      {"is_error result", {R"({"type":"result","is_error":true,"result":"bad"})"}, {"error bad"}, ""},
      {"status error with an error object",
       {R"({"type":"result","status":"error","error":{"message":"quota"}})"}, {"error quota"}, ""},
      {"error line", {R"({"type":"error","error":"boom"})", R"({"type":"error"})"}, {"error boom"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    GeminiRunState run;
    const GeminiHooks hooks = seen.hooks();
    for (const char* line : c.lines) dispatchGeminiEvent(json::parse(line), hooks, run);
    EXPECT_EQ(seen.calls, c.calls);
    EXPECT_EQ(run.text, c.text);
    EXPECT_DOUBLE_EQ(run.costUSD, c.cost);
  }
}

TEST(GeminiResultText, FirstNonBlankTextThenResponseText) {
  EXPECT_EQ(geminiResultText(json::parse(R"({"result":"  ","text":"t","content":"c"})")), "t");
  EXPECT_EQ(geminiResultText(json::parse(R"({"result":" ","response":{"text":"r"}})")), "r");
  EXPECT_EQ(geminiResultText(json::parse(R"({"response":7})")), "");
  EXPECT_EQ(geminiContentText(json::parse(R"({"content":null,"message":{"content":{"text":"m"}}})")), "m");
}

}  // namespace
}  // namespace kelto
