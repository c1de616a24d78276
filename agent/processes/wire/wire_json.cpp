// The canonical writer and the order-keeping reader of the process wire format.
#include "processes/wire/wire_json.hpp"

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>
#include <sodium.h>

#include "base/go_json_string.hpp"
#include "base/text.hpp"

namespace kelto::processwire {
namespace {

// Turns JSON text into a WireValue tree and back into compact text, and supplies the steps by
// which records write and read single members. On the way in, parseWire makes the text valid
// UTF-8, WireReader builds the tree, and the read functions look members up by name, convert them
// and report a wrong kind as an error. On the way out, CanonicalWriter appends members in call
// order, with a stack of flags deciding where commas go, so begin and end calls must pair. Binary
// members travel as base64 through one of two codecs with the same text form. The depth limit here
// also bounds the recursion of appendCompact over a parsed tree.
constexpr size_t kMaxDepth = 1000;

// One JSON value read straight into a WireValue. Long texts (the sealed payloads are tens of
// kilobytes of base64) are copied in runs between escapes rather than a character at a time.
// It takes what RFC 8259 allows and nothing else, a UTF-8 byte order mark before the value aside.
class WireReader {
 public:
  // Keeps only a view, so the text must outlive the reader.
  explicit WireReader(std::string_view text) : s_(text) {}

  // Succeeds only if one value fills the whole text, so "1 2" fails at byte 2. Offsets in errors
  // count a skipped byte order mark too. After a failure root may be partly filled.
  Status read(WireValue& root) {
    if (s_.starts_with("\xEF\xBB\xBF")) at_ = 3;
    if (!values(root)) return fail(error_);
    skipSpace();
    if (at_ != s_.size()) return fail(invalidAt(at_));
    return {};
  }

 private:
  static std::string invalidAt(size_t at) { return fmt::format("invalid JSON at byte {}", at); }
  // Returns false so that a failing step can record its position and leave in one statement.
  bool bad(size_t at) {
    error_ = invalidAt(at);
    return false;
  }
  bool more() const { return at_ < s_.size(); }
  char peek() const { return s_[at_]; }

  void skipSpace() {
    while (more()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return;
      ++at_;
    }
  }

  // Does not look at what follows the word: in "truex" the word is taken, and the x then fails as
  // a missing separator or as trailing text.
  bool literal(std::string_view word) {
    if (s_.substr(at_, word.size()) != word) return bad(at_);
    at_ += word.size();
    return true;
  }

  // A member's name and colon; the member's value is the next to read.
  WireValue* member(WireValue& object) {
    skipSpace();
    if (!more() || peek() != '"') {
      bad(at_);
      return nullptr;
    }
    // The member is added before its name is parsed, so repeated names each get an entry, in text
    // order. The returned pointer holds only until this object gains another member.
    auto& m = object.members.emplace_back();
    if (!string(m.first)) return nullptr;
    skipSpace();
    if (!more() || peek() != ':') {
      bad(at_);
      return nullptr;
    }
    ++at_;
    return &m.second;
  }

  // The next slot of a container that is not closed yet.
  WireValue* slot(WireValue& container) {
    // A slot is opened only after an opening bracket or a comma, so a trailing comma fails:
    // "{"a":1,}" finds no quote for a name, and "[1,]" finds no value at the bracket.
    if (container.kind == WireValue::Kind::kObject) return member(container);
    return &container.items.emplace_back();
  }

  // The whole value, without recursion: `open` holds the containers being filled, innermost
  // last (each lives in its parent's vector, which grows only while it is the innermost).
  bool values(WireValue& root) {
    std::vector<WireValue*> open;
    WireValue* target = &root;
    for (;;) {
      skipSpace();
      if (!more()) return bad(at_);
      const char c = peek();
      if (c == '{' || c == '[') {
        // Checked before the bracket is taken, so 1000 containers may be open at once and one more
        // fails, even an empty one.
        if (open.size() >= kMaxDepth) {
          error_ = "JSON nested too deeply";
          return false;
        }
        target->kind = c == '{' ? WireValue::Kind::kObject : WireValue::Kind::kArray;
        ++at_;
        skipSpace();
        // An empty container is finished on the spot and never pushed. Asking for a slot first
        // would leave a stray null in an array and demand a name in an object.
        if (more() && peek() == (c == '{' ? '}' : ']')) {
          ++at_;
        } else {
          open.push_back(target);
          target = slot(*target);
          if (target == nullptr) return false;
          continue;
        }
      } else if (!scalar(*target)) {
        return false;
      }
      // A value is complete: close what ends here, or go on to the next slot.
      for (;;) {
        // With nothing left open the value just completed is the root; read() then checks what
        // follows it.
        if (open.empty()) return true;
        WireValue& inner = *open.back();
        skipSpace();
        if (!more()) return bad(at_);
        if (peek() == (inner.kind == WireValue::Kind::kObject ? '}' : ']')) {
          ++at_;
          // Closing a container completes a value in its parent, so the loop goes round again. In
          // "[[1]]" both brackets are consumed here before control returns.
          open.pop_back();
          continue;
        }
        if (peek() != ',') return bad(at_);
        ++at_;
        target = slot(inner);
        if (target == nullptr) return false;
        break;
      }
    }
  }

  bool scalar(WireValue& out) {
    switch (peek()) {
      case '"':
        out.kind = WireValue::Kind::kString;
        return string(out.text);
      case 't':
        out.kind = WireValue::Kind::kBool;
        out.boolean = true;
        return literal("true");
      case 'f':
        out.kind = WireValue::Kind::kBool;
        return literal("false");
      // Sets no kind, relying on a new WireValue being null already; "false" relies on the flag's
      // initial value in the same way.
      case 'n': return literal("null");
      // Any other character lands here, and one that cannot start a number is refused there at its
      // own position.
      default: return number(out);
    }
  }

  bool hex4(std::uint32_t& out) {
    // The length is checked once up front, so the loop can peek without asking more(). A text cut
    // short is reported at its end.
    if (s_.size() - at_ < 4) return bad(s_.size());
    out = 0;
    for (int k = 0; k < 4; ++k, ++at_) {
      const char c = peek();
      std::uint32_t d = 0;
      if (c >= '0' && c <= '9') {
        d = static_cast<std::uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        d = static_cast<std::uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        d = static_cast<std::uint32_t>(c - 'A' + 10);
      } else {
        return bad(at_);
      }
      out = out << 4 | d;
    }
    return true;
  }

  // at_ is just past "\u".
  bool unicodeEscape(std::string& out) {
    // Position of the backslash, so that a lone low half is reported where its escape begins.
    const size_t start = at_ - 2;
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return bad(start);  // a low half with no high half before it
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      std::uint32_t low = 0;
      if (s_.substr(at_, 2) != "\\u") return bad(at_);
      at_ += 2;
      if (!hex4(low)) return false;
      // Six bytes back is the backslash of the second escape, which is the one at fault.
      if (low < 0xDC00 || low > 0xDFFF) return bad(at_ - 6);
      // Each half carries ten bits. For D83D and DE00 this gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    appendRune(out, static_cast<char32_t>(cp));
    return true;
  }

  // at_ is on the opening quote. The text is valid UTF-8 already.
  bool string(std::string& out) {
    ++at_;
    for (;;) {
      const size_t run = at_;
      while (more()) {
        // Without the unsigned cast, UTF-8 bytes from 0x80 up could compare as negative and be
        // taken for control characters.
        const auto c = static_cast<unsigned char>(peek());
        if (c == '"' || c == '\\' || c < 0x20) break;
        ++at_;
      }
      out.append(s_.data() + run, at_ - run);
      if (!more()) return bad(at_);
      const char c = peek();
      if (c == '"') {
        ++at_;
        return true;
      }
      if (c != '\\') return bad(at_);  // a control character must be escaped
      // Steps onto the character after the backslash; a text that ends there has nothing to peek
      // at.
      if (++at_ == s_.size()) return bad(at_);
      const char e = peek();
      ++at_;
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u':
          if (!unicodeEscape(out)) return false;
          break;
        default: return bad(at_ - 1);
      }
    }
  }

  // Takes as many digits as there are and returns false when there is none, which is how "1." and
  // "1e" are refused.
  bool digits() {
    const size_t from = at_;
    while (more() && peek() >= '0' && peek() <= '9') ++at_;
    return at_ > from;
  }

  bool number(WireValue& out) {
    const size_t start = at_;
    const bool negative = peek() == '-';
    if (negative) ++at_;
    if (!more()) return bad(at_);
    // A leading zero stands alone: in "01" the number ends after 0, and the 1 then fails where a
    // separator or the end is due.
    if (peek() == '0') {
      ++at_;
    } else if (!digits()) {
      return bad(at_);
    }
    bool integral = true;
    if (more() && peek() == '.') {
      integral = false;
      ++at_;
      if (!digits()) return bad(at_);
    }
    if (more() && (peek() == 'e' || peek() == 'E')) {
      integral = false;
      ++at_;
      if (more() && (peek() == '+' || peek() == '-')) ++at_;
      if (!digits()) return bad(at_);
    }
    const std::string_view text = s_.substr(start, at_ - start);
    if (integral) {
      // An integer out of range of both 64-bit types is read as a float, as any JSON reader may.
      if (negative) {
        // Negative integers go to the signed field and the others to the unsigned one, so
        // 9223372036854775808 still stays exact. "-0" becomes the integer 0 and is written back as
        // "0".
        if (auto r = std::from_chars(text.data(), text.data() + text.size(), out.integer); r.ec == std::errc{}) {
          out.kind = WireValue::Kind::kInteger;
          return true;
        }
      } else if (auto r = std::from_chars(text.data(), text.data() + text.size(), out.unsignedInteger);
                 r.ec == std::errc{}) {
        out.kind = WireValue::Kind::kUnsigned;
        return true;
      }
    }
    // Only overflow is refused: "1e400" fails, while a number too small for a double reads as 0
    // and passes.
    if (!std::isfinite(cDouble(text))) {
      error_ = fmt::format("invalid JSON: number overflow at byte {}", start);
      return false;
    }
    out.kind = WireValue::Kind::kFloat;
    // The source spelling is kept instead of the double, so "1.50" is written back as "1.50" with
    // no rounding.
    out.text = text;
    return true;
  }

  // strtod whatever the process's locale; huge_val on overflow, 0 on underflow.
  static double cDouble(std::string_view text) {
    // Created once and kept for the life of the process. Under a locale with a decimal comma,
    // plain strtod would stop at the point, read "1.0e400" as 1 and miss the overflow.
    static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    // strtod_l needs a terminating NUL, which a view into the middle of the text does not have.
    const std::string copy(text);
    return strtod_l(copy.c_str(), nullptr, c);
  }

  std::string_view s_;
  // Never passes s_.size(), which the unsigned subtraction in hex4 and the substr calls depend on.
  size_t at_ = 0;
  std::string error_;
};

// Drops white space and writes strings with one escaping style, but keeps member order, repeated
// members and the spelling of floats. Texts that differ only in member order therefore stay
// different.
void appendCompact(std::string& out, const WireValue& v) {
  switch (v.kind) {
    case WireValue::Kind::kNull: out += "null"; return;
    case WireValue::Kind::kBool: out += v.boolean ? "true" : "false"; return;
    case WireValue::Kind::kInteger: out += std::to_string(v.integer); return;
    case WireValue::Kind::kUnsigned: out += std::to_string(v.unsignedInteger); return;
    case WireValue::Kind::kFloat: out += v.text; return;
    case WireValue::Kind::kString: appendGoJSONString(out, v.text); return;
    case WireValue::Kind::kArray:
      out += '[';
      for (size_t i = 0; i < v.items.size(); ++i) {
        if (i > 0) out += ',';
        appendCompact(out, v.items[i]);
      }
      out += ']';
      return;
    case WireValue::Kind::kObject:
      out += '{';
      for (size_t i = 0; i < v.members.size(); ++i) {
        if (i > 0) out += ',';
        appendGoJSONString(out, v.members[i].first);
        out += ':';
        appendCompact(out, v.members[i].second);
      }
      out += '}';
      return;
  }
}

std::string_view kindName(const WireValue& v) {
  switch (v.kind) {
    case WireValue::Kind::kNull: return "null";
    case WireValue::Kind::kBool: return "bool";
    case WireValue::Kind::kInteger:
    case WireValue::Kind::kUnsigned:
    case WireValue::Kind::kFloat: return "number";
    case WireValue::Kind::kString: return "string";
    case WireValue::Kind::kArray: return "array";
    case WireValue::Kind::kObject: return "object";
  }
  return "value";
}

// Numbers appear in an error by value, everything else by kind alone, so the contents of a string
// do not end up in the message.
std::string valueText(const WireValue& v) {
  if (v.kind == WireValue::Kind::kInteger) return std::to_string(v.integer);
  if (v.kind == WireValue::Kind::kUnsigned) return std::to_string(v.unsignedInteger);
  if (v.kind == WireValue::Kind::kFloat) return v.text;
  return std::string(kindName(v));
}

Error mismatch(const WireValue& v, std::string_view key, std::string_view type) {
  return Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", valueText(v), quote(key), type));
}

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps a byte to its six-bit value, such as 'A' to 0, 'a' to 26 and '/' to 63. All other bytes
// give -1, including '=', which is how padding in the wrong place gets refused.
constexpr std::array<std::int8_t, 256> kSextets = [] {
  std::array<std::int8_t, 256> t{};
  t.fill(-1);
  for (size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}();

// An absent member leaves out as it was, null clears it, and an empty string gives a present value
// of no bytes. The result is stored only after decoding succeeds, so a failure also leaves out
// unchanged.
Status readBytesWith(const WireValue& obj, std::string_view key, std::optional<std::string>& out,
                     Result<std::string> (*decode)(std::string_view)) {
  const WireValue* v = obj.member(key);
  if (v == nullptr) return {};
  if (v->isNull()) {
    out.reset();
    return {};
  }
  if (v->kind != WireValue::Kind::kString) return fail(mismatch(*v, key, "[]uint8"));
  auto decoded = decode(v->text);
  if (!decoded) return fail(Error::wrap(fmt::format("field {}", quote(key)), decoded.error()));
  out = std::move(*decoded);
  return {};
}

}  // namespace

// Appends padded standard base64. The table lookups depend on the data, unlike libsodium's
// constant-time codec behind wireBase64, so secret bytes belong there instead. The bytes must not
// be a view into out, since the resize may move its storage.
void appendPublicBase64(std::string& out, std::string_view bytes) {
  const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  const size_t start = out.size();
  // Every started group of three bytes takes four characters: 4 bytes need (4 + 2) / 3 * 4 = 8.
  out.resize(start + (n + 2) / 3 * 4);
  char* o = out.data() + start;
  size_t i = 0;
  for (; i + 3 <= n; i += 3, o += 4) {
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = kAlphabet[(v >> 6) & 63];
    o[3] = kAlphabet[v & 63];
  }
  // One or two bytes are left over. The single byte 0x4D makes v 0x4D0000, whose top two sextets
  // are 19 and 16, giving "TQ==".
  if (i < n) {
    const bool two = i + 1 < n;
    const std::uint32_t v = (std::uint32_t{in[i]} << 16) | (two ? std::uint32_t{in[i + 1]} << 8 : 0);
    o[0] = kAlphabet[v >> 18];
    o[1] = kAlphabet[(v >> 12) & 63];
    o[2] = two ? kAlphabet[(v >> 6) & 63] : '=';
    o[3] = '=';
  }
}

Result<std::string> publicUnbase64(std::string_view text) {
  if (text.size() % 4 != 0) return fail("illegal base64 data");
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  std::string out(text.size() / 4 * 3, '\0');
  char* o = out.data();
  for (size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    size_t pad = 0;
    // Padding counts only in the last group, and an '=' in its third place only when the fourth is
    // one too. Any other '=' reaches the table and fails.
    if (last) pad = in[i + 3] == '=' ? (in[i + 2] == '=' ? 2 : 1) : 0;
    std::uint32_t v = 0;
    for (size_t k = 0; k < 4 - pad; ++k) {
      const std::int8_t s = kSextets[in[i + k]];
      if (s < 0) return fail("illegal base64 data");
      v = (v << 6) | static_cast<std::uint32_t>(s);
    }
    // Moves a short group up to the 24-bit position of a full one. "TQ==" gives 0x4D0000 and
    // passes, while "TR==" gives 0x4D1000, whose leftover bits get it refused, so each byte string
    // has a single accepted spelling.
    v <<= 6 * pad;
    // Bits a padded quad leaves unused must be zero, as the constant-time decoder demands.
    if ((pad == 1 && (v & 0xFF) != 0) || (pad == 2 && (v & 0xFFFF) != 0)) return fail("illegal base64 data");
    *o++ = static_cast<char>(v >> 16);
    if (pad < 2) *o++ = static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) *o++ = static_cast<char>(v & 0xFF);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  return out;
}

// Gives the same text as appendPublicBase64, but through libsodium, whose encoder does not index
// tables by the data.
std::string wireBase64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

Result<std::string> wireUnbase64(std::string_view text) {
  // Rounded up by a whole group, so decoding cannot run out of room whatever the length of the
  // text.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  // With an end pointer passed, libsodium can report success after stopping at a character it does
  // not accept. Comparing end with the end of the text is what refuses "TQ==!".
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return fail("illegal base64 data");
  }
  out.resize(len);
  return out;
}

// first_ has one flag per open container, true until its first entry. With no container open the
// value is the root and gets no comma.
void CanonicalWriter::comma() {
  if (first_.empty()) return;
  if (!first_.back()) out_ += ',';
  first_.back() = false;
}

void CanonicalWriter::name(std::string_view key) {
  comma();
  appendGoJSONString(out_, key);
  out_ += ':';
}

void CanonicalWriter::beginObject() {
  comma();
  out_ += '{';
  first_.push_back(true);
}

// name() must run before the push: it settles the comma in the parent, and the new flag then
// belongs to the child.
void CanonicalWriter::beginObject(std::string_view key) {
  name(key);
  out_ += '{';
  first_.push_back(true);
}

// Pops the flag without checking which kind of container is open, or that one is. An unmatched end
// would pop an empty vector, which is undefined.
void CanonicalWriter::endObject() {
  out_ += '}';
  first_.pop_back();
}

void CanonicalWriter::beginArray(std::string_view key) {
  name(key);
  out_ += '[';
  first_.push_back(true);
}

void CanonicalWriter::endArray() {
  out_ += ']';
  first_.pop_back();
}

void CanonicalWriter::text(std::string_view key, std::string_view value) {
  name(key);
  appendGoJSONString(out_, value);
}

void CanonicalWriter::integer(std::string_view key, std::int64_t value) {
  name(key);
  out_ += std::to_string(value);
}

void CanonicalWriter::boolean(std::string_view key, bool value) {
  name(key);
  out_ += value ? "true" : "false";
}

// Absent becomes null and an empty value becomes "", so readBytes can tell them apart. Base64 has
// no character that JSON must escape, hence the bare quotes.
void CanonicalWriter::bytes(std::string_view key, const std::optional<std::string>& value) {
  name(key);
  if (!value) {
    out_ += "null";
    return;
  }
  out_ += '"';
  out_ += wireBase64(*value);
  out_ += '"';
}

void CanonicalWriter::publicBytes(std::string_view key, const std::optional<std::string>& value) {
  name(key);
  if (!value) {
    out_ += "null";
    return;
  }
  out_ += '"';
  appendPublicBase64(out_, *value);
  out_ += '"';
}

// The JSON is inserted unchecked: it must be one complete value, already compact, or the whole
// output stops being canonical.
void CanonicalWriter::raw(std::string_view key, std::string_view json) {
  name(key);
  out_ += json;
}

// An empty list leaves no trace in the output, so a reader cannot tell it from an absent one;
// readTextList then keeps what its target held.
void CanonicalWriter::textListOmitEmpty(std::string_view key, const std::vector<std::string>& values) {
  if (values.empty()) return;
  name(key);
  out_ += '[';
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out_ += ',';
    appendGoJSONString(out_, values[i]);
  }
  out_ += ']';
}

// Equal maps give equal bytes whatever order they were filled in. An absent map is written as null
// and an empty one as {}, which readTextMap keeps apart.
void CanonicalWriter::textMap(std::string_view key, const std::optional<std::map<std::string, std::string>>& values) {
  name(key);
  if (!values) {
    out_ += "null";
    return;
  }
  out_ += '{';
  bool first = true;
  for (const auto& [k, v] : *values) {  // std::map orders by bytes
    if (!first) out_ += ',';
    first = false;
    appendGoJSONString(out_, k);
    out_ += ':';
    appendGoJSONString(out_, v);
  }
  out_ += '}';
}

// Adds an element to the array opened by beginArray, with its comma taken care of. As with raw(),
// the JSON is not checked.
void CanonicalWriter::elementRaw(std::string_view json) {
  comma();
  out_ += json;
}

WireValue::WireValue() = default;
// Copies the whole tree below this value, while a move hands over its vectors.
WireValue::WireValue(const WireValue&) = default;
WireValue::WireValue(WireValue&&) noexcept = default;
WireValue& WireValue::operator=(const WireValue&) = default;
WireValue& WireValue::operator=(WireValue&&) noexcept = default;
WireValue::~WireValue() = default;

// Searches from the end and ignores ASCII case, so in {"id":"a","ID":"b"} a lookup of "id" finds
// "b"; an exact match gets no preference. The pointer leads into this value and lasts only while
// its members are left alone.
const WireValue* WireValue::member(std::string_view name) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it) {
    if (equalFoldASCII(it->first, name)) return &it->second;
  }
  return nullptr;
}

Result<WireValue> parseWire(std::string_view json) {
  // Declared outside the branch because json may come to view it and must stay valid while the
  // reader runs. The tree copies its strings, so it needs neither text afterwards. Error offsets
  // refer to the repaired text.
  std::string repaired;
  if (!validUTF8(json)) {
    repaired = toValidUTF8(json);
    json = repaired;
  }
  WireValue root;
  TRY(WireReader(json).read(root));
  return root;
}

std::string compactWire(const WireValue& v) {
  std::string out;
  appendCompact(out, v);
  return out;
}

Result<std::string> compactWireText(std::string_view json) { return compactWire(TRY(parseWire(json))); }

// Null counts as absent and leaves out untouched, whereas the readers of bytes, lists and maps
// clear their target on null.
Status readText(const WireValue& obj, std::string_view key, std::string& out) {
  const WireValue* v = obj.member(key);
  if (v == nullptr || v->isNull()) return {};
  if (v->kind != WireValue::Kind::kString) return fail(mismatch(*v, key, "string"));
  out = v->text;
  return {};
}

Status readInteger(const WireValue& obj, std::string_view key, std::int64_t& out) {
  const WireValue* v = obj.member(key);
  if (v == nullptr || v->isNull()) return {};
  if (v->kind == WireValue::Kind::kInteger) {
    out = v->integer;
    return {};
  }
  // Non-negative integers are parsed as unsigned, so this is the usual path for them. Values above
  // the signed maximum fail, as do floats, even whole ones such as 5.0 or 1e3.
  if (v->kind == WireValue::Kind::kUnsigned &&
      v->unsignedInteger <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v->unsignedInteger);
    return {};
  }
  return fail(mismatch(*v, key, "int64"));
}

Status readBool(const WireValue& obj, std::string_view key, bool& out) {
  const WireValue* v = obj.member(key);
  if (v == nullptr || v->isNull()) return {};
  if (v->kind != WireValue::Kind::kBool) return fail(mismatch(*v, key, "bool"));
  out = v->boolean;
  return {};
}

Status readBytes(const WireValue& obj, std::string_view key, std::optional<std::string>& out) {
  return readBytesWith(obj, key, out, wireUnbase64);
}

Status readPublicBytes(const WireValue& obj, std::string_view key, std::optional<std::string>& out) {
  return readBytesWith(obj, key, out, publicUnbase64);
}

// Null elements become empty strings, so ["a",null] gives "a" and "". The list is built aside, and
// a bad element leaves out as it was.
Status readTextList(const WireValue& obj, std::string_view key, std::vector<std::string>& out) {
  const WireValue* v = obj.member(key);
  if (v == nullptr) return {};
  if (v->isNull()) {
    out.clear();
    return {};
  }
  if (v->kind != WireValue::Kind::kArray) return fail(mismatch(*v, key, "[]string"));
  std::vector<std::string> list;
  list.reserve(v->items.size());
  for (const WireValue& item : v->items) {
    if (item.isNull()) {
      list.emplace_back();
      continue;
    }
    if (item.kind != WireValue::Kind::kString) return fail(mismatch(item, key, "string"));
    list.push_back(item.text);
  }
  out = std::move(list);
  return {};
}

Status readTextMap(const WireValue& obj, std::string_view key, std::optional<std::map<std::string, std::string>>& out) {
  const WireValue* v = obj.member(key);
  if (v == nullptr) return {};
  if (v->isNull()) {
    out.reset();
    return {};
  }
  if (v->kind != WireValue::Kind::kObject) return fail(mismatch(*v, key, "map[string]string"));
  // Starts from the entries already in out, so incoming members are merged over them instead of
  // replacing the map. Keys are compared exactly here, unlike the member names of a record.
  std::map<std::string, std::string> map = out.value_or(std::map<std::string, std::string>{});
  for (const auto& [k, item] : v->members) {
    if (item.isNull()) {
      // The bare lookup inserts an empty string for a key that is not there yet.
      map[k];
      continue;
    }
    if (item.kind != WireValue::Kind::kString) return fail(mismatch(item, key, "string"));
    map[k] = item.text;
  }
  out = std::move(map);
  return {};
}

// Null passes as well as an object: it has no members, so each later read finds its member absent
// and leaves the record's field as it was.
Status expectObject(const WireValue& v, std::string_view type) {
  if (v.kind == WireValue::Kind::kObject || v.isNull()) return {};
  return failf("json: cannot unmarshal {} into a value of type {}", kindName(v), type);
}

}  // namespace kelto::processwire
