// Site origins and certificate records, and the inspection's verdicts over certificates made in
// the test, handed over directly and as a real TLS handshake with a loopback server reports them.
#include <gio/gio.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "base/crypto.hpp"
#include "desktop/core/site_certs/certificate_inspection.hpp"
#include "desktop/core/tests/site_cert_fixtures.hpp"
#include "desktop/core/tests/test_env.hpp"
#include "fakes/fake_agent.hpp"

namespace keltomac {
namespace {

using testing::makeSiteCert;
using testing::SiteCert;
using testing::SiteCertSpec;
using Inspection = BrowserCertificateInspection;

// Hex digest of the DER bytes in upper case, the form in which the inspection reports
// fingerprints, so that tests can compare the two as plain strings.
std::string upperSha256(const std::string& der) {
  std::string hex = kelto::sha256Hex(der);
  // toupper is undefined for negative values other than EOF, hence the cast to unsigned char
  // first.
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

TEST(SiteOrigin, RefusesBadHostsAndPortsAndBracketsIPv6) {
  struct Case {
    std::string host;
    long long port;
    std::optional<std::string> address;
  };
  // Accepted hosts come back in lower case, and an IPv6 address gives the same result with or
  // without its brackets. White space, control, direction-changing and zero-width characters and
  // bytes that are not UTF-8 refuse the host outright instead of being stripped. Ports run from 1
  // to 65535.
  const Case cases[] = {
      {"Example.TEST", 443, "https://example.test:443"},
      {"h", 9, "https://h:9"},
      {"h", 65535, "https://h:65535"},
      {"::1", 8443, "https://[::1]:8443"},
      {"[::1]", 8443, "https://[::1]:8443"},
      {"", 443, std::nullopt},
      {"a b", 443, std::nullopt},
      {"a\nb", 443, std::nullopt},
      {"a\tb", 443, std::nullopt},
      {"a\u202Eb", 443, std::nullopt},
      {"a\u200Bb", 443, std::nullopt},
      {"a\u00A0b", 443, std::nullopt},
      {std::string("a\x7F"), 443, std::nullopt},
      {std::string("bad\xFF"), 443, std::nullopt},
      {"h", 0, std::nullopt},
      {"h", 65536, std::nullopt},
      {"h", -1, std::nullopt},
  };
  for (const auto& c : cases) {
    auto o = BrowserTLSOrigin::make(c.host, c.port);
    // A refused origin becomes nullopt, so one comparison covers both the accepted and the refused
    // rows.
    EXPECT_EQ(o ? std::optional(o->address()) : std::nullopt, c.address) << c.host << " " << c.port;
  }
  // The brackets belong to address() alone; the host field keeps the bare IPv6 form.
  EXPECT_EQ(BrowserTLSOrigin::make("::1", 1)->host, "::1");
}

TEST(SiteOrigin, FromURL) {
  struct Case {
    std::optional<std::string> url;
    std::optional<std::string> address;
  };
  // The scheme matches in any case, a missing port becomes 443, and path and query are dropped.
  // Port 0 is refused here just as in make().
  const Case cases[] = {
      {"https://Example.TEST/path?q=1", "https://example.test:443"},
      {"HTTPS://h:8443/", "https://h:8443"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"http://example.test/", std::nullopt},
      {"https:///nohost", std::nullopt},
      {"https://h:0/", std::nullopt},
      {"not a url", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    // The string_view points into the case's own string, which outlives the call.
    auto o = BrowserTLSOrigin::fromURL(c.url ? std::optional<std::string_view>(*c.url) : std::nullopt);
    EXPECT_EQ(o ? std::optional(o->address()) : std::nullopt, c.address) << c.url.value_or("(none)");
  }
}

TEST(SiteCertificateRecord, FingerprintPairsAndJSONForm) {
  BrowserCertificate c{{"h", 8443}, std::string(64, 'A'), "subject", 100.5, 200.25, std::nullopt};
  std::string pairs = c.formattedFingerprint();
  // 64 digits give 32 pairs joined by 31 colons, 95 characters in all.
  EXPECT_TRUE(RE2::FullMatch(pairs, "(AA:){31}AA")) << pairs;
  // An odd digit count leaves a single digit at the end, and an empty fingerprint gives an empty
  // string with no colon.
  EXPECT_EQ((BrowserCertificate{{}, "ABC", "", 0, 0, {}}.formattedFingerprint()), "AB:C");
  EXPECT_EQ((BrowserCertificate{}.formattedFingerprint()), "");

  auto j = c.toJSON();
  EXPECT_FALSE(j.contains("validityPeriodException"));
  // 100.5 and 200.25 are exact in binary, so comparing them for equality after the trip through
  // JSON is sound.
  EXPECT_EQ(j["validFrom"], 100.5);
  EXPECT_EQ(j["origin"], (nlohmann::json{{"host", "h"}, {"port", 8443}}));
  EXPECT_EQ(BrowserCertificate::fromJSON(j), c);

  // The exception flag has three states: absent, false and true. Absent is written as a missing
  // key, and false must survive the round trip as false, or a reloaded record would no longer
  // equal the stored one.
  auto withFlag = c;
  withFlag.validityPeriodException = false;
  EXPECT_NE(withFlag, c);  // absent differs from false
  EXPECT_EQ(withFlag.toJSON()["validityPeriodException"], false);
  EXPECT_EQ(BrowserCertificate::fromJSON(withFlag.toJSON()), withFlag);

  // Each key is removed from a fresh copy, so a refusal can be put down to that one key. The
  // exception flag is not in the list because its absence is legal.
  for (const char* key : {"origin", "fingerprint", "subject", "validFrom", "validUntil"}) {
    auto broken = j;
    broken.erase(key);
    EXPECT_FALSE(BrowserCertificate::fromJSON(broken)) << key;
  }
  // Values of the wrong JSON type are refused, not converted: neither "8443" as a port nor 1 as a
  // boolean.
  auto textPort = j;
  textPort["origin"]["port"] = "8443";
  EXPECT_FALSE(BrowserCertificate::fromJSON(textPort));
  auto textFlag = j;
  textFlag["validityPeriodException"] = 1;
  EXPECT_FALSE(BrowserCertificate::fromJSON(textFlag));
}

class InspectTest : public ::testing::Test {
 protected:
  // The default flags value 1 is G_TLS_CERTIFICATE_UNKNOWN_CA, the state in which a leaf can be
  // put up for approval. Without a time, the check uses the present moment.
  static Inspection inspect(const std::vector<std::string>& chain, const std::string& host, unsigned flags = 1,
                            std::optional<double> at = std::nullopt) {
    // The origin is dereferenced unchecked, so callers must pass a host that make() accepts.
    return Inspection::inspect({chain, flags}, *BrowserTLSOrigin::make(host, 8443), at.value_or(referenceTimeNow()));
  }
  // Gives a printable text for the other verdicts too, so a comparison with an expected message
  // fails cleanly instead of dereferencing null.
  static std::string message(const Inspection& i) { return i.invalid() ? *i.invalid() : "(not invalid)"; }
};

TEST_F(InspectTest, SelfSignedForTheSiteNeedsApproval) {
  // "lab box" matches none of the hosts tried, so approval here rests on the address entries while
  // the common name merely supplies the subject.
  SiteCert forIP = makeSiteCert({.commonName = "lab box", .ipAddresses = {"127.0.0.1", "::1"}});
  SiteCert forName = makeSiteCert({.commonName = "", .dnsNames = {"site.test", "www.site.test"}});
  struct Case {
    const SiteCert* cert;
    std::string host;
    std::string subject;
  };
  const Case cases[] = {{&forIP, "127.0.0.1", "lab box"},
                        {&forIP, "::1", "lab box"},
                        {&forIP, "[::1]", "lab box"},
                        {&forName, "site.test", "site.test"},
                        {&forName, "WWW.site.test", "site.test"}};
  for (const auto& c : cases) {
    auto verdict = inspect({c.cert->der}, c.host);
    const auto* rec = verdict.approval();
    // ASSERT rather than EXPECT, because the lines below dereference the record.
    ASSERT_NE(rec, nullptr) << c.host << ": " << message(verdict);
    EXPECT_EQ(rec->origin, *BrowserTLSOrigin::make(c.host, 8443));
    EXPECT_EQ(rec->fingerprint, upperSha256(c.cert->der));
    EXPECT_EQ(rec->subject, c.subject);
    EXPECT_EQ(rec->validFrom, testing::certNotBefore(*c.cert));
    EXPECT_EQ(rec->validUntil, testing::certNotAfter(*c.cert));
    // An ordinary approval leaves the flag absent, not false, and its JSON form therefore has no
    // such key.
    EXPECT_FALSE(rec->validityPeriodException.has_value());
    EXPECT_FALSE(verdict.toJSON()["certificate"].contains("validityPeriodException"));
  }
}

TEST_F(InspectTest, IssuedByAnUnknownAuthorityNeedsApprovalOfTheLeaf) {
  SiteCert ca = makeSiteCert({.commonName = "Private CA", .extendedKeyUsage = "", .ca = true});
  // The spec holds a plain pointer to the issuer, so ca has to exist before the leaf is made.
  SiteCert leaf = makeSiteCert({.commonName = "issued", .dnsNames = {"site.test"}, .issuer = &ca});
  // The verdict must not depend on whether the server sends the issuer along with the leaf.
  for (const auto& chain : {std::vector{leaf.der, ca.der}, std::vector{leaf.der}}) {
    auto verdict = inspect(chain, "site.test");
    ASSERT_NE(verdict.approval(), nullptr) << message(verdict);
    // Always the leaf's own bytes, whatever else the chain holds.
    EXPECT_EQ(verdict.approval()->fingerprint, upperSha256(leaf.der));
  }
  // Fifty certificates, or a leaf of a megabyte, are read like any other.
  std::vector<std::string> long_chain{leaf.der};
  // The leaf plus 49 copies of the same authority makes fifty; repeated certificates do no harm.
  for (int i = 0; i < 49; ++i) long_chain.push_back(ca.der);
  EXPECT_NE(inspect(long_chain, "site.test").approval(), nullptr);
  SiteCert big = makeSiteCert({.dnsNames = {"site.test"}, .commentBytes = 1 << 20});
  // Makes sure that the fixture really produced an oversized leaf; otherwise the check below would
  // prove nothing about size.
  ASSERT_GT(big.der.size(), 1u << 20);
  auto bigVerdict = inspect({big.der}, "site.test");
  ASSERT_NE(bigVerdict.approval(), nullptr) << message(bigVerdict);
  EXPECT_EQ(bigVerdict.approval()->fingerprint, upperSha256(big.der));
}

TEST_F(InspectTest, RefusalsAndTheirTexts) {
  const std::string beyond = Inspection::kBeyondUnknownAuthority;
  SiteCert good = makeSiteCert({.dnsNames = {"site.test"}});
  // Valid from two hours ago until one hour ago; the next one starts in an hour and ends in two.
  SiteCert expired = makeSiteCert({.dnsNames = {"site.test"}, .notBeforeOffset = -7200, .notAfterOffset = -3600});
  SiteCert future = makeSiteCert({.dnsNames = {"site.test"}, .notBeforeOffset = 3600, .notAfterOffset = 7200});
  SiteCert clientOnly = makeSiteCert({.dnsNames = {"site.test"}, .extendedKeyUsage = "clientAuth"});
  // A valid certificate followed by one zero byte: the parser must consume the whole input, not
  // just find a certificate at its start.
  std::string trailing = good.der + std::string(1, '\0');
  struct Case {
    std::string what;
    std::vector<std::string> chain;
    std::string host;
    unsigned flags;
    std::string pattern;  // of the message
  };
  // Flags 9 are UNKNOWN_CA (1) plus EXPIRED (8), and 5 is UNKNOWN_CA plus NOT_ACTIVATED (4). Those
  // rows still expect the plain validity text, so the certificate's own dates are judged ahead of
  // the engine's extra flags. With flags 1 the dates alone must lead to the same refusal. The
  // endings after the quoted prefix are OpenSSL's verification error texts, so a library that
  // words them differently fails here.
  const Case cases[] = {
      {"empty chain", {}, "site.test", 1, Inspection::kNotInspected},
      {"empty leaf", {""}, "site.test", 1, Inspection::kNotInspected},
      {"not DER", {"not a certificate"}, "site.test", 1, Inspection::kNotInspected},
      {"bytes after the certificate", {trailing}, "site.test", 1, Inspection::kNotInspected},
      {"expired", {expired.der}, "site.test", 1, Inspection::kNotCurrentlyValid},
      {"expired, as the engine flags it", {expired.der}, "site.test", 9, Inspection::kNotCurrentlyValid},
      {"not valid yet", {future.der}, "site.test", 5, Inspection::kNotCurrentlyValid},
      {"wrong host", {good.der}, "other.test", 1, RE2::QuoteMeta(beyond) + "hostname mismatch"},
      {"wrong address", {good.der}, "127.0.0.1", 1, RE2::QuoteMeta(beyond) + "IP address mismatch"},
      {"no serverAuth usage", {clientOnly.der}, "site.test", 1, RE2::QuoteMeta(beyond) + "unsuitable certificate purpose"},
  };
  for (const auto& c : cases) {
    auto verdict = inspect(c.chain, c.host, c.flags);
    // The null check comes first, so an approval or a trusted verdict fails the row without being
    // dereferenced.
    EXPECT_TRUE(verdict.invalid() && RE2::FullMatch(*verdict.invalid(), c.pattern)) << c.what << ": " << message(verdict);
  }
}

// The engine's flags are those of the load: anything beyond an unknown authority is refused even
// when the leaf-anchored check would pass, and a flag set never counts as system trust.
TEST_F(InspectTest, EngineFlagsBeyondAnUnknownAuthorityAreInvalid) {
  SiteCert good = makeSiteCert({.dnsNames = {"site.test"}});
  // Baseline: the same leaf and host pass with UNKNOWN_CA alone, so the refusals below come from
  // the added flag.
  ASSERT_NE(inspect({good.der}, "site.test", G_TLS_CERTIFICATE_UNKNOWN_CA).approval(), nullptr);
  for (unsigned extra : {G_TLS_CERTIFICATE_BAD_IDENTITY, G_TLS_CERTIFICATE_NOT_ACTIVATED, G_TLS_CERTIFICATE_EXPIRED,
                         G_TLS_CERTIFICATE_REVOKED, G_TLS_CERTIFICATE_INSECURE, G_TLS_CERTIFICATE_GENERIC_ERROR}) {
    // Each flag is tried alone and together with UNKNOWN_CA, for example 2 and 3 for BAD_IDENTITY.
    for (unsigned flags : {extra, extra | G_TLS_CERTIFICATE_UNKNOWN_CA}) {
      auto verdict = inspect({good.der}, "site.test", flags);
      ASSERT_NE(verdict.invalid(), nullptr) << flags;
      EXPECT_TRUE(verdict.invalid()->starts_with(Inspection::kBeyondUnknownAuthority)) << *verdict.invalid();
      // A message longer than the prefix means that a reason was appended to it.
      EXPECT_GT(verdict.invalid()->size(), std::string_view(Inspection::kBeyondUnknownAuthority).size());
    }
  }
  // Zero flags settle the verdict before the chain is looked at: even an empty chain is
  // systemTrusted, whereas with flags 1 it counts as not inspected.
  EXPECT_TRUE(inspect({good.der}, "site.test", 0).systemTrusted());
  EXPECT_TRUE(inspect({}, "site.test", 0).systemTrusted());
  EXPECT_EQ(inspect({}, "site.test", 0).toJSON(), (nlohmann::json{{"verdict", "systemTrusted"}}));
}

TEST_F(InspectTest, ValidityEdgesAreHalfOpen) {
  SiteCert good = makeSiteCert({.dnsNames = {"site.test"}});
  // The edges are read back from the certificate, not computed from the offsets, because its times
  // hold whole seconds.
  double from = testing::certNotBefore(good), until = testing::certNotAfter(good);
  // The first instant is inside the period and the last one outside: from passes, until - 0.5
  // passes, until itself is refused.
  EXPECT_NE(inspect({good.der}, "site.test", 1, from).approval(), nullptr);
  EXPECT_NE(inspect({good.der}, "site.test", 1, until - 0.5).approval(), nullptr);
  EXPECT_EQ(message(inspect({good.der}, "site.test", 1, until)), Inspection::kNotCurrentlyValid);
  EXPECT_EQ(message(inspect({good.der}, "site.test", 1, from - 0.5)), Inspection::kNotCurrentlyValid);
}

TEST_F(InspectTest, SubjectIsCleanedAndCutToWholeCharacters) {
  // Line feed, tab, direction override and zero-width space are removed without a space in their
  // place, so the words run together.
  std::string noisy = "line\nfeed\ttab\u202Eright\u200Bzero";
  // 300 characters, every tenth a line feed or a zero-width space.
  std::string longName;
  // Cleaning has to come before cutting. The 300 characters clean down to 240 letters, of which
  // 200 remain, which is 25 groups of eight. Cutting first would keep 20 groups, or 160 letters.
  for (int i = 0; i < 30; ++i) longName += "abcdefgh\n\u200B";
  std::string combining;
  // 300 letters, each with a combining accent, are 600 code points. The limit of 200 counts a
  // letter and its accent as one, so 400 code points remain and no accent is parted from its
  // letter.
  for (int i = 0; i < 300; ++i) combining += "e\u0301";
  struct Case {
    std::string cn;
    std::string want;
  };
  const Case cases[] = {{noisy, "linefeedtabrightzero"},
                        {longName, [] {
                           std::string s;
                           for (int i = 0; i < 25; ++i) s += "abcdefgh";
                           return s;
                         }()},
                        {combining, [&] {
                           std::string s;
                           for (int i = 0; i < 200; ++i) s += "e\u0301";
                           return s;
                         }()}};
  for (const auto& c : cases) {
    SiteCert cert = makeSiteCert({.commonName = c.cn, .dnsNames = {"site.test"}});
    auto verdict = inspect({cert.der}, "site.test");
    ASSERT_NE(verdict.approval(), nullptr) << message(verdict);
    EXPECT_EQ(verdict.approval()->subject, c.want);
  }
  // No name at all: the host.
  SiteCert bare = makeSiteCert({.commonName = "", .ipAddresses = {"127.0.0.1"}});
  EXPECT_EQ(inspect({bare.der}, "127.0.0.1").approval()->subject, "127.0.0.1");
}

// Inspections run on background threads; more leaves than are kept parsed, at once.
TEST_F(InspectTest, ManyThreadsAtOnce) {
  std::vector<SiteCert> certs;
  for (int i = 0; i < 12; ++i) certs.push_back(makeSiteCert({.dnsNames = {"site.test"}}));
  // Threads count their failures here, and the test asserts once after they have been joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is captured by value because the loop changes it; the certificates and the counter are
    // shared by reference and must outlive the threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 60; ++i) {
        // 5 and 12 share no factor, so a thread passes through all twelve leaves in twelve steps,
        // starting at its own offset. Threads also disagree about the host for a given leaf:
        // certificate 0 goes with other.test in thread 0 (i = 0) and with site.test in thread 1 (i
        // = 7). A verdict remembered by leaf alone would show up as wrong.
        const auto& c = certs[static_cast<size_t>(i * 5 + t) % certs.size()];
        auto v = inspect({c.der}, i % 3 == 0 ? "other.test" : "site.test");
        bool right = i % 3 == 0 ? v.invalid() != nullptr : v.approval() && v.approval()->fingerprint == upperSha256(c.der);
        if (!right) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(ValidityPeriodFailure, OnlyTheLeafsValidityRule) {
  // The first entry of the details is the leaf and the rest are its issuers; an empty object means
  // that nothing failed there.
  auto leafOnly = nlohmann::json::parse(
      R"({"TrustResultValue": 5, "TrustResultDetails": [{"OtherTrustValidityPeriod": false, "StatusCodes": [1]}, {}, {}]})");
  struct Case {
    std::string what;
    std::optional<nlohmann::json> result;
    bool want;
  };
  // Edits a copy, so the rows stay independent of one another.
  auto with = [&](auto edit) {
    auto j = leafOnly;
    edit(j);
    return j;
  };
  // The match is strict: the result must be the number 5, the leaf's rule must be the boolean
  // false (0 does not count), and no other rule may appear for the leaf or an issuer. StatusCodes
  // may be present or missing.
  const Case cases[] = {
      {"the one failure", leafOnly, true},
      {"without status codes", with([](auto& j) { j["TrustResultDetails"][0].erase("StatusCodes"); }), true},
      {"no dictionary", std::nullopt, false},
      {"not a dictionary", nlohmann::json::array(), false},
      {"another result", with([](auto& j) { j["TrustResultValue"] = 4; }), false},
      {"result as text", with([](auto& j) { j["TrustResultValue"] = "5"; }), false},
      {"no details", with([](auto& j) { j.erase("TrustResultDetails"); }), false},
      {"empty details", with([](auto& j) { j["TrustResultDetails"] = nlohmann::json::array(); }), false},
      {"a further rule", with([](auto& j) { j["TrustResultDetails"][0]["SSLHostname"] = false; }), false},
      {"the rule as a number", with([](auto& j) { j["TrustResultDetails"][0]["OtherTrustValidityPeriod"] = 0; }), false},
      {"the rule passed", with([](auto& j) { j["TrustResultDetails"][0]["OtherTrustValidityPeriod"] = true; }), false},
      {"an issuer failing", with([](auto& j) { j["TrustResultDetails"][1]["AnchorTrusted"] = false; }), false},
      {"an issuer not a dictionary", with([](auto& j) { j["TrustResultDetails"][1] = 1; }), false},
  };
  for (const auto& c : cases) EXPECT_EQ(Inspection::hasOnlyValidityPeriodFailure(c.result), c.want) << c.what;
}

TEST(ValidityPeriodFailure, NoExceptionCanBeAppliedHere) {
  SiteCert good = makeSiteCert({.dnsNames = {"site.test"}});
  auto origin = *BrowserTLSOrigin::make("site.test", 443);
  // approval() points into a temporary Inspection, so the record is copied within the same
  // statement.
  auto rec = *Inspection::inspect({{good.der}, 1}, origin, referenceTimeNow()).approval();
  // With the flag set and the origin unchanged, the refusal below cannot be blamed on a missing
  // approval or another site.
  rec.validityPeriodException = true;
  EXPECT_FALSE(Inspection::applyApprovedValidityException({{good.der}, 1}, rec, origin));
}

// What the engine's TLS layer reports for loopback servers with certificates made here.
class InspectHandshakeTest : public keltomac::testing::DesktopTest {
 protected:
  // Serves cert on a loopback port and shakes hands with it, checking it against identity, which
  // may differ from the address dialled. The server lives until the function returns, after the
  // handshake is finished. Each call overwrites the same two files, so calls must follow one
  // another.
  testing::Handshake served(const SiteCert& cert, const std::string& identity) {
    std::string certPath = dir_.file("served.pem"), keyPath = dir_.file("served.key");
    testing::writeText(certPath, cert.pem);
    testing::writeText(keyPath, cert.keyPem);
    keltomac::testing::FakeAgent server("127.0.0.1", keltomac::testing::FakeAgent::Serve::kTLS, certPath, keyPath);
    return testing::tlsHandshake(server.port(), identity);
  }
};

TEST_F(InspectHandshakeTest, VerdictsOverWhatTheTLSLayerHandsOver) {
  SiteCert self = makeSiteCert({.commonName = "loopback", .ipAddresses = {"127.0.0.1"}});
  auto h = served(self, "127.0.0.1");
  ASSERT_FALSE(h.trust.chainDER.empty()) << h.error;
  // Exact equality: a self-signed certificate for the right address must raise no flag but the
  // unknown authority, or it could not be approved.
  EXPECT_EQ(h.trust.flags, static_cast<unsigned>(G_TLS_CERTIFICATE_UNKNOWN_CA));
  // The port differs from the one the server listens on; it goes into the origin and plays no part
  // in matching the certificate.
  auto origin = *BrowserTLSOrigin::make("127.0.0.1", 8443);
  auto verdict = Inspection::inspect(h.trust, origin, referenceTimeNow());
  ASSERT_NE(verdict.approval(), nullptr) << (verdict.invalid() ? *verdict.invalid() : "");
  EXPECT_EQ(verdict.approval()->fingerprint, upperSha256(self.der));

  // The same certificate, now checked against a name it does not carry.
  auto wrongName = served(self, "example.test");
  // Tests the single bit, because other flags may be set beside it.
  EXPECT_NE(wrongName.trust.flags & G_TLS_CERTIFICATE_BAD_IDENTITY, 0u) << wrongName.trust.flags;
  auto refused = Inspection::inspect(wrongName.trust, *BrowserTLSOrigin::make("example.test", 8443), referenceTimeNow());
  ASSERT_NE(refused.invalid(), nullptr);
  EXPECT_TRUE(refused.invalid()->starts_with(Inspection::kBeyondUnknownAuthority)) << *refused.invalid();

  // The address matches, so the dates are what the handshake has to object to.
  SiteCert expired = makeSiteCert({.ipAddresses = {"127.0.0.1"}, .notBeforeOffset = -7200, .notAfterOffset = -3600});
  auto old = served(expired, "127.0.0.1");
  EXPECT_NE(old.trust.flags & G_TLS_CERTIFICATE_EXPIRED, 0u) << old.trust.flags;
  // The leaf's own dates decide the text, although the EXPIRED flag alone, on a leaf that is still
  // current, gives the message about going beyond an unknown authority.
  EXPECT_EQ(*Inspection::inspect(old.trust, origin, referenceTimeNow()).invalid(), Inspection::kNotCurrentlyValid);
}

}  // namespace
}  // namespace keltomac
