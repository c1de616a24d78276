// The MCP client's two transports and the JSON-RPC exchange they share.
#include "mcp/mcp_client.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/mime_sniff.hpp"
#include "base/process.hpp"
#include "base/text.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr std::size_t kStderrLineBytes = 64 << 10;
constexpr auto kCloseGrace = 2s;
constexpr std::string_view kTooLarge = "response too large";

json message(std::int64_t id, std::string_view method, json params) {
  json m = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

json notification(std::string_view method, json params) {
  json m = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) m["params"] = std::move(params);
  return m;
}

// What a server sends us: a request (method and id), a notification (method alone) or a response.
enum class Kind { kRequest, kNotification, kResponse, kOther };

Kind kindOf(const json& m) {
  if (!m.is_object()) return Kind::kOther;
  const bool hasID = m.contains("id") && !m["id"].is_null();
  if (m.contains("method") && m["method"].is_string()) return hasID ? Kind::kRequest : Kind::kNotification;
  if (hasID && (m.contains("result") || m.contains("error"))) return Kind::kResponse;
  return Kind::kOther;
}

// Our answer to a server's request: ping is answered, nothing else is served.
json answerServerRequest(const json& m) {
  if (m["method"] == "ping") return {{"jsonrpc", "2.0"}, {"id", m["id"]}, {"result", json::object()}};
  return {{"jsonrpc", "2.0"},
          {"id", m["id"]},
          {"error", {{"code", -32601}, {"message", "Method not found"}}}};
}

Result<json> resultOf(const json& m) {
  if (m.contains("error") && !m["error"].is_null()) {
    const json& e = m["error"];
    const int code = e.is_object() && e.contains("code") && e["code"].is_number_integer() ? e["code"].get<int>() : 0;
    const std::string text = e.is_object() && e.contains("message") && e["message"].is_string()
                                 ? e["message"].get<std::string>()
                                 : dumpJSON(e);
    return failf("MCP error {}: {}", code, text);
  }
  return m.contains("result") ? m["result"] : json::object();
}

// The integer id of one of our requests; other ids answer nothing of ours.
std::optional<std::int64_t> ourID(const json& id) {
  if (id.is_number_integer()) return id.get<std::int64_t>();
  if (id.is_number_unsigned()) return static_cast<std::int64_t>(id.get<std::uint64_t>());
  return std::nullopt;
}

// --- stdio ---

class StdioClient final : public MCPClient {
 public:
  struct Shared {
    std::string name;
    std::mutex mu;
    std::condition_variable_any cv;
    std::map<std::int64_t, std::optional<Result<json>>> pending;
    std::optional<std::string> ended;  // why the connection is gone
    bool closing = false;
    MCPClosedHandler onClosed;
    std::mutex writeMu;
    std::mutex waitMu;  // the reader and close both wait for the child, never at once
    Process proc;
    CancelableContext io = withCancel(Context::background());

    explicit Shared(Process p) : proc(std::move(p)) {}

    void failPending(const std::string& why) {
      for (auto& [id, slot] : pending) {
        if (!slot) slot = Result<json>(fail(why));
      }
    }

    Status write(const Context& ctx, const json& m) {
      std::lock_guard lk(writeMu);
      return proc.writeStdin(ctx, dumpJSON(m) + "\n");
    }
  };

  explicit StdioClient(std::shared_ptr<Shared> s) : s_(std::move(s)) {
    out_ = std::thread([s = s_] { readOutput(s); });
    err_ = std::thread([s = s_] { drainStderr(s); });
  }
  ~StdioClient() override { close(); }

  void close() override {
    {
      std::lock_guard lk(s_->mu);
      if (s_->closing) return;
      s_->closing = true;
    }
    s_->proc.closeStdin();
    {
      std::lock_guard wait(s_->waitMu);
      auto grace = withTimeout(Context::background(), kCloseGrace);
      if (!s_->proc.wait(grace.ctx)) {
        (void)s_->proc.stop(kCloseGrace);  // it is killed either way; its status tells nothing here
      }
    }
    s_->io.cancel();
    join(out_);
    join(err_);
    std::lock_guard lk(s_->mu);
    if (!s_->ended) s_->ended = "connection closed";
    s_->failPending(*s_->ended);
    s_->cv.notify_all();
  }

 protected:
  Result<json> request(const Context& ctx, std::string_view method, json params) override {
    const std::int64_t id = nextID_.fetch_add(1);
    {
      std::lock_guard lk(s_->mu);
      if (s_->ended) return fail(*s_->ended);
      s_->pending[id];
    }
    if (auto st = s_->write(ctx, message(id, method, std::move(params))); !st) {
      std::lock_guard lk(s_->mu);
      s_->pending.erase(id);
      return fail(s_->ended ? Error(*s_->ended) : st.error());
    }
    std::unique_lock lk(s_->mu);
    const bool answered = waitUntil(s_->cv, lk, ctx, [&] { return s_->pending[id].has_value(); });
    auto node = s_->pending.extract(id);
    if (!answered) return fail(ctx.err().value_or(errCanceled()));
    return std::move(*node.mapped());
  }

  Status notify(const Context& ctx, std::string_view method, json params) override {
    return s_->write(ctx, notification(method, std::move(params)));
  }

 private:
  static void join(std::thread& t) {
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }

  static void readOutput(const std::shared_ptr<Shared>& s) {
    const Context& ctx = s->io.ctx;
    while (true) {
      auto line = s->proc.readLine(ctx, Stream::kStdout, kMCPMaxMessageBytes);
      if (!line) {
        if (errorAs<LineTooLong>(line.error()) == nullptr) break;
        // The line is skipped; the calls waiting for it cannot be told apart, so all of them fail.
        std::lock_guard lk(s->mu);
        s->failPending(std::string(kTooLarge));
        s->cv.notify_all();
        continue;
      }
      if (!*line) break;
      auto parsed = parseJSON(**line);
      if (!parsed) continue;  // banners and other text that is no message
      switch (kindOf(*parsed)) {
        case Kind::kRequest:
          (void)s->write(ctx, answerServerRequest(*parsed));  // a child that stopped reading is noticed below
          break;
        case Kind::kResponse: {
          const auto id = ourID((*parsed)["id"]);
          std::lock_guard lk(s->mu);
          if (!id) break;
          auto it = s->pending.find(*id);
          if (it == s->pending.end() || it->second) break;  // an id we never sent or already have
          it->second = resultOf(*parsed);
          s->cv.notify_all();
          break;
        }
        default:
          break;
      }
    }
    std::string why = "server closed its output";
    {
      std::lock_guard wait(s->waitMu);
      auto grace = withTimeout(Context::background(), kCloseGrace);
      if (auto st = s->proc.wait(grace.ctx)) why = fmt::format("server process exited (status {})", st->exitCode());
    }
    MCPClosedHandler handler;
    {
      std::lock_guard lk(s->mu);
      if (!s->ended) s->ended = why;
      s->failPending(*s->ended);
      s->cv.notify_all();
      if (!s->closing) handler = s->onClosed;
      why = *s->ended;
    }
    if (handler) handler(why);
  }

  static void drainStderr(const std::shared_ptr<Shared>& s) {
    while (true) {
      auto line = s->proc.readLine(s->io.ctx, Stream::kStderr, kStderrLineBytes);
      if (!line) {
        if (errorAs<LineTooLong>(line.error()) != nullptr) continue;  // too long to log; skipped
        return;
      }
      if (!*line) return;
      KLOG("[mcp] {}: {}", s->name, **line);
    }
  }

  std::shared_ptr<Shared> s_;
  std::atomic<std::int64_t> nextID_{1};
  std::thread out_;
  std::thread err_;
};

// --- streamable HTTP ---

class HTTPClient final : public MCPClient {
 public:
  explicit HTTPClient(HTTPMCPOptions o) : o_(std::move(o)) {
    if (!o_.transport) o_.transport = http::defaultTransport();
  }
  ~HTTPClient() override { close(); }

  void close() override {
    std::string session;
    {
      std::lock_guard lk(mu_);
      if (closed_) return;
      closed_ = true;
      session = session_;
    }
    if (session.empty()) return;
    http::ClientRequest req{.method = "DELETE", .url = o_.url, .headers = headers(session), .body = {}, .options = {}};
    req.options.timeout = kCloseGrace;
    auto resp = o_.transport->roundTrip(Context::background(), std::move(req));
    if (resp && resp->body) resp->body->close();  // any answer will do, 405 included
  }

 protected:
  Result<json> request(const Context& ctx, std::string_view method, json params) override {
    const std::int64_t id = nextID_.fetch_add(1);
    auto answer = TRY(post(ctx, message(id, method, std::move(params)), id));
    if (!answer) return fail("the server sent no answer");
    return resultOf(*answer);
  }

  Status notify(const Context& ctx, std::string_view method, json params) override {
    TRY(post(ctx, notification(method, std::move(params)), std::nullopt));
    return {};
  }

  void negotiated(const std::string& version) override {
    std::lock_guard lk(mu_);
    version_ = version;
  }

 private:
  http::Headers headers(const std::string& session) const {
    http::Headers h;
    h.set("Content-Type", "application/json");
    h.set("Accept", "application/json, text/event-stream");
    for (const auto& [k, v] : o_.headers) h.set(k, v);
    if (!session.empty()) h.set("Mcp-Session-Id", session);
    std::lock_guard lk(mu_);
    if (!version_.empty()) h.set("MCP-Protocol-Version", version_);
    return h;
  }

  // Posts one message; for a request, the response with our id.
  Result<std::optional<json>> post(const Context& ctx, const json& m, std::optional<std::int64_t> want) {
    std::string session;
    {
      std::lock_guard lk(mu_);
      if (closed_) return fail(lost_.empty() ? std::string("connection closed") : lost_);
      session = session_;
    }
    http::ClientRequest req{.method = "POST", .url = o_.url, .headers = headers(session), .body = dumpJSON(m),
                            .options = {}};
    auto resp = TRY(o_.transport->roundTrip(ctx, std::move(req)));
    if (!resp.body) return fail("the server sent no body");
    if (resp.status >= 300 && resp.status < 400) {
      resp.body->close();
      return fail(std::string(kMCPRedirectRefused));
    }
    if (resp.status == 404 && !session.empty()) {
      resp.body->close();
      return fail(sessionLost());
    }
    if (resp.status < 200 || resp.status >= 300) {
      const std::string body = resp.body->readUpTo(512);
      return failf("HTTP {}: {}", resp.status, trimSpace(body));
    }
    if (const std::string sid = resp.headers.get("Mcp-Session-Id"); !sid.empty()) {
      std::lock_guard lk(mu_);
      if (session_.empty()) session_ = sid;
    }
    if (resp.status == 202 || !want) {
      resp.body->close();
      return std::optional<json>{};
    }
    if (mediaTypeOf(resp.headers.get("Content-Type")) == "text/event-stream") return readEvents(ctx, *resp.body, *want);
    const std::string body = resp.body->readUpTo(kMCPMaxMessageBytes + 1);
    if (body.size() > kMCPMaxMessageBytes) return fail(std::string(kTooLarge));
    auto parsed = parseJSON(body);
    if (!parsed) return failWrap("invalid answer", parsed.error());
    if (parsed->is_array()) {
      std::optional<json> mine;
      for (const json& each : *parsed) {
        if (auto got = TRY(take(ctx, each, *want))) mine = std::move(got);
      }
      return mine;
    }
    return take(ctx, *parsed, *want);
  }

  // Handles one message of an answer; the response with our id is returned.
  Result<std::optional<json>> take(const Context& ctx, const json& m, std::int64_t want) {
    switch (kindOf(m)) {
      case Kind::kRequest:
        TRY(post(ctx, answerServerRequest(m), std::nullopt));
        return std::optional<json>{};
      case Kind::kResponse:
        if (ourID(m["id"]) == want) return std::optional<json>(m);
        return std::optional<json>{};
      default:
        return std::optional<json>{};
    }
  }

  // Server-sent events: data lines joined per event, empty events skipped, until our response.
  Result<std::optional<json>> readEvents(const Context& ctx, http::ResponseBody& body, std::int64_t want) {
    std::string data;
    std::size_t total = 0;
    bool haveData = false;
    while (true) {
      auto line = body.readLine(kMCPMaxMessageBytes);
      if (!line) {
        body.close();
        if (ctx.err()) return fail(*ctx.err());
        if (line.error().text().starts_with("line exceeds")) return fail(std::string(kTooLarge));
        return fail(line.error());
      }
      const bool end = !*line;
      if (end || (*line)->empty()) {
        if (haveData && !trimSpace(data).empty()) {
          if (auto parsed = parseJSON(data)) {
            if (auto mine = TRY(take(ctx, *parsed, want))) {
              body.close();
              return mine;
            }
          }
        }
        data.clear();
        haveData = false;
        if (end) return fail("the event stream ended without an answer");
        continue;
      }
      const std::string& l = **line;
      if (!l.starts_with("data:")) continue;  // event, id, retry and comments tell us nothing
      std::string_view v = std::string_view(l).substr(5);
      if (v.starts_with(' ')) v.remove_prefix(1);
      total += v.size();
      if (total > kMCPMaxMessageBytes) {
        body.close();
        return fail(std::string(kTooLarge));
      }
      if (haveData) data += '\n';
      data += v;
      haveData = true;
    }
  }

  std::string sessionLost() {
    MCPClosedHandler handler;
    {
      std::lock_guard lk(mu_);
      if (!closed_) {
        closed_ = true;
        lost_ = "session expired";
        handler = o_.onClosed;
      }
    }
    if (handler) handler("session expired");
    return "session expired";
  }

  HTTPMCPOptions o_;
  mutable std::mutex mu_;
  std::string session_;
  std::string version_;
  std::string lost_;
  bool closed_ = false;
  std::atomic<std::int64_t> nextID_{1};
};

}  // namespace

Result<std::string> MCPClient::initialize(const Context& ctx, std::string_view clientName,
                                          std::string_view clientVersion) {
  json params = {{"protocolVersion", kMCPProtocolVersion},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", clientName}, {"version", clientVersion}}}};
  const json result = TRY(request(ctx, "initialize", std::move(params)));
  std::string version(kMCPProtocolVersion);
  if (result.is_object() && result.contains("protocolVersion") && result["protocolVersion"].is_string()) {
    version = result["protocolVersion"].get<std::string>();
  }
  negotiated(version);
  TRY(notify(ctx, "notifications/initialized", json()));
  return version;
}

Result<std::vector<MCPToolInfo>> MCPClient::listTools(const Context& ctx) {
  const json result = TRY(request(ctx, "tools/list", json::object()));
  std::vector<MCPToolInfo> tools;
  if (!result.is_object() || !result.contains("tools") || !result["tools"].is_array()) return tools;
  for (const json& t : result["tools"]) {
    if (!t.is_object() || !t.contains("name") || !t["name"].is_string() || t["name"].get<std::string>().empty()) {
      continue;
    }
    MCPToolInfo info{.name = t["name"].get<std::string>()};
    if (t.contains("description") && t["description"].is_string()) info.description = t["description"];
    if (t.contains("inputSchema")) info.inputSchema = t["inputSchema"];
    tools.push_back(std::move(info));
  }
  return tools;
}

Result<MCPCallResult> MCPClient::callTool(const Context& ctx, std::string_view name, const json& arguments) {
  const json result = TRY(request(ctx, "tools/call", {{"name", name}, {"arguments", arguments}}));
  MCPCallResult out;
  if (!result.is_object()) return out;
  if (result.contains("content") && result["content"].is_array()) out.content = result["content"];
  if (result.contains("isError") && result["isError"].is_boolean()) out.isError = result["isError"].get<bool>();
  return out;
}

Result<std::shared_ptr<MCPClient>> startStdioMCPClient(StdioMCPOptions options) {
  ProcessOptions po;
  po.argv.push_back(options.command);
  po.argv.insert(po.argv.end(), options.args.begin(), options.args.end());
  po.env = std::move(options.env);
  po.stdinMode = StdioMode::kPipe;
  po.stdoutMode = StdioMode::kPipe;
  po.stderrMode = StdioMode::kPipe;
  po.newProcessGroup = true;
  Process proc = TRY(Process::spawn(po));
  auto shared = std::make_shared<StdioClient::Shared>(std::move(proc));
  shared->name = std::move(options.name);
  shared->onClosed = std::move(options.onClosed);
  return std::shared_ptr<MCPClient>(std::make_shared<StdioClient>(std::move(shared)));
}

Result<std::shared_ptr<MCPClient>> newHTTPMCPClient(HTTPMCPOptions options) {
  const std::string scheme = toLowerASCII(options.url.substr(0, options.url.find("://")));
  if (options.url.find("://") == std::string::npos || (scheme != "http" && scheme != "https")) {
    return failf("unsupported URL {}", quote(options.url));
  }
  return std::shared_ptr<MCPClient>(std::make_shared<HTTPClient>(std::move(options)));
}

}  // namespace kelto
