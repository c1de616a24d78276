// The browser service client: the address, the conversation headers, the kind probe and its
// cache, the generic browser tool's texts, and the bridge taking bound commands.
#include "tools/browser_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "core/request_context.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "fakes/browser_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "support/scoped_env.hpp"
#include "tools/browser_bridge.hpp"
#include "tools/tool_catalogue.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Checks the browser client against a fake service: how the address is chosen, which headers go
// out with a command, and what text or error comes back. SetUp points the published Config at the
// fake server; a test then calls the client and looks at the result and at what server_ recorded.
// The kind probe and the browser bridge keep state outside the fixture, so both are reset before
// and after a test. The client reads the published Config, so setURL has to run before the call it
// is meant to affect.
class BrowserClientTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    auto made = testing::browser::startFakeBrowser("other");
    ASSERT_TRUE(made) << made.error().text();
    server_ = std::move(made->server);
    browser_ = std::move(made->browser);
    setURL(server_->baseURL());
    resetBrowserBridge();
    // A kind remembered from an earlier test would otherwise answer for this new server.
    resetBrowserServiceKindProbe();
  }
  void TearDown() override {
    resetBrowserBridge();
    resetBrowserServiceKindProbe();
    AgentDBTest::TearDown();
  }
  void setURL(std::string url, int port = 0) {
    // Works on a copy of the published Config, so a later call changes the address and keeps a
    // port set earlier; port 0 means leave it as it is.
    Config c = *config();
    c.browserServiceURL = std::move(url);
    if (port) c.port = port;
    c.workspaceDir = dir_.path();
    publishConfig(c);
  }

  std::unique_ptr<testing::FakeModelServer> server_;
  std::unique_ptr<testing::browser::FakeBrowser> browser_;
};

TEST_F(BrowserClientTest, ServiceAddressDefaultsToTheNextPort) {
  // With no address set, the client takes localhost and the agent's own port plus one: 18669 gives
  // 18670.
  setURL("", 18669);
  EXPECT_EQ(browserServiceURL(), "http://localhost:18670");
  setURL("http://b.test:3000//");
  EXPECT_EQ(browserServiceURL(), "http://b.test:3000");
}

TEST_F(BrowserClientTest, ConversationHeadersAreEscapedAndTheTitleCut) {
  ASSERT_NO_FATAL_FAILURE(openDB());
  prepareBaseTables();
  // Two spaces, 90 a's, one two-byte letter, nine b's and a space: trimmed, that is 100
  // characters, and the cut at 80 leaves nothing but a's.
  const std::string title = "  " + std::string(90, 'a') + "ü" + std::string(9, 'b') + " ";
  exec("INSERT INTO session_meta(session_key, title) VALUES(?, ?)", dbArgs("webui:a/b c", title));
  const Context ctx = withSessionKeyValue(Context::background(), "webui:a/b c");
  const BrowserHeaders h = browserOwnerHeaders(ctx);
  // The colon stays as it is, while the slash becomes %2F and the space %20.
  EXPECT_EQ(h.at("X-Kelto-Conversation"), "webui:a%2Fb%20c");
  EXPECT_EQ(h.at("X-Kelto-Conversation-Title"), std::string(80, 'a'));
  // Without a session key there is no conversation to name, so no header is made.
  EXPECT_TRUE(browserOwnerHeaders(Context::background()).empty());

  // They travel with the command; the trailing slash of the address gives no double slash.
  setURL(server_->baseURL() + "/");
  BrowserAnswer a = browserHTTPCtx(ctx, "POST", "/session", json{{"url", "http://x/"}});
  ASSERT_TRUE(a.ok()) << a.error->text();
  auto sent = server_->requests("POST", "/session");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("X-Kelto-Conversation"), "webui:a%2Fb%20c");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
}

TEST_F(BrowserClientTest, TheDesktopAppsTokenGoesOnlyToALoopbackService) {
  testing::ScopedEnv env;
  env.set("XDG_RUNTIME_DIR", dir_.file("run"));
  const std::string token(64, 'a');
  ASSERT_EQ(desktopControlTokenPath(), dir_.file("run/keltomac/control-token"));
  ASSERT_TRUE(makeDirs(dir_.file("run/keltomac"), 0700));
  // The file ends in a newline that the headers expected below do not carry, so reading has to
  // strip it.
  ASSERT_TRUE(atomicWriteFile(desktopControlTokenPath(), token + "\n", 0600));

  ASSERT_TRUE(browserHTTPCtx(Context::background(), "GET", "/sessions", std::nullopt).ok());
  EXPECT_EQ(browserServiceKind(), "other");
  // Both the command and the health probe behind the kind carry the token, as the fake server is
  // reached on a loopback address.
  EXPECT_EQ(server_->requests("GET", "/sessions").at(0).header("Authorization"), "Bearer " + token);
  EXPECT_EQ(server_->requests("GET", "/health").at(0).header("Authorization"), "Bearer " + token);
  for (const char* url : {"http://localhost:9", "http://[::1]:9/"}) {
    setURL(url);
    EXPECT_EQ(desktopControlToken(), token) << url;
  }
  for (const char* url : {"http://b.test:3000", "http://127.0.0.1.evil.test:9", "http://localhost.test:9"}) {
    setURL(url);
    EXPECT_EQ(desktopControlToken(), std::nullopt) << url;
  }
  setURL("http://127.0.0.1:9");
  // The address is loopback again, so this time the refusal comes from the file's content alone.
  ASSERT_TRUE(atomicWriteFile(desktopControlTokenPath(), "not a token", 0600));
  EXPECT_EQ(desktopControlToken(), std::nullopt);

  // With the runtime folder unset, the path falls back to the state folder, under a different
  // subfolder name.
  env.unset("XDG_RUNTIME_DIR").set("XDG_STATE_HOME", dir_.file("state"));
  EXPECT_EQ(desktopControlTokenPath(), dir_.file("state/Kelto/control-token"));
}

TEST_F(BrowserClientTest, KindIsProbedOnceIn180Seconds) {
  EXPECT_EQ(browserServiceKind(), "other");
  EXPECT_EQ(browserServiceKind(), "other");
  EXPECT_EQ(server_->requests("GET", "/health").size(), 1u);
  EXPECT_FALSE(isWebviewBrowser());
  // An unreachable service gives an empty kind, also remembered.
  setURL("http://127.0.0.1:9");
  // Without this reset the remembered "other" would still be given for the new address.
  resetBrowserServiceKindProbe();
  EXPECT_EQ(browserServiceKind(), "");
  setURL(server_->baseURL());
  // The fake server is reachable again, but no reset was made, so the empty kind of the failed
  // probe still stands.
  EXPECT_EQ(browserServiceKind(), "");
}

TEST_F(BrowserClientTest, GenericToolTextsAndFailures) {
  browser_->addTab({.id = "t1", .url = "http://a/", .title = "A"});
  struct Case {
    json input;
    std::string want;  // a result, or the error's beginning after "!"
  };
  // The order matters: tab t1 serves the first rows and is closed by the fifth. Coordinates are
  // rounded to whole numbers, 10.4 to 10 and 20.6 to 21. The typed count is in bytes: "héllo" has
  // five letters, but é takes two bytes in UTF-8, which gives 6.
  const std::vector<Case> cases = {
      {{{"action", "navigate"}, {"session_id", "t1"}, {"url", "http://b/"}}, "Navigated to http://b/ in session t1."},
      {{{"action", "click"}, {"session_id", "t1"}, {"x", 10.4}, {"y", 20.6}}, "Clicked at (10, 21) in session t1."},
      {{{"action", "type"}, {"session_id", "t1"}, {"text", "héllo"}}, "Typed 6 characters in session t1."},
      {{{"action", "task"}, {"task", "find"}}, "steps: 2\nstatus: done\n\ndid find"},
      {{{"action", "close"}, {"session_id", "t1"}}, "Session t1 closed."},
      {json::object(), "!action is required"},
      {{{"action", "fly"}}, "!unknown action: fly"},
      {{{"action", "task"}}, "!task is required for action=task"},
      {{{"action", "navigate"}}, "!session_id is required for action=navigate"},
      {{{"action", "navigate"}, {"session_id", "t1"}}, "!url is required for action=navigate"},
      {{{"action", "screenshot"}, {"session_id", "x/../../task"}}, "!invalid session_id: tab ids are"},
      {{{"action", "click"}, {"session_id", "gone"}}, "!browser-service 404: {\"error\":\"no such session: gone\"}"},
  };
  for (const auto& c : cases) {
    auto r = executeBrowser(c.input.dump());
    // Errors are compared by their beginning, so a row may give just the first words, as the
    // invalid session_id row does.
    if (c.want.starts_with('!')) {
      ASSERT_FALSE(r) << c.input.dump();
      EXPECT_THAT(r.error().text(), StartsWith(c.want.substr(1))) << c.input.dump();
    } else {
      ASSERT_TRUE(r) << c.input.dump() << ": " << r.error().text();
      EXPECT_EQ(*r, c.want);
    }
  }
  // The one request comes from the "find" row; the row without a task was refused before anything
  // was sent.
  EXPECT_TRUE(server_->requests("*", "/task").size() == 1u);  // the traversal never reached /task
  auto bad = executeBrowser("{");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().text(), StartsWith("invalid params: "));
  setURL("http://127.0.0.1:9");
  auto down = executeBrowser(R"({"action":"close","session_id":"t1"})");
  ASSERT_FALSE(down);
  // The error names the full address tried, which also shows that close goes to /session/t1.
  EXPECT_THAT(down.error().text(), StartsWith("browser-service unreachable at http://127.0.0.1:9/session/t1: "));
}

TEST_F(BrowserClientTest, TaskSummaryAndScreenshotFiles) {
  // steps_taken is 0 and gets no line; the result follows the other fields after a blank line.
  EXPECT_EQ(summarizeTaskResponse(R"({"session_id":"s","url":"u","steps_taken":0,"status":"ok","result":"r"})"),
            "session_id: s\nurl: u\nstatus: ok\n\nr");
  // Text that is not an object, or an object with nothing to summarize, comes back unchanged.
  EXPECT_EQ(summarizeTaskResponse("[1]"), "[1]");
  EXPECT_EQ(summarizeTaskResponse("{}"), "{}");

  // Four base64 characters carry 24 bits, so "AAAA" decodes to 3 bytes.
  auto png = saveBrowserScreenshot("t1", R"({"media_type":"image/webp","screenshot_base64":"AAAA","width":0})");
  ASSERT_TRUE(png) << png.error().text();
  EXPECT_THAT(*png, HasSubstr("/screenshots/ss-t1-"));
  EXPECT_THAT(*png, HasSubstr(".png"));
  EXPECT_THAT(*png, HasSubstr("(\"\", 3 bytes)"));  // no size note without both dimensions
  EXPECT_EQ(saveBrowserScreenshot("t1", "{}").error().text(), "browser-service returned no screenshot data");
  EXPECT_THAT(saveBrowserScreenshot("t1", "nope").error().text(), StartsWith("decode screenshot response: "));
}

TEST_F(BrowserClientTest, BoundConversationNeverFallsBackToHTTP) {
  ASSERT_NO_FATAL_FAILURE(openDB());
  prepareBaseTables();
  // This row binds conversation s1 to the computer mac-1, which never connects in this test.
  exec("INSERT INTO settings(key,value) VALUES('browser_bridge_owner:s1','mac-1')");
  // With nobody to take the command, a pick-up limit of 200 ms keeps the test short.
  setBridgeTimings({.pickUp = 200ms, .overall = 5s, .ack = 5s, .poll = 1s, .connected = 40s});
  BrowserAnswer a = browserHTTPCtx(withSessionKeyValue(Context::background(), "s1"), "GET", "/sessions", std::nullopt);
  // Restored before the first ASSERT, which would leave the test early and let the short limit
  // reach later tests.
  setBridgeTimings({});
  ASSERT_FALSE(a.ok());
  EXPECT_THAT(a.error->text(), HasSubstr("browser computer \"mac-1\" is disconnected or busy"));
  // The fake service is up and could have answered, so the empty list shows that HTTP was not
  // tried.
  EXPECT_TRUE(server_->requests("GET", "/sessions").empty());
}

}  // namespace
}  // namespace kelto
