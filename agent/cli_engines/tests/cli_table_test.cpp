// The CLI table, lifecycle lock, recovery marker, account generation and path lookups.
#include "cli_engines/cli_table.hpp"

#include <filesystem>
#include <functional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using kelto::testing::ScopedEnv;
using kelto::testing::TempDir;
using kelto::testing::writeTestFile;

constexpr std::string_view kManaged =
    "This CLI is being managed. Wait for the operation in Settings → Local CLI agents to finish";
constexpr std::string_view kInspect = "Could not inspect CLI account recovery state: ";

std::string interrupted(std::string_view profile) {
  return fmt::format(
      "An account switch was interrupted. Restore archived profile {} in Settings → Local CLI agents before "
      "continuing",
      profile);
}

// A data directory of the test's own, published as the live configuration's.
class CLITableTest : public testing::AgentDBTest {
 protected:
  std::string profileDir(std::string_view id) {
    std::string d = dir_.file("cli-profiles/" + std::string(id));
    EXPECT_TRUE(makeDirs(d, 0700));
    return d;
  }
  // Whether a management job could take the lock now (and gives it back).
  static bool exclusiveFree(std::string_view id) {
    CLILifecycleLock& lock = cliLifecycleLock(id);
    if (!lock.try_lock()) return false;
    lock.unlock();
    return true;
  }
};

TEST(CLISpecsTest, TableRows) {
  const std::vector<std::vector<std::string>> want = {
      {"kimi-cli", "Kimi Code", "kimi", "@moonshot-ai/kimi-code", "KIMI_CODE_HOME", ".kimi-code", "login"},
      {"codex-cli", "Codex CLI", "codex", "@openai/codex", "CODEX_HOME", ".codex", "login --device-auth"},
      {"claude-code", "Claude Code", "claude", "@anthropic-ai/claude-code", "CLAUDE_CONFIG_DIR", ".claude",
       "auth login"},
      {"gemini-cli", "Gemini CLI", "gemini", "@google/gemini-cli", "", ".gemini", ""},
  };
  const auto& specs = localCLISpecs();
  ASSERT_EQ(specs.size(), want.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    const LocalCLISpec& s = specs[i];
    EXPECT_EQ((std::vector<std::string>{s.ID, s.Name, s.Binary, s.Package, s.HomeEnv, s.HomeDir, s.Login}),
              want[i]);
    EXPECT_TRUE(s.Docs.starts_with("https://")) << s.ID;
    EXPECT_EQ(findLocalCLISpec(s.ID), &s);
  }
  EXPECT_EQ(findLocalCLISpec("claude"), nullptr);
  EXPECT_EQ(&cliLifecycleLock("codex-cli"), &cliLifecycleLock(std::string("codex-") + "cli"));
}

TEST_F(CLITableTest, PendingMarkerRefusesUseAndLeavesTheLockFree) {
  writeTestFile(profileDir("claude-code") + "/switch-pending", "p1");
  auto use = acquireCLIUse("claude-code");
  ASSERT_FALSE(use);
  EXPECT_EQ(use.error().text(), interrupted("p1"));
  EXPECT_TRUE(exclusiveFree("claude-code"));

  ASSERT_TRUE(removeFile(cliPendingPath("claude-code")));
  auto again = acquireCLIUse("claude-code");
  ASSERT_TRUE(again) << again.error().text();
}

TEST_F(CLITableTest, ManagementAndRunsExcludeEachOther) {
  CLILifecycleLock& lock = cliLifecycleLock("codex-cli");
  ASSERT_TRUE(lock.try_lock());
  auto refused = acquireCLIUse("codex-cli");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kManaged);
  // A job ends on another thread than the request that started it.
  std::thread([&] { lock.unlock(); }).join();

  auto first = acquireCLIUse("codex-cli");
  auto second = acquireCLIUse("codex-cli");
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(exclusiveFree("codex-cli"));
  (*first)();
  (*first)();  // a second call must not release the other run's hold
  EXPECT_FALSE(exclusiveFree("codex-cli"));
  std::thread([&] { (*second)(); }).join();
  EXPECT_TRUE(exclusiveFree("codex-cli"));

  {
    auto scoped = acquireCLIUse("codex-cli");
    ASSERT_TRUE(scoped);
    CLIUseRelease moved = std::move(*scoped);
    EXPECT_FALSE(exclusiveFree("codex-cli"));
  }
  EXPECT_TRUE(exclusiveFree("codex-cli"));  // released by destruction, once
}

TEST_F(CLITableTest, UnreadableMarkerRefusesUse) {
  const std::string dir = profileDir("kimi-cli");
  const std::string marker = dir + "/switch-pending";
  writeTestFile(dir + "/target", "p1");
  const std::vector<std::pair<std::string, std::function<void()>>> cases = {
      {"symlink", [&] { ASSERT_EQ(::symlink("target", marker.c_str()), 0); }},
      {"folder", [&] { ASSERT_TRUE(makeDirs(marker, 0700)); }},
      {"fifo", [&] { ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0); }},
      {"101 bytes", [&] { writeTestFile(marker, std::string(101, 'x')); }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    make();
    auto use = acquireCLIUse("kimi-cli");
    ASSERT_FALSE(use);
    EXPECT_TRUE(use.error().text().starts_with(kInspect)) << use.error().text();
    EXPECT_TRUE(exclusiveFree("kimi-cli"));
    std::error_code ec;
    std::filesystem::remove(marker, ec);
  }
  writeTestFile(marker, std::string(100, 'x'));
  auto atLimit = acquireCLIUse("kimi-cli");
  ASSERT_FALSE(atLimit);
  EXPECT_EQ(atLimit.error().text(), interrupted(std::string(100, 'x')));
}

TEST_F(CLITableTest, AccountGeneration) {
  const std::string dir = profileDir("gemini-cli");
  const std::string file = dir + "/account-generation";
  EXPECT_EQ(cliAccountGeneration("gemini-cli"), "");  // before the first switch

  writeTestFile(file, "6f1c7d2e-0000-4000-8000-000000000001\n");
  EXPECT_EQ(cliAccountGeneration("gemini-cli"), "6f1c7d2e-0000-4000-8000-000000000001\n");

  writeTestFile(dir + "/elsewhere", "other");
  ASSERT_TRUE(removeFile(file));
  ASSERT_EQ(::symlink("elsewhere", file.c_str()), 0);
  EXPECT_EQ(cliAccountGeneration("gemini-cli"), "");

  writeTestFile(profileDir("not-a-cli") + "/account-generation", "g");
  EXPECT_EQ(cliAccountGeneration("not-a-cli"), "");
}

TEST_F(CLITableTest, ManagedBinaryFollowsTheCurrentLink) {
  const std::string bin = dir_.file("cli-tools/codex-cli/1.2.3/bin");
  ASSERT_TRUE(makeDirs(bin, 0755));
  ASSERT_EQ(::symlink("1.2.3", dir_.file("cli-tools/codex-cli/current").c_str()), 0);
  EXPECT_EQ(cliManagedBinary("codex-cli"), "");  // nothing installed yet

  writeTestFile(bin + "/codex", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((bin + "/codex").c_str(), 0644), 0);
  EXPECT_EQ(cliManagedBinary("codex-cli"), "");

  ASSERT_EQ(::chmod((bin + "/codex").c_str(), 0744), 0);
  EXPECT_EQ(cliManagedBinary("codex-cli"), dir_.file("cli-tools/codex-cli/current/bin/codex"));
  EXPECT_EQ(cliManagedBinary("not-a-cli"), "");
}

TEST(CLIPathsTest, HomeFollowsOnlyANonEmptyHomeVariable) {
  ScopedEnv env;
  env.set("HOME", "/home/u");
  const LocalCLISpec& codex = *findLocalCLISpec("codex-cli");
  const LocalCLISpec& gemini = *findLocalCLISpec("gemini-cli");
  env.unset("CODEX_HOME");
  EXPECT_EQ(cliHome(codex), "/home/u/.codex");
  env.set("CODEX_HOME", "");
  EXPECT_EQ(cliHome(codex), "/home/u/.codex");
  env.set("CODEX_HOME", "relative/codex");
  EXPECT_EQ(cliHome(codex), "relative/codex");
  EXPECT_EQ(cliHome(gemini), "/home/u/.gemini");
}

TEST(CLIPathsTest, RuntimePathPutsTheCLIAndNPMFoldersFirst) {
  ScopedEnv env;
  env.set("PATH", "/usr/bin:/bin");
  auto previous = setCLIFindNPMForTesting([] { return std::string("/opt/node/bin/npm"); });
  EXPECT_EQ(cliRuntimePath("/data/cli-tools/kimi-cli/current/bin/kimi"),
            "/data/cli-tools/kimi-cli/current/bin:/opt/node/bin:/usr/bin:/bin");
  setCLIFindNPMForTesting([] { return std::string(); });
  EXPECT_EQ(cliRuntimePath("/x/claude"), "/x:/usr/bin:/bin");
  setCLIFindNPMForTesting(std::move(previous));
}

TEST(CLIPathsTest, NPMOnThePathComesFirst) {
  TempDir dir;
  writeTestFile(dir.file("npm"), "#!/bin/sh\n");
  ASSERT_EQ(::chmod(dir.file("npm").c_str(), 0755), 0);
  ScopedEnv env;
  env.set("PATH", dir.path());
  EXPECT_EQ(defaultCLIFindNPM(), dir.file("npm"));
}

TEST(CLIPathsTest, OSUser) {
  ScopedEnv env;
  env.set("USER", "someone");
  EXPECT_EQ(cliOSUser(), "someone");
  env.unset("USER");
  EXPECT_FALSE(cliOSUser().empty());  // the account's name from the system
}

}  // namespace
}  // namespace kelto
