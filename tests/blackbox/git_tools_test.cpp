// The git tools called by a model in a conversation's working folder, and the git credential
// helper a managed agent installs for its manager, used by real git.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "chat_agent.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "fakes/manager_dialect.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::json;

// Real git with the agent's HOME, so its global configuration is the one the agent sees.
RunResult runGitIn(const std::string& home, const std::string& dir, const std::vector<std::string>& args,
                   std::optional<std::string> input = std::nullopt) {
  CommandOptions co;
  co.process.argv = {"git", "-C", dir};
  co.process.argv.insert(co.process.argv.end(), args.begin(), args.end());
  co.process.env = editEnvironment(currentEnvironment(), {"HOME=" + home, "GIT_TERMINAL_PROMPT=0"});
  co.stdinData = std::move(input);
  auto r = runCommand(Context::background(), std::move(co));
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : RunResult{};
}

class GitToolCallsTest : public ChatAgentTest {
 protected:
  Json baseConfig() const override {
    return {{"manager_token", "T"},
            {"provider", "anthropic"},
            {"anthropic_key", "test-key"},
            {"anthropic_model", "claude-test"}};
  }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"KELTO_ANTHROPIC_BASE_URL", fake->baseURL()}, {"HOME", home()}};
  }
  std::string home() const { return dir.file("home"); }

  // One turn whose model calls the tools in order; the tools' texts, without the result header.
  std::vector<std::string> callTools(const std::vector<std::pair<std::string, std::string>>& tools) {
    anthropic::StreamBuilder b({.inputTokens = 10});
    for (std::size_t i = 0; i < tools.size(); ++i)
      b.toolUse(fmt::format("c{}", i), tools[i].first, {tools[i].second});
    anthropic::serveModels(*fake, {{"claude-test", 8192}});
    fake->route(
        "POST", std::string(anthropic::kMessagesPath),
        {b.stop("tool_use", 5).response(),
         anthropic::StreamBuilder({.inputTokens = 10}).text({"done"}).stop("end_turn", 5).response()});
    std::vector<std::string> out;
    for (const Json& e : frames(chat("use git", "s1"))) {
      if (e.value("type", "") != "tool_result") continue;
      const std::string content = e.value("content", "");
      const auto header = content.find('\n', content.find('\n') + 1);
      out.push_back(header == std::string::npos ? content : content.substr(header + 1));
    }
    return out;
  }

  std::string git(const std::string& where, const std::vector<std::string>& args) {
    RunResult r = runGitIn(home(), where, args);
    EXPECT_TRUE(r.status.success()) << r.stdoutText << r.stderrText;
    return std::string(trimSpace(r.stdoutText));
  }
};

TEST_F(GitToolCallsTest, TheToolsWorkInTheConversationsFolder) {
  writeTestFile(home() + "/.gitconfig",
                "[user]\n\tname = Tess\n\temail = tess@example.com\n[init]\n\tdefaultBranch = main\n");
  auto results = callTools({{"git_status", "{}"}, {"git_init", "{}"}});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].starts_with("Git not initialized or error: ")) << results[0];
  EXPECT_TRUE(results[1].starts_with("Initialized empty Git repository in ")) << results[1];

  const std::string w =
      std::string(trimSpace(sql("SELECT workspace_dir FROM session_meta WHERE session_key='s1'")));
  ASSERT_TRUE(fileExists(w + "/.git")) << w;
  const std::string bare = dir.file("remote.git");
  git(dir.path(), {"init", "-q", "--bare", bare});
  for (const char* m : {"one", "two", "three"}) git(w, {"commit", "-q", "--allow-empty", "-m", m});
  git(w, {"remote", "add", "origin", bare});
  git(w, {"push", "-q", "origin", "main"});
  git(w, {"commit", "-q", "--amend", "--allow-empty", "-m", "three again"});

  results = callTools({{"git_log", R"({"count":2.7})"},
                       {"git_clone", dumpJSON(Json{{"url", bare}, {"directory", "copy"}})},
                       {"git_push", R"({"branch":"--force"})"}});
  ASSERT_EQ(results.size(), 3u);
  const auto lines = split(results[0], "\n");
  ASSERT_EQ(lines.size(), 2u) << results[0];
  EXPECT_TRUE(lines[0].ends_with(" three again")) << results[0];
  EXPECT_TRUE(lines[1].ends_with(" two")) << results[0];
  EXPECT_TRUE(results[1].starts_with("Cloned: " + bare + "\n")) << results[1];
  EXPECT_TRUE(fileExists(w + "/copy/.git"));
  EXPECT_FALSE(fileExists(dir.file("copy")));
  EXPECT_EQ(results[2], "Error: branch must not begin with \"-\"");
  EXPECT_EQ(git(bare, {"log", "--format=%s", "main"}), "three\ntwo\none");
}

class GitCredentialHelperTest : public GitToolCallsTest {
 protected:
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    manager = std::move(*made);
    manager->route("POST", std::string(manager::kGitCredentialPath),
                   manager::gitCredentialAnswer("gw-secret", "agent-7", "repo-pass"));
    GitToolCallsTest::SetUp();
  }
  Json extraConfig() const override {
    return {{"gateway_token", "gw-secret"}, {"manager_host", host() + "/"}};
  }
  bool standalone() const override { return false; }
  std::string host() const { return manager->baseURL(); }

  std::unique_ptr<FakeModelServer> manager;
};

TEST_F(GitCredentialHelperTest, GitGetsTheManagersCredentials) {
  ASSERT_TRUE(agent->waitForLog("[git-cred] configured transparent git credentials for " + host(),
                                std::chrono::seconds(10)))
      << agent->log();
  const std::string script = dir.file("git-cred/ostrabel-git-credential.sh");
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(readTestFile(script).find("gw-secret"), std::string::npos);
  EXPECT_EQ(git(dir.path(), {"config", "--global", "--get", "credential." + host() + ".helper"}), script);

  const std::string request =
      fmt::format("protocol=http\nhost=127.0.0.1:{}\npath=org/repo.git\n\n", manager->port());
  RunResult filled = runGitIn(home(), dir.path(), {"credential", "fill"}, request);
  EXPECT_TRUE(filled.status.success()) << filled.stderrText;
  EXPECT_NE(filled.stdoutText.find("username=agent-7\npassword=repo-pass\n"), std::string::npos)
      << filled.stdoutText;
  const auto seen = manager->requests("POST", manager::kGitCredentialPath);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer gw-secret");
  EXPECT_NE(seen[0].body.find("path=org/repo.git"), std::string::npos) << seen[0].body;
}

}  // namespace
}  // namespace kelto::testing
