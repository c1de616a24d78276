// WebKitGTK's signals of one tab onto its core. The engine has no navigation handles and gives
// decisions no main-frame flag, so the core counts main-frame load starts instead.
#include "desktop/app/browser_tab.hpp"

#include <jsc/jsc.h>

#include <set>

#include "desktop/app/presenter.hpp"
#include "desktop/core/agent_session.hpp"
#include "desktop/core/app_log.hpp"
#include "desktop/core/places.hpp"

namespace keltomac {
namespace {

// A clock whose delayed calls run once on the GLib main loop. Even a delay of 0 returns to the
// caller first.
class GLibClock : public TabClock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  void after(double seconds, std::function<void()> fn) override {
    // Seconds become whole milliseconds, cut off and never negative: 1.5 gives 1500, -2 gives 0.
    // The function lives on the heap and is deleted by the destroy notify, after the source has
    // run or been removed.
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(std::max(0.0, seconds) * 1000),
        [](gpointer data) -> gboolean {
          (*static_cast<std::function<void()>*>(data))();
          return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(fn)), [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  }
};

// The tabs by web view, for the session-wide download signal.
std::map<WebKitWebView*, std::weak_ptr<BrowserTab>>& tabsByView() {
  // The links are weak, so the map does not keep a tab alive. BrowserTab::create adds the entry
  // and the destructor erases it, so a view address reused later cannot lead to an old tab.
  static auto* m = new std::map<WebKitWebView*, std::weak_ptr<BrowserTab>>();  // lives as long as the process
  return *m;
}

// One download of a tab, from its start to its end.
class TabDownload : public DownloadPort {
 public:
  // Takes its own reference, so the byte counts and cancel() keep working for as long as the port
  // exists, whatever WebKit does with its reference.
  explicit TabDownload(WebKitDownload* d) : download(WEBKIT_DOWNLOAD(g_object_ref(d))) {}
  ~TabDownload() override { g_object_unref(download); }
  void cancel() override { webkit_download_cancel(download); }
  uint64_t receivedBytes() const override { return webkit_download_get_received_data_length(download); }
  // 0 stands for an unknown size: before a response has arrived, or when the server sent no
  // length.
  uint64_t totalBytes() const override {
    WebKitURIResponse* r = webkit_download_get_response(download);
    return r != nullptr ? webkit_uri_response_get_content_length(r) : 0;
  }
  std::string sourceURL() const override {
    WebKitURIRequest* r = webkit_download_get_request(download);
    const char* u = r != nullptr ? webkit_uri_request_get_uri(r) : nullptr;
    return u != nullptr ? u : "";
  }
  WebKitDownload* download;
  bool ended = false;  // the engine sends finished after failed as well
};

// Empty when the decision carries no action, request or address; callers must not take that for an
// empty address.
std::optional<std::string> uriOf(WebKitNavigationPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri == nullptr) return std::nullopt;
  return std::string(uri);
}

}  // namespace

// The switch has no default, so a compiler that checks enum switches can point out a new WebKit
// value; at run time such a value becomes kOther.
NavigationType navigationType(WebKitNavigationType t) {
  switch (t) {
    case WEBKIT_NAVIGATION_TYPE_LINK_CLICKED: return NavigationType::kLinkClicked;
    case WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED: return NavigationType::kFormSubmitted;
    case WEBKIT_NAVIGATION_TYPE_BACK_FORWARD: return NavigationType::kBackForward;
    case WEBKIT_NAVIGATION_TYPE_RELOAD: return NavigationType::kReload;
    case WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED: return NavigationType::kFormResubmitted;
    case WEBKIT_NAVIGATION_TYPE_OTHER: return NavigationType::kOther;
  }
  return NavigationType::kOther;
}

// Runs the script asynchronously and calls done once, with an error, a value or neither. An empty
// world selects the page's own script world; a name selects an isolated one that shares the DOM
// but not the page's variables.
void evaluateScript(WebKitWebView* view, const std::string& script, std::string_view world,
                    std::function<void(ScriptResult)> done) {
  // A string_view need not end in a null byte, which the C call requires, hence the copy.
  std::string worldName(world);
  webkit_web_view_evaluate_javascript(
      view, script.c_str(), static_cast<gssize>(script.size()), world.empty() ? nullptr : worldName.c_str(), nullptr,
      nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        // Takes back the function allocated for this call, so both the early return and the normal
        // end delete it.
        std::unique_ptr<std::function<void(ScriptResult)>> done(static_cast<std::function<void(ScriptResult)>*>(data));
        GError* err = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &err);
        ScriptResult r;
        if (value == nullptr) {
          r.error = err != nullptr ? err->message : "the script failed";
          g_clear_error(&err);
          (*done)(std::move(r));
          return;
        }
        // Strings are handled before the JSON path, which would also work but lose the mark that
        // the result was text: isText separates the string "5" from the number 5.
        if (jsc_value_is_string(value)) {
          gchar* s = jsc_value_to_string(value);
          r.value = std::string(s);
          r.isText = true;
          // For undefined and null nothing is set: the result has neither a value nor an error, so
          // a script that returns nothing still counts as having run.
          g_free(s);
        } else if (!jsc_value_is_undefined(value) && !jsc_value_is_null(value)) {
          gchar* json = jsc_value_to_json(value, 0);
          // Parses without exceptions. A value with no usable JSON form, such as a function, comes
          // out as discarded and is described by its string form instead.
          auto parsed = nlohmann::json::parse(json != nullptr ? json : "", nullptr, false);
          g_free(json);
          if (!parsed.is_discarded()) {
            r.value = std::move(parsed);
          } else {
            gchar* s = jsc_value_to_string(value);
            r.description = s != nullptr ? s : "";
            g_free(s);
          }
        }
        g_object_unref(value);
        (*done)(std::move(r));
      },
      new std::function<void(ScriptResult)>(std::move(done)));
}

// Empty both for a response without HTTP headers, such as one from a local file, and for one that
// lacks this header.
std::optional<std::string> responseDisposition(WebKitResponsePolicyDecision* decision) {
  WebKitURIResponse* response = webkit_response_policy_decision_get_response(decision);
  SoupMessageHeaders* headers = response != nullptr ? webkit_uri_response_get_http_headers(response) : nullptr;
  const char* cd = headers != nullptr ? soup_message_headers_get_one(headers, "Content-Disposition") : nullptr;
  if (cd == nullptr) return std::nullopt;
  return std::string(cd);
}

TabClock& mainLoopClock() {
  static auto* c = new GLibClock();  // lives as long as the process
  return *c;
}

// One session for all tabs, created at the first call, so they share cookies, cache and
// certificate exceptions. It is never released.
WebKitNetworkSession* browserNetworkSession() {
  static WebKitNetworkSession* session = [] {
    std::string data = browserDataDir();
    WebKitNetworkSession* s = webkit_network_session_new(data.c_str(), (data + "/cache").c_str());
    webkit_cookie_manager_set_persistent_storage(webkit_network_session_get_cookie_manager(s),
                                                 (data + "/cookies.sqlite").c_str(),
                                                 WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
    // Every certificate the system does not trust comes to the tab's gate.
    webkit_network_session_set_tls_errors_policy(s, WEBKIT_TLS_ERRORS_POLICY_FAIL);
    // WebKit announces downloads on the session and not on the view, so the view is looked up to
    // find the tab. A download from a view that isn't listed, or from none, is left to WebKit.
    g_signal_connect(s, "download-started", G_CALLBACK(+[](WebKitNetworkSession*, WebKitDownload* d, gpointer) {
                       WebKitWebView* view = webkit_download_get_web_view(d);
                       auto it = tabsByView().find(view);
                       if (it == tabsByView().end()) return;
                       if (auto tab = it->second.lock()) tab->downloadStarted(d);
                     }),
                     nullptr);
    return s;
  }();
  return session;
}

// Construction takes two steps because weak_from_this(), which the signal handlers use, works only
// once a shared_ptr owns the tab. The constructor therefore connects nothing, and the tab is
// listed before any signal can arrive.
std::shared_ptr<BrowserTab> BrowserTab::create(std::string id, BrowserCertificateStore& certificates,
                                               std::string downloadFolder) {
  std::shared_ptr<BrowserTab> tab(new BrowserTab(std::move(id), certificates, std::move(downloadFolder)));
  tabsByView()[tab->view_] = tab;
  tab->connect();
  return tab;
}

BrowserTab::BrowserTab(std::string id, BrowserCertificateStore& certificates, std::string downloadFolder) {
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_user_agent(settings, tabUserAgent().c_str());
  webkit_settings_set_enable_developer_extras(settings, TRUE);
  webkit_settings_set_enable_tabs_to_links(settings, TRUE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, TRUE);
  // The network session can be set only while the view is being constructed, so it is passed as a
  // property here.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "network-session", browserNetworkSession(), "settings",
                                       settings, nullptr));
  // The view has taken its own reference to the settings.
  g_object_unref(settings);
  // The tab owns a real reference to the view, so removing the widget from the pane's stack does
  // not destroy it under the tab.
  g_object_ref_sink(view_);
  gtk_widget_set_hexpand(GTK_WIDGET(view_), TRUE);
  gtk_widget_set_vexpand(GTK_WIDGET(view_), TRUE);
  // Made after the view, because the state drives this tab through the reference it gets here, and
  // those calls go straight to view_.
  state_ = TabState::make(std::move(id), *this, mainLoopClock(), certificates, std::move(downloadFolder));
  state_->log = [](const std::string& line) { logLine(line); };
}

BrowserTab::~BrowserTab() {
  tabsByView().erase(view_);
  // Others may still hold the view after this, for instance a container, so its handlers must not
  // be left with a pointer to a destroyed tab.
  g_signal_handlers_disconnect_by_data(view_, this);
  if (lastCertificate_ != nullptr) g_object_unref(lastCertificate_);
  g_object_unref(view_);
}

void BrowserTab::connect() {
  g_signal_connect(view_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  g_signal_connect(view_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(view_, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(view_, "load-failed-with-tls-errors", G_CALLBACK(onTLSErrors), this);
  g_signal_connect(view_, "script-dialog", G_CALLBACK(onScriptDialog), this);
  // Pages open no windows: decide-policy loads a new window's address in this view.
  g_signal_connect(view_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  // The tab never asks for passwords.
  g_signal_connect(view_, "authenticate", G_CALLBACK(+[](WebKitWebView*, WebKitAuthenticationRequest* r, gpointer) {
                     // Returning TRUE after the cancel keeps WebKit from showing its own password
                     // dialog.
                     webkit_authentication_request_cancel(r);
                     return TRUE;
                   }),
                   nullptr);

  // The user's own presses and keys, seen before the page gets them.
  GtkGesture* click = gtk_gesture_click_new();
  // Button 0 means any mouse button; the default would report the primary one alone.
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(click), 0);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(click), GTK_PHASE_CAPTURE);
  g_signal_connect(click, "pressed", G_CALLBACK(+[](GtkGestureClick*, int, double, double, gpointer self) {
                     static_cast<BrowserTab*>(self)->lastUserClick = std::chrono::system_clock::now();
                   }),
                   this);
  gtk_widget_add_controller(GTK_WIDGET(view_), GTK_EVENT_CONTROLLER(click));
  GtkEventController* keys = gtk_event_controller_key_new();
  gtk_event_controller_set_propagation_phase(keys, GTK_PHASE_CAPTURE);
  g_signal_connect(keys, "key-pressed", G_CALLBACK(+[](GtkEventControllerKey*, guint, guint, GdkModifierType,
                                                       gpointer self) -> gboolean {
                     // Records the time and returns FALSE, so the key still travels on to the
                     // page.
                     static_cast<BrowserTab*>(self)->lastUserKey = std::chrono::system_clock::now();
                     return FALSE;
                   }),
                   this);
  gtk_widget_add_controller(GTK_WIDGET(view_), keys);
  // The later of the last press and the last key, so the state can compare a moment with the
  // user's latest input of either kind.
  state_->lastUserInput = [this] { return std::max(lastUserClick, lastUserKey); };
}

void BrowserTab::load(const std::string& url) { webkit_web_view_load_uri(view_, url.c_str()); }
void BrowserTab::reload() { webkit_web_view_reload(view_); }
void BrowserTab::stop() { webkit_web_view_stop_loading(view_); }

std::string BrowserTab::uri() const {
  // WebKit returns null before anything has been loaded; it becomes an empty string here.
  const char* u = webkit_web_view_get_uri(view_);
  return u != nullptr ? u : "";
}

std::string BrowserTab::title() const {
  const char* t = webkit_web_view_get_title(view_);
  return t != nullptr ? t : "";
}

// Adds an exception for this one certificate on this host, kept in the session and so valid for
// all tabs. It uses the certificate of the latest TLS failure and does nothing when there has been
// none. The page is not loaded again here.
void BrowserTab::allowLastCertificate(const std::string& host) {
  if (lastCertificate_ == nullptr) return;
  webkit_network_session_allow_tls_certificate_for_host(browserNetworkSession(), lastCertificate_, host.c_str());
}

void BrowserTab::close() {
  if (closed_) return;
  // Set before the state closes, so a call that comes back here from within returns at once.
  closed_ = true;
  state_->close();
}

// Returning TRUE tells WebKit that the tab decides, either here or later. Any type not handled
// below falls through to FALSE and gets WebKit's default.
gboolean BrowserTab::onDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer self) {
  auto* tab = static_cast<BrowserTab*>(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      // WebKit releases its reference once the handler returns, while the answer may come later.
      // The callback gives this reference back, so it must run exactly once: never running leaves
      // the navigation waiting, and a second run would use a released decision.
      g_object_ref(decision);
      std::weak_ptr<BrowserTab> weak = tab->weak_from_this();
      // The gate may answer later; the decision is held until then.
      tab->state_->navigationAction(navigationType(webkit_navigation_action_get_navigation_type(action)), uriOf(nav),
                                    [decision](Policy p) {
                                      if (p == Policy::kUse) {
                                        webkit_policy_decision_use(decision);
                                      } else if (p == Policy::kDownload) {
                                        webkit_policy_decision_download(decision);
                                      } else {
                                        webkit_policy_decision_ignore(decision);
                                      }
                                      g_object_unref(decision);
                                    });
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      // A new window's page replaces this one; the scheme rule applies to the load as to any.
      auto uri = uriOf(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      // The new window is refused first, then its address is loaded in this view. That load comes
      // back to this handler as a navigation action and passes the gate there; a request without
      // an address is dropped.
      webkit_policy_decision_ignore(decision);
      if (uri && tabMayOpen(*uri)) webkit_web_view_load_uri(view, uri->c_str());
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      auto disposition = responseDisposition(rd);
      bool canShow = webkit_response_policy_decision_is_mime_type_supported(rd);
      Policy p = Policy::kUse;
      // The page's own document is decided by the tab's state. Content of a frame is judged by the
      // attachment rule alone, so a download that starts in a frame leaves the page as it is.
      if (webkit_response_policy_decision_is_main_frame_main_resource(rd)) {
        p = tab->state_->responseDecision(disposition, canShow);
      } else if (BrowserDownloads::isAttachment(disposition, canShow)) {
        p = Policy::kDownload;
      }
      if (p == Policy::kDownload) {
        webkit_policy_decision_download(decision);
      } else {
        webkit_policy_decision_use(decision);
      }
      return TRUE;
    }
  }
  return FALSE;
}

void BrowserTab::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* tab = static_cast<BrowserTab*>(self);
  switch (event) {
    case WEBKIT_LOAD_STARTED:
      tab->state_->loadStarted();
      break;
    case WEBKIT_LOAD_COMMITTED:
      tab->state_->loadCommitted();
      break;
    case WEBKIT_LOAD_FINISHED: {
      if (const char* uri = webkit_web_view_get_uri(view); uri != nullptr && tab->window) {
        presentPaneLine(tab->window(), {{"t", "tabload"}, {"tab", tab->id()}, {"text", uri}});
      }
      tab->state_->loadFinished();
      break;
    }
    // A redirect belongs to a load whose start was already reported, so it is not passed on as
    // another one.
    case WEBKIT_LOAD_REDIRECTED:
      break;
  }
}

gboolean BrowserTab::onLoadFailed(WebKitWebView*, WebKitLoadEvent, char*, GError*, gpointer self) {
  // The state is told first, then FALSE lets WebKit carry on with its default handling.
  static_cast<BrowserTab*>(self)->state_->loadFailed();
  return FALSE;  // the engine's error page tells the user
}

gboolean BrowserTab::onTLSErrors(WebKitWebView*, char* uri, GTlsCertificate* cert, GTlsCertificateFlags flags,
                                 gpointer self) {
  auto* tab = static_cast<BrowserTab*>(self);
  if (tab->lastCertificate_ != nullptr) g_object_unref(tab->lastCertificate_);
  // The signal only lends the certificate, so the tab takes a reference. It is stored before
  // tlsFailed, because the state may answer within that call and use allowLastCertificate, which
  // reads it. A missing certificate leaves null here and an empty chain below.
  tab->lastCertificate_ = cert != nullptr ? G_TLS_CERTIFICATE(g_object_ref(cert)) : nullptr;
  tab->state_->tlsFailed(uri != nullptr ? uri : "",
                         BrowserServerTrust{cert != nullptr ? certificateChainDER(cert) : std::vector<std::string>{},
                                            static_cast<unsigned>(flags)});
  // TRUE ends the handling here. With FALSE, WebKit would go on to emit load-failed and show its
  // error page while the question about the certificate is still open.
  return TRUE;
}

gboolean BrowserTab::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  auto* tab = static_cast<BrowserTab*>(self);
  WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
  if (type == WEBKIT_SCRIPT_DIALOG_PROMPT) return FALSE;  // the engine's own field
  std::string message = webkit_script_dialog_get_message(dialog);
  // An alert has no answer to set; a confirm and a leave-page dialog both take yes or no.
  bool confirms = type != WEBKIT_SCRIPT_DIALOG_ALERT;
  if (tab->state_->scriptDialog(message) == TabState::DialogRoute::kAnswerFalse) {
    // An agent is acting: nobody is asked. Leaving a page is allowed, so the agent's navigation
    // goes on; anything else is refused.
    if (confirms) webkit_script_dialog_confirm_set_confirmed(dialog, type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM);
    return TRUE;
  }
  // The reference keeps the dialog open after this handler returns, and the page's script waits
  // until webkit_script_dialog_close. Without it WebKit would close the dialog on return, before
  // the user could answer.
  webkit_script_dialog_ref(dialog);
  std::vector<DialogButton> buttons;
  // An alert gets one button, OK; the others get Cancel with response 0 before the accepting
  // button with response 1.
  if (confirms) buttons.push_back({"Cancel", 0});
  buttons.push_back({type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM ? "Leave" : "OK", 1});
  // A leave-page dialog shows a fixed question in place of the page's text. For the other kinds
  // the page's message is the title and its address is shown below, so the user can see who is
  // asking.
  std::string title = type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM ? "Leave this page?" : message;
  std::string info = type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM ? "" : "From " + tab->state_->url();
  presentQuestion(tab->window ? tab->window() : nullptr, title, info, buttons, 1, 0, [dialog, confirms](int response) {
    // Response 1 alone confirms; any other number counts as a refusal. The answer must be set
    // before the dialog closes, and the reference is given back last. The callback captures the
    // dialog and not the tab, so it can run after the tab has gone.
    if (confirms) webkit_script_dialog_confirm_set_confirmed(dialog, response == 1);
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
  });
  return TRUE;
}

// Connects the download's signals to this tab's records through weak links, then hands the port to
// the state. A handler that finds the tab or the port gone either cancels the download or does
// nothing.
void BrowserTab::downloadStarted(WebKitDownload* d) {
  auto port = std::make_shared<TabDownload>(d);
  std::weak_ptr<BrowserTab> weak = weak_from_this();
  struct Hooks {
    std::weak_ptr<BrowserTab> tab;
    std::weak_ptr<TabDownload> port;
  };
  // One object serves all four connections. The destroy notify of the decide-destination
  // connection is the one that deletes it; the other three only borrow it.
  auto* hooks = new Hooks{weak, port};
  // The port lives in the record while the download runs; the signals find it through weak links.
  g_signal_connect_data(
      d, "decide-destination", G_CALLBACK(+[](WebKitDownload* dl, char* suggested, gpointer data) -> gboolean {
        auto* h = static_cast<Hooks*>(data);
        auto tab = h->tab.lock();
        auto p = h->port.lock();
        if (!tab || !p) {
          // No record is left to follow this download, so it is cancelled before it has a
          // destination.
          webkit_download_cancel(dl);
          return TRUE;
        }
        std::optional<int> status;
        if (WebKitURIResponse* r = webkit_download_get_response(dl)) {
          // A status code of 0 means there was no HTTP answer; it is passed on as no status
          // instead of as a number.
          if (int code = static_cast<int>(webkit_uri_response_get_status_code(r)); code != 0) status = code;
        }
        // The server's own name, before the engine's clean-up: the tab's rule decides what is safe.
        std::string name = suggested != nullptr ? suggested : "";
        if (WebKitURIResponse* r = webkit_download_get_response(dl)) {
          if (SoupMessageHeaders* h = webkit_uri_response_get_http_headers(r)) {
            GHashTable* params = nullptr;
            if (soup_message_headers_get_content_disposition(h, nullptr, &params)) {
              // The header's filename wins over WebKit's suggestion, but an empty one does not:
              // with "a.txt" suggested and filename "b.txt" the name is "b.txt", with filename ""
              // it stays "a.txt". The text is copied before the table that owns it is destroyed.
              if (auto* f = static_cast<const char*>(g_hash_table_lookup(params, "filename")); f != nullptr && *f) name = f;
              g_hash_table_destroy(params);
            }
          }
        }
        auto path = tab->state_->downloads.decideDestination(p.get(), status, name);
        if (!path) {
          // Marked before the cancel, because cancelling makes WebKit send failed and finished;
          // with the mark set, both handlers return without reporting a second end.
          p->ended = true;
          webkit_download_cancel(dl);
          return TRUE;
        }
        // WebKit fails a download whose destination already exists unless overwriting is allowed.
        // The path comes from decideDestination, so that is where a clash of names has to be
        // settled.
        webkit_download_set_allow_overwrite(dl, TRUE);
        webkit_download_set_destination(dl, path->c_str());
        return TRUE;
      }),
      hooks, +[](gpointer data, GClosure*) { delete static_cast<Hooks*>(data); }, static_cast<GConnectFlags>(0));
  g_signal_connect(d, "received-data", G_CALLBACK(+[](WebKitDownload*, guint64, gpointer data) {
                     auto* h = static_cast<Hooks*>(data);
                     // Reports progress only; the numbers are read from the port when the display
                     // asks for them.
                     if (auto tab = h->tab.lock(); tab && tab->state_->downloads.onChange) {
                       tab->state_->downloads.onChange();
                     }
                   }),
                   hooks);
  g_signal_connect(d, "failed", G_CALLBACK(+[](WebKitDownload*, GError* error, gpointer data) {
                     auto* h = static_cast<Hooks*>(data);
                     auto tab = h->tab.lock();
                     auto p = h->port.lock();
                     if (!tab || !p || p->ended) return;
                     // Marks the end so that the finished signal that follows a failure does not
                     // turn the record into a success.
                     p->ended = true;
                     // A cancelled download also arrives here as an error; it is singled out so
                     // that the record can tell it from a real failure.
                     bool cancelled = g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER);
                     tab->state_->downloads.finishWithError(p.get(), cancelled ? "cancelled" : error->message, cancelled);
                   }),
                   hooks);
  g_signal_connect(d, "finished", G_CALLBACK(+[](WebKitDownload*, gpointer data) {
                     auto* h = static_cast<Hooks*>(data);
                     auto tab = h->tab.lock();
                     auto p = h->port.lock();
                     // Reached with ended still false only when no failure and no refusal came
                     // before, so this is the successful end.
                     if (!tab || !p || p->ended) return;
                     p->ended = true;
                     tab->state_->downloads.finished(p.get());
                   }),
                   hooks);
  // Comes last, once the handlers are in place. When this function returns its own reference to
  // the port goes, and from then on the port lives only as long as the state's record keeps it.
  state_->downloadStarted(port);
}

}  // namespace keltomac
