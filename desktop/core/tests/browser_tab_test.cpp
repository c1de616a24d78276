// A browser tab without its web view: loads and their waiters, the address and scheme rules, the
// user's own navigations, page dialogs and the certificate gate, over a fake view and clock.
#include "desktop/core/browser/tab_state.hpp"
#include "desktop/core/browser/cursor_motion.hpp"

#include <re2/re2.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "desktop/core/control_server.hpp"
#include "desktop/core/tests/fake_tab.hpp"
#include "desktop/core/tests/test_env.hpp"

namespace keltomac {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeView;

// The tests play the web engine themselves. The fake view just notes what it was asked to load,
// and nothing starts, commits or ends until a test calls start, finish or a tab callback directly.
// The clock moves only when advanced, so time-outs fire at known points.
class BrowserTabTest : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    store = std::make_unique<BrowserCertificateStore>(defaults());
    tab = TabState::make("kltabc123", view, clock, *store, "/nonexistent");
    // Requests are collected, not answered, so a prompt stays open until a test calls finish on it
    // with a decision.
    tab->presentCertificate = [this](std::shared_ptr<BrowserCertificateRequest> r) { prompts.push_back(r); };
  }
  // The engine starting the load the view was last asked for (or url), as the page's main frame.
  void start(const std::string& url = "") {
    // Without a url this needs an earlier load request, since back() on an empty list is
    // undefined. The view shows the new address before the tab hears of the start, as refuse and
    // the recorded activity depend on the current page.
    view.current = url.empty() ? view.loads.back() : url;
    tab->loadStarted();
  }
  // A normal end is two steps, commit and then finish. Tests that need a page stuck halfway call
  // loadCommitted alone.
  void finish() {
    tab->loadCommitted();
    tab->loadFinished();
  }
  // Navigates and records the outcome in results.
  void go(const std::string& text) {
    // One entry is added when a navigation's waiter is told, so the size of results also shows
    // that no waiter was told twice.
    tab->navigate(text, kLoadLimitSeconds, [this](bool ok) { results.push_back(ok); });
  }
  Policy decide(NavigationType type, const std::string& url) {
    // Works only for decisions given before navigationAction returns; a held one fails the
    // expectation. Tests that expect a hold call navigationAction directly, with a callback that
    // does not refer to a local here.
    std::optional<Policy> got;
    tab->navigationAction(type, url, [&](Policy p) { got = p; });
    EXPECT_TRUE(got.has_value()) << "decision held for " << url;
    return got.value_or(Policy::kUse);
  }

  // The tab works against these objects, so they are declared before it: members are destroyed in
  // reverse order, and the tab's pointer is released first.
  FakeView view;
  FakeClock clock;
  std::unique_ptr<BrowserCertificateStore> store;
  std::shared_ptr<TabState> tab;
  std::vector<bool> results;
  std::vector<std::shared_ptr<BrowserCertificateRequest>> prompts;
  std::vector<Policy> held;
};

TEST(TabAddressTest, CompletionAndSchemes) {
  EXPECT_EQ(completeAddress("example.com/a"), "https://example.com/a");
  EXPECT_EQ(completeAddress("about:blank"), "about:blank");
  EXPECT_EQ(completeAddress("http://example.com"), "http://example.com");
  struct {
    const char* url;
    bool may;
  } cases[] = {{"http://a", true},          {"HTTPS://a/b", true},        {"about:blank", true},
               {"about:srcdoc", true},      {"blob:https://a/x", true},   {"file:///etc/os-release", false},
               {"javascript:alert(1)", false}, {"data:text/html,x", false}, {"ftp://a", false},
               {"about:config", false},     {"blob:file:///x", false}};
  for (const auto& c : cases) EXPECT_EQ(tabMayOpen(c.url), c.may) << c.url;
  EXPECT_TRUE(tabUserAgent().ends_with(" KeltoMac/" KELTOMAC_VERSION)) << tabUserAgent();
}

TEST_F(BrowserTabTest, LoadsEndOnceForTheirOwnWaiters) {
  EXPECT_EQ(tab->url(), "about:blank");
  go("example.com/x");
  EXPECT_EQ(view.loads.back(), "https://example.com/x");
  go("http://b.test/");
  EXPECT_EQ(results, std::vector<bool>{false});  // the first is told at once
  // The first load's late end belongs to nobody.
  tab->loadFailed();
  // The failure arrives after the second navigate but before its loadStarted, so it must not be
  // charged to the second load. The count stays at the one false from the replaced waiter.
  EXPECT_EQ(results.size(), 1u);
  start();
  finish();
  // The second waiter gets its true from its own start, commit and finish, which leaves one false
  // and one true for two navigations.
  EXPECT_EQ(results, (std::vector<bool>{false, true}));
  EXPECT_FALSE(tab->loading());
  clock.advance(30s);  // the spent time-out does nothing
  EXPECT_EQ(results.size(), 2u);
}

TEST_F(BrowserTabTest, TimeOutCountsOnlyACommittedPage) {
  go("http://slow.test/");
  start();
  tab->loadCommitted();
  // Enough to pass kLoadLimitSeconds. The page has committed, so there is something to show and
  // the waiter is told true although the load never finished. The late loadFinished then finds no
  // waiter.
  clock.advance(25s);
  EXPECT_EQ(results, std::vector<bool>{true});
  tab->loadFinished();
  EXPECT_EQ(results.size(), 1u);

  // A server that never answers is not a success.
  go("http://silent.test/");
  start();
  clock.advance(25s);
  // Same wait, but without a commit: the result is false, and loadProblem holds the text that
  // explains it.
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  EXPECT_EQ(tab->loadProblem().value_or(""), kNotLoadedInTime);
}

TEST_F(BrowserTabTest, PageStartedLoadTakesOverTheWaiters) {
  go("http://a.test/");
  start();
  tab->loadCommitted();
  // No navigate comes before this start, so the waiter from go passes to the new load. Were the
  // first load's timer left running, its commit would make the time-out report true for a page
  // already being replaced.
  start("http://a.test/next");  // a script navigates on
  clock.advance(25s);
  EXPECT_TRUE(results.empty()) << "the first load's time-out applied";
  finish();
  EXPECT_EQ(results, std::vector<bool>{true});
}

TEST_F(BrowserTabTest, FailuresDownloadsAndRefusedSchemes) {
  go("http://a.test/");
  start();
  tab->loadFailed();
  // The failure has already used up the waiter, so this second end must add no result.
  tab->loadFinished();  // the engine's end after a failure
  EXPECT_EQ(results, std::vector<bool>{false});

  go("http://a.test/file");
  start();
  // The disposition is matched without regard to case and wins even when the second argument is
  // true. Without a disposition that argument decides: true shows the response, false downloads
  // it.
  EXPECT_EQ(tab->responseDecision("Attachment; filename=x", true), Policy::kDownload);
  tab->loadFailed();
  // Turning a response into a download ends the page load with a failure. The waiter is still told
  // true, because the navigation did lead to something.
  EXPECT_EQ(results, (std::vector<bool>{false, true}));
  EXPECT_EQ(tab->responseDecision(std::nullopt, true), Policy::kUse);
  EXPECT_EQ(tab->responseDecision(std::nullopt, false), Policy::kDownload);

  // The count is taken first to show that a refused address never reaches the view, while the
  // caller still gets its false.
  size_t loads = view.loads.size();
  go("file:///etc/os-release");
  EXPECT_EQ(view.loads.size(), loads);
  EXPECT_EQ(results.back(), false);
  // The scheme rule also holds for navigations the page begins, which come through
  // navigationAction and not through navigate.
  EXPECT_EQ(decide(NavigationType::kLinkClicked, "file:///etc/hostname"), Policy::kIgnore);
  EXPECT_EQ(decide(NavigationType::kOther, "javascript:alert(1)"), Policy::kIgnore);
  EXPECT_EQ(tab->loadProblem().value_or(""), kOnlyWebPages);
  EXPECT_EQ(decide(NavigationType::kLinkClicked, "https://ok.test/"), Policy::kUse);
}

// In a remote agent's pane nothing but the user's own typing opens this computer's pages: not
// a script's navigation, a click or a redirect the agent set off.
TEST_F(BrowserTabTest, ARemoteAgentsTabNeverReachesThisComputer) {
  tab->guardsThisComputer = true;
  for (std::string url : {"http://127.0.0.1:18669/ui/", "http://localhost:6379/", "http://0x7f.1/", "http://[::1]/"}) {
    EXPECT_EQ(decide(NavigationType::kOther, url), Policy::kIgnore) << url;
    EXPECT_EQ(decide(NavigationType::kLinkClicked, url), Policy::kIgnore) << url;
  }
  EXPECT_EQ(tab->loadProblem().value_or(""), kNoLocalPagesForRemote);
  EXPECT_EQ(decide(NavigationType::kOther, "https://example.test/"), Policy::kUse);
  tab->userNavigate("localhost:8080");
  EXPECT_EQ(decide(NavigationType::kOther, "https://localhost:8080/"), Policy::kUse);
  // The permission from typing must not carry over to the agent: after this navigate, the same
  // host and port are refused again.
  go("https://example.test/next");  // an agent's navigation ends that
  EXPECT_EQ(decide(NavigationType::kOther, "http://localhost:8080/admin"), Policy::kIgnore);
  tab->guardsThisComputer = false;
  EXPECT_EQ(decide(NavigationType::kOther, "http://127.0.0.1:18669/ui/"), Policy::kUse);
}

TEST_F(BrowserTabTest, UserNavigationsAreRecordedOnceWithoutQueries) {
  view.current = "https://start.test/?session=1";
  tab->userNavigate("weather");
  EXPECT_EQ(view.loads.back(), "https://weather");
  // The decision comes before the start, as in the engine: it tells what kind of navigation this
  // is, and the start that follows belongs to it.
  decide(NavigationType::kOther, "https://weather");
  start();
  finish();
  // A link the user clicked a moment ago, carrying a one-time code.
  tab->lastUserInput = [this] { return clock.now() - 2s; };
  decide(NavigationType::kLinkClicked, "https://site.test/reset?code=SECRET#frag");
  start("https://site.test/reset?code=SECRET#frag");
  // The same kind of link 20 seconds after the last input is the page's own doing.
  tab->lastUserInput = [this] { return clock.now() - 20s; };
  decide(NavigationType::kLinkClicked, "https://site.test/auto");
  start("https://site.test/auto");
  // Going back is recorded although the last input is still 20 seconds old; the age of the input
  // matters for links, not here.
  decide(NavigationType::kBackForward, "https://site.test/reset");
  start("https://site.test/reset");
  // During an agent action nothing is the user's.
  tab->inFlight = 1;
  decide(NavigationType::kReload, "https://site.test/reset");
  start("https://site.test/reset");
  tab->inFlight = 0;

  auto events = tab->userActivity.take("c1");
  // Five navigations but three events: the automatic link and the reload during the action are
  // left out. The automatic page still counts as the place the user came from, so events[2].from
  // names it.
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, "typed_url");
  EXPECT_EQ(events[0].url, "https://weather");
  EXPECT_EQ(events[0].from, "https://start.test/");
  EXPECT_EQ(events[1].kind, "link");
  EXPECT_EQ(events[1].url, "https://site.test/reset");
  EXPECT_EQ(events[1].from, "https://weather");
  EXPECT_EQ(events[2].from, "https://site.test/auto");
  EXPECT_EQ(events[2].kind, "back_forward");
  EXPECT_TRUE(tab->userActivity.take("c1").empty());
  // Taking is tracked per conversation. c1 has had all three and gets none, while c2 still gets
  // the full list.
  EXPECT_EQ(tab->userActivity.take("c2").size(), 3u);

  // The tab's own blank page leaves the programmatic mark for the next start.
  go("about:blank");
  start();
  tab->lastUserInput = [this] { return clock.now(); };
  decide(NavigationType::kLinkClicked, "https://site.test/after");
  start("https://site.test/after");
  EXPECT_TRUE(tab->userActivity.take("c1").empty());
}

TEST(UserActivityLogTest, KeepsFortyAndTellsEachConversationOnce) {
  UserActivityLog log;
  SystemTime t0 = SystemTime{} + std::chrono::seconds(1781827200);  // 2026-06-19T00:00:00Z
  for (int i = 0; i < 10; ++i) log.append(t0, "link", "https://a/" + std::to_string(i), "");
  EXPECT_EQ(log.take("early").size(), 10u);
  for (int i = 10; i < 45; ++i) log.append(t0, "link", "https://a/" + std::to_string(i), "https://a/");
  // 45 entries went in and 40 are kept, so the five oldest, 0 to 4, are gone and counted as
  // dropped. The reader "early" had already taken 0 to 9 and now gets 10 to 44, which is 35.
  EXPECT_EQ(log.events().size(), 40u);
  EXPECT_EQ(log.dropped(), 5u);
  auto later = log.take("early");
  ASSERT_EQ(later.size(), 35u);
  EXPECT_EQ(later.front().url, "https://a/10");
  EXPECT_EQ(log.take("never").size(), 40u);
  // With 0 to 4 dropped, index 5 is entry 10, the first one appended with a from. An empty from is
  // left out of the JSON, as the last check shows.
  auto j = UserActivityLog::json({log.events()[5]});
  EXPECT_EQ(j.dump(), R"([{"at":"2026-06-19T00:00:00Z","from":"https://a/","kind":"link","url":"https://a/10"}])");
  EXPECT_FALSE(UserActivityLog::json({{t0, "reload", "https://a/", ""}})[0].contains("from"));
}

TEST_F(BrowserTabTest, PageDialogsDuringAnActionAreRefusedAndReported) {
  EXPECT_EQ(tab->scriptDialog("Delete account?"), TabState::DialogRoute::kAskUser);
  // A dialog left to the user is not kept for the agent's report.
  EXPECT_FALSE(tab->takeDialog());
  tab->inFlight = 1;
  // With an action in flight the dialog gets the answer false at once and its text is stored.
  // takeDialog hands the text out once, then is empty.
  EXPECT_EQ(tab->scriptDialog("Delete account?"), TabState::DialogRoute::kAnswerFalse);
  EXPECT_EQ(tab->takeDialog().value_or(""), "Delete account?");
  EXPECT_FALSE(tab->takeDialog());
}

// ---- the certificate gate ----

class CertificateGateTest : public BrowserTabTest {
 protected:
  void SetUp() override {
    BrowserTabTest::SetUp();
    double now = referenceTimeNow();
    // Valid from a minute ago until a day ahead, so the date check passes unless a test moves the
    // end.
    cert = {{"127.0.0.2", 4443}, std::string(64, 'A'), "CN=self", now - 60, now + 86400, std::nullopt};
    // Inspection answers at once with whatever verdict holds at that moment, so a test changes the
    // outcome by assigning verdict before it calls refuse.
    tab->inspect = [this](BrowserServerTrust, BrowserTLSOrigin, std::function<void(BrowserCertificateInspection)> done) {
      inspections++;
      done(verdict);
    };
    verdict.verdict = BrowserCertificateInspection::Approval{cert};
  }
  // The engine refuses the site's certificate for the page just started.
  void refuse() { tab->tlsFailed(view.current, BrowserServerTrust{{"der"}, 1}); }
  // Gives "none" when there is no block at all, which keeps that case apart from a block whose
  // state is missing.
  std::string state() const {
    return tab->certificateBlock() ? tab->certificateBlock()->value("state", "") : std::string("none");
  }

  const std::string site = "https://127.0.0.2:4443/";
  BrowserCertificate cert;
  BrowserCertificateInspection verdict;
  int inspections = 0;
};

TEST_F(CertificateGateTest, ApprovedOnceLoadsAndTheNextVisitAsksAgain) {
  go(site);
  decide(NavigationType::kOther, site);
  start();
  refuse();
  ASSERT_EQ(prompts.size(), 1u);
  EXPECT_EQ(state(), "certificate_approval_required");
  EXPECT_TRUE(tab->certificateBlock()->value("needs_user_approval", false));
  EXPECT_EQ(tab->certificateBlock()->value("url", ""), site);
  EXPECT_EQ(prompts[0]->context, "Browser tab [kltabc123]");
  // Approval does two things in the view: the host, without its port, is let through, and the same
  // address is loaded again.
  prompts[0]->finish(CertificateDecision::kOnce);
  EXPECT_EQ(view.allowed, std::vector<std::string>{"127.0.0.2"});
  EXPECT_EQ(view.loads.back(), site);
  EXPECT_EQ(decide(NavigationType::kOther, site), Policy::kUse);  // approved for this visit
  start();
  finish();
  // The waiter from go lives through the refusal, the prompt and the second load, and is told
  // once, with the final outcome.
  EXPECT_EQ(results, std::vector<bool>{true});
  EXPECT_EQ(state(), "none");

  // The engine now accepts the certificate, so the next visit is held before it goes out.
  tab->navigationAction(NavigationType::kLinkClicked, site, [this](Policy p) { held.push_back(p); });
  EXPECT_TRUE(held.empty());
  ASSERT_EQ(prompts.size(), 2u);
  prompts[1]->finish(CertificateDecision::kRemember);
  EXPECT_EQ(held, std::vector<Policy>{Policy::kUse});
  // kRemember writes to the store, unlike kOnce, and the store is what lets the visit below pass
  // without a third prompt.
  EXPECT_TRUE(store->allows(cert, referenceTimeNow()));
  // Remembered: later visits pass without a prompt.
  go(site);
  EXPECT_EQ(decide(NavigationType::kOther, site), Policy::kUse);
  EXPECT_EQ(prompts.size(), 2u);
}

TEST_F(CertificateGateTest, CancelIsRememberedUntilTheUserReloads) {
  go(site);
  start();
  refuse();
  ASSERT_EQ(prompts.size(), 1u);
  // Cancelling ends the waiting load with false, leaves a block that says why, and never asks the
  // view to let the host through.
  prompts[0]->finish(CertificateDecision::kCancel);
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_EQ(state(), "certificate_rejected");
  EXPECT_TRUE(tab->certificateBlock()->value("error", "").starts_with("Certificate approval was cancelled"));
  EXPECT_TRUE(view.allowed.empty());

  // An agent's next navigate is refused at once with the declined text and no prompt.
  go(site);
  EXPECT_EQ(decide(NavigationType::kOther, site), Policy::kIgnore);
  EXPECT_EQ(results, (std::vector<bool>{false, false}));
  EXPECT_TRUE(tab->certificateBlock()->value("error", "").starts_with("The user declined this certificate."));
  EXPECT_EQ(prompts.size(), 1u);

  // The user's reload asks again.
  tab->userReload();
  tab->navigationAction(NavigationType::kReload, site, [](Policy) {});
  EXPECT_EQ(prompts.size(), 2u);
}

TEST_F(CertificateGateTest, UnacceptableCertificatesNeverPrompt) {
  // An invalid verdict goes straight to a block carrying the inspection's own text, with no
  // request for approval.
  verdict.verdict = BrowserCertificateInspection::Invalid{BrowserCertificateInspection::kBeyondUnknownAuthority};
  go(site);
  start();
  refuse();
  EXPECT_EQ(state(), "certificate_invalid");
  EXPECT_EQ(tab->certificateBlock()->value("error", ""), BrowserCertificateInspection::kBeyondUnknownAuthority);
  EXPECT_TRUE(prompts.empty());
  EXPECT_EQ(results, std::vector<bool>{false});

  // A refusal for another host than the page's is an ordinary failed load.
  go("https://main.test/");
  start();
  tab->tlsFailed("https://cdn.test/x.js", BrowserServerTrust{{"der"}, 1});
  // Still the one inspection from the first part: the failing host is cdn.test while the page is
  // main.test, so the certificate is not looked at. The earlier site's block has gone as well.
  EXPECT_EQ(inspections, 1);
  EXPECT_EQ(state(), "none");

  // Out of its dates by the time it is checked.
  cert.validUntil = referenceTimeNow() - 1;
  verdict.verdict = BrowserCertificateInspection::Approval{cert};
  go(site);
  start();
  refuse();
  EXPECT_EQ(tab->certificateBlock()->value("error", ""), "The certificate is no longer valid. Correct it on the server.");
  EXPECT_TRUE(prompts.empty());
}

TEST_F(CertificateGateTest, AnUnansweredPromptOutlastsTheAgentsWait) {
  go(site);
  start();
  refuse();
  // The time-out frees the agent's waiter with false, since no page was committed, but leaves the
  // prompt and its block for the user.
  clock.advance(25s);
  EXPECT_EQ(results, std::vector<bool>{false});
  EXPECT_EQ(state(), "certificate_approval_required");
  // Going elsewhere while the prompt waits ends the request with the visit.
  EXPECT_EQ(decide(NavigationType::kLinkClicked, "https://other.test/"), Policy::kUse);
  start("https://other.test/");
  EXPECT_TRUE(prompts[0]->finished());
  EXPECT_EQ(state(), "none");
  // Closing the tab ends everything it waited for.
  go(site);
  // Closing before the load has started still tells the waiter, so a caller is not left waiting,
  // and stops the view once.
  tab->close();
  EXPECT_EQ(results.back(), false);
  EXPECT_EQ(view.stops, 1);
}

// ---- downloads, on a real folder ----

class FakeDownload : public DownloadPort {
 public:
  // Only counts. A cancel here reports nothing back, so tests send the engine's late finish or
  // error themselves.
  void cancel() override { ++cancels; }
  uint64_t receivedBytes() const override { return received; }
  uint64_t totalBytes() const override { return total; }
  std::string sourceURL() const override { return "https://files.test/report"; }
  int cancels = 0;
  uint64_t received = 0, total = 0;
};

class DownloadsTest : public testing::DesktopTest {
 protected:
  // Not created here, so a test can tell whether a download made it.
  std::string folder() const { return dir_.file("Downloads/Kelto"); }
  mode_t mode(const std::string& path) const {
    struct stat st {};
    // lstat looks at the entry itself and does not follow a symbolic link. The mask keeps the
    // permission bits and drops the file type; a missing path gives 0.
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
  }
};

TEST_F(DownloadsTest, SavesPrivatelyUnderTheSafeName) {
  BrowserDownloads downloads(folder());
  int changes = 0;
  downloads.onChange = [&] { ++changes; };
  auto d = std::make_shared<FakeDownload>();
  ASSERT_TRUE(downloads.begin(d));
  // The suggested name comes from the server. Its parent folder parts and the colon must not
  // survive: ..\..\report:1.txt is saved as report1.txt.
  auto partial = downloads.decideDestination(d.get(), 200, "..\\..\\report:1.txt");
  ASSERT_TRUE(partial);
  d->received = 5;
  d->total = 10;
  auto running = downloads.summaries()[0];
  EXPECT_EQ(running.value("status", ""), "downloading");
  EXPECT_EQ(running.value("total_bytes", 0), 10);
  // No path is given while the download runs, so nobody opens a half written file; it appears once
  // the state is completed.
  EXPECT_FALSE(running.contains("path"));
  // Stands in for the engine writing the data. finished then moves it from the partial path to its
  // final place, which is why the partial no longer exists below.
  kelto::testing::writeTestFile(*partial, "hello");
  downloads.finished(d.get());
  const auto& rec = *downloads.records().back();
  EXPECT_EQ(rec.state, "completed");
  EXPECT_EQ(rec.filename, "report1.txt");
  EXPECT_TRUE(RE2::FullMatch(rec.id, "[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}")) << rec.id;
  // Each download has a folder named after its id, so two files of the same name do not collide.
  // The folder and file are open to their owner alone.
  EXPECT_EQ(*rec.destination, folder() + "/" + rec.id + "/report1.txt");
  EXPECT_EQ(kelto::testing::readTestFile(*rec.destination), "hello");
  EXPECT_EQ(mode(*rec.destination), 0600u);
  EXPECT_EQ(mode(*rec.directory), 0700u);
  EXPECT_FALSE(std::filesystem::exists(*partial));
  auto j = downloads.addingMetadata({{"ok", true}});
  EXPECT_EQ(j["downloads"][0].value("path", ""), *rec.destination);
  EXPECT_EQ(j["downloads"][0].value("bytes_received", 0), 5);
  EXPECT_EQ(j.value("download_note", ""), BrowserDownloads::kNote);
  EXPECT_EQ(changes, 3);
  // The engine's finish after a failure, or twice, changes nothing.
  downloads.finishWithError(d.get(), "late", false);
  EXPECT_EQ(downloads.records().back()->state, "completed");
}

TEST_F(DownloadsTest, RefusalsLeaveNoFileBehind) {
  BrowserDownloads downloads(folder());
  auto notFound = std::make_shared<FakeDownload>();
  downloads.begin(notFound);
  EXPECT_FALSE(downloads.decideDestination(notFound.get(), 404, "x.txt"));
  EXPECT_EQ(downloads.records().back()->error.value_or(""), "The server returned HTTP 404; no file was saved.");
  // A refused response is turned down before anything touches the disk, so even the download
  // folder is not made.
  EXPECT_FALSE(std::filesystem::exists(folder()));

  auto cancelled = std::make_shared<FakeDownload>();
  downloads.begin(cancelled);
  ASSERT_TRUE(downloads.decideDestination(cancelled.get(), 200, "y.bin"));
  // Copied as a string now, so the check after cancelAll does not depend on the record still
  // holding it.
  std::string own = *downloads.records().back()->directory;
  // Closing the tab: cancelled and gone at once, whatever the engine reports later.
  downloads.cancelAll();
  EXPECT_EQ(cancelled->cancels, 1);
  EXPECT_EQ(downloads.records().back()->state, "cancelled");
  EXPECT_FALSE(downloads.hasActive());
  downloads.finishWithError(cancelled.get(), "late", false);
  EXPECT_EQ(downloads.records().back()->state, "cancelled");
  EXPECT_FALSE(downloads.records().back()->json().contains("path"));
  EXPECT_FALSE(std::filesystem::exists(own));
  // Closed: the next one is cancelled without a record.
  auto late = std::make_shared<FakeDownload>();
  // cancelAll also closes the list for good: begin returns false and cancels the newcomer, and the
  // two earlier records stay the only ones.
  EXPECT_FALSE(downloads.begin(late));
  EXPECT_EQ(late->cancels, 1);
  EXPECT_EQ(downloads.records().size(), 2u);

  // A folder that is a symbolic link to a directory is refused.
  std::filesystem::create_directories(dir_.file("elsewhere"));
  std::filesystem::create_directories(dir_.file("Linked"));
  // Only the last part of the path is a link; its parent is a real directory. Following the link
  // would put files in elsewhere, which must stay empty.
  std::filesystem::create_directory_symlink(dir_.file("elsewhere"), dir_.file("Linked/Kelto"));
  BrowserDownloads linked(dir_.file("Linked/Kelto"));
  auto d = std::make_shared<FakeDownload>();
  linked.begin(d);
  EXPECT_FALSE(linked.decideDestination(d.get(), 200, "z"));
  EXPECT_EQ(linked.records().back()->error.value_or(""), BrowserDownloads::kNotADirectory);
  EXPECT_TRUE(std::filesystem::is_empty(dir_.file("elsewhere")));
}

TEST_F(DownloadsTest, LimitsOfEightRunningAndAHundredKept) {
  BrowserDownloads downloads(folder());
  std::vector<std::shared_ptr<FakeDownload>> running;
  for (int i = 0; i < 9; ++i) {
    running.push_back(std::make_shared<FakeDownload>());
    downloads.begin(running.back());
  }
  // The ninth is over the limit of eight. It is cancelled and kept as a failed record, while the
  // eighth, running[7], goes on.
  EXPECT_EQ(downloads.records().back()->state, "failed");
  EXPECT_EQ(downloads.records().back()->error.value_or(""), BrowserDownloads::kTooMany);
  EXPECT_EQ(running.back()->cancels, 1);
  EXPECT_EQ(running[7]->cancels, 0);
  // Finish five, so 3 run, then 92 more finished ones: 100 kept, the running never trimmed.
  for (int i = 0; i < 5; ++i) downloads.finishWithError(running[static_cast<size_t>(i)].get(), "x", false);
  for (int i = 0; i < 92; ++i) {
    auto d = std::make_shared<FakeDownload>();
    downloads.begin(d);
    downloads.finishWithError(d.get(), "y", false);
  }
  // Nine records and 92 more make 101, so one finished record is trimmed. The three still running
  // are among the oldest, which shows that age alone does not decide.
  EXPECT_EQ(downloads.records().size(), 100u);
  auto s = downloads.summaries();
  // The three running ones come first, followed by 20 of the 97 finished. They are still
  // "starting" because no destination was ever decided for them.
  ASSERT_EQ(s.size(), 23u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(s[i].value("status", ""), "starting");
  EXPECT_EQ(BrowserDownloads(folder()).addingMetadata(nlohmann::json::object()).dump(), R"({"downloads":[]})");
}

// ---- the cursor's motion ----

TEST(CursorMotionTest, PathsAndDurations) {
  auto arrow = arrowPath(kArrowScale);
  ASSERT_EQ(arrow.size(), 7u);
  EXPECT_EQ(arrow[0], (Point{0, 0}));
  // Scaling multiplies the outline's coordinates, and the first point stays at the origin.
  EXPECT_DOUBLE_EQ(arrow[3].y, 19.3 * 1.55);

  Point target{200, 300};
  // With no earlier position the move begins 90 right of and 70 below the target: 200 + 90 and 300
  // + 70. A known point is used as it is.
  Point from = moveStart(std::nullopt, std::nullopt, target);
  EXPECT_EQ(from, (Point{290, 370}));
  EXPECT_EQ(moveStart(std::nullopt, Point{1, 2}, target), (Point{1, 2}));
  auto first = planMove(from, target, {});
  EXPECT_TRUE(first.control.has_value());  // about 114 points: a curve
  // The distance is the root of 90 squared plus 70 squared, about 114, and 114 / 1500 is 0.076,
  // which gives about 0.316 seconds in all.
  EXPECT_NEAR(first.seconds, 114.0 / 1500 + 0.2 + 0.04, 0.01);
  EXPECT_EQ(first.at(0), from);
  EXPECT_EQ(first.at(1), target);

  EXPECT_EQ(planMove({10, 10}, {11, 11}, {}).seconds, 0);  // presses at once
  // Jitter is set to zero so the length is exact. A move of 30 points is a straight line and takes
  // the shortest time allowed.
  auto near = planMove({0, 0}, {30, 0}, {.jitter = 0});
  EXPECT_FALSE(near.control.has_value());
  EXPECT_EQ(near.seconds, kMinSeconds);
  // At 1500 points a second, 5000 points alone would take over three seconds, so the upper limit
  // applies.
  EXPECT_EQ(planMove({0, 0}, {5000, 0}, {.jitter = 0.99}).seconds, kMaxSeconds);

  EXPECT_EQ(easeInOut(0), 0);
  EXPECT_EQ(easeInOut(1), 1);
  EXPECT_LT(easeInOut(0.25), 0.25);  // slow start
  EXPECT_GT(easeInOut(0.75), 0.9);   // quick arrival
  double last = 0;
  // Checks steps of 0.05 across the range: the cursor may pause but must never move backwards.
  for (int i = 1; i <= 20; ++i) {
    double v = easeInOut(i / 20.0);
    EXPECT_GE(v, last);
    last = v;
  }
}

}  // namespace
}  // namespace keltomac
