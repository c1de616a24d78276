// The retry state every model request runs under: whether to try again after a failed attempt,
// how long to wait, recovery waits for registered turns, and a consistent stream for the caller
// when a later attempt produces the answer again.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_common.hpp"

namespace kelto {

struct ModelHTTPError;

// A caller's stream callback: receives each new piece of text. An empty function stands for an
// absent callback.
using ModelStreamCallback = std::function<void(std::string_view)>;
struct ModelStreamCallbacks {
  ModelStreamCallback onText;      // answer text
  ModelStreamCallback onThinking;  // thinking text
};

// User-facing hooks of a turn, carried by the request context. Each may be empty.
struct ModelStreamHooks {
  std::function<void(const std::string&)> notice{};  // show this text to the user now
  std::function<void()> reset{};                     // discard the draft: a fresh generation follows
  std::function<void()> resumed{};                   // output flows again after a wait
};

// True on registered conversation turns: their requests may wait for a provider without limit.
inline constexpr ContextKey<bool> modelRecoveryKey{"model_recovery"};
// Above 0: replaces the short attempt limit and switches recovery off (1: no retry at all).
inline constexpr ContextKey<int> modelRetryLimitKey{"model_retry_limit"};
inline constexpr ContextKey<ModelStreamHooks> modelStreamHooksKey{"model_stream_hooks"};

[[nodiscard]] Context withModelRecovery(const Context& ctx, bool enabled = true);
[[nodiscard]] Context withModelRetryLimit(const Context& ctx, int limit);
[[nodiscard]] Context withModelStreamHooks(const Context& ctx, std::function<void(const std::string&)> notice,
                                           std::function<void()> reset, std::function<void()> resumed = {});
// The recovery flag is set and no explicit retry limit is.
[[nodiscard]] bool modelRecoveryEnabled(const Context& ctx);

// The clock of retry waits, the model gate and Retry-After dates. Tests install their own;
// nullptr puts the real clock back. The clock must outlive its use.
const Clock& modelClock();
void setModelClockForTesting(const Clock* clock);

inline constexpr int kModelShortAttemptLimit = 5;
inline constexpr std::chrono::seconds kModelMaxHintedWait{60};

// What a provider's error body and headers say about retrying.
struct ModelErrorHints {
  std::string code{};
  std::optional<bool> retryable{};
  std::chrono::nanoseconds retryAfter{0};
};
[[nodiscard]] ModelErrorHints modelErrorHintsFrom(std::string_view body, const http::Headers* headers);

// An error code as text: "" for absent or null, a string's content, any other value as JSON.
[[nodiscard]] std::string rawCode(const nlohmann::json& code);

// Seconds (at most 60) or an HTTP date (time until then); no wait (0) for anything else.
[[nodiscard]] std::chrono::nanoseconds parseRetryAfterHeader(std::string_view text);

// The retry verdict for a provider code and HTTP status; an explicit flag of the provider wins.
[[nodiscard]] bool modelFailureRetryable(std::string_view code, int status, std::optional<bool> retryable);

// Short wait before the attempt after `attempt` failed, jittered, at least the hint (capped).
[[nodiscard]] std::chrono::nanoseconds modelRetryWait(int attempt, std::chrono::nanoseconds hinted,
                                                      bool busy);
// Recovery wait: 30 s, 60 s, then 120 s, jittered, at least the hint (capped).
[[nodiscard]] std::chrono::nanoseconds modelRecoveryWait(int attempt, std::chrono::nanoseconds hinted);

// Failures a later attempt can overcome: the inactivity timeout, ends of input and network-level
// transport failures (refused, reset, name lookup, time-outs), not certificate or request errors.
[[nodiscard]] bool modelTransportRecoverable(const Error& err);

// "kelto-" and 24 random hex digits.
[[nodiscard]] std::string newIdempotencyKey();

// How one attempt of a request failed, which decides how the retry state judges it.
enum class AttemptFailureKind {
  kNoAnswer,  // no answer arrived (send failed, or the watchdog stopped it before headers)
  kStatus,    // an error status: the error carries a ModelHTTPError
  kStream,    // reading an answer below 400 failed: the error may carry an OpenAIStreamError
  kFinal,     // not to be retried whatever it is (a refused fresh generation, a local failure)
};

struct AttemptFailure {
  AttemptFailureKind kind;
  Error error;
  http::Headers answer{};  // headers of the answer that failed, when there was one
};

template <class T>
using AttemptResult = std::expected<T, AttemptFailure>;

inline std::unexpected<AttemptFailure> attemptNoAnswer(Error err) {
  return std::unexpected(AttemptFailure{AttemptFailureKind::kNoAnswer, std::move(err), {}});
}
inline std::unexpected<AttemptFailure> attemptStatus(Error err, http::Headers answer = {}) {
  return std::unexpected(AttemptFailure{AttemptFailureKind::kStatus, std::move(err), std::move(answer)});
}
inline std::unexpected<AttemptFailure> attemptStream(Error err, http::Headers answer) {
  return std::unexpected(AttemptFailure{AttemptFailureKind::kStream, std::move(err), std::move(answer)});
}
inline std::unexpected<AttemptFailure> attemptFinal(Error err) {
  return std::unexpected(AttemptFailure{AttemptFailureKind::kFinal, std::move(err), {}});
}

// The retry state of one model request, used by the one task that runs it. Its destructor gives
// a held model slot back, so the slot is released however the request ends.
class ModelRetry {
 public:
  ModelRetry(Context ctx, std::string model, ModelStreamCallbacks on = {});
  ~ModelRetry();
  ModelRetry(const ModelRetry&) = delete;
  ModelRetry& operator=(const ModelRetry&) = delete;

  // The Anthropic client: a retry after partial output is allowed when the caller can reset.
  void setNative(bool native) { native_ = native; }

  const Context& context() const { return ctx_; }
  const std::string& model() const { return model_; }
  int attempt() const { return attempt_; }
  bool held() const { return held_; }
  // Sent as Idempotency-Key by the OpenAI-compatible client; renewed when it changes the body.
  const std::string& idempotencyKey() const { return key_; }
  void renewIdempotencyKey() { key_ = newIdempotencyKey(); }
  // Bytes of answer (0) and thinking (1) text passed to the caller since the last fresh start.
  std::int64_t delivered(int stream) const { return delivered_[stream]; }

  // Takes a model slot unless one is held; false when the context ended while waiting.
  [[nodiscard]] bool acquireSlot();

  // For an answer below 400: refuses a fresh generation after partial output that the caller
  // cannot take (no replay, no reset hook).
  [[nodiscard]] Status prepare(const http::Headers& answer) const;
  // The callbacks to read this answer with: a replay skips what the caller already has; a fresh
  // generation after partial output first resets the caller's draft.
  [[nodiscard]] ModelStreamCallbacks callbacks(const http::Headers& answer);

  // After a failed attempt: true when the next attempt should run (the wait is already over).
  [[nodiscard]] bool transport(const Error& err);
  [[nodiscard]] bool status(const ModelHTTPError& err);
  [[nodiscard]] bool stream(const http::Headers* answer, const Error& err);
  // Dispatches on the kind of failure.
  [[nodiscard]] bool retryAfter(const AttemptFailure& failure);
  // The common decision; waits before returning true.
  [[nodiscard]] bool decide(std::string_view reason, bool retryable, std::chrono::nanoseconds hinted,
                            bool busy, bool recoverable);

  // Once, when the request succeeded.
  void recovered();
  // The error to return: the context's own when it ended, with the attempt count after retries.
  [[nodiscard]] Error wrap(Error err) const;
  // Gives a held slot back (with the busy flag), or marks the model busy when none is held.
  void release(bool busy);

 private:
  int limit() const;

  Context ctx_;
  std::string model_;
  std::string key_;
  ModelStreamCallbacks on_;
  ModelStreamHooks hooks_;
  int attempt_ = 1;
  std::int64_t delivered_[2] = {0, 0};
  bool held_ = false;
  bool native_ = false;
  bool waiting_ = false;
};

// Runs attempts until one succeeds or the retry state gives up. Each attempt is run with a model
// slot held; `attempt(retry)` returns the response or how it failed.
template <class T, class Attempt>
Result<T> runModelAttempts(ModelRetry& retry, Attempt&& attempt) {
  for (;;) {
    if (!retry.acquireSlot()) {
      return std::unexpected(retry.wrap(retry.context().err().value_or(errCanceled())));
    }
    AttemptResult<T> r = attempt(retry);
    if (r) {
      retry.recovered();
      return std::move(*r);
    }
    if (!retry.retryAfter(r.error())) return std::unexpected(retry.wrap(std::move(r.error().error)));
  }
}

}  // namespace kelto
