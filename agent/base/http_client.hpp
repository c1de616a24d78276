// HTTP client over libcurl: a Transport chain around one process-wide default, responses whose
// bodies are pulled (streamed line by line for server-sent events), cancellation by context.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_common.hpp"

namespace kelto::http {

struct RequestOptions {
  std::chrono::milliseconds timeout{0};         // whole exchange including the body; 0: none
  std::chrono::milliseconds connectTimeout{0};  // connect and TLS handshake; 0: library default
  bool ipv4Only = false;
  bool noProxy = false;      // default: proxies from the environment
  bool insecureTLS = false;  // skip certificate and host checks
  std::string caFile;        // extra trust anchors (tests)
  // The one public key the server may present, as "sha256//<base64 of the SubjectPublicKeyInfo
  // digest>"; checked with insecureTLS too. Connections opened under a pin are reused only by
  // requests with the same pin.
  std::string pinnedPublicKey;
  bool followRedirects = false;
  // Called with the numeric address (as "127.0.0.1" or "::1") of every connection the exchange
  // is about to open, redirects included; a failure refuses that address, and when no address
  // is left the request fails with the check's error. Connections opened under a check are
  // reused only by requests that have one.
  std::function<Status(std::string_view address)> checkAddress;
  // With followRedirects: called with the address of every redirect hop before its request is
  // sent (its connection may already be open); a failure ends the exchange with that error.
  std::function<Status(std::string_view url)> checkRedirect;
};

// One part of a multipart/form-data body, in the order given. A part with a file name is a file
// part; an empty content type sends none.
struct FormPart {
  std::string name;
  std::string data;
  std::string fileName{};
  std::string contentType{};
};

// Sent as given: no header is added beyond Host and Content-Length (none of curl's defaults such
// as Accept or Expect). A caller that sets Accept-Encoding gets the body decoded (gzip, deflate,
// br, zstd); the response then comes without its Content-Encoding and Content-Length fields.
// A request with form parts sends them as its body (curl builds it and its Content-Type with the
// boundary); `body` is then ignored.
struct ClientRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  std::string body;
  RequestOptions options;
  std::vector<FormPart> form{};
};

// The body of a response, read as it arrives. Not safe for concurrent use, but it may be read on
// another thread than the one that made the request. readLine buffers ahead: after it, go on with
// readLine or readAll, not read().
class ResponseBody {
 public:
  virtual ~ResponseBody() = default;
  // Reads some bytes; 0 at the end of the body.
  [[nodiscard]] virtual Result<size_t> read(std::span<char> buf) = 0;
  // Ends the exchange early; later reads return 0.
  virtual void close() = 0;

  // The next line without its "\n" (and a "\r" before it); nullopt at the end of the body.
  // A line longer than maxBytes is an error.
  [[nodiscard]] Result<std::optional<std::string>> readLine(size_t maxBytes);
  // The rest of the body; more than limit bytes is an error.
  [[nodiscard]] Result<std::string> readAll(size_t limit);
  // At most limit bytes of the rest of the body; a read error keeps what arrived.
  [[nodiscard]] std::string readUpTo(size_t limit);

 private:
  // Appends the next read to pending_; sets eof_ at the end.
  [[nodiscard]] Status fill();

  std::string pending_;
  size_t pendingPos_ = 0;
  bool eof_ = false;
};

struct ClientResponse {
  int status = 0;   // of the final response; 1xx interim responses are skipped
  Headers headers;  // every field in arrival order, names as sent
  std::unique_ptr<ResponseBody> body;
};

// A failed exchange, attached as a detail to transport errors.
struct TransportError {
  int curlCode = 0;
  bool timeout = false;  // a RequestOptions time-out; a context's deadline fails with its own error
  bool connect = false;  // the connection (or its TLS handshake) could not be made
  bool scheme = false;   // the request or a redirect named a scheme other than http and https
};

class Transport {
 public:
  virtual ~Transport() = default;
  // Sends the request and returns once the response head arrived. Fails with the context's
  // error when the context ends first.
  [[nodiscard]] virtual Result<ClientResponse> roundTrip(const Context& ctx, ClientRequest request) = 0;
};

// The libcurl transport. Connections are reused across requests; DNS answers and TLS sessions
// are shared by every request made through it.
std::shared_ptr<Transport> newCurlTransport();

// The process-wide default transport that wrappers wrap; swapped atomically. It starts as a curl
// transport; setting null puts a fresh curl transport back.
std::shared_ptr<Transport> defaultTransport();
void setDefaultTransport(std::shared_ptr<Transport> transport);

struct WholeResponse {
  int status = 0;
  Headers headers;
  std::string body;
};

// err with the request's address taken out of its text (the error it wraps stays inspectable).
// Transport errors begin `Get "<url>": `, and an address may carry a secret such as a bot token.
[[nodiscard]] Error withoutRequestURL(const Error& err, std::string_view url);

// A round trip on the transport (the default one when null) that reads the whole body; more than
// limit bytes is an error.
[[nodiscard]] Result<WholeResponse> fetch(const Context& ctx, ClientRequest request, size_t limit,
                                          std::shared_ptr<Transport> transport = nullptr);

}  // namespace kelto::http
