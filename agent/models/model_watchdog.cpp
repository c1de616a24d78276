// The progress watchdog of model requests and the answer body that feeds it.
#include "models/model_watchdog.hpp"

#include <array>

#include "base/log.hpp"
#include "base/text.hpp"
#include "models/model_errors.hpp"
#include "models/model_services.hpp"
#include "core/request_context.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

const ContextKey<std::weak_ptr<ModelRequestProgress>> kProgressKey{"model_request_progress"};

constexpr size_t kMaxUpstreamAttempts = 256;
constexpr size_t kMaxRequestIDBytes = 160;

std::string roundedText(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  return formatDuration(roundDuration(d, unit));
}

bool validRequestID(std::string_view id) {
  if (id.empty() || id.size() > kMaxRequestIDBytes) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == ':' || c == '-';
  });
}

// The answer body handed to the client: counts bytes, reports read errors as failure records and
// closes the watchdog with the body.
class ModelProgressBody final : public http::ResponseBody {
 public:
  ModelProgressBody(std::unique_ptr<http::ResponseBody> inner, std::shared_ptr<ModelRequestProgress> progress)
      : inner_(std::move(inner)), progress_(std::move(progress)) {}
  ~ModelProgressBody() override { progress_->close(); }

  Result<size_t> read(std::span<char> buf) override {
    if (!inner_) return size_t{0};
    Result<size_t> n = inner_->read(buf);
    if (!n) return fail(progress_->failure(n.error()));
    if (*n > 0) progress_->bodyRead(*n);
    return n;
  }

  void close() override {
    progress_->close();
    if (inner_) inner_->close();
  }

 private:
  std::unique_ptr<http::ResponseBody> inner_;
  std::shared_ptr<ModelRequestProgress> progress_;
};

}  // namespace

Context withModelIdleTimeout(const Context& ctx, std::chrono::nanoseconds limit) {
  return withValue(ctx, modelIdleTimeoutKey, limit);
}

const Error& errModelInactivityTimeout() {
  static const Error* e = new Error("model response inactivity timeout");
  return *e;
}

std::string ModelRequestFailure::text() const {
  return fmt::format(
      "model request failed (model={} phase={} elapsed={} idle={} received_bytes={} progress_bytes={} "
      "upstream_updates={} request_id={}): {}",
      model, phase, roundedText(elapsed, 1s), roundedText(idle, 1s), bytes, progressBytes, upstreamUpdates,
      requestID, cause.text());
}

Error modelRequestFailureFrom(ModelRequestFailure failure) {
  std::string text = failure.text();
  Error cause = failure.cause;
  return Error::wrapping(std::move(text), std::move(cause)).withDetail(std::move(failure));
}

// ---- the watchdog ----

std::shared_ptr<ModelRequestProgress> ModelRequestProgress::start(const Context& ctx, std::string model,
                                                                  bool stream) {
  std::shared_ptr<ModelRequestProgress> p(new ModelRequestProgress());
  const auto* limit = ctx.value(modelIdleTimeoutKey);
  p->limit_ =
      limit && *limit > std::chrono::nanoseconds::zero() ? *limit : std::chrono::nanoseconds(kModelIdleLimit);
  CancelableContext cc = withCancel(ctx);
  p->cancel_ = cc.cancel;
  p->ctx_ = withValue(cc.ctx, kProgressKey, std::weak_ptr<ModelRequestProgress>(p));
  p->model_ = std::move(model);
  p->session_ = sessionKeyFromCtx(ctx);
  // A plain answer has no generation events: every body byte is its progress.
  p->bodyProgress_ = !stream;
  std::lock_guard lk(p->mu_);
  p->started_ = p->last_ = std::chrono::steady_clock::now();
  p->armLocked(p->started_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(p->limit_));
  return p;
}

ModelRequestProgress::~ModelRequestProgress() {
  // Only reached without close when the last holder let go; the timer may be the one running
  // this destructor, which cancel allows.
  if (!closed_ && timer_ != 0) TimerService::instance().cancel(timer_);
  cancel_(errCanceled());
}

void ModelRequestProgress::armLocked(TimerService::TimePoint at) {
  std::weak_ptr<ModelRequestProgress> weak = weak_from_this();
  timer_ = TimerService::instance().schedule(at, [weak] {
    if (auto p = weak.lock()) p->expire();
  });
}

void ModelRequestProgress::expire() {
  bool stalled = false;
  {
    std::lock_guard lk(mu_);
    if (closed_ || ctx_.done()) return;
    auto now = std::chrono::steady_clock::now();
    if (now - last_ >= limit_) {
      stalled = true;
    } else {
      // Progress notes only move `last`; the timer catches up here instead of being re-armed
      // on every note.
      armLocked(last_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit_));
    }
  }
  if (stalled) cancel_(errModelInactivityTimeout());
}

void ModelRequestProgress::progressLocked(std::string_view kind, std::int64_t size) {
  if (closed_ || ctx_.done() || size <= 0) return;
  last_ = std::chrono::steady_clock::now();
  kind_ = std::string(kind);
  progressBytes_ += size;
}

void ModelRequestProgress::note(std::string_view kind, std::int64_t size) {
  std::lock_guard lk(mu_);
  progressLocked(kind, size);
}

bool ModelRequestProgress::noteUpstream(std::string_view attemptID, std::int64_t outputEvents) {
  std::lock_guard lk(mu_);
  if (!bufferedHelpers_ || closed_ || ctx_.done()) return false;
  std::string id(attemptID);
  auto it = upstreamAttempts_.find(id);
  std::int64_t seen = it == upstreamAttempts_.end() ? 0 : it->second;
  if (outputEvents <= seen) return false;
  if (it == upstreamAttempts_.end() && upstreamAttempts_.size() >= kMaxUpstreamAttempts) return false;
  upstreamAttempts_[id] = outputEvents;
  ++upstreamUpdates_;
  last_ = std::chrono::steady_clock::now();
  kind_ = "upstream_output";
  return true;
}

void ModelRequestProgress::countBodyBytes() {
  std::lock_guard lk(mu_);
  bodyProgress_ = true;
}

void ModelRequestProgress::headersArrived(const http::Headers& headers, int status, std::int64_t requestBytes,
                                          bool stream) {
  std::lock_guard lk(mu_);
  id_ = modelRequestID(headers);
  phase_ = "response_body";
  if (stream && headers.get("X-Plimbo-Stream-Mode") == "buffered-helpers") bufferedHelpers_ = true;
  if (toLowerASCII(headers.get("Content-Type")).find("application/json") != std::string::npos) {
    bodyProgress_ = true;
  }
  KLOG("[model-response] session={} model={} status={} headers_after={} request_id={} request_bytes={}",
       quote(session_), quote(model_), status, roundedText(std::chrono::steady_clock::now() - started_, 1ms),
       quote(id_), requestBytes);
}

void ModelRequestProgress::bodyRead(std::size_t n) {
  std::lock_guard lk(mu_);
  bytes_ += static_cast<std::int64_t>(n);
  if (bodyProgress_) progressLocked("body", static_cast<std::int64_t>(n));
}

Error ModelRequestProgress::failure(const Error& err) {
  if (errorAs<ModelRequestFailure>(err)) return err;
  ModelRequestFailure f{.cause = err};
  bool first = false;
  std::string session;
  {
    std::lock_guard lk(mu_);
    if (ctx_.done()) f.cause = ctx_.cause().value_or(err);
    auto now = std::chrono::steady_clock::now();
    f.model = model_;
    f.requestID = id_;
    f.phase = phase_;
    f.kind = kind_;
    f.elapsed = now - started_;
    f.idle = now - last_;
    f.limit = limit_;
    f.bytes = bytes_;
    f.progressBytes = progressBytes_;
    f.upstreamUpdates = upstreamUpdates_;
    first = !failed_;
    failed_ = true;
    session = session_;
  }
  if (first) {
    KLOG(
        "[model-request-failed] session={} model={} phase={} elapsed={} idle={} received_bytes={} "
        "progress_bytes={} upstream_updates={} last_progress={} request_id={} inactivity_timeout={} "
        "canceled={}",
        quote(session), quote(f.model), f.phase, roundedText(f.elapsed, 1ms), roundedText(f.idle, 1ms),
        f.bytes, f.progressBytes, f.upstreamUpdates, quote(f.kind), quote(f.requestID),
        errorIs(f.cause, errModelInactivityTimeout()), errorIs(f.cause, errCanceled()));
  }
  return modelRequestFailureFrom(std::move(f));
}

void ModelRequestProgress::close() {
  TimerService::TimerID timer = 0;
  {
    std::lock_guard lk(mu_);
    if (!closed_) {
      closed_ = true;
      timer = timer_;
      timer_ = 0;
    }
  }
  // Outside the lock: cancel waits for a running expire, which takes the lock.
  if (timer != 0) TimerService::instance().cancel(timer);
  cancel_(errCanceled());
}

std::string ModelRequestProgress::phase() const {
  std::lock_guard lk(mu_);
  return phase_;
}

// ---- lookups ----

std::shared_ptr<ModelRequestProgress> modelRequestProgress(const Context& ctx) {
  const auto* weak = ctx.value(kProgressKey);
  return weak ? weak->lock() : nullptr;
}

void noteModelProgress(const Context& ctx, std::string_view kind, std::int64_t size) {
  if (auto p = modelRequestProgress(ctx)) p->note(kind, size);
}

std::string modelRequestID(const http::Headers& headers) {
  static constexpr std::array<std::string_view, 4> kNames = {"X-Plimbo-Request-Id", "X-Request-Id",
                                                             "Request-Id", "Cf-Ray"};
  for (std::string_view name : kNames) {
    std::string v = headers.get(name);
    if (validRequestID(v)) return v;
  }
  return "";
}

// ---- sending ----

Result<ModelResponse> doModelRequest(const Context& ctx, http::ClientRequest request, std::string_view model,
                                     bool stream, std::shared_ptr<http::Transport> transport) {
  std::shared_ptr<ModelRequestProgress> progress =
      ModelRequestProgress::start(ctx, std::string(model), stream);
  const std::int64_t requestBytes = static_cast<std::int64_t>(request.body.size());
  KLOG("[model-request] session={} model={} request_bytes={} stream={}", quote(sessionKeyFromCtx(ctx)),
       quote(model), requestBytes, stream);

  // Silence is bounded by the watchdog, not by a time-out on the whole answer.
  request.options.timeout = std::chrono::milliseconds(0);
  if (!transport) transport = http::defaultTransport();
  if (!isPlimboMetaTransport(transport)) transport = plimboMetaTransport(std::move(transport));

  Result<http::ClientResponse> sent = transport->roundTrip(progress->context(), std::move(request));
  if (!sent) {
    Error f = progress->failure(sent.error());
    progress->close();
    return fail(std::move(f));
  }
  progress->headersArrived(sent->headers, sent->status, requestBytes, stream);
  ModelResponse out;
  out.status = sent->status;
  out.headers = std::move(sent->headers);
  out.body = std::make_unique<ModelProgressBody>(std::move(sent->body), progress);
  out.ctx = progress->context();
  out.progress = std::move(progress);
  out.requestBytes = requestBytes;
  return out;
}

void modelResponseBodyProgress(const ModelResponse& response) {
  if (response.progress) response.progress->countBodyBytes();
}

}  // namespace kelto
