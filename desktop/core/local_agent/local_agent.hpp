// This computer's agent: installed from the app's own copy, run as the app's child on the main
// loop, watched until it answers, restarted after crashes, signed in to for the web views.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "desktop/core/local_agent/agent_config.hpp"
#include "desktop/core/local_agent/child_process.hpp"
#include "desktop/core/local_agent/cookie_store.hpp"
#include "desktop/core/local_agent/terminal_command.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {

class LocalAgent : public std::enable_shared_from_this<LocalAgent> {
 public:
  using Engine = keltomac::Engine;

  struct State {
    enum class Kind { kFailed, kNotInstalled, kStopped, kStarting, kRunning };
    Kind kind = Kind::kStopped;
    std::string message;  // kFailed only

    static State failed(std::string message) { return {Kind::kFailed, std::move(message)}; }
    bool operator==(const State&) const = default;
  };

  struct Places {
    std::string agentDir;
    std::string workspaceDir;
    std::string logURL;               // agent.log
    std::string bundledBinaryCandidate;  // where the app's copy would be

    // The folders of the user running the app.
    static Places current();
    std::string binaryURL() const { return agentDir + "/kelto-agent"; }
    std::string configURL() const { return agentDir + "/config.json"; }
    // The app's copy when a file there is executable.
    std::optional<std::string> bundledBinaryURL() const;
  };

  // How long the waits are; tests shorten them.
  struct Timing {
    int healthTries = 80;
    std::chrono::milliseconds healthTimeout{2000};
    std::chrono::milliseconds healthRetry{500};
    std::chrono::milliseconds restartAfterCrash{2000};
    std::chrono::milliseconds restartAfterStop{500};
    std::chrono::milliseconds stopGrace{3000};
    std::chrono::milliseconds versionLimit{10000};
    std::chrono::milliseconds loginTimeout{5000};
    std::chrono::milliseconds apiTimeout{20000};
  };

  struct Options {
    Places places;
    Timing timing;
    std::shared_ptr<ChildRunner> runner;
    std::shared_ptr<CookieStore> cookies;  // none: the cookies stay in sessionCookie only
    // Whose terminal gets the command; none: the user running the app.
    std::function<TerminalCommand()> terminal;
  };

  static std::shared_ptr<LocalAgent> create(Options options);
  // The app's one instance, made on first use; it also tells the agent list what this
  // computer's agent is.
  static LocalAgent& shared();
  ~LocalAgent();

  const Places& places() const { return places_; }
  void setCookieStore(std::shared_ptr<CookieStore> store) { cookies_ = std::move(store); }

  // Installation and config.json, read afresh on every call.
  [[nodiscard]] bool isInstalled() const;
  [[nodiscard]] nlohmann::json config() const;
  [[nodiscard]] int port() const;
  [[nodiscard]] std::string apiBase() const;
  [[nodiscard]] AgentEntry entry() const;
  [[nodiscard]] bool isCloudLinked() const;
  [[nodiscard]] bool isCloudEngine() const;
  [[nodiscard]] kelto::Status install(const Engine& engine);
  void upgradeIfNewer();
  // The terminal command brought up to date when the agent is installed, its report logged; an
  // empty report otherwise.
  TerminalCommand::Report installTerminalCommand();

  // The child.
  [[nodiscard]] const State& state() const { return state_; }
  [[nodiscard]] int crashes() const { return crashes_; }
  [[nodiscard]] bool processRunning() const;
  [[nodiscard]] pid_t pid() const;
  void start();
  // Blocks until the child has ended, at most about the stop grace.
  void stop();
  void restart();

  // Each new state, on the main loop; the value set, even when a newer one followed.
  std::function<void(State)> onState;
  // Each time a start reaches running.
  std::function<void()> onReady;

  // Sign-in and API requests.
  [[nodiscard]] const std::string& sessionCookie() const { return sessionCookie_; }
  // ok: the agent took the credentials and set a cookie, which the cookie store holds by then.
  void login(std::function<void(bool ok)> completion);
  void api(const std::string& path, const std::string& method, std::optional<nlohmann::json> body,
           std::function<void(std::optional<nlohmann::json>, std::optional<std::string>)> completion);

 private:
  explicit LocalAgent(Options options);
  void setState(State s);
  void later(std::chrono::milliseconds delay, std::function<void(LocalAgent&)> fn);
  void waitUntilHealthy(int tries);
  void exited(uint64_t launch, int status);
  int openLog() const;

  Places places_;
  Timing timing_;
  std::shared_ptr<ChildRunner> runner_;
  std::shared_ptr<CookieStore> cookies_;
  std::function<TerminalCommand()> terminal_;

  State state_;
  std::string sessionCookie_;
  std::shared_ptr<Child> process_;
  uint64_t launch_ = 0;  // which launch process_ is
  bool stopping_ = false;
  int crashes_ = 0;
};

// "not installed", "stopped", "starting…", "running", "failed — <message>".
std::string stateWord(const LocalAgent::State& state);

}  // namespace keltomac
