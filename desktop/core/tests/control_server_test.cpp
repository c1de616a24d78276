// The control port's transport: the reader's verdicts on bytes, the query parser, the answer
// writer, and a real listener with its token, its bounds and its forwarding.
#include "desktop/core/control_server.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <filesystem>
#include <glib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/http_server.hpp"
#include "desktop/core/app_log.hpp"
#include "desktop/core/tests/test_env.hpp"

namespace keltomac {
namespace {

using testing::pumpMainLoop;
using namespace std::chrono_literals;

// Ends the head with the blank line, so callers pass it without a trailing line break and put one
// before each further header.
std::string req(const std::string& head, const std::string& body = "") { return head + "\r\n\r\n" + body; }

TEST(ControlReader, Verdicts) {
  const std::string host = "Host: 127.0.0.1:4000";
  struct Case {
    std::string name;
    std::string bytes;
    bool finished;
    int status;  // 0: a request; -1: needs more; -2: dropped
    std::string error;
  };
  // Pads the head to exactly kControlHeadLimit bytes. The blank line added in the table is not
  // part of that size, so a single extra letter is enough to go over the limit.
  std::string bigHead = "GET / HTTP/1.1\r\nX-Pad: ";
  bigHead += std::string(kControlHeadLimit - bigHead.size(), 'a');
  // Host may be missing, but if it is there it must name this machine and the right port. Two
  // Content-Length headers are refused even when they agree, because names are compared without
  // case. 8388609 is 8 x 1024 x 1024 + 1, one byte over the limit, and it is refused from the
  // number alone, with no body sent. A peer that leaves during the head gets no answer, while one
  // that leaves during the body is told so with 400.
  std::vector<Case> cases = {
      {"plain GET", req("GET /health HTTP/1.1\r\n" + host), false, 0, ""},
      {"no Host at all", req("GET /health HTTP/1.1"), false, 0, ""},
      {"lower-case method, HTTP/1.0", req("get /health HTTP/1.0\r\n" + host), false, 0, ""},
      {"LOCALHOST with the port", req("GET / HTTP/1.1\r\nHost: LOCALHOST:4000"), false, 0, ""},
      {"[::1] with the port", req("GET / HTTP/1.1\r\nHost: [::1]:4000"), false, 0, ""},
      {"head of exactly the limit", bigHead + "\r\n\r\n", false, 0, ""},
      {"head one byte over", bigHead + "a\r\n\r\n", false, 431, "request headers too large"},
      {"40000 bytes without a blank line", "GET / HTTP/1.1\r\n" + std::string(40000, 'a'), false, 431,
       "request headers too large"},
      {"partial head", "GET / HTTP/1.1\r\nHost: x", false, -1, ""},
      {"peer gone before the head", "GET / HTTP/1.1\r\nHost: x", true, -2, ""},
      {"two slashes", req("GET //x HTTP/1.1"), false, 400, "invalid request line"},
      {"absolute form", req("GET http://127.0.0.1/ HTTP/1.1"), false, 400, "invalid request line"},
      {"HTTP/2", req("GET / HTTP/2"), false, 400, "invalid request line"},
      {"double space", req("GET  / HTTP/1.1"), false, 400, "invalid request line"},
      {"no colon", req("GET / HTTP/1.1\r\nbroken"), false, 400, "invalid header"},
      {"colon first", req("GET / HTTP/1.1\r\n:x"), false, 400, "invalid header"},
      {"folded line", req("GET / HTTP/1.1\r\nA: b\r\n c"), false, 400, "invalid header"},
      {"space in a name", req("GET / HTTP/1.1\r\nX Y: 1"), false, 400, "ambiguous header"},
      {"two Content-Length", req("POST / HTTP/1.1\r\nContent-Length: 1\r\ncontent-LENGTH: 1", "a"), false,
       400, "ambiguous header"},
      {"Origin null", req("GET / HTTP/1.1\r\nOrigin: null"), false, 403, std::string(kWebPageRefusal)},
      {"Sec-Fetch-Site", req("GET / HTTP/1.1\r\nSec-Fetch-Site: none"), false, 403,
       std::string(kWebPageRefusal)},
      {"localhost on another port", req("GET / HTTP/1.1\r\nHost: localhost:9"), false, 403,
       std::string(kWebPageRefusal)},
      {"chunked", req("POST / HTTP/1.1\r\nTransfer-Encoding: chunked"), false, 400,
       "transfer encoding is not supported"},
      {"plus sign", req("POST / HTTP/1.1\r\nContent-Length: +1", "a"), false, 400, "invalid content length"},
      {"inner space", req("POST / HTTP/1.1\r\nContent-Length: 1 2"), false, 400, "invalid content length"},
      {"no digits", req("POST / HTTP/1.1\r\nContent-Length:"), false, 400, "invalid content length"},
      {"beyond 64 bits", req("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999"), false, 400,
       "invalid content length"},
      {"one byte over the body limit", req("POST / HTTP/1.1\r\nContent-Length: 8388609"), false, 413,
       "request body too large"},
      {"body still coming", req("POST / HTTP/1.1\r\nContent-Length: 10", "abc"), false, -1, ""},
      {"body cut by the peer", req("POST / HTTP/1.1\r\nContent-Length: 10", "abc"), true, 400,
       "incomplete request body"},
  };
  for (const auto& c : cases) {
    // Port 4000 is what the Host headers above are compared with. Without a token in the options,
    // the token check is left out.
    auto r = readControlRequest(c.bytes, c.finished, {.port = 4000, .token = std::nullopt});
    if (c.status == 0) {
      EXPECT_TRUE(std::holds_alternative<ControlRequest>(r)) << c.name;
    } else if (c.status == -1) {
      EXPECT_TRUE(std::holds_alternative<ControlNeedMore>(r)) << c.name;
    } else if (c.status == -2) {
      EXPECT_TRUE(std::holds_alternative<ControlDrop>(r)) << c.name;
    } else {
      auto* refused = std::get_if<ControlRefused>(&r);
      ASSERT_NE(refused, nullptr) << c.name;
      EXPECT_EQ(refused->status, c.status) << c.name;
      EXPECT_EQ(refused->error, c.error) << c.name;
    }
  }
}

TEST(ControlReader, RequestPartsAndRefusalLogLines) {
  // The method keeps its letter case and the target its query, because the routes decide about
  // both. Header names are put in lower case and the spaces around their values removed.
  auto r = readControlRequest(
      req("get /session/a/read?x=1 HTTP/1.0\r\nX-Kelto-Conversation:  c1 \r\nContent-Length: 3", "{}xEXTRA"),
      false, {.port = 1, .token = std::nullopt});
  auto* request = std::get_if<ControlRequest>(&r);
  ASSERT_NE(request, nullptr);
  EXPECT_EQ(request->method, "get");
  EXPECT_EQ(request->target, "/session/a/read?x=1");
  EXPECT_EQ(request->headers.at("x-kelto-conversation"), "c1");
  // Content-Length is 3, so of the eight bytes sent only the first three become the body.
  EXPECT_EQ(request->body, "{}x");  // bytes beyond the length are ignored

  struct Case {
    std::string header;
    std::string line;
  };
  // A token is set and none of these requests carries it. They must still fail as browser requests
  // with 403, which shows that this check comes before the token check.
  for (const auto& c : std::vector<Case>{
           {"Origin: null", "[control] refused browser request (Origin header)"},
           {"Sec-Fetch-Mode: cors", "[control] refused browser request (Fetch Metadata header)"},
           {"Host: localhost:9", "[control] refused browser request (non-loopback Host)"}}) {
    auto v = readControlRequest(req("GET / HTTP/1.1\r\n" + c.header), false, {.port = 4000, .token = "t"});
    auto* refused = std::get_if<ControlRefused>(&v);
    ASSERT_NE(refused, nullptr) << c.header;
    EXPECT_EQ(refused->status, 403) << c.header;  // before the token is looked at
    EXPECT_EQ(refused->logLine.value_or(""), c.line);
  }
}

TEST(ControlReader, Token) {
  ControlReadOptions opts{.port = 4000, .token = "abc123"};
  struct Case {
    std::string header;
    int status;
  };
  // One character too few and one too many are both refused, so the whole token has to match and
  // not just a prefix. The word Bearer is accepted in any letter case, but another scheme with the
  // right token is not.
  for (const auto& c : std::vector<Case>{{"", 401},
                                         {"Authorization: Bearer abc12", 401},
                                         {"Authorization: Bearer abc1234", 401},
                                         {"Authorization: Basic abc123", 401},
                                         {"Authorization: Bearer abc123", 0},
                                         {"Authorization: bearer abc123", 0}}) {
    std::string head = "GET / HTTP/1.1";
    if (!c.header.empty()) head += "\r\n" + c.header;
    auto v = readControlRequest(req(head), false, opts);
    if (c.status == 0) {
      EXPECT_TRUE(std::holds_alternative<ControlRequest>(v)) << c.header;
      continue;
    }
    auto* refused = std::get_if<ControlRefused>(&v);
    ASSERT_NE(refused, nullptr) << c.header;
    EXPECT_EQ(refused->status, 401);
    EXPECT_EQ(refused->error, "control token required");
    EXPECT_EQ(refused->logLine.value_or(""), "[control] refused request without the control token");
  }
}

TEST(ControlQuery, Pieces) {
  // Of two values for one name the last wins. A name without an equals sign has an empty value,
  // and a piece without a name is skipped, as is an empty one. A broken escape stays as written.
  // In "%2B+%41" the escapes become a plus and an A and the bare plus stays a plus, which gives
  // "++A".
  auto q = controlQuery("/x?a=1&a=2&b&=skip&c=%zz&&d=%2B+%41");
  EXPECT_EQ(q, (std::map<std::string, std::string>{{"a", "2"}, {"b", ""}, {"c", "%zz"}, {"d", "++A"}}));
  EXPECT_TRUE(controlQuery("/x?").empty());
  EXPECT_TRUE(controlQuery("/x").empty());
}

TEST(ControlAnswer, HeadAndBody) {
  // The whole answer is compared byte by byte, so the order of the headers is fixed too. The
  // length 13 is the size of {"error":"e"} in bytes.
  EXPECT_EQ(
      controlAnswer(431, {{"error", "e"}}),
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: application/json\r\n"
      "Content-Length: 13\r\nX-Content-Type-Options: nosniff\r\nCross-Origin-Resource-Policy: same-origin\r\n"
      "Cache-Control: no-store\r\nConnection: close\r\n\r\n{\"error\":\"e\"}");
  // Text that is not UTF-8 cannot be written as JSON: the body is an empty object.
  EXPECT_TRUE(controlAnswer(200, {{"x", std::string("\xff")}}).ends_with("\r\n\r\n{}"));
}

// A client on its own thread while this thread runs the main loop.
class ControlListenerTest : public testing::DesktopTest {
 protected:
  struct Exchange {
    std::string received;
    bool closed = false;
  };

  // Returns a connected socket that the caller has to close, or -1 when the connection fails.
  static int connectTo(int port, bool v6 = false) {
    int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // A read gives up after 15 seconds, so a server that stays silent cannot hold the client's
    // thread for good. That is shorter than the 20 seconds for which exchange() runs the loop.
    timeval tv{15, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int rc = 0;
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      a.sin6_addr = in6addr_loopback;
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      rc = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    if (rc != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Reads until the server closes. An error or the time limit ends it in the same way, so an empty
  // result says only that no byte arrived.
  static std::string readAll(int fd) {
    std::string out;
    char buf[4096];
    while (true) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    return out;
  }

  // Sends bytes (closing the sending side when asked) and reads until the server closes.
  std::string exchange(int port, const std::string& bytes, bool shutWrite = false, bool v6 = false) {
    std::atomic<bool> done = false;
    std::string out = "no connection";
    // The server works on the main loop of the test's own thread. A blocking client there would
    // keep the server from ever answering, so the client gets a thread of its own.
    std::thread t([&] {
      int fd = connectTo(port, v6);
      if (fd >= 0) {
        (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (shutWrite) ::shutdown(fd, SHUT_WR);
        out = readAll(fd);
        ::close(fd);
      }
      // Set last, after the text has been stored. The text is returned only after the join, so the
      // two threads never use it at the same time.
      done = true;
    });
    pumpMainLoop([&] { return done.load(); }, 20s);
    t.join();
    return out;
  }

  // Needs an answer that contains the blank line; check the status line first, as the tests do.
  static std::string body(const std::string& answer) { return answer.substr(answer.find("\r\n\r\n") + 4); }

  // Port 0 lets the system pick a free port, which start reports through ready_. The tests read
  // ready_ straight after this call without running the loop, so the report has to come before
  // start returns. Passing no token turns the token check off.
  std::unique_ptr<ControlServer> listen(std::optional<std::string> token = "tok") {
    auto s = std::make_unique<ControlServer>(0);
    s->token = std::move(token);
    s->start([&](std::optional<int> p) { ready_ = p; });
    return s;
  }
  std::optional<int> ready_;
};

TEST_F(ControlListenerTest, ForwardsWithTheTokenAndRefusesWithout) {
  // A second server that is never started plays the window's part: the listener forwards each
  // request to it, and it runs the routes. It is declared first because the forwarding function
  // refers to it.
  ControlServer window(0);
  auto s = listen();
  ASSERT_TRUE(ready_);
  int port = *ready_;
  std::string seenPath;
  ControlHeaders seen;
  s->forwardRequest = [&](const std::string& method, const std::string& path, const std::string& b,
                          const ControlHeaders& headers, ControlReply reply) {
    seenPath = path;
    seen = headers;
    window.perform(method, path, b, headers, std::move(reply));
  };
  std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  auto ok = exchange(port, req("GET /health?x=1 HTTP/1.1\r\n" + host + "\r\nAuthorization: Bearer tok"));
  ASSERT_TRUE(ok.starts_with("HTTP/1.1 200 OK\r\n")) << ok;
  EXPECT_NE(ok.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos);
  auto health = nlohmann::json::parse(body(ok));
  EXPECT_EQ(health["kind"], "kelto-mac");
  EXPECT_EQ(health["downloads_supported"], true);
  EXPECT_EQ(health["tab_limit"], 10);
  // The query is still attached when the request is forwarded, so splitting it off is left to the
  // routes.
  EXPECT_EQ(seenPath, "/health?x=1");
  EXPECT_EQ(seen.at("host"), "127.0.0.1:" + std::to_string(port));

  auto refused = exchange(port, req("GET /health HTTP/1.1\r\n" + host));
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 ")) << refused;
  EXPECT_EQ(body(refused), R"({"error":"control token required"})");
  // The same over ::1, where the machine has it.
  auto v6 = exchange(port, req("GET /health HTTP/1.1\r\nHost: [::1]:" + std::to_string(port)), false, true);
  if (v6 != "no connection") {
    EXPECT_TRUE(v6.starts_with("HTTP/1.1 401 ")) << v6;
  }

  std::string log = kelto::testing::readTestFile(logURL());
  EXPECT_NE(log.find("[control] browser control API on http://127.0.0.1:" + std::to_string(port)),
            std::string::npos);
  EXPECT_NE(log.find("[control] refused request without the control token"), std::string::npos);
  EXPECT_NE(log.find("[control] GET /health?x=1  → 200 in "), std::string::npos) << log;

  // Once cancelled, the port no longer accepts anyone, and the client fails at connecting instead
  // of getting an empty answer.
  s->cancel();
  EXPECT_EQ(exchange(port, req("GET /health HTTP/1.1")), "no connection");
}

TEST_F(ControlListenerTest, AStalledClientIsDroppedAndHoldsNothing) {
  auto s = listen(std::nullopt);
  // Limits may be set after start, as long as it is before the client connects.
  s->limits.receive = 300ms;
  int port = *ready_;
  bool forwarded = false;
  s->forwardRequest = [&](auto&, auto&, auto&, auto&, ControlReply reply) {
    forwarded = true;
    reply(200, nlohmann::json::object());
  };
  auto started = std::chrono::steady_clock::now();
  // Three of ten bytes arrive and the connection stays open, so only the time limit can end it,
  // and it does so without an answer.
  EXPECT_EQ(exchange(port, req("POST /x HTTP/1.1\r\nContent-Length: 10", "abc")), "");
  // The lower bound shows that the server really waited. It lies a little under the 300 ms limit
  // to allow for timers that fire slightly early.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
  EXPECT_FALSE(forwarded);
  // One that closes its side instead is told why.
  auto cut = exchange(port, req("POST /x HTTP/1.1\r\nContent-Length: 10", "abc"), true);
  EXPECT_TRUE(cut.starts_with("HTTP/1.1 400 ")) << cut;
  EXPECT_EQ(body(cut), R"({"error":"incomplete request body"})");
}

TEST_F(ControlListenerTest, ConnectionsBeyondTheLimitAreClosedUnanswered) {
  auto s = listen(std::nullopt);
  s->limits.connections = 2;
  int port = *ready_;
  // Both connections send nothing, yet each takes one of the two places. The pumping afterwards
  // lets the server accept them before the third one comes.
  int a = connectTo(port), b = connectTo(port);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  (void)pumpMainLoop([] { return false; }, 200ms);  // both accepted and held
  std::string third = exchange(port, req("GET /health HTTP/1.1"));
  EXPECT_EQ(third, "");
  ::close(a);
  ::close(b);
  (void)pumpMainLoop([] { return false; }, 200ms);
  // The pause after closing gives the server time to notice and free both places. No forwarding
  // function is set here, so the listener answers the request itself.
  auto again = exchange(port, req("GET /health HTTP/1.1"));
  EXPECT_TRUE(again.starts_with("HTTP/1.1 200 OK")) << again;
}

TEST_F(ControlListenerTest, AnActionThatNeverAnswersGets504) {
  auto s = listen(std::nullopt);
  s->limits.answer = 200ms;
  ControlReply held;
  // Keeps the reply without calling it, as an action that never finishes would, so only the answer
  // limit can end the request.
  s->forwardRequest = [&](auto&, auto&, auto&, auto&, ControlReply reply) { held = std::move(reply); };
  auto answer = exchange(*ready_, req("POST /session/a/read HTTP/1.1"));
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 504 ")) << answer;
  EXPECT_EQ(body(answer), R"({"error":"the browser did not answer in time"})");
  held(200, nlohmann::json::object());  // a late answer changes nothing
  (void)pumpMainLoop([] { return false; }, 50ms);
}

TEST_F(ControlListenerTest, CancelAnswersAWaitingRequest) {
  auto s = listen(std::nullopt);
  int port = *ready_;
  ControlReply held;
  s->forwardRequest = [&](auto&, auto&, auto&, auto&, ControlReply reply) { held = std::move(reply); };
  std::atomic<bool> done = false;
  std::string got;
  // The test has to cancel while the client is still waiting, so it cannot use exchange(), which
  // returns only after the client is done.
  std::thread t([&] {
    int fd = connectTo(port);
    std::string r = req("GET /tabs HTTP/1.1");
    (void)::send(fd, r.data(), r.size(), MSG_NOSIGNAL);
    got = readAll(fd);
    ::close(fd);
    done = true;
  });
  // The stored reply shows that the request has been read in full and forwarded. Cancelling any
  // earlier could meet a connection with no request to answer.
  ASSERT_TRUE(pumpMainLoop([&] { return static_cast<bool>(held); }, 10s));
  s->cancel();
  // The loop runs on so that the 503 can still be delivered after the cancel.
  pumpMainLoop([&] { return done.load(); }, 10s);
  t.join();
  EXPECT_TRUE(got.starts_with("HTTP/1.1 503 ")) << got;
  // The action's own reply may come after the cancel and must then have no effect.
  held(200, nlohmann::json::object());
}

TEST_F(ControlListenerTest, APortInUseIsReported) {
  // Takes a free port and holds it for the whole test, so that the server is certain to find it in
  // use.
  auto taken = kelto::http::listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(taken);
  ControlServer s((*taken)->port());
  bool called = false;
  // A failed start calls back with no port. The flag is checked without running the loop, so the
  // callback has to come from within start itself.
  s.start([&](std::optional<int> p) {
    called = true;
    EXPECT_FALSE(p);
  });
  EXPECT_TRUE(called);
  EXPECT_FALSE(s.listening());
  EXPECT_NE(kelto::testing::readTestFile(logURL()).find("[control] cannot listen on " +
                                                        std::to_string((*taken)->port()) + ": "),
            std::string::npos);
}

TEST_F(ControlListenerTest, TokenFile) {
  // Points the runtime folder at a place in the test's own folder that nobody has created, so
  // writing the token has to make the folders as well.
  env_.set("XDG_RUNTIME_DIR", dir_.file("run"));
  auto token = writeControlToken();
  ASSERT_TRUE(token);
  EXPECT_EQ(token->size(), 64u);
  std::string path = dir_.file("run/keltomac/control-token");
  EXPECT_EQ(controlTokenPath(), path);
  EXPECT_EQ(kelto::testing::readTestFile(path), *token);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask removes the file type bits and leaves the permissions. Only the user may read the
  // token, and only the user may enter its folder.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir_.file("run/keltomac").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto next = writeControlToken();  // a new launch, a new token
  ASSERT_TRUE(next);
  EXPECT_NE(*next, *token);
  removeControlToken();
  EXPECT_FALSE(std::filesystem::exists(path));

  // Without a runtime folder the token's path moves to the state folder. Only the path is checked
  // here; nothing is written.
  env_.unset("XDG_RUNTIME_DIR");
  EXPECT_EQ(controlTokenPath(), dir_.file("state/Kelto/control-token"));
}

}  // namespace
}  // namespace keltomac
