// The app shell: its agent windows, the listening control server, the health timer, start-up
// and the quit order.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "desktop/app/agent_workspace.hpp"
#include "desktop/core/control_server.hpp"
#include "desktop/core/local_agent/local_agent.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
 public:
  explicit AppDelegate(GtkApplication* app) : app_(app) {}

  void applicationDidFinishLaunching();
  void applicationWillTerminate();
  // A second launch: opens a window for the current agent when none is visible.
  void applicationShouldHandleReopen();

  std::shared_ptr<AgentWorkspace> openWorkspace(const AgentEntry& entry, bool start);
  std::shared_ptr<AgentWorkspace> front() const;
  AgentEntry current() const;
  int currentIndex() const;
  void switchAgent(int index);
  void closeFrontWindow();
  // This computer's agent: its state pages, its readiness and the menu actions.
  void localAgentState(const LocalAgent::State& state);
  void localAgentReady();
  void ensureLocalEntry();
  void startLocal();
  void stopLocal();
  void restartLocal();
  void signInLocal();
  // "Check for Updates…": a manual check whose "up to date" gets an alert.
  void checkForUpdates();
  const std::vector<std::shared_ptr<AgentWorkspace>>& workspaces() const { return workspaces_; }

 private:
  void forward(const std::string& method, const std::string& path, const std::string& body,
               const ControlHeaders& headers, ControlReply reply);
  std::shared_ptr<AgentWorkspace> loopbackWorkspace() const;
  void buildMenu();
  void addTestActions();
  void showSetup(bool canCancel);
  void startWorkspace(AgentWorkspace& ws);
  void pollAll();
  std::vector<std::shared_ptr<AgentWorkspace>> localWorkspaces() const;

  GtkApplication* app_;
  std::vector<std::shared_ptr<AgentWorkspace>> workspaces_;
  std::weak_ptr<AgentWorkspace> focusedWorkspace_;
  std::unique_ptr<ControlServer> server_;
  guint healthTimer_ = 0;
  std::optional<ObserverToken> agentsObserver_;
  GtkWindow* setupWC_ = nullptr;
  bool manualCheck_ = false;
  bool launched_ = false;
  bool terminated_ = false;

  friend gboolean healthTick(gpointer);
};

}  // namespace keltomac
