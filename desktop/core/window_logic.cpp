// Pure functions over entries and texts; the GTK windows call them.
#include "desktop/core/window_logic.hpp"

#include <glib.h>

#include <cmath>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "desktop/core/defaults.hpp"

namespace keltomac {

// Works out what the agent windows show and store: keys for saved frames, titles from health
// answers, the conversation in an address, zoom steps, status pages and the local agent's place in
// the list. baseAddress is the common form of an address; keys, health addresses and the local
// agent check build on it, so /ui and /ui/ mean the same agent. The text and address functions
// only turn arguments into results. The entry functions at the end also read localAgentFacts, and
// two of them write the agent list together with activeAgent, because that index counts positions
// in the list.
std::string frameAutosaveName(std::string_view url) {
  return "KeltoMain." + kelto::base64Encode(baseAddress(url));
}
std::string splitAutosaveName(std::string_view url) {
  return "KeltoSplit." + kelto::base64Encode(baseAddress(url));
}
// The prefix is the one AppKit puts before an autosave name in its defaults keys; the split view's
// key below follows the same pattern.
std::string frameRecordKey(std::string_view url) { return "NSWindow Frame " + frameAutosaveName(url); }
std::string splitRecordKey(std::string_view url) {
  return "NSSplitView Subview Frames " + splitAutosaveName(url);
}

std::optional<std::string> healthURL(std::string_view url) {
  std::string address = baseAddress(url) + "/health";
  auto p = parseURL(address);
  if (!p || p->host.empty() || (p->scheme != "http" && p->scheme != "https")) return std::nullopt;
  return address;
}

std::string offlineTitle(std::string_view label) { return "Kelto Agent — " + std::string(label) + ": offline"; }

std::string upgradedURL(std::string_view url) { return "https://" + std::string(url.substr(7)); }

HealthOutcome healthOutcome(const AgentEntry& captured, const HealthAnswer& answer, bool bridgeUp, int controlPort) {
  // Offline is the starting answer, so the early returns below need not set a title.
  HealthOutcome out{offlineTitle(captured.label), false};
  if (!answer.transportOK) return out;
  auto final = parseURL(answer.finalURL);
  // The entry says http but the answer came from https. This is checked before the status, so even
  // an error answer over https asks for the upgrade; the title stays offline until then.
  if (final && final->scheme == "https" && g_ascii_strncasecmp(captured.url.c_str(), "http://", 7) == 0) {
    out.upgrade = true;
    return out;
  }
  if (answer.status != 200 || answer.body.empty()) return out;
  // The false turns exceptions off: a body that is not JSON gives a discarded value, which
  // is_object refuses along with arrays and numbers.
  auto j = nlohmann::json::parse(answer.body, nullptr, false);
  if (!j.is_object()) return out;
  std::string version;
  // The type is checked first because get would throw on a version such as 7. The agent still
  // counts as online, with an empty version.
  if (auto v = j.find("version"); v != j.end() && v->is_string()) version = v->get<std::string>();
  std::string bridge = bridgeUp ? "browser bridged ✓" : "browser :" + std::to_string(controlPort);
  out.title = "Kelto Agent — " + captured.label + " v" + version + " · " + bridge;
  return out;
}

std::optional<std::string> conversationFromURL(std::string_view url) {
  size_t hash = url.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::string raw(url.substr(hash + 1));
  std::string route = raw;
  // GLib returns null for a malformed escape, and the raw text then serves as the route. Otherwise
  // the new string belongs to this function and is freed after the copy.
  if (char* un = g_uri_unescape_string(raw.c_str(), nullptr)) {
    route = un;
    g_free(un);
  }
  std::string_view r = route;
  if (r.starts_with("/")) r.remove_prefix(1);
  if (!r.starts_with("chat/")) return std::nullopt;
  r.remove_prefix(5);
  // Trimming follows the decoding, so an escaped space at either end goes too, while the one in
  // ab%20cd stays. A key of blanks alone counts as no conversation.
  size_t b = r.find_first_not_of(" \t");
  if (b == std::string_view::npos) return std::nullopt;
  size_t e = r.find_last_not_of(" \t");
  return std::string(r.substr(b, e - b + 1));
}

ZoomControl zoomControl(double zoom) {
  // lround is needed because a product such as 1.15 * 100 can fall just below the whole number and
  // would be cut to 114. The limits lie slightly inside 0.5 and 2.0, so a zoom with a small
  // rounding error at an end still disables its button.
  return {std::to_string(static_cast<long>(std::lround(zoom * 100))) + "%", zoom > 0.501, zoom < 1.999};
}

double zoomAfterTap(double zoom, int segment) {
  if (segment == 1) return 1.0;
  // A segment other than 1 and 2 means one step down.
  return Settings::nextZoom(zoom, segment == 2 ? 1 : -1, Settings::zoomSteps());
}

std::string escapeHTML(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input, so the & of an inserted entity is not escaped again. Bytes of
  // UTF-8 characters pass through unchanged.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string statusPage(std::string_view title, std::string_view bodyHTML) {
  // Title and body go in unescaped, so callers have to run outside text through escapeHTML first,
  // as offlinePage does.
  return "<html><body style=\"font-family:-apple-system;padding:40px;color:#334\"><h2>" + std::string(title) +
         "</h2>" + std::string(bodyHTML) + "</body></html>";
}

std::string noAgentPage() {
  return statusPage("No agent yet",
                    "<p>Set one up from the <b>Agents ▸ Local Agent</b> menu, or add a remote one with <b>+</b>.</p>");
}

std::string offlinePage(std::string_view address, std::string_view error) {
  return statusPage("Agent not reachable", "<p>" + escapeHTML(address) + "</p><p style=\"color:#a33\">" +
                                               escapeHTML(error) +
                                               "</p><p>Pick another agent above, or add one with +.</p>");
}

std::optional<StatusPage> localAgentPage(const LocalAgent::State& state) {
  using K = LocalAgent::State::Kind;
  // There is no default label, so the compiler can warn about a kind added later; the return after
  // the switch covers values outside the enum.
  switch (state.kind) {
    case K::kNotInstalled:
      return StatusPage{"Local agent is not installed", "<p>Set it up from <b>Agents ▸ Local Agent ▸ Set Up…</b></p>"};
    case K::kStopped:
      return StatusPage{"Local agent is stopped", "<p>Start it from <b>Agents ▸ Local Agent ▸ Start</b>.</p>"};
    case K::kStarting: return StatusPage{"Starting the local agent…", "<p>This takes a few seconds.</p>"};
    case K::kFailed:
      return StatusPage{"Local agent failed", "<p style=\"color:#a33\">" + escapeHTML(state.message) +
                                                  "</p><p>See <b>Agents ▸ Local Agent ▸ Open Agent Log</b>.</p>"};
    case K::kRunning: return std::nullopt;
  }
  return std::nullopt;
}

void ensureLocalEntry(const AgentEntry& local, const std::string& currentURL) {
  if (!localAgentFacts().installed) return;
  auto list = Settings::agents();
  for (const auto& e : list) {
    // The agent is listed already: list and active index stay as they are, with the user's order
    // and label.
    if (isLocalAgent(e)) return;
  }
  // Drops entries that carry a local agent's label and a loopback http address but no longer match
  // the facts, for example because the port differs. Both conditions must hold, so an entry the
  // user named otherwise survives.
  std::erase_if(list, [&](const AgentEntry& e) {
    return (e.label == "Local agent (this Mac)" || e.label == local.label) && e.url.starts_with("http://127.0.0.1:");
  });
  list.insert(list.begin(), local);
  Settings::setAgents(list);
  // Erasing and inserting shift positions, so the index is looked up again by address: with local,
  // a and b in the list and b shown, it becomes 2. An empty or unknown currentURL selects 0, the
  // local entry.
  int active = 0;
  for (size_t i = 0; i < list.size() && !currentURL.empty(); ++i) {
    if (list[i].url == currentURL) {
      active = static_cast<int>(i);
      break;
    }
  }
  defaults().set("activeAgent", active);
}

void putLocalEntryFirst(const AgentEntry& local) {
  // Entries that already point at the local agent are left out so that it is not listed twice; the
  // others keep their order. While no agent is installed, isLocalAgent is false for every entry
  // and nothing is dropped.
  std::vector<AgentEntry> list{local};
  for (const auto& e : Settings::agents()) {
    if (!isLocalAgent(e)) list.push_back(e);
  }
  Settings::setAgents(list);
  defaults().set("activeAgent", 0);
}

bool isLocalAgent(const AgentEntry& entry) {
  auto facts = localAgentFacts();
  // Path differences do not matter, but scheme and port do. An empty address is ruled out first,
  // so that it cannot match an empty apiBase.
  return facts.installed && !entry.url.empty() && baseAddress(entry.url) == facts.apiBase;
}

std::optional<size_t> loopbackWorkspace(const std::vector<AgentEntry>& windows) {
  // Without a local agent the first window takes the role. With one installed only its own window
  // will do, and nullopt then means that none of the windows shows it.
  if (!localAgentFacts().installed) {
    if (windows.empty()) return std::nullopt;
    return 0;
  }
  for (size_t i = 0; i < windows.size(); ++i) {
    if (isLocalAgent(windows[i])) return i;
  }
  return std::nullopt;
}

}  // namespace keltomac
