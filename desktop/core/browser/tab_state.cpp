// The tab's load bookkeeping and certificate gate. The engine gives no navigation handles and no
// main-frame flag on navigation decisions, so a load is the span from one main-frame start to
// its end, the tab's own loads are told apart by expecting their start, and a user navigation is
// recorded at its start by matching the decided address.
#include "desktop/core/browser/tab_state.hpp"

#include <algorithm>
#include <cctype>

#include "desktop/core/control_server.hpp"
#include "desktop/core/loopback_address.hpp"
#include "desktop/core/places.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {
namespace {

// Turns the web view's events into one answer per load: navigate and waitIdle queue callbacks in
// loadWaiters_, and the finish, failure, download, timeout and certificate paths release them
// through resolveLoad. expectingStart_ covers the gap between the tab's own view_.load and its
// loadStarted, in which late events of the previous load are ignored. loadEpoch_ outdates timers
// and trustGeneration_ outdates certificate callbacks, which compare their copy before changing
// the tab. A refused certificate goes through tlsFailed and requestCertificate to the user's
// prompt, and on approval the address is loaded again; block_ holds the state reported meanwhile.
constexpr std::chrono::milliseconds kApprovalTimeout{120000};

std::string lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The fingerprint is part of the key, so declining one certificate does not decline another one
// that the same origin presents later.
std::string refusalKey(const BrowserCertificate& c) { return c.origin.address() + "|" + c.fingerprint; }

}  // namespace

std::string tabUserAgent() { return std::string(kTabUserAgentPrefix) + appVersion(); }

bool tabMayOpen(std::string_view url) {
  std::string u = lower(url.substr(0, std::min<size_t>(url.size(), 16)));
  if (u.starts_with("http://") || u.starts_with("https://")) return true;
  if (u.starts_with("blob:http://") || u.starts_with("blob:https://")) return true;
  std::string whole = lower(url);
  return whole == "about:blank" || whole == "about:srcdoc";
}

std::string completeAddress(std::string_view text) {
  if (text.find("://") != std::string_view::npos || text == "about:blank") return std::string(text);
  return "https://" + std::string(text);
}

// The constructor is private and the tab must be owned by a shared_ptr, because its timers and
// certificate callbacks take weak_from_this().
std::shared_ptr<TabState> TabState::make(std::string id, WebViewPort& view, TabClock& clock,
                                         BrowserCertificateStore& certificates, std::string downloadFolder) {
  return std::shared_ptr<TabState>(new TabState(std::move(id), view, clock, certificates, std::move(downloadFolder)));
}

TabState::TabState(std::string id, WebViewPort& view, TabClock& clock, BrowserCertificateStore& certificates,
                   std::string downloadFolder)
    : id(std::move(id)),
      lastTouched(clock.now()),
      downloads(std::move(downloadFolder)),
      view_(view),
      clock_(clock),
      certificates_(certificates) {
  // Until a pane sets its own handler, a request for approval is cancelled at once, so no
  // certificate is accepted without someone to ask.
  presentCertificate = [](std::shared_ptr<BrowserCertificateRequest> r) { r->finish(CertificateDecision::kCancel); };
  inspect = [this](BrowserServerTrust trust, BrowserTLSOrigin origin,
                   std::function<void(BrowserCertificateInspection)> done) {
    done(BrowserCertificateInspection::inspect(trust, origin, referenceNow()));
  };
}

std::string TabState::url() const {
  std::string u = view_.uri();
  return u.empty() ? "about:blank" : u;
}

// Ends the current load for everyone waiting on it. A timeout that arrives after the load has
// ended does nothing.
void TabState::resolveLoad(bool ok, bool timedOut) {
  if (timedOut && !loading_) return;
  loading_ = false;
  // The list is emptied before the first waiter runs, so a waiter that calls navigate or waitIdle
  // queues for the next load and does not disturb this loop.
  auto waiters = std::move(loadWaiters_);
  loadWaiters_.clear();
  for (auto& w : waiters) w(ok);
}

void TabState::armTimeout(double limitSeconds) {
  std::weak_ptr<TabState> weak = weak_from_this();
  // The timer cannot be cancelled, so it carries the epoch it was armed in. If a newer load has
  // begun by the time it fires, the numbers differ and it leaves that load alone.
  long epoch = loadEpoch_;
  clock_.after(limitSeconds, [weak, epoch] {
    auto s = weak.lock();
    if (!s || s->loadEpoch_ != epoch || !s->loading_) return;
    // A page that committed and is still busy counts as loaded; one that never answered does not.
    if (!s->committed_) s->loadProblem_ = std::string(kNotLoadedInTime);
    s->resolveLoad(s->committed_ && !s->block_, true);
  });
}

void TabState::navigate(const std::string& text, double limitSeconds, std::function<void(bool)> done) {
  userTypedHost_.clear();  // an agent's navigation ends what the user typed
  // This copy must come before resetTrustVisit: userReload passes a reference to mainRequestURL_
  // itself, which the reset clears, so text must not be read after it.
  std::string address = completeAddress(text);
  bool forms = address == "about:blank";
  if (!forms) {
    auto parts = parseURL(address);
    forms = parts && !parts->host.empty();
  }
  if (!forms || !tabMayOpen(address)) {
    // Only a well-formed address with a refused scheme gets a reason. Text that forms no address
    // clears the problem, and in both cases the current load and its waiters go on untouched.
    loadProblem_ = forms ? std::optional<std::string>(std::string(kOnlyWebPages)) : std::nullopt;
    done(false);
    return;
  }
  resetTrustVisit();
  // Waiters of the load being replaced are told it failed before the new waiter is queued; in the
  // other order the new one would be released with them.
  resolveLoad(false, false);
  ++loadEpoch_;
  loadWaiters_.push_back(std::move(done));
  loading_ = true;
  programmaticLoad_ = true;
  // The flags are set before view_.load, so a start event that arrives during that call is already
  // recognised as the tab's own.
  expectingStart_ = true;
  committed_ = false;
  failed_ = false;
  loadProblem_.reset();
  view_.load(address);
  armTimeout(limitSeconds);
}

// Calls back at once when nothing is loading. Otherwise the end of the load or the limit calls
// back, and the caller is not told which. The timer armed here goes through resolveLoad and so
// releases all waiters of the load.
void TabState::waitIdle(double limitSeconds, std::function<void()> done) {
  if (!loading_) {
    done();
    return;
  }
  loadWaiters_.push_back([done = std::move(done)](bool) { done(); });
  armTimeout(limitSeconds);
}

// A click or script may begin its load a moment later, so the idle check waits for the grace
// period first; checked at once, the tab would look idle. If the tab is gone by then, done is
// still called.
void TabState::settle(double graceSeconds, double limitSeconds, std::function<void()> done) {
  std::weak_ptr<TabState> weak = weak_from_this();
  clock_.after(graceSeconds, [weak, limitSeconds, done = std::move(done)]() mutable {
    if (auto s = weak.lock()) {
      s->waitIdle(limitSeconds, std::move(done));
    } else {
      done();
    }
  });
}

void TabState::userReload() {
  // Forgetting the declined certificates lets this reload bring up the prompt again, where
  // requestCertificate would otherwise answer certificate_rejected.
  declined_.clear();
  // A blocked address may never have become the view's page, so a plain reload could load the page
  // before it. The blocked address is requested again instead.
  if (block_ && mainRequestURL_) {
    navigate(*mainRequestURL_, kLoadLimitSeconds, [](bool) {});
    return;
  }
  view_.reload();
}

void TabState::userNavigate(const std::string& text) {
  declined_.clear();
  std::string address = text.find("://") != std::string::npos ? text : "https://" + text;
  // Logged before navigate, while url() still names the page the user is leaving.
  userActivity.append(clock_.now(), "typed_url", address, url());
  navigate(address, kLoadLimitSeconds, [](bool) {});
  auto typed = parseURL(address);
  // Must follow navigate, which clears the host. It is what lets navigationAction open a typed
  // address of this computer when guardsThisComputer is set.
  userTypedHost_ = typed ? typed->host : "";
}

void TabState::close() {
  downloads.cancelAll();
  resetTrustVisit();
  view_.stop();
  // Anyone still waiting is answered with a failure, so no caller is left hanging on a closed tab.
  resolveLoad(false, false);
  pendingAction_.reset();
}

void TabState::navigationAction(NavigationType type, const std::optional<std::string>& url,
                                std::function<void(Policy)> answer) {
  if (!url) {
    answer(Policy::kUse);
    return;
  }
  if (!tabMayOpen(*url)) {
    if (log) log("[tabs] " + id + " refused " + Settings::graphemePrefix(*url, 80) + ": " + std::string(kOnlyWebPages));
    loadProblem_ = std::string(kOnlyWebPages);
    answer(Policy::kIgnore);
    return;
  }
  if (guardsThisComputer) {
    auto parts = parseURL(*url);
    std::string host = parts ? parts->host : "";
    if (!host.empty() && isThisComputerAddress(host) && host != userTypedHost_) {
      if (log) {
        log("[tabs] " + id + " refused " + Settings::graphemePrefix(*url, 80) + ": " +
            std::string(kNoLocalPagesForRemote));
      }
      loadProblem_ = std::string(kNoLocalPagesForRemote);
      answer(Policy::kIgnore);
      return;
    }
  }
  // Kept for loadStarted, which cannot see the navigation type itself. view_.uri() is read now, as
  // it may already name the target once the load starts.
  pendingAction_ = PendingAction{type, *url, view_.uri()};
  auto origin = BrowserTLSOrigin::fromURL(*url);
  auto known = origin ? certificates_.known(*origin) : std::nullopt;
  if (!known) {
    answer(Policy::kUse);
    return;
  }
  // A certificate met this run is checked before the request goes out: the engine, once told to
  // accept it, would not ask again for the rest of the run.
  if (!expectingStart_) resetTrustVisit();
  // A load the tab expects skips the reset above. After an approval in tlsFailed the address is
  // loaded again and passes here, and a reset would drop the entry in visitApprovals_ and ask the
  // user a second time.
  mainRequestURL_ = *url;
  std::weak_ptr<TabState> weak = weak_from_this();
  long generation = trustGeneration_;
  // The engine is answered before the tab is looked up, so its decision does not stay open when
  // the tab has gone or moved on.
  requestCertificate(*known, generation, [weak, generation, answer = std::move(answer)](bool allowed) {
    if (allowed) {
      answer(Policy::kUse);
      return;
    }
    answer(Policy::kIgnore);
    auto s = weak.lock();
    if (!s || s->trustGeneration_ != generation) return;
    s->visitDenied_ = true;
    // The ignored request will bring no start event. Left set, the flag would make the tab discard
    // the events of whatever load comes next.
    s->expectingStart_ = false;
    s->resolveLoad(false, false);
  });
}

Policy TabState::responseDecision(std::optional<std::string_view> contentDisposition, bool canShowMIME) {
  if (!BrowserDownloads::isAttachment(contentDisposition, canShowMIME)) return Policy::kUse;
  // A response that turns into a download can end its page load with a failure; this flag makes
  // loadFailed report that end as success.
  downloadTransition_ = true;
  return Policy::kDownload;
}

void TabState::loadStarted() {
  if (expectingStart_) {
    expectingStart_ = false;
  } else {
    ++loadEpoch_;  // the page began a load of its own: waiters now wait for this one
  }
  loading_ = true;
  committed_ = false;
  failed_ = false;
  std::string target = view_.uri();
  NavigationType type = NavigationType::kOther;
  std::string from;
  // The decision and the start are linked only by address. If they differ, the load counts as
  // kOther with no previous page.
  if (pendingAction_ && pendingAction_->url == target) {
    type = pendingAction_->type;
    from = pendingAction_->from;
  }
  pendingAction_.reset();
  noteUserNavigation(type, target, from);
  // Each started load gets a fresh trust visit, so approvals given for one visit do not carry
  // over. The reset also clears mainRequestURL_, which is why it is set afterwards.
  resetTrustVisit();
  mainRequestURL_ = target;
}

void TabState::loadCommitted() {
  if (!expectingStart_) committed_ = true;
}

void TabState::loadFinished() {
  if (expectingStart_ || failed_) return;  // an earlier load's end, or the end after a failure
  // With a check or a prompt still open the waiters are kept, and this flag lets finishIfSettled
  // release them once the user has approved.
  navigationFinished_ = true;
  if (pendingTrustChecks_ > 0 || certificateRequest_) return;
  resolveLoad(!block_, false);
}

void TabState::loadFailed() {
  if (expectingStart_ || failed_) return;
  failed_ = true;
  navigationFinished_ = false;
  resolveLoad(downloadTransition_ && !block_, false);
}

void TabState::noteUserNavigation(NavigationType type, const std::string& target, const std::string& from) {
  if (target.empty() || target == "about:blank") return;
  // Loads from navigate are not logged here: an agent's load is not the user's act, and
  // userNavigate has already logged its own as typed_url.
  if (programmaticLoad_) {
    programmaticLoad_ = false;
    return;
  }
  // While an agent action is running, a navigation is put down to the agent and not to the user.
  if (inFlight > 0) return;
  auto now = clock_.now();
  bool recent = now - lastUserInput() < kRecentInput;
  if (auto kind = userNavigationKind(type, recent, target, from)) userActivity.append(now, *kind, target, from);
}

void TabState::tlsFailed(const std::string& failingURL, BrowserServerTrust trust) {
  if (expectingStart_ || failed_) return;
  // Set first so that the engine's failure event for the same load is ignored by loadFailed;
  // otherwise it would release the waiters while the certificate is still being decided.
  failed_ = true;
  auto origin = BrowserTLSOrigin::fromURL(failingURL);
  auto main = BrowserTLSOrigin::fromURL(mainRequestURL_ ? std::optional<std::string_view>(*mainRequestURL_)
                                                        : std::nullopt);
  // Only the origin of the main request may lead to a prompt. A certificate refused for another
  // origin, such as one reached by a redirect, just fails the load.
  if (!origin || !main || *origin != *main || visitDenied_) {
    resolveLoad(false, false);
    return;
  }
  // Counted before inspect is called, because the default inspector answers within the call and
  // the callback decrements the counter.
  ++pendingTrustChecks_;
  long generation = trustGeneration_;
  if (!block_) setBlock("certificate_checking", "Validating the website certificate. Wait, then read this same session.");
  std::weak_ptr<TabState> weak = weak_from_this();
  inspect(std::move(trust), *origin, [weak, generation, failingURL](BrowserCertificateInspection verdict) {
    auto s = weak.lock();
    if (!s || s->trustGeneration_ != generation) return;
    --s->pendingTrustChecks_;
    if (s->visitDenied_ || verdict.systemTrusted()) {
      s->resolveLoad(false, false);  // the engine refused it all the same
      return;
    }
    if (const std::string* reason = verdict.invalid()) {
      s->refuseVisit();
      // Comes after refuseVisit, since cancelling an open request writes its own
      // certificate_rejected block, which this reason has to replace.
      s->setBlock("certificate_invalid", *reason);
      s->resolveLoad(false, false);
      return;
    }
    BrowserCertificate cert = *verdict.approval();
    // Recorded before the user is asked, so that navigationAction can check this origin before a
    // later request goes out.
    s->certificates_.encounter(cert);
    std::string host = cert.origin.host;
    s->requestCertificate(cert, generation, [weak, generation, host, failingURL](bool allowed) {
      auto t = weak.lock();
      if (!t || t->trustGeneration_ != generation) return;
      if (!allowed) {
        t->visitDenied_ = true;
        t->resolveLoad(false, false);
        return;
      }
      // The engine cannot hold the request open: it is told to accept the certificate and the
      // page is asked for again (a form's POST comes back as a GET).
      t->view_.allowLastCertificate(host);
      t->expectingStart_ = true;
      // The load may have timed out while the user was deciding, so it is marked as running again
      // for waitIdle.
      t->loading_ = true;
      t->view_.load(failingURL);
    });
  });
}

void TabState::downloadStarted(const std::shared_ptr<DownloadPort>& download) {
  downloads.begin(download);
  resolveLoad(!block_, false);
}

TabState::DialogRoute TabState::scriptDialog(const std::string& message) {
  if (inFlight == 0) return DialogRoute::kAskUser;
  dialog_ = message;
  return DialogRoute::kAnswerFalse;
}

std::optional<std::string> TabState::takeDialog() { return std::exchange(dialog_, std::nullopt); }

void TabState::resetTrustVisit() {
  // The generation moves on before the open request is cancelled. Its completion then sees an
  // outdated number and answers false, without adding the certificate to declined_ or setting a
  // block for a page already left.
  ++trustGeneration_;
  downloadTransition_ = false;
  pendingTrustChecks_ = 0;
  navigationFinished_ = false;
  mainRequestURL_.reset();
  if (auto r = std::exchange(certificateRequest_, nullptr)) r->finish(CertificateDecision::kCancel);
  visitApprovals_.clear();
  block_.reset();
  visitDenied_ = false;
}

// Unlike resetTrustVisit this keeps the generation, so the cancelled request is handled as a real
// refusal and enters declined_. visitDenied_ then turns down further requests until the next
// reset.
void TabState::refuseVisit() {
  visitDenied_ = true;
  if (auto r = std::exchange(certificateRequest_, nullptr)) r->finish(CertificateDecision::kCancel);
}

void TabState::setBlock(const std::string& state, const std::string& message) {
  block_ = nlohmann::json{{"ok", false},
                          {"session_id", id},
                          {"state", state},
                          {"needs_user_approval", state == "certificate_approval_required"},
                          {"error", message},
                          {"url", mainRequestURL_.value_or(url())}};
}

void TabState::finishIfSettled() {
  if (navigationFinished_ && pendingTrustChecks_ == 0 && !certificateRequest_) resolveLoad(!block_, false);
}

void TabState::requestCertificate(const BrowserCertificate& certificate, long generation,
                                  std::function<void(bool)> done) {
  if (visitDenied_) {
    done(false);
    return;
  }
  std::weak_ptr<TabState> weak = weak_from_this();
  if (certificateRequest_ && !certificateRequest_->finished()) {
    // Several requests for the same certificate share one prompt. A different certificate arriving
    // while a prompt is open refuses the whole visit.
    if (certificateRequest_->certificate == certificate) {
      certificateRequest_->addCompletion([weak, generation, done](CertificateDecision d) {
        auto s = weak.lock();
        done(s && s->trustGeneration_ == generation && d != CertificateDecision::kCancel);
      });
      return;
    }
    refuseVisit();
    done(false);
    return;
  }
  double now = referenceNow();
  if (!certificate.validAt(now)) {
    setBlock("certificate_invalid", "The certificate is no longer valid. Correct it on the server.");
    done(false);
    return;
  }
  // An approval for this visit counts only for the same origin with the same fingerprint; if the
  // server changes its certificate in between, the user is asked again.
  auto approved = visitApprovals_.find(certificate.origin);
  if (certificates_.allows(certificate, now) ||
      (approved != visitApprovals_.end() && approved->second == certificate.fingerprint)) {
    block_.reset();
    done(true);
    return;
  }
  if (declined_.contains(refusalKey(certificate))) {
    setBlock("certificate_rejected",
             "The user declined this certificate. Ask them to reload the tab in Kelto if they want to review it again.");
    done(false);
    return;
  }
  setBlock("certificate_approval_required",
           "Waiting for the user to review the certificate of " + certificate.origin.address() +
               " in Kelto for Mac. Only the user can approve the native dialog. After their decision, read this same "
               "session; do not replay a form submission or try to click the dialog with browser tools.");
  // The prompt may stay open for 120 seconds, while navigate as used by userNavigate gives up
  // after 25. The waiters then fail first, and block_ keeps telling callers that approval is
  // pending.
  auto request = BrowserCertificateRequest::make(
      certificate, certificates_.previous(certificate.origin), "Browser tab [" + id + "]", kApprovalTimeout,
      [weak, generation, certificate, done](CertificateDecision d) {
        auto s = weak.lock();
        if (!s || s->trustGeneration_ != generation) {
          done(false);
          return;
        }
        // Cleared before done and finishIfSettled run, because finishIfSettled releases no waiters
        // while a request is stored.
        s->certificateRequest_.reset();
        if (d == CertificateDecision::kCancel) {
          s->declined_.insert(refusalKey(certificate));
          s->setBlock("certificate_rejected",
                      "Certificate approval was cancelled or expired. The connection was not authorized. The user can "
                      "reload this tab in Kelto to review it again.");
          done(false);
          return;
        }
        // Only kRemember reaches the certificate store; any other approval lasts until the next
        // resetTrustVisit.
        if (d == CertificateDecision::kRemember) s->certificates_.remember(certificate);
        s->visitApprovals_[certificate.origin] = certificate.fingerprint;
        s->block_.reset();
        s->loading_ = true;
        done(true);
        s->finishIfSettled();
      });
  request->clock = referenceNow;
  // Stored before it is presented, because the default handler finishes the request at once.
  // Stored afterwards, a finished request would stay behind and loadFinished would keep waiting
  // for it.
  certificateRequest_ = request;
  presentCertificate(request);
}

}  // namespace keltomac
