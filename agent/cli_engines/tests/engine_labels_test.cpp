// Engine labels, readiness and masked keys.
#include "cli_engines/engine_labels.hpp"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cli_engines/cli_binaries.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

using testing::ScopedEnv;

TEST(IsOpenAIModel, PrefixesIgnoringCase) {
  for (const char* yes : {"GPT-5", "gpt-4o", "o3-mini", "O1", "o4-mini"})
    EXPECT_TRUE(isOpenAIModel(yes)) << yes;
  for (const char* no : {"o2", "g", "", "claude-gpt", "gp"}) EXPECT_FALSE(isOpenAIModel(no)) << no;
}

TEST(MaskedKey, ShortKeysAreBulletsLongerShowTheirEnds) {
  struct Case {
    std::string key, want;
  };
  const std::string e = "\xC3\xA9";         // é, two bytes
  const std::string euro = "\xE2\x82\xAC";  // €, three bytes
  const Case cases[] = {
      {"", "••••"},
      {"x", "••••"},
      {"0123456789A", "••••"},  // 11 bytes would show 9 of them
      {std::string(23, 'k'), "••••"},
      {"sk-ant-0123456789abcdefwxyz", "sk-an…wxyz"},  // 27 bytes
      {"abcdefghijklmnopqrstuvwx", "abcde…uvwx"},     // exactly 24
      // A character across either cut is left out whole rather than split.
      {"abcd" + e + std::string(16, 'm') + "xyz" + e, "abcd…yz" + e},
      {"abc" + euro + std::string(16, 'm') + "x" + euro, "abc…x" + euro},
      {"ab" + euro + std::string(16, 'm') + "ab" + euro, "ab" + euro + "…b" + euro},
      {"abcdefgh" + std::string(16, 'm') + "q" + euro + "yz", "abcde…yz"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskedKey(c.key), c.want) << c.key.size();
}

TEST(KimiLoggedIn, CredentialsAreAFolderOrAFileWithContent) {
  testing::TempDir home;
  ScopedEnv env;
  env.set("KIMI_CODE_HOME", home.path());
  const std::string creds = home.file("credentials");
  EXPECT_FALSE(kimiLoggedIn());
  testing::writeTestFile(creds, "");
  EXPECT_FALSE(kimiLoggedIn());
  testing::writeTestFile(creds, "{}");
  EXPECT_TRUE(kimiLoggedIn());
  std::filesystem::remove(creds);
  std::filesystem::create_directory(creds);
  EXPECT_TRUE(kimiLoggedIn());
}

class EngineLabelsTest : public testing::SessionDBTest {
 protected:
  void SetUp() override {
    SessionDBTest::SetUp();
    env_.set("PATH", bin_.path());
    env_.unset("CODEX_CLI_PATH");
    env_.unset("KIMI_CLI_PATH");
    env_.unset("KELTO_PLIMBO_DOMAIN");
  }
  void configure(const std::function<void(Config&)>& edit) {
    Config c = *config();
    edit(c);
    publishConfig(c);
  }
  static void addProgram(const testing::TempDir& dir, const std::string& name) {
    testing::writeTestFile(dir.file(name), "#!/bin/sh\n");
    ASSERT_EQ(::chmod(dir.file(name).c_str(), 0755), 0);
  }

  testing::TempDir bin_;
  ScopedEnv env_;
};

TEST_F(EngineLabelsTest, LabelRowsInOrder) {
  struct Case {
    std::string provider, agentType, model, compatURL, compatKey, anthropicKey, openaiKey;
    bool standalone;
    std::string managerHost, want;
  };
  const std::string longKey = "sk-abcdefghijklmnopqrstuvwxyz";  // long enough to show its ends
  const Case cases[] = {
      {"openai", "", "codex-cli/gpt-5", "", "", "", "", true, "", "Codex CLI · codex-cli/gpt-5"},
      {"", "", "kimi-code/k2", "", "", "", "", true, "", "Kimi Code CLI · kimi-code/k2"},
      {"", "", "kimi-cli", "", "", "", "", true, "", "Kimi Code CLI · kimi-cli"},
      {"openai", "", "claudecli/opus", "", "", "", "", true, "", "Claude Code CLI (subscription login)"},
      {"", "", "gemini-cli", "", "", "", "", true, "", "Gemini CLI (Google login)"},
      {"openai", "hermes", "gpt-5", "", "", "", "", true, "", "Hermes (needs a manager)"},
      {"openai_compat", "", "m", "https://eu.plimbo.ai/v1", "", "", "", true, "", "Plimbo · m · key none"},
      {"openai_compat", "", "m", " http://h:1/v1 ", longKey, "", "", true, "",
       "OpenAI-compatible ·  http://h:1/v1  · m · key ✓ sk-ab…wxyz"},
      {"openai_compat", "", "m", "  ", "", "", "", true, "", "OpenAI-compatible · none · m · key none"},
      {"openai", "", "claude-sonnet-4-6", "", "", "", longKey, true, "",
       "OpenAI API · claude-sonnet-4-6 · key ✓ sk-ab…wxyz"},
      {"", "", "gpt-5", "", "", "", "", true, "", "OpenAI API · gpt-5 · key ✗ missing"},
      {"anthropic", "", "gpt-5", "", "", "0123456789", "", true, "", "Anthropic API · gpt-5 · key ✓ ••••"},
      {"mystery", "", "gpt-5", "", "", "", "", true, "", "OpenAI API · gpt-5 · key ✗ missing"},
      {"", "", "claude-x", "", "", "", "", false, "mgr.test",
       "Anthropic API · claude-x · key delivered by the manager at start-up (not stored here)"},
      {"", "", "claude-x", "", "", "", "", false, "", "Anthropic API · claude-x · key ✗ missing"},
      {"", "", "claude-x", "", "", "", "", true, "mgr.test", "Anthropic API · claude-x · key ✗ missing"},
  };
  for (const auto& c : cases) {
    configure([&](Config& cfg) {
      cfg.provider = c.provider;
      cfg.agentType = c.agentType;
      cfg.openaiCompatURL = c.compatURL;
      cfg.openaiCompatKey = c.compatKey;
      cfg.anthropicKey = c.anthropicKey;
      cfg.openaiKey = c.openaiKey;
      cfg.standalone = c.standalone;
      cfg.managerHost = c.managerHost;
    });
    EXPECT_EQ(modelLabelFor(c.model), c.want) << c.provider << " " << c.agentType << " " << c.model;
  }
}

TEST_F(EngineLabelsTest, ModelLabelFollowsTheConfiguredEngine) {
  configure([](Config& cfg) {
    cfg.provider = "anthropic";
    cfg.anthropicModel = "claude-x";
    cfg.agentType = "codex-cli";
    cfg.standalone = true;
  });
  EXPECT_EQ(modelLabel(), "Codex CLI · codex-cli");
  configure([](Config& cfg) { cfg.agentType = ""; });
  EXPECT_EQ(modelLabel(), "Anthropic API · claude-x · key ✗ missing");
}

TEST_F(EngineLabelsTest, ReadinessRules) {
  struct Case {
    bool demo;
    std::string agentType, model, provider, compatURL, openaiKey, anthropicKey;
    std::vector<std::string> programs;
    bool want;
  };
  const Case cases[] = {
      {true, "codex-cli", "", "", "", "", "", {}, true},
      {false, "codex-cli", "", "", "", "", "k", {}, false},
      {false, "", "codex-cli/gpt-5", "", "", "", "", {"codex"}, true},
      {false, "kimi-cli", "", "", "", "", "", {}, false},
      {false, "", "kimi-code/k2", "", "", "", "", {"kimi"}, true},
      {false, "claude-code", "", "", "", "", "k", {}, false},
      {false, "", "claudecli", "", "", "", "", {"claude"}, true},
      {false, "", "claudecli/opus", "", "", "", "k", {}, true},  // only the whole name is the CLI
      {false, "gemini-cli", "", "", "", "", "", {"gemini"}, true},
      {false, "gemini-cli", "", "", "", "", "k", {"claude"}, false},
      {false, "standard", "m", "openai_compat", "http://unreachable.invalid", "", "", {}, true},
      {false, "", "m", "openai_compat", " \t", "", "k", {}, false},
      {false, "", "gpt-5", "", "", "", "k", {}, false},
      {false, "", "gpt-5", "", "", "k", "", {}, true},
      {false, "", "claude-x", "openai", "", "k", "", {}, true},
      {false, "", "gpt-5", "anthropic", "", "", "k", {}, true},
      {false, "", "claude-x", "", "", "", "", {}, false},
  };
  for (const auto& c : cases) {
    testing::TempDir bin;
    env_.set("PATH", bin.path());
    for (const auto& p : c.programs) ASSERT_NO_FATAL_FAILURE(addProgram(bin, p));
    configure([&](Config& cfg) {
      cfg.demo = c.demo;
      cfg.agentType = c.agentType;
      cfg.anthropicModel = c.model;
      cfg.provider = c.provider;
      cfg.openaiCompatURL = c.compatURL;
      cfg.openaiKey = c.openaiKey;
      cfg.anthropicKey = c.anthropicKey;
    });
    EXPECT_EQ(engineReady(), c.want) << c.agentType << " " << c.model << " " << c.provider;
  }
}

TEST_F(EngineLabelsTest, CodexPathVariableIsTheOnlyPlaceLooked) {
  ASSERT_NO_FATAL_FAILURE(addProgram(bin_, "codex"));
  configure([](Config& cfg) {
    cfg.demo = false;
    cfg.agentType = "codex-cli";
  });
  EXPECT_TRUE(engineReady());
  env_.set("CODEX_CLI_PATH", bin_.file("missing"));
  EXPECT_FALSE(engineReady());
  env_.set("CODEX_CLI_PATH", bin_.file("codex"));
  EXPECT_TRUE(engineReady());
}

}  // namespace
}  // namespace kelto
