// Certificate loading and TLS serving over loopback, checked with the openssl and curl programs.
#include "base/tls.hpp"

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <deque>
#include <future>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/agent_process.hpp"
#include "support/eventually.hpp"
#include "support/proc_entries.hpp"
#include "support/scoped_file_limit.hpp"
#include "support/shell_output.hpp"
#include "support/stepped_tls_client.hpp"
#include "support/temp_dir.hpp"

namespace kelto::http {
namespace {

using namespace std::chrono_literals;

std::pair<bool, std::string> sh(const std::string& cmd) {
  auto run = testing::runShell(cmd);
  return {run.ok, run.output};
}

// Keys and certificates made once with the openssl program.
class TLSFiles {
 public:
  TLSFiles() {
    std::string d = dir.path();
    auto [ok, out] = sh(
        "cd " + d +
        " && openssl ecparam -name prime256v1 -genkey -noout -out ec.pem"
        " && openssl pkcs8 -topk8 -nocrypt -in ec.pem -out pkcs8.pem"
        " && openssl req -x509 -new -key ec.pem -subj /CN=leaf -days 2 -out ec_cert.pem"
        " && openssl ecparam -name prime256v1 -genkey -noout -out other.pem"
        " && openssl genrsa -traditional -out rsa.pem 2048"
        " && openssl req -x509 -new -key rsa.pem -subj /CN=rsa -days 2 -out rsa_cert.pem"
        " && openssl pkcs8 -topk8 -in ec.pem -passout pass:secret -out encrypted.pem"
        " && openssl ec -in ec.pem -aes128 -passout pass:secret -out legacy_encrypted.pem"
        " && openssl req -x509 -new -key other.pem -subj /CN=ca -days 2 -out ca.pem"
        " && openssl req -new -key ec.pem -subj /CN=chained -out leaf.csr"
        " && openssl x509 -req -in leaf.csr -CA ca.pem -CAkey other.pem -CAcreateserial -days 2 -out leaf.pem"
        " && cat leaf.pem ca.pem > chain.pem && : > empty.pem && mkdir folder");
    ready = ok;
    if (!ok) ADD_FAILURE() << out;
  }
  std::string path(std::string_view name) const { return dir.file(name); }

  testing::TempDir dir;
  bool ready = false;
};

// Kept for the whole run and removed at its exit.
TLSFiles& files() {
  static TLSFiles f;
  return f;
}

TEST(TLSLoad, KeyFormatsAndFailures) {
  TLSFiles& f = files();
  ASSERT_TRUE(f.ready);
  struct Case {
    const char* cert;
    const char* key;
    std::string want;  // empty: loads
  };
  const Case cases[] = {
      {"ec_cert.pem", "ec.pem", ""},     // SEC 1
      {"ec_cert.pem", "pkcs8.pem", ""},  // PKCS#8
      {"rsa_cert.pem", "rsa.pem", ""},   // PKCS#1
      {"chain.pem", "ec.pem", ""},       // leaf and its issuer
      {"missing.pem", "ec.pem", "open " + f.path("missing.pem") + ": no such file or directory"},
      {"ec_cert.pem", "missing.pem", "open " + f.path("missing.pem") + ": no such file or directory"},
      {"folder", "ec.pem", "read " + f.path("folder") + ": is a directory"},
      {"empty.pem", "ec.pem", "tls: failed to find any PEM data in certificate input"},
      {"ec.pem", "ec.pem",
       "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM "
       "inputs "
       "may have been switched"},
      {"ec_cert.pem", "empty.pem", "tls: failed to find any PEM data in key input"},
      {"ec_cert.pem", "ec_cert.pem",
       "tls: found a certificate rather than a key in the PEM for the private key"},
      {"ec_cert.pem", "other.pem", "tls: private key does not match public key"},
      {"rsa_cert.pem", "ec.pem", "tls: private key type does not match public key type"},
      // Encrypted keys fail instead of asking for a passphrase.
      {"ec_cert.pem", "encrypted.pem", "tls: failed to parse private key"},
      {"ec_cert.pem", "legacy_encrypted.pem", "tls: failed to parse private key"},
  };
  for (const Case& c : cases) {
    auto cfg = loadTLSServerConfig(f.path(c.cert), f.path(c.key));
    if (c.want.empty()) {
      EXPECT_TRUE(cfg.has_value()) << c.cert << " " << c.key << ": " << cfg.error().text();
    } else {
      ASSERT_FALSE(cfg.has_value()) << c.cert << " " << c.key;
      EXPECT_EQ(cfg.error().text(), c.want) << c.cert << " " << c.key;
    }
  }
}

// An HTTPS server on a loopback port with the chain certificate, and more with others on demand.
class TLSServing : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(files().ready);
    // As the agent does at start: a TLS write to a peer that already left fails, it does not kill.
    ::signal(SIGPIPE, SIG_IGN);
    port = serveWith("chain.pem", "ec.pem");
  }
  void TearDown() override {
    for (auto& s : servers) s.server->shutdown(1s);
  }
  // Short, so a stalled handshake ends soon; long enough for a real one on a loaded machine.
  static ServerOptions quickOptions() {
    ServerOptions opt;
    opt.readHeaderTimeout = 2s;
    return opt;
  }
  // The port of a new server for the pair; 0 when it did not start.
  int serveWith(const char* cert, const char* key, ServerOptions opt = quickOptions(), Handler handler = echo) {
    auto cfg = loadTLSServerConfig(files().path(cert), files().path(key));
    EXPECT_TRUE(cfg.has_value()) << cfg.error().text();
    auto l = listenTCP("127.0.0.1", 0);
    EXPECT_TRUE(l.has_value());
    if (!cfg || !l) return 0;
    int p = (*l)->port();
    Serving& s = servers.emplace_back();
    s.server = Server::create(std::move(handler), opt);
    s.served = std::async(std::launch::async, [srv = s.server.get(), l = tlsListener(*cfg, std::move(*l))]() mutable {
      return srv->serve(std::move(l));
    });
    return p;
  }
  static void echo(ResponseWriter& w, Request& r) { (void)w.write(r.tls ? "secure " + r.path : "plain"); }
  std::string client(const std::string& args, int to = 0) {
    return sh("openssl s_client -connect 127.0.0.1:" + std::to_string(to == 0 ? port : to) + " " + args).second;
  }

  struct Serving {
    std::unique_ptr<Server> server;
    std::future<Status> served;
  };
  int port = 0;
  std::deque<Serving> servers;  // a deque: the serving threads hold pointers into it
};

TEST_F(TLSServing, ServesHTTPSWithTheChainOverTLS12And13Only) {
  auto [ok, body] = sh(fmt::format("curl -sk https://127.0.0.1:{}/x?y=1", port));
  EXPECT_TRUE(ok);
  EXPECT_EQ(body, "secure /x");

  EXPECT_NE(client("-tls1_2").find("Protocol  : TLSv1.2"), std::string::npos);
  EXPECT_NE(client("-tls1_3").find("TLSv1.3"), std::string::npos);
  EXPECT_EQ(client("-tls1_1").find("Cipher is ECDHE"), std::string::npos);
  EXPECT_NE(client("-alpn h2,http/1.1").find("ALPN protocol: http/1.1"), std::string::npos);
  EXPECT_NE(client("-alpn h2").find("No ALPN negotiated"), std::string::npos);

  std::string shown = client("-showcerts");
  size_t certs = 0;
  for (size_t at = 0; (at = shown.find("BEGIN CERTIFICATE", at)) != std::string::npos; ++at) ++certs;
  EXPECT_EQ(certs, 2u) << shown;
}

TEST_F(TLSServing, TLS12OffersOnlyForwardSecretAEADSuites) {
  const int rsa = serveWith("rsa_cert.pem", "rsa.pem");
  ASSERT_NE(rsa, 0);
  struct Case {
    const char* suite;
    bool ecdsa;  // the suite's certificate: the EC chain, else the RSA one
    bool offered;
  };
  const Case cases[] = {
      {"ECDHE-ECDSA-AES128-GCM-SHA256", true, true},
      {"ECDHE-ECDSA-AES256-GCM-SHA384", true, true},
      {"ECDHE-ECDSA-CHACHA20-POLY1305", true, true},
      {"ECDHE-RSA-AES128-GCM-SHA256", false, true},
      {"ECDHE-RSA-AES256-GCM-SHA384", false, true},
      {"ECDHE-RSA-CHACHA20-POLY1305", false, true},
      {"ECDHE-ECDSA-AES128-SHA", true, false},     // CBC
      {"ECDHE-ECDSA-AES256-SHA384", true, false},  // CBC
      {"ECDHE-RSA-AES128-SHA256", false, false},   // CBC
      {"AES128-GCM-SHA256", false, false},         // RSA key exchange: no forward secrecy
      {"DHE-RSA-AES128-GCM-SHA256", false, false},
  };
  for (const Case& c : cases) {
    std::string out = client(std::string("-tls1_2 -cipher ") + c.suite, c.ecdsa ? port : rsa);
    if (c.offered) {
      EXPECT_NE(out.find(std::string("Cipher is ") + c.suite), std::string::npos) << c.suite << "\n" << out;
    } else if (out.find("no cipher match") == std::string::npos) {
      EXPECT_NE(out.find("alert handshake failure"), std::string::npos) << c.suite << "\n" << out;
    }
    // Otherwise this machine's OpenSSL, as built and configured, has no such suite at all (a
    // system configuration may drop DHE), so the server, on the same library, cannot agree to it.
  }
  // TLS 1.3 is as before.
  EXPECT_NE(client("-tls1_3 -ciphersuites TLS_CHACHA20_POLY1305_SHA256").find("TLS_CHACHA20_POLY1305_SHA256"),
            std::string::npos);
}

// Waits for the server to end the connection; true when it did within the limit.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  char buf[512];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return true;
  }
  return false;
}

TEST_F(TLSServing, StalledOrBrokenHandshakesCloseOnlyTheirConnection) {
  int stalled = testing::connectLoopback(port);
  ASSERT_GE(stalled, 0);
  ASSERT_EQ(::send(stalled, "\x16", 1, MSG_NOSIGNAL), 1);  // one byte of a ClientHello, then nothing

  int garbage = testing::connectLoopback(port);
  ASSERT_GE(garbage, 0);
  std::string junk = "\x16\x03\x01\x00\x05hello";
  ASSERT_EQ(::send(garbage, junk.data(), junk.size(), MSG_NOSIGNAL), static_cast<ssize_t>(junk.size()));
  EXPECT_TRUE(closedWithin(garbage, 10s));

  // Meanwhile another client is served.
  EXPECT_EQ(sh(fmt::format("curl -sk https://127.0.0.1:{}/ok", port)).second, "secure /ok");

  EXPECT_TRUE(closedWithin(stalled, 10s)) << "the header time-out did not end the handshake";
  ::close(stalled);
  ::close(garbage);
}

// Long limits, so only what a test is about closes a stalled handshake.
ServerOptions patientTLSOptions(size_t cap, std::chrono::milliseconds overloadTimeout) {
  ServerOptions opt;
  opt.maxConnections = cap;
  opt.readHeaderTimeout = 60s;
  opt.overloadTimeout = overloadTimeout;
  return opt;
}

using testing::HandshakeStall;
using testing::kHandshakeStalls;
using testing::SteppedTLSClient;
using testing::stallName;

TEST_F(TLSServing, StalledHandshakesHoldNoThreadAndCarryOnLater) {
  constexpr size_t kEach = 50;
  testing::ScopedFileLimit limit(8 * kEach + 256);
  if (!limit.ok()) GTEST_SKIP() << limit.why();
  const int patient = serveWith("chain.pem", "ec.pem", patientTLSOptions(4096, 60s));
  ASSERT_NE(patient, 0);
  // Starts the process-wide helpers, so the count below is of waiting connections.
  ASSERT_EQ(sh(fmt::format("curl -sk https://127.0.0.1:{}/warm", patient)).second, "secure /warm");
  const size_t before = testing::threadCount();

  std::vector<std::vector<std::unique_ptr<SteppedTLSClient>>> stalled(std::size(kHandshakeStalls));
  for (size_t k = 0; k < std::size(kHandshakeStalls); ++k) {
    for (size_t i = 0; i < kEach; ++i) {
      stalled[k].push_back(std::make_unique<SteppedTLSClient>(patient, kHandshakeStalls[k]));
      ASSERT_TRUE(stalled[k].back()->ok()) << stallName(kHandshakeStalls[k]) << " " << i;
    }
  }
  // Threads that took the first bytes wait a few seconds for more work, then go.
  EXPECT_TRUE(testing::eventually([&] { return testing::threadCount() <= before + 4; }, 30s, 20ms))
      << testing::threadCount() << " threads, " << before << " before " << std::size(kHandshakeStalls) * kEach
      << " stalled handshakes";
  EXPECT_EQ(sh(fmt::format("curl -sk https://127.0.0.1:{}/meanwhile", patient)).second, "secure /meanwhile");

  // Each handshake carries on where it stopped.
  for (size_t k = 0; k < std::size(kHandshakeStalls); ++k) {
    SCOPED_TRACE(stallName(kHandshakeStalls[k]));
    for (auto& c : stalled[k]) EXPECT_TRUE(c->finishAndGet("/later").ends_with("secure /later"));
  }
}

TEST_F(TLSServing, StalledHandshakesGiveWayAtTheCapAndUnderOverload) {
  {
    SCOPED_TRACE("at the cap");
    constexpr size_t kCap = 8;
    const int p = serveWith("chain.pem", "ec.pem", patientTLSOptions(kCap, 60s));
    ASSERT_NE(p, 0);
    std::vector<std::unique_ptr<SteppedTLSClient>> stalled;
    for (size_t i = 0; i < kCap; ++i) {
      stalled.push_back(std::make_unique<SteppedTLSClient>(p, kHandshakeStalls[i % std::size(kHandshakeStalls)]));
      ASSERT_TRUE(stalled.back()->ok()) << i;
    }
    // The one waiting longest gives way to a new client.
    EXPECT_EQ(sh(fmt::format("curl -sk --max-time 20 https://127.0.0.1:{}/new", p)).second, "secure /new");
    EXPECT_TRUE(stalled.front()->closedWithin(10s));
    for (size_t i = 1; i < kCap; ++i) EXPECT_FALSE(stalled[i]->closedWithin(50ms)) << i;
  }
  {
    SCOPED_TRACE("above 90% of the cap");
    constexpr size_t kCap = 40;
    constexpr size_t kBusy = 36;  // exactly 90%: each stalled handshake beyond it is overload
    // Shared with the handlers, which the server runs after this block.
    auto busy = std::make_shared<std::atomic<size_t>>(0);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    struct Release {
      std::promise<void>& p;
      ~Release() { p.set_value(); }
    } releaseAtEnd{release};
    auto hold = [busy, released](ResponseWriter& w, Request& r) {
      ++*busy;
      (void)released.wait_for(60s);
      echo(w, r);
    };
    const int p = serveWith("chain.pem", "ec.pem", patientTLSOptions(kCap, 300ms), hold);
    ASSERT_NE(p, 0);
    // These start waiting before the overload, with the long limit.
    std::vector<std::unique_ptr<SteppedTLSClient>> stalled;
    for (HandshakeStall stall : kHandshakeStalls) {
      stalled.push_back(std::make_unique<SteppedTLSClient>(p, stall));
      ASSERT_TRUE(stalled.back()->ok()) << stallName(stall);
    }
    std::vector<std::unique_ptr<SteppedTLSClient>> handlers;
    for (size_t i = 0; i < kBusy; ++i) {
      handlers.push_back(std::make_unique<SteppedTLSClient>(p, HandshakeStall::kAfterHandshake));
      ASSERT_TRUE(handlers.back()->sendRequest("/busy")) << i;
    }
    ASSERT_TRUE(testing::eventually([&] { return busy->load() == kBusy; }, 30s));
    for (size_t i = 0; i < stalled.size(); ++i) {
      EXPECT_TRUE(stalled[i]->closedWithin(10s)) << stallName(kHandshakeStalls[i]);
    }
  }
}

}  // namespace
}  // namespace kelto::http
