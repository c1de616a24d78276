// The agent window: GtkPaned with the page and the browser pane (collapsed = end child hidden),
// the health poll through the app's trust session, and the http-to-https upgrade.
#include "desktop/app/agent_workspace.hpp"

#include "desktop/app/presenter.hpp"
#include "desktop/app/settings_window.hpp"
#include "desktop/app/window_place.hpp"
#include "desktop/core/app_log.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/local_agent/local_agent.hpp"
#include "desktop/core/loopback_address.hpp"
#include "desktop/core/window_logic.hpp"

namespace keltomac {
namespace {

// Limit for one health request, in seconds.
constexpr int kHealthTimeoutSeconds = 4;
// Least width in pixels that setBrowserShare leaves to the agent's page.
constexpr int kAgentPaneMin = 400;
// The browser pane's share of the width the first time it is ever opened; later openings keep the
// divider where it was.
constexpr double kBrowserWide = 0.6;
constexpr guint kSignInRetryMs = 1500;

}  // namespace

// Building is separate from construction because build calls weak_from_this, which works only once
// a shared_ptr owns the object.
std::shared_ptr<AgentWorkspace> AgentWorkspace::create(GtkApplication* app, AgentEntry agent) {
  std::shared_ptr<AgentWorkspace> ws(new AgentWorkspace(std::move(agent)));
  ws->build(app);
  return ws;
}

// Covers a workspace released without shutdown, which cancels and clears the task itself.
AgentWorkspace::~AgentWorkspace() {
  if (healthTask_) healthTask_->cancel();
}

void AgentWorkspace::build(GtkApplication* app) {
  // The callbacks below are stored in objects the workspace owns. A strong pointer in them would
  // form a cycle and keep it alive for good, so each locks the weak one and does little or nothing
  // once the workspace is gone.
  std::weak_ptr<AgentWorkspace> weak = weak_from_this();
  agentVC_ = std::make_unique<AgentView>();
  // The workspace starts the loads itself, through loadActiveAgent, because a local agent may
  // first need starting or a sign-in.
  agentVC_->automaticallyLoadAgent = false;
  // Read at each call, so the view follows changes to agent_ without being told. Without a
  // workspace it gets an entry with an empty address.
  agentVC_->currentAgent = [weak] {
    auto ws = weak.lock();
    return ws ? ws->agent_ : AgentEntry{"No agent", "", std::nullopt};
  };
  agentVC_->window = [weak]() -> GtkWindow* {
    auto ws = weak.lock();
    return ws ? ws->window_ : nullptr;
  };
  browserVC_ = std::make_unique<BrowserPane>(BrowserCertificateStore::shared(), browserDownloadFolder());
  // The tab is opened first and the pane shown after it. As showBrowserPane is used, the open pane
  // is also remembered for the viewed conversation.
  agentVC_->openInBrowserPane = [weak](const std::string& url) {
    if (auto ws = weak.lock()) {
      ws->browserVC_->openUserTab(url);
      ws->showBrowserPane(true, std::nullopt);
    }
  };
  agentVC_->onSettings = [weak] {
    auto ws = weak.lock();
    SettingsWindow::show();
  };
  agentVC_->onToggleBrowser = [weak] {
    if (auto ws = weak.lock()) {
      bool collapsed = !gtk_widget_get_visible(ws->browserVC_->widget());
      ws->showBrowserPane(collapsed, std::nullopt);
    }
  };
  // The view calls this after the approval is stored, so the bridge and the health poll can
  // connect at once with the new trust.
  agentVC_->onTrusted = [weak] {
    if (auto ws = weak.lock()) {
      ws->reconnectBridge();
      ws->pollAgentHealth();
    }
  };
  agentVC_->onUpdateTap = [] { AppUpdater::shared().install(); };
  Settings::seedBrowserPaneDefaults();

  split_ = gtk_paned_new(GTK_ORIENTATION_HORIZONTAL);
  gtk_paned_set_start_child(GTK_PANED(split_), agentVC_->widget());
  gtk_paned_set_end_child(GTK_PANED(split_), browserVC_->widget());
  // Extra window width goes to the agent's page while the browser pane keeps its size. Neither
  // side may be dragged below its minimum.
  gtk_paned_set_resize_start_child(GTK_PANED(split_), TRUE);
  gtk_paned_set_shrink_start_child(GTK_PANED(split_), FALSE);
  gtk_paned_set_resize_end_child(GTK_PANED(split_), FALSE);
  gtk_paned_set_shrink_end_child(GTK_PANED(split_), FALSE);
  // Starts collapsed. setPaneVisible reads this visibility as the pane's state, so there is no
  // separate flag to keep in step.
  gtk_widget_set_visible(browserVC_->widget(), FALSE);

  window_ = GTK_WINDOW(gtk_application_window_new(app));
  gtk_window_set_title(window_, std::string(kTitleInitial).c_str());
  gtk_window_set_child(window_, split_);
  int w = 1560, h = 940;
  // Size last saved for this agent's address, or 1560 by 940 without a record. The floor matches
  // the size request below: a stored width of 700 becomes 900.
  if (auto rec = defaults().get(frameRecordKey(agent_.url)); rec && rec->is_object()) {
    w = std::max(900, rec->value("w", w));
    h = std::max(600, rec->value("h", h));
  }
  gtk_window_set_default_size(window_, w, h);
  gtk_widget_set_size_request(GTK_WIDGET(window_), 900, 600);
  if (auto pos = defaults().integer(splitRecordKey(agent_.url))) {
    gtk_paned_set_position(GTK_PANED(split_), static_cast<int>(*pos));
  }
  gtk_window_set_hide_on_close(window_, FALSE);

  g_signal_connect(window_, "notify::is-active", G_CALLBACK(+[](GtkWindow* win, GParamSpec*, gpointer data) {
                     auto* self = static_cast<AgentWorkspace*>(data);
                     if (gtk_window_is_active(win) && !self->isClosed_ && self->onFocus) self->onFocus();
                   }),
                   this);
  g_signal_connect(window_, "close-request", G_CALLBACK(+[](GtkWindow*, gpointer data) -> gboolean {
                     auto* self = static_cast<AgentWorkspace*>(data);
                     // onClose may drop the last outside reference; this one keeps the workspace
                     // alive until the handler returns.
                     auto keep = self->shared_from_this();
                     // Must come before shutdown, which marks the workspace closed and lets its
                     // widgets' views stop; saveFrame does nothing after that mark. Returning
                     // FALSE then lets GTK destroy the window.
                     self->saveFrame();
                     self->shutdown();
                     if (self->onClose) self->onClose();
                     return FALSE;
                   }),
                   this);

  // Made before the server, which gets a plain pointer to it and does not own it.
  paneControl_ = std::make_unique<PaneControl>(*browserVC_);
  server_ = std::make_unique<ControlServer>(Settings::controlPort(), paneControl_.get());
  // Agents never get an agent's own web UI in a tab: this computer's, and every one listed.
  server_->agentWebUIs = [] {
    std::vector<std::string> out;
    for (const auto& e : Settings::agents()) out.push_back(baseAddress(e.url));
    if (auto facts = localAgentFacts(); !facts.apiBase.empty()) out.push_back(facts.apiBase);
    return out;
  };
  // An agent worked in the browser. Returns true only if this call opened the pane. Without a key
  // the work belongs to the viewed conversation, or to the empty key if there is none. Work for a
  // conversation that is not on screen does not open the pane over another one.
  browserVC_->model().onAgentActivity = [weak](std::optional<std::string> key, bool explicitly) {
    auto ws = weak.lock();
    if (!ws || ws->isClosed_) return false;
    std::string k = key.value_or(ws->browserVC_->viewedConversation().value_or(""));
    if (!ws->paneMemory_.agentBrowsed(k, explicitly)) return false;
    bool viewed = k == ws->browserVC_->viewedConversation().value_or("");
    if (!viewed || gtk_widget_get_visible(ws->browserVC_->widget())) return false;
    ws->setPaneVisible(true, std::nullopt);
    return true;
  };
  // An explicit request to be seen. Unlike agent activity it opens the pane whichever conversation
  // is viewed, and it remembers the pane as open for the one that asked. The answer is whether the
  // pane is visible afterwards.
  browserVC_->model().onPresentRequest = [weak](std::optional<std::string> key) {
    auto ws = weak.lock();
    if (!ws || ws->isClosed_) return false;
    std::string k = key.value_or(ws->browserVC_->viewedConversation().value_or(""));
    ws->paneMemory_.open[k] = true;
    ws->paneMemory_.shownIn.insert(k);
    if (!gtk_widget_get_visible(ws->browserVC_->widget())) ws->setPaneVisible(true, std::nullopt);
    // GTK 4 has no urgency hint: bringing the window forward is how it asks for attention.
    if (!gtk_window_is_active(ws->window_)) gtk_window_present(ws->window_);
    return static_cast<bool>(gtk_widget_get_visible(ws->browserVC_->widget()));
  };
  // The bridge reads the sign-in from the agent views' cookies; jobs of an agent that is not this
  // computer's own may not open this computer's pages.
  BrowserBridge::Options bridgeOptions;
  bridgeOptions.server = server_.get();
  bridgeOptions.agentBase = baseAddress(agent_.url);
  bridgeOptions.cookies = std::make_shared<WebViewCookieStore>();
  bridgeOptions.clientID = Settings::bridgeClientID();
  auto remote = [weak] {
    auto ws = weak.lock();
    // A workspace that is gone counts as remote, the stricter of the two answers.
    return !ws || !isLocalAgent(ws->agent_);
  };
  bridgeOptions.remoteAgent = remote;
  bridge_ = BrowserBridge::create(std::move(bridgeOptions));
  // The tabs' own guard is for an agent on another computer: one on this computer reaches its
  // services without a browser.
  browserVC_->remoteAgent = [weak] {
    auto ws = weak.lock();
    if (!ws) return true;
    auto parts = parseURL(ws->agent_.url);
    // Narrower than the bridge's test: an entry with a loopback host that is not the app's own
    // local agent is remote to the bridge but not to the tabs. An address that cannot be parsed
    // counts as remote unless the agent is the local one.
    return !isLocalAgent(ws->agent_) && !(parts && isLoopbackAddress(parts->host));
  };
  bridge_->onState = [weak](bool connected) {
    if (auto ws = weak.lock()) {
      // Set before the poll, because healthAnswered reads it when it makes the title.
      ws->bridgeUp_ = connected;
      ws->agentVC_->setBridge(connected);
      ws->pollAgentHealth();
    }
  };
  server_->bridgeState = [weak]() -> nlohmann::json {
    auto ws = weak.lock();
    // Same keys as the full answer, so a reader of the state needs no special case.
    if (!ws) return {{"connected", false}, {"agent", ""}, {"lastStatus", 0}, {"client", ""}, {"poll_age_seconds", 0}};
    auto age = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() -
                                                                ws->bridge_->lastPollCompleted)
                   .count();
    return {{"connected", ws->bridgeUp_},
            {"agent", baseAddress(ws->agent_.url)},
            {"lastStatus", ws->bridge_->lastStatus},
            {"client", ws->bridge_->clientID()},
            {"poll_age_seconds", age}};
  };
  server_->agentBase = [weak] {
    auto ws = weak.lock();
    return ws ? baseAddress(ws->agent_.url) : std::string();
  };
  agentVC_->onConversationChange = [weak](const std::string& key) {
    if (auto ws = weak.lock()) {
      ws->browserVC_->showConversation(key);
      auto it = ws->paneMemory_.open.find(key);
      // Uses setPaneVisible and not showBrowserPane: switching conversations restores a remembered
      // choice and must not record a new one. A conversation without an entry gets the pane
      // hidden.
      ws->setPaneVisible(it != ws->paneMemory_.open.end() && it->second, std::nullopt);
    }
  };
}

void AgentWorkspace::setTitle(const std::string& title) { presentTitle(window_, title); }

// The way to change the pane on the user's behalf: it stores the choice for the viewed
// conversation and then applies it. The empty key stands for no conversation.
void AgentWorkspace::showBrowserPane(bool show, std::optional<double> share) {
  std::string k = browserVC_->viewedConversation().value_or("");
  paneMemory_.open[k] = show;
  if (show) paneMemory_.shownIn.insert(k);
  setPaneVisible(show, share);
}

// Shows or hides the pane without touching the memory. A call that changes nothing returns early
// unless it brings a share, which then only moves the divider. A share given while hiding is not
// applied.
void AgentWorkspace::setPaneVisible(bool visible, std::optional<double> share) {
  GtkWidget* pane = browserVC_->widget();
  bool collapsed = !gtk_widget_get_visible(pane);
  bool changes = (collapsed && visible) || (!collapsed && !visible);
  if (!changes && !share) return;
  // Worked out before the flag is set below, or no opening would count as the first. An explicit
  // share wins over the first-time one.
  bool first = visible && collapsed && !defaults().boolean("browserPaneOpenedBefore").value_or(false);
  gtk_widget_set_visible(pane, visible);
  if (!visible) return;
  defaults().set("browserPaneOpenedBefore", true);
  std::optional<double> apply = share ? share : (first ? std::optional<double>(kBrowserWide) : std::nullopt);
  if (apply) setBrowserShare(*apply);
}

void AgentWorkspace::setBrowserShare(double share) {
  int w = gtk_widget_get_width(split_);
  if (w <= 0) return;
  gtk_paned_set_position(GTK_PANED(split_), std::max(static_cast<int>((1 - share) * w), kAgentPaneMin));
}

// Drops the connected state and the last status before the loop restarts, so that bridgeState does
// not report the previous connection's result meanwhile.
void AgentWorkspace::reconnectBridge() {
  bridge_->setConnected(false, "reconnecting");
  bridge_->lastStatus = 0;
  bridge_->restartLoop();
}

void AgentWorkspace::loadActiveAgent() {
  if (isClosed_) return;
  if (agent_.url.empty()) {
    agentVC_->page("No agent yet",
                   "<p>Set one up from the <b>Agents ▸ Local Agent</b> menu, or add a remote one with <b>+</b>.</p>");
    reconnectBridge();
    return;
  }
  if (isLocalAgent(agent_)) {
    auto& local = LocalAgent::shared();
    // Both must hold: a live process that is not yet in the running state gets its status page and
    // no sign-in.
    if (local.processRunning() && local.state().kind == LocalAgent::State::Kind::kRunning) {
      signIn(agent_.url, true);
      return;
    }
    agentVC_->showLocalAgentState(local.state());
    // Only a stopped agent is started, and only if autostart is on. In other states the status
    // page is all that happens here.
    if (local.state().kind == LocalAgent::State::Kind::kStopped && Settings::localAgentAutostart()) local.start();
    return;
  }
  agentVC_->load(agent_.url);
  reconnectBridge();
}

// Signs in to the local agent before its page loads, so the page can open already signed in. A
// first failure is tried once more after 1500 ms with firstAttempt false; that second result loads
// the page either way, so there are at most two tries.
void AgentWorkspace::signIn(const std::string& url, bool firstAttempt) {
  std::weak_ptr<AgentWorkspace> weak = weak_from_this();
  LocalAgent::shared().login([weak, url, firstAttempt](bool ok) {
    auto ws = weak.lock();
    if (!ws || ws->isClosed_) return;
    if (ok || !firstAttempt) {
      // A second failure still shows the page: the agent's own sign-in form is there.
      ws->agentVC_->load(url);
      ws->reconnectBridge();
      return;
    }
    // The timer owns a weak pointer and a copy of the address, freed when the source is removed.
    // It does not keep a closed workspace alive, and the closed test prevents a sign-in for a
    // window that is shutting down.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, kSignInRetryMs,
        [](gpointer data) -> gboolean {
          auto* retry = static_cast<std::pair<std::weak_ptr<AgentWorkspace>, std::string>*>(data);
          if (auto w = retry->first.lock(); w && !w->isClosed_) w->signIn(retry->second, false);
          return G_SOURCE_REMOVE;
        },
        new std::pair<std::weak_ptr<AgentWorkspace>, std::string>(weak, url),
        [](gpointer data) { delete static_cast<std::pair<std::weak_ptr<AgentWorkspace>, std::string>*>(data); });
  });
}

// Sets the window title from the agent's state. No agent, a local agent that is not running and an
// address without a health URL are answered at once; otherwise a request goes out and
// healthAnswered sets the title.
void AgentWorkspace::pollAgentHealth() {
  if (isClosed_) return;
  if (agent_.url.empty()) {
    setTitle(std::string(kTitleNoAgent));
    return;
  }
  if (isLocalAgent(agent_) && LocalAgent::shared().state().kind != LocalAgent::State::Kind::kRunning) {
    setTitle("Kelto Agent — local agent " + stateWord(LocalAgent::shared().state()));
    return;
  }
  auto url = healthURL(agent_.url);
  if (!url) {
    // No host to ask: the agent cannot answer.
    setTitle(offlineTitle(agent_.label));
    return;
  }
  // One poll at a time: without the cancel, a slow older answer could overwrite the title of a
  // newer one. A cancelled request returns from its callback without touching the workspace.
  if (healthTask_) healthTask_->cancel();
  std::weak_ptr<AgentWorkspace> weak = weak_from_this();
  // agent_ may change while the request is under way, so the answer is judged against the entry
  // that was asked.
  AgentEntry captured = agent_;
  healthTask_ = agentGet(*url, kHealthTimeoutSeconds, [weak, captured](const HealthAnswer& answer, bool cancelled) {
    if (cancelled) return;
    auto ws = weak.lock();
    if (!ws || ws->isClosed_) return;
    ws->healthAnswered(captured, answer);
  });
  // No task means the request was not started, so the title is set here.
  if (!healthTask_) setTitle(offlineTitle(agent_.label));
}

// Turns an answer into a title, or moves the stored entry to its HTTPS address when healthOutcome
// asks for it.
void AgentWorkspace::healthAnswered(const AgentEntry& captured, const HealthAnswer& answer) {
  // The title shows the label as it is now; the upgrade compares the address asked.
  AgentEntry titled = captured;
  titled.label = agent_.label;
  auto out = healthOutcome(titled, answer, bridgeUp_, Settings::controlPort());
  if (out.upgrade) {
    auto list = Settings::agents();
    for (size_t i = 0; i < list.size(); ++i) {
      // The list may have changed since the request went out, so the entry is looked up by the
      // address asked. The first match is upgraded and the function returns without setting a
      // title.
      if (list[i].url != captured.url) continue;
      std::string upgraded = upgradedURL(captured.url);
      Settings::replaceURL(i, upgraded);
      auto old = parseURL(captured.url);
      logLine("[trust] " + (old ? old->host : std::string()) + " moved to HTTPS — entry upgraded");
      if (onURLUpgrade) onURLUpgrade(upgraded);
      return;
    }
    // Putting the asked address back as the final one makes the answer look as if no redirect took
    // place, and the second outcome supplies the title.
    HealthAnswer plain = answer;
    plain.finalURL = captured.url;  // no stored entry: an ordinary answer
    out = healthOutcome(titled, plain, bridgeUp_, Settings::controlPort());
  }
  setTitle(out.title);
}

// Takes over the stored entry with the same address, such as one with a new label. If none
// matches, the current entry stays as it is.
void AgentWorkspace::refreshMetadata() {
  for (const auto& e : Settings::agents()) {
    if (e.url == agent_.url) {
      agent_ = e;
      break;
    }
  }
  agentVC_->rebuildAgentMenu();
  pollAgentHealth();
}

void AgentWorkspace::saveFrame() {
  if (isClosed_) return;
  nlohmann::json rec = {{"w", gtk_widget_get_width(GTK_WIDGET(window_))},
                        {"h", gtk_widget_get_height(GTK_WIDGET(window_))}};
  // Known only if moveTo or centre succeeded, since GTK 4 does not report where a window is.
  // Without it the record holds just the size.
  if (position_) {
    rec["x"] = position_->first;
    rec["y"] = position_->second;
  }
  defaults().set(frameRecordKey(agent_.url), rec);
  // A hidden pane leaves the saved divider position as it was.
  if (gtk_widget_get_visible(browserVC_->widget())) {
    defaults().set(splitRecordKey(agent_.url), gtk_paned_get_position(GTK_PANED(split_)));
  }
}

// Ends the workspace's work once; further calls return at the first line. The mark is set before
// anything is stopped, so callbacks set off by the steps below find the workspace closed and
// leave.
void AgentWorkspace::shutdown() {
  if (isClosed_) return;
  isClosed_ = true;
  if (healthTask_) healthTask_->cancel();
  healthTask_.reset();
  // Cleared before stop, so a last state change does not reach the view or start another health
  // poll.
  bridge_->onState = nullptr;
  bridge_->stop();
  agentVC_->stopLoading();
  agentVC_->shutdown();
  browserVC_->shutdown();
}

// Goes through the close-request handler, so the frame is saved and the shutdown runs as when the
// user closes the window.
void AgentWorkspace::close() { gtk_window_close(window_); }

void AgentWorkspace::moveTo(int x, int y) {
  if (moveWindow(window_, x, y)) position_ = std::make_pair(x, y);
}

void AgentWorkspace::centre() {
  int w = 0, h = 0;
  // The default size is available before the window is laid out, when its real width would still
  // be 0.
  gtk_window_get_default_size(window_, &w, &h);
  if (auto at = centreWindow(window_, w, h)) position_ = at;
}

}  // namespace keltomac
