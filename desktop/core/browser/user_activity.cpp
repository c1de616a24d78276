// The user's activity log of a tab; times as UTC internet date-times through GLib.
#include "desktop/core/browser/user_activity.hpp"

#include <glib.h>

#include <algorithm>

namespace keltomac {

// Strips addresses and keeps a bounded list of user events, from which each reader key gets what
// it has not had yet. append trims the front of the list and counts the loss in dropped_, and take
// relies on that count to turn a reader's total into a position. userNavigationKind decides
// beforehand whether a navigation is the user's at all.
std::string withoutQuery(std::string_view url) {
  size_t cut = url.find_first_of("?#");
  return std::string(cut == std::string_view::npos ? url : url.substr(0, cut));
}

void UserActivityLog::append(SystemTime at, std::string kind, std::string_view url, std::string_view from) {
  events_.push_back({at, std::move(kind), withoutQuery(url), withoutQuery(from)});
  if (events_.size() > kKept) {
    size_t n = events_.size() - kKept;
    events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
    dropped_ += n;
  }
}

// Positions count from the first event ever logged. A key that has seen 40 when 5 more arrive
// finds dropped_ at 5 and skips 40 - 5 = 35 of the 40 kept, so it gets the 5 new ones. A key
// further behind gets all that is left.
std::vector<UserActivityLog::Event> UserActivityLog::take(const std::string& key) {
  size_t seen = reported_.contains(key) ? reported_[key] : 0;
  size_t skip = std::min(events_.size(), seen > dropped_ ? seen - dropped_ : 0);
  std::vector<Event> out(events_.begin() + static_cast<std::ptrdiff_t>(skip), events_.end());
  reported_[key] = dropped_ + events_.size();
  return out;
}

nlohmann::json UserActivityLog::json(const std::vector<Event>& events) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& e : events) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(e.at.time_since_epoch()).count();
    GDateTime* dt = g_date_time_new_from_unix_utc(secs);
    gchar* text = g_date_time_format(dt, "%Y-%m-%dT%H:%M:%SZ");
    nlohmann::json j = {{"at", text}, {"kind", e.kind}, {"url", e.url}};
    g_free(text);
    g_date_time_unref(dt);
    if (!e.from.empty()) j["from"] = e.from;
    out.push_back(std::move(j));
  }
  return out;
}

std::optional<std::string> userNavigationKind(NavigationType type, bool recentInput, std::string_view target,
                                              std::string_view from) {
  switch (type) {
    case NavigationType::kLinkClicked:
      if (recentInput) return "link";
      return std::nullopt;
    case NavigationType::kFormSubmitted:
    case NavigationType::kFormResubmitted:
      if (recentInput) return "form";
      return std::nullopt;
    case NavigationType::kBackForward:
      return "back_forward";
    case NavigationType::kReload:
      return "reload";
    case NavigationType::kOther:
      // An unchanged address is left out, so a page that loads itself again is not taken for a
      // click.
      if (recentInput && target != from) return "click_navigation";
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace keltomac
