// The WebSocket client against a loopback peer that sends whatever bytes a test asks for: the
// upgrade and its refusals, messages both ways, control frames, broken frames, deadlines, the
// close, and wss verification against a test CA.
#include "base/ws_client.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/fake_model_server.hpp"
#include "fakes/websocket_peer.hpp"
#include "support/peak_memory.hpp"
#include "support/scoped_env.hpp"
#include "support/test_ca.hpp"

namespace kelto::ws {
namespace {

using namespace std::chrono_literals;
using testing::FakeModelServer;
namespace peer = testing::websocket;
using Clock = std::chrono::steady_clock;

// Runs the client against a server in the same process, with the peer object playing the far end
// behind the /ws route. SetUp starts a plain server, and a test that needs another kind calls
// serve again, after which url() follows the new port. Tests that expect a refusal use dial and
// look at its result; the others use connected, which also waits until the peer has counted the
// connection, so that bytes sent from the peer side have somewhere to go. Connections are
// addressed by number, starting at 1.
class WSClientTest : public ::testing::Test {
 protected:
  void SetUp() override { serve({}); }

  // Replaces both ends: the old peer goes before the old server, and the route is registered anew
  // because it belongs to the server object. A failed ASSERT returns from this function alone;
  // when SetUp made the call, gtest then skips the test body.
  void serve(testing::FakeServerOptions options) {
    peer_.reset();
    server.reset();
    auto made = FakeModelServer::create(std::move(options));
    ASSERT_TRUE(made.has_value()) << made.error().text();
    server = std::move(*made);
    peer_ = std::make_unique<peer::Peer>();
    server->route("GET", "/ws", peer_->upgrade());
  }
  // Runs after the test body's locals are gone, so a client held there is destroyed before the
  // peer.
  void TearDown() override { peer_.reset(); }

  // The port is read on every call, so the address stays right after serve has swapped servers.
  // The query is there for the upgrade test to find again.
  std::string url(std::string_view scheme = "ws") const {
    return fmt::format("{}://127.0.0.1:{}/ws?x=1", scheme, server->port());
  }

  Result<std::unique_ptr<Conn>> dial(DialOptions options = {}, std::string_view scheme = "ws") {
    return Conn::dial(Context::background(), url(scheme), std::move(options));
  }

  // Uses EXPECT because gtest's ASSERT macros need a function returning void. A failed dial
  // therefore comes back as null, and callers must check the pointer first.
  std::unique_ptr<Conn> connected(DialOptions options = {}) {
    auto c = dial(std::move(options));
    EXPECT_TRUE(c.has_value()) << c.error().text();
    EXPECT_TRUE(peer_->waitConnections(1, 5s));
    return c ? std::move(*c) : nullptr;
  }

  peer::Peer& p() { return *peer_; }

  std::unique_ptr<FakeModelServer> server;
  std::unique_ptr<peer::Peer> peer_;
};

TEST_F(WSClientTest, UpgradesWithTheCallersHeadersAndCarriesMessagesBothWays) {
  DialOptions options;
  options.headers.set("Authorization", "Bearer tok");
  options.headers.set("User-Agent", "tester/1");
  auto conn = connected(options);
  ASSERT_TRUE(conn);
  const auto upgrades = server->requests("GET", "/ws");
  ASSERT_EQ(upgrades.size(), 1u);
  EXPECT_EQ(upgrades[0].rawQuery, "x=1");
  EXPECT_EQ(upgrades[0].header("Authorization"), "Bearer tok");
  EXPECT_EQ(upgrades[0].header("User-Agent"), "tester/1");
  EXPECT_EQ(upgrades[0].header("Host"), fmt::format("127.0.0.1:{}", server->port()));
  // With no extension offered, nothing can give the reserved bits of a frame a meaning; the
  // reserved-bit case further down depends on that.
  EXPECT_EQ(upgrades[0].header("Sec-WebSocket-Extensions"), "");

  // Text and binary both arrive as bytes, a large one whole.
  const std::string big(3u << 20, 'b');
  ASSERT_TRUE(p().sendText("{\"a\":1}"));
  // The explicit length 2 keeps the leading NUL, which would otherwise end the string. 0xFF is not
  // valid UTF-8, so a binary message must pass without a text check.
  ASSERT_TRUE(p().sendRaw(peer::frame(peer::kBinary, std::string("\0\xff", 2))));
  // The 3 MiB message travels as two frames, 1000 bytes and then the other 3,144,728, and has to
  // come out of a single read.
  ASSERT_TRUE(p().sendRaw(peer::frame(peer::kText, big.substr(0, 1000), {.fin = false}) +
                          peer::frame(peer::kContinuation, big.substr(1000))));
  EXPECT_EQ(conn->read(Context::background()).value_or("?"), "{\"a\":1}");
  EXPECT_EQ(conn->read(Context::background()).value_or("?"), std::string("\0\xff", 2));
  EXPECT_EQ(conn->read(Context::background()).value_or("?").size(), big.size());

  ASSERT_TRUE(conn->writeText("hello", 5s));
  auto got = p().waitFrame([](const peer::Frame& f) { return f.opcode == peer::kText; }, 5s);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->payload, "hello");
  EXPECT_TRUE(got->masked);

  conn->close(1s);
  auto closing = p().waitFrame([](const peer::Frame& f) { return f.opcode == peer::kClose; }, 5s);
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->closeCode(), 1000);
  EXPECT_TRUE(p().waitClosed(1, 5s));
  EXPECT_FALSE(conn->writeText("late", 1s));
}

TEST_F(WSClientTest, AnswersPingsAndReportsPongs) {
  // Atomic because the callback may run on another thread, and declared before conn so that it
  // outlives the connection that refers to it.
  std::atomic<int> pongs{0};
  auto conn = connected({.onPong = [&] { pongs += 1; }});
  ASSERT_TRUE(conn);
  // The read runs the control frames; the text after them ends it.
  ASSERT_TRUE(p().sendRaw(peer::frame(peer::kPing, "p1") + peer::frame(peer::kPong, "") +
                          peer::frame(peer::kPong, "x") + peer::frame(peer::kText, "after")));
  EXPECT_EQ(conn->read(Context::background()).value_or("?"), "after");
  // Both pongs precede the text in the stream, so once that text has been read the count is
  // settled.
  EXPECT_EQ(pongs.load(), 2);
  auto pong = p().waitFrame([](const peer::Frame& f) { return f.opcode == peer::kPong; }, 5s);
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->payload, "p1");
  // It never pings by itself, only when asked, masked as a client frame must be.
  EXPECT_TRUE(std::ranges::none_of(p().frames(), [](const peer::Frame& f) { return f.opcode == peer::kPing; }));
  ASSERT_TRUE(conn->ping("k1", 1s));
  auto ping = p().waitFrame([](const peer::Frame& f) { return f.opcode == peer::kPing; }, 5s);
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->payload, "k1");
  EXPECT_TRUE(ping->masked);
  // The peer's answer to it reaches onPong; after close a ping fails like a write.
  ASSERT_TRUE(p().sendText("next"));
  EXPECT_EQ(conn->read(Context::background()).value_or("?"), "next");
  // Two pongs came from the raw bytes above; the third answers k1 and has to precede "next" for
  // the count to be complete here.
  EXPECT_EQ(pongs.load(), 3);
  conn->close(1s);
  EXPECT_FALSE(conn->ping("k2", 1s));
}

TEST_F(WSClientTest, WithACallbackMessagesArriveInOrderOnTheIOThreadAndTheEndComesOnce) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  std::vector<std::string> failures;
  std::vector<std::thread::id> threads;
  // The callback runs on the client's thread while the test reads the same vectors, so both sides
  // take mu. The captured locals are declared before conn and so outlive it.
  auto conn = connected({.onMessage = [&](Result<std::string> m) {
    std::lock_guard lk(mu);
    threads.push_back(std::this_thread::get_id());
    if (m) {
      got.push_back(*m);
    } else {
      failures.push_back(m.error().text());
    }
    cv.notify_all();
  }});
  ASSERT_TRUE(conn);
  // The ping sits between the two halves of a fragmented message and must not disturb it: "b" and
  // "c" arrive as one "bc".
  ASSERT_TRUE(p().sendRaw(peer::frame(peer::kBinary, "a") + peer::frame(peer::kText, "b", {.fin = false}) +
                          peer::frame(peer::kPing, "p") + peer::frame(peer::kContinuation, "c") +
                          peer::frame(peer::kText, "d")));
  // The predicate runs with mu held, and the result is its last value, so a timeout shows up as
  // false.
  auto wait = [&](auto pred) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 5s, pred);
  };
  ASSERT_TRUE(wait([&] { return got.size() == 3; }));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "bc", "d"}));
  // With a message callback set, a direct read is refused, so the two ways of receiving cannot
  // compete for messages.
  EXPECT_FALSE(conn->read(Context::background()));

  // A binary write nobody waits for goes out whole, after the one before it.
  std::promise<Status> written;
  // The callback refers to the local promise, so the test must wait for it, as it does below,
  // before the promise goes away.
  conn->writeBinaryAsync(std::string("\0\x01z", 3), 5s, [&](Status st) { written.set_value(st); });
  ASSERT_TRUE(conn->writeText("then", 5s));
  EXPECT_TRUE(written.get_future().get());
  ASSERT_TRUE(p().waitFrame([](const peer::Frame& f) { return f.payload == "then"; }, 5s));
  const auto frames = p().frames();
  const auto binary = std::ranges::find_if(frames, [](const peer::Frame& f) { return f.opcode == peer::kBinary; });
  ASSERT_NE(binary, frames.end());
  EXPECT_EQ(binary->payload, std::string("\0\x01z", 3));
  EXPECT_TRUE(binary->masked);
  // Looking one past the binary frame is valid because the wait above has already seen "then"
  // recorded. Its place directly after shows that queued and waiting writes share one order.
  EXPECT_EQ(std::next(binary)->payload, "then");

  p().drop(1);
  ASSERT_TRUE(wait([&] { return !failures.empty(); }));
  // Leaves time for a second report of the end to arrive; without the pause the one-element
  // comparison could pass too early.
  std::this_thread::sleep_for(100ms);
  // Declared after conn, so the lock is released before the connection is destroyed and a late
  // callback cannot block on it.
  std::lock_guard lk(mu);
  EXPECT_EQ(failures, (std::vector<std::string>{"unexpected EOF"}));
  EXPECT_EQ(got.size(), 3u);
  EXPECT_TRUE(std::ranges::all_of(threads, [&](std::thread::id t) { return t == threads[0]; }));
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST_F(WSClientTest, BrokenOrEndingInputFailsTheReadAtOnce) {
  struct Case {
    const char* name;
    std::string bytes;  // empty: the socket is dropped
    std::string error;
  };
  // Each error is compared as a prefix, so a bare "websocket: " accepts any wording of a protocol
  // error. The 64 MiB case sends a frame header alone; its payload never follows.
  const Case cases[] = {
      {"reserved bit", peer::frame(peer::kText, "x", {.rsv = 4}), "websocket: "},
      {"unknown opcode", peer::frame(3, "x"), "websocket: "},
      {"masked server frame", peer::frame(peer::kText, "x", {.mask = true}), "websocket: "},
      {"64 MiB announced", peer::frameHeader(peer::kBinary, 64u << 20), "websocket: read limit exceeded"},
      {"close frame", peer::frame(peer::kClose, peer::closePayload(1001, "bye")), "websocket: close 1001: bye"},
      {"dropped socket", "", "unexpected EOF"},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case dials once, so the case number is also the connection number: the third case has
    // to speak to connection 3.
    ++n;
    auto conn = dial();
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    ASSERT_TRUE(p().waitConnections(n, 5s));
    // Read after the dial, so that memory taken by connecting does not count against the bound
    // below.
    const auto before = testing::peakResidentBytes();
    const auto start = Clock::now();
    if (c.bytes.empty()) {
      p().drop(n);
    } else {
      ASSERT_TRUE(p().sendRaw(c.bytes, n));
    }
    auto r = (*conn)->read(Context::background());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text().substr(0, c.error.size()), c.error) << r.error().text();
    // The context has no deadline, so a read that waited for the announced payload would show up
    // here.
    EXPECT_LT(Clock::now() - start, 3s);
    // The announced length is refused before any of it is taken.
    EXPECT_LT(testing::peakResidentBytes() - before, 16u << 20);
    (*conn)->close(1s);
  }
}

TEST_F(WSClientTest, TheReadDeadlineMovesAndEndsASilentConnection) {
  auto conn = connected();
  ASSERT_TRUE(conn);
  conn->setReadDeadline(Clock::now() + 300ms);
  // The launch policy forces a separate thread. The future is declared after conn and its
  // destructor waits, so the reader cannot outlive the connection.
  auto reader = std::async(std::launch::async, [&] { return conn->read(Context::background()); });
  // Moving it on keeps the read waiting past the first deadline.
  std::this_thread::sleep_for(200ms);
  conn->setReadDeadline(Clock::now() + 400ms);
  const auto moved = Clock::now();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  auto r = reader.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "read: i/o timeout");
  // The first deadline falls about 100 ms after the move and the new one about 400 ms after it.
  // Requiring 350 ms tells them apart and leaves slack, since the clock is read just after the
  // deadline is set.
  EXPECT_GE(Clock::now() - moved, 350ms);
}

TEST_F(WSClientTest, AStalledWriteFailsAtItsLimit) {
  auto conn = connected();
  ASSERT_TRUE(conn);
  p().setStallReads(true);
  // 32 MiB is meant to exceed what the socket buffers take in, so the write cannot finish once the
  // peer stops reading.
  const std::string big(32u << 20, 'w');
  const auto start = Clock::now();
  auto st = conn->writeText(big, 500ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "write: i/o timeout");
  EXPECT_LT(Clock::now() - start, 5s);
  p().setStallReads(false);
}

TEST_F(WSClientTest, TheContextEndsAReadAndADial) {
  auto conn = connected();
  ASSERT_TRUE(conn);
  CancelableContext c = withCancel(Context::background());
  auto reader = std::async(std::launch::async, [&] { return conn->read(c.ctx); });
  // Gives the reader time to be waiting inside read, so that the cancel interrupts a read in
  // progress.
  std::this_thread::sleep_for(50ms);
  c.cancel();
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(reader.get().has_value());
  conn->close(1s);
  EXPECT_TRUE(p().waitClosed(1, 5s));

  p().setMode(peer::Peer::Mode::kStall);
  CancelableContext d = withTimeout(Context::background(), 200ms);
  auto stalled = Conn::dial(d.ctx, url(), {});
  ASSERT_FALSE(stalled.has_value());
  // Here the caller's 200 ms limit ends the dial, and the error must be recognisable as the
  // context's deadline, unlike the handshake limit tested in DialFailures.
  EXPECT_TRUE(errorIs(stalled.error(), errDeadlineExceeded())) << stalled.error().text();
}

TEST_F(WSClientTest, DialFailures) {
  p().setMode(peer::Peer::Mode::kRefuse, 401, "{\"error\":\"nope\"}");
  auto refused = dial();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "websocket: bad handshake");
  // The message text is the same fixed phrase for a refusal; status and body travel in the typed
  // detail, which callers get through errorAs.
  const auto* detail = errorAs<HandshakeRefusal>(refused.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->status, 401);
  EXPECT_EQ(detail->body, "{\"error\":\"nope\"}");

  p().setMode(peer::Peer::Mode::kStall);
  const auto start = Clock::now();
  auto stalled = dial({.handshakeTimeout = 300ms});
  ASSERT_FALSE(stalled.has_value());
  EXPECT_EQ(stalled.error().text(), "websocket: handshake not done within 300ms");
  EXPECT_LT(Clock::now() - start, 3s);

  // The port is noted before the server stops, so the dial goes to an address where a listener has
  // just gone away.
  const int closedPort = server->port();
  server->stop();
  auto nobody = Conn::dial(Context::background(), fmt::format("ws://127.0.0.1:{}/", closedPort), {});
  ASSERT_FALSE(nobody.has_value());
  EXPECT_EQ(nobody.error().text(), fmt::format("dial tcp 127.0.0.1:{}: connection refused", closedPort));
  // A wrong scheme, a missing host and a port that is no number.
  for (const char* bad : {"http://127.0.0.1/", "ws://", "ws://h:x/"}) {
    EXPECT_FALSE(Conn::dial(Context::background(), bad, {}).has_value()) << bad;
  }
}

TEST_F(WSClientTest, SecureDialsTrustOnlyTheStoreAndCheckTheAddress) {
  testing::TestCA ca("IP:127.0.0.1");
  ASSERT_TRUE(ca.ready()) << ca.error();
  serve({.tls = ca.serverConfig()});
  {
    // OpenSSL takes its default CA file from SSL_CERT_FILE. The block limits the change to this
    // dial, so the next one starts from a restored environment.
    testing::ScopedEnv env;
    env.set("SSL_CERT_FILE", ca.caFile());
    auto conn = dial({}, "wss");
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    ASSERT_TRUE(p().sendText("over tls"));
    EXPECT_EQ((*conn)->read(Context::background()).value_or("?"), "over tls");
    (*conn)->close(1s);
  }
  {
    testing::ScopedEnv env;
    // The server still presents the good certificate; with no CA file to load, its issuer is
    // unknown and the same dial must fail.
    env.set("SSL_CERT_FILE", "/nonexistent/ca.pem");
    auto untrusted = dial({}, "wss");
    ASSERT_FALSE(untrusted.has_value());
    EXPECT_NE(untrusted.error().text().find("certificate verify failed"), std::string::npos)
        << untrusted.error().text();
  }
  // Trusted, but made out for another address.
  testing::TestCA other("IP:127.0.0.2");
  ASSERT_TRUE(other.ready()) << other.error();
  serve({.tls = other.serverConfig()});
  testing::ScopedEnv env;
  env.set("SSL_CERT_FILE", other.caFile());
  auto mismatched = dial({}, "wss");
  ASSERT_FALSE(mismatched.has_value());
  EXPECT_NE(mismatched.error().text().find("certificate verify failed"), std::string::npos)
      << mismatched.error().text();
}

}  // namespace
}  // namespace kelto::ws
