// The stand-in local agent; it also tells the settings code that nothing is installed.
#include "desktop/core/local_agent.hpp"

#include "desktop/core/places.hpp"

namespace keltomac {

LocalAgent& LocalAgent::shared() {
  static LocalAgent* agent = new LocalAgent();  // lives as long as the process
  return *agent;
}

std::string LocalAgent::agentDir() const { return keltomac::agentDir(); }

std::string stateWord(LocalAgent::State state, const std::string& failure) {
  switch (state) {
    case LocalAgent::State::kNotInstalled: return "not installed";
    case LocalAgent::State::kStopped: return "stopped";
    case LocalAgent::State::kStarting: return "starting…";
    case LocalAgent::State::kRunning: return "running";
    case LocalAgent::State::kFailed: return "failed — " + failure;
  }
  return "";
}

}  // namespace keltomac
