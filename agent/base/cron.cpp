// Cron parsing and the next-occurrence search over a zone's wall clock (CCTZ), and the
// once-a-second runner.
#include "base/cron.hpp"

#include <charconv>
#include <exception>
#include <string>
#include <vector>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace kelto {

namespace {

// Zone names come from the model and the web API: they must not walk out of the zone folder.
bool plausibleZoneName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.size() > 128) return false;
  // Going part by part refuses ".." anywhere as well as doubled and trailing slashes:
  // "Europe/Berlin" passes, "Europe//Berlin" does not.
  for (const std::string& part : split(name, "/")) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_+-/") ==
         std::string_view::npos;
}

// The limits that parseField and fieldValue work from, one row for each field of a spec.
struct Field {
  const char* name;
  int min;
  int max;
  const char* const* names;  // three-letter names for min.., or null
  bool question;             // "?" accepted as "*"
};

// The closing null is what stops the search in fieldValue.
constexpr const char* kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                       "jul", "aug", "sep", "oct", "nov", "dec", nullptr};
constexpr const char* kDayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat", nullptr};

// The order is that of the spec, and fromFields relies on it by index. Day of week goes up to 7 so
// that 7 can stand for Sunday.
constexpr Field kFields[] = {
    {"minute", 0, 59, nullptr, false},          {"hour", 0, 23, nullptr, false},
    {"day of month", 1, 31, nullptr, true},     {"month", 1, 12, kMonthNames, false},
    {"day of week", 0, 7, kDayNames, true},
};

Result<int> fieldValue(const Field& f, std::string_view text) {
  if (f.names != nullptr) {
    const std::string lower = toLowerASCII(text);
    // A name's value is its index plus the field's lowest value: "mar" is at index 2 and gives 3,
    // "sun" gives 0.
    const int base = f.min == 0 ? 0 : 1;
    for (int i = 0; f.names[i] != nullptr; ++i) {
      if (lower == f.names[i]) return base + i;
    }
  }
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars stops at the first character it cannot use, so the end is compared too: "5x" is
  // refused.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return failf("{}: invalid value {}", f.name, quote(text));
  }
  if (v < f.min || v > f.max) return failf("{}: value {} out of range {}-{}", f.name, v, f.min, f.max);
  return v;
}

// Bit v stands for value v; the highest, 59, fits in 64 bits. star is kept apart because the bits
// cannot tell "*" from "1-31", and dayMatches treats the two differently.
struct ParsedField {
  std::uint64_t bits = 0;
  bool star = false;
};

Result<ParsedField> parseField(const Field& f, std::string_view text) {
  ParsedField out;
  out.star = text.starts_with('*') || (f.question && text.starts_with('?'));
  for (const std::string& item : split(text, ",")) {
    if (item.empty()) return failf("{}: empty list item", f.name);
    std::string_view range = item;
    int step = 1;
    bool stepped = false;
    if (const size_t slash = item.find('/'); slash != std::string::npos) {
      range = std::string_view(item).substr(0, slash);
      const std::string_view stepText = std::string_view(item).substr(slash + 1);
      auto [end, ec] = std::from_chars(stepText.data(), stepText.data() + stepText.size(), step);
      if (stepText.empty() || ec != std::errc() || end != stepText.data() + stepText.size()) {
        return failf("{}: invalid step {}", f.name, quote(stepText));
      }
      if (step < 1) return failf("{}: step must be at least 1", f.name);
      stepped = true;
    }
    int lo = f.min;
    int hi = f.max;
    if (range == "*" || (f.question && range == "?")) {
      // the whole field
    } else if (const size_t dash = range.find('-'); dash != std::string_view::npos) {
      lo = TRY(fieldValue(f, range.substr(0, dash)));
      hi = TRY(fieldValue(f, range.substr(dash + 1)));
      if (lo > hi) return failf("{}: reversed range {}", f.name, quote(range));
    } else {
      lo = TRY(fieldValue(f, range));
      // With a step, a lone value means from there to the field's end: minute "5/15" gives 5, 20,
      // 35 and 50, while "5" gives just 5.
      hi = stepped ? f.max : lo;
    }
    // Items add to the same set, so overlaps do no harm; "1-10/4" adds 1, 5 and 9.
    for (int v = lo; v <= hi; v += step) out.bits |= std::uint64_t{1} << v;
  }
  return out;
}

// Reads five entries without checking, so the caller must make sure they are there.
Result<CronSchedule> fromFields(const std::vector<std::string>& fields) {
  CronSchedule s;
  ParsedField p[5];
  for (size_t i = 0; i < 5; ++i) p[i] = TRY(parseField(kFields[i], fields[i]));
  s.minute = std::bitset<60>(p[0].bits);
  s.hour = std::bitset<24>(p[1].bits);
  // Days and months index their sets directly from 1, which leaves bit 0 unused.
  s.dayOfMonth = std::bitset<32>(p[2].bits);
  s.month = std::bitset<13>(p[3].bits);
  std::uint64_t dow = p[4].bits;
  // "5-7" sets bits 5, 6 and 7; this adds bit 0, and the mask below drops bit 7.
  if (dow & (std::uint64_t{1} << 7)) dow |= 1;  // 7 is Sunday too
  s.dayOfWeek = std::bitset<7>(dow & 0x7f);
  s.domStar = p[2].star;
  s.dowStar = p[4].star;
  return s;
}

std::vector<std::string> blankFields(std::string_view spec) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : spec) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has unspecified contents, so it is emptied before reuse.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// Cron counts from Sunday as 0, and cctz's enum begins with Monday, hence the explicit mapping.
int weekdayIndex(const cctz::civil_day& d) {
  switch (cctz::get_weekday(d)) {
    case cctz::weekday::sunday: return 0;
    case cctz::weekday::monday: return 1;
    case cctz::weekday::tuesday: return 2;
    case cctz::weekday::wednesday: return 3;
    case cctz::weekday::thursday: return 4;
    case cctz::weekday::friday: return 5;
    case cctz::weekday::saturday: return 6;
  }
  return 0;
}

bool dayMatches(const CronSchedule& s, const cctz::civil_day& d) {
  const bool dom = s.dayOfMonth.test(static_cast<size_t>(d.day()));
  const bool dow = s.dayOfWeek.test(static_cast<size_t>(weekdayIndex(d)));
  // A plain star matches every day, so requiring both leaves the decision to the other field. When
  // neither is starred one match is enough: "0 0 13 * 5" fires on every 13th and on every Friday.
  if (s.domStar || s.dowStar) return dom && dow;
  return dom || dow;
}

}  // namespace

TimeZone::TimeZone() : zone_(std::make_shared<const cctz::time_zone>(cctz::utc_time_zone())), name_("UTC") {}

Result<TimeZone> loadTimeZone(std::string_view name) {
  TimeZone tz;
  if (name.empty() || name == "Local") {
    tz.zone_ = std::make_shared<const cctz::time_zone>(cctz::local_time_zone());
    tz.name_ = "Local";
    return tz;
  }
  cctz::time_zone loaded;
  // The name check comes first, so a refused name never reaches the loader.
  if (!plausibleZoneName(name) || !cctz::load_time_zone(std::string(name), &loaded)) {
    return failf("unknown time zone {}", name);
  }
  tz.zone_ = std::make_shared<const cctz::time_zone>(loaded);
  tz.name_ = std::string(name);
  return tz;
}

Result<CronSchedule> parseCron(std::string_view spec) {
  const std::string_view text = trimSpace(spec);
  if (text.starts_with('@')) {
    const std::string lower = toLowerASCII(text);
    if (lower.starts_with("@every ")) {
      // Cut from text, not from lower, so parseDuration sees the units as written. A bare "@every"
      // has lost its trailing blank to the trim and ends as an unrecognized descriptor.
      const std::string_view rest = trimSpace(text.substr(7));
      auto d = parseDuration(rest);
      if (!d) return failf("failed to parse duration {}: {}", text, d.error().text());
      // A zero interval has to be refused, because cronNext takes every == 0 to mean a schedule
      // made of fields.
      if (*d <= std::chrono::nanoseconds::zero()) return failf("@every needs a positive duration: {}", text);
      CronSchedule s;
      s.every = *d;
      return s;
    }
    static const std::pair<const char*, const char*> kDescriptors[] = {
        {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
        {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@midnight", "0 0 * * *"},
        {"@hourly", "0 * * * *"},
    };
    for (const auto& [name, fields] : kDescriptors) {
      if (lower == name) return fromFields(blankFields(fields));
    }
    return failf("unrecognized descriptor: {}", text);
  }
  const std::vector<std::string> fields = blankFields(text);
  if (fields.size() != 5) {
    return failf("expected exactly 5 fields, found {}: {}", fields.size(), quote(text));
  }
  return fromFields(fields);
}

const Error& errNoUpcomingOccurrence() {
  static const Error* const e = new Error("schedule has no upcoming occurrence");
  return *e;
}

// Returns Unix seconds strictly later than after. The search walks the zone's wall clock and, on a
// mismatch, jumps to the start of the next month, day or hour instead of trying each minute; only
// a full match is converted to an instant.
Result<std::int64_t> cronNext(const CronSchedule& s, const TimeZone& zone, std::int64_t after) {
  if (s.every > std::chrono::nanoseconds::zero()) {
    // Fractions of a second are dropped, with 1 as the floor: 1500 ms and 200 ms both give 1.
    const auto secs = std::max<std::int64_t>(
        1, std::chrono::duration_cast<std::chrono::seconds>(s.every).count());
    return after + secs;
  }
  const cctz::time_zone& tz = zone.zone();
  using Seconds = cctz::time_point<cctz::seconds>;
  const cctz::civil_second start = cctz::convert(Seconds(cctz::seconds(after)), tz);
  // Drops the seconds and moves on a minute: from 10:07:30, as from 10:07:00, the first candidate
  // is 10:08.
  cctz::civil_minute m = cctz::civil_minute(start) + 1;
  // The limit ends the search for dates that never come, such as 30 February, yet leaves room for
  // 29 February, which can be eight years away.
  const cctz::civil_minute end = cctz::civil_minute(cctz::civil_year(start) + 10);
  while (m < end) {
    if (!s.month.test(static_cast<size_t>(m.month()))) {
      m = cctz::civil_minute(cctz::civil_month(m) + 1);
      continue;
    }
    const cctz::civil_day day(m);
    if (!dayMatches(s, day)) {
      m = cctz::civil_minute(day + 1);
      continue;
    }
    if (!s.hour.test(static_cast<size_t>(m.hour()))) {
      m = cctz::civil_minute(cctz::civil_hour(m) + 1);
      continue;
    }
    if (!s.minute.test(static_cast<size_t>(m.minute()))) {
      m += 1;
      continue;
    }
    const cctz::time_zone::civil_lookup at = tz.lookup(cctz::civil_second(m));
    // A time inside a gap fires at the change; a repeated one only at its first instant.
    const Seconds when = at.kind == cctz::time_zone::civil_lookup::SKIPPED ? at.trans : at.pre;
    const std::int64_t unix = when.time_since_epoch().count();
    // When clocks go back from 03:00 to 02:00 and after is the second 02:10, a match at 02:30
    // converts to the first 02:30, which is already past, so the search goes on.
    if (unix > after) return unix;
    m += 1;
  }
  return fail(errNoUpcomingOccurrence());
}

void runEverySecond(const Context& ctx, const std::function<void()>& pass) {
  using namespace std::chrono;
  while (!ctx.done()) {
    const auto now = system_clock::now();
    // Computed afresh each turn, so passes stay aligned to whole seconds, and one that overruns
    // skips seconds instead of queueing them.
    const auto next = floor<seconds>(now) + seconds(1);
    if (ctx.waitDone(next - now)) return;
    // An exception leaving pass would end the loop for good; caught here, it costs one turn.
    try {
      pass();
    } catch (const std::exception& e) {
      KLOG("[cron] pass failed: {}", e.what());
    } catch (...) {
      KLOG("[cron] pass failed: unknown exception");
    }
  }
}

}  // namespace kelto
