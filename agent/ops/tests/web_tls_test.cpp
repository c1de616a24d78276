// The self-signed pair, the TLS status, the HTTPS redirect and /ui/api/tls.
#include "ops/web_tls.hpp"

#include <chrono>
#include <cstdio>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "base/tls.hpp"
#include "core/config.hpp"
#include "support/log_capture.hpp"
#include "support/recording_writer.hpp"
#include "support/shell_output.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using testing::makeRequest;
using testing::RecordingWriter;

using testing::shellOutput;

mode_t modeOf(const std::string& path) {
  auto m = fileMode(path);
  return m ? *m : 0;
}

class WebTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setConfig([](Config&) {});
  }
  void TearDown() override { publishConfig(defaultConfig()); }

  void setConfig(const std::function<void(Config&)>& edit) {
    Config cfg = defaultConfig();
    cfg.dataDir = dir.path();
    cfg.port = 18443;
    cfg.webuiTLS = true;
    cfg.agentName = "Test Agent";
    edit(cfg);
    publishConfig(cfg);
  }
  std::string certPath() const { return dir.file("tls/cert.pem"); }
  std::string keyPath() const { return dir.file("tls/key.pem"); }

  testing::TempDir dir;
};

TEST_F(WebTLSTest, SelfSignedPairHasTheFieldsModesAndLogLine) {
  setConfig([](Config& c) { c.publicURL = "https://agent.example.org:8443/x"; });
  testing::LogCapture log;
  auto made = ensureSelfSignedCert(false);
  ASSERT_TRUE(made.has_value()) << made.error().text();
  EXPECT_EQ(made->cert, certPath());
  EXPECT_EQ(made->key, keyPath());

  EXPECT_EQ(modeOf(dir.file("tls")), 0700u);
  EXPECT_EQ(modeOf(certPath()), 0644u);
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  std::string key = readFile(keyPath()).value_or("");
  EXPECT_TRUE(key.starts_with("-----BEGIN EC PRIVATE KEY-----\n")) << key;
  EXPECT_TRUE(http::loadTLSServerConfig(certPath(), keyPath()).has_value());

  std::string text = shellOutput("openssl x509 -noout -text -in " + certPath());
  for (const char* want :
       {"ASN1 OID: prime256v1", "Signature Algorithm: ecdsa-with-SHA256",
        "Subject: O = Kelto Agent, CN = Test Agent", "Issuer: O = Kelto Agent, CN = Test Agent",
        "DNS:localhost", "DNS:agent.example.org", "IP Address:127.0.0.1", "IP Address:0:0:0:0:0:0:0:1",
        "TLS Web Server Authentication", "CA:FALSE", "Digital Signature, Key Encipherment"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\n" << text;
  }
  // The name comes first, then the addresses.
  EXPECT_LT(text.find("DNS:agent.example.org"), text.find("IP Address:127.0.0.1"));

  auto lines =
      log.containing("[tls] self-signed certificate written to " + dir.file("tls") + " (SANs [localhost ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("agent.example.org] [127.0.0.1 ::1"), std::string::npos) << lines[0];

  // Not forced and both present: untouched.
  std::string cert = readFile(certPath()).value_or("");
  ASSERT_TRUE(ensureSelfSignedCert(false).has_value());
  EXPECT_EQ(readFile(certPath()).value_or(""), cert);
  EXPECT_EQ(log.containing("[tls] self-signed").size(), 1u);
}

TEST_F(WebTLSTest, AnAddressInThePublicURLBecomesTheFirstIPAndTheAgentNameDefaults) {
  setConfig([](Config& c) {
    c.publicURL = "http://[2001:db8::5]:9/";
    c.agentName = "";
  });
  ASSERT_TRUE(ensureSelfSignedCert(false).has_value());
  std::string text = shellOutput("openssl x509 -noout -text -in " + certPath());
  EXPECT_NE(text.find("CN = Kelto Agent"), std::string::npos) << text;
  EXPECT_NE(text.find("IP Address:2001:DB8:0:0:0:0:0:5, IP Address:127.0.0.1"), std::string::npos) << text;
}

TEST_F(WebTLSTest, RegenerationReplacesBothAsOnePairWithTheKeyBackAt0600) {
  ASSERT_TRUE(ensureSelfSignedCert(false).has_value());
  std::string oldCert = readFile(certPath()).value_or("");
  ASSERT_EQ(::chmod(keyPath().c_str(), 0644), 0);

  // Concurrent forced writes are serialised: whatever wins, the two files match.
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) writers.emplace_back([] { (void)ensureSelfSignedCert(true); });
  for (auto& t : writers) t.join();

  EXPECT_NE(readFile(certPath()).value_or(""), oldCert);
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  EXPECT_EQ(modeOf(certPath()), 0644u);
  auto loaded = http::loadTLSServerConfig(certPath(), keyPath());
  EXPECT_TRUE(loaded.has_value()) << loaded.error().text();
  // Nothing is left under a temporary name.
  EXPECT_EQ(shellOutput("ls -A " + dir.file("tls")), "cert.pem\nkey.pem\n");

  // A key without its certificate (a crash between the renames) makes a new pair.
  ASSERT_TRUE(removeFile(certPath()).has_value());
  std::string oldKey = readFile(keyPath()).value_or("");
  ASSERT_TRUE(ensureSelfSignedCert(false).has_value());
  EXPECT_NE(readFile(keyPath()).value_or(""), oldKey);
  EXPECT_TRUE(http::loadTLSServerConfig(certPath(), keyPath()).has_value());
}

TEST_F(WebTLSTest, StatusOfTheCertificateInUse) {
  // The self-signed pair not made yet: no error.
  nlohmann::json info = tlsInfo();
  EXPECT_EQ(
      info,
      (nlohmann::json{
          {"enabled", true}, {"self_signed", true}, {"cert_path", certPath()}, {"key_path", keyPath()}}));

  ASSERT_TRUE(ensureSelfSignedCert(false).has_value());
  info = tlsInfo();
  std::string fp = info.value("fingerprint", "");
  EXPECT_EQ(fp.size(), 32u * 3 - 1) << fp;
  EXPECT_NE(shellOutput("openssl x509 -noout -fingerprint -sha256 -in " + certPath()).find(fp),
            std::string::npos);
  EXPECT_EQ(fp, toUpperASCII(fp));
  EXPECT_EQ(info["subject"], "Test Agent");
  EXPECT_EQ(info["issuer"], "Test Agent");
  EXPECT_EQ(info["names"][0], "localhost");
  EXPECT_NE(info["names"].dump().find("\"127.0.0.1\",\"::1\""), std::string::npos) << info["names"].dump();
  auto notAfter = parseRFC3339(info.value("not_after", ""));
  ASSERT_TRUE(notAfter.has_value()) << info.dump();
  auto days =
      std::chrono::duration_cast<std::chrono::hours>(*notAfter - std::chrono::system_clock::now()).count() /
      24;
  EXPECT_EQ(days, 3649);  // 87,600 hours less the seconds since creation
  EXPECT_EQ(info.value("not_after", "").size(), std::string("2036-12-13T20:52:41Z").size());

  // A configured pair: its problems show as error.
  struct Case {
    std::string content;  // absent file when empty
    std::string error;
  };
  const Case cases[] = {
      {"", "certificate file not readable: open " + dir.file("mine.pem") + ": No such file or directory"},
      {"just text\n", "certificate file is not PEM"},
      {"-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "certificate unreadable: x509: "},
  };
  for (const Case& c : cases) {
    (void)removeFile(dir.file("mine.pem"));
    if (!c.content.empty()) testing::writeTestFile(dir.file("mine.pem"), c.content);
    setConfig([&](Config& cfg) {
      cfg.webuiTLSCert = " " + dir.file("mine.pem") + " ";
      cfg.webuiTLSKey = dir.file("mine.key");
    });
    info = tlsInfo();
    EXPECT_EQ(info["self_signed"], false);
    EXPECT_EQ(info["cert_path"], dir.file("mine.pem"));
    EXPECT_TRUE(info.value("error", "").starts_with(c.error)) << info.dump();
  }
}

TEST_F(WebTLSTest, CertificatePathsAndBaseURL) {
  struct Case {
    std::string cert, key;
    bool configured;
  };
  for (const Case& c : {Case{"/c.pem", "/k.pem", true}, Case{"/c.pem", "", false}, Case{"", "/k.pem", false},
                        Case{"/c.pem", "  \t", false}}) {
    setConfig([&](Config& cfg) {
      cfg.webuiTLSCert = c.cert;
      cfg.webuiTLSKey = c.key;
    });
    TLSCertPaths p = tlsCertPaths();
    EXPECT_EQ(p.configured, c.configured) << c.cert << "|" << c.key;
    EXPECT_EQ(p.cert, c.configured ? c.cert : certPath());
    EXPECT_EQ(tlsCertificateInUse(), p.cert);
  }
  EXPECT_EQ(localBaseURL(), "https://127.0.0.1:18443");
  setConfig([](Config& cfg) { cfg.webuiTLS = false; });
  EXPECT_EQ(localBaseURL(), "http://127.0.0.1:18443");
  EXPECT_EQ(tlsCertificateInUse(), std::nullopt);
}

TEST_F(WebTLSTest, RedirectKeepsTheHostAndURIOnTheAgentPort) {
  struct Case {
    const char* host;
    const char* target;
    const char* location;
  };
  const Case cases[] = {
      {"127.0.0.1:18443", "/ui/", "https://127.0.0.1:18443/ui/"},
      {"10.9.8.7", "/ui/", "https://10.9.8.7:18443/ui/"},  // port 80: no port in Host
      {"[::1]:18443", "/ui/x?y=1", "https://[::1]:18443/ui/x?y=1"},
      {"[::1]", "/", "https://[::1]:18443/"},
      {"::1", "/", "https://[::1]:18443/"},
      {"agent.local:1", "/a%20b?q", "https://agent.local:18443/a%20b?q"},
      {"", "/", "https://:18443/"},
      {"evil\"<x>:9", "/", "https://evil\"<x>:18443/"},
  };
  for (const Case& c : cases) {
    RecordingWriter w;
    http::Request r = makeRequest("GET", c.target);
    r.host = c.host;
    redirectToHTTPS(w, r);
    EXPECT_EQ(w.status(), 301) << c.host;
    EXPECT_EQ(w.headers().get("Location"), c.location) << c.host;
  }
}

TEST_F(WebTLSTest, RouteRegeneratesOnlyForASameOriginRegenerate) {
  ASSERT_TRUE(ensureSelfSignedCert(false).has_value());
  const std::string cert = readFile(certPath()).value_or("");
  auto call = [](const std::string& method, const std::string& body, const std::string& origin) {
    RecordingWriter w;
    http::Request r =
        makeRequest(method, "/ui/api/tls", body, {{"Content-Type", "application/json"}, {"Origin", origin}});
    r.host = "127.0.0.1:18443";
    uiHandleTLS(w, r);
    return std::pair{w.status(), w.body()};
  };
  const std::string same = "https://127.0.0.1:18443";
  testing::LogCapture log;

  auto [st, body] = call("POST", R"({"action":"regenerate"})", "https://evil.example");
  EXPECT_EQ(st, 403);
  EXPECT_NE(body.find("same-origin JSON request required"), std::string::npos);
  for (const char* bad :
       {R"({"action":"x"})", "not json", "{}", R"({"action":"Regenerate"})", R"(["regenerate"])"}) {
    std::tie(st, body) = call("POST", bad, same);
    EXPECT_EQ(st, 400) << bad;
    EXPECT_EQ(body, "{\"error\":\"action must be regenerate\"}\n") << bad;
  }
  std::tie(st, body) = call("POST", std::string(4100, ' ') + R"({"action":"regenerate"})", same);
  EXPECT_EQ(st, 400);
  EXPECT_EQ(readFile(certPath()).value_or(""), cert);

  // Any other method answers the status, cross-origin or not.
  std::tie(st, body) = call("GET", "", "https://evil.example");
  EXPECT_EQ(st, 200);
  EXPECT_EQ(parseJSON(body).value_or(nlohmann::json())["fingerprint"], tlsInfo()["fingerprint"]);

  ASSERT_EQ(::chmod(keyPath().c_str(), 0644), 0);
  std::tie(st, body) = call("POST", R"({"action":"regenerate"})", same);
  EXPECT_EQ(st, 200);
  EXPECT_NE(readFile(certPath()).value_or(""), cert);
  EXPECT_EQ(modeOf(keyPath()), 0600u);
  EXPECT_EQ(parseJSON(body).value_or(nlohmann::json())["fingerprint"], tlsInfo()["fingerprint"]);
  EXPECT_EQ(log.containing("[tls] self-signed certificate regenerated from the web UI").size(), 1u);

  // A failed write answers 500 with its text and leaves no temporary file.
  ASSERT_TRUE(removeFile(certPath()).has_value());
  ASSERT_TRUE(makeDirs(certPath() + "/in-the-way", 0700).has_value());
  std::tie(st, body) = call("POST", R"({"action":"regenerate"})", same);
  EXPECT_EQ(st, 500);
  EXPECT_NE(body.find(certPath()), std::string::npos) << body;
  EXPECT_EQ(shellOutput("ls -A " + dir.file("tls")), "cert.pem\nkey.pem\n");
}

}  // namespace
}  // namespace kelto
