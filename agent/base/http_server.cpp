// HTTP/1.1 server: pooled connection threads, connections waiting for a request or its body
// parked on a poll thread, Beast's request parser, Go-style buffered responses, a process-wide
// watcher for peers that hang up, and the path multiplexer.
#include "base/http_server.hpp"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "base/http2_server.hpp"
#include "base/http_response_parts.hpp"
#include "base/log.hpp"
#include "base/read_poller.hpp"
#include "base/text.hpp"

namespace kelto::http {

namespace beasthttp = boost::beast::http;

const Error& errServerClosed() {
  static const Error* e = new Error("http: Server closed");
  return *e;
}

const Error& errBodyTooLarge() {
  static const Error* e = new Error("http: request body too large");
  return *e;
}

namespace {

const Error& errClientGone() {
  static const Error* e = new Error("http: client disconnected");
  return *e;
}

// Go's sizes: a response this small when the handler returns goes out with a Content-Length;
// once the header is out, body bytes are sent in pieces of about this size.
constexpr size_t kBufferBeforeChunking = 2048;
constexpr size_t kChunkBuffer = 4096;
constexpr size_t kInitialReadBuffer = 8192;
constexpr size_t kMaxBodyLineBuffer = 64 * 1024;  // a chunk-size line, trailers
constexpr auto kCapLogInterval = std::chrono::minutes(1);
// How often a wait at the cap looks again for a connection that could give way.
constexpr auto kCapRecheck = std::chrono::milliseconds(100);
// A close with input unread: what is read off before the socket closes, so the answer already
// sent is not reset away.
constexpr size_t kLingerBytes = 64 << 20;
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr auto kLingerReadTimeout = std::chrono::milliseconds(500);

bool hasToken(std::string_view list, std::string_view token) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view t = list.substr(0, comma);
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (equalFoldASCII(t, token)) return true;
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

std::string_view trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

void appendUint(std::string& out, uint64_t v) {
  char buf[24];
  char* end = buf + sizeof buf;
  char* p = end;
  do {
    *--p = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  out.append(p, end);
}

// Bytes read from the connection and not yet parsed.
class InBuffer {
 public:
  const char* data() const { return buf_.get() + begin_; }
  size_t size() const { return end_ - begin_; }
  void consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  // Makes room to read into, moving or growing the buffer up to limit bytes; false when full.
  bool makeRoom(size_t limit) {
    if (!buf_) {
      cap_ = std::min(kInitialReadBuffer, std::max<size_t>(limit, 1));
      buf_ = std::make_unique_for_overwrite<char[]>(cap_);
    }
    if (cap_ - end_ >= cap_ / 4) return true;
    if (begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
      if (end_ < cap_) return true;
    }
    if (cap_ >= limit) return end_ < cap_;
    size_t ncap = std::min(std::max(cap_ * 2, kInitialReadBuffer), limit);
    auto nbuf = std::make_unique_for_overwrite<char[]>(ncap);
    std::memcpy(nbuf.get(), buf_.get(), end_);
    buf_ = std::move(nbuf);
    cap_ = ncap;
    return true;
  }
  std::span<char> space() { return {buf_.get() + end_, cap_ - end_}; }
  void commit(size_t n) { end_ += n; }
  std::string takeAll() {
    std::string s(data(), size());
    begin_ = end_ = 0;
    return s;
  }

 private:
  std::unique_ptr<char[]> buf_;
  size_t cap_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// Beast's parser feeding our Request directly, so no second header map is built.
class RequestParser final : public beasthttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& r) : req_(r) {}

  int version = 11;
  int hostCount = 0;
  bool transferEncoding = false;
  // Exactly one Transfer-Encoding field, saying "chunked" and nothing else.
  bool chunkedOnly = false;
  bool expectContinue = false;

  // Where body bytes go during one put().
  char* out = nullptr;
  size_t outCap = 0;
  size_t outLen = 0;

 private:
  using sv = boost::beast::string_view;
  static std::string_view view(sv s) { return {s.data(), s.size()}; }

  void on_request_impl(beasthttp::verb, sv method, sv target, int v, boost::beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    req_.target.assign(target.data(), target.size());
    version = v;
  }
  void on_response_impl(int, sv, int, boost::beast::error_code&) override {}
  void on_field_impl(beasthttp::field f, sv name, sv value, boost::beast::error_code&) override {
    if (headerDone_) return;  // trailers of a chunked body are not exposed
    req_.headers.add(view(name), view(value));
    switch (f) {
      case beasthttp::field::host:
        ++hostCount;
        req_.host.assign(value.data(), value.size());
        break;
      case beasthttp::field::transfer_encoding:
        // Only plain chunked is accepted: other codings would reach handlers still encoded,
        // and lists or repeated fields are where request smuggling hides.
        chunkedOnly = !transferEncoding && equalFoldASCII(trimOWS(view(value)), "chunked");
        transferEncoding = true;
        break;
      case beasthttp::field::expect:
        if (equalFoldASCII(view(value), "100-continue")) expectContinue = true;
        break;
      default: break;
    }
  }
  void on_header_impl(boost::beast::error_code&) override { headerDone_ = true; }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  size_t on_body_impl(sv body, boost::beast::error_code&) override { return take(body); }
  void on_chunk_header_impl(std::uint64_t, sv, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, sv body, boost::beast::error_code&) override { return take(body); }
  void on_finish_impl(boost::beast::error_code&) override {}

  size_t take(sv body) {
    size_t n = std::min(body.size(), outCap - outLen);
    if (n > 0) std::memcpy(out + outLen, body.data(), n);
    outLen += n;
    return n;
  }

  Request& req_;
  bool headerDone_ = false;
};

enum Phase : int { kIdle, kActive, kClosed, kHijacked };

// What a connection waits for from its client; every kind but kNoWait gives way under overload.
enum Wait : int { kNoWait, kWaitHead, kWaitBody, kWaitIdle };

int64_t nowTicks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

int64_t ticksOf(std::chrono::milliseconds d) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(d).count();
}

using SteadyClock = std::chrono::steady_clock;
SteadyClock::time_point timeOfTicks(int64_t ticks) { return SteadyClock::time_point(SteadyClock::duration(ticks)); }

// What a socket holds for a read: kData also when a read would see its end or an error at once.
enum class Readable { kData, kEnded, kNothing };

Readable peekSocket(int fd) {
  if (fd < 0) return Readable::kData;
  for (;;) {
    char b = 0;
    ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0) return Readable::kData;
    if (n == 0) return Readable::kEnded;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Readable::kNothing;
    return Readable::kEnded;
  }
}

class ConnLoop;

}  // namespace

// One accepted connection, shared by its thread, the server's table and the hang-up watcher.
struct ConnState {
  // Both out of line, where ConnLoop is complete: the constructor destroys `loop` if it throws.
  ConnState(std::unique_ptr<Conn> c, uint64_t i);
  ~ConnState();

  std::unique_ptr<Conn> conn;  // the connection thread's; moved out on hijack
  const uint64_t id;
  // The request loop, made by the first thread to serve the connection; a connection parked
  // before that has none. Used by one thread at a time: whoever took the connection to run or
  // out of the parked table.
  std::unique_ptr<ConnLoop> loop;
  std::atomic<int> phase{kIdle};
  std::atomic<bool> peerGone{false};
  uint64_t watchID = 0;

  // Set by the connection thread (the time first, then the kind), read by the overload sweep and
  // the eviction at the cap. The first wait, for the request head, runs from accept.
  std::atomic<int> wait{kWaitHead};
  std::atomic<int64_t> waitSince{nowTicks()};
  // Both guarded by the server's mutex.
  bool evicted = false;  // closed to give its place to a new connection: no longer counted
  bool swept = false;    // closed by the overload sweep

  void beginWait(Wait kind) {
    waitSince.store(nowTicks(), std::memory_order_relaxed);
    wait.store(kind, std::memory_order_release);
  }
  void endWait() { wait.store(kNoWait, std::memory_order_release); }
  // A connection waiting for a thread has its client's bytes: it neither gives way at the cap nor
  // is cut under overload until it runs and waits for its client again.
  void suspendWait() { suspendedWait = wait.exchange(kNoWait, std::memory_order_acq_rel); }
  void resumeWait() {
    if (suspendedWait != kNoWait) wait.store(std::exchange(suspendedWait, kNoWait), std::memory_order_release);
  }
  int suspendedWait = kNoWait;  // the owner's

  std::mutex mu;  // guards the two below
  CancelFunc cancel;
  bool inHandler = false;

  void hangUp() {
    CancelFunc c;
    {
      std::lock_guard lk(mu);
      peerGone.store(true);
      if (inHandler) c = cancel;
    }
    c.cancel(errClientGone());
  }
};

namespace {

// One epoll thread for the process, told when a peer closes its end. Only hang-ups are asked for
// (edge-triggered EPOLLRDHUP), so the connection threads keep doing plain blocking reads and a
// request costs no extra system call.
class HangupWatcher {
 public:
  static HangupWatcher& instance() {
    // Never destroyed: connection threads may outlive main.
    static HangupWatcher* w = new HangupWatcher();
    return *w;
  }

  uint64_t watch(int fd, const std::shared_ptr<ConnState>& st) {
    if (epfd_ < 0 || fd < 0) return 0;
    uint64_t id;
    {
      std::lock_guard lk(mu_);
      id = next_++;
      conns_.emplace(id, st);
    }
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLET;
    ev.data.u64 = id;
    if (::epoll_ctl(epfd_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      std::lock_guard lk(mu_);
      conns_.erase(id);
      return 0;
    }
    return id;
  }

  void unwatch(int fd, uint64_t id) {
    if (id == 0) return;
    ::epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
    std::lock_guard lk(mu_);
    conns_.erase(id);
  }

 private:
  HangupWatcher() : epfd_(::epoll_create1(EPOLL_CLOEXEC)) {
    if (epfd_ < 0) {
      KLOG("[http] epoll_create1: {}; client hang-ups are seen only on write", std::strerror(errno));
      return;
    }
    std::thread t([this] { loop(); });
    pthread_setname_np(t.native_handle(), "kelto-http-hup");
    t.detach();
  }

  void loop() {
    epoll_event evs[64];
    for (;;) {
      int n = ::epoll_wait(epfd_, evs, 64, -1);
      for (int i = 0; i < n; ++i) {
        // A copy: epoll_event is packed, and a reference to its member would be misaligned.
        const uint64_t key = evs[i].data.u64;
        std::shared_ptr<ConnState> st;
        {
          std::lock_guard lk(mu_);
          auto it = conns_.find(key);
          if (it != conns_.end()) st = it->second.lock();
        }
        if (st) st->hangUp();
      }
    }
  }

  int epfd_;
  std::mutex mu_;
  std::unordered_map<uint64_t, std::weak_ptr<ConnState>> conns_;
  uint64_t next_ = 1;
};

}  // namespace

// The server's state; connection threads share it, so it outlives the Server object if need be.
struct ServerCore : ConnAdmission, std::enable_shared_from_this<ServerCore> {
  ServerCore(Handler h, ServerOptions o)
      : handler(std::move(h)), opt(o), base(withCancel(Context::background())) {}

  Status serve(std::unique_ptr<Listener> listener);
  void shutdown(std::chrono::milliseconds grace);
  void startConn(std::unique_ptr<Conn> conn);
  // A connection thread: runs ready connections until it has waited a while for one.
  void workerMain();
  // Starts connection threads while more connections are ready than threads will take them, so
  // that neither accepting nor the poll thread ever waits for a thread to start.
  void spawnLoop();
  // Serves the connection until it parks or ends.
  void runConn(std::shared_ptr<ConnState> st, bool readable);
  // Serves a connection that agreed on HTTP/2, on the calling thread, until it ends.
  void serveHTTP2On(const std::shared_ptr<ConnState>& st);
  // Ends a connection that was not hijacked: frees it and its place.
  void endConn(const std::shared_ptr<ConnState>& st);
  // Parks the connection until its client sends more or its wait ends; false when it cannot be
  // parked (the caller serves it on a thread instead).
  bool park(const std::shared_ptr<ConnState>& st, std::optional<SteadyClock::time_point> deadline);
  void onPoll(uint64_t key, ReadPoller::Event event);
  // Queues the connection for a connection thread.
  void dispatch(std::shared_ptr<ConnState> st, bool readable);
  // Starts a connection thread counted in startingWorkers; when none can start, closes the ready
  // connection it was for.
  void startWorker();
  // More connections ready than threads about to take them. Busy threads take the queue too once
  // done, but a handler may block for as long as it likes.
  bool needThreadLocked() const { return ready.size() > idleWorkers + startingWorkers; }
  // The deadline of a wait for the client begun at `since` (ticks), with its normal limit.
  std::optional<SteadyClock::time_point> waitDeadline(int64_t since, std::chrono::milliseconds normal) const;
  // Drops the connection from the table and frees its slot.
  void forget(const ConnState& st);

  bool reserve() override;
  void unreserve() override;
  uint64_t hold(Conn& conn) override;
  bool release(uint64_t id, Release how) override;

  // A connection a listener in front holds through admission(), waiting for its first bytes.
  struct Held {
    Conn* conn;
    int64_t since;
    bool evicted = false;
    bool swept = false;
  };

  // Takes a place under the cap for an accept; false once shutting down.
  bool takePlace(std::unique_lock<std::mutex>& lk);
  // The connection (served or held) that has waited longest for its client; none when all are
  // busy.
  struct Waiting {
    ConnState* conn = nullptr;
    Held* held = nullptr;
    bool any() const { return conn != nullptr || held != nullptr; }
  };
  Waiting longestWaitingLocked();
  // Before a new connection joins the table: when its accept went past the cap, closes the
  // connection waiting longest, whose place it takes, or waits for one. False once shutting down.
  bool admitLocked(std::unique_lock<std::mutex>& lk);
  void logCapLocked(std::string_view what);
  // Follows a change of slots: the overload state, and the sweep that goes with it.
  void slotsChanged();
  // The limit of a wait for the client: the normal one, cut under overload.
  std::chrono::milliseconds waitLimit(std::chrono::milliseconds normal) const;
  void sweepLoop();
  // Closes every connection that has waited for its client longer than the overload limit.
  void sweepLocked();

  const Handler handler;
  const ServerOptions opt;
  const CancelableContext base;  // parent of every request context
  std::atomic<bool> closing{false};

  std::mutex mu;
  std::condition_variable cv;  // a slot freed, a connection ended, or shutdown began
  std::vector<Listener*> listeners;
  std::unordered_map<uint64_t, std::shared_ptr<ConnState>> conns;
  std::unordered_map<uint64_t, Held> held;
  size_t slots = 0;  // connections (not evicted ones) and held ones, plus accepts in progress
  uint64_t nextID = 1;
  std::optional<std::chrono::steady_clock::time_point> capLoggedAt;  // last "limit reached" line
  std::atomic<bool> overloaded{false};  // above 90% of the cap
  std::atomic<size_t> bufferedBodyBytes{0};  // held by bodies read ahead of their handlers
  std::condition_variable sweepCv;      // overload began, or shutdown
  std::thread sweeper;                  // started at the first overload

  // Connections waiting for their client's bytes sit in `parked` without a thread; the poll
  // thread moves them to `ready` once readable. Null when it could not start: every connection
  // then keeps its thread.
  std::shared_ptr<ReadPoller> poller;
  // Lock order: the server's mutex, then this one, then the poller's. Never held across a wait
  // for a client.
  std::mutex poolMu;
  std::unordered_map<uint64_t, std::shared_ptr<ConnState>> parked;  // by poll key
  // Ready to run, with whether the poll thread saw them readable.
  std::deque<std::pair<std::shared_ptr<ConnState>, bool>> ready;
  // Connection threads are kept a while after their last connection: starting and ending one
  // per connection costs the whole machine page-table flushes.
  size_t idleWorkers = 0;
  size_t startingWorkers = 0;  // being started, not yet running
  std::condition_variable workCv;   // a connection is ready, or shutdown
  std::condition_variable spawnCv;  // more threads are needed, or shutdown
  size_t liveWorkers = 0;
  bool stopSpawn = false;           // set at the end of shutdown
  std::atomic<bool> spawnerRunning{false};
  std::optional<std::chrono::steady_clock::time_point> spawnFailLoggedAt;  // guarded by mu
};

namespace {

// The body of the current request, read through the connection's parser.
class ConnBody final : public RequestBody {
 public:
  ConnBody(ConnLoop& loop, uint64_t gen) : loop_(loop), gen_(gen) {}
  Result<size_t> read(std::span<char> buf) override;

 private:
  ConnLoop& loop_;
  const uint64_t gen_;
};

class ConnLoop {
 public:
  ConnLoop(ServerCore& srv, ConnState& st)
      : srv_(srv), st_(st), conn_(st.conn.get()), resp_(*this), mayPark_(srv.poller != nullptr) {
    remote_ = conn_->remoteAddr();
    tls_ = conn_->isTLS();
    handshaking_ = tls_;
    conn_->setWriteTimeout(srv.opt.writeTimeout);
    connCtx_ = withCancel(srv.base.ctx);
    // The first request's head is due from accept, when its wait began.
    deadline_ = srv.waitDeadline(st.waitSince.load(std::memory_order_relaxed), srv.opt.readHeaderTimeout);
  }
  ~ConnLoop() {
    connCtx_.cancel();
    dropReadAhead();
  }

  // Serves requests until the connection ends (false) or has to wait for its client (true: park
  // it until readable or deadline()). `readable`: the socket was seen readable just now.
  bool run(bool readable);
  bool hijacked() const { return conn_ == nullptr; }
  // The TLS handshake agreed on HTTP/2: the connection is served by serveHTTP2 from here on,
  // starting with the bytes takeReceived gives.
  bool wantsHTTP2() const { return http2_; }
  std::string takeReceived() { return in_.takeAll(); }
  std::optional<SteadyClock::time_point> deadline() const { return deadline_; }
  // True when a client that went away or a passed deadline ends the connection without a word
  // (it waits for a request or the body of one not yet handled, not for the rest of one answered).
  bool endsQuietly() const { return stage_ != Stage::kDrain; }
  // The connection could not be parked: every later wait blocks its thread.
  void stopParking() { mayPark_ = false; }

  Result<size_t> readBody(std::span<char> dst, uint64_t gen);

 private:
  // The writer handed to handlers; see the header for the buffering rules.
  class Response final : public ResponseWriter {
   public:
    explicit Response(ConnLoop& c) : c_(c) {}

    void reset(bool head, bool http11) {
      header_.clear();
      status_ = 0;
      head_.clear();
      body_.clear();
      written_ = 0;
      declared_.reset();
      hasType_ = hasDate_ = handlerClose_ = sent_ = chunked_ = false;
      broken_.reset();
      hijacked_ = false;
      isHead_ = head;
      http11_ = http11;
    }

    Headers& header() override { return header_; }

    void writeHeader(int status) override {
      if (status_ != 0 || hijacked_) return;
      if (status < 100 || status > 999) {
        KLOG("[http] invalid WriteHeader code {}", status);
        status = 500;
      }
      status_ = status;
      bodyAllowed_ = bodyAllowedForStatus(status);
      // Snapshot the fields now: later changes to header() must not reach the wire.
      head_.append(http11_ ? "HTTP/1.1 " : "HTTP/1.0 ");
      appendUint(head_, static_cast<uint64_t>(status));
      head_.push_back(' ');
      std::string_view text = statusText(status);
      if (text.empty()) {
        head_.append("status code ");
        appendUint(head_, static_cast<uint64_t>(status));
      } else {
        head_.append(text);
      }
      head_.append("\r\n");
      for (const auto& [name, value] : header_.fields()) {
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char ch) {
              return isTokenChar(static_cast<unsigned char>(ch));
            })) {
          continue;
        }
        if (equalFoldASCII(name, "Content-Length")) {
          uint64_t v = 0;
          bool ok = !value.empty() && value.size() <= 19 &&
                    std::all_of(value.begin(), value.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
          if (ok) {
            for (char ch : value) v = v * 10 + static_cast<uint64_t>(ch - '0');
            if (status != 204 && !(status >= 100 && status <= 199)) declared_ = v;
          }
          continue;  // written with the framing decision
        }
        if (equalFoldASCII(name, "Transfer-Encoding")) continue;
        if (equalFoldASCII(name, "Connection") && status != 101) {
          if (hasToken(value, "close")) handlerClose_ = true;
          continue;
        }
        if (equalFoldASCII(name, "Content-Type")) hasType_ = true;
        if (equalFoldASCII(name, "Date")) hasDate_ = true;
        head_.append(name);
        head_.append(": ");
        size_t at = head_.size();
        head_.append(value);
        // A value with a line break would inject fields of its own.
        for (size_t i = at; i < head_.size(); ++i) {
          if (head_[i] == '\r' || head_[i] == '\n') head_[i] = ' ';
        }
        head_.append("\r\n");
      }
    }

    Status write(std::string_view data) override {
      if (hijacked_) return fail("http: connection has been hijacked");
      if (status_ == 0) writeHeader(200);
      if (broken_) return fail(*broken_);
      if (c_.st_.peerGone.load(std::memory_order_relaxed)) return gone();
      TRY(countBodyWrite(bodyAllowed_, declared_, written_, data.size()));
      if (data.empty()) return {};
      if (isHead_) {
        keepForSniff(body_, sent_, data);
        return {};
      }
      if (!sent_) {
        if (body_.size() + data.size() <= kBufferBeforeChunking) {
          body_.append(data);
          return {};
        }
        return commit(false, data);
      }
      if (body_.size() + data.size() < kChunkBuffer) {
        body_.append(data);
        return {};
      }
      return sendBody(data, false);
    }

    Status flush() override {
      if (hijacked_) return fail("http: connection has been hijacked");
      if (status_ == 0) writeHeader(200);
      if (broken_) return fail(*broken_);
      if (c_.st_.peerGone.load(std::memory_order_relaxed)) return gone();
      if (!sent_) return commit(false, {});
      if (body_.empty()) return {};
      return sendBody({}, false);
    }

    bool headerWritten() const override { return status_ != 0; }
    int status() const override { return status_; }

    Result<Hijacked> hijack() override {
      if (hijacked_) return fail("http: connection has been hijacked");
      if (status_ != 0) return fail("http: hijack after the response header was written");
      hijacked_ = true;
      return c_.hijack();
    }

    // Sends what is left once the handler returned.
    void finish() {
      if (hijacked_) return;
      if (status_ == 0) writeHeader(200);
      if (broken_) return;
      if (!sent_) {
        (void)commit(true, {});  // a failure is recorded in broken_ and closes the connection
      } else {
        (void)sendBody({}, true);
      }
      if (declared_ && written_ < *declared_ && !isHead_ && bodyAllowed_) {
        c_.keepAlive_ = false;  // the client waits for bytes that will never come
      }
    }

    bool broken() const { return broken_.has_value(); }
    bool sent() const { return sent_; }

   private:
    std::unexpected<Error> gone() {
      broken_ = errClientGone();
      c_.keepAlive_ = false;
      return fail(errClientGone());
    }

    // Decides the framing, completes the header and sends it with the buffered body and `more`.
    Status commit(bool final, std::string_view more) {
      ConnLoop& c = c_;
      enum { kNone, kLength, kChunked, kUntilClose } framing;
      std::optional<uint64_t> length;
      if (!bodyAllowed_) {
        framing = kNone;
        if (status_ == 304) length = declared_;
      } else if (isHead_) {
        framing = kNone;
        length = declared_ ? declared_
                           : (final && written_ > 0 ? std::optional<uint64_t>(written_) : std::nullopt);
      } else if (declared_) {
        framing = kLength;
        length = declared_;
      } else if (final) {
        framing = kLength;
        length = written_;
      } else if (http11_) {
        framing = kChunked;
      } else {
        framing = kUntilClose;
      }
      if (handlerClose_ || framing == kUntilClose || c.srv_.closing.load()) c.keepAlive_ = false;

      if (!hasDate_) {
        head_.append("Date: ");
        head_.append(httpDate());
        head_.append("\r\n");
      }
      if (!hasType_ && bodyAllowed_ && (!body_.empty() || !more.empty())) {
        std::string sample;
        std::string_view s = body_;
        if (body_.size() < kSniffLen && !more.empty()) {
          sample = body_;
          sample.append(more.substr(0, kSniffLen - body_.size()));
          s = sample;
        }
        head_.append("Content-Type: ");
        head_.append(sniffContentType(s));
        head_.append("\r\n");
      }
      if (length) {
        head_.append("Content-Length: ");
        appendUint(head_, *length);
        head_.append("\r\n");
      }
      if (framing == kChunked) head_.append("Transfer-Encoding: chunked\r\n");
      if (!c.keepAlive_ && http11_) {
        head_.append("Connection: close\r\n");
      } else if (c.keepAlive_ && !http11_) {
        head_.append("Connection: keep-alive\r\n");
      }
      head_.append("\r\n");
      sent_ = true;
      chunked_ = framing == kChunked;
      if (framing == kNone) body_.clear();
      return sendBody(more, false, head_);
    }

    // Sends the buffered body and `more` (as one chunk when chunked), after `prefix`.
    Status sendBody(std::string_view more, bool last, std::string_view prefix = {}) {
      std::string_view parts[6];
      size_t n = 0;
      if (!prefix.empty()) parts[n++] = prefix;
      size_t len = body_.size() + more.size();
      char hex[24];
      if (chunked_ && len > 0) {
        int h = std::snprintf(hex, sizeof hex, "%zx\r\n", len);
        parts[n++] = std::string_view(hex, static_cast<size_t>(h));
      }
      if (!body_.empty()) parts[n++] = body_;
      if (!more.empty()) parts[n++] = more;
      if (chunked_ && len > 0) parts[n++] = "\r\n";
      if (chunked_ && last) parts[n++] = "0\r\n\r\n";
      if (n == 0) return {};
      Status s = c_.conn_->writeParts(std::span<const std::string_view>(parts, n));
      body_.clear();
      if (!s) {
        broken_ = s.error();
        c_.keepAlive_ = false;
        c_.cancelRequest();
        return s;
      }
      return {};
    }

    ConnLoop& c_;
    Headers header_;
    int status_ = 0;
    std::string head_;  // status line and fields, then the framing fields
    std::string body_;  // body bytes not yet sent
    uint64_t written_ = 0;
    std::optional<uint64_t> declared_;
    std::optional<Error> broken_;
    bool bodyAllowed_ = true;
    bool hasType_ = false;
    bool hasDate_ = false;
    bool handlerClose_ = false;
    bool sent_ = false;
    bool chunked_ = false;
    bool hijacked_ = false;
    bool isHead_ = false;
    bool http11_ = true;
  };

  enum class HeaderResult { kOk, kQuiet, kBad, kTooLarge, kPark };
  enum class Stage {
    kAwaitRequest,  // before the first byte of a request head
    kHead,          // the head is arriving
    kBody,          // the body is being read ahead of the handler
    kDrain,         // the handler returned; its unread body is being read off before the answer
  };
  enum class Drain { kDone, kFailed, kPark };
  enum class ReadAhead { kDone, kPark, kStopped };

  // Reads once into in_ within the deadline; nullopt when the read would wait and the
  // connection may park instead.
  std::optional<Result<size_t>> fill();
  void beginHead();
  HeaderResult readHeader();
  // Sets up the request's body and answer once its head is in.
  void beginRequest();
  // Reads the body (up to the limits) before the handler runs; kStopped when the client stopped
  // sending or left before its end.
  ReadAhead readAhead();
  // Frees the body read ahead and gives its bytes back to the server's total.
  void dropReadAhead();
  // Runs the handler; false when the connection ended or was hijacked.
  bool serveRequest();
  // Sends the rest of the answer; false when the connection ended.
  bool finishRequest(bool drained);
  Drain drainBody();
  Result<size_t> readBodyImpl(std::span<char> dst, bool* parked);
  void replyError(int status, std::string_view detail);
  void closeConn(bool linger);
  // The two as the end of run().
  bool closed(bool linger) {
    closeConn(linger);
    return false;
  }
  bool refused(int status, std::string_view detail) {
    replyError(status, detail);
    return false;
  }
  void cancelRequest() { reqCancel_(); }
  Result<Hijacked> hijack();
  bool parseTarget();

  ServerCore& srv_;
  ConnState& st_;
  Conn* conn_;  // null once hijacked
  std::string remote_;
  bool tls_ = false;
  CancelableContext connCtx_;
  CancelFunc reqCancel_;
  InBuffer in_;
  Request req_;
  // On the heap: g++ 12 sees a std::optional of the Beast parser as maybe-uninitialized.
  std::unique_ptr<RequestParser> parser_;
  Response resp_;
  bool keepAlive_ = true;
  bool bodyOpen_ = false;  // the request has body bytes not yet parsed
  std::optional<Error> bodyErr_;
  bool bodyMalformed_ = false;  // bodyErr_ is the client's framing, not its silence or absence
  // The body read before the handler ran, served to it first; aheadCounted_ of it counted in the
  // server's total.
  std::string ahead_;
  size_t aheadPos_ = 0;
  size_t aheadCounted_ = 0;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  // Fewest buffered body bytes to hand the parser: after it asked for more, Beast's chunk parser
  // asserts it gets at least 5 (the shortest end of a chunked body, "0\r\n\r\n"), so a body
  // trickling in byte by byte aborted debug builds. Any valid rest of the body is that long.
  size_t minBodyPut_ = 1;
  uint64_t bodyGen_ = 0;

  Stage stage_ = Stage::kAwaitRequest;
  bool first_ = true;
  bool http2_ = false;
  bool mayPark_;
  bool skipPeek_ = false;      // the socket is known readable: read without looking first
  bool handshaking_ = false;   // a TLS handshake is still to finish
  bool bodyWaiting_ = false;   // a wait for body bytes is under way (its deadline set)
  size_t headConsumed_ = 0;    // head bytes the parser took
  size_t drained_ = 0;         // body bytes read off after the handler
  std::optional<SteadyClock::time_point> deadline_;  // of the current wait for the client
};

Result<size_t> ConnBody::read(std::span<char> buf) { return loop_.readBody(buf, gen_); }

std::optional<Result<size_t>> ConnLoop::fill() {
  std::chrono::milliseconds left{0};
  bool known = std::exchange(skipPeek_, false);
  if (deadline_) {
    left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - SteadyClock::now());
    if (left.count() <= 0) {
      // Past the deadline while it waited for a thread: what the client sent in time still counts.
      if (!conn_->hasBuffered() && peekSocket(conn_->fd()) != Readable::kData) {
        return Result<size_t>(fail(errIOTimeout()));
      }
      left = std::chrono::milliseconds(1);
    }
  }
  if (handshaking_ && mayPark_) {
    // A client that stalls in its handshake waits parked like one that stalls in its head.
    conn_->setReadTimeout(left);
    auto done = conn_->advanceHandshake();
    if (!done) return Result<size_t>(fail(done.error()));
    if (!*done) return std::nullopt;
    handshaking_ = false;
    known = false;  // the handshake took what made the socket readable
  }
  if (mayPark_ && !known && !conn_->hasBuffered() && peekSocket(conn_->fd()) == Readable::kNothing) {
    return std::nullopt;
  }
  conn_->setReadTimeout(left);
  auto r = conn_->read(in_.space());
  if (r && *r > 0) in_.commit(*r);
  return r;
}

bool ConnLoop::run(bool readable) {
  skipPeek_ = readable;
  const ServerOptions& opt = srv_.opt;
  for (;;) {
    switch (stage_) {
      case Stage::kAwaitRequest: {
        // Bytes have come, so the handshake is done and its protocol known.
        if (first_ && tls_ && in_.size() > 0 && conn_->negotiatedProtocol() == "h2") {
          http2_ = true;
          return false;
        }
        // Old clients send a blank line after a body; skip it as Go does.
        while (in_.size() > 0 && (in_.data()[0] == '\r' || in_.data()[0] == '\n')) in_.consume(1);
        if (in_.size() == 0) {
          if (!in_.makeRoom(opt.maxHeaderBytes + 1)) return closed(false);
          auto r = fill();
          if (!r) return true;
          if (!*r || **r == 0) return closed(false);
          continue;
        }
        if (!first_) {
          deadline_ = srv_.waitDeadline(nowTicks(), opt.readHeaderTimeout);
          st_.beginWait(kWaitHead);
        }
        first_ = false;
        beginHead();
        stage_ = Stage::kHead;
        continue;
      }
      case Stage::kHead: {
        switch (readHeader()) {
          case HeaderResult::kOk: break;
          case HeaderResult::kPark: return true;
          case HeaderResult::kQuiet: return closed(false);
          case HeaderResult::kTooLarge: return refused(431, "");
          case HeaderResult::kBad: return refused(400, "");
        }
        deadline_.reset();
        st_.endWait();
        const RequestParser& p = *parser_;
        if (p.hostCount > 1) return refused(400, "too many Host headers");
        if (p.version >= 11 && p.hostCount == 0) return refused(400, "missing required Host header");
        if (p.transferEncoding && !p.chunkedOnly) return refused(501, "unsupported transfer encoding");
        if (!parseTarget()) return refused(400, "");
        beginRequest();
        stage_ = Stage::kBody;
        continue;
      }
      case Stage::kBody: {
        switch (readAhead()) {
          case ReadAhead::kDone: break;
          case ReadAhead::kPark: return true;
          case ReadAhead::kStopped: return closed(false);  // nobody to answer, as for a head
        }
        if (!serveRequest()) return false;
        stage_ = Stage::kDrain;
        continue;
      }
      case Stage::kDrain: {
        Drain d = drainBody();
        if (d == Drain::kPark) return true;
        if (!finishRequest(d == Drain::kDone)) return false;
        stage_ = Stage::kAwaitRequest;
        deadline_ = srv_.waitDeadline(nowTicks(), opt.idleTimeout);
        st_.beginWait(kWaitIdle);
        continue;
      }
    }
  }
}

void ConnLoop::beginHead() {
  req_.headers.clear();
  req_.host.clear();
  parser_ = std::make_unique<RequestParser>(req_);
  RequestParser& p = *parser_;
  p.header_limit(static_cast<std::uint32_t>(std::min<size_t>(srv_.opt.maxHeaderBytes, UINT32_MAX)));
  p.body_limit(boost::none);
  p.eager(false);
  headConsumed_ = 0;
}

ConnLoop::HeaderResult ConnLoop::readHeader() {
  RequestParser& p = *parser_;
  const size_t limit = srv_.opt.maxHeaderBytes;
  for (;;) {
    if (in_.size() > 0) {
      boost::beast::error_code ec;
      size_t n = p.put(boost::asio::const_buffer(in_.data(), in_.size()), ec);
      in_.consume(n);
      headConsumed_ += n;
      if (!ec && p.is_header_done()) return HeaderResult::kOk;
      if (ec == beasthttp::error::header_limit) return HeaderResult::kTooLarge;
      if (ec && ec != beasthttp::error::need_more) return HeaderResult::kBad;
    }
    if (headConsumed_ + in_.size() >= limit) return HeaderResult::kTooLarge;
    if (!in_.makeRoom(limit - headConsumed_ + 1)) return HeaderResult::kTooLarge;
    auto r = fill();
    if (!r) return HeaderResult::kPark;
    if (!*r || **r == 0) return HeaderResult::kQuiet;  // time-out or hang-up: nobody to answer
  }
}

bool ConnLoop::parseTarget() {
  std::string_view t = req_.target;
  std::string_view rawPath;
  req_.rawQuery.clear();
  if (t.starts_with('/')) {
    size_t q = t.find('?');
    rawPath = t.substr(0, q);
    if (q != std::string_view::npos) req_.rawQuery.assign(t.substr(q + 1));
  } else if (t == "*") {
    rawPath = t;
  } else if (req_.method == "CONNECT") {
    req_.host.assign(t);  // authority form
    req_.path.clear();
    return true;
  } else {
    // Absolute form, as proxies send it: the host comes from the target.
    size_t scheme = t.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view s = t.substr(0, scheme);
    if (!equalFoldASCII(s, "http") && !equalFoldASCII(s, "https")) return false;
    std::string_view rest = t.substr(scheme + 3);
    size_t slash = rest.find_first_of("/?");
    req_.host.assign(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    size_t q = rest.find('?');
    rawPath = rest.substr(0, q);
    if (q != std::string_view::npos) req_.rawQuery.assign(rest.substr(q + 1));
  }
  if (rawPath.find('%') == std::string_view::npos) {
    req_.path.assign(rawPath);
    return true;
  }
  return percentDecode(rawPath, req_.path);
}

void ConnLoop::beginRequest() {
  const RequestParser& p = *parser_;
  req_.proto = p.version >= 11 ? "HTTP/1.1" : "HTTP/1.0";
  req_.remoteAddr = remote_;
  req_.tls = tls_;
  if (auto cl = p.content_length()) {
    req_.contentLength = *cl;
  } else {
    req_.contentLength.reset();
  }
  // HTTP/1.0 has no transfer codings: a peer sending one may frame the next request differently
  // from us, so this one is the last.
  keepAlive_ = p.keep_alive() && !(p.transferEncoding && p.version < 11);
  bodyOpen_ = !p.is_done();
  bodyErr_.reset();
  bodyMalformed_ = false;
  expectContinue_ = p.expectContinue && p.version >= 11 && bodyOpen_;
  minBodyPut_ = 1;
  continueSent_ = false;
  resp_.reset(req_.method == "HEAD", p.version >= 11);  // before the body: it may send 100 Continue
}

ConnLoop::ReadAhead ConnLoop::readAhead() {
  const size_t limit = srv_.opt.maxBufferedBody;
  std::atomic<size_t>& total = srv_.bufferedBodyBytes;
  char scratch[16 * 1024];
  while (bodyOpen_ && !bodyErr_ && ahead_.size() < limit) {
    // Readers on other threads may each pass the total by one read.
    if (total.load(std::memory_order_relaxed) >= srv_.opt.maxBufferedBodies) break;
    bool parked = false;
    auto r = readBodyImpl(std::span<char>(scratch, std::min(sizeof scratch, limit - ahead_.size())), &parked);
    if (parked) return ReadAhead::kPark;
    if (!r) {
      if (!bodyMalformed_) return ReadAhead::kStopped;
      break;  // the handler answers a malformed body, as when it reads the body itself
    }
    total.fetch_add(*r, std::memory_order_relaxed);
    aheadCounted_ += *r;
    ahead_.append(scratch, *r);
  }
  return ReadAhead::kDone;
}

void ConnLoop::dropReadAhead() {
  srv_.bufferedBodyBytes.fetch_sub(std::exchange(aheadCounted_, 0), std::memory_order_relaxed);
  std::string().swap(ahead_);
  aheadPos_ = 0;
}

bool ConnLoop::serveRequest() {
  int idle = kIdle;
  if (!st_.phase.compare_exchange_strong(idle, kActive)) {
    closeConn(false);  // shutdown closed it under us
    return false;
  }

  auto rc = withCancel(connCtx_.ctx);
  req_.setContext(rc.ctx);
  reqCancel_ = rc.cancel;
  {
    std::lock_guard lk(st_.mu);
    st_.cancel = rc.cancel;
    st_.inHandler = true;
  }
  if (st_.peerGone.load()) rc.cancel(errClientGone());
  req_.setBody(bodyOpen_ || !ahead_.empty() ? std::make_unique<ConnBody>(*this, ++bodyGen_) : nullptr);

  bool threw = false;
  try {
    srv_.handler(resp_, req_);
  } catch (const std::exception& e) {
    KLOG("[http] panic serving {}: {}", remote_, e.what());
    threw = true;
  } catch (...) {
    KLOG("[http] panic serving {}: unknown exception", remote_);
    threw = true;
  }
  {
    std::lock_guard lk(st_.mu);
    st_.inHandler = false;
    st_.cancel = CancelFunc();
  }
  rc.cancel();
  ++bodyGen_;  // the handler's Request may no longer read the body
  dropReadAhead();

  if (hijacked()) return false;  // the connection is the handler's now; touch nothing of it
  if (threw) {
    closeConn(true);
    return false;
  }
  drained_ = 0;
  return true;
}

bool ConnLoop::finishRequest(bool drained) {
  if (!drained) keepAlive_ = false;
  resp_.finish();

  int active = kActive;
  st_.phase.compare_exchange_strong(active, kIdle);
  if (!keepAlive_ || resp_.broken() || srv_.closing.load()) {
    // A client whose body stalled past the deadline gets no grace to read the answer: waiting
    // for it would only hold its slot longer.
    bool stalled = bodyErr_ && errorIs(*bodyErr_, errIOTimeout());
    closeConn((bodyOpen_ || in_.size() > 0) && !stalled);
    return false;
  }
  return true;
}

Result<size_t> ConnLoop::readBody(std::span<char> dst, uint64_t gen) {
  if (gen != bodyGen_ || hijacked()) return fail("http: invalid Read on closed Body");
  if (aheadPos_ < ahead_.size()) {
    size_t n = std::min(dst.size(), ahead_.size() - aheadPos_);
    std::memcpy(dst.data(), ahead_.data() + aheadPos_, n);
    aheadPos_ += n;
    return n;
  }
  return readBodyImpl(dst, nullptr);
}

Result<size_t> ConnLoop::readBodyImpl(std::span<char> dst, bool* parked) {
  if (bodyErr_) return fail(*bodyErr_);
  if (!bodyOpen_ || dst.empty()) return 0;
  if (expectContinue_ && !continueSent_) {
    continueSent_ = true;
    if (!resp_.sent()) {
      if (auto s = conn_->writeAll("HTTP/1.1 100 Continue\r\n\r\n"); !s) {
        bodyErr_ = s.error();
        return fail(s.error());
      }
    }
  }
  RequestParser& p = *parser_;
  p.out = dst.data();
  p.outCap = dst.size();
  p.outLen = 0;
  for (;;) {
    while (in_.size() >= minBodyPut_ && !p.is_done() && p.outLen < p.outCap) {
      boost::beast::error_code ec;
      size_t n = p.put(boost::asio::const_buffer(in_.data(), in_.size()), ec);
      in_.consume(n);
      if (ec == beasthttp::error::need_more) {
        minBodyPut_ = 5;
        break;
      }
      minBodyPut_ = 1;
      if (ec) {
        bodyErr_ = Error("http: malformed request body: " + ec.message());
        bodyMalformed_ = true;
        return fail(*bodyErr_);
      }
      if (n == 0) break;
    }
    if (p.is_done()) bodyOpen_ = false;
    if (p.outLen > 0 || !bodyOpen_) return p.outLen;
    if (!in_.makeRoom(kMaxBodyLineBuffer)) {
      bodyErr_ = Error("http: malformed request body: line too long");
      bodyMalformed_ = true;
      return fail(*bodyErr_);
    }
    // An inactivity deadline: each read that brings bytes starts it anew; a wait parked and
    // resumed keeps its own.
    if (!bodyWaiting_) {
      deadline_ = srv_.waitDeadline(nowTicks(), srv_.opt.bodyReadTimeout);
      st_.beginWait(kWaitBody);
      bodyWaiting_ = true;
    }
    const bool mayPark = mayPark_;
    mayPark_ = mayPark && parked != nullptr;  // a handler's read blocks its own thread
    auto got = fill();
    mayPark_ = mayPark;
    if (!got) {
      *parked = true;
      return 0;
    }
    bodyWaiting_ = false;
    deadline_.reset();
    st_.endWait();
    Result<size_t>& r = *got;
    if (!r) {
      bodyErr_ = Error::wrap("read request body", r.error());
      return fail(*bodyErr_);
    }
    if (*r == 0) {
      bodyErr_ = Error("unexpected EOF");
      return fail(*bodyErr_);
    }
  }
}

// Reads what the handler left of the body so the connection can carry the next request; waits
// for the client's bytes parked, as waits for a request head are.
ConnLoop::Drain ConnLoop::drainBody() {
  if (bodyErr_) return Drain::kFailed;
  if (!bodyOpen_) return Drain::kDone;
  // The client waits for our go-ahead before sending; it may never send the body at all.
  if (expectContinue_ && !continueSent_) return Drain::kFailed;
  const size_t max = srv_.opt.maxDrainBytes;
  if (auto rem = parser_->content_length_remaining(); rem && drained_ + *rem > max) return Drain::kFailed;
  char scratch[16 * 1024];
  while (bodyOpen_) {
    bool parked = false;
    auto r = readBodyImpl(scratch, &parked);
    if (parked) return Drain::kPark;
    if (!r) return Drain::kFailed;
    drained_ += *r;
    if (drained_ > max) return Drain::kFailed;
  }
  return Drain::kDone;
}

void ConnLoop::replyError(int status, std::string_view detail) {
  std::string body = fmt::format("{} {}", status, statusText(status));
  if (!detail.empty()) body += fmt::format(": {}", detail);
  std::string msg = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
      "Content-Length: {}\r\n\r\n{}",
      status, statusText(status), body.size(), body);
  (void)conn_->writeAll(msg);  // the connection closes either way
  closeConn(true);
}

void ConnLoop::closeConn(bool linger) {
  if (hijacked()) return;
  if (linger) {
    // Closing with unread input makes the kernel send a reset, which can destroy the response
    // before the client reads it: end our side, then read what the client still sends until it
    // ends its side. A client may still be sending a body refused by its length (16 MiB and
    // more); a client that stalls, or trickles, is held for two seconds at most.
    conn_->closeWrite();
    conn_->setReadTimeout(kLingerReadTimeout);
    const auto until = std::chrono::steady_clock::now() + kLingerTime;
    char scratch[16 * 1024];
    size_t total = 0;
    while (total < kLingerBytes && std::chrono::steady_clock::now() < until) {
      auto r = conn_->read(scratch);
      if (!r || *r == 0) break;
      total += *r;
    }
  }
  conn_->close();
}

Result<Hijacked> ConnLoop::hijack() {
  srv_.forget(st_);
  if (st_.watchID != 0) {
    HangupWatcher::instance().unwatch(conn_->fd(), st_.watchID);
    st_.watchID = 0;
  }
  st_.phase.store(kHijacked);
  conn_->setReadTimeout(std::chrono::milliseconds(0));
  conn_->setWriteTimeout(std::chrono::milliseconds(0));
  Hijacked h{std::move(st_.conn), in_.takeAll()};
  conn_ = nullptr;
  return h;
}

}  // namespace

// ---- Server ----

struct Server::Impl : ServerCore {
  using ServerCore::ServerCore;
};

void ServerCore::forget(const ConnState& st) {
  {
    std::lock_guard lk(mu);
    auto it = conns.find(st.id);
    if (it != conns.end()) {
      if (!it->second->evicted) {
        --slots;
        slotsChanged();
      }
      conns.erase(it);
    }
  }
  cv.notify_all();
}

bool ServerCore::takePlace(std::unique_lock<std::mutex>& lk) {
  for (;;) {
    if (closing.load()) return false;
    const size_t cap = opt.maxConnections;
    // At the cap one more accept may go ahead while some connection waits for its client: the
    // one waiting longest gives way once the new one is in (admitLocked).
    if (cap == 0 || slots < cap || (slots == cap && longestWaitingLocked().any())) {
      ++slots;
      slotsChanged();
      return true;
    }
    logCapLocked("waiting for a connection to close");
    // Not only a close frees a place: a connection that starts waiting for its client can give way.
    cv.wait_for(lk, kCapRecheck);
  }
}

void ServerCore::logCapLocked(std::string_view what) {
  // One line a minute at most, however many connections wait behind the cap.
  auto now = std::chrono::steady_clock::now();
  if (capLoggedAt && now - *capLoggedAt < kCapLogInterval) return;
  KLOG("[http] connection limit reached ({} open); {}", std::min(slots, opt.maxConnections), what);
  capLoggedAt = now;
}

ServerCore::Waiting ServerCore::longestWaitingLocked() {
  Waiting w;
  int64_t oldest = INT64_MAX;
  for (auto& [id, st] : conns) {
    if (st->evicted || !st->conn || st->wait.load(std::memory_order_acquire) == kNoWait) continue;
    if (int64_t since = st->waitSince.load(std::memory_order_relaxed); since < oldest) {
      oldest = since;
      w.conn = st.get();
    }
  }
  for (auto& [id, h] : held) {
    if (!h.evicted && h.since < oldest) {
      oldest = h.since;
      w.held = &h;
      w.conn = nullptr;
    }
  }
  return w;
}

bool ServerCore::admitLocked(std::unique_lock<std::mutex>& lk) {
  while (opt.maxConnections > 0 && slots > opt.maxConnections) {
    if (closing.load()) return false;
    if (Waiting w = longestWaitingLocked(); w.any()) {
      logCapLocked("closing the connections idle longest");
      if (w.held != nullptr) {
        w.held->evicted = true;
        w.held->conn->close();
      } else {
        w.conn->evicted = true;
        w.conn->conn->close();
      }
      --slots;  // the evicted connection no longer counts
      slotsChanged();
      return true;
    }
    // The waiting ones all got busy since the accept went ahead: wait as at the cap.
    logCapLocked("waiting for a connection to close");
    cv.wait_for(lk, kCapRecheck);
  }
  return true;
}

void ServerCore::slotsChanged() {
  const bool over = opt.maxConnections > 0 && slots * 10 > opt.maxConnections * 9;
  if (over == overloaded.load(std::memory_order_relaxed)) return;
  overloaded.store(over, std::memory_order_relaxed);
  if (!over) return;
  if (!sweeper.joinable() && !closing.load()) {
    try {
      sweeper = std::thread([self = shared_from_this()] { self->sweepLoop(); });
    } catch (const std::system_error& e) {
      // Eviction at the cap and the shorter limits of new waits still hold without it.
      KLOG("[http] cannot start the overload sweep: {}", e.what());
    }
  }
  sweepCv.notify_all();
}

std::chrono::milliseconds ServerCore::waitLimit(std::chrono::milliseconds normal) const {
  if (!overloaded.load(std::memory_order_relaxed)) return normal;
  if (normal.count() <= 0) return opt.overloadTimeout;
  return std::min(normal, opt.overloadTimeout);
}

void ServerCore::sweepLoop() {
  pthread_setname_np(pthread_self(), "kelto-http-sweep");
  // Waits begun before the overload still carry their long limits: a tenth of the short limit
  // is how late any of them ends.
  const auto tick = std::max<std::chrono::milliseconds>(opt.overloadTimeout / 10, std::chrono::milliseconds(10));
  std::unique_lock lk(mu);
  while (!closing.load()) {
    if (!overloaded.load(std::memory_order_relaxed)) {
      sweepCv.wait(lk, [&] { return closing.load() || overloaded.load(std::memory_order_relaxed); });
      continue;
    }
    sweepLocked();
    sweepCv.wait_for(lk, tick, [&] { return closing.load(); });
  }
}

void ServerCore::sweepLocked() {
  const int64_t before = nowTicks() - ticksOf(opt.overloadTimeout);
  for (auto& [id, st] : conns) {
    if (st->evicted || st->swept || !st->conn || st->wait.load(std::memory_order_acquire) == kNoWait) continue;
    if (st->waitSince.load(std::memory_order_relaxed) > before) continue;
    st->swept = true;
    st->conn->close();
  }
  for (auto& [id, h] : held) {
    if (h.evicted || h.swept || h.since > before) continue;
    h.swept = true;
    h.conn->close();
  }
}

bool ServerCore::reserve() {
  std::unique_lock lk(mu);
  return takePlace(lk);
}

void ServerCore::unreserve() {
  {
    std::lock_guard lk(mu);
    --slots;
    slotsChanged();
  }
  cv.notify_all();
}

uint64_t ServerCore::hold(Conn& conn) {
  std::unique_lock lk(mu);
  if (!admitLocked(lk)) {
    --slots;
    slotsChanged();
    return 0;
  }
  uint64_t id = nextID++;
  held.emplace(id, Held{&conn, nowTicks()});
  return id;
}

bool ServerCore::release(uint64_t id, Release how) {
  bool placed = false;
  {
    std::lock_guard lk(mu);
    auto it = held.find(id);
    if (it == held.end()) return false;
    placed = !it->second.evicted;
    held.erase(it);
    if (placed && how == Release::kFree) {
      --slots;
      slotsChanged();
    }
  }
  cv.notify_all();
  return placed;
}

Status ServerCore::serve(std::unique_ptr<Listener> listener) {
  {
    std::lock_guard lk(mu);
    if (closing.load()) {
      listener->close();
      return fail(errServerClosed());
    }
    listeners.push_back(listener.get());
  }
  auto unregister = [&] {
    std::lock_guard lk(mu);
    std::erase(listeners, listener.get());
  };
  const bool placed = listener->holdsPlaces();
  for (;;) {
    if (!placed) {
      // Reserved before accept, so several listeners together keep to the cap.
      std::unique_lock lk(mu);
      if (!takePlace(lk)) break;
    }
    auto conn = listener->accept();
    if (!conn) {
      if (!placed) unreserve();
      if (closing.load()) break;
      unregister();
      return fail(conn.error());
    }
    startConn(std::move(*conn));
  }
  unregister();
  return fail(errServerClosed());
}

ConnState::ConnState(std::unique_ptr<Conn> c, uint64_t i) : conn(std::move(c)), id(i) {}
ConnState::~ConnState() = default;

std::optional<SteadyClock::time_point> ServerCore::waitDeadline(int64_t since, std::chrono::milliseconds normal) const {
  const auto limit = waitLimit(normal);
  if (limit.count() <= 0) return std::nullopt;
  return timeOfTicks(since) + limit;
}

void ServerCore::startConn(std::unique_ptr<Conn> conn) {
  std::shared_ptr<ConnState> st;
  {
    std::unique_lock lk(mu);
    if (closing.load() || !admitLocked(lk)) {
      --slots;
      slotsChanged();
      conn->close();
      return;
    }
    st = std::make_shared<ConnState>(std::move(conn), nextID++);
    conns.emplace(st->id, st);
  }
  // Most clients send their request at once; one that does not waits parked, without a thread.
  const bool readable = !poller || st->conn->hasBuffered() || peekSocket(st->conn->fd()) != Readable::kNothing;
  if (!readable &&
      park(st, waitDeadline(st->waitSince.load(std::memory_order_relaxed), opt.readHeaderTimeout))) {
    return;
  }
  dispatch(std::move(st), readable);
}

bool ServerCore::park(const std::shared_ptr<ConnState>& st, std::optional<SteadyClock::time_point> deadline) {
  if (!poller) return false;
  const int fd = st->conn->fd();
  if (fd < 0) return false;
  std::lock_guard lk(poolMu);
  auto key = poller->watch(fd, deadline.value_or(SteadyClock::time_point::max()));
  if (!key) return false;  // the caller serves it on a thread: slower, never wrong
  parked.emplace(*key, st);
  return true;
}

void ServerCore::onPoll(uint64_t key, ReadPoller::Event event) {
  std::shared_ptr<ConnState> st;
  {
    std::lock_guard lk(poolMu);
    auto it = parked.find(key);
    if (it == parked.end()) return;  // shutdown took it
    st = std::move(it->second);
    parked.erase(it);
  }
  // A connection that ends between requests (its client left, or it was closed to give way, or
  // its wait ran out) is ended here: a flood closed by the cap never reaches a thread. A hang-up
  // may still leave a request to serve.
  if (!st->loop || st->loop->endsQuietly()) {
    if (event == ReadPoller::Event::kDeadline ||
        (event == ReadPoller::Event::kHangup && peekSocket(st->conn->fd()) == Readable::kEnded)) {
      return endConn(st);
    }
  }
  dispatch(std::move(st), event != ReadPoller::Event::kDeadline);
}

void ServerCore::dispatch(std::shared_ptr<ConnState> st, bool readable) {
  {
    std::lock_guard lk(poolMu);
    st->suspendWait();
    ready.emplace_back(std::move(st), readable);
    if (idleWorkers > 0) workCv.notify_one();
    if (!needThreadLocked()) return;
    if (spawnerRunning) return spawnCv.notify_one();
    ++startingWorkers;
  }
  startWorker();
}

void ServerCore::startWorker() {
  try {
    std::thread([self = shared_from_this()] { self->workerMain(); }).detach();
    return;
  } catch (const std::system_error& e) {
    std::lock_guard lk(mu);
    auto now = std::chrono::steady_clock::now();
    if (!spawnFailLoggedAt || now - *spawnFailLoggedAt >= kCapLogInterval) {
      KLOG("[http] cannot start a connection thread: {}; closing a connection", e.what());
      spawnFailLoggedAt = now;
    }
  }
  // The connection that asked for the thread gets none: close it, as at accept before.
  std::shared_ptr<ConnState> st;
  {
    std::lock_guard lk(poolMu);
    --startingWorkers;
    if (ready.size() > idleWorkers + startingWorkers) {
      st = std::move(ready.back().first);
      ready.pop_back();
    }
  }
  if (st) endConn(st);
}

void ServerCore::spawnLoop() {
  pthread_setname_np(pthread_self(), "kelto-http-spwn");
  // Past one thread a core, a quick handler frees its thread sooner than a new one starts: the
  // pool grows only for connections still waiting after a moment, so a burst of short requests
  // does not leave hundreds of threads contending for the cores.
  constexpr auto kGrowDelay = std::chrono::milliseconds(1);
  const size_t cores = std::max(1u, std::thread::hardware_concurrency());
  std::unique_lock lk(poolMu);
  for (;;) {
    spawnCv.wait(lk, [&] { return stopSpawn || needThreadLocked(); });
    if (stopSpawn) break;
    if (liveWorkers >= cores) {
      spawnCv.wait_for(lk, kGrowDelay, [&] { return stopSpawn; });
      if (stopSpawn) break;
      if (!needThreadLocked()) continue;
    }
    ++startingWorkers;
    lk.unlock();
    startWorker();
    lk.lock();
  }
  spawnerRunning = false;
}

void ServerCore::workerMain() {
  pthread_setname_np(pthread_self(), "kelto-http");
  constexpr auto kKeepIdle = std::chrono::seconds(5);
  std::unique_lock lk(poolMu);
  --startingWorkers;
  ++liveWorkers;
  for (;;) {
    if (ready.empty()) {
      if (closing.load()) break;
      ++idleWorkers;
      workCv.wait_for(lk, kKeepIdle, [&] { return !ready.empty() || closing.load(); });
      --idleWorkers;
      if (ready.empty()) break;
    }
    auto [st, readable] = std::move(ready.front());
    ready.pop_front();
    lk.unlock();
    runConn(std::move(st), readable);
    lk.lock();
  }
  --liveWorkers;
  lk.unlock();
  // Shutdown waits for idle threads to go.
  std::lock_guard g(mu);
  cv.notify_all();
}

void ServerCore::runConn(std::shared_ptr<ConnState> st, bool readable) {
  st->resumeWait();
  if (!st->loop) {
    st->watchID = HangupWatcher::instance().watch(st->conn->fd(), st);
    st->loop = std::make_unique<ConnLoop>(*this, *st);
  }
  while (st->loop->run(readable)) {
    st->conn->leaveThread();
    if (park(st, st->loop->deadline())) return;
    st->loop->stopParking();
    readable = false;
  }
  if (st->loop->hijacked()) {
    st->loop.reset();  // hijack already unwatched and forgot the connection
    return;
  }
  if (st->loop->wantsHTTP2()) serveHTTP2On(st);
  endConn(st);
}

void ServerCore::serveHTTP2On(const std::shared_ptr<ConnState>& st) {
  std::string received = st->loop->takeReceived();
  st->loop.reset();
  // The session reads the connection itself and sees the peer leave; it ends idle connections
  // on its own, so the connection never waits for its client in the server's eyes.
  if (st->watchID != 0) {
    HangupWatcher::instance().unwatch(st->conn->fd(), st->watchID);
    st->watchID = 0;
  }
  st->endWait();
  int idle = kIdle;
  if (!st->phase.compare_exchange_strong(idle, kActive)) return;  // shutdown closed it
  serveHTTP2(*st->conn, std::move(received), handler, opt, base.ctx);
}

void ServerCore::endConn(const std::shared_ptr<ConnState>& st) {
  if (st->watchID != 0) {
    HangupWatcher::instance().unwatch(st->conn->fd(), st->watchID);
    st->watchID = 0;
  }
  st->loop.reset();
  // The connection (a TLS session's state included) is freed before the server forgets it, so a
  // finished shutdown leaves no thread still tearing one down.
  std::unique_ptr<Conn> conn;
  {
    std::lock_guard lk(mu);
    conn = std::move(st->conn);
  }
  conn->close();
  conn.reset();
  forget(*st);
}

void ServerCore::shutdown(std::chrono::milliseconds grace) {
  closing.store(true);
  base.cancel(errServerClosed());
  std::thread sweep;
  // Joined once the lock is given back: the sweep needs it to see the shutdown.
  struct JoinSweep {
    std::thread& t;
    ~JoinSweep() {
      if (t.joinable()) t.join();
    }
  } joinSweep{sweep};
  std::unique_lock lk(mu);
  sweep = std::move(sweeper);
  sweepCv.notify_all();
  for (Listener* l : listeners) l->close();
  // Parked connections are idle too: closing them wakes the poll thread, which ends them.
  for (auto& [id, st] : conns) {
    int idle = kIdle;
    if (st->conn && st->phase.compare_exchange_strong(idle, kClosed)) st->conn->close();
  }
  cv.notify_all();
  {
    std::lock_guard pl(poolMu);
    workCv.notify_all();
  }
  auto settled = [&] {
    std::lock_guard pl(poolMu);
    return conns.empty() && idleWorkers == 0 && startingWorkers == 0;
  };
  if (!cv.wait_for(lk, grace, settled)) {
    KLOG("[http] shutdown: {} connections still busy after {}ms; closing them", conns.size(), grace.count());
    for (auto& [id, st] : conns) {
      if (st->conn) st->conn->close();
    }
  }
  lk.unlock();
  {
    std::lock_guard pl(poolMu);
    stopSpawn = true;
  }
  spawnCv.notify_all();
  if (!poller) return;
  poller->stop();
  // What is still parked gets no event any more.
  std::vector<std::shared_ptr<ConnState>> left;
  {
    std::lock_guard pl(poolMu);
    for (auto& [key, st] : parked) left.push_back(std::move(st));
    parked.clear();
  }
  for (auto& st : left) endConn(st);
}

std::unique_ptr<Server> Server::create(Handler handler, ServerOptions options) {
  std::unique_ptr<Server> s(new Server());
  auto impl = std::make_shared<Impl>(std::move(handler), options);
  auto poller = ReadPoller::create("kelto-http-poll", [w = std::weak_ptr<ServerCore>(impl)](uint64_t key, ReadPoller::Event ev) {
    if (auto self = w.lock()) self->onPoll(key, ev);
  });
  if (poller) {
    impl->poller = std::move(*poller);
  } else {
    KLOG("[http] {}; every connection keeps a thread while it waits", poller.error().text());
  }
  impl->spawnerRunning = true;
  try {
    std::thread([impl] { impl->spawnLoop(); }).detach();
  } catch (const std::system_error& e) {
    impl->spawnerRunning = false;
    KLOG("[http] cannot start the thread starter: {}; connections start their threads", e.what());
  }
  s->impl_ = std::move(impl);
  return s;
}

Server::~Server() {
  // A server shut down already had its grace; waiting again would only add to the stop.
  if (impl_ && !impl_->closing.load()) impl_->shutdown(std::chrono::seconds(5));
}

Status Server::serve(std::unique_ptr<Listener> listener) {
  auto impl = impl_;  // serve may outlive this object's destructor call on another thread
  return impl->serve(std::move(listener));
}

void Server::shutdown(std::chrono::milliseconds grace) { impl_->shutdown(grace); }

std::shared_ptr<ConnAdmission> Server::admission() const { return impl_; }

// ---- Request ----

Request::Request() = default;
Request::~Request() = default;
Request::Request(Request&&) noexcept = default;
Request& Request::operator=(Request&&) noexcept = default;

void Request::setBody(std::unique_ptr<RequestBody> body) { body_ = std::move(body); }

namespace {

class StringBody final : public RequestBody {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  size_t unread() const { return s_.size() - pos_; }
  // The whole text when none of it was read yet, without a copy.
  std::optional<std::string> takeWhole() {
    if (pos_ != 0) return std::nullopt;
    std::string whole = std::move(s_);
    s_.clear();  // read to its end from here on
    return whole;
  }
  Result<size_t> read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size() - pos_);
    std::memcpy(buf.data(), s_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

}  // namespace

Result<std::string> Request::readBody(size_t limit) {
  std::string out;
  if (contentLength && *contentLength > limit) return fail(errBodyTooLarge());
  if (!body_) return out;
  constexpr size_t kStep = 32 * 1024;
  if (contentLength) out.reserve(static_cast<size_t>(*contentLength));
  for (;;) {
    size_t old = out.size();
    // One byte past the limit tells a body of exactly `limit` bytes from a longer one.
    size_t room = old <= limit ? std::min(limit - old, kStep - 1) + 1 : 0;
    if (room == 0) return fail(errBodyTooLarge());
    out.resize(old + room);
    auto r = body_->read(std::span<char>(out.data() + old, room));
    if (!r) return fail(r.error());
    out.resize(old + *r);
    if (*r == 0) return out;
  }
}

Result<size_t> Request::readSome(std::span<char> buf) {
  if (!body_) return 0;
  return body_->read(buf);
}

std::string Request::query(std::string_view name) const {
  for (auto& [k, v] : parseQuery(rawQuery)) {
    if (k == name) return v;
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> Request::cookies() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, line] : headers.fields()) {
    if (!equalFoldASCII(name, "Cookie")) continue;
    std::string_view rest = line;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (part.empty()) continue;
      size_t eq = part.find('=');
      std::string_view k = part.substr(0, eq);
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (k.empty() || !std::all_of(k.begin(), k.end(),
                                    [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
        continue;
      }
      if (v.size() > 1 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      bool ok = std::all_of(v.begin(), v.end(), [](char ch) {
        auto c = static_cast<unsigned char>(ch);
        return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
      });
      if (ok) out.emplace_back(std::string(k), std::string(v));
    }
  }
  return out;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (auto& [k, v] : cookies()) {
    if (k == name) return v;
  }
  return std::nullopt;
}


std::unique_ptr<RequestBody> stringBody(std::string body) {
  return std::make_unique<StringBody>(std::move(body));
}

// ---- ServeMux ----

namespace {

// True when cleanPath would return the path unchanged, checked without allocating.
bool isCleanPath(std::string_view p) {
  if (p.empty() || p[0] != '/') return false;
  size_t i = 1;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view seg = p.substr(i, j - i);
    if (seg == "." || seg == "..") return false;
    if (seg.empty() && j < p.size()) return false;  // "//"
    i = j + 1;
  }
  return true;
}

// Go's url.PathEscape rules for a path: '/' and the sub-delimiters Go keeps stay as they are.
std::string escapePath(std::string_view p) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (char ch : p) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::strchr("-_.~$&+,/:;=@", c) != nullptr;
    if (keep && c != 0) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void redirect(ResponseWriter& w, const Request& r, std::string_view path) {
  std::string url = escapePath(path);
  if (!r.rawQuery.empty()) {
    url.push_back('?');
    url.append(r.rawQuery);
  }
  bool hadType = w.header().has("Content-Type");
  w.header().set("Location", url);
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) {
    w.header().set("Content-Type", "text/html; charset=utf-8");
  }
  w.writeHeader(301);
  if (!hadType && r.method == "GET") {
    // The client has its answer in the status line; a failed write changes nothing.
    (void)w.write(fmt::format("<a href=\"{}\">{}</a>.\n\n", htmlEscape(url), statusText(301)));
  }
}

void notFound(ResponseWriter& w) {
  w.header().remove("Content-Length");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.header().set("X-Content-Type-Options", "nosniff");
  w.writeHeader(404);
  (void)w.write("404 page not found\n");  // nothing more to do if the client left
}

}  // namespace

void ServeMux::handle(std::string pattern, Handler handler) {
  assert(!pattern.empty() && pattern[0] == '/' && "http: invalid pattern");
  assert(handler && "http: nil handler");
  auto& table = pattern.back() == '/' ? subtree_ : exact_;
  if (table.contains(pattern)) {
    if (!refused_) refused_ = Error(fmt::format("http: multiple registrations for {}", pattern));
    return;
  }
  table.emplace(std::move(pattern), std::move(handler));
}

Status ServeMux::status() const {
  if (refused_) return fail(*refused_);
  return {};
}

std::vector<std::string> ServeMux::patterns() const {
  std::vector<std::string> out;
  out.reserve(exact_.size() + subtree_.size());
  for (const auto& [pattern, handler] : exact_) out.push_back(pattern);
  for (const auto& [pattern, handler] : subtree_) out.push_back(pattern);
  std::sort(out.begin(), out.end());
  return out;
}

namespace {

// The longest registered pattern for a clean path: the exact entry, else the longest subtree
// pattern that prefixes it.
template <class Map>
const Handler* findRoute(const Map& exact, const Map& subtree, std::string_view path, std::string* pattern) {
  if (auto it = exact.find(path); it != exact.end()) {
    if (pattern) *pattern = it->first;
    return &it->second;
  }
  for (size_t i = path.size(); i-- > 0;) {
    if (path[i] != '/') continue;
    if (auto it = subtree.find(path.substr(0, i + 1)); it != subtree.end()) {
      if (pattern) *pattern = it->first;
      return &it->second;
    }
  }
  return nullptr;
}

// Go's rule: "/x" goes to "/x/" when only the subtree pattern is registered.
template <class Map>
bool wantsSlash(const Map& exact, const Map& subtree, std::string_view path) {
  if (path.empty() || path.back() == '/' || exact.contains(path)) return false;
  thread_local std::string withSlash;
  withSlash.assign(path);
  withSlash.push_back('/');
  return subtree.contains(std::string_view(withSlash));
}

}  // namespace

const Handler* ServeMux::match(std::string_view path, std::string* pattern) const {
  std::string cleaned;
  if (!isCleanPath(path)) {
    cleaned = cleanPath(path);
    path = cleaned;
  }
  if (wantsSlash(exact_, subtree_, path)) {
    std::string slashed = std::string(path) + "/";
    return findRoute(exact_, subtree_, slashed, pattern);
  }
  return findRoute(exact_, subtree_, path, pattern);
}

void ServeMux::serve(ResponseWriter& w, Request& r) const {
  if (r.method == "CONNECT") {
    // CONNECT targets an authority, not a path: nothing to clean.
    if (const Handler* h = findRoute(exact_, subtree_, r.path, nullptr)) return (*h)(w, r);
    return notFound(w);
  }
  if (r.target == "*") {
    if (r.proto == "HTTP/1.1") w.header().set("Connection", "close");
    w.writeHeader(400);
    return;
  }
  std::string cleaned;
  std::string_view path = r.path;
  if (!isCleanPath(path)) {
    cleaned = cleanPath(path);
    path = cleaned;
  }
  if (wantsSlash(exact_, subtree_, path)) return redirect(w, r, std::string(path) + "/");
  if (path != r.path) return redirect(w, r, path);
  if (const Handler* h = findRoute(exact_, subtree_, path, nullptr)) return (*h)(w, r);
  notFound(w);
}

Handler ServeMux::asHandler() const {
  auto mux = std::make_shared<const ServeMux>(*this);
  return [mux](ResponseWriter& w, Request& r) { mux->serve(w, r); };
}

}  // namespace kelto::http
