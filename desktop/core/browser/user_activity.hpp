// What the user did in a tab by hand (typed addresses, followed links, forms, history moves,
// reloads), kept so the conversation owning the tab is told each event once.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/core/web_view_rules.hpp"

namespace keltomac {

using SystemTime = std::chrono::system_clock::time_point;

class UserActivityLog {
 public:
  struct Event {
    SystemTime at;
    std::string kind;
    std::string url;
    std::string from;
    bool operator==(const Event&) const = default;
  };
  static constexpr size_t kKept = 40;

  // Addresses are kept without query and fragment: one-time codes and reset links stay out of
  // the model's context.
  void append(SystemTime at, std::string kind, std::string_view url, std::string_view from);
  // The events not yet given to the conversation; marks them given.
  std::vector<Event> take(const std::string& key);
  static nlohmann::json json(const std::vector<Event>& events);

  const std::vector<Event>& events() const { return events_; }
  size_t dropped() const { return dropped_; }

 private:
  std::vector<Event> events_;
  std::map<std::string, size_t> reported_;
  size_t dropped_ = 0;
};

// An address without its query and fragment.
std::string withoutQuery(std::string_view url);

// The kind of a user navigation, or nothing when it is not one: recentInput is a click or key in
// the page less than 15 seconds ago.
std::optional<std::string> userNavigationKind(NavigationType type, bool recentInput, std::string_view target,
                                              std::string_view from);
inline constexpr std::chrono::seconds kRecentInput{15};

}  // namespace keltomac
