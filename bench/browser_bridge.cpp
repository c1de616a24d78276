// The browser bridge against a poller on loopback: one command handed over, acknowledged and
// answered, beside the same command sent by HTTP to the fake browser service; then the dispatch
// cost per hand-off with 64 commands pending and 128 polls arriving.
#include <atomic>
#include <cstdio>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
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

}  // namespace

int main() {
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

  // 64 commands wait (each for its own tab, no acknowledgements); 128 polls arrive at once.
  std::vector<double> perHandoff;
  for (int round = 0; round < 5; ++round) {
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
        (void)browserBridgeDoContext(ctx.ctx, "GET", fmt::format("/session/r{}t{}/read", round, i), "", {});
      }));
    }
    while (browserBridgeStats().queued < 64) std::this_thread::sleep_for(100us);
    std::vector<std::future<void>> polls;
    std::atomic<int> delivered{0};
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 128; ++i) {
      polls.push_back(std::async(std::launch::async, [&, i] {
        testing::RecordingWriter w;
        http::Request r = testing::makeRequest("GET", "/ui/api/browser-bridge/poll", "",
                                               {{"X-Kelto-Bridge-Client", fmt::format("mac-{}", i % 4)}});
        handleBrowserBridgePoll(w, r);
        if (w.status() == 200) delivered.fetch_add(1);
      }));
    }
    while (browserBridgeStats().queued > 0) std::this_thread::yield();
    const double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    perHandoff.push_back(us / 64);
    ctx.cancel();
    for (auto& f : submits) f.wait();
    for (auto& f : polls) f.wait();
  }
  std::printf("64 pending, 128 polls: %.1f µs per hand-off (median of 5, poll start to queue empty)\n",
              bench::median(perHandoff));
  return 0;
}
