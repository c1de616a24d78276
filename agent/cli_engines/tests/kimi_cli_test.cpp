// The Kimi CLI's model flag, executable search, transcript paths and output lines.
#include "cli_engines/kimi_cli.hpp"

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

TEST(NormalizeKimiCLIModel, KimiNamesOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"kimi-cli", ""},         {"", ""},           {" kimi-code/k3 ", "kimi-code/k3"}, {"Kimi-K2", "Kimi-K2"},
      {"kimi", "kimi"},         {"kim", ""},        {"gpt-5", ""},      {"moonshot-kimi", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeKimiCLIModel(in), want) << in;
}

TEST(KimiFiles, PathVariableMissingFileFallsBackAndWireFilesStayInside) {
  TempDir home;
  ScopedEnv env;
  env.set("HOME", home.path());
  env.unset("KIMI_CODE_HOME");
  EXPECT_EQ(kimiConfigDir(), home.file(".kimi-code"));
  EXPECT_FALSE(kimiLoggedIn());
  std::filesystem::create_directories(kimiCredentialsPath());
  EXPECT_TRUE(kimiLoggedIn());

  // Unlike the other CLIs a wrong KIMI_CLI_PATH does not end the search.
  std::filesystem::create_directories(home.file("bin"));
  writeTestFile(home.file("bin/kimi"), "#!/bin/sh\n");
  ASSERT_EQ(::chmod(home.file("bin/kimi").c_str(), 0755), 0);
  env.set("PATH", home.file("bin"));
  env.set("KIMI_CLI_PATH", home.file("missing"));
  EXPECT_EQ(findKimiBinary(), home.file("bin/kimi"));

  env.set("KIMI_CODE_HOME", home.file("k"));
  for (const char* d : {"sessions/wd_b/s1/agents/main", "sessions/wd_a/s1/agents/main", "s2/agents/main"})
    std::filesystem::create_directories(home.file("k/") + d);
  writeTestFile(home.file("k/sessions/wd_b/s1/agents/main/wire.jsonl"), "12345");
  writeTestFile(home.file("k/sessions/wd_a/s1/agents/main/wire.jsonl"), "12");
  writeTestFile(home.file("k/s2/agents/main/wire.jsonl"), "1");
  EXPECT_EQ(kimiWireFilePath("s1"), home.file("k/sessions/wd_a/s1/agents/main/wire.jsonl"));
  EXPECT_EQ(kimiWireFileSize("s1"), 2);
  for (const char* bad : {"", "..", "../s2", "wd_a/s1", "*", "s?"}) {
    EXPECT_EQ(kimiWireFilePath(bad), "") << bad;
    EXPECT_EQ(kimiWireFileSize(bad), 0) << bad;
  }
}

TEST(DispatchKimiEvent, CommentaryIsNeverAnswer) {
  std::vector<std::string> calls;
  KimiStreamCallbacks cb;
  cb.onSession = [&](const std::string& id) { calls.push_back("session " + id); };
  cb.onText = [&](const std::string& t) { calls.push_back("text " + t); };
  cb.onToolUse = [&](const std::string& n, const std::string& id) { calls.push_back("tool " + n + " " + id); };
  cb.onToolResult = [&](const std::string& id, const std::string& t) { calls.push_back("result " + id + " " + t); };
  cb.onCommentary = [&](const std::string& t) { calls.push_back("commentary " + t); };
  std::string answer;
  int uses = 0, results = 0;
  for (const char* line : {
           R"({"role":"meta","type":"system.version","version":"2.1.0"})",
           R"({"role":"meta","type":"session.resume_hint","session_id":""})",
           R"({"role":"assistant","content":"looking","tool_calls":[{"id":"c1","function":{"name":"ReadFile"}},{"id":5}]})",
           R"({"role":"tool","tool_call_id":"c1","content":[{"type":"text","text":"file body"}]})",
           R"({"role":"assistant","content":"The answer","tool_calls":[]})",
           R"({"role":"user","content":"ignored"})",
           R"({"role":"meta","type":"session.resume_hint","session_id":"s1"})",
       }) {
    dispatchKimiEvent(json::parse(line), cb, answer, uses, results);
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"commentary looking", "tool ReadFile c1", "tool  ", "result c1 file body\n",
                                             "text The answer", "session s1"}));
  EXPECT_EQ(answer, "The answer");
  EXPECT_EQ(uses, 2);
  EXPECT_EQ(results, 1);
}

}  // namespace
}  // namespace kelto
