// Benchmark of the Anthropic client against the local fake: event-stream parsing rate, and the
// latency one small request through callAnthropic adds over a bare libcurl request.
#include "models/anthropic_client.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdlib.h>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "base/log.hpp"
#include "core/config.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "fakes/fake_model_server.hpp"

namespace {

using namespace kelto;
using Steady = std::chrono::steady_clock;
namespace anthropic = testing::anthropic;

// One process holds the fake server, the client and the bare libcurl baseline, so the figures
// cover loopback traffic without an outside network. The server address and config are set before
// the first call, since callAnthropic is given neither. The route first serves one large stream,
// timed through the client and then decoded from memory, and is then replaced by a tiny reply for
// the latency part. There raw and client requests alternate, and the medians are compared.
constexpr int kStreamEvents = 2000;
constexpr int kStreamRuns = 50;
constexpr int kLatencyRuns = 300;

double micros(Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes a copy, so the caller's samples keep their order. The vector must not be empty; with an
// even count the upper middle value is returned, so 300 samples give index 150 after sorting.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// message_start, one text block of many deltas, message_delta, message_stop: kStreamEvents in all.
std::string bigStream() {
  std::string body = anthropic::messageStart({.inputTokens = 10}) + anthropic::textBlockStart(0);
  // The five events taken off are message start, block start, block stop, message delta and
  // message stop, which leaves 1,995 text deltas.
  for (int i = 0; i < kStreamEvents - 5; ++i) body += anthropic::textDelta(0, "token ");
  body += anthropic::contentBlockStop(0) + anthropic::messageDelta("end_turn", kStreamEvents) +
          anthropic::messageStop();
  return body;
}

// libcurl treats a count other than the one it passed as a write error, so the full size is
// reported. Without a callback the replies would go to stdout, among the results.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main() {
  setLogDiscard(true);  // the log line formatting still runs; only the writes are skipped
  auto made = testing::FakeModelServer::create();
  if (!made) {
    std::fprintf(stderr, "fake server: %s\n", made.error().what());
    return 1;
  }
  auto& fake = **made;
  ::setenv(std::string(kAnthropicBaseURLEnv).c_str(), fake.baseURL().c_str(), 1);
  Config cfg;
  cfg.anthropicKey = "sk-bench";
  cfg.anthropicModel = "claude-bench";
  cfg.maxTokens = 1024;
  publishConfig(cfg);
  std::vector<Message> messages = {Message{0, "user", std::string("hello")}};

  // ---- parsing rate ----
  const std::string stream = bigStream();
  // The whole stream is passed as a single piece, so the server adds no split per event.
  testing::ScriptedResponse whole = anthropic::streamResponse({stream});
  fake.route("POST", "/v1/messages", {whole});
  // An untimed first call keeps one-time setup out of the measured runs.
  if (auto warm = callAnthropic(Context::background(), "", messages, {}, true); !warm) {
    std::fprintf(stderr, "stream request: %s\n", warm.error().what());
    return 1;
  }
  auto t0 = Steady::now();
  for (int i = 0; i < kStreamRuns; ++i) {
    auto r = callAnthropic(Context::background(), "", messages, {}, true);
    // An empty answer counts as a failure, so a run that decoded no text cannot pass for a fast
    // one.
    if (!r || r->content.empty()) {
      std::fprintf(stderr, "stream request failed\n");
      return 1;
    }
  }
  double wireSecs = std::chrono::duration<double>(Steady::now() - t0).count();

  // The reader alone, over the same bytes in memory.
  t0 = Steady::now();
  for (int i = 0; i < kStreamRuns; ++i) {
    // The same bytes without server, socket or request, so the gap to the first rate is the cost
    // of the round trip.
    auto r = decodeAnthropicReply(Context::background(), stream);
    if (!r) {
      std::fprintf(stderr, "parse: %s\n", r.error().what());
      return 1;
    }
  }
  double parseSecs = std::chrono::duration<double>(Steady::now() - t0).count();

  // ---- added latency of one small request ----
  fake.route("POST", "/v1/messages",
             {anthropic::StreamBuilder().text({"Hi"}).stop("end_turn", 1).response()});
  const std::string url = fake.baseURL() + "/v1/messages";
  // Model, token limit and message repeat the config and messages above. Change them together, or
  // the two sides no longer send comparable requests.
  const std::string smallBody =
      R"({"model":"claude-bench","max_tokens":1024,"messages":[{"role":"user","content":"hello"}],"stream":true})";
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // One handle serves all raw requests, which lets libcurl reuse its connection, so the baseline
  // does not pay for a connect each time.
  CURL* easy = curl_easy_init();
  curl_slist* hdrs = nullptr;
  for (const char* h :
       {"Content-Type: application/json", "x-api-key: sk-bench", "anthropic-version: 2023-06-01"}) {
    hdrs = curl_slist_append(hdrs, h);
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hdrs);
  // libcurl keeps this pointer without copying the text, so smallBody must live until the last
  // transfer. The header list likewise is freed after the loop.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, smallBody.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(easy, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);

  std::vector<double> raw, client;
  // Taking both measurements in each of the 320 rounds spreads any drift in machine load over both
  // sides.
  for (int i = 0; i < kLatencyRuns + 20; ++i) {  // the first 20 of each warm up connections
    auto a = Steady::now();
    if (curl_easy_perform(easy) != CURLE_OK) {
      std::fprintf(stderr, "raw curl request failed\n");
      return 1;
    }
    auto b = Steady::now();
    auto r = callAnthropic(Context::background(), "", messages, {}, true);
    auto c = Steady::now();
    if (!r) {
      std::fprintf(stderr, "client request: %s\n", r.error().what());
      return 1;
    }
    if (i >= 20) {
      raw.push_back(micros(b - a));
      client.push_back(micros(c - b));
    }
  }
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(easy);

  double rawMed = median(raw), clientMed = median(client);
  std::printf("stream of %d events, %d runs\n", kStreamEvents, kStreamRuns);
  // 2,000 events times 50 runs is 100,000, so half a second would print 200000 events/s.
  std::printf("  through callAnthropic over loopback: %.0f events/s\n",
              kStreamEvents * kStreamRuns / wireSecs);
  std::printf("  parseSSEStream alone (in memory):    %.0f events/s\n",
              kStreamEvents * kStreamRuns / parseSecs);
  std::printf("small streamed request, median of %d\n", kLatencyRuns);
  std::printf("  raw libcurl:   %.1f us\n", rawMed);
  std::printf("  callAnthropic: %.1f us\n", clientMed);
  // This is the difference of two medians, not the median of paired differences: 80 us raw and 120
  // us client print 40.0 and a ratio of 1.50.
  std::printf("  added:         %.1f us (ratio %.2f)\n", clientMed - rawMed, clientMed / rawMed);
  fake.stop();
  return 0;
}
