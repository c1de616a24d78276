// The selfupdate command on a copy of the agent, against a local release server signed with a
// test key.
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/process.hpp"
#include "fakes/fake_model_server.hpp"
#include "support/agent_process.hpp"
#include "support/temp_dir.hpp"
#include "support/update_signer.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

struct FileState {
  ino_t inode = 0;
  mode_t mode = 0;
  std::string md5;
  bool operator==(const FileState&) const = default;
};

class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = FakeModelServer::create({.maxBodyBytes = 1 << 20});
    ASSERT_TRUE(made.has_value()) << made.error().text();
    release = std::move(*made);
    std::filesystem::create_directories(dir.file("bin"));
    exe = dir.file("bin/kelto-agent");
    std::filesystem::copy_file(agentBinary(), exe);
    writeTestFile(dir.file("config.json"), dumpJSON(nlohmann::json{{"agent_name", "Tess"}}));
    artifact = "/" + std::string("binary-dir/") + testPlatform();
    artifact[artifact.rfind('/')] = '-';
  }

  CommandRun selfupdate(std::vector<std::string> args) {
    CommandOptions run;
    run.process.argv = {exe, "selfupdate"};
    run.process.argv.insert(run.process.argv.end(), args.begin(), args.end());
    run.process.env = agentEnvironment(
        dir.path(), {{"KELTO_DATA_DIR", dir.path()}, {"KELTO_UPDATE_PUBLIC_KEY", signer.publicKeyBase64()}});
    run.process.dir = dir.path();
    run.process.stdinMode = StdioMode::kNull;
    auto bounded = withTimeout(Context::background(), 120s);
    auto r = runCommand(bounded.ctx, std::move(run));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    if (!r) return {};
    return CommandRun{r->status, r->stdoutText, r->stderrText};
  }

  void publish(const std::string& bytes, const std::string& sig) {
    release->route("GET", artifact, {ScriptedResponse{.body = bytes}});
    release->route("GET", artifact + ".sig",
                   {sig.empty() ? ScriptedResponse{.status = 404} : ScriptedResponse{.body = sig}});
  }

  FileState state() const {
    struct stat st {};
    ::stat(exe.c_str(), &st);
    auto bytes = readFile(exe);
    return {st.st_ino, st.st_mode, bytes ? md5Hex(*bytes) : ""};
  }

  // Nothing of an install is left beside the program.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir.file("bin"))) {
      const std::string name = e.path().filename().string();
      if (name != "kelto-agent" && name != "kelto-agent.update.lock") out.push_back(name);
    }
    return out;
  }

  TempDir dir;
  UpdateSigner signer;
  std::unique_ptr<FakeModelServer> release;
  std::string exe;
  std::string artifact;
};

TEST_F(SelfUpdateTest, ChecksThenInstallsOnlyASignedBuildThatRuns) {
  const std::string base = release->baseURL();
  release->route("GET", "/binary-dir/version", {ScriptedResponse{.body = "9.9.9\n"}});

  auto check = selfupdate({"--check", base + "/"});
  EXPECT_EQ(check.status.code, 0) << check.err;
  EXPECT_EQ(check.out, "platform: " + testPlatform() +
                           "\ncurrent:  v0.1.0\nlatest:   v9.9.9\n"
                           "⬆ update available — run:  kelto-agent selfupdate\n");

  auto unreachable = selfupdate({"-n", "http://127.0.0.1:1"});
  EXPECT_EQ(unreachable.status.code, 0);
  EXPECT_THAT(unreachable.out, HasSubstr("\nlatest:   (unknown: "));
  EXPECT_THAT(unreachable.out, Not(HasSubstr("update available")));

  auto program = readFile(exe);
  auto falseProgram = readFile("/bin/false");
  ASSERT_TRUE(program && falseProgram);
  // An executable for this machine that fails its "version" run.
  const std::string failing = *falseProgram + std::string((1 << 20) + 10, '\0');
  const std::string small = falseProgram->substr(0, 4) + std::string(1000, 'x');
  UpdateSigner stranger;
  const FileState before = state();
  const struct {
    std::string name;
    std::string bytes;
    std::string sig;
    std::string error;
  } refused[] = {
      {"unsigned", failing, "", "✗ signature check failed: no signature file (HTTP 404)\n"},
      {"foreign key", failing, stranger.sigFile(failing, testPlatform()),
       "✗ signature check failed: bad update signature\n"},
      {"altered", failing + "x", signer.sigFile(failing, testPlatform()),
       "✗ signature check failed: the file does not match its signed digest\n"},
      {"does not run", failing, signer.sigFile(failing, testPlatform()),
       "✗ the new binary did not run: exit status 1\n"},
      {"small", small, signer.sigFile(small, testPlatform()), "✗ downloaded file too small (1004 bytes)\n"},
  };
  for (const auto& c : refused) {
    publish(c.bytes, c.sig);
    auto r = selfupdate({base});
    EXPECT_EQ(r.status.code, 1) << c.name;
    EXPECT_EQ(r.err, c.error) << c.name;
    EXPECT_THAT(r.out, HasSubstr("⬇ downloading " + base + artifact + " …\n")) << c.name;
    EXPECT_EQ(state(), before) << c.name;
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << c.name;
  }

  // A build that runs where it was downloaded but not where it is installed is taken back out:
  // dash reads the command "version" as a script, which tells the two places apart.
  writeTestFile(dir.file("version"),
                "case \"$(readlink /proc/$$/exe)\" in *.new.*) echo 9.9.9; exit 0;; esac\nexit 3\n");
  auto shell = readFile("/usr/bin/dash");
  ASSERT_TRUE(shell);
  const std::string twoFaced = *shell + std::string((1 << 20) + 10, '\0');
  publish(twoFaced, signer.sigFile(twoFaced, testPlatform()));
  auto back = selfupdate({base});
  EXPECT_EQ(back.status.code, 1);
  EXPECT_EQ(back.err,
            "✗ the new binary did not run: exit status 3 (the previous program is back in place)\n");
  EXPECT_EQ(state(), before);  // the very file, its mode and bytes
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  ::unlink(dir.file("version").c_str());

  publish(*program, signer.sigFile(*program, testPlatform()));
  auto good = selfupdate({base});
  EXPECT_EQ(good.status.code, 0) << good.err;
  EXPECT_THAT(good.out, HasSubstr("✓ updated to v9.9.9 (" + std::to_string(program->size()) +
                                  " bytes)\n\n"
                                  "Restart the agent service to apply the new binary:\n"));
  const FileState after = state();
  EXPECT_NE(after.inode, before.inode);
  EXPECT_EQ(after.mode & 0777, 0755u);
  EXPECT_EQ(after.md5, before.md5);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(SelfUpdateTest, ASecondInstallIsRefusedWhileOneRuns) {
  const std::string base = release->baseURL();
  release->route("GET", "/binary-dir/version", {ScriptedResponse{.body = "9.9.9\n"}});
  // The first download never ends: its install holds the lock meanwhile.
  release->route("GET", artifact,
                 {ScriptedResponse{.body = std::string(4096, '\x7f'), .stall = Stall{.keepAlive = "x"}}});
  ProcessOptions first;
  first.argv = {exe, "selfupdate", base};
  first.env = agentEnvironment(dir.path(), {{"KELTO_DATA_DIR", dir.path()}});
  first.dir = dir.path();
  auto running = Process::spawn(first);
  ASSERT_TRUE(running) << running.error().text();
  ASSERT_TRUE(release->waitForRequests("GET", artifact, 1, 60s));

  const FileState before = state();
  auto second = selfupdate({base});
  EXPECT_EQ(second.status.code, 1);
  EXPECT_EQ(second.err, "✗ An update is already being installed\n");
  EXPECT_EQ(state(), before);
  running->killGroup();
  (void)running->wait(Context::background());
}

}  // namespace
}  // namespace kelto::testing
