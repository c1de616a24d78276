// HTTP/2 beside HTTP/1.1 on one TLS listener of the agent's HTTP server, both through libcurl:
// /health one request at a time on a kept connection (the versions taking turns), a 1 MiB event stream of 1 KiB events each
// flushed, and 100 requests at once (100 streams on one HTTP/2 connection against 100 HTTP/1.1
// connections), new connections each round and kept ones.
// Usage: http2_serving [requests per sequential run]
#include <future>
#include <string>
#include <vector>

#include <curl/curl.h>

#include <csignal>

#include "base/http_server.hpp"
#include "base/tls.hpp"
#include "bench_util.hpp"
#include "support/test_ca.hpp"

namespace {

using kelto::bench::die;
using kelto::bench::median;
using Clock = std::chrono::steady_clock;

constexpr const char* kProgram = "http2_serving";
constexpr int kConcurrent = 100;
constexpr size_t kEvent = 1024;
constexpr size_t kEvents = 1024;  // 1 MiB

size_t discard(char*, size_t size, size_t n, void* counted) {
  *static_cast<size_t*>(counted) += size * n;
  return size * n;
}

struct Easy {
  CURL* h = nullptr;
  size_t bytes = 0;
  Easy(const std::string& url, long version, const std::string& ca) {
    h = curl_easy_init();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, version);
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &bytes);
    curl_easy_setopt(h, CURLOPT_PIPEWAIT, 1L);
  }
  ~Easy() { curl_easy_cleanup(h); }
  void perform() {
    bytes = 0;
    if (CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) die(kProgram, curl_easy_strerror(rc));
  }
  long versionUsed() const {
    long v = 0;
    curl_easy_getinfo(h, CURLINFO_HTTP_VERSION, &v);
    return v;
  }
};

// Microseconds of each of `runs` sequential requests on one kept connection per version, the two
// versions taking turns request by request so that both see the same load.
std::pair<std::vector<double>, std::vector<double>> paired(const std::string& url, const std::string& ca, int runs,
                                                           size_t wantBytes) {
  Easy one(url, CURL_HTTP_VERSION_1_1, ca), two(url, CURL_HTTP_VERSION_2TLS, ca);
  for (int i = 0; i < 20; ++i) {
    one.perform();
    two.perform();
  }
  if (one.versionUsed() != CURL_HTTP_VERSION_1_1 || two.versionUsed() != CURL_HTTP_VERSION_2)
    die(kProgram, "the wrong HTTP version was agreed");
  std::pair<std::vector<double>, std::vector<double>> us;
  for (int i = 0; i < runs; ++i) {
    for (auto [e, out] : {std::pair{&one, &us.first}, std::pair{&two, &us.second}}) {
      const auto t0 = Clock::now();
      e->perform();
      out->push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      if (wantBytes != 0 && e->bytes != wantBytes) die(kProgram, "short event stream");
    }
  }
  return us;
}

// Milliseconds until all 100 requests of a round are answered; `kept`: the multi handle (and
// its connections) carries over between rounds.
std::vector<double> concurrent(const std::string& url, long version, const std::string& ca, int rounds,
                               bool kept) {
  std::vector<double> ms;
  CURLM* m = nullptr;
  auto makeMulti = [&] {
    m = curl_multi_init();
    if (version == CURL_HTTP_VERSION_2TLS) {
      curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
      curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, 1L);
    } else {
      curl_multi_setopt(m, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
    }
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, static_cast<long>(kConcurrent + 10));
  };
  makeMulti();
  for (int r = 0; r < rounds + 1; ++r) {
    if (!kept && r > 0) {
      curl_multi_cleanup(m);
      makeMulti();
    }
    std::vector<std::unique_ptr<Easy>> easies;
    for (int i = 0; i < kConcurrent; ++i) {
      easies.push_back(std::make_unique<Easy>(url, version, ca));
      curl_multi_add_handle(m, easies.back()->h);
    }
    const auto t0 = Clock::now();
    int running = 0;
    do {
      curl_multi_perform(m, &running);
      if (running > 0) curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    } while (running > 0);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->data.result != CURLE_OK)
        die(kProgram, curl_easy_strerror(msg->data.result));
    }
    for (auto& e : easies) curl_multi_remove_handle(m, e->h);
    if (r > 0) ms.push_back(took);  // the first round warms the server's threads
  }
  curl_multi_cleanup(m);
  return ms;
}

void row(const char* what, double h1, double h2, const char* unit) {
  std::printf("| %s | %.1f %s | %.1f %s | %+.1f%% |\n", what, h1, unit, h2, unit, (h2 / h1 - 1) * 100);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 2000;
  // As the agent does: a write to a client that left fails instead of ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  kelto::testing::TestCA ca;
  if (!ca.ready()) die(kProgram, ca.error());
  auto cfg = kelto::http::loadTLSServerConfig(ca.certFile(), ca.keyFile(), {.offerHTTP2 = true});
  if (!cfg) die(kProgram, cfg.error().text());
  const std::string health = R"({"status":"ok","version":"0.1.0","busy":false})";
  const std::string event = "data: " + std::string(kEvent - 8, 'e') + "\n\n";
  auto server = kelto::http::Server::create([&](kelto::http::ResponseWriter& w, kelto::http::Request& r) {
    if (r.path == "/events") {
      w.header().set("Content-Type", "text/event-stream");
      for (size_t i = 0; i < kEvents; ++i) {
        if (!w.write(event) || !w.flush()) return;
      }
      return;
    }
    w.header().set("Content-Type", "application/json");
    (void)w.write(health);
  });
  auto l = kelto::http::listenTCP("127.0.0.1", 0);
  if (!l) die(kProgram, l.error().text());
  const std::string base = "https://127.0.0.1:" + std::to_string((*l)->port());
  auto served =
      std::async(std::launch::async, [&, l = kelto::http::tlsListener(*cfg, std::move(*l))]() mutable {
        return server->serve(std::move(l));
      });

  const std::string caFile = ca.caFile();
  const long h1 = CURL_HTTP_VERSION_1_1, h2 = CURL_HTTP_VERSION_2TLS;
  auto [h1Health, h2Health] = paired(base + "/health", caFile, runs, 0);
  auto [h1Events, h2Events] = paired(base + "/events", caFile, 40, kEvent * kEvents);
  auto h1Cold = concurrent(base + "/health", h1, caFile, 20, false);
  auto h2Cold = concurrent(base + "/health", h2, caFile, 20, false);
  auto h1Warm = concurrent(base + "/health", h1, caFile, 50, true);
  auto h2Warm = concurrent(base + "/health", h2, caFile, 50, true);

  std::printf("| figure (median) | HTTP/1.1 | HTTP/2 | HTTP/2 beside HTTP/1.1 |\n|---|---|---|---|\n");
  row("`/health`, one request at a time on one connection", median(h1Health), median(h2Health), "µs");
  row("1 MiB event stream (1,024 events, each flushed)", median(h1Events) / 1000, median(h2Events) / 1000,
      "ms");
  row("100 `/health` at once, new connections (1 HTTP/2, 100 HTTP/1.1)", median(h1Cold), median(h2Cold),
      "ms");
  row("100 `/health` at once, kept connections", median(h1Warm), median(h2Warm), "ms");
  server->shutdown(std::chrono::seconds(2));
  (void)served.get();
  curl_global_cleanup();
  return 0;
}
