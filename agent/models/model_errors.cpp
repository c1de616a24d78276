// Model failure records, their texts, and the warnings shown to users.
#include "models/model_errors.hpp"

#include <array>

#include "base/json.hpp"
#include "base/outside_errors.hpp"
#include "base/text.hpp"
#include "models/model_retry.hpp"
#include "models/model_watchdog.hpp"

namespace kelto {
namespace {

// The size arithmetic uses 64-bit values: 2 * 1048576 = 2097152 bytes is the JSON body limit
// assumed when the server names none.
constexpr std::int64_t kMiB = 1024 * 1024;
constexpr std::int64_t kJSONBodyLimit = 2 * kMiB;

bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (std::string_view n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

constexpr std::array<std::string_view, 6> kAffinityCodes = {
    "targets_busy",         "invalid_session_id",   "session_id_required",
    "affinity_unavailable", "capacity_unavailable", "session_target_unavailable",
};

bool isAffinityCode(std::string_view code) {
  return std::find(kAffinityCodes.begin(), kAffinityCodes.end(), code) != kAffinityCodes.end();
}

}  // namespace

// ---- HTTP errors ----

std::string ModelHTTPError::text() const {
  // The status number is part of the text, and friendlyAPIError relies on that: a 429 or 401 is
  // recognised there by its digits.
  return fmt::format("{} API error {}: {}", provider, status, bodyExcerpt(body));
}

bool ModelHTTPError::requestTooLarge() const {
  if (status == 413 || code == "request_too_large") return true;
  // A plain 400 counts as too large only when code, sent size and body text all agree. A request
  // of exactly 2097152 bytes doesn't qualify, so an ordinary invalid request keeps its own
  // message.
  return status == 400 && code == "invalid_request" && requestBytes > kJSONBodyLimit &&
         body.find("A valid JSON object up to 2 MiB is required") != std::string::npos;
}

std::string ModelHTTPError::friendlyRequestSizeError() const {
  std::string s = "⚠️ Request too large for the API";
  if (requestBytes > 0) s += fmt::format(" ({:.2f} MiB)", static_cast<double>(requestBytes) / kMiB);
  std::int64_t limit = bodyLimitBytes;
  // The limit is filled in only for the recognised 400 form. A 413 without a stated limit shows no
  // limit, since none is known. For 3145728 bytes sent the 400 form reads "(3.00 MiB); limit 2.00
  // MiB".
  if (limit == 0 && status == 400 && requestTooLarge()) limit = kJSONBodyLimit;
  if (limit > 0) s += fmt::format("; limit {:.2f} MiB", static_cast<double>(limit) / kMiB);
  s += ". Conversation text, tool results and images count toward this limit, separately from the "
       "model's token window. Compact the conversation before continuing; retrying unchanged will "
       "not help.";
  if (!requestID.empty()) s += " [request_id=" + requestID + "]";
  return s;
}

Error modelHTTPErrorFrom(ModelHTTPError detail) {
  // The text is built before detail is moved into the error, as the move may leave its strings
  // empty. The attached detail is what errorAs finds later.
  std::string text = detail.text();
  return Error(std::move(text)).withDetail(std::move(detail));
}

Error newModelHTTPError(std::string provider, int status, const http::Headers& headers, std::string body,
                        std::int64_t requestBytes) {
  // The hints are read from body here, before body is moved into the record below.
  ModelErrorHints hints = modelErrorHintsFrom(body, &headers);
  ModelHTTPError e;
  e.provider = std::move(provider);
  e.status = status;
  e.body = std::move(body);
  e.requestID = modelRequestID(headers);
  e.code = std::move(hints.code);
  e.retryable = hints.retryable;
  e.retryAfter = hints.retryAfter;
  e.requestBytes = requestBytes;
  // A header that is missing, unreadable or not positive leaves bodyLimitBytes at its initial
  // value, which friendlyRequestSizeError treats as unknown when it is 0.
  if (auto limit = parseInt(headers.get("X-Plimbo-Request-Body-Limit")); limit && *limit > 0) {
    e.bodyLimitBytes = *limit;
  }
  return modelHTTPErrorFrom(std::move(e));
}

// ---- stream errors ----

std::string OpenAIStreamError::diagnostics() const {
  // Only non-empty fields are listed, and with none the result is empty, so text() can append it
  // without a check.
  std::vector<std::string> items;
  if (!code.empty()) items.push_back("code=" + code);
  if (!type.empty()) items.push_back("type=" + type);
  if (!requestID.empty()) items.push_back("request_id=" + requestID);
  if (items.empty()) return "";
  return " [" + join(items, ", ") + "]";
}

std::string OpenAIStreamError::text() const {
  return (message.empty() ? std::string("Provider stream error") : message) + diagnostics();
}

Error openAIStreamErrorFrom(OpenAIStreamError detail) {
  std::string text = detail.text();
  return Error(std::move(text)).withDetail(std::move(detail));
}

Result<OpenAIStreamError> openAIStreamErrorFromJSON(const nlohmann::json& j) {
  OpenAIStreamError e;
  // TRY leaves with the error of the first field that can't be read, so a caller gets either a
  // complete record or a failure.
  TRY(readField(j, "message", e.message));
  TRY(readField(j, "type", e.type));
  if (j.is_object()) {
    // The code is passed on as a raw JSON value instead of going through readField like its
    // neighbours.
    if (auto it = j.find("code"); it != j.end()) e.code = rawCode(*it);
  }
  TRY(readField(j, "request_id", e.requestID));
  TRY(readField(j, "status", e.status));
  // Assigned only when the provider sent a non-null value. Otherwise e.retryable keeps its initial
  // state, so silence isn't recorded as a refusal to retry.
  if (j.is_object() && j.contains("retryable") && !j["retryable"].is_null()) {
    bool flag = false;
    TRY(readField(j, "retryable", flag));
    e.retryable = flag;
  }
  TRY(readField(j, "retry_after_ms", e.retryAfterMS));
  return e;
}

// ---- content filter ----

std::string ModelContentFilteredError::text() const {
  return fmt::format(
      "The provider blocked this response with its content safety filter. Earlier execution results "
      "are preserved; this response did not execute tools. [code=content_filter, model={}, "
      "request_id={}]",
      model, requestID);
}

Error newModelContentFilteredError(std::string model, std::string requestID) {
  ModelContentFilteredError e{std::move(model), std::move(requestID)};
  // Built before e is moved into the detail, for the same reason as in the other error builders.
  std::string text = e.text();
  return Error(std::move(text)).withDetail(std::move(e));
}

// ---- sentinels ----

const Error& errEndOfInput() {
  // One object for the whole process, created on first use and never destroyed, so the reference
  // stays valid during shutdown.
  static const Error* e = new Error("EOF");
  return *e;
}

const Error& errUnexpectedEndOfInput() {
  static const Error* e = new Error("unexpected EOF");
  return *e;
}

const Error& errPlimboConversationIdentity() {
  // isPlimboAffinityError looks for this error through errorIs, so code that reports the condition
  // should return this object and not a new one with the same text.
  static const Error* e = new Error("could not preserve Plimbo conversation identity");
  return *e;
}

bool isPlimboAffinityError(const Error& err) {
  // The condition can arrive as the local sentinel, as an HTTP failure or as an error inside a
  // stream. The last two are recognised by their code alone, not by status or message.
  if (errorIs(err, errPlimboConversationIdentity())) return true;
  if (const auto* h = errorAs<ModelHTTPError>(err); h && isAffinityCode(h->code)) return true;
  if (const auto* s = errorAs<OpenAIStreamError>(err); s && isAffinityCode(s->code)) return true;
  return false;
}

// ---- warnings ----

std::string friendlyModelError(const Error& err) {
  if (const auto* f = errorAs<ModelRequestFailure>(err)) {
    std::string text;
    // Inactivity gets its own wording because the limit that ran out is known here. Other causes
    // are put through this function again, so a wrapped HTTP or stream error reads as it would
    // unwrapped.
    if (errorIs(f->cause, errModelInactivityTimeout())) {
      text = fmt::format(
          "⚠️ Model response stalled — no generation progress for {}. The request was stopped; the "
          "task is incomplete.",
          formatDuration(f->limit));
    } else {
      text = friendlyModelError(f->cause);
    }
    // The inner text may already carry the id, as the size and stream messages do. The search
    // avoids printing it twice.
    if (!f->requestID.empty() && text.find(f->requestID) == std::string::npos) {
      text += " [request_id=" + f->requestID + "]";
    }
    return text;
  }
  // Comes before the text tests: an affinity error sent with status 429 would otherwise match
  // "429" and be shown as a rate limit.
  if (isPlimboAffinityError(err)) return "⚠️ API error — " + err.text();
  // A size failure is settled from its fields before any text is searched, so a billing or token
  // word in the body can't change the message.
  if (const auto* h = errorAs<ModelHTTPError>(err); h && h->requestTooLarge()) {
    return h->friendlyRequestSizeError();
  }
  const auto* s = errorAs<OpenAIStreamError>(err);
  if (!s) return friendlyAPIError(err.text());
  // Only the message is classified, and the diagnostics are appended afterwards. A request id that
  // happens to contain "429" or "500" therefore has no effect on the category.
  return friendlyAPIError(s->message.empty() ? std::string_view("Provider stream error") : s->message) +
         s->diagnostics();
}

std::string friendlyAPIError(std::string_view text) {
  // Plain substring tests in a fixed order: a body naming a billing word is a billing error
  // whatever its status. "invalid.*api.key" and "max.*token" are literal texts, not patterns,
  // so a "max_tokens" complaint is not mistaken for an overflowing conversation.
  if (containsAny(text, {"credit", "balance", "billing", "insufficient"})) {
    return "⚠️ API billing error — your API key has run out of credits or has insufficient balance. "
           "Check your provider's billing dashboard.";
  }
  if (containsAny(text, {"rate_limit", "429", "too many"})) {
    return "⚠️ Rate limit hit — too many requests. Please wait a moment and try again.";
  }
  if (containsAny(text, {"authentication", "401", "invalid x-api-key", "invalid.*api.key"})) {
    return "⚠️ Authentication failed — API key is invalid or expired. Check your API key in agent "
           "settings.";
  }
  if (containsAny(text, {"overloaded", "529"})) {
    return "⚠️ API is overloaded — the provider is experiencing high traffic. Try again in a few "
           "minutes.";
  }
  if (containsAny(text, {"socket connection was closed unexpectedly"})) {
    return "❌ Context overflow — conversation exceeded the 200K-token window so the provider closed "
           "the connection.\n\n🛠️ Fix: send /compact to summarize, or /clear to start fresh.";
  }
  if (containsAny(text, {"context_length", "too long", "max.*token"})) {
    return "⚠️ Message too long — conversation exceeds the model's context window. Try clearing chat "
           "history.";
  }
  if (containsAny(text, {"not supported", "not available"})) {
    // The original text is kept, because only it says which feature was refused.
    return "⚠️ Feature not supported — " + std::string(text);
  }
  if (containsAny(text, {"timeout", "deadline"})) {
    return "⚠️ Request timed out — the AI took too long to respond. Try again.";
  }
  // Tested last, so a 500 whose body mentions a timeout is reported as a timeout.
  if (containsAny(text, {"500", "internal server error"})) {
    return "⚠️ Provider server error — the AI service is having issues. Try again later.";
  }
  return "⚠️ API error — " + std::string(text);
}

std::chrono::nanoseconds roundDuration(std::chrono::nanoseconds d, std::chrono::nanoseconds unit) {
  using ns = std::chrono::nanoseconds;
  // Returning d unchanged also avoids a remainder by zero.
  if (unit <= ns::zero()) return d;
  ns r = d % unit;
  if (d < ns::zero()) {
    // The remainder takes the sign of d, so it is negated to compare its size with the unit. With
    // a unit of 1 s, -1500 ms leaves 500 ms and gives -1500 - 1000 + 500 = -2000 ms.
    r = -r;
    if (r + r < unit) return d + r;
    if (ns d1 = d - unit + r; d1 < d) return d1;
    return ns::min();
  }
  // Doubling the remainder finds the nearer multiple, and a tie moves away from zero. With a unit
  // of 1 s, 1499 ms becomes 1000 ms and 1500 ms becomes 1500 + 1000 - 500 = 2000 ms.
  if (r + r < unit) return d - r;
  if (ns d1 = d + unit - r; d1 > d) return d1;
  return ns::max();
}

std::string apiErrorMessage(std::string_view body) {
  // Prefers the text at error.message. A body that isn't JSON, has "error" as plain text or has an
  // empty message falls through to the raw body below.
  if (auto j = parseJSON(body); j && j->is_object()) {
    auto e = j->find("error");
    if (e != j->end() && e->is_object()) {
      auto m = e->find("message");
      if (m != e->end() && m->is_string() && !m->get_ref<const std::string&>().empty())
        return bodyExcerpt(m->get_ref<const std::string&>());
    }
  }
  std::string_view t = trimSpace(body);
  // A trimmed body of up to 160 bytes is returned whole. A longer one is cut and marked with an
  // ellipsis, which keeps an HTML error page from filling a log line.
  if (t.size() <= 160) return std::string(t);
  return std::string(cutBytes(t, 160)) + "…";
}

}  // namespace kelto
