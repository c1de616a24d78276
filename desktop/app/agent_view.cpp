// WebKitGTK web view with the page contract (user agent, KeltoNativeDownloads), the toolbar and
// status pages; navigation, downloads, failures and trust are in agent_view_navigation.cpp.
#include "desktop/app/agent_view.hpp"

#include <gio/gio.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "desktop/app/presenter.hpp"
#include "desktop/core/agent_session.hpp"
#include "desktop/core/agent_trust.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/download_files.hpp"
#include "desktop/core/places.hpp"
#include "desktop/core/window_logic.hpp"

namespace keltomac {
namespace {

constexpr int kLoadTimeoutSeconds = 60;

GtkWidget* toolButton(const char* label, const char* tooltip) {
  GtkWidget* b = gtk_button_new_with_label(label);
  gtk_widget_set_tooltip_text(b, tooltip);
  return b;
}

GtkWidget* iconButton(const char* icon, const char* tooltip, const char* accessible) {
  GtkWidget* b = gtk_button_new_from_icon_name(icon);
  gtk_widget_set_tooltip_text(b, tooltip);
  gtk_accessible_update_property(GTK_ACCESSIBLE(b), GTK_ACCESSIBLE_PROPERTY_LABEL, accessible, -1);
  return b;
}

template <class F>
void onClick(GtkWidget* button, F* fn) {
  g_signal_connect_swapped(button, "clicked", G_CALLBACK(+[](gpointer data) {
                             auto* f = static_cast<std::function<void()>*>(data);
                             if (*f) (*f)();
                           }),
                           fn);
}

void turnOffFeature(WebKitSettings* settings, const char* identifier) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* f = webkit_feature_list_get(all, i);
    if (std::strcmp(webkit_feature_get_identifier(f), identifier) == 0) {
      webkit_settings_set_feature_enabled(settings, f, FALSE);
    }
  }
  webkit_feature_list_unref(all);
}

}  // namespace

WebKitNetworkSession* agentNetworkSession() {
  static WebKitNetworkSession* session = [] {
    std::string data = webDataDir();
    std::string cache = data + "/cache";
    WebKitNetworkSession* s = webkit_network_session_new(data.c_str(), cache.c_str());
    webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(s),
                                                 (data + "/cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    // Certificates are never accepted by WebKit itself: every failure comes to AgentTrust.
    webkit_network_session_set_tls_errors_policy(s, WEBKIT_TLS_ERRORS_POLICY_FAIL);
    return s;
  }();
  return session;
}

namespace {

SoupCookie* soupCookie(const AgentCookie& c) {
  SoupCookie* cookie = soup_cookie_new(c.name.c_str(), c.value.c_str(), c.domain.c_str(),
                                       c.path.empty() ? "/" : c.path.c_str(), -1);
  if (c.expires) {
    GDateTime* at = g_date_time_new_from_unix_utc(*c.expires);
    soup_cookie_set_expires(cookie, at);
    g_date_time_unref(at);
  }
  soup_cookie_set_http_only(cookie, c.httpOnly);
  soup_cookie_set_secure(cookie, c.secure);
  if (c.sameSite == "Lax") soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_LAX);
  if (c.sameSite == "Strict") soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_STRICT);
  if (c.sameSite == "None") soup_cookie_set_same_site_policy(cookie, SOUP_SAME_SITE_POLICY_NONE);
  return cookie;
}

struct PendingCookies {
  size_t left;
  std::function<void()> done;
};

}  // namespace

void WebViewCookieStore::add(const std::vector<AgentCookie>& cookies, std::function<void()> done) {
  if (cookies.empty()) {
    done();
    return;
  }
  auto* pending = new PendingCookies{cookies.size(), std::move(done)};
  WebKitCookieManager* manager = webkit_network_session_get_cookie_manager(agentNetworkSession());
  for (const auto& c : cookies) {
    SoupCookie* cookie = soupCookie(c);
    webkit_cookie_manager_add_cookie(
        manager, cookie, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          GError* err = nullptr;
          // A cookie the engine refuses is simply not there; the page then asks to sign in.
          (void)webkit_cookie_manager_add_cookie_finish(WEBKIT_COOKIE_MANAGER(source), result, &err);
          g_clear_error(&err);
          auto* p = static_cast<PendingCookies*>(data);
          if (--p->left == 0) {
            p->done();
            delete p;
          }
        },
        pending);
    soup_cookie_free(cookie);
  }
}

void WebViewCookieStore::all(std::function<void(std::vector<AgentCookie>)> done) {
  WebKitCookieManager* manager = webkit_network_session_get_cookie_manager(agentNetworkSession());
  webkit_cookie_manager_get_all_cookies(
      manager, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::vector<AgentCookie>)>> done(
            static_cast<std::function<void(std::vector<AgentCookie>)>*>(data));
        GError* err = nullptr;
        // A store that cannot be read holds no sign-in for this poll.
        GList* list = webkit_cookie_manager_get_all_cookies_finish(WEBKIT_COOKIE_MANAGER(source), result, &err);
        g_clear_error(&err);
        std::vector<AgentCookie> out;
        for (GList* l = list; l != nullptr; l = l->next) out.push_back(agentCookie(static_cast<SoupCookie*>(l->data)));
        g_list_free_full(list, reinterpret_cast<GDestroyNotify>(soup_cookie_free));
        (*done)(std::move(out));
      },
      new std::function<void(std::vector<AgentCookie>)>(std::move(done)));
}

AgentView::AgentView() : alive_(std::make_shared<AgentView*>(this)) { build(); }

AgentView::~AgentView() {
  *alive_ = nullptr;
  clearLoadTimer();
  if (webView_ != nullptr) g_signal_handlers_disconnect_by_data(webView_, this);
  g_signal_handlers_disconnect_by_data(agentNetworkSession(), this);
  for (WebKitDownload* d : tracked_) {
    g_signal_handlers_disconnect_by_data(d, this);
    webkit_download_cancel(d);
    g_object_unref(d);
  }
  for (auto& [d, saved] : downloads) removeFolder(saved.directory);
  fileDragBridge_.reset();
  appearanceBridge_.reset();
  findBar_.reset();
  g_object_unref(root_);
}

void AgentView::shutdown() {
  if (fileDragBridge_) fileDragBridge_->removeFolders();
}

void AgentView::build() {
  root_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  g_object_ref_sink(root_);
  gtk_widget_set_size_request(root_, 400, -1);

  GtkWidget* bar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
  gtk_widget_set_margin_top(bar, 6);
  gtk_widget_set_margin_bottom(bar, 6);
  gtk_widget_set_margin_start(bar, 8);
  gtk_widget_set_margin_end(bar, 8);

  dot_ = gtk_label_new("●");
  gtk_widget_set_tooltip_text(dot_, "Browser bridge");
  gtk_widget_add_css_class(dot_, "dim-label");
  gtk_box_append(GTK_BOX(bar), dot_);

  agentItems_ = gtk_string_list_new(nullptr);
  agentPopup_ = gtk_drop_down_new(G_LIST_MODEL(agentItems_), nullptr);
  g_signal_connect(agentPopup_, "notify::selected", G_CALLBACK(+[](GtkDropDown* dd, GParamSpec*, gpointer self) {
                     auto* v = static_cast<AgentView*>(self);
                     if (v->rebuildingMenu_ || !v->onSwitchAgent) return;
                     guint i = gtk_drop_down_get_selected(dd);
                     if (i != GTK_INVALID_LIST_POSITION) v->onSwitchAgent(static_cast<int>(i));
                   }),
                   this);
  gtk_box_append(GTK_BOX(bar), agentPopup_);

  GtkWidget* add = toolButton("+", "Add agent");
  GtkWidget* remove = toolButton("–", "Disconnect this agent");
  GtkWidget* manage = toolButton("☰", "Manage agents: names, addresses, connection test (Shift+Ctrl+A)");
  GtkWidget* newWin = iconButton("window-new-symbolic", "Open another agent window (Shift+Ctrl+N)", "New agent window");
  GtkWidget* settings = iconButton("emblem-system-symbolic", "Settings (Ctrl+,)", "Settings");
  GtkWidget* reload = toolButton("↻", "Reload");
  onClick(add, &onAddAgent);
  onClick(remove, &onRemoveAgent);
  onClick(manage, &onManageAgents);
  onClick(newWin, &onNewWindow);
  onClick(settings, &onSettings);
  for (GtkWidget* w : {add, remove, manage, newWin, settings, reload}) gtk_box_append(GTK_BOX(bar), w);

  GtkWidget* spacer = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_set_hexpand(spacer, TRUE);
  gtk_box_append(GTK_BOX(bar), spacer);

  updateBtn_ = gtk_button_new();
  gtk_widget_set_tooltip_text(updateBtn_,
                              "A newer Kelto Agent is available — click to download, install and relaunch");
  gtk_widget_set_visible(updateBtn_, FALSE);
  onClick(updateBtn_, &onUpdateTap);
  gtk_box_append(GTK_BOX(bar), updateBtn_);

  GtkWidget* zoom = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_widget_add_css_class(zoom, "linked");
  zoomOut_ = iconButton("zoom-out-symbolic", "Zoom out (Ctrl+−)", "Zoom out");
  zoomLabel_ = toolButton("100%", "Actual size (Ctrl+0)");
  zoomIn_ = iconButton("zoom-in-symbolic", "Zoom in (Ctrl++)", "Zoom in");
  gtk_widget_set_size_request(zoomOut_, 28, -1);
  gtk_widget_set_size_request(zoomLabel_, 52, -1);
  gtk_widget_set_size_request(zoomIn_, 28, -1);
  int segment = 0;
  for (GtkWidget* w : {zoomOut_, zoomLabel_, zoomIn_}) {
    g_object_set_data(G_OBJECT(w), "segment", GINT_TO_POINTER(segment++));
    g_signal_connect(w, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer self) {
                       static_cast<AgentView*>(self)->zoomTap(GPOINTER_TO_INT(g_object_get_data(G_OBJECT(b), "segment")));
                     }),
                     this);
    gtk_box_append(GTK_BOX(zoom), w);
  }
  gtk_box_append(GTK_BOX(bar), zoom);

  GtkWidget* toggle = toolButton("▐ Browser", "Show/hide the browser pane (Ctrl+B)");
  onClick(toggle, &onToggleBrowser);
  gtk_box_append(GTK_BOX(bar), toggle);
  gtk_box_append(GTK_BOX(root_), bar);

  findBar_ = std::make_unique<FindBar>("#chatBody", [this] { return webView_; });
  findBar_->window = [this] { return hostWindow(); };
  findBar_->onClosed = [this] { gtk_widget_grab_focus(GTK_WIDGET(webView_)); };
  gtk_box_append(GTK_BOX(root_), findBar_->widget());

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  WebKitUserScript* script = webkit_user_script_new("window.KeltoNativeDownloads = true;",
                                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);

  WebKitSettings* settingsObj = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settingsObj, TRUE);
  webkit_settings_set_user_agent_with_application_details(settingsObj, "KeltoAgent", appVersion().c_str());
  webkit_settings_set_enable_media_stream(settingsObj, TRUE);
  // A page served over plain HTTP on loopback may use the microphone.
  turnOffFeature(settingsObj, "MediaCaptureRequiresSecureConnection");
  // Tests only: WebKit's own stand-in microphone and camera.
  if (const char* mock = std::getenv("KELTOMAC_MOCK_CAPTURE"); mock != nullptr && std::strcmp(mock, "1") == 0) {
    webkit_settings_set_enable_mock_capture_devices(settingsObj, TRUE);
  }

  webView_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", agentNetworkSession(),
                                          "user-content-manager", content, "settings", settingsObj, nullptr));
  g_object_unref(content);
  g_object_unref(settingsObj);
  webkit_web_view_set_zoom_level(webView_, Settings::agentZoom());
  gtk_widget_set_vexpand(GTK_WIDGET(webView_), TRUE);
  gtk_widget_set_hexpand(GTK_WIDGET(webView_), TRUE);
  gtk_box_append(GTK_BOX(root_), GTK_WIDGET(webView_));
  g_signal_connect_swapped(reload, "clicked", G_CALLBACK(+[](gpointer view) {
                             webkit_web_view_reload(WEBKIT_WEB_VIEW(view));
                           }),
                           webView_);
  appearanceBridge_ = std::make_unique<AgentAppearanceBridge>(webView_, AppAppearance::shared());
  fileDragBridge_ = FileDragBridge::create(webView_);
  g_signal_connect(webView_, "notify::uri", G_CALLBACK(onURI), this);
  connectDelegate();

  refreshZoomControl();
  rebuildAgentMenu();
}

void AgentView::onURI(WebKitWebView*, GParamSpec*, gpointer self) { static_cast<AgentView*>(self)->routeChanged(); }

void AgentView::routeChanged() {
  const char* uri = webkit_web_view_get_uri(webView_);
  if (uri == nullptr) return;
  auto key = conversationFromURL(uri);
  if (!key || key == viewedConversation) return;
  viewedConversation = key;
  if (onConversationChange) onConversationChange(*key);
}

void AgentView::refreshZoomControl() {
  auto z = zoomControl(webkit_web_view_get_zoom_level(webView_));
  gtk_button_set_label(GTK_BUTTON(zoomLabel_), z.label.c_str());
  gtk_widget_set_sensitive(zoomOut_, z.canZoomOut);
  gtk_widget_set_sensitive(zoomIn_, z.canZoomIn);
}

void AgentView::zoomTap(int segment) {
  double z = zoomAfterTap(webkit_web_view_get_zoom_level(webView_), segment);
  defaults().set("agentZoom", z);
  webkit_web_view_set_zoom_level(webView_, z);
  refreshZoomControl();
}

void AgentView::rebuildAgentMenu() {
  rebuildingMenu_ = true;
  auto list = Settings::agents();
  guint n = g_list_model_get_n_items(G_LIST_MODEL(agentItems_));
  std::vector<const char*> labels;
  for (const auto& e : list) labels.push_back(e.label.c_str());
  if (list.empty()) labels.push_back("No agent — set one up");
  labels.push_back(nullptr);
  gtk_string_list_splice(agentItems_, 0, n, labels.data());
  gtk_widget_set_sensitive(agentPopup_, !list.empty());
  AgentEntry cur = currentAgent();
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].url == cur.url) {
      gtk_drop_down_set_selected(GTK_DROP_DOWN(agentPopup_), static_cast<guint>(i));
      gtk_widget_set_tooltip_text(agentPopup_, list[i].url.c_str());
      break;
    }
  }
  rebuildingMenu_ = false;
}

void AgentView::setUpdate(const UpdatePhase& phase) {
  using K = UpdatePhase::Kind;
  static const bool styled = [] {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "button.kelto-update { color: #4f46e5; } button.kelto-update-failed { color: #dc2626; }", -1);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(css),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    return true;
  }();
  (void)styled;
  gtk_widget_remove_css_class(updateBtn_, "kelto-update");
  gtk_widget_remove_css_class(updateBtn_, "kelto-update-failed");
  std::string text;
  bool enabled = true;
  switch (phase.kind) {
    case K::kIdle:
    case K::kChecking:
    case K::kUpToDate:
      gtk_widget_set_visible(updateBtn_, FALSE);
      presentUpdateButton(hostWindow(), "", false);
      return;
    case K::kFailed:
      text = "Update failed — retry";
      gtk_widget_add_css_class(updateBtn_, "kelto-update-failed");
      break;
    default:
      text = "⬆ " + AppUpdater::describe(phase);
      enabled = phase.kind == K::kAvailable;
      gtk_widget_add_css_class(updateBtn_, "kelto-update");
      break;
  }
  gtk_button_set_label(GTK_BUTTON(updateBtn_), text.c_str());
  gtk_widget_set_sensitive(updateBtn_, enabled);
  gtk_widget_set_visible(updateBtn_, TRUE);
  presentUpdateButton(hostWindow(), text, enabled);
}

void AgentView::setBridge(bool connected) {
  gtk_widget_set_tooltip_text(dot_, connected ? "Browser bridged to this agent" : "Browser bridge not connected");
  if (connected) {
    gtk_widget_remove_css_class(dot_, "dim-label");
    gtk_widget_add_css_class(dot_, "success");
  } else {
    gtk_widget_remove_css_class(dot_, "success");
    gtk_widget_add_css_class(dot_, "dim-label");
  }
}

void AgentView::clearLoadTimer() {
  if (loadTimer_ != 0) g_source_remove(loadTimer_);
  loadTimer_ = 0;
}

void AgentView::load(const std::string& url) {
  auto parts = parseURL(url);
  if (!parts || parts->host.empty()) return;
  clearLoadTimer();
  fileDragBridge_->setAgentURL(currentAgent().url);
  appearanceBridge_->setAgentURL(url);
  webkit_web_view_load_uri(webView_, url.c_str());
  presentLoading(hostWindow(), url);
  loadTimer_ = g_timeout_add_seconds(kLoadTimeoutSeconds, +[](gpointer self) -> gboolean {
    auto* v = static_cast<AgentView*>(self);
    v->loadTimer_ = 0;
    if (webkit_web_view_is_loading(v->webView_)) {
      webkit_web_view_stop_loading(v->webView_);
      v->showOffline("The request timed out.");
    }
    return G_SOURCE_REMOVE;
  }, this);
}

void AgentView::stopLoading() {
  clearLoadTimer();
  webkit_web_view_stop_loading(webView_);
}

void AgentView::page(const std::string& title, const std::string& bodyHTML) {
  presentPage(window ? window() : nullptr, webView_, title, statusPage(title, bodyHTML));
}

void AgentView::showOffline(const std::string& error) {
  clearLoadTimer();
  presentPage(window ? window() : nullptr, webView_, "Agent not reachable", offlinePage(currentAgent().url, error));
}

void AgentView::showLocalAgentState(const LocalAgent::State& state) {
  if (auto p = localAgentPage(state)) page(p->title, p->body);
}

}  // namespace keltomac
