// The two-factor gates: secure-connection test, actors, refusals, admission, the shared watcher
// and the chat gate.
#include "ops/mfa_gate.hpp"

#include <chrono>
#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "core/config.hpp"
#include "core/db/database.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "ops/mfa.hpp"
#include "ops/ops_schema.hpp"
#include "support/eventually.hpp"
#include "support/recording_writer.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::makeRequest;
using testing::RecordingWriter;

// The whole prompt, compared exactly wherever the chat gate has to ask for a code.
constexpr std::string_view kRequired =
    "🔒 2FA required. In a private chat, send /2fa followed by your authenticator code or a recovery code.";

TEST(MFASecureRequestTest, TLSOrLoopbackPeerAddressingALocalHost) {
  struct Case {
    std::string peer, host, target;
    bool tls;
    bool secure;
  };
  const Case cases[] = {
      {"203.0.113.5:4000", "example.test", "/2fa", true, true},
      {"127.0.0.1:4000", "localhost", "/2fa", false, true},
      {"127.0.0.1:4000", "LocalHost:18669", "/2fa", false, true},
      {"127.8.9.1:4000", "127.0.0.1:18669", "/2fa", false, true},
      {"[::1]:4000", "[::1]:18669", "/2fa", false, true},
      {"[::ffff:127.0.0.1]:4000", "[::1]", "/2fa", false, true},
      // The URL's host wins over the Host header.
      {"127.0.0.1:4000", "example.test", "http://localhost:18669/2fa", false, true},
      {"127.0.0.1:4000", "localhost", "http://example.test/2fa", false, false},
      {"127.0.0.1:4000", "example.test", "/2fa", false, false},
      {"127.0.0.1:4000", "192.168.1.2:18669", "/2fa", false, false},
      {"127.0.0.1:4000", "localhost.example.test", "/2fa", false, false},
      {"192.168.1.9:4000", "localhost", "/2fa", false, false},
      {"[2001:db8::1]:4000", "[::1]", "/2fa", false, false},
      // Hosts that do not parse.
      {"127.0.0.1:4000", "", "/2fa", false, false},
      {"127.0.0.1:4000", "[::1", "/2fa", false, false},
      {"127.0.0.1:4000", "::1", "/2fa", false, false},
      {"127.0.0.1:4000", "localhost:port", "/2fa", false, false},
      {"127.0.0.1:4000", "[localhost]:80", "/2fa", false, false},
      {"", "localhost", "/2fa", false, false},
  };
  for (const Case& c : cases) {
    // The fields that the decision depends on are set by hand for each case.
    http::Request r = makeRequest("POST", "/2fa");
    r.remoteAddr = c.peer;
    r.host = c.host;
    r.target = c.target;
    r.tls = c.tls;
    EXPECT_EQ(mfaSecureRequest(r), c.secure) << c.peer << " " << c.host << " " << c.target;
  }
}

TEST(MFAActorTest, APIActorHashesBothHeaders) {
  http::Request bare = makeRequest("GET", "/stop");
  // Missing headers are hashed as empty text, so the actor keeps its usual form.
  EXPECT_EQ(mfaAPIActor(bare), "api:" + sha256Hex("") + ":" + sha256Hex(""));
  // Same bearer token, different second header: these are two actors, and a grant for one does not
  // serve the other.
  http::Request a = makeRequest("GET", "/stop", {}, {{"Authorization", "Bearer T"}, {"X-Kelto-2FA", "one"}});
  http::Request b = makeRequest("GET", "/stop", {}, {{"Authorization", "Bearer T"}, {"X-Kelto-2FA", "two"}});
  EXPECT_EQ(mfaAPIActor(a), "api:" + sha256Hex("Bearer T") + ":" + sha256Hex("one"));
  EXPECT_NE(mfaAPIActor(a), mfaAPIActor(b));
}

TEST(MFARejectTest, RefusalBodies) {
  RecordingWriter denied;
  mfaReject(denied);
  EXPECT_EQ(denied.status(), 403);
  EXPECT_EQ(denied.body(), "{\"error\":\"2FA required\",\"code\":\"mfa_required\"}\n");
  EXPECT_EQ(denied.headers().get("Cache-Control"), "no-store");

  RecordingWriter broken;
  // The cause of the failure must not reach the client; the body asserted below names no table.
  Error err = Error("no such table: agent_mfa");
  mfaReject(broken, &err);
  EXPECT_EQ(broken.status(), 503);
  EXPECT_EQ(broken.body(), "{\"error\":\"Security verification unavailable\",\"code\":\"mfa_required\"}\n");
  // Both refusals forbid caching, so an old refusal is not shown again after verification.
  EXPECT_EQ(broken.headers().get("Cache-Control"), "no-store");
}

// Two-factor state in a real database: protection switched on and grants written by hand.
class MFAGateTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    // Creates the two-factor tables and the row with id 1 that enable() updates.
    auto st = ensureMFA(*agentDB());
    ASSERT_TRUE(st) << st.error().text();
  }

  void exec(const std::string& sql, DBArgs args = {}) {
    // A failed check here ends only this helper; the test itself goes on.
    auto st = agentDB()->exec(Context::background(), sql, std::move(args));
    ASSERT_TRUE(st) << sql << ": " << st.error().text();
  }
  // Sets only the flag. No secret exists then, so admission depends on the grants written by hand.
  void enable() { exec("UPDATE agent_mfa SET enabled = 1 WHERE id = 1"); }
  // The expiry is in Unix seconds. Replacing lets a test shorten or expire an actor's earlier
  // grant.
  void grant(const std::string& actor, std::int64_t expires) {
    exec("INSERT OR REPLACE INTO agent_mfa_grants(actor, expires) VALUES (?, ?)", dbArgs(actor, expires));
  }
  static std::int64_t now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  // Runs mfaServe around a handler that records the context it was given.
  struct Served {
    RecordingWriter w;
    bool ran = false;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  // Runs one request through the gate. When the gate refuses, ran stays false and the writer holds
  // the refusal.
  Served serve(const std::string& actor) {
    Served s;
    http::Request r = makeRequest("GET", "/stop");
    mfaServe(
        [&](http::ResponseWriter& w, http::Request& req) {
          s.ran = true;
          // Taken inside the handler, because the gate's deadline is on the request context that
          // the handler sees.
          s.deadline = req.ctx().deadline();
          // A status the gate itself does not use in these tests, so 204 proves the handler
          // answered.
          w.writeHeader(204);
        },
        s.w, r, actor);
    return s;
  }
};

// Takes one actor through protection off, no grant, a valid grant and an expired one.
TEST_F(MFAGateTest, AdmissionFollowsTheGrant) {
  Served off = serve("api:x");
  EXPECT_TRUE(off.ran);
  EXPECT_FALSE(off.deadline) << "no deadline while protection is off";

  enable();
  Served none = serve("api:x");
  EXPECT_FALSE(none.ran);
  EXPECT_EQ(none.w.status(), 403);

  grant("api:x", now() + 3600);
  Served granted = serve("api:x");
  EXPECT_TRUE(granted.ran);
  EXPECT_EQ(granted.w.status(), 204);
  ASSERT_TRUE(granted.deadline);
  auto left = *granted.deadline - std::chrono::steady_clock::now();
  // The grant's wall-clock expiry has become a deadline on the steady clock. now() cuts off
  // fractions, so up to 3600 s can be left; the lower bound allows ten seconds for a slow run.
  EXPECT_GT(left, 3590s);
  EXPECT_LT(left, 3601s);

  // Replaces the grant with one that ended a second ago.
  grant("api:x", now() - 1);
  EXPECT_EQ(serve("api:x").w.status(), 403);
  // A served request must not leave its watch behind, whether it was admitted or refused.
  EXPECT_EQ(mfaWatchCount(), 0u);
}

TEST_F(MFAGateTest, UnreadableStateNeverAdmits) {
  // With the table gone, nothing says that protection is on, yet the gate must refuse. The 503
  // sets this apart from a missing grant.
  exec("DROP TABLE agent_mfa");
  Served s = serve("api:x");
  EXPECT_FALSE(s.ran);
  EXPECT_EQ(s.w.status(), 503);
}

TEST_F(MFAGateTest, RemovedGrantOrLostStateCancelsTheWatchedContextWithinATick) {
  enable();
  grant("web:a", now() + 3600);
  grant("web:b", now() + 3600);
  // Each connection has its own context, so a cancellation can be traced to its actor.
  auto a = withCancel(Context::background());
  auto b = withCancel(Context::background());
  http::Request ra = makeRequest("GET", "/ui/api/stream");
  ra.setContext(a.ctx);
  http::Request rb = makeRequest("GET", "/ui/api/stream");
  rb.setContext(b.ctx);
  MFAStopWatch stopA = mfaWatchConnection(ra, "web:a", a.cancel);
  MFAStopWatch stopB = mfaWatchConnection(rb, "web:b", b.cancel);

  // Takes away one grant behind the watcher's back; the change is noticed only when the watcher
  // reads the database again.
  exec("DELETE FROM agent_mfa_grants WHERE actor = 'web:a'");
  // One tick, with room for the reads of the tick.
  EXPECT_TRUE(a.ctx.waitDone(1500ms));
  EXPECT_FALSE(b.ctx.done()) << "another actor's grant stays";

  // Actor b's grant is untouched, but it can no longer be confirmed, and that ends a running
  // stream just as it refuses a new request.
  exec("DROP TABLE agent_mfa");
  EXPECT_TRUE(b.ctx.waitDone(1500ms));
  // Stopping is allowed after the watch has already cancelled its context.
  stopA();
  stopB();
  EXPECT_EQ(mfaWatchCount(), 0u);
}

TEST_F(MFAGateTest, SwitchingProtectionOnEndsWatchesWithoutAGrant) {
  // Written while protection is off, where it has no effect, and counted as soon as protection is
  // on.
  grant("web:kept", now() + 3600);
  auto kept = withCancel(Context::background());
  auto bare = withCancel(Context::background());
  http::Request rk = makeRequest("GET", "/ui/api/stream");
  rk.setContext(kept.ctx);
  http::Request rb = makeRequest("GET", "/ui/api/stream");
  rb.setContext(bare.ctx);
  MFAStopWatch stopKept = mfaWatchConnection(rk, "web:kept", kept.cancel);
  // A connection without a grant may be opened and watched as long as protection is off.
  MFAStopWatch stopBare = mfaWatchConnection(rb, "web:bare", bare.cancel);
  enable();
  EXPECT_TRUE(bare.ctx.waitDone(1500ms));
  // Checked after the other context has ended, so the watcher has already noticed that protection
  // is on.
  EXPECT_FALSE(kept.ctx.done());
  stopKept();
  stopBare();
}

TEST_F(MFAGateTest, StopEndsTheWatchWithoutCancelling) {
  auto ctx = withCancel(Context::background());
  http::Request r = makeRequest("GET", "/ui/api/stream");
  r.setContext(ctx.ctx);
  // Protection is off, so only the end of the request's context could cancel.
  MFAStopWatch stop = mfaWatchConnection(r, "web:a", ctx.cancel);
  EXPECT_EQ(mfaWatchCount(), 1u);
  stop();
  EXPECT_EQ(mfaWatchCount(), 0u);
  // With protection on and no grant for web:a, a live watch would cancel within a tick. The sleep
  // outlasts that tick, so a context still open shows that the watch is really gone.
  enable();
  std::this_thread::sleep_for(1200ms);
  EXPECT_FALSE(ctx.ctx.done());
}

TEST_F(MFAGateTest, ChannelGate) {
  enable();
  grant("telegram-user:7", now() + 3600);
  struct Case {
    std::string actor, text;
    bool privateChat;
    bool consumed;
    std::string reply;
  };
  const std::string privateOnly = "🔒 Send /2fa with your code in a private chat, never in a group.";
  // In a group the command is refused before its code is looked at, even for an actor who holds a
  // grant; case and a bot name after "@" make no difference. In private, exactly one argument is
  // needed, so "/2fa 123456 more" only brings the prompt. "/2factor 1" is no command. With a
  // grant, other text passes in groups and in private.
  const Case cases[] = {
      {"telegram-user:9", "/2fa 123456", false, true, privateOnly},
      {"telegram-user:9", "/2FA@kelto_bot 123456", false, true, privateOnly},
      {"telegram-user:7", "/2Fa 123456", false, true, privateOnly},
      {"telegram-user:9", "/2fa", true, true, std::string(kRequired)},
      {"telegram-user:9", "/2fa 123456 more", true, true, std::string(kRequired)},
      {"telegram-user:9", "hello", true, true, std::string(kRequired)},
      {"telegram-user:9", "/2factor 1", true, true, std::string(kRequired)},
      {"telegram-user:7", "hello", false, false, ""},
      {"telegram-user:7", "", true, false, ""},
  };
  for (const Case& c : cases) {
    MFAChannelVerdict v = mfaChannelGate(c.actor, c.text, c.privateChat);
    EXPECT_EQ(v.consumed, c.consumed) << c.text;
    EXPECT_EQ(v.reply, c.reply) << c.text;
  }
  // A group message never reached verification, so the failure counter did not move.
  EXPECT_EQ(mfaRead()->failures, 0);
}

TEST_F(MFAGateTest, ChannelGateVerifiesACodeUntilALocalTime) {
  Config c = *config();
  // mfaSetup asks for the web UI password, so one has to be set.
  c.webuiPassword = "pw";
  publishConfig(c);
  auto setup = mfaSetup("web:a", "pw");
  ASSERT_TRUE(setup) << setup.error().text();
  // Enabling needs a code for the new secret, and that uses up the current 30-second step.
  auto first = lockTOTPCode(setup->secret, now());
  ASSERT_TRUE(first);
  auto enabled = mfaManage("web:a", "enable", *first, 8);
  ASSERT_TRUE(enabled) << enabled.error().text();
  // The step just used is spent; the next one is still within the window.
  auto code = lockTOTPCode(setup->secret, now() + 30);
  ASSERT_TRUE(code);
  // Addressed to the bot by name, it is still a verification.
  MFAChannelVerdict wrong = mfaChannelGate("parlowick-user:u1", "/2fa@kelto_bot x1", true);
  EXPECT_TRUE(wrong.consumed);
  // "x1" is no six-digit code, but as a single argument it is treated as an attempt and gets the
  // answer for a wrong one.
  EXPECT_EQ(wrong.reply, "Invalid, expired or already used code");
  EXPECT_EQ(mfaRead()->failures, 0) << "chat codes have a budget of their own";
  // A zone without summer time, so the expected offset is fixed.
  testing::ScopedEnv env;
  // "EST5" is a POSIX zone five hours behind UTC; without a second name in it there is no summer
  // time.
  env.set("TZ", "EST5");
  // Makes the C library take over the changed TZ.
  tzset();
  MFAChannelVerdict v = mfaChannelGate("parlowick-user:u1", "/2fa " + *code, true);
  // Read back to learn the exact expiry that the reply has to name.
  const MFAAccess access = mfaAccess("parlowick-user:u1");
  // The zone belongs to the whole process, so it is put back, with another tzset(), before any
  // check can end the test.
  env.restore();
  tzset();
  EXPECT_TRUE(v.consumed);
  // Shifting by five hours and formatting as UTC gives the EST time without using the zone, which
  // is already restored. An expiry of 18000 becomes 0 and prints as 1970-01-01T00:00:00-05:00.
  std::time_t local = static_cast<std::time_t>(access.expires - 5 * 3600);
  std::tm tm{};
  gmtime_r(&local, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S-05:00", &tm);
  EXPECT_EQ(v.reply, std::string("✅ 2FA verified until ") + when + ". Send your request again.");
  EXPECT_TRUE(mfaAllowed("parlowick-user:u1"));
  // After the verification an ordinary message is no longer held back.
  EXPECT_FALSE(mfaChannelGate("parlowick-user:u1", "hello", true).consumed);
}

// Chat users cannot block the web UI and the API, nor each other beyond the shared chat budget.
TEST_F(MFAGateTest, WrongChatCodesCountPerActorAndInOneChatBudget) {
  // The chat budget outlives a single test, so wrong codes sent by earlier tests are cleared
  // first.
  resetMFAChatBudgetForTesting();
  Config c = *config();
  c.webuiPassword = "pw";
  publishConfig(c);
  FakeClock clock;
  // The clock is a local variable, so the pointer has to be taken back at the end, before it goes
  // out of scope.
  setMFAClockForTesting(&clock);
  auto setup = mfaSetup("web:a", "pw");
  ASSERT_TRUE(setup) << setup.error().text();
  // Codes are computed from the time that verification uses, so both move together when the clock
  // is advanced.
  auto unix = [&] { return mfaNow(); };
  auto code = [&] { return *lockTOTPCode(setup->secret, unix()); };
  ASSERT_TRUE(mfaManage("web:a", "enable", code(), 8));
  constexpr std::string_view kInvalid = "Invalid, expired or already used code";
  constexpr std::string_view kTooMany = "Too many attempts. Try again in 5 minutes";
  // "000000" stands for a wrong code, which fails if it happens to be the right one.
  ASSERT_NE(code(), "000000");
  auto send = [](const std::string& actor, const std::string& text) { return mfaChannelGate(actor, text, true).reply; };

  // All five are still answered as wrong; the block shows from the next attempt on.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(send("telegram-user:111", "/2fa 000000"), kInvalid) << i;
  // Enabling used up the first step, so a fresh code needs the next one.
  clock.advance(30s);
  // The code is right but is not examined while the actor is blocked. It is not spent either: the
  // next actor verifies with it below.
  EXPECT_EQ(send("telegram-user:111", "/2fa " + code()), kTooMany);
  // The counter and block that the web UI and the API go by are not touched by chat attempts.
  EXPECT_EQ(mfaRead()->failures, 0);
  EXPECT_EQ(mfaRead()->blockedUntil, 0);
  EXPECT_TRUE(send("telegram-user:333", "/2fa " + code()).starts_with("✅ 2FA verified until "));
  // 331 s is longer than the five-minute block and more than eleven steps of 30 s, so the code is
  // new as well.
  clock.advance(331s);
  EXPECT_TRUE(send("telegram-user:111", "/2fa " + code()).starts_with("✅ 2FA verified until ")) << "block ran out";

  // Twenty wrong chat codes in all, from actors each under their own limit, close chat verification.
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(send("parlowick-user:u" + std::to_string(i % 5), "/2fa 000000"), kInvalid) << i;
  // i % 5 spreads the twenty codes over u0 to u4, four each, so none of them reaches the five that
  // block a single actor.
  clock.advance(30s);
  // This actor has not failed once; the refusal comes from the budget that all chats share.
  EXPECT_EQ(send("telegram-user:444", "/2fa " + code()), kTooMany);
  EXPECT_EQ(mfaRead()->failures, 0);
  // The web UI and the API still verify.
  auto api = mfaVerify("api:x", code());
  EXPECT_TRUE(api) << api.error().text();
  // The shared block also ends after five minutes, and the code that api:x used is long past.
  clock.advance(331s);
  EXPECT_TRUE(send("telegram-user:444", "/2fa " + code()).starts_with("✅ 2FA verified until "));
  setMFAClockForTesting(nullptr);
  // Leaves a full budget to the tests that run after this one.
  resetMFAChatBudgetForTesting();
}

}  // namespace
}  // namespace kelto
