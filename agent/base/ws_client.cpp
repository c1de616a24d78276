// The WebSocket client over Beast: dialling through name lookup, TCP, TLS and the upgrade under
// one deadline, then reads, writes and the close on the connection's own I/O thread. A Beast
// stream is not safe for a read on one thread and a write on another, so every operation is
// posted to that thread and its caller waits for the completion.
#include "base/ws_client.hpp"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_stream.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "base/text.hpp"

namespace kelto::ws {

namespace beast = boost::beast;
namespace net = boost::asio;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Bounds the closing handshake Beast runs by itself after a protocol error.
constexpr auto kCloseHandshakeLimit = 1s;
// Messages read ahead of the caller, up to this many bytes: a burst of small requests is taken in
// one go, and a large message still stands alone.
constexpr size_t kReadAheadBytes = 1u << 20;

}  // namespace

// Where a URL points (outside the anonymous namespace: the connection's state refers to it).
struct DialTarget {
  bool tls = false;
  std::string host;      // without brackets
  std::string port;
  std::string hostField;  // the Host header: host, and the port when not the default
  std::string target;     // path and query
};

// What one operation's caller waits for (the connection's state holds some).
struct Waiter {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  beast::error_code ec;

  void set(beast::error_code e) {
    {
      std::lock_guard lk(mu);
      ec = e;
      done = true;
    }
    cv.notify_all();
  }
  // False when ctx ended first (the operation is still running then).
  bool wait(const Context* ctx) {
    std::unique_lock lk(mu);
    if (ctx == nullptr) {
      cv.wait(lk, [&] { return done; });
      return true;
    }
    return waitUntil(cv, lk, *ctx, [&] { return done; });
  }
};

namespace {

Result<DialTarget> parseTarget(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return failf("websocket: bad URL {}", quote(url));
  const std::string scheme = toLowerASCII(url.substr(0, sep));
  DialTarget t;
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return failf("websocket: unsupported scheme {}", quote(scheme));
  }
  std::string_view rest = url.substr(sep + 3);
  const auto end = rest.find_first_of("/?#");
  std::string_view auth = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = auth.rfind('@'); at != std::string_view::npos) auth.remove_prefix(at + 1);
  std::string_view portText;
  if (auth.starts_with('[')) {
    const auto close = auth.find(']');
    if (close == std::string_view::npos) return failf("websocket: bad host in {}", quote(url));
    t.host = std::string(auth.substr(1, close - 1));
    std::string_view after = auth.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return failf("websocket: bad host in {}", quote(url));
    if (!after.empty()) portText = after.substr(1);
  } else if (auto colon = auth.rfind(':'); colon != std::string_view::npos) {
    t.host = std::string(auth.substr(0, colon));
    portText = auth.substr(colon + 1);
  } else {
    t.host = std::string(auth);
  }
  if (t.host.empty()) return failf("websocket: no host in {}", quote(url));
  for (char c : portText) {
    if (c < '0' || c > '9') return failf("websocket: bad port in {}", quote(url));
  }
  const std::string defaultPort = t.tls ? "443" : "80";
  t.port = portText.empty() ? defaultPort : std::string(portText);
  const std::string shownHost = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  t.hostField = t.port == defaultPort ? shownHost : shownHost + ":" + t.port;
  tail = tail.substr(0, tail.find('#'));
  t.target = tail.empty() || tail.starts_with('?') ? "/" + std::string(tail) : std::string(tail);
  return t;
}

bool isIPAddress(const std::string& host) {
  boost::system::error_code ec;
  (void)net::ip::make_address(host, ec);
  return !ec;
}

std::string lowerFirst(std::string s) {
  if (!s.empty()) s[0] = toLowerASCII(s[0]);
  return s;
}

}  // namespace

// The part that does not depend on the stream type: the thread, the timers and the state.
struct Conn::Impl {
  net::io_context ioc{1};
  net::executor_work_guard<net::io_context::executor_type> work = net::make_work_guard(ioc);
  std::thread thread;
  net::steady_timer readTimer{ioc};
  net::steady_timer writeTimer{ioc};
  net::steady_timer closeTimer{ioc};
  // The read deadline in steady-clock nanoseconds; the timer re-arms itself when it moved.
  std::atomic<std::int64_t> readDeadline{INT64_MAX};
  std::int64_t armedAt = INT64_MAX;  // I/O thread only
  std::atomic<bool> readTimedOut{false};
  std::atomic<bool> writeTimedOut{false};
  std::atomic<bool> closing{false};
  // A cancel that reaches the I/O thread after the dial finished leaves the connection alone.
  bool dialing = false;  // I/O thread only
  // The messages read ahead, then the error that ended reading.
  struct Inbox {
    std::mutex mu;
    std::condition_variable_any cv;
    std::deque<std::string> messages;
    size_t bytes = 0;
    std::optional<Error> failed;
    bool paused = false;  // the I/O thread waits for the caller to take some
  };
  Inbox inbox;
  // Writes wait here in order and go out one after another (I/O thread only), so a frame never
  // waits for the thread of the one before it to be woken.
  struct PendingWrite {
    std::string owned;      // the text of a write nobody waits for
    std::string_view text;  // what goes out: owned, or the waiting caller's text
    std::chrono::milliseconds limit;
    std::function<void(beast::error_code)> done;
    bool ping = false;  // a ping control frame carrying text
    bool binary = false;
  };
  std::deque<PendingWrite> writes;
  bool writing = false;
  std::function<void()> onPong;
  std::function<void(Result<std::string>)> onMessage;
  size_t readMessageMax = 0;

  virtual ~Impl() = default;

  void startThread() {
    thread = std::thread([this] { ioc.run(); });
  }
  // Stops the thread without waiting for operations still pending; their handlers are dropped.
  void stopThread() {
    if (!thread.joinable()) return;
    net::post(ioc, [this] {
      dropSocket();
      ioc.stop();
    });
    work.reset();
    thread.join();
  }

  // Starts the first queued write, each under its own limit (I/O thread).
  void nextWrite() {
    if (writes.empty()) {
      writing = false;
      return;
    }
    writing = true;
    writeTimer.expires_after(writes.front().limit);
    writeTimer.async_wait([this](const beast::error_code& ec) {
      if (ec) return;
      writeTimedOut = true;
      dropSocket();
    });
    auto finished = [this](beast::error_code ec) {
      writeTimer.cancel();
      auto done = std::move(writes.front().done);
      writes.pop_front();
      done(ec);
      nextWrite();
    };
    if (writes.front().ping) {
      asyncPing(writes.front().text, std::move(finished));
    } else {
      asyncWrite(writes.front().text, writes.front().binary, std::move(finished));
    }
  }

  // Reads the next message into the inbox, and on until it holds enough (I/O thread).
  void readNext() {
    auto message = std::make_shared<std::string>();
    armReadTimer();
    asyncRead(*message, [this, message](beast::error_code ec) {
      if (onMessage) {
        if (ec) return onMessage(fail(readError(ec)));
        onMessage(std::move(*message));
        return readNext();
      }
      bool more = false;
      {
        std::lock_guard lk(inbox.mu);
        if (ec) {
          inbox.failed = readError(ec);
        } else {
          inbox.bytes += message->size();
          inbox.messages.push_back(std::move(*message));
          more = inbox.bytes < kReadAheadBytes;
          inbox.paused = !more;
        }
      }
      inbox.cv.notify_one();
      if (more) readNext();
    });
  }

  Error readError(const beast::error_code& ec) const {
    if (readTimedOut) return Error("read: i/o timeout");
    if (ec == websocket::error::closed) {
      std::string reason = closeReason();
      std::string text = fmt::format("websocket: close {}", closeCode());
      if (!reason.empty()) text += ": " + reason;
      return Error(text).withDetail(PeerClose{.code = closeCode(), .reason = std::move(reason)});
    }
    if (ec == websocket::error::message_too_big || ec == websocket::error::buffer_overflow) {
      return Error("websocket: read limit exceeded");
    }
    if (ec == net::error::eof || ec == net::error::connection_reset || ec == beast::error::timeout) {
      return Error("unexpected EOF");
    }
    return Error("websocket: " + lowerFirst(ec.message()));
  }

  // Arms the read timer for the stored deadline (I/O thread).
  void armReadTimer() {
    const std::int64_t at = readDeadline.load();
    if (at == armedAt) return;
    armedAt = at;
    readTimer.expires_at(std::chrono::steady_clock::time_point(std::chrono::nanoseconds(at)));
    readTimer.async_wait([this](const beast::error_code& ec) {
      if (ec) return;  // re-armed or cancelled
      const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
      armedAt = INT64_MAX;
      if (readDeadline.load() > now) return armReadTimer();
      readTimedOut = true;
      dropSocket();
    });
  }

  // The stream-specific operations, all on the I/O thread.
  virtual void asyncDial(const DialTarget& t, const DialOptions& options, websocket::response_type& res,
                         std::function<void(beast::error_code)> done) = 0;
  virtual void asyncRead(std::string& into, std::function<void(beast::error_code)> done) = 0;
  virtual void asyncWrite(std::string_view data, bool binary, std::function<void(beast::error_code)> done) = 0;
  virtual void asyncPing(std::string_view payload, std::function<void(beast::error_code)> done) = 0;
  virtual void asyncClose(std::function<void(beast::error_code)> done) = 0;
  virtual void cancelDial() = 0;
  virtual void dropSocket() = 0;
  virtual int closeCode() const = 0;
  virtual std::string closeReason() const = 0;
  // The step that failed the dial ("lookup host", "dial tcp host:port", "tls"); empty: the upgrade.
  virtual const std::string& dialStep() const = 0;
};

namespace {

// The operations over one stream type; the subclass makes the stream and secures the socket.
template <class Next>
class StreamImpl : public Conn::Impl {
 public:
  void asyncDial(const DialTarget& t, const DialOptions& options, websocket::response_type& res,
                 std::function<void(beast::error_code)> done) override {
    target_ = t;
    headers_ = options.headers;
    res_ = &res;
    done_ = std::move(done);
    ws_->read_message_max(options.readMessageMax);
    ws_->auto_fragment(false);
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong && onPong) onPong();
    });
    if (!options.connectAddress.empty()) {
      beast::error_code bad;
      const auto address = net::ip::make_address(options.connectAddress, bad);
      const auto port = options.connectPort != 0 ? std::optional<std::int64_t>(options.connectPort) : parseInt(t.port);
      if (bad || !port || *port < 1 || *port > 65535) return finishDial(net::error::invalid_argument, "dial tcp " + options.connectAddress);
      const tcp::endpoint endpoint(address, static_cast<unsigned short>(*port));
      beast::get_lowest_layer(*ws_).async_connect(endpoint, [this](const beast::error_code& ec) {
        connected(ec);
      });
      return;
    }
    resolver_.async_resolve(t.host, t.port, [this](const beast::error_code& ec, tcp::resolver::results_type r) {
      if (ec) return finishDial(ec, "lookup " + target_.host);
      beast::get_lowest_layer(*ws_).async_connect(r, [this](const beast::error_code& ec2, const tcp::endpoint&) {
        connected(ec2);
      });
    });
  }

  void connected(const beast::error_code& ec) {
    if (ec) return finishDial(ec, "dial tcp " + target_.hostField);
    // Small frames leave at once: a peer that only reads would otherwise hold each one behind
    // its delayed acknowledgement of the last.
    beast::error_code ignored;
    (void)beast::get_lowest_layer(*ws_).socket().set_option(tcp::no_delay(true), ignored);
    secure();
  }

  void asyncRead(std::string& into, std::function<void(beast::error_code)> done) override {
    readBuf_.emplace(into, readMessageMax);
    ws_->async_read(*readBuf_, [done = std::move(done)](const beast::error_code& ec, size_t) { done(ec); });
  }

  void asyncWrite(std::string_view data, bool binary, std::function<void(beast::error_code)> done) override {
    ws_->binary(binary);
    ws_->async_write(net::buffer(data.data(), data.size()),
                     [done = std::move(done)](const beast::error_code& ec, size_t) { done(ec); });
  }

  void asyncPing(std::string_view payload, std::function<void(beast::error_code)> done) override {
    payload = payload.substr(0, websocket::ping_data::static_capacity);
    ws_->async_ping(websocket::ping_data(payload.data(), payload.size()),
                    [done = std::move(done)](const beast::error_code& ec) { done(ec); });
  }

  void asyncClose(std::function<void(beast::error_code)> done) override {
    if (!ws_->is_open()) return done(net::error::not_connected);
    ws_->async_close(websocket::close_code::normal,
                     [done = std::move(done)](const beast::error_code& ec) { done(ec); });
  }

  void cancelDial() override {
    resolver_.cancel();
    dropSocket();
  }
  void dropSocket() override {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    if (!socket.is_open()) return;
    (void)socket.shutdown(tcp::socket::shutdown_both, ignored);
    (void)socket.close(ignored);
  }
  int closeCode() const override { return ws_->reason().code; }
  std::string closeReason() const override { return std::string(ws_->reason().reason.c_str()); }
  const std::string& dialStep() const override { return dialStep_; }

 protected:
  using WS = websocket::stream<Next, false>;  // no permessage-deflate

  // After the TCP connect: TLS when there is any, then upgrade().
  virtual void secure() = 0;

  void upgrade() {
    ws_->set_option(websocket::stream_base::decorator([headers = headers_](websocket::request_type& req) {
      req.erase(beast::http::field::user_agent);
      for (const auto& [name, value] : headers.fields()) req.set(name, value);
    }));
    ws_->async_handshake(*res_, target_.hostField, target_.target,
                         [this](const beast::error_code& ec) { finishDial(ec, ""); });
  }

  void finishDial(const beast::error_code& ec, std::string step) {
    dialStep_ = std::move(step);
    if (!ec) {
      ws_->set_option(
          websocket::stream_base::timeout{kCloseHandshakeLimit, websocket::stream_base::none(), false});
      // The upgrade's fields may carry credentials; nothing needs them once it is done.
      ws_->set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
      headers_ = {};
    }
    auto done = std::move(done_);
    done(ec);
  }

  tcp::resolver resolver_{ioc};
  std::unique_ptr<WS> ws_;
  DialTarget target_;

 private:
  std::optional<net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>> readBuf_;
  http::Headers headers_;
  websocket::response_type* res_ = nullptr;
  std::function<void(beast::error_code)> done_;
  std::string dialStep_;
};

class PlainImpl final : public StreamImpl<beast::tcp_stream> {
 public:
  PlainImpl() { ws_ = std::make_unique<WS>(ioc); }

 private:
  void secure() override { upgrade(); }
};

// What beast::ssl_stream wraps (a frame goes out as one TLS record), spelt out: clang finds two
// async_teardown overloads for beast::ssl_stream in this Boost.
using TLSStream = beast::flat_stream<net::ssl::stream<beast::tcp_stream>>;

class TLSImpl final : public StreamImpl<TLSStream> {
 public:
  TLSImpl() {
    tls_.set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                     net::ssl::context::no_sslv3 | net::ssl::context::no_tlsv1 | net::ssl::context::no_tlsv1_1);
    // OpenSSL's default store, which SSL_CERT_FILE and SSL_CERT_DIR override.
    SSL_CTX_set_default_verify_paths(tls_.native_handle());
    tls_.set_verify_mode(net::ssl::verify_peer);
    ws_ = std::make_unique<WS>(ioc, tls_);
  }
  // The stream refers to the context: it goes first.
  ~TLSImpl() override { ws_.reset(); }

 private:
  void secure() override {
    auto& tls = ws_->next_layer().next_layer();
    SSL* ssl = tls.native_handle();
    const bool ip = isIPAddress(target_.host);
    bool checked = ip ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), target_.host.c_str()) == 1
                      : SSL_set1_host(ssl, target_.host.c_str()) == 1;
    // Server names only: an address is no name to indicate.
    if (!ip) checked = checked && SSL_set_tlsext_host_name(ssl, target_.host.c_str()) == 1;
    if (!checked) return finishDial(net::error::invalid_argument, "tls: host " + target_.host);
    tls.async_handshake(net::ssl::stream_base::client, [this](const beast::error_code& ec) {
      if (ec) return finishDial(ec, "tls");
      upgrade();
    });
  }

  net::ssl::context tls_{net::ssl::context::tls_client};
};

}  // namespace

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() {
  if (impl_) impl_->stopThread();
}

Result<std::unique_ptr<Conn>> Conn::dial(const Context& ctx, std::string_view url, DialOptions options) {
  DialTarget target = TRY(parseTarget(url));
  if (ctx.done()) return fail(*ctx.err());
  std::unique_ptr<Impl> impl;
  if (target.tls) {
    impl = std::make_unique<TLSImpl>();
  } else {
    impl = std::make_unique<PlainImpl>();
  }
  impl->onPong = std::move(options.onPong);
  impl->onMessage = std::move(options.onMessage);
  impl->readMessageMax = options.readMessageMax;
  impl->startThread();
  std::unique_ptr<Conn> conn(new Conn(std::move(impl)));
  Impl& im = *conn->impl_;

  // The deadline and the caller's context both cut the dial off through the I/O thread.
  auto waiter = std::make_shared<Waiter>();
  std::atomic<bool> timedOut{false};
  websocket::response_type res;
  net::steady_timer deadline(im.ioc);
  net::post(im.ioc, [&] {
    im.dialing = true;
    deadline.expires_after(options.handshakeTimeout);
    deadline.async_wait([&](const beast::error_code& ec) {
      if (ec || !im.dialing) return;
      timedOut = true;
      im.cancelDial();
    });
    im.asyncDial(target, options, res, [&, waiter](beast::error_code ec) {
      im.dialing = false;
      deadline.cancel();
      waiter->set(ec);
    });
  });
  {
    std::stop_callback onStop(ctx.stopToken(), [&im] {
      net::post(im.ioc, [&im] {
        if (im.dialing) im.cancelDial();
      });
    });
    (void)waiter->wait(nullptr);
  }
  // The timer's handler may still be queued: let it run before the timer goes away.
  auto drained = std::make_shared<Waiter>();
  net::post(im.ioc, [drained] { drained->set({}); });
  (void)drained->wait(nullptr);

  const beast::error_code ec = waiter->ec;
  if (!ec) {
    net::post(im.ioc, [&im] { im.readNext(); });
    return conn;
  }
  if (ctx.done()) return fail(*ctx.err());
  if (timedOut) return failf("websocket: handshake not done within {}", formatDuration(options.handshakeTimeout));
  if (ec == websocket::error::upgrade_declined) {
    return fail(Error("websocket: bad handshake")
                    .withDetail(HandshakeRefusal{.status = static_cast<int>(res.result_int()), .body = res.body()}));
  }
  const std::string& step = im.dialStep();
  const std::string message = lowerFirst(ec.message());
  return fail(step.empty() ? "websocket: " + message : step + ": " + message);
}

namespace {

Status writeStatus(const Conn::Impl& im, const beast::error_code& ec) {
  if (!ec) return {};
  if (im.writeTimedOut) return fail("write: i/o timeout");
  return fail("write: " + lowerFirst(ec.message()));
}

}  // namespace

Result<std::string> Conn::read(const Context& ctx) {
  if (impl_->onMessage) return fail("websocket: messages go to onMessage");
  Impl::Inbox& in = impl_->inbox;
  std::unique_lock lk(in.mu);
  if (!waitUntil(in.cv, lk, ctx, [&] { return !in.messages.empty() || in.failed; })) {
    return fail(ctx.err().value_or(errCanceled()));
  }
  if (in.messages.empty()) return fail(*in.failed);
  std::string message = std::move(in.messages.front());
  in.messages.pop_front();
  in.bytes -= message.size();
  const bool resume = in.paused && in.bytes < kReadAheadBytes;
  if (resume) in.paused = false;
  lk.unlock();
  if (resume) net::post(impl_->ioc, [&im = *impl_] { im.readNext(); });
  return message;
}

void Conn::setReadDeadline(std::chrono::steady_clock::time_point at) {
  Impl& im = *impl_;
  const std::int64_t ns = at.time_since_epoch().count();
  const std::int64_t before = im.readDeadline.exchange(ns);
  // A later deadline is picked up when the armed timer fires; only an earlier one re-arms it.
  if (ns < before) net::post(im.ioc, [&im] { im.armReadTimer(); });
}

namespace {

// Queues one write and waits for it: a message, or a ping control frame.
Status writeAndWait(Conn::Impl& im, std::string_view data, std::chrono::milliseconds limit, bool ping, bool binary) {
  if (im.closing) return fail("websocket: close sent");
  if (im.writeTimedOut) return fail("write: i/o timeout");
  auto waiter = std::make_shared<Waiter>();
  net::post(im.ioc, [&im, data, limit, waiter, ping, binary] {
    im.writes.push_back({{}, data, limit, [waiter](beast::error_code ec) { waiter->set(ec); }, ping, binary});
    if (!im.writing) im.nextWrite();
  });
  (void)waiter->wait(nullptr);  // bounded by the limits of this write and those before it
  return writeStatus(im, waiter->ec);
}

}  // namespace

Status Conn::writeText(std::string_view text, std::chrono::milliseconds limit) {
  return writeAndWait(*impl_, text, limit, false, false);
}

Status Conn::writeBinary(std::string_view data, std::chrono::milliseconds limit) {
  return writeAndWait(*impl_, data, limit, false, true);
}

namespace {

void writeAsync(Conn::Impl& im, std::string data, std::chrono::milliseconds limit, bool binary,
                std::function<void(Status)> done) {
  if (im.closing) return done(fail("websocket: close sent"));
  if (im.writeTimedOut) return done(fail("write: i/o timeout"));
  net::post(im.ioc, [&im, data = std::move(data), limit, binary, done = std::move(done)]() mutable {
    im.writes.push_back({std::move(data), {}, limit,
                         [&im, done = std::move(done)](beast::error_code ec) { done(writeStatus(im, ec)); }, false,
                         binary});
    im.writes.back().text = im.writes.back().owned;
    if (!im.writing) im.nextWrite();
  });
}

}  // namespace

void Conn::writeTextAsync(std::string text, std::chrono::milliseconds limit, std::function<void(Status)> done) {
  writeAsync(*impl_, std::move(text), limit, false, std::move(done));
}

void Conn::writeBinaryAsync(std::string data, std::chrono::milliseconds limit, std::function<void(Status)> done) {
  writeAsync(*impl_, std::move(data), limit, true, std::move(done));
}

Status Conn::ping(std::string_view payload, std::chrono::milliseconds limit) {
  return writeAndWait(*impl_, payload, limit, true, false);
}

void Conn::close(std::chrono::milliseconds limit) {
  Impl& im = *impl_;
  if (im.closing.exchange(true)) return;
  // Not behind the queued writes: Beast sends the close frame after a write in progress, and the
  // close timer cuts a stalled one off.
  auto waiter = std::make_shared<Waiter>();
  net::post(im.ioc, [&im, limit, waiter] {
    im.closeTimer.expires_after(limit);
    im.closeTimer.async_wait([&im](const beast::error_code& ec) {
      if (!ec) im.dropSocket();
    });
    im.asyncClose([&im, waiter](beast::error_code ec) {
      im.closeTimer.cancel();
      im.dropSocket();
      waiter->set(ec);
    });
  });
  (void)waiter->wait(nullptr);  // bounded by the close timer
}

}  // namespace kelto::ws
