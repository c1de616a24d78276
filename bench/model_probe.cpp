// The time one chat probe takes against the local fake, next to a bare libcurl POST of the same
// body to the same route.
#include "models/model_probes.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "base/log.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"

namespace {

using namespace kelto;
using Steady = std::chrono::steady_clock;

constexpr int kRuns = 300;
// The first 20 passes run both requests but are not recorded, which keeps first-use costs such as
// connecting out of the medians.
constexpr int kWarmUp = 20;

double micros(Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Takes a copy, so sorting leaves the caller's order alone. An even count gives the upper middle
// value, index 150 of 300; v must not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// libcurl aborts a transfer when the callback reports fewer bytes than it was given, so all are
// claimed. Without a callback the body would go to stdout.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

}  // namespace

int main() {
  setLogDiscard(true);
  auto made = testing::FakeModelServer::create();
  if (!made) {
    std::fprintf(stderr, "fake server: %s\n", made.error().what());
    return 1;
  }
  auto& fake = **made;
  fake.route("POST", std::string(testing::openai::kChatPath), {testing::openai::completionResponse({.content = "Paris"})});
  const std::string base = fake.baseURL() + "/v1";
  const std::string url = base + "/chat/completions";
  // The probe's own body, byte for byte.
  const std::string body = std::string(R"({"model":"m","max_tokens":1024,"messages":[{"role":"user","content":")") +
                           std::string(kProbeQuestion) + R"("}]})";

  curl_global_init(CURL_GLOBAL_DEFAULT);
  // One handle serves all the raw requests, which lets libcurl keep the connection open between
  // them.
  CURL* easy = curl_easy_init();
  curl_slist* hdrs = nullptr;
  for (const char* h : {"Content-Type: application/json", "Authorization: Bearer sk-bench"}) {
    hdrs = curl_slist_append(hdrs, h);
  }
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, hdrs);
  // libcurl keeps only the pointer to the body, so the string must live until the last request;
  // the header list is likewise freed only after the loop.
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, discard);

  std::vector<double> raw, probe;
  for (int i = 0; i < kRuns + kWarmUp; ++i) {
    auto a = Steady::now();
    if (curl_easy_perform(easy) != CURLE_OK) {
      std::fprintf(stderr, "raw curl request failed\n");
      return 1;
    }
    // This reading ends the raw request and starts the probe, so the two run back to back in every
    // pass.
    auto b = Steady::now();
    ChatProbe p = probeModelChatAt("openai_compat", "sk-bench", "m", base, TLSCheck::kVerify);
    auto c = Steady::now();
    // Checking the reply shows that the probe read the answer through, not merely that the request
    // went out.
    if (p.error || p.reply != "Paris") {
      std::fprintf(stderr, "probe: %s\n", p.error ? p.error->what() : p.reply.c_str());
      return 1;
    }
    if (i >= kWarmUp) {
      raw.push_back(micros(b - a));
      probe.push_back(micros(c - b));
    }
  }
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(easy);

  const double rawMed = median(raw), probeMed = median(probe);
  std::printf("chat probe against the fake, median of %d\n", kRuns);
  std::printf("  bare libcurl POST: %.1f us\n", rawMed);
  std::printf("  probeModelChatAt:  %.1f us\n", probeMed);
  std::printf("  added:             %.1f us\n", probeMed - rawMed);
  fake.stop();
  return 0;
}
