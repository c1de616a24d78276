// Cron parsing, the next occurrence across clock changes, and the zone lookup.
#include "base/cron.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "base/text.hpp"

namespace kelto {
namespace {

// Takes valid text only: EXPECT_TRUE notes a failure but does not stop, and the value is read
// right after it.
std::int64_t unixOf(std::string_view rfc3339) {
  auto t = parseRFC3339(rfc3339);
  EXPECT_TRUE(t) << rfc3339;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

// Results are compared as text so that a failed row shows readable times instead of seconds.
std::string utcText(std::int64_t unix) {
  return formatRFC3339(SysTime(std::chrono::seconds(unix)));
}

struct NextCase {
  const char* expr;
  const char* zone;
  const char* after;
  const char* next;
};

TEST(CronNextTest, FollowsTheWallClockOfTheZone) {
  // In New York, 02:00 on 14 March 2027 is 07:00Z and the clock jumps to 03:00, so 02:30 does not
  // exist and fires at 07:00Z. On 7 November 01:00 to 02:00 runs twice, from 05:00Z and from
  // 06:00Z. The hourly row therefore goes from 05:00Z straight to 07:00Z, and 01:15 asked for at
  // 06:10Z waits for the next day, as its first instant was 05:15Z.
  const NextCase cases[] = {
      // A time in the spring gap fires at the change; the next day is ordinary again.
      {"30 2 * * *", "America/New_York", "2027-03-13T08:00:00Z", "2027-03-14T07:00:00Z"},
      {"30 2 * * *", "America/New_York", "2027-03-14T07:00:00Z", "2027-03-15T06:30:00Z"},
      // A repeated time fires once, at its first instant.
      {"30 1 * * *", "America/New_York", "2027-11-06T12:00:00Z", "2027-11-07T05:30:00Z"},
      {"30 1 * * *", "America/New_York", "2027-11-07T05:30:00Z", "2027-11-08T06:30:00Z"},
      {"0 * * * *", "America/New_York", "2027-11-07T05:00:00Z", "2027-11-07T07:00:00Z"},
      {"15 1 * * *", "America/New_York", "2027-11-07T06:10:00Z", "2027-11-08T06:15:00Z"},
      {"30 2 * * *", "Asia/Jerusalem", "2027-03-25T12:00:00Z", "2027-03-26T00:00:00Z"},
      {"30 1 * * *", "Asia/Jerusalem", "2027-10-30T12:00:00Z", "2027-10-30T22:30:00Z"},
      // 2100 is no leap year.
      {"0 0 29 2 *", "UTC", "2097-03-01T00:00:00Z", "2104-02-29T00:00:00Z"},
      // Ordinary rows. 2027-01-01 is a Friday.
      {"0 9 * * 1-5", "UTC", "2027-01-01T09:00:00Z", "2027-01-04T09:00:00Z"},
      {"0 9 * * MON-FRI", "UTC", "2027-01-01T08:59:59Z", "2027-01-01T09:00:00Z"},
      {"*/15 * * * *", "UTC", "2027-01-01T10:07:30Z", "2027-01-01T10:15:00Z"},
      {"*/15 * * * *", "UTC", "2027-01-01T10:15:00Z", "2027-01-01T10:30:00Z"},
      {"5/20 * * * *", "UTC", "2027-01-01T10:46:00Z", "2027-01-01T11:05:00Z"},
      // Both day fields restricted: either matches (the 15th, or a Monday).
      {"0 0 15 * 1", "UTC", "2027-01-05T00:00:00Z", "2027-01-11T00:00:00Z"},
      {"0 0 15 * 1", "UTC", "2027-01-11T00:00:00Z", "2027-01-15T00:00:00Z"},
      // A stepped day of month counts as unrestricted: both must match.
      {"0 0 */2 * 1", "UTC", "2027-01-01T00:00:00Z", "2027-01-11T00:00:00Z"},
      {"0 0 ? * 7", "UTC", "2027-01-01T00:00:00Z", "2027-01-03T00:00:00Z"},
      {"0 12 * jan,Jul sun", "UTC", "2027-02-01T00:00:00Z", "2027-07-04T12:00:00Z"},
      {"@hourly", "UTC", "2027-01-01T10:00:00Z", "2027-01-01T11:00:00Z"},
      {"@weekly", "UTC", "2027-01-01T00:00:00Z", "2027-01-03T00:00:00Z"},
      {"@yearly", "UTC", "2027-01-01T00:00:00Z", "2028-01-01T00:00:00Z"},
      {"0 9 * * *", "Asia/Jerusalem", "2027-01-01T12:00:00Z", "2027-01-02T07:00:00Z"},
  };
  for (const NextCase& c : cases) {
    // Added to each failure in the loop body, to tell which row it came from.
    SCOPED_TRACE(std::string(c.expr) + " in " + c.zone + " after " + c.after);
    auto schedule = parseCron(c.expr);
    // The ASSERTs end the whole test, as nothing can be computed without a schedule and a zone; a
    // wrong time in the last check lets the other rows run.
    ASSERT_TRUE(schedule) << schedule.error().text();
    auto zone = loadTimeZone(c.zone);
    ASSERT_TRUE(zone) << zone.error().text();
    auto next = cronNext(*schedule, *zone, unixOf(c.after));
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(utcText(*next), c.next);
  }
}

TEST(CronNextTest, IntervalsAndImpossibleDates) {
  auto every = parseCron("@every 1h30m");
  ASSERT_TRUE(every);
  // 1h30m is 5400 s, counted from the given instant and not aligned to the clock.
  EXPECT_EQ(*cronNext(*every, TimeZone(), 1000), 1000 + 5400);

  // Parses, because 30 is a valid day and 2 a valid month taken alone. Only the search finds that
  // they never meet, and it must give up with an error instead of looking on forever.
  auto never = parseCron("0 0 30 2 *");
  ASSERT_TRUE(never);
  auto next = cronNext(*never, TimeZone(), 0);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().text(), "schedule has no upcoming occurrence");
}

TEST(CronParseTest, RefusesWhatItDoesNotKnowNamingTheField) {
  // Each text is only a part of the message, so wording around it may change. Some rows mark the
  // edge of what CronNextTest accepts: "?" is fine as a day but not as a minute, and 7 is a valid
  // weekday while 8 is not.
  const std::pair<const char*, const char*> cases[] = {
      {"0 0 * * * *", "expected exactly 5 fields"},
      {"0 0 *", "expected exactly 5 fields"},
      {"0 0 L * *", "day of month: invalid value"},
      {"0 0 15W * *", "day of month: invalid value"},
      {"0 0 * * 5#3", "day of week: invalid value"},
      {"0 0 * * 5-1", "day of week: reversed range"},
      {"60 * * * *", "minute: value 60 out of range 0-59"},
      {"0 24 * * *", "hour: value 24 out of range"},
      {"0 0 0 * *", "day of month: value 0 out of range"},
      {"0 0 * 13 *", "month: value 13 out of range"},
      {"0 0 * * 8", "day of week: value 8 out of range"},
      {"*/0 * * * *", "minute: step must be at least 1"},
      {"? * * * *", "minute: invalid value"},
      {"1,,2 * * * *", "minute: empty list item"},
      {"@fortnightly", "unrecognized descriptor"},
      {"@every soon", "failed to parse duration"},
  };
  for (const auto& [expr, text] : cases) {
    auto parsed = parseCron(expr);
    ASSERT_FALSE(parsed) << expr;
    EXPECT_NE(parsed.error().text().find(text), std::string::npos) << expr << ": " << parsed.error().text();
  }
}

TEST(TimeZoneTest, LoadsNamesAndRefusesOthers) {
  EXPECT_TRUE(loadTimeZone("Asia/Jerusalem"));
  // An empty name and "Local" both give the local zone, and it reports itself as "Local" in either
  // case.
  EXPECT_EQ(loadTimeZone("")->name(), "Local");
  EXPECT_EQ(loadTimeZone("Local")->name(), "Local");
  // A name shaped like a path is refused with the same text as a zone that does not exist, and the
  // text repeats the name as given.
  for (const char* bad : {"Mars/Base", "../../etc/passwd", "/etc/localtime", "Asia//Jerusalem"}) {
    auto tz = loadTimeZone(bad);
    ASSERT_FALSE(tz) << bad;
    EXPECT_EQ(tz.error().text(), std::string("unknown time zone ") + bad);
  }
}

TEST(RunEverySecondTest, SurvivesAThrowingPassAndEndsWithItsContext) {
  CancelableContext ctx = withCancel(Context::background());
  // Atomic, so the count does not depend on which thread runs the passes.
  std::atomic<int> passes{0};
  // Returns only once the context has ended. The first pass throws, which must neither escape nor
  // stop the loop; the second cancels, without which the test would never finish.
  runEverySecond(ctx.ctx, [&] {
    if (++passes == 1) throw std::runtime_error("boom");
    ctx.cancel();
  });
  // Exactly two: the throwing pass counts, and no further pass starts after the cancel.
  EXPECT_EQ(passes.load(), 2);
}

}  // namespace
}  // namespace kelto
