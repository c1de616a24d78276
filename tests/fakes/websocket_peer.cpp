// The WebSocket server end for fakes: the upgrade, the frame codec and the session loop.
#include "fakes/websocket_peer.hpp"

#include <condition_variable>
#include <map>
#include <mutex>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"

namespace kelto::testing::websocket {

using namespace std::chrono_literals;

namespace {

// Turns an HTTP request into a WebSocket session and lets a test drive and observe it from
// outside. The responder from upgrade() checks the handshake and hands the connection to
// serveSession, which reads frames until the connection ends, records them and calls the message
// handler. Sessions, responders and the Peer share one State through a shared_ptr, so it outlives
// the Peer while any of them still runs. State::mu guards the shared fields, its condition
// variable wakes the wait methods after a change, and each session's writeMu keeps its writes
// whole.
constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// A client frame longer than this ends the session: no test sends one.
constexpr std::uint64_t kMaxClientFrame = 256u << 20;

// Uses the shortest of the three length forms, big-endian: 125 fits the first byte, 200 becomes
// 126 then 00 C8, and 65536 becomes 127 then eight bytes. The mask bit shares the first byte.
std::string lengthBytes(std::uint64_t n, bool mask) {
  std::string out;
  const char maskBit = mask ? static_cast<char>(0x80) : 0;
  if (n < 126) {
    out += static_cast<char>(maskBit | static_cast<char>(n));
  } else if (n <= 0xffff) {
    out += static_cast<char>(maskBit | 126);
    out += static_cast<char>(n >> 8);
    out += static_cast<char>(n & 0xff);
  } else {
    out += static_cast<char>(maskBit | 127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((n >> shift) & 0xff);
  }
  return out;
}

}  // namespace

std::string frame(int opcode, std::string_view payload, FrameOptions options) {
  std::string out;
  // FIN is the top bit, then the three reserved bits, then the opcode: a final text frame starts
  // with 0x81, and with rsv 4 it starts with 0xC1.
  out += static_cast<char>((options.fin ? 0x80 : 0) | ((options.rsv & 7) << 4) | (opcode & 0x0f));
  out += lengthBytes(payload.size(), options.mask);
  if (!options.mask) return out + std::string(payload);
  const unsigned char key[4] = {0x12, 0x34, 0x56, 0x78};
  out.append(reinterpret_cast<const char*>(key), 4);
  for (size_t i = 0; i < payload.size(); ++i) out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

std::string frameHeader(int opcode, std::uint64_t length) {
  return std::string(1, static_cast<char>(0x80 | (opcode & 0x0f))) + lengthBytes(length, false);
}

std::string closePayload(int code, std::string_view reason) {
  std::string out;
  // Network byte order: 1000 goes out as 03 E8.
  out += static_cast<char>((code >> 8) & 0xff);
  out += static_cast<char>(code & 0xff);
  return out + std::string(reason);
}

nlohmann::json Frame::json() const {
  auto parsed = parseJSON(payload);
  return parsed ? std::move(*parsed) : nlohmann::json(nlohmann::json::value_t::discarded);
}

int Frame::closeCode() const {
  if (opcode != kClose || payload.size() < 2) return 0;
  // The casts keep a byte such as E8 from being sign-extended where char is signed: 03 E8 must
  // give 1000.
  return (static_cast<unsigned char>(payload[0]) << 8) | static_cast<unsigned char>(payload[1]);
}

struct Session {
  std::unique_ptr<http::Conn> conn;
  std::mutex writeMu;
  bool closed = false;  // under State::mu
  std::optional<std::chrono::steady_clock::time_point> closedAt;

  // Pongs and close echoes come from the session's thread while tests send from theirs; the lock
  // keeps their frames from interleaving.
  Status send(std::string_view bytes) {
    std::lock_guard lk(writeMu);
    return conn->writeAll(bytes);
  }
};

struct Peer::State {
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  Mode mode = Mode::kAccept;
  int refusalStatus = 401;
  std::string refusalBody;
  bool echoClose = true;
  bool stallReads = false;
  bool stopped = false;
  std::function<void(Peer&, const Frame&)> onMessage;
  // Ended sessions stay in the map, so closed() and closedAt() can still answer for them.
  std::map<size_t, std::shared_ptr<Session>> sessions;
  size_t count = 0;
  // Sessions now inside serveSession; the Peer's destructor waits for this to reach 0.
  size_t running = 0;
  std::vector<Frame> frames;
  Peer* owner = nullptr;  // under mu; null once the peer is gone

  std::shared_ptr<Session> session(size_t n) const {
    std::lock_guard lk(mu);
    // Numbers start at 1, so 0 is free to mean the newest; before the first upgrade it finds
    // nothing and gives null.
    if (n == 0) n = count;
    auto it = sessions.find(n);
    return it == sessions.end() ? nullptr : it->second;
  }
};

namespace {

using State = Peer::State;

// Buffered reads from the connection.
class Reader {
 public:
  Reader(State& st, http::Conn& conn, std::string buffered) : st_(st), conn_(conn), buf_(std::move(buffered)) {}
  bool take(size_t n, std::string& out) {
    while (buf_.size() - pos_ < n) {
      {
        std::unique_lock lk(st_.mu);
        // The stall is checked only before a socket read: frames already buffered are still
        // delivered, and a read already under way finishes. Testing stopped as well lets a stalled
        // session end with its Peer.
        st_.cv.wait(lk, [&] { return !st_.stallReads || st_.stopped; });
      }
      // Dropping the consumed bytes first keeps the buffer from growing over a long session.
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      char chunk[65536];
      auto got = conn_.read(chunk);
      if (!got || *got == 0) return false;
      buf_.append(chunk, *got);
    }
    out.assign(buf_, pos_, n);
    pos_ += n;
    return true;
  }

 private:
  State& st_;
  http::Conn& conn_;
  std::string buf_;
  size_t pos_ = 0;
};

struct RawFrame {
  bool fin = false;
  int opcode = 0;
  bool masked = false;
  std::string payload;
};

// Reads one frame and unmasks it; false means that the connection ended or the length was over the
// limit, and the session stops either way. Reserved bits are ignored.
bool readFrame(Reader& in, RawFrame& f) {
  std::string head;
  if (!in.take(2, head)) return false;
  const auto b0 = static_cast<unsigned char>(head[0]);
  const auto b1 = static_cast<unsigned char>(head[1]);
  f.fin = (b0 & 0x80) != 0;
  f.opcode = b0 & 0x0f;
  f.masked = (b1 & 0x80) != 0;
  std::uint64_t len = b1 & 0x7f;
  std::string ext;
  if (len == 126 || len == 127) {
    // 126 and 127 announce a big-endian length in the next 2 or 8 bytes: 126 then 01 00 means 256.
    const size_t bytes = len == 126 ? 2 : 8;
    if (!in.take(bytes, ext)) return false;
    len = 0;
    for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
  }
  // Checked before the payload is read, so a huge announced length is never buffered.
  if (len > kMaxClientFrame) return false;
  std::string key;
  if (f.masked && !in.take(4, key)) return false;
  if (!in.take(static_cast<size_t>(len), f.payload)) return false;
  if (f.masked) {
    for (size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ key[i % 4]);
  }
  return true;
}

void record(State& st, Frame f) {
  {
    std::lock_guard lk(st.mu);
    st.frames.push_back(std::move(f));
  }
  st.cv.notify_all();
}

void serveSession(const std::shared_ptr<State>& st, http::Hijacked hijacked, const std::string& accept) {
  auto s = std::make_shared<Session>();
  s->conn = std::move(hijacked.conn);
  size_t id = 0;
  // A test may send as soon as it sees the connection: its frames wait until the 101 is out.
  std::unique_lock sending(s->writeMu);
  {
    std::lock_guard lk(st->mu);
    // Checking stopped and registering the session under one lock leaves no gap: either the
    // destructor finds the session and closes it, or the session sees stopped here.
    if (st->stopped) {
      s->conn->close();
      return;
    }
    id = ++st->count;
    st->sessions[id] = s;
    ++st->running;
  }
  st->cv.notify_all();
  // Written straight to the connection, because send() would lock writeMu, which this thread
  // already holds.
  Status ok = s->conn->writeAll(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      accept + "\r\n\r\n");
  sending.unlock();
  // Bytes the server read beyond the request head may already hold the first frames, so they are
  // parsed first.
  Reader in(*st, *s->conn, std::move(hijacked.buffered));
  Frame message;  // a fragmented message being joined
  bool joining = false;
  RawFrame f;
  while (ok && readFrame(in, f)) {
    const auto now = std::chrono::steady_clock::now();
    if (f.opcode == kPing) {
      ok = s->send(frame(kPong, f.payload));
      record(*st, Frame{id, f.opcode, f.masked, std::move(f.payload), now});
    } else if (f.opcode == kPong) {
      record(*st, Frame{id, f.opcode, f.masked, std::move(f.payload), now});
    } else if (f.opcode == kClose) {
      bool echo = false;
      {
        std::lock_guard lk(st->mu);
        echo = st->echoClose;
      }
      // Only the two code bytes are echoed, without the reason; an empty payload gives an empty
      // echo.
      if (echo) (void)s->send(frame(kClose, f.payload.substr(0, 2)));  // the client may be gone
      record(*st, Frame{id, f.opcode, f.masked, std::move(f.payload), now});
      break;
    } else {
      // The opcode comes from the first fragment, as continuations carry 0: text "He" without FIN,
      // then a continuation "llo" with FIN, is recorded as one text message "Hello". Control
      // frames in between take the branches above and leave the joining alone.
      if (!joining) message = Frame{id, f.opcode, f.masked, {}, now};
      message.masked = message.masked && f.masked;
      message.payload += f.payload;
      joining = !f.fin;
      if (joining) continue;
      message.at = now;
      std::function<void(Peer&, const Frame&)> handler;
      Peer* owner = nullptr;
      {
        std::lock_guard lk(st->mu);
        // Copied under the lock but called outside it, because a handler that sends takes the same
        // mutex.
        handler = st->onMessage;
        owner = st->owner;
      }
      record(*st, message);
      if (handler && owner != nullptr) handler(*owner, message);
    }
  }
  // The socket is closed before closed is set, so a test woken by waitClosed() finds the close
  // already done.
  s->conn->close();
  {
    std::lock_guard lk(st->mu);
    s->closed = true;
    s->closedAt = std::chrono::steady_clock::now();
    --st->running;
  }
  st->cv.notify_all();
}

}  // namespace

Peer::Peer() : state_(std::make_shared<State>()) { state_->owner = this; }

Peer::~Peer() {
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lk(state_->mu);
    state_->stopped = true;
    // From here on, no session picks up this object for a further handler call.
    state_->owner = nullptr;
    for (auto& [id, s] : state_->sessions) open.push_back(s);
  }
  state_->cv.notify_all();
  // Closed outside the lock, since each ending session needs mu to count itself out.
  for (auto& s : open) s->conn->close();
  // A handler still running would call into this object.
  std::unique_lock lk(state_->mu);
  state_->cv.wait_for(lk, 10s, [&] { return state_->running == 0; });
}

Responder Peer::upgrade() {
  // Captures the state and not this, so a route that outlives the Peer can still answer, with 503.
  return [st = state_](const RecordedRequest& req) {
    Mode mode;
    int status;
    std::string body;
    {
      std::lock_guard lk(st->mu);
      mode = st->stopped ? Mode::kRefuse : st->mode;
      status = st->stopped ? 503 : st->refusalStatus;
      body = st->refusalBody;
    }
    if (mode == Mode::kRefuse) return ScriptedResponse{.status = status, .body = body};
    if (mode == Mode::kStall) return ScriptedResponse{.holdHead = true};
    const std::string key = req.header("Sec-WebSocket-Key");
    if (key.empty() || !equalFoldASCII(req.header("Upgrade"), "websocket")) {
      return jsonAnswer(400, {{"error", "not a websocket upgrade"}});
    }
    // The proof of handshake from RFC 6455: the SHA-1 of the client's key joined with the fixed
    // GUID, in base64.
    const auto digest = sha1(key + std::string(kAcceptGUID));
    std::string accept = base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    ScriptedResponse r;
    r.takeOver = [st, accept](http::Hijacked h) { serveSession(st, std::move(h), accept); };
    return r;
  };
}

void Peer::setMode(Mode mode, int refusalStatus, std::string refusalBody) {
  std::lock_guard lk(state_->mu);
  // Read at each upgrade request, so sessions already open are not affected.
  state_->mode = mode;
  state_->refusalStatus = refusalStatus;
  state_->refusalBody = std::move(refusalBody);
}

void Peer::onMessage(std::function<void(Peer&, const Frame&)> handler) {
  std::lock_guard lk(state_->mu);
  state_->onMessage = std::move(handler);
}

void Peer::setEchoClose(bool on) {
  std::lock_guard lk(state_->mu);
  state_->echoClose = on;
}

void Peer::setStallReads(bool on) {
  {
    std::lock_guard lk(state_->mu);
    state_->stallReads = on;
  }
  // Sessions held in Reader::take recheck the flag only when woken.
  state_->cv.notify_all();
}

size_t Peer::connections() const {
  std::lock_guard lk(state_->mu);
  return state_->count;
}

bool Peer::waitConnections(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  // The count rises before the 101 is written; a send made right after this returns waits on
  // writeMu until the 101 is out.
  return state_->cv.wait_for(lk, timeout, [&] { return state_->count >= n; });
}

bool Peer::closed(size_t n) const {
  std::lock_guard lk(state_->mu);
  // Here 0 does not mean the newest connection: no session has that number, so the answer is
  // false.
  auto it = state_->sessions.find(n);
  return it != state_->sessions.end() && it->second->closed;
}

bool Peer::waitClosed(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, timeout, [&] {
    auto it = state_->sessions.find(n);
    return it != state_->sessions.end() && it->second->closed;
  });
}

std::optional<std::chrono::steady_clock::time_point> Peer::closedAt(size_t n) const {
  std::lock_guard lk(state_->mu);
  auto it = state_->sessions.find(n);
  if (it == state_->sessions.end()) return std::nullopt;
  return it->second->closedAt;
}

Status Peer::sendRaw(std::string_view bytes, size_t connection) {
  // The lookup releases mu before the write, so a slow client does not block the other methods.
  auto s = state_->session(connection);
  if (!s) return fail("no such connection");
  return s->send(bytes);
}

Status Peer::sendText(std::string_view text, size_t connection) {
  return sendRaw(frame(kText, text), connection);
}

Status Peer::sendClose(int code, size_t connection) {
  // Sends the frame only; the session reads on until the client's close frame or the end of the
  // connection.
  return sendRaw(frame(kClose, closePayload(code)), connection);
}

void Peer::drop(size_t connection) {
  if (auto s = state_->session(connection)) s->conn->close();
}

std::vector<Frame> Peer::frames() const {
  std::lock_guard lk(state_->mu);
  return state_->frames;
}

std::optional<Frame> Peer::waitFrame(const std::function<bool(const Frame&)>& match,
                                     std::chrono::milliseconds timeout) const {
  std::unique_lock lk(state_->mu);
  std::optional<Frame> found;
  // Each wake scans from the first frame, so one recorded before the call matches too. The
  // predicate runs with mu held and must not call back into the Peer.
  state_->cv.wait_for(lk, timeout, [&] {
    for (const Frame& f : state_->frames) {
      if (match(f)) {
        found = f;
        return true;
      }
    }
    return false;
  });
  return found;
}

}  // namespace kelto::testing::websocket
