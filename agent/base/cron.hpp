// Time zones by IANA name, five-field cron expressions with their next occurrence in a zone, and
// the once-a-second runner of the scheduler.
#pragma once

#include <bitset>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"

namespace cctz {
class time_zone;
}

namespace kelto {

// A loaded zone; cheap to copy.
class TimeZone {
 public:
  TimeZone();  // UTC
  const std::string& name() const { return name_; }
  const cctz::time_zone& zone() const { return *zone_; }

 private:
  friend Result<TimeZone> loadTimeZone(std::string_view name);
  std::shared_ptr<const cctz::time_zone> zone_;
  std::string name_;
};

// "" and "Local" are the agent's zone (TZ, else /etc/localtime); anything else an IANA name
// from the system's zone files ("unknown time zone Mars/Base").
[[nodiscard]] Result<TimeZone> loadTimeZone(std::string_view name);

// A parsed expression: the sets of each field, or a fixed interval for "@every".
struct CronSchedule {
  std::bitset<60> minute;
  std::bitset<24> hour;
  std::bitset<32> dayOfMonth;  // 1-31
  std::bitset<13> month;       // 1-12
  std::bitset<7> dayOfWeek;    // 0 is Sunday
  bool domStar = false;        // the field started with * or ?
  bool dowStar = false;
  std::chrono::nanoseconds every{0};  // above 0 for "@every"
};

// Exactly five blank-separated fields, the descriptors @yearly, @annually, @monthly, @weekly,
// @daily, @midnight and @hourly, or "@every <duration>". Errors name the field.
[[nodiscard]] Result<CronSchedule> parseCron(std::string_view spec);

// "schedule has no upcoming occurrence".
const Error& errNoUpcomingOccurrence();

// The first occurrence strictly after `after` (Unix seconds), searched over the zone's wall-clock
// minutes for ten years. A wall-clock time that occurs twice fires at its first instant only; one
// skipped by a clock change fires at the change. "@every d" is floor(after) + floor(d).
[[nodiscard]] Result<std::int64_t> cronNext(const CronSchedule& schedule, const TimeZone& zone,
                                            std::int64_t after);

// Calls pass on each second boundary until ctx ends, one pass at a time: ticks that passed while
// a pass ran are dropped. An exception out of a pass is logged and the next tick runs.
void runEverySecond(const Context& ctx, const std::function<void()>& pass);

}  // namespace kelto
