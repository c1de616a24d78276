// Certificate requests and a pane's prompt queue on the main loop, with a window that records
// what it is asked to show; and the alert's texts.
#include "desktop/core/site_certs/certificate_prompts.hpp"

#include <time.h>

#include <gtest/gtest.h>

#include "desktop/core/tests/test_env.hpp"
#include "support/scoped_env.hpp"

namespace keltomac {
namespace {

using namespace std::chrono_literals;
using Decision = CertificateDecision;

// Members are filled by position: origin, fingerprint, subject, the two dates and the exception
// flag. The dates run from a minute ago to a day ahead, so an answer is not refused for them
// unless a test moves the request's clock.
BrowserCertificate promptedCert(const std::string& host, char fill) {
  double now = referenceTimeNow();
  return {{host, 8443}, std::string(64, fill), host, now - 60, now + 86400, std::nullopt};
}

// A window that keeps every alert it shows; a test answers them as the user would.
class RecordingWindow : public CertificatePromptWindow {
 public:
  // respond stays callable after the alert has been answered or closed, which is how the tests
  // send late answers. close() just counts and gives no answer of its own, so a refusal seen after
  // it must come from the queue.
  struct Shown : ShownCertificateAlert {
    CertificateAlert alert;
    std::function<void(int)> respond;
    int closes = 0;
    void close() override { ++closes; }
  };
  std::shared_ptr<ShownCertificateAlert> show(const CertificateAlert& alert, std::function<void(int)> respond) override {
    auto s = std::make_shared<Shown>();
    s->alert = alert;
    s->respond = std::move(respond);
    shown.push_back(s);
    return s;
  }
  // Entries are never removed, so shown[i] is the i-th alert ever shown and the size counts
  // presentations, not open alerts.
  std::vector<std::shared_ptr<Shown>> shown;
};

class CertificatePromptsTest : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    prompts = BrowserCertificatePrompts::make();
    window = std::make_shared<RecordingWindow>();
    // The queue gets a function to ask for its window, not the window itself, so a test can swap
    // in one that returns null. The lambda holds its own reference to the window.
    prompts->window = [w = window] { return w; };
  }
  // A request whose decisions go to decided under name.
  std::shared_ptr<BrowserCertificateRequest> request(const std::string& name, char fill,
                                                     std::chrono::milliseconds timeout = 120s) {
    // The default of 120 seconds is far beyond the 5 second limit of pump, so a timeout plays no
    // part unless a test asks for a short one.
    return BrowserCertificateRequest::make(promptedCert(name, fill), std::nullopt, "Browser tab [" + name + "]",
                                           timeout, [this, name](Decision d) { decided.emplace_back(name, d); });
  }
  static bool pump(const std::function<bool()>& pred, std::chrono::milliseconds limit = 5s) {
    return testing::pumpMainLoop(pred, limit);
  }

  // First, so it outlives the queue, which refuses what is left when it goes.
  std::vector<std::pair<std::string, Decision>> decided;
  std::shared_ptr<BrowserCertificatePrompts> prompts;
  std::shared_ptr<RecordingWindow> window;
};

TEST_F(CertificatePromptsTest, TwoRequestsOfOnePaneAreShownOneAfterTheOther) {
  auto first = request("one", 'A'), second = request("two", 'B');
  prompts->enqueue(first);
  prompts->enqueue(second);
  // The first request is shown within enqueue, without a turn of the main loop. The second must
  // not appear beside it.
  ASSERT_EQ(window->shown.size(), 1u);
  EXPECT_EQ(prompts->active(), first);
  // waiting() counts the request on screen as well, hence 2 and not 1.
  EXPECT_EQ(prompts->waiting(), 2u);

  // Responses number the buttons from kFirstButtonResponse in the order of the alert's list: +0 is
  // Cancel, +1 Continue Once and +2 Remember Certificate.
  window->shown[0]->respond(kFirstButtonResponse + 1);
  EXPECT_EQ(decided, (std::vector<std::pair<std::string, Decision>>{{"one", Decision::kOnce}}));
  EXPECT_EQ(window->shown[0]->closes, 0);  // the user's answer ended it
  // The next alert is not shown from inside respond; it arrives through the main loop, so the test
  // has to pump before it looks at shown[1].
  ASSERT_TRUE(pump([&] { return window->shown.size() == 2; }));
  EXPECT_NE(window->shown[1]->alert.info.find("Browser tab [two]"), std::string::npos);
  window->shown[1]->respond(kFirstButtonResponse + 2);
  EXPECT_EQ(decided.back(), std::make_pair(std::string("two"), Decision::kRemember));
  EXPECT_EQ(prompts->waiting(), 0u);
  EXPECT_EQ(prompts->active(), nullptr);
  // A late second answer, as an aborted dialog would give, changes nothing.
  window->shown[1]->respond(kFirstButtonResponse);
  EXPECT_EQ(decided.size(), 2u);
}

TEST_F(CertificatePromptsTest, EveryOtherResponseIsACancel) {
  // The first button is Cancel itself; the other values belong to no button and must never count
  // as consent.
  for (int response : {kFirstButtonResponse, -1001, -4, 7}) {
    auto r = request("h", 'A');
    prompts->enqueue(r);
    // After the first round the previous answer may still be working its way through the main
    // loop. Answering before r is active would reach an older alert, since shown.back() would not
    // be r's.
    ASSERT_TRUE(pump([&] { return prompts->active() == r; }));
    window->shown.back()->respond(response);
    EXPECT_EQ(decided.back().second, Decision::kCancel) << response;
  }
}

TEST_F(CertificatePromptsTest, ARequestThatEndsWhileWaitingIsNeverShown) {
  auto first = request("one", 'A'), abandoned = request("two", 'B'), third = request("three", 'C');
  prompts->enqueue(first);
  prompts->enqueue(abandoned);
  prompts->enqueue(third);
  // The request is finished directly, not through the queue, yet the queue's count drops from 3 to
  // 2 at once. The second alert ever shown then belongs to the third request.
  abandoned->finish(Decision::kCancel);  // its tab navigated elsewhere
  EXPECT_EQ(prompts->waiting(), 2u);
  window->shown[0]->respond(kFirstButtonResponse);
  ASSERT_TRUE(pump([&] { return window->shown.size() == 2; }));
  EXPECT_EQ(prompts->active(), third);
}

TEST_F(CertificatePromptsTest, OneAnswerReachesEveryPartyInOrder) {
  std::vector<int> order;
  auto r = request("h", 'A');
  // Completions can join before the request is shown. The sign records the decision and the digit
  // the party, so {1, 2} proves that both heard kOnce, in the order they were added.
  EXPECT_TRUE(r->addCompletion([&](Decision d) { order.push_back(d == Decision::kOnce ? 1 : -1); }));
  EXPECT_TRUE(r->addCompletion([&](Decision d) { order.push_back(d == Decision::kOnce ? 2 : -2); }));
  prompts->enqueue(r);
  window->shown[0]->respond(kFirstButtonResponse + 1);
  EXPECT_EQ(decided.size(), 1u);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  r->finish(Decision::kRemember);  // a second finish does nothing
  EXPECT_EQ(order.size(), 2u);
  // Once the request is finished, addCompletion reports false, so a latecomer can tell that it
  // joined too late.
  EXPECT_FALSE(r->addCompletion([&](Decision) { order.push_back(3); }));
}

TEST_F(CertificatePromptsTest, TimeOutWhileShownClosesTheAlertOnceAndRefuses) {
  // Only the first request gets the short timeout; the second keeps the default and must be
  // unharmed when the first one lapses.
  auto r = request("slow", 'A', 50ms), next = request("next", 'B');
  prompts->enqueue(r);
  prompts->enqueue(next);
  ASSERT_TRUE(pump([&] { return !decided.empty(); }));
  EXPECT_EQ(decided[0], std::make_pair(std::string("slow"), Decision::kCancel));
  // Nobody pressed a button, so the queue has to take the alert down itself. After a user's answer
  // the count stays at 0.
  EXPECT_EQ(window->shown[0]->closes, 1);
  ASSERT_TRUE(pump([&] { return window->shown.size() == 2; }));
  // By now the other request is on screen. The late Remember must neither overturn the refusal nor
  // be taken as the answer to the new alert.
  window->shown[0]->respond(kFirstButtonResponse + 2);  // too late
  EXPECT_EQ(decided.size(), 1u);
  EXPECT_EQ(window->shown[0]->closes, 1);
  EXPECT_EQ(prompts->active(), next);
}

TEST_F(CertificatePromptsTest, ACertificateThatExpiresWhileShownIsRefused) {
  auto r = request("h", 'A');
  // Time stands exactly at validUntil, which already counts as expired. The alert still appears,
  // and the date is held against the answer, so Remember becomes a refusal. Copying the
  // certificate avoids capturing r, which would make the request own itself through its clock.
  r->clock = [c = r->certificate] { return c.validUntil; };
  prompts->enqueue(r);
  window->shown[0]->respond(kFirstButtonResponse + 2);
  EXPECT_EQ(decided.back().second, Decision::kCancel);
}

TEST_F(CertificatePromptsTest, NoWindowRefusesAtOnce) {
  prompts->window = [] { return std::shared_ptr<CertificatePromptWindow>(); };
  auto r = request("h", 'A'), s = request("k", 'B');
  prompts->enqueue(r);
  prompts->enqueue(s);
  // Both are refused inside enqueue, without pumping, and nothing stays in the queue.
  EXPECT_EQ(decided, (std::vector<std::pair<std::string, Decision>>{{"h", Decision::kCancel}, {"k", Decision::kCancel}}));
  EXPECT_TRUE(window->shown.empty());
  EXPECT_EQ(prompts->waiting(), 0u);
}

TEST_F(CertificatePromptsTest, APaneThatGoesAwayClosesItsAlertAndRefusesTheRest) {
  auto r = request("one", 'A'), s = request("two", 'B');
  prompts->enqueue(r);
  prompts->enqueue(s);
  // A reference of the test's own keeps the alert alive after the queue is gone, so its close
  // count can be read and its respond called.
  auto shown = window->shown[0];
  prompts.reset();
  EXPECT_EQ(shown->closes, 1);
  // The request on screen and the one still waiting are both refused before reset() returns.
  EXPECT_EQ(decided.size(), 2u);
  shown->respond(kFirstButtonResponse + 1);
  EXPECT_EQ(decided.size(), 2u);
}

TEST(CertificateAlertText, TitleDetailAndButtons) {
  auto cert = promptedCert("h", 'A');
  auto saved = promptedCert("h", 'B');
  auto sameFingerprint = cert;
  // The flag differs but the fingerprint does not. Only a different fingerprint may bring up the
  // title for a change and the previously approved section.
  sameFingerprint.validityPeriodException = true;
  struct Case {
    std::string what;
    std::optional<BrowserCertificate> previous;
    std::string title;
    bool previouslyApproved;
  };
  const Case cases[] = {
      {"first time", std::nullopt, "Review this website’s certificate", false},
      {"changed", saved, "This website’s certificate has changed", true},
      {"same fingerprint, other flag", sameFingerprint, "Review this website’s certificate", false},
  };
  for (const auto& c : cases) {
    auto r = BrowserCertificateRequest::make(cert, c.previous, "Browser tab [7]", 120s, [](Decision) {});
    auto a = BrowserCertificatePrompts::makeAlert(*r);
    EXPECT_EQ(a.title, c.title) << c.what;
    EXPECT_EQ(a.buttons, (std::vector<std::string>{"Cancel", "Continue Once", "Remember Certificate"}));
    EXPECT_EQ(a.info,
              "Kelto cannot verify who issued this certificate. Confirm the fingerprint with the server owner before "
              "continuing.\n\nhttps://h:8443\nBrowser tab [7]");
    // The dates depend on the current time and the local zone, so just the labels around them are
    // pinned.
    EXPECT_TRUE(a.detail.starts_with("Certificate: h\nValid from: ")) << a.detail;
    EXPECT_NE(a.detail.find("\nValid until: "), std::string::npos);
    EXPECT_NE(a.detail.find("\n\nSHA-256 fingerprint\n" + cert.formattedFingerprint()), std::string::npos);
    EXPECT_EQ(a.detail.find("\n\nPreviously approved\n" + saved.formattedFingerprint()) != std::string::npos,
              c.previouslyApproved)
        << c.what;
    EXPECT_TRUE(a.detail.ends_with("A changed certificate needs a new decision. Nothing is installed in macOS or Chrome."));
  }
  auto excepted = cert;
  // The flag on the certificate itself, unlike the one on a previous approval above, changes the
  // opening sentence of the alert.
  excepted.validityPeriodException = true;
  auto r = BrowserCertificateRequest::make(excepted, std::nullopt, "ctx", 120s, [](Decision) {});
  EXPECT_TRUE(BrowserCertificatePrompts::makeAlert(*r).info.starts_with(
      "This certificate is not trusted by macOS and its issued validity period is longer than macOS permits."));
}

TEST(CertificateAlertText, Dates) {
  double at = referenceTimeFromUnix(1767225600 + 3 * 3600 + 7 * 60);  // 2026-01-01 03:07 UTC
  kelto::testing::ScopedEnv env;
  env.set("TZ", "UTC");
  // The C library may go on using the zone it read earlier, so the new TZ counts for certain only
  // after tzset(). Without it the expected hour could depend on the machine.
  tzset();
  EXPECT_EQ(certificateDateText(at, false), "Jan 1, 2026");
  // The hour is padded and on a 24-hour clock, while the day is not padded: "03:07" but "Jan 1".
  EXPECT_EQ(certificateDateText(at, true), "Jan 1, 2026, 03:07");
}

}  // namespace
}  // namespace keltomac
