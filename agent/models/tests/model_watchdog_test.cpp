// The progress watchdog: what counts as progress, stalls before and after headers, stops and
// closes, request ids and upstream notes. Idle limits are shortened to milliseconds.
#include "models/model_watchdog.hpp"

#include <cstring>

#include <gtest/gtest.h>

#include "models/model_errors.hpp"
#include "models/model_retry.hpp"
#include "models/tests/model_test_support.hpp"
#include "core/request_context.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;

// A server body: one chunk per pace, over and over when `repeat`; fails as the HTTP client does
// once the exchange's context ends.
class PacedBody final : public http::ResponseBody {
 public:
  // The context given here decides when reads begin to fail, so it has to be the one the exchange
  // runs under, not the one the test started from.
  PacedBody(Context ctx, std::vector<std::string> chunks, std::chrono::milliseconds pace, bool repeat)
      : ctx_(std::move(ctx)), chunks_(std::move(chunks)), pace_(pace), repeat_(repeat) {}

  Result<size_t> read(std::span<char> buf) override {
    // The wait comes before anything else in a read. An ended context therefore fails the read
    // even while chunks remain, and the end of a non-repeating body also arrives one pace after
    // its last chunk.
    if (ctx_.waitDone(pace_))
      return fail(Error::wrap("read response body", ctx_.err().value_or(errCanceled())));
    // A repeating body needs at least one chunk, because the wrap goes straight back to index 0.
    // An empty list goes with `repeat` off: next_ and the size are then both 0, and the first read
    // reports the end with a count of 0.
    if (next_ == chunks_.size()) {
      if (!repeat_) return size_t{0};
      next_ = 0;
    }
    const std::string& c = chunks_[next_++];
    // One read delivers at most one chunk. Chunks have to fit the caller's buffer, since next_ has
    // already moved on and the tail of a longer one would not be offered again.
    size_t n = std::min(c.size(), buf.size());
    std::memcpy(buf.data(), c.data(), n);
    return n;
  }
  // Nothing to release here: an abandoned body stops through its context, which is what read()
  // watches.
  void close() override {}

 private:
  Context ctx_;
  std::vector<std::string> chunks_;
  std::chrono::milliseconds pace_;
  bool repeat_;
  size_t next_ = 0;
};

class FakeTransport final : public http::Transport {
 public:
  using Handler = std::function<Result<http::ClientResponse>(const Context&, const http::ClientRequest&)>;
  explicit FakeTransport(Handler h) : handler_(std::move(h)) {}
  Result<http::ClientResponse> roundTrip(const Context& ctx, http::ClientRequest request) override {
    // Recorded before the handler runs, so a test can look at the request even when the handler
    // fails or blocks for a while.
    sent.push_back(request);
    return handler_(ctx, request);
  }
  std::vector<http::ClientRequest> sent;

 private:
  Handler handler_;
};

std::shared_ptr<FakeTransport> answering(http::Headers headers, std::vector<std::string> chunks,
                                         std::chrono::milliseconds pace, bool repeat) {
  // Captures by value, because the handler outlives this function's arguments. Each round trip
  // builds a body of its own that starts again at the first chunk.
  return std::make_shared<FakeTransport>([=](const Context& ctx, const http::ClientRequest&) {
    http::ClientResponse resp;
    resp.status = 200;
    resp.headers = headers;
    // This context is the one the code under test hands to the transport, so when that code ends
    // the exchange, the body's next read fails as a real connection's would.
    resp.body = std::make_unique<PacedBody>(ctx, chunks, pace, repeat);
    return Result<http::ClientResponse>(std::move(resp));
  });
}

http::ClientRequest post(std::string body) {
  http::ClientRequest req;
  req.method = "POST";
  // Nothing connects to this address; the fake transport answers in its place.
  req.url = "http://127.0.0.1:1/v1/messages";
  req.body = std::move(body);
  // A non-zero value on purpose: the stall test checks that it has become 0 by the time a streamed
  // request reaches the transport.
  req.options.timeout = 30s;
  return req;
}

// Reads lines until the body ends (nullopt) or fails (the error); `onLine` sees each line.
std::optional<Error> drain(ModelResponse& resp, const std::function<void(const std::string&)>& onLine = {}) {
  for (;;) {
    // The result has two layers: the outer one is a read failure, the inner one is empty at the
    // end of the body. They are tested in that order, because the inner value exists only when the
    // read succeeded. A line may be up to 1 MiB.
    auto line = resp.body->readLine(1 << 20);
    if (!line) return line.error();
    if (!*line) return std::nullopt;
    if (onLine) onLine(**line);
  }
}

// Pings keep the connection busy without generating anything. The test follows such a stall
// through the error record, the text shown to the user and the three log lines.
TEST(ModelWatchdogTest, KeepAlivesAloneStallTheStream) {
  LogCapture log;
  http::Headers h;
  h.set("Content-Type", "text/event-stream");
  h.set("Request-Id", "req_1");
  auto transport = answering(h, {"event: ping\n", "data: {\"type\": \"ping\"}\n", "\n"}, 2ms, true);
  // The limit is wide beside the 2 ms pace, so a busy machine still delivers bytes before it.
  Context ctx = withModelIdleTimeout(withSessionKeyValue(Context(), "webui:s"), 400ms);

  auto resp = doModelRequest(ctx, post("{\"stream\":true}"), "claude-x", true, transport);
  ASSERT_TRUE(resp.has_value()) << resp.error().text();
  EXPECT_EQ(transport->sent.at(0).options.timeout, 0ms);  // no overall time-out

  std::optional<Error> err = drain(*resp);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(errorIs(*err, errModelInactivityTimeout()));
  const auto* f = errorAs<ModelRequestFailure>(*err);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->phase, "response_body");
  EXPECT_EQ(f->requestID, "req_1");
  EXPECT_EQ(f->limit, 400ms);
  // Two counters tell the stories apart: bytes counts what arrived, progressBytes what was taken
  // as generation. Pings raise the first and leave the second at 0, which is why the idle time
  // could reach the limit.
  EXPECT_GT(f->bytes, 0);
  EXPECT_EQ(f->progressBytes, 0);
  EXPECT_GE(f->idle, 400ms);
  EXPECT_EQ(friendlyModelError(Error::wrap("SSE stream error", *err)),
            "⚠️ Model response stalled — no generation progress for 400ms. The request was stopped; the "
            "task is "
            "incomplete. [request_id=req_1]");

  // The request body {"stream":true} is 15 bytes long, hence request_bytes=15 here and in the
  // response line below.
  EXPECT_EQ(
      log.containing("[model-request] session=\"webui:s\" model=\"claude-x\" request_bytes=15 stream=true")
          .size(),
      1u);
  auto response = log.containing("[model-response] ");
  ASSERT_EQ(response.size(), 1u);
  EXPECT_NE(response[0].find("status=200 headers_after="), std::string::npos) << response[0];
  EXPECT_TRUE(response[0].ends_with(" request_id=\"req_1\" request_bytes=15")) << response[0];
  auto failed = log.containing("[model-request-failed] ");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(
      failed[0].ends_with("last_progress=\"\" request_id=\"req_1\" inactivity_timeout=true canceled=false"))
      << failed[0];
}

TEST(ModelWatchdogTest, WhatCountsAsProgress) {
  struct Case {
    const char* name;
    bool stream;
    const char* contentType;
    bool noteLines;  // the stream reader notes generated text
    bool stalls;
  };
  // The last two cases send the same bytes under the same content type and differ only in whether
  // the reader notes text. That pins the rule for event streams: bytes alone do not count, noted
  // generation does.
  const Case cases[] = {
      {"plain answer arriving slowly: every byte counts", false, "text/plain", false, false},
      {"streamed request answered with JSON and a charset", true, "Application/JSON; charset=utf-8", false,
       false},
      {"stream whose reader notes generation", true, "text/event-stream", true, false},
      {"stream with bytes but no generation", true, "text/event-stream", false, true},
  };
  for (const Case& c : cases) {
    http::Headers h;
    h.set("Content-Type", c.contentType);
    // 900 ms of steady bytes against an idle limit of 400 ms: gaps far below the limit even on a
    // busy machine, a whole stream well beyond it.
    auto transport = answering(h, std::vector<std::string>(60, "data: x\n"), 15ms, false);
    // The limit is set on the caller's context, and the watchdog picks it up from there.
    auto resp = doModelRequest(withModelIdleTimeout(Context(), 400ms), post("{}"), "m", c.stream, transport);
    ASSERT_TRUE(resp.has_value()) << c.name;
    std::optional<Error> err = drain(*resp, [&](const std::string& line) {
      // Progress is noted on the response's own context, not on the one passed in, since the
      // running exchange is tied to the former.
      if (c.noteLines) noteModelProgress(resp->ctx, "text", static_cast<std::int64_t>(line.size()));
    });
    EXPECT_EQ(err.has_value(), c.stalls) << c.name << (err ? ": " + err->text() : "");
    if (err) {
      EXPECT_TRUE(errorIs(*err, errModelInactivityTimeout())) << c.name;
    }
  }
}

TEST(ModelWatchdogTest, SilenceBeforeHeadersIsNoResponse) {
  FakeClock clock;
  testing::ModelClockScope scope(clock);
  LogCapture log;
  auto transport = std::make_shared<FakeTransport>([](const Context& ctx, const http::ClientRequest&) {
    // Blocks until the exchange's context ends. Nothing in this test cancels it, so the 50 ms idle
    // limit is what releases the handler; without that limit the test would hang here.
    ctx.waitDone();
    return Result<http::ClientResponse>(fail(Error::wrap("Post \"http://127.0.0.1:1\"", *ctx.err())));
  });
  Context ctx = withModelIdleTimeout(Context(), 50ms);
  auto resp = doModelRequest(ctx, post("{}"), "m", true, transport);
  ASSERT_FALSE(resp.has_value());
  const auto* f = errorAs<ModelRequestFailure>(resp.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->phase, "awaiting_headers");
  // The transport reported just a wrapped context error. The record still names inactivity as its
  // cause, so callers can tell a stall from an ordinary cancellation.
  EXPECT_TRUE(errorIs(f->cause, errModelInactivityTimeout()));
  EXPECT_EQ(f->bytes, 0);

  ModelRetry retry(ctx, "watchdog-no-response");
  // The record is wrapped once more, as a provider client would do, to show that the retry state
  // finds it through the outer layer and allows another try.
  EXPECT_TRUE(retry.transport(Error::wrap("anthropic request failed", resp.error())));
  EXPECT_EQ(log.containing("reason=no response partial_output=false").size(), 1u);
}

TEST(ModelWatchdogTest, StopsAndClosesAreCauses) {
  LogCapture log;
  http::Headers h;
  h.set("Content-Type", "text/event-stream");

  // The caller's stop: the record carries the caller's cause and the retry state does not retry.
  {
    auto cc = withCancel(Context());
    auto resp = doModelRequest(cc.ctx, post("{}"), "m", true, answering(h, {"data: a\n"}, 2ms, true));
    ASSERT_TRUE(resp.has_value());
    // Cancelling from the line callback makes sure the stream was already delivering when the stop
    // came. The body repeats without end, so drain() can return only through the cancellation.
    std::optional<Error> err =
        drain(*resp, [&](const std::string&) { cc.cancel(Error("Stopped by the user")); });
    ASSERT_TRUE(err.has_value());
    const auto* f = errorAs<ModelRequestFailure>(*err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->cause.text(), "Stopped by the user");
    ModelRetry retry(cc.ctx, "watchdog-stop");
    // The stream failed in the middle, which might otherwise be worth another try; a stop by the
    // caller has to win over that.
    EXPECT_FALSE(retry.stream(&resp->headers, *err));
  }

  // After the body is closed: the plain cancellation; a second failure logs nothing more.
  auto resp = doModelRequest(Context(), post("{}"), "m2", true, answering(h, {"data: a\n"}, 1ms, true));
  ASSERT_TRUE(resp.has_value());
  // Closing comes before any failure is reported. It ends the exchange's context, so the "late
  // read" error below is put down to the cancellation and not to its own text.
  resp->body->close();
  EXPECT_TRUE(resp->ctx.done());
  Error first = resp->failure(Error("late read"));
  EXPECT_TRUE(errorIs(first, errCanceled()));
  EXPECT_TRUE(first.text().ends_with("): context canceled")) << first.text();
  Error second = resp->failure(Error("again"));
  EXPECT_NE(errorAs<ModelRequestFailure>(second), nullptr);
  EXPECT_EQ(resp->failure(first).text(), first.text());  // already a record: unchanged
  auto failed = log.containing("[model-request-failed] session=\"\" model=\"m2\"");
  // failure() was called three times for this exchange, yet one line is logged. The model name
  // "m2" keeps the line of the block above, which used "m", out of the count.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_TRUE(failed[0].ends_with("inactivity_timeout=false canceled=true")) << failed[0];
}

TEST(ModelWatchdogTest, UpstreamNotesCountOnlyForBufferedHelpers) {
  http::Headers plain;
  plain.set("Content-Type", "text/event-stream");
  http::Headers buffered = plain;
  buffered.set("X-Plimbo-Stream-Mode", "buffered-helpers");

  // Same call without the stream mode header: the note is refused although its id and number are
  // new.
  auto other = doModelRequest(Context(), post("{}"), "m", true, answering(plain, {}, 1ms, false));
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->progress->noteUpstream("a1", 5));

  auto resp = doModelRequest(Context(), post("{}"), "m", true, answering(buffered, {}, 1ms, false));
  ASSERT_TRUE(resp.has_value());
  ModelRequestProgress& p = *resp->progress;
  // Per id, a note counts only when its number is above the highest one seen: 5 is accepted, 5
  // again and 3 are refused, 6 is accepted.
  EXPECT_TRUE(p.noteUpstream("a1", 5));
  EXPECT_FALSE(p.noteUpstream("a1", 5));
  EXPECT_FALSE(p.noteUpstream("a1", 3));
  EXPECT_TRUE(p.noteUpstream("a1", 6));
  // With a1 already stored, id0 to id254 bring the table to 1 + 255 = 256 ids, which is the limit
  // the next line runs into.
  for (int i = 0; i < 255; ++i) EXPECT_TRUE(p.noteUpstream("id" + std::to_string(i), 1));
  EXPECT_FALSE(p.noteUpstream("one-too-many", 1));  // 256 ids stored
  EXPECT_TRUE(p.noteUpstream("id7", 2));            // known ids still count
  Error record = resp->failure(Error("x"));
  const auto* f = errorAs<ModelRequestFailure>(record);
  ASSERT_NE(f, nullptr);
  // Accepted notes: 2 for a1, 255 for the new ids and 1 for id7, which makes 258. The refused ones
  // leave no trace in the count.
  EXPECT_EQ(f->upstreamUpdates, 258);
  EXPECT_EQ(f->kind, "upstream_output");
  resp->body->close();
  // 9 is above the 6 stored for a1, so it is the closed exchange that refuses it, not the number.
  EXPECT_FALSE(p.noteUpstream("a1", 9));
}

TEST(ModelWatchdogTest, RequestIDHeaders) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::string>> headers;
    std::string want;
  };
  // The preference belongs to modelRequestID, not to the order in which headers arrive: in the
  // first case the winning header is added last. A value that is empty, too long or holds a
  // refused character does not end the search; "a/b" gives way to the Cf-Ray value, whose colon is
  // accepted.
  const Case cases[] = {
      {"first in order wins",
       {{"Cf-Ray", "ray-1"}, {"X-Request-Id", "xr"}, {"X-Plimbo-Request-Id", "pl_1"}},
       "pl_1"},
      {"161 characters are skipped",
       {{"X-Plimbo-Request-Id", std::string(161, 'a')}, {"Request-Id", "req_2"}},
       "req_2"},
      {"160 characters are fine", {{"X-Request-Id", std::string(160, 'b')}}, std::string(160, 'b')},
      {"slash is refused", {{"X-Request-Id", "a/b"}, {"Cf-Ray", "8a1:LHR"}}, "8a1:LHR"},
      {"non-ASCII letter is refused", {{"X-Request-Id", "r\xc3\xa9q"}}, ""},
      {"empty values are passed over", {{"X-Plimbo-Request-Id", ""}, {"Request-Id", "a.b_c-d"}}, "a.b_c-d"},
      {"none", {}, ""},
  };
  for (const Case& c : cases) {
    http::Headers h;
    for (const auto& [name, value] : c.headers) h.add(name, value);
    EXPECT_EQ(modelRequestID(h), c.want) << c.name;
  }
}

}  // namespace
}  // namespace kelto
