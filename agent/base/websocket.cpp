// WebSocket connections on Boost.Beast: every connection runs its asynchronous operations on an
// io_context and thread of its own, and the blocking calls wait for them.
#include "base/websocket.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>

#include "base/http_server.hpp"
#include "base/text.hpp"

namespace kelto::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

const Error& errReadTimeout() {
  static const Error e("websocket: read deadline exceeded");
  return e;
}
const Error& errWriteTimeout() {
  static const Error e("websocket: write timed out");
  return e;
}
const Error& errMessageTooBig() {
  static const Error e("websocket: message too big");
  return e;
}
const Error& errClosed() {
  static const Error e("websocket: closed by peer");
  return e;
}

namespace {

constexpr size_t kDefaultReadLimit = 16u << 20;
constexpr std::chrono::seconds kCloseWait{3};
constexpr std::chrono::seconds kAcceptTimeout{15};

const Error& errAborted() {
  static const Error e("websocket: connection closed");
  return e;
}

struct ParsedURL {
  bool tls = false;
  std::string host;  // without brackets
  std::string port;
  std::string hostHeader;
  std::string target;
};

Result<ParsedURL> parseURL(std::string_view url) {
  ParsedURL u;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    u.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return fail("websocket: unsupported address scheme (ws:// or wss:// expected)");
  }
  const size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  u.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (u.target.starts_with("?")) u.target.insert(0, "/");
  if (const size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view hostPart = authority;
  std::string_view portPart;
  if (authority.starts_with("[")) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("websocket: malformed address");
    hostPart = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') portPart = authority.substr(close + 2);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    hostPart = authority.substr(0, colon);
    portPart = authority.substr(colon + 1);
  }
  if (hostPart.empty()) return fail("websocket: address without a host");
  u.host = hostPart;
  u.port = portPart.empty() ? (u.tls ? "443" : "80") : std::string(portPart);
  u.hostHeader = authority;
  return u;
}

// The io_context and its thread; made before the stream that uses them and stopped first.
struct IOThread {
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(ioc);
  std::thread thread;

  void start() {
    thread = std::thread([this] { ioc.run(); });
  }
  void stop() {
    work.reset();
    ioc.stop();
    if (thread.joinable()) thread.join();
  }
};

template <class Next>
class ConnImpl final : public Conn {
  static constexpr bool kTLS = !std::is_same_v<Next, tcp::socket>;

 public:
  explicit ConnImpl(std::shared_ptr<asio::ssl::context> ssl)
      : ssl_(std::move(ssl)), ws_(makeStream()), readTimer_(io_.ioc), writeTimer_(io_.ioc), resolver_(io_.ioc) {
    ws_.read_message_max(kDefaultReadLimit);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view payload) {
      std::function<void(Control, std::string_view)> cb;
      {
        std::lock_guard lk(controlMu_);
        cb = control_;
      }
      if (!cb) return;
      const Control c = kind == websocket::frame_type::ping   ? Control::kPing
                        : kind == websocket::frame_type::pong ? Control::kPong
                                                              : Control::kClose;
      cb(c, std::string_view(payload.data(), payload.size()));
    });
    io_.start();
  }

  ~ConnImpl() override {
    asio::post(io_.ioc, [this] { closeSocket(); });
    io_.stop();
  }

  // The client's connect, TLS and upgrade, bounded by the handshake time-out and the context.
  Status dialSteps(const Context& ctx, const ParsedURL& url, const DialOptions& options) {
    std::promise<Status> done;
    std::atomic<bool> cancelled{false};
    std::stop_callback onStop(ctx.stopToken(), [&] {
      cancelled = true;
      asio::post(io_.ioc, [this] {
        resolver_.cancel();
        closeSocket();
      });
    });
    asio::post(io_.ioc, [&] {
      armWrite(options.handshakeTimeout, [this] { resolver_.cancel(); });
      resolver_.async_resolve(url.host, url.port, [&](beast::error_code ec, tcp::resolver::results_type found) {
        if (ec) return finishDial(done, ec, cancelled);
        asio::async_connect(beast::get_lowest_layer(ws_), found,
                            [&](beast::error_code ec2, const tcp::endpoint&) {
                              if (ec2) return finishDial(done, ec2, cancelled);
                              if constexpr (kTLS) {
                                tlsStep(done, url, options, cancelled);
                              } else {
                                upgradeStep(done, url, options, cancelled);
                              }
                            });
      });
    });
    Status st = done.get_future().get();
    if (!st && ctx.done()) return fail(*ctx.err());
    return st;
  }

  // The server's answer to an upgrade request already read.
  Status acceptOn(int fd, int family, websocket::request_type request) {
    std::promise<Status> done;
    asio::post(io_.ioc, [&] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).assign(family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
      if (ec) {
        ::close(fd);
        done.set_value(fail("websocket: take over connection: " + ec.message()));
        return;
      }
      armWrite(kAcceptTimeout, {});
      ws_.async_accept(request, [&](beast::error_code ec2) {
        disarmWrite();
        done.set_value(ec2 ? fail("websocket: accept: " + errorText(ec2)) : Status{});
      });
    });
    return done.get_future().get();
  }

  Result<Message> read() override {
    std::promise<Result<Message>> done;
    asio::post(io_.ioc, [&] {
      buf_.clear();
      ws_.async_read(buf_, [&](beast::error_code ec, size_t) {
        if (ec) {
          done.set_value(std::unexpected(readError(ec)));
          return;
        }
        done.set_value(Message{ws_.got_binary(), beast::buffers_to_string(buf_.data())});
        buf_.clear();
      });
    });
    return done.get_future().get();
  }

  Status writeText(std::string_view text) override { return write(false, text); }
  Status writeBinary(std::string_view data) override { return write(true, data); }

  Status ping(std::string_view payload) override {
    if (payload.size() > websocket::ping_data::static_capacity) return fail("websocket: ping payload too long");
    std::lock_guard lk(writeMu_);
    std::promise<Status> done;
    asio::post(io_.ioc, [&] {
      armWrite(writeTimeout_, {});
      ws_.async_ping(websocket::ping_data(payload.data(), payload.size()), [&](beast::error_code ec) {
        disarmWrite();
        done.set_value(ec ? std::unexpected(writeError(ec)) : Status{});
      });
    });
    return done.get_future().get();
  }

  void setReadDeadline(Clock::time_point at) override {
    asio::dispatch(io_.ioc, [this, at] {
      const std::uint64_t gen = ++readGen_;
      readTimer_.expires_at(at);
      if (at == Clock::time_point::max()) return;
      readTimer_.async_wait([this, gen](beast::error_code ec) {
        // An expiry already queued when the deadline moved must not count.
        if (ec || gen != readGen_) return;
        readTimedOut_ = true;
        closeSocket();
      });
    });
  }

  void setWriteTimeout(std::chrono::milliseconds timeout) override {
    std::lock_guard lk(writeMu_);
    writeTimeout_ = timeout;
  }

  void setReadLimit(size_t bytes) override {
    asio::dispatch(io_.ioc, [this, bytes] { ws_.read_message_max(bytes); });
  }

  void onControl(std::function<void(Control, std::string_view)> callback) override {
    std::lock_guard lk(controlMu_);
    control_ = std::move(callback);
  }

  void close() override {
    std::lock_guard lk(writeMu_);
    std::promise<void> done;
    asio::post(io_.ioc, [&] {
      if (aborted_ || !beast::get_lowest_layer(ws_).is_open()) {
        done.set_value();
        return;
      }
      armWrite(kCloseWait, {});
      ws_.async_close(websocket::close_code::normal, [&](beast::error_code) {
        disarmWrite();
        closeSocket();
        done.set_value();
      });
    });
    done.get_future().wait();
  }

  void abort() override {
    asio::post(io_.ioc, [this] {
      aborted_ = true;
      closeSocket();
    });
  }

 private:
  websocket::stream<Next> makeStream() {
    if constexpr (kTLS) {
      return websocket::stream<Next>(io_.ioc, *ssl_);
    } else {
      return websocket::stream<Next>(io_.ioc);
    }
  }

  Status write(bool binary, std::string_view data) {
    std::lock_guard lk(writeMu_);
    std::promise<Status> done;
    asio::post(io_.ioc, [&] {
      armWrite(writeTimeout_, {});
      ws_.binary(binary);
      ws_.async_write(asio::buffer(data.data(), data.size()), [&](beast::error_code ec, size_t) {
        disarmWrite();
        done.set_value(ec ? std::unexpected(writeError(ec)) : Status{});
      });
    });
    return done.get_future().get();
  }

  // On the io thread: a write-side timer that ends the connection when it fires.
  void armWrite(std::chrono::milliseconds timeout, std::function<void()> extra) {
    const std::uint64_t gen = ++writeGen_;
    writeTimedOut_ = false;
    if (timeout <= std::chrono::milliseconds::zero()) {
      writeTimer_.cancel();
      return;
    }
    writeTimer_.expires_after(timeout);
    writeTimer_.async_wait([this, gen, extra = std::move(extra)](beast::error_code ec) {
      if (ec || gen != writeGen_) return;
      writeTimedOut_ = true;
      if (extra) extra();
      closeSocket();
    });
  }
  void disarmWrite() {
    ++writeGen_;
    writeTimer_.cancel();
  }

  void closeSocket() {
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

  void finishDial(std::promise<Status>& done, beast::error_code ec, const std::atomic<bool>& cancelled) {
    disarmWrite();
    if (!ec) {
      done.set_value(Status{});
      return;
    }
    if (cancelled) {
      done.set_value(fail("websocket: dial cancelled"));
    } else if (writeTimedOut_) {
      done.set_value(fail("websocket: handshake timed out"));
    } else {
      done.set_value(fail("websocket: " + errorText(ec)));
    }
  }

  void tlsStep(std::promise<Status>& done, const ParsedURL& url, const DialOptions& options,
               const std::atomic<bool>& cancelled) {
    if constexpr (kTLS) {
      auto& tls = ws_.next_layer();
      beast::error_code notAnAddress;
      (void)asio::ip::make_address(url.host, notAnAddress);
      // Names only: an address in SNI is not allowed.
      if (notAnAddress && !SSL_set_tlsext_host_name(tls.native_handle(), url.host.c_str())) {
        done.set_value(fail("websocket: TLS server name rejected"));
        return;
      }
      tls.set_verify_mode(asio::ssl::verify_peer);
      tls.set_verify_callback(asio::ssl::host_name_verification(url.host));
      tls.async_handshake(asio::ssl::stream_base::client, [&](beast::error_code ec) {
        if (ec) return finishDial(done, ec, cancelled);
        upgradeStep(done, url, options, cancelled);
      });
    }
  }

  void upgradeStep(std::promise<Status>& done, const ParsedURL& url, const DialOptions& options,
                   const std::atomic<bool>& cancelled) {
    http::Headers extra = options.headers;
    ws_.set_option(websocket::stream_base::decorator([extra](websocket::request_type& req) {
      req.set(beast::http::field::user_agent, "kelto-agent");
      for (const auto& [k, v] : extra.fields()) req.set(k, v);
    }));
    ws_.async_handshake(url.hostHeader, url.target,
                        [&](beast::error_code ec) { finishDial(done, ec, cancelled); });
  }

  static std::string errorText(beast::error_code ec) {
    if (ec.category() == asio::error::get_ssl_category() || ec == asio::ssl::error::stream_truncated) {
      std::string reason = ec.message();
      return "tls: " + reason;
    }
    return ec.message();
  }

  Error readError(beast::error_code ec) const {
    if (readTimedOut_) return errReadTimeout();
    if (ec == websocket::error::message_too_big) return errMessageTooBig();
    if (ec == websocket::error::closed) return errClosed();
    if (aborted_) return errAborted();
    return Error("websocket: " + errorText(ec));
  }
  Error writeError(beast::error_code ec) const {
    if (writeTimedOut_) return errWriteTimeout();
    if (aborted_) return errAborted();
    return Error("websocket: " + errorText(ec));
  }

  IOThread io_;
  std::shared_ptr<asio::ssl::context> ssl_;
  websocket::stream<Next> ws_;
  asio::steady_timer readTimer_;
  asio::steady_timer writeTimer_;
  tcp::resolver resolver_;
  beast::flat_buffer buf_;
  // Touched on the io thread only.
  std::uint64_t readGen_ = 0;
  std::uint64_t writeGen_ = 0;
  bool readTimedOut_ = false;
  bool writeTimedOut_ = false;
  bool aborted_ = false;

  std::mutex writeMu_;  // one write, ping or close at a time
  std::chrono::milliseconds writeTimeout_{0};
  std::mutex controlMu_;
  std::function<void(Control, std::string_view)> control_;
};

using PlainConn = ConnImpl<tcp::socket>;
using TLSConn = ConnImpl<asio::ssl::stream<tcp::socket>>;

}  // namespace

Result<std::unique_ptr<Conn>> dial(const Context& ctx, std::string_view url, const DialOptions& options) {
  ParsedURL parsed = TRY(parseURL(url));
  if (ctx.done()) return fail(*ctx.err());
  if (!parsed.tls) {
    auto conn = std::make_unique<PlainConn>(nullptr);
    TRY(conn->dialSteps(ctx, parsed, options));
    return std::unique_ptr<Conn>(std::move(conn));
  }
  auto ssl = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
  beast::error_code ec;
  ssl->set_default_verify_paths(ec);  // a machine without a trust store still dials with caFile
  if (!options.caFile.empty()) {
    ssl->load_verify_file(options.caFile, ec);
    if (ec) return fail("websocket: load trust anchors: " + ec.message());
  }
  auto conn = std::make_unique<TLSConn>(std::move(ssl));
  TRY(conn->dialSteps(ctx, parsed, options));
  return std::unique_ptr<Conn>(std::move(conn));
}

Result<std::unique_ptr<Conn>> accept(http::ResponseWriter& w, http::Request& r) {
  if (!equalFoldASCII(r.headers.get("Upgrade"), "websocket")) {
    w.writeHeader(400);
    return fail("websocket: not an upgrade request");
  }
  auto hijacked = w.hijack();
  if (!hijacked) return failWrap("websocket: take over connection", hijacked.error());
  http::Conn& raw = *hijacked->conn;
  if (raw.isTLS() || raw.fd() < 0 || !hijacked->buffered.empty()) {
    raw.close();
    return fail("websocket: only plain connections can be taken over");
  }
  sockaddr_storage local{};
  socklen_t len = sizeof(local);
  if (::getsockname(raw.fd(), reinterpret_cast<sockaddr*>(&local), &len) != 0) {
    raw.close();
    return fail("websocket: take over connection: getsockname failed");
  }
  const int fd = ::dup(raw.fd());
  if (fd < 0) {
    raw.close();
    return fail("websocket: take over connection: dup failed");
  }
  hijacked->conn.reset();  // closes only its own descriptor; the duplicate keeps the socket

  websocket::request_type request;
  request.method_string(r.method);
  request.target(r.target);
  request.version(11);
  for (const auto& [k, v] : r.headers.fields()) request.insert(k, v);
  if (!r.host.empty() && !r.headers.has("Host")) request.set(beast::http::field::host, r.host);

  auto conn = std::make_unique<PlainConn>(nullptr);
  TRY(conn->acceptOn(fd, local.ss_family, std::move(request)));
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace kelto::ws
