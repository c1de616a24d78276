// Decisions over parsed addresses and error codes; the GTK side maps WebKit's values to these.
#include "desktop/core/web_view_rules.hpp"

#include <gio/gio.h>

#include <cstdio>

#include "base/text.hpp"
#include "desktop/core/settings.hpp"
#include "desktop/core/window_logic.hpp"

namespace keltomac {
namespace {

// Decides what the agent web view does with a link, a response, a new window, a capture request, a
// failed load or a suggested file name. The functions keep no state and work on parsed addresses;
// one that does not parse has the host "" here. A failed load takes two stages: loadError or
// certificateError turns the engine's values into a LoadError, and failureStep combines it with
// what the caller knows about pending and pinned certificates and retries. The text functions then
// word the prompt and the pages for the outcome.
std::string hostOf(std::string_view url) {
  auto p = parseURL(url);
  return p ? p->host : std::string();
}

bool isWebScheme(const std::string& scheme) { return scheme == "http" || scheme == "https"; }

}  // namespace

NavigationOutcome navigationPolicy(NavigationType type, std::optional<std::string_view> url,
                                   std::string_view agentURL) {
  // The default outcome allows the load, so whatever is not a clicked link with an address stays
  // in the view.
  if (!url || type != NavigationType::kLinkClicked) return {};
  auto p = parseURL(*url);
  if (!p) return {};
  if (p->host == hostOf(agentURL)) return {};
  // The view is told not to load, and the pane gets the address as written rather than one rebuilt
  // from its parsed parts.
  if (isWebScheme(p->scheme)) return {false, std::string(*url)};
  return {};
}

bool responseIsDownload(std::optional<std::string_view> contentDisposition, bool canShowMIME) {
  // Only the beginning is compared, so parameters such as a file name do not matter. A missing or
  // different header falls through to the type check.
  if (contentDisposition && kelto::toLowerASCII(*contentDisposition).starts_with("attachment")) return true;
  return !canShowMIME;
}

std::optional<std::string> newWindowTarget(std::optional<std::string_view> url) {
  if (!url) return std::nullopt;
  auto p = parseURL(*url);
  if (!p || !isWebScheme(p->scheme) || p->host.empty()) return std::nullopt;
  return std::string(*url);
}

bool grantsMedia(std::string_view pageURL, bool audio, bool video, std::string_view agentURL) {
  // A request that includes video is refused whole, not cut down to its audio part.
  if (!audio || video) return false;
  auto p = parseURL(pageURL);
  // An empty host has to stop here: in the last comparison it would equal the empty host of an
  // agent address that does not parse.
  if (!p || !isWebScheme(p->scheme) || p->host.empty()) return false;
  if (p->host == "127.0.0.1" || p->host == "localhost" || p->host == "::1") return true;
  return p->scheme == "https" && p->host == hostOf(agentURL);
}

LoadError loadError(std::string_view domain, int code) {
  // WebKit's own cancel. Unlike the GIO cancel below, it makes failureStep do nothing unless a
  // certificate is pending.
  if (domain == "WebKitNetworkError" && code == 302) return LoadError::kCancelled;
  // The network layer's own cancel: on a busy machine the engine now and then ends so the first
  // load after a certificate was trusted, and no other load replaces it. It counts as an attempt
  // whose secure connection failed, so a pinned agent's page is tried again.
  if (domain == g_quark_to_string(G_IO_ERROR) && code == G_IO_ERROR_CANCELLED)
    return LoadError::kSecureConnectionFailed;
  if (domain == "WebKitPolicyError" && code == 102) return LoadError::kInterrupted;
  if (domain == g_quark_to_string(G_TLS_ERROR)) {
    // A server that demands a client certificate is the one TLS error with a value of its own.
    // failureStep treats both values alike, so a pinned agent is retried for either.
    return code == G_TLS_ERROR_CERTIFICATE_REQUIRED ? LoadError::kClientCertificateRejected
                                                    : LoadError::kSecureConnectionFailed;
  }
  return LoadError::kOther;
}

LoadError certificateError(unsigned flags) {
  // Flags can be combined, so the one bit is tested by itself: expired and unknown CA together
  // give kServerCertificateHasUnknownRoot.
  return (flags & G_TLS_CERTIFICATE_UNKNOWN_CA) != 0 ? LoadError::kServerCertificateHasUnknownRoot
                                                     : LoadError::kServerCertificateUntrusted;
}

// Written as an exclusion, so a value added to LoadError counts as trust related until it is named
// here. kCancelled counts as well, which lets failureStep ask about a pending certificate after a
// cancelled load.
bool isTrustRelated(LoadError e) { return e != LoadError::kOther && e != LoadError::kInterrupted; }

FailureAddress failureAddress(std::optional<std::string_view> failingURL, std::string_view agentURL) {
  for (auto url : {failingURL, std::optional<std::string_view>(agentURL)}) {
    if (!url) continue;
    if (auto p = parseURL(*url); p && !p->host.empty()) return {p->host, p->effectivePort()};
  }
  return {};
}

FailureStep failureStep(LoadError e, bool hasPending, bool pinned, int retriesAfterTrust) {
  if (isTrustRelated(e)) {
    // This comes before the cancel check, so that a cancelled load with a certificate waiting
    // still leads to the prompt.
    if (hasPending) return FailureStep::kAskToTrust;
    if (e == LoadError::kCancelled) return FailureStep::kNothing;
    // With the limit of 2, counts 0 and 1 retry and the third failure goes offline. The caller
    // keeps the count and must raise it, or a lasting failure would be retried without end.
    if (pinned && retriesAfterTrust < kMaxRetriesAfterTrust) return FailureStep::kRetry;
    return FailureStep::kOffline;
  }
  // An interrupted load was stopped for a policy answer such as a download, so the offline page
  // must not replace what is shown.
  return e == LoadError::kInterrupted ? FailureStep::kNothing : FailureStep::kOffline;
}

TrustPrompt trustPrompt(const Presented& p, bool changed) {
  // Both wordings end with this block, so the user finds the fingerprint in the same place in
  // either prompt.
  std::string block = "Certificate: " + p.subject + "\nValid until: " + p.notAfter + "\nSHA-256: " + p.fingerprint;
  if (changed) {
    return {"This agent's certificate has changed",
            "The certificate " + p.host +
                " presents is not the one you approved before. That happens after the agent was reinstalled or "
                "regenerated its certificate — or if something sits between you and it. Check the fingerprint in "
                "the agent's Settings before trusting it again.\n\n" +
                block,
            "Trust the New Certificate"};
  }
  return {"Trust this agent's certificate?",
          p.host +
              " uses a certificate the agent made for itself, so the system cannot verify it. Compare the fingerprint "
              "with the one the agent shows under Settings ▸ Sign-in and security ▸ HTTPS, then trust it once.\n\n" +
              block,
          "Trust and Connect"};
}

std::string waitingForDecisionBody(std::string_view host) {
  // Only a body fragment. The host is escaped here because statusPage inserts its arguments as
  // they are.
  return "<p>The certificate of " + escapeHTML(host) + " needs your approval.</p>";
}

std::string notConnectedBody(std::string_view host) {
  return "<p style=\"color:#a33\">You did not trust the certificate of " + escapeHTML(host) +
         ".</p><p>Reload (Ctrl+R) to see it again, or pick another agent above.</p>";
}

std::string promptAnsweredLine(int response, double seconds) {
  // snprintf cuts the number at 31 characters, so a huge duration shortens the line and does not
  // overrun the buffer.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", seconds);
  return "[trust] prompt answered " + std::to_string(response) + " after " + buf + "s";
}

// Trailing slashes are dropped first, since "dir/" would otherwise end in an empty component. In
// "a/b/c.txt" the last slash is at index 3, so the name starts at 4. An empty result means that
// there is no usable name to propose.
std::string saveName(std::string_view suggested) {
  while (suggested.size() > 1 && suggested.back() == '/') suggested.remove_suffix(1);
  size_t slash = suggested.rfind('/');
  std::string_view last = slash == std::string_view::npos || suggested == "/" ? suggested : suggested.substr(slash + 1);
  // A dialog that proposed ".." would save beside the folder the user looks at.
  if (last == "." || last == "..") return "";
  return std::string(last);
}

}  // namespace keltomac
