// Text helpers whose output matches Go's: quoting, durations, floats, UTF-8, strings, time formats.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace kelto {

// ---- Quoting and Go's %v ----

// Go's strconv.Quote, i.e. fmt's "%q" of a string. Printability follows Go's unicode.IsPrint
// closely but without the full Unicode tables: spaces other than U+0020, format characters,
// controls, private use, non-characters and the unassigned planes are escaped; other code points
// are taken as printable.
[[nodiscard]] std::string quote(std::string_view s);

// Go's %v of a []string: "[a b c]".
[[nodiscard]] std::string goList(const std::vector<std::string>& items);

// ---- Durations ----

// Go's time.Duration.String: "0s", "1.5µs", "500ms", "1m30s", "2h0m0s", "-3s".
[[nodiscard]] std::string formatDuration(std::chrono::nanoseconds d);
// Go's time.ParseDuration, error texts included ("time: missing unit in duration \"3\"").
[[nodiscard]] Result<std::chrono::nanoseconds> parseDuration(std::string_view s);

// ---- UTF-8 ----

inline constexpr char32_t kRuneError = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kRuneError for an invalid byte
  size_t size;    // bytes used: 1 for an invalid byte, 0 at the end of the text
};

// Go's utf8.DecodeRuneInString at byte offset pos (no surrogates, overlongs or > U+10FFFF).
[[nodiscard]] DecodedRune decodeRune(std::string_view s, size_t pos = 0);
// Appends the UTF-8 form of r; surrogates and values past U+10FFFF become U+FFFD.
void appendRune(std::string& out, char32_t r);
[[nodiscard]] bool validUTF8(std::string_view s);
// Go's strings.ToValidUTF8: each run of invalid bytes becomes one replacement.
[[nodiscard]] std::string toValidUTF8(std::string_view s, std::string_view replacement = "\uFFFD");
// Code points; each invalid byte counts as one.
[[nodiscard]] size_t runeCount(std::string_view s);
// Length in UTF-16 code units (what JavaScript's String.length reports for the decoded text).
[[nodiscard]] size_t utf16Length(std::string_view s);
// At most maxBytes bytes, backing off to the start of a character the limit would split.
[[nodiscard]] std::string_view cutBytes(std::string_view s, size_t maxBytes);
// The first n code points (invalid bytes count as one each), bytes kept as they are. This is
// Go's "%.Ns": fmt's precision for strings counts runes, not bytes.
[[nodiscard]] std::string truncateRunes(std::string_view s, size_t n);

// ---- Strings, with Go's strings package semantics ----

// Go's unicode.IsSpace.
[[nodiscard]] bool isSpaceRune(char32_t r);
// Go's strconv.IsPrint, approximated as described at quote.
[[nodiscard]] bool isPrintRune(char32_t r);
[[nodiscard]] std::string_view trimSpace(std::string_view s);
[[nodiscard]] std::string toLowerASCII(std::string_view s);
[[nodiscard]] constexpr char toLowerASCII(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
[[nodiscard]] std::string toUpperASCII(std::string_view s);
[[nodiscard]] bool equalFoldASCII(std::string_view a, std::string_view b);
[[nodiscard]] inline bool hasPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix);
}
[[nodiscard]] inline bool hasSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix);
}
[[nodiscard]] std::string_view trimPrefix(std::string_view s, std::string_view prefix);
[[nodiscard]] std::string_view trimSuffix(std::string_view s, std::string_view suffix);
// Go's strings.Split: an empty sep splits into characters; Split("", ",") is [""].
[[nodiscard]] std::vector<std::string> split(std::string_view s, std::string_view sep);
[[nodiscard]] std::string join(const std::vector<std::string>& parts, std::string_view sep);
// Go's strings.Fields: the runs of non-space text.
[[nodiscard]] std::vector<std::string> fields(std::string_view s);
// Go's url.QueryEscape: the form encoding of one query name or value, spaces as "+".
[[nodiscard]] std::string queryEscape(std::string_view s);
// Go's url.PathEscape: one path segment, "/" and "?" included, spaces as "%20".
[[nodiscard]] std::string pathEscape(std::string_view s);
// Go's strings.ReplaceAll; an empty `from` inserts `to` around every character.
[[nodiscard]] std::string replaceAll(std::string_view s, std::string_view from, std::string_view to);

// ---- Numbers ----

// Go's strconv.ParseBool: 1, t, T, TRUE, true, True and their false forms; nothing else.
[[nodiscard]] std::optional<bool> parseBool(std::string_view s);
// Go's strconv.Atoi: optional sign, then decimal digits only, within int64.
[[nodiscard]] std::optional<int64_t> parseInt(std::string_view s);
// C's strtol prefix in base 10: leading white space, optional sign, digits; the rest ignored.
// Saturates at the int64 limits as strtol does; nullopt when there are no digits.
[[nodiscard]] std::optional<int64_t> leadingInt(std::string_view s);
// Go's %v of a float64 (strconv 'g', shortest): "1e+06", "100000", "1e-05", "0.0001", "+Inf".
[[nodiscard]] std::string formatFloat(double v);
// A float64 as Go's encoding/json writes it: plain digits unless the magnitude is below 1e-6 or
// at least 1e21 ("1e-7", "1e+21"). Not finite values have no JSON form and give "null".
[[nodiscard]] std::string formatFloatJSON(double v);
// formatFloatJSON appended to out.
void appendFloatJSON(std::string& out, double v);

// ---- Time (system clock) ----

using SysTime = std::chrono::system_clock::time_point;

// "2026-11-09T16:37:33Z": UTC, fraction dropped (Go's Format truncates).
[[nodiscard]] std::string formatRFC3339(SysTime tp);
// Go's RFC3339Nano in UTC: "2026-11-09T16:37:33.5Z", fraction trimmed of trailing zeros.
[[nodiscard]] std::string formatRFC3339Nano(SysTime tp);
// Whole seconds in the local zone: "2026-11-09T18:37:33+02:00". Like Go, a zero offset is
// written "Z" whatever the zone is called.
[[nodiscard]] std::string formatRFC3339Local(SysTime tp);
// Go's time.Parse(time.RFC3339, s): fraction optional ('.' or ','), "Z" or ±hh:mm.
[[nodiscard]] Result<SysTime> parseRFC3339(std::string_view s);
// IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
[[nodiscard]] std::string formatHTTPDate(SysTime tp);
// Go's http.ParseTime: IMF-fixdate, RFC 850 ("Sunday, 06-Nov-94 08:49:37 GMT") or asctime
// ("Sun Nov  6 08:49:37 1994"). As in Go, the clock of an RFC 850 date is read as UTC whatever
// zone abbreviation follows (Go only applies offsets of the local zone's own abbreviations).
[[nodiscard]] Result<SysTime> parseHTTPDate(std::string_view s);

}  // namespace kelto
