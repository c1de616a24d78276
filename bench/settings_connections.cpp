// The settings page's live routes on a real agent, each beside the work it wraps:
//   - POST /ui/api/test "openai_compat" against the fake server, beside the four probes (model
//     list, chat, tools, reasoning) called directly in this process against the same fake;
//   - POST /ui/api/mcp/refresh of a 200-tool stdio server, beside one tools/list round trip on a
//     client of the same server held by this process;
//   - GET /ui/api/input-history over 10,000 user rows and 2,000 checkpoint records.
//
//   settings_connections_bench [folder]   (node and the MCP fixture folder: KELTO_MCP_FIXTURE_DIR)
//
// Medians of single requests after a warm-up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "bench_util.hpp"
#include "bench_webui_agent.hpp"
#include "fakes/openai_dialect.hpp"
#include "mcp/mcp_client.hpp"
#include "models/model_probes.hpp"
#include "support/sqlite_shell.hpp"

namespace kelto {
namespace {

// Runs one agent for the whole program and sends its three workloads through one shared client, so
// they come in a fixed order and each adds to the state the last one left. Each workload first
// prepares what it needs (canned replies, a registered tool server, database rows), then times its
// closures through the same warm-up-and-sample loop and prints medians. Anything unexpected, in
// setup or in a timed call, ends the run rather than leaving a figure for work that was not done.
[[noreturn]] void die(const std::string& what) { bench::die("settings_connections_bench", what); }

constexpr int kProbeRuns = 300;
constexpr int kRefreshRuns = 100;
constexpr int kHistoryRuns = 200;
// Added to the sample count, not taken from it: 300 timed probes mean 320 calls of the closure.
constexpr int kWarmup = 20;

// Takes its own copy because it sorts. For an even count it picks the upper of the two middle
// values: 300 samples give index 150, the 151st smallest. The list must not be empty.
double median(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return ms[ms.size() / 2];
}

// The steady clock cannot jump when the system time is adjusted, so a sample is never negative.
double timedMs(const std::function<void()>& op) {
  auto start = std::chrono::steady_clock::now();
  op();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The operation runs kWarmup + n times, so it must be repeatable and must not count on being
// called n times. The warm-up calls are not timed, which keeps first-use costs such as connecting
// out of the samples.
std::vector<double> runs(int n, const std::function<void()>& op) {
  for (int i = 0; i < kWarmup; ++i) op();
  std::vector<double> ms;
  for (int i = 0; i < n; ++i) ms.push_back(timedMs(op));
  return ms;
}

// Keeps a reference to the agent and reads its address, port and cookie on each send, so the agent
// object must outlive the client and be started before the first request.
class Client {
 public:
  explicit Client(const bench::WebUIAgent& b) : b_(b) {}
  std::string send(const std::string& method, const std::string& path, const std::string& body = "") {
    http::ClientRequest req;
    req.method = method;
    req.url = b_.url(path);
    req.headers.add("Cookie", b_.cookie);
    // Requests that change state carry the agent's own address as their origin, as its own page
    // would send them.
    if (method != "GET") {
      req.headers.add("Content-Type", "application/json");
      req.headers.add("Origin", "http://127.0.0.1:" + std::to_string(b_.port));
    }
    req.body = body;
    req.options.noProxy = true;
    req.options.timeout = std::chrono::seconds(60);
    auto r = http::fetch(Context::background(), std::move(req), 16 << 20, transport_);
    // Without a response there is no body to show, so the error text is used. With a status other
    // than 200 the body says more than the number. Callers therefore get a body only from a 200.
    if (!r || r->status != 200) die(path + ": " + (r ? r->body : r.error().text()));
    return r->body;
  }

 private:
  const bench::WebUIAgent& b_;
  std::shared_ptr<http::Transport> transport_ = http::newCurlTransport();
};

// Both sides use the same base address and model, so the difference of the two medians is what the
// route adds around the probes.
void connectionTest(bench::WebUIAgent& b, Client& c) {
  testing::openai::serveModels(*b.fake, {{{"id", "m"}}, {{"id", "n"}}});
  b.fake->route("POST", std::string(testing::openai::kChatPath),
                {testing::openai::completionResponse({.content = "Paris"})});
  const std::string base = b.fake->baseURL() + "/v1";
  const std::string body = dumpJSON(nlohmann::json{{"kind", "openai_compat"}, {"url", base}, {"model", "m"}});
  auto route = runs(kProbeRuns, [&] {
    // A 200 alone does not prove that the probes passed, so the body is searched too. The match is
    // textual and needs JSON written without a space after the colon.
    if (c.send("POST", "/ui/api/test", body).find("\"ok\":true") == std::string::npos) die("test failed");
  });
  // Run one after the other, in the timed closure. The chat probe reports failure through its
  // error member, while the other three are tested for a false result.
  auto direct = runs(kProbeRuns, [&] {
    if (!testCompatModels(base, "", TLSCheck::kVerify)) die("models");
    if (probeModelChatAt("openai_compat", "", "m", base, TLSCheck::kVerify).error) die("chat");
    if (!probeCompatTools("", "m", base, TLSCheck::kVerify)) die("tools");
    if (!probeReasoning("openai_compat", "", "m", base, TLSCheck::kVerify)) die("reasoning");
  });
  std::printf("POST /ui/api/test openai_compat  median %7.3f ms\n", median(route));
  std::printf("four probes in process           median %7.3f ms\n", median(direct));
  // A difference of medians, not a median of differences: 5.2 ms against 4.9 ms prints 0.300, and
  // noise can make it negative.
  std::printf("overhead %.3f ms\n", median(route) - median(direct));
}

// The server must be registered with the agent before the timed loop, because the refresh names it
// as "many".
void toolRefresh(Client& c, const std::string& fixtures) {
  const std::string script = fixtures + "/tool_lists.mjs";
  const nlohmann::json server = {{"name", "many"},
                                 {"transport", "stdio"},
                                 {"command", "node"},
                                 {"args", {script, "--count", "200"}},
                                 {"enabled", true}};
  if (c.send("POST", "/ui/api/mcp", dumpJSON(server)).find("\"healthy\":true") == std::string::npos)
    die("the 200-tool server did not connect");
  auto route = runs(kRefreshRuns, [&] { (void)c.send("POST", "/ui/api/mcp/refresh", R"({"name":"many"})"); });

  // A second instance of the same script with the same arguments, started apart from the agent's,
  // so both sides list the same 200 tools.
  auto client = startStdioMCPClient({.name = "many",
                                     .command = "node",
                                     .args = {script, "--count", "200"},
                                     .env = {std::string("PATH=") + std::getenv("PATH")},
                                     .onClosed = {}});
  if (!client) die(client.error().text());
  // The protocol's handshake has to finish before tools can be listed. It stays outside the
  // timing, as does starting the process.
  if (!(*client)->initialize(Context::background(), "bench", "0")) die("initialize");
  auto direct = runs(kRefreshRuns, [&] {
    auto tools = (*client)->listTools(Context::background());
    // A shorter list would be a cheaper round trip and would make the ratio meaningless.
    if (!tools || tools->size() != 200) die("tools/list");
  });
  (*client)->close();
  std::printf("POST /ui/api/mcp/refresh (200)   median %7.3f ms\n", median(route));
  std::printf("one tools/list on a held client  median %7.3f ms\n", median(direct));
  std::printf("ratio %.2fx\n", median(route) / median(direct));
}

// Writes straight into the running agent's database file. The recursive query counts i from 1 to
// 10,000 and the join with k = 0 and 1 doubles each, giving 20,000 rows in which both roles share
// the text "message i".
void inputHistory(bench::WebUIAgent& b, Client& c) {
  // 10,000 user rows beside as many replies, and 20 checkpoints of 100 user records each.
  testing::sqliteShell(b.dir + "/agent.db",
                       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<10000) "
                       "INSERT INTO conversations(session_key,role,content) "
                       "SELECT 'bench:h', CASE WHEN k=0 THEN 'user' ELSE 'assistant' END, 'message ' || i "
                       "FROM n, (SELECT 0 AS k UNION ALL SELECT 1)");
  // The ids never repeat across checkpoints: checkpoint 0 holds 1000000 to 1000099, and checkpoint
  // 19 ends at 1001999.
  for (int cp = 0; cp < 20; ++cp) {
    nlohmann::json snapshot = nlohmann::json::array();
    for (int i = 0; i < 100; ++i)
      snapshot.push_back({{"id", 1000000 + cp * 100 + i},
                          {"role", "user"},
                          {"text", "compacted " + std::to_string(i)},
                          {"created_at", "2026-03-01T10:00:00Z"}});
    // The snapshot goes between single quotes unescaped, which works because the generated texts
    // hold no apostrophe. Changed texts must keep to that.
    testing::sqliteShell(
        b.dir + "/agent.db",
        "INSERT INTO conversation_compactions(session_key,created_at,title,summary,compacted,"
        "message_count,snapshot) VALUES('bench:h','2026-03-01T10:00:00Z','t','s',100,100,'" +
            dumpJSON(snapshot) + "')");
  }
  auto first = runs(kHistoryRuns, [&] { (void)c.send("GET", "/ui/api/input-history?session=bench:h"); });
  // The value 1001000 is the id of record 0 in checkpoint 10 (1000000 + 10 * 100 + 0), halfway
  // through the inserted checkpoints.
  auto later = runs(kHistoryRuns, [&] {
    (void)c.send("GET", "/ui/api/input-history?session=bench:h&offset=300&before=1001000");
  });
  std::printf("GET /ui/api/input-history first  median %7.3f ms\n", median(first));
  std::printf("GET /ui/api/input-history page   median %7.3f ms\n", median(later));
}

int run(int argc, char** argv) {
  setLogDiscard(true);
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const char* fixtures = std::getenv("KELTO_MCP_FIXTURE_DIR");
  // Checked before the agent starts, so a missing variable leaves no agent or data folder behind.
  if (fixtures == nullptr) die("set KELTO_MCP_FIXTURE_DIR to the installed MCP fixture folder");
  bench::WebUIAgent b;
  bench::startWebUIAgent(b, "settings_connections_bench", folder, "settings-connections-bench");
  Client c(b);
  connectionTest(b, c);
  toolRefresh(c, fixtures);
  inputHistory(b, c);
  // The agent goes first because its database lives in the folder removed below. A failed removal
  // lands in the error code and does not change the exit status.
  b.agent.reset();
  std::error_code ec;
  std::filesystem::remove_all(b.dir, ec);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
