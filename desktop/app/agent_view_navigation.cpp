// The agent view's answers to its web view: navigation and responses, new windows, the
// microphone, page dialogs and file pickers, downloads, failed loads and certificate trust.
// The rules are desktop/core's; this file maps WebKitGTK's signals onto them.
#include <chrono>

#include "desktop/app/agent_view.hpp"
#include "desktop/app/browser_tab.hpp"
#include "desktop/app/presenter.hpp"
#include "desktop/core/agent_session.hpp"
#include "desktop/core/app_log.hpp"
#include "desktop/core/download_files.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {

namespace {

// Wait before a reload, used after a retryable failure and after the user trusts a certificate.
// The load runs from a timer, so the signal or dialog callback that asked for it has returned by
// then.
constexpr guint kReloadDelayMs = 500;

// The address a navigation or new-window decision is about. A missing action, request or address
// and an empty address all become nullopt, so the rules see one form of "no address". The view
// points into the request's own string: use it only while the decision is alive, and copy it to
// keep it longer.
std::optional<std::string_view> requestURI(WebKitNavigationPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(decision);
  WebKitURIRequest* request = action != nullptr ? webkit_navigation_action_get_request(action) : nullptr;
  const char* uri = request != nullptr ? webkit_uri_request_get_uri(request) : nullptr;
  if (uri == nullptr || *uri == '\0') return std::nullopt;
  return std::string_view(uri);
}

// Keeps null apart from empty text: null becomes nullopt, while "" stays an empty string.
std::optional<std::string> optionalText(const char* s) {
  if (s == nullptr) return std::nullopt;
  return std::string(s);
}

// Certificates this process already let the engine accept, by host and fingerprint: one that
// fails again is not allowed a second time, so a refusing engine cannot loop the reload.
std::set<std::pair<std::string, std::string>>& allowedCertificates() {
  // Allocated once and not freed, so no static destructor runs at exit while something could still
  // use it. All agent views share it, as they share the network session that holds the allowed
  // certificates.
  static auto* allowed = new std::set<std::pair<std::string, std::string>>();  // for the process's life
  return *allowed;
}

}  // namespace

// One-shot timer that may outlive the view. It holds a share of alive_ and not the view itself;
// the inner pointer is read only when the timer fires, and null there means the view is gone and
// fn is dropped. GLib calls the last function when the source is removed, which frees the Later
// whether or not fn ran.
void AgentView::later(guint ms, std::function<void(AgentView&)> fn) {
  struct Later {
    std::shared_ptr<AgentView*> view;
    std::function<void(AgentView&)> fn;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        auto* l = static_cast<Later*>(data);
        if (AgentView* v = *l->view) l->fn(*v);
        return G_SOURCE_REMOVE;
      },
      new Later{alive_, std::move(fn)}, [](gpointer data) { delete static_cast<Later*>(data); });
}

// Ties the web view's signals to the static handlers, with this view as their user data. Handlers
// that return TRUE stop the engine's default answer, so each such path must itself settle the
// request, now or in a later callback.
void AgentView::connectDelegate() {
  g_signal_connect(webView_, "load-failed-with-tls-errors", G_CALLBACK(onTLSErrors), this);
  g_signal_connect(webView_, "load-failed", G_CALLBACK(onLoadFailed), this);
  g_signal_connect(webView_, "load-changed", G_CALLBACK(onLoadChanged), this);
  g_signal_connect(webView_, "decide-policy", G_CALLBACK(onDecidePolicy), this);
  // New windows are never made: decide-policy sends the address to the pane or drops it.
  g_signal_connect(webView_, "create", G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* {
                     return nullptr;
                   }),
                   nullptr);
  g_signal_connect(webView_, "permission-request", G_CALLBACK(onPermission), this);
  g_signal_connect(webView_, "script-dialog", G_CALLBACK(onScriptDialog), this);
  g_signal_connect(webView_, "run-file-chooser", G_CALLBACK(onFileChooser), this);
  // Downloads are announced by the session, which all agent views share, so this runs for other
  // views' downloads as well. Comparing the web view lets just one view take each download;
  // without it, several would ask where to save the same file.
  g_signal_connect(agentNetworkSession(), "download-started",
                   G_CALLBACK(+[](WebKitNetworkSession*, WebKitDownload* download, gpointer self) {
                     auto* v = static_cast<AgentView*>(self);
                     if (webkit_download_get_web_view(download) == v->webView_) v->downloadStarted(download);
                   }),
                   this);
}

// ---- navigation ----

gboolean AgentView::onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer self) {
  auto* v = static_cast<AgentView*>(self);
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      // The rule gets the agent's address as it is at this moment, so an edited entry counts from
      // the next navigation on. Its two results are independent: toPane sends an address to the
      // browser pane, and allow decides whether this view goes there too. Without an
      // openInBrowserPane callback the address is dropped, but allow still applies.
      auto out = navigationPolicy(navigationType(webkit_navigation_action_get_navigation_type(action)),
                                  requestURI(nav), v->currentAgent().url);
      if (out.toPane && v->openInBrowserPane) v->openInBrowserPane(*out.toPane);
      if (out.allow) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
      auto target = newWindowTarget(requestURI(WEBKIT_NAVIGATION_POLICY_DECISION(decision)));
      if (target && v->openInBrowserPane) v->openInBrowserPane(*target);
      // Ignored whether or not the address went to the pane, so the page gets no window of its
      // own.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* rd = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      auto disposition = responseDisposition(rd);
      // The rule weighs what the server asked for against whether the engine can show the type.
      // Choosing download here makes the session announce it, which leads to downloadStarted.
      if (responseIsDownload(disposition, webkit_response_policy_decision_is_mime_type_supported(rd))) {
        webkit_policy_decision_download(decision);
      } else {
        webkit_policy_decision_use(decision);
      }
      return TRUE;
    }
  }
  return FALSE;
}

// Acts only on the end of a load; the started, redirected and committed events are passed over.
void AgentView::onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer self) {
  auto* v = static_cast<AgentView*>(self);
  if (event != WEBKIT_LOAD_FINISHED) return;
  // The four letters match both http and https, so presentLoad hears of web addresses only and not
  // of other schemes or a view without an address.
  if (const char* uri = webkit_web_view_get_uri(view); uri != nullptr && std::strncmp(uri, "http", 4) == 0) {
    presentLoad(v->hostWindow(), uri);
  }
  v->clearLoadTimer();
  // A new page has no highlights yet; an open search paints it again.
  if (v->findBar_->isOpen() && !v->findBar_->text().empty()) v->findBar_->run(0);
  v->appearanceBridge_->refresh();
}

// ---- the microphone, dialogs and file pickers ----

gboolean AgentView::onPermission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer self) {
  // FALSE leaves the request to the engine's default handler.
  if (!WEBKIT_IS_USER_MEDIA_PERMISSION_REQUEST(request)) return FALSE;  // the engine denies the rest
  auto* media = WEBKIT_USER_MEDIA_PERMISSION_REQUEST(request);
  const char* page = webkit_web_view_get_uri(view);
  // A page without an address is passed as empty text. Audio and video are passed separately
  // because one request can ask for both, and the single answer then covers both.
  bool grant = grantsMedia(page != nullptr ? page : "", webkit_user_media_permission_is_for_audio_device(media),
                           webkit_user_media_permission_is_for_video_device(media),
                           static_cast<AgentView*>(self)->currentAgent().url);
  if (grant) {
    webkit_permission_request_allow(request);
  } else {
    webkit_permission_request_deny(request);
  }
  return TRUE;
}

// Answers the page's dialogs with the app's own. The question is asynchronous while the handler
// must return at once, so alert and confirm take a reference to the dialog; the page's script
// stays paused until the close call in the callback.
gboolean AgentView::onScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
  auto* v = static_cast<AgentView*>(self);
  std::string message = webkit_script_dialog_get_message(dialog);
  switch (webkit_script_dialog_get_dialog_type(dialog)) {
    case WEBKIT_SCRIPT_DIALOG_ALERT:
      webkit_script_dialog_ref(dialog);
      presentQuestion(v->hostWindow(), message, "", {{"OK", GTK_RESPONSE_OK}}, GTK_RESPONSE_OK, GTK_RESPONSE_OK,
                      [dialog](int) {
                        webkit_script_dialog_close(dialog);
                        webkit_script_dialog_unref(dialog);
                      });
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_CONFIRM:
      webkit_script_dialog_ref(dialog);
      presentQuestion(v->hostWindow(), message, "", {{"Cancel", GTK_RESPONSE_CANCEL}, {"OK", GTK_RESPONSE_OK}},
                      GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL, [dialog](int response) {
                        // The answer must be set before the close, which hands it to the page. Any
                        // response other than OK, such as dismissing the question, counts as not
                        // confirmed.
                        webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
                        webkit_script_dialog_close(dialog);
                        webkit_script_dialog_unref(dialog);
                      });
      return TRUE;
    case WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM:
      // The page may always be left.
      webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
      return TRUE;
    // Text prompts are left to the engine's own dialog.
    case WEBKIT_SCRIPT_DIALOG_PROMPT: return FALSE;
  }
  return FALSE;
}

gboolean AgentView::onFileChooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer self) {
  auto* v = static_cast<AgentView*>(self);
  // Keeps the request alive until the chooser answers; the callback releases it on both paths. The
  // callback uses only the request and not the view, so it does not matter to it whether the view
  // still exists.
  g_object_ref(request);
  bool multiple = webkit_file_chooser_request_get_select_multiple(request);
  presentOpenChooser(v->hostWindow(), multiple ? "Choose Files" : "Choose a File", multiple,
                     [request](std::vector<std::string> paths) {
                       // No paths means the user chose nothing. The request must still be
                       // cancelled, or the page's file input would go on waiting.
                       if (paths.empty()) {
                         webkit_file_chooser_request_cancel(request);
                       } else {
                         std::vector<const char*> list;
                         for (const auto& p : paths) list.push_back(p.c_str());
                         // The engine expects a null-terminated array. The pointers borrow from
                         // paths, which lives until this callback ends, after the call.
                         list.push_back(nullptr);
                         webkit_file_chooser_request_select_files(request, list.data());
                       }
                       g_object_unref(request);
                     });
  return TRUE;
}

// ---- downloads ----

void AgentView::downloadStarted(WebKitDownload* download) {
  tracked_.insert(WEBKIT_DOWNLOAD(g_object_ref(download)));
  g_signal_connect(download, "decide-destination",
                   G_CALLBACK(+[](WebKitDownload* d, char* suggested, gpointer self) -> gboolean {
                     return static_cast<AgentView*>(self)->decideDestination(d, suggested) ? TRUE : FALSE;
                   }),
                   this);
  g_signal_connect(download, "finished", G_CALLBACK(+[](WebKitDownload* d, gpointer self) {
                     static_cast<AgentView*>(self)->downloadFinished(d);
                   }),
                   this);
  g_signal_connect(download, "failed", G_CALLBACK(+[](WebKitDownload* d, GError* error, gpointer self) {
                     static_cast<AgentView*>(self)->downloadFailed(d, error);
                   }),
                   this);
}

// Returning true tells the engine that the destination is settled or will come later; the download
// waits meanwhile. Returning false passes the question on to the next handler.
bool AgentView::decideDestination(WebKitDownload* download, const char* suggested) {
  // A file drag's download finds its own place.
  if (FileDragBridge::isDragDownload(download)) return false;
  // An error page is not the file the user asked for.
  WebKitURIResponse* response = webkit_download_get_response(download);
  guint status = response != nullptr ? webkit_uri_response_get_status_code(response) : 0;
  if (status >= 400) {
    // The cancel arrives in downloadFailed as cancelled by the user, which shows nothing there, so
    // the user sees just this one message. A response without an HTTP status gives 0 and goes on
    // to the save dialog.
    webkit_download_cancel(download);
    downloadError("The server answered with HTTP status " + std::to_string(status) + ".");
    return true;
  }
  // This reference belongs to the save dialog and is separate from the one in tracked_, which may
  // be given back while the dialog is still open.
  g_object_ref(download);
  std::shared_ptr<AgentView*> alive = alive_;
  presentSaveChooser(hostWindow(), "Save the download", saveName(suggested != nullptr ? suggested : ""),
                     [alive, download](std::optional<std::string> path) {
                       // The view may have gone while the dialog was open. The download is then
                       // cancelled, as it is when the user picks no path, so that it does not wait
                       // without end.
                       AgentView* v = *alive;
                       if (v == nullptr || !path) {
                         webkit_download_cancel(download);
                       } else if (auto dir = makePrivateFolder(kDownloadFolderPrefix); !dir) {
                         webkit_download_cancel(download);
                         v->downloadError(dir.error().text());
                       } else {
                         SavedDownload saved{*dir, *dir + "/download", *path};
                         // Recorded before the engine learns its destination, so that the finished
                         // and failed handlers can find the folder. The engine writes to a fixed
                         // name in the new private folder; the chosen path is touched only by
                         // moveIntoPlace at the end.
                         v->downloads[download] = saved;
                         webkit_download_set_destination(download, saved.temporary.c_str());
                       }
                       g_object_unref(download);
                     });
  return true;
}

// Ends the tracking of a download. The erase result guards the rest: a second call, or one for a
// download this view does not track, returns before it could release a reference twice. The
// release comes last because it may free the download.
void AgentView::forgetDownload(WebKitDownload* download) {
  if (tracked_.erase(download) == 0) return;
  g_signal_handlers_disconnect_by_data(download, this);
  g_object_unref(download);
}

void AgentView::downloadFinished(WebKitDownload* download) {
  if (FileDragBridge::isDragDownload(download)) return forgetDownload(download);
  auto it = downloads.find(download);
  // No entry means that no destination was set or that downloadFailed already cleaned up; then
  // only the tracking ends.
  if (it != downloads.end()) {
    // Copied before the erase, which would leave the iterator's entry dangling. The folder is
    // removed after the move, and also when the move fails, so a partial or unmoved file does not
    // stay behind.
    SavedDownload saved = it->second;
    downloads.erase(it);
    if (auto st = moveIntoPlace(saved.temporary, saved.destination); !st) downloadError(st.error().text());
    removeFolder(saved.directory);
  }
  forgetDownload(download);
}

void AgentView::downloadFailed(WebKitDownload* download, GError* error) {
  // A drag's failure is not reported here, and its tracking ends in downloadFinished.
  if (FileDragBridge::isDragDownload(download)) return;
  if (auto it = downloads.find(download); it != downloads.end()) {
    removeFolder(it->second.directory);
    downloads.erase(it);
  }
  // A cancel was the user's choice or has been explained already, so only other errors are shown.
  if (!g_error_matches(error, WEBKIT_DOWNLOAD_ERROR, WEBKIT_DOWNLOAD_ERROR_CANCELLED_BY_USER)) {
    downloadError(error != nullptr ? error->message : "The download failed.");
  }
  // The engine still sends finished; it then finds nothing to move.
}

void AgentView::downloadError(const std::string& description) {
  presentAlert(hostWindow(), "Could not save the download", description);
}

// ---- failures and trust ----

gboolean AgentView::onLoadFailed(WebKitWebView*, WebKitLoadEvent, char* uri, GError* error, gpointer self) {
  static_cast<AgentView*>(self)->handleFailure(loadError(g_quark_to_string(error->domain), error->code),
                                               optionalText(uri), error->message);
  // TRUE keeps the engine from putting its own error page over what handleFailure shows.
  return TRUE;
}

gboolean AgentView::onTLSErrors(WebKitWebView*, char* uri, GTlsCertificate* cert, GTlsCertificateFlags flags,
                                gpointer self) {
  static_cast<AgentView*>(self)->tlsFailed(uri, cert, flags);
  // TRUE ends the matter here; otherwise the engine would send load-failed for the same load and
  // the failure would be handled twice.
  return TRUE;
}

// Gives the app's own trust a say after the engine refused a certificate. If it is trusted, an
// exception is set in the session and the same address is loaded again; if not, the failure goes
// to handleFailure, which may ask the user. After an approval the reload comes back through here
// and takes the first path.
void AgentView::tlsFailed(const char* uri, GTlsCertificate* cert, GTlsCertificateFlags flags) {
  auto parts = parseURL(uri != nullptr ? uri : "");
  auto chain = certificateChainDER(cert);
  // The engine reports only certificates that failed its own checks: the system does not trust it.
  if (parts && !parts->host.empty() && !chain.empty() &&
      isTrusted(AgentTrust::shared().evaluate(parts->host, parts->effectivePort(), chain, false))) {
    auto key = std::make_pair(parts->host, fingerprint(chain.front()));
    // insert reports true only for a new pair. The first refusal of a certificate allows it and
    // reloads; if the same one is refused again, the pair is already there and the offline or
    // prompt path takes over. A renewed certificate has another fingerprint and so gets its own
    // single try.
    if (allowedCertificates().insert(key).second) {
      webkit_network_session_allow_tls_certificate_for_host(agentNetworkSession(), cert, parts->host.c_str());
      load(uri);
      return;
    }
  }
  handleFailure(certificateError(flags), optionalText(uri), "The certificate of the agent is not trusted.");
}

void AgentView::handleFailure(LoadError error, std::optional<std::string> failingURL, const std::string& description) {
  auto at = failureAddress(failingURL, currentAgent().url);
  std::optional<Presented> pending;
  // Taken only for trust-related errors, so another kind of failure leaves a waiting certificate
  // in place for the prompt that may follow.
  if (isTrustRelated(error)) pending = AgentTrust::shared().takePending(at.host, at.port);
  bool pinned = Settings::pinnedFingerprint(at.host, at.port).has_value();
  switch (failureStep(error, pending.has_value(), pinned, retriesAfterTrust)) {
    // Reads pending without a test: failureStep may answer kAskToTrust only when it was told that
    // one is there.
    case FailureStep::kAskToTrust: askToTrust(*pending); return;
    case FailureStep::kNothing: return;
    case FailureStep::kRetry:
      // Counted before the reload is scheduled, since failureStep gets this number at the next
      // failure. An approval in askToTrust sets it back to 0. The reload goes to the agent's own
      // address, read when the timer fires, and not to the address that failed.
      ++retriesAfterTrust;
      later(kReloadDelayMs, [](AgentView& v) { v.load(v.currentAgent().url); });
      return;
    case FailureStep::kOffline: showOffline(description); return;
  }
}

void AgentView::askToTrust(const Presented& p) {
  // A second failure while the question is open asks nothing new.
  if (prompting_) return;
  prompting_ = true;
  // A stored fingerprint for this host and port means the certificate differs from one accepted
  // earlier, and the prompt is worded from that. It must be read before the approval.
  bool changed = Settings::pinnedFingerprint(p.host, p.port).has_value();
  page(std::string(kWaitingTitle), waitingForDecisionBody(p.host));
  logLine("[trust] prompt shown for " + p.host);
  auto prompt = trustPrompt(p, changed);
  // The steady clock is not moved by changes to the system time, so the logged duration is real.
  auto shown = std::chrono::steady_clock::now();
  std::shared_ptr<AgentView*> alive = alive_;
  presentQuestion(hostWindow(), prompt.message, prompt.info,
                  {{"Cancel", kCancelResponse}, {prompt.trustButton, kTrustResponse}}, kTrustResponse, kCancelResponse,
                  [alive, p, shown](int response) {
                    std::chrono::duration<double> open = std::chrono::steady_clock::now() - shown;
                    logLine(promptAnsweredLine(response, open.count()));
                    AgentView* v = *alive;
                    // Comes before the test for the view, so the user's decision counts even if
                    // the window closed meanwhile. It also has to come before onTrusted, whose
                    // connections need the new trust.
                    if (response == kTrustResponse) AgentTrust::shared().approve(p);
                    if (v == nullptr) return;
                    v->prompting_ = false;
                    if (response != kTrustResponse) {
                      v->page(std::string(kNotConnectedTitle), notConnectedBody(p.host));
                      return;
                    }
                    if (v->onTrusted) v->onTrusted();
                    v->retriesAfterTrust = 0;
                    v->later(kReloadDelayMs, [](AgentView& view) { view.load(view.currentAgent().url); });
                  });
}

}  // namespace keltomac
