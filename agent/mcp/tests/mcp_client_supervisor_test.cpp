// Reconciling, supervising and reporting the running MCP servers.
#include "mcp/mcp_client_supervisor.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/tool_catalog_generation.hpp"
#include "mcp/tests/mcp_test_support.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/recording_writer.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::eventually;
using json = nlohmann::json;

class MCPSupervisorTest : public ::testing::Test {
 protected:
  void TearDown() override { testing::stopAllMCPServers(); }

  static std::shared_ptr<MCPServer> running(const std::string& name) {
    std::shared_lock lk(mcpRegistryLock());
    auto it = mcpRegistry().find(name);
    return it == mcpRegistry().end() ? nullptr : it->second;
  }
  static bool healthy(const std::string& name) {
    auto s = running(name);
    if (!s) return false;
    std::shared_lock lk(s->mu);
    return s->healthy;
  }
  static std::string lastError(const std::string& name) {
    auto s = running(name);
    if (!s) return "not running";
    std::shared_lock lk(s->mu);
    return s->lastError;
  }
  // A record whose child never starts, so nothing runs longer than an attempt.
  static MCPServerConfig broken(std::string name) {
    return {.name = std::move(name), .transport = "stdio", .command = "/nonexistent/mcp-server", .enabled = true};
  }
};

TEST_F(MCPSupervisorTest, ConnectsDiscoversAndReportsHealth) {
  testing::LogCapture log;
  const auto before = toolCatalogGeneration();
  applyMCPServers({testing::stdioRecord("fx", {testing::sdkServer()})}, false);
  ASSERT_TRUE(eventually([] { return healthy("fx"); }, 30s)) << lastError("fx");
  EXPECT_FALSE(log.containing("[mcp] fx: starting (transport=stdio)").empty());
  EXPECT_TRUE(eventually([&] { return !log.containing("[mcp] fx: connected, discovered 6 tools").empty(); }));
  EXPECT_GE(toolCatalogGeneration(), before + 2);  // the reconcile and the connection

  testing::RecordingWriter get;
  http::Request req;
  req.method = "GET";
  handleMCPHealth(get, req);
  EXPECT_EQ(get.status(), 200);
  EXPECT_EQ(get.headers().get("Content-Type"), "application/json");
  auto health = parseJSON(get.body());
  ASSERT_TRUE(health);
  EXPECT_EQ((*health)["count"], 1);
  EXPECT_EQ((*health)["mcp_auto_approve"], false);
  const json& fx = (*health)["servers"][0];
  EXPECT_EQ(fx["name"], "fx");
  EXPECT_EQ(fx["transport"], "stdio");
  EXPECT_EQ(fx["healthy"], true);
  EXPECT_EQ(fx["failures"], 0);
  EXPECT_EQ(fx["tools"].size(), 6u);
  EXPECT_FALSE(fx.contains("last_error"));

  testing::RecordingWriter post;
  req.method = "POST";
  handleMCPHealth(post, req);
  EXPECT_EQ(post.status(), 405);
  EXPECT_EQ(post.body(), "{\"error\":\"method not allowed\"}\n");
}

TEST_F(MCPSupervisorTest, AnEmptyRegistryReportsNothing) {
  auto h = MCPHealth();
  EXPECT_EQ(marshalGoCompact(h), R"({"servers":[],"mcp_auto_approve":false,"count":0})");
}

TEST_F(MCPSupervisorTest, ReconcileRestartsOnlyWhatChanged) {
  testing::LogCapture log;
  const MCPServerConfig a = broken("a");
  const MCPServerConfig b = broken("b");
  applyMCPServers({a, b}, false);
  auto first = running("a");
  ASSERT_TRUE(first);
  // The first attempts log from their own threads: done before the quiet part below.
  ASSERT_TRUE(eventually([&] {
    return !log.containing("[mcp] a: initial connect failed").empty() &&
           !log.containing("[mcp] b: initial connect failed").empty();
  }));

  // The same list again: nothing restarts, nothing is logged, the generation still moves.
  log.clear();
  const auto generation = toolCatalogGeneration();
  applyMCPServers({a, b}, true);
  EXPECT_EQ(running("a"), first);
  EXPECT_TRUE(log.lines().empty());
  EXPECT_EQ(toolCatalogGeneration(), generation + 1);
  EXPECT_TRUE(mcpAutoApprove());

  // A changed tools_exclude restarts a; renaming b stops it and starts c.
  MCPServerConfig a2 = a;
  a2.toolsExclude = {"add"};
  MCPServerConfig c = b;
  c.name = "c";
  applyMCPServers({a2, c}, false);
  EXPECT_NE(running("a"), first);
  EXPECT_FALSE(running("b"));
  EXPECT_TRUE(running("c"));
  EXPECT_FALSE(log.containing("[mcp] a: config changed, restarting").empty());
  EXPECT_FALSE(log.containing("[mcp] b: shutting down (removed or disabled)").empty());
  EXPECT_FALSE(log.containing("[mcp] c: starting (transport=stdio)").empty());

  // A name twice runs the later record; disabling stops it.
  MCPServerConfig later = a2;
  later.url = "later";
  applyMCPServers({a2, later}, false);
  {
    std::shared_lock lk(running("a")->mu);
    EXPECT_EQ(running("a")->cfg.url, "later");
  }
  later.enabled = false;
  applyMCPServers({later}, false);
  EXPECT_FALSE(running("a"));
}

TEST_F(MCPSupervisorTest, ChangeDetectionComparesWhatAConnectionDependsOn) {
  const MCPServerConfig base{.name = "n", .transport = "stdio", .command = "x", .args = {"1"},
                             .headers = {{"A", "1"}}, .env = {{"E", ""}}, .timeoutSeconds = 5, .enabled = true};
  struct Case {
    const char* what;
    std::function<void(MCPServerConfig&)> edit;
    bool changed;
  };
  const std::vector<Case> cases = {
      {"name", [](auto& c) { c.name = "m"; }, false},
      {"enabled", [](auto& c) { c.enabled = false; }, false},
      {"transport", [](auto& c) { c.transport = "http"; }, true},
      {"args", [](auto& c) { c.args.push_back("2"); }, true},
      {"header value", [](auto& c) { c.headers["A"] = "2"; }, true},
      {"header count", [](auto& c) { c.headers["B"] = "1"; }, true},
      {"timeout", [](auto& c) { c.timeoutSeconds = 6; }, true},
      {"access", [](auto& c) { c.access = "projects"; }, true},
      {"project ids", [](auto& c) { c.projectIds = {"P"}; }, true},
      {"tools_include", [](auto& c) { c.toolsInclude = {"x"}; }, true},
  };
  for (const Case& c : cases) {
    MCPServerConfig after = base;
    c.edit(after);
    EXPECT_EQ(mcpConfigChanged(base, after), c.changed) << c.what;
  }
}

TEST_F(MCPSupervisorTest, RecordsThatCannotConnectShowTheirProblem) {
  applyMCPServers({{.name = "ftp", .transport = "ftp", .url = "x", .enabled = true},
                   {.name = "with blank", .transport = "stdio", .command = "x", .enabled = true},
                   {.name = "nocmd", .transport = "stdio", .enabled = true}},
                  false);
  EXPECT_EQ(lastError("ftp"), "unknown transport: ftp");
  EXPECT_THAT(lastError("with blank"), HasSubstr("name may only contain"));
  EXPECT_EQ(lastError("nocmd"), "command is required for transport stdio");
}

TEST_F(MCPSupervisorTest, AFailingServerIsRetriedOnTheBackOffScheduleThenGivenUp) {
  FakeClock clock;
  setMCPTimingForTesting({.clock = &clock});
  testing::LogCapture log;
  applyMCPServers({broken("down")}, false);
  ASSERT_TRUE(eventually([&] { return !log.containing("[mcp] down: 5 failures within 5min — giving up").empty(); },
                         30s));
  EXPECT_THAT(clock.sleeps(), ElementsAre(5s, 5s, 30s, 5min, 30min));  // at 5s, 10s, 40s, 5m40s, 35m40s
  EXPECT_EQ(log.containing("watchdog reconnect attempt").size(), 5u);
  EXPECT_FALSE(log.containing("[mcp] down: initial connect failed: stdio start: ").empty());
  auto s = running("down");
  std::shared_lock lk(s->mu);
  EXPECT_FALSE(s->healthy);
  EXPECT_EQ(s->failures, 5);
  EXPECT_THAT(s->lastError, HasSubstr("stdio start: "));
}

TEST_F(MCPSupervisorTest, AnAttemptIsBoundedAndAnHTTPRedirectNeverConnects) {
  setMCPTimingForTesting({.attemptLimit = 500ms});
  testing::HTTPFixture redirecting(testing::faultServer(), {"--redirect"});
  applyMCPServers({testing::stdioRecord("silent", {testing::faultServer(), "--silent-init"}),
                   {.name = "moved", .transport = "http", .url = redirecting.url(), .enabled = true}},
                  false);
  EXPECT_TRUE(eventually([] { return lastError("silent") == "initialize: context deadline exceeded"; }, 20s))
      << lastError("silent");
  EXPECT_TRUE(eventually([] {
    return lastError("moved") == "initialize: MCP HTTP redirects are disabled; configure the final server URL";
  })) << lastError("moved");
  EXPECT_FALSE(healthy("moved"));
}

TEST_F(MCPSupervisorTest, ADeadChildMakesItsServerUnhealthyUntilTheWatchdogReconnects) {
  testing::LogCapture log;
  applyMCPServers({testing::stdioRecord("flaky", {testing::faultServer(), "--exit-after-call"})}, false);
  ASSERT_TRUE(eventually([] { return healthy("flaky"); }, 30s)) << lastError("flaky");
  std::shared_ptr<MCPClient> client;
  {
    std::shared_lock lk(running("flaky")->mu);
    client = running("flaky")->client;
  }
  ASSERT_TRUE(client->callTool(withTimeout(Context::background(), 20s).ctx, "echo", {{"text", "x"}}));
  ASSERT_TRUE(eventually([] { return !healthy("flaky"); }));
  EXPECT_EQ(lastError("flaky"), "server process exited (status 3)");
  EXPECT_TRUE(eventually([] { return healthy("flaky"); }, 30s)) << lastError("flaky");
  EXPECT_TRUE(eventually([&] { return !log.containing("[mcp] flaky: reconnected, 2 tools").empty(); }));
}

TEST_F(MCPSupervisorTest, ALostHTTPSessionIsReconnected) {
  testing::HTTPFixture expiring(testing::faultServer(), {"--expire-after-call"});
  applyMCPServers({{.name = "web", .transport = "http", .url = expiring.url(), .enabled = true}}, false);
  ASSERT_TRUE(eventually([] { return healthy("web"); }, 30s)) << lastError("web");
  std::shared_ptr<MCPClient> client;
  {
    std::shared_lock lk(running("web")->mu);
    client = running("web")->client;
  }
  const Context ctx = withTimeout(Context::background(), 20s).ctx;
  ASSERT_TRUE(client->callTool(ctx, "echo", {{"text", "x"}}));
  EXPECT_FALSE(client->callTool(ctx, "echo", {{"text", "x"}}));
  EXPECT_TRUE(eventually([] { return lastError("web") == "session expired" || healthy("web"); }));
  EXPECT_TRUE(eventually([&] {
    std::shared_lock lk(running("web")->mu);
    return running("web")->healthy && running("web")->client != client;
  }, 30s));
}

}  // namespace
}  // namespace kelto
