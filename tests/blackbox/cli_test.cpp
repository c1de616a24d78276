// The command line of the agent binary: help, version, model, claudecli and program modes.
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/agent_process.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {
namespace {

class CliTest : public ::testing::Test {
 protected:
  CommandRun run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("KELTO_DATA_DIR", dir.path());
    return runAgentCommand(args, env, dir.path());
  }
  TempDir dir;
};

TEST_F(CliTest, HelpWordsAnywhereButAfterProgramModes) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{"x", "help"}, {"--help"}, {"help", "model"}, {"-h"}}) {
    auto r = run(args);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 0) << args[0];
    EXPECT_EQ(r.err.rfind("Kelto - standalone AI agent\n\nUsage:\n", 0), 0u) << r.err;
    EXPECT_TRUE(r.out.empty());
  }
  // Program modes come before the help words.
  auto tui = run({"tui", "--help"});
  EXPECT_EQ(tui.status.code, 0);
  EXPECT_EQ(tui.err.rfind("Usage: kelto-agent tui ", 0), 0u) << tui.err;
  auto db = run({"database", "--help"});
  EXPECT_EQ(db.status.code, 0);
  EXPECT_EQ(db.out.rfind("Database administration (restart the agent to apply saved settings):\n", 0), 0u)
      << db.out;
}

TEST_F(CliTest, CommandsWithTheirOwnHelp) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"config", " config show "}, {"model", " model <name> "}, {"service", " service install [--print] [--force]\n"}};
  for (const auto& [word, line] : cases) {
    auto r = run({word, "--help"});
    EXPECT_EQ(r.status.code, 0) << word;
    EXPECT_EQ(r.err.rfind("Usage:\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  }
}

// A typo must not start the agent: status 2 with the reason after the usage, and nothing made.
TEST_F(CliTest, BadCommandLinesExitTwoBeforeAnythingIsCreated) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"--frobnicate"}, "unknown flag --frobnicate"},
      {{"--standalone", "--port", "abc"}, "--port abc: not a TCP port (1 to 65535)"},
      {{"--port", "70000"}, "--port 70000: not a TCP port (1 to 65535)"},
      {{"--port"}, "--port needs a port number"},
      {{"--port", "9000", "model", "x"}, "unknown command \"model\""},
  };
  for (const auto& [args, reason] : cases) {
    auto r = run(args);
    EXPECT_TRUE(r.status.exited);
    EXPECT_EQ(r.status.code, 2) << args[0] << r.err;
    EXPECT_NE(r.err.find("Usage:\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(reason + "\n"), std::string::npos) << r.err;
    for (auto& entry : std::filesystem::directory_iterator(dir.path())) {
      const std::string name = entry.path().filename();
      EXPECT_TRUE(name == "home" || name == "tmp")
          << "made: " << entry.path();  // the test's own HOME and TMPDIR
    }
  }
}

TEST_F(CliTest, VersionPlainAndJSON) {
  auto plain = run({"version"});
  EXPECT_EQ(plain.status.code, 0);
  EXPECT_EQ(plain.out, "0.1.0\n");
  auto pretty = run({"version", "--json", "--pretty"});
  EXPECT_EQ(pretty.out, "0.1.0\n");

  auto js = run({"version", "--json"});
  EXPECT_EQ(js.status.code, 0);
  auto j = parseOrderedJSON(js.out);
  ASSERT_TRUE(j.has_value()) << js.out;
  std::vector<std::string> keys;
  for (auto& [k, v] : j->items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"build_time", "git_dirty", "git_sha", "version"}));
  EXPECT_EQ((*j)["git_sha"].get<std::string>().size(), 40u);
  std::string dirty = (*j)["git_dirty"];
  EXPECT_TRUE(dirty == "true" || dirty == "false");
  EXPECT_EQ(js.out.back(), '\n');
}

TEST_F(CliTest, ModelSwitchPersistsConfig) {
  auto r = run({"model", "  claude-code "});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_NE(r.out.find("✓ model: claude-sonnet-4-20250514 → claudecli\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("✓ agent_type:  → claude-code\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Heads up: claude-code mode requires the Claude CLI"), std::string::npos);

  const std::string path = dir.file("config.json");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto j = parseOrderedJSON(readTestFile(path));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["anthropic_model"], "claudecli");
  EXPECT_EQ((*j)["agent_type"], "claude-code");
  // Only what was set, in the record's order: nothing the agent chose itself, such as its port.
  EXPECT_EQ(j->begin().key(), "anthropic_model");
  EXPECT_FALSE(j->contains("port"));
  for (auto& entry : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(entry.path().filename().string().find(".hermes-tmp-"), std::string::npos);
  }

  // Back to an API model: the agent type returns to standard.
  auto back = run({"model", "gpt-5"});
  EXPECT_NE(back.out.find("✓ agent_type: claude-code → standard\n"), std::string::npos) << back.out;

  auto usage = run({"model"});
  EXPECT_EQ(usage.status.code, 2);
  EXPECT_EQ(usage.err.rfind("usage: ostrabel model <name>\n", 0), 0u) << usage.err;
  auto empty = run({"model", "  "});
  EXPECT_EQ(empty.status.code, 2);
  EXPECT_EQ(empty.err, "✗ empty model name\n");
}

// A hand edit that broke the file loads as the defaults; the save then keeps the old bytes aside
// instead of writing the defaults over every key in them.
TEST_F(CliTest, ModelSwitchKeepsAnUnreadableConfigAside) {
  const std::string broken = "{\n  \"anthropic_key\": \"sk-ant-mine\",\n  \"agent_name\": \"Mine\",\n}\n";
  writeTestFile(dir.file("config.json"), broken);
  auto r = run({"model", "x"});
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_NE(r.out.find("✓ model: claude-sonnet-4-20250514 → x\n"), std::string::npos) << r.out;

  std::vector<std::string> aside;
  for (auto& entry : std::filesystem::directory_iterator(dir.path())) {
    std::string name = entry.path().filename().string();
    if (name.starts_with("config.json.unreadable-")) aside.push_back(name);
  }
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(readTestFile(dir.file(aside[0])), broken);
  EXPECT_NE(r.err.find("[config] config.json could not be read; kept it as " + dir.file(aside[0]) +
                       " before saving\n"),
            std::string::npos)
      << r.err;
  auto j = parseOrderedJSON(readTestFile(dir.file("config.json")));
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ((*j)["anthropic_model"], "x");
}

TEST_F(CliTest, ClaudeCliReportsMissingProgram) {
  std::vector<std::pair<std::string, std::string>> env = {{"PATH", dir.path()}, {"HOME", dir.path()}};
  auto status = run({"claudecli", "status"}, env);
  EXPECT_EQ(status.status.code, 1);
  EXPECT_EQ(status.out,
            "Claude CLI:    ✗ NOT INSTALLED\nInstall with:  npm install -g @anthropic-ai/claude-code\n");
  auto login = run({"claudecli", "login"}, env);
  EXPECT_EQ(login.status.code, 127);
  EXPECT_NE(login.err.find("✗ Claude CLI not found on PATH."), std::string::npos);
  auto bad = run({"claudecli", "logout"}, env);
  EXPECT_EQ(bad.status.code, 2);
  EXPECT_NE(bad.err.find("unknown claudecli subcommand: logout\nusage: "), std::string::npos) << bad.err;

  // A fake CLI on the PATH: its version is shown, and the login exit status passes through.
  writeTestFile(dir.file("claude"),
                "#!/bin/sh\n[ \"$1\" = --version ] && { echo ' 1.2.3 (Claude Code) '; exit 0; }\nexit 7\n");
  ::chmod(dir.file("claude").c_str(), 0755);
  env[0].second = dir.path() + ":/usr/bin:/bin";
  auto ok = run({"claudecli", "status"}, env);
  EXPECT_EQ(ok.status.code, 0) << ok.err;
  EXPECT_NE(ok.out.find("Version:       1.2.3 (Claude Code)\n"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("Login state:   ✗ not logged in"), std::string::npos);
  EXPECT_NE(ok.out.find("CPU support:   ✓ SSE4.2 + POPCNT present\n"), std::string::npos);
  EXPECT_EQ(run({"claudecli", "login"}, env).status.code, 7);
}

}  // namespace
}  // namespace kelto::testing
