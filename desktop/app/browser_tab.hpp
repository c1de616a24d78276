// One tab of the browser pane: a WebKit web view of the tabs' own network session, its signals
// handed to the tab's core (loads, decisions, downloads, the certificate gate), page dialogs and
// the user's clicks and keys.
#pragma once

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include <functional>
#include <map>
#include <memory>
#include <string>

#include "desktop/core/browser/tab_state.hpp"

namespace keltomac {

// The tabs' network session: persistent under browserDataDir(), apart from the agent views' (and
// their sign-in cookies), refusing every certificate the system does not trust.
WebKitNetworkSession* browserNetworkSession();
// The engine's navigation type in the rules' terms (the agent view uses it too).
NavigationType navigationType(WebKitNavigationType t);
// What an evaluated script gave, in the control API's terms; world empty: the page's own.
void evaluateScript(WebKitWebView* view, const std::string& script, std::string_view world,
                    std::function<void(ScriptResult)> done);
// The Content-Disposition of a response policy decision's response, when it has one.
std::optional<std::string> responseDisposition(WebKitResponsePolicyDecision* decision);
// Timers on the main loop.
TabClock& mainLoopClock();

class BrowserTab : public WebViewPort, public std::enable_shared_from_this<BrowserTab> {
 public:
  static std::shared_ptr<BrowserTab> create(std::string id, BrowserCertificateStore& certificates,
                                            std::string downloadFolder);
  ~BrowserTab() override;
  BrowserTab(const BrowserTab&) = delete;
  BrowserTab& operator=(const BrowserTab&) = delete;

  const std::string& id() const { return state_->id; }
  TabState& state() { return *state_; }
  const std::shared_ptr<TabState>& stateRef() const { return state_; }
  WebKitWebView* webView() const { return view_; }
  GtkWidget* widget() const { return GTK_WIDGET(view_); }

  SystemTime lastUserClick{}, lastUserKey{};
  // The window page dialogs go over.
  std::function<GtkWindow*()> window;

  // WebViewPort
  void load(const std::string& url) override;
  void reload() override;
  void stop() override;
  std::string uri() const override;
  std::string title() const override;
  void allowLastCertificate(const std::string& host) override;

  // Ends the tab's work; the pane drops it afterwards.
  void close();
  // A download the engine began for this tab's view.
  void downloadStarted(WebKitDownload* download);

 private:
  explicit BrowserTab(std::string id, BrowserCertificateStore& certificates, std::string downloadFolder);
  void connect();
  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision*, WebKitPolicyDecisionType, gpointer);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer);
  static gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer);
  static gboolean onTLSErrors(WebKitWebView*, char*, GTlsCertificate*, GTlsCertificateFlags, gpointer);
  static gboolean onScriptDialog(WebKitWebView*, WebKitScriptDialog*, gpointer);

  WebKitWebView* view_ = nullptr;
  std::shared_ptr<TabState> state_;
  GTlsCertificate* lastCertificate_ = nullptr;
  bool closed_ = false;
};

}  // namespace keltomac
