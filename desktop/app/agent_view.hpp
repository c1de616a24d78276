// The left half of an agent window: toolbar, find bar and the agent's web page.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <optional>
#include <string>

#include "desktop/app/stand_ins.hpp"
#include "desktop/core/local_agent/cookie_store.hpp"
#include "desktop/core/local_agent/local_agent.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {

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
  void setUpdate(AppUpdater::Phase phase);
  void setBridge(bool connected);
  void stopLoading();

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

 private:
  void build();
  void routeChanged();
  void zoomTap(int segment);
  bool tlsFailed(const char* uri, GTlsCertificate* cert);
  void clearLoadTimer();

  static void onURI(WebKitWebView*, GParamSpec*, gpointer self);
  static gboolean onTLSErrors(WebKitWebView*, char* uri, GTlsCertificate* cert, GTlsCertificateFlags, gpointer self);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer self);

  GtkWidget* root_ = nullptr;
  GtkWidget* dot_ = nullptr;
  GtkWidget* agentPopup_ = nullptr;
  GtkStringList* agentItems_ = nullptr;
  GtkWidget* updateBtn_ = nullptr;
  GtkWidget* zoomOut_ = nullptr;
  GtkWidget* zoomLabel_ = nullptr;
  GtkWidget* zoomIn_ = nullptr;
  GtkWidget* findBar_ = nullptr;
  WebKitWebView* webView_ = nullptr;
  guint loadTimer_ = 0;
  bool rebuildingMenu_ = false;
};

// The web views' one persistent network session (cookies in cookies.sqlite).
WebKitNetworkSession* agentNetworkSession();

// The cookie manager of that session, where the local agent's sign-in goes.
class WebViewCookieStore : public CookieStore {
 public:
  void add(const std::vector<AgentCookie>& cookies, std::function<void()> done) override;
};

}  // namespace keltomac
