// The delegate's side of the main menu: one table from action names to what they do, the About
// alert, zoom and find on the front window (its agent page or its browser pane, after the focus),
// and the Edit commands sent to the focused widget.
#include <map>

#include "desktop/app/app_delegate.hpp"
#include "desktop/app/presenter.hpp"
#include "desktop/app/settings_window.hpp"
#include "desktop/core/browser/pane_model.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/places.hpp"
#include "desktop/core/shell_alerts.hpp"
#include "desktop/core/window_logic.hpp"

namespace keltomac {
namespace {

// Turns an action name from MainMenu into work on the delegate, the front workspace or the focused
// widget. menuAction looks the name up in a fixed table whose entries call the methods here and
// elsewhere in the delegate. Zoom and find first decide between the agent page and the browser
// pane, using paneHasFocus and activeFindBar. In the other direction, agentsMenuInputs gathers the
// state the Agents menu is built from, and refreshMenu has it read again. kVersionLimit is the
// time limit about passes when it asks an agent binary for its version.
constexpr std::chrono::milliseconds kVersionLimit{5000};

// Null when no window is active as well as when the active one has no focused widget; editCommand
// stops on either.
GtkWidget* focusOf(GtkApplication* app) {
  GtkWindow* w = gtk_application_get_active_window(app);
  return w != nullptr ? gtk_root_get_focus(GTK_ROOT(w)) : nullptr;
}

// The pane is open and holds the window's focus: zoom and find then mean the pane's page.
bool paneHasFocus(AgentWorkspace& ws) {
  return gtk_widget_get_visible(ws.pane().widget()) && ws.pane().holds(gtk_root_get_focus(GTK_ROOT(ws.window())));
}

// An open pane find bar stays the one in use wherever the focus went; a closed one is chosen
// only while the focus is in the pane and the agent page's bar is closed.
FindBar& activeFindBar(AgentWorkspace& ws) {
  FindBar& agentBar = ws.agentView().findBar();
  FindBar& paneBar = ws.pane().findBar();
  bool paneOpen = gtk_widget_get_visible(ws.pane().widget());
  // With both bars open the pane's wins. With only the agent page's bar open that one stays in use
  // even while the focus is in the pane. A hidden pane is passed over although its bar may still
  // be open.
  if (paneOpen && (paneBar.isOpen() || (paneHasFocus(ws) && !agentBar.isOpen()))) return paneBar;
  return agentBar;
}

}  // namespace

AgentsMenuInputs AppDelegate::agentsMenuInputs() const {
  auto& local = LocalAgent::shared();
  // Read once, so that the entry and the test for the local agent speak of the same agent.
  AgentEntry cur = current();
  // The values are matched to the fields of AgentsMenuInputs by position, so this order must
  // follow the struct. The several booleans in a row would swap without a compile error.
  return {Settings::agents(),
          currentIndex(),
          cur,
          isLocalAgent(cur),
          {local.isInstalled(), local.processRunning(), local.isCloudLinked(), local.isCloudEngine(),
           Settings::localAgentAutostart(), stateWord(local.state())}};
}

void AppDelegate::refreshMenu() {
  // There may be no menu yet: building one already asks for the agents, and other code may refresh
  // before it is stored.
  if (!menu_) return;
  menu_->rebuildAgents();
  menu_->validate();
}

GtkWindow* AppDelegate::alertParent() const {
  auto f = front();
  // Prefers the front agent window and falls back to whichever window is active, which can be
  // null.
  return f ? f->window() : gtk_application_get_active_window(app_);
}

void AppDelegate::about() {
  auto& local = LocalAgent::shared();
  auto f = front();
  AboutFacts facts;
  facts.appVersion = appVersion();
  auto base = defaults().string("updateBase");
  // An empty stored value counts as unset, so the built-in base is reported in both cases.
  facts.updateBase = base && !base->empty() ? *base : std::string(kBuiltInUpdateBase);
  facts.activeURL = current().url;
  facts.localInstalled = local.isInstalled();
  facts.localStateWord = stateWord(local.state());
  // The bundled binary is asked for its version only when no agent is installed, so at most one of
  // the two versions is filled in.
  if (facts.localInstalled) {
    facts.localVersion = agentVersion(local.places().binaryURL(), kVersionLimit);
    facts.localPort = local.port();
  } else if (auto bundled = local.places().bundledBinaryURL()) {
    facts.bundledVersion = agentVersion(*bundled, kVersionLimit);
  }
  // Without a front workspace this is false, and the first operand keeps a null pointer from being
  // followed.
  facts.bridgeUp = f && f->bridgeUp();
  facts.controlPort = Settings::controlPort();
  facts.agentCount = Settings::agents().size();
  auto text = aboutText(facts);
  runModal(alertParent(), {text.message, text.info});
}

void AppDelegate::zoom(int step) {
  auto f = front();
  if (!f) return;
  if (paneHasFocus(*f)) {
    // Step 0 means actual size. The pane has a separate call for it, while the agent page gets the
    // 0 through zoomStep.
    if (step == 0) {
      f->pane().resetZoom();
    } else {
      f->pane().zoom(step);
    }
    return;
  }
  f->agentView().zoomStep(step);
}

void AppDelegate::find(int step) {
  auto f = front();
  if (!f) return;
  FindBar& bar = activeFindBar(*f);
  // A step of +1 or -1 on a closed bar only opens it, so Ctrl+G then acts like Ctrl+F; the step is
  // not run afterwards. On an open bar step 0 calls open again.
  if (step == 0 || !bar.isOpen()) {
    bar.open();
  } else {
    bar.run(step);
  }
}

void AppDelegate::editCommand(const std::string& name) {
  GtkWidget* focus = focusOf(app_);
  if (focus == nullptr) return;
  // The focus may be on the web view or on a widget inside it, so the walk starts at the focused
  // widget and goes up. A web view found on the way takes the command and ends the search.
  for (GtkWidget* w = focus; w != nullptr; w = gtk_widget_get_parent(w)) {
    if (WEBKIT_IS_WEB_VIEW(w)) {
      static const std::map<std::string, const char*> kPage = {
          {"undo", WEBKIT_EDITING_COMMAND_UNDO},   {"redo", WEBKIT_EDITING_COMMAND_REDO},
          {"cut", WEBKIT_EDITING_COMMAND_CUT},     {"copy", WEBKIT_EDITING_COMMAND_COPY},
          {"paste", WEBKIT_EDITING_COMMAND_PASTE}, {"select-all", WEBKIT_EDITING_COMMAND_SELECT_ALL}};
      // at throws for a name not in the map, so callers must keep to the six names that kPage and
      // kText share, as the table in menuAction does.
      webkit_web_view_execute_editing_command(WEBKIT_WEB_VIEW(w), kPage.at(name));
      return;
    }
  }
  static const std::map<std::string, const char*> kText = {
      {"undo", "text.undo"},   {"redo", "text.redo"},     {"cut", "clipboard.cut"},
      {"copy", "clipboard.copy"}, {"paste", "clipboard.paste"}, {"select-all", "selection.select-all"}};
  // GTK looks for the action on the focused widget and then on its ancestors. If none has it, as
  // with a focused button, the call returns false and the command quietly does nothing.
  gtk_widget_activate_action(focus, kText.at(name), nullptr);
}

void AppDelegate::menuAction(const std::string& name, int parameter) {
  using Fn = void (*)(AppDelegate&, int);
  // Built on the first call and shared from then on. The functions capture nothing and get the
  // delegate as an argument, so the table is tied to no particular delegate. Only switch-agent
  // reads the integer; the others ignore the -1 they are given.
  static const std::map<std::string, Fn> kActions = {
      {"about", [](AppDelegate& d, int) { d.about(); }},
      {"check-for-updates",
       [](AppDelegate& d, int) {
         // Set before the check starts, so it is already in place for anything that reads it
         // during the check.
         d.manualCheck_ = true;
         AppUpdater::shared().check(true);
       }},
      {"install-update", [](AppDelegate&, int) { AppUpdater::shared().install(); }},
      {"open-settings", [](AppDelegate&, int) { SettingsWindow::show(); }},
      {"hide",
       [](AppDelegate& d, int) {
         // The list belongs to GTK and must not be freed here.
         for (GList* l = gtk_application_get_windows(d.app_); l != nullptr; l = l->next) {
           gtk_window_minimize(GTK_WINDOW(l->data));
         }
       }},
      {"quit",
       [](AppDelegate& d, int) {
         // Ended first, as in quitOnSignal, because an open alert runs a loop of its own.
         endModals();
         g_application_quit(G_APPLICATION(d.app_));
       }},
      {"undo", [](AppDelegate& d, int) { d.editCommand("undo"); }},
      {"redo", [](AppDelegate& d, int) { d.editCommand("redo"); }},
      {"cut", [](AppDelegate& d, int) { d.editCommand("cut"); }},
      {"copy", [](AppDelegate& d, int) { d.editCommand("copy"); }},
      {"paste", [](AppDelegate& d, int) { d.editCommand("paste"); }},
      {"select-all", [](AppDelegate& d, int) { d.editCommand("select-all"); }},
      {"find-in-page", [](AppDelegate& d, int) { d.find(0); }},
      {"find-next", [](AppDelegate& d, int) { d.find(1); }},
      {"find-previous", [](AppDelegate& d, int) { d.find(-1); }},
      {"reload-agent",
       [](AppDelegate& d, int) {
         if (auto f = d.front()) f->loadActiveAgent();
       }},
      {"zoom-in", [](AppDelegate& d, int) { d.zoom(1); }},
      {"zoom-out", [](AppDelegate& d, int) { d.zoom(-1); }},
      {"zoom-reset", [](AppDelegate& d, int) { d.zoom(0); }},
      {"toggle-browser-pane",
       [](AppDelegate& d, int) {
         // Flips what is on screen now, not a stored flag, and passes no share of the window; the
         // two entries below pass 0.6 and 0.5.
         if (auto f = d.front()) f->showBrowserPane(!gtk_widget_get_visible(f->pane().widget()), std::nullopt);
       }},
      {"browser-wide",
       [](AppDelegate& d, int) {
         if (auto f = d.front()) f->showBrowserPane(true, 0.6);
       }},
      {"browser-half",
       [](AppDelegate& d, int) {
         if (auto f = d.front()) f->showBrowserPane(true, 0.5);
       }},
      {"toggle-agent-cursor",
       [](AppDelegate& d, int) {
         bool shown = !Settings::showAgentCursor();
         defaults().set("showAgentCursor", shown);
         // Activating the action does not change its state, so the check mark has to be set here
         // to match the stored value.
         if (d.menu_) d.menu_->setAgentCursorShown(shown);
         // Off hides every cursor at once; on shows nothing until an agent moves one again.
         if (!shown) {
           for (auto& ws : d.workspaces_) ws->pane().cursor().jump(std::nullopt);
         }
       }},
      {"focus-address",
       [](AppDelegate& d, int) {
         if (auto f = d.front()) {
           // The pane is shown first so that the address field is visible when it is given the
           // focus.
           f->showBrowserPane(true, std::nullopt);
           f->pane().focusAddress();
         }
       }},
      {"new-browser-tab",
       [](AppDelegate& d, int) {
         if (auto f = d.front()) {
           // The search engine's home page, from the same host as the address field's searches.
           f->pane().openUserTab("https://" + searchHost() + "/");
           f->showBrowserPane(true, std::nullopt);
         }
       }},
      {"close-browser-tab",
       [](AppDelegate& d, int) {
         if (auto f = d.front()) f->pane().closeCurrentTab();
       }},
      {"new-agent-window", [](AppDelegate& d, int) { d.newAgentWindow(); }},
      {"close-window",
       [](AppDelegate& d, int) {
         // The active window need not be an agent window. gtk_window_close asks the window to
         // close, as its close button does, so a close-request handler can still refuse. With no
         // active window the front agent window is closed.
         if (GtkWindow* w = gtk_application_get_active_window(d.app_)) {
           gtk_window_close(w);
         } else {
           d.closeFrontWindow();
         }
       }},
      {"minimize",
       [](AppDelegate& d, int) {
         if (GtkWindow* w = gtk_application_get_active_window(d.app_)) gtk_window_minimize(w);
       }},
      {"bring-all-to-front",
       [](AppDelegate& d, int) {
         for (GList* l = gtk_application_get_windows(d.app_); l != nullptr; l = l->next) {
           gtk_window_present(GTK_WINDOW(l->data));
         }
       }},
      {"switch-agent", [](AppDelegate& d, int i) { d.switchAgent(i); }},
      {"manage-agents", [](AppDelegate& d, int) { d.showAgentsWindow(); }},
      {"add-agent", [](AppDelegate& d, int) { d.addAgent(); }},
      {"rename-agent", [](AppDelegate& d, int) { d.renameCurrentAgent(); }},
      {"remove-agent", [](AppDelegate& d, int) { d.removeAgent(d.currentIndex()); }},
      {"edit-agent-url", [](AppDelegate& d, int) { d.editAgentAddress(d.currentIndex()); }},
      {"forget-certificate", [](AppDelegate& d, int) { d.forgetCertificate(); }},
      {"setup-local", [](AppDelegate& d, int) { d.setupLocal(); }},
      {"start-local", [](AppDelegate& d, int) { d.startLocal(); }},
      {"stop-local", [](AppDelegate& d, int) { d.stopLocal(); }},
      {"restart-local", [](AppDelegate& d, int) { d.restartLocal(); }},
      {"cloud-link", [](AppDelegate& d, int) { d.startCloudLink(); }},
      {"cloud-use-engine", [](AppDelegate& d, int) { d.cloudUseEngineMenu(); }},
      {"toggle-autostart", [](AppDelegate& d, int) { d.toggleAutostart(); }},
      {"sign-in-local", [](AppDelegate& d, int) { d.signInLocal(); }},
      {"show-local-credentials", [](AppDelegate& d, int) { d.showLocalCredentials(); }},
      {"terminal-command", [](AppDelegate& d, int) { d.terminalCommand(); }},
      {"open-agent-log", [](AppDelegate& d, int) { d.openAgentLog(); }},
      {"show-agent-folder", [](AppDelegate& d, int) { d.showAgentFolder(); }},
      {"show-workspace-folder", [](AppDelegate& d, int) { d.showWorkspaceFolder(); }},
  };
  // An unknown name is ignored without a log line or a beep.
  if (auto it = kActions.find(name); it != kActions.end()) it->second(*this, parameter);
}

}  // namespace keltomac
