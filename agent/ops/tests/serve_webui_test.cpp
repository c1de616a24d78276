// Serving the agent's listeners until the service context ends.
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "base/log.hpp"
#include "core/config.hpp"
#include "ops/local_agent.hpp"
#include "ops/ops_services.hpp"
#include "ops/web_tls.hpp"
#include "support/agent_process.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/proc_entries.hpp"
#include "support/scoped_file_limit.hpp"
#include "support/shell_output.hpp"
#include "support/stepped_tls_client.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// Connects to 127.0.0.1:port and sends a GET; the socket, or -1 when refused.
int sendGet(int port, const std::string& path) {
  int fd = testing::connectLoopback(port);
  if (fd < 0) return -1;
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  return fd;
}

// The whole answer to a GET; empty when refused or closed without one.
std::string get(int port, const std::string& path) {
  int fd = sendGet(port, path);
  if (fd < 0) return {};
  std::string out;
  char buf[1024];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

class ServeWebUITest : public ::testing::Test {
 protected:
  void SetUp() override {
    configure([](Config&) {});
  }
  void TearDown() override { publishConfig(defaultConfig()); }
  void configure(const std::function<void(Config&)>& edit) {
    Config cfg = defaultConfig();
    cfg.port = port;
    cfg.bindAddr = "127.0.0.1";
    cfg.dataDir = dir.path();
    edit(cfg);
    publishConfig(cfg);
  }

  // Runs serveWebUI on a thread until ctx ends or serving fails.
  std::future<Status> serve(const Context& ctx, http::Handler handler) {
    return std::async(std::launch::async, [this, ctx, handler = std::move(handler)] {
      return serveWebUI(ctx, "127.0.0.1:" + std::to_string(port), handler);
    });
  }

  int port = testing::freePort();
  testing::TempDir dir;
};

TEST_F(ServeWebUITest, ContextEndClosesTheListenersAndReturnsSuccess) {
  auto service = withCancel(Context::background());
  auto served = serve(service.ctx, [](http::ResponseWriter& w, http::Request&) { (void)w.write("hi"); });
  ASSERT_TRUE(testing::eventually([&] { return get(port, "/").find("\r\n\r\nhi") != std::string::npos; }))
      << "never served";

  service.cancel();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  Status st = served.get();
  EXPECT_TRUE(st.has_value()) << st.error().text();
  EXPECT_EQ(sendGet(port, "/"), -1);  // the listener is closed

  // A service stopped before serving began (a signal during start-up) returns as well.
  auto ended = withCancel(Context::background());
  ended.cancel();
  auto early = serve(ended.ctx, [](http::ResponseWriter&, http::Request&) {});
  ASSERT_EQ(early.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(early.get().has_value());
}

// A handler that ignores its request context gets the grace once; the stop does not wait again.
TEST_F(ServeWebUITest, HandlerThatIgnoresTheStopGetsTheGraceOnce) {
  std::mutex mu;
  std::vector<std::string> busyLines;
  setLogSinkForTesting([&](std::string_view line) {
    std::lock_guard lk(mu);
    if (line.find("still busy") != std::string_view::npos) busyLines.emplace_back(line);
  });

  std::promise<void> entered;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> returned;
  auto service = withCancel(Context::background());
  auto served = serve(service.ctx, [&](http::ResponseWriter&, http::Request&) {
    entered.set_value();
    (void)released.wait_for(30s);  // the bound only keeps a broken stop from hanging the test
    returned.set_value();
  });
  int fd = -1;
  ASSERT_TRUE(testing::eventually([&] { return (fd = sendGet(port, "/stuck")) >= 0; }));
  ASSERT_EQ(entered.get_future().wait_for(10s), std::future_status::ready);

  service.cancel();
  const bool stopped = served.wait_for(25s) == std::future_status::ready;
  release.set_value();
  ASSERT_EQ(returned.get_future().wait_for(10s), std::future_status::ready);
  ::close(fd);
  setLogSinkForTesting({});

  ASSERT_TRUE(stopped);
  EXPECT_TRUE(served.get().has_value());
  std::lock_guard lk(mu);
  ASSERT_EQ(busyLines.size(), 1u) << fmt::format("{}", fmt::join(busyLines, "\n"));
  EXPECT_NE(busyLines[0].find("1 connections still busy after 2000ms"), std::string::npos) << busyLines[0];
}

using testing::shellOutput;

TEST_F(ServeWebUITest, TLSServesHTTPSAndRedirectsPlainHTTPOnTheSamePort) {
  configure([](Config& c) { c.webuiTLS = true; });
  testing::LogCapture log;
  auto service = withCancel(Context::background());
  auto served = serve(service.ctx, [](http::ResponseWriter& w, http::Request& r) {
    (void)w.write(fmt::format("{} {}", r.tls ? "tls" : "plain", r.target));
  });
  const std::string https = fmt::format("https://127.0.0.1:{}", port);
  ASSERT_TRUE(testing::eventually([&] {
    return shellOutput("curl -sk " + https + "/a?b=1") == "tls /a?b=1";
  })) << shellOutput("curl -skv " + https + "/a?b=1");
  EXPECT_EQ(shellOutput(fmt::format(
                "curl -s -o /dev/null -w '%{{http_code}} %{{redirect_url}}' http://127.0.0.1:{}/ui/", port)),
            fmt::format("301 https://127.0.0.1:{}/ui/", port));
  EXPECT_EQ(log.containing(
                   "[tls] HTTPS on selected interfaces (self-signed); plain http on the same port redirects")
                .size(),
            1u);

  // The served certificate is the one of the status, and stays so after a regeneration.
  auto servedFingerprint = [&] {
    return shellOutput(
        fmt::format("openssl s_client -connect 127.0.0.1:{} 2>/dev/null | openssl x509 -noout -fingerprint "
                    "-sha256",
                    port));
  };
  std::string fp = tlsInfo().value("fingerprint", "");
  ASSERT_FALSE(fp.empty());
  EXPECT_NE(servedFingerprint().find(fp), std::string::npos);
  ASSERT_TRUE(ensureSelfSignedCert(true).has_value());
  EXPECT_NE(tlsInfo().value("fingerprint", ""), fp);
  EXPECT_NE(servedFingerprint().find(fp), std::string::npos);

  service.cancel();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
  EXPECT_EQ(sendGet(port, "/"), -1);
}

// Handshakes stalled at any point wait without a server thread of their own, so neither HTTPS
// nor the plain redirect of the same port waits behind them.
TEST_F(ServeWebUITest, StalledHandshakesStarveNeitherSideOfThePort) {
  constexpr size_t kEach = 100;
  constexpr size_t kStalled = kEach * std::size(testing::kHandshakeStalls);
  testing::ScopedFileLimit limit(2 * kStalled + 256);
  if (!limit.ok()) GTEST_SKIP() << limit.why();
  configure([](Config& c) { c.webuiTLS = true; });
  auto service = withCancel(Context::background());
  auto served = serve(service.ctx, [](http::ResponseWriter& w, http::Request& r) {
    (void)w.write(fmt::format("{} {}", r.tls ? "tls" : "plain", r.target));
  });
  const std::string https = fmt::format("curl -sk --max-time 10 https://127.0.0.1:{}", port);
  const std::string plain =
      fmt::format("curl -s --max-time 10 -o /dev/null -w '%{{http_code}}' http://127.0.0.1:{}", port);
  ASSERT_TRUE(testing::eventually([&] { return shellOutput(https + "/warm") == "tls /warm"; }));
  ASSERT_EQ(shellOutput(plain + "/warm"), "301");
  const size_t before = testing::threadCount();

  std::vector<std::unique_ptr<testing::SteppedTLSClient>> stalled;
  for (size_t i = 0; i < kStalled; ++i) {
    auto stall = testing::kHandshakeStalls[i % std::size(testing::kHandshakeStalls)];
    stalled.push_back(std::make_unique<testing::SteppedTLSClient>(port, stall));
    ASSERT_TRUE(stalled.back()->ok()) << testing::stallName(stall) << " " << i;
  }
  // Each used to hold a thread until its head time-out, ten seconds after it came.
  EXPECT_LT(testing::threadCount(), before + kEach) << before << " before " << kStalled << " stalled handshakes";
  EXPECT_EQ(shellOutput(https + "/health"), "tls /health");
  EXPECT_EQ(shellOutput(plain + "/health"), "301");

  service.cancel();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
}

// A command-line run trusts exactly the certificate the agent serves: once the file holds another
// pair, the running agent's answers are refused.
TEST_F(ServeWebUITest, LocalRequestsTrustOnlyTheAgentsOwnCertificate) {
  // The refused client drops the handshake while the server still writes to it; the agent
  // ignores SIGPIPE for that (blockTerminationSignals), and so does this test.
  auto* oldPipe = std::signal(SIGPIPE, SIG_IGN);
  configure([](Config& c) { c.webuiTLS = true; });
  auto service = withCancel(Context::background());
  auto served = serve(service.ctx, [](http::ResponseWriter& w, http::Request& r) {
    (void)w.write(r.tls ? "tls " + r.headers.get("Authorization") : "plain");
  });
  Result<LocalAgentAnswer> answer = fail("not tried");
  ASSERT_TRUE(testing::eventually([&] { return (answer = localAgentRequest("GET", "/health", "tok", 3s)).has_value(); }))
      << answer.error().text();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->body, "tls Bearer tok");

  ASSERT_TRUE(ensureSelfSignedCert(true).has_value());  // the file now names a key the agent does not serve
  auto refused = localAgentRequest("GET", "/health", "", 3s);
  ASSERT_FALSE(refused.has_value());
  const auto* detail = errorAs<http::TransportError>(refused.error());
  ASSERT_NE(detail, nullptr) << refused.error().text();
  EXPECT_EQ(detail->curlCode, 90) << refused.error().text();  // CURLE_SSL_PINNEDPUBKEYNOTMATCH
  auto wrongFile = certificatePublicKeyPin(dir.file("missing.pem"));
  ASSERT_FALSE(wrongFile);
  EXPECT_EQ(wrongFile.error().text(), "cannot read the certificate " + dir.file("missing.pem"));

  service.cancel();
  ASSERT_EQ(served.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
  std::signal(SIGPIPE, oldPipe);
}

TEST_F(ServeWebUITest, StartFailuresNameTheirCause) {
  ASSERT_TRUE(ensureSelfSignedCert(false).has_value());  // a pair to misuse
  const std::string cert = dir.file("tls/cert.pem");
  const std::string other = dir.file("other.pem");
  shellOutput("openssl ecparam -name prime256v1 -genkey -noout -out " + other);
  struct Case {
    std::function<void(Config&)> edit;
    std::string error;
  };
  const Case cases[] = {
      {[&](Config& c) {
         c.webuiTLS = true;
         c.webuiTLSCert = cert;
         c.webuiTLSKey = other;
       },
       "load TLS certificate (" + cert + "): tls: private key does not match public key"},
      {[&](Config& c) {
         c.webuiTLS = true;
         c.webuiTLSCert = dir.file("none.pem");
         c.webuiTLSKey = other;
       },
       "load TLS certificate (" + dir.file("none.pem") + "): open " + dir.file("none.pem") +
           ": no such file or directory"},
      {[&](Config& c) {
         c.webuiTLS = true;
         c.dataDir = dir.file("tls/cert.pem/sub");  // a file where the folder goes
       },
       "self-signed certificate: "},
      {[](Config& c) { c.bindAddr = "no-such-host.invalid"; }, "bind_addr: lookup no-such-host.invalid: "},
  };
  for (const Case& c : cases) {
    configure(c.edit);
    auto service = withCancel(Context::background());
    auto served = serve(service.ctx, [](http::ResponseWriter&, http::Request&) {});
    ASSERT_EQ(served.wait_for(10s), std::future_status::ready) << c.error;
    Status st = served.get();
    ASSERT_FALSE(st.has_value()) << c.error;
    EXPECT_TRUE(st.error().text().starts_with(c.error)) << st.error().text();
    EXPECT_EQ(sendGet(port, "/"), -1) << c.error;  // nothing left listening
  }
}

}  // namespace
}  // namespace kelto
