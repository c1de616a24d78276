// One agent's window: its web page on the left, the browser pane on the right, its health title.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "desktop/app/agent_view.hpp"
#include "desktop/app/browser_pane.hpp"
#include "desktop/app/pane_control.hpp"
#include "desktop/core/agent_session.hpp"
#include "desktop/core/browser_bridge.hpp"
#include "desktop/core/control_server.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {

class AgentWorkspace : public std::enable_shared_from_this<AgentWorkspace> {
 public:
  static std::shared_ptr<AgentWorkspace> create(GtkApplication* app, AgentEntry agent);
  ~AgentWorkspace();

  const AgentEntry& agent() const { return agent_; }
  GtkWindow* window() const { return window_; }
  AgentView& agentView() { return *agentVC_; }
  BrowserPane& pane() { return *browserVC_; }
  BrowserBridge& bridge() { return *bridge_; }
  ControlServer& server() { return *server_; }
  bool bridgeUp() const { return bridgeUp_; }
  bool isClosed() const { return isClosed_; }

  void showBrowserPane(bool show, std::optional<double> share);
  void pollAgentHealth();
  void loadActiveAgent();
  void refreshMetadata();
  void shutdown();
  void close();
  // Where the window sits (X11 only; the compositor places windows elsewhere).
  void moveTo(int x, int y);
  void centre();
  std::optional<std::pair<int, int>> position() const { return position_; }

  std::function<void()> onFocus, onClose;
  std::function<void(const std::string&)> onURLUpgrade;

 private:
  explicit AgentWorkspace(AgentEntry agent) : agent_(std::move(agent)) {}
  void build(GtkApplication* app);
  void setPaneVisible(bool visible, std::optional<double> share);
  void setBrowserShare(double share);
  void reconnectBridge();
  // Signs in to this computer's agent, then loads url; a failed first try is retried once.
  void signIn(const std::string& url, bool firstAttempt);
  void healthAnswered(const AgentEntry& captured, const HealthAnswer& answer);
  void saveFrame();
  void setTitle(const std::string& title);

  AgentEntry agent_;
  GtkWindow* window_ = nullptr;
  GtkWidget* split_ = nullptr;
  std::unique_ptr<AgentView> agentVC_;
  std::unique_ptr<BrowserPane> browserVC_;
  std::unique_ptr<PaneControl> paneControl_;
  std::unique_ptr<ControlServer> server_;
  std::shared_ptr<BrowserBridge> bridge_;
  bool bridgeUp_ = false;
  std::shared_ptr<AgentRequest> healthTask_;
  bool isClosed_ = false;
  BrowserPaneMemory paneMemory_;
  std::optional<std::pair<int, int>> position_;
};

}  // namespace keltomac
