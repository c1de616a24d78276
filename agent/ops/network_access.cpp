// The allowed-address list and its application through the host-firewall helper.
#include "ops/network_access.hpp"

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "ops/internal/ip_text.hpp"
#include "ops/ops_services.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

// Both HTTP handlers read at most 65536 bytes of body; a longer one counts as an unreadable body,
// which handleNetworkAccess answers with the current state and uiHandleNetworkAccess with 400.
constexpr size_t kNetworkAccessBodyLimit = 65536;
// With a poll every 200 ms, a 20 s wait allows about 100 looks at the status file before
// applyNetworkAccess gives up.
constexpr auto kStatusWait = 20s;
constexpr auto kStatusPoll = 200ms;

// Held for a whole application, the wait for the answer included. The mutex is allocated once and
// never freed, so the detached thread of adoptManagedAllowedIPs can still use it while the process
// exits.
std::mutex& applyLock() {
  static auto* mu = new std::mutex();
  return *mu;
}

std::mutex& rootMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
std::string& rootSlot() {
  static auto* root = new std::string();
  return *root;
}
// The prefix is empty until setFwFileRoot sets one, so the paths are then used as written. The
// joined path is a copy made under the lock, so a later change of root does not affect it.
std::string underRoot(std::string_view path) {
  std::lock_guard lk(rootMu());
  return rootSlot() + std::string(path);
}

std::string cut64(std::string_view s) { return std::string(s.substr(0, std::min<size_t>(s.size(), 64))); }

// The error_code overload makes a failed lookup read as "not there" instead of throwing.
bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(path, ec);
}

// The allowed list followed by the device addresses it lacks.
std::vector<std::string> wantedAddresses(const std::vector<std::string>& list,
                                         const std::vector<std::string>& remote) {
  // The order of the list is kept. Since the search runs over the growing result, an address
  // repeated in remote is added once: list {a, b} with remote {b, c, c} gives {a, b, c}.
  std::vector<std::string> out = list;
  for (const std::string& r : remote) {
    if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  return out;
}

std::string rfc3339Now() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &local);
  std::string s = buf;
  // strftime writes the offset without a colon, so "+0000" becomes "Z" and in other offsets a
  // colon goes in before the last two digits: "+0100" becomes "+01:00".
  if (s.ends_with("+0000")) return s.substr(0, s.size() - 5) + "Z";
  s.insert(s.size() - 2, ":");
  return s;
}

// The state an application starts from. The list comes from the caller, not from the config, and
// configured is true because a list is being applied; only standalone and the device addresses are
// read from the config.
NetworkAccessState startState(const std::vector<std::string>& list) {
  auto cfg = config();
  NetworkAccessState s;
  s.configured = true;
  s.allowedIps = list;
  s.standalone = cfg->standalone;
  s.remoteIps = cfg->remoteAccessIps;
  return s;
}

// A list counts as set once one was stored, even an empty one; the devices of remote access
// count as one too.
bool listConfigured(const Config& cfg) { return cfg.allowedIps.has_value() || !cfg.remoteAccessIps.empty(); }

}  // namespace

// The keys firewall, reason, host and remote_ips are left out when they have no value, so a reader
// must accept their absence; the other keys are written each time.
void to_json(nlohmann::json& j, const NetworkAccessState& s) {
  j = nlohmann::json::object();
  j["service"] = s.service;
  if (s.firewall) j["firewall"] = *s.firewall;
  j["allowed_ips"] = s.allowedIps;
  j["configured"] = s.configured;
  j["ports"] = s.ports;
  j["supported"] = s.supported;
  j["enforced"] = s.enforced;
  if (!s.reason.empty()) j["reason"] = s.reason;
  if (s.host) j["host"] = *s.host;
  j["standalone"] = s.standalone;
  if (!s.remoteIps.empty()) j["remote_ips"] = s.remoteIps;
}

// One spelling per address matters because duplicates, sameAddrSet and the helper's report are all
// compared as text. A range covering a single address loses its suffix, so an IPv4 "/32" gives the
// same text as the bare address. Prefix 0 is refused.
Result<std::string> canonicalAddr(std::string_view text) {
  if (text.find('/') == std::string_view::npos) {
    if (auto ip = parseIP(text)) return ip->text();
    return failf("not an IP address or CIDR range: {}", cut64(text));
  }
  auto range = parseCIDR(text);
  if (!range) return failf("not an IP address or CIDR range: {}", cut64(text));
  if (range->prefix == 0) return failf("{} would open the ports to everyone", cut64(text));
  // The 4 extra bytes hold the slash and up to three prefix digits. The text is not treated as
  // null-terminated: end marks where it stops.
  char buf[kIPTextMax + 4];
  char* end = range->network.writeText(buf);
  if (range->prefix != range->network.bits()) {
    *end++ = '/';
    end = std::to_chars(end, buf + sizeof buf, range->prefix).ptr;
  }
  return std::string(buf, end);
}

// Blank entries are skipped and the first of several equal addresses keeps its place, but one bad
// entry fails the whole list. The size limit applies to what is left, so repeats do not count
// towards it.
Result<std::vector<std::string>> normalizeAllowedIPs(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  // The duplicates by an open-addressed table of indexes into out: a search of the list made 200
  // entries quadratic, and a node set cost an allocation an entry.
  std::size_t width = 16;
  while (width < 2 * list.size()) width *= 2;
  // The width is a power of two, so the mask can replace a modulo, and at least twice the number
  // of entries, so a free slot exists and each probe ends. For 200 entries it grows from 16 to
  // 512.
  std::vector<std::uint32_t> slots(width, 0);  // index + 1, 0 when free
  const std::hash<std::string_view> hash;
  for (const std::string& entry : list) {
    const std::string_view t = trimSpace(entry);
    if (t.empty()) continue;
    std::string canon = TRY(canonicalAddr(t));
    std::size_t at = hash(canon) & (width - 1);
    while (slots[at] != 0 && out[slots[at] - 1] != canon) at = (at + 1) & (width - 1);
    if (slots[at] != 0) continue;
    out.push_back(std::move(canon));
    // The size after the push is the new index plus 1: the first address stores 1 and is read back
    // as out[0], which leaves 0 to mean free.
    slots[at] = static_cast<std::uint32_t>(out.size());
  }
  if (out.size() > kMaxAllowedIPs) return failf("too many addresses ({} > {})", out.size(), kMaxAllowedIPs);
  return out;
}

// Order and repeats do not matter: {a, b, a} equals {b, a}. The comparison is by text, so two
// spellings of one address count as different unless both lists were normalized first.
bool sameAddrSet(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::string> x = a, y = b;
  std::sort(x.begin(), x.end());
  x.erase(std::unique(x.begin(), x.end()), x.end());
  std::sort(y.begin(), y.end());
  y.erase(std::unique(y.begin(), y.end()), y.end());
  return x == y;
}

void setFwFileRoot(std::string root) {
  std::lock_guard lk(rootMu());
  rootSlot() = std::move(root);
}
std::string fwRequestPath() { return underRoot("/var/lib/kelto-fw/desired.json"); }
std::string fwStatusPath() { return underRoot("/run/kelto-fw/status.json"); }

// A service that answers wins over everything else. If its unit file is installed but it does not
// answer, the result is a refusal with the reason, not a fall back to the file-based helper; the
// helper's folder and path unit are looked at only when there is no service unit.
std::pair<bool, std::string> fwSupported() {
  if (fwServiceAvailable()) return {true, ""};
#ifndef __linux__
  return {false,
          "not enforced on this host: the firewall is managed only on Linux servers installed by the Kelto "
          "installer"};
#else
  if (exists(underRoot("/etc/systemd/system/kelto-fw.service"))) {
    if (!fwServiceKey().empty()) {
      return {false,
              "not enforced on this host: the kelto-fw service does not answer (is kelto-fw.service running? "
              "does the "
              "key match — `sudo kelto-fw setup --user <agent user>`)"};
    }
    return {false,
            "not enforced on this host: the kelto-fw service is installed but this agent has no key for it — "
            "run `sudo "
            "kelto-fw setup --user <agent user>` on the server"};
  }
  std::error_code ec;
  if (!std::filesystem::is_directory(underRoot("/var/lib/kelto-fw"), ec)) {
    return {false, "not enforced on this host: the host firewall helper (kelto-fw) is not installed"};
  }
  if (!exists(underRoot("/etc/systemd/system/kelto-fw.path"))) {
    return {false, "not enforced on this host: kelto-fw.path is not installed"};
  }
  return {true, ""};
#endif
}

Result<FwHostStatus> readFwStatus() {
  auto text = TRY(readFileLimited(fwStatusPath(), 1u << 20));
  auto j = TRY(parseJSON(text));
  return decodeFwHostStatus(j);
}

// 8 random bytes as 16 hex digits. applyNetworkAccess puts them in the request and waits for a
// report that carries the same value.
std::string fwNonce() {
  std::array<uint8_t, 8> b{};
  randomBytes(b);
  return hexEncode(std::span<const uint8_t>(b));
}

// Turns a report into the verdict. The first check that fails sets the reason and returns, and
// enforced is set only after all of them pass. Each wanted address must be in managed with the
// same text; further managed entries do not matter, and with both lists empty an active firewall
// is enough.
NetworkAccessState finishNetworkState(const std::optional<FwHostStatus>& report, NetworkAccessState s) {
  s.host = report;
  if (!report) {
    s.reason = "no report from the host firewall helper yet";
    return s;
  }
  if (!report->ok) {
    s.reason = report->error;
    return s;
  }
  if (!report->active) {
    s.reason = "the host firewall (ufw) is not active";
    return s;
  }
  for (const std::string& want : wantedAddresses(s.allowedIps, s.remoteIps)) {
    if (std::find(report->managed.begin(), report->managed.end(), want) == report->managed.end()) {
      s.reason = "the host firewall does not match this list yet";
      return s;
    }
  }
  s.enforced = true;
  return s;
}

NetworkAccessState applyViaService(NetworkAccessState s) {
  auto synced = fwServiceSync("agent", s.allowedIps);
  // The two lists are synced under separate source names, and the second only if the first went
  // through. On success synced holds the answer to the later call, which is the one reported.
  if (synced) synced = fwServiceSync("app", s.remoteIps);
  if (!synced) {
    fwServiceForget();
    s.reason = "the kelto-fw service did not apply it: " + synced.error().text();
    KLOG("[network-access] {}", s.reason);
    return s;
  }
  s.service = true;
  s.firewall = *synced;
  s = finishNetworkState(fwHostReport(*synced), std::move(s));
  KLOG("[network-access] applied via kelto-fw: {} address(es) + {} app device(s): enforced={} {}",
       s.allowedIps.size(), s.remoteIps.size(), s.enforced, s.reason);
  return s;
}

NetworkAccessState applyNetworkAccess(const std::vector<std::string>& list) {
  // One application at a time: a second caller writing the request file during the wait would
  // replace this nonce, and the first could then wait in vain for its answer. A caller can
  // therefore block here for the 20 s of another application before its own begins.
  std::lock_guard lk(applyLock());
  NetworkAccessState s = startState(list);
  auto [supported, why] = fwSupported();
  s.supported = supported;
  if (!supported) {
    s.reason = why;
    return s;
  }
  if (fwServiceAvailable()) return applyViaService(std::move(s));

  const std::string nonce = fwNonce();
  const nlohmann::json request = {{"allowed_ips", wantedAddresses(s.allowedIps, s.remoteIps)},
                                  {"nonce", nonce},
                                  {"requested_at", rfc3339Now()}};
  if (Status wrote = atomicWriteFile(fwRequestPath(), request.dump(), 0640); !wrote) {
    s.reason = "could not hand the list to the host firewall helper: " + wrote.error().text();
    return s;
  }
  const auto deadline = std::chrono::steady_clock::now() + kStatusWait;
  while (std::chrono::steady_clock::now() < deadline) {
    // The status file may still hold the answer to an earlier request, so a report counts only
    // when it repeats this nonce. Read and parse errors are simply retried until the deadline.
    if (auto report = readFwStatus(); report && report->nonce == nonce) {
      s = finishNetworkState(*report, std::move(s));
      KLOG("[network-access] applied {} address(es) + {} app device(s): enforced={} {}", s.allowedIps.size(),
           s.remoteIps.size(), s.enforced, s.reason);
      return s;
    }
    std::this_thread::sleep_for(kStatusPoll);
  }
  // After the deadline the last report is still shown as host, but it answers another request.
  // Even if its addresses happen to match the list, enforced is put back to false and the reason
  // replaced.
  auto last = readFwStatus();
  s = finishNetworkState(last ? std::optional<FwHostStatus>(*last) : std::nullopt, std::move(s));
  s.enforced = false;
  // The reason is narrowed down in order: a readable but old report, a file this process may not
  // read, a file that exists but does not decode, and no file at all. errno is cleared first so
  // that EACCES can only come from this access call.
  if (last) {
    s.reason = "the host firewall helper did not answer in time (is kelto-fw.path running?)";
  } else if (errno = 0, ::access(fwStatusPath().c_str(), R_OK) != 0 && errno == EACCES) {
    s.reason = "the agent cannot read " + fwStatusPath() +
               " (permission denied) — run `kelto-fw setup --user <agent user>` again on the server";
  } else if (exists(fwStatusPath())) {
    s.reason = "the host firewall helper's answer is unreadable: " + last.error().text();
  } else {
    s.reason = "the host firewall helper did not answer in time (is kelto-fw.path running?)";
  }
  KLOG("[network-access] {}", s.reason);
  return s;
}

// Only reports; nothing is written or applied. With the file-based helper and no list set, the
// report is shown without a verdict, since there is nothing to compare it with.
NetworkAccessState currentNetworkAccess() {
  auto cfg = config();
  NetworkAccessState s;
  s.configured = listConfigured(*cfg);
  s.allowedIps = cfg->allowedIps.value_or(std::vector<std::string>{});
  s.standalone = cfg->standalone;
  s.remoteIps = cfg->remoteAccessIps;
  auto [supported, why] = fwSupported();
  s.supported = supported;
  if (!supported) {
    s.reason = why;
    return s;
  }
  if (fwServiceAvailable()) {
    auto state = fwServiceCall("GET", "/v1/state", std::nullopt, 5s);
    if (!state) {
      fwServiceForget();
      s.reason = "the kelto-fw service did not answer: " + state.error().text();
      return s;
    }
    s.service = true;
    s.firewall = *state;
    return finishNetworkState(fwHostReport(*state), std::move(s));
  }
  auto report = readFwStatus();
  std::optional<FwHostStatus> host = report ? std::optional<FwHostStatus>(*report) : std::nullopt;
  if (s.configured) return finishNetworkState(host, std::move(s));
  s.host = host;
  s.reason = "no list set — only the platform addresses can reach the high ports";
  return s;
}

// Expects a normalized list, as its callers pass. It returns only after the application ends,
// which with the file-based helper can take the full wait.
NetworkAccessState setAllowedIPs(const std::vector<std::string>& list) {
  if (Status saved = updateConfig([&](Config& c) { c.allowedIps = list; }); !saved) {
    KLOG("[network-access] save config: {}", saved.error().text());
  }
  return applyNetworkAccess(list);
}

void adoptManagedAllowedIPs(const std::vector<std::string>& list) {
  auto normal = normalizeAllowedIPs(list);
  if (!normal) {
    KLOG("[network-access] ignoring the manager's list: {}", normal.error().text());
    return;
  }
  auto cfg = config();
  // An unchanged list ends here, so repeated check-ins neither rewrite the config nor start a
  // thread. A list that was never stored differs from an empty one: the first empty list received
  // is still saved and applied.
  if (cfg->allowedIps && sameAddrSet(*cfg->allowedIps, *normal)) return;
  if (Status saved = updateConfig([&](Config& c) { c.allowedIps = *normal; }); !saved) {
    KLOG("[network-access] save config: {}", saved.error().text());
  }
  // The check-in does not wait for the helper; the result only shows in the log.
  std::thread([list = *normal] { (void)applyNetworkAccess(list); }).detach();
}

// Applies the stored list again, on the calling thread. When only remote-access devices are set,
// the list is empty and startState adds the devices.
void startupNetworkAccess(const Context&) {
  auto cfg = config();
  if (!listConfigured(*cfg)) return;
  if (!fwSupported().first) return;
  // The outcome is logged by the application.
  (void)applyNetworkAccess(cfg->allowedIps.value_or(std::vector<std::string>{}));
}

void handleNetworkAccess(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") return jsonError(w, 405, "POST only");
  std::optional<std::vector<std::string>> list;
  if (auto body = r.readBody(kNetworkAccessBodyLimit)) {
    if (auto j = parseJSON(*body); j && j->is_object()) {
      if (auto it = j->find("allowed_ips"); it != j->end() && it->is_array()) {
        list.emplace();
        for (const auto& e : *it) {
          if (e.is_string()) list->push_back(e.get<std::string>());
        }
      }
    }
  }
  // Without an allowed_ips array the request is a query and gets the current state, even on a
  // standalone agent. An empty array is a change: it sets an empty list. Elements that are not
  // strings were skipped above.
  if (!list) return jsonResponse(w, 200, nlohmann::json(currentNetworkAccess()));
  if (config()->standalone) {
    return jsonError(w, 409, "this agent is standalone — its network access is managed in its own Settings");
  }
  auto normal = normalizeAllowedIPs(*list);
  if (!normal) return jsonError(w, 400, normal.error().text());
  jsonResponse(w, 200, nlohmann::json(setAllowedIPs(*normal)));
}

void uiHandleNetworkAccess(http::ResponseWriter& w, http::Request& r) {
  const std::string you = callerIP(r);
  if (r.method == "GET") {
    return jsonResponse(w, 200, nlohmann::json{{"state", currentNetworkAccess()}, {"your_ip", you}});
  }
  if (r.method != "POST") return jsonError(w, 405, "GET or POST");
  auto body = r.readBody(kNetworkAccessBodyLimit);
  if (!body) return jsonError(w, 400, "invalid JSON");
  auto j = parseJSON(*body);
  if (!j || !j->is_object()) return jsonError(w, 400, "invalid JSON");
  // Stricter than handleNetworkAccess: a wrong type is a 400. A missing or null allowed_ips leaves
  // the list empty, and that empty list is then checked and applied like any other.
  std::vector<std::string> list;
  if (auto it = j->find("allowed_ips"); it != j->end() && !it->is_null()) {
    if (!it->is_array()) return jsonError(w, 400, "invalid JSON");
    for (const auto& e : *it) {
      if (!e.is_string()) return jsonError(w, 400, "invalid JSON");
      list.push_back(e.get<std::string>());
    }
  }
  const bool confirm = j->value("confirm", false);
  auto normal = normalizeAllowedIPs(list);
  if (!normal) return jsonError(w, 400, normal.error().text());

  // Nothing has been saved yet, so a 409 "lockout" leaves the old list in force; sending the same
  // list with confirm set to true skips this check.
  if (!confirm) {
    const int port = config()->port;
    const std::vector<std::string> wanted = wantedAddresses(*normal, config()->remoteAccessIps);
    bool allowed = true;
    if (fwServiceAvailable()) {
      // The service's state with this agent's entries replaced by the new list.
      if (auto state = fwServiceCall("GET", "/v1/state", std::nullopt, 5s)) {
        FwServiceState after = *state;
        // Entries from other sources, such as "app", stay in the copy and count in the verdict;
        // the old "agent" entries must go, or an address just removed from the list would still
        // seem allowed.
        std::erase_if(after.users, [](const FwEntry& e) { return e.source == "agent"; });
        for (const std::string& a : *normal) after.users.push_back({.addr = a, .source = "agent"});
        allowed = fwWouldAllowService(you, port, after);
      }
    } else {
      auto report = readFwStatus();
      std::optional<FwHostStatus> host;
      // The report is passed on only where the firewall is supported; otherwise fwWouldAllow gets
      // no host status.
      if (report && fwSupported().first) host = *report;
      allowed = fwWouldAllow(you, port, wanted, host);
    }
    if (!allowed) {
      return jsonResponse(
          w, 409,
          nlohmann::json{
              {"error", "lockout"},
              {"your_ip", you},
              {"message",
               fmt::format(
                   "Your address {} is not in the list, so this page would stop loading once it is applied.",
                   you)}});
    }
  }
  jsonResponse(w, 200, nlohmann::json{{"state", setAllowedIPs(*normal)}, {"your_ip", you}});
}

}  // namespace kelto
