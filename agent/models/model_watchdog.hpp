// The progress watchdog of model HTTP requests: no overall time-out, but a request that makes no
// generation progress for the idle limit (10 minutes) is stopped, and every failure records how
// far the request got.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "base/timer.hpp"

namespace kelto {

inline constexpr std::chrono::minutes kModelIdleLimit{10};

// A positive value replaces the idle limit of requests under this context (tests).
inline constexpr ContextKey<std::chrono::nanoseconds> modelIdleTimeoutKey{"model_idle_timeout"};
[[nodiscard]] Context withModelIdleTimeout(const Context& ctx, std::chrono::nanoseconds limit);

// The cause a stalled request is cancelled with: "model response inactivity timeout".
const Error& errModelInactivityTimeout();

// A watched request failed. Attached as a detail to an error whose cause is `cause`, so tests for
// the underlying error (end of input, the inactivity timeout, a stop) see through it.
struct ModelRequestFailure {
  Error cause;
  std::string model{};
  std::string requestID{};
  std::string phase{};  // "awaiting_headers" or "response_body"
  std::string kind{};   // kind of the last progress
  std::chrono::nanoseconds elapsed{0};
  std::chrono::nanoseconds idle{0};
  std::chrono::nanoseconds limit{0};
  std::int64_t bytes = 0;
  std::int64_t progressBytes = 0;
  std::int64_t upstreamUpdates = 0;

  [[nodiscard]] std::string text() const;
};
[[nodiscard]] Error modelRequestFailureFrom(ModelRequestFailure failure);

// The watchdog of one sent request (one per attempt). Time is the steady clock: the idle limit
// is what tests shorten.
class ModelRequestProgress : public std::enable_shared_from_this<ModelRequestProgress> {
 public:
  // Creates and starts a watchdog under ctx (newModelRequestProgress).
  static std::shared_ptr<ModelRequestProgress> start(const Context& ctx, std::string model, bool stream);
  ~ModelRequestProgress();
  ModelRequestProgress(const ModelRequestProgress&) = delete;
  ModelRequestProgress& operator=(const ModelRequestProgress&) = delete;

  // The request's context: a child of the caller's that carries this watchdog and ends when it
  // expires or closes.
  const Context& context() const { return ctx_; }

  // Generation progress of `size` bytes ("block_start", "text", "reasoning", "tool_input", ...).
  void note(std::string_view kind, std::int64_t size);
  // A Plimbo upstream note: counts when the answer streams buffered helpers and the attempt's
  // output-event count rose. Returns whether it counted.
  bool noteUpstream(std::string_view attemptID, std::int64_t outputEvents);
  // Every further body byte counts as progress.
  void countBodyBytes();

  // The answer's headers arrived (doModelRequest).
  void headersArrived(const http::Headers& headers, int status, std::int64_t requestBytes, bool stream);
  // Body bytes were read (the answer body).
  void bodyRead(std::size_t n);

  // The failure record for err; an error that already carries one is returned unchanged.
  [[nodiscard]] Error failure(const Error& err);
  // Stops the watchdog and ends its context.
  void close();

  std::string phase() const;

 private:
  ModelRequestProgress() = default;
  void expire();
  void progressLocked(std::string_view kind, std::int64_t size);
  void armLocked(TimerService::TimePoint at);

  mutable std::mutex mu_;
  Context ctx_;
  CancelFunc cancel_;
  TimerService::TimerID timer_ = 0;
  std::chrono::steady_clock::time_point started_;
  std::chrono::steady_clock::time_point last_;
  std::chrono::nanoseconds limit_{0};
  std::string model_;
  std::string session_;
  std::string id_;
  std::string phase_ = "awaiting_headers";
  std::string kind_;
  std::int64_t bytes_ = 0;
  std::int64_t progressBytes_ = 0;
  bool closed_ = false;
  bool failed_ = false;
  bool bodyProgress_ = false;
  bool bufferedHelpers_ = false;
  std::unordered_map<std::string, std::int64_t> upstreamAttempts_;
  std::int64_t upstreamUpdates_ = 0;
};

// The watchdog the context carries, or null.
[[nodiscard]] std::shared_ptr<ModelRequestProgress> modelRequestProgress(const Context& ctx);
// Notes progress on the watchdog the context carries; nothing without one.
void noteModelProgress(const Context& ctx, std::string_view kind, std::int64_t size);

// An answer of a watched request. Its body counts what is read, turns read errors into failure
// records, and closes the watchdog when closed or destroyed. Read it under `ctx`.
struct ModelResponse {
  int status = 0;
  http::Headers headers{};
  std::unique_ptr<http::ResponseBody> body{};
  Context ctx{};  // the watchdog's context: pass it to stream readers (noteModelProgress)
  std::shared_ptr<ModelRequestProgress> progress{};
  std::int64_t requestBytes = 0;

  // The failure record for an error met while reading this answer.
  [[nodiscard]] Error failure(const Error& err) const { return progress->failure(err); }
};

// Sends the request under a new watchdog, with no overall time-out, through `transport` (the
// process default when null) wrapped in the Plimbo metadata transport. A failure before the
// answer's headers carries a ModelRequestFailure.
[[nodiscard]] Result<ModelResponse> doModelRequest(const Context& ctx, http::ClientRequest request,
                                                   std::string_view model, bool stream,
                                                   std::shared_ptr<http::Transport> transport = nullptr);

// Every further body byte of this answer counts as progress (a streamed request answered with a
// plain body).
void modelResponseBodyProgress(const ModelResponse& response);

// The provider's request id from the first usable header of X-Plimbo-Request-Id, X-Request-Id,
// Request-Id and Cf-Ray; "" when none qualifies.
[[nodiscard]] std::string modelRequestID(const http::Headers& headers);

}  // namespace kelto
