#include "tools/web_fetch.hpp"

#include <arpa/inet.h>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/json.hpp"
#include "base/mime_sniff.hpp"
#include "base/text.hpp"
#include "tools/bounded_output.hpp"
#include "tools/tool_args.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kReadBudget = 24577;
constexpr size_t kSniffBytes = 512;
constexpr std::int64_t kTypeBudget = 128;
constexpr auto kFetchTimeout = 15s;

// Tests reach their loopback fakes through this; it opens nothing else that is private.
const bool kAllowLoopback = [] {
  const char* v = std::getenv("KELTO_WEB_FETCH_ALLOW_LOOPBACK");
  return v != nullptr && std::string_view(v) == "1";
}();

// Connections of our own: no idle connection another caller opened unchecked, and none of the
// default transport's wrappers, whose headers are for our own services.
http::Transport& fetchTransport() {
  static auto* transport = new std::shared_ptr<http::Transport>(http::newCurlTransport());
  return **transport;
}

std::string binaryNote(int status, std::string_view contentType, const http::Headers& headers) {
  std::string size = "unknown size";
  if (auto declared = parseInt(headers.get("Content-Length")); declared && *declared >= 0) {
    size = fmt::format("declared size {} bytes", *declared);
  }
  return fmt::format(
      "[Binary response omitted from model context: HTTP {}, {}, {}. This is metadata only; no file was "
      "saved and media was not inspected. Download to a file and use a format-specific extractor; for video "
      "use metadata or selected frames.]",
      status, boundedToolText(contentType, kTypeBudget), size);
}

// Reads until `want` bytes arrived or the body ended; appends them to out.
Status readUpTo(http::ResponseBody* body, size_t want, std::string& out) {
  if (!body) return {};
  std::array<char, 16 * 1024> buf;
  while (want > 0) {
    auto n = body->read(std::span<char>(buf.data(), std::min(want, buf.size())));
    if (!n) return fail(boundedToolError(Error::wrap("read HTTP response", n.error())));
    if (*n == 0) break;
    out.append(buf.data(), *n);
    want -= *n;
  }
  return {};
}

Result<std::string> readText(http::ClientResponse& resp) {
  std::string mediaType = mediaTypeOf(resp.headers.get("Content-Type"));
  if (knownBinaryMediaType(mediaType) || mediaType == "application/octet-stream") {
    return binaryNote(resp.status, mediaType, resp.headers);
  }
  std::string first;
  TRY(readUpTo(resp.body.get(), kSniffBytes, first));
  BoundedToolOutput record(kReadBudget);
  record.write(first);
  if (record.isBinary(first.size() < kSniffBytes)) {
    return binaryNote(resp.status, detectContentType(first), resp.headers);
  }
  std::string rest;
  TRY(readUpTo(resp.body.get(), static_cast<size_t>(kReadBudget) - first.size(), rest));
  record.write(rest);
  auto read = static_cast<std::int64_t>(first.size() + rest.size());
  bool final = read < kReadBudget;
  if (record.isBinary(final)) return binaryNote(resp.status, detectContentType(first), resp.headers);
  std::string text = record.text(final);
  if (!final) {
    text += fmt::format(
        "\n[Response truncated: stopped reading after {} bytes; only a text preview, not the complete "
        "response.]",
        read);
  }
  return text;
}

bool inPrefix(const uint8_t* a, std::initializer_list<uint8_t> prefix, int bits) {
  auto p = prefix.begin();
  for (int i = 0; bits > 0; ++i, ++p, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((a[i] & mask) != (*p & mask)) return false;
  }
  return true;
}

enum class AddressKind { kPublic, kLoopback, kLocal };

AddressKind classifyIPv4(const uint8_t* a) {
  if (a[0] == 127) return AddressKind::kLoopback;
  if (a[0] == 0 || a[0] == 10 || a[0] >= 224 || inPrefix(a, {100, 64}, 10) || inPrefix(a, {169, 254}, 16) ||
      inPrefix(a, {172, 16}, 12) || inPrefix(a, {192, 168}, 16)) {
    return AddressKind::kLocal;
  }
  return AddressKind::kPublic;
}

AddressKind classify(std::string_view address) {
  std::string text(address);
  std::array<uint8_t, 16> a{};
  if (inet_pton(AF_INET, text.c_str(), a.data()) == 1) return classifyIPv4(a.data());
  if (inet_pton(AF_INET6, text.c_str(), a.data()) != 1) return AddressKind::kLocal;
  static constexpr std::array<uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(a.data(), kMapped.data(), kMapped.size()) == 0) return classifyIPv4(a.data() + 12);
  static constexpr std::array<uint8_t, 16> kZero{};
  if (std::memcmp(a.data(), kZero.data(), 15) == 0 && (a[15] == 0 || a[15] == 1)) {
    return a[15] == 1 ? AddressKind::kLoopback : AddressKind::kLocal;
  }
  if (inPrefix(a.data(), {0xFC}, 7) || inPrefix(a.data(), {0xFE, 0x80}, 10) || a[0] == 0xFF) {
    return AddressKind::kLocal;
  }
  return AddressKind::kPublic;
}

// The scheme before the first ':', lower-cased; empty when the address does not start with one.
std::string schemeOf(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == 0 || colon == std::string_view::npos) return "";
  for (size_t i = 0; i < colon; ++i) {
    char c = url[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!letter && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return "";
  }
  return toLowerASCII(url.substr(0, colon));
}

Error schemeRefused() { return Error("web_fetch: only http and https addresses can be fetched"); }

}  // namespace

Result<std::string> webFetchTextResponse(http::ClientResponse& response) {
  std::string text = TRY(readText(response));
  if (response.status >= 400) return failf("HTTP {}: {}", response.status, text);
  return text;
}

Status checkFetchAddress(std::string_view address, bool allowLoopback) {
  AddressKind kind = classify(address);
  if (kind == AddressKind::kPublic || (kind == AddressKind::kLoopback && allowLoopback)) return {};
  return failf("web_fetch: {} is a local or private network address; only public addresses can be fetched",
               address);
}

Result<std::string> executeWebFetchCtx(const Context& ctx, std::string_view input) {
  nlohmann::json args = TRY(toolArgs(input));
  std::string url;
  TRY(readField(args, "url", url, KeyMatch::kFoldCase));
  // An address without a scheme goes on, so the client names what is wrong with it.
  std::string scheme = schemeOf(url);
  if (!scheme.empty() && scheme != "http" && scheme != "https") return fail(schemeRefused());

  http::ClientRequest req;
  req.url = std::move(url);
  req.headers.add("User-Agent", "kelto-agent");
  req.options.timeout = kFetchTimeout;
  req.options.followRedirects = true;
  req.options.noProxy = true;
  req.options.checkAddress = [](std::string_view address) {
    return checkFetchAddress(address, kAllowLoopback);
  };
  auto resp = fetchTransport().roundTrip(ctx, std::move(req));
  if (!resp) {
    const auto* transport = errorAs<http::TransportError>(resp.error());
    // With an http or https address, only a redirect can have named another scheme.
    if (transport && transport->scheme && !scheme.empty()) {
      return fail(Error::wrapping(schemeRefused().text(), resp.error()));
    }
    return fail(boundedToolError(resp.error()));
  }
  auto text = webFetchTextResponse(*resp);
  if (resp->body) resp->body->close();
  return text;
}

}  // namespace kelto
