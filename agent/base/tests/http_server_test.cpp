// HTTP server over loopback sockets, and the path multiplexer's routing rules.
#include "base/http_server.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "support/eventually.hpp"
#include "support/proc_entries.hpp"
#include "support/scoped_file_limit.hpp"

namespace kelto::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct RawResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// A client on a plain socket, so the tests see exactly the bytes the server sends.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~RawClient() { close(); }

  bool connected() const { return connected_; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  // False when the connection failed before all of s was sent.
  bool send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // One response; nullopt when none arrives in time. Framing follows the response's own fields.
  std::optional<RawResponse> read(bool headRequest = false, std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(deadline)) return std::nullopt;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    RawResponse r;
    if (head.size() < 12) return std::nullopt;
    r.status = std::stoi(head.substr(9, 3));
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos) {
      size_t next = head.find("\r\n", pos + 2);
      std::string line = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        size_t v = line.find_first_not_of(' ', colon + 1);
        r.headers.add(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
      }
      pos = next;
    }
    if (headRequest || r.status / 100 == 1 || r.status == 204 || r.status == 304) return r;
    if (r.headers.get("Transfer-Encoding") == "chunked") {
      for (;;) {
        size_t eol;
        while ((eol = buf_.find("\r\n")) == std::string::npos) {
          if (!fill(deadline)) return std::nullopt;
        }
        size_t size = std::stoul(buf_.substr(0, eol), nullptr, 16);
        buf_.erase(0, eol + 2);
        while (buf_.size() < size + 2) {
          if (!fill(deadline)) return std::nullopt;
        }
        r.body += buf_.substr(0, size);
        buf_.erase(0, size + 2);
        if (size == 0) return r;
      }
    }
    if (r.headers.has("Content-Length")) {
      size_t n = std::stoul(r.headers.get("Content-Length"));
      while (buf_.size() < n) {
        if (!fill(deadline)) return std::nullopt;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      return r;
    }
    while (fill(deadline)) {
    }
    if (!eof_) return std::nullopt;
    r.body = std::move(buf_);
    buf_.clear();
    return r;
  }

  // Raw bytes until `n` have arrived.
  std::string readBytes(size_t n, std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (buf_.size() < n && fill(deadline)) {
    }
    std::string out = buf_.substr(0, n);
    buf_.erase(0, out.size());
    return out;
  }

  // True when the server ends the connection within the time-out.
  bool waitClosed(std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (fill(deadline)) {
    }
    return eof_;
  }

 private:
  bool fill(Clock::time_point deadline) {
    if (eof_ || fd_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char tmp[16384];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  bool eof_ = false;
  std::string buf_;
};

// A server on a free loopback port, served from its own thread.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions opt = {}) {
    server_ = Server::create(std::move(h), opt);
    auto l = listenTCP("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    port_ = (*l)->port();
    thread_ = std::thread([this, l = std::move(*l)]() mutable { result_ = server_->serve(std::move(l)); });
  }
  ~TestServer() { stop(2s); }

  void stop(std::chrono::milliseconds grace) {
    if (!thread_.joinable()) return;
    server_->shutdown(grace);
    thread_.join();
  }
  int port() const { return port_; }
  const Status& result() const { return result_; }

 private:
  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread thread_;
  Status result_;
};

using testing::threadCount;

std::string get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: test\r\n{}\r\n", path, extra);
}

// A writer that keeps what the handler wrote, for routing tests without sockets.
class Recorder final : public ResponseWriter {
 public:
  Headers& header() override { return header_; }
  void writeHeader(int s) override {
    if (status_ == 0) status_ = s;
  }
  Status write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body += data;
    return {};
  }
  Status flush() override { return {}; }
  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_; }
  Result<Hijacked> hijack() override { return fail("not supported"); }

  std::string body;

 private:
  Headers header_;
  int status_ = 0;
};

Handler says(std::string name) {
  return [name](ResponseWriter& w, Request&) { (void)w.write(name); };
}

Request makeRequest(std::string method, std::string path, std::string rawQuery = "") {
  Request r;
  r.method = std::move(method);
  r.path = path;
  r.rawQuery = rawQuery;
  r.target = rawQuery.empty() ? path : path + "?" + rawQuery;
  r.proto = "HTTP/1.1";
  return r;
}

TEST(HTTPServeMuxTest, RoutesLikeGo) {
  ServeMux withRoot;
  withRoot.handle("/", says("root"));
  withRoot.handle("/api/", says("api-tree"));
  withRoot.handle("/api/users", says("users"));
  withRoot.handle("/api/users/", says("users-tree"));
  withRoot.handle("/static/", says("static"));
  withRoot.handle("/exact", says("exact"));
  ServeMux noRoot;
  noRoot.handle("/exact", says("exact"));
  noRoot.handle("/tree/", says("tree"));

  struct Case {
    const ServeMux* mux;
    std::string method, path, query;
    int status;
    std::string bodyOrLocation;  // Location for redirects
  };
  const Case cases[] = {
      {&withRoot, "GET", "/exact", "", 200, "exact"},
      {&withRoot, "GET", "/exact/", "", 200, "root"},  // no "/exact/" subtree: "/" catches it
      {&withRoot, "GET", "/api/users", "", 200, "users"},
      {&withRoot, "GET", "/api/users/7", "", 200, "users-tree"},
      {&withRoot, "GET", "/api/other", "", 200, "api-tree"},
      {&withRoot, "GET", "/static/css/a.css", "", 200, "static"},
      {&withRoot, "GET", "/nothing/here", "", 200, "root"},
      {&withRoot, "GET", "/api", "", 301, "/api/"},
      {&withRoot, "GET", "/static", "q=1", 301, "/static/?q=1"},
      {&withRoot, "GET", "/a/../exact", "x=1&y", 301, "/exact?x=1&y"},
      {&withRoot, "GET", "//exact", "", 301, "/exact"},
      {&withRoot, "GET", "/api/./users", "", 301, "/api/users"},
      {&withRoot, "GET", "/x y/./", "", 301, "/x%20y/"},
      {&withRoot, "POST", "/api/users/../../static", "", 301, "/static/"},
      {&noRoot, "GET", "/nothing", "", 404, "404 page not found\n"},
      {&noRoot, "GET", "/exact/more", "", 404, "404 page not found\n"},
      {&noRoot, "GET", "/tree", "", 301, "/tree/"},
      {&noRoot, "GET", "/tree/deep/leaf", "", 200, "tree"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + "?" + c.query);
    Recorder w;
    Request r = makeRequest(c.method, c.path, c.query);
    c.mux->serve(w, r);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 301) {
      EXPECT_EQ(w.header().get("Location"), c.bodyOrLocation);
      EXPECT_EQ(w.body.empty(), c.method != "GET");
    } else {
      EXPECT_EQ(w.body, c.bodyOrLocation);
    }
    if (c.status == 404) {
      EXPECT_EQ(w.header().get("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST(HTTPServeMuxTest, MatchJudgesTheCleanedPath) {
  ServeMux mux;
  mux.handle("/public/", says("public"));
  mux.handle("/private", says("private"));
  mux.handle("/tree/", says("tree"));
  struct Case {
    std::string path;
    std::string pattern;  // "" when nothing matches
  };
  const Case cases[] = {
      {"/public/x", "/public/"},
      {"/public/../private", "/private"},      // reaches /private after the redirect, not /public/
      {"/public/%2e%2e/private", "/public/"},  // escapes are decoded before routing, not here
      {"/tree", "/tree/"},
      {"//private", "/private"},
      {"/other", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    std::string pattern;
    const Handler* h = mux.match(c.path, &pattern);
    EXPECT_EQ(h != nullptr, !c.pattern.empty());
    if (h) {
      EXPECT_EQ(pattern, c.pattern);
    }
  }

  // The handler from asHandler keeps working after the mux is gone.
  Handler h;
  {
    ServeMux temp;
    temp.handle("/a", says("a"));
    h = temp.asHandler();
  }
  Recorder w;
  Request r = makeRequest("GET", "/a");
  h(w, r);
  EXPECT_EQ(w.body, "a");
}

TEST(HTTPRequestTest, QueryAndCookies) {
  Request r = makeRequest("GET", "/", "a=1&b=x%20y&a=2");
  r.headers.add("Cookie", "sid=abc; theme=\"dark\"; bad name=1; flag");
  r.headers.add("cookie", "later=z");
  EXPECT_EQ(r.query("a"), "1");
  EXPECT_EQ(r.query("b"), "x y");
  EXPECT_EQ(r.query("missing"), "");
  std::vector<std::pair<std::string, std::string>> want = {
      {"sid", "abc"}, {"theme", "dark"}, {"flag", ""}, {"later", "z"}};
  EXPECT_EQ(r.cookies(), want);
  EXPECT_EQ(r.cookie("theme"), "dark");
  EXPECT_FALSE(r.cookie("bad name").has_value());

  r.setBody(stringBody("0123456789"));
  auto tooBig = r.readBody(9);
  ASSERT_FALSE(tooBig.has_value());
  EXPECT_TRUE(errorIs(tooBig.error(), errBodyTooLarge()));
  r.setBody(stringBody("0123456789"));
  EXPECT_EQ(r.readBody(10).value_or("?"), "0123456789");
}

// Handlers for the framing tests, chosen by path.
void framingHandler(ResponseWriter& w, Request& r) {
  if (r.path == "/small") {
    (void)w.write("hello");
  } else if (r.path == "/flush") {
    (void)w.write("part1");
    (void)w.flush();
    (void)w.write("part2");
  } else if (r.path == "/big") {
    (void)w.write(std::string(5000, 'b'));
  } else if (r.path == "/json") {
    w.header().set("Content-Type", "application/json");
    (void)w.write("{\"ok\":true}");
  } else if (r.path == "/nocontent") {
    w.writeHeader(204);
    EXPECT_FALSE(w.write("x").has_value());
  } else if (r.path == "/declared") {
    w.header().set("Content-Length", "6");
    (void)w.write("abc");
    (void)w.flush();
    (void)w.write("def");
    EXPECT_FALSE(w.write("g").has_value());
  }
  // Anything else writes nothing.
}

TEST(HTTPServerTest, FramingOnOneKeepAliveConnection) {
  TestServer srv(framingHandler);
  RawClient c(srv.port());
  ASSERT_TRUE(c.connected());

  struct Case {
    std::string path;
    bool head;
    int status;
    std::string body;
    std::string contentLength;  // "" when absent
    bool chunked;
    std::string contentType;
  };
  const Case cases[] = {
      {"/small", false, 200, "hello", "5", false, "text/plain; charset=utf-8"},
      {"/flush", false, 200, "part1part2", "", true, "text/plain; charset=utf-8"},
      {"/big", false, 200, std::string(5000, 'b'), "", true, "text/plain; charset=utf-8"},
      {"/json", false, 200, "{\"ok\":true}", "11", false, "application/json"},
      {"/empty", false, 200, "", "0", false, ""},
      {"/small", true, 200, "", "5", false, "text/plain; charset=utf-8"},
      {"/nocontent", false, 204, "", "", false, ""},
      {"/declared", false, 200, "abcdef", "6", false, "text/plain; charset=utf-8"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path + (k.head ? " HEAD" : ""));
    c.send(fmt::format("{} {} HTTP/1.1\r\nHost: test\r\n\r\n", k.head ? "HEAD" : "GET", k.path));
    auto r = c.read(k.head);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
    EXPECT_EQ(r->headers.get("Content-Length"), k.contentLength);
    EXPECT_EQ(r->headers.get("Transfer-Encoding") == "chunked", k.chunked);
    EXPECT_EQ(r->headers.get("Content-Type"), k.contentType);
    EXPECT_TRUE(r->headers.has("Date"));
    EXPECT_FALSE(r->headers.has("Connection"));
  }

  // Pipelined requests in one write are answered in order; a stray blank line between is skipped.
  c.send(get("/small") + "\r\n" + get("/json"));
  auto a = c.read();
  auto b = c.read();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, "hello");
  EXPECT_EQ(b->body, "{\"ok\":true}");

  // "Connection: close" is honoured and echoed.
  c.send(get("/small", "Connection: close\r\n"));
  auto last = c.read();
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->headers.get("Connection"), "close");
  EXPECT_TRUE(c.waitClosed());
}

TEST(HTTPServerTest, Http10) {
  TestServer srv(framingHandler);
  {
    // A flushed response to HTTP/1.0 has no chunking: the body ends with the connection.
    RawClient c(srv.port());
    c.send("GET /flush HTTP/1.0\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "part1part2");
    EXPECT_FALSE(r->headers.has("Transfer-Encoding"));
    EXPECT_FALSE(r->headers.has("Content-Length"));
  }
  {
    RawClient c(srv.port());
    c.send("GET /small HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->headers.get("Connection"), "keep-alive");
    c.send("GET /small HTTP/1.0\r\n\r\n");
    r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "hello");
    EXPECT_TRUE(c.waitClosed());
  }
}

// Echoes what the server parsed, reading the body with a limit of 8 bytes.
void echoHandler(ResponseWriter& w, Request& r) {
  auto body = r.readBody(8);
  if (!body) {
    w.writeHeader(413);
    (void)w.write(body.error().text());
    return;
  }
  (void)w.write(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}", r.method, r.target, r.path, r.rawQuery, r.proto,
                            r.host, r.contentLength ? std::to_string(*r.contentLength) : "-", *body));
}

TEST(HTTPServerTest, RequestFieldsAndBodies) {
  TestServer srv(echoHandler);
  RawClient c(srv.port());

  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"length body", "POST /a%20b/c?x=1 HTTP/1.1\r\nHost: h:1\r\nContent-Length: 5\r\n\r\nhello", 200,
       "POST|/a%20b/c?x=1|/a b/c|x=1|HTTP/1.1|h:1|5|hello"},
      {"chunked body",
       "PUT /up HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: "
       "chunked\r\n\r\n3\r\nabc\r\n2;ext=1\r\nde\r\n0\r\nX-T: 1\r\n\r\n",
       200, "PUT|/up|/up||HTTP/1.1|h|-|abcde"},
      {"absolute form", "GET http://other:8/p?q HTTP/1.1\r\nHost: h\r\n\r\n", 200,
       "GET|http://other:8/p?q|/p|q|HTTP/1.1|other:8|-|"},
      {"length over limit", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 9\r\n\r\n123456789", 413,
       "http: request body too large"},
      {"chunked over limit",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n12345\r\n4\r\n6789\r\n0\r\n\r\n",
       413, "http: request body too large"},
      {"after errors the connection still works", get("/fine"), 200, "GET|/fine|/fine||HTTP/1.1|test|-|"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    c.send(k.request);
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->body, k.body);
  }
}

// A body refused by its length before any of it is read: the server answers, then reads the
// body off while the client still sends it, so the client gets the answer and a clean end
// instead of a reset in the middle of its send.
TEST(HTTPServerTest, ABodyRefusedByItsLengthIsReadOffAndAnswered) {
  TestServer srv(echoHandler);
  RawClient c(srv.port());
  const std::size_t size = 32u << 20;  // more than both sockets' buffers hold
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n"));
  EXPECT_TRUE(c.send(std::string(size, 'x'))) << "the connection was reset during the send";
  auto r = c.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 413);
  EXPECT_EQ(r->body, "http: request body too large");
  EXPECT_TRUE(c.waitClosed());
}

TEST(HTTPServerTest, ExpectContinueAnsweredBeforeTheBodyIsRead) {
  TestServer srv(echoHandler);
  RawClient c(srv.port());
  c.send("POST /e HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\n");
  auto interim = c.read();
  ASSERT_TRUE(interim.has_value());
  EXPECT_EQ(interim->status, 100);
  c.send("abc");
  auto r = c.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "POST|/e|/e||HTTP/1.1|h|3|abc");
}

TEST(HTTPServerTest, UnreadBodyIsDrainedOrTheConnectionCloses) {
  ServerOptions opt;
  opt.maxDrainBytes = 1000;
  opt.maxBufferedBody = 100;  // the rest is what gets drained
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.write("ignored"); }, opt);
  RawClient c(srv.port());
  c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 800\r\n\r\n" + std::string(800, 'x'));
  auto r = c.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->headers.has("Connection"));
  c.send(get("/next"));
  ASSERT_TRUE(c.read().has_value());

  // More than the drain limit: answered, then closed.
  c.send("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'));
  r = c.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "ignored");
  EXPECT_EQ(r->headers.get("Connection"), "close");
  EXPECT_TRUE(c.waitClosed());
}

TEST(HTTPServerTest, BadRequestsAreAnsweredAndClosed) {
  ServerOptions opt;
  opt.maxHeaderBytes = 4096;
  TestServer srv([](ResponseWriter& w, Request&) { (void)w.write("served"); }, opt);
  struct Case {
    std::string name, request;
    int status;
  };
  const Case cases[] = {
      {"garbage", "NOT HTTP\r\n\r\n", 400},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"missing host", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400},
      {"bad version", "GET / HTTP/2.0\r\nHost: h\r\n\r\n", 400},
      {"length and chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", 400},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", 501},
      {"header too large", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(5000, 'a') + "\r\n\r\n", 431},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c(srv.port());
    c.send(k.request);
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, k.status);
    EXPECT_EQ(r->headers.get("Connection"), "close");
    EXPECT_TRUE(c.waitClosed());
  }
}

TEST(HTTPServerTest, OnlyPlainChunkedTransferCodingIsAccepted) {
  TestServer srv(echoHandler);
  const std::string body = "3\r\nabc\r\n0\r\n\r\n";
  struct Case {
    std::string name, request;
    int status;
    bool closes;
  };
  const Case cases[] = {
      {"chunked", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + body, 200, false},
      {"any case", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: ChUnKeD\r\n\r\n" + body, 200, false},
      {"gzip then chunked", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + body,
       501, true},
      {"identity", "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: identity\r\n\r\n", 501, true},
      {"chunked twice in a list",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + body, 501, true},
      {"two fields",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n" + body,
       501, true},
      // HTTP/1.0 knows no transfer codings: answered, but its framing is not trusted for another request.
      {"HTTP/1.0 chunked",
       "POST /c HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + body, 200, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    RawClient c(srv.port());
    c.send(k.request);
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, k.status);
    if (k.status == 200) {
      EXPECT_TRUE(r->body.ends_with("|-|abc")) << r->body;
    } else {
      EXPECT_EQ(r->body, "501 Not Implemented: unsupported transfer encoding");
    }
    if (k.closes) {
      EXPECT_NE(r->headers.get("Connection"), "keep-alive");
      EXPECT_TRUE(c.waitClosed());
    } else {
      c.send(get("/next"));
      ASSERT_TRUE(c.read().has_value());
    }
  }
}

// Reads the body and answers with what came of it.
void bodyOutcomeHandler(ResponseWriter& w, Request& r) {
  if (r.path == "/ignore") return (void)w.write("not read");
  auto body = r.readBody(1 << 20);
  if (body) return (void)w.write("read " + std::to_string(body->size()));
  w.writeHeader(400);
  (void)w.write(errorIs(body.error(), errIOTimeout()) ? "timeout" : body.error().text());
}

TEST(HTTPServerTest, StalledBodiesTimeOutAndCloseTheConnection) {
  struct Case {
    std::string name, request, body;
  };
  const Case cases[] = {
      {"length never reached", "POST /r HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nabc", "timeout"},
      {"chunk never fulfilled", "POST /r HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nabc",
       "timeout"},
      {"chunk size line never ends",
       "POST /r HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1", "timeout"},
      // Left unread by the handler: the drain gives up, then the answer goes out.
      {"drain of an unread body", "POST /ignore HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nabc",
       "not read"},
  };
  // Read ahead of its handler, a stalled body ends the connection without an answer, as a stalled
  // head does; read by the handler, the read fails and the handler answers.
  for (size_t readAhead : {ServerOptions{}.maxBufferedBody, size_t{0}}) {
    ServerOptions opt;
    opt.bodyReadTimeout = 200ms;
    opt.maxBufferedBody = readAhead;
    TestServer srv(bodyOutcomeHandler, opt);
    for (const Case& k : cases) {
      SCOPED_TRACE(fmt::format("{}, read ahead {}", k.name, readAhead));
      RawClient c(srv.port());
      c.send(k.request);
      auto r = c.read();
      if (readAhead > 0) {
        EXPECT_FALSE(r.has_value()) << r->body;
      } else {
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->body, k.body);
        EXPECT_EQ(r->headers.get("Connection"), "close");
      }
      EXPECT_TRUE(c.waitClosed());
    }
  }
}

TEST(HTTPServerTest, BodiesPastTheReadAheadAndMalformedOnesReachTheirHandler) {
  struct Case {
    std::string name;
    size_t limit, total;  // maxBufferedBody, maxBufferedBodies
    std::string first, rest, answer;
  };
  const std::string length = "POST /r HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\n";
  const std::string chunked = "POST /r HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n";
  const Case cases[] = {
      {"longer than the limit", 4, 1 << 20, length + "abcdef", "ghij", "read 10"},
      {"chunked, longer than the limit", 4, 1 << 20, chunked + "6\r\nabcdef\r\n", "4\r\nghij\r\n0\r\n\r\n",
       "read 10"},
      {"past the total", 1 << 20, 4, length + "abcdef", "ghij", "read 10"},
      {"malformed chunk size", 1 << 20, 1 << 20, chunked + "zz\r\n", "",
       "http: malformed request body: bad chunk"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ServerOptions opt;
    opt.maxBufferedBody = k.limit;
    opt.maxBufferedBodies = k.total;
    std::atomic<int> entered{0};
    TestServer srv(
        [&](ResponseWriter& w, Request& r) {
          ++entered;
          bodyOutcomeHandler(w, r);
        },
        opt);
    RawClient c(srv.port());
    c.send(k.first);
    // The handler runs before the rest of the body is sent.
    ASSERT_TRUE(testing::eventually([&] { return entered.load() == 1; }, 10s));
    c.send(k.rest);
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, k.answer);
  }
}

TEST(HTTPServerTest, SlowButSteadyBodyIsNotCut) {
  ServerOptions opt;
  opt.bodyReadTimeout = 800ms;
  TestServer srv(bodyOutcomeHandler, opt);
  RawClient c(srv.port());
  c.send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 2400\r\n\r\n");
  // Each gap stays well inside the deadline (also on a loaded machine) while the whole body
  // outlasts it.
  auto start = Clock::now();
  for (int i = 0; i < 24; ++i) {
    std::this_thread::sleep_for(50ms);  // pacing the sender, not waiting for anything
    c.send(std::string(100, 'u'));
  }
  EXPECT_GT(Clock::now() - start, opt.bodyReadTimeout);
  auto r = c.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "read 2400");
}

TEST(HTTPConnTest, WriteTimeoutCountsOnlyTimeWithoutProgress) {
  auto l = listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l.has_value()) << l.error().text();
  // Small buffers on both ends, so the writer waits on the reader from the first kilobytes.
  int small = 16 << 10;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>((*l)->port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  auto conn = (*l)->accept();
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  ASSERT_EQ(::setsockopt((*conn)->fd(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  constexpr auto kTimeout = 300ms;
  (*conn)->setWriteTimeout(kTimeout);

  // A reader that keeps taking small pieces: the write takes far longer than the time-out.
  constexpr size_t kTotal = 1 << 20;
  std::atomic<size_t> got{0};
  std::thread reader([&] {
    char buf[8192];
    while (got < kTotal) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return;
      got += static_cast<size_t>(n);
      std::this_thread::sleep_for(5ms);  // a steady, slow reader
    }
  });
  auto start = Clock::now();
  Status steady = (*conn)->writeAll(std::string(kTotal, 'w'));
  auto took = Clock::now() - start;
  if (!steady) (*conn)->close();  // the reader then sees the end instead of waiting for more
  reader.join();
  EXPECT_TRUE(steady.has_value()) << steady.error().text();
  EXPECT_GT(took, kTimeout);
  EXPECT_EQ(got, kTotal);

  // Nobody reads any more: the write gives up once the buffers are full.
  Status stalled = (*conn)->writeAll(std::string(kTotal, 'w'));
  ASSERT_FALSE(stalled.has_value());
  EXPECT_TRUE(errorIs(stalled.error(), errIOTimeout())) << stalled.error().text();
  (*conn)->close();
  ::close(fd);
}

TEST(HTTPServerTest, ClientThatNeverReadsEndsTheWrite) {
  ServerOptions opt;
  opt.writeTimeout = 200ms;
  std::promise<std::pair<Error, bool>> seen;  // the failed write's error, whether the context had ended
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        const std::string piece(64 << 10, 's');
        for (int i = 0; i < 16 << 10; ++i) {  // 1 GiB at most, far beyond any socket buffer
          if (auto s = w.write(piece); !s) {
            seen.set_value({s.error(), r.ctx().done()});
            return;
          }
        }
        seen.set_value({Error("every write went through"), false});
      },
      opt);
  RawClient c(srv.port());
  c.send(get("/stream"));
  auto f = seen.get_future();
  if (f.wait_for(10s) != std::future_status::ready) {
    c.close();  // unblocks the handler so the test can end
    FAIL() << "the handler's write never gave up";
  }
  auto [err, ctxDone] = f.get();
  EXPECT_TRUE(errorIs(err, errIOTimeout())) << err.text();
  EXPECT_TRUE(ctxDone);
  EXPECT_TRUE(c.waitClosed(10s));
}

TEST(HTTPServerTest, StalledConnectionsAtTheCapGiveWayToNewOnes) {
  constexpr size_t kStalled = 4200;
  ServerOptions opt;  // the real cap of 4096
  opt.bodyReadTimeout = 300ms;
  opt.writeTimeout = 300ms;
  opt.maxBufferedBody = 0;  // bodies read by their handlers, as those longer than the read-ahead are
  testing::ScopedFileLimit files(kStalled + opt.maxConnections + 256);
  if (!files.ok()) GTEST_SKIP() << files.why();
  const size_t threadsBefore = threadCount();

  std::mutex mu;
  std::vector<std::string> capLines;
  struct Restore {
    ~Restore() { setLogSinkForTesting({}); }
  } restore;
  setLogSinkForTesting([&](std::string_view line) {
    if (line.find("connection limit reached") == std::string_view::npos) return;
    std::lock_guard lk(mu);
    capLines.emplace_back(line);
  });
  auto capLogged = [&] {
    std::lock_guard lk(mu);
    return capLines.size();
  };

  // The stalled handlers start reading only once every place under the cap is in a handler, so
  // the cap is surely reached before the first body deadline passes. Starting 4096 threads is
  // slow under the sanitizers on a busy machine: the waits for that are long.
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  std::atomic<size_t> entered{0};
  {
    TestServer srv(
        [started, &entered](ResponseWriter& w, Request& r) {
          if (r.path == "/health") return (void)w.write("ok");
          ++entered;
          (void)started.wait_for(180s);
          bodyOutcomeHandler(w, r);
        },
        opt);
    std::vector<std::unique_ptr<RawClient>> stalled;
    stalled.reserve(kStalled);
    for (size_t i = 0; i < kStalled; ++i) {
      auto c = std::make_unique<RawClient>(srv.port());
      ASSERT_TRUE(c->connected()) << "connection " << i << ": " << std::strerror(errno);
      c->send("POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n");
      stalled.push_back(std::move(c));
    }
    ASSERT_TRUE(testing::eventually([&] { return capLogged() > 0 && entered.load() >= opt.maxConnections; }, 150s, 20ms));

    RawClient health(srv.port());
    health.send(get("/health"));
    go.set_value();
    auto r = health.read(false, opt.bodyReadTimeout + 5s);
    ASSERT_TRUE(r.has_value()) << "/health got no answer";
    EXPECT_EQ(r->body, "ok");
    stalled.clear();
  }
  // The server let its thousands of connection threads go; under the sanitizers their teardown
  // holds up every allocation for seconds, so the next tests start once they are gone.
  EXPECT_TRUE(testing::eventually([&] { return threadCount() <= threadsBefore + 8; }, 180s, 50ms));
  std::lock_guard lk(mu);
  EXPECT_EQ(capLines.size(), 1u);
  if (!capLines.empty()) {
    // Waiting, or closing the connections still reading their heads when the cap was reached.
    EXPECT_NE(capLines[0].find("[http] connection limit reached (4096 open); "), std::string::npos)
        << capLines[0];
  }
}

// What a flooding client sends before it goes silent.
struct FloodKind {
  const char* name;
  std::string sent;
};

const FloodKind kFloodKinds[] = {
    {"silent", ""},
    {"unfinished head", "GET /x HTTP/1.1\r\nHost:"},
    {"stalled body", "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nabc"},
    // Not read by the handler: drained after it, parked while the client is silent.
    {"stalled unread body", "POST /ignore HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\nabc"},
};

// Long normal limits, so whatever closes a flooding connection within the test is the overload
// handling.
ServerOptions patientOptions(size_t cap) {
  ServerOptions opt;
  opt.maxConnections = cap;
  opt.readHeaderTimeout = 60s;
  opt.bodyReadTimeout = 60s;
  opt.idleTimeout = 60s;
  return opt;
}

TEST(HTTPServerTest, AtTheCapTheConnectionWaitingLongestGivesWay) {
  constexpr size_t kCap = 16;
  constexpr size_t kFlood = kCap + 4;
  ServerOptions opt = patientOptions(kCap);
  opt.overloadTimeout = 60s;  // only eviction can make room here
  for (const FloodKind& kind : kFloodKinds) {
    SCOPED_TRACE(kind.name);
    TestServer srv(
        [](ResponseWriter& w, Request& r) {
          if (r.path == "/health") return (void)w.write("ok");
          bodyOutcomeHandler(w, r);
        },
        opt);
    std::vector<std::unique_ptr<RawClient>> flood;
    for (size_t i = 0; i < kFlood; ++i) {
      flood.push_back(std::make_unique<RawClient>(srv.port()));
      ASSERT_TRUE(flood.back()->connected());
      flood.back()->send(kind.sent);
    }
    RawClient health(srv.port());
    health.send(get("/health"));
    auto r = health.read(false, 20s);
    ASSERT_TRUE(r.has_value()) << "/health got no answer";
    EXPECT_EQ(r->body, "ok");

    // One connection closed for each admitted past the cap: the four extra and /health.
    std::vector<bool> closed(kFlood, false);
    auto closedCount = [&] {
      for (size_t i = 0; i < kFlood; ++i) {
        if (!closed[i]) closed[i] = flood[i]->waitClosed(10ms);
      }
      return std::count(closed.begin(), closed.end(), true);
    };
    EXPECT_TRUE(testing::eventually([&] { return closedCount() == kFlood + 1 - kCap; }, 10s)) << closedCount();
    if (kind.sent.empty()) {
      // All waited for a head since accept: the first ones are those waiting longest.
      for (size_t i = 0; i < kFlood + 1 - kCap; ++i) EXPECT_TRUE(closed[i]) << i;
    }
  }
}

TEST(HTTPServerTest, AboveNinetyPercentOfTheCapWaitsForClientsAreCut) {
  constexpr size_t kCap = 40;
  constexpr size_t kBusy = 36;  // exactly 90%: each waiting connection beyond it is overload
  ServerOptions opt = patientOptions(kCap);
  std::atomic<size_t> busy{0};
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/busy") {
          ++busy;
          (void)released.wait_for(60s);
        }
        if (r.path == "/upload") return bodyOutcomeHandler(w, r);
        (void)w.write("done");
      },
      opt);
  struct Release {
    std::promise<void>& p;
    ~Release() { p.set_value(); }
  } releaseAtEnd{release};

  // These start waiting before the overload, with the long limits.
  std::vector<std::unique_ptr<RawClient>> waiting;
  for (const FloodKind& kind : kFloodKinds) {
    waiting.push_back(std::make_unique<RawClient>(srv.port()));
    waiting.back()->send(kind.sent);
  }
  auto idle = std::make_unique<RawClient>(srv.port());
  idle->send(get("/first"));
  ASSERT_TRUE(idle->read().has_value());
  waiting.push_back(std::move(idle));

  std::vector<std::unique_ptr<RawClient>> handlers;
  for (size_t i = 0; i < kBusy; ++i) {
    handlers.push_back(std::make_unique<RawClient>(srv.port()));
    handlers.back()->send(get("/busy"));
  }
  ASSERT_TRUE(testing::eventually([&] { return busy.load() == kBusy; }, 30s));
  for (size_t i = 0; i < waiting.size(); ++i) {
    EXPECT_TRUE(waiting[i]->waitClosed(10s)) << (i < std::size(kFloodKinds) ? kFloodKinds[i].name : "idle keep-alive");
  }
}

TEST(HTTPServerTest, ConnectionsWaitingForTheirClientHoldNoThread) {
  constexpr size_t kEach = 100;
  testing::ScopedFileLimit files(2 * 6 * kEach + 256);  // both ends of each connection, six kinds
  if (!files.ok()) GTEST_SKIP() << files.why();
  ServerOptions opt = patientOptions(4096);
  // Room for the bodies waiting below, not for them and every body read ahead before.
  opt.maxBufferedBodies = 1000;
  TestServer srv(bodyOutcomeHandler, opt);
  {
    // Starts the process-wide helpers, so the count below is of waiting connections; the bodies
    // read ahead here are given back to the total once answered.
    RawClient warm(srv.port());
    for (int i = 0; i < 200; ++i) {
      warm.send("POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nabcdef");
      auto r = warm.read();
      ASSERT_TRUE(r.has_value());
      ASSERT_EQ(r->body, "read 6");
    }
  }
  const size_t before = threadCount();

  struct Kind {
    const char* name;
    std::string first;     // sent, then the client goes quiet
    bool answeredFirst;    // a whole request: its answer is read before going quiet
    std::string rest;      // sent once the threads are counted
    std::string answer = "not read";
  };
  const Kind kinds[] = {
      {"silent", "", false, get("/ignore")},
      {"head split across reads", "GET /ignore HTTP/1.1\r\nHo", false, "st: h\r\n\r\n"},
      {"idle keep-alive", get("/ignore"), true, get("/ignore")},
      {"unread body being drained", "POST /ignore HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nabc", false,
       "def"},
      {"body its handler reads", "POST /read HTTP/1.1\r\nHost: h\r\nContent-Length: 6\r\n\r\nabc", false,
       "def", "read 6"},
      {"chunked body its handler reads",
       "POST /read HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nab", false,
       "c\r\n3\r\ndef\r\n0\r\n\r\n", "read 6"},
  };
  std::vector<std::vector<std::unique_ptr<RawClient>>> conns(std::size(kinds));
  for (size_t k = 0; k < std::size(kinds); ++k) {
    for (size_t i = 0; i < kEach; ++i) {
      auto c = std::make_unique<RawClient>(srv.port());
      ASSERT_TRUE(c->connected());
      c->send(kinds[k].first);
      if (kinds[k].answeredFirst) {
        ASSERT_TRUE(c->read().has_value()) << kinds[k].name;
      }
      conns[k].push_back(std::move(c));
    }
  }
  // Threads that served the first bytes wait a few seconds for more work, then go.
  EXPECT_TRUE(testing::eventually([&] { return threadCount() <= before + 4; }, 30s, 20ms))
      << threadCount() << " threads, " << before << " before " << std::size(kinds) * kEach << " waiting connections";

  // Each connection carries on where it stopped.
  for (size_t k = 0; k < std::size(kinds); ++k) {
    SCOPED_TRACE(kinds[k].name);
    for (auto& c : conns[k]) c->send(kinds[k].rest);
    for (auto& c : conns[k]) {
      auto r = c->read();
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->body, kinds[k].answer);
    }
    // Still kept alive afterwards.
    conns[k].front()->send(get("/ignore"));
    auto r = conns[k].front()->read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "not read");
  }
}

TEST(HTTPServerTest, ContextEndsWhenClientDisconnects) {
  std::promise<void> started;
  std::promise<std::pair<bool, bool>> seen;  // ctx ended, a later write failed
  TestServer srv([&](ResponseWriter& w, Request& r) {
    (void)w.write("first");
    (void)w.flush();
    started.set_value();
    bool ended = r.ctx().waitDone(10s);
    bool writeFailed = !w.write("more").has_value() || !w.flush().has_value();
    seen.set_value({ended, writeFailed});
  });
  RawClient c(srv.port());
  c.send(get("/stream"));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
  auto start = Clock::now();
  c.close();
  auto f = seen.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  auto [ended, writeFailed] = f.get();
  EXPECT_TRUE(ended);
  EXPECT_TRUE(writeFailed);
  EXPECT_LT(Clock::now() - start, 1s);
}

TEST(HTTPServerTest, TimeoutsCloseSilentConnections) {
  ServerOptions opt;
  opt.readHeaderTimeout = 100ms;
  opt.idleTimeout = 150ms;
  TestServer srv(framingHandler, opt);
  {
    RawClient silent(srv.port());
    EXPECT_TRUE(silent.waitClosed());
  }
  {
    RawClient partial(srv.port());
    partial.send("GET / HTTP/1.1\r\nHost:");
    EXPECT_TRUE(partial.waitClosed());
  }
  {
    RawClient idle(srv.port());
    idle.send(get("/small"));
    ASSERT_TRUE(idle.read().has_value());
    EXPECT_TRUE(idle.waitClosed());
  }
}

TEST(HTTPServerTest, ConnectionCapHoldsBackAccept) {
  ServerOptions opt;
  opt.maxConnections = 1;
  std::promise<void> started;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/block") {
          started.set_value();
          released.wait();
        }
        (void)w.write(r.path);
      },
      opt);
  RawClient a(srv.port());
  a.send(get("/block", "Connection: close\r\n"));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);

  RawClient b(srv.port());  // the kernel completes the handshake; the server does not accept yet
  b.send(get("/quick"));
  EXPECT_FALSE(b.read(false, 300ms).has_value());

  release.set_value();
  auto ra = a.read();
  ASSERT_TRUE(ra.has_value());
  EXPECT_EQ(ra->body, "/block");
  auto rb = b.read();
  ASSERT_TRUE(rb.has_value());
  EXPECT_EQ(rb->body, "/quick");
}

TEST(HTTPServerTest, ShutdownWakesHandlersAndClosesIdleConnections) {
  std::promise<void> started;
  std::promise<bool> ended;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path != "/wait") return (void)w.write("quick");
    started.set_value();
    ended.set_value(r.ctx().waitDone(30s));
  });
  RawClient idle(srv.port());
  idle.send(get("/quick"));
  ASSERT_TRUE(idle.read().has_value());
  RawClient silent(srv.port());
  RawClient partial(srv.port());
  partial.send("GET /quick HTTP/1.1\r\n");

  RawClient busy(srv.port());
  busy.send(get("/wait"));
  ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);

  auto start = Clock::now();
  srv.stop(10s);
  EXPECT_LT(Clock::now() - start, 2s);
  auto f = ended.get_future();
  ASSERT_EQ(f.wait_for(0s), std::future_status::ready);
  EXPECT_TRUE(f.get());
  ASSERT_FALSE(srv.result().has_value());
  EXPECT_TRUE(errorIs(srv.result().error(), errServerClosed()));
  EXPECT_TRUE(idle.waitClosed());
  EXPECT_TRUE(silent.waitClosed());
  EXPECT_TRUE(partial.waitClosed());
  // The busy handler's response still goes out, then the connection closes.
  auto r = busy.read();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->headers.get("Connection"), "close");
  EXPECT_TRUE(busy.waitClosed());
}

TEST(HTTPServerTest, ConnectionThreadsAreKeptForTheNextConnectionAndEndAtShutdown) {
  // Linux thread ids are not reused soon, unlike pthread handles.
  std::mutex mu;
  std::set<pid_t> tids;
  {
    // Starts the process-wide helpers a server uses, so the count below is of this server's.
    TestServer warm(says("warm"));
    RawClient c(warm.port());
    c.send(get("/"));
    ASSERT_TRUE(c.read().has_value());
  }
  ASSERT_TRUE(testing::eventually([] { return threadCount() > 0; }));
  const size_t before = threadCount();
  auto srv = std::make_unique<TestServer>([&](ResponseWriter& w, Request&) {
    {
      std::lock_guard lk(mu);
      tids.insert(static_cast<pid_t>(::gettid()));
    }
    (void)w.write("ok");
  });
  for (int i = 0; i < 40; ++i) {
    RawClient c(srv->port());
    c.send(get("/", "Connection: close\r\n"));
    ASSERT_TRUE(c.read().has_value());
    ASSERT_TRUE(c.waitClosed());
  }
  {
    std::lock_guard lk(mu);
    EXPECT_LE(tids.size(), 4u);
  }
  srv->stop(5s);
  srv.reset();
  // Kept threads would wait 5 s for a next connection; shutdown ends them at once.
  EXPECT_TRUE(testing::eventually([&] { return threadCount() <= before; }, 3s)) << threadCount() << " > " << before;
}

TEST(HTTPServerTest, HijackHandsOverTheConnection) {
  TestServer srv([](ResponseWriter& w, Request&) {
    auto h = w.hijack();
    ASSERT_TRUE(h.has_value());
    EXPECT_FALSE(w.hijack().has_value());
    std::unique_ptr<Conn> conn = std::move(h->conn);
    ASSERT_TRUE(conn->writeAll("HTTP/1.1 101 Switching Protocols\r\n\r\n" + h->buffered + "|").has_value());
    char buf[64];
    auto n = conn->read(buf);
    ASSERT_TRUE(n.has_value());
    ASSERT_TRUE(conn->writeAll(std::string_view(buf, *n)).has_value());
    conn->close();
  });
  RawClient c(srv.port());
  c.send(get("/ws", "Upgrade: test\r\nConnection: Upgrade\r\n") + "EARLY");
  std::string head = "HTTP/1.1 101 Switching Protocols\r\n\r\nEARLY|";
  EXPECT_EQ(c.readBytes(head.size()), head);
  c.send("LATE");
  EXPECT_EQ(c.readBytes(4), "LATE");
  EXPECT_TRUE(c.waitClosed());
}

TEST(HTTPServerTest, ServesSeveralListeners) {
  auto server =
      Server::create([](ResponseWriter& w, Request& r) { (void)w.write(r.remoteAddr.substr(0, 10)); });
  auto any = listenTCP("", 0);
  ASSERT_TRUE(any.has_value()) << any.error().text();
  auto local = listenTCP("localhost", 0);
  ASSERT_TRUE(local.has_value()) << local.error().text();
  int anyPort = (*any)->port();
  int localPort = (*local)->port();
  EXPECT_GT(anyPort, 0);
  EXPECT_TRUE((*any)->addr().ends_with(fmt::format(":{}", anyPort))) << (*any)->addr();
  std::thread t1([&, l = std::move(*any)]() mutable { (void)server->serve(std::move(l)); });
  std::thread t2([&, l = std::move(*local)]() mutable { (void)server->serve(std::move(l)); });
  for (int port : {anyPort, localPort}) {
    RawClient c(port);
    c.send(get("/"));
    auto r = c.read();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->body, "127.0.0.1:");
  }
  server->shutdown(1s);
  t1.join();
  t2.join();

  auto bad = listenTCP("127.0.0.1", 70000);
  EXPECT_FALSE(bad.has_value());
}

}  // namespace
}  // namespace kelto::http
