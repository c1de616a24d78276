// This computer's agent from the Agents ▸ Local Agent menu, and its cloud link: the agent runs
// the device-code flow itself, the app opens the approval page and polls until it settles.
#include <gio/gio.h>

#include <functional>

#include "base/json.hpp"
#include "desktop/app/app_delegate.hpp"
#include "desktop/app/presenter.hpp"
#include "desktop/core/app_log.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/shell_alerts.hpp"
#include "desktop/core/window_logic.hpp"

namespace keltomac {
namespace {

// Menu commands arrive here on the main loop and use the shared LocalAgent for paths, state and
// requests, whose answers come back as callbacks. Those callbacks hold the delegate, and for
// linking the workspace too, by weak pointer and check again on arrival. Linking starts in
// startCloudLink and goes on in watchCloudLink, which re-arms itself through later until
// cloudLinkPolled no longer asks for another round. The two commands that post to the cloud
// endpoint pass through withSignIn first. kWatchMs is the pause before each poll, 3 seconds.
constexpr guint kWatchMs = 3000;

void copyText(const std::string& text) {
  GdkClipboard* board = gdk_display_get_clipboard(gdk_display_get_default());
  gdk_clipboard_set_text(board, text.c_str());
}

// Runs fn on the main loop after ms, while the delegate still exists.
void later(std::weak_ptr<AppDelegate> weak, guint ms, std::function<void(AppDelegate&)> fn) {
  using Call = std::pair<std::weak_ptr<AppDelegate>, std::function<void(AppDelegate&)>>;
  // The destroy notify, not the callback, deletes the Call, so it is freed once whether the timer
  // fires or its source is removed earlier.
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        auto* c = static_cast<Call*>(data);
        // The lock owns the delegate while fn runs, so it cannot vanish halfway; if it is already
        // gone, fn is skipped.
        if (auto self = c->first.lock()) c->second(*self);
        return G_SOURCE_REMOVE;
      },
      new Call(std::move(weak), std::move(fn)), [](gpointer data) { delete static_cast<Call*>(data); });
}

void launchDefault(const std::string& path) {
  GFile* file = g_file_new_for_path(path.c_str());
  char* uri = g_file_get_uri(file);
  GError* err = nullptr;
  if (!g_app_info_launch_default_for_uri(uri, nullptr, &err)) {
    logLine("[local-agent] could not open " + path + ": " + (err != nullptr ? err->message : "no handler"));
  }
  g_clear_error(&err);
  g_free(uri);
  g_object_unref(file);
}

// Signed in first when the app holds no cookie yet; then the request, whatever the sign-in said.
void withSignIn(std::function<void()> then) {
  auto& local = LocalAgent::shared();
  // With a cookie at hand, then runs inside this call; otherwise it waits for the login callback,
  // so whatever it captured must still be valid that much later.
  if (!local.sessionCookie().empty()) return then();
  local.login([then = std::move(then)](bool) { then(); });
}

}  // namespace

void AppDelegate::setupLocal() { showSetup(true); }

void AppDelegate::toggleAutostart() {
  defaults().set("localAgentAutostart", !Settings::localAgentAutostart());
  refreshMenu();
}

void AppDelegate::showLocalCredentials() {
  auto& local = LocalAgent::shared();
  auto alert = credentialsAlert(local.config(), local.entry().url, local.places().configURL());
  int answer = runModal(alertParent(), {alert.text.message, alert.text.info, {"Copy Password", "OK"}});
  // Buttons count from 0 in list order, so 0 is Copy Password. Without a password in the alert
  // that button copies nothing.
  if (answer == 0 && alert.password) copyText(*alert.password);
}

void AppDelegate::terminalCommand() {
  auto& local = LocalAgent::shared();
  auto report = local.installTerminalCommand();
  auto alert = terminalCommandAlert(report, local.places().binaryURL(), TerminalCommand::current().launcherPath());
  std::vector<std::string> buttons = alert.ready ? std::vector<std::string>{"Copy activation command", "OK"}
                                                 : std::vector<std::string>{"OK"};
  int answer = runModal(alertParent(), {alert.text.message, alert.text.info, buttons});
  // The ready test is needed: when the command is not ready, OK is the only button and therefore
  // also number 0, and pressing it would overwrite the clipboard.
  if (alert.ready && answer == 0) copyText(std::string(kActivationLine));
}

void AppDelegate::showAgentFolder() {
  std::string config = LocalAgent::shared().places().configURL();
  GFile* file = g_file_new_for_path(config.c_str());
  char* uri = g_file_get_uri(file);
  g_object_unref(file);
  // The file manager selects config.json; without one on the session bus the folder opens.
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const char* uris[] = {uri, nullptr};
  // This blocks the main loop for at most 3000 ms. Null stands for a missing bus as well as a
  // failed call, and both lead to the folder below. The variant copies the strings, so uri can be
  // freed straight after.
  GVariant* shown = bus == nullptr ? nullptr
                                   : g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1",
                                                                 "/org/freedesktop/FileManager1",
                                                                 "org.freedesktop.FileManager1", "ShowItems",
                                                                 g_variant_new("(^ass)", uris, ""), nullptr,
                                                                 G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, nullptr);
  g_free(uri);
  if (bus != nullptr) g_object_unref(bus);
  if (shown != nullptr) {
    g_variant_unref(shown);
    return;
  }
  std::string folder = LocalAgent::shared().places().agentDir;
  const char* argv[] = {"xdg-open", folder.c_str(), nullptr};
  GError* err = nullptr;
  // An error here means only that xdg-open could not be started; its exit status is not read.
  if (!g_spawn_async(nullptr, const_cast<char**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &err)) {
    logLine("[local-agent] could not show " + folder + ": " + err->message);
    g_clear_error(&err);
  }
}

void AppDelegate::showWorkspaceFolder() { launchDefault(LocalAgent::shared().places().workspaceDir); }
void AppDelegate::openAgentLog() { launchDefault(LocalAgent::shared().places().logURL); }

void AppDelegate::startCloudLink() {
  auto& local = LocalAgent::shared();
  if (!local.isInstalled() || !local.processRunning()) return beep(nullptr);
  auto ws = openWorkspace(local.entry(), true);
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  // Held weakly so that a slow sign-in or request does not keep a closed workspace in memory.
  std::weak_ptr<AgentWorkspace> weakWs = ws;
  withSignIn([weakSelf, weakWs] {
    LocalAgent::shared().api(
        "/ui/api/cloud", "POST", nlohmann::json{{"action", "link"}},
        [weakSelf, weakWs](std::optional<nlohmann::json> answer, std::optional<std::string> error) {
          auto self = weakSelf.lock();
          auto w = weakWs.lock();
          // A window closed while the request was under way drops the answer: no approval page
          // opens and no polling starts.
          if (!self || !w || w->isClosed()) return;
          auto outcome = cloudLinkStarted(answer, error);
          if (auto* alert = std::get_if<AlertText>(&outcome)) {
            runModal(self->alertParent(), {alert->message, alert->info});
          } else if (auto* approval = std::get_if<CloudApproval>(&outcome)) {
            w->pane().openUserTab(approval->url);
            w->showBrowserPane(true, std::nullopt);
            presentTitle(w->window(), approval->title);
            self->watchCloudLink();
          }
        });
  });
}

// The next timer is set only from the answer to the last request, so requests of one watch never
// overlap. An answer that takes 400 ms puts the next request about 3400 ms after the previous one.
void AppDelegate::watchCloudLink() {
  later(weak_from_this(), kWatchMs, [](AppDelegate& self) {
    std::weak_ptr<AppDelegate> weakSelf = self.weak_from_this();
    LocalAgent::shared().api("/ui/api/cloud", "GET", std::nullopt,
                             [weakSelf](std::optional<nlohmann::json> answer, std::optional<std::string>) {
                               auto self = weakSelf.lock();
                               if (!self) return;
                               auto poll = cloudLinkPolled(answer);
                               if (poll.again) return self->watchCloudLink();
                               if (!poll.alert) return;  // the agent could not be reached: the watch ends
                               // Asked for ahead of the alert, because runModal does not return
                               // until the alert is closed.
                               self->pollAll();
                               if (poll.linked) {
                                 for (auto& ws : self->localWorkspaces()) ws->loadActiveAgent();
                               }
                               runModal(self->alertParent(), {poll.alert->message, poll.alert->info});
                               self->refreshMenu();
                             });
  });
}

void AppDelegate::cloudUseEngineMenu() {
  std::weak_ptr<AppDelegate> weakSelf = weak_from_this();
  withSignIn([weakSelf] {
    // The sign-in may end after the delegate is gone; then the agent is not asked at all.
    if (weakSelf.expired()) return;
    LocalAgent::shared().api("/ui/api/cloud", "POST", nlohmann::json{{"action", "use_cloud_engine"}},
                             [weakSelf](std::optional<nlohmann::json> answer, std::optional<std::string> error) {
                               auto self = weakSelf.lock();
                               if (!self) return;
                               auto alert = cloudEngineAnswered(answer, error);
                               runModal(self->alertParent(), {alert.message, alert.info});
                               // These updates follow the alert whatever the answer was, so a
                               // refusal also leaves the menus showing the current state.
                               if (auto f = self->front()) f->agentView().rebuildAgentMenu();
                               self->pollAll();
                               self->refreshMenu();
                             });
  });
}

}  // namespace keltomac
