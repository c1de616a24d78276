// Version comparison, the registry query, the sign-in command, status records and managed installs
// with their atomic switch, and the environment package installs run in.
#include "cli_engines/cli_install.hpp"

#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli_engines/cli_runner.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "fakes/fake_model_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using kelto::testing::FakeModelServer;
using kelto::testing::readTestFile;
using kelto::testing::ScopedEnv;
using kelto::testing::ScriptedResponse;
using kelto::testing::writeTestFile;

void writeScript(const std::string& path, const std::string& body) {
  writeTestFile(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

TEST(CLINewerTest, Pairs) {
  struct Case {
    std::string current, latest;
    bool want;
  } cases[] = {
      {"1.2.3", "1.2.4", true},       {"1.10.0", "1.9.9", false},     {"1.2.3-beta.1", "1.2.3", true},
      {"1.2.3", "1.2.3-beta.1", false}, {"1.2.3-a", "1.2.3-b", false}, {"1.2", "1.2.3", false},
      {"", "1.0.0", false},           {"1.0.0", "", false},           {"0.9.x", "0.9.1", true},
      {"2.0.0", "10.0.0", true},      {"1.2.3", "1.2.3", false},
  };
  for (const Case& c : cases) EXPECT_EQ(cliNewer(c.current, c.latest), c.want) << c.current << " -> " << c.latest;
}

class CLIInstallTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    env_.set("HOME", dir_.file("home"));
    for (const char* v : {"CODEX_HOME", "CODEX_CLI_PATH", "KIMI_CLI_PATH", "KIMI_CODE_HOME", "OPENAI_API_KEY",
                          "KELTO_NPM_REGISTRY_URL"}) {
      env_.unset(v);
    }
    env_.set("PATH", dir_.file("bin") + ":/usr/bin:/bin");
    ASSERT_TRUE(makeDirs(dir_.file("bin"), 0700));
    ASSERT_TRUE(makeDirs(dir_.file("home"), 0700));
    clearCLIStatusCacheForTesting();
  }
  void TearDown() override {
    setCLIRunCommandForTesting({});
    setCLIFindNPMForTesting({});
    setCLIRegistryVersionForTesting({});
    clearCLIStatusCacheForTesting();
    AgentDBTest::TearDown();
  }
  const LocalCLISpec& spec(std::string_view id) { return *findLocalCLISpec(id); }
  std::string tools(std::string_view id) { return dir_.file("cli-tools/" + std::string(id)); }
  std::vector<std::string> installFolders(std::string_view id) {
    std::vector<std::string> out;
    if (!fileExists(tools(id))) return out;
    for (const auto& e : std::filesystem::directory_iterator(tools(id))) {
      if (e.path().filename().string().starts_with("install-")) out.push_back(e.path().filename());
    }
    return out;
  }
  std::string current(std::string_view id) {
    std::error_code ec;
    return std::filesystem::read_symlink(tools(id) + "/current", ec).string();
  }
  // npm as a fake that installs a CLI printing `printed` at --version; every run is recorded.
  void fakeNPM(std::string printed, bool npmFails = false) {
    setCLIFindNPMForTesting([] { return std::string("/fake/npm"); });
    setCLIRegistryVersionForTesting([](const Context&, const LocalCLISpec&) { return std::string("2.0.0"); });
    setCLIRunCommandForTesting([this, printed, npmFails](const Context&, const std::string& exe,
                                                         const std::vector<std::string>& args) {
      runs_.push_back(exe + " " + join(args, " "));
      if (exe == "/fake/npm") {
        if (npmFails) return CLICommandResult{"npm ERR! 404 " + std::string(3000, 'x'), Error("exit status 1")};
        const std::string prefix = args.at(3);
        EXPECT_TRUE(makeDirs(prefix + "/bin", 0700));
        writeScript(prefix + "/bin/" + spec("codex-cli").Binary, "echo '" + printed + "'\n");
        writeScript(prefix + "/bin/kimi", "echo '" + printed + "'\n");
        return CLICommandResult{"added 1 package", std::nullopt};
      }
      auto r = defaultCLIRunCommand(Context::background(), exe, args);
      return r;
    });
  }
  ScopedEnv env_;
  std::vector<std::string> runs_;
};

TEST_F(CLIInstallTest, InstallSwitchesCurrentAtomicallyAndAFailedCheckLeavesTheOldOne) {
  fakeNPM("codex-cli 2.0.0");
  ASSERT_TRUE(cliInstallOrUpdate(Context::background(), "install", spec("codex-cli")));
  ASSERT_EQ(installFolders("codex-cli").size(), 1u);
  const std::string first = current("codex-cli");
  EXPECT_EQ(first, installFolders("codex-cli")[0]);
  EXPECT_EQ(localCLIBinary("codex-cli"), tools("codex-cli") + "/current/bin/codex");
  EXPECT_EQ(fileMode(tools("codex-cli")).value_or(0) & 0777, 0700u);
  ASSERT_FALSE(runs_.empty());
  EXPECT_EQ(runs_[0], "/fake/npm install --global --prefix " + tools("codex-cli") + "/" + first +
                          " --registry=https://registry.npmjs.org/ --no-audit --no-fund --include=optional "
                          "@openai/codex@2.0.0");

  fakeNPM("codex-cli 1.9.0");  // the new copy prints the wrong version
  auto failed = cliInstallOrUpdate(Context::background(), "update", spec("codex-cli"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(),
            "The installed CLI did not pass its version check; the previous installation is still active");
  EXPECT_EQ(installFolders("codex-cli").size(), 1u);
  EXPECT_EQ(current("codex-cli"), first);

  fakeNPM("", /*npmFails=*/true);
  auto npmFailed = cliInstallOrUpdate(Context::background(), "update", spec("codex-cli"));
  ASSERT_FALSE(npmFailed);
  EXPECT_TRUE(npmFailed.error().text().starts_with("Installation failed: npm ERR! 404 xxx"));
  EXPECT_TRUE(npmFailed.error().text().ends_with("x…"));
  EXPECT_EQ(npmFailed.error().text().size(), std::string("Installation failed: ").size() + 1800 + std::string("…").size());
  EXPECT_EQ(installFolders("codex-cli").size(), 1u);
  for (const auto& e : std::filesystem::directory_iterator(tools("codex-cli"))) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".next-"));
  }
}

TEST_F(CLIInstallTest, NoNPMCreatesNothingAndAPathOverrideIsReported) {
  setCLIFindNPMForTesting([] { return std::string(); });
  auto r = cliInstallOrUpdate(Context::background(), "install", spec("codex-cli"));
  EXPECT_EQ(r.error().text(), "Install Node.js 22 or newer (with npm) as the agent's OS user, then try again");
  EXPECT_FALSE(fileExists(dir_.file("cli-tools")));

  writeScript(dir_.file("bin/my-codex"), "echo 0.1.0\n");
  env_.set("CODEX_CLI_PATH", dir_.file("bin/my-codex"));
  fakeNPM("2.0.0");
  auto overridden = cliInstallOrUpdate(Context::background(), "install", spec("codex-cli"));
  EXPECT_EQ(overridden.error().text(),
            "Installed successfully, but an explicit CLI path override still selects " + dir_.file("bin/my-codex") +
                ". Remove the override to use the managed installation");
  EXPECT_FALSE(current("codex-cli").empty());
}

TEST_F(CLIInstallTest, KimiOutsideTheAgentUpdatesItselfAManagedOneIsReinstalled) {
  fakeNPM("kimi 2.0.0");
  writeScript(dir_.file("bin/kimi"), "echo kimi 1.0.0\n");
  ASSERT_TRUE(cliInstallOrUpdate(Context::background(), "update", spec("kimi-cli")));
  ASSERT_EQ(runs_.size(), 1u);
  EXPECT_EQ(runs_[0], dir_.file("bin/kimi") + " upgrade -y");
  EXPECT_FALSE(fileExists(dir_.file("cli-tools")));

  ASSERT_TRUE(cliInstallOrUpdate(Context::background(), "install", spec("kimi-cli")));
  runs_.clear();
  ASSERT_TRUE(cliInstallOrUpdate(Context::background(), "update", spec("kimi-cli")));
  ASSERT_FALSE(runs_.empty());
  EXPECT_TRUE(runs_[0].starts_with("/fake/npm install")) << runs_[0];
  EXPECT_EQ(installFolders("kimi-cli").size(), 2u);
}

TEST_F(CLIInstallTest, PackageInstallsRunWithoutTheAgentsOwnVariables) {
  env_.set("KELTO_MANAGER_TOKEN", "kmgrt_secret").set("OSTRABEL_X", "1").set("QUORVANEL_Y", "2").set("KEEP_ME", "3");
  writeScript(dir_.file("bin/env-dump"), "env\n");
  CLICommandResult scrubbed = cliRunCommandWithoutAgentVariables(Context::background(), dir_.file("bin/env-dump"), {});
  ASSERT_FALSE(scrubbed.error);
  for (const char* name : {"KELTO_", "OSTRABEL_", "QUORVANEL_"}) {
    EXPECT_EQ(scrubbed.output.find(std::string("\n") + name), std::string::npos) << scrubbed.output;
  }
  EXPECT_NE(scrubbed.output.find("KEEP_ME=3"), std::string::npos);
  // Ordinary CLI runs keep the whole environment.
  CLICommandResult plain = cliRunCommand(Context::background(), dir_.file("bin/env-dump"), {});
  EXPECT_NE(plain.output.find("KELTO_MANAGER_TOKEN="), std::string::npos);
}

TEST_F(CLIInstallTest, RegistryQueryAcceptsOnlyAPlainVersion) {
  auto made = FakeModelServer::create();
  ASSERT_TRUE(made);
  auto& fake = **made;
  env_.set(std::string(kNPMRegistryURLEnv), fake.baseURL() + "/");
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {200, R"({"version":"1.2.3"})", "1.2.3"},
      {200, R"({"version":"1.2.3-rc.1"})", "1.2.3-rc.1"},
      {200, R"({"version":"v1.2.3"})", "Invalid package version"},
      {200, R"({"version":"1.2.3 "})", "Invalid package version"},
      {200, R"({"version":""})", "Invalid package version"},
      {200, R"({"version":7})", "Invalid package version"},
      {200, "not json", parseJSON("not json").error().text()},
      {503, "{}", "Package registry returned HTTP 503"},
  };
  for (const Case& c : cases) {
    fake.route("GET", "/@openai/codex/latest", {ScriptedResponse{.status = c.status, .body = c.body}});
    auto v = cliRegistryVersion(Context::background(), spec("codex-cli"));
    EXPECT_EQ(v ? *v : v.error().text(), c.want) << c.body;
  }
  ASSERT_FALSE(fake.requests("GET", "/@openai/codex/latest").empty());
  fake.stop();
  auto down = cliRegistryVersion(Context::background(), spec("codex-cli"));
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().text().starts_with("Could not reach the official package registry: ")) << down.error().text();
}

TEST_F(CLIInstallTest, LoginCommandsQuoteTheirPathsAndHome) {
  EXPECT_EQ(cliLoginCommand(spec("codex-cli"), "/usr/local/bin/codex"),
            "CODEX_HOME='" + dir_.file("home") + "/.codex' '/usr/local/bin/codex' login --device-auth");
  EXPECT_EQ(cliLoginCommand(spec("gemini-cli"), "/opt/it's/gemini"), "'/opt/it'\"'\"'s/gemini'");
  EXPECT_EQ(cliLoginCommand(spec("claude-code"), ""),
            "CLAUDE_CONFIG_DIR='" + dir_.file("home") + "/.claude' 'claude' auth login");
}

TEST_F(CLIInstallTest, StatusViewAndCheck) {
  writeScript(dir_.file("bin/codex"), "echo 'codex-cli 1.4.0'\n");
  LocalCLIStatus never = cliStatusView(spec("codex-cli"));
  EXPECT_TRUE(never.installed);
  EXPECT_FALSE(never.managed);
  EXPECT_EQ(never.auth, "unknown");
  EXPECT_EQ(never.version, "");
  EXPECT_FALSE(never.busy);
  EXPECT_EQ(localCLIStatusJSON(never).dump().find("\"version\""), std::string::npos);
  EXPECT_TRUE(localCLIStatusJSON(never)["profiles"].is_array());

  setCLIRegistryVersionForTesting([](const Context&, const LocalCLISpec&) { return std::string("1.5.0"); });
  ASSERT_TRUE(cliCheckStatus(Context::background(), CLIRegistryQuery::kAsk, spec("codex-cli")));
  LocalCLIStatus checked = cliStatusView(spec("codex-cli"));
  EXPECT_EQ(checked.version, "1.4.0");
  EXPECT_EQ(checked.latest, "1.5.0");
  EXPECT_TRUE(checked.updateAvailable);
  EXPECT_EQ(checked.auth, "absent");
  EXPECT_FALSE(checked.checkedAt.empty());

  // A failed registry query keeps the cached newest version and reports itself.
  setCLIRegistryVersionForTesting([](const Context&, const LocalCLISpec&) -> Result<std::string> {
    return fail("Package registry returned HTTP 500");
  });
  EXPECT_EQ(cliCheckStatus(Context::background(), CLIRegistryQuery::kAsk, spec("codex-cli")).error().text(),
            "Package registry returned HTTP 500");
  EXPECT_EQ(cliStatusView(spec("codex-cli")).latest, "1.5.0");

  writeScript(dir_.file("bin/codex"), "exit 3\n");
  EXPECT_EQ(cliCheckStatus(Context::background(), CLIRegistryQuery::kSkip, spec("codex-cli")).error().text(),
            "The CLI executable could not start. Install or repair it for this OS user");

  CLILifecycleLock& lock = cliLifecycleLock("codex-cli");
  ASSERT_TRUE(lock.try_lock_shared());  // a conversation runs it
  EXPECT_TRUE(cliStatusView(spec("codex-cli")).busy);
  lock.unlock_shared();
  EXPECT_FALSE(cliStatusView(spec("codex-cli")).busy);

  ASSERT_EQ(::unlink(dir_.file("bin/codex").c_str()), 0);
  LocalCLIStatus gone = cliStatusView(spec("codex-cli"));
  EXPECT_FALSE(gone.installed);
  EXPECT_EQ(gone.version, "");
  EXPECT_FALSE(gone.updateAvailable);
}

}  // namespace
}  // namespace kelto
