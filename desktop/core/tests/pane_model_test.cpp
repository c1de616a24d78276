// The browser pane's model over fake tabs: closing rules, the agent tab limit, the tab menu and
// status line, the address field, zoom, and what the user sees when agents act.
#include "desktop/core/browser/pane_model.hpp"

#include <re2/re2.h>

#include <gtest/gtest.h>

#include "desktop/core/tests/fake_tab.hpp"
#include "desktop/core/tests/test_env.hpp"

namespace keltomac {
namespace {

using namespace std::chrono_literals;
using testing::FakeClock;
using testing::FakeView;

// The tabs refer to views owned by this fixture, so pane is declared after clock, store and views
// and is destroyed before them. A member the tabs use has to stay above it.
class PaneModelTest : public testing::DesktopTest {
 protected:
  void SetUp() override {
    DesktopTest::SetUp();
    store = std::make_unique<BrowserCertificateStore>(defaults());
    pane = std::make_unique<PaneModel>(
        [this](const std::string& id) {
          // Held by unique_ptr so that the view keeps its address when the vector grows; the tab
          // holds on to that address.
          views.push_back(std::make_unique<FakeView>());
          auto t = TabState::make(id, *views.back(), clock, *store, dir_.file("Downloads/Kelto"));
          // Entries of closed tabs are not removed. If a new tab lands at an old address, this
          // assignment replaces the stale entry.
          viewFor[t.get()] = views.back().get();
          return t;
        },
        clock);
    pane->onChange = [this] { ++changes; };
    pane->log = [this](const std::string& line) { logged.push_back(line); };
  }
  // Makes a tab without an address for the conversation key, and leaves the shown tab as it is.
  TabState& agentTab(const std::string& key, const std::string& title) {
    return pane->createTab(std::nullopt, TabOwner{key, title}, false, false);
  }
  FakeView& viewOf(const TabState& t) { return *viewFor.at(&t); }

  FakeClock clock;
  std::unique_ptr<BrowserCertificateStore> store;
  std::vector<std::unique_ptr<FakeView>> views;
  std::map<const TabState*, FakeView*> viewFor;
  std::unique_ptr<PaneModel> pane;
  int changes = 0;
  std::vector<std::string> logged;
};

TEST_F(PaneModelTest, ClosingKeepsATabAndSelectsTheLast) {
  // A copy of the id, because the tab itself is gone after closeTab.
  std::string only = pane->openUserTab("about:blank").id;
  EXPECT_TRUE(views.back()->loads.empty());  // a blank tab starts no load
  // Closing the only tab puts a fresh user tab in its place, so the pane is never left empty and
  // always has something to show.
  pane->closeTab(only);
  ASSERT_EQ(pane->tabs().size(), 1u);
  EXPECT_NE(pane->tabs()[0]->id, only);
  EXPECT_EQ(pane->current(), pane->tabs()[0].get());
  EXPECT_TRUE(pane->tabs()[0]->userOpened);

  for (int i = 0; i < 3; ++i) pane->openUserTab("about:blank");
  pane->select(*pane->tabs()[0]);
  // There are four tabs now, so index 3 is the last. Closing the selected first tab selects this
  // one and not its neighbour. The id is compared because the indexes shift.
  std::string last = pane->tabs()[3]->id;
  pane->closeTab(pane->tabs()[0]->id);
  EXPECT_EQ(pane->current()->id, last);
  int before = changes;
  // An unknown id is ignored, without even a change notice.
  pane->closeTab("kltnone00");
  EXPECT_EQ(changes, before);
  EXPECT_EQ(pane->tabs().size(), 3u);

  // Not selected: listed, but the shown tab stays.
  TabState& behind = agentTab("c1", "Alpha");
  EXPECT_EQ(pane->current()->id, last);
  EXPECT_TRUE(pane->tab(behind.id) != nullptr);
  EXPECT_TRUE(RE2::FullMatch(behind.id, "klt[a-z0-9]{6}")) << behind.id;
}

TEST(TabLimitTest, Evictions) {
  SystemTime now = SystemTime{} + std::chrono::hours(1000);
  // Makes n agent tabs, neither shown nor busy, all idle for the same time; each check then
  // changes only what it is about.
  auto tabs = [&](int n, std::chrono::seconds idle) {
    std::vector<TabLimit::Tab> out;
    for (int i = 0; i < n; ++i) out.push_back({"t" + std::to_string(i), true, false, false, now - idle});
    return out;
  };
  // One over the limit, but 30 seconds is not idle long enough, and 11 is still below twice the
  // limit.
  EXPECT_TRUE(TabLimit::evictions(tabs(11, 30s), 10, now, std::nullopt).empty());
  auto twelve = tabs(12, 30s);
  // Idle for 303, 307 and 309 seconds. Twelve tabs are two over the limit of ten, so the two
  // longest idle go, t9 and then t7, and t3 stays although it is idle too.
  for (int i : {3, 7, 9}) twelve[static_cast<size_t>(i)].lastActivity = now - 300s - std::chrono::seconds(i);
  EXPECT_EQ(TabLimit::evictions(twelve, 10, now, std::nullopt), (std::vector<std::string>{"t9", "t7"}));
  // Above twice the limit recent tabs go too, oldest first; equal times in pane order.
  EXPECT_EQ(TabLimit::evictions(tabs(7, 30s), 3, now, std::nullopt), std::vector<std::string>{"t0"});
  auto kept = tabs(7, 30s);
  // The last argument names a tab to spare, so the next in pane order goes in its place.
  EXPECT_EQ(TabLimit::evictions(kept, 3, now, "t0"), std::vector<std::string>{"t1"});
  auto guarded = tabs(12, 300s);
  guarded[0].current = true;
  guarded[1].busy = true;
  // Only t0 to t3 count, which is one over the limit of 3. The eight user tabs are just as idle
  // but are neither counted nor closed.
  for (size_t i = 2; i < 12; ++i) guarded[i].agent = i < 4;  // user tabs are never counted
  // Four agent tabs, the shown and the busy one kept: the first idle one goes.
  EXPECT_EQ(TabLimit::evictions(guarded, 3, now, std::nullopt), std::vector<std::string>{"t2"});
}

TEST_F(PaneModelTest, TheLimitClosesIdleAgentTabsAndExplainsThem) {
  defaults().set("maxAgentTabs", 10);
  for (int i = 0; i < 12; ++i) agentTab("c" + std::to_string(i % 2), "");
  std::string first = pane->tabs()[0]->id, second = pane->tabs()[1]->id;
  // The fake clock has not moved since the tabs were made, so just these two are idle, for the 5
  // minutes the log and the note report.
  pane->tabs()[0]->lastTouched = clock.now() - 300s;
  pane->tabs()[1]->lastTouched = clock.now() - 300s;
  // Without an owner they still count as agent tabs, since no user opened them; the log then says
  // "no conversation".
  pane->tabs()[0]->owner.reset();
  pane->tabs()[1]->owner.reset();
  // A tab the user opened and an agent used since is theirs: never closed.
  TabState& users = pane->openUserTab("about:blank");
  users.owner = TabOwner{"c1", "Beta"};
  users.lastTouched = clock.now() - 3600s;
  pane->enforceTabLimit(std::nullopt);
  // Twelve agent tabs against a limit of ten make two closings. Both were idle equally long, so
  // the first in the pane is logged first.
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(logged[0], "[tabs] closed " + first +
                           " (no conversation, idle 5 min, about:blank) — over the limit of 10 agent tabs");
  EXPECT_TRUE(pane->tab(users.id) != nullptr);
  EXPECT_EQ(pane->tab(first), nullptr);
  EXPECT_TRUE(pane->statusLine(1280, 1).starts_with("closed 2 agent tabs (limit 10) · 11 tab(s)")) << pane->statusLine(1280, 1);
  defaults().set("maxAgentTabs", 20);  // the note keeps the limit in force then
  EXPECT_EQ(pane->closedByLimitNote(second).value_or(""),
            "no such session " + second +
                ": this tab was closed automatically — the browser keeps at most 10 agent tabs and it had been idle "
                "for 5 min. Open the page again with navigate (omit session_id), and close tabs you no longer need.");
  EXPECT_FALSE(pane->closedByLimitNote("kltzzzzzz"));
  // The note about the closed tabs is over by now. Eleven tabs are left, ten of them agent tabs:
  // the user's tab is in the first number but not in 10/20, although it has an owner.
  clock.advance(31s);
  EXPECT_TRUE(pane->statusLine(1280, 1).starts_with("11 tab(s) in 2 conversation(s) · agent tabs 10/20 · "));

  // One closed: no plural.
  defaults().set("maxAgentTabs", 9);
  // Ten agent tabs against a limit of 9 is one too many, and 200 seconds without use is long
  // enough for closing.
  pane->tabs()[0]->lastTouched = clock.now() - 200s;
  pane->enforceTabLimit(std::nullopt);
  EXPECT_TRUE(pane->statusLine(1280, 1).starts_with("closed 1 agent tab (limit 9) · "));
}

TEST_F(PaneModelTest, LimitSettingAndDurations) {
  // The limit is held between 3 and 50. A missing setting, zero, text or a boolean gives the
  // default of 10, while a negative number is raised to 3.
  struct {
    nlohmann::json stored;
    int limit;
  } cases[] = {{nullptr, 10}, {0, 10}, {-5, 3}, {1, 3}, {2, 3}, {80, 50}, {2.5, 3}, {"x", 10}, {true, 10}, {12, 12}};
  for (const auto& c : cases) {
    // null in the table stands for a setting that was never stored.
    if (c.stored.is_null()) {
      defaults().remove("maxAgentTabs");
    } else {
      defaults().set("maxAgentTabs", c.stored);
    }
    EXPECT_EQ(agentTabLimit(), c.limit) << c.stored.dump();
  }
  // The unit changes at 90 seconds and at 90 minutes, and the number is cut, not rounded: 5399 s
  // is 89.98 minutes and shows as 89, and 5400 s is 1.5 hours and shows as 1.
  EXPECT_EQ(duration(89.9), "89 s");
  EXPECT_EQ(duration(90), "1 min");
  EXPECT_EQ(duration(5399), "89 min");
  EXPECT_EQ(duration(5400), "1 h");
}

TEST_F(PaneModelTest, TabMenuGroupsAndStatusLine) {
  TabState& one = pane->openUserTab("about:blank");
  viewOf(one).pageTitle = "One";
  TabState& two = pane->openUserTab("about:blank");
  viewOf(two).pageTitle = "Two";
  // With only user tabs the menu is a flat list, without headers, separators or indentation. The
  // groups appear once an agent has a tab.
  auto items = pane->menuItems();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].title, "One  [" + one.id + "]");
  EXPECT_EQ(pane->statusLine(1280, 0.5),
            "2 tab(s) · viewport 1280 px wide at 50% · type a URL above to drive it yourself");

  TabState& alpha = agentTab("c1", "Alpha");
  // Longer than the 28 characters a tab title gets in the menu; the header of a conversation gets
  // 34, as the row of L below shows.
  viewOf(alpha).pageTitle = std::string(40, 'T') + "\n\u200f";
  // Same key, so it joins Alpha's group in spite of its other title, and the header stays "Alpha".
  TabState& again = agentTab("c1", "Another title");
  (void)again;
  agentTab("c2", std::string(40, 'L'));
  items = pane->menuItems();
  std::vector<std::string> titles;
  for (const auto& i : items) titles.push_back(i.separator ? "---" : i.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"Alpha", "   " + std::string(28, 'T') + "  [" + alpha.id + "]",
                                              "   New tab  [" + again.id + "]", "---", std::string(34, 'L'),
                                              items[5].title, "---", "Your tabs", "   One  [" + one.id + "]",
                                              "   Two  [" + two.id + "]"}));
  // A header stands for no tab, so its id is empty.
  EXPECT_TRUE(items[0].header && items[0].tabID.empty());
  EXPECT_EQ(pane->statusLine(1280, 1),
            "5 tab(s) in 2 conversation(s) · agent tabs 3/10 · viewport 1280 px wide at 100% · type a URL above to "
            "drive it yourself");
  // A page without a title is listed by its address.
  viewOf(two).pageTitle = "";
  viewOf(two).current = "https://example.com/a";
  EXPECT_EQ(pane->menuItems().back().title, "   https://example.com/a  [" + two.id + "]");

  // Notes: a live limit note comes first, an expired one goes at the next refresh.
  pane->foreignNote = TimedNote{"● Beta is browsing in tab [x]", clock.now() + 20s};
  pane->limitNote = TimedNote{"closed 1 agent tab (limit 3)", clock.now() + 30s};
  EXPECT_TRUE(pane->statusLine(1280, 1).starts_with("closed 1 agent tab (limit 3) · ● Beta is browsing in tab [x] · 5"));
  // After 21 seconds the 20-second note has run out and the 30-second one is still live. Building
  // the status line also clears the expired note, which is why foreignNote is checked after it.
  clock.advance(21s);
  EXPECT_TRUE(pane->statusLine(1280, 1).starts_with("closed 1 agent tab (limit 3) · 5 tab(s)"));
  EXPECT_FALSE(pane->foreignNote);
}

TEST(AddressFieldTest, SearchOrAddress) {
  // Text with a space in it is searched even if it has a dot; a host with a dot or a port is
  // passed on as typed. A javascript: address becomes a search, so it never runs. Blank input
  // gives no target.
  struct {
    const char* typed;
    std::optional<std::string> target;
  } cases[] = {
      {"example.com", "example.com"},
      {"weather in Paris", "https://s.test/search?q=weather%20in%20Paris"},
      {"localhost:8080", "localhost:8080"},
      {"about:blank", "about:blank"},
      {"a.b c", "https://s.test/search?q=a.b%20c"},
      {"127.0.0.3:5/x", "127.0.0.3:5/x"},
      {"  word\t", "https://s.test/search?q=word"},
      {"   ", std::nullopt},
      {"\n", std::nullopt},
      {"javascript:alert(1)", "https://s.test/search?q=javascript%3Aalert%281%29"},
      {"file:///etc/hostname", "file:///etc/hostname"},
  };
  for (const auto& c : cases) EXPECT_EQ(addressFieldTarget(c.typed, "s.test"), c.target) << c.typed;
  std::string longText(10000, 'a');
  EXPECT_EQ(addressFieldTarget(longText, "s.test")->size(), longText.size() + 24);
}

TEST_F(PaneModelTest, FieldNavigationsAreTheUsersAndRefuseOtherSchemes) {
  TabState& tab = pane->openUserTab("about:blank");
  EXPECT_TRUE(pane->navigateFromField("127.0.0.3:5/x", "s.test"));
  EXPECT_EQ(views.back()->loads.back(), "https://127.0.0.3:5/x");
  EXPECT_EQ(tab.userActivity.events().back().kind, "typed_url");
  // The return value only says that the field held a target. The file: address gives true although
  // the tab refuses to load it, so the count of loads is what shows the refusal.
  size_t loads = views.back()->loads.size();
  EXPECT_TRUE(pane->navigateFromField("file:///etc/hostname", "s.test"));
  EXPECT_EQ(views.back()->loads.size(), loads);  // the tab's scheme rule refuses it
  EXPECT_FALSE(pane->navigateFromField("  ", "s.test"));
}

TEST_F(PaneModelTest, Zoom) {
  // A zoom of 0 means fit to the pane: its width divided by the layout width, here 640 / 1280. It
  // never enlarges, so 1600 / 1280 gives 1, and a pane without a width gives 1 too. A zoom set by
  // the user is taken as it is.
  EXPECT_EQ(PaneZoom::effective(0, 640, 1280), 0.5);
  EXPECT_EQ(PaneZoom::viewportWidth(640, 0.5), 1280);
  EXPECT_EQ(PaneZoom::effective(0, 1600, 1280), 1);
  EXPECT_EQ(PaneZoom::viewportWidth(1600, 1), 1600);
  EXPECT_EQ(PaneZoom::effective(0, 720, 1440), 0.5);
  EXPECT_EQ(PaneZoom::effective(0, 0, 1280), 1);
  EXPECT_EQ(PaneZoom::effective(0.8, 720, 1280), 0.8);
  // From a value between two steps it moves to the next one in that direction. At either end, 0.5
  // and 1.25, it stays put.
  EXPECT_EQ(PaneZoom::step(0.62, 1), 0.67);
  EXPECT_EQ(PaneZoom::step(0.5, -1), 0.5);
  EXPECT_EQ(PaneZoom::step(1.25, 1), 1.25);
  EXPECT_EQ(PaneZoom::step(1.0, -1), 0.9);
  EXPECT_EQ(PaneZoom::selectedIndex(0.8), 0u);
  EXPECT_EQ(PaneZoom::selectedIndex(0.5), 1u);
  // A stored zoom above the range becomes 1.25; a negative one or text becomes 0, which is fit. A
  // layout width of 600 is accepted, and 599 or text falls back to 1280.
  struct {
    nlohmann::json zoom, width;
    double storedZoom, layout;
  } cases[] = {{-1, 599, 0, 1280}, {100, "x", 1.25, 1280}, {"big", 1440, 0, 1440}, {0.5, 600, 0.5, 600}};
  for (const auto& c : cases) {
    defaults().set("browserZoom", c.zoom);
    defaults().set("browserLayoutWidth", c.width);
    EXPECT_EQ(PaneZoom::stored(), c.storedZoom) << c.zoom.dump();
    EXPECT_EQ(PaneZoom::layoutWidth(), c.layout) << c.width.dump();
  }
}

TEST_F(PaneModelTest, WhatTheUserSeesWhenAgentsAct) {
  TabState& user = pane->openUserTab("about:blank");
  TabState& a = agentTab("A", "Alpha");
  TabState& b = agentTab("B", "Beta");
  // Nothing viewed and a user tab shown: any agent's tab comes forward.
  pane->agentTouched(b, false);
  EXPECT_EQ(pane->current(), &b);
  pane->showConversation("A");
  EXPECT_EQ(pane->current(), &a);
  EXPECT_EQ(logged.back(), "[view] conversation A → tab " + a.id);
  // The user is now viewing conversation A, so another agent's work no longer changes the shown
  // tab and is only named in the status line.
  pane->agentTouched(b, false);
  EXPECT_EQ(pane->current(), &a);
  EXPECT_EQ(pane->statusLine(1280, 1).substr(0, pane->statusLine(1280, 1).find(" · ")),
            "● Beta is browsing in tab [" + b.id + "]");
  // An explicit request shows the tab even while another conversation is viewed; the result still
  // reports that B is not the viewed one.
  auto p = pane->present(b);
  EXPECT_TRUE(p.shown);
  EXPECT_FALSE(p.viewed);
  EXPECT_FALSE(p.paneVisible);
  EXPECT_EQ(logged.back(), "[present] tab " + b.id + " for B viewed=false pane=false");
  // Two tabs of a conversation touched at once: the first in pane order.
  TabState& a2 = agentTab("A", "Alpha");
  // The same time on both tabs forces the tie. The user's tab is selected next, so that
  // showConversation really has to move the selection.
  a2.lastTouched = a.lastTouched;
  pane->select(user);
  pane->showConversation("A");
  EXPECT_EQ(pane->current(), &a);
  // A conversation without tabs becomes the viewed one, but the shown tab stays.
  pane->showConversation("none");
  EXPECT_EQ(pane->current(), &a);
  EXPECT_EQ(pane->viewedConversation().value_or(""), "none");

  // The summaries give a conversation its user activity once.
  a.userActivity.append(clock.now(), "typed_url", "https://x.test/?code=1", "");
  auto first = pane->sessionSummaries("A");
  // Index 1 because the summaries follow the pane, where the user's tab comes first. The query is
  // dropped from the address, so a code in it does not reach the agent.
  EXPECT_EQ(first[1]["user_activity"][0].value("url", ""), "https://x.test/");
  EXPECT_FALSE(pane->sessionSummaries("A")[1].contains("user_activity"));
  EXPECT_EQ(first[1].value("owner_title", ""), "Alpha");
  // The default "x" tells an empty owner from a missing one.
  EXPECT_EQ(first[0].value("owner", "x"), "");

  BrowserPaneMemory memory;
  // Nothing is recorded for the key yet, and the answer is true. A recorded false turns it to
  // false, unless the second argument is true.
  EXPECT_TRUE(memory.agentBrowsed("k", false));
  memory.open["k"] = false;
  EXPECT_FALSE(memory.agentBrowsed("k", false));
  EXPECT_TRUE(memory.agentBrowsed("k", true));
}

}  // namespace
}  // namespace keltomac
