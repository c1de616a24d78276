// The peer agent tools: the peer lookup, the exchange with a peer's /chat and the manager report.
#include "tools/peer_tools.hpp"

#include <algorithm>
#include <array>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "tools/internal/service_call.hpp"
#include "tools/tool_args.hpp"

namespace kelto {

namespace {

std::mutex& starterMu() {
  static std::mutex mu;
  return mu;
}
PeerReportStarter& starterSlot() {
  static PeerReportStarter* slot = new PeerReportStarter();
  return *slot;
}

// The final answer in one line of the stream, when the line is a non-empty "done" event.
std::optional<std::string> doneContent(std::string_view line) {
  if (line.starts_with("data: ")) line.remove_prefix(6);
  if (line.empty()) return std::nullopt;
  auto event = parseJSON(line);
  if (!event || !event->is_object()) return std::nullopt;
  std::string type, content;
  if (!readField(*event, "type", type, KeyMatch::kFoldCase)) return std::nullopt;
  if (!readField(*event, "content", content, KeyMatch::kFoldCase)) return std::nullopt;
  if (type != "done" || content.empty()) return std::nullopt;
  return content;
}

// The host as it goes into a URL: an IPv6 literal in brackets.
std::string urlHost(std::string_view host) {
  if (host.find(':') != std::string_view::npos && !host.starts_with('[')) return fmt::format("[{}]", host);
  return std::string(host);
}

// "localhost", 127.0.0.0/8 written as four decimal parts, or ::1 (bracketed or not).
bool loopbackPeerHost(std::string_view host) {
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  const std::string h = toLowerASCII(host);
  if (h == "localhost" || h == "::1") return true;
  const std::vector<std::string> parts = split(h, ".");
  if (parts.size() != 4 || parts[0] != "127") return false;
  return std::all_of(parts.begin(), parts.end(), [](const std::string& p) {
    return !p.empty() && p.size() <= 3 && p.find_first_not_of("0123456789") == std::string::npos && std::stoi(p) <= 255;
  });
}

struct PeerArgs {
  std::string peer, text, title;
};

// Reads `peer` and the tool's text member (and `title` when asked), as "invalid params: ..." on failure.
Result<PeerArgs> decodePeerArgs(std::string_view input, std::string_view textKey, bool withTitle) {
  PeerArgs out;
  auto decode = [&]() -> Status {
    const nlohmann::json args = TRY(toolArgs(input));
    TRY(readField(args, "peer", out.peer, KeyMatch::kFoldCase));
    TRY(readField(args, textKey, out.text, KeyMatch::kFoldCase));
    if (withTitle) TRY(readField(args, "title", out.title, KeyMatch::kFoldCase));
    return {};
  };
  if (auto st = decode(); !st) return failWrap("invalid params", st.error());
  return out;
}

std::string peerBody(std::string_view message) { return dumpJSON(nlohmann::json{{"message", message}}); }

}  // namespace

std::optional<PeerConfig> findPeer(const std::vector<PeerConfig>& peers, std::string_view name,
                                   PeerPermission permission) {
  const std::string wanted = toLowerASCII(trimSpace(name));
  for (const PeerConfig& p : peers) {
    if (toLowerASCII(p.name) != wanted) continue;
    const bool allowed = permission == PeerPermission::kTask ? p.canAssignTask : p.canMessage;
    if (!allowed) return std::nullopt;
    return p;
  }
  return std::nullopt;
}

Result<std::string> dispatchToPeer(const PeerConfig& peer, std::string_view body, const PeerCallOptions& options) {
  const int port = peer.port == 0 ? kDefaultPeerPort : peer.port;
  std::string scheme = toLowerASCII(trimSpace(peer.scheme));
  if (scheme.empty()) scheme = "http";
  if (scheme != "http" && scheme != "https") {
    return failf("peer {}: unsupported scheme {} (use \"http\" or \"https\")", peer.name, quote(peer.scheme));
  }
  // The token lets the bearer act as this agent on the peer: it never crosses a network in the clear.
  if (scheme == "http" && !peer.token.empty() && !loopbackPeerHost(peer.host)) {
    return failf("peer {}: refusing to send its token over plain http; configure https", peer.name);
  }

  http::ClientRequest req;
  req.method = "POST";
  req.url = fmt::format("{}://{}:{}/chat", scheme, urlHost(peer.host), port);
  req.headers.set("Content-Type", "application/json");
  if (!peer.token.empty()) req.headers.set("Authorization", "Bearer " + peer.token);
  req.body = std::string(body);
  req.options.timeout = options.timeout;
  // Stopping the turn does not abort the exchange: the peer's turn runs on regardless.
  auto resp = http::defaultTransport()->roundTrip(Context::background(), std::move(req));
  if (!resp) {
    return fail(Error::wrapping(
        fmt::format("failed to reach {} ({}:{}): {}", peer.name, peer.host, port, resp.error().text()),
        resp.error()));
  }
  http::ResponseBody& answer = *resp->body;
  if (resp->status >= 400) {
    BoundedBody read = readBoundedBody(answer, kServiceAnswerLimit);
    if (!read.text) return failf("{} answer too large", peer.name);
    return failf("{} returned HTTP {}: {}", peer.name, resp->status, answerText(*read.text));
  }

  // Lines are taken as they arrive, so a stream cut by the time limit still counts up to there.
  std::string kept, pending;
  size_t total = 0;
  std::array<char, 16384> buf;
  auto takeLines = [&](bool all) {
    size_t start = 0;
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (auto done = doneContent(std::string_view(pending).substr(start, nl - start))) kept = std::move(*done);
    }
    pending.erase(0, start);
    if (all && !pending.empty()) {
      if (auto done = doneContent(pending)) kept = std::move(*done);
      pending.clear();
    }
  };
  for (;;) {
    auto n = answer.read(buf);
    if (!n || *n == 0) break;  // a read that ends early leaves what came
    total += *n;
    if (total > kServiceAnswerLimit) {
      answer.close();
      return failf("{} answer too large", peer.name);
    }
    pending.append(buf.data(), *n);
    takeLines(false);
  }
  answer.close();
  takeLines(true);
  if (kept.empty()) return "(no response from " + peer.name + ")";
  return kept;
}

std::string assignTaskMessage(std::string_view title, std::string_view task, std::string_view agentName) {
  std::string heading = "📋 TASK";
  if (!title.empty()) heading += ": " + std::string(title);
  return fmt::format("{}\n\n{}\n\n(Sent by {} via assign_task. Please complete and reply with your result.)",
                     heading, task, agentName);
}

Result<std::string> executeSendMessage(std::string_view input) {
  const PeerArgs args = TRY(decodePeerArgs(input, "message", false));
  if (args.peer.empty() || args.text.empty()) return fail("peer and message are required");
  // One snapshot: the list a settings push may replace is read once.
  const std::shared_ptr<const Config> cfg = config();
  const auto peer = findPeer(cfg->allowedPeers, args.peer, PeerPermission::kMessage);
  if (!peer) return failf("peer {} not in allowed list (or no message permission)", quote(args.peer));
  std::string answer = TRY(dispatchToPeer(*peer, peerBody(args.text)));
  reportAgentMessage(peer->name, args.text, answer);
  return answer;
}

Result<std::string> executeAssignTask(std::string_view input) {
  const PeerArgs args = TRY(decodePeerArgs(input, "task", true));
  if (args.peer.empty() || args.text.empty()) return fail("peer and task are required");
  const std::shared_ptr<const Config> cfg = config();
  const auto peer = findPeer(cfg->allowedPeers, args.peer, PeerPermission::kTask);
  if (!peer) return failf("peer {} not authorised for task assignment", quote(args.peer));
  const std::string message = assignTaskMessage(args.title, args.text, cfg->agentName);
  std::string answer = TRY(dispatchToPeer(*peer, peerBody(message)));
  reportAgentMessage(peer->name, "[TASK] " + args.text, answer);
  return answer;
}

void reportAgentMessage(std::string peerName, std::string message, std::string response) {
  const std::shared_ptr<const Config> cfg = config();
  if (cfg->gatewayToken.empty() || cfg->managerHost.empty()) return;
  http::ClientRequest req;
  req.method = "POST";
  req.url = managerAPIURL(*cfg, "/api/agents/comms/webhook");
  req.headers.set("Content-Type", "application/json");
  setGatewayAuth(req, *cfg);
  req.options.timeout = std::chrono::seconds(8);
  nlohmann::ordered_json report = {{"from_name", cfg->agentName},
                                   {"to_name", peerName},
                                   {"to_host", peerName},
                                   {"message", std::move(message)},
                                   {"response", std::move(response)}};
  req.body = dumpJSON(report);
  auto send = [req = std::move(req)](const Context& ctx) mutable {
    // The manager's answer, or its absence, changes nothing: the exchange already happened.
    auto resp = http::defaultTransport()->roundTrip(ctx, std::move(req));
    if (resp && resp->body) resp->body->close();
  };
  PeerReportStarter starter;
  {
    std::lock_guard lk(starterMu());
    starter = starterSlot();
  }
  if (starter) {
    starter(std::move(send));
    return;
  }
  std::thread([send = std::move(send)]() mutable { send(Context::background()); }).detach();
}

void setPeerReportStarter(PeerReportStarter starter) {
  std::lock_guard lk(starterMu());
  starterSlot() = std::move(starter);
}

}  // namespace kelto
