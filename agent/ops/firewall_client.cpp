// Client of the host-firewall helper's loopback service and the /ui/api/firewall route.
#include "ops/firewall_client.hpp"

#include <algorithm>
#include <charconv>
#include <map>
#include <mutex>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/env.hpp"
#include "core/json_response.hpp"
#include "ops/internal/ip_text.hpp"
#include "ops/network_access.hpp"
#include "ops/sidecar_env.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kDefaultURL = "http://127.0.0.1:18670";
constexpr size_t kAnswerLimit = 1u << 20;
constexpr size_t kBodyLimit = 65536;
constexpr auto kSharedTimeout = 75s;

std::string str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool flag(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}

std::vector<FwRule> rules(const nlohmann::json& j, const char* key) {
  std::vector<FwRule> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& r : *it) {
    if (r.is_object()) out.push_back({str(r, "to"), str(r, "from"), str(r, "action")});
  }
  return out;
}

std::vector<FwEntry> entries(const nlohmann::json& j, const char* key) {
  std::vector<FwEntry> out;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array()) return out;
  for (const auto& e : *it) {
    if (e.is_object()) out.push_back({str(e, "addr"), str(e, "label"), str(e, "source"), str(e, "added_at")});
  }
  return out;
}

struct SidecarCache {
  std::mutex mu;
  std::string key, url;
  bool have = false;
  struct timespec mtime {};
  off_t size = -1;
  SteadyClock::time_point checked{};
  bool everChecked = false;
};
SidecarCache& sidecarCache() {
  static auto* c = new SidecarCache();
  return *c;
}

struct Availability {
  std::mutex mu;
  bool available = false;
  std::optional<SteadyClock::time_point> probed;
};
Availability& availability() {
  static auto* a = new Availability();
  return *a;
}

std::shared_ptr<http::Transport> helperTransport() {
  static auto* t = new std::shared_ptr<http::Transport>(http::newCurlTransport());
  return *t;
}

std::string stripQuotes(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '"' || s[b] == '\'')) ++b;
  while (e > b && (s[e - 1] == '"' || s[e - 1] == '\'')) --e;
  return std::string(s.substr(b, e - b));
}

// The helper of a value: the sidecar file's, else the environment's, each under every prefix.
std::string prefixedSetting(const std::string& sidecar, std::string_view name) {
  if (!sidecar.empty()) return sidecar;
  return std::string(trimSpace(prefixedEnv(name)));
}

}  // namespace

void to_json(nlohmann::json& j, const FwRule& r) {
  j = {{"to", r.to}, {"from", r.from}, {"action", r.action}};
}

void to_json(nlohmann::json& j, const FwHostStatus& s) {
  j = {{"ok", s.ok}, {"active", s.active}, {"ports", s.ports}, {"managed", s.managed}, {"other", s.other}};
  if (!s.error.empty()) j["error"] = s.error;
  if (!s.nonce.empty()) j["nonce"] = s.nonce;
  if (!s.appliedAt.empty()) j["applied_at"] = s.appliedAt;
}

void to_json(nlohmann::json& j, const FwServiceState& s) {
  j = s.raw.is_object() ? s.raw : nlohmann::json::object();
}

Result<FwServiceState> decodeFwServiceState(const nlohmann::json& j) {
  if (!j.is_object()) return fail("not a JSON object");
  FwServiceState s;
  s.ok = flag(j, "ok");
  s.error = str(j, "error");
  s.active = flag(j, "active");
  s.ports = str(j, "ports");
  s.admins = entries(j, "admins");
  s.users = entries(j, "users");
  s.openUsers = flag(j, "open_users");
  s.openAll = flag(j, "open_all");
  s.enforced = flag(j, "enforced");
  s.platform = rules(j, "platform");
  s.checkedAt = str(j, "checked_at");
  s.raw = j;
  return s;
}

Result<FwHostStatus> decodeFwHostStatus(const nlohmann::json& j) {
  if (!j.is_object()) return fail("not a JSON object");
  FwHostStatus s;
  s.ok = flag(j, "ok");
  s.active = flag(j, "active");
  s.ports = str(j, "ports");
  if (auto it = j.find("managed"); it != j.end() && it->is_array()) {
    for (const auto& m : *it) {
      if (m.is_string()) s.managed.push_back(m.get<std::string>());
    }
  }
  s.other = rules(j, "other");
  s.error = str(j, "error");
  s.nonce = str(j, "nonce");
  s.appliedAt = str(j, "applied_at");
  return s;
}

FwHostStatus fwHostReport(const FwServiceState& s) {
  FwHostStatus h{.ok = s.ok,
                 .active = s.active,
                 .ports = s.ports,
                 .other = s.platform,
                 .error = s.error,
                 .appliedAt = s.checkedAt};
  for (const FwEntry& u : s.users) h.managed.push_back(u.addr);
  return h;
}

std::pair<std::string, std::string> fwSidecarValues() {
  SidecarCache& c = sidecarCache();
  std::lock_guard lk(c.mu);
  const auto now = SteadyClock::now();
  if (c.everChecked && now - c.checked < 5s) return {c.key, c.url};
  c.everChecked = true;
  c.checked = now;
  auto clear = [&] {
    c.key.clear();
    c.url.clear();
    c.have = false;
    c.size = -1;
    c.mtime = {};
    return std::pair<std::string, std::string>{};
  };
  const std::string path = sidecarEnvPath();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return clear();
  if (c.have && st.st_size == c.size && st.st_mtim.tv_sec == c.mtime.tv_sec &&
      st.st_mtim.tv_nsec == c.mtime.tv_nsec) {
    return {c.key, c.url};
  }
  auto text = readFileLimited(path, 1u << 20);
  if (!text) return clear();
  std::map<std::string, std::string, std::less<>> values;
  for (const std::string& raw : split(*text, "\n")) {
    std::string_view line = raw;
    line = trimSpace(line);
    if (line.empty() || line[0] == '#') continue;
    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    values[std::string(trimSpace(line.substr(0, eq)))] = stripQuotes(trimSpace(line.substr(eq + 1)));
  }
  std::string key, url;
  for (std::string_view prefix : kEnvPrefixes) {
    if (key.empty()) {
      if (auto it = values.find(std::string(prefix) + "FW_KEY"); it != values.end()) key = it->second;
    }
    if (url.empty()) {
      if (auto it = values.find(std::string(prefix) + "FW_URL"); it != values.end()) url = it->second;
    }
  }
  c.key = key;
  c.url = url;
  c.have = true;
  c.size = st.st_size;
  c.mtime = st.st_mtim;
  return {key, url};
}

std::string fwServiceURL() {
  std::string url = prefixedSetting(fwSidecarValues().second, "FW_URL");
  if (url.empty()) url = kDefaultURL;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::string fwServiceKey() { return prefixedSetting(fwSidecarValues().first, "FW_KEY"); }

bool fwServiceAvailable() {
  if (fwServiceKey().empty()) return false;
  Availability& a = availability();
  std::lock_guard lk(a.mu);
  const auto now = SteadyClock::now();
  if (a.probed && now - *a.probed < 30s) return a.available;
  a.available = fwServiceCall("GET", "/v1/state", std::nullopt, 3s).has_value();
  a.probed = SteadyClock::now();
  return a.available;
}

void fwServiceForget() {
  Availability& a = availability();
  std::lock_guard lk(a.mu);
  a.probed.reset();
}

Result<FwServiceState> fwServiceCall(std::string_view method, std::string_view path,
                                     const std::optional<nlohmann::json>& body,
                                     std::optional<std::chrono::milliseconds> timeout) {
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = fwServiceURL() + std::string(path);
  req.headers.set("Authorization", "Bearer " + fwServiceKey());
  req.headers.set("Content-Type", "application/json");
  if (body) req.body = body->dump();
  req.options.timeout =
      timeout.value_or(std::chrono::duration_cast<std::chrono::milliseconds>(kSharedTimeout));
  req.options.noProxy = true;
  auto resp = helperTransport()->roundTrip(Context::background(), std::move(req));
  if (!resp) return std::unexpected(resp.error());
  const std::string text = resp->body ? resp->body->readUpTo(kAnswerLimit) : std::string();
  if (resp->status == 200) {
    auto j = parseJSON(text);
    if (!j)
      return std::unexpected(Error::wrapping("kelto-fw answer unreadable: " + j.error().text(), j.error()));
    auto state = decodeFwServiceState(*j);
    if (!state) {
      return std::unexpected(
          Error::wrapping("kelto-fw answer unreadable: " + state.error().text(), state.error()));
    }
    return state;
  }
  if (auto j = parseJSON(text); j && j->is_object()) {
    if (std::string e = str(*j, "error"); !e.empty()) return fail(e);
  }
  return failf("kelto-fw answered {}", resp->status);
}

Result<FwServiceState> fwServiceSync(std::string_view source, const std::vector<std::string>& users) {
  return fwServiceCall("POST", "/v1/sync", nlohmann::json{{"source", source}, {"users", users}});
}

Result<FwServiceState> fwServiceAdd(std::string_view addr, std::string_view kind, std::string_view label) {
  return fwServiceCall("POST", "/v1/entries",
                       nlohmann::json{{"addr", addr}, {"kind", kind}, {"label", label}, {"source", "local"}});
}

Result<FwServiceState> fwServiceRemove(std::string_view addr, std::string_view kind) {
  return fwServiceCall("DELETE", "/v1/entries", nlohmann::json{{"addr", addr}, {"kind", kind}});
}

Result<FwServiceState> fwServiceFlags(std::optional<bool> openUsers, std::optional<bool> openAll) {
  nlohmann::json body = nlohmann::json::object();
  if (openUsers) body["open_users"] = *openUsers;
  if (openAll) body["open_all"] = *openAll;
  return fwServiceCall("POST", "/v1/flags", body);
}

namespace {

std::string_view withoutV6Mark(std::string_view s) {
  s = trimSpace(s);
  if (s.ends_with("(v6)")) s = trimSpace(s.substr(0, s.size() - 4));
  return s;
}

std::optional<int> portNumber(std::string_view s) {
  s = trimSpace(s);
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

bool fwRuleCoversPort(std::string_view target, int port) {
  std::string_view t = withoutV6Mark(target);
  if (t.starts_with("Anywhere")) return true;
  t = t.substr(0, t.find('/'));
  for (const std::string& part : split(t, ",")) {
    std::optional<int> low, high;
    if (const size_t colon = part.find(':'); colon != std::string_view::npos) {
      low = portNumber(part.substr(0, colon));
      high = portNumber(part.substr(colon + 1));
    } else {
      low = high = portNumber(part);
    }
    if (low && high && *low <= port && port <= *high) return true;
  }
  return false;
}

bool addrMatches(std::string_view source, std::string_view addr) {
  const std::string_view s = withoutV6Mark(source);
  if (s.starts_with("Anywhere")) return true;
  auto ip = parseIP(trimSpace(addr));
  if (!ip) return false;
  if (s.find('/') == std::string_view::npos) {
    auto want = parseIP(s);
    return want && *want == *ip;
  }
  auto range = parseCIDR(s);
  return range && range->contains(*ip);
}

bool fwWouldAllow(std::string_view addr, int port, const std::vector<std::string>& managed,
                  const std::optional<FwHostStatus>& report) {
  auto ip = parseIP(trimSpace(addr));
  if (!ip) return true;
  if (ip->loopback() || !report || !report->active) return true;
  if (port >= 1024 && port <= 65535) {
    for (const std::string& m : managed) {
      if (addrMatches(m, addr)) return true;
    }
  }
  for (const FwRule& r : report->other) {
    if (r.action.starts_with("ALLOW") && fwRuleCoversPort(r.to, port) && addrMatches(r.from, addr))
      return true;
  }
  return false;
}

bool fwWouldAllowService(std::string_view addr, int port, const FwServiceState& state) {
  if (state.openAll) return true;
  if (state.openUsers && port >= 1024 && port <= 65535) return true;
  FwHostStatus report = fwHostReport(state);
  for (const FwEntry& a : state.admins) report.other.push_back({"Anywhere", a.addr, "ALLOW IN"});
  return fwWouldAllow(addr, port, report.managed, report);
}

std::string callerIP(const http::Request& r) {
  const std::string& remote = r.remoteAddr;
  if (remote.starts_with('[')) {
    const size_t close = remote.find(']');
    if (close != std::string::npos) return remote.substr(1, close - 1);
    return remote;
  }
  const size_t colon = remote.rfind(':');
  if (colon == std::string::npos || remote.find(':') != colon) return remote;
  return remote.substr(0, colon);
}

void uiHandleFirewall(http::ResponseWriter& w, http::Request& r) {
  const std::string you = callerIP(r);
  if (!fwServiceAvailable()) return jsonError(w, 404, "the kelto-fw service is not in use on this host");
  const int port = config()->port;
  auto answer = [&](const FwServiceState& s) {
    jsonResponse(w, 200, nlohmann::json{{"state", s}, {"your_ip", you}, {"agent_port", port}});
  };
  if (r.method == "GET") {
    auto state = fwServiceCall("GET", "/v1/state", std::nullopt, 5s);
    if (!state) {
      fwServiceForget();
      return jsonError(w, 502, state.error().text());
    }
    return answer(*state);
  }
  if (r.method != "POST") return jsonError(w, 405, "GET or POST");

  auto body = r.readBody(kBodyLimit);
  if (!body) return jsonError(w, 400, "invalid JSON");
  auto j = parseJSON(*body);
  if (!j || !j->is_object()) return jsonError(w, 400, "invalid JSON");
  const std::string op = str(*j, "op"), addr = str(*j, "addr"), label = str(*j, "label");
  const std::string kind = str(*j, "kind") == "admin" ? "admin" : "user";
  auto optFlag = [&](const char* key) -> std::optional<bool> {
    auto it = j->find(key);
    if (it == j->end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
  };
  const std::optional<bool> openUsers = optFlag("open_users"), openAll = optFlag("open_all");
  const bool confirm = optFlag("confirm").value_or(false);

  if (!confirm && (op == "remove" || op == "flags")) {
    // A state that cannot be read does not block the change.
    if (auto now = fwServiceCall("GET", "/v1/state", std::nullopt, 5s)) {
      FwServiceState after = *now;
      if (op == "flags") {
        after.openUsers = openUsers.value_or(after.openUsers);
        after.openAll = openAll.value_or(after.openAll);
      } else if (auto canon = canonicalAddr(addr)) {
        auto& list = kind == "admin" ? after.admins : after.users;
        std::erase_if(list, [&](const FwEntry& e) { return e.addr == *canon; });
      }
      if (!fwWouldAllowService(you, port, after)) {
        return jsonResponse(
            w, 409,
            nlohmann::json{
                {"error", "lockout"},
                {"your_ip", you},
                {"message",
                 fmt::format("Your address {} would no longer reach this page once that is applied.", you)}});
      }
    }
  }

  Result<FwServiceState> done = fail("");
  if (op == "add") {
    done = fwServiceAdd(addr, kind, label);
  } else if (op == "remove") {
    done = fwServiceRemove(addr, kind);
  } else if (op == "flags") {
    done = fwServiceFlags(openUsers, openAll);
  } else if (op == "apply") {
    done = fwServiceCall("POST", "/v1/apply", nlohmann::json::object());
  } else {
    return jsonError(w, 400, "op must be add, remove, flags or apply");
  }
  if (!done) {
    fwServiceForget();
    return jsonError(w, 502, done.error().text());
  }
  if (op != "apply") {
    KLOG("[firewall] {} {} {} by the web UI ({}): admins={} users={} open_users={} open_all={} enforced={}",
         op, kind, addr, you, done->admins.size(), done->users.size(), done->openUsers, done->openAll,
         done->enforced);
  }
  answer(*done);
}

}  // namespace kelto
