// Web sign-in: tokens, the hashed session store and its file, the sign-in limiter, sign-out and
// the start record.
#include "webui/webui_auth.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cli_engines/engine_labels.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "models/context_window.hpp"
#include "models/model_catalog.hpp"
#include "models/provider_identity.hpp"
#include "ops/listeners.hpp"
#include "projects/project_services.hpp"
#include "voice/dictation.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

constexpr std::string_view kCookieName = "zkui";
constexpr std::string_view kSessionsFile = "webui_sessions.json";
constexpr auto kSessionLifetime = std::chrono::hours(24 * 30);
constexpr std::string_view kCookieAttributes = "; Path=/; HttpOnly; SameSite=Lax; Max-Age=2592000";
constexpr std::string_view kDeletionCookie = "zkui=; Path=/; Max-Age=0";
constexpr size_t kTokenBytes = 24;
constexpr size_t kLoginBodyLimit = 4096;
constexpr auto kFailedLoginPause = 600ms;

std::atomic<const Clock*> gClockForTesting{nullptr};

const Clock& authClock() {
  const Clock* c = gClockForTesting.load();
  return c != nullptr ? *c : realClock();
}

// ---- Session store ----

struct SessionStore {
  std::mutex mu;
  std::map<std::string, SysTime, std::less<>> expiry;
};

SessionStore& sessions() {
  static SessionStore store;
  return store;
}

std::string sessionsPath() { return (std::filesystem::path(config()->dataDir) / kSessionsFile).string(); }

// The caller holds the session lock, so writes never interleave and the file ends as the map.
void uiSaveSessionsLocked(const SessionStore& store) {
  json out = json::object();
  for (const auto& [key, expires] : store.expiry) out[key] = formatRFC3339Nano(expires);
  if (auto st = atomicWriteFile(sessionsPath(), dumpJSON(out), 0600); !st) {
    KLOG("[webui] could not save sign-in sessions: {}", st.error());
  }
}

// ---- Sign-in limiter ----

// Three limits, each a count of failures that blocks for a minute once reached: one address, one
// user name from any number of addresses, and the whole process, whose budget counts failures
// within a minute so that many addresses guessing together are judged at most that many times.
constexpr int kMaxFailures = 5;
constexpr int kMaxNameFailures = 10;
constexpr int kFailureBudget = 20;
constexpr auto kBlockTime = 60s;
// As many addresses as the server admits connections at once; past that the entry changed
// longest ago goes, so a flood of new addresses cannot grow the table.
constexpr size_t kMaxTrackedAddresses = 4096;
constexpr size_t kMaxTrackedNames = 1024;
// Names are counted by their start, so a table of long made-up names stays small.
constexpr size_t kNameKeyBytes = 256;
constexpr std::string_view kWebuiAuthTooManyAttempts = "too many attempts — try again in a minute";

using SteadyTime = std::chrono::steady_clock::time_point;

struct Attempts {
  int failures = 0;
  SteadyTime blockedUntil{};
};

// Failure counts by key, at most `cap` of them: the entry changed longest ago goes first.
class AttemptRecords {
 public:
  explicit AttemptRecords(size_t cap) : cap_(cap) {}

  Attempts get(std::string_view key) const {
    auto it = entries_.find(key);
    return it == entries_.end() ? Attempts{} : it->second.attempts;
  }

  // The entry of key, made the newest; the oldest is dropped when the table is over its cap.
  Attempts& touch(std::string_view key) {
    auto it = entries_.find(key);
    if (it == entries_.end()) {
      it = entries_.emplace(std::string(key), Entry{}).first;
    } else {
      byAge_.erase(it->second.stamp);
    }
    it->second.stamp = next_++;
    byAge_.emplace(it->second.stamp, it);
    if (entries_.size() > cap_) {
      entries_.erase(byAge_.begin()->second);
      byAge_.erase(byAge_.begin());
    }
    return it->second.attempts;
  }

  void erase(std::string_view key) {
    if (auto it = entries_.find(key); it != entries_.end()) {
      byAge_.erase(it->second.stamp);
      entries_.erase(it);
    }
  }

  void clear() {
    entries_.clear();
    byAge_.clear();
  }

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Attempts attempts;
    uint64_t stamp = 0;
  };
  using Entries = std::map<std::string, Entry, std::less<>>;

  size_t cap_;
  Entries entries_;
  std::map<uint64_t, Entries::iterator> byAge_;
  uint64_t next_ = 0;
};

// Counts one failure; reaching the limit blocks the key for a minute and starts counting anew.
void countFailure(Attempts& a, int limit, SteadyTime now) {
  if (++a.failures >= limit) {
    a.blockedUntil = now + kBlockTime;
    a.failures = 0;
  }
}

struct AttemptTable {
  std::mutex mu;
  AttemptRecords addresses{kMaxTrackedAddresses};
  AttemptRecords names{kMaxTrackedNames};
  // The process-wide failures of the minute that began at windowStart.
  int windowFailures = 0;
  SteadyTime windowStart{};
  SteadyTime allBlockedUntil{};
  // Attempts past the block checks and not yet judged. Kept apart from the records because a
  // success deletes its entries while others may still be in flight.
  std::map<std::string, int, std::less<>> inFlight;
  std::map<std::string, int, std::less<>> namesInFlight;
  int allInFlight = 0;

  int failuresThisMinute(SteadyTime now) {
    if (windowFailures > 0 && now >= windowStart + kBlockTime) windowFailures = 0;
    return windowFailures;
  }
};

AttemptTable& attempts() {
  static AttemptTable table;
  return table;
}

void leave(std::map<std::string, int, std::less<>>& counts, const std::string& key) {
  if (auto it = counts.find(key); it != counts.end() && --it->second <= 0) counts.erase(it);
}

// One admitted attempt. Recording its outcome and leaving the in-flight counts happen under one
// lock, so failures plus attempts in flight never undercount; an attempt that ends any other way
// just leaves the counts.
class LoginSlot {
 public:
  explicit LoginSlot(std::string addr) : addr_(std::move(addr)) {}
  LoginSlot(const LoginSlot&) = delete;
  LoginSlot& operator=(const LoginSlot&) = delete;
  ~LoginSlot() {
    if (!done_) finish([](AttemptTable&) {});
  }

  // Admits the user name as sent, unless that name is blocked or its failures with its attempts
  // in flight reach the name's limit.
  bool admitName(std::string_view user) {
    std::string key(user.substr(0, kNameKeyBytes));
    AttemptTable& t = attempts();
    std::lock_guard lock(t.mu);
    Attempts a = t.names.get(key);
    int& inFlight = t.namesInFlight[key];
    if (authClock().now() < a.blockedUntil || a.failures + inFlight >= kMaxNameFailures) {
      if (inFlight == 0) t.namesInFlight.erase(key);
      return false;
    }
    ++inFlight;
    name_ = std::move(key);
    return true;
  }

  void succeeded() {
    finish([this](AttemptTable& t) {
      t.addresses.erase(addr_);
      if (name_) t.names.erase(*name_);
    });
  }

  void failed() {
    finish([this](AttemptTable& t) {
      SteadyTime now = authClock().now();
      countFailure(t.addresses.touch(addr_), kMaxFailures, now);
      if (name_) countFailure(t.names.touch(*name_), kMaxNameFailures, now);
      if (t.failuresThisMinute(now) == 0) t.windowStart = now;
      if (++t.windowFailures >= kFailureBudget) {
        t.allBlockedUntil = now + kBlockTime;
        t.windowFailures = 0;
        KLOG("[webui] {} failed sign-ins within a minute: every sign-in waits a minute", kFailureBudget);
      }
    });
  }

 private:
  template <class F>
  void finish(F&& record) {
    AttemptTable& t = attempts();
    std::lock_guard lock(t.mu);
    record(t);
    leave(t.inFlight, addr_);
    if (name_) leave(t.namesInFlight, *name_);
    --t.allInFlight;
    done_ = true;
  }

  std::string addr_;
  std::optional<std::string> name_;
  bool done_ = false;
};

// Admits an attempt unless every sign-in or the address is blocked, or the failures together
// with the attempts still being judged already reach the process budget or the address's limit
// (held requests would otherwise all be judged).
std::optional<LoginSlot> admitLogin(const std::string& addr) {
  AttemptTable& t = attempts();
  std::lock_guard lock(t.mu);
  SteadyTime now = authClock().now();
  if (now < t.allBlockedUntil || t.failuresThisMinute(now) + t.allInFlight >= kFailureBudget) {
    return std::nullopt;
  }
  Attempts a = t.addresses.get(addr);
  if (now < a.blockedUntil) return std::nullopt;
  int& inFlight = t.inFlight[addr];
  if (a.failures + inFlight >= kMaxFailures) {
    if (inFlight == 0) t.inFlight.erase(addr);
    return std::nullopt;
  }
  ++inFlight;
  ++t.allInFlight;
  return std::optional<LoginSlot>(std::in_place, addr);
}

struct LoginBody {
  std::string user;
  std::string password;
};

// Whatever does not decode stays empty and so fails the comparison; nothing is reported.
LoginBody readLoginBody(http::Request& r) {
  LoginBody out;
  auto text = r.readBody(kLoginBodyLimit);
  if (!text) return out;
  auto doc = parseFirstJSONValue(*text);
  if (!doc) return out;
  if (!readField(doc->value, "user", out.user, KeyMatch::kFoldCase)) out.user.clear();
  if (!readField(doc->value, "password", out.password, KeyMatch::kFoldCase)) out.password.clear();
  return out;
}

}  // namespace

std::string clientAddress(std::string_view remote) {
  if (remote.starts_with('[')) {
    size_t close = remote.find(']');
    if (close != std::string_view::npos && (close + 1 == remote.size() || remote[close + 1] == ':')) {
      return std::string(remote.substr(1, close - 1));
    }
    return std::string(remote);
  }
  size_t colon = remote.find(':');
  if (colon == std::string_view::npos || remote.find(':', colon + 1) != std::string_view::npos) {
    return std::string(remote);
  }
  return std::string(remote.substr(0, colon));
}

bool webuiActive() {
  auto cfg = config();
  return cfg->standalone && cfg->webuiEnabled && !cfg->webuiUser.empty() && !cfg->webuiPassword.empty();
}

std::string uiSessionKey(std::string_view token) { return sha256Hex(token); }

std::optional<std::string> uiSessionCookie(const http::Request& r) { return r.cookie(kCookieName); }

std::string uiNewSession() {
  std::string token = randomHex(kTokenBytes);
  SessionStore& s = sessions();
  std::lock_guard lock(s.mu);
  s.expiry[uiSessionKey(token)] = authClock().wallNow() + kSessionLifetime;
  uiSaveSessionsLocked(s);
  return token;
}

bool uiSessionOK(const http::Request& r) {
  auto token = uiSessionCookie(r);
  if (!token || token->empty()) return false;
  std::string key = uiSessionKey(*token);
  SessionStore& s = sessions();
  std::lock_guard lock(s.mu);
  auto it = s.expiry.find(key);
  if (it == s.expiry.end()) return false;
  if (authClock().wallNow() > it->second) {
    s.expiry.erase(it);
    uiSaveSessionsLocked(s);
    return false;
  }
  return true;
}

void uiLoadSessions() {
  auto text = readFile(sessionsPath());
  if (!text) return;
  auto doc = parseJSON(*text);
  if (!doc || !doc->is_object()) return;
  std::map<std::string, SysTime> saved;
  for (const auto& [key, value] : doc->items()) {
    if (!value.is_string()) return;
    auto expires = parseRFC3339(value.get<std::string>());
    if (!expires) return;
    saved[key] = *expires;
  }
  int restored = 0;
  SessionStore& s = sessions();
  {
    std::lock_guard lock(s.mu);
    SysTime now = authClock().wallNow();
    for (const auto& [key, expires] : saved) {
      if (expires <= now) continue;
      s.expiry[key] = expires;
      ++restored;
    }
  }
  if (restored > 0) KLOG("[webui] restored {} signed-in session(s)", restored);
}

void uiDropOtherSessions(const http::Request& r) {
  auto token = uiSessionCookie(r);
  const std::string keepKey = token ? uiSessionKey(*token) : std::string();
  SessionStore& s = sessions();
  std::lock_guard lock(s.mu);
  auto db = databaseOpen() ? agentDB() : nullptr;
  std::erase_if(s.expiry, [&](const auto& entry) {
    if (entry.first == keepKey) return false;
    // As at sign-out; the two-factor tables may not exist.
    if (db)
      (void)db->exec(Context::background(), "DELETE FROM agent_mfa_grants WHERE actor = ?",
                     dbArgs("web:" + entry.first));
    return true;
  });
  uiSaveSessionsLocked(s);
}

void uiHandleLogin(http::ResponseWriter& w, http::Request& r) {
  if (!webuiActive()) return jsonError(w, 404, "web ui disabled");
  if (r.method != "POST") return jsonError(w, 405, "method not allowed");
  const std::string addr = clientAddress(r.remoteAddr);
  // Refused before the body is read, so a blocked client costs nothing.
  std::optional<LoginSlot> slot = admitLogin(addr);
  if (!slot) return jsonError(w, 429, kWebuiAuthTooManyAttempts);

  LoginBody body = readLoginBody(r);
  if (!slot->admitName(body.user)) return jsonError(w, 429, kWebuiAuthTooManyAttempts);
  auto cfg = config();
  // Both comparisons always run, so timing tells nothing about which one failed.
  bool userOK = constantTimeEqual(body.user, cfg->webuiUser);
  bool passwordOK = constantTimeEqual(body.password, cfg->webuiPassword);
  if (userOK && passwordOK) {
    slot->succeeded();
    std::string token = uiNewSession();
    std::string cookie = std::string(kCookieName) + "=" + token + std::string(kCookieAttributes);
    if (r.tls) cookie += "; Secure";
    w.header().add("Set-Cookie", cookie);
    KLOG("[webui] login ok from {}", addr);
    return jsonResponse(w, 200, json{{"ok", true}});
  }
  slot->failed();
  // Ended early only when the client is gone, which answers nothing anyway.
  (void)authClock().sleep(r.ctx(), kFailedLoginPause);
  // People type passwords into the user field: only the configured name is ever logged.
  KLOG("[webui] failed login for {} from {}", quote(userOK ? body.user : ""), addr);
  jsonError(w, 401, "wrong username or password");
}

bool uiCountPasswordGuess(http::ResponseWriter& w, http::Request& r, std::string_view typed) {
  const std::string addr = clientAddress(r.remoteAddr);
  auto cfg = config();
  std::optional<LoginSlot> slot = admitLogin(addr);
  if (!slot || !slot->admitName(cfg->webuiUser)) {
    jsonError(w, 429, kWebuiAuthTooManyAttempts);
    return false;
  }
  if (constantTimeEqual(typed, cfg->webuiPassword)) {
    slot->succeeded();
    return true;
  }
  slot->failed();
  (void)authClock().sleep(r.ctx(), kFailedLoginPause);  // ended early only when the client left
  KLOG("[webui] wrong current password from {}", addr);
  return true;
}

void uiHandleLogout(http::ResponseWriter& w, http::Request& r) {
  if (auto token = uiSessionCookie(r)) {
    std::string key = uiSessionKey(*token);
    SessionStore& s = sessions();
    std::lock_guard lock(s.mu);
    s.expiry.erase(key);
    if (databaseOpen()) {
      if (auto db = agentDB()) {
        // The two-factor tables may not exist; sign-out works without them.
        (void)db->exec(Context::background(), "DELETE FROM agent_mfa_grants WHERE actor = ?",
                       dbArgs("web:" + key));
      }
    }
    uiSaveSessionsLocked(s);
  }
  w.header().add("Set-Cookie", kDeletionCookie);
  jsonResponse(w, 200, json{{"ok", true}});
}

void uiHandleMe(http::ResponseWriter& w, http::Request&) {
  warmPlimboTemplates();  // the template library is likely opened next
  auto cfg = config();
  json me = {
      {"agent_name", cfg->agentName.empty() ? std::string("Kelto") : cfg->agentName},
      {"version", cfg->version},
      {"model", cfg->anthropicModel},
      {"engine", modelLabel()},
      {"engine_ready", engineReady()},
      {"provider", uiProvider(*cfg)},
      {"effort", cfg->effort},
      {"reasoning_support", cfg->reasoningSupport},
      {"reasoning_levels", reasoningLevelsJSON(cfg->reasoningLevels)},
      {"reasoning_default", cfg->reasoningDefault},
      {"context_length", cfg->catalogContextLength},
      {"context_window", modelContextWindow(cfg->anthropicModel)},
      {"standalone", cfg->standalone},
      {"standalone_since", cfg->standaloneSince},
      {"default_session", "webui:local"},
      {"user", cfg->webuiUser},
      {"dictation",
       {{"enabled", dictationEnabled()},
        {"provider", cfg->dictationProvider},
        {"batch_only", cfg->dictationBatchOnly}}},
      {"permission_gate", cfg->permissionGate},
      {"demo", cfg->demo},
  };
  jsonResponse(w, 200, me);
}

std::string mfaWebActor(const http::Request& r) {
  auto cookie = uiSessionCookie(r);
  if (!cookie) return "";
  return "web:" + uiSessionKey(*cookie);
}

std::vector<std::string> webuiURLs() { return listenerURLs(); }

void setWebUIAuthClockForTesting(const Clock* clock) { gClockForTesting.store(clock); }

void resetWebUIAuthForTesting() {
  {
    std::lock_guard lock(sessions().mu);
    sessions().expiry.clear();
  }
  AttemptTable& t = attempts();
  std::lock_guard lock(t.mu);
  t.addresses.clear();
  t.names.clear();
  t.windowFailures = 0;
  t.windowStart = {};
  t.allBlockedUntil = {};
  t.inFlight.clear();
  t.namesInFlight.clear();
  t.allInFlight = 0;
}

size_t uiSignInAddressesForTesting() {
  AttemptTable& t = attempts();
  std::lock_guard lock(t.mu);
  return t.addresses.size();
}

}  // namespace kelto
