// The fixture of the real-CLI conversations: the pinned CLIs of the build folder, an agent and the
// fake model server inside a network namespace of their own, and a home folder for the CLI's files.
#pragma once

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "blackbox/chat_agent.hpp"
#include "support/build_paths.hpp"
#include "support/netns.hpp"

namespace kelto::testing {

inline const std::string kCLIDir = realCliDir();
inline const std::string kBin = kCLIDir + "/node_modules/.bin";

// The npm package behind each CLI, whose version in the lock file the CLI must report.
inline std::string cliPackage(const std::string& binary) {
  if (binary == "claude") return "@anthropic-ai/claude-code";
  if (binary == "codex") return "@openai/codex";
  if (binary == "gemini") return "@google/gemini-cli";
  return "@moonshot-ai/kimi-code";
}

class RealCLITest : public ChatAgentTest {
 protected:
  // home: the last part of the CLI's home folder, below the test's own folder.
  explicit RealCLITest(std::string binary, std::string home = "home")
      : binary_(std::move(binary)), homeName_(std::move(home)) {}
  void SetUp() override {
    // The skip reasons name the real CLI, so that the run's list of skips marks them.
    if (auto reason = readFile(kCLIDir + "/skip-reason"))
      GTEST_SKIP() << "real CLI not installed: " << *reason;
    if (!fileExists(kBin + "/" + binary_))
      GTEST_SKIP() << "real CLI not installed: no " << binary_ << " in " << kBin;
    auto made = NetNamespace::create();
    if (!made) GTEST_SKIP() << "real CLI stage: " << made.error().text();
    ns_ = std::move(*made);
    inside_.emplace(*ns_);
    if (!inside_->entered()) GTEST_SKIP() << "real CLI stage: could not enter the network namespace";
    ASSERT_NO_FATAL_FAILURE(expectPinnedVersion());
    std::filesystem::create_directories(home());
    ChatAgentTest::SetUp();
  }
  void TearDown() override {
    agent.reset();
    fake.reset();
    inside_.reset();
    ns_.reset();
  }
  // The pinned Node (Kimi Code needs 22.19 or newer) first on the search path; a home of the
  // fixture's own name replaces the harness's.
  std::vector<std::pair<std::string, std::string>> cliEnv() const {
    const char* path = std::getenv("PATH");
    std::vector<std::pair<std::string, std::string>> env{
        {"PATH", kBin + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
    if (homeName_ != "home") env.emplace_back("HOME", home());
    return env;
  }
  std::string home() const { return dir.path() + "/" + homeName_; }
  void homeFile(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(home() + "/" + name).parent_path());
    writeTestFile(home() + "/" + name, text);
  }

  // A stand-in for the CLI that records each run's arguments, a line a run, and starts the real one.
  std::string recordingCLI() {
    const std::string path = dir.file("bin/" + binary_);
    std::filesystem::create_directories(dir.file("bin"));
    writeTestFile(path, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + dir.file("cli-args") + "'\nPATH='" + kBin +
                            "':\"$PATH\" exec '" + kBin + "/" + binary_ + "' \"$@\"\n");
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    return path;
  }
  std::vector<std::string> recordedArgs() const {
    std::vector<std::string> out;
    if (auto text = readFile(dir.file("cli-args"))) {
      for (const std::string& line : split(*text, "\n"))
        if (!line.empty()) out.push_back(line);
    }
    return out;
  }

 private:
  // A CLI that starts but is not the pinned release fails here, naming what it said.
  void expectPinnedVersion() {
    auto lock = readFile(kCLIDir + "/package-lock.json");
    ASSERT_TRUE(lock.has_value()) << "no lock file in " << kCLIDir;
    const std::string want =
        nlohmann::json::parse(*lock)["packages"]["node_modules/" + cliPackage(binary_)].value("version", "");
    CommandOptions co;
    co.process.argv = {kBin + "/" + binary_, "--version"};
    co.process.env =
        editEnvironment(currentEnvironment(), {"PATH=" + kBin + ":/usr/bin:/bin", "HOME=" + home()});
    co.combinedOutput = true;
    auto ctx = withTimeout(Context::background(), std::chrono::seconds(60));
    auto r = runCommand(ctx.ctx, std::move(co));
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_TRUE(r->status.success()) << binary_ << " --version: " << r->status.describe() << " "
                                     << r->combined;
    ASSERT_FALSE(want.empty());
    ASSERT_NE(r->combined.find(want), std::string::npos)
        << binary_ << " reports version \"" << trimSpace(r->combined) << "\", the lock file pins " << want;
  }

  std::string binary_;
  std::string homeName_;
  std::unique_ptr<NetNamespace> ns_;
  std::optional<InNetNamespace> inside_;
};

}  // namespace kelto::testing
