// The desktop app's browser bridge beside its listening control API: one `text` job from the
// agent's hand-off (the held poll answered) to its reply at the agent, beside the same action as
// a request to the listener, alternating, medians; both over a pane whose tab answers at once,
// so only the way there and back is measured. Then the CPU of a minute of main loop with an
// idle bridge (polls held 25 s) beside a bare one, on the main thread where the bridge runs. Arguments: [jobs (200)] [idle seconds (60)].
#include <sys/resource.h>

#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/http_server.hpp"
#include "bench_util.hpp"
#include "desktop/core/browser_bridge.hpp"
#include "desktop/core/control_server.hpp"
#include "desktop/core/main_loop.hpp"
#include "desktop/core/tests/fake_control_pane.hpp"

namespace {

using namespace keltomac;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The agent's side of the bridge: one job at a time handed to the held poll; the reply's arrival.
struct Agent {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> jobs;
  std::optional<Clock::time_point> replied;
  std::unique_ptr<kelto::http::Server> server;
  std::thread thread;
  int port = 0;
  std::chrono::seconds hold{25};

  void start() {
    auto l = kelto::http::listenTCP("127.0.0.1", 0);
    if (!l) kelto::bench::die("desktop_bridge", "listen");
    port = (*l)->port();
    server = kelto::http::Server::create([this](kelto::http::ResponseWriter& w, kelto::http::Request& r) {
      if (r.path == "/ui/api/browser-bridge/poll") {
        std::unique_lock lock(mu);
        auto end = Clock::now() + hold;
        // Woken by a job; the one-second slices only notice a client that went away.
        while (jobs.empty() && !r.ctx().done() && Clock::now() < end) cv.wait_for(lock, 1s);
        if (jobs.empty()) {
          w.writeHeader(204);
          return;
        }
        std::string job = jobs.front();
        jobs.pop_front();
        lock.unlock();
        w.header().set("Content-Type", "application/json");
        (void)w.write(job);
        return;
      }
      (void)r.readBody(1 << 20);
      if (r.path == "/ui/api/browser-bridge/reply") {
        std::lock_guard lock(mu);
        replied = Clock::now();
        cv.notify_all();
      }
      w.header().set("Content-Type", "application/json");
      (void)w.write(R"({"ok":true})");
    });
    thread = std::thread([this, l = std::move(*l)]() mutable { (void)server->serve(std::move(l)); });
  }
  void stop() {
    server->shutdown(500ms);
    thread.join();
  }
};

// The main thread's CPU: where the bridge runs (the agent's fake runs on threads of its own).
double cpuMs() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

double loopCpu(int seconds) {
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  runOnMainLoop([loop] { g_main_loop_quit(loop); }, std::chrono::seconds(seconds));
  double before = cpuMs();
  g_main_loop_run(loop);
  g_main_loop_unref(loop);
  return cpuMs() - before;
}

class Cookies : public CookieStore {
 public:
  void add(const std::vector<AgentCookie>&, std::function<void()> done) override { done(); }
  void all(std::function<void(std::vector<AgentCookie>)> done) override {
    AgentCookie c;
    c.name = "zkui";
    c.value = "bench";
    c.domain = "127.0.0.1";
    c.path = "/";
    done({c});
  }
};

}  // namespace

int main(int argc, char** argv) {
  int jobs = argc > 1 ? std::atoi(argv[1]) : 200;
  int idle = argc > 2 ? std::atoi(argv[2]) : 60;
  testing::FakePane pane;
  auto& tab = pane.add("klt1", TabOwner{"c1", "Bench"});
  tab.nextResult = {std::nullopt, R"({"ok":true,"text":"the page's text","length":15})", true, std::nullopt};

  ControlServer listener(0, &pane);
  listener.token = "bench-token";
  std::optional<int> bound;
  bool ready = false;
  listener.start([&](std::optional<int> p) {
    bound = p;
    ready = true;
  });
  while (!ready) g_main_context_iteration(nullptr, TRUE);
  if (!bound) kelto::bench::die(argv[0], "the listener did not start");

  Agent agent;
  agent.start();
  ControlServer windowServer(0, &pane);
  BrowserBridge::Options o;
  o.server = &windowServer;
  o.agentBase = fmt::format("http://127.0.0.1:{}", agent.port);
  o.cookies = std::make_shared<Cookies>();
  o.clientID = "mac-bench-00000000";
  o.remoteAgent = [] { return false; };
  auto bridge = BrowserBridge::create(o);
  bridge->start();

  const std::string path = "/session/klt1/text?max=8000";
  std::vector<double> viaBridge, viaListener;
  std::atomic<bool> done{false};
  std::thread client([&] {
    for (int i = 0; i < jobs + 20; ++i) {
      nlohmann::json job = {{"id", fmt::format("d{}", i)},
                            {"method", "GET"},
                            {"path", path},
                            {"headers", {{"X-Kelto-Conversation", "c1"}}},
                            {"body", nullptr}};
      Clock::time_point t0;
      {
        std::unique_lock lock(agent.mu);
        agent.replied.reset();
        t0 = Clock::now();
        agent.jobs.push_back(job.dump());
        agent.cv.notify_all();
        agent.cv.wait_for(lock, 10s, [&] { return agent.replied.has_value(); });
        if (!agent.replied) kelto::bench::die("desktop_bridge", "no reply");
        if (i >= 20) viaBridge.push_back(std::chrono::duration<double, std::milli>(*agent.replied - t0).count());
      }
      kelto::http::ClientRequest req;
      req.url = fmt::format("http://127.0.0.1:{}{}", *bound, path);
      req.headers.set("Authorization", "Bearer bench-token");
      req.headers.set("X-Kelto-Conversation", "c1");
      auto t1 = Clock::now();
      auto got = kelto::http::fetch(kelto::Context::background(), std::move(req), 1 << 20);
      auto t2 = Clock::now();
      if (!got || got->status != 200) kelto::bench::die("desktop_bridge", "the listener failed");
      if (i >= 20) viaListener.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
    }
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done) g_main_context_iteration(nullptr, TRUE);
  client.join();
  double b = kelto::bench::median(viaBridge), l = kelto::bench::median(viaListener);
  std::printf("text job, hand-off to reply: bridge %.3f ms, listener %.3f ms (medians of %d); added %.3f ms\n", b, l,
              jobs, b - l);

  double bare = loopCpu(idle);  // the bridge's poll is held meanwhile as well
  bridge->stop();
  double without = loopCpu(idle);
  std::printf("main loop for %d s: with the idle bridge %.1f ms CPU (%.3f%% of a core); without it %.1f ms\n", idle,
              bare, bare / (idle * 10.0), without);
  listener.cancel();
  agent.stop();
  return 0;
}
