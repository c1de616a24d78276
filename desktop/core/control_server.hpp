// The loopback control API of a browser pane. Only the app's server listens (127.0.0.1 and ::1 on
// the control port, the app's token required); it hands each request to the loopback window's
// server, whose routes drive that window's pane.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/core/control_http.hpp"
#include "desktop/core/control_pane.hpp"

namespace keltomac {

using ControlReply = std::function<void(int status, nlohmann::json body)>;
using ForwardRequest =
    std::function<void(const std::string& method, const std::string& path, const std::string& body,
                       const ControlHeaders& headers, ControlReply reply)>;

inline constexpr std::string_view kBrowserUnavailable =
    "the built-in browser is not available in this build yet";
inline constexpr std::string_view kOnlyWebPages = "Only http and https pages can be opened in the browser.";
inline constexpr std::string_view kNoAgentUI = "The browser does not open an agent's own web UI for agents.";
inline constexpr std::string_view kNoLocalPagesForRemote =
    "This browser does not open addresses of this computer for a remote agent.";

// Where a request came from: a local program through the listener, or a job an agent handed
// to the window's bridge.
struct ControlOrigin {
  enum class Kind { kListener, kBridge } kind = Kind::kListener;
  std::string agentBase;     // the bridge's agent
  bool remoteAgent = false;  // not this computer's own agent: this computer's pages stay closed
};

struct ControlLimits {
  size_t connections = 64;
  std::chrono::milliseconds receive{10000};  // head and body
  std::chrono::milliseconds answer{120000};  // an action's answer after dispatch
};

class ControlServer {
 public:
  // pane may be null: health and sessions answer, tabs cannot be opened.
  ControlServer(int port, ControlPane* pane = nullptr);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  int port() const { return port_; }
  // Listens on 127.0.0.1 and ::1 (the latter when the machine has it); ready gets the bound port,
  // or nothing when listening failed. Everything runs on the main loop.
  void start(std::function<void(std::optional<int>)> ready = {});
  // Stops listening and closes every connection; requests still waiting get 503.
  void cancel();
  bool listening() const;
  std::optional<int> boundPort() const;

  // Routes one request (or forwards it when forwardRequest is set). Header names lower case.
  void perform(const std::string& method, const std::string& path, const std::string& body,
               const ControlHeaders& headers, ControlReply reply, const ControlOrigin& origin = {});
  static std::optional<TabOwner> caller(const ControlHeaders& headers);

  ForwardRequest forwardRequest;
  std::function<std::string()> agentBase;
  std::function<nlohmann::json()> bridgeState;
  // Base addresses of the agent web UIs the app knows; agents may not open them in a tab.
  std::function<std::vector<std::string>()> agentWebUIs;
  // Required of every request to the listener when set.
  std::optional<std::string> token;
  ControlLimits limits;

  struct Impl;

 private:
  void route(const std::string& method, const std::string& path, const std::string& body,
             const std::optional<TabOwner>& caller, const ControlOrigin& origin, ControlReply reply);
  void openSession(const nlohmann::json& body, const std::optional<TabOwner>& caller, const ControlOrigin& origin,
                   ControlReply reply);
  int port_;
  ControlPane* pane_;
  std::shared_ptr<Impl> impl_;
};

// Why an address may not be opened for an agent: {status, error}, or nothing when it may. A
// remote agent may not open this computer's own addresses either.
std::optional<std::pair<int, std::string>> navigationRefusal(const std::string& url,
                                                             const std::vector<std::string>& agentWebUIs,
                                                             bool remoteAgent = false);

// Finds the action's tab again after each asynchronous step; null once it has closed.
using TabLookup = std::function<ControlTab*()>;
struct ActionContext {
  ControlPane& pane;
  TabLookup tab;
  std::vector<std::string> agentWebUIs;
  bool remoteAgent = false;
};
// Performs one browser action on a tab and answers once through reply.
void handleAction(const ActionContext& context, const std::string& action, const std::string& method,
                  const nlohmann::json& body, const std::map<std::string, std::string>& query,
                  ControlReply reply);

// The agent tab limit of the defaults: 10 when unset or 0, else 3 to 50.
int agentTabLimit();
// The same of a stored value (what the Tabs settings page shows).
int tabLimitOf(const std::optional<nlohmann::json>& stored);
inline constexpr int kTabLimitMin = 3;
inline constexpr int kTabLimitMax = 50;

// The per-launch token: $XDG_RUNTIME_DIR/keltomac/control-token, or the log folder without
// XDG_RUNTIME_DIR.
std::string controlTokenPath();
// 32 random bytes as hex in a fresh file (folder 0700, file 0600); nothing when it cannot be written.
std::optional<std::string> writeControlToken();
void removeControlToken();

}  // namespace keltomac
