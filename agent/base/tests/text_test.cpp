// Text helpers against Go's outputs: %q, durations, floats, UTF-8 cuts, strings, time formats.
#include "base/text.hpp"

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Text helpers are checked against fixed expected strings and values, mostly in tables where one
// loop walks the rows and names the failing one. Parsers return a result that may hold an error,
// so the loops assert which of the two they got before reading it. Durations and times are tested
// in both directions, and some times are formatted and parsed back. The utc helper builds the
// expected instants, and TimeZoneScope switches the process's zone so that local-time checks do
// not depend on the machine.
TEST(TextQuote, MatchesGoStrconvQuote) {
  struct Case {
    std::string_view in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc 'x'", R"("abc 'x'")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"h\u00e9llo \u4e16\U0001F600 \uFFFD", "\"h\u00e9llo \u4e16\U0001F600 \uFFFD\""},
      {"\u0085\u00a0\u00ad", R"("\u0085\u00a0\u00ad")"},
      {"\u2028\u200b\ufeff\u3000", R"("\u2028\u200b\ufeff\u3000")"},
      {"\ue000\ufffe", R"("\ue000\ufffe")"},
      {"\U0010FFFF\U000E0001", R"("\U0010ffff\U000e0001")"},
      {"\xff", R"("\xff")"},
      {"\xe2\x82", R"("\xe2\x82")"},          // truncated sequence: each byte alone
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},  // encoded surrogate is invalid
      {"\xc0\xaf", R"("\xc0\xaf")"},          // overlong
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.want;
}

TEST(TextGoList, FormatsLikePercentV) {
  EXPECT_EQ(goList({}), "[]");
  // Elements are not quoted, so the empty last one shows only as the space before the bracket.
  EXPECT_EQ(goList({"a", "b c", ""}), "[a b c ]");
}

TEST(TextDuration, FormatsLikeGo) {
  struct Case {
    nanoseconds d;
    std::string_view want;
  };
  // Below one second a single unit carries the fraction, as in 1500us giving 1.5ms. From one
  // second on the form is h, m, s, and lower units stay even when zero, so 2h gives 2h0m0s. The
  // smallest int64 has no positive counterpart, so its magnitude cannot be had by negating it as
  // an int64.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1\u00b5s"},
      {1100ns, "1.1\u00b5s"},
      {1500us, "1.5ms"},
      {500ms, "500ms"},
      {1000ms, "1s"},
      {1234ms, "1.234s"},
      {90s, "1m30s"},
      {61s, "1m1s"},
      {2h, "2h0m0s"},
      {1h + 2min + 3s + 4ms, "1h2m3.004s"},
      {59s + 999999999ns, "59.999999999s"},
      {-3s, "-3s"},
      {-1500ns, "-1.5\u00b5s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.want;
}

TEST(TextDuration, ParsesLikeGo) {
  struct Case {
    std::string_view in;
    nanoseconds want;
  };
  // Number and unit pairs add up in any order, and both the micro sign and the Greek mu are
  // accepted. 9007199254740993 is 2^53 + 1, which a double cannot hold, so whole digits must not
  // pass through one. The long fraction 0.3333333333333333333h is slightly under 20 minutes when
  // worked out exactly, yet has to give the full 20.
  const Case cases[] = {
      {"0", 0ns},
      {"-0", 0ns},
      {"5s", 5s},
      {"+5s", 5s},
      {"-5s", -5s},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"100.00100s", 100s + 1ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00b5s", 12us},
      {"12\u03bcs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"0.3333333333333333333h", 20min},
      {"9007199254740993ns", nanoseconds((int64_t{1} << 53) + 1)},
      {"9223372036854775807ns", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"9223372036854775.807us", nanoseconds(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", nanoseconds(std::numeric_limits<int64_t>::min())},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const Case& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(TextDuration, ParseErrorsLikeGo) {
  struct Case {
    std::string_view in, err;
  };
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"\xff"
       "ff",
       R"(time: invalid duration "\xffff")"},
      {"3\u00e9", R"(time: unknown unit "\xc3\xa9" in duration "3\xc3\xa9")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
  };
  for (const Case& c : cases) {
    auto got = parseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().text(), c.err);
  }
}

TEST(TextUTF8, CutBytesNeverSplitsACharacter) {
  struct Case {
    std::string_view in;
    size_t max;
    std::string_view want;
  };
  const Case cases[] = {
      {"abc", 5, "abc"},
      {"abc", 0, ""},
      {"h\u00e9llo", 2, "h"},  // inside a 2-byte sequence
      {"h\u00e9llo", 3, "h\u00e9"},
      {"a\u20ac", 2, "a"},  // inside a 3-byte sequence
      {"a\u20ac", 3, "a"},
      {"a\u20acb", 4, "a\u20ac"},
      {"\U0001F600x", 3, ""},  // inside a 4-byte sequence
      {"\U0001F600x", 4, "\U0001F600"},
      {"a\x80\x80"
       "b",
       2, "a\x80"},  // stray continuation bytes are units of their own
      {"a\xe2\x82"
       "b",
       2, "a\xe2"},  // so is a truncated sequence
  };
  for (const Case& c : cases) EXPECT_EQ(cutBytes(c.in, c.max), c.want) << c.in << " " << c.max;
}

TEST(TextUTF8, CountsValidatesAndRepairs) {
  const std::string_view mixed =
      "a\u00e9\U0001F600\xff\xfe"
      "b";
  EXPECT_EQ(runeCount(mixed), 6u);  // invalid bytes count one each
  // The emoji needs a surrogate pair, so the sum is 1 + 1 + 2 + 1 + 1 + 1 = 7.
  EXPECT_EQ(utf16Length(mixed), 7u);
  EXPECT_FALSE(validUTF8(mixed));
  EXPECT_TRUE(validUTF8("a\u00e9\U0001F600"));
  EXPECT_FALSE(validUTF8("\xed\xa0\x80"));
  EXPECT_FALSE(validUTF8("\xf4\x90\x80\x80"));  // past U+10FFFF
  // One replacement per run of invalid bytes, as strings.ToValidUTF8.
  EXPECT_EQ(toValidUTF8(mixed),
            "a\u00e9\U0001F600\uFFFD"
            "b");
  // The stray byte and the truncated sequence after "a" touch, so together they form one run and
  // give one "?".
  EXPECT_EQ(toValidUTF8("\xff"
                        "a\xff\xe2\x82",
                        "?"),
            "?a?");
  EXPECT_EQ(truncateRunes(mixed, 3), "a\u00e9\U0001F600");
  // An invalid byte counts as one character here and is copied as it stands, not repaired.
  EXPECT_EQ(truncateRunes(mixed, 4), "a\u00e9\U0001F600\xff");
  EXPECT_EQ(truncateRunes("ab", 10), "ab");

  EXPECT_EQ(decodeRune("\u20ac", 0).rune, U'\u20ac');
  EXPECT_EQ(decodeRune("\u20ac", 0).size, 3u);
  // Offset 1 falls on a continuation byte. The error has size 1, so a loop that advances by size
  // still moves on.
  EXPECT_EQ(decodeRune("\u20ac", 1).rune, kRuneError);
  EXPECT_EQ(decodeRune("\u20ac", 1).size, 1u);
  // Size 0 marks the end of the text and sets it apart from an invalid byte.
  EXPECT_EQ(decodeRune("x", 1).size, 0u);
  std::string enc;
  appendRune(enc, U'\U0001F600');
  // A surrogate is not a character of its own, so U+FFFD is appended in its place.
  appendRune(enc, 0xD800);
  EXPECT_EQ(enc, "\U0001F600\uFFFD");
}

TEST(TextStrings, GoStringsSemantics) {
  using V = std::vector<std::string>;
  EXPECT_EQ(split("a,b,c", ","), (V{"a", "b", "c"}));
  // Empty input gives one empty piece with a real separator, but no pieces when the separator is
  // empty too.
  EXPECT_EQ(split("", ","), (V{""}));
  EXPECT_EQ(split(",", ","), (V{"", ""}));
  EXPECT_EQ(split("a--b--", "--"), (V{"a", "b", ""}));
  // An empty separator cuts between characters, and an invalid byte makes a piece of its own.
  EXPECT_EQ(split("a\u00e9\xff", ""), (V{"a", "\u00e9", "\xff"}));
  EXPECT_EQ(split("", ""), V{});
  EXPECT_EQ(join({"a", "b", "c"}, ", "), "a, b, c");
  EXPECT_EQ(join({}, ","), "");

  // The no-break space separates fields too, and runs of white space yield no empty fields.
  EXPECT_EQ(fields("  foo bar\u00a0baz\t\n"), (V{"foo", "bar", "baz"}));
  EXPECT_EQ(fields(" \u3000 "), V{});
  EXPECT_EQ(fields("a\u200bb"), (V{"a\u200bb"}));  // zero-width space is not white space

  EXPECT_EQ(trimSpace(" \t\n x y \u00a0\u2000\u0085"), "x y");
  EXPECT_EQ(trimSpace("\u3000\xff \u2028"), "\xff");
  EXPECT_EQ(trimSpace("\v\f\r"), "");

  // Matches are taken from the left without overlap, so four letters hold two.
  EXPECT_EQ(replaceAll("aaaa", "aa", "b"), "bb");
  EXPECT_EQ(replaceAll("a\u00e9", "", "-"), "-a-\u00e9-");
  EXPECT_EQ(replaceAll("abc", "x", "y"), "abc");
  EXPECT_EQ(trimPrefix("prefix-x", "prefix-"), "x");
  EXPECT_EQ(trimSuffix("x.json", ".txt"), "x.json");
  EXPECT_TRUE(equalFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(equalFoldASCII("a", "ab"));
  // Bytes outside ASCII pass through unchanged, so the accented capital keeps its case.
  EXPECT_EQ(toLowerASCII("AbC\u00c9"), "abc\u00c9");
  EXPECT_EQ(toUpperASCII("abc\u00e9"), "ABC\u00e9");
}

TEST(TextStrings, EscapesLikeGoURL) {
  // The query form writes a space as "+" and escapes "=" and "&". The path form writes %20 and
  // leaves those two alone.
  EXPECT_EQ(queryEscape("a b/c?d=e&f"), "a+b%2Fc%3Fd%3De%26f");
  EXPECT_EQ(pathEscape("a b/c?d=e&f"), "a%20b%2Fc%3Fd=e&f");
  EXPECT_EQ(pathEscape("repo-1_x.y~z:@$,;+"), "repo-1_x.y~z:@$,;+");
  // The letter is two bytes in UTF-8, and each is escaped separately.
  EXPECT_EQ(pathEscape("ש%"), "%D7%A9%25");
}

TEST(TextNumbers, ParseIntIsAtoi) {
  struct Case {
    std::string_view in;
    std::optional<int64_t> want;
  };
  // The whole input has to be one decimal number, so blanks, underscores and a hex prefix are
  // refused. Overflow gives no value, where leadingInt clamps.
  const Case cases[] = {
      {"123", 123},
      {"-123", -123},
      {"+5", 5},
      {"007", 7},
      {"-0", 0},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775809", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1_000", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseInt(c.in), c.want) << c.in;
}

TEST(TextNumbers, LeadingIntIsStrtolPrefix) {
  EXPECT_EQ(leadingInt("42abc"), 42);
  // Leading blanks are skipped and reading stops at the first non-digit.
  EXPECT_EQ(leadingInt("  -7 days"), -7);
  EXPECT_EQ(leadingInt("+3"), 3);
  EXPECT_EQ(leadingInt("abc"), std::nullopt);
  // A sign without a digit is no number, which differs from a result of 0.
  EXPECT_EQ(leadingInt("-"), std::nullopt);
  EXPECT_EQ(leadingInt("99999999999999999999x"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(leadingInt("-99999999999999999999"), std::numeric_limits<int64_t>::min());
}

TEST(TextNumbers, FloatsLikeGo) {
  struct Case {
    double v;
    std::string_view percentV, json;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // The first form turns to an exponent at 1e6 and below 0.0001, and writes at least two exponent
  // digits. The JSON form stays plain from 0.000001 up to, but not including, 1e21, and writes
  // 1e-7 without padding. JSON has no infinity or NaN, so those become null. Negative zero keeps
  // its sign in both.
  const Case cases[] = {
      {0, "0", "0"},
      {-0.0, "-0", "-0"},
      {1, "1", "1"},
      {1.5, "1.5", "1.5"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004"},
      {1e5, "100000", "100000"},
      {123456, "123456", "123456"},
      {1e6, "1e+06", "1000000"},
      {123456789, "1.23456789e+08", "123456789"},
      {1e20, "1e+20", "100000000000000000000"},
      {123456789012345680000.0, "1.2345678901234568e+20", "123456789012345680000"},
      {1700000000.123456, "1.700000000123456e+09", "1700000000.123456"},
      {-0.0, "-0", "-0"},
      {0.000001234, "1.234e-06", "0.000001234"},
      {1e21, "1e+21", "1e+21"},
      {1e100, "1e+100", "1e+100"},
      {0.0001, "0.0001", "0.0001"},
      {0.00001, "1e-05", "0.00001"},
      {0.000001, "1e-06", "0.000001"},
      {1e-7, "1e-07", "1e-7"},
      {-1.5e-10, "-1.5e-10", "-1.5e-10"},
      {5e-324, "5e-324", "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157e+308"},
      {inf, "+Inf", "null"},
      {-inf, "-Inf", "null"},
      {std::nan(""), "NaN", "null"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(formatFloat(c.v), c.percentV) << c.percentV;
    EXPECT_EQ(formatFloatJSON(c.v), c.json) << c.json;
  }
}

// The parts are simply added, so a value outside its usual range carries over: ns = -1 on
// 1970-01-01 gives the last nanosecond of 1969.
SysTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s, int64_t ns = 0) {
  using namespace std::chrono;
  auto t = sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
  return time_point_cast<SysTime::duration>(t);
}

TEST(TextTime, FormatsRFC3339) {
  const SysTime t = utc(2026, 11, 9, 16, 37, 33, 500000000);
  // The half second is dropped, not rounded up.
  EXPECT_EQ(formatRFC3339(t), "2026-11-09T16:37:33Z");
  EXPECT_EQ(formatRFC3339Nano(t), "2026-11-09T16:37:33.5Z");
  EXPECT_EQ(formatRFC3339Nano(utc(2026, 11, 9, 16, 37, 33)), "2026-11-09T16:37:33Z");
  // 120 ns is .000000120 in nine digits, and the trailing zero is cut.
  EXPECT_EQ(formatRFC3339Nano(utc(2026, 1, 2, 3, 4, 5, 120)), "2026-01-02T03:04:05.00000012Z");
  // Before the epoch the fraction still counts up within the second.
  const SysTime before = utc(1970, 1, 1, 0, 0, 0, -1);
  // The second has to be floored. Truncating -1 ns toward zero would print 1970-01-01T00:00:00Z.
  EXPECT_EQ(formatRFC3339(before), "1969-12-31T23:59:59Z");
  EXPECT_EQ(formatRFC3339Nano(before), "1969-12-31T23:59:59.999999999Z");
}

// Sets TZ for one test and puts it back; localtime_r reads it only through tzset.
class TimeZoneScope {
 public:
  explicit TimeZoneScope(const char* tz) {
    // TZ must be set before tzset, which reads it.
    env_.set("TZ", tz);
    tzset();
  }
  ~TimeZoneScope() {
    // The restore is explicit because env_ is destroyed only after this body, too late for the
    // tzset below to load the old zone.
    env_.restore();
    tzset();
  }

 private:
  testing::ScopedEnv env_;
};

TEST(TextTime, FormatsRFC3339Local) {
  const SysTime t = utc(2026, 11, 9, 16, 37, 33, 900000000);
  {
    // POSIX zone strings count hours west of UTC as positive, so -2:30 lies east: 16:37:33 becomes
    // 19:07:33, printed with +02:30.
    TimeZoneScope tz("<+0230>-2:30");
    EXPECT_EQ(formatRFC3339Local(t), "2026-11-09T19:07:33+02:30");
  }
  {
    TimeZoneScope tz("<-05>5");
    EXPECT_EQ(formatRFC3339Local(t), "2026-11-09T11:37:33-05:00");
  }
  {
    // Go writes Z for any zero offset, not only for the UTC zone.
    TimeZoneScope tz("<GMT>0");
    EXPECT_EQ(formatRFC3339Local(t), "2026-11-09T16:37:33Z");
  }
}

TEST(TextTime, ParsesRFC3339) {
  struct Case {
    std::string_view in;
    SysTime want;
  };
  // The offset is subtracted to reach UTC, so 00:30 at -01:30 is 02:00. A comma may start the
  // fraction, and digits past the ninth are dropped.
  const Case cases[] = {
      {"2026-11-09T16:37:33Z", utc(2026, 11, 9, 16, 37, 33)},
      {"2026-11-09T16:37:33+02:00", utc(2026, 11, 9, 14, 37, 33)},
      {"2026-11-09T00:30:00-01:30", utc(2026, 11, 9, 2, 0, 0)},
      {"2026-11-09T16:37:33.123456789Z", utc(2026, 11, 9, 16, 37, 33, 123456789)},
      {"2026-11-09T16:37:33,5Z", utc(2026, 11, 9, 16, 37, 33, 500000000)},
      {"2026-11-09T16:37:33.1234567891Z", utc(2026, 11, 9, 16, 37, 33, 123456789)},
      {"2024-02-29T00:00:00Z", utc(2024, 2, 29, 0, 0, 0)},
  };
  for (const Case& c : cases) {
    auto got = parseRFC3339(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
  const SysTime t = utc(2031, 7, 4, 5, 6, 7, 80);
  // The 80 ns survive the round trip because the Nano form writes the fraction.
  EXPECT_EQ(parseRFC3339(formatRFC3339Nano(t)).value(), t);
}

TEST(TextTime, RFC3339ErrorsLikeGo) {
  struct Case {
    std::string_view in, err;
  };
  // A layout mismatch quotes the rest of the input and the layout element it failed on, while a
  // value out of range names the field. The day is checked against its month and year: 29 February
  // fails in 2026 but parses above for 2024.
  const Case cases[] = {
      {"2026-11-09 16:37:33Z",
       R"(parsing time "2026-11-09 16:37:33Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 16:37:33Z" as "T")"},
      {"2026-11-09T16:37:33",
       R"(parsing time "2026-11-09T16:37:33" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2026-11-09T16:37:33+0200",
       R"(parsing time "2026-11-09T16:37:33+0200" as "2006-01-02T15:04:05Z07:00": cannot parse "+0200" as "Z07:00")"},
      {"2026-11-09T16:37:33z",
       R"(parsing time "2026-11-09T16:37:33z" as "2006-01-02T15:04:05Z07:00": cannot parse "z" as "Z07:00")"},
      {"2026-13-09T16:37:33Z", R"(parsing time "2026-13-09T16:37:33Z": month out of range)"},
      {"2026-02-29T16:37:33Z", R"(parsing time "2026-02-29T16:37:33Z": day out of range)"},
      {"2026-11-09T24:00:00Z", R"(parsing time "2026-11-09T24:00:00Z": hour out of range)"},
      {"2026-11-09T16:37:33Zjunk", R"(parsing time "2026-11-09T16:37:33Zjunk": extra text: "junk")"},
      // Past the nanosecond clock's span, where Go's times still reach.
      {"1194-11-06T08:49:37Z", R"(parsing time "1194-11-06T08:49:37Z": year out of range)"},
      {"2263-01-01T00:00:00Z", R"(parsing time "2263-01-01T00:00:00Z": year out of range)"},
  };
  for (const Case& c : cases) {
    auto got = parseRFC3339(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().text(), c.err);
  }
}

TEST(TextTime, HTTPDates) {
  const SysTime want = utc(1994, 11, 6, 8, 49, 37);
  // The 999 ms are cut off, so the second stays 37.
  EXPECT_EQ(formatHTTPDate(want + std::chrono::milliseconds(999)), "Sun, 06 Nov 1994 08:49:37 GMT");
  // Three layouts are accepted, and the last entry shows that day and month names match in any
  // case.
  for (std::string_view in : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                              "Sun Nov  6 08:49:37 1994", "sun, 06 nov 1994 08:49:37 GMT"}) {
    auto got = parseHTTPDate(in);
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().text();
    EXPECT_EQ(*got, want) << in;
  }
  // Two-digit years: 69 and later are the 1900s.
  EXPECT_EQ(parseHTTPDate("Thursday, 01-Jan-70 00:00:00 GMT").value(), utc(1970, 1, 1, 0, 0, 0));
  EXPECT_EQ(parseHTTPDate("Friday, 01-Jan-38 00:00:00 GMT").value(), utc(2038, 1, 1, 0, 0, 0));
  // Go reads a zone abbreviation's clock as UTC, GMT+N included.
  EXPECT_EQ(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT+2").value(), want);
  EXPECT_EQ(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 PST").value(), want);

  const SysTime t = utc(2026, 2, 28, 23, 59, 59);
  // The last second of February shows any slip across a day or month boundary.
  EXPECT_EQ(parseHTTPDate(formatHTTPDate(t)).value(), t);

  // PST is refused in the first layout, though the dashed one accepts it above. That layout also
  // wants a two-digit day, and the year 1194 is outside the clock's span.
  for (std::string_view bad :
       {"", "Sun, 06 Nov 1994 08:49:37 PST", "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 6 Nov 1994 08:49:37 GMT",
        "Sun Nov  6 08:49:37 1994 extra", "1994-11-06T08:49:37Z", "Sun, 06 Nov 1194 08:49:37 GMT"}) {
    EXPECT_FALSE(parseHTTPDate(bad).has_value()) << bad;
  }
  // When no layout fits, the message names the last one in the list of accepted forms above, the
  // one without a zone.
  EXPECT_EQ(parseHTTPDate("yesterday").error().text(),
            R"(parsing time "yesterday" as "Mon Jan _2 15:04:05 2006": cannot parse "yesterday" as "Mon")");
}

}  // namespace
}  // namespace kelto
