// The two-factor endpoint's refusals: method and origin, secure connection, body, and what the
// agent API may not do.
#include "webui/two_factor_routes.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "support/recording_writer.hpp"
#include "webui/agent_routes.hpp"

namespace kelto {
namespace {

using testing::makeRequest;
using testing::RecordingWriter;

// A body that counts its reads.
class CountingBody final : public http::RequestBody {
 public:
  // The counter is held by reference because the request takes ownership of the body; the test
  // keeps the counter and reads it afterwards.
  CountingBody(std::string text, std::atomic<int>& reads) : text_(std::move(text)), reads_(reads) {}
  Result<size_t> read(std::span<char> buf) override {
    // Counts calls, not bytes, so even a read that returns nothing is noticed.
    ++reads_;
    // Hands out what fits and then the rest: 40 bytes through a 16-byte buffer come as 16, 16 and
    // 8, and after that 0 marks the end.
    size_t n = std::min(buf.size(), text_.size() - at_);
    std::copy_n(text_.data() + at_, n, buf.data());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t at_ = 0;
  std::atomic<int>& reads_;
};

// Builds a request that passes the connection and origin checks: a loopback peer, with Origin and
// host in agreement. Tests then spoil one part.
http::Request post(std::string body, std::string host = "127.0.0.1:18669") {
  http::Request r =
      makeRequest("POST", "/2fa", {}, {{"Content-Type", "application/json"}, {"Origin", "http://" + host}});
  r.remoteAddr = "127.0.0.1:5000";
  // Moved only now, because the Origin header above still needed the text.
  r.host = std::move(host);
  // The length has to be taken before the next line moves the body away.
  r.contentLength = body.size();
  r.setBody(http::stringBody(std::move(body)));
  return r;
}

// `web` tells the handler who is asking: true for the settings page, false for the agent API,
// which may do less.
RecordingWriter call(http::Request& r, bool web) {
  RecordingWriter w;
  mfaHandle(w, r, web);
  return w;
}

// Matches the raw body, closing newline included. The text is not escaped, so it must not contain
// double quotes.
std::string errorBody(std::string_view text) { return "{\"error\":\"" + std::string(text) + "\"}\n"; }

TEST(MFAEndpointTest, RefusalsBeforeAnyAction) {
  http::Request get = makeRequest("PUT", "/2fa");
  RecordingWriter put = call(get, true);
  EXPECT_EQ(put.status(), 405);
  EXPECT_EQ(put.headers().get("Cache-Control"), "no-store");

  std::atomic<int> reads = 0;
  http::Request remote = post("");
  remote.remoteAddr = "192.168.1.20:5000";
  // A well-formed verify request, which leaves the connection as the reason for the refusal.
  remote.setBody(std::make_unique<CountingBody>(R"({"action":"verify","code":"123456"})", reads));
  RecordingWriter refused = call(remote, false);
  EXPECT_EQ(refused.status(), 403);
  EXPECT_EQ(refused.body(), errorBody("2FA requires HTTPS or a connection to localhost"));
  EXPECT_EQ(reads, 0) << "the body must not be read over an insecure connection";

  // The reverse case: a loopback peer but a named host. A local peer address is not enough by
  // itself.
  http::Request named = post(R"({"action":"verify"})", "example.test");
  EXPECT_EQ(call(named, true).body(), errorBody("2FA requires HTTPS or a connection to localhost"));
}

TEST(MFAEndpointTest, BadBodiesAreInvalidRequests) {
  // The first body is valid JSON after its 5000 spaces, so its length is what fails it. In the
  // last, "CODE" is read as "code", and its number is refused where text is expected.
  const std::string bodies[] = {
      std::string(5000, ' ') + R"({"action":"verify"})",
      "[]",
      "null",
      "\"verify\"",
      "{",
      R"({"action":"enable","hours":"8"})",
      R"({"action":"enable","hours":1.5})",
      R"({"action":7})",
      R"({"Action":"lock","CODE":123456})",
  };
  for (const std::string& body : bodies) {
    http::Request r = post(body);
    RecordingWriter w = call(r, true);
    EXPECT_EQ(w.status(), 400) << body;
    EXPECT_EQ(w.body(), errorBody("Invalid request")) << body;
  }
}

TEST(MFAEndpointTest, TheAPIOnlyVerifies) {
  // The setup action has its own message; in capitals it is not recognised as setup and gets the
  // general one.
  for (std::string_view action : {"setup", "SETUP"}) {
    http::Request r = post(R"({"ACTION":")" + std::string(action) + R"(","password":"pw"})");
    RecordingWriter w;
    // Goes through the API's own entry point, while the loop below calls the shared handler with
    // `web` false; both must refuse management.
    apiHandleMFA(w, r);
    // Keys fold case, values do not: "SETUP" is a management action.
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(w.body(), errorBody(action == "setup" ? "Set up 2FA in the agent's Security settings"
                                                    : "Manage 2FA in the agent's Security settings"));
  }
  // The empty action is refused along with the named ones, and sending a code with the request
  // does not change that.
  for (std::string_view action : {"disable", "enable", "lock", "recovery", "duration", ""}) {
    http::Request r = post(R"({"action":")" + std::string(action) + R"(","code":"123456"})");
    RecordingWriter w = call(r, false);
    EXPECT_EQ(w.status(), 400) << action;
    EXPECT_EQ(w.body(), errorBody("Manage 2FA in the agent's Security settings")) << action;
  }
}

}  // namespace
}  // namespace kelto
