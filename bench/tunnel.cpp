// The manager tunnel on loopback. `pings`: round trips of ping requests through the tunnel client
// (in this process, against the fake manager's end), one and 32 in flight, beside a bare Beast
// client echoing the same frames through the same fake end. `sync`: a 20 MB push to the release
// agent, once through the tunnel and once as a plain POST /sync, each in a fresh agent, with its
// time and the agent's peak resident memory above what it held before.
//   tunnel_bench [pings [rounds]] | [sync [megabytes]]
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/manager_dialect.hpp"
#include "fakes/websocket_peer.hpp"
#include "manager/tunnel_client.hpp"
#include "support/agent_process.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kelto;
using namespace std::chrono_literals;
namespace beast = boost::beast;
namespace net = boost::asio;
namespace peer = testing::websocket;
using Steady = std::chrono::steady_clock;

// Counts the frames a peer receives and lets one wait for a count.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  long n = 0;
  void add() {
    {
      std::lock_guard lk(mu);
      ++n;
    }
    cv.notify_all();
  }
  void waitFor(long want) {
    std::unique_lock lk(mu);
    if (!cv.wait_for(lk, 30s, [&] { return n >= want; })) bench::die("tunnel_bench", "a round trip never ended");
  }
};

// Microseconds per round trip: `inFlight` sent, then as many waited for, `rounds` times.
bench::RequestFigures roundTrips(int rounds, int inFlight, Counter& counter, const std::function<void()>& send) {
  long expected = 0;
  {
    std::lock_guard lk(counter.mu);
    expected = counter.n;
  }
  return bench::timeRequests(rounds, [&] {
    for (int i = 0; i < inFlight; ++i) send();
    expected += inFlight;
    counter.waitFor(expected);
  });
}

int pings(const char* program, int rounds) {
  setLogDiscard(true);
  auto made = testing::FakeModelServer::create({.keepRequests = false});
  if (!made) bench::die(program, made.error().text());
  auto& fake = **made;

  // The tunnel: the fake end sends ping requests and counts the responses.
  peer::Peer tunnelEnd;
  fake.route("GET", "/api/agent-tunnel", tunnelEnd.upgrade());
  Counter responses;
  tunnelEnd.onMessage([&](peer::Peer&, const peer::Frame& f) {
    if (f.payload.find("\"type\":\"response\"") != std::string::npos) responses.add();
  });
  Config cfg = defaultConfig();
  cfg.managerHost = fake.baseURL();
  cfg.gatewayToken = "gw-bench-token-0123456789";
  publishConfig(cfg);
  CancelableContext run = withCancel(Context::background());
  std::thread client([&] { (void)dialAndServe(run.ctx, fake.baseURL()); });
  if (!tunnelEnd.waitConnections(1, 10s)) bench::die(program, "the tunnel did not connect");
  long id = 0;
  const auto sendRequest = [&] {
    if (!tunnelEnd.sendText(fmt::format(R"({{"type":"request","id":"r{}","method":"ping"}})", ++id)))
      bench::die(program, "send failed");
  };

  // The bare reference: a Beast client whose frames the same fake end echoes.
  peer::Peer echoEnd;
  fake.route("GET", "/echo", echoEnd.upgrade());
  echoEnd.onMessage([](peer::Peer& p, const peer::Frame& f) { (void)p.sendText(f.payload, f.connection); });
  net::io_context ioc;
  beast::websocket::stream<net::ip::tcp::socket> bare(ioc);
  net::ip::tcp::resolver resolver(ioc);
  net::connect(bare.next_layer(), resolver.resolve("127.0.0.1", std::to_string(fake.port())));
  bare.handshake(fmt::format("127.0.0.1:{}", fake.port()), "/echo");
  bare.text(true);
  Counter echoes;
  std::thread reader([&] {
    beast::flat_buffer buf;
    beast::error_code ec;
    for (;;) {
      bare.read(buf, ec);
      if (ec) return;
      buf.consume(buf.size());
      echoes.add();
    }
  });
  // Beast's stream takes a read on one thread beside a write on another as long as neither
  // kind overlaps itself; the reader thread alone reads.
  const std::string frame = R"({"type":"response","id":"r1","body":{"pong":true},"status":200})";
  const auto sendEcho = [&] { bare.write(net::buffer(frame)); };

  for (int inFlight : {1, 32}) {
    const int n = inFlight == 1 ? rounds : std::max(rounds / 8, 20);
    const auto tunnel = roundTrips(n, inFlight, responses, sendRequest);
    const auto echo = roundTrips(n, inFlight, echoes, sendEcho);
    std::printf("%2d in flight: tunnel ping median %.3f ms, p95 %.3f ms | bare Beast echo median %.3f ms, p95 %.3f "
                "ms | ratio %.2f\n",
                inFlight, tunnel.medianMs, tunnel.p95Ms, echo.medianMs, echo.p95Ms, tunnel.medianMs / echo.medianMs);
  }

  std::fflush(stdout);
  // A blocked read wakes on a shutdown, not on a close.
  beast::error_code ignored;
  (void)bare.next_layer().shutdown(net::ip::tcp::socket::shutdown_both, ignored);
  (void)bare.next_layer().close(ignored);
  reader.join();
  run.cancel();
  client.join();
  fake.stop();
  return 0;
}

// VmHWM and VmRSS of a process, in bytes.
std::pair<long, long> memoryOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  long hwm = 0, rss = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("VmHWM:")) hwm = std::stol(line.substr(6)) * 1024;
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6)) * 1024;
  }
  return {hwm, rss};
}

int sync(const char* program, int megabytes) {
  setLogDiscard(true);
  const std::string big(static_cast<size_t>(megabytes) << 20, 'x');
  const std::string payload = dumpJSON(nlohmann::json{{"workspace", {{"big.txt", big}}}});
  for (bool viaTunnel : {false, true}) {
    testing::TempDir dir;
    auto made = testing::FakeModelServer::create({.keepRequests = false});
    if (!made) bench::die(program, made.error().text());
    auto& fake = **made;
    testing::manager::TunnelFake tunnel(fake);
    fake.route("POST", std::string(testing::manager::kCheckinPath), {testing::manager::checkinAnswer({})});
    const nlohmann::json cfg = {{"manager_host", fake.baseURL()},  {"gateway_token", "gw-bench-token-0123456789"},
                                {"manager_token", "mt-bench-token-01"}, {"tunnel_mode", true},
                                {"workspace_dir", dir.file("ws")},   {"agent_type", "standard"}};
    testing::writeTestFile(dir.file("config.json"), dumpJSON(cfg));
    const int port = testing::freePort();
    testing::AgentProcess agent(testing::AgentOptions{
        {"--port", std::to_string(port)}, {{"KELTO_DATA_DIR", dir.path()}}, dir.path(), dir.file("agent.log")});
    if (!agent.waitServing(port, 60s)) bench::die(program, "the agent did not start");
    if (!tunnel.peer().waitConnections(1, 20s)) bench::die(program, "the tunnel did not connect");
    std::this_thread::sleep_for(1s);  // let start-up settle before the baseline
    // The high-water mark starts again from what is resident now.
    std::ofstream(fmt::format("/proc/{}/clear_refs", agent.pid())) << "5";
    const auto [hwmBefore, rssBefore] = memoryOf(agent.pid());
    const auto start = Steady::now();
    if (viaTunnel) {
      if (!tunnel.request("s1", "sync", payload)) bench::die(program, "send failed");
      auto r = tunnel.response("s1", 120s);
      if (!r || r->value("status", 0) != 200) bench::die(program, "the push failed: " + (r ? r->dump() : "none"));
    } else {
      http::ClientRequest req;
      req.method = "POST";
      req.url = fmt::format("http://127.0.0.1:{}/sync", port);
      req.headers.set("Authorization", "Bearer mt-bench-token-01");
      req.headers.set("Content-Type", "application/json");
      req.body = payload;
      req.options.noProxy = true;
      auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
      if (!r || r->status != 200) bench::die(program, "the push failed");
    }
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    const auto [hwmAfter, rssAfter] = memoryOf(agent.pid());
    (void)rssAfter;
    const double peak = static_cast<double>(hwmAfter - rssBefore);
    (void)hwmBefore;
    std::printf("%s: %d MB push in %.0f ms; peak resident memory %.1f MiB above the %.1f MiB before (%.2fx the "
                "body)\n",
                viaTunnel ? "tunnel sync" : "POST /sync ", megabytes, ms, peak / 1048576.0,
                static_cast<double>(rssBefore) / 1048576.0, peak / static_cast<double>(payload.size()));
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "pings";
  if (mode == "pings") return pings(argv[0], argc > 2 ? std::atoi(argv[2]) : 2000);
  if (mode == "sync") return sync(argv[0], argc > 2 ? std::atoi(argv[2]) : 20);
  bench::die(argv[0], "usage: tunnel_bench [pings [rounds]] | [sync [megabytes]]");
}
