// The app shell: its agent windows, the listening control server, the health timer, start-up
// and the quit order.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <vector>

#include "desktop/app/agent_workspace.hpp"
#include "desktop/app/agents_window.hpp"
#include "desktop/app/main_menu.hpp"
#include "desktop/app/setup_window.hpp"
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
  // The setup window, kept while it is open; an open one comes to the front.
  void showSetup(bool canCancel);
  // An agent by the address the user typed: added at the end unless listed, then opened.
  void connectRemote(const std::string& address, std::optional<std::string> label);
  // The agent list's operations (agent_list.cpp); alerts are modal.
  void addAgent();
  void newAgentWindow();
  void showAgentsWindow();
  void editAgentAddress(int index);
  void renameCurrentAgent();
  void removeAgent(int index);
  void forgetCertificate();
  // This computer's agent from the menu, and its cloud link (local_agent_shell.cpp).
  void setupLocal();
  void toggleAutostart();
  void showLocalCredentials();
  void terminalCommand();
  void showAgentFolder();
  void showWorkspaceFolder();
  void openAgentLog();
  void startCloudLink();
  void watchCloudLink();
  void cloudUseEngineMenu();
  // The main menu's own actions (menu_actions.cpp).
  void about();
  void menuAction(const std::string& name, int parameter);
  void offerChrome();
  const std::vector<std::shared_ptr<AgentWorkspace>>& workspaces() const { return workspaces_; }

 private:
  void forward(const std::string& method, const std::string& path, const std::string& body,
               const ControlHeaders& headers, ControlReply reply);
  std::shared_ptr<AgentWorkspace> loopbackWorkspace() const;
  void buildMenu();
  AgentsMenuInputs agentsMenuInputs() const;
  void refreshMenu();
  GtkWindow* alertParent() const;
  void zoom(int step);
  void find(int step);
  void editCommand(const std::string& name);
  void addTestActions();
  // The setup window's install actions; cloud marks the cloud link as pending.
  void installFromSetup(const LocalAgent::Engine& engine, bool cloud);
  void startWorkspace(AgentWorkspace& ws);
  void pollAll();
  std::vector<std::shared_ptr<AgentWorkspace>> localWorkspaces() const;

  GtkApplication* app_;
  std::vector<std::shared_ptr<AgentWorkspace>> workspaces_;
  std::weak_ptr<AgentWorkspace> focusedWorkspace_;
  std::unique_ptr<ControlServer> server_;
  guint healthTimer_ = 0;
  std::optional<ObserverToken> agentsObserver_;
  std::unique_ptr<MainMenu> menu_;
  std::shared_ptr<AgentsWindowController> agentsWC_;
  std::shared_ptr<SetupWindowController> setupWC_;
  bool manualCheck_ = false;
  bool pendingCloudLink_ = false;
  bool launched_ = false;
  bool terminated_ = false;

  friend gboolean healthTick(gpointer);
};

}  // namespace keltomac
