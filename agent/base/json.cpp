// JSON helpers over nlohmann::json: dumps that never throw, parsing with Go's rules and error
// texts, typed field readers for lenient decoding, and Go's byte-exact compact encoding.
#include "base/json.hpp"

#include <array>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>

#include <boost/container/small_vector.hpp>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/crypto.hpp"
#include "base/go_json_string.hpp"
#include "base/text.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

template <class J>
std::string dumpImpl(const J& j, int indent) {
  try {
    return j.dump(indent, ' ', false, J::error_handler_t::replace);
  } catch (const nlohmann::json::exception&) {
    // With the replace handler dump has nothing left to throw for; keep the promise regardless.
    return "null";
  }
}

// The compact writer, byte for byte what nlohmann's dump(-1, ' ', false, replace) writes, at a
// fraction of its cost: its serializer decodes every byte of every string through a UTF-8 state
// machine, and a model request body is tens of kilobytes of text, written at every call. Runs of
// plain bytes are copied whole here; what is rarer (a string with invalid UTF-8, a float, binary)
// goes to nlohmann itself.
constexpr auto kEscapeTable = [] {
  std::array<char, 256> t{};  // 0: copied as is; 'u': \u00XX; else the letter after the backslash
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 'u';
  t['\b'] = 'b';
  t['\t'] = 't';
  t['\n'] = 'n';
  t['\f'] = 'f';
  t['\r'] = 'r';
  t['"'] = '"';
  t['\\'] = '\\';
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = '8';  // a UTF-8 sequence
  return t;
}();

// How many of eight bytes (read little-endian) come before the first that needs a look: a control
// byte, quote, backslash or byte of a UTF-8 sequence; 8 for none. Exact for the first one (a
// byte's borrow can only flag a byte above a flagged one).
unsigned plainBytes(std::uint64_t w) {
  static_assert(std::endian::native == std::endian::little, "the first byte is the lowest");
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  const std::uint64_t quote = w ^ (kOnes * '"'), backslash = w ^ (kOnes * '\\');
  const std::uint64_t flagged =
      (((w - kOnes * 0x20) & ~w) | ((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | w) &
      kHighs;
  return flagged == 0 ? 8U : static_cast<unsigned>(__builtin_ctzll(flagged)) / 8;
}

// Appends s quoted and escaped; false (with out as it was) when s is not valid UTF-8.
bool appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  const std::size_t mark = out.size();
  out += '"';
  std::size_t run = 0;  // the start of the bytes not yet appended
  for (std::size_t i = 0; i < s.size();) {
    if (i + 8 <= s.size()) {
      std::uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      const unsigned plain = plainBytes(w);
      i += plain;
      if (plain == 8) continue;
    }
    const char kind = kEscapeTable[static_cast<unsigned char>(s[i])];
    if (kind == 0) {
      ++i;
      continue;
    }
    if (kind == '8') {
      // Well-formed sequences only: no overlong forms, no surrogates, nothing past U+10FFFF.
      const DecodedRune r = decodeRune(s, i);
      if (r.rune == kRuneError && r.size == 1) {
        out.resize(mark);
        return false;
      }
      i += r.size;
      continue;
    }
    out.append(s.data() + run, i - run);
    out += '\\';
    if (kind == 'u') {
      const auto c = static_cast<unsigned char>(s[i]);
      out.append("u00", 3);
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += kind;
    }
    run = ++i;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
  return true;
}

// A value that holds no other value.
template <class J>
void appendCompactLeaf(std::string& out, const J& j) {
  using value_t = nlohmann::detail::value_t;
  switch (j.type()) {
    case value_t::null: out.append("null", 4); return;
    case value_t::boolean:
      if (j.template get<bool>()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case value_t::number_integer: out += fmt::format_int(j.template get<std::int64_t>()).c_str(); return;
    case value_t::number_unsigned: out += fmt::format_int(j.template get<std::uint64_t>()).c_str(); return;
    case value_t::string: {
      const auto& s = j.template get_ref<const typename J::string_t&>();
      if (!appendQuoted(out, s)) out += dumpImpl(J(s), -1);
      return;
    }
    default: break;
  }
  out += dumpImpl(j, -1);
}

// Containers walked with a stack of their own, as marshalGo does: the readers accept 10000
// levels, and recursion that deep overflows a thread's stack where frames are large (a sanitizer
// build, an unoptimised one).
template <class J>
void appendCompact(std::string& out, const J& root) {
  struct Open {
    bool object;
    bool first;
    typename J::array_t::const_iterator item, itemEnd;
    typename J::object_t::const_iterator member, memberEnd;
  };
  boost::container::small_vector<Open, 16> open;
  auto write = [&](const J& j) {
    if (j.is_array()) {
      const auto& a = j.template get_ref<const typename J::array_t&>();
      out += '[';
      open.push_back({false, true, a.begin(), a.end(), {}, {}});
    } else if (j.is_object()) {
      const auto& o = j.template get_ref<const typename J::object_t&>();
      out += '{';
      open.push_back({true, true, {}, {}, o.begin(), o.end()});
    } else {
      appendCompactLeaf(out, j);
    }
  };
  write(root);
  while (!open.empty()) {
    Open& top = open.back();
    const J* next = nullptr;
    if (!top.object) {
      if (top.item == top.itemEnd) {
        out += ']';
        open.pop_back();
        continue;
      }
      if (!top.first) out += ',';
      next = &*top.item++;
    } else {
      if (top.member == top.memberEnd) {
        out += '}';
        open.pop_back();
        continue;
      }
      if (!top.first) out += ',';
      if (!appendQuoted(out, top.member->first)) out += dumpImpl(J(top.member->first), -1);
      out += ':';
      next = &top.member->second;
      ++top.member;
    }
    top.first = false;
    write(*next);  // may grow `open`: top is not used after this
  }
}

template <class J>
std::string dumpCompact(const J& j) {
  std::string out;
  appendCompact(out, j);
  return out;
}

// Go's encoding/json scanner (checkValid), state for state, so that errors read as Go's.
class GoScanner {
 public:
  Status run(std::string_view data) {
    for (char ch : data) {
      step(static_cast<unsigned char>(ch));
      if (err_) return fail(*err_);
    }
    if (endTop_) return {};
    step(' ');
    if (endTop_) return {};
    if (!err_) err_ = "unexpected end of JSON input";
    return fail(*err_);
  }

  // The length of the first value of data, leading white space included, as Go's json.Decoder
  // finds it: the bytes after the value are never looked at, so they cannot make it fail.
  Result<size_t> firstValue(std::string_view data) {
    firstOnly_ = true;
    bool started = false;
    for (size_t i = 0; i < data.size(); ++i) {
      const auto c = static_cast<unsigned char>(data[i]);
      started = started || !isSpace(c);
      step(c);
      if (err_) return fail(*err_);
      // A closing bracket ends the value with itself; anything else ends it one byte later.
      if (endTop_) return closedByBracket_ ? i + 1 : i;
    }
    step(' ');
    if (endTop_) return data.size();
    return fail(started ? "unexpected EOF" : "EOF");
  }

 private:
  static constexpr size_t kMaxDepth = 10000;

  enum class St {
    kBeginValue,
    kBeginValueOrEmpty,
    kBeginStringOrEmpty,
    kBeginString,
    kEndValue,
    kEndTop,
    kInString,
    kInStringEsc,
    kInStringEscU,
    kInStringEscU1,
    kInStringEscU12,
    kInStringEscU123,
    kNeg,
    kOne,
    kZero,
    kDot,
    kDot0,
    kE,
    kESign,
    kE0,
    kT,
    kTr,
    kTru,
    kF,
    kFa,
    kFal,
    kFals,
    kN,
    kNu,
    kNul,
    kError,
  };
  enum class Parse : uint8_t { kObjectKey, kObjectValue, kArrayValue };

  static bool isSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
  static bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
  static bool isHex(unsigned char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  static std::string quoteChar(unsigned char c) {
    if (c == '\'') return "'\\''";
    if (c == '"') return "'\"'";
    // Go quotes the byte as the code point of the same value.
    std::string s;
    appendRune(s, c);
    std::string q = quote(s);
    return "'" + q.substr(1, q.size() - 2) + "'";
  }

  void error(unsigned char c, std::string_view context) {
    st_ = St::kError;
    err_ = fmt::format("invalid character {} {}", quoteChar(c), context);
  }

  void push(unsigned char c, Parse p, St next) {
    stack_.push_back(p);
    st_ = next;
    if (stack_.size() > kMaxDepth) error(c, "exceeded max nesting depth");
  }

  void pop() {
    stack_.pop_back();
    if (stack_.empty()) {
      st_ = St::kEndTop;
      endTop_ = true;
      closedByBracket_ = true;
    } else {
      st_ = St::kEndValue;
    }
  }

  void beginValue(unsigned char c) {
    if (isSpace(c)) return;
    switch (c) {
      case '{': return push(c, Parse::kObjectKey, St::kBeginStringOrEmpty);
      case '[': return push(c, Parse::kArrayValue, St::kBeginValueOrEmpty);
      case '"': st_ = St::kInString; return;
      case '-': st_ = St::kNeg; return;
      case '0': st_ = St::kZero; return;
      case 't': st_ = St::kT; return;
      case 'f': st_ = St::kF; return;
      case 'n': st_ = St::kN; return;
      default: break;
    }
    if (c >= '1' && c <= '9') {
      st_ = St::kOne;
      return;
    }
    error(c, "looking for beginning of value");
  }

  void beginString(unsigned char c) {
    if (isSpace(c)) return;
    if (c == '"') {
      st_ = St::kInString;
      return;
    }
    error(c, "looking for beginning of object key string");
  }

  void endValue(unsigned char c) {
    if (stack_.empty()) {
      st_ = St::kEndTop;
      endTop_ = true;
      if (firstOnly_) return;
      return endTop(c);
    }
    if (isSpace(c)) {
      st_ = St::kEndValue;
      return;
    }
    switch (stack_.back()) {
      case Parse::kObjectKey:
        if (c == ':') {
          stack_.back() = Parse::kObjectValue;
          st_ = St::kBeginValue;
          return;
        }
        return error(c, "after object key");
      case Parse::kObjectValue:
        if (c == ',') {
          stack_.back() = Parse::kObjectKey;
          st_ = St::kBeginString;
          return;
        }
        if (c == '}') return pop();
        return error(c, "after object key:value pair");
      case Parse::kArrayValue:
        if (c == ',') {
          st_ = St::kBeginValue;
          return;
        }
        if (c == ']') return pop();
        return error(c, "after array element");
    }
  }

  void endTop(unsigned char c) {
    if (!isSpace(c)) error(c, "after top-level value");
  }

  void afterZero(unsigned char c) {
    if (c == '.') {
      st_ = St::kDot;
      return;
    }
    if (c == 'e' || c == 'E') {
      st_ = St::kE;
      return;
    }
    endValue(c);
  }

  void eSign(unsigned char c) {
    if (isDigit(c)) {
      st_ = St::kE0;
      return;
    }
    error(c, "in exponent of numeric literal");
  }

  void literal(unsigned char c, char expect, St next, std::string_view word) {
    if (c == static_cast<unsigned char>(expect)) {
      st_ = next;
      return;
    }
    error(c, fmt::format("in literal {} (expecting '{}')", word, expect));
  }

  void hexDigit(unsigned char c, St next) {
    if (isHex(c)) {
      st_ = next;
      return;
    }
    error(c, "in \\u hexadecimal character escape");
  }

  void step(unsigned char c) {
    switch (st_) {
      case St::kBeginValue: return beginValue(c);
      case St::kBeginValueOrEmpty:
        if (isSpace(c)) return;
        if (c == ']') return endValue(c);
        return beginValue(c);
      case St::kBeginStringOrEmpty:
        if (isSpace(c)) return;
        if (c == '}') {
          stack_.back() = Parse::kObjectValue;
          return endValue(c);
        }
        return beginString(c);
      case St::kBeginString: return beginString(c);
      case St::kEndValue: return endValue(c);
      case St::kEndTop: return endTop(c);
      case St::kInString:
        if (c == '"')
          st_ = St::kEndValue;
        else if (c == '\\')
          st_ = St::kInStringEsc;
        else if (c < 0x20)
          error(c, "in string literal");
        return;
      case St::kInStringEsc:
        switch (c) {
          case 'b':
          case 'f':
          case 'n':
          case 'r':
          case 't':
          case '\\':
          case '/':
          case '"': st_ = St::kInString; return;
          case 'u': st_ = St::kInStringEscU; return;
          default: return error(c, "in string escape code");
        }
      case St::kInStringEscU: return hexDigit(c, St::kInStringEscU1);
      case St::kInStringEscU1: return hexDigit(c, St::kInStringEscU12);
      case St::kInStringEscU12: return hexDigit(c, St::kInStringEscU123);
      case St::kInStringEscU123: return hexDigit(c, St::kInString);
      case St::kNeg:
        if (c == '0')
          st_ = St::kZero;
        else if (c >= '1' && c <= '9')
          st_ = St::kOne;
        else
          error(c, "in numeric literal");
        return;
      case St::kOne:
        if (isDigit(c)) return;
        return afterZero(c);
      case St::kZero: return afterZero(c);
      case St::kDot:
        if (isDigit(c))
          st_ = St::kDot0;
        else
          error(c, "after decimal point in numeric literal");
        return;
      case St::kDot0:
        if (isDigit(c)) return;
        if (c == 'e' || c == 'E') {
          st_ = St::kE;
          return;
        }
        return endValue(c);
      case St::kE:
        if (c == '+' || c == '-') {
          st_ = St::kESign;
          return;
        }
        return eSign(c);
      case St::kESign: return eSign(c);
      case St::kE0:
        if (isDigit(c)) return;
        return endValue(c);
      case St::kT: return literal(c, 'r', St::kTr, "true");
      case St::kTr: return literal(c, 'u', St::kTru, "true");
      case St::kTru: return literal(c, 'e', St::kEndValue, "true");
      case St::kF: return literal(c, 'a', St::kFa, "false");
      case St::kFa: return literal(c, 'l', St::kFal, "false");
      case St::kFal: return literal(c, 's', St::kFals, "false");
      case St::kFals: return literal(c, 'e', St::kEndValue, "false");
      case St::kN: return literal(c, 'u', St::kNu, "null");
      case St::kNu: return literal(c, 'l', St::kNul, "null");
      case St::kNul: return literal(c, 'l', St::kEndValue, "null");
      case St::kError: return;
    }
  }

  St st_ = St::kBeginValue;
  std::vector<Parse> stack_;
  bool endTop_ = false;
  bool closedByBracket_ = false;
  bool firstOnly_ = false;
  std::optional<std::string> err_;
};

uint32_t hex4(std::string_view s) {
  uint32_t v = 0;
  for (char c : s.substr(0, 4)) {
    v <<= 4;
    if (c >= '0' && c <= '9')
      v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f')
      v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F')
      v |= static_cast<uint32_t>(c - 'A' + 10);
  }
  return v;
}

// nlohmann refuses what Go's decoder replaces with U+FFFD: invalid UTF-8 and unpaired
// surrogate escapes. A cheap test first; it may say yes for text that needs nothing.
bool needsRepair(std::string_view s) {
  if (!validUTF8(s)) return true;
  for (size_t i = s.find("\\u"); i != std::string_view::npos; i = s.find("\\u", i + 2)) {
    if (i + 3 < s.size() && (s[i + 2] == 'd' || s[i + 2] == 'D') &&
        std::string_view("89abcdefABCDEF").find(s[i + 3]) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Rewrites validated JSON as Go's decoder reads it: each invalid byte and each surrogate
// escape not part of a high-low pair becomes U+FFFD. Only strings can hold either.
std::string repairStrings(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  bool inString = false;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!inString || c == '"') {
      if (c == '"') inString = !inString;
      out += s[i++];
      continue;
    }
    if (c == '\\') {
      if (s[i + 1] != 'u') {
        out.append(s.substr(i, 2));
        i += 2;
        continue;
      }
      uint32_t r = hex4(s.substr(i + 2));
      if (r < 0xD800 || r > 0xDFFF) {
        out.append(s.substr(i, 6));
        i += 6;
        continue;
      }
      if (r < 0xDC00 && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
        uint32_t low = hex4(s.substr(i + 8));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out.append(s.substr(i, 12));
          i += 12;
          continue;
        }
      }
      out += "\\ufffd";
      i += 6;
      continue;
    }
    if (c >= 0x80) {
      DecodedRune d = decodeRune(s, i);
      if (d.size == 1)
        out += "\xEF\xBF\xBD";
      else
        out.append(s.substr(i, d.size));
      i += d.size;
      continue;
    }
    out += s[i++];
  }
  return out;
}

// nlohmann reads the literal -0 as the integer 0; Go's decoder keeps a float64 -0, which its
// encoder writes back as -0, so a peer's bytes would not re-encode. Rewrites each -0 outside
// strings as -0.0 in validated text (where a '-' outside a string starts a number).
std::string keepNegativeZeros(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  bool inString = false;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    out += c;
    if (inString) {
      if (c == '\\') {
        out += s[++i];
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '0' &&
               (i + 2 == s.size() || std::string_view("0123456789.eE").find(s[i + 2]) == std::string_view::npos)) {
      out += "0.0";
      ++i;
    }
  }
  return out;
}

// A text's bytes under an iterator type of this file's own, so that nlohmann's lexer and parser
// are instantiated for it here alone: the sanitizer build compiles this file optimised
// (agent/base/CMakeLists.txt), and the parses here then run this copy, not an unoptimised one
// that another file instantiated for plain pointers.
struct TextBytes {
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;
  const char* at = nullptr;
  reference operator*() const { return *at; }
  TextBytes& operator++() {
    ++at;
    return *this;
  }
  TextBytes operator++(int) { return TextBytes{at++}; }
  bool operator==(const TextBytes&) const = default;
};

// Builds the tree of text the scanner has accepted, so depth and syntax are checked before any
// memory goes to nodes.
template <class J>
Result<J> parseChecked(std::string_view text) {
  std::string repaired;
  if (needsRepair(text)) {
    repaired = repairStrings(text);
    text = repaired;
  }
  std::string zeros;
  if (text.find("-0") != std::string_view::npos) {
    zeros = keepNegativeZeros(text);
    text = zeros;
  }
  try {
    return J::parse(TextBytes{text.data()}, TextBytes{text.data() + text.size()});
  } catch (const nlohmann::json::out_of_range& e) {
    // A number past the double range; nlohmann names it in quotes.
    std::string_view what = e.what();
    size_t open = what.find('\'');
    size_t close = what.rfind('\'');
    std::string_view literal = open != std::string_view::npos && close > open
                                   ? what.substr(open + 1, close - open - 1)
                                   : std::string_view("");
    return failf("json: cannot unmarshal number {} into Go value of type float64", literal);
  } catch (const nlohmann::json::exception& e) {
    return failf("json: {}", e.what());
  }
}

template <class J>
Result<J> parseImpl(std::string_view text) {
  TRY(checkValidJSON(text));
  return parseChecked<J>(text);
}

// ---- Field readers ----

Result<const json*> fieldValue(const json& obj, std::string_view key, KeyMatch match) {
  if (obj.is_null()) return nullptr;
  if (!obj.is_object()) {
    return failf("json: cannot unmarshal {} into an object with field {}", jsonKind(obj), quote(key));
  }
  auto it = obj.find(key);
  if (it != obj.end()) return &*it;
  if (match == KeyMatch::kFoldCase) {
    for (auto f = obj.begin(); f != obj.end(); ++f) {
      if (equalFoldASCII(f.key(), key)) return &f.value();
    }
  }
  return nullptr;
}

std::unexpected<Error> kindMismatch(const json& v, std::string_view field, std::string_view type) {
  return failf("json: cannot unmarshal {} into field {} of type {}", jsonKind(v), quote(field), type);
}

std::string numberText(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer: return std::to_string(v.get<int64_t>());
    case json::value_t::number_unsigned: return std::to_string(v.get<uint64_t>());
    default: return formatFloatJSON(v.get<double>());
  }
}

Status readInteger(const json& obj, std::string_view key, KeyMatch match, int64_t lo, int64_t hi,
                   std::string_view type, int64_t& out) {
  const json* v = TRY(fieldValue(obj, key, match));
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return kindMismatch(*v, key, type);
  bool inRange = false;
  int64_t n = 0;
  if (v->type() == json::value_t::number_integer) {
    n = v->get<int64_t>();
    inRange = n >= lo && n <= hi;
  } else if (v->type() == json::value_t::number_unsigned) {
    auto u = v->get<uint64_t>();
    inRange = u <= static_cast<uint64_t>(hi);
    n = static_cast<int64_t>(u);
  } else if (const double d = v->get<double>(); d == 0 && std::signbit(d)) {
    inRange = true;  // the literal -0, which the reader keeps as a double for the encoder's sake
  }
  // Other doubles never qualify: Go parses the literal as an integer, so 1.0 and 1e3 fail too.
  if (!inRange) {
    return failf("json: cannot unmarshal number {} into field {} of type {}", numberText(*v), quote(key),
                 type);
  }
  out = n;
  return {};
}

// Bytes Go's encoder writes as they stand: printable ASCII but for " \\ < > &.
constexpr auto kVerbatim = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}();

// Past the run of verbatim bytes that starts at i: long texts are mostly such runs.
size_t verbatimEnd(std::string_view s, size_t i) {
#if defined(__SSE2__)
  // Bytes below 0x20 and from 0x80 up are both below 0x20 as signed bytes.
  const __m128i space = _mm_set1_epi8(0x20);
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), lt = _mm_set1_epi8('<'),
                gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  while (i + 16 <= s.size()) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i stop = _mm_cmplt_epi8(v, space);
    stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    stop = _mm_or_si128(stop, _mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_or_si128(_mm_cmpeq_epi8(v, gt),
                                                                                _mm_cmpeq_epi8(v, amp))));
    if (_mm_movemask_epi8(stop) != 0) break;
    i += 16;
  }
#endif
  while (i < s.size() && kVerbatim[static_cast<unsigned char>(s[i])]) ++i;
  return i;
}

void appendGoString(std::string& out, std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t start = 0;
  auto flush = [&](size_t i) { out.append(s.substr(start, i - start)); };
  for (size_t i = 0; i < s.size();) {
    i = verbatimEnd(s, i);
    if (i == s.size()) break;
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      flush(i);
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += kHex[b >> 4];
          out += kHex[b & 0xF];
      }
      start = ++i;
      continue;
    }
    DecodedRune d = decodeRune(s, i);
    if (d.size == 1) {
      flush(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    if (d.rune == 0x2028 || d.rune == 0x2029) {
      flush(i);
      out += "\\u202";
      out += kHex[d.rune & 0xF];
      i += d.size;
      start = i;
      continue;
    }
    i += d.size;
  }
  flush(s.size());
  out += '"';
}

// One value of Go's Marshal (indent 0) or MarshalIndent(v, "", indent spaces) that holds no
// other value: a scalar or an empty container. False, with nothing written, for a container
// with entries. Compact output writes a non-finite double as null; indented output refuses it
// as Go's encoder does.
template <class J>
Result<bool> marshalLeaf(const J& j, std::string& out, int indent) {
  using T = typename J::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded: out += "null"; return true;
    case T::boolean: out += j.template get<bool>() ? "true" : "false"; return true;
    case T::number_integer: out += std::to_string(j.template get<int64_t>()); return true;
    case T::number_unsigned: out += std::to_string(j.template get<uint64_t>()); return true;
    case T::number_float: {
      double f = j.template get<double>();
      if (indent > 0 && !std::isfinite(f)) {
        return failf("json: unsupported value: {}", std::isnan(f) ? "NaN" : (f > 0 ? "+Inf" : "-Inf"));
      }
      out += formatFloatJSON(f);
      return true;
    }
    case T::string: appendGoString(out, j.template get_ref<const std::string&>()); return true;
    case T::binary: {
      // Go writes []byte as standard base64.
      const auto& bytes = j.get_binary();
      out += '"';
      out += base64Encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
      out += '"';
      return true;
    }
    case T::array:
      if (!j.empty()) return false;
      out += "[]";
      return true;
    case T::object:
      if (!j.empty()) return false;
      out += "{}";
      return true;
  }
  return true;
}

// The whole value, containers walked with a stack of their own: the readers accept 10000
// levels of nesting, more than a thread's stack holds as recursion.
template <class J>
Status marshalGo(const J& root, std::string& out, int indent) {
  struct Open {
    const J* node;
    typename J::const_iterator next;
  };
  std::vector<Open> open;
  auto newline = [&](size_t depth) {
    if (indent == 0) return;
    out += '\n';
    out.append(depth * static_cast<size_t>(indent), ' ');
  };
  auto write = [&](const J& j) -> Status {
    if (TRY(marshalLeaf(j, out, indent))) return {};
    out += j.is_array() ? '[' : '{';
    open.push_back({&j, j.cbegin()});
    return {};
  };
  TRY(write(root));
  while (!open.empty()) {
    const size_t depth = open.size() - 1;
    Open& top = open.back();
    if (top.next == top.node->cend()) {
      newline(depth);
      out += top.node->is_array() ? ']' : '}';
      open.pop_back();
      continue;
    }
    if (top.next != top.node->cbegin()) out += ',';
    newline(depth + 1);
    auto item = top.next++;
    if (top.node->is_object()) {
      appendGoString(out, item.key());
      out += indent > 0 ? ": " : ":";
    }
    TRY(write(*item));  // may grow `open`: top is not used after this
  }
  return {};
}

template <class J>
std::string marshalCompact(const J& j) {
  std::string out;
  (void)marshalGo(j, out, 0);  // compact output never fails
  return out;
}

}  // namespace

void appendGoJSONString(std::string& out, std::string_view s) { appendGoString(out, s); }

void appendJSONString(std::string& out, std::string_view s) {
  if (!appendQuoted(out, s)) out += dumpImpl(json(std::string(s)), -1);
}

std::string dumpJSON(const json& j) { return dumpCompact(j); }
std::string dumpJSON(const ordered_json& j) { return dumpCompact(j); }
std::string dumpJSONIndent(const json& j, int indent) { return dumpImpl(j, indent); }
std::string dumpJSONIndent(const ordered_json& j, int indent) { return dumpImpl(j, indent); }

Status checkValidJSON(std::string_view text) { return GoScanner().run(text); }

Result<json> parseJSON(std::string_view text) { return parseImpl<json>(text); }
Result<ordered_json> parseOrderedJSON(std::string_view text) { return parseImpl<ordered_json>(text); }

Result<FirstJSONValue> parseFirstJSONValue(std::string_view text) {
  const size_t size = TRY(GoScanner().firstValue(text));
  return FirstJSONValue{TRY(parseChecked<json>(text.substr(0, size))), size};
}

std::string_view jsonKind(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean: return "bool";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "number";
    case json::value_t::string:
    case json::value_t::binary: return "string";
    case json::value_t::array: return "array";
    case json::value_t::object: return "object";
    case json::value_t::null:
    case json::value_t::discarded: return "null";
  }
  return "null";
}

Status readField(const json& obj, std::string_view key, std::string& out, KeyMatch match) {
  const json* v = TRY(fieldValue(obj, key, match));
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_string()) return kindMismatch(*v, key, "string");
  out = v->get<std::string>();
  return {};
}

Status readField(const json& obj, std::string_view key, bool& out, KeyMatch match) {
  const json* v = TRY(fieldValue(obj, key, match));
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_boolean()) return kindMismatch(*v, key, "bool");
  out = v->get<bool>();
  return {};
}

Status readField(const json& obj, std::string_view key, int64_t& out, KeyMatch match) {
  return readInteger(obj, key, match, INT64_MIN, INT64_MAX, "int64", out);
}

Status readField(const json& obj, std::string_view key, int& out, KeyMatch match) {
  int64_t wide = out;
  TRY(readInteger(obj, key, match, INT_MIN, INT_MAX, "int", wide));
  out = static_cast<int>(wide);
  return {};
}

Status readField(const json& obj, std::string_view key, double& out, KeyMatch match) {
  const json* v = TRY(fieldValue(obj, key, match));
  if (v == nullptr || v->is_null()) return {};
  if (!v->is_number()) return kindMismatch(*v, key, "float64");
  out = v->get<double>();
  return {};
}

Status readField(const json& obj, std::string_view key, std::vector<std::string>& out, KeyMatch match) {
  const json* v = TRY(fieldValue(obj, key, match));
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_array()) return kindMismatch(*v, key, "[]string");
  std::vector<std::string> items;
  items.reserve(v->size());
  for (size_t i = 0; i < v->size(); ++i) {
    const json& e = (*v)[i];
    if (e.is_null()) {
      items.emplace_back();
    } else if (e.is_string()) {
      items.push_back(e.get<std::string>());
    } else {
      return kindMismatch(e, fmt::format("{}[{}]", key, i), "string");
    }
  }
  out = std::move(items);
  return {};
}

Status readField(const json& obj, std::string_view key, std::map<std::string, std::string>& out,
                 KeyMatch match) {
  const json* v = TRY(fieldValue(obj, key, match));
  if (v == nullptr) return {};
  if (v->is_null()) {
    out.clear();
    return {};
  }
  if (!v->is_object()) return kindMismatch(*v, key, "map[string]string");
  std::map<std::string, std::string> merged = out;
  for (auto it = v->begin(); it != v->end(); ++it) {
    if (it.value().is_null()) {
      merged[it.key()] = "";
    } else if (it.value().is_string()) {
      merged[it.key()] = it.value().get<std::string>();
    } else {
      return kindMismatch(it.value(), fmt::format("{}.{}", key, it.key()), "string");
    }
  }
  out = std::move(merged);
  return {};
}

Status rejectUnknownKeys(const json& obj, std::initializer_list<std::string_view> known) {
  if (!obj.is_object()) return {};
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (std::find(known.begin(), known.end(), std::string_view(it.key())) == known.end()) {
      return failf("json: unknown field {}", quote(it.key()));
    }
  }
  return {};
}

std::string marshalGoCompact(const json& j) { return marshalCompact(j); }
std::string marshalGoCompact(const ordered_json& j) { return marshalCompact(j); }

Result<std::string> marshalGoIndent(const ordered_json& j, int indent) {
  std::string out;
  TRY(marshalGo(j, out, indent < 1 ? 1 : indent));
  return out;
}

}  // namespace kelto
