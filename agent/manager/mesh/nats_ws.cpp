// The NATS protocol over base's WebSocket client: the stream parser, the handshake under one
// budget, and the handling of what arrives, on the socket's I/O thread: the server's pings
// answered, messages handed to their subscriptions, and the flushes and requests waiting for a
// PONG or a reply woken.
#include "manager/mesh/nats_ws.hpp"

#include <pthread.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "base/ws_client.hpp"

namespace kelto::mesh {
namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

std::vector<std::string_view> protocolArgs(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && blank(s[i])) ++i;
    const std::size_t start = i;
    while (i < s.size() && !blank(s[i])) ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::optional<std::size_t> protocolSize(std::string_view s) {
  if (s.empty() || s.size() > 12 || s.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  const auto n = parseInt(s);
  if (!n || *n < 0) return std::nullopt;
  return static_cast<std::size_t>(*n);
}

kelto::Status protocolError(std::string_view what) { return failf("nats: protocol error: {}", what); }

}  // namespace

kelto::Status NatsParser::feed(std::string_view bytes, std::vector<NatsOp>& out) {
  buf_.append(bytes);
  std::size_t at = 0;
  kelto::Status st;
  while (st) {
    if (inPayload_) {
      const std::size_t whole = headerBytes_ + payloadBytes_;
      if (buf_.size() - at < whole + 2) break;
      if (buf_.compare(at + whole, 2, "\r\n") != 0) {
        st = protocolError("message not followed by CRLF");
        break;
      }
      pending_.headers = buf_.substr(at, headerBytes_);
      pending_.payload = buf_.substr(at + headerBytes_, payloadBytes_);
      at += whole + 2;
      inPayload_ = false;
      out.push_back(std::move(pending_));
      pending_ = {};
      continue;
    }
    const std::size_t nl = buf_.find('\n', at);
    if (nl == std::string::npos) {
      if (buf_.size() - at > maxLine_) st = protocolError("control line too long");
      break;
    }
    if (nl - at > maxLine_) {
      st = protocolError("control line too long");
      break;
    }
    std::string_view line(buf_.data() + at, nl - at);
    if (line.ends_with('\r')) line.remove_suffix(1);
    at = nl + 1;
    st = parseLine(line, out);
  }
  buf_.erase(0, at);
  return st;
}

kelto::Status NatsParser::parseLine(std::string_view line, std::vector<NatsOp>& out) {
  const std::vector<std::string_view> args = protocolArgs(line);
  if (args.empty()) return protocolError("empty line");
  const std::string op = toUpperASCII(args[0]);
  auto rest = [&] {
    std::string_view r = line.substr(line.find(args[0]) + args[0].size());
    return trimSpace(r);
  };
  if (op == "PING" || op == "PONG" || op == "+OK") {
    if (args.size() != 1) return protocolError(op);
    out.push_back({.kind = op == "PING" ? NatsOp::Kind::kPing : op == "PONG" ? NatsOp::Kind::kPong : NatsOp::Kind::kOK});
    return {};
  }
  if (op == "INFO") {
    out.push_back({.kind = NatsOp::Kind::kInfo, .text = std::string(rest())});
    return {};
  }
  if (op == "-ERR") {
    std::string_view text = rest();
    if (text.size() >= 2 && text.front() == '\'' && text.back() == '\'') text = text.substr(1, text.size() - 2);
    out.push_back({.kind = NatsOp::Kind::kErr, .text = std::string(text)});
    return {};
  }
  const bool headers = op == "HMSG";
  if (!headers && op != "MSG") return protocolError("unknown operation");
  // MSG <subject> <sid> [reply] <size>; HMSG <subject> <sid> [reply] <header size> <total size>
  const std::size_t sizes = headers ? 2 : 1;
  if (args.size() != 3 + sizes && args.size() != 4 + sizes) return protocolError(op);
  const bool withReply = args.size() == 4 + sizes;
  NatsOp m{.kind = NatsOp::Kind::kMsg, .subject = std::string(args[1]), .sid = std::string(args[2])};
  if (withReply) m.reply = std::string(args[3]);
  const auto total = protocolSize(args.back());
  const auto head = headers ? protocolSize(args[args.size() - 2]) : std::optional<std::size_t>(0);
  if (!total || !head || *head > *total) return protocolError("bad message size");
  if (*total > maxPayload_) return protocolError("message too large");
  pending_ = std::move(m);
  headerBytes_ = *head;
  payloadBytes_ = *total - *head;
  inPayload_ = true;
  return {};
}

int natsHeaderStatus(std::string_view headers) {
  const std::string_view first = headers.substr(0, headers.find('\r'));
  if (!first.starts_with("NATS/1.0")) return 0;
  const std::vector<std::string_view> args = protocolArgs(first.substr(8));
  if (args.empty()) return 0;
  const auto code = parseInt(args[0]);
  return code ? static_cast<int>(*code) : 0;
}

std::string natsHPub(std::string_view subject, std::string_view reply, std::string_view headerLines,
                     std::string_view payload) {
  constexpr std::string_view kStart = "NATS/1.0\r\n";
  const std::size_t head = kStart.size() + headerLines.size() + 2;
  std::string out;
  out.reserve(subject.size() + reply.size() + head + payload.size() + 48);
  out += "HPUB ";
  out += subject;
  out += ' ';
  out += reply;
  out += ' ';
  out += std::to_string(head);
  out += ' ';
  out += std::to_string(head + payload.size());
  out += "\r\n";
  out += kStart;
  out += headerLines;
  out += "\r\n";
  out += payload;
  out += "\r\n";
  return out;
}

// What a flush or a request waits for.
struct NatsWait {
  bool done = false;
  NatsMsg reply{};
};

// The connection's state. Replies and messages are parsed and handed out on the WebSocket's own
// I/O thread as they arrive, and writes are queued there without waiting: a publication then
// costs one hand-off to that thread and one back to its caller.
struct NatsConn::State {
  NatsOptions opts;
  std::unique_ptr<ws::Conn> ws;
  std::string inboxBase;  // "<prefix>.<nonce>": request tokens follow it
  std::size_t maxPayload = 1u << 20;
  std::atomic<bool> closed{false};
  NatsParser parser;  // the I/O thread only

  std::mutex mu;
  std::condition_variable_any cv;
  bool gotInfo = false;
  std::optional<Error> dead;
  std::deque<std::shared_ptr<NatsWait>> pongs;
  std::map<std::string, std::shared_ptr<NatsWait>, std::less<>> replies;
  std::uint64_t nextToken = 0;

  // The I/O thread runs the handlers below, which touch every member: it ends first.
  ~State() {
    std::unique_ptr<ws::Conn> socket;
    {
      std::lock_guard lk(mu);
      socket = std::move(ws);
    }
  }

  // Queues the bytes; a write that fails ends the connection, which wakes every waiter.
  kelto::Status write(std::string bytes) {
    ws::Conn* socket = nullptr;
    {
      std::lock_guard lk(mu);
      if (dead) return fail(*dead);
      socket = ws.get();  // the I/O thread may read before the dial has stored it
    }
    if (socket == nullptr) return fail("nats: not connected");
    socket->writeBinaryAsync(std::move(bytes), opts.writeLimit, [this](kelto::Status st) {
      if (!st) die(Error::wrap("nats: write", st.error()));
    });
    return {};
  }

  // Apart from received: g++ 12 inlining the copy of the error into the socket's callback sees
  // the result's other member as maybe uninitialized.
  [[gnu::noinline]] void readFailed(const Error& why) { die(Error::wrap("nats: read", why)); }

  void die(Error why) {
    {
      std::lock_guard lk(mu);
      if (dead) return;
      dead = std::move(why);
    }
    cv.notify_all();
  }

  // Waits until pred holds, the connection dies or the context ends.
  template <class Pred>
  kelto::Status waitFor(const Context& ctx, Pred pred) {
    std::unique_lock lk(mu);
    const bool ok = waitUntil(cv, lk, ctx, [&] { return pred() || dead.has_value(); });
    if (ok && pred()) return {};
    if (dead) return fail(*dead);
    return fail(ctx.err().value_or(errCanceled()));
  }

  void handle(NatsOp& op) {
    switch (op.kind) {
      case NatsOp::Kind::kInfo: {
        auto info = parseJSON(op.text);
        if (info && info->is_object()) {
          std::lock_guard lk(mu);
          if (auto it = info->find("max_payload"); it != info->end() && it->is_number_unsigned() && !gotInfo)
            maxPayload = it->get<std::size_t>();
          gotInfo = true;
        }
        cv.notify_all();
        return;
      }
      case NatsOp::Kind::kPing:
        (void)write("PONG\r\n");  // a failed write ends the connection by itself
        return;
      case NatsOp::Kind::kPong: {
        {
          std::lock_guard lk(mu);
          if (pongs.empty()) return;
          pongs.front()->done = true;
          pongs.pop_front();
        }
        cv.notify_all();
        return;
      }
      case NatsOp::Kind::kOK:
        return;
      case NatsOp::Kind::kErr:
        if (op.text.starts_with("Permissions Violation")) {
          if (opts.onPermissionError) opts.onPermissionError(op.text);
          return;
        }
        return die(Error("nats: server error: " + op.text));
      case NatsOp::Kind::kMsg:
        return deliver(op);
    }
  }

  void deliver(NatsOp& op) {
    NatsMsg m{std::move(op.subject), std::move(op.reply), std::move(op.headers), std::move(op.payload)};
    if (op.sid == "1") {
      const std::string_view token = std::string_view(m.subject).substr(std::min(m.subject.size(), inboxBase.size()));
      {
        std::lock_guard lk(mu);
        auto it = replies.find(token);
        if (it == replies.end() || !m.subject.starts_with(inboxBase)) return;  // a late reply
        it->second->done = true;
        it->second->reply = std::move(m);
        replies.erase(it);
      }
      cv.notify_all();
      return;
    }
    const auto index = parseInt(op.sid);
    if (!index || *index < 2 || static_cast<std::size_t>(*index - 2) >= opts.subscriptions.size()) return;
    const auto& onMessage = opts.subscriptions[static_cast<std::size_t>(*index - 2)].onMessage;
    if (onMessage) onMessage(std::move(m));
  }

  // One WebSocket message, or the failure that ended reading (on the I/O thread).
  void received(const kelto::Result<std::string>& message) {
    if (!message) return readFailed(message.error());
    {
      std::lock_guard lk(mu);
      if (dead) return;
    }
    std::vector<NatsOp> ops;
    kelto::Status st = parser.feed(*message, ops);
    for (NatsOp& op : ops) handle(op);
    if (!st) die(st.error());
  }
};

NatsConn::~NatsConn() { close(); }

kelto::Result<std::unique_ptr<NatsConn>> NatsConn::dial(const Context& ctx, NatsOptions options) {
  const auto deadline = std::chrono::steady_clock::now() + options.dialBudget;
  CancelableContext budget = withDeadline(ctx, deadline);
  auto state = std::make_shared<State>();
  state->opts = std::move(options);
  ws::DialOptions wo;
  wo.handshakeTimeout = state->opts.dialBudget;
  wo.connectAddress = state->opts.connectAddress;
  wo.readMessageMax = 16u << 20;
  wo.onMessage = [s = state.get()](kelto::Result<std::string> message) { s->received(message); };
  auto socket = ws::Conn::dial(budget.ctx, state->opts.url, std::move(wo));
  if (!socket) return failWrap("nats: dial", socket.error());
  {
    std::lock_guard lk(state->mu);
    state->ws = std::move(*socket);
  }
  state->inboxBase = state->opts.inboxPrefix + "." + randomHex(6);
  std::unique_ptr<NatsConn> conn(new NatsConn(state));

  TRY_CTX(state->waitFor(budget.ctx, [&] { return state->gotInfo; }), "nats: waiting for INFO");
  nlohmann::ordered_json connect{{"verbose", false},   {"pedantic", false},
                                 {"user", state->opts.user},
                                 {"pass", state->opts.pass},
                                 {"name", state->opts.name},
                                 {"protocol", 1},       {"headers", true},
                                 {"no_responders", true}};
  std::string hello = "CONNECT " + dumpJSON(connect) + "\r\n";
  hello += fmt::format("SUB {}.* 1\r\n", state->opts.inboxPrefix);
  for (std::size_t i = 0; i < state->opts.subscriptions.size(); ++i)
    hello += fmt::format("SUB {} {}\r\n", state->opts.subscriptions[i].subject, i + 2);
  auto pong = std::make_shared<NatsWait>();
  {
    std::lock_guard lk(state->mu);
    state->pongs.push_back(pong);
  }
  hello += "PING\r\n";
  TRY_CTX(state->write(std::move(hello)), "nats: connect");
  TRY_CTX(state->waitFor(budget.ctx, [&] { return pong->done; }), "nats: waiting for PONG");
  return conn;
}

kelto::Status NatsConn::publish(std::string_view subject, std::string_view payload) {
  {
    std::lock_guard lk(state_->mu);
    if (payload.size() > state_->maxPayload) return fail("nats: maximum payload exceeded");
  }
  return state_->write(fmt::format("PUB {} {}\r\n{}\r\n", subject, payload.size(), payload));
}

kelto::Status NatsConn::flush(const Context& ctx) {
  auto pong = std::make_shared<NatsWait>();
  {
    std::lock_guard lk(state_->mu);
    if (state_->dead) return fail(*state_->dead);
    state_->pongs.push_back(pong);
  }
  TRY(state_->write("PING\r\n"));
  return state_->waitFor(ctx, [&] { return pong->done; });
}

kelto::Result<NatsMsg> NatsConn::request(const Context& ctx, std::string_view subject, std::string_view headers,
                                         std::string_view payload) {
  auto slot = std::make_shared<NatsWait>();
  std::string token;
  {
    std::lock_guard lk(state_->mu);
    if (state_->dead) return fail(*state_->dead);
    if (payload.size() > state_->maxPayload) return fail("nats: maximum payload exceeded");
    token = std::to_string(++state_->nextToken);
    state_->replies.emplace(token, slot);
  }
  const std::string reply = state_->inboxBase + token;
  kelto::Status st = state_->write(natsHPub(subject, reply, headers, payload));
  if (st) st = state_->waitFor(ctx, [&] { return slot->done; });
  if (!st) {
    std::lock_guard lk(state_->mu);
    state_->replies.erase(token);
    return fail(st.error());
  }
  return std::move(slot->reply);
}

bool NatsConn::alive() const {
  std::lock_guard lk(state_->mu);
  return !state_->dead;
}

void NatsConn::close() {
  // The state stays: other threads may still publish, and then fail on the dead connection.
  if (state_->closed.exchange(true)) return;
  state_->die(Error("nats: connection closed"));
  // Its end runs on the I/O thread after any message being handled, and later ones find the
  // connection dead.
  state_->ws->close(std::chrono::milliseconds(200));
}

}  // namespace kelto::mesh
