// Time-outs and the follow-up of a finished prompt run on the default GLib main context; every
// callback holds its request and queue weakly, so a closed pane or tab is not kept alive.
#include "desktop/core/site_certs/certificate_prompts.hpp"

#include <algorithm>

#include "desktop/core/app_log.hpp"

namespace keltomac {

// Asks for a decision on each certificate and passes it to everyone waiting for it. A queued
// request becomes active in presentNext, its alert's response is turned into a decision, and
// finish delivers that decision to the completions. Time-outs, a missing window and the queue's
// destruction go through the same finish, as refusals. finish first calls onFinish, which lets the
// queue drop the request and schedule the next alert, and only then runs the completions. An empty
// completion list marks a request as finished, so every later answer is ignored.
const char* decisionName(CertificateDecision d) {
  switch (d) {
    case CertificateDecision::kOnce: return "once";
    case CertificateDecision::kRemember: return "remember";
    case CertificateDecision::kCancel: return "cancel";
  }
  return "cancel";
}

std::shared_ptr<BrowserCertificateRequest> BrowserCertificateRequest::make(BrowserCertificate certificate,
                                                                           std::optional<BrowserCertificate> previous,
                                                                           std::string context,
                                                                           std::chrono::milliseconds timeout,
                                                                           Completion completion) {
  std::shared_ptr<BrowserCertificateRequest> request(
      new BrowserCertificateRequest(std::move(certificate), std::move(previous), std::move(context)));
  request->completions_.push_back(std::move(completion));
  using Weak = std::weak_ptr<BrowserCertificateRequest>;
  // A negative timeout is raised to 0 and expires on the next loop turn; cast unchanged, -1 would
  // become 4294967295 ms, about 49 days. The source owns the heap-held weak pointer, and its
  // destroy callback frees it whether the timer fires or is removed.
  request->expiry_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(0, timeout.count())),
      [](gpointer data) -> gboolean {
        if (auto r = static_cast<Weak*>(data)->lock()) {
          r->expiry_ = 0;  // this source ends with the callback
          r->finish(Decision::kCancel);
        }
        return G_SOURCE_REMOVE;
      },
      new Weak(request), [](gpointer data) { delete static_cast<Weak*>(data); });
  return request;
}

BrowserCertificateRequest::~BrowserCertificateRequest() {
  // Only a request dropped unfinished still has its timer here; its completions are not run.
  if (expiry_ != 0) g_source_remove(expiry_);
}

bool BrowserCertificateRequest::addCompletion(Completion completion) {
  if (finished()) return false;
  completions_.push_back(std::move(completion));
  return true;
}

void BrowserCertificateRequest::finish(Decision decision) {
  if (completions_.empty()) return;
  // The queue's follow-up may drop the last other owner of this request.
  auto self = shared_from_this();
  // Emptying the list before any callback runs makes finished() true, so a callback that calls
  // finish again has no effect and one that calls addCompletion gets false.
  auto taken = std::move(completions_);
  completions_.clear();
  if (expiry_ != 0) {
    g_source_remove(expiry_);
    expiry_ = 0;
  }
  if (onFinish) {
    auto fn = std::move(onFinish);
    onFinish = nullptr;
    fn();
  }
  // Checked at delivery, since the alert may have stayed open past the certificate's end date:
  // kRemember chosen a minute too late reaches the completions as kCancel.
  if (!certificate.validAt(clock())) decision = Decision::kCancel;
  for (auto& c : taken) {
    if (c) c(decision);
  }
}

std::shared_ptr<BrowserCertificatePrompts> BrowserCertificatePrompts::make() {
  return std::shared_ptr<BrowserCertificatePrompts>(new BrowserCertificatePrompts());
}

BrowserCertificatePrompts::~BrowserCertificatePrompts() {
  if (alert_) alert_->close();
  // The active request is still in the queue, so this loop refuses it too. onFinish is cleared
  // because the queue is going away and must not present another alert.
  auto pending = std::move(queue_);
  for (auto& r : pending) {
    r->onFinish = nullptr;
    r->finish(CertificateDecision::kCancel);
  }
}

void BrowserCertificatePrompts::enqueue(const std::shared_ptr<BrowserCertificateRequest>& request) {
  queue_.push_back(request);
  std::weak_ptr<BrowserCertificatePrompts> weakSelf = weak_from_this();
  // The request stores this callback itself, so a strong pointer to it here would be a cycle that
  // keeps it alive.
  std::weak_ptr<BrowserCertificateRequest> weakRequest = request;
  request->onFinish = [weakSelf, weakRequest] {
    auto self = weakSelf.lock();
    auto r = weakRequest.lock();
    if (self && r) self->requestFinished(r);
  };
  presentNext();
}

void BrowserCertificatePrompts::requestFinished(const std::shared_ptr<BrowserCertificateRequest>& request) {
  std::erase(queue_, request);
  if (active_ == request) {
    active_.reset();
    // Still set: it was not the user who answered.
    if (auto alert = std::move(alert_)) {
      logLine("[certs] prompt for " + request->certificate.origin.address() + " closed without an answer");
      alert->close();
    }
  }
  using Weak = std::weak_ptr<BrowserCertificatePrompts>;
  // Presenting from an idle callback lets the running finish call deliver its completions before
  // another alert opens.
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        if (auto self = static_cast<Weak*>(data)->lock()) self->presentNext();
        return G_SOURCE_REMOVE;
      },
      new Weak(weak_from_this()), [](gpointer data) { delete static_cast<Weak*>(data); });
}

void BrowserCertificatePrompts::presentNext() {
  if (active_) return;
  // A request may have finished before it was queued. Shown anyway, it would ignore its answer and
  // never clear active_, which would block all requests behind it.
  std::erase_if(queue_, [](const auto& r) { return r->finished(); });
  if (queue_.empty()) return;
  auto next = queue_.front();
  auto win = window ? window() : nullptr;
  if (!win) {
    next->finish(CertificateDecision::kCancel);
    return;
  }
  // Set before show, so that a failed show is cleared through requestFinished like any other
  // ending. The request also stays at the front of the queue until it finishes.
  active_ = next;
  std::weak_ptr<BrowserCertificatePrompts> weakSelf = weak_from_this();
  std::weak_ptr<BrowserCertificateRequest> weakRequest = next;
  logLine("[certs] prompt shown for " + next->certificate.origin.address() + " (" + next->context + ")");
  alert_ = win->show(makeAlert(*next), [weakSelf, weakRequest](int response) {
    auto r = weakRequest.lock();
    if (!r || r->finished()) return;
    // Offsets follow the button order in makeAlert: 1000 is Cancel, 1001 Continue Once, 1002
    // Remember Certificate; any other response refuses.
    auto decision = response == kFirstButtonResponse + 1   ? CertificateDecision::kOnce
                    : response == kFirstButtonResponse + 2 ? CertificateDecision::kRemember
                                                           : CertificateDecision::kCancel;
    // Must come before finish: requestFinished takes an alert_ that is still set as unanswered,
    // logs that and closes it.
    if (auto self = weakSelf.lock(); self && self->active_ == r) self->alert_.reset();
    logLine("[certs] prompt for " + r->certificate.origin.address() + " answered " + decisionName(decision));
    r->finish(decision);
  });
  if (!alert_) next->finish(CertificateDecision::kCancel);
}

std::string certificateDateText(double reference, bool withTime) {
  // GLib returns null for a time it cannot represent; the alert then shows an empty date.
  GDateTime* t = g_date_time_new_from_unix_local(static_cast<gint64>(unixFromReferenceTime(reference)));
  if (t == nullptr) return "";
  char* text = g_date_time_format(t, withTime ? "%b %-d, %Y, %H:%M" : "%b %-d, %Y");
  std::string out = text != nullptr ? text : "";
  g_free(text);
  g_date_time_unref(t);
  return out;
}

CertificateAlert BrowserCertificatePrompts::makeAlert(const BrowserCertificateRequest& request) {
  const auto& c = request.certificate;
  // A saved approval with the same fingerprint is not a change, even if the store's allows()
  // rejected it over a differing validity-period exception.
  bool changed = request.previous && request.previous->fingerprint != c.fingerprint;
  CertificateAlert a;
  a.title = changed ? "This website’s certificate has changed" : "Review this website’s certificate";
  a.info = c.validityPeriodException.value_or(false)
               ? "This certificate is not trusted by macOS and its issued validity period is longer than macOS "
                 "permits. It is not expired. Confirm the fingerprint with the server owner before approving this "
                 "exception."
               : "Kelto cannot verify who issued this certificate. Confirm the fingerprint with the server owner "
                 "before continuing.";
  a.info += "\n\n" + c.origin.address() + "\n" + request.context;
  a.detail = "Certificate: " + c.subject + "\nValid from: " + certificateDateText(c.validFrom, false) +
             "\nValid until: " + certificateDateText(c.validUntil, true) + "\n\nSHA-256 fingerprint\n" +
             c.formattedFingerprint();
  if (changed) a.detail += "\n\nPreviously approved\n" + request.previous->formattedFingerprint();
  a.detail +=
      "\n\nContinue Once applies to this visit. Remember Certificate saves approval for this exact HTTPS host, port "
      "and certificate in Kelto’s browser. A changed certificate needs a new decision. Nothing is installed in macOS "
      "or Chrome.";
  a.buttons = {"Cancel", "Continue Once", "Remember Certificate"};
  return a;
}

}  // namespace keltomac
