// Retry decisions and waits of model requests, recovery waits, and replay-consistent streams.
#include "models/model_retry.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "models/model_errors.hpp"
#include "models/model_gate.hpp"
#include "models/model_watchdog.hpp"
#include "core/request_context.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

constexpr std::string_view kIdempotentHeader = "X-Plimbo-Idempotent";

std::atomic<const Clock*> gModelClock{nullptr};

constexpr std::array<std::string_view, 26> kRetryCodes = {
    "429",
    "500",
    "502",
    "503",
    "504",
    "520",
    "521",
    "522",
    "523",
    "524",
    "helpers_busy",
    "targets_busy",
    "helper_failed",
    "upstream_error",
    "gateway_draining",
    "upstream_timeout",
    "deadline_exceeded",
    "stream_interrupted",
    "helper_unavailable",
    "gateway_unavailable",
    "capacity_unavailable",
    "affinity_unavailable",
    "no_available_provider",
    "upstream_idle_timeout",
    "helper_deadline_exceeded",
    "upstream_stream_interrupted",
};

constexpr std::array<std::string_view, 19> kNoRetryCodes = {
    "400",
    "401",
    "402",
    "403",
    "quota_exceeded",
    "invalid_api_key",
    "client_cancelled",
    "permission_denied",
    "provider_rejected",
    "invalid_session_id",
    "replay_unavailable",
    "helper_not_allowed",
    "session_id_required",
    "idempotency_conflict",
    "authentication_error",
    "idempotency_key_invalid",
    "helper_provider_rejected",
    "session_target_unavailable",
    "helper_search_filter_unsupported",
};

constexpr std::array<int, 12> kRetryStatuses = {408, 429, 500, 502, 503, 504, 520, 521, 522, 523, 524, 529};

// curl codes of failures below HTTP that a later attempt may not meet again: proxy and host
// lookup (5, 6), connect (7), HTTP/2 framing (16, 92), a body cut short (18), time-outs (28),
// the TLS handshake (35), an empty reply (52), send and receive (55, 56), HTTP/3 (95).
// Certificate problems (58, 60, 77, 83) and malformed requests (1, 3) are not among them.
constexpr std::array<int, 12> kNetworkCurlCodes = {5, 6, 7, 16, 18, 28, 35, 52, 55, 56, 92, 95};

template <class Array, class T>
bool contains(const Array& a, const T& v) {
  return std::find(a.begin(), a.end(), v) != a.end();
}

bool isBusyCode(std::string_view code) {
  return code == "helpers_busy" || code == "targets_busy" || code == "capacity_unavailable";
}

bool isBusy(std::string_view code, int status) { return isBusyCode(code) || status == 429 || status == 529; }

// The wait times (80 + r) / 100, r uniform in [0, 40) from the cryptographic source.
nanoseconds jitter(nanoseconds d) {
  uint8_t b = 0;
  do {
    randomBytes(std::span<uint8_t>(&b, 1));
  } while (b >= 240);  // 240 is a multiple of 40: no bias
  return d * (80 + b % 40) / 100;
}

nanoseconds cappedHint(nanoseconds hinted) { return std::min<nanoseconds>(hinted, kModelMaxHintedWait); }

nanoseconds hintFromMillis(std::int64_t ms) {
  if (ms <= 0) return nanoseconds::zero();
  if (ms >= 60'000) return kModelMaxHintedWait;
  return std::chrono::milliseconds(ms);
}

}  // namespace

Context withModelRecovery(const Context& ctx, bool enabled) {
  return withValue(ctx, modelRecoveryKey, enabled);
}

Context withModelRetryLimit(const Context& ctx, int limit) {
  return withValue(ctx, modelRetryLimitKey, limit);
}

Context withModelStreamHooks(const Context& ctx, std::function<void(const std::string&)> notice,
                             std::function<void()> reset, std::function<void()> resumed) {
  return withValue(ctx, modelStreamHooksKey,
                   ModelStreamHooks{std::move(notice), std::move(reset), std::move(resumed)});
}

bool modelRecoveryEnabled(const Context& ctx) {
  const bool* on = ctx.value(modelRecoveryKey);
  const int* limit = ctx.value(modelRetryLimitKey);
  return on && *on && !(limit && *limit > 0);
}

const Clock& modelClock() {
  const Clock* c = gModelClock.load(std::memory_order_acquire);
  return c ? *c : realClock();
}

void setModelClockForTesting(const Clock* clock) { gModelClock.store(clock, std::memory_order_release); }

std::string rawCode(const nlohmann::json& code) {
  if (code.is_null()) return "";
  if (code.is_string()) return code.get<std::string>();
  return marshalGoCompact(code);
}

ModelErrorHints modelErrorHintsFrom(std::string_view body, const http::Headers* headers) {
  ModelErrorHints hints;
  // All or nothing: a body that does not read as the provider error body gives no hints.
  auto decode = [&]() -> Status {
    nlohmann::json doc = TRY(parseJSON(body));
    if (!doc.is_object() && !doc.is_null()) return fail("not an object");
    if (doc.is_null() || !doc.contains("error") || doc["error"].is_null()) return {};
    const nlohmann::json& e = doc["error"];
    if (!e.is_object()) return fail("error is not an object");
    ModelErrorHints h;
    if (auto it = e.find("code"); it != e.end()) h.code = rawCode(*it);
    int status = 0;
    TRY(readField(e, "status", status));
    if (auto it = e.find("retryable"); it != e.end() && !it->is_null()) {
      bool flag = false;
      TRY(readField(e, "retryable", flag));
      h.retryable = flag;
    }
    std::int64_t ms = 0;
    TRY(readField(e, "retry_after_ms", ms));
    h.retryAfter = hintFromMillis(ms);
    hints = std::move(h);
    return {};
  };
  (void)decode();  // a body that is not the error shape simply carries no hints
  if (hints.retryAfter == nanoseconds::zero() && headers) {
    hints.retryAfter = parseRetryAfterHeader(headers->get("Retry-After"));
  }
  return hints;
}

nanoseconds parseRetryAfterHeader(std::string_view text) {
  if (text.empty()) return nanoseconds::zero();
  if (auto secs = parseInt(text)) {
    if (*secs <= 0) return nanoseconds::zero();
    return std::chrono::seconds(std::min<std::int64_t>(*secs, 60));
  }
  auto when = parseHTTPDate(text);
  if (!when) return nanoseconds::zero();
  auto until = std::chrono::duration_cast<nanoseconds>(*when - modelClock().wallNow());
  return until > nanoseconds::zero() ? until : nanoseconds::zero();
}

bool modelFailureRetryable(std::string_view code, int status, std::optional<bool> retryable) {
  if (retryable) return *retryable;
  if (contains(kRetryCodes, code)) return true;
  if (contains(kNoRetryCodes, code)) return false;
  return contains(kRetryStatuses, status);
}

nanoseconds modelRetryWait(int attempt, nanoseconds hinted, bool busy) {
  const nanoseconds ceiling = busy ? nanoseconds(60s) : nanoseconds(16s);
  nanoseconds wait = busy ? nanoseconds(10s) : nanoseconds(1s);
  for (int i = 1; i < attempt && wait < ceiling; ++i) wait *= 2;
  wait = jitter(std::min(wait, ceiling));
  return std::max(wait, cappedHint(hinted));
}

nanoseconds modelRecoveryWait(int attempt, nanoseconds hinted) {
  // The offset of 5 is the default short limit, whatever limit the request has.
  int doublings = std::clamp(attempt - kModelShortAttemptLimit, 0, 2);
  nanoseconds wait = std::min<nanoseconds>(nanoseconds(30s) * (1 << doublings), 120s);
  return std::max(jitter(wait), cappedHint(hinted));
}

bool modelTransportRecoverable(const Error& err) {
  if (errorIs(err, errModelInactivityTimeout()) || errorIs(err, errEndOfInput()) ||
      errorIs(err, errUnexpectedEndOfInput())) {
    return true;
  }
  const auto* t = errorAs<http::TransportError>(err);
  return t && contains(kNetworkCurlCodes, t->curlCode);
}

std::string newIdempotencyKey() { return "kelto-" + randomHex(12); }

// ---- ModelRetry ----

ModelRetry::ModelRetry(Context ctx, std::string model, ModelStreamCallbacks on)
    : ctx_(std::move(ctx)), model_(std::move(model)), key_(newIdempotencyKey()), on_(std::move(on)) {
  if (const ModelStreamHooks* h = ctx_.value(modelStreamHooksKey)) hooks_ = *h;
}

ModelRetry::~ModelRetry() { release(false); }

int ModelRetry::limit() const {
  const int* v = ctx_.value(modelRetryLimitKey);
  return v && *v > 0 ? *v : kModelShortAttemptLimit;
}

bool ModelRetry::acquireSlot() {
  if (held_) return true;
  if (!acquireModelSlot(ctx_, model_)) return false;
  held_ = true;
  return true;
}

Status ModelRetry::prepare(const http::Headers& answer) const {
  if (delivered_[0] + delivered_[1] > 0 && answer.get(kIdempotentHeader) != "replay" && !hooks_.reset) {
    OpenAIStreamError e;
    e.code = "replay_unavailable";
    e.message =
        "The provider started a new generation after partial output; this caller cannot replace its draft";
    return fail(openAIStreamErrorFrom(std::move(e)));
  }
  return {};
}

ModelStreamCallbacks ModelRetry::callbacks(const http::Headers& answer) {
  const bool replay = answer.get(kIdempotentHeader) == "replay";
  if (delivered_[0] + delivered_[1] > 0 && !replay) {
    if (hooks_.reset) hooks_.reset();
    delivered_[0] = delivered_[1] = 0;
  }
  ModelStreamCallbacks out = on_;
  ModelStreamCallback* slots[2] = {&out.onText, &out.onThinking};
  for (size_t i = 0; i < 2; ++i) {
    if (!*slots[i]) continue;
    // Shared so that copies of the callback skip the same bytes once.
    auto skip = std::make_shared<std::int64_t>(replay ? delivered_[i] : 0);
    *slots[i] = [this, i, skip, cb = *slots[i]](std::string_view piece) {
      if (*skip > 0) {
        if (static_cast<std::int64_t>(piece.size()) <= *skip) {
          *skip -= static_cast<std::int64_t>(piece.size());
          return;
        }
        piece.remove_prefix(static_cast<size_t>(*skip));
        *skip = 0;
      }
      if (!piece.empty() && waiting_ && hooks_.resumed) {
        waiting_ = false;
        hooks_.resumed();
      }
      delivered_[i] += static_cast<std::int64_t>(piece.size());
      cb(piece);
    };
  }
  return out;
}

bool ModelRetry::transport(const Error& err) {
  if (ctx_.done() || errorIs(err, errCanceled()) || errorIs(err, errPlimboConversationIdentity()))
    return false;
  std::string_view reason = errorIs(err, errModelInactivityTimeout()) ? "no response" : "connection failed";
  return decide(reason, true, nanoseconds::zero(), false, modelTransportRecoverable(err));
}

bool ModelRetry::status(const ModelHTTPError& err) {
  std::string reason = fmt::format("HTTP {}", err.status);
  if (!err.code.empty()) reason += " " + err.code;
  bool retryable = modelFailureRetryable(err.code, err.status, err.retryable);
  return decide(reason, retryable, err.retryAfter, isBusy(err.code, err.status), retryable);
}

bool ModelRetry::stream(const http::Headers* answer, const Error& err) {
  if (ctx_.done() || errorIs(err, errCanceled())) return false;
  if (delivered_[0] + delivered_[1] > 0) {
    // The caller already shows part of this answer: only a server that replays the generation,
    // or a caller that can reset its draft, makes a retry safe.
    std::string mode = answer ? answer->get(kIdempotentHeader) : std::string();
    bool replayable = mode == "origin" || mode == "replay";
    if (!replayable && !(native_ && hooks_.reset)) return false;
  }
  if (const auto* se = errorAs<OpenAIStreamError>(err)) {
    std::string code = se->code;
    int status = se->status;
    if (native_ && code.empty()) {
      code = se->type;
      if (code == "api_error")
        status = 500;
      else if (code == "overloaded_error")
        status = 529;
      else if (code == "rate_limit_error")
        status = 429;
    }
    bool retryable = modelFailureRetryable(code, status, se->retryable);
    return decide("stream error " + code, retryable, hintFromMillis(se->retryAfterMS), isBusy(code, status),
                  retryable);
  }
  std::string_view reason = errorIs(err, errModelInactivityTimeout()) ? "no output" : "stream interrupted";
  return decide(reason, true, nanoseconds::zero(), false, modelTransportRecoverable(err));
}

bool ModelRetry::retryAfter(const AttemptFailure& failure) {
  switch (failure.kind) {
    case AttemptFailureKind::kNoAnswer: return transport(failure.error);
    case AttemptFailureKind::kStatus:
      if (const auto* h = errorAs<ModelHTTPError>(failure.error)) return status(*h);
      return false;
    case AttemptFailureKind::kStream: return stream(&failure.answer, failure.error);
    case AttemptFailureKind::kFinal: return false;
  }
  return false;
}

bool ModelRetry::decide(std::string_view reason, bool retryable, nanoseconds hinted, bool busy,
                        bool recoverable) {
  release(busy);
  if (ctx_.done() || !retryable) return false;
  const int lim = limit();
  const bool recovery = attempt_ >= lim && recoverable && modelRecoveryEnabled(ctx_);
  const std::string session = sessionKeyFromCtx(ctx_);
  if (attempt_ >= lim && !recovery) {
    KLOG("[model-retry] session={} model={} giving up after {} attempts ({})", quote(session), quote(model_),
         attempt_, reason);
    return false;
  }
  const nanoseconds wait =
      recovery ? modelRecoveryWait(attempt_, hinted) : modelRetryWait(attempt_, hinted, busy);
  ++attempt_;
  waiting_ = true;
  KLOG(
      "[model-retry] session={} model={} attempt={} short_attempt_limit={} recovery_wait={} wait={} "
      "reason={} "
      "partial_output={}",
      quote(session), quote(model_), attempt_, lim, recovery, formatDuration(roundDuration(wait, 1ms)),
      reason, delivered_[0] + delivered_[1] > 0);
  if (hooks_.notice) {
    std::string shown = formatDuration(roundDuration(wait, 1s));
    if (recovery) {
      hooks_.notice(
          fmt::format("Connection or provider still unavailable ({}). Waiting {} before attempt {}; "
                      "this conversation will continue automatically. Stop cancels the wait.",
                      reason, shown, attempt_));
    } else {
      hooks_.notice(fmt::format("⏳ Model request failed ({}); retrying in {} (attempt {}/{})", reason, shown,
                                attempt_, lim));
    }
  }
  return modelClock().sleep(ctx_, wait).has_value();
}

void ModelRetry::recovered() {
  if (waiting_ && hooks_.resumed) {
    waiting_ = false;
    hooks_.resumed();
  }
  if (attempt_ > limit() && hooks_.notice && !hooks_.resumed) {
    hooks_.notice("Connection restored. Continuing the same request from its saved tool results.");
  }
}

Error ModelRetry::wrap(Error err) const {
  if (auto ce = ctx_.err()) err = *ce;
  if (attempt_ > 1) {
    std::string text = fmt::format("{} (after {} attempts)", err.text(), attempt_);
    err = Error::wrapping(std::move(text), std::move(err));
  }
  return err;
}

void ModelRetry::release(bool busy) {
  if (held_) {
    releaseModelSlot(model_, busy);
    held_ = false;
  } else if (busy) {
    markModelBusy(model_);
  }
}

}  // namespace kelto
