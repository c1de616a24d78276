// HTTP/2 on the server's TLS connections: requests as handlers know them, flow control both
// ways, many streams on one connection, resets, idle and stopping connections.
#include "base/http2_server.hpp"

#include <atomic>
#include <csignal>
#include <future>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "base/tls.hpp"
#include "support/eventually.hpp"
#include "support/h2_test_client.hpp"
#include "support/test_ca.hpp"

namespace kelto::http {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::H2ClientOptions;
using testing::H2TestClient;

// Runs the server over TLS on a loopback port and speaks HTTP/2 to it through two clients: the
// program's own curl transport for ordinary requests, and a test client that controls windows and
// resets. One certificate authority, made on first use, serves all tests of the process. A test
// calls serve() with its handler first, since client() and curlRequest() need the port it sets;
// TearDown() stops the server and waits for its task. Handlers run off the test's thread, so the
// two sides meet through promises, atomics and locks.
testing::TestCA& ca() {
  static testing::TestCA c;
  return c;
}

// An HTTPS server on a loopback port whose handler the test gives.
class Http2Test : public ::testing::Test {
 protected:
  // SIGPIPE is ignored because a write to a connection whose client has gone could otherwise end
  // the whole test process; with the signal ignored the write returns an error.
  void SetUp() override {
    ASSERT_TRUE(ca().ready()) << ca().error();
    ::signal(SIGPIPE, SIG_IGN);
  }
  // Both members are checked because a test may end before serve() has set them. Shutdown comes
  // first, as the task finishes only when the server's serve() returns.
  void TearDown() override {
    if (server) server->shutdown(2s);
    if (served.valid()) served.wait();
  }

  void serve(Handler handler, bool http2 = true, ServerOptions opt = {}) {
    auto cfg = loadTLSServerConfig(ca().certFile(), ca().keyFile(), {.offerHTTP2 = http2});
    ASSERT_TRUE(cfg) << cfg.error().text();
    // Port 0 lets the kernel choose a free port, so tests running side by side do not collide. The
    // number is read back before the listener moves into the task.
    auto l = listenTCP("127.0.0.1", 0);
    ASSERT_TRUE(l);
    port = (*l)->port();
    server = Server::create(std::move(handler), opt);
    // The listener is moved into the task and from there into the server, hence the mutable
    // lambda. The server goes in as a plain pointer, so it has to live until served is finished.
    served =
        std::async(std::launch::async, [srv = server.get(), l = tlsListener(*cfg, std::move(*l))]() mutable {
          return srv->serve(std::move(l));
        });
  }

  // Returns null after recording the failure, so callers assert on the pointer before using it.
  // Checking the protocol agreed in the handshake keeps a fall back to HTTP/1.1 from passing as an
  // HTTP/2 test.
  std::unique_ptr<H2TestClient> client(H2ClientOptions options = {}) {
    auto c = H2TestClient::connect(port, options);
    EXPECT_TRUE(c) << c.error().text();
    if (!c) return nullptr;
    EXPECT_EQ((*c)->alpn(), "h2");
    return std::move(*c);
  }

  ClientRequest curlRequest(const std::string& method, const std::string& path, std::string body = {}) {
    ClientRequest r;
    r.method = method;
    r.url = "https://127.0.0.1:" + std::to_string(port) + path;
    r.body = std::move(body);
    // The certificate comes from the test authority, which the client does not know unless it is
    // given this file.
    r.options.caFile = ca().caFile();
    r.options.noProxy = true;
    r.options.timeout = 30s;
    return r;
  }

  // Declared before served and so destroyed after it: the future of a std::async task waits for
  // that task in its destructor, and the task still uses the server.
  std::unique_ptr<Server> server;
  std::future<Status> served;
  int port = 0;
};

// Echoes what the handler sees of the request.
void echo(ResponseWriter& w, Request& r) {
  auto body = r.readBody(8 << 20);
  // A request without a length is reported as -1, which keeps it apart from a declared length of
  // 0.
  json j = {{"proto", r.proto},
            {"method", r.method},
            {"path", r.path},
            {"query", r.rawQuery},
            {"host", r.host},
            {"tls", r.tls},
            {"cookie", r.headers.get("Cookie")},
            {"x", r.headers.get("X-Test")},
            {"length", r.contentLength ? static_cast<int64_t>(*r.contentLength) : -1},
            {"body", body ? body->size() : 0}};
  w.header().set("Content-Type", "application/json");
  w.header().set("Connection", "close");  // hop-by-hop: never on an HTTP/2 answer
  (void)w.write(j.dump());
}

TEST_F(Http2Test, RequestsReachTheHandlerAsOverHTTP1) {
  serve(echo);
  for (bool viaCurl : {true, false}) {
    json seen;
    std::string connection, length;
    if (viaCurl) {
      auto req = curlRequest("POST", "/a%20b/c?x=1&y=%41", std::string(300 * 1024, 'b'));
      req.headers.add("Cookie", "a=1");
      req.headers.add("X-Test", "yes");
      auto r = fetch(Context::background(), std::move(req), 1 << 20);
      ASSERT_TRUE(r) << r.error().text();
      ASSERT_EQ(r->status, 200);
      seen = json::parse(r->body);
      connection = r->headers.get("Connection");
      length = r->headers.get("Content-Length");
    } else {
      auto c = client();
      ASSERT_TRUE(c);
      // Split cookie fields, as browsers send them, come back as one header.
      const int32_t id = c->request("POST", "/a%20b/c?x=1&y=%41",
                                    {{"cookie", "a=1"},
                                     {"cookie", "b=2"},
                                     {"x-test", "yes"},
                                     {"content-length", std::to_string(300 * 1024)}},
                                    std::string(300 * 1024, 'b'));
      ASSERT_TRUE(c->runUntil([&] { return c->response(id).closed; }));
      const auto& r = c->response(id);
      ASSERT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.errorCode, 0u);
      seen = json::parse(r.body);
      connection = r.header("connection");
      length = r.header("content-length");
      EXPECT_EQ(seen["cookie"], "a=1; b=2");
      EXPECT_EQ(seen["length"], 300 * 1024);
    }
    EXPECT_EQ(seen["proto"], "HTTP/2.0");
    EXPECT_EQ(seen["method"], "POST");
    // The path arrives decoded, with %20 as a space, while the query stays as it was sent and %41
    // is not turned into A.
    EXPECT_EQ(seen["path"], "/a b/c");
    EXPECT_EQ(seen["query"], "x=1&y=%41");
    // The test client sends the bare address as its host; curl adds the port, since it is not the
    // default one for https.
    EXPECT_EQ(seen["host"], "127.0.0.1" + std::string(viaCurl ? ":" + std::to_string(port) : ""));
    EXPECT_EQ(seen["tls"], true);
    EXPECT_EQ(seen["x"], "yes");
    EXPECT_EQ(seen["body"], 300 * 1024);  // more than a stream's window: read as it comes
    EXPECT_EQ(connection, "");
    // The handler sets no length, so the server has to work it out. Dumping the parsed answer
    // gives the same text again because the JSON library keeps object keys sorted.
    EXPECT_EQ(length, std::to_string(seen.dump().size()));
  }

  // A server that does not offer h2 answers the same client over HTTP/1.1.
  server->shutdown(1s);
  // The old task must be finished before serve() replaces the server it points to.
  served.wait();
  serve(echo, false);
  auto r = fetch(Context::background(), curlRequest("GET", "/"), 1 << 20);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(json::parse(r->body)["proto"], "HTTP/1.1");
}

TEST_F(Http2Test, HeadAndBodylessAnswers) {
  serve([](ResponseWriter& w, Request& r) {
    if (r.path == "/none") {
      w.writeHeader(204);
      return;
    }
    (void)w.write("<html> hello");
  });
  auto c = client();
  ASSERT_TRUE(c);
  const int32_t head = c->request("HEAD", "/");
  const int32_t none = c->request("GET", "/none");
  const int32_t get = c->request("GET", "/");
  ASSERT_TRUE(c->runUntil(
      [&] { return c->response(head).closed && c->response(none).closed && c->response(get).closed; }));
  EXPECT_EQ(c->response(head).body, "");
  // HEAD gets the headers of the matching GET without the body: "<html> hello" is 12 bytes. The
  // handler names no content type, so the one below is found from the leading tag.
  EXPECT_EQ(c->response(head).header("content-length"), "12");
  EXPECT_EQ(c->response(head).header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(c->response(none).status, 204);
  // A 204 answer has no body and must not carry a length, not even 0.
  EXPECT_EQ(c->response(none).header("content-length"), "");
  EXPECT_EQ(c->response(get).body, "<html> hello");
  EXPECT_FALSE(c->response(get).header("date").empty());
}

TEST_F(Http2Test, AnAnswerWaitsForTheClientsWindowAndEndsWithItsReset) {
  std::atomic<size_t> accepted{0};
  std::promise<Status> ended;
  serve([&](ResponseWriter& w, Request& r) {
    w.header().set("Content-Type", "text/event-stream");
    // The prefix takes 6 bytes and the two newlines 2, so an event is exactly 16 KiB.
    const std::string event = "data: " + std::string(16 * 1024 - 8, 'e') + "\n\n";
    Status st;
    for (int i = 0; i < 256 && st; ++i) {  // 4 MiB unless the client stops it
      st = w.write(event);
      if (st) st = w.flush();
      if (st) accepted += event.size();
    }
    ended.set_value(r.ctx().done() || !st ? fail("stopped") : Status{});
  });
  // The client grants 65,535 bytes and adds nothing by itself, so the body stops after three whole
  // events and 16,383 bytes of the fourth.
  auto c = client({.window = 65535, .autoWindowUpdate = false});
  ASSERT_TRUE(c);
  const int32_t id = c->request("GET", "/events");
  ASSERT_TRUE(c->runUntil([&] { return c->response(id).body.size() == 65535; }));
  // The handler is held once its queue is full: far from the 4 MiB it would write.
  ASSERT_TRUE(testing::eventually([&] {
    // Two equal counts 200 ms apart are taken as the sign that the handler is blocked in a write
    // or flush.
    const size_t before = accepted;
    std::this_thread::sleep_for(200ms);
    return accepted == before;
  }));
  // accepted counts what the server took, whether sent or still queued. The bound is 163,839
  // bytes, so nine events of 16 KiB fit and a tenth, at 163,840, would break it.
  EXPECT_LE(accepted.load(), 65535u + 64 * 1024 + 32 * 1024);
  EXPECT_EQ(c->response(id).body.size(), 65535u);

  // The condition that follows stays false, so the client just keeps the connection going for 200
  // ms, time for the reset to go out.
  c->reset(id);
  (void)c->runUntil([] { return false; }, 200ms);
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_FALSE(f.get());  // its write failed or its context ended
}

TEST_F(Http2Test, ARequestBodyWaitsForItsHandlerWithinTheStreamWindow) {
  std::promise<void> release;
  // The handler captures this by copy, which a shared future allows and a plain one does not.
  auto go = release.get_future().share();
  serve([go](ResponseWriter& w, Request& r) {
    go.wait();
    auto body = r.readBody(4 << 20);
    (void)w.write(body ? std::to_string(body->size()) : body.error().text());
  });
  auto c = client();
  ASSERT_TRUE(c);
  const size_t size = 1 << 20;
  const int32_t id = c->request("POST", "/upload", {}, std::string(size, 'u'));
  // The handler does not read: the client may send one stream window's worth, no more.
  (void)c->runUntil([] { return false; }, 1s);
  // Of the 1 MiB body at least 768 KiB must still be waiting at the client, so the server may have
  // granted the stream no more than 256 KiB.
  EXPECT_GE(c->unsentBody(id), size - 256 * 1024);
  EXPECT_FALSE(c->response(id).closed);
  release.set_value();
  ASSERT_TRUE(c->runUntil([&] { return c->response(id).closed; }));
  // Reading must open the window again; without that the rest of the body would never arrive and
  // the stream would stay open.
  EXPECT_EQ(c->response(id).body, std::to_string(size));
  EXPECT_EQ(c->unsentBody(id), 0u);
}

TEST_F(Http2Test, AHundredStreamsRunAtOnceOnOneConnection) {
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  serve([&](ResponseWriter& w, Request& r) {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    // Each answers only once all are in: they must run side by side.
    const bool all = cv.wait_for(lk, 30s, [&] { return arrived >= 100; });
    // Released before the write, so that a slow answer does not hold up the other handlers.
    lk.unlock();
    (void)w.write(all ? r.path : "alone");
  });
  auto c = client();
  ASSERT_TRUE(c);
  std::vector<int32_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(c->request("GET", "/s" + std::to_string(i)));
  ASSERT_TRUE(c->runUntil(
      [&] { return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return c->response(id).closed; }); },
      60s));
  // Each stream expects its own path back, which also catches answers swapped between streams.
  for (int i = 0; i < 100; ++i) EXPECT_EQ(c->response(ids[i]).body, "/s" + std::to_string(i));
}

TEST_F(Http2Test, AFlushedEventReachesTheClientBeforeTheHandlerEnds) {
  std::promise<void> release;
  auto go = release.get_future().share();
  serve([go](ResponseWriter& w, Request&) {
    w.header().set("Content-Type", "text/event-stream");
    (void)w.write("data: first\n\n");
    (void)w.flush();
    go.wait();
    (void)w.write("data: second\n\n");
  });
  auto t = newCurlTransport();
  auto r = t->roundTrip(Context::background(), curlRequest("GET", "/events"));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->headers.get("Content-Type"), "text/event-stream");
  // The handler is still blocked in go.wait(), so this line can only have come from the flush.
  auto line = r->body->readLine(1 << 10);
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "data: first");
  release.set_value();
  auto rest = r->body->readAll(1 << 10);
  ASSERT_TRUE(rest);
  // readLine took the first newline only; the one that closes the first event is still ahead of
  // the second.
  EXPECT_EQ(*rest, "\ndata: second\n\n");
}

TEST_F(Http2Test, IdleAndStoppingConnectionsGoAway) {
  ServerOptions opt;
  opt.idleTimeout = 300ms;
  std::promise<bool> stopped;
  std::atomic<bool> waiting{false};
  serve(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/wait") {
          waiting = true;
          // The stored value tells whether the context ended within the 30 s, so a stop that never
          // reached the handler shows up as false.
          stopped.set_value(r.ctx().waitDone(30s));
          return;
        }
        (void)w.write("ok");
      },
      true, opt);
  auto idle = client();
  ASSERT_TRUE(idle);
  const int32_t one = idle->request("GET", "/");
  ASSERT_TRUE(idle->runUntil([&] { return idle->response(one).closed; }));
  // No further request follows, so the 300 ms idle limit alone has to make the server close; the
  // 20 s are only an upper bound.
  EXPECT_TRUE(idle->runUntil([&] { return idle->goneAway(); }, 20s));

  // A stopping server sends GOAWAY, and the stream under way sees its context end.
  auto busy = client();
  ASSERT_TRUE(busy);
  (void)busy->request("GET", "/wait");
  // Stopping before the request has reached its handler would leave no stream under way to
  // observe.
  ASSERT_TRUE(busy->runUntil([&] { return waiting.load(); }));
  // The shutdown may take up to 5 s, so it runs on its own thread while the client goes on reading
  // and can see the GOAWAY.
  std::thread stop([&] { server->shutdown(5s); });
  EXPECT_TRUE(busy->runUntil([&] { return busy->goneAway(); }, 20s));
  stop.join();
  auto f = stopped.get_future();
  ASSERT_EQ(f.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

}  // namespace
}  // namespace kelto::http
