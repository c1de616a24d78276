// The rules of agent windows and their web view that need no GUI: titles, autosave names, the
// viewed-conversation route, zoom, status pages, the https upgrade and which window the loopback
// control port serves.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/core/local_agent/local_agent.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {

// "KeltoMain." / "KeltoSplit." followed by the standard Base64 of the base address.
std::string frameAutosaveName(std::string_view url);
std::string splitAutosaveName(std::string_view url);
// Defaults keys of our own frame records.
std::string frameRecordKey(std::string_view url);
std::string splitRecordKey(std::string_view url);

// The health address of an entry; nullopt when the entry has no usable host.
std::optional<std::string> healthURL(std::string_view url);

struct HealthAnswer {
  bool transportOK = false;  // an HTTP response arrived
  int status = 0;
  std::string body;
  std::string finalURL;  // after redirects
};

// What a health answer does to the window.
struct HealthOutcome {
  std::string title;
  bool upgrade = false;  // the https upgrade runs instead of setting the title
};
HealthOutcome healthOutcome(const AgentEntry& captured, const HealthAnswer& answer, bool bridgeUp, int controlPort);
std::string offlineTitle(std::string_view label);
inline constexpr std::string_view kTitleNoAgent = "Kelto Agent — no agent configured";
inline constexpr std::string_view kTitleInitial = "Kelto Agent";
// "https://" + the url without its "http://".
std::string upgradedURL(std::string_view url);

// The conversation key a page URL's fragment names, nullopt when it names none.
std::optional<std::string> conversationFromURL(std::string_view url);

struct ZoomControl {
  std::string label;  // "125%"
  bool canZoomOut = false;
  bool canZoomIn = false;
};
ZoomControl zoomControl(double zoom);
// The zoom after a tap on segment 0 (out), 1 (actual size) or 2 (in).
double zoomAfterTap(double zoom, int segment);

std::string escapeHTML(std::string_view text);
// The status page document for a title and a body of markup.
std::string statusPage(std::string_view title, std::string_view bodyHTML);
std::string noAgentPage();
// "Agent not reachable" with the entry's address and the error text, both escaped.
std::string offlinePage(std::string_view address, std::string_view error);

// The status page (title, body markup) of this computer's agent in a state; none for running,
// when the window shows the agent itself.
struct StatusPage {
  std::string title, body;
};
std::optional<StatusPage> localAgentPage(const LocalAgent::State& state);

// Puts local, this computer's agent, first in the agent list unless an entry there already is
// it, dropping entries of an earlier port; the active index follows currentURL (the app's
// current entry), else 0. Nothing when the agent is not installed.
void ensureLocalEntry(const AgentEntry& local, const std::string& currentURL);
// After an installation: local first, then every entry that is not this computer's agent; it
// becomes the active one.
void putLocalEntryFirst(const AgentEntry& local);

// This computer's agent: installed and the entry's base address equal to its API base.
bool isLocalAgent(const AgentEntry& entry);

// The index of the window the loopback control port serves, among windows in opening order.
std::optional<size_t> loopbackWorkspace(const std::vector<AgentEntry>& windows);

}  // namespace keltomac
