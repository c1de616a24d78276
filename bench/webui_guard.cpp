// The same-origin rule every state-changing web UI request passes: the check alone, passing and
// refusing, and through the route wrapper against the bare handler.
//
//   webui_guard_bench
#include <cstdio>
#include <string>

#include "base/http_server.hpp"
#include "bench_util.hpp"
#include "core/config.hpp"
#include "core/same_origin.hpp"
#include "webui/webui_server.hpp"

namespace kelto {
namespace {

// Times sameOriginJSON on one accepted and two refused POSTs, then a trivial handler with and
// without the uiSameOriginWrites wrapper. The requests are built once and reused, and a writer
// that drops bodies takes the answers, so mostly the check itself is timed. The gap between the
// bare and wrapped handler lines is what the wrapper adds to a request.
constexpr long kCalls = 1'000'000;

// Keeps the last answer only, so a million refusals measure the guard and not a growing body.
class DiscardWriter final : public http::ResponseWriter {
 public:
  http::Headers& header() override { return headers_; }
  void writeHeader(int status) override {
    // The first status stays and later ones are ignored, so a writer that is used again needs
    // reset() first.
    if (status_ == 0) status_ = status;
  }
  Status write(std::string_view) override {
    // A body written before any status implies 200, as in ordinary HTTP handlers; the text itself
    // is dropped.
    if (status_ == 0) status_ = 200;
    return {};
  }
  Status flush() override { return {}; }
  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_; }
  Result<http::Hijacked> hijack() override { return fail("not supported"); }
  void reset() {
    headers_ = {};
    status_ = 0;
  }

 private:
  http::Headers headers_;
  int status_ = 0;
};

// A request as a browser sends it: the usual headers besides the ones the rule reads.
http::Request browserRequest(std::string method, std::string origin, std::string contentType) {
  http::Request r;
  r.method = std::move(method);
  r.path = "/ui/api/message-queue";
  r.host = "127.0.0.1:18669";
  r.headers.add("Host", r.host);
  r.headers.add("User-Agent", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 Chrome/120 Safari/537.36");
  r.headers.add("Accept", "*/*");
  r.headers.add("Accept-Language", "he,en;q=0.9");
  r.headers.add("Accept-Encoding", "gzip, deflate, br");
  r.headers.add("Cookie", "zkui=0123456789abcdef0123456789abcdef0123456789abcdef");
  r.headers.add("Sec-Fetch-Site", "same-origin");
  r.headers.add("Sec-Fetch-Mode", "cors");
  // An empty argument leaves the header out altogether instead of sending it blank; the GET below
  // uses this for both headers.
  if (!origin.empty()) r.headers.add("Origin", std::move(origin));
  if (!contentType.empty()) r.headers.add("Content-Type", std::move(contentType));
  return r;
}

double checkNs(const http::Request& r, bool expectPass) {
  DiscardWriter w;
  // Confirms the expected answer once before timing, so a refusal cannot be reported as the cost
  // of a pass, or the reverse.
  if (sameOriginJSON(w, r) != expectPass) bench::die("webui_guard_bench", "unexpected outcome");
  return bench::nsPerOp(kCalls, [&] {
    // Clears the status and headers left by the previous call, so each round starts from an
    // unanswered response.
    w.reset();
    (void)sameOriginJSON(w, r);
  });
}

double handlerNs(const http::Handler& h, http::Request& r) {
  DiscardWriter w;
  return bench::nsPerOp(kCalls, [&] {
    w.reset();
    h(w, r);
  });
}

int run() {
  Config cfg = defaultConfig();
  cfg.standalone = true;
  cfg.webuiEnabled = true;
  cfg.webuiUser = "u";
  cfg.webuiPassword = "p";
  // The check gets no Config argument, so the settings are published before the first request is
  // tried.
  publishConfig(cfg);

  http::Request page = browserRequest("POST", "http://127.0.0.1:18669", "application/json");
  // Same address as the request's Host but port 3000 instead of 18669, which is enough to make it
  // another origin.
  http::Request foreign = browserRequest("POST", "http://127.0.0.1:3000", "application/json");
  // The origin matches here, so the content type alone is what gets it refused.
  http::Request plain = browserRequest("POST", "http://127.0.0.1:18669", "text/plain;charset=UTF-8");
  http::Request read = browserRequest("GET", "", "");

  // Does nothing but set a status, so nearly all the time in the wrapped runs belongs to the
  // wrapper.
  const http::Handler bare = [](http::ResponseWriter& w, http::Request&) { w.writeHeader(204); };
  const http::Handler guarded = uiSameOriginWrites(bare);
  std::printf("sameOriginJSON, the page's POST          %7.0f ns\n", checkNs(page, true));
  std::printf("sameOriginJSON, another port (refused)    %7.0f ns\n", checkNs(foreign, false));
  std::printf("sameOriginJSON, text/plain (refused)      %7.0f ns\n", checkNs(plain, false));
  std::printf("bare handler                              %7.0f ns\n", handlerNs(bare, page));
  std::printf("wrapped handler, the page's POST          %7.0f ns\n", handlerNs(guarded, page));
  std::printf("wrapped handler, GET (no check)           %7.0f ns\n", handlerNs(guarded, read));
  return 0;
}

}  // namespace
}  // namespace kelto

int main() { return kelto::run(); }
