// The server end against our client on loopback: the upgrade, messages both ways, the client's
// pings, both ends' closes; and the origin rule.
#include "base/ws_server.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "base/ws_client.hpp"

namespace kelto::ws {
namespace {

using namespace std::chrono_literals;

// Checks two plain functions directly, the accept key with the sample pair from the WebSocket
// standard and the origin rule from a table, and then the whole server end over a socket. For the
// latter a fixture runs an HTTP server on its own thread whose handler echoes text. The handler
// reports how its loop ended through a promise, so a test can compare what the client saw with
// what the server saw.
TEST(WSServerTest, AcceptKeyOfTheProtocolsExample) {
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WSServerTest, OriginMustNameTheHostAndPortOrBeAbsent) {
  struct Case {
    std::string origin;  // "-": none
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"-", true},
      {"http://box.local:8080", true},
      {"HTTPS://BOX.Local:8080", true},
      {"http://box.local:8080/page?x", true},
      {"http://box.local", false},
      {"http://box.local:8081", false},
      {"http://evil.example", false},
      {"null", false},
      {"", false},
  };
  for (const Case& tc : cases) {
    http::Request r;
    r.host = "box.local:8080";
    if (tc.origin != "-") r.headers.add("Origin", tc.origin);
    EXPECT_EQ(sameOriginOrNone(r), tc.allowed) << tc.origin;
  }
}

// The promise can be set once and its future taken once, so a test makes one connection and calls
// ended() once.
class WSServerLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = http::Server::create([this](http::ResponseWriter& w, http::Request& r) {
      // 1024 is the largest message the server accepts; the last test goes one byte over it.
      auto conn = accept(w, r, 1024);
      if (!conn) return;
      // Echoes until the client closes; "bye" makes the server close first.
      while (true) {
        auto m = (*conn)->read();
        // The client's close also arrives here as a failed read, and its text is what ended()
        // returns.
        if (!m) {
          ended_.set_value(m.error().text());
          break;
        }
        if (m->data == "bye") {
          (*conn)->close(4001, "done");
          ended_.set_value("closed by the server");
          break;
        }
        (void)(*conn)->writeText("echo " + m->data, 5s);
      }
      (*conn)->finish();
    });
    // Port 0 lets the system pick a free one, which is read back for dial.
    auto l = http::listenTCP("127.0.0.1", 0);
    ASSERT_TRUE(l.has_value());
    port_ = (*l)->port();
    // The listener moves into the thread, and the lambda is mutable so that it can be moved on
    // into serve.
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_->serve(std::move(l)); });
  }
  void TearDown() override {
    // Shutdown has to come first: serve must return before the join can finish.
    server_->shutdown(1s);
    thread_.join();
  }
  std::unique_ptr<Conn> dial(DialOptions options = {}) {
    auto c = Conn::dial(Context::background(), "ws://127.0.0.1:" + std::to_string(port_) + "/", std::move(options));
    EXPECT_TRUE(c.has_value()) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  std::string ended() {
    // The bounded wait turns a handler that hangs into a readable mismatch instead of a stuck
    // test.
    auto f = ended_.get_future();
    return f.wait_for(5s) == std::future_status::ready ? f.get() : "still running";
  }

  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  int port_ = 0;
  std::promise<std::string> ended_;
};

TEST_F(WSServerLoopTest, EchoesAnswersPingsAndTakesTheClientsClose) {
  std::promise<void> pong;
  DialOptions options;
  // A promise accepts one value, so this callback allows for one pong, matching the one ping sent
  // below.
  options.onPong = [&pong] { pong.set_value(); };
  auto c = dial(std::move(options));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->writeText("one", 5s));
  ASSERT_TRUE(c->ping("p", 5s));
  // Neither echo has been read yet, so the pong has to reach the callback without a read asking
  // for it.
  EXPECT_EQ(pong.get_future().wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(c->writeText(std::string(1000, 'x'), 5s));
  EXPECT_EQ(c->read(Context::background()).value_or(""), "echo one");
  EXPECT_EQ(c->read(Context::background()).value_or(""), "echo " + std::string(1000, 'x'));
  c->close(2s);
  // The client gives no reason, so the text ends at the code; the next test shows the form with a
  // reason.
  EXPECT_EQ(ended(), "websocket: close 1000");
}

TEST_F(WSServerLoopTest, ServerCloseReachesTheClientWithItsCode) {
  auto c = dial();
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->writeText("bye", 5s));
  auto r = c->read(Context::background());
  ASSERT_FALSE(r.has_value());
  // The server's code and reason reach the client as the error of its pending read.
  EXPECT_EQ(r.error().text(), "websocket: close 4001: done");
  EXPECT_EQ(ended(), "closed by the server");
}

TEST_F(WSServerLoopTest, MessageOverTheCapClosesWith1009) {
  auto c = dial();
  ASSERT_TRUE(c);
  // 1025 bytes is one over the cap. The client learns this as close code 1009, while the server's
  // own read names the cause.
  ASSERT_TRUE(c->writeText(std::string(1025, 'x'), 5s));
  auto r = c->read(Context::background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "websocket: close 1009");
  EXPECT_EQ(ended(), "websocket: message too big");
}

}  // namespace
}  // namespace kelto::ws
