// The knowledge MCP endpoint's own cost on the WASM PostgreSQL server (tests/pglite), fake
// embeddings:
//
//   knowledge_mcp_bench
//
// 1. tools/call kb_get through POST /mcp/kb on loopback (the key wrapper with its key check, the
//    connection's transaction, the JSON-RPC transport) against executeKBTool of the same call,
//    medians of 200 calls each, interleaved, on a page of 4,000 characters;
// 2. tools/list requests per second at the client counts given (default 1), each client on its
//    own kept-alive connection, for 5 seconds each. The WASM server runs every connection in one
//    backend session, so several clients at once interleave their statements and fail there;
//    counts above 1 need a native PostgreSQL server with pgvector.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/db/postgres_open.hpp"
#include "core/request_context.hpp"
#include "fakes/embeddings_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "knowledge/kb_mcp_admin.hpp"
#include "knowledge/kb_mcp_endpoint.hpp"
#include "knowledge/knowledge_base.hpp"
#include "knowledge/knowledge_services.hpp"
#include "knowledge/tool_knowledge_base.hpp"
#include "support/pglite_server.hpp"

namespace {

using namespace kelto;
using bench::die;

constexpr const char* kProgram = "knowledge_mcp";
constexpr const char* kKey = "pk-bench";

std::string rpcBody(const nlohmann::json& msg) { return dumpJSON(msg); }

}  // namespace

int main(int argc, char** argv) {
  setLogDiscard(true);
  auto started = kelto::testing::PgliteServer::start(true);
  if (!started) die(kProgram, started.error().text());
  // A reference into `started`, which owns the server and so has to live until the end of main.
  const auto& pg = **started;
  if (auto r = pg.psql(
          "CREATE SCHEMA ext; CREATE EXTENSION vector SCHEMA ext;"
          "CREATE TABLE projects (id text PRIMARY KEY, name text NOT NULL DEFAULT '');"
          "CREATE TABLE session_meta (session_key text PRIMARY KEY, project_id text, "
          "archived integer DEFAULT 0, workspace_dir text);"
          "INSERT INTO projects VALUES ('P', 'P'); INSERT INTO session_meta (session_key, project_id) "
          "VALUES ('s', 'P');");
      !r) {
    die(kProgram, r.error().text());
  }
  auto fake = kelto::testing::FakeModelServer::create({.keepRequests = false});
  if (!fake) die(kProgram, fake.error().text());
  (*fake)->route("POST", std::string(kelto::testing::embeddings::kContextualPath),
                 kelto::testing::embeddings::contextualAnswer(kKey));
  ::setenv("KELTO_PLIMBO_DOMAIN", "127.0.0.1", 1);
  Config cfg = defaultConfig();
  cfg.standalone = true;
  cfg.provider = "openai_compat";
  // The URL holds the fake's address, so the fake has to be running before the configuration is
  // published.
  cfg.openaiCompatURL = (*fake)->baseURL() + "/v1";
  cfg.openaiCompatKey = kKey;
  publishConfig(cfg);
  auto db = openPostgresDatabase(Context::background(), pg.url(), "kelto");
  if (!db) die(kProgram, db.error().text());
  setAgentDB(*db);
  // executeKBTool has no parameter for the session, so the direct calls get it through this
  // context. The HTTP calls do not use it; they name the project in kb_id instead.
  const Context ctx = withSessionKeyValue(Context::background(), "s");
  if (auto st = kbOperation(ctx, "s", "status", KBCaller::kUser, {}, {}, {}); !st)
    die(kProgram, st.error().text());
  // An UPDATE touches only rows that exist when it runs, which is why the status operation for
  // session s comes first. The save below comes after it, once the project is enabled.
  if (auto r = pg.psql("UPDATE kb_projects SET enabled = true"); !r) die(kProgram, r.error().text());

  std::string content;
  for (int i = 0; content.size() < 4000; ++i) content += fmt::format("line {} of the page, with words\n", i);
  // The loop stops past 4,000, and the cut makes it exact. The text is plain ASCII, so bytes and
  // characters are the same number.
  content.resize(4000);
  auto saved = executeKBTool(ctx, "kb_save",
                             dumpJSON(nlohmann::json{{"kind", "page"},
                                                     {"key", "p"},
                                                     {"title", "Page"},
                                                     {"content", content},
                                                     {"source", "bench"},
                                                     {"source_date", "2026-01-01"},
                                                     {"reason", "bench"}}));
  if (!saved) die(kProgram, saved.error().text());
  // The id is taken from the save's answer and used on both sides of the comparison, so both read
  // the same page.
  const std::string id = nlohmann::json::parse(*saved)["page"]["id"];

  // Runs a change the way an admin request would go, from JSON text through the decoder, but
  // without HTTP. A failure at either step ends the program, so the callers can index into the
  // answer directly.
  auto adminReq = [&](const nlohmann::json& body) {
    auto req = decodeKBMCPAdminRequest(body.dump());
    if (!req) die(kProgram, req.error().text());
    auto out = kbMCPAdminChange(Context::background(), *req);
    if (!out) die(kProgram, out.error().text());
    return *out;
  };
  // The endpoint is switched on before the key is created. The token is read from the answer to
  // the create action and then sent as the bearer key by each request; read permission is asked
  // for because the benchmark only reads through the endpoint.
  adminReq({{"action", "configure"}, {"enabled", true}});
  const std::string key =
      adminReq({{"action", "create"}, {"name", "bench"}, {"all_permission", "read"}})["token"];

  http::ServeMux mux;
  // The wrapper hands each handler back unchanged and the second callback is always true, so
  // neither adds a cost of its own to the endpoint's time.
  registerKBMCP(
      mux, [](http::Handler h) { return h; }, [] { return true; });
  auto server = http::Server::create(mux.asHandler());
  // Port 0 lets the system choose a free port.
  auto listener = http::listenTCP("127.0.0.1", 0);
  if (!listener) die(kProgram, listener.error().text());
  // The port has to be read here, since the serving thread moves the listener away.
  const std::string url = fmt::format("http://127.0.0.1:{}/mcp/kb", (*listener)->port());
  // serve runs until shutdown is called at the end, so it needs its own thread.
  std::thread serving([&] { (void)server->serve(std::move(*listener)); });

  // Sends one request and returns the body; a transport error or a status other than 200 ends the
  // program. The caller passes the transport, which decides whether a connection is reused.
  // Several client threads call this at once, which works because the captured url and key are
  // only read.
  auto post = [&](const std::shared_ptr<http::Transport>& t, const std::string& body) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url;
    req.headers.add("Authorization", "Bearer " + key);
    req.headers.add("Content-Type", "application/json");
    // MCP's HTTP transport expects a client to accept both a JSON answer and an event stream.
    req.headers.add("Accept", "application/json, text/event-stream");
    req.body = body;
    // The request stays on loopback, so a proxy set in the environment must not get in between.
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 8 << 20, t);
    if (!r || r->status != 200) die(kProgram, r ? r->body : r.error().text());
    return r->body;
  };

  // 1. kb_get through the endpoint against the tool alone.
  const auto transport = http::newCurlTransport();
  const std::string call =
      rpcBody({{"jsonrpc", "2.0"},
               {"id", 1},
               {"method", "tools/call"},
               {"params", {{"name", "kb_get"}, {"arguments", {{"kb_id", "P"}, {"id", id}}}}}});
  const std::string input = dumpJSON(nlohmann::json{{"id", id}});
  std::vector<double> endpointMs, toolMs;
  auto timed = [](std::vector<double>& into, const std::function<void()>& fn) {
    auto start = std::chrono::steady_clock::now();
    fn();
    into.push_back(
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  };
  // The first 20 of 220 rounds warm up both paths and go into a vector that is dropped, which
  // leaves 200 samples each. Both branches of the conditional are lvalues of one type, so it
  // yields a reference and the samples reach the real vector, not a copy.
  for (int i = 0; i < 220; ++i) {
    std::vector<double> skip;
    timed(i < 20 ? skip : endpointMs, [&] {
      // A tool that fails still answers with status 200 and reports it inside the result, so the
      // status check in post would miss it.
      if (post(transport, call).find("\"isError\"") != std::string::npos) die(kProgram, "kb_get failed");
    });
    timed(i < 20 ? skip : toolMs, [&] {
      if (auto r = executeKBTool(ctx, "kb_get", input); !r) die(kProgram, r.error().text());
    });
  }
  const double endpointMed = bench::median(endpointMs), toolMed = bench::median(toolMs);
  // The added cost is the difference of the two medians: 3.10 ms and 2.40 ms print as 0.70 ms.
  std::printf(
      "tools/call kb_get of 4,000 characters, 200 calls each, interleaved: through /mcp/kb median %.2f ms; "
      "executeKBTool alone %.2f ms; the endpoint adds %.2f ms\n",
      endpointMed, toolMed, endpointMed - toolMed);

  // 2. tools/list per second.
  const std::string list = rpcBody({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/list"}});
  std::vector<int> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::atoi(argv[i]));
  if (counts.empty()) counts.push_back(1);
  for (int clients : counts) {
    // The counters start anew for each client count. The threads hold them by reference, so all
    // must be joined before this round of the loop ends.
    std::atomic<long> done{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    const auto start = std::chrono::steady_clock::now();
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&] {
        // A transport per thread gives each client its own connection, opened by its first request
        // and included in the time.
        const auto own = http::newCurlTransport();
        // The flag is looked at only between requests, so one in flight at the stop is completed
        // and counted.
        while (!stop.load()) {
          (void)post(own, list);
          done.fetch_add(1);
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::seconds(5));
    stop = true;
    for (auto& t : threads) t.join();
    // Taken after the joins to match those last requests: if they need another 40 ms, the count is
    // divided by 5.04 s, not 5.
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("tools/list at %d client%s: %.0f requests/s\n", clients, clients == 1 ? "" : "s",
                static_cast<double>(done.load()) / secs);
  }

  // The shutdown makes serve return, and only then can the join finish; destroying a thread that
  // was not joined would end the process. The database is closed after both, when no request can
  // still be using it.
  server->shutdown(std::chrono::seconds(1));
  serving.join();
  setAgentDB(nullptr);
  (void)(*db)->close();
  return 0;
}
