// The settings route on a real agent: GET /ui/api/settings against GET /health (2,000 each,
// alternating, on one keep-alive connection each), then a patch that flips one switch against a
// bare updateConfig of the same change in this process (500 each, every one a real save).
//
//   settings_bench [folder]
//
// Median and 99th percentile of single requests, after a warm-up.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/log.hpp"
#include "bench_util.hpp"
#include "bench_webui_agent.hpp"
#include "core/config.hpp"

namespace kelto {
namespace {

[[noreturn]] void die(const std::string& what) { bench::die("settings_bench", what); }

constexpr int kViewRuns = 2000;
constexpr int kPatchRuns = 500;
constexpr int kWarmup = 50;

struct Figures {
  double medianMs = 0;
  double p99Ms = 0;
};

Figures figures(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[ms.size() * 99 / 100]};
}

double timedMs(const std::function<void()>& op) {
  auto start = std::chrono::steady_clock::now();
  op();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// One request on a transport of its own, so its connection is kept alive between calls.
class Client {
 public:
  Client(const bench::WebUIAgent& b, std::string method, std::string path)
      : b_(b), method_(std::move(method)), path_(std::move(path)) {}
  void send(const std::string& body = "") {
    http::ClientRequest req;
    req.method = method_;
    req.url = b_.url(path_);
    req.headers.add("Cookie", b_.cookie);
    if (method_ == "POST") {
      req.headers.add("Content-Type", "application/json");
      req.headers.add("Origin", "http://127.0.0.1:" + std::to_string(b_.port));
    }
    req.body = body;
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 4 << 20, transport_);
    if (!r || r->status != 200) die(path_ + ": " + (r ? r->body : r.error().text()));
  }

 private:
  const bench::WebUIAgent& b_;
  std::string method_, path_;
  std::shared_ptr<http::Transport> transport_ = http::newCurlTransport();
};

int run(int argc, char** argv) {
  setLogDiscard(true);
  const std::string folder = argc > 1 ? argv[1] : "/tmp";
  bench::WebUIAgent b;
  bench::startWebUIAgent(b, "settings_bench", folder, "settings-bench");

  // /ui/api/me passes the same sign-in wrapper and two-factor gate with a small handler, so it
  // tells the wrapper's share from the view's.
  Client view(b, "GET", "/ui/api/settings"), health(b, "GET", "/health"), me(b, "GET", "/ui/api/me");
  for (int i = 0; i < kWarmup; ++i) {
    view.send();
    health.send();
    me.send();
  }
  std::vector<double> viewMs, healthMs, meMs;
  for (int i = 0; i < kViewRuns; ++i) {
    viewMs.push_back(timedMs([&] { view.send(); }));
    healthMs.push_back(timedMs([&] { health.send(); }));
    meMs.push_back(timedMs([&] { me.send(); }));
  }

  // A patch that flips the switch (one save), and an empty one that saves nothing.
  Client patch(b, "POST", "/ui/api/settings");
  std::vector<double> patchMs, emptyMs;
  for (int i = 0; i < kWarmup + kPatchRuns; ++i) {
    const std::string body =
        std::string(R"({"behaviour":{"strict_agentic":)") + (i % 2 ? "true" : "false") + "}}";
    const double flip = timedMs([&] { patch.send(body); });
    const double none = timedMs([&] { patch.send("{}"); });
    if (i >= kWarmup) {
      patchMs.push_back(flip);
      emptyMs.push_back(none);
    }
  }

  // The same change through the configuration alone, on a data folder beside the agent's.
  const std::string local = b.dir + "-local";
  if (!makeDirs(local, 0700)) die("folder");
  Config cfg = *config();
  cfg.dataDir = local;
  publishConfig(cfg);
  std::vector<double> bareMs;
  for (int i = 0; i < kWarmup + kPatchRuns; ++i) {
    double ms = timedMs([&] {
      if (!updateConfig([&](Config& c) { c.strictAgentic = i % 2 != 0; })) die("updateConfig");
    });
    if (i >= kWarmup) bareMs.push_back(ms);
  }

  const Figures v = figures(viewMs), h = figures(healthMs), m = figures(meMs), p = figures(patchMs),
                e = figures(emptyMs), u = figures(bareMs);
  std::printf("GET /ui/api/settings        median %7.3f ms   p99 %7.3f ms\n", v.medianMs, v.p99Ms);
  std::printf("GET /health                 median %7.3f ms   p99 %7.3f ms\n", h.medianMs, h.p99Ms);
  std::printf("GET /ui/api/me              median %7.3f ms   p99 %7.3f ms\n", m.medianMs, m.p99Ms);
  std::printf("POST one switch             median %7.3f ms   p99 %7.3f ms\n", p.medianMs, p.p99Ms);
  std::printf("POST {} (nothing saved)     median %7.3f ms   p99 %7.3f ms\n", e.medianMs, e.p99Ms);
  std::printf("updateConfig, same change   median %7.3f ms   p99 %7.3f ms\n", u.medianMs, u.p99Ms);
  std::printf("view - health %.3f ms; patch / updateConfig %.2fx\n", v.medianMs - h.medianMs,
              p.medianMs / u.medianMs);

  b.agent.reset();
  std::error_code ec;
  std::filesystem::remove_all(b.dir, ec);
  std::filesystem::remove_all(local, ec);
  return 0;
}

}  // namespace
}  // namespace kelto

int main(int argc, char** argv) { return kelto::run(argc, argv); }
