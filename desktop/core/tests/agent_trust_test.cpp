// Verdicts over certificates made in the test: system trust, this computer's agent file, pins.
#include "desktop/core/agent_trust.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "desktop/core/app_log.hpp"
#include "desktop/core/places.hpp"
#include "desktop/core/settings.hpp"
#include "desktop/core/tests/test_env.hpp"

namespace keltomac {
namespace {

using testing::DesktopTest;
using testing::makeCert;

// Puts certificates made on the spot before AgentTrust and checks the verdict variant that comes
// back. The fixture's eval passes a chain of one certificate along with the system's own verdict,
// false unless a test says otherwise. Verdicts also depend on state outside the object: the
// certificate and configuration files under agentDir and the agents in Settings, which the tests
// write first. A certificate that needs approval is fetched with takePending and handed to
// approve, after which the same certificate is trusted.
class AgentTrustTest : public DesktopTest {
 protected:
  void writeLocalCert(const std::string& pem) {
    std::filesystem::create_directories(agentDir() + "/tls");
    kelto::testing::writeTestFile(agentDir() + "/tls/cert.pem", pem);
  }
  Verdict eval(const std::string& host, int port, const std::string& der, bool system = false) {
    std::vector<std::string> chain{der};
    return trust_.evaluate(host, port, chain, system);
  }
  AgentTrust trust_;
};

TEST_F(AgentTrustTest, FingerprintAndPresentedFacts) {
  auto cert = makeCert("agent.test");
  auto p = presentCertificate("box", 8443, cert.der);
  // 32 byte pairs with 31 colons between them.
  EXPECT_TRUE(RE2::FullMatch(p.fingerprint, "([0-9A-F]{2}:){31}[0-9A-F]{2}")) << p.fingerprint;
  EXPECT_EQ(p.subject, "agent.test");
  EXPECT_FALSE(p.notAfter.empty());
  auto junk = presentCertificate("box", 8443, "not a certificate");
  // Bytes that cannot be read as a certificate still give something to show: the host stands in
  // for the subject and the end date stays empty.
  EXPECT_EQ(junk.subject, "box");
  EXPECT_EQ(junk.notAfter, "");
}

TEST_F(AgentTrustTest, NoChainIsNotAgentTrust) {
  // The system's yes does not help when there is no certificate to judge.
  EXPECT_TRUE(std::holds_alternative<NotAgentTrust>(trust_.evaluate("h", 1, {}, true)));
}

TEST_F(AgentTrustTest, SystemTrustCountsExceptOnLoopback) {
  auto cert = makeCert("public");
  EXPECT_TRUE(isTrusted(eval("example.org", 443, cert.der, true)));
  writeLocalCert(makeCert("local").pem);
  // With a local certificate file in place, that file decides for loopback hosts, and the system's
  // yes is overruled. Brackets and letter case make no difference to what counts as loopback.
  for (const char* host : {"127.0.0.1", "localhost", "::1", "[::1]", "LOCALHOST"}) {
    EXPECT_TRUE(std::holds_alternative<Changed>(eval(host, 443, cert.der, true))) << host;
  }
}

TEST_F(AgentTrustTest, LocalAgentCertificateFile) {
  auto local = makeCert("local");
  auto other = makeCert("other");
  writeLocalCert(local.pem);
  ASSERT_EQ(localAgentFingerprint(), fingerprint(local.der));
  EXPECT_TRUE(isTrusted(eval("127.0.0.1", 18669, local.der)));
  EXPECT_TRUE(isTrusted(eval("[::1]", 18669, local.der)));
  auto v = eval("localhost", 18669, other.der);
  ASSERT_TRUE(std::holds_alternative<Changed>(v));
  EXPECT_EQ(std::get<Changed>(v).previous, fingerprint(local.der));
  // Unlike a changed pin, a mismatch with the local file leaves nothing to approve.
  EXPECT_EQ(trust_.takePending("localhost", 18669), std::nullopt);

  // A pair of the agent's configuration is what it serves: its first certificate counts.
  std::string dir = agentDir();
  // The order matters: other comes first and local second, so reading the last certificate would
  // give the wrong fingerprint. The configuration names the file without a folder, and it is found
  // in the agent's own. The key file is named but never written, so naming it is enough here.
  kelto::testing::writeTestFile(dir + "/mine.pem", other.pem + local.pem);
  kelto::testing::writeTestFile(dir + "/config.json",
                                R"({"webui_tls": true, "webui_tls_cert": "mine.pem", "webui_tls_key": "mine.key"})");
  EXPECT_EQ(localAgentFingerprint(), fingerprint(other.der));
  // A certificate without its key is not served: the agent's own pair is.
  kelto::testing::writeTestFile(dir + "/config.json", R"({"webui_tls": true, "webui_tls_cert": "mine.pem"})");
  EXPECT_EQ(localAgentFingerprint(), fingerprint(local.der));
}

TEST_F(AgentTrustTest, UnusableCertificateFilesGiveNoLocalFingerprint) {
  auto local = makeCert("local");
  std::string crlf;
  // Rewrites the PEM with CRLF line ends. The certificate inside is the one accepted elsewhere, so
  // only the line ends can be the reason it is turned down.
  for (char c : local.pem) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  for (const std::string& text : {crlf, std::string("-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n"),
                                  std::string("garbage !!\n")}) {
    writeLocalCert(text);
    EXPECT_EQ(localAgentFingerprint(), std::nullopt);
  }
  // Judged by pin instead.
  Settings::setAgents({{"l", "https://127.0.0.1:18669/ui/", fingerprint(local.der)}});
  EXPECT_TRUE(isTrusted(eval("127.0.0.1", 18669, local.der)));
}

TEST_F(AgentTrustTest, PendingApproveAndChange) {
  Settings::setAgents({{"a", "https://box.lan:8443/ui/", {}}, {"b", "https://box.lan:9443/ui/", {}}});
  auto first = makeCert("first");
  auto v = eval("box.lan", 8443, first.der);
  ASSERT_TRUE(std::holds_alternative<NeedsApproval>(v));
  auto pending = trust_.takePending("box.lan", 8443);
  ASSERT_TRUE(pending);
  // 64 hex digits and 31 colons.
  EXPECT_EQ(pending->fingerprint.size(), 95u);
  EXPECT_EQ(trust_.takePending("BOX.lan", 8443), std::nullopt);
  EXPECT_EQ(trust_.takePending("never", 1), std::nullopt);

  trust_.approve(*pending);
  EXPECT_EQ(trust_.takePending("box.lan", 8443), std::nullopt);
  EXPECT_TRUE(isTrusted(eval("box.lan", 8443, first.der)));
  // Approval is stored with the agent in Settings, not just in this AgentTrust object.
  EXPECT_EQ(Settings::agents()[0].certSHA256, pending->fingerprint);
  EXPECT_NE(kelto::testing::readTestFile(logURL()).find("[trust] box.lan pinned to " + pending->fingerprint),
            std::string::npos);

  // The other agent on the same server has a certificate of its own; approving it leaves the
  // first one trusted.
  auto second = makeCert("second");
  ASSERT_TRUE(std::holds_alternative<NeedsApproval>(eval("box.lan", 9443, second.der)));
  trust_.approve(*trust_.takePending("box.lan", 9443));
  EXPECT_TRUE(isTrusted(eval("box.lan", 9443, second.der)));
  EXPECT_TRUE(isTrusted(eval("box.lan", 8443, first.der)));

  auto renewed = makeCert("renewed");
  auto changed = eval("box.lan", 8443, renewed.der);
  ASSERT_TRUE(std::holds_alternative<Changed>(changed));
  // The verdict carries the pinned fingerprint as the previous one, while the new certificate
  // waits under the same host and port, so the user can compare the two and approve the change.
  EXPECT_EQ(std::get<Changed>(changed).previous, pending->fingerprint);
  EXPECT_EQ(trust_.takePending("box.lan", 8443)->fingerprint, fingerprint(renewed.der));
}

}  // namespace
}  // namespace keltomac
