// The agent's listeners: one TCP listener per local address of the chosen interfaces, all on
// the agent port, followed live, and served to the HTTP server as one listener.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"

namespace kelto {

// One interface offered for listening.
struct AgentInterface {
  std::string name;              // as the system names it, or "loopback"
  std::vector<std::string> ips;  // canonical texts, sorted as texts
  bool local = false;            // the loopback entry only

  bool operator==(const AgentInterface&) const = default;
};

// Up interfaces with their IPv4 and global unicast IPv6 addresses: the "loopback" entry first
// (127.0.0.1, then ::1 when present), then the rest by name.
[[nodiscard]] Result<std::vector<AgentInterface>> agentInterfaces();

// One address of a status row.
struct ListenerURL {
  std::string url;  // "http://[::1]:18669/ui/"
  bool listening = false;
  std::string error;  // the last bind failure at this address; empty when none
};

// One status row of /ui/api/listeners.
struct ListenerInterface {
  std::string name;
  bool selected = false;
  bool local = false;
  bool available = false;
  std::vector<ListenerURL> urls;
};
void to_json(nlohmann::ordered_json& j, const ListenerURL& u);
void to_json(nlohmann::ordered_json& j, const ListenerInterface& row);

// What Accept, reconcile and refresh of a closed set give (compare with errorIs).
const Error& errListenersClosed();

struct AgentListenersOptions {
  int port = 0;
  std::string legacy;                                // bind_addr, resolved to an address and without brackets
  std::optional<std::vector<std::string>> selected;  // listen_interfaces
  bool tls = false;
  // With TLS on, the only handler of the port-80 listeners (the redirect to HTTPS).
  http::Handler redirect;
  // Interface enumeration; agentInterfaces unless a test replaces it.
  std::function<Result<std::vector<AgentInterface>>()> enumerate;
  std::chrono::milliseconds refreshInterval{std::chrono::seconds(5)};
};

// The listener set. Each listener's accept loop hands its connections over one at a time to
// accept(), which delivers them only while that listener is still registered.
class AgentListeners : public std::enable_shared_from_this<AgentListeners> {
 public:
  // Not started: call reconcile (the first run) and then watch.
  static std::shared_ptr<AgentListeners> create(AgentListenersOptions options);
  ~AgentListeners();

  // The addresses to listen on for an interface list and a selection (absent: bind_addr decides).
  std::set<std::string> targets(const std::vector<AgentInterface>& interfaces,
                                const std::optional<std::vector<std::string>>& selection) const;

  using CommitStep = std::function<Status()>;
  // Brings the listeners in line with the selection. Strict: unknown names and any bind failure
  // fail the run; a failure on 127.0.0.1 always does. Nothing changes when it fails.
  [[nodiscard]] Status reconcile(const std::optional<std::vector<std::string>>& selection, bool strict,
                                 const CommitStep& commit = {});
  // Reconciles with the current selection, not strict (what watch runs every interval).
  [[nodiscard]] Status refresh();
  // Starts the background refresh; it ends when the set closes.
  void watch();
  [[nodiscard]] Result<std::vector<ListenerInterface>> view() const;

  // The selection in force (absent: no choice made).
  std::optional<std::vector<std::string>> selection() const;
  int port() const;
  bool tls() const;

  // Stream listener side for the HTTP server.
  [[nodiscard]] Result<std::unique_ptr<http::Conn>> accept();
  std::string addr() const;  // "127.0.0.1:<port>"
  void close();              // once; later calls do nothing

  // A listener for http::Server::serve that shares this set; closing it closes the set.
  std::unique_ptr<http::Listener> serving();

  AgentListeners(const AgentListeners&) = delete;
  AgentListeners& operator=(const AgentListeners&) = delete;

  struct Impl;

 private:
  explicit AgentListeners(AgentListenersOptions options);
  std::shared_ptr<Impl> impl_;  // shared with the set's tasks
};

// The current listener set (published by the web serving, cleared when it ends); null when none.
std::shared_ptr<AgentListeners> currentListeners();
void publishListeners(std::shared_ptr<AgentListeners> set);
// Clears the current set only if it is still `set`.
void unpublishListeners(const std::shared_ptr<AgentListeners>& set);
// Serialises refresh with the user's change of interfaces; taken before the set's own mutex.
std::mutex& listenerReconcileLock();

// The url of every listening address of the current set, in status order.
std::vector<std::string> listenerURLs();

// GET and POST /ui/api/listeners.
void uiHandleListeners(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
