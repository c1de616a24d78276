// HTTP client against a small loopback server: requests as sent, streaming, cancellation,
// time-outs, errors, body limits, connection reuse, redirects, decoding and the default transport.
#include "base/http_client.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <set>
#include <tuple>
#include <strings.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/multipart.hpp"
#include "support/temp_dir.hpp"

namespace kelto::http {
namespace {

using namespace std::chrono_literals;
using Fields = std::vector<std::pair<std::string, std::string>>;

// A test-only HTTP/1.1 server on 127.0.0.1: a thread per connection, keep-alive, handlers that
// write raw bytes. Handlers and the test coordinate through update/waitFor.
class LoopbackServer {
 public:
  // Fields keep their order, spelling and duplicates as received, so a test can compare them with
  // the exact list it expects.
  struct Request {
    std::string method;
    std::string target;
    Fields fields;
    std::string body;

    // Names match without regard to case and the first match wins. The pointer leads into this
    // Request, so it is valid only as long as the Request is; callers that read through it first
    // copy the request out of requests().
    const std::string* find(std::string_view name) const {
      for (const auto& [k, v] : fields) {
        if (strcasecmp(k.c_str(), std::string(name).c_str()) == 0) return &v;
      }
      return nullptr;
    }
  };

  // Borrows the descriptor: serve opens one Conn per request and closes the socket itself once its
  // loop ends.
  class Conn {
   public:
    explicit Conn(int fd) : fd_(fd) {}
    // A socket may take only part of the data, so the view shrinks by what was accepted until
    // nothing is left. MSG_NOSIGNAL turns a client that has already gone, as after a cancel or an
    // exceeded limit, into a false return instead of a SIGPIPE that would end the test process.
    bool send(std::string_view data) {
      while (!data.empty()) {
        ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data.remove_prefix(static_cast<size_t>(n));
      }
      return true;
    }
    // Ends the connection after this response (a body delimited by the close).
    void closeAfter() { close_ = true; }
    bool closing() const { return close_; }

   private:
    int fd_;
    bool close_ = false;
  };

  using Handler = std::function<void(const Request&, Conn&)>;

  // The thread starts last, in the constructor body, when every member is built and the port is
  // known. Handlers may therefore name the server variable they are passed to, since they run only
  // once a client has connected.
  explicit LoopbackServer(Handler handler) : handler_(std::move(handler)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays 0, so the kernel picks a free one; getsockname then writes the real number
    // back into addr.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listenFd_, 16) != 0 ||
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "loopback server: " << std::strerror(errno);
    }
    port_ = ntohs(addr.sin_port);
    acceptThread_ = std::thread([this] { acceptLoop(); });
  }

  // Each step unblocks something that a later join waits for: the shutdown of open connections
  // ends recv, the notify ends handlers parked in waitFor, and the shutdown of the listening
  // socket ends accept4. State that a handler captures must be declared before the server, so that
  // it outlives these joins.
  ~LoopbackServer() {
    {
      // The lock has to be released before the joins, because serve takes it once more to remove
      // its descriptor.
      std::lock_guard lk(mu_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    cv_.notify_all();
    ::shutdown(listenFd_, SHUT_RDWR);
    // Joined before the connection threads: after this nothing appends to connThreads_, so the
    // loop below can walk it without the lock.
    acceptThread_.join();
    ::close(listenFd_);
    for (auto& t : connThreads_) t.join();
  }

  std::string url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int port() const { return port_; }

  // Counts every accepted connection and never goes down, so a value of 1 after two requests
  // proves that the connection was reused.
  int connections() {
    std::lock_guard lk(mu_);
    return connections_;
  }
  // Returns a copy taken under the lock, as connection threads may append at any moment.
  std::vector<Request> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

  // Runs the change with mu_ held, then wakes the waiters. The mutex is not recursive, so neither
  // a change nor a waitFor predicate may call requests(), connections() or update.
  void update(const std::function<void()>& change) {
    {
      std::lock_guard lk(mu_);
      change();
    }
    cv_.notify_all();
  }
  // False when the server stops or 10 s pass first.
  bool waitFor(const std::function<bool()>& pred) {
    std::unique_lock lk(mu_);
    // Stopping ends the wait at once and makes the result false even if the predicate holds. A
    // predicate that never holds is thus a way to park a handler until the server goes away.
    return cv_.wait_for(lk, 10s, [&] { return stopping_ || pred(); }) && !stopping_;
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0 && errno == EINTR) continue;
      if (fd < 0) return;
      // One lock covers the check and the registration. Either the destructor finds the descriptor
      // in open_ and shuts it down, or this loop sees stopping_ and closes it; no connection slips
      // between the two and leaves a join hanging.
      std::lock_guard lk(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.insert(fd);
      ++connections_;
      connThreads_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // The buffer lives as long as the connection: bytes received beyond one request are the start of
  // the next.
  void serve(int fd) {
    std::string in;
    Request req;
    while (readRequest(fd, in, req)) {
      {
        std::lock_guard lk(mu_);
        // Recorded before the handler runs, so a client that holds a response is sure to find its
        // request in requests().
        requests_.push_back(req);
      }
      Conn conn(fd);
      handler_(req, conn);
      if (conn.closing()) break;
    }
    {
      // Removed from the set before the close. Once closed, the number can be given to another
      // socket, and the destructor would then shut down the wrong one.
      std::lock_guard lk(mu_);
      open_.erase(fd);
    }
    ::close(fd);
  }

  // Reads until the buffer holds at least the wanted number of bytes; it may hold more, and the
  // surplus stays. False means the peer closed or the read failed first.
  static bool fillTo(int fd, std::string& in, size_t want) {
    char buf[16384];
    while (in.size() < want) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      in.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  // Takes one request off the front of the buffer. For "POST /up HTTP/1.1", "Content-Length: 3"
  // and the body "abc", the blank-line marker is found at 36, so 36 + 4 + 3 = 43 bytes are needed
  // and then erased.
  static bool readRequest(int fd, std::string& in, Request& req) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      // Asking for one byte more than is there means any new data will do; the search for the end
      // of the head then runs again.
      if (!fillTo(fd, in, in.size() + 1)) return false;
    }
    req = Request{};
    // A view into the buffer, which the fillTo for the body may reallocate. Method, target and
    // fields are therefore copied into strings before that call.
    std::string_view head(in.data(), end);
    size_t eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    req.method = std::string(line.substr(0, line.find(' ')));
    line.remove_prefix(req.method.size() + 1);
    req.target = std::string(line.substr(0, line.find(' ')));
    // Here eol is the end of the line before the next field. The head was cut ahead of its final
    // CR LF, so the last field has no line end: eol becomes npos, substr takes the rest, and the
    // loop stops after storing it. A head without fields skips the loop.
    while (eol != std::string_view::npos) {
      head.remove_prefix(eol + 2);
      eol = head.find("\r\n");
      std::string_view f = head.substr(0, eol);
      size_t colon = f.find(':');
      std::string_view value = f.substr(colon + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      req.fields.emplace_back(std::string(f.substr(0, colon)), std::string(value));
    }
    // Content-Length is the one body framing understood here; a request without it has an empty
    // body.
    size_t length = 0;
    if (const std::string* cl = req.find("Content-Length")) length = std::stoul(*cl);
    if (!fillTo(fd, in, end + 4 + length)) return false;
    req.body = in.substr(end + 4, length);
    // Leaves any bytes of a following request in place for the next call.
    in.erase(0, end + 4 + length);
    return true;
  }

  // Called from several connection threads, possibly at once, so state a handler shares with the
  // test goes through update and waitFor.
  Handler handler_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptThread_;
  std::vector<std::thread> connThreads_;  // touched by the accept thread until it has ended

  // Guards the members below, and also whatever test variables are changed in update and read in
  // waitFor.
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  // Descriptors now being served, kept so that the destructor can interrupt their blocking reads.
  std::set<int> open_;
  int connections_ = 0;
  std::vector<Request> requests_;
};

// Content-Length is added after the given fields, which fixes the order that tests comparing the
// whole field list rely on.
std::string reply(int status, std::string_view body, const Fields& fields = {}) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\n", status, statusText(status));
  for (const auto& [k, v] : fields) out += fmt::format("{}: {}\r\n", k, v);
  return out + fmt::format("Content-Length: {}\r\n\r\n", body.size()) + std::string(body);
}

// The size is in hex and counts the data alone: "data: one\r\nda" is 13 bytes and goes out after
// "d\r\n".
std::string chunk(std::string_view data) { return fmt::format("{:x}\r\n{}\r\n", data.size(), data); }

ClientRequest request(std::string method, std::string url) {
  ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.options.noProxy = true;
  r.options.timeout = 20s;  // a hang fails the test instead of stalling it
  return r;
}

// A body served from fixed pieces, one read at most one piece.
class PiecesBody final : public ResponseBody {
 public:
  explicit PiecesBody(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  // Returns 0 at the end of the body. A piece larger than the buffer is spread over several reads
  // by offset_. Pieces must not be empty, since an empty one would also return 0 and look like the
  // end.
  Result<size_t> read(std::span<char> buf) override {
    if (next_ == pieces_.size()) return size_t{0};
    std::string& p = pieces_[next_];
    size_t n = std::min(buf.size(), p.size() - offset_);
    std::memcpy(buf.data(), p.data() + offset_, n);
    offset_ += n;
    if (offset_ == p.size()) ++next_, offset_ = 0;
    return n;
  }
  void close() override { closed = true; }
  // Lets a test see that the code under test closed the body by itself.
  bool closed = false;

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
  size_t offset_ = 0;
};

TEST(HTTPClientBodyTest, ReadLineSplitsAcrossReadsAndEnforcesTheLimit) {
  struct Case {
    std::vector<std::string> pieces;
    size_t maxBytes;
    std::vector<std::string> lines;  // read before the end or the error
    bool fails;
  };
  // A CR is dropped only directly before LF, and only one of them, even when the pair is split
  // between reads; a CR inside a line or at the end of the body is kept. The limit counts the line
  // without its ending: with 5, "abcde\r\n" passes and "abcdef\n" fails.
  const Case cases[] = {
      {{"a\r\nb", "c\n", "\n", "da", "ta: x\r", "\ntail"}, 10, {"a", "bc", "", "data: x", "tail"}, false},
      {{"x\ry\n", "z\r\r\n", "end\r"}, 10, {"x\ry", "z\r", "end\r"}, false},
      {{"abcde\r\n", "abcdef\n"}, 5, {"abcde"}, true},
      {{"abc", "def", "ghi"}, 5, {}, true},  // no newline ever: refused before it is all read
      {{"abcdef"}, 5, {}, true},             // over the limit at the end of the body
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pieces.front());
    PiecesBody body(c.pieces);
    std::vector<std::string> got;
    // Three outcomes: an error, an empty optional at the end of the body, or a line. An empty line
    // is a value, so it does not end the loop.
    Result<std::optional<std::string>> line;
    while ((line = body.readLine(c.maxBytes)) && *line) got.push_back(**line);
    EXPECT_EQ(got, c.lines);
    ASSERT_EQ(!line, c.fails);
    if (c.fails) {
      EXPECT_EQ(line.error().text(), fmt::format("line exceeds {} bytes", c.maxBytes));
    }
  }
}

TEST(HTTPClientBodyTest, ReadAllKeepsBufferedDataAndRefusesOversizedBodies) {
  // Reading the first line also takes "sec" into the line buffer; readAll has to begin with those
  // bytes before it reads further pieces.
  PiecesBody mixed({"first\nsec", "ond", "\nthird"});
  ASSERT_EQ(**mixed.readLine(64), "first");
  EXPECT_EQ(*mixed.readAll(100), "second\nthird");

  // The limit is inclusive: 10 bytes pass with a limit of 10, and the eleventh in the next body is
  // refused.
  PiecesBody exact({"0123", "456789"});
  EXPECT_EQ(*exact.readAll(10), "0123456789");

  PiecesBody over({"0123", "456789", "x"});
  auto err = over.readAll(10);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "response body exceeds 10 bytes");
  EXPECT_TRUE(over.closed);
}

TEST(HTTPClientBodyTest, ReadUpToStopsAtTheLimitWithoutFailing) {
  // The 9 bytes are the 6 of "second" left over from readLine plus 3 from the next piece.
  PiecesBody buffered({"first\nsecond", "third"});
  ASSERT_EQ(**buffered.readLine(64), "first");
  EXPECT_EQ(buffered.readUpTo(9), "secondthi");
  PiecesBody small({"ab", "c"});
  EXPECT_EQ(small.readUpTo(100), "abc");
  PiecesBody cut({"0123456789"});
  EXPECT_EQ(cut.readUpTo(4), "0123");
}

TEST(HTTPClientTest, SendsExactlyTheGivenRequestAndReturnsTheFinalResponse) {
  LoopbackServer srv([](const LoopbackServer::Request& req, LoopbackServer::Conn& conn) {
    // An interim response first: the client must skip it.
    conn.send("HTTP/1.1 103 Early Hints\r\nLink: </style.css>\r\n\r\n");
    // A repeated name and a lower-case one show that the client keeps the order, case and
    // duplicates of response fields.
    conn.send(reply(201, req.body, {{"X-Multi", "a"}, {"x-lower", "b"}, {"X-Multi", "c"}}));
  });
  struct Case {
    std::string method;
    std::string body;
    Fields fields;
    const char* contentLength;  // null: none sent
  };
  // An empty POST still announces a length of 0, while GET and DELETE without a body send no
  // Content-Length at all.
  const Case cases[] = {
      {"GET", "", {{"X-One", "1"}, {"x-two", ""}, {"X-One", "3"}}, nullptr},
      {"POST", "", {}, "0"},
      // Large enough that curl would otherwise ask for 100-continue, and pause on the way back.
      {"POST", std::string(3 << 20, 'b'), {{"Content-Type", "application/json"}}, "3145728"},
      {"PUT", "abc", {{"Accept", "text/event-stream"}}, "3"},
      {"DELETE", "", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + std::to_string(c.body.size()));
    ClientRequest req = request(c.method, srv.url("/echo?q=1"));
    for (const auto& [k, v] : c.fields) req.headers.add(k, v);
    req.body = c.body;
    auto resp = fetch(Context::background(), std::move(req), 4 << 20);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 201);
    // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of body.
    EXPECT_TRUE(resp->body == c.body);
    Fields want{{"X-Multi", "a"},
                {"x-lower", "b"},
                {"X-Multi", "c"},
                {"Content-Length", std::to_string(c.body.size())}};
    EXPECT_EQ(resp->headers.fields(), want);

    LoopbackServer::Request seen = srv.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/echo?q=1");
    EXPECT_TRUE(seen.body == c.body);
    // Host and Content-Length aside, what was sent must equal what the caller gave. A default
    // User-Agent, Accept or Expect from curl would fail here, as would dropping the empty x-two
    // field.
    Fields sent;
    for (const auto& f : seen.fields) {
      if (f.first != "Host" && f.first != "Content-Length") sent.push_back(f);
    }
    EXPECT_EQ(sent, c.fields);
    const std::string* cl = seen.find("Content-Length");
    if (c.contentLength) {
      ASSERT_NE(cl, nullptr);
      EXPECT_EQ(*cl, c.contentLength);
    } else {
      // The streamed part is evaluated only when the check fails, and then the pointer is not
      // null.
      EXPECT_EQ(cl, nullptr) << *cl;
    }
  }
}

TEST(HTTPClientTest, FormPartsGoOutInOrderWithCurlsBoundary) {
  LoopbackServer srv([](const LoopbackServer::Request&, LoopbackServer::Conn& conn) { conn.send(reply(201, "ok")); });
  // Large enough that curl would ask for 100-continue; binary with a NUL and a CR LF inside.
  std::string file(2 << 20, 'x');
  // The length is passed because the data begins with a NUL. Four bytes replace four, so the file
  // stays at 2 MiB.
  file.replace(100, 4, std::string("\0\r\n-", 4));
  for (const std::string method : {"POST", "PUT"}) {
    SCOPED_TRACE(method);
    ClientRequest req = request(method, srv.url("/up"));
    req.headers.add("Authorization", "Bearer t");
    // Set together with the form to show that the form wins: the server must receive the three
    // parts.
    req.body = "ignored";
    req.form = {{.name = "filename", .data = "a b.bin"},
                {.name = "visibility", .data = "public"},
                {.name = "file", .data = file, .fileName = "a b.bin", .contentType = "application/octet-stream"}};
    auto resp = fetch(Context::background(), std::move(req), 1 << 10);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 201);

    const LoopbackServer::Request seen = srv.requests().back();
    EXPECT_EQ(seen.method, method);
    ASSERT_NE(seen.find("Content-Type"), nullptr);
    EXPECT_EQ(seen.find("Expect"), nullptr);
    EXPECT_EQ(*seen.find("Content-Length"), std::to_string(seen.body.size()));
    // Read position in the received body. The callback advances it and returns 0 at the end, which
    // makes the recorded request a source for the multipart reader.
    size_t at = 0;
    auto reader = MultipartReader::open(*seen.find("Content-Type"), [&](std::span<char> out) -> Result<size_t> {
      const size_t n = std::min(out.size(), seen.body.size() - at);
      std::memcpy(out.data(), seen.body.data() + at, n);
      at += n;
      return n;
    });
    ASSERT_TRUE(reader) << reader.error().text();
    std::vector<std::tuple<std::string, std::string, std::string, std::string>> parts;
    // If firstPart holds no value the loop is skipped, and the check for three parts below reports
    // it.
    for (bool more = reader->firstPart().has_value(); more;) {
      std::string data;
      std::array<char, 8192> buf;
      for (;;) {
        auto n = reader->read(buf);
        ASSERT_TRUE(n) << n.error().text();
        if (*n == 0) break;
        data.append(buf.data(), *n);
      }
      // Names and headers belong to the current part, so they are taken before nextPart moves on.
      parts.emplace_back(reader->formName(), reader->fileName(), reader->headers().get("Content-Type"), data);
      auto next = reader->nextPart();
      ASSERT_TRUE(next) << next.error().text();
      more = *next;
    }
    ASSERT_EQ(parts.size(), 3u);
    // A plain field carries neither a file name nor a content type.
    EXPECT_EQ(parts[0], std::make_tuple("filename", "", "", "a b.bin"));
    EXPECT_EQ(parts[1], std::make_tuple("visibility", "", "", "public"));
    EXPECT_EQ(std::get<0>(parts[2]), "file");
    EXPECT_EQ(std::get<1>(parts[2]), "a b.bin");
    EXPECT_EQ(std::get<2>(parts[2]), "application/octet-stream");
    EXPECT_TRUE(std::get<3>(parts[2]) == file);
  }
}

TEST(HTTPClientTest, StreamsLinesAsTheyArrive) {
  // Forces an order that only a streaming client can follow. No body byte is sent until roundTrip
  // has returned, and the second chunk waits until the first line was read; a client that gathered
  // the whole body first would never let the server go on.
  int step = 0;  // 1: the client has the head; 2: it has read the first line
  LoopbackServer srv([&](const LoopbackServer::Request&, LoopbackServer::Conn& conn) {
    conn.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n");
    if (!srv.waitFor([&] { return step >= 1; })) return;
    // The chunk ends in the middle of a line, so chunk borders must not show up as line ends. The
    // complete first line has to be delivered although "da" follows it.
    conn.send(chunk("data: one\r\nda"));
    if (!srv.waitFor([&] { return step >= 2; })) return;
    conn.send(chunk("ta: two\n\nlast") + "0\r\n\r\n");
  });
  auto resp = defaultTransport()->roundTrip(Context::background(), request("GET", srv.url("/events")));
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->headers.get("Content-Type"), "text/event-stream");
  srv.update([&] { step = 1; });

  // The body is read on another thread than the request's.
  std::vector<std::string> lines;
  std::optional<Error> failure;
  // The lines and the failure are written on this thread and read after the join, so they need no
  // lock.
  std::thread reader([&] {
    for (;;) {
      auto line = resp->body->readLine(1024);
      if (!line) {
        failure = line.error();
        // Also advanced on failure; otherwise the handler would sit in waitFor until its time runs
        // out.
        srv.update([&] { step = 2; });
        return;
      }
      if (!*line) return;
      lines.push_back(**line);
      srv.update([&] { step = 2; });
    }
  });
  reader.join();
  EXPECT_FALSE(failure) << failure->text();
  EXPECT_EQ(lines, (std::vector<std::string>{"data: one", "data: two", "", "last"}));
}

TEST(HTTPClientTest, CancelEndsTheCallWithTheContextError) {
  // Replaced by the test for each round and read by the handler on its own thread, hence the
  // access through update.
  CancelFunc cancel;
  bool lineRead = false;
  LoopbackServer srv([&](const LoopbackServer::Request& req, LoopbackServer::Conn& conn) {
    if (req.target == "/body") {
      conn.send("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nline\n");
      // Holds the cancel back until the client has read a line, so that it strikes during the body
      // read and not before.
      srv.waitFor([&] { return lineRead; });
    }
    // Copied under the lock but called outside it, so that whatever cancelling sets off does not
    // run with mu_ held.
    CancelFunc current;
    srv.update([&] { current = cancel; });
    current();
    srv.waitFor([] { return false; });  // never answers more
  });
  enum class When { before, awaitingHead, readingBody };
  // The body round comes last because lineRead is set there and never reset.
  for (When when : {When::before, When::awaitingHead, When::readingBody}) {
    SCOPED_TRACE(static_cast<int>(when));
    auto cc = withCancel(Context::background());
    srv.update([&] { cancel = cc.cancel; });
    if (when == When::before) cc.cancel();
    auto start = std::chrono::steady_clock::now();
    auto resp = defaultTransport()->roundTrip(
        cc.ctx, request("GET", srv.url(when == When::readingBody ? "/body" : "/head")));
    std::optional<Error> err;
    if (when == When::readingBody) {
      ASSERT_TRUE(resp) << resp.error().text();
      ASSERT_EQ(**resp->body->readLine(64), "line");
      srv.update([&] { lineRead = true; });
      auto more = resp->body->readLine(64);
      ASSERT_FALSE(more);
      err = more.error();
      // The error stays; the transfer is gone.
      EXPECT_FALSE(resp->body->readLine(64));
    } else {
      ASSERT_FALSE(resp);
      err = resp.error();
    }
    // Well under the 10 s the handler may wait and the 20 s request time-out, so only the cancel
    // can have ended the call this soon.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_TRUE(errorIs(*err, errCanceled())) << err->text();
    EXPECT_EQ(err->text(), fmt::format("Get \"{}\": context canceled",
                                       srv.url(when == When::readingBody ? "/body" : "/head")));
  }
  EXPECT_EQ(srv.requests().size(), 2u);  // nothing was sent for the context that had ended
}

TEST(HTTPClientTest, TimeoutsEndTheExchange) {
  LoopbackServer srv([&](const LoopbackServer::Request& req, LoopbackServer::Conn& conn) {
    // Promises 10 bytes and sends 2, which leaves the client waiting in the middle of the body.
    if (req.target == "/stall-body") conn.send("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
    srv.waitFor([] { return false; });
  });
  enum class Kind { optionBeforeHead, optionDuringBody, contextDeadline };
  for (Kind kind : {Kind::optionBeforeHead, Kind::optionDuringBody, Kind::contextDeadline}) {
    SCOPED_TRACE(static_cast<int>(kind));
    ClientRequest req =
        request("GET", srv.url(kind == Kind::optionDuringBody ? "/stall-body" : "/stall-head"));
    // Past curl's own early connect timers, so only the context's wakeup can end the wait soon.
    auto cc = withTimeout(Context::background(), kind == Kind::contextDeadline ? 400ms : 20s);
    // Each round has one short limit and keeps the other at 20 s, so the kind of error shows which
    // of the two fired.
    if (kind != Kind::contextDeadline) req.options.timeout = 300ms;
    auto start = std::chrono::steady_clock::now();
    auto resp = fetch(cc.ctx, std::move(req), 1024);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(resp);
    const Error& err = resp.error();
    if (kind == Kind::contextDeadline) {
      EXPECT_TRUE(errorIs(err, errDeadlineExceeded())) << err.text();
      EXPECT_FALSE(errorIs(err, errCanceled()));
      continue;
    }
    // A time-out from the options carries a TransportError, while the context's deadline is
    // recognised through errorIs above.
    const TransportError* detail = errorAs<TransportError>(err);
    ASSERT_NE(detail, nullptr) << err.text();
    EXPECT_TRUE(detail->timeout);
    // False because the connection was already up; a slow connect would be a different failure.
    EXPECT_FALSE(detail->connect);
    EXPECT_EQ(detail->curlCode, 28);  // CURLE_OPERATION_TIMEDOUT
    // The text names the phase that stalled. The match stops at the parenthesis, so what follows
    // in the message is left open.
    EXPECT_NE(err.text().find(kind == Kind::optionDuringBody ? ": timeout reading the body ("
                                                             : ": timeout awaiting the response head ("),
              std::string::npos)
        << err.text();
  }
}

TEST(HTTPClientTest, ConnectionRefusedCarriesTheDetail) {
  // A bound socket that does not listen refuses connections, and keeps the port from others.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::string url = fmt::format("http://127.0.0.1:{}/x", ntohs(addr.sin_port));

  auto resp = defaultTransport()->roundTrip(Context::background(), request("POST", url));
  ::close(fd);
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().text(),
            fmt::format("Post \"{}\": dial tcp 127.0.0.1:{}: connect: connection refused", url,
                        ntohs(addr.sin_port)));
  const TransportError* detail = errorAs<TransportError>(resp.error());
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->curlCode, 7);  // CURLE_COULDNT_CONNECT
  // Together with a false timeout this marks a failure that came before any request was sent.
  EXPECT_TRUE(detail->connect);
  EXPECT_FALSE(detail->timeout);
}

TEST(HTTPClientTest, FetchLimitsTheBodyAndReusesTheConnection) {
  LoopbackServer srv([](const LoopbackServer::Request&, LoopbackServer::Conn& conn) {
    conn.send(reply(200, std::string(100, 'x')));
  });
  // Exactly 100 bytes with a limit of 100 must pass; the same body with 99 fails below.
  auto whole = fetch(Context::background(), request("GET", srv.url("/a")), 100);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->body.size(), 100u);
  auto again = fetch(Context::background(), request("GET", srv.url("/b")), 100);
  ASSERT_TRUE(again) << again.error().text();
  // Checked before the oversized fetch, whose effect on the connection is not what this counts.
  EXPECT_EQ(srv.connections(), 1);
  EXPECT_EQ(srv.requests().size(), 2u);

  auto over = fetch(Context::background(), request("GET", srv.url("/c")), 99);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "response body exceeds 99 bytes");
}

TEST(HTTPClientTest, RedirectsAreFollowedOnlyWhenAsked) {
  LoopbackServer srv([](const LoopbackServer::Request& req, LoopbackServer::Conn& conn) {
    conn.send(req.target == "/old" ? reply(302, "moved", {{"Location", "/new"}}) : reply(200, "new"));
  });
  for (bool follow : {false, true}) {
    SCOPED_TRACE(follow);
    // Both rounds share the server, so the number of requests is taken as a difference.
    size_t before = srv.requests().size();
    ClientRequest req = request("GET", srv.url("/old"));
    req.options.followRedirects = follow;
    auto resp = fetch(Context::background(), std::move(req), 1024);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, follow ? 200 : 302);
    EXPECT_EQ(resp->body, follow ? "new" : "moved");
    // After a followed redirect the headers are those of the final response alone; the Location of
    // the 302 must not remain.
    EXPECT_EQ(resp->headers.get("Location"), follow ? "" : "/new");
    EXPECT_EQ(srv.requests().size() - before, follow ? 2u : 1u);
  }
}

TEST(HTTPClientTest, OnlyHTTPAndHttpsAreSpoken) {
  testing::TempDir dir;
  const std::string secret = "local file content, not for the caller";
  const std::string path = dir.file("secret.txt");
  testing::writeTestFile(path, secret);
  // Anything that reaches this port was let through.
  LoopbackServer probe([](const LoopbackServer::Request&, LoopbackServer::Conn&) {});
  const std::string probeHost = fmt::format("127.0.0.1:{}", probe.port());

  struct Case {
    std::string url, scheme;
  };
  // Refused straight away, before curl sees the URL.
  const Case direct[] = {
      {"file://" + path, "file"},
      {"FILE://" + path, "file"},
      {"dict://" + probeHost + "/d:x", "dict"},
      {"gopher://" + probeHost + "/", "gopher"},
      {probeHost + "/x", ""},  // no scheme: curl would guess one
  };
  for (const Case& c : direct) {
    SCOPED_TRACE(c.url);
    ClientRequest req = request("GET", c.url);
    req.options.timeout = 3s;
    auto resp = fetch(Context::background(), std::move(req), 1024);
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().text(),
              fmt::format("Get \"{}\": unsupported protocol scheme \"{}\"", c.url, c.scheme));
  }

  // Refused on a redirect: the hop is named and nothing of it reaches the caller.
  const Case hops[] = {
      {"file://" + path, "file"}, {"ftp://" + probeHost + "/x", "ftp"},  // curl follows to ftp by default
  };
  for (const Case& c : hops) {
    SCOPED_TRACE(c.url);
    // A fresh server for each hop, so the single request expected below is the one that was
    // redirected.
    LoopbackServer srv([&](const LoopbackServer::Request&, LoopbackServer::Conn& conn) {
      conn.send(reply(302, "moved", {{"Location", c.url}}));
    });
    ClientRequest req = request("GET", srv.url("/hop"));
    req.options.followRedirects = true;
    req.options.timeout = 3s;
    auto resp = fetch(Context::background(), std::move(req), 1024);
    // Holds the body if the fetch wrongly succeeded and the error text otherwise, so the search
    // for the file's content covers both ways it could get out.
    std::string got = resp ? resp->body : resp.error().text();
    EXPECT_FALSE(resp) << got;
    EXPECT_EQ(got, fmt::format("Get \"{}\": unsupported protocol scheme \"{}\"", c.url, c.scheme));
    EXPECT_EQ(got.find(secret), std::string::npos) << got;
    EXPECT_EQ(srv.requests().size(), 1u);
  }
  // Covers both loops: neither a direct URL nor a redirect opened a connection to the probe.
  EXPECT_EQ(probe.connections(), 0);
}

TEST(HTTPClientTest, TheAddressCheckSeesEveryConnectionAndPoolsApart) {
  LoopbackServer srv([](const LoopbackServer::Request& req, LoopbackServer::Conn& conn) {
    conn.send(req.target == "/hop" ? reply(302, "moved", {{"Location", "http://localhost:1/x"}})
                                   : reply(200, "ok"));
  });
  // A transport of its own starts without idle connections, so the first fetch below decides what
  // the pool holds.
  auto transport = newCurlTransport();
  std::vector<std::string> seen;
  auto checked = [&](std::string path, bool allow) {
    ClientRequest req = request("GET", srv.url(path));
    req.options.followRedirects = true;
    req.options.timeout = 5s;
    // Records the address before judging it, so refused addresses are seen as well. The reference
    // to the list is sound because fetch returns before the list goes away.
    req.options.checkAddress = [&seen, allow](std::string_view address) -> Status {
      seen.emplace_back(address);
      if (!allow) return failf("refused {}", address);
      return {};
    };
    return fetch(Context::background(), std::move(req), 1024, transport);
  };

  // An idle connection opened without a check is not handed to a checked request.
  ASSERT_TRUE(fetch(Context::background(), request("GET", srv.url("/a")), 1024, transport));
  auto refused = checked("/b", false);
  ASSERT_FALSE(refused);
  // The error is the check's own text, without the usual method and URL in front.
  EXPECT_EQ(refused.error().text(), "refused 127.0.0.1");
  ASSERT_NE(errorAs<TransportError>(refused.error()), nullptr);
  EXPECT_TRUE(errorAs<TransportError>(refused.error())->connect);
  // Still the first, unchecked request: the refusal came before anything was sent on the new
  // connection.
  EXPECT_EQ(srv.requests().size(), 1u);

  // A redirect's new connection is checked too: the hop's addresses fail, not the first.
  seen.clear();
  auto hop = checked("/hop", true);
  // Fails although the check allows everything, as the redirect leads to port 1 of localhost,
  // where no server is expected.
  ASSERT_FALSE(hop);
  EXPECT_EQ(seen.front(), "127.0.0.1");
  // A lower bound, because localhost may resolve to more than one address and each attempt is
  // checked.
  EXPECT_GE(seen.size(), 2u);
}

TEST(HTTPClientTest, TheRedirectCheckJudgesEveryHopBeforeItIsSent) {
  LoopbackServer other(
      [](const LoopbackServer::Request&, LoopbackServer::Conn& conn) { conn.send(reply(200, "other")); });
  // The chain is /one, then /two on the same server, then /three on the other one, so it has one
  // hop given as a path and one to another origin.
  LoopbackServer srv([&](const LoopbackServer::Request& req, LoopbackServer::Conn& conn) {
    if (req.target == "/one") {
      conn.send(reply(302, "moved", {{"Location", "/two"}}));
    } else {
      conn.send(reply(307, "moved", {{"Location", other.url("/three")}}));
    }
  });
  struct Case {
    std::string refuse;  // the hop refused; empty: none
    std::string body;    // the answer, or the error
    size_t here, there;  // requests each server saw
  };
  // Refusing /two leaves 1 request here and 0 there; refusing /three lets /two through first, so 2
  // and 0.
  const Case cases[] = {
      {"", "other", 2, 1},
      {"/two", "not /two", 1, 0},  // on the connection the first request opened
      {"/three", "not /three", 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.refuse);
    // The servers serve all cases, so the counts are compared with those from before this one.
    const size_t here = srv.requests().size(), there = other.requests().size();
    std::vector<std::string> hops;
    ClientRequest req = request("GET", srv.url("/one"));
    req.options.followRedirects = true;
    req.options.timeout = 5s;
    // Receives the full address: the path "/two" from the Location field arrives already resolved
    // against the server's URL.
    req.options.checkRedirect = [&](std::string_view url) -> Status {
      hops.emplace_back(url);
      if (!c.refuse.empty() && url.ends_with(c.refuse)) return failf("not {}", c.refuse);
      return {};
    };
    auto resp = fetch(Context::background(), std::move(req), 1024);
    EXPECT_EQ(resp ? resp->body : resp.error().text(), c.body);
    EXPECT_EQ(srv.requests().size() - here, c.here);
    EXPECT_EQ(other.requests().size() - there, c.there);
    ASSERT_FALSE(hops.empty());
    EXPECT_EQ(hops.front(), srv.url("/two"));  // never the first request
  }
}

TEST(HTTPClientTest, DecodesTheBodyOnlyWhenTheCallerAskedForAnEncoding) {
  // The length is explicit because the data contains NUL bytes, at which a plain C string would
  // end.
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57\x48\xaf\xca\x2c\xe0\x02"
      "\x00\x39\x7c\x63\x56\x0b\x00\x00\x00",
      31);
  LoopbackServer srv([&](const LoopbackServer::Request&, LoopbackServer::Conn& conn) {
    // Sends gzip whether or not it was asked for, so any difference between the two fetches comes
    // from the client.
    conn.send(reply(200, gz, {{"Content-Encoding", "gzip"}}));
  });
  auto raw = fetch(Context::background(), request("GET", srv.url("/")), 1024);
  ASSERT_TRUE(raw) << raw.error().text();
  EXPECT_EQ(raw->body, gz);
  EXPECT_EQ(raw->headers.get("Content-Encoding"), "gzip");
  EXPECT_EQ(srv.requests().back().find("Accept-Encoding"), nullptr);

  ClientRequest req = request("GET", srv.url("/"));
  req.headers.set("Accept-Encoding", "gzip");
  auto decoded = fetch(Context::background(), std::move(req), 1024);
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(decoded->body, "hello gzip\n");
  // Both fields described the 31 compressed bytes and would be wrong for the 11 bytes handed to
  // the caller.
  EXPECT_FALSE(decoded->headers.has("Content-Encoding"));
  EXPECT_FALSE(decoded->headers.has("Content-Length"));
  EXPECT_EQ(srv.requests().back().fields,
            (Fields{{"Host", srv.url("").substr(7)}, {"Accept-Encoding", "gzip"}}));
}

TEST(HTTPClientTest, FetchGoesThroughTheCurrentDefaultTransport) {
  class Tagging final : public Transport {
   public:
    explicit Tagging(std::shared_ptr<Transport> next) : next_(std::move(next)) {}
    // Owns the request by value, so it can add its field and move the request on to the wrapped
    // transport without a copy.
    Result<ClientResponse> roundTrip(const Context& ctx, ClientRequest request) override {
      request.headers.set("X-Tag", "wrapped");
      return next_->roundTrip(ctx, std::move(request));
    }

   private:
    std::shared_ptr<Transport> next_;
  };
  LoopbackServer srv(
      [](const LoopbackServer::Request&, LoopbackServer::Conn& conn) { conn.send(reply(204, "")); });
  // The default is shared by the whole process. It is restored right after the fetch and before
  // the first ASSERT, which would leave the test early and keep the wrapper in place for later
  // tests.
  std::shared_ptr<Transport> original = defaultTransport();
  setDefaultTransport(std::make_shared<Tagging>(original));
  auto resp = fetch(Context::background(), request("GET", srv.url("/")), 16);
  setDefaultTransport(original);
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 204);
  LoopbackServer::Request seen = srv.requests().back();
  const std::string* tag = seen.find("X-Tag");
  ASSERT_NE(tag, nullptr);
  EXPECT_EQ(*tag, "wrapped");
  EXPECT_EQ(defaultTransport(), original);
}

// An address can hold a secret (a bot token in the path): errors shown to a person drop it.
TEST(HTTPClientTest, ErrorsLoseTheRequestAddress) {
  const std::string url = "http://127.0.0.1:9/bot123:SECRET/getMe";
  // A leading method and quoted URL vanish together with their colon, also behind a prefix such as
  // "probe: ". An address elsewhere in the text becomes an ellipsis at each occurrence, and a text
  // without it stays as it is.
  const std::pair<std::string, std::string> cases[] = {
      {"Get \"" + url + "\": dial tcp 127.0.0.1:9: connect: connection refused",
       "dial tcp 127.0.0.1:9: connect: connection refused"},
      {"probe: Post \"" + url + "\": context deadline exceeded", "probe: context deadline exceeded"},
      {"saw " + url + " twice: " + url, "saw … twice: …"},
      {"no address here", "no address here"},
  };
  for (const auto& [text, want] : cases) {
    // The curl code serves as a marker: rewriting the text must carry the attached detail over
    // unchanged.
    Error original = Error(text).withDetail(TransportError{.curlCode = 7});
    Error shown = withoutRequestURL(original, url);
    EXPECT_EQ(shown.text(), want);
    ASSERT_NE(errorAs<TransportError>(shown), nullptr) << text;  // still inspectable
    EXPECT_EQ(errorAs<TransportError>(shown)->curlCode, 7);
  }
}

}  // namespace
}  // namespace kelto::http
