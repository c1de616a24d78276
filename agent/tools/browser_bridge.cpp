// The browser bridge: pending commands, open polls, deliveries with their acknowledgement timers,
// the skip table, and the three web UI routes. One mutex guards all of it, bindings included.
#include "tools/browser_bridge.hpp"

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/outside_errors.hpp"
#include "base/sync.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "core/tool_catalog_generation.hpp"
#include "tools/internal/browser_binding.hpp"

namespace kelto {
namespace {

using SteadyClock = std::chrono::steady_clock;
using SysClock = std::chrono::system_clock;
using namespace std::chrono_literals;

constexpr size_t kMaxPending = 64;
constexpr size_t kMaxWaiters = 128;
constexpr int kMaxHandoffs = 4;
constexpr size_t kMaxAckBytes = 4096;
constexpr size_t kMaxReplyBytes = 16u << 20;
constexpr size_t kMaxIDBytes = 128;
constexpr size_t kMaxClientBytes = 64;

struct BridgeReply {
  int status = 200;
  std::string body;
};

struct BridgeRequest {
  std::string id;
  std::string method;
  std::string path;
  std::string body;  // raw JSON; empty when none
  BrowserHeaders headers;
  Context ctx;
  Notifier wake;  // a post to reply or done

  // The rest is guarded by the bridge mutex.
  std::optional<BridgeReply> reply;
  std::optional<Error> done;
  std::string client;
  bool acks = false;
  bool acked = false;
  bool replied = false;
  bool taken = false;
  bool finished = false;
  int handoffs = 0;
  SteadyClock::time_point handedAt{};
  std::string deliveryID;
  std::optional<TimerService::TimerID> ackTimer;
};
using RequestPtr = std::shared_ptr<BridgeRequest>;

struct BridgeDelivery {
  std::string id;
  RequestPtr req;
};

struct BridgeWaiter {
  std::string client;
  bool acks = false;
  std::optional<BridgeDelivery> slot;  // guarded by the bridge mutex
  Notifier wake;
};
using WaiterPtr = std::shared_ptr<BridgeWaiter>;

struct BridgeState {
  std::mutex mu;
  std::unordered_set<RequestPtr> pending;
  std::deque<RequestPtr> queue;
  std::deque<WaiterPtr> waiters;
  std::unordered_map<std::string, SysClock::time_point> skips;
  std::unordered_map<std::string, RequestPtr> deliveries;
  BindingMap bindings;
  BridgeTimings timings;
  // Acknowledgement timers to stop once the mutex is released: stopping waits for a running
  // callback, which itself waits for the mutex.
  std::vector<TimerService::TimerID> stopTimers;
};

BridgeState& state() {
  static auto* s = new BridgeState();
  return *s;
}

std::atomic<std::int64_t> gLastPollNanos{0};
std::atomic<bool> gAnnounced{false};
std::atomic<std::uint64_t> gRequestCounter{0};
std::atomic<std::int64_t> gConnectedWindowNanos{std::chrono::nanoseconds(40s).count()};

// The bridge mutex; on release it stops the timers that retired deliveries left running.
class Locked {
 public:
  Locked() : lk_(state().mu) {}
  ~Locked() { unlock(); }
  void unlock() {
    if (!lk_.owns_lock()) return;
    std::vector<TimerService::TimerID> stop;
    stop.swap(state().stopTimers);
    lk_.unlock();
    for (auto id : stop) TimerService::instance().cancel(id);
  }

 private:
  std::unique_lock<std::mutex> lk_;
};

std::int64_t nowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(SysClock::now().time_since_epoch()).count();
}

void postDoneLocked(BridgeRequest& req, Error err) {
  req.done = std::move(err);
  req.wake.notify();
}

void retireLocked(BridgeRequest& req) {
  if (req.ackTimer) {
    state().stopTimers.push_back(*req.ackTimer);
    req.ackTimer.reset();
  }
  if (!req.deliveryID.empty()) state().deliveries.erase(req.deliveryID);
  req.deliveryID.clear();
}

// Returns whether this call finished the request (so that it may post the one outcome).
bool forgetLocked(const RequestPtr& req) {
  if (req->finished) return false;
  req->finished = true;
  retireLocked(*req);
  auto& s = state();
  s.pending.erase(req);
  std::erase(s.queue, req);
  return true;
}

void forgetWith(const RequestPtr& req, Error err) {
  if (forgetLocked(req)) postDoneLocked(*req, std::move(err));
}

void skipLocked(const std::string& client, std::chrono::seconds d, const std::string& reason) {
  const auto until = SysClock::now() + d;
  auto& entry = state().skips[client];
  if (until > entry) entry = until;
  KLOG("[browser-bridge] skipping {} for {}: {}", quote(client), formatDuration(d), reason);
}

std::string clockText(SysClock::time_point tp) {
  const std::time_t t = SysClock::to_time_t(tp);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void dispatchLocked();

void expireAck(const std::string& deliveryID, const std::weak_ptr<BridgeRequest>& weak);

void requeueLocked(const RequestPtr& req, const std::string& deliveryID) {
  if (req->finished || req->deliveryID != deliveryID || req->acked || req->replied) return;
  if (auto err = req->ctx.err()) {
    forgetWith(req, *err);
    return;
  }
  if (req->handoffs < kMaxHandoffs) {
    retireLocked(*req);
    req->client.clear();
    req->acks = false;
    req->acked = false;
    state().queue.push_front(req);
    KLOG("[browser-bridge] {} back in queue", req->id);
    dispatchLocked();
    return;
  }
  forgetWith(req, Error(fmt::format("browser bridge: no browser app acknowledged the request ({} attempts)",
                                    req->handoffs)));
}

// The waiter for a request bound to `bound` ("" takes any): not skipped first, then anyone.
WaiterPtr chooseWaiterLocked(const std::string& bound) {
  auto& s = state();
  const auto now = SysClock::now();
  auto pick = [&](bool honourSkips) -> std::deque<WaiterPtr>::iterator {
    auto first = s.waiters.end();
    for (auto it = s.waiters.begin(); it != s.waiters.end(); ++it) {
      const auto& w = *it;
      if (!bound.empty() && w->client != bound) continue;
      if (honourSkips) {
        if (auto sk = s.skips.find(w->client); sk != s.skips.end() && sk->second > now) continue;
      }
      if (w->acks) return it;
      if (first == s.waiters.end()) first = it;
    }
    return first;
  };
  auto it = pick(true);
  if (it == s.waiters.end()) {
    it = pick(false);
    if (it == s.waiters.end()) return nullptr;
    const auto& client = (*it)->client;
    if (auto sk = s.skips.find(client); sk != s.skips.end()) {
      KLOG("[browser-bridge] {} is on a skip until {} but is the only app polling — asking it anyway",
           quote(client), clockText(sk->second));
    }
  }
  WaiterPtr w = *it;
  s.waiters.erase(it);
  return w;
}

void dispatchLocked() {
  auto& s = state();
  const auto now = SysClock::now();
  std::erase_if(s.skips, [&](const auto& kv) { return kv.second <= now; });
  for (size_t i = 0; i < s.queue.size();) {
    RequestPtr req = s.queue[i];
    if (auto err = req->ctx.err()) {
      forgetWith(req, *err);
      continue;
    }
    // With no poll open nothing can be handed out, so the binding reads (database queries under
    // the mutex) wait for the next dispatch that has a poll to offer.
    if (s.waiters.empty()) {
      ++i;
      continue;
    }
    const auto keys = bridgeRouteKeys(req->path, req->headers);
    auto bound = bridgeRouteLocked(s.bindings, keys);
    if (!bound) {
      forgetWith(req, bound.error());
      continue;
    }
    WaiterPtr w = chooseWaiterLocked(*bound);
    if (!w) {
      ++i;
      continue;
    }
    if (Status st = bridgeBindLocked(s.bindings, keys, w->client); !st) {
      s.waiters.push_front(w);
      forgetWith(req, st.error());
      continue;
    }
    s.queue.erase(s.queue.begin() + static_cast<std::ptrdiff_t>(i));
    req->client = w->client;
    req->acks = w->acks;
    req->acked = false;
    req->taken = true;
    req->handoffs += 1;
    req->handedAt = SteadyClock::now();
    req->deliveryID = uuidV4();
    s.deliveries[req->deliveryID] = req;
    if (w->acks) {
      req->ackTimer = TimerService::instance().schedule(
          SteadyClock::now() + s.timings.ack,
          [id = req->deliveryID, weak = std::weak_ptr<BridgeRequest>(req)] { expireAck(id, weak); });
    }
    w->slot = BridgeDelivery{req->deliveryID, req};
    w->wake.notify();
    KLOG("[browser-bridge] {} {} {} → {} (attempt {}, ack={})", req->id, req->method, quote(req->path),
         quote(w->client), req->handoffs, w->acks);
  }
}

void expireAck(const std::string& deliveryID, const std::weak_ptr<BridgeRequest>& weak) {
  RequestPtr req = weak.lock();
  if (!req) return;
  Locked lock;
  if (req->finished || req->deliveryID != deliveryID || req->acked || req->replied) return;
  req->ackTimer.reset();  // this callback is the timer
  if (auto err = req->ctx.err()) {
    forgetWith(req, *err);
    return;
  }
  skipLocked(req->client, 60s, req->id + " not acknowledged");
  requeueLocked(req, deliveryID);
}

void timeoutRequest(const RequestPtr& req) {
  Locked lock;
  if (req->finished) return;
  if (!req->client.empty() && (!req->acks || req->acked)) skipLocked(req->client, 300s, req->id + " never answered");
  const std::string client = req->client;
  forgetLocked(req);
  KLOG("[browser-bridge] {} {} {}: no reply from {}", req->id, req->method, quote(req->path), quote(client));
  postDoneLocked(*req, Error("browser bridge timeout — no reply from the browser app; an accepted command may have "
                             "run, do not replay it automatically"));
}

void forgetRequest(const RequestPtr& req) {
  Locked lock;
  forgetLocked(req);
}

// Whether a poster may act on the request behind a delivery id.
bool replyMatchesLocked(const RequestPtr& req, const http::Request& r, const std::string& poster) {
  if (!req || req->finished || req->replied || req->ctx.done()) return false;
  return !r.headers.has("X-Kelto-Bridge-Client") || poster == req->client;
}

RequestPtr deliveryLocked(const std::string& id) {
  auto& s = state();
  auto it = s.deliveries.find(id);
  return it == s.deliveries.end() ? nullptr : it->second;
}

std::string remoteHost(std::string_view addr) {
  if (addr.starts_with('[')) {
    if (auto end = addr.find(']'); end != std::string_view::npos) return std::string(addr.substr(1, end - 1));
    return std::string(addr);
  }
  const auto colon = addr.rfind(':');
  if (colon == std::string_view::npos || addr.find(':') != colon) return std::string(addr);
  return std::string(addr.substr(0, colon));
}

// A raw JSON body as a value for the job; null when empty or not JSON.
nlohmann::json rawJSON(std::string_view body) {
  if (body.empty()) return nullptr;
  auto v = parseJSON(body);
  return v ? std::move(*v) : nlohmann::json(nullptr);
}

void writeDelivery(http::ResponseWriter& w, const BridgeDelivery& d) {
  nlohmann::ordered_json job;
  {
    Locked lock;
    const auto& req = *d.req;
    if (req.finished || req.deliveryID != d.id || req.ctx.done()) {
      lock.unlock();
      w.writeHeader(204);
      return;
    }
    job["id"] = d.id;
    job["method"] = req.method;
    job["path"] = req.path;
    job["body"] = rawJSON(req.body);
    if (req.headers.empty()) {
      job["headers"] = nullptr;
    } else {
      job["headers"] = nlohmann::ordered_json::object();
      for (const auto& [k, v] : req.headers) job["headers"][k] = v;
    }
  }
  jsonResponse(w, 200, job);
}

// Takes the waiter off the list and out of reach; returns what was already put in its slot.
std::optional<BridgeDelivery> unwait(const WaiterPtr& w) {
  Locked lock;
  std::erase(state().waiters, w);
  std::optional<BridgeDelivery> d = std::move(w->slot);
  w->slot.reset();
  return d;
}

}  // namespace

bool browserBridgeConnected() {
  const std::int64_t last = gLastPollNanos.load();
  return last != 0 && nowNanos() - last < gConnectedWindowNanos.load();
}

std::string bridgeClientOf(const http::Request& r) {
  std::string id(trimSpace(r.headers.get("X-Kelto-Bridge-Client")));
  if (id.size() > kMaxClientBytes) id.resize(kMaxClientBytes);
  if (!id.empty()) return id;
  return remoteHost(r.remoteAddr);
}

Result<bool> browserBridgeBound(std::string_view path, const BrowserHeaders& headers) {
  std::string client = TRY(browserBridgeBoundClient(path, headers));
  return !client.empty();
}

Result<std::string> browserBridgeBoundClient(std::string_view path, const BrowserHeaders& headers) {
  Locked lock;
  return bridgeRouteLocked(state().bindings, bridgeRouteKeys(path, headers));
}

BrowserAnswer browserBridgeDoContext(const Context& ctx, std::string_view method, std::string_view path,
                                     std::string body, const BrowserHeaders& headers) {
  if (auto err = ctx.err()) return {.error = *err};
  auto bound = browserBridgeBound(path, headers);
  if (!bound) return {.error = bound.error()};
  if (!browserBridgeConnected() && !*bound) return {.error = Error("no browser bridge connected")};

  auto req = std::make_shared<BridgeRequest>();
  req->id = fmt::format("b{}", gRequestCounter.fetch_add(1) + 1);
  req->method = std::string(method);
  req->path = std::string(path);
  req->body = std::move(body);
  req->headers = headers;
  req->ctx = ctx;
  BridgeTimings timings;
  {
    Locked lock;
    auto& s = state();
    timings = s.timings;
    if (s.pending.size() >= kMaxPending) return {.error = Error("browser bridge busy — too many pending requests")};
    s.pending.insert(req);
    s.queue.push_back(req);
    dispatchLocked();
  }

  const auto start = SteadyClock::now();
  const auto pickUpAt = start + timings.pickUp;
  const auto overallAt = start + timings.overall;
  bool pickUpChecked = false;
  bool timedOut = false;
  for (;;) {
    {
      Locked lock;
      if (req->reply) {
        BridgeReply reply = std::move(*req->reply);
        lock.unlock();
        if (reply.status >= 400) {
          return {
              .body = reply.body,
              .error = Error(fmt::format("browser bridge {}: {}", reply.status, bodyExcerpt(reply.body)))};
        }
        return {.body = std::move(reply.body)};
      }
      if (req->done) {
        Error err = *req->done;
        forgetLocked(req);
        return {.error = std::move(err)};
      }
    }
    const auto now = SteadyClock::now();
    if (!timedOut && now >= overallAt) {
      timedOut = true;
      timeoutRequest(req);
      continue;
    }
    if (!pickUpChecked && now >= pickUpAt) {
      pickUpChecked = true;
      bool neverTaken = false;
      std::string client;
      {
        Locked lock;
        neverTaken = !req->taken && !req->finished;
        if (neverTaken) forgetLocked(req);
        if (auto c = bridgeRouteLocked(state().bindings, bridgeRouteKeys(req->path, req->headers))) client = *c;
      }
      if (neverTaken) {
        KLOG("[browser-bridge] {} {} {}: no poller took it", req->id, req->method, quote(req->path));
        if (!client.empty()) {
          return {.error = Error(fmt::format("browser computer {} is disconnected or busy; reconnect that computer. "
                                             "The command was not sent to another computer",
                                             quote(client)))};
        }
        return {.error = Error("browser bridge busy — the browser app didn't pick up the request")};
      }
      continue;
    }
    const auto next = (pickUpChecked || timedOut) ? overallAt : std::min(pickUpAt, overallAt);
    const auto wait = timedOut ? std::chrono::nanoseconds(1s) : std::max<SteadyClock::duration>(next - now, 0ns);
    if (!req->wake.waitFor(ctx, wait) && ctx.done()) {
      forgetRequest(req);
      return {.error = ctx.err().value_or(errCanceled())};
    }
  }
}

void handleBrowserBridgePoll(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return jsonError(w, 405, "GET required");
  if (!geminiLiveSameOrigin(r)) return jsonError(w, 403, "same-origin request required");
  const std::string client = bridgeClientOf(r);
  const bool acks = r.headers.get("X-Kelto-Bridge-Ack") == "1";
  // Exchanges, so that of polls arriving together only the first sees the app as newly connected.
  const std::int64_t now = nowNanos();
  const std::int64_t last = gLastPollNanos.exchange(now);
  const bool wasConnected = last != 0 && now - last < gConnectedWindowNanos.load();
  const bool firstAnnouncement = !gAnnounced.exchange(true);
  if (!wasConnected || firstAnnouncement) {
    bumpToolCatalogGeneration();
    KLOG("[browser-bridge] app connected: {} from {} (ack={})", quote(client), quote(remoteHost(r.remoteAddr)), acks);
  }

  auto waiter = std::make_shared<BridgeWaiter>();
  waiter->client = client;
  waiter->acks = acks;
  std::chrono::milliseconds pollFor{};
  {
    Locked lock;
    auto& s = state();
    if (s.waiters.size() >= kMaxWaiters) {
      lock.unlock();
      return jsonError(w, 503, "too many browser polls");
    }
    pollFor = s.timings.poll;
    s.waiters.push_back(waiter);
    dispatchLocked();
  }

  (void)waiter->wake.waitFor(r.ctx(), pollFor);  // the slot tells what happened
  std::optional<BridgeDelivery> d = unwait(waiter);
  if (r.ctx().done()) {
    // A job the app never saw goes back to the queue while it may be re-sent.
    if (d) {
      Locked lock;
      if (d->req->acks) requeueLocked(d->req, d->id);
    }
    // At shutdown the app is still there and waits for an answer it can decode; an app that
    // went away gets nothing.
    if (const auto cause = r.ctx().cause(); cause && errorIs(*cause, http::errServerClosed()))
      return jsonError(w, 503, "agent is shutting down");
    return;
  }
  if (!d) {
    w.writeHeader(204);
    return;
  }
  writeDelivery(w, *d);
}

void handleBrowserBridgeAck(http::ResponseWriter& w, http::Request& r) {
  if (!geminiLivePOST(w, r)) return;
  auto body = r.readBody(kMaxAckBytes);
  std::string id;
  bool valid = false;
  if (body) {
    if (auto v = parseJSON(*body); v && v->is_object()) {
      auto it = v->find("id");
      if (it == v->end() || it->is_null()) {
        valid = true;
      } else if (it->is_string()) {
        id = it->get<std::string>();
        valid = id.size() <= kMaxIDBytes;
      }
    }
  }
  if (!valid) return jsonError(w, 400, "invalid browser acknowledgement");
  const std::string poster = bridgeClientOf(r);
  bool ok = false;
  {
    Locked lock;
    RequestPtr req = deliveryLocked(id);
    if (replyMatchesLocked(req, r, poster) && req->acks) {
      req->acked = true;
      if (req->ackTimer) {
        state().stopTimers.push_back(*req->ackTimer);
        req->ackTimer.reset();
      }
      ok = true;
      KLOG("[browser-bridge] {} acknowledged by {}", req->id, quote(req->client));
    } else {
      KLOG("[browser-bridge] rejected stale or mismatched ack from {}", quote(poster));
    }
  }
  jsonResponse(w, 200, nlohmann::json{{"ok", ok}});
}

void handleBrowserBridgeReply(http::ResponseWriter& w, http::Request& r) {
  if (!geminiLivePOST(w, r)) return;
  auto body = r.readBody(kMaxReplyBytes);
  std::string id;
  int status = 0;
  nlohmann::json replyBody;
  bool valid = false;
  if (body) {
    if (auto v = parseJSON(*body); v && v->is_object()) {
      valid = true;
      if (auto it = v->find("id"); it != v->end() && !it->is_null()) {
        valid = it->is_string() && it->get_ref<const std::string&>().size() <= kMaxIDBytes;
        if (valid) id = it->get<std::string>();
      }
      if (auto it = v->find("status"); valid && it != v->end() && !it->is_null()) {
        valid = it->is_number_integer();
        if (valid) {
          const auto n = it->get<std::int64_t>();
          valid = n == 0 || (n >= 100 && n <= 599);
          status = static_cast<int>(n);
        }
      }
      if (auto it = v->find("body"); it != v->end()) replyBody = *it;
    }
  }
  if (!valid) return jsonError(w, 400, "invalid browser reply");
  const std::string poster = bridgeClientOf(r);
  bool ok = false;
  {
    Locked lock;
    RequestPtr req = deliveryLocked(id);
    if (replyMatchesLocked(req, r, poster) && (!req->acks || req->acked)) {
      ok = true;
      if (status == 0) status = 200;
      Status bound = status < 400 ? bridgeRememberTabsLocked(state().bindings, req->path, req->client, replyBody)
                                  : Status{};
      if (!bound) {
        forgetWith(req, Error::wrapping("browser replied, but its tab binding could not be saved; command may have "
                                        "run, do not replay it: " + bound.error().text(),
                                        bound.error()));
      } else {
        req->replied = true;
        const auto took = std::chrono::round<std::chrono::milliseconds>(SteadyClock::now() - req->handedAt);
        forgetLocked(req);
        req->reply = BridgeReply{status, replyBody.is_discarded() ? "null" : replyBody.dump()};
        req->wake.notify();
        KLOG("[browser-bridge] {} ← {} from {} in {}", req->id, status, quote(req->client), formatDuration(took));
      }
    } else {
      KLOG("[browser-bridge] rejected stale or mismatched reply from {}", quote(poster));
    }
  }
  jsonResponse(w, 200, nlohmann::json{{"ok", ok}});
}

void setBridgeTimings(BridgeTimings timings) {
  gConnectedWindowNanos.store(std::chrono::nanoseconds(timings.connected).count());
  Locked lock;
  state().timings = timings;
}

BridgeStats browserBridgeStats() {
  Locked lock;
  const auto& s = state();
  return {.pending = s.pending.size(), .queued = s.queue.size(), .waiters = s.waiters.size()};
}

void resetBrowserBridge() {
  Locked lock;
  auto& s = state();
  for (const auto& req : std::vector<RequestPtr>(s.pending.begin(), s.pending.end())) {
    forgetWith(req, Error("browser bridge reset"));
  }
  s.queue.clear();
  s.waiters.clear();
  s.skips.clear();
  s.deliveries.clear();
  s.bindings.clear();
  gLastPollNanos.store(0);
  gAnnounced.store(false);
}

}  // namespace kelto
