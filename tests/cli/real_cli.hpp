// The fixture of the real-CLI conversations: the pinned CLIs of the build folder, an agent and the
// fake model server inside a network namespace of their own, and a home folder for the CLI's files.
#pragma once

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "blackbox/chat_agent.hpp"
#include "support/netns.hpp"

namespace kelto::testing {

inline const std::string kCLIDir = KELTO_REAL_CLI_DIR;
inline const std::string kBin = kCLIDir + "/node_modules/.bin";

class RealCLITest : public ChatAgentTest {
 protected:
  explicit RealCLITest(std::string binary) : binary_(std::move(binary)) {}
  void SetUp() override {
    if (auto reason = readFile(kCLIDir + "/skip-reason")) GTEST_SKIP() << "real CLIs not installed: " << *reason;
    if (!fileExists(kBin + "/" + binary_)) GTEST_SKIP() << "real CLIs not installed: no " << binary_ << " in " << kBin;
    auto made = NetNamespace::create();
    if (!made) GTEST_SKIP() << made.error().text();
    ns_ = std::move(*made);
    inside_.emplace(*ns_);
    if (!inside_->entered()) GTEST_SKIP() << "could not enter the network namespace";
    ChatAgentTest::SetUp();
  }
  void TearDown() override {
    agent.reset();
    fake.reset();
    inside_.reset();
    ns_.reset();
  }
  // The pinned Node (Kimi Code needs 22.19 or newer) first on the search path.
  std::vector<std::pair<std::string, std::string>> cliEnv() const {
    const char* path = std::getenv("PATH");
    return {{"PATH", kBin + ":" + (path != nullptr ? path : "/usr/bin:/bin")}};
  }
  std::string home() const { return dir.path() + "/home"; }
  void homeFile(const std::string& name, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(home() + "/" + name).parent_path());
    writeTestFile(home() + "/" + name, text);
  }

 private:
  std::string binary_;
  std::unique_ptr<NetNamespace> ns_;
  std::optional<InNetNamespace> inside_;
};

}  // namespace kelto::testing
