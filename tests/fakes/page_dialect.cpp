// The fake's plain pages.
#include "fakes/page_dialect.hpp"

namespace kelto::testing::pages {

using namespace std::chrono_literals;

ScriptedResponse pageResponse(const Page& page) {
  ScriptedResponse r;
  r.status = page.status;
  if (!page.contentType.empty()) r.header("Content-Type", page.contentType);
  if (!page.location.empty()) r.header("Location", page.location);
  if (page.endless) {
    // A stall that repeats the body with no pause sends it for as long as the client reads.
    r.stall = Stall{.keepAlive = page.body.empty() ? std::string(1, ' ') : page.body, .every = 0ms};
  } else if (page.declareLength) {
    r.body = page.body;
  } else {
    r.chunks.push_back({.delay = 0ms, .data = page.body});
  }
  return r;
}

void servePage(FakeModelServer& server, const std::string& path, const Page& page) {
  server.route("GET", path, {pageResponse(page)});
}

void serveRedirect(FakeModelServer& server, const std::string& path, const std::string& target) {
  servePage(server, path, {.status = 302, .body = "moved", .location = target});
}

}  // namespace kelto::testing::pages
