// Server-side TLS: certificate loading with Go's error texts, and a Conn over OpenSSL on a
// non-blocking socket, with poll bounding every wait so deadlines and close() work as for TCP.
#include "base/tls.hpp"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <poll.h>
#include <vector>

#include <fmt/ranges.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/files.hpp"

namespace kelto::http {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct SslCtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using SslPtr = std::unique_ptr<SSL, SslFree>;
using SslCtxPtr = std::unique_ptr<SSL_CTX, SslCtxFree>;

// TLS 1.2 suites: forward secrecy and AEAD only (no CBC, no static RSA key exchange), AES-GCM
// first for its hardware support. TLS 1.3 keeps OpenSSL's own list, which is all AEAD.
constexpr const char* kTLS12Ciphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";

std::string opensslReason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown error";
  const char* r = ERR_reason_error_string(e);
  return r != nullptr ? r : "unknown error";
}

struct PemBlock {
  std::string type;
  std::string headers;
  std::string der;
};

// Every PEM block of text, in order; text between blocks is skipped.
std::vector<PemBlock> pemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Decodes base64 only: encrypted blocks come back undecrypted, so no passphrase is asked.
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    out.push_back({name, header, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  ERR_clear_error();
  return out;
}

bool isKeyType(std::string_view type) { return type == "PRIVATE KEY" || type.ends_with(" PRIVATE KEY"); }

Result<X509Ptr> parseCertificate(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!x) return failf("x509: {}", opensslReason());
  return x;
}

// PKCS#8, then SEC 1, then PKCS#1, whatever the block says, as Go tries them.
Result<PkeyPtr> parsePrivateKey(const PemBlock& block) {
  if (block.type.find("ENCRYPTED") != std::string::npos ||
      block.headers.find("ENCRYPTED") != std::string::npos) {
    return fail("tls: failed to parse private key");
  }
  const auto* base = reinterpret_cast<const unsigned char*>(block.der.data());
  const long len = static_cast<long>(block.der.size());
  const unsigned char* p = base;
  if (PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len)) {
    PkeyPtr k(EVP_PKCS82PKEY(info));
    PKCS8_PRIV_KEY_INFO_free(info);
    if (k) return k;
  }
  for (int type : {EVP_PKEY_EC, EVP_PKEY_RSA}) {
    p = base;
    if (EVP_PKEY* k = d2i_PrivateKey(type, nullptr, &p, len)) return PkeyPtr(k);
  }
  ERR_clear_error();
  return fail("tls: failed to parse private key");
}

// "open x: no such file or directory", as the load failures of TLS settings read elsewhere.
Error lowerErrnoText(const Error& e) {
  std::string text = e.text();
  std::string sys = std::strerror(errnoOf(e));
  if (errnoOf(e) == 0 || sys.empty() || !text.ends_with(sys)) return e;
  sys[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(sys[0])));
  return Error(text.substr(0, text.size() - sys.size()) + sys).withDetail(SysErrno{errnoOf(e)});
}

std::string skippedText(const std::vector<std::string>& types) {
  return fmt::format("[{}]", fmt::join(types, " "));
}

}  // namespace

class TLSServerConfig {
 public:
  explicit TLSServerConfig(SslCtxPtr ctx) : ctx_(std::move(ctx)) {}
  SSL_CTX* ctx() const { return ctx_.get(); }

 private:
  SslCtxPtr ctx_;
};

namespace {

// Picks the first of ours that the client offers; with none in common no protocol is agreed
// (a client offering only h2 to a server without HTTP/2 still gets HTTP/1.1 without ALPN).
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  static constexpr unsigned char kHTTP1[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  static constexpr unsigned char kBoth[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  const bool http2 = arg != nullptr;
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, http2 ? kBoth : kHTTP1, http2 ? sizeof kBoth : sizeof kHTTP1, in,
                            inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = sel;
  return SSL_TLSEXT_ERR_OK;
}

}  // namespace

Result<std::shared_ptr<const TLSServerConfig>> tlsServerConfigFromPEM(std::string_view certPEM,
                                                                      std::string_view keyPEM,
                                                                      TLSServerOptions options) {
  std::vector<X509Ptr> chain;
  std::vector<std::string> skipped;
  for (const PemBlock& b : pemBlocks(certPEM)) {
    if (b.type != "CERTIFICATE") {
      skipped.push_back(b.type);
      continue;
    }
    chain.push_back(TRY(parseCertificate(b.der)));
  }
  if (chain.empty()) {
    if (skipped.empty()) return fail("tls: failed to find any PEM data in certificate input");
    if (skipped.size() == 1 && isKeyType(skipped[0])) {
      return fail(
          "tls: failed to find certificate PEM data in certificate input, but did find a private key; PEM "
          "inputs "
          "may have been switched");
    }
    return failf(
        "tls: failed to find \"CERTIFICATE\" PEM block in certificate input after skipping PEM blocks of the "
        "following types: {}",
        skippedText(skipped));
  }

  std::optional<PemBlock> keyBlock;
  skipped.clear();
  for (PemBlock& b : pemBlocks(keyPEM)) {
    if (isKeyType(b.type)) {
      keyBlock = std::move(b);
      break;
    }
    skipped.push_back(b.type);
  }
  if (!keyBlock) {
    if (skipped.empty()) return fail("tls: failed to find any PEM data in key input");
    if (skipped.size() == 1 && skipped[0] == "CERTIFICATE") {
      return fail("tls: found a certificate rather than a key in the PEM for the private key");
    }
    return failf(
        "tls: failed to find PEM block with type ending in \"PRIVATE KEY\" in key input after skipping PEM "
        "blocks "
        "of the following types: {}",
        skippedText(skipped));
  }
  PkeyPtr key = TRY(parsePrivateKey(*keyBlock));

  EVP_PKEY* pub = X509_get0_pubkey(chain[0].get());
  if (pub == nullptr) {
    ERR_clear_error();
    return fail("tls: unknown public key algorithm");
  }
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_get_base_id(key.get())) {
    return fail("tls: private key type does not match public key type");
  }
  if (EVP_PKEY_eq(pub, key.get()) != 1) {
    ERR_clear_error();
    return fail("tls: private key does not match public key");
  }

  SslCtxPtr owned(SSL_CTX_new(TLS_server_method()));
  if (!owned) return failf("tls: {}", opensslReason());
  SSL_CTX* ctx = owned.get();
  auto config = std::make_shared<TLSServerConfig>(std::move(owned));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  if (SSL_CTX_set_cipher_list(ctx, kTLS12Ciphers) != 1) return failf("tls: {}", opensslReason());
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_IGNORE_UNEXPECTED_EOF |
                               SSL_OP_CIPHER_SERVER_PREFERENCE);
  // Idle keep-alive connections give their record buffers back.
  SSL_CTX_set_mode(
      ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // One receive takes whatever has arrived, rather than a record header and then its body.
  SSL_CTX_set_read_ahead(ctx, 1);
  // The argument only tells the two offers apart.
  static int offersHTTP2 = 1;
  SSL_CTX_set_alpn_select_cb(ctx, selectALPN, options.offerHTTP2 ? &offersHTTP2 : nullptr);
  // Resumption goes through stateless tickets; a server-side cache would hold memory per client.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  if (SSL_CTX_use_certificate(ctx, chain[0].get()) != 1 || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) {
    return failf("tls: {}", opensslReason());
  }
  for (size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(ctx, chain[i].get()) != 1) return failf("tls: {}", opensslReason());
  }
  return std::shared_ptr<const TLSServerConfig>(std::move(config));
}

Result<std::shared_ptr<const TLSServerConfig>> loadTLSServerConfig(const std::string& certPath,
                                                                   const std::string& keyPath,
                                                                   TLSServerOptions options) {
  // A certificate or key file is small; the cap keeps a wrong path (a device, a huge file) cheap.
  constexpr std::uint64_t kMaxPEMBytes = 16 << 20;
  auto cert = readFileLimited(certPath, kMaxPEMBytes);
  if (!cert) return fail(lowerErrnoText(cert.error()));
  auto key = readFileLimited(keyPath, kMaxPEMBytes);
  if (!key) return fail(lowerErrnoText(key.error()));
  return tlsServerConfigFromPEM(*cert, *key, options);
}

namespace {

using SteadyClock = std::chrono::steady_clock;

class TLSConn final : public Conn {
 public:
  TLSConn(std::shared_ptr<const TLSServerConfig> config, std::unique_ptr<Conn> inner)
      : config_(std::move(config)), inner_(std::move(inner)), fd_(inner_->fd()) {
    if (fd_ < 0) return;
    SslPtr ssl(SSL_new(config_->ctx()));
    // Every wait goes through poll, where deadlines and close() can end it.
    int flags = ::fcntl(fd_, F_GETFL);
    if (ssl && flags >= 0 && ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK) == 0 && SSL_set_fd(ssl.get(), fd_) == 1) {
      SSL_set_accept_state(ssl.get());
      ssl_ = std::move(ssl);
    }
    ERR_clear_error();  // a failed set-up shows as "connection setup failed" on first use
  }
  ~TLSConn() override {
    ssl_.reset();
    leaveThread();
  }

  // A handshake leaves random generators and an error queue on each thread that ran part of it,
  // which OpenSSL frees only as the thread ends: after the server has let the connection go, and
  // never when the process exits meanwhile. Freed whenever a thread lets the connection go, they
  // go with it; the thread's next TLS call makes them anew.
  void leaveThread() override { OPENSSL_thread_stop(); }

  bool hasBuffered() override { return hasPending(); }

  std::string negotiatedProtocol() const override {
    std::lock_guard lk(mu_);
    if (!ssl_ || !handshaken_.load(std::memory_order_acquire)) return {};
    const unsigned char* p = nullptr;
    unsigned int n = 0;
    SSL_get0_alpn_selected(ssl_.get(), &p, &n);
    return p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
  }

  Result<size_t> read(std::span<char> buf) override {
    TRY(handshake());
    // Waiting first saves the failed read a keep-alive connection would make before each request.
    if (!hasPending()) TRY(waitFor(Outcome{SSL_ERROR_WANT_READ, 0, {}}, "read"));
    for (;;) {
      size_t n = 0;
      Outcome o = call([&] { return SSL_read_ex(ssl_.get(), buf.data(), buf.size(), &n); });
      if (o.err == SSL_ERROR_NONE) return n;
      if (o.err == SSL_ERROR_ZERO_RETURN || (o.err == SSL_ERROR_SYSCALL && o.sysErrno == 0)) return size_t{0};
      TRY(waitFor(o, "read"));
    }
  }

  Status writeAll(std::string_view data) override {
    TRY(handshake());
    while (!data.empty()) {
      size_t n = 0;
      Outcome o = call([&] { return SSL_write_ex(ssl_.get(), data.data(), data.size(), &n); });
      if (o.err == SSL_ERROR_NONE) {
        data.remove_prefix(n);
        continue;
      }
      TRY(waitFor(o, "write"));
    }
    return {};
  }

  Status writeParts(std::span<const std::string_view> parts) override {
    // One TLS record per response where it fits, rather than one per part.
    size_t total = 0;
    for (std::string_view p : parts) total += p.size();
    if (parts.size() == 1 || total > kCoalesceLimit) return Conn::writeParts(parts);
    std::string joined;
    joined.reserve(total);
    for (std::string_view p : parts) joined.append(p);
    return writeAll(joined);
  }

  void closeWrite() override {
    {
      std::lock_guard lk(mu_);
      // Best effort close_notify; the socket may not take it, which only costs the alert.
      if (handshaken_) (void)SSL_shutdown(ssl_.get());
      ERR_clear_error();
    }
    inner_->closeWrite();
  }

  void close() override {
    closed_.store(true);
    inner_->close();
  }

  void setReadTimeout(std::chrono::milliseconds timeout) override {
    std::lock_guard lk(mu_);
    if (timeout.count() <= 0) {
      deadline_.reset();
    } else {
      deadline_ = SteadyClock::now() + timeout;
    }
  }

  void setWriteTimeout(std::chrono::milliseconds timeout) override {
    std::lock_guard lk(mu_);
    writeTimeout_ = std::max(timeout, std::chrono::milliseconds(0));
  }

  int fd() const override { return fd_; }
  std::string remoteAddr() const override { return inner_->remoteAddr(); }
  std::string localAddr() const override { return inner_->localAddr(); }
  bool isTLS() const override { return true; }

 private:
  static constexpr size_t kCoalesceLimit = 16 * 1024;

  bool hasPending() {
    std::lock_guard lk(mu_);
    return ssl_ && SSL_has_pending(ssl_.get()) == 1;
  }

  // What one OpenSSL call gave, read while the lock was held.
  struct Outcome {
    int err = SSL_ERROR_NONE;
    int sysErrno = 0;
    std::string reason;
  };

  template <typename F>
  Outcome call(F&& f) {
    std::lock_guard lk(mu_);
    Outcome o;
    int ret = f();
    if (ret == 1) return o;
    o.err = SSL_get_error(ssl_.get(), ret);
    o.sysErrno = o.err == SSL_ERROR_SYSCALL ? errno : 0;
    if (unsigned long e = ERR_peek_last_error(); e != 0) {
      const char* r = ERR_reason_error_string(e);
      o.reason = r != nullptr ? r : "";
    }
    ERR_clear_error();
    return o;
  }

  Result<bool> advanceHandshake() override {
    if (handshaken_.load(std::memory_order_acquire)) return true;
    if (!ssl_) return fail("tls: connection setup failed");
    for (;;) {
      Outcome o = call([&] { return handshaken_.load() ? 1 : SSL_do_handshake(ssl_.get()); });
      if (o.err == SSL_ERROR_NONE) {
        handshaken_.store(true, std::memory_order_release);
        return true;
      }
      if (o.err == SSL_ERROR_WANT_READ && !closed_.load()) return false;
      // Our flight rarely fills the socket's buffer; when it does, wait here for the peer to
      // take it, within the read deadline.
      TRY(waitFor(o, "handshake"));
    }
  }

  Status handshake() {
    while (!TRY(advanceHandshake())) TRY(waitFor(Outcome{SSL_ERROR_WANT_READ, 0, {}}, "handshake"));
    return {};
  }

  Error failure(std::string_view op, const Outcome& o) const {
    if (closed_.load()) return Error(fmt::format("tls {}: use of closed network connection", op));
    if (o.err == SSL_ERROR_SYSCALL && o.sysErrno != 0)
      return osError(fmt::format("tls {}", op), peer(), o.sysErrno);
    if (o.err == SSL_ERROR_SYSCALL || o.err == SSL_ERROR_ZERO_RETURN) {
      return Error(fmt::format("tls {} {}: EOF", op, peer()));
    }
    return Error(fmt::format("tls {} {}: {}", op, peer(), o.reason.empty() ? "protocol error" : o.reason));
  }

  std::string peer() const { return inner_->remoteAddr(); }

  // Waits until the socket is ready for what OpenSSL asked, within the deadline of the side.
  Status waitFor(const Outcome& o, std::string_view op) {
    if (o.err != SSL_ERROR_WANT_READ && o.err != SSL_ERROR_WANT_WRITE) return fail(failure(op, o));
    if (closed_.load()) return fail(failure(op, o));
    int timeoutMs = -1;
    bool reading = o.err == SSL_ERROR_WANT_READ;
    {
      std::lock_guard lk(mu_);
      // A handshake or read that needs to send still answers to the read deadline.
      if (op != "write" && deadline_) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - SteadyClock::now());
        if (left.count() <= 0) return failWrap(fmt::format("{} tls {}", op, peer()), errIOTimeout());
        timeoutMs = static_cast<int>(std::min<long long>(left.count(), INT_MAX));
      } else if (op == "write" && writeTimeout_.count() > 0) {
        timeoutMs = static_cast<int>(std::min<long long>(writeTimeout_.count(), INT_MAX));
      }
    }
    pollfd p{fd_, static_cast<short>(reading ? POLLIN : POLLOUT), 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno != EINTR) return fail(osError(fmt::format("{} tls", op), peer(), errno));
    if (r == 0) return failWrap(fmt::format("{} tls {}", op, peer()), errIOTimeout());
    if (closed_.load()) return fail(failure(op, o));
    return {};
  }

  std::shared_ptr<const TLSServerConfig> config_;
  std::unique_ptr<Conn> inner_;
  const int fd_;
  SslPtr ssl_;  // null when set-up failed
  // OpenSSL allows one call at a time on a connection; a hijacked or HTTP/2 one reads and
  // writes from two threads. Never held while waiting.
  mutable std::mutex mu_;
  std::atomic<bool> handshaken_{false};
  std::atomic<bool> closed_{false};
  std::optional<SteadyClock::time_point> deadline_;
  std::chrono::milliseconds writeTimeout_{0};
};

class TLSListener final : public Listener {
 public:
  TLSListener(std::shared_ptr<const TLSServerConfig> config, std::unique_ptr<Listener> inner)
      : config_(std::move(config)), inner_(std::move(inner)) {}
  Result<std::unique_ptr<Conn>> accept() override {
    auto c = TRY(inner_->accept());
    return tlsServerConn(config_, std::move(c));
  }
  void close() override { inner_->close(); }
  std::string addr() const override { return inner_->addr(); }
  int port() const override { return inner_->port(); }
  bool holdsPlaces() const override { return inner_->holdsPlaces(); }

 private:
  std::shared_ptr<const TLSServerConfig> config_;
  std::unique_ptr<Listener> inner_;
};

}  // namespace

std::unique_ptr<Conn> tlsServerConn(std::shared_ptr<const TLSServerConfig> config,
                                    std::unique_ptr<Conn> inner) {
  return std::make_unique<TLSConn>(std::move(config), std::move(inner));
}

std::unique_ptr<Listener> tlsListener(std::shared_ptr<const TLSServerConfig> config,
                                      std::unique_ptr<Listener> inner) {
  return std::make_unique<TLSListener>(std::move(config), std::move(inner));
}

}  // namespace kelto::http
