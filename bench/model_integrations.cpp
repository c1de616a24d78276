// What the model's integration tools add over the calls they wrap: the mcp_servers listing of
// 20 servers beside the bare listing, adding the stdio fixture beside connecting to it alone,
// and hub_list_sessions beside a bare GET of the same fake.
//
//   model_integrations_bench <fixture dir with server.mjs and its node_modules>
#include <cstdio>
#include <filesystem>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/hub_dialect.hpp"
#include "mcp/mcp_client.hpp"
#include "mcp/mcp_servers_tool.hpp"
#include "mcp/mcp_services.hpp"
#include "support/temp_dir.hpp"

using namespace kelto;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = "model_integrations_bench";

void expectOK(const Result<std::string>& r, const char* what) {
  if (!r) bench::die(kProgram, std::string(what) + ": " + r.error().text());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) bench::die(kProgram, "usage: model_integrations_bench <fixture dir>");
  const std::string fixture = std::string(argv[1]) + "/server.mjs";
  testing::TempDir dir;
  Config base = defaultConfig();
  base.dataDir = dir.path();
  base.standalone = true;
  const Context ctx = Context::background();

  // Listing: 20 disabled servers, so no child runs and the figure is the tool's own work.
  Config listed = base;
  for (int i = 0; i < 20; ++i) {
    MCPServerConfig s;
    s.name = "srv" + std::to_string(i);
    s.transport = "http";
    s.url = "http://127.0.0.1:1/mcp" + std::to_string(i);
    listed.mcpServers.push_back(s);
  }
  publishConfig(listed);
  const double bare = bench::medianUs(2000, [] { (void)mcpListLocal(true); });
  const double tool = bench::medianUs(2000, [&] { expectOK(executeMCPServersToolCtx(ctx, R"({"action":"list"})"), "list"); });
  std::printf("list of 20 servers: mcpListLocal %.1f us, mcp_servers list %.1f us (%.2fx)\n", bare, tool, tool / bare);

  // Adding the stdio fixture, answered once its tools are listed, beside a client that starts,
  // initialises and lists tools alone.
  publishConfig(base);
  const double connect = bench::medianUs(5, [&] {
    auto c = startStdioMCPClient({.name = "fx", .command = "node", .args = {fixture}, .env = {"PATH=/usr/bin:/bin"}});
    if (!c) bench::die(kProgram, c.error().text());
    if (auto r = (*c)->initialize(ctx, "bench", "1"); !r) bench::die(kProgram, r.error().text());
    if (auto t = (*c)->listTools(ctx); !t) bench::die(kProgram, t.error().text());
    (*c)->close();
  });
  const std::string add = dumpJSON(nlohmann::json{{"action", "add"}, {"name", "fx"}, {"command", "node"}, {"args", {fixture}}});
  const double added = bench::medianUs(5, [&] {
    expectOK(executeMCPServersToolCtx(ctx, add), "add");
    expectOK(executeMCPServersToolCtx(ctx, R"({"action":"remove","name":"fx"})"), "remove");
  });
  std::printf("stdio fixture: connect+list alone %.1f ms, mcp_servers add (+remove) %.1f ms (+%.1f ms)\n",
              connect / 1000, added / 1000, (added - connect) / 1000);

  // hub_list_sessions beside a bare GET of the same answer.
  auto hub = testing::FakeModelServer::create();
  if (!hub) bench::die(kProgram, hub.error().text());
  nlohmann::json sessions = nlohmann::json::array();
  for (int i = 1; i <= 5; ++i) sessions.push_back(testing::hub::session(i, "pair", "tok"));
  (*hub)->route("GET", std::string(testing::hub::kSessionsPath), {testing::hub::ok(sessions)});
  Config hubbed = base;
  hubbed.hubURL = (*hub)->baseURL();
  hubbed.hubToken = "hub-secret";
  publishConfig(hubbed);
  const std::string url = (*hub)->baseURL() + "/api/v1/sessions?status=active";
  const double get = bench::medianUs(500, [&] {
    http::ClientRequest req;
    req.url = url;
    req.headers.set("Authorization", "Bearer hub-secret");
    if (auto r = http::fetch(ctx, std::move(req), 1 << 20); !r) bench::die(kProgram, r.error().text());
  });
  const double listedHub = bench::medianUs(500, [&] {
    HubToolAnswer a = executeHubTool(ctx, "hub_list_sessions", "{}");
    expectOK(a.result, "hub_list_sessions");
  });
  std::printf("hub list of 5 sessions: bare GET %.1f us, hub_list_sessions %.1f us (+%.1f us)\n", get, listedHub,
              listedHub - get);
  return 0;
}
