// The user-facing warnings of model failures and the HTTP error record.
#include "models/model_errors.hpp"

#include <gtest/gtest.h>

#include "models/model_watchdog.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// The expected warnings are written out in full, so a change of wording in the table under test
// fails here.
const std::string kBilling =
    "⚠️ API billing error — your API key has run out of credits or has insufficient balance. Check "
    "your "
    "provider's billing dashboard.";
const std::string kRate = "⚠️ Rate limit hit — too many requests. Please wait a moment and try again.";
const std::string kAuth =
    "⚠️ Authentication failed — API key is invalid or expired. Check your API key in agent settings.";
const std::string kOverloaded =
    "⚠️ API is overloaded — the provider is experiencing high traffic. Try again in a few minutes.";
// The window size is fixed text. This warning is chosen because the connection was closed, not
// because tokens were counted.
const std::string kOverflow =
    "❌ Context overflow — conversation exceeded the 200K-token window so the provider closed the "
    "connection.\n\n"
    "🛠️ Fix: send /compact to summarize, or /clear to start fresh.";
// For a provider that states the length problem itself, as opposed to one that just closes the
// connection.
const std::string kTooLong =
    "⚠️ Message too long — conversation exceeds the model's context window. Try clearing chat history.";
const std::string kTimeout = "⚠️ Request timed out — the AI took too long to respond. Try again.";
const std::string kServer =
    "⚠️ Provider server error — the AI service is having issues. Try again later.";

// The rows are tried in order and the first hit decides, so moving one changes the result for
// texts that fit several. "upstream timeout after 500 ms" contains 500 but must give the timeout,
// not the server error.
TEST(FriendlyAPIErrorTest, FirstMatchingRowWins) {
  struct Case {
    std::string text;
    std::string want;
  };
  // The patterns are plain, case-sensitive substrings. One that looks like a regular expression
  // matches only its literal characters, so "max_tokens" does not hit "max.*token". A text that
  // hits no row is shown behind "API error", and an empty one leaves just that prefix.
  const Case cases[] = {
      {"Anthropic API error 400: Your credit balance is too low", kBilling},
      {"insufficient_quota", kBilling},
      {"HTTP 429 rate limited but also out of credit", kBilling},  // row 1 before row 2
      {"rate_limit_error", kRate},
      {"status 429", kRate},
      {"too many requests", kRate},
      {"authentication_error: invalid x-api-key", kAuth},
      {"Anthropic API error 401: unauthorized", kAuth},
      {"literal invalid.*api.key", kAuth},
      {"invalid api key", "⚠️ API error — invalid api key"},  // the pattern is a plain substring
      {"overloaded_error", kOverloaded},
      {"Anthropic API error 529: busy", kOverloaded},
      {"The socket connection was closed unexpectedly.", kOverflow},
      {"context_length_exceeded", kTooLong},
      {"prompt is too long: 210000 tokens", kTooLong},
      {"literal max.*token", kTooLong},
      {"max_tokens: must be positive", "⚠️ API error — max_tokens: must be positive"},
      {"tools are not supported by this model",
       "⚠️ Feature not supported — tools are not supported by this model"},
      {"model not available", "⚠️ Feature not supported — model not available"},
      {"upstream timeout after 500 ms", kTimeout},  // row 8 before row 9
      {"context deadline exceeded", kTimeout},
      {"HTTP 500", kServer},
      {"Internal Server Error", "⚠️ API error — Internal Server Error"},  // case-sensitive
      {"internal server error", kServer},
      {"Overloaded", "⚠️ API error — Overloaded"},
      {"", "⚠️ API error — "},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(friendlyAPIError(c.text), c.want) << c.text;
  }
}

// Builds a failure caused by the inactivity timeout. The limit also serves as the idle time, while
// elapsed is a different 601 seconds, so a warning that showed the wrong duration would read 10m1s
// instead of 10m0s.
Error stalled(std::string requestID, std::chrono::nanoseconds limit) {
  return modelRequestFailureFrom(ModelRequestFailure{.cause = errModelInactivityTimeout(),
                                                     .model = "claude-x",
                                                     .requestID = std::move(requestID),
                                                     .phase = "response_body",
                                                     .kind = "",
                                                     .elapsed = 601s,
                                                     .idle = limit,
                                                     .limit = limit});
}

TEST(FriendlyModelErrorTest, Cases) {
  // The 10m0s is the 10 minutes the rows pass to stalled.
  const std::string stallText =
      "⚠️ Model response stalled — no generation progress for 10m0s. The request was stopped; the task "
      "is "
      "incomplete.";
  // Status 400, so only code, message and size together reveal the cause. 3,145,728 bytes are 3
  // times 1,048,576 and print as 3.00 MiB; the 2.00 MiB limit appears although no body limit was
  // announced.
  ModelHTTPError tooLarge400{
      .provider = "Anthropic",
      .status = 400,
      .body =
          R"({"error":{"code":"invalid_request","message":"A valid JSON object up to 2 MiB is required"}})",
      .requestID = "req_9",
      .code = "invalid_request",
      .requestBytes = 3'145'728};
  // The type would fit the overload row, but only the message is matched, and its capital O does
  // not fit. The type then shows up in the suffix.
  OpenAIStreamError overloaded{.message = "Overloaded", .type = "overloaded_error"};
  // With no message the text falls back to "Provider stream error", followed by the fields that
  // are set.
  OpenAIStreamError empty{.code = "upstream_error", .requestID = "r1"};

  struct Case {
    const char* name;
    // Several rows wrap the error once more, which checks that the typed record is found beneath
    // outer text.
    Error err;
    std::string want;
  };
  // The request id is appended only if the text does not hold it already: "upstream req_2 went
  // away" stays as it is, while "connection reset by peer" gains "[request_id=abc]". Sizes are
  // given only when known, so the 413 row names none and the row with 1,572,864 bytes reads 1.50
  // MiB.
  const Case cases[] = {
      {"stall with request id", Error::wrap("anthropic request failed", stalled("req_1", 10min)),
       stallText + " [request_id=req_1]"},
      {"stall without request id", stalled("", 10min), stallText},
      {"failure whose cause names the id already",
       modelRequestFailureFrom(
           ModelRequestFailure{.cause = Error("upstream req_2 went away"), .requestID = "req_2"}),
       "⚠️ API error — upstream req_2 went away"},
      {"failure takes its cause's warning and adds the id",
       modelRequestFailureFrom(
           ModelRequestFailure{.cause = Error("connection reset by peer"), .requestID = "abc"}),
       "⚠️ API error — connection reset by peer [request_id=abc]"},
      {"413 without a known size",
       modelHTTPErrorFrom(ModelHTTPError{.provider = "Anthropic", .status = 413, .body = "too big"}),
       "⚠️ Request too large for the API. Conversation text, tool results and images count toward this "
       "limit, "
       "separately from the model's token window. Compact the conversation before continuing; retrying "
       "unchanged "
       "will not help."},
      {"400 over the 2 MiB JSON limit", Error::wrap("anthropic", modelHTTPErrorFrom(tooLarge400)),
       "⚠️ Request too large for the API (3.00 MiB); limit 2.00 MiB. Conversation text, tool results and "
       "images "
       "count toward this limit, separately from the model's token window. Compact the conversation before "
       "continuing; retrying unchanged will not help. [request_id=req_9]"},
      {"announced body limit",
       modelHTTPErrorFrom(
           ModelHTTPError{.status = 413, .requestBytes = 1'572'864, .bodyLimitBytes = 1'048'576}),
       "⚠️ Request too large for the API (1.50 MiB); limit 1.00 MiB. Conversation text, tool results and "
       "images "
       "count toward this limit, separately from the model's token window. Compact the conversation before "
       "continuing; retrying unchanged will not help."},
      {"content filter has no rule of its own", newModelContentFilteredError("m1", "r9"),
       "⚠️ API error — The provider blocked this response with its content safety filter. Earlier "
       "execution "
       "results are preserved; this response did not execute tools. [code=content_filter, model=m1, "
       "request_id=r9]"},
      {"Anthropic stream error: message tested case-sensitively, type in the suffix",
       Error::wrap("SSE stream error", openAIStreamErrorFrom(overloaded)),
       "⚠️ API error — Overloaded [type=overloaded_error]"},
      {"stream error without a message", openAIStreamErrorFrom(empty),
       "⚠️ API error — Provider stream error [code=upstream_error, request_id=r1]"},
      {"affinity failure shows its own text",
       Error::wrapping("could not preserve Plimbo conversation identity: conversation database unavailable",
                       errPlimboConversationIdentity()),
       "⚠️ API error — could not preserve Plimbo conversation identity: conversation database "
       "unavailable"},
      {"plain error", Error("Anthropic API error 529: {}"), kOverloaded},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(friendlyModelError(c.err), c.want) << c.name;
  }
}

// The record combines both parts of the answer: code and retryable come from the JSON body, and
// the wait, request id and body limit from the headers.
TEST(ModelHTTPErrorTest, BuiltFromAnswer) {
  http::Headers h;
  h.set("X-Request-Id", "req_42");
  h.set("Retry-After", "7");
  h.set("X-Plimbo-Request-Body-Limit", "1048576");
  // The status 503 and the body's code 502 differ on purpose, to show that neither replaces the
  // other.
  Error err = newModelHTTPError("Anthropic", 503, h, R"({"error":{"code":502,"retryable":true}})", 900);
  EXPECT_EQ(err.text(), R"(Anthropic API error 503: {"error":{"code":502,"retryable":true}})");
  // The record must be reachable through an added outer text, since callers wrap errors on the way
  // up.
  const auto* d = errorAs<ModelHTTPError>(Error::wrap("outer", err));
  ASSERT_NE(d, nullptr);
  // The body gives the code as a number; it is kept as text.
  EXPECT_EQ(d->code, "502");
  EXPECT_EQ(d->retryable, true);
  EXPECT_EQ(d->retryAfter, 7s);  // the body gave no wait: the header's
  EXPECT_EQ(d->requestID, "req_42");
  EXPECT_EQ(d->requestBytes, 900);
  EXPECT_EQ(d->bodyLimitBytes, 1'048'576);
  // 900 bytes are far below the announced limit and 503 is no size status, so the limit header
  // alone does not make the request too large.
  EXPECT_FALSE(d->requestTooLarge());

  http::Headers bad;
  bad.set("X-Plimbo-Request-Body-Limit", "-5");
  // A negative limit is ignored and leaves 0, which stands for no known limit.
  EXPECT_EQ(errorAs<ModelHTTPError>(newModelHTTPError("p", 400, bad, "x", 0))->bodyLimitBytes, 0);

  struct SizeCase {
    ModelHTTPError e;
    bool tooLarge;
  };
  const std::string body2MiB = "A valid JSON object up to 2 MiB is required";
  // Status 413 or the code request_too_large is enough alone. The vague invalid_request needs
  // status 400, the 2 MiB message and a body over that size all at once: 2,097,153 bytes count,
  // exactly 2,097,152 do not.
  const SizeCase sizes[] = {
      {{.status = 413}, true},
      {{.status = 400, .code = "request_too_large"}, true},
      {{.status = 400, .body = body2MiB, .code = "invalid_request", .requestBytes = 2'097'153}, true},
      {{.status = 400, .body = body2MiB, .code = "invalid_request", .requestBytes = 2'097'152}, false},
      {{.status = 400, .body = "other", .code = "invalid_request", .requestBytes = 3'000'000}, false},
      {{.status = 422, .body = body2MiB, .code = "invalid_request", .requestBytes = 3'000'000}, false},
  };
  for (const SizeCase& c : sizes) {
    EXPECT_EQ(c.e.requestTooLarge(), c.tooLarge) << c.e.status << " " << c.e.code << " " << c.e.requestBytes;
  }
}

TEST(OpenAIStreamErrorTest, ReadsFrameAndWritesDiagnostics) {
  // The wait stays in milliseconds here, and the status is read but does not appear in the text.
  auto e = openAIStreamErrorFromJSON(nlohmann::json::parse(
      R"({"message":"slow","type":"server_error","code":"upstream_timeout","retryable":true,"retry_after_ms":1500,"request_id":"r1","status":504})"));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->code, "upstream_timeout");
  EXPECT_EQ(e->retryable, true);
  EXPECT_EQ(e->retryAfterMS, 1500);
  EXPECT_EQ(e->status, 504);
  // The suffix has a fixed order of code, type and request id, and leaves out fields that are
  // empty.
  EXPECT_EQ(e->text(), "slow [code=upstream_timeout, type=server_error, request_id=r1]");

  // A numeric code becomes text. A null retryable stays unset, which is different from the
  // provider saying false.
  auto numeric = openAIStreamErrorFromJSON(nlohmann::json::parse(R"({"code":429,"retryable":null})"));
  ASSERT_TRUE(numeric.has_value());
  EXPECT_EQ(numeric->code, "429");
  EXPECT_FALSE(numeric->retryable.has_value());
  EXPECT_EQ(numeric->text(), "Provider stream error [code=429]");

  // A null code counts as absent, so no empty suffix is added.
  EXPECT_EQ(openAIStreamErrorFromJSON(nlohmann::json::parse(R"({"code":null,"message":"m"})"))->text(), "m");
  // A frame whose only member is an unusable status holds nothing to report, so no error is made
  // from it.
  EXPECT_FALSE(openAIStreamErrorFromJSON(nlohmann::json::parse(R"({"status":"bad"})")).has_value());
}

TEST(PlimboAffinityErrorTest, CodesAndIdentity) {
  // The wrapped value is recognised by identity, not by its text.
  EXPECT_TRUE(isPlimboAffinityError(Error::wrapping("x: y", errPlimboConversationIdentity())));
  EXPECT_TRUE(isPlimboAffinityError(modelHTTPErrorFrom({.status = 503, .code = "targets_busy"})));
  EXPECT_TRUE(isPlimboAffinityError(openAIStreamErrorFrom({.code = "session_target_unavailable"})));
  // Same status and a similar name as the accepted targets_busy: the exact code decides.
  EXPECT_FALSE(isPlimboAffinityError(modelHTTPErrorFrom({.status = 503, .code = "helpers_busy"})));
  EXPECT_FALSE(
      isPlimboAffinityError(Error("could not preserve Plimbo conversation identity")));  // not the value
}

TEST(APIErrorMessageTest, MessageOrTrimmedBody) {
  // 300 bytes in all, cut to the first 160 plus an ellipsis.
  const std::string html = "<html>" + std::string(294, 'x');
  struct Case {
    std::string body;
    std::string want;
  };
  // An empty message, one that is not a text and an "error" that is no object all fall back to the
  // whole body. Exactly 160 bytes stay uncut. With 159 z's the two-byte "é" would straddle the
  // limit, so the cut moves back to 159 and no broken UTF-8 is shown.
  const Case cases[] = {
      {R"({"error":{"message":"Invalid key"}})", "Invalid key"},
      {" \n plain refusal \t", "plain refusal"},
      {R"({"error":{"message":""}})", R"({"error":{"message":""}})"},
      {R"({"error":{"message":7}})", R"({"error":{"message":7}})"},
      {R"({"error":"flat"})", R"({"error":"flat"})"},
      {html, html.substr(0, 160) + "…"},
      {std::string(160, 'y'), std::string(160, 'y')},
      // A cut that would split a character backs off to its start.
      {std::string(159, 'z') + "é" + "tail", std::string(159, 'z') + "…"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(apiErrorMessage(c.body), c.want) << c.body;
}

// A half goes to the larger magnitude on both sides of zero: 1500 ms give 2 s and -1500 ms give -2
// s, where rounding upwards would give -1 s.
TEST(RoundDurationTest, HalvesAwayFromZero) {
  EXPECT_EQ(roundDuration(1499ms, 1s), 1s);
  EXPECT_EQ(roundDuration(1500ms, 1s), 2s);
  EXPECT_EQ(roundDuration(-1500ms, 1s), -2s);
  // 1234.567 ms, so the fraction above a half rounds up.
  EXPECT_EQ(roundDuration(1234567us, 1ms), 1235ms);
  // A unit of zero returns the duration unchanged, as there is nothing to divide by.
  EXPECT_EQ(roundDuration(7ns, 0s), 7ns);
}

TEST(ModelRequestFailureTest, TextAndUnwrap) {
  // Already wrapped once, so the sentinel lies two levels below the failure built from it.
  Error cause = Error::wrap("read body", errUnexpectedEndOfInput());
  // The durations are chosen to show the rounding to whole seconds: 90.4 s read 1m30s, and an idle
  // time of 500 ms, being a half, reads 1s.
  Error f = modelRequestFailureFrom(ModelRequestFailure{.cause = cause,
                                                        .model = "m",
                                                        .requestID = "r",
                                                        .phase = "response_body",
                                                        .kind = "text",
                                                        .elapsed = 90'400ms,
                                                        .idle = 500ms,
                                                        .limit = 10min,
                                                        .bytes = 10,
                                                        .progressBytes = 4,
                                                        .upstreamUpdates = 1});
  // The kind and the limit are set above but do not appear in the text. The cause follows last,
  // after the colon, with its own wrapping intact.
  EXPECT_EQ(f.text(),
            "model request failed (model=m phase=response_body elapsed=1m30s idle=1s received_bytes=10 "
            "progress_bytes=4 upstream_updates=1 request_id=r): read body: unexpected EOF");
  // Callers test for the sentinel by identity, so the failure must pass its cause on and not only
  // print it.
  EXPECT_TRUE(errorIs(f, errUnexpectedEndOfInput()));
}

}  // namespace
}  // namespace kelto
