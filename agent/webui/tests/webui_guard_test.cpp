// The same-origin check and the same-origin JSON guards.
#include "webui/webui_guard.hpp"

#include <gtest/gtest.h>

#include "support/recording_writer.hpp"

namespace kelto {
namespace {

using testing::makeRequest;
using testing::RecordingWriter;

http::Request requestFrom(std::string method, std::vector<std::pair<std::string, std::string>> headers) {
  http::Request r = makeRequest(std::move(method), "/ui/api/x", {}, std::move(headers));
  r.host = "agent.local:18669";
  return r;
}

TEST(SameOriginTest, ComparesOriginHostWithHostHeader) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    bool same;
  };
  const Case cases[] = {
      {{{"Origin", "http://agent.local:18669"}}, true},
      {{{"Origin", "https://agent.local:18669"}}, true},
      {{{"Origin", "HTTP://agent.local:18669"}}, true},  // the scheme is compared lower-cased
      {{{"Origin", "http://user@agent.local:18669/path"}}, true},
      {{{"Origin", "null"}}, false},  // sandboxed pages
      {{{"Origin", "file:///home/me/page.html"}}, false},
      {{{"Origin", "ws://agent.local:18669"}}, false},
      {{{"Origin", "http://agent.local:18670"}}, false},
      {{{"Origin", "http://agent.local"}}, false},
      {{{"Origin", "http://AGENT.local:18669"}}, false},  // byte for byte
      {{{"Origin", "http://agent.local:port"}}, false},   // unparsable
      {{{"Origin", "http://agent local:18669"}}, false},
      {{{"Origin", "http://[::1"}}, false},
      {{{"Origin", "://agent.local:18669"}}, false},
      {{{"Origin", "http://agent.local:18669"}, {"Sec-Fetch-Site", "cross-site"}}, true},
      {{{"Sec-Fetch-Site", "cross-site"}}, false},
      {{{"Sec-Fetch-Site", "same-site"}}, false},  // a sibling host or another port is another origin
      {{{"Sec-Fetch-Site", "something-new"}}, false},
      {{{"Sec-Fetch-Site", "same-origin"}}, true},
      {{{"Sec-Fetch-Site", "none"}}, true},  // typed or bookmarked
      {{}, true},
  };
  for (const auto& tc : cases) {
    http::Request r = requestFrom("GET", tc.headers);
    std::string label = tc.headers.empty() ? "(none)" : tc.headers[0].first + ": " + tc.headers[0].second;
    EXPECT_EQ(geminiLiveSameOrigin(r), tc.same) << label;
  }
}

TEST(SameOriginTest, BracketedHostWithPort) {
  http::Request r = requestFrom("GET", {{"Origin", "http://[::1]:8080"}});
  r.host = "[::1]:8080";
  EXPECT_TRUE(geminiLiveSameOrigin(r));
}

TEST(SameOriginTest, OnlyReadingMethodsAreExempt) {
  struct Case {
    const char* method;
    bool changes;
  };
  const Case cases[] = {
      {"GET", false},  {"HEAD", false},  {"OPTIONS", false}, {"POST", true}, {"PUT", true},
      {"PATCH", true}, {"DELETE", true}, {"PROPFIND", true}, {"get", true},  {"", true},
  };
  for (const auto& tc : cases) EXPECT_EQ(stateChangingMethod(tc.method), tc.changes) << tc.method;
}

TEST(JSONPostGuardTest, RefusesInOrder) {
  struct Case {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;  // 0: passes
    std::string body;
  };
  const std::string sameOrigin = "http://agent.local:18669";
  const Case cases[] = {
      {"POST", {{"Origin", sameOrigin}, {"Content-Type", "application/json"}}, 0, ""},
      {"POST", {{"Origin", sameOrigin}, {"Content-Type", "application/json; charset=utf-8"}}, 0, ""},
      {"POST", {{"Content-Type", "application/json"}}, 0, ""},
      // The method is refused before the origin is looked at.
      {"PUT", {{"Origin", "null"}, {"Content-Type", "text/plain"}}, 405, "{\"error\":\"POST required\"}\n"},
      {"post",
       {{"Origin", sameOrigin}, {"Content-Type", "application/json"}},
       405,
       "{\"error\":\"POST required\"}\n"},
      {"POST",
       {{"Origin", sameOrigin}, {"Content-Type", "Application/JSON"}},
       403,
       "{\"error\":\"same-origin JSON request required\"}\n"},
      {"POST",
       {{"Origin", sameOrigin}, {"Content-Type", "text/plain"}},
       403,
       "{\"error\":\"same-origin JSON request required\"}\n"},
      {"POST", {{"Origin", sameOrigin}}, 403, "{\"error\":\"same-origin JSON request required\"}\n"},
      {"POST",
       {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}},
       403,
       "{\"error\":\"same-origin JSON request required\"}\n"},
  };
  for (const auto& tc : cases) {
    http::Request r = requestFrom(tc.method, tc.headers);
    RecordingWriter w;
    bool passed = geminiLivePOST(w, r);
    std::string label = tc.method + " " + r.headers.get("Content-Type") + " " + r.headers.get("Origin");
    EXPECT_EQ(passed, tc.status == 0) << label;
    EXPECT_EQ(w.status(), tc.status) << label;
    EXPECT_EQ(w.body(), tc.body) << label;
    if (tc.status != 0) {
      EXPECT_EQ(w.headers().get("Content-Type"), "application/json") << label;
    }
  }
}

}  // namespace
}  // namespace kelto
