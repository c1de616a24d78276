// Speech requests and text-to-speech.
#include "voice/speech_synthesis.hpp"

#include <array>
#include <chrono>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "models/plimbo_meta.hpp"
#include "voice/speech_provider.hpp"
#include "voice/voice_settings.hpp"

namespace kelto {
namespace {

constexpr auto kVoiceTimeout = std::chrono::seconds(90);
// libcurl's codes for a name that could not be resolved (host, proxy).
constexpr int kCurlResolveProxy = 5;
constexpr int kCurlResolveHost = 6;

// Decides whether an id from an answer header may go into the log line: 1 to 128 characters, ASCII
// letters, digits and ". _ : -" only. One space or line break drops the whole id, which is then
// logged as empty.
bool idToken(std::string_view s) {
  if (s.empty() || s.size() > 128) return false;
  for (char c : s) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// Serves the log line and the empty-host check; the request itself is sent to the full URL.
struct URLParts {
  std::string host;  // without port
  std::string path;  // without query
};

URLParts urlParts(std::string_view url) {
  URLParts out;
  std::string_view rest = url;
  if (auto at = rest.find("://"); at != std::string_view::npos) rest.remove_prefix(at + 3);
  const std::size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  // An IPv6 host has colons of its own, so it is taken from between the brackets: "[::1]:8080"
  // gives "::1". The plain port cut below would turn "[::1]" into "[:".
  if (authority.starts_with('[')) {
    authority = authority.substr(1, authority.find(']') - 1);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  out.host = std::string(authority);
  // A URL whose host is followed directly by a query or fragment keeps an empty path, even if a
  // slash comes later.
  if (end != std::string_view::npos && rest[end] == '/') {
    std::string_view p = rest.substr(end);
    out.path = std::string(p.substr(0, p.find_first_of("?#")));
  }
  return out;
}

// The process transport with the Plimbo metadata, added once.
std::shared_ptr<http::Transport> voiceTransport() {
  std::shared_ptr<http::Transport> t = http::defaultTransport();
  if (!isPlimboMetaTransport(t)) t = plimboMetaTransport(std::move(t));
  return t;
}

}  // namespace

// The order of the tests decides the kind: a deadline wins over a cancellation, and both win over
// the libcurl code. The context is asked as well as the error, so a request cut off by its context
// is named so even when the transport reports something else.
VoiceFailure voiceTransportFailure(const Context& ctx, const Error& err) {
  const std::optional<Error> ctxErr = ctx.err();
  const auto* te = errorAs<http::TransportError>(err);
  if (errorIs(err, errDeadlineExceeded()) || (ctxErr && errorIs(*ctxErr, errDeadlineExceeded())) ||
      (te && te->timeout)) {
    return {"timeout", "The voice service timed out. Try again."};
  }
  if (errorIs(err, errCanceled()) || (ctxErr && errorIs(*ctxErr, errCanceled()))) {
    return {"canceled", "Voice preparation was canceled."};
  }
  // te is null when the error carries no TransportError; such an error ends in the general
  // "connection" answer.
  if (te && (te->curlCode == kCurlResolveHost || te->curlCode == kCurlResolveProxy)) {
    return {"dns", "Could not resolve the voice service address. Check the connection and try again."};
  }
  return {"connection", "Could not connect to the voice service. Check the connection and try again."};
}

Result<std::string> elevenVoiceHTTP(const Context& ctx, std::string_view method, std::string_view base,
                                    std::string_view pathWithQuery, std::string_view key,
                                    std::string_view body) {
  const auto start = std::chrono::steady_clock::now();
  const std::string url = std::string(base) + std::string(pathWithQuery);
  const URLParts parts = urlParts(url);
  // These locals are the request's progress record. They are declared before logLine and so
  // outlive it, which its destructor needs because it reads them through references.
  std::string stage = "headers";
  int status = 0;
  std::string failure;
  std::size_t bytes = 0;
  std::string requestID, providerRequestID;
  // One line however the request ends; the key and the body never appear in it.
  struct LogLine {
    const Context& ctx;
    std::string_view method;
    const URLParts& parts;
    const std::string& stage;
    const int& status;
    const std::string& failure;
    const std::size_t& bytes;
    const std::string& requestID;
    const std::string& providerRequestID;
    std::chrono::steady_clock::time_point start;
    // Runs on every return below, after the body has been closed, since closer is declared later
    // and destroyed first. The elapsed time therefore includes the close.
    ~LogLine() {
      const std::string* workflow = ctx.value(plimboWorkflowKey);
      const auto ms =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
              .count();
      KLOG(
          "[voice-http] workflow={} host={} method={} path={} stage={} status={} failure={} elapsed_ms={} "
          "bytes={} request_id={} provider_request_id={}",
          quote(workflow ? *workflow : ""), quote(parts.host), method, quote(parts.path), stage, status,
          quote(failure), ms, failure.empty() ? bytes : 0, quote(requestID), quote(providerRequestID));
    }
  } logLine{ctx, method, parts, stage, status, failure, bytes, requestID, providerRequestID, start};

  // Every failure return goes through here so that the log line and the attached VoiceHTTPError
  // agree. The kind is copied into failure before it is moved away. status is still 0 if no answer
  // came, which tells a transport failure from an HTTP one.
  auto failWith = [&](std::string kind, std::string text) -> Result<std::string> {
    failure = kind;
    return fail(Error(std::move(text)).withDetail(VoiceHTTPError{.kind = std::move(kind), .status = status}));
  };

  // The scheme test is case-sensitive. logLine already exists, so a refused URL is logged too,
  // with stage "headers" and status 0.
  if (parts.host.empty() || !(url.starts_with("https://") || url.starts_with("http://"))) {
    return failWith("connection", "Invalid voice request");
  }
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = url;
  req.headers.set(std::string(kSpeechKeyHeader), std::string(key));
  req.headers.set("Content-Type", "application/json");
  req.body = std::string(body);
  req.options.timeout = kVoiceTimeout;
  // With redirects off, a 3xx answer ends as "http_status" below, and the key header is not
  // carried on to another address.
  req.options.followRedirects = false;
  // libcurl keeps its own bundle; a trust file named the OpenSSL way is honoured here too.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') req.options.caFile = ca;

  auto resp = voiceTransport()->roundTrip(ctx, std::move(req));
  if (!resp) {
    VoiceFailure f = voiceTransportFailure(ctx, resp.error());
    return failWith(std::move(f.kind), std::move(f.text));
  }
  // Closes the body on the early returns as well, such as a 401 whose body is never read. It is
  // declared after resp, so it runs while the response still exists.
  struct Closer {
    http::ClientResponse& r;
    ~Closer() {
      if (r.body) r.body->close();
    }
  } closer{*resp};
  status = resp->status;
  // The ids are read before the status is judged, so the log lines of refused requests carry them
  // too.
  if (std::string id = resp->headers.get("X-Plimbo-Request-Id"); idToken(id)) requestID = std::move(id);
  if (std::string id = resp->headers.get("request-id"); idToken(id)) providerRequestID = std::move(id);

  if (status == 401 || status == 403) {
    return failWith("authentication",
                    isPlimboSpeechBase(base)
                        ? "Plimbo rejected the main key for ElevenLabs. Enable /elevenlabs "
                          "access for this key"
                        : "ElevenLabs rejected the configured key. Check voice permissions in "
                          "Settings");
  }
  if (status != 200) return failWith("http_status", fmt::format("Voice service returned HTTP {}", status));

  stage = "body";
  std::string out;
  if (resp->body) {
    std::array<char, 64 * 1024> buf{};
    // Reads at most one byte past the limit, which tells a full answer from an oversized one. At
    // exactly 4194304 bytes the loop asks for 1 more: an end of data keeps the answer, while
    // another byte makes 4194305 and the size check below refuses it.
    while (out.size() <= kVoiceAnswerLimit) {
      auto n = resp->body->read(
          std::span<char>(buf.data(), std::min(buf.size(), kVoiceAnswerLimit + 1 - out.size())));
      if (!n) {
        // A failure here comes after a 200, so the log shows status 200 with stage "body" and the
        // transport's kind.
        VoiceFailure f = voiceTransportFailure(ctx, n.error());
        return failWith(std::move(f.kind), std::move(f.text));
      }
      if (*n == 0) break;
      out.append(buf.data(), *n);
    }
  }
  // An answer without a body object lands here as well, because out is then still empty.
  if (out.empty() || out.size() > kVoiceAnswerLimit)
    return failWith("invalid_size", "Invalid or oversized voice response");
  // Only POST is held to audio, so "audio/mpeg" passes and "application/json" does not. A GET may
  // return any type.
  if (method == "POST" && !resp->headers.get("Content-Type").starts_with("audio/")) {
    return failWith("content_type", "Voice service did not return audio");
  }
  bytes = out.size();
  stage = "complete";
  return out;
}

std::string elevenVoiceTTSBody(std::string_view text, std::string_view style, double speed) {
  // Any style other than "steady" and "expressive" gets 0.5, "natural" included. Unknown names are
  // not refused here.
  const double stability = style == "steady" ? 1.0 : style == "expressive" ? 0.0 : 0.5;
  nlohmann::ordered_json body;
  body["text"] = std::string(text);
  body["model_id"] = kSpeechTTSModel;
  body["voice_settings"] = {{"stability", stability}, {"speed", speed}};
  return marshalGoCompact(body);
}

Result<std::string> synthesizeElevenVoice(const Context& ctx, std::string_view base, std::string_view key,
                                          std::string_view voiceID, std::string_view style,
                                          std::string_view text, double speed) {
  ShortVoiceConfig settings{.voiceID = std::string(voiceID), .speed = speed, .style = std::string(style)};
  // A refused setting returns before elevenVoiceHTTP is entered, so nothing is sent and no
  // "[voice-http]" line is written.
  TRY(validateShortVoice(settings, /*voiceRequired=*/true));
  return elevenVoiceHTTP(ctx, "POST", base, speechTTSPath(voiceID), key,
                         elevenVoiceTTSBody(text, style, speed));
}

}  // namespace kelto
