// The agent list and the app's settings over the user defaults, and the parts of an address the
// app compares (host, effective port, base address).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace keltomac {

struct AgentEntry {
  std::string label;
  std::string url;
  std::optional<std::string> certSHA256;

  // The entry for an address the user typed, with no pin.
  static AgentEntry normalize(std::string_view typed, std::optional<std::string> label = std::nullopt);
  bool operator==(const AgentEntry&) const = default;
};

// The parts of an absolute URL; nullopt when the text is not one.
struct URLParts {
  std::string scheme;  // lower case
  std::string host;    // lower case, without IPv6 brackets; may be empty
  int port = -1;       // as written, -1 when absent
  std::string userinfo;  // "user:password" as written, empty when absent
  std::string path;
  std::string query;     // still percent-encoded, without "?"
  std::string fragment;
  // The written port, else 443 for https and 80 for http; -1 otherwise.
  int effectivePort() const;
};
std::optional<URLParts> parseURL(std::string_view text);
// The value of the first query item named name (decoded), nullopt when there is none; an item
// without "=" has the empty value.
std::optional<std::string> firstQueryValue(std::string_view query, std::string_view name);

// The url cut before its first "/ui" (whole when none), every leading and trailing "/" removed.
std::string baseAddress(std::string_view url);

// Observers of changes of the stored agent list, run on the thread that wrote it (the main loop).
using ObserverToken = unsigned long;
ObserverToken addAgentsObserver(std::function<void()> fn);
void removeAgentsObserver(ObserverToken token);

// Whether this computer's agent is installed, and its base address; set by the local agent.
struct LocalAgentFacts {
  bool installed = false;
  std::string apiBase;
};
using LocalAgentProbe = std::function<LocalAgentFacts()>;
void setLocalAgentProbe(LocalAgentProbe probe);
LocalAgentFacts localAgentFacts();

namespace Settings {

inline constexpr double kZoomSteps[] = {0.5, 0.67, 0.75, 0.8, 0.9, 1.0, 1.1, 1.25, 1.5, 1.75, 2.0};
inline constexpr int kDefaultControlPort = 18777;

std::vector<AgentEntry> agents();
void setAgents(const std::vector<AgentEntry>& list);
AgentEntry current();

// Pins belong to one agent address: the lower-cased host and the effective port, so two agents
// on one server with their own certificates keep their own pins.
std::optional<std::string> pinnedFingerprint(std::string_view host, int port);
void pin(std::string_view host, int port, std::optional<std::string> fingerprint);
void replaceURL(size_t index, std::string url);
void rename(size_t index, std::string_view name);
void setLocalAgentAlias(std::optional<std::string> alias);

bool localAgentAutostart();
bool showAgentCursor();
std::string bridgeClientID();
void seedBrowserPaneDefaults();
double nextZoom(double current, int direction, const std::vector<double>& steps);
std::vector<double> zoomSteps();

// The control port: a stored integer from 1 to 65535, else 18777.
int controlPort();
// The stored page zoom when within 0.3 ... 3.0, else 1.0.
double agentZoom();
int activeAgent();

// The computer's name: PRETTY_HOSTNAME of /etc/machine-info, else gethostname.
std::string computerName();
// "mac-" + the ASCII letters, digits and "-" of name (24 at most, "unnamed" when none) + "-" + 8 hex.
std::string makeBridgeClientID(std::string_view name);
// Number of grapheme clusters, and the first n of them.
size_t graphemeCount(std::string_view text);
std::string graphemePrefix(std::string_view text, size_t n);

}  // namespace Settings
}  // namespace keltomac
