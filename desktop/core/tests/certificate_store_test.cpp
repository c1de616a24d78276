// The approvals store over a real defaults file: one approval per origin in address order, the
// checks of allows, what survives a restart and what a damaged file loads as.
#include "desktop/core/site_certs/certificate_store.hpp"

#include <gtest/gtest.h>

#include "desktop/core/tests/test_env.hpp"
#include "support/temp_dir.hpp"

namespace keltomac {
namespace {

using json = nlohmann::json;

// from and until are seconds relative to now, by default an hour ago to a day ahead. Each call
// reads the clock anew, so two calls with equal arguments can differ in their dates; tests that
// compare records keep the value they saved.
BrowserCertificate approvalFor(const std::string& host, int port, char fill, double from = -3600, double until = 86400) {
  double now = referenceTimeNow();
  return {{host, port}, std::string(64, fill), host + " subject", now + from, now + until, std::nullopt};
}

class CertificateStoreTest : public testing::DesktopTest {
 protected:
  std::string fileText() const { return kelto::testing::readTestFile(store_->path()); }
  // Gives null when the file is not a JSON object or lacks the key, so a list that was never saved
  // can be told from one saved empty.
  json stored() const {
    auto j = json::parse(fileText(), nullptr, false);
    return j.is_object() && j.contains(BrowserCertificateStore::kDefaultsKey) ? j[BrowserCertificateStore::kDefaultsKey]
                                                                              : json();
  }
  static std::vector<std::string> addresses(const BrowserCertificateStore& s) {
    std::vector<std::string> out;
    for (const auto& r : s.records()) out.push_back(r.origin.address());
    return out;
  }
};

TEST_F(CertificateStoreTest, OneApprovalPerOriginMatchedExactly) {
  BrowserCertificateStore store(*store_);
  auto a = approvalFor("h", 8443, 'A'), b = approvalFor("h", 8443, 'B');
  double now = referenceTimeNow();
  EXPECT_TRUE(store.records().empty());
  EXPECT_FALSE(store.allows(a, now));

  store.remember(a);
  EXPECT_TRUE(store.allows(a, now));
  // Same host and port, so B takes A's place and A's fingerprint stops being allowed.
  store.remember(b);
  EXPECT_FALSE(store.allows(a, now));
  EXPECT_TRUE(store.allows(b, now));
  ASSERT_EQ(store.records().size(), 1u);
  EXPECT_EQ(store.records()[0], b);
  // A JSON array of its own in the defaults file, not a blob.
  EXPECT_EQ(stored(), json::array({b.toJSON()}));
  EXPECT_EQ(store.previous(a.origin), b);
  EXPECT_FALSE(store.previous({"h", 9}));

  // The exception flags must agree, absent counting as false; the dates must cover the time.
  auto flagged = b;
  flagged.validityPeriodException = true;
  EXPECT_FALSE(store.allows(flagged, now));
  // b has no flag at all, so an explicit false must match it where true did not.
  flagged.validityPeriodException = false;
  EXPECT_TRUE(store.allows(flagged, now));
  // The period includes its start and excludes its end: at validFrom the approval holds, at
  // validUntil it no longer does.
  EXPECT_FALSE(store.allows(b, b.validUntil));
  EXPECT_TRUE(store.allows(b, b.validFrom));
  auto otherPort = b;
  otherPort.origin.port = 443;
  EXPECT_FALSE(store.allows(otherPort, now));

  // The next start reads the same approval.
  BrowserCertificateStore again(*reopen());
  EXPECT_EQ(again.records(), std::vector{b});
  EXPECT_TRUE(again.allows(b, now));
}

TEST_F(CertificateStoreTest, ListedInAddressOrderPortsAsText) {
  BrowserCertificateStore store(*store_);
  store.remember(approvalFor("h", 9, 'A'));
  store.remember(approvalFor("z", 443, 'B'));
  store.remember(approvalFor("h", 8443, 'C'));
  store.remember(approvalFor("a", 1, 'D'));
  // The whole address is compared as text, so port 8443 comes before port 9.
  const std::vector<std::string> want{"https://a:1", "https://h:8443", "https://h:9", "https://z:443"};
  EXPECT_EQ(addresses(store), want);
  // The order in the file is checked as well as the order in memory, since records() alone would
  // not show how the list was written.
  std::vector<std::string> storedOrder;
  for (const auto& r : stored()) storedOrder.push_back(BrowserCertificate::fromJSON(r)->origin.address());
  EXPECT_EQ(storedOrder, want);
}

TEST_F(CertificateStoreTest, CertificatesOutOfTheirDatesAreNotSaved) {
  BrowserCertificateStore store(*store_);
  store.remember(approvalFor("h", 443, 'A'));
  std::string before = fileText();
  // B ended an hour ago and shares A's origin, so it must not push out the good approval. C starts
  // in an hour and must not add an origin.
  store.remember(approvalFor("h", 443, 'B', -7200, -3600));
  store.remember(approvalFor("n", 443, 'C', 3600, 7200));
  EXPECT_EQ(fileText(), before);
  EXPECT_EQ(addresses(store), std::vector<std::string>{"https://h:443"});
  EXPECT_EQ(store.records()[0].fingerprint[0], 'A');
}

TEST_F(CertificateStoreTest, AnExpiredApprovalStaysListedButAllowsNothing) {
  BrowserCertificateStore store(*store_);
  // Remembering needs a certificate valid at that moment, so this one has a minute left. The test
  // then passes a later time to allows instead of waiting.
  auto a = approvalFor("h", 443, 'A', -3600, 60);
  store.remember(a);
  BrowserCertificateStore later(*reopen());
  EXPECT_EQ(later.records(), std::vector{a});
  EXPECT_FALSE(later.allows(a, a.validUntil + 1));
}

TEST_F(CertificateStoreTest, ForgetRemovesTheOriginAndAlwaysSaves) {
  store_->set(BrowserCertificateStore::kDefaultsKey, "not a list");
  BrowserCertificateStore store(*store_);
  EXPECT_TRUE(store.records().empty());
  EXPECT_EQ(stored(), "not a list");  // kept until the next save

  // Nothing matches this origin, yet forget still saves, and that replaces the unusable value with
  // an empty array.
  store.forget(approvalFor("nobody", 443, 'A'));
  EXPECT_EQ(stored(), json::array());
  auto a = approvalFor("h", 443, 'A'), b = approvalFor("k", 443, 'B');
  store.remember(a);
  store.remember(b);
  auto otherFingerprint = a;
  otherFingerprint.fingerprint = std::string(64, 'F');
  // forget goes by origin alone: a record with another fingerprint still removes A's approval, and
  // B's is untouched.
  store.forget(otherFingerprint);
  EXPECT_EQ(store.records(), std::vector{b});
  EXPECT_EQ(stored(), json::array({b.toJSON()}));
}

TEST_F(CertificateStoreTest, MalformedRecordsAreDroppedOnLoad) {
  auto good = approvalFor("good", 443, 'a');  // lower-case hex is still hex
  auto base = approvalFor("h", 443, 'A').toJSON();
  // Edits a fresh copy of the valid base each time, so every bad record is wrong in just one way
  // and faults do not pile up.
  auto with = [&](auto edit) {
    json j = base;
    edit(j);
    return j;
  };
  // The first eight entries must be dropped: fingerprints of 63 digits or with the non-hex 'G',
  // port 0 or a port as text, an empty host or one with a line break, a missing date, and a plain
  // string. Then come the good record and a valid rival for its origin.
  json list = json::array({
      with([](json& j) { j["fingerprint"] = std::string(63, 'A'); }),
      with([](json& j) { j["fingerprint"] = std::string(64, 'G'); }),
      with([](json& j) { j["origin"]["port"] = 0; }),
      with([](json& j) { j["origin"]["port"] = "443"; }),
      with([](json& j) { j["origin"]["host"] = ""; }),
      with([](json& j) { j["origin"]["host"] = "a\nb"; }),
      with([](json& j) { j.erase("validUntil"); }),
      "not a record",
      good.toJSON(),
      with([](json& j) {
        j["origin"]["host"] = "good";
        j["fingerprint"] = std::string(64, 'D');
      }),
  });
  store_->set(BrowserCertificateStore::kDefaultsKey, list);
  BrowserCertificateStore store(*reopen());
  // Of two for one origin the first stays.
  EXPECT_EQ(store.records(), std::vector{good});
  EXPECT_EQ(stored().size(), list.size());  // loading writes nothing
  // Names an origin that is not in the list, purely to force a save. That is when the dropped
  // entries leave the file.
  store.forget(approvalFor("other", 443, 'E'));
  EXPECT_EQ(stored(), json::array({good.toJSON()}));

  // Values that are not arrays load as no approvals. The string "[]" is among them: it looks like
  // a list but must not be parsed as one.
  for (const json& value : {json::object(), json(7), json(nullptr), json("[]")}) {
    store_->set(BrowserCertificateStore::kDefaultsKey, value);
    EXPECT_TRUE(BrowserCertificateStore(*reopen()).records().empty()) << value.dump();
  }
}

TEST_F(CertificateStoreTest, EncounteredCertificatesAreForThisRunOnly) {
  BrowserCertificateStore store(*store_);
  auto a = approvalFor("h", 443, 'A'), b = approvalFor("h", 443, 'B');
  store.remember(a);
  EXPECT_FALSE(store.known(a.origin));  // saved, but not met yet
  store.encounter(a);
  store.encounter(b);
  // The latest encounter wins, and the approval saved for A has no say in it.
  EXPECT_EQ(store.known(a.origin), b);
  store.forget(a);
  // Forgetting removes the saved approval but not the memory of what this run has met.
  EXPECT_EQ(store.known(a.origin), b);
  EXPECT_FALSE(BrowserCertificateStore(*reopen()).known(a.origin));
  // B was encountered but never remembered, so its fingerprint must not have reached the file
  // through the saves made for A.
  EXPECT_FALSE(fileText().contains("BBBB"));
}

TEST_F(CertificateStoreTest, ObserversHearEveryChange) {
  BrowserCertificateStore store(*store_);
  int heard = 0;
  auto token = store.addObserver([&] { ++heard; });
  store.remember(approvalFor("h", 443, 'A'));
  store.forget(approvalFor("h", 443, 'A'));
  // One call for each change, made before remember and forget return, as no main loop is pumped
  // here.
  EXPECT_EQ(heard, 2);
  store.removeObserver(token);
  store.remember(approvalFor("h", 443, 'A'));
  EXPECT_EQ(heard, 2);
}

}  // namespace
}  // namespace keltomac
