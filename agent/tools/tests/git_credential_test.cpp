// The git credential helper's set-up in the configuration's modes, and the script it writes,
// run the way git runs it against a fake manager.
#include "tools/git_credential.hpp"

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/manager_dialect.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "tools/agent_tools_services.hpp"

namespace kelto {
namespace {

class GitCredentialTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *config();
    ASSERT_TRUE(makeDirs(home_, 0700));
    ASSERT_TRUE(makeDirs(dataDir_, 0700));
    env_.set("HOME", home_).set("GIT_CONFIG_NOSYSTEM", "1");
    auto made = testing::FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    fake_ = std::move(*made);
  }
  void TearDown() override { publishConfig(saved_); }

  void configure(bool standalone, std::string token, std::string host) {
    Config c = saved_;
    c.standalone = standalone;
    c.gatewayToken = std::move(token);
    c.managerHost = std::move(host);
    c.dataDir = dataDir_;
    publishConfig(c);
  }

  // The script as git runs it: the operation as argument, the request on standard input.
  RunResult runHelper(const std::string& op, const std::string& request) {
    CommandOptions co;
    co.process.argv = {gitCredentialPaths(dataDir_).script, op};
    co.stdinData = request;
    auto r = runCommand(Context::background(), std::move(co));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : RunResult{};
  }

  std::string globalGit(const std::vector<std::string>& args) {
    CommandOptions co;
    co.process.argv = {"git", "config", "--global"};
    co.process.argv.insert(co.process.argv.end(), args.begin(), args.end());
    co.combinedOutput = true;
    auto r = runCommand(Context::background(), std::move(co));
    return r ? std::string(trimSpace(r->combined)) : std::string();
  }

  Config saved_;
  testing::TempDir tmp_;
  std::string home_ = tmp_.file("home");
  // A quote in the path: every value placed into the script must stay one word.
  std::string dataDir_ = tmp_.file("it's data");
  testing::ScopedEnv env_;
  std::unique_ptr<testing::FakeModelServer> fake_;
};

TEST_F(GitCredentialTest, NothingOutsideAManagedAgentWithTokenAndHost) {
  struct Case {
    bool standalone;
    const char* token;
    const char* host;
  };
  for (const Case& c : {Case{true, "tok", "http://m"}, Case{false, "", "http://m"}, Case{false, "tok", ""}}) {
    configure(c.standalone, c.token, c.host);
    configureGitCredentialHelper();
    EXPECT_FALSE(fileExists(dataDir_ + "/git-cred")) << c.standalone << c.token << c.host;
    EXPECT_FALSE(fileExists(home_ + "/.gitconfig"));
  }
  // Without git on the search path.
  configure(false, "tok", "http://m");
  env_.set("PATH", tmp_.path());
  configureGitCredentialHelper();
  EXPECT_FALSE(fileExists(dataDir_ + "/git-cred"));
}

TEST_F(GitCredentialTest, TheHelperAsksTheManagerOnlyOnGet) {
  fake_->route("POST", "/api/agent/git-credential",
               testing::manager::gitCredentialAnswer("gw'tok", "agent", "s3cret"));
  const std::string host = fake_->baseURL();
  configure(false, "gw'tok", host + "//");
  testing::LogCapture log;
  configureGitCredentialHelper();

  const GitCredentialPaths paths = gitCredentialPaths(dataDir_);
  EXPECT_EQ(fileMode(paths.folder).value_or(0), 0700u);
  EXPECT_EQ(fileMode(paths.script).value_or(0), 0700u);
  EXPECT_EQ(fileMode(paths.authorization).value_or(0), 0600u);
  EXPECT_EQ(readFile(paths.authorization).value_or(""), "Authorization: Bearer gw'tok\n");
  const std::string script = readFile(paths.script).value_or("");
  EXPECT_TRUE(
      script.starts_with("#!/bin/sh\n# Ostrabel git credential helper (auto-generated; do not edit).\n"))
      << script;
  EXPECT_EQ(script.find("gw'"), std::string::npos) << script;
  EXPECT_EQ(globalGit({"--get", "credential." + host + ".helper"}), paths.script);
  EXPECT_EQ(globalGit({"--get", "credential." + host + ".useHttpPath"}), "true");
  EXPECT_EQ(log.containing("[git-cred] configured transparent git credentials for " + host).size(), 1u);

  const std::string request = "protocol=http\nhost=127.0.0.1\npath=org/repo.git\n";
  for (const char* op : {"store", "erase"}) {
    RunResult r = runHelper(op, request);
    EXPECT_TRUE(r.status.success()) << op;
    EXPECT_EQ(r.stdoutText + r.stderrText, "") << op;
  }
  EXPECT_EQ(fake_->requestCount(), 0u);

  RunResult got = runHelper("get", request);
  EXPECT_TRUE(got.status.success());
  EXPECT_EQ(got.stdoutText, "username=agent\npassword=s3cret\n");
  auto seen = fake_->requests("POST", "/api/agent/git-credential");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer gw'tok");
  EXPECT_EQ(seen[0].body, trimSuffix(request, "\n"));  // $(cat) drops the last line feed

  // A refusing manager, or no token at all: nothing printed, still status 0.
  fake_->route("POST", "/api/agent/git-credential",
               {testing::ScriptedResponse{.status = 503, .body = "down"}});
  RunResult refused = runHelper("get", request);
  EXPECT_TRUE(refused.status.success());
  EXPECT_EQ(refused.stdoutText + refused.stderrText, "");
  ASSERT_TRUE(removeFile(paths.authorization));
  RunResult tokenless = runHelper("get", request);
  EXPECT_TRUE(tokenless.status.success());
  EXPECT_EQ(tokenless.stdoutText + tokenless.stderrText, "");
  EXPECT_EQ(fake_->requests("POST", "/api/agent/git-credential").size(), 2u);
}

TEST_F(GitCredentialTest, FailingRegistrationsAreLoggedAndTheSetUpGoesOn) {
  configure(false, "tok", "http://m");
  env_.set("HOME", tmp_.file("missing/home"));
  testing::LogCapture log;
  configureGitCredentialHelper();
  const std::string script = gitCredentialPaths(dataDir_).script;
  const auto failed = log.containing("[git-cred] git config --global credential.http://m.helper " + script +
                                     ": exit status 255 (error: could not lock config file");
  EXPECT_EQ(failed.size(), 1u) << join(log.lines(), "\n");
  EXPECT_EQ(log.containing("[git-cred] git config --global credential.http://m.useHttpPath true: ").size(),
            1u);
  EXPECT_EQ(log.containing("[git-cred] configured transparent git credentials for http://m").size(), 1u);
}

}  // namespace
}  // namespace kelto
