// The mesh link against one nats-server on loopback. `events`: 1 KiB tool events emitted to one
// worker and delivered with JetStream acknowledgements, beside the test client publishing the
// same bytes with acknowledgements over TCP, one in flight like the worker. `emit`: Emit on the
// caller's thread with 16 workers, then the caller's CPU a call when 2 or 16 workers wait. `commands`: a command's round trip to the agent's reader and
// back, beside a bare request and reply between two test clients. `turn`: a /chat turn of the
// release agent whose model makes 20 tool calls, with two mesh servers configured beside the same
// turn of an agent with the mesh off, the two agents taking turns, and the CPU time the mesh
// link's own threads took. `events` gives the CPU time of one publication on each side.
//   mesh_link_bench [events [count]] | [emit] | [commands [rounds]] | [turn [turns [rounds]]]
#include <atomic>
#include <fstream>
#include <sstream>
#include <unistd.h>
#include <filesystem>
#include <thread>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "bench_util.hpp"
#include "base/http_client.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "manager/mesh/manager.hpp"
#include "support/agent_process.hpp"
#include "support/nats_server.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace kelto;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using kelto::testing::NatsServer;
using kelto::testing::NatsTestClient;

constexpr const char* kProgram = "mesh_link_bench";

double threadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// CPU time of a process's threads whose name starts with one of the prefixes, in ms: the mesh
// link's threads (its WebSocket threads take the name of the worker that dialled them).
double namedThreadsCPUms(std::initializer_list<std::string_view> prefixes, const std::string& pid = "self") {
  double total = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", ec)) {
    std::ifstream in(task.path() / "comm");
    std::string comm;
    std::getline(in, comm);
    for (std::string_view p : prefixes) {
      if (comm.starts_with(p)) {
        total += bench::statCPUms(task.path() / "stat");
        break;
      }
    }
  }
  return total;
}

mesh::Config server(const NatsServer& nats, const std::string& id = "m1") {
  return mesh::Config{.id = id,
                      .url = nats.wsURL(),
                      .workspaceID = "w1",
                      .agentID = "a1",
                      .username = "a1",
                      .password = "pw",
                      .permission = "read_only",
                      .enabled = true};
}

std::unique_ptr<NatsServer> startNats() {
  auto made = NatsServer::start();
  if (!made) bench::die(kProgram, made.error().text());
  return std::move(*made);
}

std::unique_ptr<NatsTestClient> connect(const NatsServer& nats) {
  auto c = NatsTestClient::connect(nats.clientPort());
  if (!c) bench::die(kProgram, c.error().text());
  return std::move(*c);
}

int events(long count) {
  auto nats = startNats();
  auto client = connect(*nats);
  if (!client->createEventsStream()) bench::die(kProgram, "no events stream");
  const nlohmann::json data = {{"session_id", "webui:bench"}, {"tool", "shell"}, {"pad", std::string(960, 'x')}};
  const std::string payload = dumpJSON(data);

  // Bare: the test client's acknowledged publications of the same bytes, one at a time, the
  // stream's acknowledgement arriving on one kept inbox.
  const int acks = client->subscribe("_INBOX.bench.*");
  const double bareCPU0 = threadCPUms();
  const auto bareStart = Steady::now();
  for (long i = 0; i < count; ++i) {
    client->publish("kelto.w1.agent.a1.events", payload, "_INBOX.bench." + std::to_string(i));
    if (!client->next(acks, 5s)) bench::die(kProgram, "bare publication not acknowledged");
  }
  const double bareSeconds = std::chrono::duration<double>(Steady::now() - bareStart).count();
  const double bareCPU = threadCPUms() - bareCPU0;

  auto m = mesh::Manager::New("bench", nullptr, nullptr);
  m->Configure({server(*nats)});
  const auto connectedBy = Steady::now() + 10s;
  while (m->Status()[0].state != "connected") {
    if (Steady::now() > connectedBy) bench::die(kProgram, "the worker did not connect");
    std::this_thread::sleep_for(1ms);
  }
  const std::initializer_list<std::string_view> meshThreads = {"mesh-", "kelto-timer"};
  const double meshCPU0 = namedThreadsCPUms(meshThreads);
  const auto start = Steady::now();
  long emitted = 0;
  while (m->Status()[0].delivered < static_cast<std::uint64_t>(count)) {
    if (emitted < count && m->Status()[0].queued < 100) {
      m->Emit("tool.started", "t1", data);
      ++emitted;
    } else {
      std::this_thread::yield();
    }
  }
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  const double meshCPU = namedThreadsCPUms(meshThreads) - meshCPU0;
  const auto st = m->Status()[0];
  m->Close();
  std::printf("events: %ld of 1 KiB; mesh worker %.0f/s (dropped %llu), bare acknowledged publish %.0f/s, ratio %.2f; "
              "CPU a publication: mesh link %.1f us, bare client %.1f us\n",
              count, static_cast<double>(count) / seconds, static_cast<unsigned long long>(st.dropped),
              static_cast<double>(count) / bareSeconds, bareSeconds / seconds, 1e3 * meshCPU / static_cast<double>(count),
              1e3 * bareCPU / static_cast<double>(count));
  return 0;
}

// A connection whose publications succeed at once.
class InstantConnection final : public mesh::Connection {
 public:
  kelto::Status publishEvent(const Context&, const mesh::Event&) override { return {}; }
  kelto::Status heartbeat(const Context&, std::string_view, std::string_view) override { return {}; }
  void close() override {}
};

int emit() {
  // Workers that never connect keep every event queued: what is timed is Emit alone.
  auto m = mesh::Manager::New("bench", nullptr, nullptr,
                              {mesh::WithDialer([](const Context&, const mesh::Handler&, const mesh::Config&)
                                                    -> kelto::Result<std::unique_ptr<mesh::Connection>> {
                                return fail("Mesh connection unavailable");
                              })});
  std::vector<mesh::Config> list;
  for (int i = 0; i < 16; ++i) {
    mesh::Config c{.id = "m" + std::to_string(i),
                   .url = "ws://127.0.0.1:9/",
                   .workspaceID = "w1",
                   .agentID = "a1",
                   .username = "a1",
                   .password = "pw",
                   .enabled = true};
    list.push_back(c);
  }
  const nlohmann::json data = {{"session_id", "webui:bench"}, {"tool", "shell"}};
  std::vector<double> us;
  for (int round = 0; round < 40; ++round) {
    m->Configure(list);
    for (int i = 0; i < 100; ++i) {
      const auto t0 = Steady::now();
      m->Emit("tool.started", "0123456789abcdef0123456789abcdef", data);
      us.push_back(std::chrono::duration<double, std::micro>(Steady::now() - t0).count());
    }
    m->Configure({});
  }
  m->Close();
  std::sort(us.begin(), us.end());
  std::printf("emit: 16 workers, %zu calls; median %.2f us, p95 %.2f us\n", us.size(), us[us.size() / 2],
              us[us.size() * 95 / 100]);

  // Workers connected to a connection that publishes at once, each waiting on its queue when the
  // next call comes, as between a turn's tool calls: the caller also pays for waking them.
  for (int workers : {2, 16}) {
    auto live = mesh::Manager::New("bench", nullptr, nullptr,
                                   {mesh::WithDialer([](const Context&, const mesh::Handler&, const mesh::Config&)
                                                         -> kelto::Result<std::unique_ptr<mesh::Connection>> {
                                     return std::unique_ptr<mesh::Connection>(std::make_unique<InstantConnection>());
                                   })});
    live->Configure(std::vector<mesh::Config>(list.begin(), list.begin() + workers));
    std::this_thread::sleep_for(200ms);
    constexpr int kCalls = 2000;
    double cpu = 0;
    for (int i = 0; i < kCalls; ++i) {
      std::this_thread::sleep_for(500us);
      const double before = threadCPUms();
      live->Emit("tool.started", "0123456789abcdef0123456789abcdef", data);
      cpu += threadCPUms() - before;
    }
    live->Close();
    std::printf("emit: %d waiting workers, %d calls 0.5 ms apart; the caller's CPU a call %.2f us\n", workers, kCalls,
                1e3 * cpu / kCalls);
  }
  return 0;
}

int commands(int rounds) {
  auto nats = startNats();
  auto client = connect(*nats);
  auto responder = connect(*nats);

  // Bare: one test client answers another's requests.
  const int sid = responder->subscribe("bench.echo");
  std::atomic<bool> stop{false};
  std::thread echo([&] {
    while (!stop) {
      if (auto m = responder->next(sid, 100ms)) responder->publish(m->reply, m->payload);
    }
  });
  const std::string body = R"({"schema_version":1,"id":"c1","workspace_id":"w1","agent_id":"a1","action":"prompt",)"
                           R"("session_id":"webui:t1","prompt":"hi","expires_at":")";
  const int replies = client->subscribe("_INBOX.bench.echo");
  const auto bare = bench::timeRequests(rounds, [&] {
    client->publish("bench.echo", body, "_INBOX.bench.echo");
    if (!client->next(replies, 5s)) bench::die(kProgram, "no echo");
  });
  stop = true;
  echo.join();

  auto m = mesh::Manager::New("bench", nullptr, nullptr);
  m->Configure({server(*nats)});
  const auto connectedBy = Steady::now() + 10s;
  while (m->Status()[0].state != "connected") {
    if (Steady::now() > connectedBy) bench::die(kProgram, "the worker did not connect");
    std::this_thread::sleep_for(1ms);
  }
  const int results = client->subscribe("kelto.w1.agent.a1.command-results.c1");
  const auto mesh = bench::timeRequests(rounds, [&] {
    const std::string cmd = body + formatRFC3339(std::chrono::system_clock::now() + 30s) + "\"}";
    client->publish("kelto.w1.agent.a1.commands", cmd, "kelto.w1.agent.a1.command-results.c1");
    if (!client->next(results, 5s)) bench::die(kProgram, "no command result");
  });
  m->Close();
  std::printf("commands: %d rounds; mesh command round trip median %.3f ms (p95 %.3f), bare request/reply median "
              "%.3f ms (p95 %.3f)\n",
              rounds, mesh.medianMs, mesh.p95Ms, bare.medianMs, bare.p95Ms);
  return 0;
}



// One agent of the turn figure, on fresh data, with two mesh servers or none.
class TurnAgent {
 public:
  TurnAgent(NatsServer& nats, kelto::testing::FakeModelServer& model, bool mesh) : mesh_(mesh) {
    std::filesystem::create_directories(dir_.file("ws"));
    nlohmann::json cfg = {{"manager_token", "T"},
                          {"provider", "anthropic"},
                          {"anthropic_key", "bench-key"},
                          {"anthropic_model", "claude-test"},
                          {"workspace_dir", dir_.file("ws")}};
    if (mesh) {
      cfg["mesh_servers"] = nlohmann::json::array();
      for (const char* id : {"m1", "m2"}) {
        cfg["mesh_servers"].push_back({{"id", id},
                                       {"url", nats.wsURL("/mesh")},
                                       {"workspace_id", "w1"},
                                       {"agent_id", "a1"},
                                       {"username", "a1"},
                                       {"password", "pw"},
                                       {"permission", "read_only"},
                                       {"enabled", true}});
      }
    }
    kelto::testing::writeTestFile(dir_.file("config.json"), dumpJSON(cfg));
    port_ = kelto::testing::freePort();
    agent_ = std::make_unique<kelto::testing::AgentProcess>(kelto::testing::AgentOptions{
        {"--standalone", "--port", std::to_string(port_)},
        {{"KELTO_DATA_DIR", dir_.path()}, {"KELTO_ANTHROPIC_BASE_URL", model.baseURL()}},
        dir_.path(),
        dir_.file("agent.log")});
    if (!agent_->waitServing(port_, 60s)) bench::die(kProgram, "the agent did not start:\n" + agent_->log());
  }

  // One /chat turn, its wall time in ms; then, with the mesh on, until the link's threads are
  // quiet again, so that its publications never run beside the other agent's turn.
  double turn() {
    http::ClientRequest req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}/chat", port_);
    req.headers.set("Authorization", "Bearer T");
    req.headers.set("Content-Type", "application/json");
    req.body = dumpJSON(nlohmann::json{{"message", "go"}, {"session_key", fmt::format("webui:t{}", ++turns_)}});
    req.options.noProxy = true;
    req.options.timeout = 60s;
    const auto start = Steady::now();
    auto r = http::fetch(Context::background(), std::move(req), 16u << 20);
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    if (!r || r->status != 200 || r->body.find("\"done\"") == std::string::npos)
      bench::die(kProgram, "the turn failed:\n" + agent_->log());
    if (mesh_) settle();
    return ms;
  }
  void startCounting() {
    cpu0_ = bench::processCPUms(agent_->pid());
    mesh0_ = meshCPU();
  }
  double cpuMs() const { return bench::processCPUms(agent_->pid()) - cpu0_; }
  double meshCPUMs() const { return meshCPU() - mesh0_; }

 private:
  double meshCPU() const { return namedThreadsCPUms({"mesh-"}, std::to_string(agent_->pid())); }
  // No CPU tick on the mesh threads for 30 ms (the clock counts in ticks of 10 ms).
  void settle() const {
    double last = meshCPU();
    int quiet = 0;
    for (int i = 0; i < 500 && quiet < 3; ++i) {
      std::this_thread::sleep_for(10ms);
      const double now = meshCPU();
      quiet = now == last ? quiet + 1 : 0;
      last = now;
    }
  }

  kelto::testing::TempDir dir_;
  bool mesh_;
  int port_ = 0;
  int turns_ = 0;
  std::unique_ptr<kelto::testing::AgentProcess> agent_;
  double cpu0_ = 0;
  double mesh0_ = 0;
};

int turn(int turns, int rounds) {
  auto nats = startNats();
  auto c = NatsTestClient::connect(nats->clientPort());
  if (!c || !(*c)->createEventsStream()) bench::die(kProgram, "no events stream");
  auto made = kelto::testing::FakeModelServer::create({.keepRequests = false});
  if (!made) bench::die(kProgram, made.error().text());
  auto& model = **made;
  kelto::testing::anthropic::serveModels(model, {{"claude-test", 8192}});
  kelto::testing::anthropic::StreamBuilder calls({.inputTokens = 10});
  for (int i = 0; i < 20; ++i) {
    calls.toolUse(fmt::format("t{}", i), "file_read", {dumpJSON(nlohmann::json{{"path", fmt::format("f{}.txt", i)}})});
  }
  const auto toolAnswer = calls.stop("tool_use", 5).response();
  const auto done = kelto::testing::anthropic::StreamBuilder({.inputTokens = 10}).text({"done"}).stop("end_turn", 5).response();
  // Every turn makes two calls, and turns never overlap.
  model.route("POST", std::string(kelto::testing::anthropic::kMessagesPath),
              [&](const kelto::testing::RecordedRequest& req) { return req.call % 2 == 0 ? toolAnswer : done; });
  std::vector<double> wall, cpu, meshCPU;
  for (int round = 0; round < rounds; ++round) {
    // Both agents run at once and take turns, so that the load of the machine weighs on both alike.
    TurnAgent off(*nats, model, false);
    TurnAgent on(*nats, model, true);
    for (int i = 0; i < 3; ++i) {
      (void)off.turn();
      (void)on.turn();
    }
    off.startCounting();
    on.startCounting();
    std::vector<double> offMs, onMs;
    for (int i = 0; i < turns; ++i) {
      if (i % 2 == 0) {
        offMs.push_back(off.turn());
        onMs.push_back(on.turn());
      } else {
        onMs.push_back(on.turn());
        offMs.push_back(off.turn());
      }
    }
    const double offMedian = bench::median(offMs), onMedian = bench::median(onMs);
    const double offCPU = off.cpuMs() / turns, onCPU = on.cpuMs() / turns;
    wall.push_back(100 * (onMedian / offMedian - 1));
    cpu.push_back(100 * (onCPU / offCPU - 1));
    meshCPU.push_back(on.meshCPUMs() / turns);
    std::printf("round %d: 20 tool calls a turn, %d turns each, taken in turn: median mesh off %.2f ms | two mesh "
                "servers %.2f ms | %+.1f%%; agent CPU a turn off %.2f ms | on %.2f ms | %+.1f%%, of it on the mesh "
                "threads %.2f ms\n",
                round + 1, turns, offMedian, onMedian, wall.back(), offCPU, onCPU, cpu.back(), meshCPU.back());
    std::fflush(stdout);
  }
  std::printf("median of %d rounds: wall %+.1f%%, agent CPU %+.1f%%, mesh threads' CPU a turn %.2f ms\n", rounds,
              bench::median(wall), bench::median(cpu), bench::median(meshCPU));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  setLogDiscard(true);
  const std::string what = argc > 1 ? argv[1] : "events";
  if (!NatsServer::installed() && what != "emit") bench::die(kProgram, "nats-server missing");
  if (what == "events") return events(argc > 2 ? std::atol(argv[2]) : 5000);
  if (what == "emit") return emit();
  if (what == "commands") return commands(argc > 2 ? std::atoi(argv[2]) : 500);
  if (what == "turn") return turn(argc > 2 ? std::atoi(argv[2]) : 30, argc > 3 ? std::atoi(argv[3]) : 2);
  bench::die(kProgram, "usage: mesh_link_bench [events [count]] | [emit] | [commands [rounds]] | [turn [turns [rounds]]]");
}
