// Start-up, forwarding, the health timer and the quit order; everything on the main loop.
#include "desktop/app/app_delegate.hpp"

#include <cstdlib>

#include "base/crypto.hpp"
#include "desktop/app/appearance.hpp"
#include "desktop/app/presenter.hpp"
#include "desktop/app/settings_window.hpp"
#include "desktop/core/app_log.hpp"
#include "desktop/core/chrome_connection.hpp"
#include "desktop/core/main_loop.hpp"
#include "desktop/core/app_updater.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/places.hpp"
#include "desktop/core/window_logic.hpp"

namespace keltomac {
namespace {

// Runs the app shell on the main loop: it opens and closes agent windows, passes control requests
// to a window, and starts and stops the agent on this computer. Launch builds the menu and a first
// window, then starts the control server, hooks up the local agent and only then loads the window.
// Windows, the local agent, the settings list and the updater report back through callbacks that
// hold weak pointers, so a late one finds nothing and returns. The window list and the focused
// window are the shared state, and front() is how the other methods choose a window. Closing the
// last window quits; the terminate step stops everything in a fixed order.
constexpr int kCascadePoints = 24;
// After a cloud installation, the link starts this long after the agent is ready.
constexpr guint kCloudLinkDelayMs = 1500;

// The 10-second timer; tests shorten it.
guint healthIntervalMs() {
  // A value counts only from 50 to 600000 ms. "250" gives 250; "20" is too short and "abc" parses
  // as 0, so both give the default 10000.
  if (const char* v = std::getenv("KELTOMAC_HEALTH_INTERVAL_MS"); v != nullptr) {
    long ms = std::strtol(v, nullptr, 10);
    if (ms >= 50 && ms <= 600000) return static_cast<guint>(ms);
  }
  return 10000;
}

}  // namespace

// Runs from the GLib timer with a plain pointer to the delegate, so the delegate must outlive the
// timer; applicationWillTerminate removes the source. Returning G_SOURCE_CONTINUE keeps it ticking
// until then.
gboolean healthTick(gpointer data) {
  auto* self = static_cast<AppDelegate*>(data);
  auto list = self->workspaces_;  // a poll may close a window (the https upgrade)
  for (auto& ws : list) ws->pollAgentHealth();
  return G_SOURCE_CONTINUE;
}

// The focused window wins while it is alive and not closed. The isClosed test matters because a
// closed window stays allocated until the idle step in onClose has run. Otherwise the oldest open
// window is used, and null means that no agent window is left.
std::shared_ptr<AgentWorkspace> AppDelegate::front() const {
  if (auto f = focusedWorkspace_.lock(); f && !f->isClosed()) return f;
  return workspaces_.empty() ? nullptr : workspaces_.front();
}

// With no window open, the stored settings decide, so callers get an entry in both cases.
AgentEntry AppDelegate::current() const {
  auto f = front();
  return f ? f->agent() : Settings::current();
}

int AppDelegate::currentIndex() const {
  auto list = Settings::agents();
  auto cur = current();
  // The match is on the exact URL, not on the base address that openWorkspace compares.
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].url == cur.url) return static_cast<int>(i);
  }
  if (list.empty()) return 0;
  // The front agent is not in the list, so the stored index is used, forced into range: with three
  // agents a stored 7 becomes 2 and a stored -1 becomes 0. The empty list has to return before
  // this, since std::clamp needs its upper bound to be no less than the lower one.
  return std::clamp(Settings::activeAgent(), 0, static_cast<int>(list.size()) - 1);
}

std::shared_ptr<AgentWorkspace> AppDelegate::loopbackWorkspace() const {
  std::vector<AgentEntry> entries;
  for (const auto& ws : workspaces_) entries.push_back(ws->agent());
  // The entries are gathered in the order of workspaces_, so the index that comes back can be used
  // on that list directly. The namespace prefix is needed: without it the member of the same name
  // would hide the free function.
  auto i = keltomac::loopbackWorkspace(entries);
  return i ? workspaces_[*i] : nullptr;
}

// Each path either answers the request itself or moves the reply on to the window's server, so
// this method does not leave a caller waiting.
void AppDelegate::forward(const std::string& method, const std::string& path, const std::string& body,
                          const ControlHeaders& headers, ControlReply reply) {
  // Tested before the window lookup, because windows may still be in the list after their
  // shutdown.
  if (terminated_) {
    reply(503, {{"error", "App is closing"}});
    return;
  }
  auto ws = loopbackWorkspace();
  if (!ws) {
    reply(503, {{"error", "Open this Mac's agent window to use its browser"}});
    return;
  }
  ws->server().perform(method, path, body, headers, std::move(reply));
}

void AppDelegate::startWorkspace(AgentWorkspace& ws) {
  ws.bridge().start();
  ws.loadActiveAgent();
  ws.pollAgentHealth();
}

// One window per base address: if one exists it is brought to the front and returned, and neither
// the entry's label nor the start flag is applied to it. Otherwise a window is created, wired,
// placed and, if start is set, loaded.
std::shared_ptr<AgentWorkspace> AppDelegate::openWorkspace(const AgentEntry& entry, bool start) {
  std::string base = baseAddress(entry.url);
  for (auto& ws : workspaces_) {
    if (baseAddress(ws->agent().url) == base) {
      focusedWorkspace_ = ws;
      gtk_window_present(ws->window());
      refreshMenu();
      return ws;
    }
  }
  // Read before the new window joins the list. With no other window open, front() would afterwards
  // return the new window itself and it would be placed relative to its own position.
  auto anchor = front();
  auto ws = AgentWorkspace::create(app_, entry);
  workspaces_.push_back(ws);
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  // The window stores these callbacks, so a strong pointer to it inside them would form a cycle
  // and it would never be freed.
  std::weak_ptr<AgentWorkspace> weakWs = ws;
  ws->onFocus = [weakSelf, weakWs] {
    auto self = weakSelf.lock();
    auto w = weakWs.lock();
    if (!self || !w) return;
    self->focusedWorkspace_ = w;
    self->refreshMenu();
    auto list = Settings::agents();
    for (size_t i = 0; i < list.size(); ++i) {
      if (list[i].url == w->agent().url) {
        // Focusing a window also makes its agent the stored active one. The comparison avoids a
        // write when the value already stands, as when the same window gets focus again.
        if (Settings::activeAgent() != static_cast<int>(i)) defaults().set("activeAgent", static_cast<int>(i));
        break;
      }
    }
  };
  ws->onClose = [weakSelf, weakWs] {
    auto self = weakSelf.lock();
    auto w = weakWs.lock();
    if (!self || !w) return;
    // The local pointer w keeps the window alive after it leaves the list, so the lines below can
    // still use it.
    std::erase(self->workspaces_, w);
    if (self->focusedWorkspace_.lock() == w) {
      // Focus passes to the window opened last among those that remain.
      self->focusedWorkspace_ = self->workspaces_.empty() ? nullptr : self->workspaces_.back();
    }
    // Freed once GTK is done with the window.
    g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, +[](gpointer) -> gboolean { return G_SOURCE_REMOVE; },
                    new std::shared_ptr<AgentWorkspace>(w),
                    +[](gpointer p) { delete static_cast<std::shared_ptr<AgentWorkspace>*>(p); });
    self->refreshMenu();
    // Closing the last agent window quits the app.
    if (self->workspaces_.empty() && !self->terminated_) g_application_quit(G_APPLICATION(self->app_));
  };
  ws->onURLUpgrade = [weakSelf, weakWs](const std::string& url) {
    auto self = weakSelf.lock();
    auto w = weakWs.lock();
    if (!self || !w) return;
    // The new address is opened before the old window closes. The other way round, a single window
    // would empty the list and quit the app. If the new address has the same base as this window,
    // openWorkspace returns w and nothing is closed.
    auto opened = self->openWorkspace(AgentEntry::normalize(url, w->agent().label), true);
    if (opened != w) w->close();
  };
  ws->agentView().onSwitchAgent = [weakSelf, weakWs](int index) {
    if (auto self = weakSelf.lock()) self->switchAgent(index);
    // The switch may have closed this very window, if it was one without an address, so its menu
    // is rebuilt only when it is still open.
    if (auto w = weakWs.lock(); w && !w->isClosed()) w->agentView().rebuildAgentMenu();
  };
  ws->agentView().onAddAgent = [weakSelf] {
    if (auto self = weakSelf.lock()) self->addAgent();
  };
  ws->agentView().onRemoveAgent = [weakSelf] {
    // The index is worked out at the moment of the click, since the list and the front window may
    // have changed after this callback was set.
    if (auto self = weakSelf.lock()) self->removeAgent(self->currentIndex());
  };
  ws->agentView().onManageAgents = [weakSelf] {
    if (auto self = weakSelf.lock()) self->showAgentsWindow();
  };
  ws->agentView().onNewWindow = [weakSelf] {
    if (auto self = weakSelf.lock()) self->newAgentWindow();
  };
  // The updater's callback reaches only windows that exist when the phase changes, so a new one is
  // given the present phase here.
  ws->agentView().setUpdate(AppUpdater::shared().phase());
  gtk_window_present(ws->window());
  if (anchor && anchor->position()) {
    // A front window at (100, 80) puts the new one at (124, 104). Without a known position the
    // window is centred instead.
    ws->moveTo(anchor->position()->first + kCascadePoints, anchor->position()->second + kCascadePoints);
  } else {
    ws->centre();
  }
  focusedWorkspace_ = ws;
  if (start) startWorkspace(*ws);
  refreshMenu();
  return ws;
}

void AppDelegate::switchAgent(int index) {
  auto list = Settings::agents();
  // An index that no longer fits the list is ignored, and the stored choice stays as it was.
  if (index < 0 || index >= static_cast<int>(list.size())) return;
  defaults().set("activeAgent", index);
  // Windows without an agent address are placeholders. They are collected first because closing
  // one can change workspaces_ during the loop, and closed only after the new window is open, so
  // that the list does not become empty and quit the app.
  std::vector<std::shared_ptr<AgentWorkspace>> empty;
  for (auto& ws : workspaces_) {
    if (ws->agent().url.empty()) empty.push_back(ws);
  }
  openWorkspace(list[static_cast<size_t>(index)], true);
  for (auto& ws : empty) ws->close();
}

void AppDelegate::closeFrontWindow() {
  if (auto f = front()) {
    f->close();
    return;
  }
  // Reached only when no agent window is left; another window of the app, such as settings, may
  // then be the active one.
  if (GtkWindow* w = gtk_application_get_active_window(app_)) gtk_window_close(w);
}

// Polls at once instead of waiting for the next timer tick, for use after the local agent's state
// has changed.
void AppDelegate::pollAll() {
  auto list = workspaces_;  // a poll may close a window (the https upgrade)
  for (auto& ws : list) ws->pollAgentHealth();
}

// Returns its own list of shared pointers, so callers can loop over it even if a window closes
// meanwhile.
std::vector<std::shared_ptr<AgentWorkspace>> AppDelegate::localWorkspaces() const {
  std::vector<std::shared_ptr<AgentWorkspace>> out;
  for (const auto& ws : workspaces_) {
    if (isLocalAgent(ws->agent())) out.push_back(ws);
  }
  return out;
}

void AppDelegate::localAgentState(const LocalAgent::State& state) {
  for (auto& ws : localWorkspaces()) ws->agentView().showLocalAgentState(state);
  // A start that failed after setup: the user can change the choice and try again.
  if (state.kind == LocalAgent::State::Kind::kFailed && setupWC_) {
    setupWC_->setStatus("⚠️ " + state.message);
    setupWC_->setPrimaryEnabled(true);
  }
  pollAll();
  refreshMenu();
}

// Runs when the local agent reports that it is ready, after a restart as well as after the first
// start. The list entry is ensured before the windows load.
void AppDelegate::localAgentReady() {
  // The Chrome connection paused at the last quit comes back with the agent.
  ChromeConnection::shared().perform("resume");
  ensureLocalEntry();
  for (auto& ws : localWorkspaces()) ws->loadActiveAgent();
  // The move leaves setupWC_ null while the local pointer keeps the setup window alive through
  // close(). Its onClosed handler then finds a different value in setupWC_ and resets nothing.
  if (auto setup = std::move(setupWC_)) setup->close();
  pollAll();
  refreshMenu();
  if (pendingCloudLink_) {
    // Cleared before the timer is set, so a later restart of the agent does not start the cloud
    // link again.
    pendingCloudLink_ = false;
    // The timer owns a heap copy of the weak pointer, and the destroy function frees it when the
    // source goes. If the delegate is gone by then, the lock fails and no link is started.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kCloudLinkDelayMs,
        [](gpointer data) -> gboolean {
          if (auto self = static_cast<std::weak_ptr<AppDelegate>*>(data)->lock()) self->startCloudLink();
          return G_SOURCE_REMOVE;
        },
        new std::weak_ptr<AppDelegate>(weak_from_this()),
        [](gpointer data) { delete static_cast<std::weak_ptr<AppDelegate>*>(data); });
  } else {
    // The Chrome offer is made only when no cloud link is waiting, so the two do not appear
    // together.
    runOnMainLoop<AppDelegate>(weak_from_this(), [](AppDelegate& self) { self.offerChrome(); },
                               std::chrono::seconds(2));
  }
}

// The one-time offer of the Chrome connection, while this computer's agent is the one in front.
void AppDelegate::offerChrome() {
  auto& local = LocalAgent::shared();
  auto f = front();
  // Checked when the delay is over, not when it was set, because the front window or the agent may
  // have changed in the two seconds between.
  if (!f || !local.isInstalled() || !local.processRunning() || !isLocalAgent(current())) return;
  GtkWindow* w = f->window();
  auto offer = ChromeIntegration::offerNow(ChromeIntegration::chromeProgram().has_value(), gtk_window_is_active(w),
                                           gtk_widget_get_visible(GTK_WIDGET(w)), modalOpen());
  if (offer != ChromeIntegration::Offer::kShow) return;
  presentQuestion(w, "Chrome now connects from Kelto settings",
                  "Enable or pause the connection in one place, then choose the Chrome profiles your local agent can "
                  "use. No separate setup app is needed.",
                  {{"Open Chrome Settings", 1}, {"Later", 0}}, 1, 0, [](int answer) {
                    if (answer == 1) SettingsWindow::show(SettingsSection::kChrome);
                  });
}

void AppDelegate::ensureLocalEntry() {
  // The prefix selects the free function; without it the method would be looking up its own name.
  // The front window's menu is then rebuilt to show the entry.
  keltomac::ensureLocalEntry(LocalAgent::shared().entry(), current().url);
  if (auto f = front()) f->agentView().rebuildAgentMenu();
}

void AppDelegate::startLocal() {
  ensureLocalEntry();
  LocalAgent::shared().start();
}

void AppDelegate::stopLocal() {
  LocalAgent::shared().stop();
  // The stopped page is shown directly here, without relying on a state report from the agent.
  for (auto& ws : localWorkspaces()) ws->agentView().showLocalAgentState({LocalAgent::State::Kind::kStopped, ""});
}

void AppDelegate::restartLocal() { LocalAgent::shared().restart(); }

// If the front agent is the local one, reloading its window does the job. Otherwise a login runs
// in the background and its result is ignored.
void AppDelegate::signInLocal() {
  if (isLocalAgent(current())) {
    if (auto f = front()) f->loadActiveAgent();
    return;
  }
  // The fresh cookie is kept for the web views and later requests.
  LocalAgent::shared().login([](bool) {});
}

void AppDelegate::buildMenu() {
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  MainMenu::Hooks hooks;
  hooks.activate = [weakSelf](const std::string& name, int parameter) {
    if (auto self = weakSelf.lock()) self->menuAction(name, parameter);
  };
  hooks.agents = [weakSelf] {
    auto self = weakSelf.lock();
    // An empty set of inputs stands in when the delegate is gone, since the menu expects a value.
    return self ? self->agentsMenuInputs() : AgentsMenuInputs{};
  };
  hooks.hasFront = [weakSelf] {
    auto self = weakSelf.lock();
    return self && self->front() != nullptr;
  };
  menu_ = std::make_unique<MainMenu>(app_, std::move(hooks));
  // The settings window on a section by its title ("" for the last one shown).
  GSimpleAction* settings = g_simple_action_new("settings", G_VARIANT_TYPE_STRING);
  g_signal_connect(settings, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* v, gpointer) {
                     SettingsWindow::show(settingsSection(g_variant_get_string(v, nullptr)));
                   }),
                   nullptr);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(settings));
  // The action map keeps its own reference, so the one from g_simple_action_new is released.
  g_object_unref(settings);
  ChromeConnection::shared().copyText = [](const std::string& text) {
    gdk_clipboard_set_text(gdk_display_get_clipboard(gdk_display_get_default()), text.c_str());
  };
  menu_->setAgentCursorShown(Settings::showAgentCursor());
  // An empty variable counts as unset, so the test actions exist only when it holds some text.
  if (const char* seam = std::getenv("KELTOMAC_UI_LOG"); seam != nullptr && *seam != '\0') addTestActions();
}

namespace {

// Opens the browser pane and moves its cursor; the log line is written from the completion
// callback. The window is held weakly meanwhile and may have closed by then.
void cursorDemo(GSimpleAction*, GVariant* v, gpointer self) {
  auto ws = static_cast<AppDelegate*>(self)->front();
  if (!ws) return;
  double x = 0, y = 0;
  g_variant_get(v, "(dd)", &x, &y);
  std::weak_ptr<AgentWorkspace> weak = ws;
  ws->showBrowserPane(true, std::nullopt);
  ws->pane().cursor().move({x, y}, [weak, x, y] {
    auto w = weak.lock();
    if (!w) return;
    graphene_point_t in{}, out{};
    in.x = static_cast<float>(x);
    in.y = static_cast<float>(y);
    if (!gtk_widget_compute_point(w->pane().cursor().widget(), GTK_WIDGET(w->window()), &in, &out)) return;
    // In the X window's coordinates, which xdotool and screenshots use.
    double sx = 0, sy = 0;
    gtk_native_get_surface_transform(GTK_NATIVE(w->window()), &sx, &sy);
    // The two offsets are added: a point at (40, 60) in the window with a surface transform of
    // (12, 10) is logged as (52, 70).
    presentPaneLine(w->window(), {{"t", "cursor"}, {"x", out.x + sx}, {"y", out.y + sy}});
  });
}

// A stored setting, as the settings window would write it: {"key": k, "value": v}; the front
// pane applies it.
void setDefault(GSimpleAction*, GVariant* v, gpointer self) {
  // Parsing with exceptions off gives a discarded value for bad text, which is not an object and
  // so ends in the return below.
  auto j = nlohmann::json::parse(g_variant_get_string(v, nullptr), nullptr, false);
  if (!j.is_object() || !j.contains("key") || !j["key"].is_string()) return;
  // A missing "value" is stored as JSON null.
  defaults().set(j["key"].get<std::string>(), j.value("value", nlohmann::json()));
  if (j["key"] == "maxAgentTabs") postTabLimitChanged();
  if (auto ws = static_cast<AppDelegate*>(self)->front()) {
    ws->pane().applyZoomToAll();
    ws->pane().selectZoomItem();
    ws->pane().refreshChrome();
  }
}

// The front pane's controls, where a person would click them.
// Where the settings window's controls are, for the GUI tests to press.
void settingsControls(GSimpleAction*, GVariant*, gpointer) {
  // With the settings window closed, nothing is logged.
  if (GtkWindow* w = SettingsWindow::window()) {
    presentPaneLine(w, {{"t", "controls"}, {"at", widgetCentres(w, SettingsWindow::controls())}});
  }
}

void paneControls(GSimpleAction*, GVariant*, gpointer self) {
  if (auto ws = static_cast<AppDelegate*>(self)->front()) {
    presentPaneLine(ws->window(), {{"t", "controls"}, {"at", ws->pane().controlPositions()}});
  }
}

}  // namespace

// Only with the UI log's test seam on: a certificate request in the front window's pane, as a
// browser tab makes one, from {"certificate": record, "previous": record, "timeout_ms": n}.
void AppDelegate::addTestActions() {
  GSimpleAction* prompt = g_simple_action_new("certificate-prompt", G_VARIANT_TYPE_STRING);
  g_signal_connect(prompt, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* v, gpointer self) {
                     auto ws = static_cast<AppDelegate*>(self)->front();
                     auto j = nlohmann::json::parse(g_variant_get_string(v, nullptr), nullptr, false);
                     auto cert = j.is_object() ? BrowserCertificate::fromJSON(j.value("certificate", nlohmann::json()))
                                               : std::nullopt;
                     if (!ws || !cert) return;
                     auto previous = BrowserCertificate::fromJSON(j.value("previous", nlohmann::json()));
                     // A timeout that is missing or not an integer becomes 120000 ms.
                     auto timeout = j.value("timeout_ms", nlohmann::json(120000));
                     std::weak_ptr<AgentWorkspace> weak = ws;
                     auto request = BrowserCertificateRequest::make(
                         *cert, previous, "Browser tab [test]",
                         std::chrono::milliseconds(timeout.is_number_integer() ? timeout.get<long long>() : 120000),
                         [weak, c = *cert](CertificateDecision d) {
                           logLine("[certs] test request for " + c.origin.address() + " finished " + decisionName(d));
                           if (auto w = weak.lock(); w && d == CertificateDecision::kRemember) {
                             w->pane().certificates().remember(c);
                           }
                         });
                     ws->pane().certificatePrompts()->enqueue(request);
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(prompt));
  g_object_unref(prompt);

  // The agent cursor of the front window's pane glides to (x, y) of the pane's page area; the UI
  // log gets the point in the window's coordinates once it is there.
  GSimpleAction* cursor = g_simple_action_new("cursor-demo", G_VARIANT_TYPE("(dd)"));
  g_signal_connect(cursor, "activate", G_CALLBACK(cursorDemo), this);
  g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(cursor));
  g_object_unref(cursor);
  // A null type means that the action takes no parameter.
  struct {
    const char* name;
    const GVariantType* type;
    void (*fn)(GSimpleAction*, GVariant*, gpointer);
  } const more[] = {{"set-default", G_VARIANT_TYPE_STRING, setDefault},
                    {"pane-controls", nullptr, paneControls},
                    {"settings-controls", nullptr, settingsControls}};
  for (const auto& m : more) {
    GSimpleAction* a = g_simple_action_new(m.name, m.type);
    g_signal_connect(a, "activate", G_CALLBACK(m.fn), this);
    g_action_map_add_action(G_ACTION_MAP(app_), G_ACTION(a));
    g_object_unref(a);
  }
}

void AppDelegate::showSetup(bool canCancel) {
  // A second call keeps the open window and its callbacks; the new canCancel value has no effect
  // on it.
  if (setupWC_) {
    gtk_window_present(setupWC_->window());
    return;
  }
  auto setup = SetupWindowController::create(app_, canCancel);
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  std::weak_ptr<SetupWindowController> weakSetup = setup;
  setup->onInstallLocal = [weakSelf](const LocalAgent::Engine& engine) {
    if (auto self = weakSelf.lock()) self->installFromSetup(engine, false);
  };
  setup->onInstallCloud = [weakSelf](const std::string& name) {
    // Only the last field, the name, is filled in for a cloud installation.
    if (auto self = weakSelf.lock()) self->installFromSetup({"", "", "", "", name}, true);
  };
  setup->onConnectRemote = [weakSelf, weakSetup](const std::string& address) {
    if (auto self = weakSelf.lock()) self->connectRemote(address, std::nullopt);
    if (auto s = weakSetup.lock()) s->close();
  };
  setup->onClosed = [weakSelf, weakSetup] {
    auto self = weakSelf.lock();
    // Resets only if the closing window is still the stored one, so a newer setup window is not
    // dropped.
    if (self && self->setupWC_ == weakSetup.lock()) self->setupWC_.reset();
  };
  setupWC_ = setup;
  setup->show();
}

void AppDelegate::installFromSetup(const LocalAgent::Engine& engine, bool cloud) {
  auto& local = LocalAgent::shared();
  // On failure nothing below runs: the agent list, the windows and the autostart setting stay as
  // they are, and the setup window allows another try.
  if (auto st = local.install(engine); !st) {
    if (setupWC_) {
      setupWC_->setStatus("⚠️ " + st.error().text());
      setupWC_->setPrimaryEnabled(true);
    }
    return;
  }
  if (setupWC_) setupWC_->setStatus("Starting the agent…");
  putLocalEntryFirst(local.entry());
  std::vector<std::shared_ptr<AgentWorkspace>> placeholders;
  for (auto& ws : workspaces_) {
    if (ws->agent().url.empty()) placeholders.push_back(ws);
  }
  // The local entry was just put first, so front() of the list is that agent. The placeholders
  // close only after this, for the same reason as in switchAgent.
  auto ws = openWorkspace(Settings::agents().front(), true);
  for (auto& p : placeholders) p->close();
  defaults().set("localAgentAutostart", true);
  if (ws && !ws->isClosed()) {
    ws->agentView().rebuildAgentMenu();
    ws->agentView().page("Starting the local agent…", "<p>This takes a few seconds.</p>");
  }
  // Set before start(), because localAgentReady reads the flag when the agent comes up.
  if (cloud) pendingCloudLink_ = true;
  local.start();
}

void AppDelegate::applicationDidFinishLaunching() {
  launched_ = true;
  (void)AppAppearance::shared();
  buildMenu();
  // Opened without starting: its load and first poll wait until the server and the local agent's
  // callbacks are in place.
  openWorkspace(Settings::current(), false);

  server_ = std::make_unique<ControlServer>(Settings::controlPort());
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  // The handler and the token are both set before start(), so no request is taken without them.
  server_->forwardRequest = [weakSelf](const std::string& method, const std::string& path, const std::string& body,
                                       const ControlHeaders& headers, ControlReply reply) {
    auto self = weakSelf.lock();
    if (!self) {
      reply(503, {{"error", "App is closing"}});
      return;
    }
    self->forward(method, path, body, headers, std::move(reply));
  };
  // Only local programs that can read this launch's token are served. Without a written token
  // the server still asks for one that nobody holds.
  server_->token = writeControlToken().value_or(kelto::randomHex(32));
  server_->start();

  agentsObserver_ = addAgentsObserver([weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return;
    auto list = self->workspaces_;
    for (auto& ws : list) ws->refreshMetadata();
    self->refreshMenu();
  });

  auto& local = LocalAgent::shared();
  // Both callbacks are set before start() below, so that no early report is lost.
  local.onState = [weakSelf](LocalAgent::State state) {
    if (auto self = weakSelf.lock()) self->localAgentState(state);
  };
  local.onReady = [weakSelf] {
    if (auto self = weakSelf.lock()) self->localAgentReady();
  };
  local.installTerminalCommand();
  if (local.isInstalled() && Settings::localAgentAutostart()) {
    // The upgrade comes before the start, so the agent runs from the updated installation.
    local.upgradeIfNewer();
    ensureLocalEntry();
    local.start();
  }
  // With no agent listed and none installed there is nothing to go back to, so this setup window
  // is opened with canCancel false.
  if (Settings::agents().empty() && !local.isInstalled()) showSetup(false);

  if (auto f = front()) startWorkspace(*f);
  healthTimer_ = g_timeout_add(healthIntervalMs(), healthTick, this);
  pollAll();
  auto& updater = AppUpdater::shared();
  updater.onPhase = [weakSelf](const AppUpdater::Phase& phase) {
    auto self = weakSelf.lock();
    if (!self) return;
    for (auto& ws : self->workspaces_) ws->agentView().setUpdate(phase);
    GtkWindow* parent = self->front() ? self->front()->window() : nullptr;
    // "Up to date" is announced only for a check the user asked for, and the flag is then cleared.
    // A failure is announced for automatic checks too.
    if (phase.kind == UpdatePhase::Kind::kUpToDate && self->manualCheck_) {
      self->manualCheck_ = false;
      presentAlert(parent, "Kelto Agent is up to date", "Version " + appVersion() + ".");
    } else if (phase.kind == UpdatePhase::Kind::kFailed) {
      self->manualCheck_ = false;
      presentAlert(parent, "Update failed", phase.text);
    }
  };
  updater.terminate = [weakSelf] {
    if (auto self = weakSelf.lock()) g_application_quit(G_APPLICATION(self->app_));
  };
  // Started last, once its callbacks are set.
  AppUpdater::shared().start();
}

// Does the whole launch if it has not happened yet. After that, one visible window is enough to
// leave things alone; otherwise the current agent is opened, or its existing window presented.
void AppDelegate::applicationShouldHandleReopen() {
  if (!launched_) {
    applicationDidFinishLaunching();
    return;
  }
  for (auto& ws : workspaces_) {
    if (gtk_widget_get_visible(GTK_WIDGET(ws->window()))) return;
  }
  openWorkspace(Settings::current(), true);
}

void AppDelegate::applicationWillTerminate() {
  if (terminated_) return;
  // Set before anything is torn down: from here forward() answers 503, a closing window no longer
  // asks to quit, and a second call returns at once.
  terminated_ = true;
  // The timer goes first because it holds a plain pointer to this object.
  if (healthTimer_ != 0) g_source_remove(healthTimer_);
  healthTimer_ = 0;
  if (server_) server_->cancel();
  removeControlToken();
  // A copy, since shutting a window down may change workspaces_.
  auto list = workspaces_;
  for (auto& ws : list) ws->shutdown();
  if (agentsObserver_) removeAgentsObserver(*agentsObserver_);
  agentsObserver_.reset();
  // Before the agent stops, and bounded, so the quit always reaches the agent's stop.
  ChromeConnection::shared().pauseOnQuit();
  LocalAgent::shared().stop();
}

}  // namespace keltomac
