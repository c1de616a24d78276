// Text helpers whose output matches Go's: quoting, durations, floats, UTF-8, strings, time formats.
#include "base/text.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <ctime>
#include <span>
#include <tuple>

namespace kelto {
namespace {

// Most of the UTF-8 and string helpers step through their input with decodeRune, which reports an
// invalid byte as kRuneError with size 1, so that walking always moves on and bad bytes stay
// distinguishable from real characters. The duration and integer parsers count in unsigned 64 bits
// against a limit of 2^63 and apply the sign last. Times are formatted by splitting an instant
// into calendar fields, and parsed by running a table of layout parts over the text. No function
// keeps state between calls; the trimming and cutting helpers return views into the caller's text.
constexpr char kTextHexLower[] = "0123456789abcdef";

// Bytes of the form 10xxxxxx, 0x80 to 0xBF, which can only follow a lead byte.
bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Go's utf8.DecodeLastRuneInString.
DecodedRune decodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  size_t end = s.size();
  size_t start = end - 1;
  if (static_cast<unsigned char>(s[start]) < 0x80) return {static_cast<unsigned char>(s[start]), 1};
  // A character has at most four bytes, so the search for its lead byte goes no further back than
  // that.
  size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && isContinuation(static_cast<unsigned char>(s[start]))) --start;
  DecodedRune r = decodeRune(s.substr(0, end), start);
  // The decoded character must end exactly at the end of the text. In "a\x80" the search lands on
  // 'a', which ends one byte early, so the last byte is reported as invalid on its own.
  if (start + r.size != end) return {kRuneError, 1};
  return r;
}

// Code points Go's unicode.IsPrint rejects above U+00A0, apart from the private-use areas and
// non-characters, which are tested separately. Spaces (Zs, Zl, Zp), format characters (Cf) and
// the large unassigned ranges.
struct RuneRange {
  // Both ends are included.
  char32_t lo, hi;
};
// Must stay in ascending order without overlaps: isPrintRune stops at the first range that begins
// above its argument.
constexpr RuneRange kNotPrintable[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},    {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},    {0x1680, 0x1680},   {0x180E, 0x180E},   {0x2000, 0x200F},
    {0x2028, 0x202F},   {0x205F, 0x206F},    {0x3000, 0x3000},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD},  {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x323B0, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

// Writes exactly the given number of digits, high ones first, padding with zeros: 7 with four
// digits becomes "0007".
void appendHexDigits(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kTextHexLower[(v >> shift) & 0xF];
}

// The time package's own quoting for error texts: non-ASCII and control bytes as \xNN.
std::string timeQuote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80 || c < 0x20) {
      // A valid character is escaped byte by byte as a whole, so U+00B5 becomes \xc2\xb5; an
      // invalid byte has width 1.
      size_t width = c < 0x80 ? 1 : decodeRune(s, i).size;
      for (size_t j = 0; j < width; ++j) {
        out += "\\x";
        appendHexDigits(out, static_cast<unsigned char>(s[i + j]), 2);
      }
      i += width;
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += static_cast<char>(c);
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace

// ---- Quoting ----

bool isPrintRune(char32_t r) {
  if (r < 0x20) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0) return false;  // DEL, C1 controls, no-break space
  // Surrogates, the private-use area and the block of non-characters at U+FDD0 are refused before
  // the table is searched.
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  // Catches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  for (const RuneRange& range : kNotPrintable) {
    // The ranges ascend, so once one begins above r no later one can contain it.
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  // Reached only above U+10FFFF, where the last range ends.
  return false;
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    char32_t r = d.rune;
    // Size 1 marks an invalid byte. A real U+FFFD in the text decodes with size 3 and is copied
    // below like any printable character.
    if (d.size == 1 && r == kRuneError) {
      out += "\\x";
      appendHexDigits(out, static_cast<unsigned char>(s[i]), 2);
      ++i;
      continue;
    }
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintRune(r)) {
      out.append(s.substr(i, d.size));
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHexDigits(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHexDigits(out, r, 4);
          } else {
            out += "\\U";
            appendHexDigits(out, r, 8);
          }
      }
    }
    i += d.size;
  }
  out += '"';
  return out;
}

// Items are not quoted, so {"a", "b c"} gives "[a b c]" and the result cannot be split back
// reliably. An empty list gives "[]".
std::string goList(const std::vector<std::string>& items) {
  // Appended in place: "[" + join(...) trips a false -Wrestrict in g++ 12's inlined insert.
  std::string out = "[";
  out += join(items, " ");
  out += ']';
  return out;
}

// ---- Durations ----

namespace {

// Writes v/10^prec's fraction (".12", no trailing zeros, nothing when zero) before position w
// of buf, as Go's fmtFrac does; returns the new start and v/10^prec.
std::pair<size_t, uint64_t> fmtFrac(char* buf, size_t w, uint64_t v, int prec) {
  bool print = false;
  // Digits come off the right end, and nothing is written until the first one that isn't zero. For
  // v = 1500 and prec = 3 the two zeros are skipped, "5" and then "." are written, and 1 is
  // returned as the whole part.
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return {w, v};
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  // The loop below would write nothing for zero.
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  // The text is built from the right end. The longest, "-2562047h47m16.854775808s", has 25
  // characters.
  char buf[32];
  size_t w = sizeof buf;
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude, 2^63, does
  // not fit the signed type.
  if (neg) u = 0 - u;

  // Below one second a single smaller unit is used: 1500 ns becomes "1.5µs", with prec giving the
  // digits to move behind the point.
  if (u < 1000000000ULL) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < 1000ULL) {
      buf[--w] = 'n';
    } else if (u < 1000000ULL) {
      prec = 3;
      // The buffer fills backwards, so the second UTF-8 byte goes in before the first.
      buf[--w] = '\xB5';  // U+00B5 micro sign, as Go writes it
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    std::tie(w, u) = fmtFrac(buf, w, u, prec);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    std::tie(w, u) = fmtFrac(buf, w, u, 9);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    // Once a larger unit is present the smaller ones are written even when zero: 3600 s gives
    // "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

Result<std::chrono::nanoseconds> parseDuration(std::string_view s) {
  // One more than the largest int64, because a negative duration may reach -2^63. The positive
  // case is narrowed at the end.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  const std::string_view orig = s;
  auto invalid = [&] { return failf("time: invalid duration {}", timeQuote(orig)); };

  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the only value accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();

  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();

    // Integer part; overflow is an error.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying, so that v * 10 + 9 cannot wrap around 64 bits; the check after
      // the addition then applies the exact limit.
      if (v > kLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);

    // Fraction; digits past what fits add no precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Once the fraction is full, further digits are still consumed but change neither f nor
        // scale, which have to stay in step.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // "1.s" and ".5s" both pass, but a point needs a digit on at least one side.
    if (!pre && !post) return invalid();

    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) ++u;
    if (u == 0) return failf("time: missing unit in duration {}", timeQuote(orig));
    // The unit runs up to the next digit or point, which lets "1h30m" continue with another round
    // of the loop.
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unitName == "ns")
      unit = 1;
    else if (unitName == "us" || unitName == "\u00B5s" || unitName == "\u03BCs")
      unit = 1000;
    else if (unitName == "ms")
      unit = 1000000;
    else if (unitName == "s")
      unit = 1000000000ULL;
    else if (unitName == "m")
      unit = 60 * 1000000000ULL;
    else if (unitName == "h")
      unit = 3600 * 1000000000ULL;
    else {
      return failf("time: unknown unit {} in duration {}", timeQuote(unitName), timeQuote(orig));
    }

    // Dividing the limit avoids an overflow in the multiplication that follows.
    if (v > kLimit / unit) return invalid();
    v *= unit;
    // For "1.5h" v is already 3.6e12, f is 5 and scale 10, so this adds 5 * (3.6e12 / 10) =
    // 1.8e12, giving 5.4e12 ns.
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  // Unsigned subtraction lets a total of exactly 2^63 become the smallest int64.
  if (neg) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  // Without a minus sign the same total is one too large.
  if (total > kLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

// ---- UTF-8 ----

DecodedRune decodeRune(std::string_view s, size_t pos) {
  // Size 0 is returned only at or past the end, so a loop that stays inside the text advances on
  // every call.
  if (pos >= s.size()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + pos;
  size_t avail = s.size() - pos;
  unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  size_t need;
  char32_t r;
  // Narrowing the second byte for some lead bytes is enough to keep out overlong forms, surrogates
  // and values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  // 0x80 to 0xBF are continuation bytes without a lead, and 0xC0 and 0xC1 could begin only
  // overlong forms.
  if (c0 < 0xC2) {
    return {kRuneError, 1};
  } else if (c0 < 0xE0) {
    need = 2;
    r = c0 & 0x1F;
  } else if (c0 < 0xF0) {
    need = 3;
    r = c0 & 0x0F;
    if (c0 == 0xE0)
      lo = 0xA0;  // overlong
    else if (c0 == 0xED)
      hi = 0x9F;  // surrogates
  } else if (c0 < 0xF5) {
    need = 4;
    r = c0 & 0x07;
    if (c0 == 0xF0)
      lo = 0x90;  // overlong
    else if (c0 == 0xF4)
      hi = 0x8F;  // past U+10FFFF
  } else {
    return {kRuneError, 1};
  }
  // The length is tested first, so p[1] is not read past the end. A broken sequence counts as one
  // bad byte, and the caller tries again at the next one.
  if (avail < need || p[1] < lo || p[1] > hi) return {kRuneError, 1};
  r = (r << 6) | (p[1] & 0x3F);
  // Each further byte adds six bits. For E2 82 AC r goes 0x2, 0x82, 0x20AC, the euro sign.
  for (size_t i = 2; i < need; ++i) {
    if (!isContinuation(p[i])) return {kRuneError, 1};
    r = (r << 6) | (p[i] & 0x3F);
  }
  return {r, need};
}

void appendRune(std::string& out, char32_t r) {
  // Surrogates and values past the Unicode range have no UTF-8 form, so kRuneError is written in
  // their place.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    // The lead byte holds the length marker and the top bits, later bytes six bits each: U+00E9
    // becomes C3 A9.
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    DecodedRune d = decodeRune(s, i);
    // ASCII was handled above, so size 1 can only mean an invalid byte here.
    if (d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string toValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool invalid = false;  // the previous byte was part of an invalid run
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      out += s[i++];
      invalid = false;
      continue;
    }
    DecodedRune d = decodeRune(s, i);
    if (d.size == 1) {
      ++i;
      // One replacement covers a whole run of bad bytes: "a\xff\xfe" with "?" becomes "a?". An
      // empty replacement simply drops them.
      if (!invalid) out.append(replacement);
      invalid = true;
      continue;
    }
    invalid = false;
    out.append(s.substr(i, d.size));
    i += d.size;
  }
  return out;
}

// Each invalid byte counts as one character, since decodeRune gives it size 1.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += decodeRune(s, i).size) ++n;
  return n;
}

size_t utf16Length(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    // Code points from U+10000 up take a surrogate pair in UTF-16; everything else, an invalid
    // byte included, counts as one unit.
    n += d.rune >= 0x10000 ? 2 : 1;
    i += d.size;
  }
  return n;
}

// Returns a view of at most maxBytes bytes into s, so s must outlive it.
std::string_view cutBytes(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t cut = maxBytes;
  // Find the lead byte of the character holding byte cut-1; a valid sequence from there that
  // runs past the limit is dropped whole. Invalid bytes are single units and never back off.
  size_t lim = cut >= 4 ? cut - 4 : 0;
  for (size_t start = cut; start > lim;) {
    --start;
    if (!isContinuation(static_cast<unsigned char>(s[start]))) {
      // Decoding looks at all of s and so sees bytes beyond the cut. For "a€" and a limit of 3 the
      // lead byte is at 1, the character ends at 4, and the cut moves back to 1, leaving "a".
      DecodedRune d = decodeRune(s, start);
      if (start + d.size > cut) cut = start;
      break;
    }
  }
  return s.substr(0, cut);
}

// Counts as runeCount does, so an invalid byte uses up one of the n. Shorter text is copied whole.
std::string truncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) i += decodeRune(s, i).size;
  return std::string(s.substr(0, i));
}

// ---- Strings ----

bool isSpaceRune(char32_t r) {
  if (r <= 0xFF) {
    // Besides ASCII white space this includes U+0085, the next-line control, and U+00A0, the
    // no-break space.
    return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0;
  }
  return r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F ||
         r == 0x205F || r == 0x3000;
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty()) {
    DecodedRune d = decodeRune(s, 0);
    // An invalid byte is not a space, so it ends the trimming and stays in the result.
    if (d.size == 1 && d.rune == kRuneError) break;
    if (!isSpaceRune(d.rune)) break;
    s.remove_prefix(d.size);
  }
  while (!s.empty()) {
    // The end needs decodeLastRune because a trailing space may have several bytes, as U+3000
    // does.
    DecodedRune d = decodeLastRune(s);
    if (d.size == 1 && d.rune == kRuneError) break;
    if (!isSpaceRune(d.rune)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

// Changes A to Z alone, whatever the locale; bytes of multi-byte characters lie outside that
// range, so UTF-8 text stays intact.
std::string toLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

std::string toUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - ('a' - 'A'));
  }
  return out;
}

// Non-ASCII letters must match byte for byte, so "É" and "é" differ.
bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x + ('a' - 'A'));
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

// The spellings are exact: "tRUE", "yes" or a value with a space around it gives nullopt, which
// callers can tell from false.
std::optional<bool> parseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

// Removes the prefix at most once: "aab" without "a" is "ab". Without a match s comes back
// unchanged.
std::string_view trimPrefix(std::string_view s, std::string_view prefix) {
  if (s.starts_with(prefix)) s.remove_prefix(prefix.size());
  return s;
}

std::string_view trimSuffix(std::string_view s, std::string_view suffix) {
  if (s.ends_with(suffix)) s.remove_suffix(suffix.size());
  return s;
}

std::vector<std::string> split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator splits into characters, so empty input gives an empty list; with a real
  // separator it gives one empty string.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t n = decodeRune(s, i).size;
      out.emplace_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  // Neighbouring separators leave an empty piece between them: "a,,b" gives "a", "", "b".
  for (size_t at; (at = s.find(sep, start)) != std::string_view::npos; start = at + sep.size()) {
    out.emplace_back(s.substr(start, at - start));
  }
  out.emplace_back(s.substr(start));
  return out;
}

// Undoes split for a separator that isn't empty.
std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  // npos means that no word is open at the moment. Since words open only at a character that isn't
  // a space, runs of spaces produce no empty pieces, unlike split.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = decodeRune(s, i);
    bool space = !(d.size == 1 && d.rune == kRuneError) && isSpaceRune(d.rune);
    if (space && start != std::string_view::npos) {
      out.emplace_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  // A word that reaches the end of the text has no space after it to close it.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

namespace {

// Percent-encodes every byte outside the unreserved set and `keep`; spaces as `space` when given.
std::string percentEncode(std::string_view s, std::string_view keep, const char* space) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The unsigned type matters twice: isalnum is undefined for negative values, and the shift below
  // must give an index from 0 to 15.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' ||
        keep.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else if (c == ' ' && space != nullptr) {
      out += space;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// "a b&c" becomes "a+b%26c". A literal plus is written as %2B, so it cannot be mistaken for a
// space.
std::string queryEscape(std::string_view s) { return percentEncode(s, "", "+"); }

// The slash is not among the kept characters, so the text stays a single path segment: "a/b c"
// becomes "a%2Fb%20c".
std::string pathEscape(std::string_view s) { return percentEncode(s, "$&+,:;=@", nullptr); }

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  // An empty pattern matches before every character and at the end: "ab" with "-" gives "-a-b-".
  if (from.empty()) {
    out.append(to);
    for (size_t i = 0; i < s.size();) {
      size_t n = decodeRune(s, i).size;
      out.append(s.substr(i, n));
      out.append(to);
      i += n;
    }
    return out;
  }
  size_t start = 0;
  // The search goes on in s behind each match, so inserted text is not searched again and
  // replacing "a" with "aa" ends.
  for (size_t at; (at = s.find(from, start)) != std::string_view::npos; start = at + from.size()) {
    out.append(s.substr(start, at - start));
    out.append(to);
  }
  out.append(s.substr(start));
  return out;
}

// ---- Numbers ----

std::optional<int64_t> parseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // The negative side reaches one further than the positive one.
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<uint64_t>(c - '0');
    // This is v * 10 + digit > limit, rearranged so that it cannot overflow. With v =
    // 922337203685477580 a next digit of 8 is refused for a positive number and accepted for a
    // negative one.
    if (v > (limit - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// Takes the number at the front and ignores what follows: " 42abc" gives 42. Unlike parseInt it
// clamps values that are too large.
std::optional<int64_t> leadingInt(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t v = 0;
  size_t digits = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
    auto digit = static_cast<uint64_t>(s[i] - '0');
    // Once v has reached the limit it stays there, while the loop goes on through the remaining
    // digits.
    v = v > (limit - digit) / 10 ? limit : v * 10 + digit;
  }
  // A sign or spaces alone are not a number.
  if (digits == 0) return std::nullopt;
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

namespace {

// The shortest decimal that reads back as v: value = 0.digits × 10^dp.
struct Decimal {
  bool neg = false;
  // Holds digits without a point: 1500 is "15" with dp 4, 0.05 is "5" with dp -1, and zero is "0"
  // with dp 1.
  std::string digits;
  int dp = 0;
};

Decimal shortestDecimal(double v) {
  char buf[64];
  // Without a precision to_chars writes the fewest digits that read back as the same value.
  // Callers handle infinities and NaN first, since those have no exponent part to split at.
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view t(buf, static_cast<size_t>(res.ptr - buf));
  Decimal d;
  if (!t.empty() && t[0] == '-') {
    d.neg = true;
    t.remove_prefix(1);
  }
  size_t e = t.find('e');
  for (char c : t.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  std::string_view ex = t.substr(e + 1);
  bool expNeg = !ex.empty() && ex[0] == '-';
  // from_chars does not accept a plus sign, so the sign is taken off and applied afterwards.
  if (!ex.empty() && (ex[0] == '-' || ex[0] == '+')) ex.remove_prefix(1);
  int exp = 0;
  std::from_chars(ex.data(), ex.data() + ex.size(), exp);
  // The scientific form has one digit before the point, whereas dp counts from before the first
  // digit, hence the extra one.
  d.dp = (expNeg ? -exp : exp) + 1;
  return d;
}

// Go's fmtE with shortest precision: "1.5e+07"; padExponent writes at least two digits.
std::string fmtE(const Decimal& d, bool padExponent) {
  std::string out = d.neg ? "-" : "";
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  // For 15000000 digits is "15" and dp 8, so the exponent is 7: "1.5e+07" padded, "1.5e+7" not.
  int exp = d.digits == "0" ? 0 : d.dp - 1;
  out += 'e';
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  if (exp < 10 && padExponent) out += '0';
  out += std::to_string(exp);
  return out;
}

// Go's fmtF with shortest precision: every digit, no exponent.
std::string fmtF(const Decimal& d) {
  std::string out = d.neg ? "-" : "";
  const int nd = static_cast<int>(d.digits.size());
  if (d.dp > 0) {
    // Places beyond the stored digits are zeros, which turns "15" with dp 4 into 1500.
    for (int i = 0; i < d.dp; ++i) out += i < nd ? d.digits[i] : '0';
  } else {
    out += '0';
  }
  // For 0.05, one digit with dp -1, two places follow the point. The first has index -1 and
  // becomes a zero, the second is the 5.
  int prec = std::max(nd - d.dp, 0);
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      int j = d.dp + i - 1;
      out += (j >= 0 && j < nd) ? d.digits[j] : '0';
    }
  }
  return out;
}

}  // namespace

std::string formatFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  Decimal d = shortestDecimal(v);
  // The exponent of the leading digit chooses the form: 999999 stays as it is, 1000000 becomes
  // "1e+06", 0.0001 stays and 0.00001 becomes "1e-05".
  int exp = d.digits == "0" ? 0 : d.dp - 1;
  // With shortest precision Go's %g switches to the exponent form at 1e+06.
  if (exp < -4 || exp >= 6) return fmtE(d, true);
  return fmtF(d);
}

std::string formatFloatJSON(double v) {
  std::string out;
  appendFloatJSON(out, v);
  return out;
}

// As fmtF of shortestDecimal, in buffers on the stack: pages of records write one per row.
void appendFloatJSON(std::string& out, double v) {
  // JSON has no notation for infinities or NaN.
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  const double a = std::fabs(v);
  // Zero is excluded because it lies below the lower bound but should be written plainly.
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    out += fmtE(shortestDecimal(v), false);
    return;
  }
  char sci[40];
  const auto res = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
  const char* p = sci;
  const bool neg = *p == '-';
  if (neg) ++p;
  const char* e = std::find(p, static_cast<const char*>(res.ptr), 'e');
  char digits[24];
  int nd = 0;
  // The shortest form of a double has at most 17 digits, so they fit the array.
  for (const char* q = p; q < e; ++q) {
    if (*q != '.') digits[nd++] = *q;
  }
  int exp = 0;
  const char* ex = e + 1;
  // from_chars reads a minus sign itself but not a plus, so only the plus is skipped.
  if (ex < res.ptr && *ex == '+') ++ex;
  std::from_chars(ex, res.ptr, exp);
  // Below 1e21 and from 1e-6 up: at most 21 digits before the point and 22 after it.
  const int dp = exp + 1;
  char buf[64];
  int n = 0;
  if (neg) buf[n++] = '-';
  if (dp > 0) {
    for (int i = 0; i < dp; ++i) buf[n++] = i < nd ? digits[i] : '0';
  } else {
    buf[n++] = '0';
  }
  // For 12.5 the digits are "125" and dp is 2: "12" is already written, and one place remains,
  // taken from index 2.
  if (const int prec = std::max(nd - dp, 0); prec > 0) {
    buf[n++] = '.';
    for (int i = 1; i <= prec; ++i) {
      const int j = dp + i - 1;
      buf[n++] = j >= 0 && j < nd ? digits[j] : '0';
    }
  }
  out.append(buf, static_cast<std::size_t>(n));
}

// ---- Time ----

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Sunday comes first to match c_encoding, which supplies the index when a date is formatted.
constexpr std::string_view kShortDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::string_view kLongDays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                          "Thursday", "Friday", "Saturday"};
// Index 0 is January, so months counted from 1 are shifted by one on both the formatting and the
// parsing side.
constexpr std::string_view kShortMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Month and day count from 1; nanos is the part within the second.
struct Civil {
  int year;
  unsigned month, day, weekday;  // weekday 0 = Sunday
  int64_t hour, minute, second, nanos;
};

Civil civilOf(std::chrono::sys_time<nanoseconds> tp) {
  // Rounds towards the past, so the remainder is not negative even before 1970: one nanosecond
  // before the epoch falls on 31 December 1969 at 23:59:59.999999999.
  auto dp = floor<days>(tp);
  std::chrono::year_month_day ymd{dp};
  int64_t ns = (tp - dp).count();
  Civil c{};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.weekday = std::chrono::weekday{dp}.c_encoding();
  c.nanos = ns % 1000000000;
  int64_t secs = ns / 1000000000;
  c.hour = secs / 3600;
  c.minute = secs / 60 % 60;
  c.second = secs % 60;
  return c;
}

std::chrono::sys_time<nanoseconds> toNanos(SysTime tp) {
  return std::chrono::time_point_cast<nanoseconds>(tp);
}

// Digits by hand for the years of four: every event, record and log time goes through here.
std::string dateTime(const Civil& c) {
  // The fixed template below has room for exactly four year digits.
  if (c.year < 0 || c.year > 9999) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                       c.second);
  }
  char out[] = "0000-00-00T00:00:00";
  // Writes over two zeros of the template, so v has to lie between 0 and 99.
  auto two = [&](std::size_t at, int64_t v) {
    out[at] = static_cast<char>('0' + v / 10);
    out[at + 1] = static_cast<char>('0' + v % 10);
  };
  two(0, c.year / 100);
  two(2, c.year % 100);
  two(5, c.month);
  two(8, c.day);
  two(11, c.hour);
  two(14, c.minute);
  two(17, c.second);
  return std::string(out, sizeof out - 1);
}

// Go's time.Parse for the few layouts we read. Each part is a literal or one of Go's layout
// elements; spaces in a literal match any run of spaces, as in Go.
enum class Elem {
  kLiteral,
  kWeekdayShort,
  kWeekdayLong,
  kMonthName,
  kMonth2,
  kDay2,
  kDayUnder,
  kYear4,
  kYear2,
  kHour,
  kMinute2,
  kSecond2,
  kZoneColonZ,  // Z07:00
  kZoneName,    // MST
};

// For a literal the text is what must match; for other elements it serves only to name the
// expected part in an error.
struct LayoutPart {
  Elem elem;
  std::string_view text;
};

// Parsing follows this table, while the layout string given beside it appears only in error texts,
// so the two have to be changed together.
constexpr LayoutPart kRFC3339Layout[] = {
    {Elem::kYear4, "2006"}, {Elem::kLiteral, "-"}, {Elem::kMonth2, "01"},  {Elem::kLiteral, "-"},
    {Elem::kDay2, "02"},    {Elem::kLiteral, "T"}, {Elem::kHour, "15"},    {Elem::kLiteral, ":"},
    {Elem::kMinute2, "04"}, {Elem::kLiteral, ":"}, {Elem::kSecond2, "05"}, {Elem::kZoneColonZ, "Z07:00"},
};
// GMT is a literal here and must be present as written, whereas the RFC 850 table accepts other
// zone names.
constexpr LayoutPart kIMFLayout[] = {
    {Elem::kWeekdayShort, "Mon"}, {Elem::kLiteral, ", "},   {Elem::kDay2, "02"},    {Elem::kLiteral, " "},
    {Elem::kMonthName, "Jan"},    {Elem::kLiteral, " "},    {Elem::kYear4, "2006"}, {Elem::kLiteral, " "},
    {Elem::kHour, "15"},          {Elem::kLiteral, ":"},    {Elem::kMinute2, "04"}, {Elem::kLiteral, ":"},
    {Elem::kSecond2, "05"},       {Elem::kLiteral, " GMT"},
};
constexpr LayoutPart kRFC850Layout[] = {
    {Elem::kWeekdayLong, "Monday"}, {Elem::kLiteral, ", "},    {Elem::kDay2, "02"},
    {Elem::kLiteral, "-"},          {Elem::kMonthName, "Jan"}, {Elem::kLiteral, "-"},
    {Elem::kYear2, "06"},           {Elem::kLiteral, " "},     {Elem::kHour, "15"},
    {Elem::kLiteral, ":"},          {Elem::kMinute2, "04"},    {Elem::kLiteral, ":"},
    {Elem::kSecond2, "05"},         {Elem::kLiteral, " "},     {Elem::kZoneName, "MST"},
};
// This form has no zone, so the time is taken as UTC.
constexpr LayoutPart kANSICLayout[] = {
    {Elem::kWeekdayShort, "Mon"}, {Elem::kLiteral, " "}, {Elem::kMonthName, "Jan"}, {Elem::kLiteral, " "},
    {Elem::kDayUnder, "_2"},      {Elem::kLiteral, " "}, {Elem::kHour, "15"},       {Elem::kLiteral, ":"},
    {Elem::kMinute2, "04"},       {Elem::kLiteral, ":"}, {Elem::kSecond2, "05"},    {Elem::kLiteral, " "},
    {Elem::kYear4, "2006"},
};

// Includes the bounds check, so callers may ask about positions past the end.
bool isDigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// Go's getnum: one or two digits; exactly two when fixed.
bool getNum(std::string_view& v, bool fixed, int& out) {
  if (!isDigitAt(v, 0)) return false;
  // A lone digit, as in "7:", is accepted unless two are required. On failure v is left where it
  // was.
  if (!isDigitAt(v, 1)) {
    if (fixed) return false;
    out = v[0] - '0';
    v.remove_prefix(1);
    return true;
  }
  out = (v[0] - '0') * 10 + (v[1] - '0');
  v.remove_prefix(2);
  return true;
}

void cutSpaces(std::string_view& v) {
  while (!v.empty() && v[0] == ' ') v.remove_prefix(1);
}

// Go's skip: matches a literal, a space matching a run of spaces.
bool skipLiteral(std::string_view& v, std::string_view lit) {
  while (!lit.empty()) {
    if (lit[0] == ' ') {
      // A space in the literal needs at least one in the value, except at the end of the value,
      // where it matches nothing.
      if (!v.empty() && v[0] != ' ') return false;
      cutSpaces(lit);
      cutSpaces(v);
      continue;
    }
    if (v.empty() || v[0] != lit[0]) return false;
    lit.remove_prefix(1);
    v.remove_prefix(1);
  }
  return true;
}

// Go's lookup: a case-insensitive prefix match against a table of names.
bool lookupName(std::string_view& v, std::span<const std::string_view> names, int& index) {
  for (size_t i = 0; i < names.size(); ++i) {
    // Both v and index change only on a match.
    if (v.size() >= names[i].size() && equalFoldASCII(v.substr(0, names[i].size()), names[i])) {
      index = static_cast<int>(i);
      v.remove_prefix(names[i].size());
      return true;
    }
  }
  return false;
}

// Go's parseTimeZone for the "MST" element: the abbreviation's length, or 0. GMT may carry an
// hour offset ("GMT+3"), which Go records but does not apply to the instant.
size_t zoneNameLength(std::string_view v) {
  if (v.size() < 3) return 0;
  if (v.substr(0, 3) == "UTC") return 3;
  if (v.size() >= 4 && (v.substr(0, 4) == "ChST" || v.substr(0, 4) == "MeST")) return 4;
  if (v.substr(0, 3) == "GMT") {
    std::string_view rest = v.substr(3);
    // A sign without a digit behind it is not an offset; the name then ends after GMT.
    if (rest.size() < 2 || (rest[0] != '+' && rest[0] != '-') || !isDigitAt(rest, 1)) return 3;
    size_t n = 1;
    int hours = 0;
    while (isDigitAt(rest, n) && hours <= 23) hours = hours * 10 + (rest[n++] - '0');
    // An hour above 23 is left unread, so "GMT+25" counts three characters and parseLayout then
    // objects to the rest.
    if (hours > 23 || isDigitAt(rest, n)) return 3;
    // n includes the sign, so "GMT+3" has length 5.
    return 3 + n;
  }
  size_t upper = 0;
  while (upper < 6 && upper < v.size() && v[upper] >= 'A' && v[upper] <= 'Z') ++upper;
  // Counting goes up to six capitals, so that a longer word is recognised as such and refused
  // along with those that are too short.
  switch (upper) {
    case 3: return 3;
    case 4: return (v[3] == 'T' || v.substr(0, 4) == "WITA") ? 4 : 0;
    case 5: return v[4] == 'T' ? 5 : 0;
    default: return 0;
  }
}

Result<SysTime> parseLayout(std::span<const LayoutPart> parts, std::string_view layout,
                            std::string_view value) {
  std::string_view v = value;
  // The weekday goes into ignored: it must be a known name, but it is not compared with the date.
  int year = 0, month = 1, day = 1, hour = 0, minute = 0, second = 0, ignored = 0;
  int64_t nsec = 0, zoneOffset = 0;
  auto cannotParse = [&](std::string_view at, std::string_view elem) {
    return failf("parsing time {} as {}: cannot parse {} as {}", timeQuote(value), timeQuote(layout),
                 timeQuote(at), timeQuote(elem));
  };
  auto outOfRange = [&](std::string_view what) {
    return failf("parsing time {}: {} out of range", timeQuote(value), what);
  };

  for (const LayoutPart& part : parts) {
    if (part.elem == Elem::kLiteral) {
      if (!skipLiteral(v, part.text)) return cannotParse(v, part.text);
      continue;
    }
    // Elements move v forward, and an error should quote the text from where the element began.
    const std::string_view hold = v;
    bool ok = true;
    std::string_view range;
    switch (part.elem) {
      case Elem::kLiteral: break;
      case Elem::kWeekdayShort: ok = lookupName(v, kShortDays, ignored); break;
      case Elem::kWeekdayLong: ok = lookupName(v, kLongDays, ignored); break;
      case Elem::kMonthName:
        ok = lookupName(v, kShortMonths, month);
        // Turns the table index into a month number; after a failed lookup the value is not used.
        ++month;
        break;
      case Elem::kMonth2:
        ok = getNum(v, true, month);
        if (ok && (month < 1 || month > 12)) range = "month";
        break;
      case Elem::kDay2:
      case Elem::kDayUnder:
        if (part.elem == Elem::kDayUnder && !v.empty() && v[0] == ' ') v.remove_prefix(1);
        // "02" needs both digits, while "_2" also takes "2" or " 2". The range is checked at the
        // end, when month and year are known.
        ok = getNum(v, part.elem == Elem::kDay2, day);
        break;
      case Elem::kYear4:
        ok = v.size() >= 4 && isDigitAt(v, 0) && isDigitAt(v, 1) && isDigitAt(v, 2) && isDigitAt(v, 3);
        if (ok) {
          year = (v[0] - '0') * 1000 + (v[1] - '0') * 100 + (v[2] - '0') * 10 + (v[3] - '0');
          v.remove_prefix(4);
        }
        break;
      case Elem::kYear2:
        ok = isDigitAt(v, 0) && isDigitAt(v, 1);
        if (ok) {
          year = (v[0] - '0') * 10 + (v[1] - '0');
          // Two-digit years are split at 69: 69 becomes 1969 and 68 becomes 2068.
          year += year >= 69 ? 1900 : 2000;
          v.remove_prefix(2);
        }
        break;
      case Elem::kHour:
        ok = getNum(v, false, hour);
        if (ok && hour >= 24) range = "hour";
        break;
      case Elem::kMinute2:
        ok = getNum(v, true, minute);
        if (ok && minute >= 60) range = "minute";
        break;
      case Elem::kSecond2:
        ok = getNum(v, true, second);
        if (!ok) break;
        if (second >= 60) {
          range = "second";
          break;
        }
        // A fraction is accepted after the seconds though the layout has none; digits past
        // the ninth are ignored.
        if (v.size() >= 2 && (v[0] == '.' || v[0] == ',') && isDigitAt(v, 1)) {
          size_t n = 1;
          int64_t scale = 1000000000;
          nsec = 0;
          for (; isDigitAt(v, n); ++n) {
            if (n <= 9) {
              nsec = nsec * 10 + (v[n] - '0');
              scale /= 10;
            }
          }
          nsec *= scale;
          v.remove_prefix(n);
        }
        break;
      case Elem::kZoneColonZ: {
        if (!v.empty() && v[0] == 'Z') {
          v.remove_prefix(1);
          break;
        }
        int hh = 0, mm = 0;
        // substr throws when it starts past the end, hence the min. The digits are read from
        // copies, and v moves only after the whole offset has been accepted.
        std::string_view hs = v.substr(std::min<size_t>(1, v.size()), 2);
        std::string_view ms = v.size() >= 6 ? v.substr(4, 2) : std::string_view();
        ok = v.size() >= 6 && v[3] == ':' && (v[0] == '+' || v[0] == '-') && getNum(hs, true, hh) &&
             getNum(ms, true, mm);
        if (!ok) break;
        if (hh > 24) range = "time zone offset hour";
        if (mm > 60) range = "time zone offset minute";
        // Offset in seconds: "+05:30" gives (5 * 60 + 30) * 60 = 19800.
        zoneOffset = (hh * 60 + mm) * 60;
        if (v[0] == '-') zoneOffset = -zoneOffset;
        v.remove_prefix(6);
        break;
      }
      case Elem::kZoneName: {
        // The name is consumed but zoneOffset stays 0, so the clock time counts as UTC whatever
        // the zone is called.
        size_t n = zoneNameLength(v);
        ok = n > 0;
        v.remove_prefix(n);
        break;
      }
    }
    // Shape errors come before range errors, because a value that could not be read has no range
    // to judge.
    if (!ok) return cannotParse(hold, part.text);
    if (!range.empty()) return outOfRange(range);
  }
  if (!v.empty()) return failf("parsing time {}: extra text: {}", timeQuote(value), timeQuote(v));

  std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                  std::chrono::day(static_cast<unsigned>(day))};
  // Catches day 0 and dates such as 30 February, which depend on month and leap year.
  if (!ymd.ok()) return outOfRange("day");
  // The offset is subtracted to get UTC: 12:00 at +02:00 is 10:00.
  const auto secs = std::chrono::sys_days(ymd) + std::chrono::hours(hour) + std::chrono::minutes(minute) +
                    seconds(second - zoneOffset);
  // SysTime counts nanoseconds in 64 bits (the years 1678 to 2262); Go's times reach further, but
  // a date outside that span here would overflow.
  constexpr auto kFirst = std::chrono::ceil<seconds>(SysTime::min().time_since_epoch()) + seconds(1);
  constexpr auto kLast = std::chrono::floor<seconds>(SysTime::max().time_since_epoch()) - seconds(1);
  // The second kept free at each end leaves room for adding the fraction, and the comparison is
  // made in whole seconds, before anything is converted to SysTime.
  if (secs.time_since_epoch() < kFirst || secs.time_since_epoch() > kLast) return outOfRange("year");
  return std::chrono::time_point_cast<SysTime::duration>(secs + nanoseconds(nsec));
}

}  // namespace

// Drops the fraction towards the past, so times before 1970 do not move into the next second.
std::string formatRFC3339(SysTime tp) { return dateTime(civilOf(floor<seconds>(toNanos(tp)))) + "Z"; }

std::string formatRFC3339Nano(SysTime tp) {
  Civil c = civilOf(toNanos(tp));
  std::string out = dateTime(c);
  if (c.nanos != 0) {
    char frac[10] = {'.'};
    // Fills nine digits from the right, then cuts trailing zeros: 250000000 becomes ".25". The cut
    // stops in time because nanos is not zero here.
    for (int64_t i = 9, n = c.nanos; i >= 1; --i, n /= 10) frac[i] = static_cast<char>('0' + n % 10);
    std::size_t end = sizeof frac;
    while (frac[end - 1] == '0') --end;
    out.append(frac, end);
  }
  out += 'Z';
  return out;
}

std::string formatRFC3339Local(SysTime tp) {
  auto secs = floor<seconds>(toNanos(tp));
  auto t = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm local{};
  // tm_gmtoff is the number of seconds east of UTC at this very moment, daylight saving included.
  // If the conversion fails, UTC is used.
  int64_t offset = localtime_r(&t, &local) != nullptr ? local.tm_gmtoff : 0;
  // Shifting the instant by the offset and splitting it as if it were UTC gives the local clock
  // time.
  std::string out = dateTime(civilOf(secs + seconds(offset)));
  if (offset == 0) return out + "Z";
  // An offset of -12600 seconds is -210 minutes; the sign is written first and the rest as 03:30.
  int64_t minutes = offset / 60;
  out += minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  return out + fmt::format("{:02}:{:02}", minutes / 60, minutes % 60);
}

Result<SysTime> parseRFC3339(std::string_view s) {
  return parseLayout(kRFC3339Layout, "2006-01-02T15:04:05Z07:00", s);
}

// Uses the English names from the tables, so the header does not depend on the locale; fractions
// of a second are dropped.
std::string formatHTTPDate(SysTime tp) {
  Civil c = civilOf(floor<seconds>(toNanos(tp)));
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kShortDays[c.weekday], c.day,
                     kShortMonths[c.month - 1], c.year, c.hour, c.minute, c.second);
}

Result<SysTime> parseHTTPDate(std::string_view s) {
  // Only a success returns early; a failure falls through to the next of the three forms.
  if (auto t = parseLayout(kIMFLayout, "Mon, 02 Jan 2006 15:04:05 GMT", s)) return t;
  if (auto t = parseLayout(kRFC850Layout, "Monday, 02-Jan-06 15:04:05 MST", s)) return t;
  // As Go's http.ParseTime, the error reported is the last form's.
  return parseLayout(kANSICLayout, "Mon Jan _2 15:04:05 2006", s);
}

}  // namespace kelto
