// Titles from health answers, the https upgrade, routes, zoom, escaping and the loopback window.
#include "desktop/core/window_logic.hpp"

#include <gtest/gtest.h>

#include "desktop/core/tests/test_env.hpp"

namespace keltomac {
namespace {

// Checks the window helpers with literal addresses, health answers and page texts. The tests up to
// the page texts call functions that depend on their arguments alone. The last test differs:
// isLocalAgent and loopbackWorkspace ask a process-wide probe, so it runs in a fixture that
// removes the probe when the test ends.
TEST(WindowLogic, BaseAddressAndAutosaveNames) {
  // Three spellings of one agent must give one key, or a window would lose its saved frame when
  // the address is written another way.
  for (const char* url : {"http://127.0.0.1:5/ui/", "http://127.0.0.1:5/ui", "http://127.0.0.1:5/"}) {
    EXPECT_EQ(baseAddress(url), "http://127.0.0.1:5") << url;
    EXPECT_EQ(frameAutosaveName(url), "KeltoMain.aHR0cDovLzEyNy4wLjAuMTo1");
    EXPECT_EQ(splitAutosaveName(url), "KeltoSplit.aHR0cDovLzEyNy4wLjAuMTo1");
  }
  // The scheme is part of the base address, so the http and https forms of an agent have separate
  // records.
  EXPECT_NE(baseAddress("https://h/ui/"), baseAddress("http://h/ui/"));
  EXPECT_EQ(healthURL("http://h:1/ui/"), "http://h:1/health");
  EXPECT_EQ(healthURL("http:///ui/"), std::nullopt);
  EXPECT_EQ(healthURL("nonsense"), std::nullopt);
}

TEST(WindowLogic, HealthTitles) {
  const AgentEntry lab{"lab", "http://127.0.0.1:9/ui/", {}};
  // finalURL stays on http like the entry's address, so no row can turn into an upgrade.
  auto ok = [](std::string body, int status = 200) {
    return HealthAnswer{true, status, std::move(body), "http://127.0.0.1:9/health"};
  };
  struct Case {
    HealthAnswer answer;
    bool bridge;
    std::string title;
  };
  // Status 200 with a JSON object means online, even when the version is missing or a number; the
  // title then shows a bare v. HTML, a JSON array, status 500, an empty body and a default answer
  // all keep the offline title.
  const Case cases[] = {
      {ok(R"({"ok":true,"version":"1.4.2","uptime_seconds":5})"), false, "Kelto Agent — lab v1.4.2 · browser :18777"},
      {ok(R"({"version":"1.4.2"})"), true, "Kelto Agent — lab v1.4.2 · browser bridged ✓"},
      {ok(R"({"ok":true})"), false, "Kelto Agent — lab v · browser :18777"},
      {ok(R"({"version":7})"), false, "Kelto Agent — lab v · browser :18777"},
      {ok("<html>hi</html>"), false, "Kelto Agent — lab: offline"},
      {ok("[1,2]"), false, "Kelto Agent — lab: offline"},
      {ok(R"({"version":"1"})", 500), false, "Kelto Agent — lab: offline"},
      {ok(""), false, "Kelto Agent — lab: offline"},
      {HealthAnswer{}, false, "Kelto Agent — lab: offline"},
  };
  for (const auto& c : cases) {
    auto out = healthOutcome(lab, c.answer, c.bridge, 18777);
    EXPECT_FALSE(out.upgrade);
    EXPECT_EQ(out.title, c.title) << c.answer.body;
  }
}

TEST(WindowLogic, HttpsUpgrade) {
  HealthAnswer viaTLS{true, 200, "{}", "https://127.0.0.1:9/health"};
  EXPECT_TRUE(healthOutcome({"a", "HTTP://127.0.0.1:9/ui/", {}}, viaTLS, false, 1).upgrade);
  EXPECT_FALSE(healthOutcome({"a", "https://127.0.0.1:9/ui/", {}}, viaTLS, false, 1).upgrade);
  EXPECT_EQ(upgradedURL("http://127.0.0.1:9/ui/"), "https://127.0.0.1:9/ui/");
}

TEST(WindowLogic, ConversationRoutes) {
  // The slash after # is optional, and blanks around the key are trimmed. A malformed escape such
  // as %zz is kept as raw text, so the route is not lost.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"http://h/ui/#/chat/ab%20cd", "ab cd"},
      {"http://h/ui/#chat/  key\t", "key"},
      {"http://h/ui/#/chat/", std::nullopt},
      {"http://h/ui/#/settings/general", std::nullopt},
      {"http://h/ui/", std::nullopt},
      {"http://h/ui/#/chat/%zz", "%zz"},
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(conversationFromURL(url), want) << url;
}

TEST(WindowLogic, ZoomControl) {
  EXPECT_EQ(zoomControl(1.25).label, "125%");
  // At each end of the range the button that would go further is disabled.
  EXPECT_FALSE(zoomControl(2.0).canZoomIn);
  EXPECT_FALSE(zoomControl(0.5).canZoomOut);
  // Segment 0 zooms out, 1 returns to 100% and 2 zooms in. At an end the zoom stays; between two
  // steps it moves to the neighbour, so 1.05 becomes 1.1 or 1.0.
  EXPECT_DOUBLE_EQ(zoomAfterTap(2.0, 2), 2.0);
  EXPECT_DOUBLE_EQ(zoomAfterTap(0.5, 0), 0.5);
  EXPECT_DOUBLE_EQ(zoomAfterTap(1.05, 2), 1.1);
  EXPECT_DOUBLE_EQ(zoomAfterTap(1.05, 0), 1.0);
  EXPECT_DOUBLE_EQ(zoomAfterTap(1.75, 1), 1.0);
}

TEST(WindowLogic, PagesEscapeWhatTheyInsert) {
  EXPECT_EQ(escapeHTML(R"(<a href="x">&'</a>)"), "&lt;a href=&quot;x&quot;&gt;&amp;&#39;&lt;/a&gt;");
  std::string page = offlinePage("http://h/ui/?a=<b>&c", "it's \"down\"");
  EXPECT_NE(page.find("<h2>Agent not reachable</h2>"), std::string::npos);
  EXPECT_NE(page.find("http://h/ui/?a=&lt;b&gt;&amp;c"), std::string::npos);
  EXPECT_NE(page.find("it&#39;s &quot;down&quot;"), std::string::npos);
  // The tag from the address must not survive anywhere. The check works because the page's fixed
  // text has no such tag of its own, unlike noAgentPage.
  EXPECT_EQ(page.find("<b>"), std::string::npos);
  EXPECT_NE(noAgentPage().find("<h2>No agent yet</h2>"), std::string::npos);
}

class LoopbackTest : public testing::DesktopTest {
 protected:
  void TearDown() override {
    // The probe outlives the fixture: left in place, it would go on answering for later tests in
    // this program.
    setLocalAgentProbe(nullptr);
    DesktopTest::TearDown();
  }
};

TEST_F(LoopbackTest, IsLocalAgentAndTheServedWindow) {
  const AgentEntry remote{"r", "https://box:1/ui/", {}};
  const AgentEntry local{"l", "http://127.0.0.1:18669/ui/", {}};
  EXPECT_EQ(loopbackWorkspace({}), std::nullopt);
  // No agent is installed yet, so the first window is taken although the second one has the
  // loopback address.
  EXPECT_EQ(loopbackWorkspace({remote, local}), 0u);
  EXPECT_FALSE(isLocalAgent(local));

  // From here on an agent counts as installed. Entries match it by base address: the paths /ui/
  // and / are equal, https is not.
  setLocalAgentProbe([] { return LocalAgentFacts{true, "http://127.0.0.1:18669"}; });
  EXPECT_TRUE(isLocalAgent(local));
  EXPECT_TRUE(isLocalAgent({"l", "http://127.0.0.1:18669/", {}}));
  EXPECT_FALSE(isLocalAgent({"l", "https://127.0.0.1:18669/ui/", {}}));
  EXPECT_FALSE(isLocalAgent({"l", "", {}}));
  // The matching window now wins over the first, and without a match there is no falling back to
  // index 0.
  EXPECT_EQ(loopbackWorkspace({remote, local}), 1u);
  EXPECT_EQ(loopbackWorkspace({remote}), std::nullopt);
}

}  // namespace
}  // namespace keltomac
