// What the demo gate adds to a request beside the ungated multiplexer: /health, which passes,
// and a refused settings route, which the gate answers itself.
//
//   demo_gate_bench
#include "core/demo_gate.hpp"

#include <cstdio>

#include "base/memory_writer.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"

int main() {
  using namespace kelto;
  // Works on a copy of the current configuration and publishes it with demo set before the gate is
  // built or called.
  Config cfg = *config();
  cfg.demo = true;
  publishConfig(cfg);
  http::ServeMux mux;
  mux.handle("/health", [](http::ResponseWriter& w, http::Request&) { (void)w.write("ok"); });
  mux.handle("/ui/api/settings", [](http::ResponseWriter& w, http::Request&) { (void)w.write("{}"); });
  const http::Handler bare = mux.asHandler();
  const http::Handler gated = demoGate(mux.asHandler());
  constexpr long kRounds = 200000;
  // Both handlers get a fresh writer and request on every call, so that cost is in both figures
  // and drops out when they are subtracted.
  auto run = [&](const http::Handler& h, const char* path) {
    return bench::nsPerOp(kRounds, [&] {
      http::MemoryResponseWriter w;
      http::Request r = http::inProcessRequest("GET", path, {}, {});
      h(w, r);
    });
  };
  const double bareHealth = run(bare, "/health");
  const double gatedHealth = run(gated, "/health");
  const double bareSettings = run(bare, "/ui/api/settings");
  const double gatedSettings = run(gated, "/ui/api/settings");
  std::printf("/health            mux %7.0f ns  gated %7.0f ns  overhead %6.0f ns\n", bareHealth, gatedHealth,
              gatedHealth - bareHealth);
  // The refused request never reaches the settings handler, so this difference can be negative:
  // 500 ns through the multiplexer and 300 ns refused print as -200.
  std::printf(
      "/ui/api/settings   mux %7.0f ns  refused %5.0f ns  difference %5.0f ns (aim: overhead under 2 us)\n",
      bareSettings, gatedSettings, gatedSettings - bareSettings);
}
