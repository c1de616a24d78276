// Everything runs on the main loop; the generation number, compared after every hop, ends the
// requests, cookie reads and timers of an older loop. Replies hold the bridge until they end.
#include "desktop/core/browser_bridge.hpp"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>

#include "desktop/core/app_log.hpp"
#include "desktop/core/loopback_address.hpp"
#include "desktop/core/main_loop.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {
namespace {

// Keeps one long poll open to the agent and runs the jobs it returns on the local control server.
// poll reads the cookies and sends, polled sorts the outcome and starts the next poll, and execute
// acknowledges a job, runs it and sends the result through reply. Each poll chain carries the
// generation it began with and ends when restartLoop or stop raises the number. A watchdog
// restarts the chain when no poll has completed for too long.
constexpr std::string_view kPollPath = "/ui/api/browser-bridge/poll";
constexpr std::string_view kAckPath = "/ui/api/browser-bridge/ack";
constexpr std::string_view kReplyPath = "/ui/api/browser-bridge/reply";

std::string browserBridgeLowered(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Invalid UTF-8 is replaced, because the library's default is to throw while dumping.
std::string dumped(const nlohmann::ordered_json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

std::string reasonOf(const AgentReply& r) { return r.error.empty() ? "HTTP " + std::to_string(r.status) : r.error; }

}  // namespace

// 404 and 405 mean the agent has no ack path, and execute then runs the job without one. A 200
// with a JSON object lacking "ok": true means the job was withdrawn; a 200 with anything else
// proves nothing, so the job is not run.
AckVerdict ackVerdict(int status, std::string_view body, bool transportError) {
  if (transportError) return AckVerdict::kNotAcknowledged;
  if (status == 404 || status == 405) return AckVerdict::kUnsupported;
  if (status != 200) return AckVerdict::kNotAcknowledged;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object()) return AckVerdict::kNotAcknowledged;
  auto ok = j.find("ok");
  return ok != j.end() && ok->is_boolean() && ok->get<bool>() ? AckVerdict::kAccepted : AckVerdict::kWithdrawn;
}

// Chooses the one zkui cookie a browser would send to this address, or nothing, which the caller
// treats as not signed in.
std::optional<std::string> cookieHeader(std::string_view url, const std::vector<AgentCookie>& cookies,
                                        std::chrono::system_clock::time_point now) {
  auto parts = parseURL(url);
  if (!parts || parts->host.empty()) return std::nullopt;
  const std::string host = browserBridgeLowered(parts->host);
  const std::string path = parts->path.empty() ? "/" : parts->path;
  const long long unixNow = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const AgentCookie* best = nullptr;
  bool bestOwnHost = false;
  for (const auto& c : cookies) {
    if (c.name != "zkui") continue;
    std::string domain = browserBridgeLowered(c.domain);
    while (domain.starts_with('.')) domain.erase(0, 1);
    while (domain.ends_with('.')) domain.pop_back();
    bool ownHost = domain == host;
    // The added dot keeps the match on whole labels: "example.com" covers "a.example.com" but not
    // "myexample.com". A cookie without a domain is skipped.
    if (domain.empty() || (!ownHost && !host.ends_with("." + domain))) continue;
    if (c.secure && parts->scheme != "https") continue;
    std::string cookiePath = c.path.empty() ? "/" : c.path;
    // The path must match up to a slash: "/ui" covers "/ui" and "/ui/api" but not "/uix".
    bool pathMatches = path.starts_with(cookiePath) &&
                       (cookiePath.ends_with('/') || path.size() == cookiePath.size() || path[cookiePath.size()] == '/');
    if (!pathMatches) continue;
    // A cookie that expires in the current second already counts as expired; one without an expiry
    // is kept.
    if (c.expires && *c.expires <= unixNow) continue;
    // The host's own cookie wins over a parent domain's, then the more specific path.
    if (best == nullptr || (ownHost && !bestOwnHost) ||
        (ownHost == bestOwnHost && cookiePath.size() > (best->path.empty() ? 1 : best->path.size()))) {
      best = &c;
      bestOwnHost = ownHost;
    }
  }
  if (best == nullptr) return std::nullopt;
  return "zkui=" + best->value;
}

std::string jsonString(std::string_view text) { return dumped(nlohmann::ordered_json(std::string(text))); }

// Reads a job without trusting its shape. Reading goes on after a problem, so the id is still
// available for telling the agent why the job was refused.
BridgeJob readBridgeJob(const nlohmann::ordered_json& job) {
  BridgeJob out;
  auto text = [&](const char* key) -> std::optional<std::string> {
    auto it = job.find(key);
    if (it == job.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  auto refuse = [&](std::string why) {
    // The first problem found is the one reported; later ones do not overwrite it.
    if (!out.refusal) out.refusal = std::move(why);
  };
  if (auto id = text("id")) {
    out.id = *id;
  } else {
    refuse("the job has no id");
  }
  out.method = text("method").value_or("GET");
  out.path = text("path").value_or("/");
  if (out.method != "GET" && out.method != "POST" && out.method != "DELETE") {
    refuse("the browser does not serve " + out.method);
  }
  // "//host/x" would name another host in URL syntax, so a second slash is refused along with
  // paths that have none.
  if (!out.path.starts_with("/") || out.path.starts_with("//")) refuse("the path must begin with a single /");
  if (auto h = job.find("headers"); h != job.end() && !h->is_null()) {
    if (!h->is_object()) {
      refuse("the headers are not an object");
    } else {
      for (const auto& [name, value] : h->items()) {
        if (!value.is_string()) {
          refuse("the header " + name + " is not a text");
          continue;
        }
        // Names are stored in lower case, so of two headers that differ only in case the later one
        // remains.
        out.headers[browserBridgeLowered(name)] = value.get<std::string>();
      }
    }
  }
  // An object is written out again as text and null counts as an empty object; any other kind of
  // body is not taken over.
  if (auto b = job.find("body"); b != job.end()) {
    if (b->is_object()) out.body = dumped(*b);
    if (b->is_null()) out.body = "{}";
  }
  // The size is measured on the rewritten text. The body is dropped as well as refused, since the
  // job is copied into the callbacks that follow.
  if (out.body.size() > kBridgeJobBodyLimit) {
    refuse("the body is larger than 8 MiB");
    out.body.clear();
  }
  return out;
}

bool pollStalled(std::chrono::system_clock::time_point lastCompleted, std::chrono::system_clock::time_point now,
                 std::chrono::seconds limit) {
  return now - lastCompleted > limit;
}

std::shared_ptr<BrowserBridge> BrowserBridge::create(Options options) {
  return std::shared_ptr<BrowserBridge>(new BrowserBridge(std::move(options)));
}

BrowserBridge::~BrowserBridge() {
  removeSource(watchdog_);
  if (task_) task_->cancel();
}

void BrowserBridge::start() {
  if (running_) return;
  running_ = true;
  restartLoop();
  removeSource(watchdog_);
  watchdog_ = repeatOnMainLoop<BrowserBridge>(
      weak_from_this(), [](BrowserBridge& self) { self.checkStall(); }, options_.timing.watchdog);
}

void BrowserBridge::stop() {
  running_ = false;
  // Raised before the cancel, so that a callback caused by cancelling finds an outdated generation
  // and does not start another poll.
  ++generation_;
  if (task_) task_->cancel();
  task_.reset();
  removeSource(watchdog_);
  setConnected(false, "stopped");
}

void BrowserBridge::restartLoop() {
  ++generation_;
  if (task_) task_->cancel();
  task_.reset();
  // Gives the new chain the full stall limit. With the old time left in place, checkStall would
  // restart it again on its next tick.
  lastPollCompleted = std::chrono::system_clock::now();
  if (running_) poll(generation_);
}

void BrowserBridge::setConnected(bool connected, const std::string& reason) {
  // Called on every poll, but it logs and reports only a change of state.
  if (connected == connected_) return;
  connected_ = connected;
  logLine(connected ? "[bridge] connected to " + options_.agentBase + " as " + options_.clientID
                    : "[bridge] not connected: " + reason);
  if (onState) onState(connected);
}

// The same problem is logged once in a row. A successful poll clears the memory, so it is logged
// again if it returns later.
void BrowserBridge::noteProblem(const std::string& text) {
  if (text == lastProblem_) return;
  lastProblem_ = text;
  logLine("[bridge] " + text);
}

// The delayed call keeps its old generation, so if the loop restarts during the delay, poll drops
// it and two chains do not run side by side.
void BrowserBridge::retry(std::chrono::milliseconds delay, long generation) {
  if (!running_) return;
  runOnMainLoop<BrowserBridge>(weak_from_this(), [generation](BrowserBridge& self) { self.poll(generation); }, delay);
}

void BrowserBridge::poll(long generation) {
  if (!running_ || generation != generation_) return;
  const std::string url = options_.agentBase + std::string(kPollPath);
  auto parts = options_.agentBase.empty() ? std::nullopt : parseURL(url);
  if (!parts) {
    setConnected(false, "no agent configured");
    retry(options_.timing.afterNoAgent, generation);
    return;
  }
  if (parts->host.empty()) {
    setConnected(false, "not signed in to the agent");
    retry(options_.timing.afterNotSignedIn, generation);
    return;
  }
  // Anyone on the way could hand such a poll jobs that drive this browser.
  if (parts->scheme != "https" && !isLoopbackAddress(parts->host)) {
    std::string reason = options_.agentBase + " is plain http on another computer; use https to let it drive this browser";
    noteProblem("not connected: " + reason);
    setConnected(false, reason);
    // No retry is queued here, because waiting does not change the address. The next attempt comes
    // with restartLoop, which checkStall also calls once the stall limit has passed.
    return;
  }
  auto withCookies = [weak = weak_from_this(), generation, url](std::vector<AgentCookie> cookies) {
    auto self = weak.lock();
    // The cookies may arrive after a stop or restart, so the generation is compared again before
    // anything is sent.
    if (!self || !self->running_ || generation != self->generation_) return;
    // The cookie is chosen anew for each poll, so a new sign-in is picked up without a restart.
    auto cookie = cookieHeader(url, cookies, std::chrono::system_clock::now());
    if (!cookie) {
      self->setConnected(false, "not signed in to the agent");
      self->retry(self->options_.timing.afterNotSignedIn, generation);
      return;
    }
    AgentCall call;
    call.url = url;
    call.timeoutMs = static_cast<int>(self->options_.timing.pollTimeout.count());
    call.headers = {{"Cookie", *cookie}, {"X-Kelto-Bridge-Ack", "1"}, {"X-Kelto-Bridge-Client", self->options_.clientID}};
    // A waiting poll holds the bridge only weakly. The destructor can therefore run and cancel it,
    // which a strong reference here would prevent.
    std::weak_ptr<BrowserBridge> again = self;
    self->task_ = agentSend(call, [again, generation, cookie = *cookie](const AgentReply& reply, bool cancelled) {
      if (auto s = again.lock()) s->polled(generation, cookie, reply, cancelled);
    });
    // A poll carrying the sign-in is under way: the agent counts this app as connected.
    self->setConnected(true, "");
  };
  if (options_.cookies) {
    options_.cookies->all(std::move(withCookies));
  } else {
    withCookies({});
  }
}

void BrowserBridge::polled(long generation, const std::string& cookie, const AgentReply& reply, bool cancelled) {
  if (!running_ || generation != generation_) return;
  task_.reset();
  // Failed and timed-out polls count as completed too: the watchdog looks for a loop that has gone
  // silent, not for one that gets errors.
  lastPollCompleted = std::chrono::system_clock::now();
  if (cancelled) return;
  if (!reply.transportOK) {
    // A long poll that runs out of time just means there was no job, so the next one follows at
    // once and the state stays connected.
    if (reply.failure == TransportFailure::kTimedOut) {
      poll(generation);
      return;
    }
    std::string error = reply.error.empty() ? "no HTTP answer" : reply.error;
    noteProblem("poll failed: " + error);
    setConnected(false, error);
    retry(options_.timing.afterFailure, generation);
    return;
  }
  lastStatus = reply.status;
  if (reply.status == 200 || reply.status == 204) {
    lastProblem_.clear();
    setConnected(true, "");
    // The next poll goes out before the job runs, so a slow job does not hold up the loop. Jobs
    // can therefore overlap.
    poll(generation);
    if (reply.status == 200) {
      auto job = nlohmann::ordered_json::parse(reply.body, nullptr, false);
      if (job.is_object()) execute(job, cookie);
    }
    return;
  }
  // The cookie was sent but not accepted. The loop keeps trying at its own interval, so it
  // recovers once the user has signed in again.
  if (reply.status == 401) {
    setConnected(false, "the agent answered 401 — sign in again");
    retry(options_.timing.afterUnauthorized, generation);
    return;
  }
  noteProblem("poll answered HTTP " + std::to_string(reply.status));
  setConnected(false, "HTTP " + std::to_string(reply.status));
  retry(options_.timing.afterFailure, generation);
}

void BrowserBridge::checkStall() {
  auto now = std::chrono::system_clock::now();
  if (!running_ || !pollStalled(lastPollCompleted, now, options_.timing.stallLimit)) return;
  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - lastPollCompleted).count();
  logLine(fmt::format("[bridge] no poll completed for {} s — restarting the loop", seconds));
  setConnected(false, "stalled");
  restartLoop();
}

// The job runs only after the agent has answered the acknowledgement, so one it has already given
// up on is not carried out. The poll's cookie is used for the ack and the reply as well.
void BrowserBridge::execute(const nlohmann::ordered_json& raw, const std::string& cookie) {
  BridgeJob job = readBridgeJob(raw);
  std::string what = "[bridge] " + job.method + " " + job.path + ": ";
  auto self = shared_from_this();
  post(std::string(kAckPath), cookie, "{\"id\":" + jsonString(job.id) + "}",
       [self, job, what, cookie](const AgentReply& answer) {
         switch (ackVerdict(answer.status, answer.body, !answer.transportOK)) {
           case AckVerdict::kWithdrawn:
             logLine(what + "the agent withdrew job " + job.id + " before it ran");
             return;
           case AckVerdict::kNotAcknowledged:
             logLine(what + "could not acknowledge job " + job.id + " (" + reasonOf(answer) + ") — not run");
             return;
           case AckVerdict::kAccepted:
           case AckVerdict::kUnsupported:
             break;
         }
         // Checked after the acknowledgement, so the agent gets the reason as the job's 400
         // answer. Without an id there is nothing to address a reply to, and the refusal is only
         // logged.
         if (job.refusal) {
           logLine(what + "refused job " + job.id + " (" + *job.refusal + ")");
           if (!job.id.empty()) self->reply(job.id, 400, dumped({{"error", *job.refusal}}), cookie, 1);
           return;
         }
         // The bridge may have been stopped while the acknowledgement was on its way, so this is
         // checked again just before the job would run.
         if (!self->running_ || self->options_.server == nullptr) {
           self->reply(job.id, 503, R"({"error":"Agent window closed"})", cookie, 1);
           return;
         }
         // Without a remoteAgent callback the agent counts as remote.
         ControlOrigin origin{ControlOrigin::Kind::kBridge, self->options_.agentBase,
                              !self->options_.remoteAgent || self->options_.remoteAgent()};
         self->options_.server->perform(
             job.method, job.path, job.body, job.headers,
             [self, id = job.id, cookie](int status, nlohmann::json value) {
               std::string text = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
               // The reply is queued on the main loop and not sent from inside the server's
               // callback, because the bridge's state belongs to that loop.
               runOnMainLoop([self, id, status, text, cookie] { self->reply(id, status, text, cookie, 1); });
             },
             origin);
       });
}

void BrowserBridge::post(const std::string& path, const std::string& cookie, const std::string& json,
                         std::function<void(const AgentReply&)> done) {
  AgentCall call;
  call.method = "POST";
  call.url = options_.agentBase + path;
  call.timeoutMs = static_cast<int>(options_.timing.postTimeout.count());
  call.headers = {{"Content-Type", "application/json"}, {"X-Kelto-Bridge-Client", options_.clientID}, {"Cookie", cookie}};
  call.body = json;
  auto req = agentSend(call, [done](const AgentReply& reply, bool) { done(reply); });
  // When no request could be made, the callback still runs with an empty reply, so execute and
  // reply take their failure paths.
  if (!req) done(AgentReply{});
}

void BrowserBridge::reply(const std::string& id, int status, const std::string& body, const std::string& cookie,
                          size_t attempt) {
  // The body goes into the payload as raw JSON, not as a quoted string, so text that is not valid
  // UTF-8 is replaced by an empty object to keep the payload readable.
  std::string inserted = g_utf8_validate(body.data(), static_cast<gssize>(body.size()), nullptr) ? body : "{}";
  std::string payload = "{\"id\":" + jsonString(id) + ",\"status\":" + std::to_string(status) + ",\"body\":" + inserted + "}";
  auto self = shared_from_this();
  post(std::string(kReplyPath), cookie, payload, [self, id, status, body, cookie, attempt](const AgentReply& answer) {
    const auto& retries = self->options_.timing.replyRetries;
    // Only failures that may pass are tried again: no answer, 429 and the 5xx codes. Another
    // status such as 400 would not change by repeating the same payload.
    bool again = !answer.transportOK || answer.status == 0 || answer.status >= 500 || answer.status == 429;
    // attempt starts at 1 and picks the delay at attempt - 1. With two delays configured, attempts
    // 1 and 2 are followed by a retry and a failed attempt 3 is logged as lost.
    if (again && attempt <= retries.size()) {
      logLine(fmt::format("[bridge] reply to job {} failed ({}), attempt {} — retrying", id, reasonOf(answer), attempt));
      runOnMainLoop([self, id, status, body, cookie, attempt] { self->reply(id, status, body, cookie, attempt + 1); },
                    retries[attempt - 1]);
      return;
    }
    if (!answer.transportOK || answer.status != 200) {
      logLine("[bridge] reply to job " + id + " lost (" + reasonOf(answer) + ") — the agent will time out on it");
      return;
    }
    auto j = nlohmann::json::parse(answer.body, nullptr, false);
    // Only an explicit "ok": false means the reply was too late; an answer without that field is
    // accepted silently.
    if (j.is_object() && j.contains("ok") && j["ok"].is_boolean() && !j["ok"].get<bool>()) {
      logLine("[bridge] reply to job " + id + " came too late — the agent had given up on it");
    }
  });
}

}  // namespace keltomac
