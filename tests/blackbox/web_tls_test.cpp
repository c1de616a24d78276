// HTTPS on the agent port, in a private network namespace (so port 80 and 10.9.8.7 stay there):
// the self-signed pair, redirects of plain HTTP, TLS and HTTP versions, the status route, and a
// configured pair that does or does not load.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "chat_agent.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/proc_entries.hpp"
#include "support/scoped_file_limit.hpp"
#include "support/shell_output.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class WebTLSAgentTest : public ChatAgentTest {
 protected:
  void SetUp() override {
    auto made = NetNamespace::create();
    if (!made) GTEST_SKIP() << made.error().text();
    ns = std::move(*made);
    ASSERT_TRUE(ns->enter());  // this thread, the agent, curl and openssl live there
    auto fakeMade = FakeModelServer::create();
    ASSERT_TRUE(fakeMade.has_value());
    fake = std::move(*fakeMade);
    port = freePort();
  }

  Json baseConfig() const override {
    Json cfg = ChatAgentTest::baseConfig();
    cfg.update({{"webui_enabled", true},
                {"webui_user", "u"},
                {"webui_password", "pw-correct-1"},
                {"webui_tls", true},
                {"agent_name", "Tess"}});
    return cfg;
  }

  // Starts the agent with the configuration; false when it did not reach HTTPS serving.
  bool start(const Json& extra = Json::object(), std::vector<std::string> launcher = {}) {
    Json cfg = baseConfig();
    cfg.update(extra);
    writeTestFile(dir.file("config.json"), dumpJSON(cfg));
    agent.emplace(AgentOptions{{"--standalone", "--port", std::to_string(port)},
                               {{"KELTO_DATA_DIR", dir.path()}},
                               dir.path(),
                               dir.file("agent.log"),
                               std::move(launcher)});
    return agent->waitForLog("plain http on the same port redirects", 60s) &&
           eventually([&] { return curl("https://127.0.0.1:" + p() + "/health") == "200"; }, 20s);
  }

  std::string p() const { return std::to_string(port); }
  // The status code of a request, or "code redirect" with the -w format given.
  std::string curl(const std::string& url, const std::string& extra = "",
                   const std::string& format = "%{http_code}") {
    return shellOutput("curl -sk --max-time 5 -o /dev/null -w '" + format + "' " + extra + " '" + url + "'");
  }
  std::string redirect(const std::string& url) { return curl(url, "", "%{http_code} %{redirect_url}"); }
  std::string sClient(const std::string& args, const std::string& host = "127.0.0.1") {
    return shellOutput("openssl s_client -connect " + host + ":" + p() + " " + args);
  }
  std::string servedFingerprint() {
    return shellOutput("openssl s_client -connect 127.0.0.1:" + p() +
                       " 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
  }
  std::string fileFingerprint(const std::string& path) {
    return shellOutput("openssl x509 -noout -fingerprint -sha256 -in " + path);
  }

  // Signs in with curl's cookie jar; then api() calls carry the cookie.
  void signIn() {
    std::string code =
        curl("https://127.0.0.1:" + p() + "/ui/api/login",
             "-c " + dir.file("jar") +
                 " -H 'Content-Type: application/json' -d '{\"user\":\"u\",\"password\":\"pw-correct-1\"}'");
    ASSERT_EQ(code, "200");
  }
  // Status and body of a call to /ui/api/tls.
  std::pair<std::string, std::string> tlsRoute(const std::string& method, const std::string& body = "",
                                               const std::string& origin = "") {
    std::string o = origin.empty() ? "https://127.0.0.1:" + p() : origin;
    std::string out =
        shellOutput("curl -sk --max-time 10 -w '\\n%{http_code}' -X " + method + " -b " + dir.file("jar") +
                    " -H 'Origin: " + o + "' -H 'Content-Type: application/json' " +
                    (body.empty() ? "" : "-d '" + body + "' ") + "https://127.0.0.1:" + p() + "/ui/api/tls");
    size_t nl = out.rfind('\n');
    return {out.substr(nl + 1), out.substr(0, nl)};
  }

  std::unique_ptr<NetNamespace> ns;
};

TEST_F(WebTLSAgentTest, SelfSignedHTTPSOnEveryAddressWithPlainHTTPRedirected) {
  ASSERT_TRUE(start()) << agent->log();
  const std::string tls = dir.file("tls");
  auto mode = [](const std::string& path) { return fileMode(path).value_or(0); };
  EXPECT_EQ(mode(tls), 0700u);
  EXPECT_EQ(mode(tls + "/cert.pem"), 0644u);
  EXPECT_EQ(mode(tls + "/key.pem"), 0600u);
  EXPECT_TRUE(readTestFile(tls + "/key.pem").starts_with("-----BEGIN EC PRIVATE KEY-----"));
  std::string text = shellOutput("openssl x509 -noout -text -in " + tls + "/cert.pem");
  for (const char* want : {"prime256v1", "ecdsa-with-SHA256", "CN = Tess", "O = Kelto Agent", "DNS:localhost",
                           "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1", "IP Address:10.9.8.7",
                           "TLS Web Server Authentication", "CA:FALSE"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  const std::string log = agent->log();
  EXPECT_NE(log.find("[tls] self-signed certificate written to " + tls + " (SANs [localhost"),
            std::string::npos);
  EXPECT_NE(
      log.find("[tls] HTTPS on selected interfaces (self-signed); plain http on the same port redirects"),
      std::string::npos);

  EXPECT_EQ(redirect("http://127.0.0.1:" + p() + "/ui/"), "301 https://127.0.0.1:" + p() + "/ui/");
  EXPECT_EQ(redirect("http://[::1]:" + p() + "/ui/x?y=1"), "301 https://[::1]:" + p() + "/ui/x?y=1");
  EXPECT_EQ(redirect("http://10.9.8.7:" + p() + "/ui/"), "301 https://10.9.8.7:" + p() + "/ui/");
  // Port 80 of the same addresses, Host without a port.
  EXPECT_TRUE(eventually(
      [&] { return redirect("http://127.0.0.1/ui/") == "301 https://127.0.0.1:" + p() + "/ui/"; }, 8s));
  EXPECT_EQ(redirect("http://10.9.8.7/ui/"), "301 https://10.9.8.7:" + p() + "/ui/");
  for (const char* host : {"127.0.0.1", "[::1]", "10.9.8.7"}) {
    EXPECT_EQ(curl("https://" + std::string(host) + ":" + p() + "/health"), "200") << host;
  }

  EXPECT_NE(sClient("-tls1_2").find("Protocol  : TLSv1.2"), std::string::npos);
  EXPECT_NE(sClient("-tls1_3", "10.9.8.7").find("TLSv1.3"), std::string::npos);
  EXPECT_EQ(sClient("-tls1_1").find("Cipher is ECDHE"), std::string::npos);
  EXPECT_NE(sClient("-alpn h2,http/1.1").find("ALPN protocol: h2"), std::string::npos);
  EXPECT_NE(sClient("-alpn http/1.1").find("ALPN protocol: http/1.1"), std::string::npos);
  const std::string health = "https://127.0.0.1:" + p() + "/health";
  EXPECT_EQ(curl(health, "--http2", "%{http_version} %{http_code}"), "2 200");
  EXPECT_EQ(curl(health, "--http1.1", "%{http_version} %{http_code}"), "1.1 200");

  // A client that sends nothing is closed after the first-byte wait.
  int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  auto began = std::chrono::steady_clock::now();
  timeval tv{12, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char b;
  EXPECT_EQ(::recv(fd, &b, 1, 0), 0);
  auto waited = std::chrono::steady_clock::now() - began;
  EXPECT_GE(waited, 4s);
  EXPECT_LE(waited, 8s);
  ::close(fd);
}

TEST_F(WebTLSAgentTest, StatusRouteAndGuardedRegeneration) {
  ASSERT_TRUE(start()) << agent->log();
  ASSERT_NO_FATAL_FAILURE(signIn());
  const std::string cert = dir.file("tls/cert.pem");
  const std::string key = dir.file("tls/key.pem");

  auto [code, body] = tlsRoute("GET");
  ASSERT_EQ(code, "200") << body;
  Json info = Json::parse(body, nullptr, false);
  EXPECT_EQ(info["self_signed"], true);
  EXPECT_EQ(info["enabled"], true);
  const std::string fp = info.value("fingerprint", "");
  ASSERT_EQ(fp.size(), 95u) << body;
  EXPECT_NE(fileFingerprint(cert).find(fp), std::string::npos);
  EXPECT_NE(servedFingerprint().find(fp), std::string::npos);

  std::tie(code, body) = tlsRoute("POST", R"({"action":"x"})");
  EXPECT_EQ(code, "400");
  EXPECT_EQ(Json::parse(body, nullptr, false), Json::parse(R"({"error":"action must be regenerate"})"));
  const std::string before = readTestFile(cert);
  std::tie(code, body) = tlsRoute("POST", R"({"action":"regenerate"})", "https://evil.example");
  EXPECT_EQ(code, "403") << body;
  EXPECT_EQ(readTestFile(cert), before);

  ASSERT_EQ(::chmod(key.c_str(), 0644), 0);
  std::tie(code, body) = tlsRoute("POST", R"({"action":"regenerate"})");
  EXPECT_EQ(code, "200") << body;
  EXPECT_NE(readTestFile(cert), before);
  EXPECT_EQ(fileMode(key).value_or(0), 0600u);
  EXPECT_TRUE(agent->waitForLog("[tls] self-signed certificate regenerated from the web UI", 5s));
  EXPECT_NE(Json::parse(body, nullptr, false).value("fingerprint", ""), fp);
  EXPECT_NE(servedFingerprint().find(fp), std::string::npos);  // the old one until the next start
}

TEST_F(WebTLSAgentTest, ConfiguredPairIsServedAsIsOrStopsTheStart) {
  const std::string cert = dir.file("mine.pem");
  const std::string key = dir.file("mine.key");
  const std::string other = dir.file("other.key");
  ASSERT_TRUE(runShell("openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=mine -days 3 -keyout " + key +
                       " -out " + cert + " && openssl genrsa -out " + other + " 2048")
                  .ok);

  ASSERT_TRUE(start({{"webui_tls_cert", cert}, {"webui_tls_key", key}})) << agent->log();
  EXPECT_EQ(servedFingerprint(), fileFingerprint(cert));
  ASSERT_NO_FATAL_FAILURE(signIn());
  auto [code, body] = tlsRoute("GET");
  EXPECT_EQ(Json::parse(body, nullptr, false).value("self_signed", true), false) << body;
  EXPECT_FALSE(fileExists(dir.file("tls/cert.pem")));
  agent.reset();

  struct Case {
    std::string cert, key, fatal;
  };
  const Case cases[] = {
      {cert, other,
       "[fatal] Server failed: load TLS certificate (" + cert +
           "): tls: private key does not match public key"},
      {dir.file("none.pem"), key,
       "[fatal] Server failed: load TLS certificate (" + dir.file("none.pem") + "): open "},
  };
  for (const Case& c : cases) {
    Json cfg = baseConfig();
    cfg.update({{"webui_tls_cert", c.cert}, {"webui_tls_key", c.key}});
    writeTestFile(dir.file("config.json"), dumpJSON(cfg));
    agent.emplace(AgentOptions{{"--standalone", "--port", std::to_string(port)},
                               {{"KELTO_DATA_DIR", dir.path()}},
                               dir.path(),
                               dir.file("agent.log")});
    auto st = agent->waitExit(60s);
    ASSERT_TRUE(st.has_value()) << c.fatal;
    EXPECT_EQ(st->exitCode(), 1);
    EXPECT_NE(agent->log().find(c.fatal), std::string::npos) << agent->log();
    agent.reset();
  }
}

// Root is not held to a process limit: the agent runs as a user id of its own (no other process
// has it, so the limit counts only the agent's threads) under that limit, low enough that the
// flood would pass it if a waiting connection held a thread; bench/connection_flood.sh runs it at
// 1,500 in the release build.
TEST_F(WebTLSAgentTest, FloodUnderAThreadLimitLeavesTheAgentServing) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the agent as another user";
  constexpr int kThreads = 200;
  constexpr int kSilent = 3200;             // these only wait to be classified
  constexpr int kStalledHandshakes = 1000;  // these wait parked in their handshake
  const rlim_t needFiles = kStalledHandshakes + kSilent + 1024;
  ScopedFileLimit limit(needFiles);
  if (!limit.ok()) GTEST_SKIP() << limit.why();
  std::vector<int> fds;
  struct CloseAll {
    std::vector<int>& fds;
    ~CloseAll() {
      for (int fd : fds) ::close(fd);
    }
  } closeAll{fds};

  const std::string uid = std::to_string(60000 + ::getpid() % 5000);
  (void)agentEnvironment(dir.path(), {});  // its home folders, made now so they change owner too
  ASSERT_TRUE(runShell("chown -R " + uid + ":" + uid + " " + dir.path()).ok);
  const std::string files = std::to_string(needFiles);
  ASSERT_TRUE(start(Json::object(), {"prlimit", "--nproc=" + std::to_string(kThreads),
                                     "--nofile=" + files + ":" + files, "setpriv", "--reuid=" + uid,
                                     "--regid=" + uid, "--clear-groups", "--"}))
      << agent->log();

  for (int i = 0; i < kSilent + kStalledHandshakes; ++i) {
    int fd = connectLoopback(port);
    if (fd < 0) break;
    fds.push_back(fd);
    // One byte of a ClientHello, then nothing.
    if (i >= kSilent) (void)::send(fd, "\x16", 1, MSG_NOSIGNAL);
  }
  EXPECT_EQ(fds.size(), static_cast<size_t>(kStalledHandshakes + kSilent));
  EXPECT_TRUE(eventually([&] { return curl("https://127.0.0.1:" + p() + "/health") == "200"; }, 60s, 100ms));
  // The burst itself gets threads for a moment (an idle one ends after 5 s); the connections left
  // waiting must not keep them.
  EXPECT_TRUE(eventually([&] { return threadCount(agent->pid()) < static_cast<size_t>(kThreads) / 2; }, 20s, 200ms))
      << threadCount(agent->pid()) << " threads";
  EXPECT_FALSE(agent->waitExit(1s).has_value()) << "the agent ended under the flood\n" << agent->log();
}

}  // namespace
}  // namespace kelto::testing
