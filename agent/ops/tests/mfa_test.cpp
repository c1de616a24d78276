// Two-factor state: codes, enrolment, verification, management, the key file and the QR image.
#include <regex>
#include <sys/stat.h>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#include <stb/stb_image.h>

#include "base/clock.hpp"
#include "base/files.hpp"
#include "base/process.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "ops/mfa.hpp"
#include "ops/ops_schema.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using ::testing::Each;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::SizeIs;

// The RFC 6238 test key "12345678901234567890".
constexpr std::string_view kRFCSecret = "GEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ";

constexpr std::string_view kInvalidCode = "Invalid, expired or already used code";
constexpr std::string_view kTooMany = "Too many attempts. Try again in 5 minutes";
constexpr std::string_view kKeyUnavailable = "2FA key unavailable; restore two-factor.key from backup";
constexpr std::string_view kWrongKey = "2FA secret unavailable; restore the original key";
constexpr std::string_view kPassword = "correct horse battery";

TEST(TOTP, RFC6238SHA1VectorsCutToSixDigits) {
  struct Case {
    std::int64_t time;
    const char* code;
  };
  for (Case c : {Case{59, "287082"}, Case{1111111109, "081804"}, Case{1234567890, "005924"},
                 Case{2000000000, "279037"}}) {
    auto code = lockTOTPCode(kRFCSecret, c.time);
    ASSERT_TRUE(code) << code.error().text();
    EXPECT_EQ(*code, c.code) << c.time;
  }
  // Entered secrets may be lower-case and unpadded.
  EXPECT_EQ(lockTOTPCode("gezdgnbvgy3tqojqgezdgnbvgy3tqojq", 59).value_or(""), "287082");
  EXPECT_FALSE(lockTOTPCode("GEZDGNB1", 59));
}

TEST(Base32, RoundTripsEveryTailLengthWithoutPadding) {
  const std::string data = "\x00\xff\x10kelto\x80";
  for (size_t n = 0; n <= data.size(); ++n) {
    std::string part = data.substr(0, n);
    std::string text = base32Encode(part);
    EXPECT_EQ(text.find('='), std::string::npos);
    auto back = base32Decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error().text();
    EXPECT_EQ(*back, part);
  }
  EXPECT_EQ(base32Encode("foobar"), "MZXW6YTBOI");
  EXPECT_FALSE(base32Decode("MZXW6YTBO"));  // nine characters cannot end a whole byte
  EXPECT_FALSE(base32Decode("MZXW6!TB"));
}

TEST(TOTP, StepWindowAndReplayGuard) {
  const std::int64_t now = 1'800'000'015;
  const std::int64_t step = now / 30;
  auto codeAt = [&](std::int64_t offset) { return lockTOTPCode(kRFCSecret, (step + offset) * 30).value(); };
  struct Case {
    std::string name;
    std::string code;
    std::int64_t guard;
    bool matched;
    std::int64_t matchedStep;
  };
  const Case cases[] = {
      {"previous step", codeAt(-1), -1, true, step - 1},
      {"current step", codeAt(0), -1, true, step},
      {"next step", codeAt(1), -1, true, step + 1},
      {"two steps back", codeAt(-2), -1, false, 0},
      {"two steps ahead", codeAt(2), -1, false, 0},
      {"current step already used", codeAt(0), step, false, 0},
      {"earlier step after a later one", codeAt(-1), step, false, 0},
      {"next step above the guard", codeAt(1), step, true, step + 1},
      {"surrounding white space", " " + codeAt(0) + "\t", -1, true, step},
      {"five digits", codeAt(0).substr(1), -1, false, 0},
      {"six non-digits", "abcdef", -1, false, 0},
  };
  for (const Case& c : cases) {
    MFAStepMatch m = mfaStep(kRFCSecret, c.code, now, c.guard);
    EXPECT_EQ(m.matched, c.matched) << c.name;
    if (c.matched) {
      EXPECT_EQ(m.step, c.matchedStep) << c.name;
    }
  }
}

TEST(MFAProvisioning, URIEncodesTheLabelAsOneSegment) {
  EXPECT_EQ(mfaProvisioningURI("Lab Box", "ABC234"),
            "otpauth://totp/Kelto:Lab%20Box?algorithm=SHA1&digits=6&issuer=Kelto&period=30&secret=ABC234");
  EXPECT_EQ(mfaProvisioningURI("a/b?c", "X"),
            "otpauth://totp/Kelto:a%2Fb%3Fc?algorithm=SHA1&digits=6&issuer=Kelto&period=30&secret=X");
}

TEST(MFAProvisioning, QRImageIs256SquareAndReadsBackTheURI) {
  const std::string uri = mfaProvisioningURI("Lab Box", "JBSWY3DPEHPK3PXPJBSWY3DPEHPK3PXP");
  auto png = lockRenderQRPNG(uri);
  ASSERT_TRUE(png) << png.error().text();
  int w = 0, h = 0, channels = 0;
  unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png->data()),
                                                static_cast<int>(png->size()), &w, &h, &channels, 1);
  ASSERT_NE(pixels, nullptr);
  stbi_image_free(pixels);
  EXPECT_EQ(w, 256);
  EXPECT_EQ(h, 256);

  EXPECT_EQ(lockRenderQRPNG("").error().text(), "empty URI");

  if (!lookPath("zbarimg")) GTEST_SKIP() << "zbarimg not installed";
  testing::TempDir dir;
  testing::writeTestFile(dir.file("qr.png"), *png);
  CommandOptions opts;
  opts.process.argv = {"zbarimg", "--raw", "-q", dir.file("qr.png")};
  auto run = runCommand(Context::background(), opts);
  ASSERT_TRUE(run) << run.error().text();
  EXPECT_EQ(run->stdoutText, uri + "\n");
}

class MFATest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    Config c = *config();
    c.webuiPassword = std::string(kPassword);
    c.agentName = "Lab Box";
    publishConfig(c);
    ASSERT_NO_FATAL_FAILURE(openDB());
    auto st = ensureMFA(*agentDB());
    ASSERT_TRUE(st) << st.error().text();
    setMFAClockForTesting(&clock_);
  }
  void TearDown() override {
    setMFAClockForTesting(nullptr);
    AgentDBTest::TearDown();
  }

  std::int64_t now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.wallNow().time_since_epoch()).count();
  }
  std::string code() const { return lockTOTPCode(secret_, now()).value(); }
  // Moves to the next TOTP step, so the next code is not a replay.
  void nextStep() { clock_.advance(30s); }

  // Setup and enable by "web:a"; returns the recovery codes.
  std::vector<std::string> enrol(int hours = 8) {
    auto setup = mfaSetup("web:a", kPassword);
    EXPECT_TRUE(setup) << setup.error().text();
    if (!setup) return {};
    secret_ = setup->secret;
    auto on = mfaManage("web:a", "enable", code(), hours);
    EXPECT_TRUE(on) << on.error().text();
    nextStep();
    return on ? on->recoveryCodes : std::vector<std::string>{};
  }

  std::string errorOf(const Result<std::int64_t>& r) { return r ? "ok" : r.error().text(); }

  FakeClock clock_;
  std::string secret_;
};

TEST_F(MFATest, EnrolmentStoresOnlySealedSecretAndHashes) {
  auto wrong = mfaSetup("web:a", "not the password");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "Current sign-in password required");
  EXPECT_THAT(rows("SELECT failures FROM agent_mfa"), ::testing::ElementsAre("1"));

  // The key file is made here; its mode must not follow the umask.
  const mode_t umask = ::umask(0277);
  auto setup = mfaSetup("web:a", kPassword);
  ::umask(umask);
  ASSERT_TRUE(setup) << setup.error().text();
  secret_ = setup->secret;
  EXPECT_THAT(secret_, ::testing::MatchesRegex("[A-Z2-7]{32}"));
  EXPECT_THAT(setup->qr, ::testing::StartsWith("data:image/png;base64,"));

  auto on = mfaManage("web:a", "enable", code(), 8);
  ASSERT_TRUE(on) << on.error().text();
  EXPECT_TRUE(on->enabled);
  EXPECT_EQ(on->hours, 8);
  ASSERT_THAT(on->recoveryCodes, SizeIs(10));
  EXPECT_THAT(on->recoveryCodes,
              Each(::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{8}-[0-9a-f]{8}-[0-9a-f]{8}")));

  EXPECT_THAT(rows("SELECT enabled, length(secret), pending IS NULL, failures FROM agent_mfa"),
              ::testing::ElementsAre("1|60|1|0"));
  auto hashes = rows("SELECT hash FROM agent_mfa_recovery");
  EXPECT_THAT(hashes, SizeIs(10));
  EXPECT_THAT(hashes, Each(::testing::MatchesRegex("[0-9a-f]{64}")));

  auto info = statFile(mfaKeyPath());
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0600u);
  EXPECT_EQ(info->size, 32u);

  // Neither the secret nor any recovery code is in the database file or its journal.
  for (const char* name : {"agent.db", "agent.db-wal"}) {
    if (!fileExists(dir_.file(name))) continue;
    std::string bytes = testing::readTestFile(dir_.file(name));
    EXPECT_THAT(bytes, Not(HasSubstr(secret_))) << name;
    for (const auto& rc : on->recoveryCodes) {
      EXPECT_THAT(bytes, Not(HasSubstr(rc.substr(0, 8)))) << name;
    }
  }

  // The enrolling actor holds a grant; every other actor must verify.
  EXPECT_TRUE(mfaAllowed("web:a"));
  EXPECT_FALSE(mfaAllowed("web:b"));
}

TEST_F(MFATest, VerifyGrantsForTheHoursAndRefusesReplays) {
  enrol(3);
  const std::string c = code();
  auto first = mfaVerify("web:b", c);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(*first, now() + 3 * 3600);
  MFAAccess access = mfaAccess("web:b");
  EXPECT_TRUE(access.enabled);
  EXPECT_EQ(access.expires, *first);
  EXPECT_FALSE(access.error);

  EXPECT_EQ(errorOf(mfaVerify("web:c", c)), kInvalidCode);

  clock_.advance(3h);
  EXPECT_FALSE(mfaAllowed("web:b"));
  EXPECT_EQ(mfaAccess("web:b").expires, 0);
  // A verification sweeps grants that have run out.
  ASSERT_EQ(errorOf(mfaVerify("web:c", code())), "ok");
  EXPECT_THAT(rows("SELECT actor FROM agent_mfa_grants ORDER BY actor"), ::testing::ElementsAre("web:c"));
}

TEST_F(MFATest, FiveFailuresBlockEvenAValidCodeUntilTheBlockRunsOut) {
  enrol();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(errorOf(mfaVerify("web:b", "000000x")), kInvalidCode);
  EXPECT_EQ(errorOf(mfaVerify("web:b", code())), kTooMany);
  EXPECT_THAT(rows("SELECT failures, blocked_until > 0 FROM agent_mfa"), ::testing::ElementsAre("5|1"));
  // The block is in the row, so another reader (a restarted agent) sees it too.
  EXPECT_EQ(mfaRead()->blockedUntil, now() + 300);

  clock_.advance(301s);
  EXPECT_EQ(errorOf(mfaVerify("web:b", "nope")), kInvalidCode);
  EXPECT_THAT(rows("SELECT failures, blocked_until FROM agent_mfa"), ::testing::ElementsAre("1|0"));
  EXPECT_EQ(errorOf(mfaVerify("web:b", code())), "ok");
  EXPECT_THAT(rows("SELECT failures, blocked_until FROM agent_mfa"), ::testing::ElementsAre("0|0"));
}

TEST_F(MFATest, RecoveryCodesWorkOnceInAnyWrittenForm) {
  std::vector<std::string> codes = enrol();
  ASSERT_THAT(codes, SizeIs(10));
  auto upper = [](std::string s) {
    for (char& ch : s) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return s;
  };
  auto noDashes = [](std::string s) {
    std::erase(s, '-');
    return s;
  };
  const std::string forms[] = {codes[0], upper(codes[1]), noDashes(codes[2]), "  " + codes[3] + " \n"};
  for (const auto& f : forms) EXPECT_EQ(errorOf(mfaVerify("web:b", f)), "ok") << f;
  EXPECT_EQ(errorOf(mfaVerify("web:b", codes[0])), kInvalidCode);
  EXPECT_THAT(rows("SELECT COUNT(*) FROM agent_mfa_recovery"), ::testing::ElementsAre("6"));
  // A recovery code leaves the replay guard alone: the current TOTP code still passes.
  EXPECT_EQ(errorOf(mfaVerify("web:b", code())), "ok");
}

TEST_F(MFATest, ManagementActionsAndTheirRefusals) {
  auto setup = mfaSetup("web:a", kPassword);
  ASSERT_TRUE(setup);
  secret_ = setup->secret;
  auto err = [](const Result<MFAManageResult>& r) { return r ? std::string("ok") : r.error().text(); };
  EXPECT_EQ(err(mfaManage("web:a", "duration", code(), 8)), "2FA is not enabled");
  EXPECT_EQ(err(mfaManage("web:b", "enable", code(), 8)), "Scan a new QR code first");
  EXPECT_EQ(err(mfaManage("web:a", "enable", code(), 169)), "Choose between 1 and 168 hours");
  clock_.advance(601s);
  EXPECT_EQ(err(mfaManage("web:a", "enable", code(), 8)), "Scan a new QR code first");

  std::vector<std::string> codes = enrol();
  ASSERT_EQ(errorOf(mfaVerify("web:b", code())), "ok");
  nextStep();
  EXPECT_EQ(err(mfaManage("web:a", "bogus", code(), 8)), "Unknown security action");
  EXPECT_EQ(err(mfaManage("web:a", "duration", code(), 0)), "Choose between 1 and 168 hours");

  auto duration = mfaManage("web:a", "duration", code(), 24);
  ASSERT_TRUE(duration) << duration.error().text();
  EXPECT_EQ(duration->hours, 24);
  EXPECT_TRUE(duration->recoveryCodes.empty());
  // Every grant went; the caller got a new one of the new length.
  EXPECT_THAT(rows("SELECT actor, expires - ? FROM agent_mfa_grants", dbArgs(now())),
              ::testing::ElementsAre("web:a|86400"));
  nextStep();

  auto fresh = mfaManage("web:a", "recovery", code(), 0);
  ASSERT_TRUE(fresh) << fresh.error().text();
  ASSERT_THAT(fresh->recoveryCodes, SizeIs(10));
  EXPECT_EQ(errorOf(mfaVerify("web:b", codes[0])), kInvalidCode);  // the old codes are gone
  nextStep();

  auto lock = mfaManage("web:b", "lock", fresh->recoveryCodes[0], 0);
  ASSERT_TRUE(lock) << lock.error().text();
  EXPECT_TRUE(lock->enabled);
  EXPECT_THAT(rows("SELECT COUNT(*) FROM agent_mfa_grants"), ::testing::ElementsAre("0"));
  EXPECT_FALSE(mfaAllowed("web:a"));
  EXPECT_FALSE(mfaAllowed("web:b"));

  auto off = mfaManage("web:a", "disable", code(), 0);
  ASSERT_TRUE(off) << off.error().text();
  EXPECT_FALSE(off->enabled);
  EXPECT_THAT(rows("SELECT enabled, secret IS NULL, hours FROM agent_mfa"), ::testing::ElementsAre("0|1|24"));
  EXPECT_THAT(
      rows("SELECT (SELECT COUNT(*) FROM agent_mfa_grants) + (SELECT COUNT(*) FROM agent_mfa_recovery)"),
      ::testing::ElementsAre("0"));
  EXPECT_TRUE(mfaAllowed("web:z"));
}

TEST_F(MFATest, EnableRefusesRecoveryCodesAndSetupWhileOnIsRefused) {
  std::vector<std::string> codes = enrol();
  auto again = mfaSetup("web:a", kPassword);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Disable 2FA with a current code before replacing it");
  ASSERT_TRUE(mfaManage("web:a", "disable", code(), 0));
  nextStep();
  auto setup = mfaSetup("web:a", kPassword);
  ASSERT_TRUE(setup);
  auto on = mfaManage("web:a", "enable", codes[5], 8);
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().text(), kInvalidCode);
}

TEST_F(MFATest, BrokenKeyFileFailsVerificationWithItsOwnText) {
  enrol();
  const std::string path = mfaKeyPath();
  ASSERT_TRUE(removeFile(path));
  EXPECT_EQ(errorOf(mfaVerify("web:b", code())), kKeyUnavailable);
  EXPECT_FALSE(fileExists(path));  // opening never makes a key

  testing::writeTestFile(path, std::string(31, 'k'));
  EXPECT_EQ(errorOf(mfaVerify("web:b", code())), kKeyUnavailable);

  testing::writeTestFile(path, std::string(32, 'k'));
  EXPECT_EQ(errorOf(mfaVerify("web:b", code())), kWrongKey);
}

TEST_F(MFATest, LapsedPendingEnrolmentDoesNotNeedTheLostKey) {
  ASSERT_TRUE(mfaSetup("web:a", kPassword));
  ASSERT_TRUE(removeFile(mfaKeyPath()));

  // While the pending secret is live, a broken key still stops setup.
  auto live = mfaSetup("web:a", kPassword);
  ASSERT_FALSE(live);
  EXPECT_EQ(live.error().text(), kKeyUnavailable);
  testing::writeTestFile(mfaKeyPath(), std::string(32, 'k'));
  auto replaced = mfaSetup("web:a", kPassword);
  ASSERT_FALSE(replaced);
  EXPECT_EQ(replaced.error().text(), kWrongKey);

  // Once it has lapsed it is discarded unopened; a key is needed again only to seal.
  ASSERT_TRUE(removeFile(mfaKeyPath()));
  clock_.advance(601s);
  auto setup = mfaSetup("web:b", kPassword);
  ASSERT_TRUE(setup) << setup.error().text();
  secret_ = setup->secret;
  EXPECT_EQ(fileSize(mfaKeyPath()).value_or(0), 32u);
  auto on = mfaManage("web:b", "enable", code(), 8);
  ASSERT_TRUE(on) << on.error().text();
}

TEST_F(MFATest, TwoThreadsVerifyingOneCodeAdmitExactlyOne) {
  enrol();
  const std::string c = code();
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (const char* actor : {"api:x", "api:y"}) {
    threads.emplace_back([&, actor] {
      if (mfaVerify(actor, c)) ++admitted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
  EXPECT_THAT(rows("SELECT COUNT(*) FROM agent_mfa_grants WHERE actor LIKE 'api:%'"),
              ::testing::ElementsAre("1"));
}

TEST_F(MFATest, UnreadableStateNeverAdmits) {
  enrol();
  ASSERT_NO_FATAL_FAILURE(exec("DROP TABLE agent_mfa"));
  MFAAccess a = mfaAccess("web:a");
  EXPECT_TRUE(a.enabled);
  EXPECT_TRUE(a.error);
  EXPECT_FALSE(mfaAllowed("web:a"));

  setAgentDB(nullptr);
  auto state = mfaRead();
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().text(), "Security storage unavailable");
  EXPECT_FALSE(mfaAllowed("web:a"));
}

}  // namespace
}  // namespace kelto
