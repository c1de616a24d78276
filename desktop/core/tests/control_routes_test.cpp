// The control API's routes and browser actions over a fake pane whose tabs answer at once and
// record the scripts they were given.
#include <gtest/gtest.h>

#include "desktop/core/app_log.hpp"
#include "desktop/core/control_server.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/page_scripts.hpp"
#include "desktop/core/tests/fake_control_pane.hpp"
#include "desktop/core/tests/test_env.hpp"

namespace keltomac {
namespace {

using nlohmann::json;
using testing::FakePane;
using testing::FakeTab;

// Calls the server's perform directly, with no socket, request reader or token in between, so a
// test sees only routing, ownership and the browser actions. The pane's tabs keep what they were
// asked to load and run, and tests read those records after a call to see what got through to the
// browser.
class ControlRoutesTest : public testing::DesktopTest {
 protected:
  struct Answer {
    int status = 0;
    json body;
  };
  // The answer is written into a local variable through a reference, so it has to arrive before
  // perform returns. If none came, the status would stay at -1 and fail any comparison with a real
  // one.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              ControlHeaders headers = {}, const ControlOrigin& origin = {}) {
    Answer a{-1, {}};
    server_.perform(
        method, path, body, headers, [&](int status, json value) { a = {status, std::move(value)}; }, origin);
    return a;
  }
  // Header names are given in lower case, the form in which the request reader hands them on. An
  // empty title leaves its header out altogether, which is not the same as sending an empty one.
  static ControlHeaders as(const std::string& key, const std::string& title = "") {
    ControlHeaders h{{"x-kelto-conversation", key}};
    if (!title.empty()) h["x-kelto-conversation-title"] = title;
    return h;
  }

  void SetUp() override {
    DesktopTest::SetUp();
    // The addresses of the agents' own web pages. The tests below expect navigation to them to be
    // refused, one by IP address and one by host name.
    server_.agentWebUIs = [] {
      return std::vector<std::string>{"http://127.0.0.1:18669", "https://agent.lan:8443"};
    };
  }

  // Declared before the server, which keeps a pointer to it: members are destroyed in reverse
  // order, so the pane outlives the server. The server is never started, so port 0 opens nothing.
  FakePane pane_;
  ControlServer server_{0, &pane_};
};

TEST_F(ControlRoutesTest, HealthAndFixedRoutes) {
  auto h = call("GET", "/");
  ASSERT_EQ(h.status, 200);
  EXPECT_EQ(h.body, call("GET", "/health").body);
  EXPECT_EQ(h.body["kind"], "kelto-mac");
  EXPECT_EQ(h.body["viewed_conversation"], "c1");
  EXPECT_EQ(h.body["bridge"], json({{"connected", false}}));

  // Pairs of the stored setting and the limit reported. 0 stands for the default of 10, 1 is
  // raised to the minimum of 3, 80 is lowered to the maximum of 50, and 12 is used as it is. The
  // setting is read again for each request, so a change needs no restart.
  for (auto [setting, limit] : std::vector<std::pair<int, int>>{{0, 10}, {1, 3}, {80, 50}, {12, 12}}) {
    defaults().set("maxAgentTabs", setting);
    EXPECT_EQ(call("GET", "/health").body["tab_limit"], limit) << setting;
  }

  struct Case {
    std::string method, path;
    int status;
    std::string error;
  };
  // Methods are compared with their case, so "get" matches no route, and the error repeats the
  // target with its query. The method is checked before the tab is looked up: GET on x1/click
  // gives 405 although there is no x1. A tab closed by the tab limit gets its own text, so the
  // caller can tell it from an id that never existed.
  for (const auto& c : std::vector<Case>{
           {"POST", "/health", 405, "Health status requires GET"},
           {"GET", "/health/x", 404, "unknown route GET /health/x"},
           {"POST", "/sessions", 404, "unknown route POST /sessions"},
           {"get", "/sessions?a=1", 404, "unknown route get /sessions?a=1"},
           {"GET", "/session/x1/click", 405, "Wrong HTTP method for this browser action"},
           {"POST", "/session/x1/click", 404,
            "no such session x1; open one with POST /session or navigate without session_id"},
           {"POST", "/session/kltlimit1/read", 404, "tab kltlimit1 was closed by the tab limit"},
       }) {
    auto a = call(c.method, c.path);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.body.value("error", ""), c.error) << c.method << " " << c.path;
  }
  auto task = call("POST", "/task");
  EXPECT_EQ(task.status, 501);
  // Only the opening sentence is compared, which leaves the rest of the explanation free to
  // change.
  EXPECT_TRUE(task.body["error"].get<std::string>().starts_with(
      "This browser (Kelto for Mac) has no autonomous task mode."));
}

TEST_F(ControlRoutesTest, CallerHeaders) {
  struct Case {
    ControlHeaders headers;
    std::optional<std::string> key, title;
  };
  // A key that is blank or has a broken escape means no caller at all, while a broken title only
  // leaves the title empty. Decoding turns %3A into a colon and keeps the plus sign, so
  // "web%3Aa+b" becomes "web:a+b". Titles are trimmed after decoding, which also removes the space
  // that came from %20.
  for (const auto& c : std::vector<Case>{
           {{}, std::nullopt, std::nullopt},
           {{{"x-kelto-conversation", "   "}}, std::nullopt, std::nullopt},
           {{{"x-kelto-conversation", "a%zz"}}, std::nullopt, std::nullopt},
           {{{"x-kelto-conversation", "web%3Aa+b"}, {"x-kelto-conversation-title", "%20Alpha%20Beta "}},
            "web:a+b",
            "Alpha Beta"},
           {{{"x-kelto-conversation", "c1"}, {"x-kelto-conversation-title", "%zz"}}, "c1", ""},
       }) {
    auto who = ControlServer::caller(c.headers);
    EXPECT_EQ(who.has_value(), c.key.has_value());
    // A failed EXPECT does not stop the test, so both sides are checked again before they are
    // dereferenced.
    if (who && c.key) {
      EXPECT_EQ(who->key, *c.key);
      EXPECT_EQ(who->title, *c.title);
    }
  }
}

TEST_F(ControlRoutesTest, OpeningTabsAndOwnership) {
  auto opened = call("POST", "/session", R"({"url":"http://127.0.0.1:9/form.html"})", as("c1", "Alpha"));
  ASSERT_EQ(opened.status, 200) << opened.body;
  std::string id = opened.body["session_id"];
  EXPECT_EQ(opened.body["ok"], true);
  EXPECT_EQ(opened.body["title"], "Form");
  EXPECT_EQ(opened.body["downloads"], json::array());
  // The cast reaches the records that only the fake keeps. The reference must not be used after
  // the DELETE below, which removes this tab from the pane.
  FakeTab& tab = static_cast<FakeTab&>(*pane_.tab(id));
  EXPECT_EQ(tab.tabOwner->key, "c1");
  // The flag is true for a tab that was just opened; the later check on the user's tab expects
  // false for an action on an existing one.
  EXPECT_EQ(pane_.touched.back(), std::pair(id, true));
  // Each action counts itself in and out, so the count must be back at zero once the answer has
  // been given.
  EXPECT_EQ(tab.inFlight, 0);
  EXPECT_NE(kelto::testing::readTestFile(logURL()).find("[control] POST /session [Alpha]  → 200 in "),
            std::string::npos);

  // The refusal names the owner by its title, Alpha, and tells the caller how to get a tab of its
  // own.
  auto other = call("POST", "/session/" + id + "/read", "", as("c2", "Beta"));
  EXPECT_EQ(other.status, 409);
  EXPECT_EQ(other.body["error"],
            "tab " + id +
                " belongs to another conversation (Alpha) — use one of your own tabs (GET "
                "/sessions) or open one with POST /session");
  // Closing is bound to ownership just as reading is, and the tab must still be there after the
  // refusal.
  EXPECT_EQ(call("DELETE", "/session/" + id, "", as("c2")).status, 409);
  ASSERT_NE(pane_.tab(id), nullptr);

  // A user tab is taken over by the conversation that navigates it.
  FakeTab& user = pane_.add("kltuser01", std::nullopt);
  EXPECT_EQ(call("POST", "/session/kltuser01/navigate", R"({"url":"https://example.org/"})", as("c2")).status,
            200);
  EXPECT_EQ(user.tabOwner->key, "c2");
  EXPECT_EQ(call("POST", "/session/kltuser01/read", "", as("c1")).status, 409);
  EXPECT_EQ(pane_.touched.back(), std::pair(std::string("kltuser01"), false));

  EXPECT_EQ(call("GET", "/sessions", "", as("c2")).status, 200);
  // The caller's key reaches the pane, which needs it to build the list for that conversation.
  EXPECT_EQ(pane_.summaryKeys.back(), "c2");
  // Without a conversation every tab may be used and closed.
  EXPECT_EQ(call("DELETE", "/session/" + id).body, json({{"ok", true}, {"session_id", id}}));
  EXPECT_EQ(pane_.tab(id), nullptr);

  // An empty address opens a blank page instead of failing. No caller was named, so the new tab
  // has no owner either.
  auto empty = call("POST", "/session", R"({"url":""})");
  EXPECT_EQ(empty.body["url"], "about:blank");
  EXPECT_FALSE(pane_.tab(empty.body["session_id"])->owner());
}

TEST_F(ControlRoutesTest, AgentsMayNotOpenOtherSchemesOrAgentPages) {
  // The tab has no owner and the navigations below name no caller, so nothing but the address can
  // decide their status.
  FakeTab& tab = pane_.add("klttab001", std::nullopt);
  struct Case {
    std::string url;
    int status;
  };
  const std::string schemes = "Only http and https pages can be opened in the browser.";
  const std::string agentUI = "The browser does not open an agent's own web UI for agents.";
  for (const auto& c : std::vector<Case>{{"file:///etc/hostname", 400},
                                         {"javascript:alert(1)", 400},
                                         {"data:text/html,x", 400},
                                         {"about:config", 400},
                                         {"http://127.0.0.1:18669/ui/", 403},
                                         {"http://localhost:18669/ui/api/x", 403},
                                         {"HTTPS://Agent.LAN:8443/", 403},
                                         {"http://127.0.0.1:18670/", 200},
                                         {"about:blank", 200}}) {
    size_t pages = pane_.tabs.size();
    auto opened = call("POST", "/session", json({{"url", c.url}}).dump(), as("c1"));
    EXPECT_EQ(opened.status, c.status) << c.url;
    if (c.status != 200) {
      EXPECT_EQ(opened.body["error"], c.status == 400 ? schemes : agentUI) << c.url;
      EXPECT_EQ(pane_.tabs.size(), pages) << c.url;  // no tab was made for it
    }
    auto nav = call("POST", "/session/klttab001/navigate", json({{"url", c.url}}).dump());
    EXPECT_EQ(nav.status, c.status) << c.url;
  }
  // Refused addresses must never reach the tab, so its record holds just the two accepted ones, in
  // order. The tabs opened by POST keep their own records.
  EXPECT_EQ(tab.loads, (std::vector<std::string>{"http://127.0.0.1:18670/", "about:blank"}));
}

// A remote agent's jobs cannot reach this computer's own services through its browser pane,
// however the address spells this computer; this computer's agent and local programs can.
TEST_F(ControlRoutesTest, ARemoteAgentMayNotOpenThisComputersPages) {
  FakeTab& tab = pane_.add("klttab001", TabOwner{"c1", "Alpha"});
  // The two origins differ in the agent's address and in the last member, which is true for the
  // remote agent and false for the one on this computer.
  const ControlOrigin remote{ControlOrigin::Kind::kBridge, "https://agent.lan:8443", true};
  const ControlOrigin local{ControlOrigin::Kind::kBridge, "http://127.0.0.1:18669", false};
  const std::string refused = "This browser does not open addresses of this computer for a remote agent.";
  for (std::string url : {"http://127.0.0.1:18669/ui/", "http://127.0.0.1:6379/", "http://localhost:8080/",
                          "http://[::1]:9/", "http://2130706433/", "http://0x7f.1/", "http://0.0.0.0:631/",
                          "https://admin.localhost/"}) {
    size_t pages = pane_.tabs.size();
    auto opened = call("POST", "/session", json({{"url", url}}).dump(), as("c1"), remote);
    EXPECT_EQ(opened.status, 403) << url;
    EXPECT_EQ(opened.body["error"], refused) << url;
    EXPECT_EQ(pane_.tabs.size(), pages) << url;
    auto nav = call("POST", "/session/klttab001/navigate", json({{"url", url}}).dump(), as("c1"), remote);
    EXPECT_EQ(nav.status, 403) << url;
  }
  EXPECT_TRUE(tab.loads.empty());
  // The rule is about this computer's addresses only; a remote agent can still open other sites.
  EXPECT_EQ(call("POST", "/session/klttab001/navigate", json({{"url", "https://example.test/"}}).dump(), as("c1"),
                 remote)
                .status,
            200);
  // The null pointer stands for a request with no origin given, as from a local program. The cast
  // gives both list entries the same type, without which the list would not compile.
  for (const auto* origin : {&local, static_cast<const ControlOrigin*>(nullptr)}) {
    auto nav = call("POST", "/session/klttab001/navigate", json({{"url", "http://127.0.0.1:6379/"}}).dump(), as("c1"),
                    origin ? *origin : ControlOrigin{});
    EXPECT_EQ(nav.status, 200);
  }
  // One load from the remote agent's permitted navigation, then one for each of the two local
  // origins.
  EXPECT_EQ(tab.loads, (std::vector<std::string>{"https://example.test/", "http://127.0.0.1:6379/",
                                                 "http://127.0.0.1:6379/"}));
}

TEST_F(ControlRoutesTest, ActionAnswers) {
  FakeTab& tab = pane_.add("klttab001", TabOwner{"c1", "Alpha"});
  struct Case {
    std::string method, action, body;
    int status;
    // Only these members are compared, so an answer may carry others without failing the case.
    json expect;  // members the answer must have
  };
  // Members of the wrong type are treated as missing: a numeric ref, a numeric js, or x without y.
  // A body of "null" is read as having no members, so navigate asks for its url instead of
  // reporting bad JSON. Errors found inside an action still carry the downloads list.
  for (const auto& c : std::vector<Case>{
           {"POST",
            "click",
            R"({"ref":7})",
            400,
            {{"error", "click needs ref, selector or x/y"}, {"downloads", json::array()}}},
           {"POST", "click", R"({"x":1})", 400, {{"error", "click needs ref, selector or x/y"}}},
           {"POST", "key", "{}", 400, {{"error", "key required"}}},
           {"POST", "eval", R"({"js":1})", 400, {{"error", "js required"}}},
           {"POST", "navigate", "null", 400, {{"error", "url required"}}},
           {"POST", "foo", "", 404, {{"error", "unknown action foo"}}},
           {"POST", "downloads", "", 405, {{"error", "Downloads status requires GET"}}},
           {"GET",
            "downloads",
            "null",
            200,
            {{"ok", true}, {"session_id", "klttab001"}, {"downloads", json::array()}}},
           {"POST",
            "pause",
            "",
            200,
            {{"note", "no-op on Kelto for Mac — the user can always take over in the window"}}},
           {"POST",
            "show",
            "",
            200,
            {{"shown", true}, {"viewed", false}, {"pane_visible", false}, {"app_active", true}}},
           {"POST",
            "click",
            R"({"selector":"#go"})",
            200,
            {{"ok", true}, {"url", "about:blank"}, {"title", "Form"}}},
       }) {
    auto a = call(c.method, "/session/klttab001/" + c.action, c.body, as("c1"));
    EXPECT_EQ(a.status, c.status) << c.action << " " << c.body;
    // Indexing adds a null for a member that is missing, so an absent one fails the comparison
    // instead of throwing.
    for (auto& [k, v] : c.expect.items()) EXPECT_EQ(a.body[k], v) << c.action << " " << k;
  }
  EXPECT_EQ(tab.inFlight, 0);

  // Evaluation: page scripts in the isolated world, eval in the page's own.
  tab.scripts.clear();
  tab.nextResult = {std::nullopt, 2, false, std::nullopt};
  EXPECT_EQ(call("POST", "/session/klttab001/eval", R"({"js":"1+1"})").body["result"], 2);
  // A value that cannot be passed on as JSON, such as the window object, comes with a text
  // description, and that text becomes the result.
  tab.nextResult = {std::nullopt, nullptr, false, "[object Window]"};
  EXPECT_EQ(call("POST", "/session/klttab001/eval", R"({"js":"window"})").body["result"], "[object Window]");
  tab.nextResult = {"SyntaxError: Unexpected token", nullptr, false, std::nullopt};
  EXPECT_EQ(call("POST", "/session/klttab001/eval", R"({"js":"("})").body,
            json({{"ok", false}, {"error", "SyntaxError: Unexpected token"}, {"downloads", json::array()}}));
  // The code given to eval is run unchanged, with an empty world name, which is the page's own
  // world.
  EXPECT_EQ(tab.scripts.at(0), std::pair(std::string(""), std::string("1+1")));
  // The same result that is not JSON is handled in two ways: html needs a JSON answer and fails
  // with 500, while read passes the text on as its result.
  tab.nextResult = {std::nullopt, "not json", true, std::nullopt};
  EXPECT_EQ(call("POST", "/session/klttab001/html", R"({"maxChars":50})").status, 500);
  EXPECT_EQ(call("POST", "/session/klttab001/read").body,
            json({{"ok", true}, {"result", "not json"}, {"downloads", json::array()}}));
  EXPECT_EQ(tab.scripts.back().first, kIsolatedWorld);

  // Arguments the scripts were built from.
  tab.scripts.clear();
  // The five calls below show the defaults. Scroll without a distance moves 600 down, and a dx
  // that is not a number becomes 0. A max that does not parse becomes 20000, but -5 does parse and
  // goes into the script as it is. Type without arguments runs with an empty target and empty
  // text.
  tab.nextResult = {std::nullopt, R"({"ok":true})", true, std::nullopt};
  (void)call("POST", "/session/klttab001/scroll", "{}");
  (void)call("POST", "/session/klttab001/scroll", R"({"dy":-600,"dx":"x"})");
  (void)call("GET", "/session/klttab001/text?max=abc");
  (void)call("GET", "/session/klttab001/text?max=-5");
  (void)call("POST", "/session/klttab001/type", "{}");
  ASSERT_EQ(tab.scripts.size(), 6u);  // the last with the cursor's locate first
  EXPECT_NE(tab.scripts[0].second.find("scroll(0, 600)"), std::string::npos);
  EXPECT_NE(tab.scripts[1].second.find("scroll(0, -600)"), std::string::npos);
  EXPECT_NE(tab.scripts[2].second.find("text(20000)"), std::string::npos);
  EXPECT_NE(tab.scripts[3].second.find("text(-5)"), std::string::npos);
  EXPECT_EQ(tab.scripts[4].first, "cursor");
  EXPECT_NE(tab.scripts[5].second.find(R"(type({}, "", false, true))"), std::string::npos);

  struct Shot {
    std::string query;
    std::optional<double> width;
    bool jpeg;
  };
  // A width of 100 is dropped and the picture keeps its own size, while 800 and 4000 are passed
  // on. The format is read in any letter case, both jpg and jpeg are accepted, and an unknown one
  // such as webp gives PNG.
  for (const auto& s : std::vector<Shot>{{"", std::nullopt, false},
                                         {"?width=100", std::nullopt, false},
                                         {"?width=800&format=JPG", 800, true},
                                         {"?width=4000&format=jpeg", 4000, true},
                                         {"?format=webp", std::nullopt, false}}) {
    auto a = call("GET", "/session/klttab001/screenshot" + s.query);
    ASSERT_EQ(a.status, 200) << s.query;
    EXPECT_EQ(tab.shotWidth, s.width) << s.query;
    EXPECT_EQ(a.body["media_type"], s.jpeg ? "image/jpeg" : "image/png") << s.query;
  }
  EXPECT_EQ(call("GET", "/session/klttab001/screenshot").body["screenshot_base64"], "iVBORw==");
}

TEST_F(ControlRoutesTest, CertificateBlockAndUserActivity) {
  FakeTab& tab = pane_.add("klttab001", TabOwner{"c1", ""});
  // While a certificate blocks the tab, read answers with the block alone. Back still succeeds and
  // merges the block into its own answer.
  tab.block = json{{"certificate_required", true}, {"url", "https://self.signed/"}};
  EXPECT_EQ(call("POST", "/session/klttab001/read", "", as("c1")).body, *tab.block);
  auto back = call("POST", "/session/klttab001/back", "", as("c1"));
  EXPECT_EQ(back.status, 200);
  EXPECT_EQ(back.body["url"], "https://self.signed/");  // the block's values win
  EXPECT_EQ(back.body["certificate_required"], true);
  tab.block.reset();

  // Activity is handed over once, with the first action that succeeds. The call without a key
  // fails and must leave it waiting, the next call delivers it, and the one after that finds
  // nothing.
  tab.activity = json::array({{{"kind", "typed_url"}, {"url", "https://example.org/path"}}});
  EXPECT_FALSE(call("POST", "/session/klttab001/key", "{}", as("c1")).body.contains("user_activity"));
  auto first = call("POST", "/session/klttab001/key", R"({"key":"Tab"})", as("c1"));
  ASSERT_TRUE(first.body.contains("user_activity")) << first.body;
  EXPECT_EQ(first.body["user_activity"][0]["kind"], "typed_url");
  EXPECT_FALSE(
      call("POST", "/session/klttab001/key", R"({"key":"Tab"})", as("c1")).body.contains("user_activity"));
  EXPECT_EQ(tab.inFlight, 0);
}

TEST(AgentPresentation, MayShowAndConversationTab) {
  TabOwner a{"a", "Alpha"}, b{"b", ""};
  struct Case {
    std::optional<std::string> viewed;
    std::optional<TabOwner> tab;
    bool isCurrent;
    // Two levels of optional: an empty outer one means no tab is in front, and an empty inner one
    // means the tab in front belongs to the user.
    std::optional<std::optional<TabOwner>> current;
    bool show;
  };
  // The rows without a remark have no viewed conversation or an unusual tab. With A's tab in
  // front, B's tab stays behind and A's own may come forward. With no tab in front, any tab may. A
  // tab that is already in front may be shown whoever it belongs to.
  for (const auto& c : std::vector<Case>{
           {"a", b, false, std::optional<TabOwner>(a), false},         // B acts while A is viewed
           {"a", a, false, std::optional<TabOwner>(b), true},          // A's tab comes forward over B's
           {std::nullopt, b, false, std::optional<TabOwner>(), true},  // a user tab is shown
           {std::nullopt, b, false, std::optional<TabOwner>(a), false},
           {std::nullopt, a, false, std::optional<TabOwner>(a), true},
           {std::nullopt, b, false, std::nullopt, true},
           {"a", std::nullopt, true, std::optional<TabOwner>(b), true},
       }) {
    EXPECT_EQ(mayShow(c.viewed, c.tab, c.isCurrent, c.current), c.show);
  }
  // B has an empty title, so the note falls back to its key. Without an owner a general phrase
  // takes its place.
  EXPECT_EQ(browsingNote(b, "klt123456"), "● b is browsing in tab [klt123456]");
  EXPECT_EQ(browsingNote(std::nullopt, "x"), "● another conversation is browsing in tab [x]");
  EXPECT_EQ(lookNote(a, "x"), "● Alpha asks you to look at tab [x]");
  EXPECT_EQ(lookNote(std::nullopt, "x"), "● The agent asks you to look at tab [x]");

  auto t0 = std::chrono::system_clock::now();
  // Tab 1 was touched at the same moment but belongs to B. Tabs 2 and 3 tie for A, and the earlier
  // in the list wins. Once tab 4 is moved from a second before to a second after, it wins although
  // it is last.
  std::vector<TouchedTab> tabs = {
      {"1", b, t0}, {"2", a, t0}, {"3", a, t0}, {"4", a, t0 - std::chrono::seconds(1)}};
  EXPECT_EQ(conversationTab(tabs, "a"), "2");
  tabs[3].lastTouched = t0 + std::chrono::seconds(1);
  EXPECT_EQ(conversationTab(tabs, "a"), "4");
  EXPECT_EQ(conversationTab(tabs, "z"), std::nullopt);
}

}  // namespace
}  // namespace keltomac
