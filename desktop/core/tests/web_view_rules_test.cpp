// Navigation, response, new-window, microphone and failure rules of the agent web view, and
// the trust prompt's texts.
#include "desktop/core/web_view_rules.hpp"

#include <gio/gio.h>

#include <gtest/gtest.h>

namespace keltomac {
namespace {

// Checks the web view's decision functions as plain calls with literal inputs, without a window or
// a web engine. Many tests are tables: a row holds the inputs and the expected answer, and the
// failure message prints inputs of the row so that a broken one can be found. The rows lean on
// edge cases such as missing addresses, odd letter case and retry counts at the limit. The load
// error test also feeds loadError's result into failureStep, which covers the path from an engine
// error to the view's reaction. The address here plays the shown agent in the navigation,
// microphone and failure address tests.
constexpr std::string_view kWebViewRulesTestAgent = "http://127.0.0.1:18700/ui/";

TEST(WebViewRules, NavigationActions) {
  using T = NavigationType;
  struct Case {
    T type;
    // An action may come without an address; nullopt has to leave the load in the view.
    std::optional<std::string_view> url;
    bool allow;
    // The address handed to the browser pane, expected exactly as it was written in the link;
    // nullopt when the load stays.
    std::optional<std::string> pane;
  };
  const Case cases[] = {
      {T::kLinkClicked, "https://127.0.0.3:9/x", false, "https://127.0.0.3:9/x"},
      {T::kLinkClicked, "http://example.org/", false, "http://example.org/"},
      {T::kLinkClicked, "http://127.0.0.1:18700/ui/#/chat/a", true, std::nullopt},
      // The host alone decides: another port of the agent's host stays too.
      {T::kLinkClicked, "http://127.0.0.1:5/other", true, std::nullopt},
      {T::kLinkClicked, "mailto:someone@example.org", true, std::nullopt},
      {T::kLinkClicked, "ftp://files.example.org/a", true, std::nullopt},
      {T::kLinkClicked, std::nullopt, true, std::nullopt},
      {T::kFormSubmitted, "https://elsewhere.example/", true, std::nullopt},
      {T::kBackForward, "https://elsewhere.example/", true, std::nullopt},
      {T::kReload, "https://elsewhere.example/", true, std::nullopt},
      {T::kOther, "https://elsewhere.example/", true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto out = navigationPolicy(c.type, c.url, kWebViewRulesTestAgent);
    EXPECT_EQ(out.allow, c.allow) << c.url.value_or("(none)");
    EXPECT_EQ(out.toPane, c.pane) << c.url.value_or("(none)");
  }
  // An agent address without a host compares as "": any host is another one.
  EXPECT_EQ(navigationPolicy(T::kLinkClicked, "https://h/", "").toPane, "https://h/");
}

TEST(WebViewRules, ResponsesBecomeDownloads) {
  // A row is the header, whether the view can show the type, and the expected answer. A leading
  // space defeats the prefix match, so " attachment" is shown. With an inline or missing header
  // canShow decides, and false makes it a download.
  const std::tuple<std::optional<std::string_view>, bool, bool> cases[] = {
      {"ATTACHMENT; filename=x.txt", true, true},
      {"attachment", true, true},
      {"Attachment ; filename=\"a b\"", true, true},
      {"attachmentx", true, true},  // the rule looks at the beginning only
      {" attachment", true, false},
      {"inline; filename=x.txt", true, false},
      {std::nullopt, true, false},
      {std::nullopt, false, true},
      {"inline", false, true},
  };
  for (const auto& [cd, canShow, download] : cases) {
    EXPECT_EQ(responseIsDownload(cd, canShow), download) << cd.value_or("(none)") << " " << canShow;
  }
}

TEST(WebViewRules, NewWindowsGoToThePaneOnlyForWebAddresses) {
  EXPECT_EQ(newWindowTarget("https://127.0.0.3:9/x"), "https://127.0.0.3:9/x");
  EXPECT_EQ(newWindowTarget("http://127.0.0.1:18700/ui/"), "http://127.0.0.1:18700/ui/");
  // Each of these gives nullopt: schemes other than http and https, a web scheme without a host,
  // and a request without an address.
  for (std::optional<std::string_view> url :
       {std::optional<std::string_view>("file:///home/u/.ssh/id_ed25519"), std::optional<std::string_view>("about:blank"),
        std::optional<std::string_view>("javascript:alert(1)"), std::optional<std::string_view>("data:text/html,x"),
        std::optional<std::string_view>("http:///nohost"), std::optional<std::string_view>()}) {
    EXPECT_EQ(newWindowTarget(url), std::nullopt) << url.value_or("(none)");
  }
}

TEST(WebViewRules, MicrophoneAloneOnLoopbackOrTheAgentOverHTTPS) {
  struct Case {
    std::string_view page, agent;
    bool audio, video, grant;
  };
  // Loopback pages get the microphone although their port 5 is not the agent's 18700, but a
  // request with video, or for nothing, is refused even there. BOX.lan has to match box.lan;
  // grantsMedia compares hosts with ==, so that match rests on parseURL giving both in the same
  // letter case. The last two rows have an empty agent address: two missing hosts must not count
  // as the same host.
  const Case cases[] = {
      {"http://127.0.0.1:5/ui/", kWebViewRulesTestAgent, true, false, true},
      {"http://localhost:5/ui/", kWebViewRulesTestAgent, true, false, true},
      {"http://[::1]:5/ui/", kWebViewRulesTestAgent, true, false, true},
      {"http://127.0.0.1:5/ui/", kWebViewRulesTestAgent, false, true, false},
      {"http://127.0.0.1:5/ui/", kWebViewRulesTestAgent, true, true, false},
      {"http://127.0.0.1:5/ui/", kWebViewRulesTestAgent, false, false, false},
      {"https://box.lan:8443/ui/", "https://box.lan:8443/ui/", true, false, true},
      {"https://BOX.lan:8443/ui/", "https://box.lan:8443/ui/", true, false, true},
      // Plain HTTP to a remote agent: anyone on the way could put a recorder in the page.
      {"http://127.0.0.2:5/ui/", "http://127.0.0.2:5/ui/", true, false, false},
      {"https://other.lan/ui/", "https://box.lan:8443/ui/", true, false, false},
      {"https://box.lan/ui/", "https://box.lan/ui/", false, true, false},
      {"about:blank", "", true, false, false},
      {"file:///tmp/x.html", "", true, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(grantsMedia(c.page, c.audio, c.video, c.agent), c.grant)
        << c.page << " audio " << c.audio << " video " << c.video;
  }
}

TEST(WebViewRules, LoadErrorsAndTheirAddress) {
  // GLib names an error domain by its quark text, and loadError takes the domain in that form.
  const char* tls = g_quark_to_string(G_TLS_ERROR);
  EXPECT_EQ(loadError("WebKitNetworkError", 302), LoadError::kCancelled);
  EXPECT_EQ(loadError("WebKitPolicyError", 102), LoadError::kInterrupted);
  EXPECT_EQ(loadError(tls, G_TLS_ERROR_MISC), LoadError::kSecureConnectionFailed);
  EXPECT_EQ(loadError(tls, G_TLS_ERROR_EOF), LoadError::kSecureConnectionFailed);
  EXPECT_EQ(loadError(tls, G_TLS_ERROR_CERTIFICATE_REQUIRED), LoadError::kClientCertificateRejected);
  EXPECT_EQ(loadError("WebKitNetworkError", 301), LoadError::kOther);
  EXPECT_EQ(loadError("g-io-error-quark", G_IO_ERROR_CONNECTION_REFUSED), LoadError::kOther);
  // GIO's cancel is kept apart from WebKit's 302. It counts as a failed secure connection, so the
  // next check gets kRetry for a pinned agent, where kCancelled would give kNothing.
  EXPECT_EQ(loadError("g-io-error-quark", G_IO_ERROR_CANCELLED), LoadError::kSecureConnectionFailed);
  EXPECT_EQ(failureStep(loadError("g-io-error-quark", G_IO_ERROR_CANCELLED), false, true, 0),
            FailureStep::kRetry);
  EXPECT_EQ(certificateError(G_TLS_CERTIFICATE_UNKNOWN_CA), LoadError::kServerCertificateHasUnknownRoot);
  // The flags are a bit set, and an unknown CA wins over the other bits set beside it.
  EXPECT_EQ(certificateError(G_TLS_CERTIFICATE_UNKNOWN_CA | G_TLS_CERTIFICATE_BAD_IDENTITY),
            LoadError::kServerCertificateHasUnknownRoot);
  EXPECT_EQ(certificateError(G_TLS_CERTIFICATE_EXPIRED), LoadError::kServerCertificateUntrusted);
  EXPECT_FALSE(isTrustRelated(LoadError::kOther));
  EXPECT_FALSE(isTrustRelated(LoadError::kInterrupted));

  // Joins host and port so that one comparison checks both. A default FailureAddress, with an
  // empty host and port -1, reads ":-1".
  auto at = [](std::optional<std::string_view> failing, std::string_view agent) {
    auto a = failureAddress(failing, agent);
    return a.host + ":" + std::to_string(a.port);
  };
  EXPECT_EQ(at("https://127.0.0.2:9/ui/", kWebViewRulesTestAgent), "127.0.0.2:9");
  // The address names no port, so the default of https is expected.
  EXPECT_EQ(at("https://box.lan/ui/", kWebViewRulesTestAgent), "box.lan:443");
  // Pages without a host (a status page, about:blank) belong to the agent; without one, to "".
  EXPECT_EQ(at("about:blank", kWebViewRulesTestAgent), "127.0.0.1:18700");
  EXPECT_EQ(at(std::nullopt, kWebViewRulesTestAgent), "127.0.0.1:18700");
  EXPECT_EQ(at("about:blank", ""), ":-1");
  // Neither text yields a host, so the search ends with the default address.
  EXPECT_EQ(at("not a url", "nor this"), ":-1");
}

TEST(WebViewRules, FailureSteps) {
  using E = LoadError;
  using S = FailureStep;
  struct Case {
    E error;
    bool pending, pinned;
    // Retries already used. The limit is 2, so 0 and 1 still give kRetry and 2 gives kOffline.
    int retries;
    S step;
  };
  // A pending certificate wins even over kCancelled with both retries spent, but not over kOther,
  // which is not trust related and goes offline at once. Without a pin there is no retry at all,
  // as the kSecureConnectionFailed row with pinned false shows.
  const Case cases[] = {
      {E::kServerCertificateUntrusted, true, false, 0, S::kAskToTrust},
      {E::kCancelled, true, true, 2, S::kAskToTrust},
      {E::kCancelled, false, true, 0, S::kNothing},
      {E::kSecureConnectionFailed, false, true, 0, S::kRetry},
      {E::kSecureConnectionFailed, false, true, 1, S::kRetry},
      {E::kSecureConnectionFailed, false, true, 2, S::kOffline},
      {E::kSecureConnectionFailed, false, false, 0, S::kOffline},
      {E::kClientCertificateRejected, false, true, 0, S::kRetry},
      {E::kServerCertificateHasUnknownRoot, false, false, 0, S::kOffline},
      {E::kOther, true, true, 0, S::kOffline},
      {E::kInterrupted, false, false, 0, S::kNothing},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failureStep(c.error, c.pending, c.pinned, c.retries), c.step)
        << static_cast<int>(c.error) << " pending " << c.pending << " pinned " << c.pinned << " retries " << c.retries;
  }
}

TEST(WebViewRules, TrustPromptTexts) {
  // The date has two spaces on purpose of the check below: the prompt inserts the fields as they
  // are and does not reformat them.
  Presented p{"127.0.0.2", 9, "AB:CD", "kelto-agent", "Jan  2, 2027"};
  auto first = trustPrompt(p, false);
  EXPECT_EQ(first.message, "Trust this agent's certificate?");
  EXPECT_EQ(first.trustButton, "Trust and Connect");
  // Only the beginning and the end are compared, so the advice between them can be reworded
  // without breaking the test.
  EXPECT_TRUE(first.info.starts_with("127.0.0.2 uses a certificate the agent made for itself, so the system cannot "
                                     "verify it."));
  EXPECT_TRUE(first.info.ends_with("\n\nCertificate: kelto-agent\nValid until: Jan  2, 2027\nSHA-256: AB:CD"))
      << first.info;
  // A changed certificate gets another message and button, but the block of details at the end has
  // to stay.
  auto changed = trustPrompt(p, true);
  EXPECT_EQ(changed.message, "This agent's certificate has changed");
  EXPECT_EQ(changed.trustButton, "Trust the New Certificate");
  EXPECT_TRUE(changed.info.starts_with("The certificate 127.0.0.2 presents is not the one you approved before."));
  EXPECT_TRUE(changed.info.ends_with("SHA-256: AB:CD"));

  // This text becomes HTML, so the angle brackets of the host must come out escaped.
  EXPECT_EQ(waitingForDecisionBody("<h>"), "<p>The certificate of &lt;h&gt; needs your approval.</p>");
  EXPECT_EQ(notConnectedBody("127.0.0.2"),
            "<p style=\"color:#a33\">You did not trust the certificate of 127.0.0.2.</p>"
            "<p>Reload (Ctrl+R) to see it again, or pick another agent above.</p>");
  // The seconds are rounded to one decimal: 2.46 gives 2.5 and 0.04 gives 0.0. The responses are
  // the values of kTrustResponse and kCancelResponse.
  EXPECT_EQ(promptAnsweredLine(1000, 2.46), "[trust] prompt answered 1000 after 2.5s");
  EXPECT_EQ(promptAnsweredLine(1001, 0.04), "[trust] prompt answered 1001 after 0.0s");
}

TEST(WebViewRules, SaveNames) {
  // Input and expected name. Folders are cut off, so "../../x" gives x. A trailing slash goes
  // first, so "dir/" gives dir and not an empty name. A last component of ".." gives an empty
  // name, also at the end of a longer path.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"x.txt", "x.txt"}, {"../../x", "x"}, {"a/b/c.txt", "c.txt"}, {"dir/", "dir"},
      {"", ""},           {"..", ""},       {"a/..", ""},           {"report 2026.pdf", "report 2026.pdf"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(saveName(in), want) << in;
  // saveName sets no limit on the length: all 300 characters come back.
  std::string longName(300, 'n');
  EXPECT_EQ(saveName(longName), longName);
}

}  // namespace
}  // namespace keltomac
