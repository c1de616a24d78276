// What the control API needs of a browser pane and its tabs. The GTK pane implements these over
// its web views; tests drive the routes and actions through a fake.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace keltomac {

// The conversation a tab belongs to, or a request speaks for.
struct TabOwner {
  std::string key;
  std::string title;
  const std::string& displayName() const { return title.empty() ? key : title; }
};

// The named script world page scripts run in, apart from the page's own scripts.
inline constexpr std::string_view kIsolatedWorld = "kelto-isolated";

struct ScriptResult {
  std::optional<std::string> error;        // the evaluation failed
  nlohmann::json value;                    // the result as JSON; null when it has none
  bool isText = false;                     // value holds a JS string
  std::optional<std::string> description;  // the result's text form when it is not JSON
};

struct Snapshot {
  std::string bytes;  // encoded image, empty on failure
  int width = 0;
  int height = 0;
  std::string error;
};

class ControlTab {
 public:
  virtual ~ControlTab() = default;
  virtual std::string id() const = 0;
  virtual std::optional<TabOwner> owner() const = 0;
  virtual void setOwner(TabOwner owner) = 0;
  virtual std::string url() const = 0;
  virtual std::string title() const = 0;  // the web view's title, "" without one
  virtual std::optional<nlohmann::json> certificateBlock() const = 0;
  // The answer with the tab's download list added.
  virtual nlohmann::json addingMetadata(nlohmann::json answer) const = 0;
  virtual void navigate(const std::string& url, double limitSeconds, std::function<void(bool ok)> done) = 0;
  // document.title when it is text, else the web view's title, else "".
  virtual void currentTitle(std::function<void(std::string)> done) = 0;
  virtual void settle(double graceSeconds, double limitSeconds, std::function<void()> done) = 0;
  // world empty: the page's own world.
  virtual void evaluate(const std::string& script, std::string_view world,
                        std::function<void(ScriptResult)> done) = 0;
  virtual void goBack() = 0;
  // Visible region; width in points when given; JPEG (quality 80) or PNG.
  virtual void snapshot(std::optional<double> width, bool jpeg, std::function<void(Snapshot)> done) = 0;

  // Bookkeeping around one action.
  virtual void beginAction() = 0;
  // Ends one action: count down, touch, give the keyboard back to the user.
  virtual void endAction() = 0;
  // The user's activity recorded for a conversation since its last answer; null when none.
  virtual nlohmann::json takeUserActivity(const std::string& key) = 0;
};

struct Presentation {
  bool shown = false;
  bool viewed = false;
  bool paneVisible = false;
};

class ControlPane {
 public:
  virtual ~ControlPane() = default;
  virtual ControlTab* tab(const std::string& id) = 0;
  // A fresh tab stacked behind the shown one, owned by owner, not opened by the user.
  virtual ControlTab& createTab(const std::optional<TabOwner>& owner) = 0;
  virtual void closeTab(const std::string& id) = 0;
  virtual nlohmann::json sessionSummaries(const std::optional<std::string>& key) = 0;
  virtual std::optional<std::string> closedByLimitNote(const std::string& id) = 0;
  virtual std::optional<std::string> viewedConversation() const = 0;
  virtual int agentTabCount() const = 0;
  virtual void agentTouched(ControlTab& tab, bool explicitly) = 0;
  virtual Presentation present(ControlTab& tab) = 0;
  // Moves the agent cursor to the target, then runs then (exactly once).
  virtual void cursorApproach(ControlTab& tab, const nlohmann::json& target, bool typing,
                              std::function<void()> then) = 0;
  virtual bool appActive() const = 0;
};

// Whether an agent's tab may come to the front without being asked for. current is the owner of
// the pane's shown tab (outer empty: no shown tab).
bool mayShow(const std::optional<std::string>& viewed, const std::optional<TabOwner>& tabOwner,
             bool tabIsCurrent, const std::optional<std::optional<TabOwner>>& current);
std::string browsingNote(const std::optional<TabOwner>& owner, const std::string& tabID);
std::string lookNote(const std::optional<TabOwner>& owner, const std::string& tabID);

struct TouchedTab {
  std::string id;
  std::optional<TabOwner> owner;
  std::chrono::system_clock::time_point lastTouched;
};
// The tab a conversation's view brings forward: its latest touched, the first among equals.
std::optional<std::string> conversationTab(const std::vector<TouchedTab>& tabs, const std::string& key);

}  // namespace keltomac
