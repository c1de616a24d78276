// One turn of a hermes agent through the Hermes gateway (the command line as fallback), its events
// written as frames into the live turn, and the per-conversation Hermes session cache.
#include "mcp/hermes_engine.hpp"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/store.hpp"
#include "manager/usage_reports.hpp"
#include "mcp/hermes_process.hpp"
#include "turns/turn_event.hpp"

namespace kelto {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxSSELine = 4u << 20;
constexpr std::string_view kNotInstalled =
    "hermes not installed — convert agent type to hermes from the Kelto UI to install";

Error beforeStatus(Error err) { return std::move(err).withDetail(HermesBeforeStatus{}); }

// Event frames and keep-alive comments share one writer, so one lock orders them.
class TurnWriter {
 public:
  explicit TurnWriter(http::ResponseWriter& w) : w_(w) {}
  void publish(const SSEEvent& ev) {
    std::lock_guard lock(mu_);
    (void)w_.write(sseFrame(ev));  // a gone client ends the turn's context; nothing more to do here
    (void)w_.flush();
  }
  void keepalive() {
    std::lock_guard lock(mu_);
    (void)w_.write(keepaliveFrame(std::time(nullptr)));
    (void)w_.flush();
  }

 private:
  std::mutex mu_;
  http::ResponseWriter& w_;
};

// Comments every 15 s keep the stream open while Hermes works; ends with the turn.
class KeepAlive {
 public:
  KeepAlive(const Context& ctx, TurnWriter& out)
      : thread_([this, ctx, &out] {
          std::unique_lock lock(mu_);
          for (;;) {
            cv_.wait_for(lock, ctx.stopToken(), 15s, [this] { return done_; });
            if (done_ || ctx.done()) return;
            lock.unlock();
            out.keepalive();
            lock.lock();
          }
        }) {}
  ~KeepAlive() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace

std::string hermesModelName(std::string_view model) {
  std::string m = model.empty() ? "claude-sonnet-4-6" : std::string(model);
  if (m.starts_with("anthropic/")) m.erase(0, 10);
  return m;
}

std::string hermesModelLabel(std::string_view model) { return "hermes/" + std::string(model); }

std::string loadHermesAPIKey(const HermesPaths& paths) {
  auto text = readFileLimited(hermesAPIKeyPath(paths), 4096);
  return text ? std::string(trimSpace(*text)) : std::string();
}

std::string hermesSessionCachePath(const HermesPaths& paths, const std::string& key) {
  return paths.stateDir + "/session-" + sha256Hex(key) + ".id";
}

std::string loadCachedHermesSessionID(const HermesPaths& paths, const std::string& key) {
  auto text = readFileLimited(hermesSessionCachePath(paths, key), 4096);
  return text ? std::string(trimSpace(*text)) : std::string();
}

void saveCachedHermesSessionID(const HermesPaths& paths, const std::string& key, const std::string& id) {
  if (id.empty()) return;
  if (auto made = makeDirs(paths.stateDir, 0755); !made) {
    KLOG("[hermes] mkdir state: {}", made.error().text());
    return;
  }
  if (auto wrote = atomicWriteFile(hermesSessionCachePath(paths, key), id, 0644); !wrote) {
    KLOG("[hermes] save session id: {}", wrote.error().text());
  }
}

Result<std::string> readHermesSSE(http::ResponseBody& body) {
  std::string reply;
  for (;;) {
    auto line = body.readLine(kMaxSSELine);
    if (!line) return failWrap("read SSE", line.error());
    if (!*line) break;
    std::string_view l = **line;
    if (!l.starts_with("data: ")) continue;
    const std::string_view payload = l.substr(6);
    if (payload == "[DONE]") break;
    auto parsed = nlohmann::json::parse(payload, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) continue;
    auto choices = parsed.find("choices");
    if (choices == parsed.end() || !choices->is_array()) continue;
    for (const auto& c : *choices) {
      if (!c.is_object()) continue;
      auto delta = c.find("delta");
      if (delta == c.end() || !delta->is_object()) continue;
      auto content = delta->find("content");
      if (content != delta->end() && content->is_string()) reply += content->get_ref<const std::string&>();
    }
  }
  return std::string(trimSpace(reply));
}

HermesAnswer parseHermesCLIOutput(std::string_view out) {
  HermesAnswer a;
  std::string kept;
  bool first = true;
  for (std::string_view rest = out; !rest.empty() || first;) {
    first = false;
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    // ^session_id:\s*(\S+)\s*$ on one line.
    bool isID = false;
    if (line.starts_with("session_id:")) {
      std::string_view v = line.substr(11);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t' || v.front() == '\r')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
      isID = !v.empty() && v.find_first_of(" \t\r\v\f") == std::string_view::npos;
      if (isID && a.sessionID.empty()) a.sessionID = std::string(v);
    }
    if (!isID) {
      kept += line;
      if (nl != std::string_view::npos) kept += '\n';
    }
    if (nl == std::string_view::npos) break;
  }
  a.reply = std::string(trimSpace(kept));
  return a;
}

Result<HermesAnswer> runHermesQueryHTTP(const Context& ctx, const HermesPaths& paths,
                                        const std::string& prompt, const std::string& sessionID) {
  const std::string base = fmt::format("http://127.0.0.1:{}", hermesGatewayPort());
  if (!hermesGatewayHealthy()) return fail(beforeStatus(Error("hermes gateway unavailable on " + base)));
  const std::string key = loadHermesAPIKey(paths);
  if (key.empty()) {
    return fail(
        beforeStatus(Error("hermes api key not provisioned (check ~/.hermes/state-quorvanel/api-key)")));
  }
  const nlohmann::ordered_json body = {{"model", hermesModelName(config()->anthropicModel)},
                                       {"messages", {{{"role", "user"}, {"content", prompt}}}},
                                       {"stream", true}};
  http::ClientRequest req;
  req.method = "POST";
  req.url = base + "/v1/chat/completions";
  req.headers.add("Content-Type", "application/json");
  req.headers.add("Authorization", "Bearer " + key);
  req.headers.add("Accept", "text/event-stream");
  if (!sessionID.empty()) req.headers.add("X-Hermes-Session-Id", sessionID);
  req.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  req.options.timeout = 30min;
  req.options.noProxy = true;
  // A client of its own per query, as the gateway's streams may run for half an hour.
  auto resp = http::newCurlTransport()->roundTrip(ctx, std::move(req));
  if (!resp) return fail(beforeStatus(resp.error()));
  if (resp->status != 200) {
    const std::string text = resp->body->readUpTo(4096);
    resp->body->close();
    return failf("hermes /v1/chat/completions HTTP {}: {}", resp->status, trimSpace(text));
  }
  HermesAnswer a;
  a.sessionID = resp->headers.get("X-Hermes-Session-Id");
  auto reply = readHermesSSE(*resp->body);
  resp->body->close();
  if (!reply) return fail(reply.error());
  a.reply = std::move(*reply);
  return a;
}

Result<HermesAnswer> runHermesQueryCLI(const Context& ctx, const HermesPaths& paths,
                                       const std::string& prompt, const std::string& sessionID,
                                       int maxTurns) {
  CommandOptions co;
  // The outside command line takes the prompt only as an argument; it is never logged.
  co.process.argv = {
      paths.binary, "chat",     "-q",       prompt, "-Q", "--max-turns", std::to_string(maxTurns),
      "--yolo",     "--source", "quorvanel"};
  if (!sessionID.empty()) {
    co.process.argv.push_back("--resume");
    co.process.argv.push_back(sessionID);
  }
  co.process.env = editEnvironment(currentEnvironment(), {"HOME=" + paths.home});
  co.process.stdinMode = StdioMode::kNull;
  co.maxOutputBytes = 16u << 20;
  auto run = runCommand(ctx, std::move(co));
  if (!run) return failf("hermes exit -1: ");
  if (!run->status.success()) {
    return failf("hermes exit {}: {}", run->status.exitCode(), trimSpace(run->stderrText));
  }
  return parseHermesCLIOutput(run->stdoutText);
}

Result<HermesAnswer> runHermesQuery(const Context& ctx, const std::string& prompt,
                                    const std::string& sessionID, int maxTurns) {
  if (maxTurns <= 0) maxTurns = 30;
  const HermesPaths paths = TRY(resolveHermesPaths());
  if (!hermesIsInstalled(paths)) return fail(std::string(kNotInstalled));
  (void)ensureHermesGatewayRunning(paths);  // a gateway just started is not waited for: the CLI answers
  auto viaHTTP = runHermesQueryHTTP(ctx, paths, prompt, sessionID);
  if (viaHTTP) return viaHTTP;
  // Once the gateway answered with a status it may have run tools: running the prompt again
  // through the command line would repeat them.
  if (!errorAs<HermesBeforeStatus>(viaHTTP.error())) return viaHTTP;
  KLOG("[hermes] HTTP path failed, falling back to CLI: {}", viaHTTP.error().text());
  return runHermesQueryCLI(ctx, paths, prompt, sessionID, maxTurns);
}

void streamHermes(const Context& ctx, http::ResponseWriter& w, const std::string& key,
                  const std::string& message) {
  w.header().set("Content-Type", "text/event-stream");
  w.header().set("Cache-Control", "no-cache");
  w.header().set("Connection", "keep-alive");
  w.header().set("X-Accel-Buffering", "no");
  TurnWriter out(w);
  KeepAlive keepAlive(ctx, out);
  // The turn loop has published the turn's "start" already; a second one would restart the page's view.

  auto paths = resolveHermesPaths();
  if (!paths) {
    out.publish({.type = "error", .content = paths.error().text()});
    out.publish({.type = "done", .content = "(hermes runtime error)"});
    return;
  }
  const std::string label = hermesModelLabel(config()->anthropicModel);
  const std::string cached = loadCachedHermesSessionID(*paths, key);
  out.publish({.type = "thinking", .content = "[hermes] running\u2026"});

  auto answer = runHermesQuery(ctx, message, cached, 30);
  // The answer is stored even when the turn was stopped meanwhile.
  const Context store = withoutCancel(ctx);
  if (!answer) {
    const std::string e = answer.error().text();
    out.publish({.type = "error", .content = e});
    out.publish({.type = "done", .content = "(error from hermes runtime: " + e + ")", .model = label});
    (void)insertMessageWithImage(store, key, "assistant", "(error: " + e + ")", "");  // fire and forget
    return;
  }
  if (!answer->sessionID.empty()) saveCachedHermesSessionID(*paths, key, answer->sessionID);
  out.publish({.type = "chunk", .content = answer->reply});
  (void)insertMessageWithImage(store, key, "assistant", answer->reply, "");  // fire and forget
  reportUsageToManager({.sessionID = key,
                        .model = label,
                        .costSource = "api",
                        .channel = "webchat",
                        .userContent = message,
                        .assistantContent = answer->reply});
  out.publish({.type = "done", .content = answer->reply, .model = label});
}

}  // namespace kelto
