// The connection to one Mesh server over our NATS client: dialling, the command reader and its
// authorisation rules, and the publication of events (JetStream) and heartbeats (plain).
#include "manager/mesh/connection.hpp"

#include <pthread.h>

#include <optional>
#include <thread>

#include "base/json.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "manager/mesh/nats_ws.hpp"

namespace kelto::mesh {
namespace {

constexpr std::size_t kCommandMax = 65536;
constexpr std::size_t kCommandQueue = 16;
constexpr std::size_t kSessionIDMax = 512;
constexpr std::size_t kPromptMax = 8192;
constexpr auto kValidity = std::chrono::seconds(60);

std::atomic<std::uint64_t>& ignoredCommands() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

Result rejected(const Command& cmd, std::string message, std::string code = {}) {
  return Result{.code = std::move(code), .id = cmd.id, .status = "rejected", .message = std::move(message)};
}

bool envelopeValid(const Config& server, const Command& cmd) {
  const auto now = std::chrono::system_clock::now();
  return cmd.schemaVersion == 1 && validID(cmd.id) && cmd.workspaceID == server.workspaceID &&
         cmd.agentID == server.agentID && cmd.expiresAt >= now && cmd.expiresAt <= now + kValidity;
}

// The context of an SDK request: it ends when the command expires.
CancelableContext untilExpiry(const Context& ctx, Time expiresAt) {
  const auto left = expiresAt - std::chrono::system_clock::now();
  return withDeadline(ctx, std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
}

// The keys of a stream's answer that decide whether it acknowledges an event.
struct AckKeys {
  bool error = false;
  bool stream = false;
  bool seq = false;
};

// The keys of an answer already known to be valid JSON, read in place when it is a flat object
// of strings without escapes, short integers and booleans, as a stream's acknowledgement is;
// nullopt for any other shape, which the full parser then reads.
std::optional<AckKeys> flatAckKeys(std::string_view t) {
  std::size_t i = 0;
  auto blanks = [&] {
    while (i < t.size() && (t[i] == ' ' || t[i] == '\t' || t[i] == '\r' || t[i] == '\n')) ++i;
  };
  auto at = [&](char c) { return i < t.size() && t[i] == c; };
  auto text = [&]() -> std::optional<std::string_view> {
    if (!at('"')) return std::nullopt;
    const std::size_t end = t.find_first_of("\"\\", i + 1);
    if (end == std::string_view::npos || t[end] != '"') return std::nullopt;
    const std::string_view v = t.substr(i + 1, end - i - 1);
    i = end + 1;
    return v;
  };
  AckKeys keys;
  blanks();
  if (!at('{')) return std::nullopt;
  ++i;
  blanks();
  while (!at('}')) {
    const auto key = text();
    blanks();
    if (!key || !at(':')) return std::nullopt;
    ++i;
    blanks();
    if (at('"')) {
      if (!text()) return std::nullopt;
    } else if (t.substr(i).starts_with("true")) {
      i += 4;
    } else if (t.substr(i).starts_with("false")) {
      i += 5;
    } else {
      if (at('-')) ++i;
      const std::size_t digits = i;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
      if (i == digits || i - digits > 18) return std::nullopt;
    }
    keys.error = keys.error || *key == "error";
    keys.stream = keys.stream || *key == "stream";
    keys.seq = keys.seq || *key == "seq";
    blanks();
    if (at(',')) {
      ++i;
      blanks();
    } else if (!at('}')) {
      return std::nullopt;
    }
  }
  ++i;
  blanks();
  if (i != t.size()) return std::nullopt;
  return keys;
}

}  // namespace

kelto::Status checkEventAck(std::string_view headers, std::string_view payload) {
  if (const int code = natsHeaderStatus(headers); code != 0)
    return failf("Mesh event not acknowledged (status {})", code);
  std::optional<AckKeys> keys;
  if (checkValidJSON(payload)) keys = flatAckKeys(payload);
  if (!keys) {
    auto ack = parseJSON(payload);
    if (!ack || !ack->is_object()) return fail("Mesh event not acknowledged");
    keys = AckKeys{.error = ack->contains("error"), .stream = ack->contains("stream"), .seq = ack->contains("seq")};
  }
  if (keys->error) return fail("Mesh event refused by the stream");
  if (!keys->stream || !keys->seq) return fail("Mesh event not acknowledged");
  return {};
}

namespace {

class NatsConnection final : public Connection {
 public:
  NatsConnection(Config server, std::string version, Handler handler)
      : config_(std::move(server)), version_(std::move(version)), handler_(std::move(handler)) {}
  ~NatsConnection() override { close(); }

  kelto::Status start(const Context& ctx, const WebSocketAddress& addr) {
    reader_ = withCancel(ctx);
    NatsOptions o;
    o.url = addr.server + addr.path;
    o.connectAddress = addr.connectAddress;
    o.user = config_.username;
    o.pass = config_.password;
    o.name = "kelto-agent-mesh-" + config_.id;
    o.inboxPrefix = "_INBOX." + config_.workspaceID + "." + config_.agentID;
    o.subscriptions.push_back({subject(config_, "commands"), [this](NatsMsg m) {
                                 if (m.payload.size() > kCommandMax || !queue_.trySend(std::move(m))) ++ignoredCommands();
                               }});
    o.onPermissionError = [this](std::string_view) { denied_ = true; };
    auto nc = NatsConn::dial(ctx, std::move(o));
    if (!nc) return fail("Mesh connection unavailable");
    nc_ = std::move(*nc);
    readerThread_ = std::thread([this] {
      pthread_setname_np(pthread_self(), "mesh-commands");
      readCommands();
    });
    return {};
  }

  kelto::Status publishEvent(const Context& ctx, const Event& event) override {
    if (denied_) return fail("Mesh permissions rejected");
    const std::string header = "Nats-Msg-Id: " + event.workspaceID + ":" + event.agentID + ":" + event.eventID + "\r\n";
    auto reply = nc_->request(ctx, eventsSubject_, header, encodeEvent(event));
    if (!reply) return fail(reply.error());
    return checkEventAck(reply->headers, reply->payload);
  }

  kelto::Status heartbeat(const Context& ctx, std::string_view status, std::string_view currentTaskID) override {
    if (denied_) return fail("Mesh permissions rejected");
    const nlohmann::ordered_json beat{{"schema_version", 1},      {"workspace_id", config_.workspaceID},
                                      {"agent_id", config_.agentID}, {"status", status},
                                      {"version", version_},        {"current_task_id", currentTaskID}};
    TRY(nc_->publish(subject(config_, "heartbeat"), dumpJSON(beat)));
    TRY(nc_->flush(ctx));
    // The flush's PONG comes after the server's verdict on the publication.
    if (denied_) return fail("Mesh permissions rejected");
    return {};
  }

  void close() override {
    reader_.cancel();
    if (nc_) nc_->close();
    if (readerThread_.joinable()) readerThread_.join();
  }

 private:
  void readCommands() {
    const Context& ctx = reader_.ctx;
    const std::string resultPrefix = subject(config_, "command-results.");
    while (auto m = queue_.receive(ctx)) {
      auto cmd = decodeCommand(m->payload);
      if (!cmd || !validID(cmd->id) || m->reply != resultPrefix + cmd->id) {
        ++ignoredCommands();
        continue;
      }
      const Result answer = authorizeCommand(ctx, handler_, config_, *cmd);
      // A lost answer is the sender's to notice by the command's expiry.
      (void)nc_->publish(m->reply, encodeResult(answer));
    }
  }

  const Config config_;
  const std::string eventsSubject_ = subject(config_, "events");
  const std::string version_;
  const Handler handler_;
  std::atomic<bool> denied_{false};
  CancelableContext reader_;
  Channel<NatsMsg> queue_{kCommandQueue};
  std::unique_ptr<NatsConn> nc_;
  std::thread readerThread_;
};

}  // namespace

std::string subject(const Config& server, std::string_view suffix) {
  return "kelto." + server.workspaceID + ".agent." + server.agentID + "." + std::string(suffix);
}

kelto::Result<WebSocketAddress> natsWebSocketAddress(std::string_view url) {
  auto u = parseMeshURL(url);
  if (!u) return fail("Invalid Mesh address");
  WebSocketAddress a;
  const std::string host = u->host.find(':') != std::string::npos ? "[" + u->host + "]" : u->host;
  a.server = u->scheme + "://" + host + (u->port.empty() ? "" : ":" + u->port);
  a.path = u->path;
  if (u->scheme == "ws") {
    auto loopback = loopbackAddress(u->host);
    if (!loopback) return fail("Invalid Mesh address");
    a.connectAddress = *loopback;
  }
  return a;
}

kelto::Result<std::unique_ptr<Connection>> dialNATS(const Context& ctx, const std::string& version,
                                                    const Handler& handler, const Config& server) {
  const WebSocketAddress addr = TRY(natsWebSocketAddress(server.url));
  auto conn = std::make_unique<NatsConnection>(server, version, handler);
  TRY(conn->start(ctx, addr));
  return std::unique_ptr<Connection>(std::move(conn));
}

Result authorizeCommand(const Context& ctx, const Handler& handler, const Config& server, const Command& cmd) {
  if (ctx.done()) return rejected(cmd, "Connection removed");
  if (cmd.action == "sdk.request") {
    const bool ok = server.permission == "manage" && !server.sdkProjectID.empty() && cmd.sdk &&
                    validID(cmd.sdk->clientID) && validID(cmd.sdk->requestID) && envelopeValid(server, cmd) &&
                    cmd.prompt.empty() && cmd.sessionID.empty() && handler;
    if (!ok) return rejected(cmd, "SDK access is disabled, invalid or expired", "sdk_access_denied");
    CancelableContext expiry = untilExpiry(ctx, cmd.expiresAt);
    return handler(expiry.ctx, server, cmd);
  }
  if (cmd.sdk) return rejected(cmd, "Unexpected SDK request");
  if (cmd.action == "notification.read") {
    if (!envelopeValid(server, cmd) || !validID(cmd.notificationID) || !cmd.prompt.empty() ||
        !cmd.sessionID.empty() || !handler)
      return rejected(cmd, "Invalid notification acknowledgement");
    return handler(ctx, server, cmd);
  }
  if (server.permission != "manage") return rejected(cmd, "This Mesh server has read-only access");
  if (!envelopeValid(server, cmd) || cmd.sessionID.empty() || cmd.sessionID.size() > kSessionIDMax ||
      cmd.prompt.size() > kPromptMax)
    return rejected(cmd, "Invalid or expired command");
  if (cmd.action != "prompt" && cmd.action != "retry") return rejected(cmd, "Unsupported action");
  if (!handler) return rejected(cmd, "Management unavailable");
  return handler(ctx, server, cmd);
}

std::uint64_t ignoredCommandCount() { return ignoredCommands().load(); }

}  // namespace kelto::mesh
