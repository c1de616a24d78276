// keltomac-dev's certificate probes as a person at a terminal runs them: verdicts over the chain
// a loopback TLS server presented, origins, the saved approvals in defaults.json, the alert text.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "app_paths.hpp"
#include "base/process.hpp"
#include "desktop/core/site_certs/certificate_inspection.hpp"
#include "desktop/core/site_certs/certificate_store.hpp"
#include "desktop/core/tests/site_cert_fixtures.hpp"
#include "desktop/core/tests/test_env.hpp"
#include "fakes/fake_agent.hpp"

namespace keltomac {
namespace {

using json = nlohmann::json;
using testing::makeSiteCert;
using testing::SiteCert;

// Each probe is a separate run of the dev binary, so what one call knows of an earlier one has to
// come through its arguments or through files on disk. That is what lets the tests treat
// defaults.json as the saved state.
class CertCommandTest : public testing::DesktopTest {
 protected:
  // Puts the binary and "cert" in front, so callers pass just the subcommand and its arguments.
  // The exit code is left unchecked here because some tests expect 1 or 2.
  kelto::RunResult dev(std::vector<std::string> args) {
    args.insert(args.begin(), {keltomac::testing::devBinary(), "cert"});
    return runInSession(std::move(args));
  }
  // For probes that must succeed. Parsing runs with exceptions off, so output that is not JSON
  // becomes a discarded value, which equals none of the expected objects, and stderr is printed
  // beside a wrong exit code.
  json devJSON(std::vector<std::string> args) {
    auto r = dev(std::move(args));
    EXPECT_EQ(r.status.exitCode(), 0) << r.stderrText;
    return json::parse(r.stdoutText, nullptr, false);
  }
  std::string file(const std::string& name, const std::string& text) {
    std::string path = dir_.file(name);
    testing::writeText(path, text);
    return path;
  }
  // The chain a TLS server on 127.0.0.1 presents for cert, as PEM, and the flags the TLS layer
  // reported for it.
  std::pair<std::string, unsigned> servedChain(const SiteCert& cert, const std::string& name) {
    // The ".served.pem" suffix keeps the server's input apart from the ".pem" written at the end.
    // Within one test each call needs its own name, or a later chain would replace the file an
    // earlier path points to.
    std::string certPath = file(name + ".served.pem", cert.pem), keyPath = file(name + ".key", cert.keyPem);
    keltomac::testing::FakeAgent server("127.0.0.1", keltomac::testing::FakeAgent::Serve::kTLS, certPath, keyPath);
    auto h = testing::tlsHandshake(server.port(), "127.0.0.1");
    EXPECT_FALSE(h.trust.chainDER.empty()) << h.error;
    std::string pem;
    for (const auto& der : h.trust.chainDER) {
      // d2i_X509 moves the pointer it is given past the bytes it read, so it gets a copy. With
      // nullptr as the first argument it allocates the X509 that is freed at the end of the loop.
      const auto* p = reinterpret_cast<const unsigned char*>(der.data());
      X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
      BIO* bio = BIO_new(BIO_s_mem());
      PEM_write_bio_X509(bio, x);
      char* data = nullptr;
      // The pointer is lent by the BIO and the text has no terminator to rely on, so the bytes are
      // appended by length before BIO_free releases them.
      long len = BIO_get_mem_data(bio, &data);
      pem.append(data, static_cast<size_t>(len));
      BIO_free(bio);
      X509_free(x);
    }
    // PEM has no place for the verification flags, so they travel beside the path and the tests
    // hand them back through --flags.
    return {file(name + ".pem", pem), h.trust.flags};
  }
  std::string defaultsText() const { return kelto::testing::readTestFile(dir_.file("config/KeltoMac/defaults.json")); }
  // A file without the approvals key reads as null, which differs from the empty array of a list
  // that was saved with nothing in it.
  json approvals() const {
    auto j = json::parse(defaultsText(), nullptr, false);
    return j.value(std::string(BrowserCertificateStore::kDefaultsKey), json());
  }
};

// A second opinion on the digest from the openssl tool, which reads the first certificate in the
// file. Colons are dropped, so "AB:CD" becomes "ABCD" and a full SHA-256 is 64 digits. A failed
// run or unmatched output gives "", which cannot equal a real fingerprint.
std::string opensslFingerprint(const std::string& pemPath) {
  kelto::CommandOptions opts;
  opts.process.argv = {"openssl", "x509", "-in", pemPath, "-noout", "-fingerprint", "-sha256"};
  auto r = kelto::runCommand(kelto::Context::background(), opts);
  std::string hex;
  if (!r || !RE2::PartialMatch(r->stdoutText, "Fingerprint=([0-9A-F:]+)", &hex)) return "";
  std::erase(hex, ':');
  return hex;
}

TEST_F(CertCommandTest, InspectVerdicts) {
  SiteCert self = makeSiteCert({.commonName = "self", .ipAddresses = {"127.0.0.1"}});
  auto [chain, flags] = servedChain(self, "self");
  // Pinned to 1 because the wrong-host probe below passes a literal 1 and should differ from this
  // one in its host alone.
  EXPECT_EQ(flags, 1u);
  auto j = devJSON({"inspect", "--host", "127.0.0.1", "--port", "8443", "--flags", std::to_string(flags), chain});
  ASSERT_EQ(j.value("verdict", ""), "approval") << j.dump();
  const auto& c = j["certificate"];
  EXPECT_EQ(c["fingerprint"], opensslFingerprint(chain));
  EXPECT_TRUE(RE2::FullMatch(c.value("fingerprint", ""), "[0-9A-F]{64}"));
  EXPECT_EQ(c["validFrom"], testing::certNotBefore(self));
  EXPECT_EQ(c["validUntil"], testing::certNotAfter(self));
  // Seconds since 2001: a certificate made now starts some 25 years in.
  EXPECT_GT(c["validFrom"].get<double>(), 24 * 365.0 * 86400);
  // The upper bound catches a mixed-up epoch: a Unix time would pass the check above, but it runs
  // 978,307,200 seconds ahead of a count from 2001 and so lies beyond now.
  EXPECT_LT(c["validFrom"].get<double>(), referenceTimeNow());
  EXPECT_FALSE(c.contains("validityPeriodException"));
  EXPECT_EQ(c["origin"], (json{{"host", "127.0.0.1"}, {"port", 8443}}));

  // Same chain and same flag as the approved case, so the host alone turns the verdict from
  // "approval" to "invalid". Only the start of the text is pinned.
  auto wrongHost = devJSON({"inspect", "--host", "example.test", "--port", "8443", "--flags", "1", chain});
  EXPECT_EQ(wrongHost.value("verdict", ""), "invalid");
  EXPECT_TRUE(wrongHost.value("text", "").starts_with(
      "This certificate has problems beyond an unknown authority or an overlong validity period (such as a wrong "
      "hostname or invalid usage). Fix the server certificate. "))
      << wrongHost.dump();
  // Comparing the whole object also shows that this verdict carries neither a text nor a
  // certificate.
  EXPECT_EQ(devJSON({"inspect", "--host", "127.0.0.1", "--port", "8443", "--flags", "0", chain}),
            (json{{"verdict", "systemTrusted"}}));

  // Both offsets are negative, so the validity period has already closed when the server presents
  // the certificate.
  SiteCert expired = makeSiteCert({.ipAddresses = {"127.0.0.1"}, .notBeforeOffset = -7200, .notAfterOffset = -60});
  auto [oldChain, oldFlags] = servedChain(expired, "expired");
  EXPECT_EQ(devJSON({"inspect", "--host", "127.0.0.1", "--port", "8443", "--flags", std::to_string(oldFlags), oldChain}),
            (json{{"verdict", "invalid"},
                  {"text", "The certificate has expired or is not valid yet. Correct the server certificate before "
                           "continuing."}}));
  // An invalid verdict is still a successful probe: devJSON expects exit code 0 for these too. An
  // empty file and a PEM frame around something that is no certificate give the same answer.
  auto notInspected = json{{"verdict", "invalid"}, {"text", "The server certificate could not be inspected."}};
  EXPECT_EQ(devJSON({"inspect", "--host", "h", "--port", "443", file("empty.pem", "")}), notInspected);
  EXPECT_EQ(devJSON({"inspect", "--host", "h", "--port", "443",
                     file("junk.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")}),
            notInspected);
  // The chain is the good one from above, so the text has to blame the site, not the certificate.
  EXPECT_EQ(devJSON({"inspect", "--host", "a b", "--port", "443", chain}),
            (json{{"verdict", "invalid"}, {"text", "The certificate could not be validated for this site."}}));
  // Leaving out --port is a usage error and ends in 2, apart from the 1 that unusable values give
  // in the other tests.
  EXPECT_EQ(dev({"inspect", "--host", "h", chain}).status.exitCode(), 2);
}

TEST_F(CertCommandTest, Origins) {
  struct Case {
    std::string host, port, out;
  };
  // Bare and bracketed IPv6 print alike, names are lower-cased and 443 is spelled out. Ports run
  // from 1 to 65535, so 0 and 65536 are the nearest refused values. An empty out marks a refusal:
  // nothing on stdout and exit code 1.
  const Case cases[] = {{"[::1]", "8443", "https://[::1]:8443\n"}, {"::1", "443", "https://[::1]:443\n"},
                        {"Example.TEST", "443", "https://example.test:443\n"}, {"a b", "443", ""},
                        {"h", "0", ""}, {"h", "65536", ""}, {"h", "-1", ""}, {"h", "x", ""}, {"", "443", ""}};
  for (const auto& c : cases) {
    auto r = dev({"origin", c.host, c.port});
    EXPECT_EQ(r.stdoutText, c.out) << c.host << " " << c.port;
    EXPECT_EQ(r.status.exitCode(), c.out.empty() ? 1 : 0) << c.host << " " << c.port;
  }
}

TEST_F(CertCommandTest, RememberAllowsForgetAndList) {
  auto [chainA, flagsA] = servedChain(makeSiteCert({.ipAddresses = {"127.0.0.1"}}), "a");
  // A different certificate for the same address. Both are inspected with port 8443, so they share
  // one origin and compete for one approval.
  auto [chainB, flagsB] = servedChain(makeSiteCert({.ipAddresses = {"127.0.0.1"}}), "b");
  auto a = devJSON({"inspect", "--host", "127.0.0.1", "--port", "8443", chainA})["certificate"];
  auto b = devJSON({"inspect", "--host", "127.0.0.1", "--port", "8443", chainB})["certificate"];
  ASSERT_TRUE(a.is_object() && b.is_object());
  std::string aPath = file("A.json", a.dump()), bPath = file("B.json", b.dump());
  EXPECT_EQ(dev({"remember", aPath}).status.exitCode(), 0);
  EXPECT_EQ(dev({"allows", aPath}).stdoutText, "true\n");
  // Remembering B replaces A instead of joining it, so the saved list holds B alone and A is no
  // longer allowed.
  EXPECT_EQ(dev({"remember", bPath}).status.exitCode(), 0);
  EXPECT_EQ(approvals(), json::array({b}));
  EXPECT_EQ(dev({"allows", aPath}).stdoutText, "false\n");
  EXPECT_EQ(dev({"allows", bPath}).stdoutText, "true\n");

  double now = referenceTimeNow();
  auto record = [&](const std::string& host, int port, double from, double until) {
    return json{{"origin", {{"host", host}, {"port", port}}},
                {"fingerprint", std::string(64, 'C')},
                {"subject", host},
                {"validFrom", from},
                {"validUntil", until}};
  };
  EXPECT_EQ(dev({"remember", file("h9.json", record("h", 9, now - 60, now + 3600).dump())}).status.exitCode(), 0);
  EXPECT_EQ(dev({"remember", file("h8443.json", record("h", 8443, now - 60, now + 3600).dump())}).status.exitCode(), 0);
  // Port 9 was remembered first yet is listed last: addresses sort as text, and "h:8443" comes
  // before "h:9" because '8' is less than '9'.
  EXPECT_EQ(dev({"list"}).stdoutText, "https://127.0.0.1:8443 " + b["fingerprint"].get<std::string>() +
                                          "\nhttps://h:8443 " + std::string(64, 'C') + "\nhttps://h:9 " +
                                          std::string(64, 'C') + "\n");

  // The raw text is compared, so even a rewrite in another layout would show. The record ended a
  // minute ago and is not saved, though remember still exits with 0.
  std::string before = defaultsText();
  EXPECT_EQ(dev({"remember", file("old.json", record("old", 443, now - 7200, now - 60).dump())}).status.exitCode(), 0);
  EXPECT_EQ(defaultsText(), before);

  EXPECT_EQ(dev({"forget", bPath}).status.exitCode(), 0);
  EXPECT_EQ(dev({"allows", bPath}).stdoutText, "false\n");
  EXPECT_EQ(approvals().size(), 2u);
  // An object without the fields of a record and a path with no file behind it both end in 1.
  EXPECT_EQ(dev({"remember", file("bad.json", "{}")}).status.exitCode(), 1);
  EXPECT_EQ(dev({"allows", dir_.file("missing.json")}).status.exitCode(), 1);
}

TEST_F(CertCommandTest, AlertText) {
  double now = referenceTimeNow();
  // The two records differ in their fingerprint alone, so the title for a changed certificate can
  // come from nothing else.
  auto record = [&](char fill) {
    return json{{"origin", {{"host", "h"}, {"port", 8443}}},
                {"fingerprint", std::string(64, fill)},
                {"subject", "site"},
                {"validFrom", now - 60},
                {"validUntil", now + 3600}};
  };
  std::string aPath = file("A.json", record('A').dump()), bPath = file("B.json", record('B').dump());
  auto changed = devJSON({"alert", "--cert", bPath, "--previous", aPath});
  EXPECT_EQ(changed["title"], "This website’s certificate has changed");
  // The alert shows the 64 digits as 32 pairs joined by colons: one pair here and 31 more from the
  // loop.
  std::string aPairs = "AA";
  for (int i = 1; i < 32; ++i) aPairs += ":AA";
  EXPECT_NE(changed.value("detail", "").find("\n\nPreviously approved\n" + aPairs), std::string::npos)
      << changed.dump();
  EXPECT_EQ(changed["buttons"], (json{"Cancel", "Continue Once", "Remember Certificate"}));
  EXPECT_EQ(devJSON({"alert", "--cert", bPath})["title"], "Review this website’s certificate");
  // A previous approval with the same fingerprint is no change, so the title is that of a first
  // review.
  EXPECT_EQ(devJSON({"alert", "--cert", bPath, "--previous", bPath})["title"], "Review this website’s certificate");
}

}  // namespace
}  // namespace keltomac
