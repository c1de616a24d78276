// HTTP/2 serving over libnghttp2: the connection's thread reads frames, a writer thread sends
// what the session has to send, and each stream's handler runs on a pooled thread with a
// Request and ResponseWriter of its own. One mutex guards the nghttp2 session and every stream.
#include "base/http2_server.hpp"

#include <algorithm>
#include <cassert>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>

#include <nghttp2/nghttp2.h>

#include "base/http_response_parts.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/worker_pool.hpp"

namespace kelto::http {

namespace {

using SteadyClock = std::chrono::steady_clock;

// What a handler may have queued and not yet sent before its writes wait: the stream's flow
// control then holds the handler, as a full socket holds an HTTP/1.1 one.
constexpr size_t kStreamOutLimit = 64 * 1024;
// Like HTTP/1.1's: a small answer goes out whole, with its length.
constexpr size_t kBufferBeforeData = 2048;
constexpr uint32_t kMaxConcurrentStreams = 100;
// Request bodies a client may send ahead of the handlers reading them: per stream, and for the
// whole connection.
constexpr int32_t kStreamWindow = 256 * 1024;
constexpr int32_t kConnectionWindow = 1024 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
// How much output one pass of the writer gathers before writing it.
constexpr size_t kWriteBatch = 64 * 1024;

const Error& errStreamClosed() {
  static const Error* e = new Error("http2: stream closed");
  return *e;
}

WorkerPool& streamPool() {
  // Never destroyed: stream handlers may outlive main.
  static auto* pool = new WorkerPool("kelto-h2");
  return *pool;
}

bool connectionSpecific(std::string_view name) {
  for (std::string_view h :
       {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade"}) {
    if (equalFoldASCII(name, h)) return true;
  }
  return false;
}

// A Content-Length value: decimal digits only.
std::optional<uint64_t> lengthValue(std::string_view v) {
  if (v.empty() || v.size() > 19 ||
      !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  uint64_t n = 0;
  for (char c : v) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n;
}

class Session;

struct Stream {
  int32_t id = 0;
  Request req;
  size_t headerBytes = 0;
  std::string method, path, authority;
  std::vector<std::string> cookies;

  // The request body as it arrives; bytes before inPos are read.
  std::string in;
  size_t inPos = 0;
  bool inEnded = false;
  bool dispatched = false;

  // The answer's bytes queued for DATA frames; bytes before outPos are sent.
  std::string out;
  size_t outPos = 0;
  bool outEnded = false;
  bool submitted = false;
  bool deferred = false;  // the data source waits for bytes: resume it when some come

  bool closed = false;  // nghttp2 is done with the stream
  bool handlerDone = false;
  bool resetAfter = false;  // a body read timed out: the stream ends with RST_STREAM

  CancelableContext ctx;
  std::condition_variable_any cv;  // body bytes, room for output, the stream's end

  size_t queued() const { return out.size() - outPos; }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Conn& conn, const Handler& handler, const ServerOptions& opt, const Context& serverCtx)
      : conn_(conn), handler_(handler), opt_(opt), serverCtx_(serverCtx) {}

  ~Session() {
    if (s_ != nullptr) nghttp2_session_del(s_);
  }

  Status start() {
    nghttp2_session_callbacks* cb = nullptr;
    if (nghttp2_session_callbacks_new(&cb) != 0) return fail("http2: out of memory");
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, &Session::onBeginHeaders);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Session::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Session::onFrameRecv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Session::onDataChunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Session::onStreamClose);
    nghttp2_session_callbacks_set_on_frame_send_callback(cb, &Session::onFrameSend);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Windows open as handlers read, so a body no handler reads holds no more than the window.
    nghttp2_option_set_no_auto_window_update(option, 1);
    const int rc = nghttp2_session_server_new2(&s_, cb, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(cb);
    if (rc != 0) return failf("http2: {}", nghttp2_strerror(rc));
    const nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<uint32_t>(std::min<size_t>(opt_.maxHeaderBytes, UINT32_MAX))},
    };
    if (int e = nghttp2_submit_settings(s_, NGHTTP2_FLAG_NONE, settings, std::size(settings)); e != 0) {
      return failf("http2: {}", nghttp2_strerror(e));
    }
    (void)nghttp2_session_set_local_window_size(s_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
    connCtx_ = withCancel(serverCtx_);
    return {};
  }

  void run(std::string received) {
    conn_.setWriteTimeout(opt_.writeTimeout);
    std::thread writer([self = shared_from_this()] { self->writeLoop(); });
    pthread_setname_np(writer.native_handle(), "kelto-h2-write");
    readLoop(std::move(received));
    {
      std::lock_guard lk(mu_);
      readerDone_ = true;
      kickLocked();
    }
    writer.join();
    // Nothing more reaches the client: every stream ends, and this waits for their handlers.
    std::unique_lock lk(mu_);
    dead_ = true;
    for (auto& [id, st] : streams_) {
      st->ctx.cancel(errStreamClosed());
      st->cv.notify_all();
    }
    handlersDone_.wait(lk, [&] { return liveHandlers_ == 0; });
    connCtx_.cancel();
  }

  // ---- for the handler's side ----

  // Reads request body bytes, waiting for the client; 0 at the body's end.
  Result<size_t> readBody(Stream& st, std::span<char> dst) {
    std::unique_lock lk(mu_);
    const auto deadline =
        opt_.bodyReadTimeout.count() > 0 ? SteadyClock::now() + opt_.bodyReadTimeout : SteadyClock::time_point::max();
    const bool ready = st.cv.wait_until(lk, st.ctx.ctx.stopToken(), deadline, [&] {
      return st.inPos < st.in.size() || st.inEnded || st.closed || dead_;
    });
    if (st.inPos < st.in.size()) {
      const size_t n = std::min(dst.size(), st.in.size() - st.inPos);
      std::memcpy(dst.data(), st.in.data() + st.inPos, n);
      st.inPos += n;
      if (st.inPos == st.in.size()) {
        st.in.clear();
        st.inPos = 0;
      }
      if (!dead_) {
        (void)nghttp2_session_consume(s_, st.id, n);
        kickLocked();  // a window update to send
      }
      return n;
    }
    if (st.inEnded) return size_t{0};
    if (!ready && !st.ctx.ctx.done()) {
      st.resetAfter = true;
      return failWrap("read request body", errIOTimeout());
    }
    return fail(errStreamClosed());
  }

  // Queues response bytes, waiting while too many are unsent.
  Status queue(Stream& st, std::string_view data) {
    std::unique_lock lk(mu_);
    while (!data.empty()) {
      const bool room =
          st.cv.wait_for(lk, opt_.writeTimeout.count() > 0 ? opt_.writeTimeout : std::chrono::hours(24 * 365),
                         [&] { return st.queued() < kStreamOutLimit || st.closed || dead_; });
      if (st.closed || dead_) return fail(errStreamClosed());
      if (!room) {
        (void)nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, NGHTTP2_CANCEL);
        kickLocked();
        return failWrap("write response", errIOTimeout());
      }
      const size_t n = std::min(data.size(), kStreamOutLimit - st.queued());
      st.out.append(data.substr(0, n));
      data.remove_prefix(n);
      // The writer sends a stream's body: it gathers what several writes queued into one write.
      resumeLocked(st);
    }
    return {};
  }

  void endOutput(Stream& st) {
    std::unique_lock lk(mu_);
    st.outEnded = true;
    resumeLocked(st);
    sendLocked(lk);
  }

  // Sends the response head; a body follows through DATA frames when `withBody`.
  Status submit(Stream& st, int status, const std::vector<std::pair<std::string, std::string>>& fields,
                std::string firstBytes, bool withBody, bool ended) {
    std::unique_lock lk(mu_);
    if (st.closed || dead_) return fail(errStreamClosed());
    const int rc = submitLocked(st, status, fields, std::move(firstBytes), withBody, ended);
    if (rc != 0) return failf("http2: {}", nghttp2_strerror(rc));
    sendLocked(lk);
    return {};
  }

  // Ends the stream with RST_STREAM (a broken answer: the client must not take it as whole).
  void reset(Stream& st, uint32_t code) {
    std::lock_guard lk(mu_);
    if (st.closed || dead_) return;
    (void)nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st.id, code);
    kickLocked();
  }

  bool broken(const Stream& st) {
    std::lock_guard lk(mu_);
    return st.closed || dead_;
  }

  void handlerFinished(const std::shared_ptr<Stream>& st) {
    std::lock_guard lk(mu_);
    st->handlerDone = true;
    if (st->resetAfter && !st->closed && !dead_) {
      (void)nghttp2_submit_rst_stream(s_, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_CANCEL);
    }
    // Body bytes no one will read give their window back.
    if (const size_t unread = st->in.size() - st->inPos; unread > 0 && !dead_) {
      (void)nghttp2_session_consume(s_, st->id, unread);
      st->in.clear();
      st->inPos = 0;
    }
    if (st->closed) streams_.erase(st->id);
    --liveHandlers_;
    handlersDone_.notify_all();
    kickLocked();
  }

 private:
  // Tells the writer that the session may have something to send.
  void kickLocked() {
    pending_ = true;
    wake_.notify_all();
  }

  void resumeLocked(Stream& st) {
    if (st.deferred && !dead_) {
      st.deferred = false;
      (void)nghttp2_session_resume_data(s_, st.id);
    }
    kickLocked();
  }

  Stream* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  void readLoop(std::string received) {
    std::unique_ptr<char[]> buf(new char[kReadChunk]);
    bool first = true;
    auto lastActive = SteadyClock::now();
    for (;;) {
      std::string_view chunk;
      if (first && !received.empty()) {
        chunk = received;
      } else {
        // The first frames are due as a request head is; later, an idle connection ends.
        auto limit = first ? opt_.readHeaderTimeout : opt_.idleTimeout;
        conn_.setReadTimeout(limit);
        auto r = conn_.read(std::span<char>(buf.get(), kReadChunk));
        if (!r && errorIs(r.error(), errIOTimeout()) && !first) {
          std::lock_guard lk(mu_);
          if (!streams_.empty() || SteadyClock::now() - lastActive < opt_.idleTimeout) continue;
          goAwayLocked();
          continue;
        }
        if (!r || *r == 0) return;
        chunk = std::string_view(buf.get(), *r);
      }
      first = false;
      lastActive = SteadyClock::now();
      std::lock_guard lk(mu_);
      if (dead_) return;
      const ssize_t n =
          nghttp2_session_mem_recv(s_, reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
      // A request alone asks for nothing to be sent (its handler answers): the writer sleeps on.
      if (nghttp2_session_want_write(s_)) kickLocked();
      if (n < 0) {
        // Most protocol errors have their GOAWAY queued already; the writer sends it.
        (void)nghttp2_session_terminate_session(s_, NGHTTP2_PROTOCOL_ERROR);
        kickLocked();
        return;
      }
      if (!nghttp2_session_want_read(s_) && !nghttp2_session_want_write(s_)) return;
    }
  }

  void goAwayLocked() {
    if (goAwaySent_) return;
    goAwaySent_ = true;
    (void)nghttp2_submit_goaway(s_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(s_),
                                NGHTTP2_NO_ERROR, nullptr, 0);
    kickLocked();
  }

  // Sends what the session has to send, on the calling thread, unless another thread is sending
  // (which then sends this too). An answer's head (a small answer whole) and its end go out from
  // the handler's thread this way, with no hand-over to the writer; a handler sends one batch at
  // most and leaves the rest to the writer, so other streams' bodies never hold its thread. The
  // lock is held on entry and on return, not while writing.
  enum class Send { kOneBatch, kAll };
  void sendLocked(std::unique_lock<std::mutex>& lk, Send how = Send::kOneBatch) {
    if (sending_ || dead_) return;
    sending_ = true;
    std::string batch;
    for (;;) {
      pending_ = false;
      batch.clear();
      while (batch.size() < kWriteBatch) {
        const uint8_t* p = nullptr;
        const ssize_t n = nghttp2_session_mem_send(s_, &p);
        if (n < 0) {
          KLOG("[http2] {}: {}", conn_.remoteAddr(), nghttp2_strerror(static_cast<int>(n)));
          dead_ = true;
          break;
        }
        if (n == 0) break;
        batch.append(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
      }
      if (batch.empty() || dead_) break;
      lk.unlock();
      Status wrote = conn_.writeAll(batch);
      lk.lock();
      if (!wrote) {
        dead_ = true;
        break;
      }
      if (how == Send::kOneBatch) {
        if (nghttp2_session_want_write(s_)) pending_ = true;
        break;
      }
    }
    sending_ = false;
    wake_.notify_all();  // the writer: the session may be over, or dead
  }

  void writeLoop() {
    std::unique_lock lk(mu_);
    for (;;) {
      // Both sides done (GOAWAY and no stream left), or nothing more to send for a reader gone;
      // never while another thread is writing.
      const bool wantWrite = nghttp2_session_want_write(s_) != 0;
      if (dead_ || (!sending_ && !wantWrite && (readerDone_ || !nghttp2_session_want_read(s_)))) break;
      auto ready = [&] { return dead_ || (!sending_ && (pending_ || readerDone_)); };
      if (!goAwaySent_ && !serverCtx_.done()) {
        wake_.wait(lk, serverCtx_.stopToken(), ready);
      } else {
        wake_.wait(lk, ready);
      }
      // The server stops: no new streams; those under way finish (their contexts end with it).
      if (serverCtx_.done()) goAwayLocked();
      if (dead_) break;
      if (sending_) continue;  // woken by the stop while a handler writes
      sendLocked(lk, Send::kAll);
    }
    const bool over = !dead_;
    dead_ = true;
    for (auto& [id, st] : streams_) {
      st->ctx.cancel(errStreamClosed());
      st->cv.notify_all();
    }
    lk.unlock();
    // The reader may still wait for bytes that no longer matter.
    if (over) conn_.closeWrite();
    conn_.close();
  }

  void dispatch(const std::shared_ptr<Stream>& st) {
    st->dispatched = true;
    Request& r = st->req;
    r.method = st->method;
    r.target = st->path;
    r.proto = "HTTP/2.0";
    r.host = !st->authority.empty() ? st->authority : r.headers.get("host");
    r.remoteAddr = conn_.remoteAddr();
    r.tls = conn_.isTLS();
    // The split cookie fields go back together as one header, as HTTP/1.1 sends them.
    if (!st->cookies.empty()) r.headers.add("Cookie", join(st->cookies, "; "));
    if (auto cl = lengthValue(r.headers.get("content-length"))) r.contentLength = *cl;
    std::string_view raw = st->path;
    if (const size_t q = raw.find('?'); q != std::string_view::npos) {
      r.rawQuery.assign(raw.substr(q + 1));
      raw = raw.substr(0, q);
    }
    bool pathOK =
        raw.find('%') == std::string_view::npos ? (r.path.assign(raw), true) : percentDecode(raw, r.path);
    if (!pathOK) {
      static const std::vector<std::pair<std::string, std::string>> kBad = {
          {"content-type", "text/plain; charset=utf-8"}};
      st->handlerDone = true;  // no handler runs; the stream ends with this answer
      (void)submitLocked(*st, 400, kBad, "400 Bad Request", true, true);
      return;
    }
    st->ctx = withCancel(connCtx_.ctx);
    r.setContext(st->ctx.ctx);
    if (!st->inEnded) r.setBody(std::make_unique<Body>(weak_from_this(), *st));
    ++liveHandlers_;
    streamPool().run([self = shared_from_this(), st] { self->serveStream(st); });
  }

  // The response head, and its body's data source when `withBody` (the lock is held).
  int submitLocked(Stream& st, int status, const std::vector<std::pair<std::string, std::string>>& fields,
                   std::string firstBytes, bool withBody, bool ended) {
    const std::string code = std::to_string(status);
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size() + 1);
    auto nv = [](std::string_view name, std::string_view value) {
      return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(name.data())),
                        reinterpret_cast<uint8_t*>(const_cast<char*>(value.data())), name.size(),
                        value.size(), NGHTTP2_NV_FLAG_NONE};
    };
    nva.push_back(nv(":status", code));
    for (const auto& [name, value] : fields) nva.push_back(nv(name, value));
    st.submitted = true;
    if (!withBody) {
      st.outEnded = true;
      return nghttp2_submit_response(s_, st.id, nva.data(), nva.size(), nullptr);
    }
    st.out = std::move(firstBytes);
    st.outPos = 0;
    st.outEnded = ended;
    nghttp2_data_provider prd{};
    prd.source.ptr = &st;
    prd.read_callback = &Session::onRead;
    return nghttp2_submit_response(s_, st.id, nva.data(), nva.size(), &prd);
  }

  void serveStream(const std::shared_ptr<Stream>& st);

  // ---- nghttp2 callbacks (the lock is held: they run inside mem_recv and mem_send) ----

  static Session& self(void* user) { return *static_cast<Session*>(user); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = std::make_shared<Stream>();
    st->id = frame->hd.stream_id;
    self(user).streams_[st->id] = std::move(st);
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    Session& s = self(user);
    Stream* st = s.find(frame->hd.stream_id);
    if (st == nullptr || st->dispatched) return 0;  // trailers: nothing a handler reads
    // Counted as HTTP/2 counts a header list: each field with 32 bytes of overhead.
    st->headerBytes += namelen + valuelen + 32;
    if (st->headerBytes > s.opt_.maxHeaderBytes) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method") {
      st->method.assign(v);
    } else if (n == ":path") {
      st->path.assign(v);
    } else if (n == ":authority") {
      st->authority.assign(v);
    } else if (n.starts_with(':')) {
      // :scheme, and :protocol, which is never enabled: nothing a handler reads.
    } else if (n == "cookie") {
      st->cookies.emplace_back(v);
    } else {
      st->req.headers.add(n, v);
    }
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    Session& s = self(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    auto it = s.streams_.find(frame->hd.stream_id);
    if (it == s.streams_.end()) return 0;
    std::shared_ptr<Stream> st = it->second;
    if (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) {
      st->inEnded = true;
      st->cv.notify_all();
    }
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST && !st->dispatched) {
      s.dispatch(st);
    }
    return 0;
  }

  static int onDataChunk(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len,
                         void* user) {
    Session& s = self(user);
    Stream* st = s.find(id);
    if (st == nullptr || st->handlerDone) {
      // No one reads it: its share of the windows comes back at once.
      (void)nghttp2_session_consume(session, id, len);
      return 0;
    }
    st->in.append(reinterpret_cast<const char*>(data), len);
    st->cv.notify_all();
    return 0;
  }

  static int onStreamClose(nghttp2_session* session, int32_t id, uint32_t code, void* user) {
    Session& s = self(user);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    Stream& st = *it->second;
    st.closed = true;
    // A stream reset by the client, or one whose request it never finished, has no one waiting.
    if (code != NGHTTP2_NO_ERROR || !st.inEnded) st.ctx.cancel(errStreamClosed());
    if (const size_t unread = st.in.size() - st.inPos; unread > 0) {
      (void)nghttp2_session_consume_connection(session, unread);
      st.in.clear();
      st.inPos = 0;
    }
    st.cv.notify_all();
    if (st.handlerDone || !st.dispatched) s.streams_.erase(it);
    return 0;
  }

  static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    // The answer is whole while the client still sends its request: the rest is not wanted.
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) {
      Stream* st = self(user).find(frame->hd.stream_id);
      if (st != nullptr && !st->inEnded) {
        (void)nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_NO_ERROR);
      }
    }
    return 0;
  }

  static ssize_t onRead(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                        nghttp2_data_source* source, void*) {
    auto* st = static_cast<Stream*>(source->ptr);
    const size_t avail = st->queued();
    if (avail == 0) {
      if (st->outEnded) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
        return 0;
      }
      st->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    const size_t n = std::min(avail, length);
    std::memcpy(buf, st->out.data() + st->outPos, n);
    st->outPos += n;
    if (st->outPos == st->out.size()) {
      st->out.clear();
      st->outPos = 0;
      if (st->outEnded) *flags |= NGHTTP2_DATA_FLAG_EOF;
    }
    st->cv.notify_all();  // room for the handler's next write
    return static_cast<ssize_t>(n);
  }

  // The request body a handler reads. Its stream owns it (through the Request); it holds the
  // session weakly, as a handler may keep the Request past the session's end.
  class Body final : public RequestBody {
   public:
    Body(std::weak_ptr<Session> session, Stream& st) : session_(std::move(session)), st_(st) {}
    Result<size_t> read(std::span<char> buf) override {
      auto s = session_.lock();
      if (!s) return fail(errStreamClosed());
      if (buf.empty()) return size_t{0};
      return s->readBody(st_, buf);
    }

   private:
    std::weak_ptr<Session> session_;
    Stream& st_;
  };

  Conn& conn_;
  const Handler& handler_;
  const ServerOptions& opt_;
  const Context serverCtx_;
  CancelableContext connCtx_;

  std::mutex mu_;
  std::condition_variable_any wake_;      // the writer: output to send, or the end
  std::condition_variable handlersDone_;  // a handler returned
  nghttp2_session* s_ = nullptr;
  std::map<int32_t, std::shared_ptr<Stream>> streams_;
  size_t liveHandlers_ = 0;
  bool dead_ = false;        // nothing more is sent or read
  bool readerDone_ = false;  // the reader stopped
  bool goAwaySent_ = false;
  bool pending_ = true;   // the writer has not looked since the session last changed
  bool sending_ = false;  // a thread is in sendLocked: one writes at a time
};

// The writer a stream's handler gets. Buffering follows HTTP/1.1's: a small answer goes out
// whole with its length; past 2 KiB, or at the first flush, the head goes and DATA frames follow.
class StreamWriter final : public ResponseWriter {
 public:
  StreamWriter(Session& s, Stream& st) : s_(s), st_(st), isHead_(st.method == "HEAD") {}

  Headers& header() override { return header_; }

  void writeHeader(int status) override {
    if (status_ != 0) return;
    if (status < 200 || status > 999) {
      // No interim answers, no upgrades: HTTP/2 has neither for a handler to send this way.
      if (status >= 100 && status < 200) return;
      KLOG("[http] invalid WriteHeader code {}", status);
      status = 500;
    }
    status_ = status;
    bodyAllowed_ = bodyAllowedForStatus(status);
    for (const auto& [name, value] : header_.fields()) {
      if (name.empty() || !std::all_of(name.begin(), name.end(),
                                       [](char c) { return isTokenChar(static_cast<unsigned char>(c)); })) {
        continue;
      }
      if (connectionSpecific(name)) continue;
      std::string lower = toLowerASCII(name);
      if (lower == "content-length") {
        if (auto v = lengthValue(value); v && status != 204) declared_ = *v;
        continue;  // written with the framing decision
      }
      if (lower == "content-type") hasType_ = true;
      if (lower == "date") hasDate_ = true;
      std::string clean = value;
      std::replace_if(
          clean.begin(), clean.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; }, ' ');
      fields_.emplace_back(std::move(lower), std::move(clean));
    }
  }

  Status write(std::string_view data) override {
    if (status_ == 0) writeHeader(200);
    if (broken_) return fail(*broken_);
    TRY(countBodyWrite(bodyAllowed_, declared_, written_, data.size()));
    if (data.empty()) return {};
    if (isHead_) {
      keepForSniff(body_, sent_, data);
      return {};
    }
    if (!sent_) {
      if (body_.size() + data.size() <= kBufferBeforeData) {
        body_.append(data);
        return {};
      }
      body_.append(data);
      return commit(false);
    }
    return keep(s_.queue(st_, data));
  }

  Status flush() override {
    if (status_ == 0) writeHeader(200);
    if (broken_) return fail(*broken_);
    if (!sent_) return commit(false);
    return {};
  }

  bool headerWritten() const override { return status_ != 0; }
  int status() const override { return status_; }

  Result<Hijacked> hijack() override { return fail("http: hijack is not supported over HTTP/2"); }

  void finish() {
    if (status_ == 0) writeHeader(200);
    if (broken_) return s_.reset(st_, NGHTTP2_INTERNAL_ERROR);
    if (!sent_) {
      (void)commit(true);
    } else {
      s_.endOutput(st_);
    }
    // The client was promised more bytes than came: it must not take the answer as whole.
    if (declared_ && written_ < *declared_ && !isHead_ && bodyAllowed_) s_.reset(st_, NGHTTP2_INTERNAL_ERROR);
  }

 private:
  Status keep(Status st) {
    if (!st) broken_ = st.error();
    return st;
  }

  Status commit(bool final) {
    sent_ = true;
    std::optional<uint64_t> length;
    bool withBody = bodyAllowed_ && !isHead_;
    if (!bodyAllowed_) {
      if (status_ == 304) length = declared_;
    } else if (isHead_) {
      length =
          declared_ ? declared_ : (final && written_ > 0 ? std::optional<uint64_t>(written_) : std::nullopt);
    } else if (declared_) {
      length = declared_;
    } else if (final) {
      length = written_;
    }
    if (final && body_.empty() && withBody && (!declared_ || *declared_ == 0)) withBody = false;
    if (!hasDate_) fields_.emplace_back("date", std::string(httpDate()));
    if (!hasType_ && bodyAllowed_ && !body_.empty()) {
      fields_.emplace_back("content-type", std::string(sniffContentType(body_)));
    }
    if (length) fields_.emplace_back("content-length", std::to_string(*length));
    std::string first = withBody ? std::move(body_) : std::string();
    body_.clear();
    return keep(s_.submit(st_, status_, fields_, std::move(first), withBody, final));
  }

  Session& s_;
  Stream& st_;
  Headers header_;
  std::vector<std::pair<std::string, std::string>> fields_;
  int status_ = 0;
  std::string body_;
  uint64_t written_ = 0;
  std::optional<uint64_t> declared_;
  std::optional<Error> broken_;
  bool bodyAllowed_ = true;
  bool hasType_ = false;
  bool hasDate_ = false;
  bool sent_ = false;
  const bool isHead_;
};

void Session::serveStream(const std::shared_ptr<Stream>& st) {
  StreamWriter w(*this, *st);
  bool threw = false;
  try {
    handler_(w, st->req);
  } catch (const std::exception& e) {
    KLOG("[http] panic serving {}: {}", st->req.remoteAddr, e.what());
    threw = true;
  } catch (...) {
    KLOG("[http] panic serving {}: unknown exception", st->req.remoteAddr);
    threw = true;
  }
  if (threw) {
    reset(*st, NGHTTP2_INTERNAL_ERROR);
  } else {
    w.finish();
  }
  st->ctx.cancel();
  handlerFinished(st);
}

}  // namespace

void serveHTTP2(Conn& conn, std::string received, const Handler& handler, const ServerOptions& options,
                const Context& serverCtx) {
  auto session = std::make_shared<Session>(conn, handler, options, serverCtx);
  if (Status started = session->start(); !started) {
    KLOG("[http2] {}: {}", conn.remoteAddr(), started.error().text());
    return;
  }
  session->run(std::move(received));
}

}  // namespace kelto::http
