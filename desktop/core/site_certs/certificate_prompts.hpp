// Asking the user about a site certificate: one request per decision, with the parties waiting
// for it and a time-out, and one queue per pane that shows one alert at a time. Main loop only.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/core/site_certs/site_certificate.hpp"

namespace keltomac {

enum class CertificateDecision { kOnce, kRemember, kCancel };
const char* decisionName(CertificateDecision d);

class BrowserCertificateRequest : public std::enable_shared_from_this<BrowserCertificateRequest> {
 public:
  using Decision = CertificateDecision;
  using Completion = std::function<void(Decision)>;

  // Finishes itself with kCancel once timeout has passed on the main loop.
  static std::shared_ptr<BrowserCertificateRequest> make(BrowserCertificate certificate,
                                                         std::optional<BrowserCertificate> previous,
                                                         std::string context, std::chrono::milliseconds timeout,
                                                         Completion completion);
  ~BrowserCertificateRequest();
  BrowserCertificateRequest(const BrowserCertificateRequest&) = delete;
  BrowserCertificateRequest& operator=(const BrowserCertificateRequest&) = delete;

  const BrowserCertificate certificate;
  const std::optional<BrowserCertificate> previous;  // the saved approval of the same origin
  const std::string context;                         // where the request comes from, one line

  // One more party for the same decision; false (and not kept) once the request has finished.
  bool addCompletion(Completion completion);
  bool finished() const { return completions_.empty(); }
  // Only the first call has an effect. A certificate out of its dates by now is refused,
  // whatever was chosen. The completions run in the order they were added.
  void finish(Decision decision);

  // Set by the prompts queue; run once when the request finishes, before the completions.
  std::function<void()> onFinish;
  // The clock the dates are checked against (reference seconds).
  std::function<double()> clock = referenceTimeNow;

 private:
  BrowserCertificateRequest(BrowserCertificate c, std::optional<BrowserCertificate> p, std::string ctx)
      : certificate(std::move(c)), previous(std::move(p)), context(std::move(ctx)) {}

  std::vector<Completion> completions_;
  guint expiry_ = 0;
};

// The alert of one request, as text: the window shows it with these buttons in this order.
struct CertificateAlert {
  std::string title;
  std::string info;    // the informative text
  std::string detail;  // the selectable detail below it
  std::vector<std::string> buttons;
};
// Responses: the n-th button answers kFirstButtonResponse + n; anything else is a refusal.
inline constexpr int kFirstButtonResponse = 1000;

// An alert on screen; close() ends it without an answer.
class ShownCertificateAlert {
 public:
  virtual ~ShownCertificateAlert() = default;
  virtual void close() = 0;
};

// A pane's window as the prompts use it.
class CertificatePromptWindow {
 public:
  virtual ~CertificatePromptWindow() = default;
  // Shows the alert modally on the window, brings the window to the front and asks for the
  // user's attention; respond gets the response once, unless the alert is closed first. nullptr
  // when it could not be shown.
  virtual std::shared_ptr<ShownCertificateAlert> show(const CertificateAlert& alert,
                                                      std::function<void(int)> respond) = 0;
};

class BrowserCertificatePrompts : public std::enable_shared_from_this<BrowserCertificatePrompts> {
 public:
  static std::shared_ptr<BrowserCertificatePrompts> make();
  // Closes a shown alert and refuses the requests still waiting: nobody would show them.
  ~BrowserCertificatePrompts();
  BrowserCertificatePrompts(const BrowserCertificatePrompts&) = delete;
  BrowserCertificatePrompts& operator=(const BrowserCertificatePrompts&) = delete;

  // Queues the request and shows it when it is first in line.
  void enqueue(const std::shared_ptr<BrowserCertificateRequest>& request);
  static CertificateAlert makeAlert(const BrowserCertificateRequest& request);

  // Where alerts go; returns nullptr until the pane sets it (a request then is refused at once).
  std::function<std::shared_ptr<CertificatePromptWindow>()> window;

  size_t waiting() const { return queue_.size(); }
  std::shared_ptr<BrowserCertificateRequest> active() const { return active_; }

 private:
  BrowserCertificatePrompts() = default;
  void presentNext();
  void requestFinished(const std::shared_ptr<BrowserCertificateRequest>& request);

  std::vector<std::shared_ptr<BrowserCertificateRequest>> queue_;
  std::shared_ptr<BrowserCertificateRequest> active_;
  std::shared_ptr<ShownCertificateAlert> alert_;
};

// A date as alerts show it: abbreviated, in local time, with a short time when asked.
std::string certificateDateText(double reference, bool withTime);

}  // namespace keltomac
