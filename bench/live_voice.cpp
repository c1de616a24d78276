// Costs of live voice through a real agent: the relay latency of 20 ms microphone chunks from the
// page's socket to the provider fake beside a bare Beast WebSocket echo of the same frames; the
// agent's CPU while one session relays audio both ways; and admission up to "listening" beside
// the fake's own handshake and setup.
//
//   live_voice_bench [folder] [relay|cpu|admit]
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/ws_client.hpp"
#include "bench_util.hpp"
#include "bench_webui_agent.hpp"
#include "fakes/live_provider_dialect.hpp"
#include "support/test_ca.hpp"

namespace kelto {
namespace {

using Steady = std::chrono::steady_clock;
using namespace std::chrono_literals;
using json = nlohmann::json;
constexpr const char* kProgram = "live_voice_bench";
[[noreturn]] void die(const std::string& what) { bench::die(kProgram, what); }

double msBetween(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

// 20 ms at 16 kHz: 320 samples of a tone, its phase moving so no two chunks are alike.
std::string chunkPCM(int n) {
  std::string pcm(640, '\0');
  for (int i = 0; i < 320; ++i) {
    const auto v = static_cast<std::int16_t>(8000 * std::sin((n * 320 + i) / 7.0));
    pcm[2 * i] = static_cast<char>(v & 0xff);
    pcm[2 * i + 1] = static_cast<char>((v >> 8) & 0xff);
  }
  return pcm;
}

// The agent on the model service's live proxy, which is the fake behind a loopback connect.
struct LiveBench {
  testing::TestCA ca;
  std::unique_ptr<testing::FakeModelServer> server;
  std::unique_ptr<testing::live::LiveProviderFake> provider;
  bench::WebUIAgent agent;

  explicit LiveBench(const std::string& folder, const std::string& name) {
    if (!ca.ready()) die(ca.error());
    auto made = testing::FakeModelServer::create({.keepRequests = false, .tls = ca.serverConfig()});
    if (!made) die(made.error().text());
    server = std::move(*made);
    provider = std::make_unique<testing::live::LiveProviderFake>(*server);
    // This process dials the fake too (the admission figure's reference).
    ::setenv("SSL_CERT_FILE", ca.caFile().c_str(), 1);
    // The model fake's address counts as the model service's, whose proxy is the live fake.
    const int modelPort = testing::freePort();
    bench::startWebUIAgent(agent, kProgram, folder, name, {{"openai_compat_key", "bench-plimbo-key"}},
                           {{"KELTO_PLIMBO_DOMAIN", "127.0.0.1:" + std::to_string(modelPort)},
                            {"KELTO_LIVE_CONNECT_TO", "127.0.0.1:" + std::to_string(server->port())},
                            {"SSL_CERT_FILE", ca.caFile()}});
    http::ClientRequest save;
    save.method = "POST";
    save.url = agent.url("/ui/api/gemini-live/settings");
    save.headers.add("Cookie", agent.cookie);
    save.headers.add("Content-Type", "application/json");
    save.headers.add("Origin", agent.url(""));
    save.body =
        R"({"enabled":true,"provider":"plimbo","model":"gemini-3.8-live","voice":"Puck","thinking":"low"})";
    save.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(save), 1 << 20);
    if (!r || r->status != 200) die("saving live settings: " + (r ? r->body : r.error().text()));
  }

  std::unique_ptr<ws::Conn> open(const std::string& session) {
    ws::DialOptions o;
    o.headers.add("Cookie", agent.cookie);
    o.headers.add("Origin", agent.url(""));
    auto c = ws::Conn::dial(
        Context::background(),
        "ws://127.0.0.1:" + std::to_string(agent.port) + "/ui/api/gemini-live/ws?session_key=" + session,
        std::move(o));
    if (!c) die("live socket: " + c.error().text());
    return std::move(*c);
  }
};

// Reads page events until one of the type.
void until(ws::Conn& c, const std::string& type) {
  auto ctx = withTimeout(Context::background(), 30s);
  for (;;) {
    auto m = c.read(ctx.ctx);
    if (!m) die("waiting for " + type + ": " + m.error().text());
    if (json::parse(*m, nullptr, false).value("type", "") == type) return;
  }
}

// A bare Beast WebSocket server echoing every message of one connection, on a thread.
class BareEcho {
 public:
  BareEcho() : acceptor_(ioc_, {boost::asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this] {
      boost::asio::ip::tcp::socket socket(ioc_);
      boost::beast::error_code e;
      acceptor_.accept(socket, e);
      if (e) return;
      boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(socket));
      ws.accept(e);
      boost::beast::flat_buffer buf;
      while (!e) {
        ws.read(buf, e);
        if (e) break;
        ws.text(ws.got_text());
        ws.write(buf.data(), e);
        buf.consume(buf.size());
      }
    });
  }
  // Returns once the client has closed its connection.
  ~BareEcho() { thread_.join(); }
  int port() const { return acceptor_.local_endpoint().port(); }

 private:
  boost::asio::io_context ioc_;
  boost::asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

void relay(const std::string& folder) {
  LiveBench b(folder, "live-relay");
  auto page = b.open("webui:relay");
  until(*page, "state");
  constexpr int kChunks = 500;
  std::vector<Steady::time_point> sent;
  const auto start = Steady::now();
  for (int i = 0; i < kChunks; ++i) {
    std::this_thread::sleep_until(start + i * 20ms);
    const std::string frame = dumpJSON(json{{"type", "audio"}, {"data", base64Encode(chunkPCM(i))}});
    sent.push_back(Steady::now());
    if (!page->writeText(frame, 5s)) die("page write");
  }
  if (!b.provider->waitReceived("realtimeInput", kChunks - 1, 30s)) die("the fake did not get every chunk");
  std::vector<double> agentMs;
  std::size_t n = 0;
  for (const auto& f : b.provider->peer().frames()) {
    if (f.opcode != testing::websocket::kText || !f.json().contains("realtimeInput")) continue;
    agentMs.push_back(msBetween(sent[n++], f.at));
  }
  page->close(1s);

  BareEcho echo;
  auto c = ws::Conn::dial(Context::background(), "ws://127.0.0.1:" + std::to_string(echo.port()) + "/", {});
  if (!c) die("echo: " + c.error().text());
  std::vector<double> echoMs;
  const auto echoStart = Steady::now();
  for (int i = 0; i < kChunks; ++i) {
    std::this_thread::sleep_until(echoStart + i * 20ms);
    const std::string frame = dumpJSON(json{{"type", "audio"}, {"data", base64Encode(chunkPCM(i))}});
    const auto t0 = Steady::now();
    if (!(*c)->writeText(frame, 5s)) die("echo write");
    if (!(*c)->read(Context::background())) die("echo read");
    echoMs.push_back(msBetween(t0, Steady::now()));
  }
  (*c)->close(1s);
  std::printf("relay of %d 20 ms chunks, page -> agent -> provider fake: median %.3f ms, p95 %.3f ms\n",
              kChunks, bench::median(agentMs), percentile(agentMs, 0.95));
  std::printf("bare Beast WebSocket echo of the same frames:            median %.3f ms, p95 %.3f ms\n",
              bench::median(echoMs), percentile(echoMs, 0.95));
}

// utime + stime of a process, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

void cpu(const std::string& folder) {
  LiveBench b(folder, "live-cpu");
  auto page = b.open("webui:cpu");
  until(*page, "state");
  // The page drains its socket as a browser would.
  std::atomic<bool> reading{true};
  std::thread drain([&] {
    while (reading && page->read(Context::background())) {
    }
  });
  constexpr int kSeconds = 20;
  // What the agent spends with the session open but silent: its own loops and the session's ticks.
  const double idle0 = cpuSeconds(b.agent.agent->pid());
  const auto idleStart = Steady::now();
  std::this_thread::sleep_for(std::chrono::seconds(kSeconds));
  const double idleWall = std::chrono::duration<double>(Steady::now() - idleStart).count();
  const double idle = cpuSeconds(b.agent.agent->pid()) - idle0;
  const double cpu0 = cpuSeconds(b.agent.agent->pid());
  const auto start = Steady::now();
  const std::string down(960, '\x11');  // 20 ms at 24 kHz
  for (int i = 0; i < kSeconds * 50; ++i) {
    std::this_thread::sleep_until(start + i * 20ms);
    if (!page->writeText(dumpJSON(json{{"type", "audio"}, {"data", base64Encode(chunkPCM(i))}}), 5s))
      die("page write");
    if (!b.provider->audio(down)) die("provider write");
  }
  const double wall = std::chrono::duration<double>(Steady::now() - start).count();
  const double used = cpuSeconds(b.agent.agent->pid()) - cpu0;
  reading = false;
  page->close(1s);
  drain.join();
  std::printf("agent with a silent session open for %d s: CPU %.3f s of %.3f s = %.2f%% of one core\n",
              kSeconds, idle, idleWall, 100 * idle / idleWall);
  std::printf(
      "one session relaying 20 ms chunks both ways for %d s: agent CPU %.3f s of %.3f s = %.2f%% of one "
      "core\n",
      kSeconds, used, wall, 100 * used / wall);
}

void admit(const std::string& folder) {
  LiveBench b(folder, "live-admit");
  std::vector<double> admitted, bare;
  const std::string endpoint =
      "wss://127.0.0.1:" + std::to_string(b.server->port()) + std::string(testing::live::kProxyPath);
  for (int i = 0; i < 40; ++i) {
    auto t0 = Steady::now();
    auto page = b.open("webui:admit" + std::to_string(i));
    until(*page, "state");
    admitted.push_back(msBetween(t0, Steady::now()));
    page->close(1s);

    t0 = Steady::now();
    auto direct = ws::Conn::dial(Context::background(), endpoint, {});
    if (!direct) die("direct dial: " + direct.error().text());
    if (!(*direct)->writeText(R"({"setup":{"model":"models/gemini-3.8-live"}})", 5s)) die("direct setup");
    if (!(*direct)->read(Context::background())) die("direct acknowledgement");
    bare.push_back(msBetween(t0, Steady::now()));
    (*direct)->close(1s);
  }
  std::printf("admission to listening: median %.3f ms, p95 %.3f ms\n", bench::median(admitted),
              percentile(admitted, 0.95));
  std::printf("the fake's own handshake and setup: median %.3f ms, p95 %.3f ms\n", bench::median(bare),
              percentile(bare, 0.95));
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  const std::string which = argc > 2 ? argv[2] : "";
  if (which.empty() || which == "relay") kelto::relay(folder);
  if (which.empty() || which == "cpu") kelto::cpu(folder);
  if (which.empty() || which == "admit") kelto::admit(folder);
  return 0;
}
