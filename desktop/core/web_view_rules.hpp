// The rules of the agent web view that need no GUI: what stays in the view, what goes to the
// browser pane or becomes a download, which pages may use the microphone, how a failed load is
// answered, and the texts of the trust prompt and its pages.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/core/agent_trust.hpp"

namespace keltomac {

enum class NavigationType { kLinkClicked, kFormSubmitted, kBackForward, kReload, kFormResubmitted, kOther };

struct NavigationOutcome {
  bool allow = true;
  std::optional<std::string> toPane;  // the address the browser pane opens instead
};
// A navigation action of the agent view; agentURL is the shown entry's address.
NavigationOutcome navigationPolicy(NavigationType type, std::optional<std::string_view> url,
                                   std::string_view agentURL);
// A response is downloaded when its Content-Disposition begins with "attachment" (any case) or
// the view cannot show its type.
bool responseIsDownload(std::optional<std::string_view> contentDisposition, bool canShowMIME);
// Where a new-window request goes: the pane for http and https, nowhere otherwise.
std::optional<std::string> newWindowTarget(std::optional<std::string_view> url);
// Capture may use the microphone alone: on loopback hosts, and on the agent's host when the
// page came over https (so its certificate passed AgentTrust). Nothing else is granted.
bool grantsMedia(std::string_view pageURL, bool audio, bool video, std::string_view agentURL);

// Load errors by the codes the trust rules speak of; kOther for everything else.
enum class LoadError {
  kOther = 0,
  // The engine stopped a load for a policy answer (a download, a link sent to the pane).
  kInterrupted = 102,
  kCancelled = -999,
  kSecureConnectionFailed = -1200,
  kServerCertificateUntrusted = -1202,
  kServerCertificateHasUnknownRoot = -1203,
  kClientCertificateRejected = -1205,
};
// A load failure from the engine: the error's domain name (its quark text) and code.
LoadError loadError(std::string_view domain, int code);
// A certificate the TLS layer refused, by its GTlsCertificateFlags.
LoadError certificateError(unsigned flags);
bool isTrustRelated(LoadError e);

// The address a failure belongs to: the failing address, else the agent's; host "" when
// neither has one.
struct FailureAddress {
  std::string host;
  int port = -1;
};
FailureAddress failureAddress(std::optional<std::string_view> failingURL, std::string_view agentURL);

enum class FailureStep { kAskToTrust, kNothing, kRetry, kOffline };
inline constexpr int kMaxRetriesAfterTrust = 2;
FailureStep failureStep(LoadError e, bool hasPending, bool pinned, int retriesAfterTrust);

struct TrustPrompt {
  std::string message, info, trustButton;
};
// The alert for a presented certificate; changed when a fingerprint is pinned already.
TrustPrompt trustPrompt(const Presented& p, bool changed);
std::string waitingForDecisionBody(std::string_view host);
std::string notConnectedBody(std::string_view host);
inline constexpr std::string_view kWaitingTitle = "Waiting for your decision";
inline constexpr std::string_view kNotConnectedTitle = "Not connected";
inline constexpr int kTrustResponse = 1000;
inline constexpr int kCancelResponse = 1001;
// "[trust] prompt answered 1000 after 2.5s"
std::string promptAnsweredLine(int response, double seconds);

// The name a save dialog proposes for an engine's suggested file name: its last component.
std::string saveName(std::string_view suggested);

}  // namespace keltomac
