// One browser tab without its web view: page loads and their waiters, the navigation and
// response decisions, the user's own navigations, script dialogs, downloads and the site
// certificate gate. The web engine sits behind WebViewPort; timers behind TabClock. Main loop only.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/core/browser/browser_downloads.hpp"
#include "desktop/core/browser/user_activity.hpp"
#include "desktop/core/control_pane.hpp"
#include "desktop/core/site_certs/certificate_inspection.hpp"
#include "desktop/core/site_certs/certificate_prompts.hpp"
#include "desktop/core/site_certs/certificate_store.hpp"

namespace keltomac {

// What the tab asks of its web view.
class WebViewPort {
 public:
  virtual ~WebViewPort() = default;
  virtual void load(const std::string& url) = 0;
  virtual void reload() = 0;
  virtual void stop() = 0;
  virtual std::string uri() const = 0;  // "" before the first page
  virtual std::string title() const = 0;  // "" without one
  // Lets the engine accept the certificate it last refused for this host (every port, for the
  // rest of the run: the engine has no narrower exception).
  virtual void allowLastCertificate(const std::string& host) = 0;
};

class TabClock {
 public:
  virtual ~TabClock() = default;
  virtual SystemTime now() const = 0;
  virtual void after(double seconds, std::function<void()> fn) = 0;
};

enum class Policy { kUse, kIgnore, kDownload };

inline constexpr double kLoadLimitSeconds = 25;
inline constexpr std::string_view kNotLoadedInTime = "The page did not finish loading within 25 seconds.";
inline constexpr std::string_view kTabUserAgentPrefix =
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 "
    "Safari/605.1.15 KeltoMac/";
std::string tabUserAgent();

// Tabs open http, https and about:blank only (and blob: and about:srcdoc, which a page makes of
// itself): never local files or other schemes.
bool tabMayOpen(std::string_view url);
// navigate's completion: "://" or "about:blank" as it stands, else https:// in front.
std::string completeAddress(std::string_view text);

class TabState : public std::enable_shared_from_this<TabState> {
 public:
  using Inspector = std::function<void(BrowserServerTrust, BrowserTLSOrigin,
                                       std::function<void(BrowserCertificateInspection)>)>;

  static std::shared_ptr<TabState> make(std::string id, WebViewPort& view, TabClock& clock,
                                        BrowserCertificateStore& certificates, std::string downloadFolder);
  TabState(const TabState&) = delete;
  TabState& operator=(const TabState&) = delete;

  const std::string id;

  // Pane bookkeeping.
  std::optional<TabOwner> owner;
  SystemTime lastTouched;
  std::optional<std::pair<double, double>> cursorPoint;
  bool userOpened = true;
  int inFlight = 0;
  UserActivityLog userActivity;
  BrowserDownloads downloads;

  // How an approval request reaches the user; the pane queues it for its prompt.
  std::function<void(std::shared_ptr<BrowserCertificateRequest>)> presentCertificate;
  // The inspection of a refused certificate (by default at once, on the main loop).
  Inspector inspect;
  std::function<double()> referenceNow = referenceTimeNow;
  // The latest click or key the user gave the page.
  std::function<SystemTime()> lastUserInput = [] { return SystemTime{}; };
  // A line for the app log.
  std::function<void(const std::string&)> log;
  // In the pane of an agent that is not this computer's own: that agent may not reach this
  // computer's pages through the tab by any navigation (a script's, a click's, a redirect's);
  // only a host the user typed in the address field opens.
  bool guardsThisComputer = false;

  std::string url() const;
  std::string title() const { return view_.title(); }
  bool loading() const { return loading_; }
  const std::optional<nlohmann::json>& certificateBlock() const { return block_; }
  // Why the last load failed, when the tab knows more than "not loaded".
  const std::optional<std::string>& loadProblem() const { return loadProblem_; }

  void navigate(const std::string& text, double limitSeconds, std::function<void(bool)> done);
  void waitIdle(double limitSeconds, std::function<void()> done);
  void settle(double graceSeconds, double limitSeconds, std::function<void()> done);
  void userReload();
  void userNavigate(const std::string& text);
  void close();

  // The engine's events.
  void navigationAction(NavigationType type, const std::optional<std::string>& url,
                        std::function<void(Policy)> answer);
  Policy responseDecision(std::optional<std::string_view> contentDisposition, bool canShowMIME);
  void loadStarted();
  void loadCommitted();
  void loadFinished();
  void loadFailed();
  // A certificate the engine refused for the page's own address.
  void tlsFailed(const std::string& failingURL, BrowserServerTrust trust);
  void downloadStarted(const std::shared_ptr<DownloadPort>& download);

  // A page's alert or confirm: during an agent action it is answered false and kept for the
  // action's answer; otherwise the user must see it.
  enum class DialogRoute { kAnswerFalse, kAskUser };
  DialogRoute scriptDialog(const std::string& message);
  std::optional<std::string> takeDialog();

 private:
  TabState(std::string id, WebViewPort& view, TabClock& clock, BrowserCertificateStore& certificates,
           std::string downloadFolder);
  void resolveLoad(bool ok, bool timedOut);
  void armTimeout(double limitSeconds);
  void noteUserNavigation(NavigationType type, const std::string& target, const std::string& from);
  void resetTrustVisit();
  void requestCertificate(const BrowserCertificate& certificate, long generation, std::function<void(bool)> done);
  void setBlock(const std::string& state, const std::string& message);
  void refuseVisit();
  void finishIfSettled();

  WebViewPort& view_;
  TabClock& clock_;
  BrowserCertificateStore& certificates_;

  std::vector<std::function<void(bool)>> loadWaiters_;
  bool loading_ = false;
  long loadEpoch_ = 0;
  bool programmaticLoad_ = false;
  // The next load start is the tab's own load, not one the page began.
  bool expectingStart_ = false;
  bool committed_ = false;
  bool failed_ = false;
  std::optional<std::string> loadProblem_;
  struct PendingAction {
    NavigationType type;
    std::string url;
    std::string from;  // the page shown when the navigation was decided
  };
  std::optional<PendingAction> pendingAction_;

  long trustGeneration_ = 0;
  bool visitDenied_ = false;
  int pendingTrustChecks_ = 0;
  bool navigationFinished_ = false;
  std::optional<std::string> mainRequestURL_;
  bool downloadTransition_ = false;
  std::map<BrowserTLSOrigin, std::string> visitApprovals_;
  std::set<std::string> declined_;
  std::shared_ptr<BrowserCertificateRequest> certificateRequest_;
  std::optional<nlohmann::json> block_;
  std::optional<std::string> dialog_;
  std::string userTypedHost_;
};

}  // namespace keltomac
