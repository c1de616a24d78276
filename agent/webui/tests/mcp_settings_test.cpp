// The MCP card's routes: refusals of the edit route, and the tool refresh of a registered server
// with a scripted client (the exposed count, the statuses, a list kept on failure).
#include "webui/mcp_settings.hpp"

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/tool_catalog_generation.hpp"
#include "mcp/tests/mcp_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;

// Default body type of both helpers; a refresh POST sent as text/plain is answered with 403.
constexpr const char* kJSON = "application/json";

// Runs each test on a copy of the published configuration, with a temporary data folder and no MCP
// servers. Configuration and registered servers are process-wide, so a test that left either
// behind would change what the next one sees.
class MCPSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *config();
    Config c = saved_;
    c.dataDir = dir_.path();
    c.mcpServers = {};
    publishConfig(c);
  }
  // Servers that a test registered are stopped while the test's configuration is still published;
  // the saved one comes back last.
  void TearDown() override {
    testing::stopAllMCPServers();
    publishConfig(saved_);
  }

  // A configured server in the registry whose client lists tools t0..t9 (or fails as told).
  std::shared_ptr<MCPServer> install(MCPServerConfig rec, std::function<Result<json>()> list = {}) {
    // The record is appended to whatever is published, so a test can install several servers.
    // Installing the same name twice without clearing the list would leave two records for it.
    Config c = *config();
    c.mcpServers.push_back(rec);
    publishConfig(c);
    auto client = std::make_shared<testing::ScriptedMCPClient>();
    // The script ignores the method and the parameters, so whatever the client is asked, it
    // answers with the tool list. The list function is captured by value because the client keeps
    // this lambda after install returns.
    client->answer = [list](const std::string&, const json&) -> Result<json> {
      if (list) return list();
      json tools = json::array();
      for (int i = 0; i < 10; ++i)
        tools.push_back({{"name", "t" + std::to_string(i)}, {"inputSchema", json::object()}});
      return json{{"tools", tools}};
    };
    // The server starts with the single tool "old", which none of the scripted lists contain. A
    // test can therefore tell a replaced list from one that was kept.
    return testing::installServer(rec, {"old"}, client);
  }

  // Runs a handler directly on the calling thread, without a network, and returns the status with
  // the decoded body.
  static std::pair<int, json> call(http::Handler handler, const std::string& method,
                                   const std::string& target, const std::string& body,
                                   const char* contentType = kJSON) {
    testing::RecordingWriter w;
    http::Request r = testing::makeRequest(method, target, body, {{"Content-Type", contentType}});
    handler(w, r);
    // Exceptions are off for this parse, so a body that is not JSON gives a discarded value
    // instead of a parse error.
    return {w.status(), json::parse(w.body(), nullptr, false)};
  }
  static std::pair<int, json> refresh(const std::string& body, const std::string& method = "POST",
                                      const char* contentType = kJSON) {
    return call(uiHandleMCPRefresh, method, "/ui/api/mcp/refresh", body, contentType);
  }

  Config saved_;
  testing::TempDir dir_;
};

TEST_F(MCPSettingsTest, EditRouteRefusesBadInputAndSavesNothing) {
  struct Case {
    std::string method, target, body;
    int status;
    std::string error;
  };
  // An empty error field means that the exact text is not fixed: the loop then only requires some
  // non-empty message. The DELETE has no name in its target, which is why its refusal quotes an
  // empty name.
  const Case cases[] = {
      {"POST", "/ui/api/mcp", "{nope", 400, "invalid JSON"},
      {"POST", "/ui/api/mcp", R"(["not", "an object"])", 400, "invalid JSON"},
      {"POST", "/ui/api/mcp", R"({"name":"bad name!","transport":"stdio","command":"x"})", 400, ""},
      {"POST", "/ui/api/mcp", R"({"name":"ok","transport":"ftp","url":"x"})", 400,
       "transport must be http or stdio"},
      {"DELETE", "/ui/api/mcp", "", 400, "no MCP server named \"\""},
      {"PUT", "/ui/api/mcp", "{}", 405, "method not allowed"},
  };
  for (const Case& c : cases) {
    auto [status, out] = call(uiHandleMCP, c.method, c.target, c.body);
    EXPECT_EQ(status, c.status) << c.method << " " << c.body;
    if (!c.error.empty()) {
      EXPECT_EQ(out["error"], c.error) << c.body;
    }
    EXPECT_NE(out.value("error", ""), "") << c.body;
  }
  // Neither the live configuration nor the disk may change. The data folder starts without
  // config.json, so the file's absence shows that no refused request reached a save.
  EXPECT_TRUE(config()->mcpServers.empty());
  EXPECT_FALSE(std::filesystem::exists(dir_.file("config.json")));

  auto [status, out] = call(uiHandleMCP, "GET", "/ui/api/mcp", "");
  EXPECT_EQ(status, 200);
  EXPECT_EQ(out, (json{{"servers", json::array()}}));
}

// The count covers the tools left after the filters, not the whole list. Of the included names t1,
// t7 and zz, the server lists only the first two, so the answer is 2.
TEST_F(MCPSettingsTest, RefreshCountsTheExposedToolsOfTheNewList) {
  testing::LogCapture log;
  MCPServerConfig rec = testing::stdioRecord("fx", {"unused"});
  rec.toolsInclude = {"t1", "t7", "zz"};
  auto s = install(rec);
  // Read after install, so that the increase checked below is due to the refresh and not to the
  // registration.
  const auto generation = toolCatalogGeneration();
  // The name is sent with blanks around it and still finds "fx", so the route trims it before the
  // lookup.
  auto [status, out] = refresh(R"({"name":"  fx "})");
  ASSERT_EQ(status, 200) << out.dump();
  EXPECT_EQ(out["ok"], true);
  EXPECT_EQ(out["tool_count"], 2);
  ASSERT_EQ(out["servers"].size(), 1u);
  EXPECT_EQ(out["servers"][0]["tools"], json({"t1", "t7"}));
  EXPECT_GT(toolCatalogGeneration(), generation) << "running turns rebuild their catalogue";
  EXPECT_EQ(log.containing("[mcp] fx: tools refreshed, 2 exposed").size(), 1u);

  // The first server has to leave both the registry and the configuration, because install appends
  // a second record with the same name.
  testing::stopAllMCPServers();
  publishConfig([&] {
    Config c = *config();
    c.mcpServers.clear();
    return c;
  }());
  rec.toolsInclude = {};
  rec.toolsExclude = {"t0", "t3", "t9"};
  install(rec);
  // Ten listed tools less the three excluded ones leave 7.
  EXPECT_EQ(refresh(R"({"name":"fx"})").second["tool_count"], 7);
}

TEST_F(MCPSettingsTest, RefreshRefusals) {
  MCPServerConfig off = testing::stdioRecord("off", {"unused"});
  off.enabled = false;
  Config c = *config();
  c.mcpServers.push_back(off);
  c.mcpServers.push_back(testing::stdioRecord("idle", {"unused"}));  // configured, never started
  publishConfig(c);
  // This server is enabled and registered, so the held lock is the one thing that stands in the
  // way of its refresh.
  auto busy = install(testing::stdioRecord("busy", {"unused"}));
  // Another connection attempt holds the server's discovery lock meanwhile.
  std::promise<void> held, done;
  // The lock is taken on a second thread, so the route, which runs on the test's thread, meets a
  // lock held by someone else.
  std::thread connecting([&] {
    std::lock_guard lk(busy->discovery);
    held.set_value();
    done.get_future().wait();
  });
  // Without this wait the route could run before the thread has the lock, and the "busy" case
  // would refresh instead of being refused.
  held.get_future().wait();

  struct Case {
    std::string method, body, contentType;
    int status;
    std::string error;
  };
  // The text/plain case names the busy server and still gets 403 rather than 409, so the content
  // type is checked before the lock. A blank name and a body that does not parse share one answer.
  const Case cases[] = {
      {"GET", "", kJSON, 405, "method not allowed"},
      {"POST", R"({"name":"busy"})", "text/plain", 403, "same-origin JSON request required"},
      {"POST", R"({"name":"  "})", kJSON, 400, "MCP server name is required"},
      {"POST", "{", kJSON, 400, "MCP server name is required"},
      {"POST", R"({"name":"nope"})", kJSON, 404, "MCP server not found"},
      {"POST", R"({"name":"off"})", kJSON, 409, "MCP server is disabled or not started"},
      {"POST", R"({"name":"idle"})", kJSON, 409, "MCP server is disabled or not started"},
      {"POST", R"({"name":"busy"})", kJSON, 409, "MCP connection or tool refresh is already in progress"},
  };
  // The request is made by hand because the refresh helper drops the headers, and every refusal
  // must also carry Cache-Control: no-store.
  for (const Case& k : cases) {
    testing::RecordingWriter w;
    http::Request r =
        testing::makeRequest(k.method, "/ui/api/mcp/refresh", k.body, {{"Content-Type", k.contentType}});
    uiHandleMCPRefresh(w, r);
    EXPECT_EQ(w.status(), k.status) << k.body;
    EXPECT_EQ(json::parse(w.body(), nullptr, false), (json{{"error", k.error}})) << k.body;
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store") << k.body;
  }
  // The thread keeps the lock until this value is set, so joining first would wait forever.
  done.set_value();
  connecting.join();
}

// The client's own error is passed on behind a "refresh tools: " prefix with status 502, and the
// tool list from before the request stays in use.
TEST_F(MCPSettingsTest, AFailedListKeepsThePreviousTools) {
  auto s = install(testing::stdioRecord("fx", {"unused"}), [] { return Result<json>(fail("boom")); });
  auto [status, out] = refresh(R"({"name":"fx"})");
  EXPECT_EQ(status, 502);
  EXPECT_EQ(out["error"], "refresh tools: boom");
  // The tool list is read under the server's lock, in shared mode because nothing is changed here.
  std::shared_lock lk(s->mu);
  ASSERT_EQ(s->tools.size(), 1u);
  EXPECT_EQ(s->tools[0].name, "old");
}

TEST_F(MCPSettingsTest, AServerStoppedBeforeTheRefreshIsAConflict) {
  auto s = install(testing::stdioRecord("fx", {"unused"}));
  // Cancels the server's lifetime but leaves it registered and enabled, so the lookup succeeds and
  // the refusal has to come from the stopped state.
  s->life.cancel();
  auto [status, out] = refresh(R"({"name":"fx"})");
  EXPECT_EQ(status, 409);
  EXPECT_NE(out.value("error", ""), "");
}

}  // namespace
}  // namespace kelto
