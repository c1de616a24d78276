// A demo agent end to end: the request gate in front of every route, and the scripted browser
// navigation with its fixed answers against the browser service fake, never asking the model.
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_agent.hpp"
#include "fakes/browser_dialect.hpp"

namespace kelto::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Starts an agent in demo mode next to a fake browser service and checks from outside what it lets
// through and what it answers. The gate test sends a table of requests and compares refusals with
// this exact body. The message tests read the event stream of a chat, then count what reached the
// browser fake and the model, which shows that the answer came from the script. The second fixture
// changes just the service address, through the virtual serviceURL(), to make the navigation fail.
constexpr const char* kDenied = R"({"demo":true,"error":"This is a demo agent: this action is turned off."})";

class DemoAgentTest : public ChatAgentTest {
 protected:
  // The browser fake must exist before the base SetUp, because extraConfig() puts its address into
  // the agent's configuration.
  void SetUp() override {
    auto made = browser::startFakeBrowser();
    ASSERT_TRUE(made) << made.error().text();
    service = std::move(made->server);
    browser = std::move(made->browser);
    ChatAgentTest::SetUp();
  }
  Json extraConfig() const override {
    Json cfg = withWebUI(Json::object());
    cfg["workspace_dir"] = dir.file("ws");
    cfg["browser_service_url"] = serviceURL() + "/";
    return cfg;
  }
  virtual std::string serviceURL() const { return service->baseURL(); }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override { return {{"KELTO_DEMO", "1"}}; }

  // The requests that reached the browser service carrying the site's address.
  int navigations() const {
    // Matches the exact JSON pair in a POST body, so other calls to the browser service are not
    // counted.
    int n = 0;
    for (const RecordedRequest& r : service->requests()) {
      if (r.method == "POST" && r.body.find(R"("url":"https://kelto.ai")") != std::string::npos) ++n;
    }
    return n;
  }

  std::unique_ptr<FakeModelServer> service;
  std::unique_ptr<browser::FakeBrowser> browser;
};

// A refused request must give 403 and the fixed body. For the others the test asks merely for a
// status other than 403, since the handler may still reject a session it does not know. The last
// three paths are other spellings of /ui/api/settings: a doubled slash, %73 for the letter s, and
// a detour through "..". The gate has to refuse them like the plain path.
TEST_F(DemoAgentTest, TheGateRefusesAdministrationAndStateChangesBeforeTheirHandlers) {
  ASSERT_TRUE(
      agent->waitForLog("[demo] demo mode is on: scripted answers, browser navigation only, settings locked",
                        std::chrono::seconds(10)))
      << agent->log();
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    bool refused;
  } cases[] = {
      {"GET", "/ui/api/settings", "", true},
      {"GET", "/ui/api/mesh/status", "", true},
      {"POST", "/ui/api/mcp", R"({"name":"x"})", true},
      {"GET", "/ui/api/sessions", "", false},
      {"POST", "/ui/api/sessions", R"({"action":"pin","session_key":"webui:a"})", false},
      {"POST", "/ui/api/sessions", R"({"action":"fork"})", true},
      {"POST", "/ui/api/sessions", "not json", true},
      {"POST", "/ui/api/stop", R"({"session_key":" "})", true},
      {"POST", "/ui/api/projects", R"({"name":"p"})", true},
      {"GET", "/ui/api//settings", "", true},
      {"GET", "/ui/api/%73ettings", "", true},
      {"GET", "/ui/api/x/../settings", "", true},
  };
  for (const Case& c : cases) {
    http::WholeResponse r = uiRequest(c.method, c.path, c.body);
    if (c.refused) {
      EXPECT_EQ(r.status, 403) << c.method << ' ' << c.path << ": " << r.body;
      EXPECT_EQ(trimSpace(r.body), kDenied) << c.path;
    } else {
      EXPECT_NE(r.status, 403) << c.method << ' ' << c.path << ": " << r.body;
    }
  }
  EXPECT_EQ(uiRequest("GET", "/ui/api/sessions").status, 200);
  http::ClientRequest health;
  health.url = url("/health");
  EXPECT_EQ(send(std::move(health)).status, 200);
}

TEST_F(DemoAgentTest, EveryMessageGetsTheBrowserCallAndTheScriptedAnswer) {
  // Two unrelated messages must give the same call and the same answer; each causes one
  // navigation, hence the count of 2 after the loop.
  for (const char* message : {"hello", "something else entirely"}) {
    const std::vector<Json> events = frames(chat(message, "webui:demo"));
    const std::vector<Json> calls = ofType(events, "tool_use");
    ASSERT_EQ(calls.size(), 1u) << agent->log();
    EXPECT_EQ(calls[0].value("tool", ""), "browser") << calls[0].dump();
    EXPECT_EQ(calls[0].value("content", ""), "navigate https://kelto.ai") << calls[0].dump();
    // The id is generated per call, so the test checks its shape: a fixed prefix and 12
    // hexadecimal digits.
    EXPECT_TRUE(std::regex_match(calls[0].value("tool_id", ""), std::regex("call_demo_[0-9a-f]{12}")))
        << calls[0].dump();
    const std::vector<Json> done = ofType(events, "done");
    ASSERT_EQ(done.size(), 1u);
    const std::string answer = done[0].value("content", "");
    EXPECT_THAT(answer,
                StartsWith("This is the Kelto demo agent, so every message gets this same scripted answer."));
    EXPECT_THAT(answer, HasSubstr("Tap **Browser** at the top to see the page."));
  }
  EXPECT_EQ(navigations(), 2);
  EXPECT_TRUE(chatRequests().empty()) << "the model is never asked";
}

// A browser service that is not there: the navigation fails and the answer says to try again.
class DemoAgentNoBrowserTest : public DemoAgentTest {
 protected:
  // The fake from the base SetUp still runs, but the agent is pointed at a loopback port where no
  // service is expected to answer.
  std::string serviceURL() const override { return "http://127.0.0.1:9"; }
};

TEST_F(DemoAgentNoBrowserTest, AFailedNavigationGetsTheTryAgainAnswer) {
  const std::vector<Json> done = ofType(frames(chat("hello", "webui:demo")), "done");
  ASSERT_EQ(done.size(), 1u) << agent->log();
  EXPECT_THAT(
      done[0].value("content", ""),
      HasSubstr("Keep this conversation open in the Kelto AI app and send any message to try again."));
  EXPECT_TRUE(chatRequests().empty());
}

}  // namespace
}  // namespace kelto::testing
