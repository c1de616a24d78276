// The agent API's browser routes: mode and resume answers, the help forward to the manager, and
// the guard on all three.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "fakes/browser_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "support/recording_writer.hpp"
#include "tools/tests/fake_browser_fixture.hpp"
#include "tools/agent_tools_services.hpp"
#include "tools/browser_bridge.hpp"
#include "tools/tool_catalogue.hpp"

namespace kelto {
namespace {

using nlohmann::json;

// Calls the browser route handlers directly with a made-up request and a recording writer, then
// compares the status, the JSON answer and what the fake server received. The same fake server
// plays the browser service and, in the help test, the manager, so one request log covers both.
// configure publishes the settings the handlers read and has to run before call. The last test
// goes through the mux instead, to see the routes as they are registered.
class BrowserRoutesTest : public testing::FakeBrowserTest {
 protected:
  void SetUp() override {
    FakeBrowserTest::SetUp();
    configure([](Config&) {});
  }

  template <class Edit>
  void configure(Edit edit) {
    // Starts from saved_ each time, so the edits of an earlier configure do not pile up; without
    // edits the agent is standalone and has no manager.
    Config c = saved_;
    c.browserServiceURL = server_->baseURL();
    c.standalone = true;
    c.managerHost = c.managerToken = "";
    edit(c);
    publishConfig(c);
  }

  std::pair<int, json> call(void (*handler)(http::ResponseWriter&, http::Request&), const json& body,
                            std::string method = "POST") {
    http::Request r = testing::makeRequest(std::move(method), "/x", body.dump(), {{"Content-Type", "application/json"}});
    testing::RecordingWriter w;
    handler(w, r);
    // A body that is not JSON gives a discarded value instead of an exception, so the test's own
    // comparison reports it.
    return {w.status(), json::parse(w.body(), nullptr, false)};
  }
};

TEST_F(BrowserRoutesTest, ModeAndResumeAnswers) {
  browser_->addTab({.id = "t1", .url = "http://a/"});
  struct Case {
    json body;
    int status;
    json want;
  };
  const std::vector<Case> cases = {
      {{{"session_id", "t1"}, {"mode", "fly"}}, 400, {{"error", "mode must be watch|assist|takeover"}}},
      {{{"mode", "watch"}}, 400, {{"error", "session_id required"}}},
      {{{"session_id", "t1"}, {"mode", "assist"}}, 200, {{"status", "ok"}, {"mode", "assist"}}},
      {{{"session_id", "t1"}, {"mode", "takeover"}}, 200, {{"status", "ok"}, {"mode", "takeover"}}},
  };
  for (const auto& c : cases) {
    auto [status, body] = call(handleBrowserMode, c.body);
    EXPECT_EQ(status, c.status) << c.body.dump();
    EXPECT_EQ(body, c.want) << c.body.dump();
  }
  // back() is the latest pause, the one sent for the takeover row, which ran last.
  EXPECT_EQ(server_->requests("POST", "/session/t1/pause").back().json(), json({{"reason", "human takeover"}}));

  // A resume that fails is reported, for watch as for takeover.
  auto [status, body] = call(handleBrowserMode, {{"session_id", "nope"}, {"mode", "watch"}});
  // The service's 404 becomes a 502 here; its code is kept in the error text and its raw body is
  // passed on separately.
  EXPECT_EQ(status, 502);
  EXPECT_EQ(body["error"], R"(browser-service 404: {"error":"no such session: nope"})");
  EXPECT_EQ(body["body"], R"({"error":"no such session: nope"})");

  std::tie(status, body) = call(handleBrowserResume, {{"session_id", "t1"}});
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body["url"], "http://a/");
  std::tie(status, body) = call(handleBrowserResume, {{"session_id", "x/../../task"}});
  // A 400 and not a 502: the id itself is refused, this is not a failed call to the service.
  EXPECT_EQ(status, 400);
  std::tie(status, body) = call(handleBrowserResume, {{"session_id", "t1"}}, "GET");
  // No mux stands in between, so it is the handler that checks the method.
  EXPECT_EQ(status, 405);
}

TEST_F(BrowserRoutesTest, HelpGoesToTheManagerOnlyWhenManagedAndReportsItsRefusal) {
  const json help = {{"session_id", "t1"}, {"reason", "captcha"}, {"url", "http://a/"}};
  auto [status, body] = call(handleBrowserHelp, help);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, json({{"status", "noop"}, {"reason", "manager not configured"}}));
  // The noop answer is a 200 as well, so the empty log is what proves that nothing was forwarded.
  EXPECT_TRUE(server_->requests("POST", "/api/agents/browser/help").empty());

  configure([&](Config& c) {
    c.standalone = false;
    c.managerHost = fmt::format("127.0.0.1:{}", server_->port());  // loopback: plain HTTP
    c.managerToken = "kmgrt_secret";
  });
  // The answers are served in order: the first forwarded call gets the 200, the second the 500
  // with a long body.
  server_->route("POST", "/api/agents/browser/help", {testing::jsonAnswer(200, {{"ok", true}}),
                                                      testing::jsonAnswer(500, {{"error", std::string(3000, 'e')}})});
  std::tie(status, body) = call(handleBrowserHelp, help);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, json({{"status", "forwarded"}}));
  auto sent = server_->requests("POST", "/api/agents/browser/help");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer kmgrt_secret");
  // Compared as text because the key order counts: the json object above dumps its keys
  // alphabetically, reason first, while the forwarded body begins with session_id.
  EXPECT_EQ(sent[0].body, R"({"session_id":"t1","reason":"captcha","url":"http://a/"})");

  std::tie(status, body) = call(handleBrowserHelp, help);
  EXPECT_EQ(status, 502);
  EXPECT_EQ(body["error"], "manager answered 500");
  // The manager's body holds more than 3000 characters and is cut to 2000 for the caller.
  EXPECT_EQ(body["body"].get<std::string>().size(), 2000u);
}

TEST_F(BrowserRoutesTest, EveryBrowserRouteIsBehindTheGuard) {
  http::ServeMux mux;
  // This guard drops the handler it is given and answers by itself, so a 401 shows that the
  // request stopped at the guard.
  registerToolRoutes(mux, [](http::Handler) -> http::Handler {
    return [](http::ResponseWriter& w, http::Request&) { w.writeHeader(401); };
  });
  for (std::string path : {"/browser-help", "/browser-resume", "/browser-mode"}) {
    http::Request r = testing::makeRequest("POST", path, R"({"session_id":"t1"})", {{"Content-Type", "application/json"}});
    testing::RecordingWriter w;
    mux.serve(w, r);
    EXPECT_EQ(w.status(), 401) << path;
  }
  EXPECT_TRUE(server_->requests().empty());
}

}  // namespace
}  // namespace kelto
