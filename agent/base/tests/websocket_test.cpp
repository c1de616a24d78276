// WebSocket connections over loopback: a server handler that takes the upgrade over, the client's
// dial over ws:// and wss://, read limits, deadlines that pongs move, and the ways a connection ends.
#include "base/websocket.hpp"

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <gtest/gtest.h>

#include "base/http_server.hpp"
#include "support/shell_output.hpp"
#include "support/temp_dir.hpp"

namespace kelto::ws {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A server whose handler runs session on every accepted WebSocket.
class WSServer {
 public:
  // Port 0 lets the system pick a free port, so tests do not collide. The port is read while the
  // listener is still here, since it is then moved into the serving thread. The handler keeps its
  // own copy of session, but whatever session captured by reference must outlive this server.
  explicit WSServer(std::function<void(Conn&)> session) {
    auto l = http::listenTCP("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    port_ = (*l)->port();
    server_ = http::Server::create([session](http::ResponseWriter& w, http::Request& r) {
      // When the upgrade fails there is no connection to hand over, so the handler returns without
      // running session.
      auto conn = accept(w, r);
      if (!conn) return;
      session(**conn);
    });
    // serve() gets a thread of its own so that the constructor can return and the test can dial.
    // The lambda is mutable because it moves the listener out of its capture, and it holds this,
    // so the object must stay where it was built.
    thread_ = std::thread([this, l = std::move(*l)]() mutable { (void)server_->serve(std::move(l)); });
  }
  // Shutdown comes before the join: the thread ends only when serve() returns, and joining first
  // would wait for a server nobody has told to stop.
  ~WSServer() {
    server_->shutdown(1s);
    thread_.join();
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/api/v4/websocket"; }

 private:
  int port_ = 0;
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

TEST(WebSocket, MessagesBothWaysPingsAndCloseByPeer) {
  WSServer server([](Conn& c) {
    // A failed read ends the loop, so the session also finishes when the client goes away.
    while (auto m = c.read()) {
      if (m->data == "bye") {
        c.close();
        return;
      }
      if (!c.writeText("echo:" + m->data)) return;
    }
  });
  DialOptions opt;
  opt.headers.set("X-Test", "1");
  auto conn = dial(Context::background(), server.url(), opt);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  // A promise takes one value and a second set_value() throws, so this test sends exactly one
  // ping.
  std::promise<void> ponged;
  (*conn)->onControl([&](Control c, std::string_view) {
    if (c == Control::kPong) ponged.set_value();
  });
  ASSERT_TRUE((*conn)->writeText(R"({"seq":1})"));
  auto m = (*conn)->read();
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->data, R"(echo:{"seq":1})");
  EXPECT_FALSE(m->binary);

  // The server answers the ping while it reads; the client sees the pong while it reads too.
  (*conn)->setWriteTimeout(1s);
  // The ping goes out before "bye" on the same connection, so the server meets it first and its
  // pong precedes the close.
  ASSERT_TRUE((*conn)->ping());
  ASSERT_TRUE((*conn)->writeText("bye"));
  // One read covers both steps: the pong goes to the control callback on the way, and the close
  // then ends the read with an error.
  auto end = (*conn)->read();
  ASSERT_FALSE(end.has_value());
  EXPECT_TRUE(errorIs(end.error(), errClosed())) << end.error().text();
  // A zero wait only polls: the pong must already have been handled by the time the read above
  // returned.
  EXPECT_EQ(ponged.get_future().wait_for(0s), std::future_status::ready);
}

TEST(WebSocket, ReadLimitAndDeadlineEndTheConnection) {
  std::atomic<bool> answerPings = true;
  // The client's first message picks the behaviour: "big" gets a reply of 2049 bytes, one over the
  // client's limit of 2048, "quiet" stops reading, and anything else, such as "stay", goes
  // straight to the read loop.
  WSServer server([&](Conn& c) {
    auto first = c.read();
    if (!first) return;
    if (first->data == "big") {
      (void)c.writeText(std::string(2049, 'x'));
    } else if (first->data == "quiet") {
      std::this_thread::sleep_for(1500ms);  // reads nothing, so pings go unanswered
      return;
    }
    // Reading on is what gets pings answered, and it holds the connection open until the client
    // leaves.
    while (c.read()) {
    }
  });

  auto big = dial(Context::background(), server.url());
  ASSERT_TRUE(big.has_value()) << big.error().text();
  (*big)->setReadLimit(2048);
  ASSERT_TRUE((*big)->writeText("big"));
  auto over = (*big)->read();
  ASSERT_FALSE(over.has_value());
  EXPECT_TRUE(errorIs(over.error(), errMessageTooBig())) << over.error().text();

  // Pongs that keep coming move the deadline: the connection outlives several deadlines.
  auto kept = dial(Context::background(), server.url());
  ASSERT_TRUE(kept.has_value());
  Conn& k = **kept;
  k.onControl([&](Control c, std::string_view) {
    if (c == Control::kPong) k.setReadDeadline(Clock::now() + 300ms);
  });
  // The callback only moves the deadline when a pong arrives, so the first one is set here. With a
  // ping every 50ms, about six fit into each 300ms window.
  k.setReadDeadline(Clock::now() + 300ms);
  ASSERT_TRUE(k.writeText("stay"));
  std::atomic<bool> stop = false;
  std::thread pinger([&] {
    while (!stop) {
      if (!k.ping()) return;
      std::this_thread::sleep_for(50ms);
    }
  });
  // The read blocks for as long as the connection lives, so it runs on another thread while this
  // one measures it.
  std::future<Result<Message>> reading = std::async(std::launch::async, [&] { return k.read(); });
  // A timeout is the wanted result here: after 1200ms, four times the 300ms deadline, the read is
  // still waiting.
  EXPECT_EQ(reading.wait_for(1200ms), std::future_status::timeout) << "pongs did not keep the connection";
  stop = true;
  // Joined before the next ASSERT, which may return early: destroying a thread that is still
  // joinable terminates the program.
  pinger.join();
  // Without pings the deadline passes.
  ASSERT_EQ(reading.wait_for(3s), std::future_status::ready);
  auto timedOut = reading.get();
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_TRUE(errorIs(timedOut.error(), errReadTimeout())) << timedOut.error().text();

  // A peer that stops reading never pongs.
  auto quiet = dial(Context::background(), server.url());
  ASSERT_TRUE(quiet.has_value());
  ASSERT_TRUE((*quiet)->writeText("quiet"));
  (*quiet)->setReadDeadline(Clock::now() + 400ms);
  // The server sleeps for 1500ms without reading, well past the 400ms deadline, so the read below
  // ends by time-out first.
  ASSERT_TRUE((*quiet)->ping());
  auto silent = (*quiet)->read();
  ASSERT_FALSE(silent.has_value());
  EXPECT_TRUE(errorIs(silent.error(), errReadTimeout())) << silent.error().text();
}

TEST(WebSocket, AbortWakesABlockedReadAndDialFailuresSayWhy) {
  WSServer server([](Conn& c) {
    while (c.read()) {
    }
  });
  auto conn = dial(Context::background(), server.url());
  ASSERT_TRUE(conn.has_value());
  std::future<Result<Message>> reading = std::async(std::launch::async, [&] { return (*conn)->read(); });
  // Gives the other thread time to block in read(), the state that abort() has to break.
  std::this_thread::sleep_for(50ms);
  (*conn)->abort();
  ASSERT_EQ(reading.wait_for(3s), std::future_status::ready);
  EXPECT_FALSE(reading.get().has_value());

  EXPECT_EQ(dial(Context::background(), "http://127.0.0.1:1/").error().text(),
            "websocket: unsupported address scheme (ws:// or wss:// expected)");
  auto refused = dial(Context::background(), "ws://127.0.0.1:1/");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().text().starts_with("websocket: ")) << refused.error().text();

  // A server that never answers the upgrade: the handshake time-out ends the dial.
  auto silent = http::listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(silent.has_value());
  DialOptions quick;
  quick.handshakeTimeout = 300ms;
  const auto start = Clock::now();
  // Nobody accepts on this listener, but the system completes the TCP connection from its backlog,
  // so the dial gets as far as waiting for the upgrade reply.
  auto stalled = dial(Context::background(), "ws://127.0.0.1:" + std::to_string((*silent)->port()) + "/", quick);
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().text(), "websocket: handshake timed out");
  EXPECT_LT(Clock::now() - start, 5s);

  // The context ending cancels a dial as well.
  auto ctx = withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.cancel();
  });
  // Uses default options rather than the 300ms limit above, so that the cancel after 100ms is what
  // ends this dial.
  auto cancelled = dial(ctx.ctx, "ws://127.0.0.1:" + std::to_string((*silent)->port()) + "/");
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(errorIs(cancelled.error(), errCanceled())) << cancelled.error().text();
}

// A TLS WebSocket echo server on Beast directly (the HTTP server takes over plain connections only).
TEST(WebSocket, DialsWSSWithTheGivenTrustAnchorsOnly) {
  testing::TempDir dir;
  auto made = testing::runShell(
      "cd " + dir.path() +
      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout key.pem"
      " -out cert.pem -days 2 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 2>&1");
  ASSERT_TRUE(made.ok) << made.output;

  namespace asio = boost::asio;
  namespace beast = boost::beast;
  // Never run: every call on it below is synchronous, on the serving thread.
  asio::io_context ioc;
  asio::ssl::context tls(asio::ssl::context::tls_server);
  tls.use_certificate_chain_file(dir.file("cert.pem"));
  tls.use_private_key_file(dir.file("key.pem"), asio::ssl::context::pem);
  asio::ip::tcp::acceptor acceptor(ioc, {asio::ip::make_address("127.0.0.1"), 0});
  const int port = acceptor.local_endpoint().port();
  std::thread serving([&] {
    // One round for each dial below, the untrusted one and then the trusted one.
    for (int i = 0; i < 2; ++i) {
      beast::error_code ec;
      asio::ip::tcp::socket s(ioc);
      acceptor.accept(s, ec);
      if (ec) return;
      beast::websocket::stream<asio::ssl::stream<asio::ip::tcp::socket>> ws(std::move(s), tls);
      ws.next_layer().handshake(asio::ssl::stream_base::server, ec);
      if (ec) continue;  // the untrusted client gives up here
      ws.accept(ec);
      beast::flat_buffer buf;
      ws.read(buf, ec);
      if (!ec) ws.write(buf.data(), ec);
      ws.close(beast::websocket::close_code::normal, ec);
    }
  });
  const std::string url = "wss://127.0.0.1:" + std::to_string(port) + "/ws";

  auto untrusted = dial(Context::background(), url);
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_TRUE(untrusted.error().text().starts_with("websocket: tls: ")) << untrusted.error().text();

  DialOptions opt;
  opt.caFile = dir.file("cert.pem");
  auto conn = dial(Context::background(), url, opt);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  ASSERT_TRUE((*conn)->writeText("over tls"));
  auto m = (*conn)->read();
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->data, "over tls");
  // Beast's close() waits for the peer's close frame, so the client reads once more before the
  // join.
  auto closed = (*conn)->read();
  EXPECT_FALSE(closed.has_value());
  serving.join();
}

}  // namespace
}  // namespace kelto::ws
