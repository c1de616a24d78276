// One web_fetch of a 20 KB page from a local server beside a bare libcurl GET of the same page,
// both on kept-alive connections. The tool only fetches loopback with the test switch on:
//
//   KELTO_WEB_FETCH_ALLOW_LOOPBACK=1 web_fetch_bench
#include "tools/web_fetch.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <curl/curl.h>

#include "base/json.hpp"
#include "bench_util.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/page_dialect.hpp"

namespace {

// Fetches the same served HTML page repeatedly, first with plain libcurl and then through
// executeWebFetchCtx, and prints both medians and their difference. Each round compares the
// received size with the page, so a truncated or failed transfer ends the run instead of counting
// as a fast one.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

}  // namespace

int main(int, char** argv) {
  const char* allow = std::getenv("KELTO_WEB_FETCH_ALLOW_LOOPBACK");
  if (!allow || std::string(allow) != "1")
    kelto::bench::die(argv[0], "run with KELTO_WEB_FETCH_ALLOW_LOOPBACK=1");

  auto made = kelto::testing::FakeModelServer::create();
  if (!made) kelto::bench::die(argv[0], made.error().text());
  auto& server = **made;
  // Whole 54-byte lines are added until the size reaches 20000, so the page ends at 371 lines,
  // 20034 bytes. That is why the checks below compare with page.size().
  std::string page;
  while (page.size() < 20000) page += "<p>Some paragraph text of a web page, with words.</p>\n";
  kelto::testing::pages::servePage(server, "/page",
                                   {.contentType = "text/html; charset=utf-8", .body = page});
  const std::string url = server.baseURL() + "/page";
  const std::string input = kelto::dumpJSON(nlohmann::json{{"url", url}});
  constexpr int kRounds = 2000;

  curl_global_init(CURL_GLOBAL_DEFAULT);
  // The one handle serves all rounds, which lets libcurl reuse its connection; a handle per round
  // would add a connect to each timing.
  CURL* easy = curl_easy_init();
  std::string got;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &got);
  // The star turns proxies off for all hosts, so a proxy set in the environment cannot get between
  // the two ends.
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "*");
  double bareUs = kelto::bench::medianUs(kRounds, [&] {
    // collect only appends, so without this the size check would fail from the second round on.
    got.clear();
    if (curl_easy_perform(easy) != CURLE_OK || got.size() != page.size())
      kelto::bench::die(argv[0], "bare GET failed");
  });
  curl_easy_cleanup(easy);

  double toolUs = kelto::bench::medianUs(kRounds, [&] {
    auto r = kelto::executeWebFetchCtx(kelto::Context::background(), input);
    if (!r || r->size() != page.size()) kelto::bench::die(argv[0], r ? "short page" : r.error().text());
  });

  std::printf("bare libcurl GET:  %7.1f us (median of %d)\n", bareUs, kRounds);
  std::printf("web_fetch:         %7.1f us (median of %d)\n", toolUs, kRounds);
  std::printf("added:             %7.1f us (aim: under 1000 us)\n", toolUs - bareUs);
  return 0;
}
