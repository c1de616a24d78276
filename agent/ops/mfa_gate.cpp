// The two-factor gates: HTTP admission, the shared watch over admitted requests, chat messages.
#include "ops/mfa_gate.hpp"

#include <arpa/inet.h>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <map>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/json_response.hpp"
#include "ops/mfa.hpp"

namespace kelto {

namespace {

using namespace std::chrono_literals;

constexpr auto kWatchTick = 1s;
constexpr std::string_view kChannelRequired =
    "🔒 2FA required. In a private chat, send /2fa followed by your authenticator code or a recovery code.";
constexpr std::string_view kChannelPrivateOnly =
    "🔒 Send /2fa with your code in a private chat, never in a group.";
constexpr std::string_view kChatTooManyAttempts = "Too many attempts. Try again in 5 minutes";

// Wrong chat codes never move the stored counter, or any chat user could keep every web and
// API verification blocked. They are counted here instead: per actor, and in one budget of all
// chat actors so that many accounts together cannot guess at length either.
class ChatCodeBudget {
 public:
  static constexpr int kPerActor = 5;
  static constexpr int kAllChats = 20;
  static constexpr std::int64_t kBlockSeconds = 300;

  bool admits(const std::string& actor) {
    std::lock_guard lk(mu_);
    const std::int64_t now = mfaNow();
    if (now < all_.blockedUntil) return false;
    auto it = actors_.find(actor);
    return it == actors_.end() || now >= it->second.blockedUntil;
  }
  void failed(const std::string& actor) {
    std::lock_guard lk(mu_);
    const std::int64_t now = mfaNow();
    count(actors_[actor], kPerActor, now);
    count(all_, kAllChats, now);
  }
  void succeeded(const std::string& actor) {
    std::lock_guard lk(mu_);
    actors_.erase(actor);
    all_ = {};
  }
  void resetForTesting() {
    std::lock_guard lk(mu_);
    actors_.clear();
    all_ = {};
  }

 private:
  struct Counter {
    int failures = 0;
    std::int64_t blockedUntil = 0;
  };
  static void count(Counter& c, int limit, std::int64_t now) {
    if (c.blockedUntil != 0 && now >= c.blockedUntil) c = {};  // a block that ran out starts again
    if (++c.failures >= limit) c.blockedUntil = now + kBlockSeconds;
  }

  std::mutex mu_;
  std::map<std::string, Counter> actors_;
  Counter all_;
};

ChatCodeBudget& chatCodeBudget() {
  static auto* budget = new ChatCodeBudget();
  return *budget;
}

// The host part of "host", "host:port", "[v6]" or "[v6]:port"; nullopt when it does not parse.
std::optional<std::string> hostPart(std::string_view hp) {
  auto digitsOnly = [](std::string_view s) {
    for (char c : s) {
      if (c < '0' || c > '9') return false;
    }
    return true;
  };
  if (hp.empty()) return std::nullopt;
  if (hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty() && (rest.front() != ':' || !digitsOnly(rest.substr(1)))) return std::nullopt;
    std::string inside(hp.substr(1, close - 1));
    in6_addr a6{};
    if (inet_pton(AF_INET6, inside.c_str(), &a6) != 1) return std::nullopt;
    return inside;
  }
  size_t colon = hp.find(':');
  if (colon == std::string_view::npos) return std::string(hp);
  // An IPv6 address needs its brackets here.
  if (hp.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  if (!digitsOnly(hp.substr(colon + 1)) || colon == 0) return std::nullopt;
  return std::string(hp.substr(0, colon));
}

bool loopbackIP(const std::string& text) {
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
}

// "2026-12-15T21:04:05+01:00" in the local time zone ("Z" when it is UTC).
std::string rfc3339Local(std::int64_t unix) {
  std::time_t t = static_cast<std::time_t>(unix);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return out + fmt::format("{}{:02}:{:02}", sign, off / 3600, (off / 60) % 60);
}

// One ticker thread for every watched request. Cancel functions run only under mu, so once a
// watch is erased nothing can call its cancel function again.
class WatchTicker {
 public:
  std::uint64_t add(std::string actor, CancelFunc cancel, Context ctx) {
    std::lock_guard lk(mu_);
    if (!started_) {
      std::thread t([this] { run(); });
      pthread_setname_np(t.native_handle(), "mfa-watch");
      t.detach();
      started_ = true;
    }
    std::uint64_t id = next_++;
    watches_.emplace(id, Watch{std::move(actor), std::move(cancel), std::move(ctx)});
    // Only a ticker waiting for something to watch needs the news; one waiting for its tick would
    // wake for nothing, once a request.
    if (idle_) cv_.notify_all();
    return id;
  }

  void remove(std::uint64_t id) {
    std::lock_guard lk(mu_);
    watches_.erase(id);
  }

  size_t count() {
    std::lock_guard lk(mu_);
    return watches_.size();
  }

 private:
  struct Watch {
    std::string actor;
    CancelFunc cancel;
    Context ctx;
  };

  [[noreturn]] void run() {
    auto next = std::chrono::steady_clock::now() + kWatchTick;
    for (;;) {
      std::map<std::string, bool> allowed;
      {
        std::unique_lock lk(mu_);
        if (watches_.empty()) {
          idle_ = true;
          cv_.wait(lk, [&] { return !watches_.empty(); });
          idle_ = false;
          next = std::chrono::steady_clock::now() + kWatchTick;
        }
        // Notifications of new watches must not bring the tick forward.
        while (std::chrono::steady_clock::now() < next) cv_.wait_until(lk, next);
        next += kWatchTick;
        if (std::chrono::steady_clock::now() > next) next = std::chrono::steady_clock::now() + kWatchTick;
        for (const auto& [id, watch] : watches_) allowed.emplace(watch.actor, false);
      }
      // Each actor once per tick, and without the lock: reading the state may wait on storage.
      for (auto& [actor, ok] : allowed) ok = mfaAllowed(actor);
      std::lock_guard lk(mu_);
      for (auto it = watches_.begin(); it != watches_.end();) {
        auto verdict = allowed.find(it->second.actor);
        // A watch added during the reads waits for the next tick.
        bool lapsed = it->second.ctx.done() || (verdict != allowed.end() && !verdict->second);
        if (!lapsed) {
          ++it;
          continue;
        }
        it->second.cancel();
        it = watches_.erase(it);
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<std::uint64_t, Watch> watches_;
  std::uint64_t next_ = 1;
  bool started_ = false;
  bool idle_ = false;  // the thread waits for a watch to be added
};

WatchTicker& ticker() {
  // Never destroyed: its thread runs until the process ends.
  static WatchTicker* t = new WatchTicker;
  return *t;
}

}  // namespace

std::string mfaAPIActor(const http::Request& r) {
  return "api:" + sha256Hex(r.headers.get("Authorization")) + ":" + sha256Hex(r.headers.get("X-Kelto-2FA"));
}

void mfaReject(http::ResponseWriter& w, const Error* err) {
  // The caller sees only that verification is unavailable; the operator needs the reason.
  if (err) KLOG("[2fa] cannot read the two-factor state: {}", err->text());
  w.header().set("Cache-Control", "no-store");
  nlohmann::ordered_json body;
  body["error"] = err ? "Security verification unavailable" : "2FA required";
  body["code"] = "mfa_required";
  jsonResponse(w, err ? 503 : 403, body);
}

bool mfaSecureRequest(const http::Request& r) {
  if (r.tls) return true;
  auto peer = hostPart(r.remoteAddr);
  if (!peer || !loopbackIP(*peer)) return false;
  std::string_view addressed = r.host;
  // An absolute-form target names the host itself, before the Host header.
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!hasPrefix(r.target, scheme)) continue;
    std::string_view rest = std::string_view(r.target).substr(scheme.size());
    addressed = rest.substr(0, rest.find_first_of("/?#"));
    if (size_t at = addressed.rfind('@'); at != std::string_view::npos) addressed = addressed.substr(at + 1);
    break;
  }
  auto host = hostPart(addressed);
  if (!host) return false;
  return equalFoldASCII(*host, "localhost") || loopbackIP(*host);
}

void mfaServe(const http::Handler& handler, http::ResponseWriter& w, http::Request& r,
              const std::string& actor) {
  MFAAccess access = mfaAccess(actor);
  if (access.error) return mfaReject(w, &*access.error);
  const auto wallNow = std::chrono::system_clock::now();
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(wallNow.time_since_epoch()).count();
  if (access.enabled && now >= access.expires) return mfaReject(w);

  const Context original = r.ctx();
  std::optional<CancelableContext> deadline;
  if (access.enabled) {
    auto left = std::chrono::system_clock::time_point(std::chrono::seconds(access.expires)) - wallNow;
    deadline =
        withDeadline(original, std::chrono::steady_clock::now() +
                                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
  }
  CancelableContext derived = withCancel(deadline ? deadline->ctx : original);
  // The handler sees the narrowed context; the request itself is the same (its body streams).
  r.setContext(derived.ctx);
  MFAStopWatch stop = mfaWatchConnection(r, actor, derived.cancel);
  handler(w, r);
  stop();
  derived.cancel();
  if (deadline) deadline->cancel();
  r.setContext(original);
}

MFAStopWatch mfaWatchConnection(const http::Request& r, const std::string& actor, CancelFunc cancel) {
  std::uint64_t id = ticker().add(actor, std::move(cancel), r.ctx());
  return [id] { ticker().remove(id); };
}

size_t mfaWatchCount() { return ticker().count(); }

MFAChannelVerdict mfaChannelGate(const std::string& actor, std::string_view text, bool privateChat) {
  std::vector<std::string> words = fields(text);
  if (!words.empty()) {
    std::string_view command = words[0];
    command = command.substr(0, command.find('@'));
    if (equalFoldASCII(command, "/2fa") && !privateChat) return {true, std::string(kChannelPrivateOnly)};
    if (equalFoldASCII(command, "/2fa") && words.size() == 2) {
      if (!chatCodeBudget().admits(actor)) return {true, std::string(kChatTooManyAttempts)};
      auto expires = mfaVerify(actor, words[1], MFAFailures::kCaller);
      if (!expires) {
        if (errorAs<MFAInvalidCode>(expires.error())) chatCodeBudget().failed(actor);
        return {true, expires.error().text()};
      }
      chatCodeBudget().succeeded(actor);
      return {true, fmt::format("✅ 2FA verified until {}. Send your request again.", rfc3339Local(*expires))};
    }
  }
  if (mfaAllowed(actor)) return {};
  return {true, std::string(kChannelRequired)};
}

void resetMFAChatBudgetForTesting() { chatCodeBudget().resetForTesting(); }

}  // namespace kelto
