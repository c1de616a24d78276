// Retry verdicts, waits and hints; the attempt loop with recovery, hooks, replays and stops.
#include "models/model_retry.hpp"

#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "models/model_errors.hpp"
#include "models/model_gate.hpp"
#include "models/model_watchdog.hpp"
#include "models/tests/model_test_support.hpp"
#include "core/request_context.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;
using testing::LogCapture;
using testing::ModelClockScope;

// The gate keeps its state per model name outside any test object, so a shared name would carry a
// shrunken limit or a recent busy mark from one test into the next.
std::string uniqueModel() { return testing::uniqueModelName("retry"); }

// True when d lies in the jitter band of nominal: [80 %, 120 %).
bool jittered(nanoseconds d, nanoseconds nominal) {
  // Multiplying before dividing keeps the bounds exact in whole nanoseconds. For 1 s the band runs
  // from 800 ms up to, but not including, 1200 ms. The longest wait used here, 120 s, is far from
  // overflowing when multiplied by 120.
  return d >= nominal * 80 / 100 && d < nominal * 120 / 100;
}

// The default body "{}" has neither a code nor a retryable flag, so the verdict on such an error
// rests on the status alone.
Error httpError(int status, std::string body = "{}", http::Headers h = {}) {
  return newModelHTTPError("Anthropic", status, h, std::move(body), 0);
}

TEST(ModelFailureRetryableTest, Verdicts) {
  struct Case {
    std::string code;
    int status;
    // Empty means that the provider said nothing, which is not the same as an explicit false.
    std::optional<bool> flag;
    bool want;
  };
  // Three sources are asked in order: the provider's flag, a known code, then the status. So
  // "invalid_api_key" blocks a retry on a 503 but gives way to a flag of true. Numeric codes count
  // as well: "502" allows a retry with no status at all, and "401" forbids one despite a 500. Not
  // every 5xx status is worth a retry, as 501 shows.
  const Case cases[] = {
      {"", 503, false, false},               // the provider's flag wins
      {"invalid_api_key", 400, true, true},  // also over a no-retry code
      {"upstream_timeout", 400, {}, true},   // codes win over the status
      {"invalid_api_key", 503, {}, false},
      {"502", 0, {}, true},
      {"401", 500, {}, false},
      {"Upstream_Timeout", 400, {}, false},  // codes are case-sensitive
      {"something_new", 500, {}, true},      // unknown code: the status decides
      {"", 408, {}, true},
      {"", 429, {}, true},
      {"", 529, {}, true},
      {"", 524, {}, true},
      {"", 501, {}, false},
      {"", 404, {}, false},
      {"", 0, {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(modelFailureRetryable(c.code, c.status, c.flag), c.want) << c.code << " " << c.status;
  }
}

TEST(ModelRetryHintsTest, RetryAfterHeader) {
  // The date forms of the header are measured against the current time, so the clock has to be
  // fixed for the expected differences to hold.
  FakeClock clock;  // wall time 1'800'000'000 s: Fri, 15 Jan 2027 08:00:00 GMT
  ModelClockScope scope(clock);
  struct Case {
    const char* header;
    nanoseconds want;
  };
  // A number of seconds is capped at a minute here, so 300 gives 60 s. A date is not: 08:01:30
  // against 08:00:00 gives the full 90 s, and modelRetryWait applies the cap later. Negative,
  // fractional, unreadable and past values all become zero, which means no hint.
  const Case cases[] = {
      {"45", 45s},
      {"300", 60s},
      {"60", 60s},
      {"0", 0s},
      {"-3", 0s},
      {"", 0s},
      {"soon", 0s},
      {"1.5", 0s},
      {"Fri, 15 Jan 2027 08:01:30 GMT", 90s},
      {"Friday, 15-Jan-27 08:01:30 GMT", 90s},
      {"Fri Jan 15 08:01:30 2027", 90s},
      {"Fri, 15 Jan 2027 07:59:00 GMT", 0s},  // in the past
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseRetryAfterHeader(c.header), c.want) << c.header;
  }
}

TEST(ModelRetryHintsTest, ErrorBodyAndHeaders) {
  http::Headers retryAfter;
  retryAfter.set("Retry-After", "12");
  struct Case {
    const char* body;
    const http::Headers* headers;
    std::string code;
    std::optional<bool> retryable;
    nanoseconds wait;
  };
  // A positive wait in the body wins over the header, so 1500 ms beats 12 s, and it is capped at a
  // minute, so 120000 ms gives 60 s. A zero in the body falls back to the header. A field of the
  // wrong type spoils the whole error object: the code "x" is lost with it, but the header still
  // counts. The headers pointer may be null.
  const Case cases[] = {
      {R"({"error":{"code":502}})", nullptr, "502", {}, 0s},
      {R"({"error":{"code":"targets_busy","retryable":false,"retry_after_ms":1500}})", &retryAfter,
       "targets_busy", false, 1500ms},
      {R"({"error":{"code":null,"retry_after_ms":120000}})", nullptr, "", {}, 60s},
      {R"({"error":{"retry_after_ms":0}})", &retryAfter, "", {}, 12s},
      {R"({"error":{"code":"x","status":"bad"}})", &retryAfter, "", {}, 12s},  // not the error shape
      {R"({"error":"overloaded"})", nullptr, "", {}, 0s},
      {"<html>busy</html>", &retryAfter, "", {}, 12s},
      {R"({"type":"error"})", nullptr, "", {}, 0s},
  };
  for (const Case& c : cases) {
    ModelErrorHints h = modelErrorHintsFrom(c.body, c.headers);
    EXPECT_EQ(h.code, c.code) << c.body;
    EXPECT_EQ(h.retryable, c.retryable) << c.body;
    EXPECT_EQ(h.retryAfter, c.wait) << c.body;
  }
  // A code that is neither text nor a number is kept as its JSON text.
  EXPECT_EQ(rawCode(nlohmann::json::parse(R"({"a":1})")), R"({"a":1})");
}

TEST(ModelRetryWaitTest, ShortAndRecoveryWaits) {
  struct Case {
    // The number of the attempt that has just failed, counted from one, so 1 asks for the wait
    // before the second attempt.
    int attempt;
    nanoseconds hinted;
    bool busy;
    bool recovery;
    nanoseconds nominal;  // 0: exactly `exact`
    nanoseconds exact;
  };
  // Short waits double from 1 s to a ceiling of 16 s. Busy waits double from 10 s to a ceiling of
  // 60 s, so the fourth is 60 s and not 80 s. Recovery waits start at 30 s with attempt 5 and
  // double to 120 s; an earlier attempt number also gets 30 s. A longer hint replaces the computed
  // wait without jitter, but is capped at a minute.
  const Case cases[] = {
      {1, 0s, false, false, 1s, {}},   {2, 0s, false, false, 2s, {}},    {4, 0s, false, false, 8s, {}},
      {5, 0s, false, false, 16s, {}},  {9, 0s, false, false, 16s, {}},   {1, 0s, true, false, 10s, {}},
      {3, 0s, true, false, 40s, {}},   {4, 0s, true, false, 60s, {}},    {7, 0s, true, false, 60s, {}},
      {1, 45s, true, false, 0s, 45s},  {1, 300s, false, false, 0s, 60s}, {1, 100ms, false, false, 1s, {}},
      {5, 0s, false, true, 30s, {}},   {6, 0s, false, true, 60s, {}},    {7, 0s, false, true, 120s, {}},
      {20, 0s, false, true, 120s, {}}, {1, 0s, false, true, 30s, {}},    {5, 50s, false, true, 30s, {}},
  };
  for (const Case& c : cases) {
    for (int i = 0; i < 20; ++i) {  // the jitter is random: look at several draws
      nanoseconds got =
          c.recovery ? modelRecoveryWait(c.attempt, c.hinted) : modelRetryWait(c.attempt, c.hinted, c.busy);
      if (c.nominal == 0s) {
        EXPECT_EQ(got, c.exact) << c.attempt;
      } else {
        // A row with both a hint and a nominal wait passes with either of them. For the 50 s hint
        // during recovery that means anything from 24 s to just under 36 s, or exactly 50 s.
        EXPECT_TRUE(jittered(got, c.nominal) ||
                    (c.hinted > 0s && got == std::min<nanoseconds>(c.hinted, 60s)))
            << "attempt " << c.attempt << " got " << got.count();
      }
    }
  }
}

TEST(ModelRetryTest, TransportRecoverableAndIdempotencyKey) {
  struct Case {
    const char* name;
    Error err;
    bool want;
  };
  // The check looks through wrappers and failure records to the cause inside. A failure during
  // connecting is not enough by itself: name lookup and certificate failure both have the connect
  // flag, but only the lookup may succeed on another try. An error without a known cause or
  // transport detail is not recoverable.
  const Case cases[] = {
      {"inactivity timeout in a failure record",
       modelRequestFailureFrom({.cause = errModelInactivityTimeout(), .phase = "awaiting_headers"}), true},
      {"end of input", Error::wrap("read", errEndOfInput()), true},
      {"unexpected end of input",
       Error::wrapping("provider stream ended without a completion marker: unexpected EOF",
                       errUnexpectedEndOfInput()),
       true},
      {"connection refused",
       Error("dial tcp 127.0.0.1:1: connect: connection refused")
           .withDetail(http::TransportError{.curlCode = 7, .connect = true}),
       true},
      {"connection reset while reading",
       Error("recv failure").withDetail(http::TransportError{.curlCode = 56}), true},
      {"name lookup", Error("lookup").withDetail(http::TransportError{.curlCode = 6, .connect = true}), true},
      {"certificate failure", Error("x509").withDetail(http::TransportError{.curlCode = 60, .connect = true}),
       false},
      {"malformed url", Error("bad url").withDetail(http::TransportError{.curlCode = 3}), false},
      {"plain error", Error("boom"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(modelTransportRecoverable(c.err), c.want) << c.name;

  std::string key = newIdempotencyKey();
  // Six characters of prefix and 24 hex digits make 30.
  ASSERT_EQ(key.size(), 30u);
  EXPECT_TRUE(key.starts_with("kelto-"));
  EXPECT_EQ(key.find_first_not_of("0123456789abcdef", 6), std::string::npos);
  EXPECT_NE(key, newIdempotencyKey());
}

TEST(ModelRetryTest, RecoveryFlagAndLimit) {
  Context bg;
  EXPECT_FALSE(modelRecoveryEnabled(bg));
  EXPECT_TRUE(modelRecoveryEnabled(withModelRecovery(bg)));
  EXPECT_FALSE(modelRecoveryEnabled(withModelRecovery(bg, false)));
  // A limit of one attempt switches recovery off even when the flag is set, whereas a limit of 0
  // sets no limit and leaves the flag in force.
  EXPECT_FALSE(modelRecoveryEnabled(withModelRetryLimit(withModelRecovery(bg), 1)));
  EXPECT_TRUE(modelRecoveryEnabled(withModelRetryLimit(withModelRecovery(bg), 0)));
}

// The shared setup for the attempt loop. The fake clock records each wait instead of sleeping, the
// log capture holds the retry lines, and the notices are what the user would be shown, so a test
// can run through minutes of outage at once and check every trace it leaves.
class ModelRetryLoopTest : public ::testing::Test {
 protected:
  FakeClock clock;
  // Declared after the clock because members are destroyed in reverse order: the scope ends while
  // the clock it refers to still exists.
  ModelClockScope scope{clock};
  LogCapture log;
  std::string model = uniqueModel();
  std::vector<std::string> notices;

  // Without a reset hook the caller has no way to discard a partial answer, and that decides
  // whether a broken stream may be started afresh. The notice hook captures this fixture, so the
  // returned context must not outlive the test.
  Context hooked(Context ctx, std::function<void()> reset = {}, std::function<void()> resumed = {}) {
    return withModelStreamHooks(
        ctx, [this](const std::string& n) { notices.push_back(n); }, std::move(reset), std::move(resumed));
  }

  // Fails with `err` (as `kind`) `failures` times, then answers "done".
  Result<std::string> run(ModelRetry& retry, int failures, AttemptFailureKind kind, Error err, int* calls) {
    return runModelAttempts<std::string>(retry, [&](ModelRetry&) -> AttemptResult<std::string> {
      // The loop has to take the gate slot before it calls the attempt, and this checks it on
      // every call.
      EXPECT_TRUE(retry.held());
      // Each attempt is counted, the successful one included, so 8 failures end with a count of 9.
      if (++*calls <= failures) return std::unexpected(AttemptFailure{kind, err, {}});
      return std::string("done");
    });
  }
};

TEST_F(ModelRetryLoopTest, TurnRecoversThroughLongOutage) {
  Context ctx = hooked(withModelRecovery(withSessionKeyValue(Context(), "webui:s1")));
  ModelRetry retry(ctx, model);
  int calls = 0;
  auto r = run(retry, 8, AttemptFailureKind::kStatus, httpError(503), &calls);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(calls, 9);

  // Four short waits use up the five ordinary attempts, then the recovery waits take over and stay
  // at 120 s. Together that is nominally almost six minutes, which only the fake clock makes
  // bearable.
  const nanoseconds nominal[] = {1s, 2s, 4s, 8s, 30s, 60s, 120s, 120s};
  auto sleeps = clock.sleeps();
  ASSERT_EQ(sleeps.size(), 8u);
  for (size_t i = 0; i < sleeps.size(); ++i) EXPECT_TRUE(jittered(sleeps[i], nominal[i])) << i;

  // One notice for each of the eight waits and one more when the answer finally comes.
  ASSERT_EQ(notices.size(), 9u);
  // Each notice names the attempt to come: the first says 2/5 and the fourth 5/5. After that no
  // total is given, because recovery has no fixed end.
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(notices[i].starts_with("⏳ Model request failed (HTTP 503); retrying in ")) << notices[i];
    EXPECT_TRUE(notices[i].ends_with(fmt::format("(attempt {}/5)", i + 2))) << notices[i];
  }
  EXPECT_TRUE(notices[4].starts_with("Connection or provider still unavailable (HTTP 503). Waiting "))
      << notices[4];
  EXPECT_TRUE(notices[4].ends_with(
      " before attempt 6; this conversation will continue automatically. Stop cancels the wait."))
      << notices[4];
  EXPECT_TRUE(notices[7].find("before attempt 9;") != std::string::npos) << notices[7];
  EXPECT_EQ(notices[8], "Connection restored. Continuing the same request from its saved tool results.");

  auto lines = log.containing("[model-retry]");
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_NE(lines[0].find(fmt::format("[model-retry] session=\"webui:s1\" model=\"{}\" attempt=2 "
                                      "short_attempt_limit=5 recovery_wait=false wait=",
                                      model)),
            std::string::npos)
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" reason=HTTP 503 partial_output=false")) << lines[0];
  EXPECT_NE(lines[4].find("attempt=6 short_attempt_limit=5 recovery_wait=true"), std::string::npos)
      << lines[4];
  EXPECT_TRUE(retry.held());  // the successful attempt's slot, given back when the state ends
  // Exactly one slot is in use, so the eight failed attempts gave theirs back before waiting. A
  // slot kept during a wait would block other requests to the model for nothing.
  EXPECT_EQ(modelGateSnapshot(model).inflight, 1);
}

TEST_F(ModelRetryLoopTest, GivesUpAfterFiveAttemptsOutsideTurns) {
  // No recovery flag is set on this context, so the loop stops after the short attempts. The 99
  // failures just mean that no attempt ever answers.
  ModelRetry retry(hooked(Context()), model);
  int calls = 0;
  auto r = run(retry, 99, AttemptFailureKind::kStatus, httpError(503, "unavailable"), &calls);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(calls, 5);
  EXPECT_EQ(clock.sleeps().size(), 4u);
  EXPECT_EQ(r.error().text(), "Anthropic API error 503: unavailable (after 5 attempts)");
  // The suffix with the attempt count must not hide the typed detail; callers still read the
  // status from it.
  ASSERT_NE(errorAs<ModelHTTPError>(r.error()), nullptr);
  EXPECT_EQ(errorAs<ModelHTTPError>(r.error())->status, 503);
  auto giveUp = log.containing("giving up");
  ASSERT_EQ(giveUp.size(), 1u);
  EXPECT_TRUE(giveUp[0].ends_with(
      fmt::format("[model-retry] session=\"\" model=\"{}\" giving up after 5 attempts (HTTP 503)", model)))
      << giveUp[0];
  EXPECT_EQ(notices.size(), 4u);  // no restored notice on failure
}

TEST_F(ModelRetryLoopTest, FirstFailureVerdicts) {
  http::Headers after45, after300;
  after45.set("Retry-After", "45");
  after300.set("Retry-After", "300");
  struct Case {
    const char* name;
    int retryLimit;
    Error err;
    int wantCalls;                    // 1: not retried, 2: retried once then answered
    std::optional<nanoseconds> wait;  // the exact wait when it is not jittered
  };
  // The flag and the codes in the body overrule the status here just as in the verdict table: a
  // 503 marked not retryable ends at once, and a 400 with a retry code is tried again. Hinted
  // waits are used exactly, with 300 s cut to 60 s.
  const Case cases[] = {
      {"memory notes (limit 1) never retry", 1, httpError(503), 1, {}},
      {"provider says not retryable", 0, httpError(503, R"({"error":{"retryable":false}})"), 1, {}},
      {"retry code on a 400", 0, httpError(400, R"({"error":{"code":"upstream_timeout"}})"), 2, {}},
      {"numeric code 502", 0, httpError(400, R"({"error":{"code":502}})"), 2, {}},
      {"429 waits for Retry-After", 0, httpError(429, "{}", after45), 2, 45s},
      {"Retry-After capped at a minute", 0, httpError(503, "{}", after300), 2, 60s},
      {"404 is final", 0, httpError(404), 1, {}},
  };
  for (const Case& c : cases) {
    // A clock of its own for each row, since the sleeps are counted per row and would otherwise
    // add up.
    FakeClock local;
    ModelClockScope localScope(local);
    Context ctx = withModelRecovery(Context());
    if (c.retryLimit > 0) ctx = withModelRetryLimit(ctx, c.retryLimit);
    // Its slot goes back at the end of each round. If it did not, a gate limited by the 429 row
    // would make the following row poll for a slot, and those sleeps would be counted as retry
    // waits.
    ModelRetry retry(ctx, model);
    int calls = 0;
    auto r = run(retry, 1, AttemptFailureKind::kStatus, c.err, &calls);
    EXPECT_EQ(calls, c.wantCalls) << c.name;
    EXPECT_EQ(r.has_value(), c.wantCalls == 2) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().text(), c.err.text()) << c.name;  // no attempt suffix after one attempt
    }
    if (c.wait) {
      ASSERT_EQ(local.sleeps().size(), 1u) << c.name;
      EXPECT_EQ(local.sleeps()[0], *c.wait) << c.name;
    }
  }
}

TEST_F(ModelRetryLoopTest, NoAnswerAndStreamErrorVerdicts) {
  struct Case {
    const char* name;
    AttemptFailureKind kind;
    bool native;
    Error err;
    bool retried;
    const char* reason;  // in the retry log line
  };
  const Error stall =
      modelRequestFailureFrom({.cause = errModelInactivityTimeout(), .phase = "awaiting_headers"});
  const Error closed = modelRequestFailureFrom({.cause = errCanceled(), .phase = "response_body"});
  // A cancelled request is never retried, however deeply the cancellation is wrapped, and nor is a
  // lost conversation identity or a local failure. The overloaded event counts by its type only on
  // a native stream. From a compatible server a frame needs a code that allows a retry, such as
  // "upstream_timeout".
  const Case cases[] = {
      {"stalled before headers", AttemptFailureKind::kNoAnswer, false,
       Error::wrap("anthropic request failed", stall), true, "reason=no response "},
      {"refused connection", AttemptFailureKind::kNoAnswer, false,
       Error("connect: connection refused").withDetail(http::TransportError{.curlCode = 7}), true,
       "reason=connection failed "},
      {"cancelled request", AttemptFailureKind::kNoAnswer, false, Error::wrap("send", errCanceled()), false,
       nullptr},
      {"conversation identity lost", AttemptFailureKind::kNoAnswer, false,
       Error::wrapping("could not preserve Plimbo conversation identity: x", errPlimboConversationIdentity()),
       false, nullptr},
      {"stalled while reading", AttemptFailureKind::kStream, false, stall, true, "reason=no output "},
      {"cut stream", AttemptFailureKind::kStream, false,
       Error::wrap("SSE stream error", errUnexpectedEndOfInput()), true, "reason=stream interrupted "},
      {"closed body", AttemptFailureKind::kStream, false, closed, false, nullptr},
      {"Anthropic overloaded event", AttemptFailureKind::kStream, true,
       openAIStreamErrorFrom({.message = "Overloaded", .type = "overloaded_error"}), true,
       "reason=stream error overloaded_error "},
      {"same event from a compatible server", AttemptFailureKind::kStream, false,
       openAIStreamErrorFrom({.message = "Overloaded", .type = "overloaded_error"}), false, nullptr},
      {"compatible frame with a retry code", AttemptFailureKind::kStream, false,
       openAIStreamErrorFrom({.code = "upstream_timeout", .retryAfterMS = 1500}), true,
       "reason=stream error upstream_timeout "},
      {"local failure", AttemptFailureKind::kFinal, false, Error("marshal request: x"), false, nullptr},
  };
  for (const Case& c : cases) {
    // A fresh capture for each row, so that lines of earlier rows do not count.
    LogCapture local;
    ModelRetry retry(Context(), model);
    // The flag has to be set before the loop runs, because the verdict on a stream error depends
    // on it.
    retry.setNative(c.native);
    int calls = 0;
    auto r = run(retry, 1, c.kind, c.err, &calls);
    EXPECT_EQ(r.has_value(), c.retried) << c.name;
    auto lines = local.containing("[model-retry]");
    // A null reason stands for no retry. Then there must be no retry line at all, not even one
    // about giving up, and the error text stays unchanged.
    if (c.reason) {
      ASSERT_EQ(lines.size(), 1u) << c.name;
      // The blank at the end of each expected reason makes sure the whole reason matched and not
      // just its beginning.
      EXPECT_NE(lines[0].find(c.reason), std::string::npos) << c.name << ": " << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << c.name;
      EXPECT_EQ(r.error().text(), c.err.text()) << c.name;
    }
  }
  // The overloaded event counted as busy at the gate; the compatible frame's hint was the wait.
  EXPECT_TRUE(modelRecentlyBusy(model, 5min));
}

TEST_F(ModelRetryLoopTest, NativeStreamResetsDraftAfterPartialOutput) {
  std::string shown;
  int resets = 0, resumes = 0;
  Context ctx = hooked(
      Context(),
      [&] {
        ++resets;
        shown.clear();
      },
      [&] { ++resumes; });
  // Only the text callback is given. Its output is collected so that it can be compared with what
  // the reset hook discards.
  ModelRetry retry(ctx, model, {[&](std::string_view p) { shown += p; }, {}});
  retry.setNative(true);
  int calls = 0;
  auto r = runModelAttempts<std::string>(retry, [&](ModelRetry& rt) -> AttemptResult<std::string> {
    http::Headers answer;
    // Asked before any output is passed on, so that an answer which cannot be joined to the text
    // already shown is refused before the caller sees a word of it.
    if (auto ok = rt.prepare(answer); !ok) return attemptFinal(ok.error());
    ModelStreamCallbacks cbs = rt.callbacks(answer);
    if (++calls == 1) {
      cbs.onText(std::string(100, 'a'));
      // The answer has no replay header, so the 100 characters already shown can only be dealt
      // with by the reset hook. Without it this failure would be final.
      return attemptStream(Error::wrap("SSE stream error", errUnexpectedEndOfInput()), answer);
    }
    EXPECT_EQ(resets, 1);  // the draft is gone before the new generation arrives
    cbs.onText("fresh ");
    cbs.onText("answer");
    return std::string("done");
  });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(shown, "fresh answer");
  EXPECT_EQ(resets, 1);
  EXPECT_EQ(resumes, 1);  // on the first output after the wait
  // The count starts again with the draft: "fresh " and "answer" make 12, and the 100 discarded
  // characters are not included.
  EXPECT_EQ(retry.delivered(0), 12);
  EXPECT_NE(log.containing("partial_output=true").size(), 0u);
}

TEST_F(ModelRetryLoopTest, ReplayedStreamSkipsWhatTheCallerHas) {
  const std::string full = std::string(100, 'x') + std::string(50, 'y');
  std::string shown;
  ModelRetry retry(hooked(Context()), model, {[&](std::string_view p) { shown += p; }, {}});
  int calls = 0;
  auto r = runModelAttempts<std::string>(retry, [&](ModelRetry& rt) -> AttemptResult<std::string> {
    http::Headers answer;
    // The first answer is marked as the origin, which promises that a repeat can be replayed; the
    // second is the replay. The counter is raised inside this expression, so the test of calls
    // below already sees the new value.
    answer.set("X-Plimbo-Idempotent", ++calls == 1 ? "origin" : "replay");
    if (auto ok = rt.prepare(answer); !ok) return attemptFinal(ok.error());
    ModelStreamCallbacks cbs = rt.callbacks(answer);
    if (calls == 1) {
      cbs.onText(std::string_view(full).substr(0, 100));
      return attemptStream(Error::wrap("read", errUnexpectedEndOfInput()), answer);
    }
    // The replay comes in pieces of 60, 60 and 30 characters, which do not line up with the 100
    // already delivered. The first piece is swallowed, the second passes on its last 20 characters
    // and the third passes whole. Skipping by whole pieces would lose or repeat text.
    for (size_t at = 0; at < full.size(); at += 60) cbs.onText(std::string_view(full).substr(at, 60));
    return std::string("done");
  });
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(shown, full);
  // Skipped characters are not counted a second time, so the total is 150 and not 250.
  EXPECT_EQ(retry.delivered(0), 150);
}

TEST_F(ModelRetryLoopTest, PartialOutputWithoutReplayOrReset) {
  // No replay header: the caller's partial answer cannot be made whole, so no retry.
  {
    // The callback does nothing with the text, but the text still counts as delivered, and that is
    // what forbids the retry.
    ModelRetry retry(hooked(Context()), model, {[](std::string_view) {}, {}});
    int calls = 0;
    auto r = runModelAttempts<std::string>(retry, [&](ModelRetry& rt) -> AttemptResult<std::string> {
      ++calls;
      rt.callbacks({}).onText("partial");
      return attemptStream(Error::wrap("read", errUnexpectedEndOfInput()), {});
    });
    EXPECT_FALSE(r.has_value());
    EXPECT_EQ(calls, 1);
  }
  // The server replays on "origin", but a fresh generation is then refused for this caller.
  {
    ModelRetry retry(hooked(Context()), model, {[](std::string_view) {}, {}});
    int calls = 0;
    auto r = runModelAttempts<std::string>(retry, [&](ModelRetry& rt) -> AttemptResult<std::string> {
      http::Headers answer;
      answer.set("X-Plimbo-Idempotent", "origin");
      ++calls;
      // The first call passes because nothing has been delivered yet. The second answer says
      // "origin" again, so it is a new generation, and prepare refuses it before any of it reaches
      // the caller.
      if (auto ok = rt.prepare(answer); !ok) return attemptFinal(ok.error());
      rt.callbacks(answer).onText("partial");
      return attemptStream(Error::wrap("read", errUnexpectedEndOfInput()), answer);
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(
        r.error().text(),
        "The provider started a new generation after partial output; this caller cannot replace its draft "
        "[code=replay_unavailable] (after 2 attempts)");
    // The refusal is a typed stream error with its own code, so callers can recognise it without
    // reading the message.
    const auto* se = errorAs<OpenAIStreamError>(r.error());
    ASSERT_NE(se, nullptr);
    EXPECT_EQ(se->code, "replay_unavailable");
  }
}

TEST(ModelRetryStopTest, StopDuringLongWaitEndsAtOnce) {
  // The real clock: the 60-second wait must end when the context does.
  auto cc = withCancel(Context());
  // The notice is given out before the wait begins, so cancelling from inside this hook ends the
  // context just as the 60 seconds are about to start, with no second thread and no timing to get
  // right.
  Context ctx = withModelStreamHooks(cc.ctx, [&](const std::string&) { cc.cancel(); }, {});
  http::Headers after;
  after.set("Retry-After", "60");
  const std::string model = uniqueModel();
  ModelRetry retry(ctx, model);
  auto started = std::chrono::steady_clock::now();
  auto r = runModelAttempts<std::string>(retry, [&](ModelRetry&) -> AttemptResult<std::string> {
    return attemptStatus(httpError(429, "{}", after));
  });
  // The bound lies far above what a prompt stop needs and far below the 60 s a missed one would
  // take, so a slow machine does not fail the test.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(errorIs(r.error(), errCanceled()));
  // The count already includes the second attempt, the one the wait was meant for.
  EXPECT_EQ(r.error().text(), "context canceled (after 2 attempts)");
  EXPECT_TRUE(modelRecentlyBusy(model, 5min));  // the 429 was a busy answer
}

TEST(ModelRetryStopTest, EndedContextReplacesTheError) {
  auto cc = withCancel(Context());
  ModelRetry retry(cc.ctx, uniqueModel());
  cc.cancel(Error("Stopped by the user"));
  // A 503 would normally be retried; false here shows that the ended context is looked at first.
  // The temporary error lives until the end of the statement, so the reference into it stays valid
  // during the call.
  EXPECT_FALSE(retry.status(*errorAs<ModelHTTPError>(httpError(503))));
  // The error passed in is replaced by the cancellation, which is still recognised as such
  // although the context was cancelled with a cause of its own.
  EXPECT_TRUE(errorIs(retry.wrap(Error("HTTP 503")), errCanceled()));
}

}  // namespace
}  // namespace kelto
