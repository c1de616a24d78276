// The throwaway nats-server of a test and the plain TCP client of the test's side.
#include "support/nats_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

constexpr const char* kNatsServer = "/usr/sbin/nats-server";

// JSON quoting keeps subjects with special characters intact in the server's configuration: a.>
// and b become ["a.>", "b"], and no items become [].
std::string quotedList(const std::vector<std::string>& items) {
  std::vector<std::string> q;
  for (const auto& i : items) q.push_back(dumpJSON(nlohmann::json(i)));
  return "[" + join(q, ", ") + "]";
}

// The port after "<marker>" in a log line such as "... on ws://127.0.0.1:33475".
int portAfter(const std::string& log, const std::string& marker) {
  const auto at = log.find(marker);
  if (at == std::string::npos) return 0;
  const auto end = log.find('\n', at);
  const std::string line = log.substr(at, end - at);
  const auto colon = line.rfind(':');
  return static_cast<int>(parseInt(trimSpace(line.substr(colon + 1))).value_or(0));
}

}  // namespace

bool NatsServer::installed() { return ::access(kNatsServer, X_OK) == 0; }

// The agent's user may publish and subscribe only within agentAllow. The second user has no
// permissions entry and so may use every subject of the same account, which lets a test watch and
// answer the agent.
std::string NatsServer::configText(const NatsServerOptions& o) const {
  std::string publish = "publish: {allow: " + quotedList(o.agentAllow);
  // In NATS a deny entry wins over an allow entry that matches the same subject, so this carves
  // exceptions out of agentAllow.
  if (!o.agentDenyPublish.empty()) publish += ", deny: " + quotedList(o.agentDenyPublish);
  publish += "}";
  // Random ports ("-1") stay written as such: a reload refuses a changed port, even one that
  // names the port already taken.
  return fmt::format(R"(listen: 127.0.0.1:-1
http: 127.0.0.1:-1
jetstream {{ store_dir: {} }}
websocket {{ host: "127.0.0.1", port: -1, no_tls: true }}
accounts {{
  A {{
    jetstream: enabled
    users: [
      {{user: {}, password: {}, permissions: {{{}, subscribe: {}}}}}
      {{user: "t", password: "tp"}}
    ]
  }}
}}
)",
                     dumpJSON(nlohmann::json(dir_.file("js"))),
                     dumpJSON(nlohmann::json(o.agentUser)), dumpJSON(nlohmann::json(o.agentPassword)), publish,
                     quotedList(o.agentAllow));
}

// The server picks its own ports, so they can be learned only from its log, and only after the
// ready line has been seen. If a later step fails, dropping s stops a server that was already
// spawned.
Result<std::unique_ptr<NatsServer>> NatsServer::start(NatsServerOptions options) {
  std::unique_ptr<NatsServer> s(new NatsServer());
  writeTestFile(s->dir_.file("nats.conf"), s->configText(options));
  const int logFd = ::open(s->dir_.file("nats.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (logFd < 0) return fail("open nats.log");
  ProcessOptions po;
  po.argv = {kNatsServer, "-c", s->dir_.file("nats.conf")};
  po.dir = s->dir_.path();
  po.stdoutMode = StdioMode::kFd;
  po.stderrMode = StdioMode::kFd;
  po.stdoutFd = logFd;
  po.stderrFd = logFd;
  // The child gets its own copy of the log descriptor, so the parent's is closed whether or not
  // the spawn worked.
  auto proc = Process::spawn(po);
  ::close(logFd);
  if (!proc) return fail(proc.error());
  s->proc_.emplace(std::move(*proc));
  if (!s->waitLog("Server is ready", 0, std::chrono::seconds(20)))
    return failf("nats-server did not start: {}", s->log());
  const std::string log = s->log();
  s->clientPort_ = portAfter(log, "Listening for client connections on ");
  s->wsPort_ = portAfter(log, "Listening for websocket clients on ");
  s->monitorPort_ = portAfter(log, "Starting http monitor on ");
  if (!s->clientPort_ || !s->wsPort_ || !s->monitorPort_) return failf("nats-server ports not found: {}", log);
  return s;
}

// Stops the server ahead of the destruction of dir_, which holds its store and log. There is no
// process when start failed before or at the spawn.
NatsServer::~NatsServer() {
  if (proc_) (void)proc_->stop(std::chrono::seconds(5));
}

std::string NatsServer::wsURL(const std::string& path) const {
  return fmt::format("ws://127.0.0.1:{}{}", wsPort_, path);
}

std::string NatsServer::log() const { return readFile(dir_.file("nats.log")).value_or(""); }

// Only text at or after offset from counts, which lets a caller ignore what was logged earlier.
bool NatsServer::waitLog(const std::string& text, std::size_t from, std::chrono::milliseconds limit) const {
  return eventually([&] { return log().find(text, from) != std::string::npos; }, limit, std::chrono::milliseconds(20));
}

Status NatsServer::reload(NatsServerOptions options) {
  writeTestFile(dir_.file("nats.conf"), configText(options));
  // Taken before the signal: an earlier reload left the same line in the log, and a size read
  // afterwards could already lie past the new one.
  const std::size_t from = log().size();
  ::kill(proc_->pid(), SIGHUP);
  if (!waitLog("Reloaded server configuration", from, std::chrono::seconds(10)))
    return failf("nats-server did not reload: {}", log().substr(from));
  return {};
}

// Asks the monitor for each connection with its user and subscriptions. The answer may be up to 1
// MiB; fetch and parse errors both come back in the Result.
Result<nlohmann::json> NatsServer::connz() const {
  http::ClientRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/connz?auth=true&subs=true", monitorPort_);
  req.options.noProxy = true;
  req.options.timeout = std::chrono::seconds(5);
  auto r = TRY(http::fetch(Context::background(), std::move(req), 1 << 20));
  return parseJSON(r.body);
}

Result<std::unique_ptr<NatsTestClient>> NatsTestClient::connect(int port, const std::string& user,
                                                                 const std::string& pass) {
  std::unique_ptr<NatsTestClient> c(new NatsTestClient());
  c->fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(c->fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail("connect nats-server");
  // Sends small commands at once instead of holding them for the acknowledgement of earlier ones.
  int one = 1;
  ::setsockopt(c->fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // The reader must run before the flush below, because only readLoop counts the PONG that flush
  // waits for.
  c->reader_ = std::thread([p = c.get()] { p->readLoop(); });
  const nlohmann::json hello{{"verbose", false}, {"pedantic", false}, {"user", user}, {"pass", pass},
                             {"headers", true},  {"no_responders", true}, {"protocol", 1}, {"name", "test"}};
  c->send("CONNECT " + dumpJSON(hello) + "\r\n");
  // With verbose off the server does not confirm CONNECT, so the PONG is the proof that it took
  // the login; a refused user shows up as a missing PONG.
  if (!c->flush()) return fail("nats-server did not answer the test client");
  return c;
}

// The shutdown wakes a reader blocked in recv. The descriptor is closed only after the join, so
// its number cannot be reused while the reader still holds it.
NatsTestClient::~NatsTestClient() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  ::shutdown(fd_, SHUT_RDWR);
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

// Holds the lock for the whole loop, so commands that two threads send through here do not mix
// when a write is partial. A write error is dropped; callers notice it by the answer that never
// comes.
void NatsTestClient::send(const std::string& bytes) {
  std::lock_guard lk(mu_);
  std::size_t at = 0;
  while (at < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
    if (n <= 0) return;
    at += static_cast<std::size_t>(n);
  }
}

// TCP delivers bytes in arbitrary pieces, so buf keeps the unread rest and always begins at the
// start of a protocol line. The inner loop takes each complete operation before the next recv; the
// thread ends when the connection closes or fails.
void NatsTestClient::readLoop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      const auto nl = buf.find("\r\n");
      if (nl == std::string::npos) break;
      const std::string line = buf.substr(0, nl);
      const std::vector<std::string> f = fields(line);
      if (f.empty()) {
        buf.erase(0, nl + 2);
        continue;
      }
      // The server drops a client that leaves its PINGs unanswered.
      if (f[0] == "PING") {
        buf.erase(0, nl + 2);
        const std::string pong = "PONG\r\n";
        (void)::send(fd_, pong.data(), pong.size(), MSG_NOSIGNAL);
        continue;
      }
      if (f[0] == "MSG" || f[0] == "HMSG") {
        const bool h = f[0] == "HMSG";
        // The last field is the size of headers and payload together, and HMSG has the header size
        // before it: "HMSG a 1 12 17" means 12 header bytes and 5 of payload.
        const std::size_t total = static_cast<std::size_t>(parseInt(f.back()).value_or(0));
        const std::size_t head = h ? static_cast<std::size_t>(parseInt(f[f.size() - 2]).value_or(0)) : 0;
        // Waits for the line, the body and both line ends: "MSG a 1 5" needs 9 + 2 + 5 + 2 = 18
        // bytes. Nothing is erased before the break, so the same line is parsed again once more
        // has arrived.
        if (buf.size() < nl + 2 + total + 2) break;
        NatsTestMsg m{.subject = f[1]};
        // The reply subject is optional and shows only in the field count: MSG has 4 fields
        // without it and 5 with it, HMSG 5 and 6.
        if (f.size() == (h ? 6u : 5u)) m.reply = f[3];
        m.headers = buf.substr(nl + 2, head);
        m.payload = buf.substr(nl + 2 + head, total - head);
        buf.erase(0, nl + 2 + total + 2);
        {
          std::lock_guard lk(mu_);
          inbox_[static_cast<int>(parseInt(f[2]).value_or(0))].push_back(std::move(m));
        }
        cv_.notify_all();
        continue;
      }
      // Other lines, such as INFO and errors, are dropped here; only a PONG has an effect,
      // releasing flush.
      buf.erase(0, nl + 2);
      if (f[0] == "PONG") {
        std::lock_guard lk(mu_);
        ++pongs_;
      }
      cv_.notify_all();
    }
  }
}

// Flushes so that the server knows the subscription on return. Otherwise a message published on
// another connection right afterwards could be missed.
int NatsTestClient::subscribe(const std::string& subject) {
  int sid = 0;
  {
    std::lock_guard lk(mu_);
    sid = ++nextSid_;
  }
  // The lock is released by now because send takes mu_ itself.
  send(fmt::format("SUB {} {}\r\n", subject, sid));
  (void)flush();
  return sid;
}

// The size counts bytes: "hello" to a goes out as "PUB a 5", then the payload. Returns without
// waiting for the server; call flush when the order against another connection matters.
void NatsTestClient::publish(const std::string& subject, const std::string& payload, const std::string& reply) {
  send(fmt::format("PUB {}{} {}\r\n{}\r\n", subject, reply.empty() ? "" : " " + reply, payload.size(), payload));
}

// Hands out each message once, in order of arrival, and at once if it came before the call. A sid
// not seen yet gets an empty queue and is waited on.
std::optional<NatsTestMsg> NatsTestClient::next(int sid, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return !inbox_[sid].empty(); })) return std::nullopt;
  NatsTestMsg m = std::move(inbox_[sid].front());
  inbox_[sid].pop_front();
  return m;
}

// Subscribes to a fresh inbox before publishing, so a quick answer cannot be lost. Since CONNECT
// asked for no_responders, a subject nobody listens on gives a message with a 503 status in its
// headers and an empty payload, not nullopt.
std::optional<NatsTestMsg> NatsTestClient::request(const std::string& subject, const std::string& payload,
                                                   std::chrono::milliseconds limit) {
  const std::string inbox = "_INBOX.test." + randomHex(8);
  const int sid = subscribe(inbox);
  publish(subject, payload, inbox);
  auto reply = next(sid, limit);
  send(fmt::format("UNSUB {}\r\n", sid));
  return reply;
}

// The server handles a connection's commands in order, so the PONG shows that everything sent
// before the PING was processed. With 3 PONGs counted so far, it waits for the fourth.
bool NatsTestClient::flush(std::chrono::milliseconds limit) {
  int want = 0;
  {
    std::lock_guard lk(mu_);
    want = pongs_ + 1;
  }
  send("PING\r\n");
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] { return pongs_ >= want; });
}

// JetStream reports a refusal inside the JSON reply, so an answer alone is not success: it must be
// an object without "error".
bool NatsTestClient::createEventsStream(const std::string& name) {
  const nlohmann::json cfg{{"name", name}, {"subjects", {"kelto.*.agent.*.events"}}, {"storage", "memory"}};
  auto reply = request("$JS.API.STREAM.CREATE." + name, dumpJSON(cfg));
  if (!reply) return false;
  auto j = parseJSON(reply->payload);
  return j && j->is_object() && !j->contains("error");
}

std::optional<nlohmann::json> NatsTestClient::streamMessage(const std::string& stream, std::int64_t seq) {
  auto reply = request("$JS.API.STREAM.MSG.GET." + stream, dumpJSON(nlohmann::json{{"seq", seq}}));
  if (!reply) return std::nullopt;
  auto j = parseJSON(reply->payload);
  if (!j || !j->contains("message")) return std::nullopt;
  nlohmann::json m = (*j)["message"];
  for (const char* k : {"hdrs", "data"}) {
    // The API carries headers and data as base64. They are decoded in place, a field that is
    // absent stays absent, and one that does not decode becomes empty.
    if (m.contains(k)) m[k] = base64Decode(m[k].get<std::string>()).value_or("");
  }
  return m;
}

// Gives -1 when the server does not answer or the reply has no state, which keeps a failure apart
// from an empty stream's 0.
std::int64_t NatsTestClient::streamMessages(const std::string& stream) {
  auto reply = request("$JS.API.STREAM.INFO." + stream, "");
  if (!reply) return -1;
  auto j = parseJSON(reply->payload);
  if (!j || !j->contains("state")) return -1;
  return (*j)["state"].value("messages", std::int64_t{-1});
}

}  // namespace kelto::testing
