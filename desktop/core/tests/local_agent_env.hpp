// The fixture of the local agent's tests: its folders in the test's own home, shortened waits,
// scripts standing in for the agent program, and a main loop pumped until something holds.
#pragma once

#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/core/app_log.hpp"
#include "desktop/core/local_agent/local_agent.hpp"
#include "desktop/core/tests/test_env.hpp"
#include "support/agent_process.hpp"
#include "support/temp_dir.hpp"

namespace keltomac::testing {

class LocalAgentTest : public DesktopTest {
 protected:
  std::string agentDir() const { return dir_.file("data/Kelto Agent/agent"); }
  std::string configPath() const { return agentDir() + "/config.json"; }
  std::string agentLog() const { return dir_.file("state/Kelto/agent.log"); }

  LocalAgent::Places places(const std::string& bundled = "") const {
    return {agentDir(), dir_.file("Kelto Agent"), agentLog(), bundled};
  }
  // The terminal command of the test's own home, never the account's.
  TerminalCommand terminal() const { return {dir_.path(), "/bin/bash", std::nullopt, ""}; }
  // Waits short enough for a test, in the same proportions.
  static LocalAgent::Timing fast() {
    LocalAgent::Timing t;
    t.healthTries = 40;
    t.healthRetry = std::chrono::milliseconds(100);
    t.restartAfterCrash = std::chrono::milliseconds(200);
    t.restartAfterStop = std::chrono::milliseconds(100);
    t.stopGrace = std::chrono::milliseconds(1000);
    t.versionLimit = std::chrono::milliseconds(2000);
    return t;
  }
  std::shared_ptr<LocalAgent> make(const std::string& bundled = "", LocalAgent::Timing timing = fast(),
                                   std::shared_ptr<CookieStore> cookies = nullptr) {
    return LocalAgent::create({places(bundled), timing, nullptr, std::move(cookies), [this] { return terminal(); }});
  }

  // An executable shell script in the test's folder.
  std::string script(const std::string& name, const std::string& body) {
    std::string path = dir_.file(name);
    kelto::testing::writeTestFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  void writeConfig(const nlohmann::json& config) {
    std::filesystem::create_directories(agentDir());
    kelto::testing::writeTestFile(configPath(), config.dump());
  }
  nlohmann::json readConfigFile() const {
    return nlohmann::json::parse(kelto::testing::readTestFile(configPath()), nullptr, false);
  }
  // The installed program: a copy of a script, or this build's agent by hard link (its copy is
  // large, and install itself is tested elsewhere).
  void installProgram(const std::string& program) {
    std::filesystem::create_directories(agentDir());
    std::string to = agentDir() + "/kelto-agent";
    std::filesystem::remove(to);
    if (::link(program.c_str(), to.c_str()) != 0) std::filesystem::copy_file(program, to);
  }
  // This build's agent, set up as install leaves it, on a port of its own; the port.
  int installRealAgent() {
    int port = kelto::testing::freePort();
    writeConfig({{"port", port},
                 {"standalone", true},
                 {"webui_enabled", true},
                 {"webui_user", "admin"},
                 {"webui_password", "pw-for-the-test"},
                 {"bind_addr", "127.0.0.1"},
                 {"workspace_dir", dir_.file("Kelto Agent")}});
    installProgram(kelto::testing::agentBinary());
    return port;
  }
  std::string appLog() const {
    return std::filesystem::exists(logURL()) ? kelto::testing::readTestFile(logURL()) : "";
  }
  std::string agentOutput() const {
    return std::filesystem::exists(agentLog()) ? kelto::testing::readTestFile(agentLog()) : "";
  }
  static size_t count(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  }
  // Runs the main loop until pred holds; false at the limit.
  static bool pump(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    return pumpMainLoop(pred, limit);
  }
  // Runs the main loop for a while, so late reports arrive.
  static void settle(std::chrono::milliseconds d) {
    pump([] { return false; }, d);
  }
};

}  // namespace keltomac::testing
