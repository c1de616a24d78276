// The browser pane without its widgets: its tabs in pane order and who owns them, creating,
// selecting and closing tabs, the agent tab limit, the tab menu and status line as texts, the
// address field's search rule, the zoom, and what the user sees when an agent acts.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/core/browser/tab_state.hpp"
#include "desktop/core/control_pane.hpp"
#include "desktop/core/control_server.hpp"

namespace keltomac {

// "klt" + six characters drawn uniformly from a-z and 0-9 with the secure random source.
std::string newTabID();
// "45 s", "3 min", "2 h": whole units, cut rather than rounded.
std::string duration(double seconds);
// The first n user-perceived characters of text, control and format characters dropped.
std::string menuLabel(std::string_view text, size_t n);

namespace TabLimit {
struct Tab {
  std::string id;
  bool agent = false, current = false, busy = false;
  SystemTime lastActivity;
  bool operator==(const Tab&) const = default;
};
inline constexpr std::chrono::seconds kIdle{120};
// The tabs to close, in closing order: idle agent tabs over the limit, then any over twice it.
std::vector<std::string> evictions(const std::vector<Tab>& tabs, int limit, SystemTime now,
                                   const std::optional<std::string>& keep);
}  // namespace TabLimit

// The address field: nothing for blank input, else the address to load (a search when the text
// reads as words).
std::optional<std::string> addressFieldTarget(std::string_view text, std::string_view searchHost);
inline constexpr std::string_view kSearchHost = "duckduckgo.com";
// The search host: the hidden default browserSearchHost, else kSearchHost.
std::string searchHost();

namespace PaneZoom {
struct Choice {
  const char* label;
  double zoom;
};
inline constexpr Choice kChoices[] = {{"Fit", 0},     {"50%", 0.5}, {"67%", 0.67}, {"75%", 0.75},
                                      {"90%", 0.9},   {"100%", 1.0}, {"125%", 1.25}};
// browserZoom: 0 for Fit (missing, not a number, not above 0), else at most the largest step.
double stored();
// browserLayoutWidth when at least 600, else 1280.
double layoutWidth();
double effective(double storedZoom, double containerWidth, double layout);
int viewportWidth(double containerWidth, double zoom);
// The menu item showing a stored zoom: its choice, else Fit.
size_t selectedIndex(double storedZoom);
// One step in (step > 0) or out from the zoom in force.
double step(double zoomInForce, int step);
}  // namespace PaneZoom

// "keltoTabLimitChanged": the tabs settings page posts it after writing maxAgentTabs; every pane
// applies the limit again. Main loop only.
unsigned long addTabLimitObserver(std::function<void()> fn);
void removeTabLimitObserver(unsigned long token);
void postTabLimitChanged();

// A timed note of the status line.
struct TimedNote {
  std::string text;
  SystemTime until;
};

struct TabMenuItem {
  std::string title;
  std::string tabID;  // empty for headers and separators
  bool header = false, separator = false;
};

// Per agent window: whether the pane is open for a conversation, and where it was shown.
struct BrowserPaneMemory {
  std::map<std::string, bool> open;
  std::set<std::string> shownIn;
  bool agentBrowsed(const std::string& key, bool explicitly);
};

class PaneModel {
 public:
  using MakeTab = std::function<std::shared_ptr<TabState>(const std::string& id)>;
  PaneModel(MakeTab make, TabClock& clock) : make_(std::move(make)), clock_(clock) {}

  // The widgets' side: a new tab's view goes into the stack (on top when selected), the current
  // tab changes, a closed tab's view goes, the controls refresh.
  std::function<void(TabState&, bool onTop)> onStack;
  std::function<void(TabState&)> onSelect;
  std::function<void(TabState&)> onRemove;
  std::function<void()> onChange;
  std::function<void(TabState&)> onCreated;
  std::function<void(const std::string&)> log;
  std::function<int()> limit = [] { return agentTabLimit(); };
  // The agent window's answers (Part of the window); unset in a pane of its own.
  std::function<bool(std::optional<std::string> key, bool explicitly)> onAgentActivity;
  std::function<bool(std::optional<std::string> key)> onPresentRequest;
  std::function<bool()> inWindow = [] { return false; };

  const std::vector<std::shared_ptr<TabState>>& tabs() const { return tabs_; }
  TabState* current() const { return current_.get(); }
  TabState* tab(const std::string& id) const;
  static bool isAgentTab(const TabState& t) { return t.owner.has_value() || !t.userOpened; }
  int agentTabCount() const;
  // The tabs the limit counts: a tab the user opened stays theirs, whoever used it since.
  int limitedTabCount() const;

  TabState& createTab(const std::optional<std::string>& url, const std::optional<TabOwner>& owner, bool select,
                      bool userOpened);
  TabState& openUserTab(const std::string& url) { return createTab(url, std::nullopt, true, true); }
  void select(TabState& tab);
  void closeTab(const std::string& id);
  void shutdown();

  struct Group {
    std::optional<TabOwner> owner;
    std::vector<TabState*> tabs;
  };
  std::vector<Group> groupedTabs() const;
  nlohmann::json sessionSummaries(const std::optional<std::string>& key);

  void enforceTabLimit(const std::optional<std::string>& keep);
  std::optional<std::string> closedByLimitNote(const std::string& id) const;
  size_t closedByLimitCount() const { return closedByLimit_.size(); }

  std::vector<TabMenuItem> menuItems() const;
  // Expired notes are dropped on the way.
  std::string statusLine(int viewportWidth, double zoom);
  // The address field: true when something is loaded.
  bool navigateFromField(std::string_view text, std::string_view searchHost);

  // What the user sees when an agent acts.
  const std::optional<std::string>& viewedConversation() const { return viewed_; }
  void agentTouched(TabState& tab, bool explicitly);
  Presentation present(TabState& tab);
  void showConversation(const std::string& key);
  std::optional<TimedNote> foreignNote, limitNote;

 private:
  struct Closed {
    SystemTime at;
    double idle;
    int limit;
  };
  std::string title(const TabState& t) const;
  void changed() {
    if (onChange) onChange();
  }

  MakeTab make_;
  TabClock& clock_;
  std::vector<std::shared_ptr<TabState>> tabs_;
  std::shared_ptr<TabState> current_;
  std::map<std::string, Closed> closedByLimit_;
  std::optional<std::string> viewed_;
  bool shut_ = false;
};

}  // namespace keltomac
