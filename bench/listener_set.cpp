// Serves a /health-sized JSON answer with the agent's HTTP server, either on one plain TCP
// listener or through the agent's listener set (loopback only), for wrk to compare the two.
//
//   listener_set_bench direct|set port
#include <csignal>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

#include "base/http_server.hpp"
#include "bench_util.hpp"
#include "ops/listeners.hpp"

using namespace kelto;

int main(int argc, char** argv) {
  if (argc != 3) bench::die(argv[0], "usage: listener_set_bench direct|set port");
  const std::string mode = argv[1];
  const int port = std::stoi(argv[2]);
  const std::string body = "{\"ok\":true,\"version\":\"0.1.0\",\"uptime_seconds\":0}\n";
  auto server = http::Server::create([&](http::ResponseWriter& w, http::Request&) {
    w.header().set("Content-Type", "application/json");
    (void)w.write(body);  // a client that went away needs nothing more
  });

  std::unique_ptr<http::Listener> listener;
  std::shared_ptr<AgentListeners> set;
  if (mode == "direct") {
    auto l = http::listenTCP("127.0.0.1", port);
    if (!l) bench::die(argv[0], l.error().text());
    listener = std::move(*l);
  } else if (mode == "set") {
    AgentListenersOptions opt;
    opt.port = port;
    opt.enumerate = []() -> Result<std::vector<AgentInterface>> {
      return std::vector<AgentInterface>{{"loopback", {"127.0.0.1"}, true}};
    };
    set = AgentListeners::create(std::move(opt));
    if (auto st = set->reconcile(std::nullopt, false); !st) bench::die(argv[0], st.error().text());
    set->watch();
    listener = set->serving();
  } else {
    bench::die(argv[0], "mode must be direct or set");
  }
  std::printf("serving %s on 127.0.0.1:%d\n", mode.c_str(), port);
  std::fflush(stdout);
  auto st = server->serve(std::move(listener));
  return st ? 0 : 1;
}
