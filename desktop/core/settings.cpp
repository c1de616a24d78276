// The agent list lives under "agents" as a JSON array; everything is read afresh from the store.
#include "desktop/core/settings.hpp"

#include <glib.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "desktop/core/defaults.hpp"

namespace keltomac {
namespace {

std::string lowerCopy(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trimChars(std::string_view s, std::string_view chars) {
  size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

// Takes the array itself or a string holding its JSON text. One malformed entry rejects the whole
// list, which sends agents() to its fallback; an empty array is a valid empty list and does not. A
// missing or null certSHA256 means no pin.
std::optional<std::vector<AgentEntry>> decodeAgents(const nlohmann::json& stored) {
  nlohmann::json arr = stored;
  if (stored.is_string()) {
    // With exceptions off, bad text gives a discarded value, which fails the array test below.
    arr = nlohmann::json::parse(stored.get<std::string>(), nullptr, false);
  }
  if (!arr.is_array()) return std::nullopt;
  std::vector<AgentEntry> out;
  for (const auto& el : arr) {
    if (!el.is_object()) return std::nullopt;
    auto label = el.find("label");
    auto url = el.find("url");
    if (label == el.end() || url == el.end() || !label->is_string() || !url->is_string()) return std::nullopt;
    AgentEntry e{label->get<std::string>(), url->get<std::string>(), std::nullopt};
    if (auto pin = el.find("certSHA256"); pin != el.end() && !pin->is_null()) {
      if (!pin->is_string()) return std::nullopt;
      e.certSHA256 = pin->get<std::string>();
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Guards both the map and the token counter. The map is ordered by token, so observers run in the
// order they were added.
std::mutex gObsMu;
std::map<ObserverToken, std::function<void()>> gObservers;
ObserverToken gNextToken = 1;

std::mutex gProbeMu;
LocalAgentProbe gProbe;

bool entryIsLocal(const AgentEntry& e) {
  auto facts = localAgentFacts();
  return facts.installed && !e.url.empty() && baseAddress(e.url) == facts.apiBase;
}

}  // namespace

// Gives -1 when the port is neither written nor implied by the scheme.
int URLParts::effectivePort() const {
  if (port > 0) return port;
  if (scheme == "https") return 443;
  if (scheme == "http") return 80;
  return -1;
}

// Scheme and host come back in lower case, so callers can compare them directly. Absent components
// become empty strings, and an absent port stays -1.
std::optional<URLParts> parseURL(std::string_view text) {
  std::string s(text);
  GError* err = nullptr;
  // The query stays encoded so that its items split where the address meant them to.
  GUri* uri = g_uri_parse(s.c_str(), G_URI_FLAGS_ENCODED_QUERY, &err);
  if (uri == nullptr) {
    g_clear_error(&err);
    return std::nullopt;
  }
  URLParts p;
  p.scheme = lowerCopy(g_uri_get_scheme(uri) ? g_uri_get_scheme(uri) : "");
  p.host = lowerCopy(g_uri_get_host(uri) ? g_uri_get_host(uri) : "");
  p.port = g_uri_get_port(uri);
  p.userinfo = g_uri_get_userinfo(uri) ? g_uri_get_userinfo(uri) : "";
  p.path = g_uri_get_path(uri) ? g_uri_get_path(uri) : "";
  p.query = g_uri_get_query(uri) ? g_uri_get_query(uri) : "";
  p.fragment = g_uri_get_fragment(uri) ? g_uri_get_fragment(uri) : "";
  g_uri_unref(uri);
  return p;
}

// Names and values are decoded only after splitting: in "a=1&b=x%26y", b yields "x&y". The first
// matching name decides, even when its value cannot be decoded. An item without '=' has an empty
// value.
std::optional<std::string> firstQueryValue(std::string_view query, std::string_view name) {
  for (std::string_view rest = query; !rest.empty();) {
    size_t amp = rest.find('&');
    std::string_view item = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    size_t eq = item.find('=');
    std::string key(item.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1));
    char* k = g_uri_unescape_string(key.c_str(), nullptr);
    bool match = k != nullptr && name == k;
    g_free(k);
    if (!match) continue;
    char* v = g_uri_unescape_string(value.c_str(), nullptr);
    if (v == nullptr) return std::nullopt;  // not valid percent-encoding: no usable value
    std::string out = v;
    g_free(v);
    return out;
  }
  return std::nullopt;
}

std::string baseAddress(std::string_view url) {
  size_t cut = url.find("/ui");
  return trimChars(url.substr(0, cut), "/");
}

AgentEntry AgentEntry::normalize(std::string_view typed, std::optional<std::string> label) {
  std::string s = trimChars(typed, " \t");
  if (!s.starts_with("http")) s = "https://" + s;
  if (s.find("/ui") == std::string::npos) s = trimChars(s, "/") + "/ui/";
  AgentEntry e;
  e.url = s;
  if (label && !label->empty()) {
    e.label = *label;
  } else if (auto p = parseURL(s); p && !p->host.empty()) {
    e.label = p->host;
  } else {
    e.label = s;
  }
  return e;
}

ObserverToken addAgentsObserver(std::function<void()> fn) {
  std::lock_guard lock(gObsMu);
  ObserverToken t = gNextToken++;
  gObservers.emplace(t, std::move(fn));
  return t;
}

void removeAgentsObserver(ObserverToken token) {
  std::lock_guard lock(gObsMu);
  gObservers.erase(token);
}

void setLocalAgentProbe(LocalAgentProbe probe) {
  std::lock_guard lock(gProbeMu);
  gProbe = std::move(probe);
}

// The probe is copied under the lock and called after its release, so a slow probe blocks nobody
// and may itself replace the probe. Without one, the default facts are returned.
LocalAgentFacts localAgentFacts() {
  LocalAgentProbe probe;
  {
    std::lock_guard lock(gProbeMu);
    probe = gProbe;
  }
  return probe ? probe() : LocalAgentFacts{};
}

namespace Settings {

// The older single "agentURL" is used only when no readable list is stored. It is converted on
// each read and not written back here.
std::vector<AgentEntry> agents() {
  auto& d = defaults();
  if (auto stored = d.get("agents")) {
    if (auto list = decodeAgents(*stored)) return *list;
  }
  if (auto legacy = d.string("agentURL"); legacy && !legacy->empty()) {
    return {AgentEntry::normalize(*legacy)};
  }
  return {};
}

// Saves before notifying, so an observer that calls agents() reads the new list. Observers run on
// the caller's thread, outside the lock.
void setAgents(const std::vector<AgentEntry>& list) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& e : list) {
    nlohmann::ordered_json o;
    nlohmann::json obj = {{"label", e.label}, {"url", e.url}};
    if (e.certSHA256) obj["certSHA256"] = *e.certSHA256;
    arr.push_back(std::move(obj));
  }
  defaults().set("agents", std::move(arr));
  // Copied so an observer may add or remove observers.
  std::map<ObserverToken, std::function<void()>> copy;
  {
    std::lock_guard lock(gObsMu);
    copy = gObservers;
  }
  // An observer removed during this round may still be called, because the copy holds it.
  for (auto& [_, fn] : copy) fn();
}

// Clamped so the cast to int cannot wrap. The result may still lie outside the list; current()
// narrows it.
int activeAgent() {
  auto v = defaults().integer("activeAgent");
  if (!v) return 0;
  return static_cast<int>(std::clamp<long long>(*v, INT32_MIN, INT32_MAX));
}

// With three agents, a stored index of 7 selects the last and -1 the first. An empty list gives a
// placeholder with an empty URL.
AgentEntry current() {
  auto list = agents();
  if (list.empty()) return AgentEntry{"No agent", "", std::nullopt};
  int i = std::clamp(activeAgent(), 0, static_cast<int>(list.size()) - 1);
  return list[static_cast<size_t>(i)];
}

namespace {
bool sameAddress(const AgentEntry& e, const std::string& host, int port) {
  auto p = parseURL(e.url);
  std::string h = p ? p->host : "";
  int ep = p ? p->effectivePort() : -1;
  return h == host && ep == port;
}
}  // namespace

// Matching entries without a pin are passed over, so a later entry for the same address can supply
// it.
std::optional<std::string> pinnedFingerprint(std::string_view host, int port) {
  std::string h = lowerCopy(std::string(host));
  for (const auto& e : agents()) {
    if (e.certSHA256 && sameAddress(e, h, port)) return e.certSHA256;
  }
  return std::nullopt;
}

// Updates every entry at this address, so duplicates stay in step; an empty fingerprint clears
// their pins. The list is saved and observers run even when nothing matched.
void pin(std::string_view host, int port, std::optional<std::string> fingerprint) {
  std::string h = lowerCopy(std::string(host));
  auto list = agents();
  for (auto& e : list) {
    if (sameAddress(e, h, port)) e.certSHA256 = fingerprint;
  }
  setAgents(list);
}

void replaceURL(size_t index, std::string url) {
  auto list = agents();
  if (index >= list.size()) return;
  auto& e = list[index];
  auto oldP = parseURL(e.url);
  auto newP = parseURL(url);
  bool keep = newP && !newP->host.empty() && oldP && oldP->host == newP->host &&
              oldP->effectivePort() == newP->effectivePort();
  if (!keep) e.certSHA256.reset();
  e.url = std::move(url);
  setAgents(list);
}

void setLocalAgentAlias(std::optional<std::string> alias) {
  if (alias) {
    defaults().set("localAgentAlias", *alias);
  } else {
    defaults().remove("localAgentAlias");
  }
}

// Trims before cutting to 60 visible characters, so leading blanks don't use up the limit. A blank
// name restores a default label, and for the local agent also removes the stored alias.
void rename(size_t index, std::string_view name) {
  auto list = agents();
  if (index >= list.size()) return;
  auto& e = list[index];
  std::string trimmed = graphemePrefix(trimChars(name, " \t\r\n\v\f"), 60);
  bool local = entryIsLocal(e);
  if (!trimmed.empty()) {
    e.label = trimmed;
  } else if (local) {
    e.label = "Local agent (this Mac)";
  } else {
    auto p = parseURL(e.url);
    e.label = p ? p->host : "";
  }
  setAgents(list);
  if (local) setLocalAgentAlias(trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed));
}

bool localAgentAutostart() { return defaults().boolean("localAgentAutostart").value_or(true); }
bool showAgentCursor() { return defaults().boolean("showAgentCursor").value_or(true); }

// Prefers the descriptive name, then the host name, then a fixed word, so the result is never
// empty.
std::string computerName() {
  std::ifstream in("/etc/machine-info");
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("PRETTY_HOSTNAME=")) continue;
    // 16 is the length of "PRETTY_HOSTNAME=". Quotes are removed only as a matching pair.
    std::string v = line.substr(16);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    if (!v.empty()) return v;
  }
  // The zeroed buffer and the size of one less keep the name terminated even when it is cut short.
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) == 0 && buf[0] != '\0') return buf;
  return "mac";
}

// Keeps ASCII letters, digits and hyphens, 24 at most: "Work PC-2" gives "mac-WorkPC-2-" and eight
// characters of a fresh UUID. The random end makes two calls with one name differ.
std::string makeBridgeClientID(std::string_view name) {
  std::string kept;
  for (unsigned char c : name) {
    if (kept.size() == 24) break;
    if (std::isalnum(c) != 0 && c < 0x80) kept.push_back(static_cast<char>(c));
    if (c == '-') kept.push_back('-');
  }
  if (kept.empty()) kept = "unnamed";
  return "mac-" + kept + "-" + lowerCopy(kelto::uuidV4().substr(0, 8));
}

// Stored on first use, so the ID stays the same when the computer is renamed later.
std::string bridgeClientID() {
  if (auto id = defaults().string("bridgeClientID"); id && !id->empty()) return *id;
  std::string id = makeBridgeClientID(computerName());
  defaults().set("bridgeClientID", id);
  return id;
}

void seedBrowserPaneDefaults() {
  auto& d = defaults();
  // Our frame records carry the agent's suffix ("KeltoMain.<B>"): any of them counts.
  bool seen = d.hasPrefix("NSWindow Frame KeltoMain") || d.hasPrefix("NSSplitView Subview Frames KeltoSplit");
  // Configured agents also count as earlier use. A flag already stored is left alone, so only the
  // first call decides it.
  if (!seen) seen = !agents().empty();
  d.remove("browserPaneVisible");
  if (!d.has("browserPaneOpenedBefore")) d.set("browserPaneOpenedBefore", seen);
}

// Expects ascending steps. The 0.001 margin keeps a slightly inexact current value from matching
// its own step: with steps 1.0 and 1.25, going up from 0.9996 gives 1.25. A direction of 0 counts
// as down, and beyond the ends the last or first step is returned.
double nextZoom(double current, int direction, const std::vector<double>& steps) {
  if (steps.empty()) return current;
  if (direction > 0) {
    for (double s : steps) {
      if (s > current + 0.001) return s;
    }
    return steps.back();
  }
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (*it < current - 0.001) return *it;
  }
  return steps.front();
}

std::vector<double> zoomSteps() { return {std::begin(kZoomSteps), std::end(kZoomSteps)}; }

// Values outside 1 to 65535 give the default port rather than the nearest bound.
int controlPort() {
  auto v = defaults().integer("controlPort");
  if (!v || *v < 1 || *v > 65535) return kDefaultControlPort;
  return static_cast<int>(*v);
}

// An unset or out-of-range value means 1.0; it is not clamped, so 5.0 gives 1.0, not 3.0.
double agentZoom() {
  double z = defaults().number("agentZoom").value_or(0);
  return (z >= 0.3 && z <= 3.0) ? z : 1.0;
}

// state carries over between code points, which joined emoji and flag pairs need. An "e" followed
// by a combining accent counts as one.
size_t graphemeCount(std::string_view text) {
  size_t count = 0;
  utf8proc_int32_t state = 0, prev = -1;
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n <= 0) {  // a stray byte counts as one cluster of its own
      n = 1;
      cp = -1;
    }
    if (prev < 0 || cp < 0 || utf8proc_grapheme_break_stateful(prev, cp, &state)) ++count;
    prev = cp;
    p += n;
    left -= n;
  }
  return count;
}

// Uses the same cluster rules as graphemeCount, so the two agree on lengths. Text of n clusters or
// fewer comes back whole.
std::string graphemePrefix(std::string_view text, size_t n) {
  size_t count = 0;
  utf8proc_int32_t state = 0, prev = -1;
  size_t pos = 0;
  while (pos < text.size()) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + pos),
                                            static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    if (len <= 0) {
      len = 1;
      cp = -1;
    }
    if (prev < 0 || cp < 0 || utf8proc_grapheme_break_stateful(prev, cp, &state)) {
      // Reached where cluster n + 1 begins, so no cluster is split: for "abc" and n = 2 this is at
      // "c", pos 2, giving "ab".
      if (count == n) return std::string(text.substr(0, pos));
      ++count;
    }
    prev = cp;
    pos += static_cast<size_t>(len);
  }
  return std::string(text);
}

}  // namespace Settings
}  // namespace keltomac
