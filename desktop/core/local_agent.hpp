// This computer's agent. Not installable in this build: it reports "not installed" and its
// start, stop and sign-in do nothing; its folder is the real one.
#pragma once

#include <functional>
#include <string>

namespace keltomac {

class LocalAgent {
 public:
  enum class State { kNotInstalled, kStopped, kStarting, kRunning, kFailed };

  static LocalAgent& shared();

  bool isInstalled() const { return false; }
  std::string apiBase() const { return ""; }
  std::string agentDir() const;
  State state() const { return State::kNotInstalled; }
  std::string failure() const { return ""; }

  void start() {}
  void stop() {}
  void login(std::function<void(bool ok)> completion) {
    if (completion) completion(false);
  }
  void upgradeIfNewer() {}
  void installTerminalCommand() {}

  std::function<void(State)> onState;
  std::function<void()> onReady;
};

// "not installed", "stopped", "starting…", "running", "failed — <message>".
std::string stateWord(LocalAgent::State state, const std::string& failure);

}  // namespace keltomac
