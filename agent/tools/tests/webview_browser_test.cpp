// The desktop app's browser tool against the fake browser service: tab choice and recovery,
// actions and their texts, the per-turn budget, the loop stop and the user's own actions.
#include "tools/webview_browser.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/browser_calls.hpp"
#include "core/config.hpp"
#include "core/request_context.hpp"
#include "fakes/browser_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "support/temp_dir.hpp"
#include "tools/tests/fake_browser_fixture.hpp"
#include "tools/browser_bridge.hpp"
#include "tools/browser_client.hpp"
#include "tools/browser_notes.hpp"
#include "tools/tool_catalogue.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Tests act as conversation s1 in a single turn unless they pass another context. Tabs are put
// straight into the fake browser with an owner, and the recorded requests show what the tool
// really sent.
class WebviewBrowserTest : public testing::FakeBrowserTest {
 protected:
  void SetUp() override {
    // The base has to run first, because server_ and the saved config are used in the next lines.
    FakeBrowserTest::SetUp();
    Config c = saved_;
    // The trailing slash checks that joining works: the tests still find their requests under
    // "/session" and not "//session".
    c.browserServiceURL = server_->baseURL() + "/";
    // Zero selects the default of 30 calls, as the budget test shows.
    c.browserTurnBudget = 0;
    c.workspaceDir = dir_.path();
    publishConfig(c);
    // The counter sits in the context and is shared by its copies. The calls a test makes through
    // turn_ therefore draw on one budget.
    turn_ = withBrowserCallCounter(withSessionKeyValue(Context::background(), "s1"));
  }

  // Passes the input as JSON text, the form in which the tool takes its parameters. Without a
  // context the call belongs to turn_.
  Result<std::string> call(const json& input, std::optional<Context> ctx = {}) {
    return executeWebviewBrowser(ctx.value_or(turn_), input.dump());
  }
  // Uses EXPECT, so the test goes on after a failure; the empty string then keeps callers from
  // reading a value that is not there. The error in the message is evaluated only when the check
  // fails.
  std::string ok(const json& input) {
    auto r = call(input);
    EXPECT_TRUE(r) << input.dump() << ": " << r.error().text();
    return r ? *r : "";
  }
  std::string err(const json& input) {
    auto r = call(input);
    EXPECT_FALSE(r) << input.dump() << ": " << (r ? *r : "");
    return r ? "" : r.error().text();
  }
  // Edits a copy of the current config, so the service URL and workspace set up earlier stay in
  // force.
  void budget(int v) {
    Config c = *config();
    c.browserTurnBudget = v;
    publishConfig(c);
  }

  testing::TempDir dir_;
  Context turn_;
};

// The first navigate has no tab to use and opens one with POST /session. The tool remembers it, so
// the read needs no session_id, and its answer begins by saying which tab was used.
TEST_F(WebviewBrowserTest, NavigateOpensATabThatLaterCallsReuse) {
  EXPECT_THAT(ok({{"action", "navigate"}, {"url", "http://example.test/"}}),
              StartsWith("Done: http://example.test/ is now open and visible in the user's browser (tab session_id=t1, "
                         "title \"Ex\")."));
  auto opened = server_->requests("POST", "/session");
  ASSERT_EQ(opened.size(), 1u);
  // The conversation is named in a header; the body check below would fail if it were added there.
  EXPECT_EQ(opened[0].header("X-Kelto-Conversation"), "s1");
  EXPECT_EQ(opened[0].json(), json({{"url", "http://example.test/"}}));

  EXPECT_THAT(ok({{"action", "read"}}),
              StartsWith("(no session_id given — used this conversation's tab t1) session_id=t1 http://example.test/ — "
                         "\"Ex\" (scrollY=0 of 0)\nref_1 [a] \"More\" → http://example.test/b\n"));
  // navigate again within 10 minutes reuses the tab instead of opening another.
  ok({{"action", "navigate"}, {"url", "http://example.test/c"}});
  EXPECT_EQ(server_->requests("POST", "/session").size(), 1u);
  // The second navigate became a command to the existing tab, which is why the count of opened
  // sessions is still 1.
  EXPECT_EQ(server_->requests("POST", "/session/t1/navigate").size(), 1u);
}

// A session_id that is gone or belongs to someone else is swapped for a tab of the calling
// conversation, and the answer starts with a note saying so. The note matters because the model
// would otherwise go on using the wrong id.
TEST_F(WebviewBrowserTest, GoneAndForeignTabsAreReplacedOnce) {
  browser_->addTab({.id = "mine", .owner = "s1", .url = "http://a/", .title = "A"});
  browser_->addTab({.id = "theirs", .owner = "s2", .url = "http://b/", .title = "B"});
  EXPECT_THAT(ok({{"action", "text"}, {"session_id", "gone"}}),
              StartsWith("(tab gone no longer exists — used this conversation's tab mine) session_id=mine http://a/ — "
                         "\"A\" (5 chars total)\n\nHello"));
  // The theirs tab exists, so it is its owner s2 that rules it out. The action then runs on mine
  // and reports that tab's address.
  EXPECT_THAT(ok({{"action", "back"}, {"session_id", "theirs"}}),
              StartsWith("(tab theirs belongs to another conversation — used this conversation's tab mine) back — now "
                         "at http://a/ [tab mine]"));
  // Without a tab of its own the conversation is told to open one.
  auto other = withBrowserCallCounter(withSessionKeyValue(Context::background(), "s3"));
  // Conversation s3 owns no tab, so nothing can replace the foreign one and the key press is
  // refused instead of reaching s1's tab.
  auto r = call({{"action", "key"}, {"key", "Enter"}, {"session_id", "mine"}}, other);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("tab mine belongs to another conversation and this one has no tab of its own"));
  // A gone tab with no replacement keeps the failure, naming the command and the answer.
  r = call({{"action", "click"}, {"ref", "ref_1"}, {"session_id", "gone"}}, other);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), StartsWith("/click: browser-service 404: "));
  EXPECT_THAT(r.error().text(), HasSubstr(R"( — {"error":"no such session: gone"})"));
}

// The id becomes part of the request path, so one holding "/" or "?" could turn a tab command into
// a different request. It is checked before a path is built.
TEST_F(WebviewBrowserTest, TabIdsOutsideThePlainSetAreRefusedBeforeAnythingIsSent) {
  // ".." consists of permitted characters and is refused all the same. The last id has 129
  // characters, one more than the limit.
  for (const std::string& bad : std::vector<std::string>{"x/../../task", "t?x=", "..", "a b", std::string(129, 'a')}) {
    resetWebviewBrowserState();  // reads of different tabs look alike to the loop check
    // Counted anew for each id. Even the listing used to find a replacement tab would raise it, so
    // equality proves that the refusal came first.
    const size_t before = server_->requestCount();
    EXPECT_EQ(err({{"action", "read"}, {"session_id", bad}}),
              "invalid session_id: tab ids are 1-128 letters, digits, '.', '_' or '-'")
        << bad;
    EXPECT_EQ(server_->requestCount(), before) << bad;
  }
  // A listing naming such a tab cannot steer a command either.
  resetWebviewBrowserState();
  browser_->addTab({.id = "../task", .owner = "s1"});
  // No session_id is given, so the id comes from the service's own listing; it passes through the
  // same check as one supplied by the model.
  EXPECT_THAT(err({{"action", "read"}}), HasSubstr("invalid session_id: tab ids are 1-128 letters, digits"));
  EXPECT_TRUE(server_->requests("*", "/task").empty());
}

TEST_F(WebviewBrowserTest, BudgetIsPerTurnAndClamped) {
  browser_->addTab({.id = "t1", .owner = "s1"});
  struct Case {
    int setting;
    int limit;
  };
  // Zero means the default of 30, 3 is raised to the minimum of 5 and 1000 is lowered to the
  // maximum of 500.
  for (const Case c : {Case{0, 30}, Case{3, 5}, Case{1000, 500}}) {
    budget(c.setting);
    Context turn = withBrowserCallCounter(withSessionKeyValue(Context::background(), "s1"));
    // Exactly the limit must succeed; the next call after the loop is the first to be refused.
    // With a limit of 5 the loop ends on a read, so that extra read is the second in a row and
    // meets the budget, not the loop stop.
    for (int i = 0; i < c.limit; ++i) {
      // Alternate so the loop check never fires.
      auto r = call({{"action", i % 2 ? "text" : "read"}, {"session_id", "t1"}}, turn);
      ASSERT_TRUE(r) << c.setting << " call " << i << ": " << r.error().text();
    }
    auto r = call({{"action", "read"}, {"session_id", "t1"}}, turn);
    ASSERT_FALSE(r);
    // The message quotes the limit in force, not the setting: a setting of 1000 is reported as 500
    // calls.
    EXPECT_THAT(r.error().text(),
                StartsWith(fmt::format("browser budget for this turn is exhausted ({} calls — Settings → Engine", c.limit)));
  }
  // A new turn starts again, and a concurrent turn of another channel has its own count.
  budget(3);
  EXPECT_TRUE(call({{"action", "read"}, {"session_id", "t1"}},
                   withBrowserCallCounter(withSessionKeyValue(Context::background(), "s1"))));
  // Outside a turn nothing is counted.
  for (int i = 0; i < 8; ++i) {
    // Eight calls exceed the limit of 5 that budget(3) gives, yet they pass because this context
    // carries no counter.
    EXPECT_TRUE(call({{"action", i % 2 ? "text" : "read"}, {"session_id", "t1"}},
                     withSessionKeyValue(Context::background(), "s1")));
  }
}

// Repeated calls are caught in two ways: a plain action stops on the third identical call, while a
// scroll counts as identical only if the page position has not changed either.
TEST_F(WebviewBrowserTest, ThirdIdenticalCallStopsAndScrollAtTheEndStops) {
  // A page of 2000 with a viewport of 800 can scroll to 1200 at most; the numbers below follow
  // from that.
  browser_->addTab({.id = "t1", .owner = "s1", .height = 2000, .viewport = 800});
  const json read = {{"action", "read"}, {"session_id", "t1"}};
  ok(read);
  ok(read);
  const size_t before = server_->requestCount();
  EXPECT_EQ(err(read), "STOP: this is the third identical browser call in a row. The page is already open and visible "
                       "to the user. Do not call the browser again — reply to the user now with what you have.");
  // The stop is decided before anything is sent, so the browser does not see the third read.
  EXPECT_EQ(server_->requestCount(), before);
  ok(read);  // the history was cleared

  // A dy of 0 stands for a default step, here 600 pixels. The first scroll leaves 2000 - 800 - 600
  // = 600 to go, and the second lands on 1200, the bottom.
  const json scroll = {{"action", "scroll"}, {"session_id", "t1"}, {"dy", 0}};
  EXPECT_EQ(ok(scroll), "scrolled — scrollY=600 of 2000 (viewport 800, 600 px remain) [tab t1]. Scroll again with a "
                        "larger dy to go further, or dy=100000 for the bottom.");
  EXPECT_THAT(ok(scroll), StartsWith("reached the bottom of the page — scrollY=1200 of 2000 [tab t1]."));
  ok(scroll);  // position unchanged now: the signature repeats
  ok(scroll);
  // The input was the same five times, but the first two scrolls moved the page and did not count
  // as repeats. The stop text differs from the read's, as it tells the model that the page has
  // ended.
  EXPECT_EQ(err(scroll), "STOP: the page does not scroll any further — you are at the end. Do not scroll again; reply "
                         "to the user with what you have.");
}

// What the user did in the tab is appended after the normal result, so the model does not undo or
// repeat it. The event time 10:05 at +02:00 is converted and shown as 08:05 UTC.
TEST_F(WebviewBrowserTest, UserActivityNoteFollowsTheResult) {
  browser_->addTab({.id = "t1",
                    .owner = "s1",
                    .url = "http://example.test/b",
                    .title = "",
                    .userActivity = json::array({{{"kind", "link"},
                                                  {"url", "http://example.test/b"},
                                                  {"at", "2026-01-01T10:05:00+02:00"}}})});
  const std::string out = ok({{"action", "back"}, {"session_id", "t1"}});
  EXPECT_THAT(out, HasSubstr("\n\nNOTE — the user acted in this tab themself since your previous call: clicked a link "
                             "to http://example.test/b at 08:05 UTC. The tab is now at http://example.test/b. Treat "
                             "that as done and as the current state (do not redo it); read the page before acting."));
}

TEST_F(WebviewBrowserTest, ActionTextsAndParameterChecks) {
  browser_->addTab({.id = "t1", .owner = "s1", .url = "http://a/", .title = "A", .active = true});
  browser_->addTab({.id = "o1", .owner = "s2"});
  browser_->addTab({.id = "o2", .owner = "s2"});
  // Tabs of other conversations are counted but not described, so neither their ids nor their
  // addresses leak into this one.
  EXPECT_EQ(ok({{"action", "tabs"}}),
            "1 tab(s) this conversation may use — pass session_id to act on one:\nsession_id=t1 http://a/ — \"A\" "
            "(the tab the user is looking at)\n(2 more tab(s) belong to other conversations and are not listed)\n");
  EXPECT_EQ(err({{"action", "fly"}}), "unknown action \"fly\"");
  auto notJSON = executeWebviewBrowser(turn_, "not json");
  ASSERT_FALSE(notJSON);
  EXPECT_THAT(notJSON.error().text(), StartsWith("invalid params: "));
  EXPECT_EQ(err({{"action", "navigate"}}), "url is required");
  const std::string htmlErr =
      "invalid HTML parameters: max must be 100–40000, offset 0–4000000, selector at most 2000 characters, "
      "snapshot_id at most 100";
  // The html action refuses a max outside 100 to 40000, negative values included, whereas the text
  // action further down replaces -5 with its default.
  EXPECT_EQ(err({{"action", "html"}, {"max", 50}}), htmlErr);
  EXPECT_EQ(err({{"action", "html"}, {"max", -5}}), htmlErr);
  // Reading on in a page needs both the snapshot and the tab. This call lacks both and is told
  // about the snapshot first; the next one has it and is told about the session_id.
  EXPECT_EQ(err({{"action", "html"}, {"offset", 5}}), "HTML continuation requires snapshot_id from the first read");
  EXPECT_EQ(err({{"action", "html"}, {"snapshot_id", "s"}}), "HTML continuation requires the same explicit session_id");
  const json html = json::parse(ok({{"action", "html"}, {"session_id", "t1"}}));
  EXPECT_EQ(html["session_id"], "t1");
  // These are the defaults sent when the call names neither a size nor an offset.
  EXPECT_EQ(server_->requests("POST", "/session/t1/html").back().json(), json({{"maxChars", 16000}, {"offset", 0}}));
  EXPECT_THAT(ok({{"action", "text"}, {"max", -5}}), HasSubstr("(5 chars total)"));
  EXPECT_EQ(server_->requests("GET", "/session/t1/text").back().rawQuery, "max=8000");

  // The result is written as JSON, which puts a quote in front, and is then cut at 8000
  // characters: the quote and 7999 x's. The closing quote falls to the cut, and "…" marks it.
  browser_->answer("eval", {{"ok", true}, {"result", std::string(9000, 'x')}});
  const std::string eval = ok({{"action", "eval"}, {"js", "1"}});
  EXPECT_EQ(eval, "\"" + std::string(7999, 'x') + "…");
  // A desktop app that does not know the show action is no failure for the model: the refusal
  // becomes a normal answer with words to pass on to the user.
  browser_->failNext("t1", 400, "unknown action show");
  EXPECT_THAT(ok({{"action", "show"}}), HasSubstr("this Kelto for Mac cannot bring a tab to the front yet — tell the "
                                                  "user the page is in tab t1 of the browser pane"));
  // The service can answer a command successfully and still report ok=false. The tool turns that
  // into an error and adds the hint that a new read gives fresh refs.
  browser_->answer("click", {{"ok", false}, {"error", "stale ref"}});
  EXPECT_EQ(err({{"action", "click"}, {"ref", "ref_9"}}),
            "click failed: stale ref (run action=read again — refs change after navigation)");
  EXPECT_EQ(ok({{"action", "close"}, {"session_id", "t1"}}), "closed tab t1");
}

// The reply gives the file's path and size instead of the image. Eight base64 characters without
// padding decode to 6 bytes, and the image/jpeg type leads to the .jpg ending.
TEST_F(WebviewBrowserTest, ScreenshotIsSavedUnderTheWorkspace) {
  browser_->addTab({.id = "t1", .owner = "s1", .url = "http://a/", .title = "A"});
  browser_->setScreenshot("image/jpeg", "/9j/4AAQ");
  const std::string out = ok({{"action", "screenshot"}});
  const std::string dir = dir_.path() + "/screenshots/";
  EXPECT_THAT(out, HasSubstr("1280×800, 6 bytes"));
  EXPECT_THAT(out, HasSubstr(dir + "ss-t1-"));
  EXPECT_THAT(out, HasSubstr(".jpg"));
  // The desktop app is asked for a JPEG of 1280 pixels.
  EXPECT_EQ(server_->requests("GET", "/session/t1/screenshot").back().rawQuery, "width=1280&format=jpeg");
  // A JPEG is still what the tool asks for, but the error says png: the format is taken from the
  // type in the answer.
  browser_->setScreenshot("image/png", "not base64!");
  EXPECT_THAT(err({{"action", "screenshot"}, {"session_id", "t1"}}), StartsWith("decode base64 png: "));
}

TEST(BrowserNotesTest, SentencesByKindAndTime) {
  struct Case {
    BrowserUserEvent ev;
    std::string want;
  };
  // The fields are time, kind, target URL and, for forms, the page the form was on. A time that
  // cannot be parsed, like "yesterday", drops the "at" part. A form without its own page names the
  // target twice, and an unknown kind is printed as it stands.
  const std::vector<Case> cases = {
      {{"2026-01-01T10:05:00+02:00", "link", "http://b", ""}, "clicked a link to http://b at 08:05 UTC"},
      {{"yesterday", "link", "http://b", ""}, "clicked a link to http://b"},
      {{"", "form", "http://next", ""}, "submitted a form on http://next (which led to http://next)"},
      {{"", "form", "http://next", "http://form"}, "submitted a form on http://form (which led to http://next)"},
      {{"", "reload", "u", ""}, "reloaded u"},
      {{"", "typed_url", "u", ""}, "opened u themself (typed in the address bar)"},
      {{"", "back_forward", "u", ""}, "went back/forward to u"},
      {{"", "click_navigation", "u", ""}, "went to u by clicking in the page"},
      {{"", "hover", "u", ""}, "hover u"},
  };
  for (const auto& c : cases) EXPECT_EQ(sentence(c.ev), c.want);

  // The events come from outside and may be malformed: one without a kind, a bare number and a
  // kind of the wrong type are skipped. As none is left, there is no note at all, even though a
  // URL is present.
  EXPECT_EQ(browserUserActivityNote({{"user_activity", {{{"at", "x"}}, 5, {{"kind", 3}}}}, {"url", "u"}}), "");
  // An answer that is not an object, here an array, gives no note instead of an exception.
  EXPECT_EQ(browserUserActivityNote(json::array()), "");
}

TEST(BrowserNotesTest, TabsSectionListsFiveTabsAndTheLastOne) {
  std::vector<json> tabs;
  // Seven tabs with user activity, two more than the section lists, so t5 is the last shown and t6
  // is dropped.
  for (int i = 1; i <= 7; ++i) {
    tabs.push_back({{"session_id", fmt::format("t{}", i)},
                    {"url", fmt::format("http://x/{}", i)},
                    {"user_activity", {{{"kind", "reload"}, {"url", "r"}}}}});
  }
  const std::string section = browserTabsPromptSection(tabs, "");
  EXPECT_THAT(section, StartsWith("\n\n## The user's browser — your tabs right now\n- tab t1: http://x/1. Since your "
                                  "last call the user reloaded r.\n"));
  EXPECT_THAT(section, HasSubstr("- tab t5:"));
  EXPECT_THAT(section, ::testing::Not(HasSubstr("- tab t6:")));
  EXPECT_THAT(section, ::testing::EndsWith("do not redo it; read the page (action=read) before acting on it."));

  // Neither tab has user activity. Then only the tab last used by the conversation earns a line,
  // so "a" is not a reason for a section, and an id that matches no tab gives an empty one.
  const std::vector<json> quiet = {{{"session_id", "a"}, {"url", "u"}},
                                   {{"session_id", "last"}, {"url", "v"}, {"title", "V"}, {"active", true}}};
  EXPECT_THAT(browserTabsPromptSection(quiet, "last"),
              HasSubstr("\n- tab last: v — \"V\" (the user is looking at it)\nThis is the current state"));
  EXPECT_EQ(browserTabsPromptSection(quiet, "none"), "");
}

// The note for the start of a turn joins the live tab list with the tab that the tool remembers
// for the conversation.
TEST_F(WebviewBrowserTest, TurnStartNoteOnlyForARecentDesktopTab) {
  EXPECT_EQ(browserTurnStartNote(turn_, "s1"), "");  // no tab used yet
  browser_->addTab({.id = "t1", .owner = "s1", .url = "http://a/", .title = "A"});
  browser_->addTab({.id = "o1", .owner = "s2", .url = "http://b/"});
  // This read makes t1 the last used tab. It has no user activity, so without the read it would
  // have no claim to a line in the note.
  ok({{"action", "read"}, {"session_id", "t1"}});
  const std::string note = browserTurnStartNote(turn_, "s1");
  EXPECT_THAT(note, HasSubstr("- tab t1: http://a/ — \"A\"\n"));
  EXPECT_THAT(note, ::testing::Not(HasSubstr("o1")));
  // Without a conversation key no tab can be attributed, so the note is empty even though t1 was
  // just used.
  EXPECT_EQ(browserTurnStartNote(turn_, ""), "");
}

}  // namespace
}  // namespace kelto
