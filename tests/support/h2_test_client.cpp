// A test HTTP/2 client on a blocking TLS socket and libnghttp2's client session.
#include "support/h2_test_client.hpp"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "base/text.hpp"

namespace kelto::testing {

// The destructor tests each handle because connect can return early with only some of them made.
// The descriptor needs its own close: SSL_set_fd does not hand it over to the SSL object.
struct H2TestClient::Impl {
  int fd = -1;
  SSL_CTX* ctx = nullptr;
  SSL* ssl = nullptr;
  nghttp2_session* session = nullptr;
  H2TestClient* owner = nullptr;
  bool autoWindow = true;

  ~Impl() {
    if (session) nghttp2_session_del(session);
    if (ssl) SSL_free(ssl);
    if (ctx) SSL_CTX_free(ctx);
    if (fd >= 0) ::close(fd);
  }
};

// Names compare without regard to ASCII case and the first match wins. An absent header gives an
// empty string, just as a header with an empty value does.
std::string H2Response::header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (equalFoldASCII(n, name)) return v;
  }
  return {};
}

namespace {

// The callbacks are plain C functions without captures; they get back to the client through the
// user pointer that connect gives the session.
H2TestClient& of(void* user) { return *static_cast<H2TestClient*>(user); }

// Only points into the two strings, so they must outlive the submit call. With no flags set,
// nghttp2 makes its own copy during that call.
nghttp2_nv nv(const std::string& name, const std::string& value) {
  return {reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
          NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Does the TCP and TLS handshakes at once, but only queues the HTTP/2 settings: the connection
// preface and SETTINGS leave with the first pump. An early return destroys the half-built client,
// which releases what exists so far.
Result<std::unique_ptr<H2TestClient>> H2TestClient::connect(int port, H2ClientOptions options) {
  std::unique_ptr<H2TestClient> c(new H2TestClient());
  c->impl_ = std::make_unique<Impl>();
  Impl& im = *c->impl_;
  im.owner = c.get();
  im.autoWindow = options.autoWindowUpdate;
  im.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (im.fd < 0 || ::connect(im.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return failf("connect: {}", std::strerror(errno));
  }
  im.ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(im.ctx, SSL_VERIFY_NONE, nullptr);
  // ALPN's wire form puts a length byte before each protocol name, here 2 for "h2".
  static constexpr unsigned char kALPN[] = {2, 'h', '2'};
  SSL_CTX_set_alpn_protos(im.ctx, kALPN, sizeof kALPN);
  im.ssl = SSL_new(im.ctx);
  SSL_set_fd(im.ssl, im.fd);
  if (SSL_connect(im.ssl) != 1) {
    // OpenSSL's error queue belongs to the thread, so an entry left here could make a later call
    // on another connection look failed.
    ERR_clear_error();
    return fail("tls handshake failed");
  }
  const unsigned char* p = nullptr;
  unsigned int n = 0;
  SSL_get0_alpn_selected(im.ssl, &p, &n);
  // A server that selects no protocol leaves p null and alpn_ empty. That is no error here; the
  // test decides by looking at alpn().
  c->alpn_ = p ? std::string(reinterpret_cast<const char*>(p), n) : "";

  nghttp2_session_callbacks* cb = nullptr;
  nghttp2_session_callbacks_new(&cb);
  nghttp2_session_callbacks_set_on_header_callback(
      cb,
      [](nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
         const uint8_t* value, size_t valuelen, uint8_t, void* user) -> int {
        std::string k(reinterpret_cast<const char*>(name), namelen);
        std::string v(reinterpret_cast<const char*>(value), valuelen);
        // The first header of a stream creates its response. Later header blocks, such as
        // trailers, add to the same list.
        H2Response& r = of(user).responses_[frame->hd.stream_id];
        if (k == ":status") {
          r.status = std::atoi(v.c_str());
        } else {
          r.headers.emplace_back(std::move(k), std::move(v));
        }
        return 0;
      });
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
      cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) -> int {
        of(user).responses_[id].body.append(reinterpret_cast<const char*>(data), len);
        return 0;
      });
  nghttp2_session_callbacks_set_on_stream_close_callback(
      cb, [](nghttp2_session*, int32_t id, uint32_t code, void* user) -> int {
        H2Response& r = of(user).responses_[id];
        r.closed = true;
        // A stream that ended normally closes with code 0, so closed must be read together with
        // errorCode.
        r.errorCode = code;
        return 0;
      });
  nghttp2_session_callbacks_set_on_frame_recv_callback(
      cb, [](nghttp2_session*, const nghttp2_frame* frame, void* user) -> int {
        if (frame->hd.type == NGHTTP2_GOAWAY) of(user).goneAway_ = true;
        return 0;
      });
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Nothing here calls nghttp2_session_consume, so with this option the received bytes stay
  // counted against the window: a window of 1000 lets a stream deliver 1000 body bytes and no
  // more.
  if (!options.autoWindowUpdate) nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_client_new2(&im.session, cb, c.get(), opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(options.window)},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 1000},
  };
  nghttp2_submit_settings(im.session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // The settings entry sizes stream windows only; the connection's own window stays at 65535 until
  // raised on stream 0. A window of 1048576 gives the connection 4194304, so four streams can fill
  // theirs at once.
  if (options.window > 65535) {
    nghttp2_session_set_local_window_size(im.session, NGHTTP2_FLAG_NONE, 0, options.window * 4);
  }
  return c;
}

H2TestClient::~H2TestClient() = default;

int32_t H2TestClient::request(const std::string& method, const std::string& path,
                              std::vector<std::pair<std::string, std::string>> headers, std::string body) {
  // HTTP/2 requires the pseudo-headers before all regular fields, so the caller's headers are
  // appended after them.
  std::vector<std::pair<std::string, std::string>> all = {
      {":method", method}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", path}};
  for (auto& h : headers) all.push_back(std::move(h));
  std::vector<nghttp2_nv> nva;
  for (const auto& [k, v] : all) nva.push_back(nv(k, v));
  if (body.empty()) {
    // Without a data provider the HEADERS frame itself ends the stream.
    return nghttp2_submit_request(impl_->session, nullptr, nva.data(), nva.size(), nullptr, nullptr);
  }
  nghttp2_data_provider prd{};
  prd.read_callback = [](nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                         nghttp2_data_source*, void* user) -> ssize_t {
    auto& [data, sent] = of(user).bodies_[id];
    // length is what nghttp2 will take now, within frame size and flow control. Offered 16384
    // bytes each time, a body of 40000 goes out as 16384, 16384 and 7232, and the last piece sets
    // EOF.
    const size_t n = std::min(length, data.size() - sent);
    std::memcpy(buf, data.data() + sent, n);
    sent += n;
    if (sent == data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  };
  // The body is found by stream id once the id is known; nghttp2 reads it only from the send.
  const int32_t id = nghttp2_submit_request(impl_->session, nullptr, nva.data(), nva.size(), &prd, nullptr);
  if (id > 0) bodies_[id] = {std::move(body), 0};
  return id;
}

// Bytes count as sent once the read callback has copied them out. A stream without a body, or an
// unknown one, gives 0.
size_t H2TestClient::unsentBody(int32_t stream) const {
  auto it = bodies_.find(stream);
  return it == bodies_.end() ? 0 : it->second.first.size() - it->second.second;
}

void H2TestClient::reset(int32_t stream) {
  nghttp2_submit_rst_stream(impl_->session, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
}

// One round: writes everything queued, then makes at most one read. Writing comes first because
// request and reset only queue frames. A quiet socket is no failure and gives true; only a failed
// read marks the connection as ended.
bool H2TestClient::pump(std::chrono::milliseconds wait) {
  Impl& im = *impl_;
  for (;;) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(im.session, &data);
    if (n < 0) return false;
    if (n == 0) break;
    if (SSL_write(im.ssl, data, static_cast<int>(n)) <= 0) {
      ERR_clear_error();
      return false;
    }
  }
  // Bytes that OpenSSL has already decrypted no longer make the socket readable, so polling for
  // them would wait in vain.
  if (SSL_pending(im.ssl) == 0) {
    pollfd p{im.fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return true;
  }
  char buf[16384];
  const int got = SSL_read(im.ssl, buf, sizeof buf);
  if (got <= 0) {
    ERR_clear_error();
    ended_ = true;
    return false;
  }
  // Frames this input calls for, such as acknowledgements and window updates, are queued and leave
  // with the next pump.
  return nghttp2_session_mem_recv(im.session, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(got)) >= 0;
}

// The condition is tested before any traffic: if it already holds, queued frames stay unsent.
bool H2TestClient::runUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    // Asks once more, since the last round may have brought what the test waits for.
    if (std::chrono::steady_clock::now() > end || ended_) return pred();
    if (!pump(std::chrono::milliseconds(20))) return pred();
  }
  return true;
}

}  // namespace kelto::testing
