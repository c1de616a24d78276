// The browser bridge against a poller on loopback: one command handed over, acknowledged and
// answered, beside the same command sent by HTTP to the fake browser service; then the dispatch
// cost per hand-off with 64 commands pending and 128 polls arriving. The bindings live in the
// agent's database, as in the agent.
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <latch>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "bench_agent_db.hpp"
#include "bench_sqlite.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "fakes/browser_dialect.hpp"
#include "support/recording_writer.hpp"
#include "tools/browser_bridge.hpp"
#include "tools/browser_client.hpp"

using namespace kelto;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

constexpr const char* kProgram = "browser_bridge_bench";

// The desktop app's side: long-polls, acknowledges, asks the fake service, replies.
void pollerLoop(const std::string& agent, const std::string& service, const std::atomic<bool>& stop) {
  auto post = [&](const std::string& path, const json& body) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = agent + path;
    req.body = body.dump();
    req.headers.set("Content-Type", "application/json");
    req.headers.set("X-Kelto-Bridge-Client", "mac-1");
    (void)http::fetch(Context::background(), std::move(req), 1u << 20);
  };
  while (!stop.load()) {
    http::ClientRequest poll;
    poll.url = agent + "/ui/api/browser-bridge/poll";
    poll.headers.set("X-Kelto-Bridge-Client", "mac-1");
    poll.headers.set("X-Kelto-Bridge-Ack", "1");
    poll.options.timeout = 35s;
    auto got = http::fetch(Context::background(), std::move(poll), 16u << 20);
    if (!got || got->status != 200) continue;
    const json job = json::parse(got->body);
    post("/ui/api/browser-bridge/ack", {{"id", job["id"]}});
    http::ClientRequest cmd;
    cmd.method = job["method"].get<std::string>();
    cmd.url = service + job["path"].get<std::string>();
    auto answer = http::fetch(Context::background(), std::move(cmd), 16u << 20);
    post("/ui/api/browser-bridge/reply", {{"id", job["id"]},
                                          {"status", answer ? answer->status : 502},
                                          {"body", answer ? json::parse(answer->body, nullptr, false) : json()}});
  }
}

// One round of the dispatch figure: microseconds from letting 128 polls go to the 64th job
// written, per hand-off.
double dispatchRound(const std::function<std::string(int)>& tabOf) {
  resetBrowserBridge();
  setBridgeTimings({.pickUp = 60s, .overall = 120s, .ack = 60s, .poll = 2s, .connected = 40s});
  {
    testing::RecordingWriter w;
    http::Request r = testing::makeRequest("GET", "/ui/api/browser-bridge/poll", "", {});
    auto gone = withCancel(Context::background());
    gone.cancel();
    r.setContext(gone.ctx);
    handleBrowserBridgePoll(w, r);  // marks an app as connected
  }
  auto ctx = withCancel(Context::background());
  std::vector<std::future<void>> submits;
  for (int i = 0; i < 64; ++i) {
    submits.push_back(std::async(std::launch::async, [&, i] {
      (void)browserBridgeDoContext(ctx.ctx, "GET", fmt::format("/session/{}/read", tabOf(i)), "", {});
    }));
  }
  while (browserBridgeStats().queued < 64) std::this_thread::sleep_for(100us);
  // The poll threads are started first and let go together, so that thread start-up is not in
  // the figure.
  std::vector<std::future<void>> polls;
  std::atomic<int> delivered{0};
  std::atomic<std::chrono::steady_clock::rep> lastHandoff{0};
  std::latch ready(128);
  std::latch go(1);
  for (int i = 0; i < 128; ++i) {
    polls.push_back(std::async(std::launch::async, [&, i] {
      testing::RecordingWriter w;
      http::Request r = testing::makeRequest("GET", "/ui/api/browser-bridge/poll", "",
                                             {{"X-Kelto-Bridge-Client", fmt::format("mac-{}", i % 4)}});
      ready.count_down();
      go.wait();
      handleBrowserBridgePoll(w, r);
      if (w.status() != 200) return;
      const auto at = std::chrono::steady_clock::now().time_since_epoch().count();
      for (auto seen = lastHandoff.load(); at > seen && !lastHandoff.compare_exchange_weak(seen, at);) {
      }
      delivered.fetch_add(1);
    }));
  }
  ready.wait();
  const auto start = std::chrono::steady_clock::now();
  go.count_down();
  // Watched without the bridge mutex, so the watching does not slow the hand-offs.
  while (delivered.load() < 64) std::this_thread::sleep_for(1ms);
  const auto last = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastHandoff.load()));
  ctx.cancel();
  for (auto& f : submits) f.wait();
  for (auto& f : polls) f.wait();
  return std::chrono::duration<double, std::micro>(last - start).count() / 64;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path().string();
  const std::string dbPath = bench::openAgentDB(kProgram, folder, "browser-bridge");
  auto fake = testing::browser::startFakeBrowser();
  if (!fake) bench::die(kProgram, fake.error().text());
  fake->browser->addTab({.id = "t1", .url = "http://example.test/", .title = "Ex"});
  Config c = *config();
  c.browserServiceURL = fake->server->baseURL();
  publishConfig(c);
  const std::string path = "/session/t1/read";

  // HTTP: no app polls, so the command goes straight to the service.
  auto http = bench::timeRequests(500, [&] {
    if (!browserHTTPCtx(Context::background(), "GET", path, std::nullopt).ok()) bench::die(kProgram, "http command failed");
  });

  http::ServeMux mux;
  mux.handle("/ui/api/browser-bridge/poll", handleBrowserBridgePoll);
  mux.handle("/ui/api/browser-bridge/ack", handleBrowserBridgeAck);
  mux.handle("/ui/api/browser-bridge/reply", handleBrowserBridgeReply);
  auto server = http::Server::create(mux.asHandler());
  auto listener = http::listenTCP("127.0.0.1", 0);
  if (!listener) bench::die(kProgram, listener.error().text());
  const std::string agent = fmt::format("http://127.0.0.1:{}", (*listener)->port());
  std::thread serving([&] { (void)server->serve(std::move(*listener)); });
  std::atomic<bool> stop{false};
  std::thread poller([&] { pollerLoop(agent, fake->server->baseURL(), stop); });
  while (!browserBridgeConnected()) std::this_thread::sleep_for(1ms);

  auto bridge = bench::timeRequests(500, [&] {
    BrowserAnswer a = browserBridgeDoContext(Context::background(), "GET", path, "null", {});
    if (!a.ok()) bench::die(kProgram, "bridge command failed: " + a.error->text());
  });
  stop.store(true);
  (void)browserBridgeDoContext(Context::background(), "GET", path, "null", {});  // lets the poller see stop
  poller.join();
  server->shutdown(1s);
  serving.join();

  std::printf("command by HTTP to the service: median %.3f ms, p95 %.3f ms\n", http.medianMs, http.p95Ms);
  std::printf("command over the bridge:        median %.3f ms, p95 %.3f ms\n", bridge.medianMs, bridge.p95Ms);
  std::printf("added by the bridge:            median %.3f ms, p95 %.3f ms\n", bridge.medianMs - http.medianMs,
              bridge.p95Ms - http.p95Ms);

  // 64 commands wait, each for its own tab, from apps that do not acknowledge; 128 polls of four
  // apps arrive at once. Fresh tabs get a binding written at their hand-off; tabs bound before
  // are only read.
  std::vector<double> fresh;
  std::vector<double> bound;
  for (int round = 0; round < 5; ++round) {
    fresh.push_back(dispatchRound([round](int i) { return fmt::format("n{}t{}", round, i); }));
  }
  (void)dispatchRound([](int i) { return fmt::format("b{}", i); });  // binds them
  for (int round = 0; round < 5; ++round) bound.push_back(dispatchRound([](int i) { return fmt::format("b{}", i); }));
  std::printf("64 pending, 128 polls, new bindings:   %.1f µs per hand-off (median of 5)\n", bench::median(fresh));
  std::printf("64 pending, 128 polls, bound before:   %.1f µs per hand-off (median of 5)\n", bench::median(bound));

  // The bare cost of one binding write on the same file: what a hand-off of a fresh tab commits.
  sqlite3* raw = nullptr;
  if (sqlite3_open(dbPath.c_str(), &raw) != SQLITE_OK) bench::die(kProgram, "open for the raw binding write");
  bench::sqliteExec(kProgram, raw, "PRAGMA journal_mode=WAL");
  bench::sqliteExec(kProgram, raw, "PRAGMA synchronous=FULL");
  bench::sqliteExec(kProgram, raw, "PRAGMA busy_timeout=5000");
  int n = 0;
  const double rawUs = bench::medianUs(64, [&] {
    const std::string key = fmt::format("browser_bridge_tab:raw{}", n++);
    bench::sqliteExec(kProgram, raw, "BEGIN");
    bench::sqliteExec(kProgram, raw, ("INSERT INTO settings(key,value) VALUES('" + key +
                                      "','mac-0') ON CONFLICT(key) DO NOTHING").c_str());
    bench::sqliteExec(kProgram, raw, ("SELECT value FROM settings WHERE key='" + key + "'").c_str());
    bench::sqliteExec(kProgram, raw, "COMMIT");
  });
  sqlite3_close(raw);
  std::printf("raw sqlite3 binding write (insert, read back, commit): %.1f µs (median of 64)\n", rawUs);
  bench::closeAgentDB(dbPath);
  return 0;
}
