// One pass over a plain stream chunk: members by name, strings decoded, everything else refused.
#include "models/openai_chunk_scan.hpp"

#include <cstdint>

#include "base/text.hpp"

namespace kelto {
namespace {

// Reads one stream chunk from left to right with a cursor that moves only forward, and gives up at
// the first thing that does not fit. Scanner knows the JSON grammar; delta, choice and the
// callback in scanPlainChunk know the allowed member names and store values as they go by, with
// one Seen per object to refuse repeats. A false at any depth is passed up through the callers and
// ends as nullopt, so half-filled output is dropped and the cursor's place after a failure does
// not matter.
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool atEnd() {
    skipSpace();
    return i_ == s_.size();
  }

  // Consumes c only on a match, so callers can use it as a test: after an opening bracket, a
  // failed try for the closing one leaves the cursor on the first item.
  bool eat(char c) {
    skipSpace();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }

  // {"name": value, ...}; member(name) reads the value and says whether it was taken.
  template <class Member>
  bool object(Member&& member) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    // A comma promises another member, so a trailing one as in {"id":1,} fails: memberName wants a
    // quote and finds the brace.
    do {
      const auto name = memberName();
      if (!name || !member(*name)) return false;
    } while (eat(','));
    return eat('}');
  }

  template <class Item>
  bool array(Item&& item) {
    if (!eat('[')) return false;
    if (eat(']')) return true;
    do {
      if (!item()) return false;
    } while (eat(','));
    return eat(']');
  }

  bool null() {
    skipSpace();
    return literal("null");
  }

  // A string or null; a null leaves out as it was, as the whole reader does.
  bool stringOrNull(std::string& out) {
    skipSpace();
    if (i_ < s_.size() && s_[i_] == '"') return string(&out);
    return literal("null");
  }

  // A value that is read past: a string, number, true, false or null.
  bool scalar() {
    skipSpace();
    if (i_ >= s_.size()) return false;
    if (s_[i_] == '"') return string(nullptr);
    // number comes last because it may move the cursor before it fails, while literal moves only
    // on a full match. What follows a word is not checked here: in "nullx" the null is taken, and
    // the caller then refuses the x.
    return literal("null") || literal("true") || literal("false") || number();
  }

 private:
  void skipSpace() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // substr shortens itself at the end of the input, so a word that is cut off, such as "nul",
  // compares unequal instead of reading past the end.
  bool literal(std::string_view word) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool digits() {
    const std::size_t start = i_;
    while (i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9') ++i_;
    return i_ > start;
  }

  // Checks the shape only; no value is computed. "-0.5e+3" passes as minus, zero, fraction,
  // exponent. "01" stops after the zero, and the caller refuses the 1.
  bool number() {
    (void)literal("-");
    if (literal("0")) {
      // no leading zeros
    } else if (i_ < s_.size() && s_[i_] >= '1' && s_[i_] <= '9') {
      (void)digits();
    } else {
      return false;
    }
    if (literal(".") && !digits()) return false;
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      // At most one sign is taken, so "1e+-5" fails at digits.
      if (!literal("+")) (void)literal("-");
      if (!digits()) return false;
    }
    return true;
  }

  // A name of plain ASCII and its colon: an escaped name is left to the whole reader.
  std::optional<std::string_view> memberName() {
    if (!eat('"')) return std::nullopt;
    const std::size_t start = i_;
    for (; i_ < s_.size(); ++i_) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        const std::string_view name = s_.substr(start, i_ - start);
        ++i_;
        if (!eat(':')) return std::nullopt;
        return name;
      }
      if (c == '\\' || c < 0x20 || c >= 0x80) return std::nullopt;
    }
    return std::nullopt;
  }

  // The first digit is the most significant: "00e9" gives 0xE9. The length check comes first
  // because the loop reads without looking for the end.
  std::optional<char32_t> hex4() {
    if (i_ + 4 > s_.size()) return std::nullopt;
    char32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= static_cast<char32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        v |= static_cast<char32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        v |= static_cast<char32_t>(c - 'A' + 10);
      } else {
        return std::nullopt;
      }
    }
    return v;
  }

  // At the opening quote; decoded into out unless out is null.
  bool string(std::string* out) {
    ++i_;
    // run is the start of the bytes not yet copied. Plain stretches are appended in one go at an
    // escape or at the closing quote, so run has to move past each escape once that is decoded.
    std::size_t run = i_;
    auto flush = [&] {
      if (out != nullptr) out->append(s_.data() + run, i_ - run);
    };
    while (i_ < s_.size()) {
      const auto c = static_cast<unsigned char>(s_[i_]);
      if (c == '"') {
        flush();
        ++i_;
        return true;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        // Invalid UTF-8 is repaired by the whole reader; a literal U+FFFD is three valid bytes.
        const DecodedRune r = decodeRune(s_, i_);
        if (r.rune == kRuneError && r.size <= 1) return false;
        i_ += r.size;
        continue;
      }
      if (c != '\\') {
        ++i_;
        continue;
      }
      flush();
      // A backslash as the last byte has no escape letter to read.
      if (i_ + 1 >= s_.size()) return false;
      const char e = s_[i_ + 1];
      i_ += 2;
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': break;
        default: return false;
      }
      if (e != 'u') {
        if (out != nullptr) *out += plain;
      } else {
        auto r = hex4();
        if (!r) return false;
        if (*r >= 0xDC00 && *r <= 0xDFFF) return false;
        if (*r >= 0xD800 && *r <= 0xDBFF) {
          // Only a whole pair; a lone half is the whole reader's to repair.
          if (!literal("\\u")) return false;
          const auto low = hex4();
          if (!low || *low < 0xDC00 || *low > 0xDFFF) return false;
          // Joins ten bits from each half: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
          r = 0x10000 + ((*r - 0xD800) << 10) + (*low - 0xDC00);
        }
        if (out != nullptr) appendRune(*out, *r);
      }
      run = i_;
    }
    return false;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

// Each member once: a repeated one is the whole reader's, which keeps the last.
class Seen {
 public:
  // Each name in an object needs a power of two of its own; a shared bit would make two different
  // members look like a repeat.
  bool first(unsigned bit) {
    if ((bits_ & bit) != 0) return false;
    bits_ |= bit;
    return true;
  }

 private:
  unsigned bits_ = 0;
};

// The Seen test stands before the read, so a repeat is refused before it can overwrite the first
// value. A refusal that is not null, or a name not listed such as tool_calls, fails the whole
// chunk.
bool delta(Scanner& s, PlainChunkChoice& c) {
  Seen seen;
  return s.object([&](std::string_view name) {
    if (name == "content") return seen.first(1) && s.stringOrNull(c.content);
    if (name == "reasoning_content") return seen.first(2) && s.stringOrNull(c.reasoningContent);
    if (name == "reasoning") return seen.first(4) && s.stringOrNull(c.reasoning);
    if (name == "role") return seen.first(8) && s.scalar();
    if (name == "refusal") return seen.first(16) && s.null();
    return false;
  });
}

bool choice(Scanner& s, PlainChunk& out) {
  // The reference stays valid while this choice is read, since the vector grows only when the next
  // choice begins.
  PlainChunkChoice& c = out.choices.emplace_back();
  Seen seen;
  return s.object([&](std::string_view name) {
    if (name == "delta") return seen.first(1) && (s.null() || delta(s, c));
    if (name == "finish_reason") return seen.first(2) && s.stringOrNull(c.finishReason);
    if (name == "index") return seen.first(4) && s.scalar();
    if (name == "logprobs") return seen.first(8) && s.null();
    return false;
  });
}

}  // namespace

std::optional<PlainChunk> scanPlainChunk(std::string_view data) {
  Scanner s(data);
  PlainChunk out;
  Seen seen;
  const bool ok = s.object([&](std::string_view name) {
    if (name == "choices") return seen.first(1) && (s.null() || s.array([&] { return choice(s, out); }));
    if (name == "model") return seen.first(2) && s.stringOrNull(out.model);
    if (name == "usage") return seen.first(4) && s.null();
    if (name == "id") return seen.first(8) && s.scalar();
    if (name == "object") return seen.first(16) && s.scalar();
    if (name == "created") return seen.first(32) && s.scalar();
    if (name == "system_fingerprint") return seen.first(64) && s.scalar();
    if (name == "service_tier") return seen.first(128) && s.scalar();
    return false;
  });
  // Text after the closing brace refuses the chunk too; only blanks may follow.
  if (!ok || !s.atEnd()) return std::nullopt;
  return out;
}

}  // namespace kelto
