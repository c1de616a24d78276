// The left half of an agent window: toolbar, find bar and the agent's web page.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "desktop/app/appearance.hpp"
#include "desktop/app/file_drag_bridge.hpp"
#include "desktop/app/find_bar.hpp"
#include "desktop/core/app_updater.hpp"
#include "desktop/core/agent_trust.hpp"
#include "desktop/core/web_view_rules.hpp"
#include "desktop/core/local_agent/cookie_store.hpp"
#include "desktop/core/local_agent/local_agent.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {

// A download of the agent page between its save dialog and its end: the engine writes into a
// private folder, and the file moves to where the user chose when it is complete.
struct SavedDownload {
  std::string directory;
  std::string temporary;
  std::string destination;
};

class AgentView {
 public:
  AgentView();
  ~AgentView();
  AgentView(const AgentView&) = delete;
  AgentView& operator=(const AgentView&) = delete;

  GtkWidget* widget() const { return root_; }
  WebKitWebView* webView() const { return webView_; }

  void load(const std::string& url);
  void page(const std::string& title, const std::string& bodyHTML);
  void showOffline(const std::string& error);
  // The status page of this computer's agent; nothing for running.
  void showLocalAgentState(const LocalAgent::State& state);
  void rebuildAgentMenu();
  void refreshZoomControl();
  // The page's zoom one step in (1), out (-1) or back to actual size (0), stored as agentZoom.
  void zoomStep(int step) { zoomTap(step > 0 ? 2 : step < 0 ? 0 : 1); }
  void setUpdate(const UpdatePhase& phase);
  void setBridge(bool connected);
  void stopLoading();
  FindBar& findBar() { return *findBar_; }
  // A failed load: a trust prompt, a short retry, silence or the offline page.
  void handleFailure(LoadError error, std::optional<std::string> failingURL, const std::string& description);
  void askToTrust(const Presented& presented);
  // At quit: drag folders go with the app.
  void shutdown();

  bool automaticallyLoadAgent = true;
  std::function<AgentEntry()> currentAgent = [] { return Settings::current(); };
  std::function<GtkWindow*()> window;
  std::function<void()> onNewWindow, onAddAgent, onRemoveAgent, onSettings, onManageAgents, onToggleBrowser,
      onUpdateTap, onTrusted;
  std::function<void(int)> onSwitchAgent;
  std::function<void(const std::string&)> openInBrowserPane;
  std::function<void(const std::string&)> onConversationChange;
  std::optional<std::string> viewedConversation;
  int retriesAfterTrust = 0;
  std::map<WebKitDownload*, SavedDownload> downloads;

 private:
  void build();
  void connectDelegate();
  void routeChanged();
  void zoomTap(int segment);
  void tlsFailed(const char* uri, GTlsCertificate* cert, GTlsCertificateFlags flags);
  void clearLoadTimer();
  GtkWindow* hostWindow() const { return window ? window() : nullptr; }
  // Runs fn on the main loop after ms, while this view still exists.
  void later(guint ms, std::function<void(AgentView&)> fn);
  void downloadStarted(WebKitDownload* download);
  bool decideDestination(WebKitDownload* download, const char* suggested);
  void downloadFinished(WebKitDownload* download);
  void downloadFailed(WebKitDownload* download, GError* error);
  void downloadError(const std::string& description);
  void forgetDownload(WebKitDownload* download);

  static void onURI(WebKitWebView*, GParamSpec*, gpointer self);
  static gboolean onTLSErrors(WebKitWebView*, char* uri, GTlsCertificate* cert, GTlsCertificateFlags, gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer self);
  static gboolean onPermission(WebKitWebView*, WebKitPermissionRequest*, gpointer self);
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog*, gpointer self);
  static gboolean onFileChooser(WebKitWebView*, WebKitFileChooserRequest*, gpointer self);

  GtkWidget* root_ = nullptr;
  GtkWidget* dot_ = nullptr;
  GtkWidget* agentPopup_ = nullptr;
  GtkStringList* agentItems_ = nullptr;
  GtkWidget* updateBtn_ = nullptr;
  GtkWidget* zoomOut_ = nullptr;
  GtkWidget* zoomLabel_ = nullptr;
  GtkWidget* zoomIn_ = nullptr;
  std::unique_ptr<FindBar> findBar_;
  WebKitWebView* webView_ = nullptr;
  std::unique_ptr<AgentAppearanceBridge> appearanceBridge_;
  std::shared_ptr<FileDragBridge> fileDragBridge_;
  std::set<WebKitDownload*> tracked_;  // every download of this view, until it ends
  guint loadTimer_ = 0;
  bool rebuildingMenu_ = false;
  bool prompting_ = false;
  std::shared_ptr<AgentView*> alive_;
};

// The web views' one persistent network session (cookies in cookies.sqlite).
WebKitNetworkSession* agentNetworkSession();

// The cookie manager of that session, where the local agent's sign-in goes.
class WebViewCookieStore : public CookieStore {
 public:
  void add(const std::vector<AgentCookie>& cookies, std::function<void()> done) override;
  void all(std::function<void(std::vector<AgentCookie>)> done) override;
};

}  // namespace keltomac
