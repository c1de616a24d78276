// Mail addresses (RFC 5322) parsed and written in normal form, and encoded words (RFC 2047).
#include "mail/mime/addresses.hpp"

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "mail/mime/charset.hpp"

namespace kelto::mail {

namespace {

// Reads addresses out of header text and writes addresses and header text back. parseMailAddress
// and parseMailAddressList check that the text is UTF-8 and then run a Parser, a recursive-descent
// reader whose methods share one cursor and put it back where another reading may follow. Results
// hold plain values, with quotes removed and encoded words in names decoded; formatMailAddress and
// encodeHeaderText add quoting and encoding again. Names and header text outside printable ASCII
// leave through encodedWords, which the Q and B encoders share.
constexpr std::size_t kMaxEncodedWord = 75;

bool isWSP(char c) { return c == ' ' || c == '\t'; }
// RFC 5322 atext, with the UTF-8 of RFC 6532.
bool isAtext(unsigned char c) {
  if (c >= 0x80) return true;
  if (c <= ' ' || c == 0x7f) return false;
  // '=' and '?' are not in this list, so a whole encoded word reads as one atom and phrase can
  // decode it.
  return std::string_view("()<>[]:;@\\,\".").find(static_cast<char>(c)) == std::string_view::npos;
}

// "=?charset?B|Q?text?=" decoded to UTF-8; false when the word is not one.
bool decodeEncodedWord(std::string_view word, std::string& out) {
  if (word.size() < 8 || !word.starts_with("=?") || !word.ends_with("?=")) return false;
  const std::string_view inner = word.substr(2, word.size() - 4);
  const std::size_t q1 = inner.find('?');
  if (q1 == std::string_view::npos || q1 + 2 >= inner.size() || inner[q1 + 2] != '?') return false;
  std::string charset(inner.substr(0, q1));
  if (const std::size_t star = charset.find('*'); star != std::string::npos) charset.resize(star);  // RFC 2231 language
  const char enc = static_cast<char>(toLowerASCII(inner[q1 + 1]));
  const std::string_view text = inner.substr(q1 + 3);
  std::string bytes;
  if (enc == 'b') {
    auto d = base64Decode(text, Base64::kStd);
    if (!d) return false;
    bytes = std::move(*d);
  } else if (enc == 'q') {
    // For example "a_b=3D" gives "a b=". An '=' without two hex digits after it rejects the word,
    // and as out is written only at the end, the caller can then keep the raw text.
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '_') {
        bytes.push_back(' ');
      } else if (text[i] == '=') {
        if (i + 2 >= text.size()) return false;
        auto h = hexDecode(text.substr(i + 1, 2));
        if (!h || h->size() != 1) return false;
        bytes += *h;
        i += 2;
      } else {
        bytes.push_back(text[i]);
      }
    }
  } else {
    return false;
  }
  appendAsUTF8(out, bytes, charset, bytes.size() * 4 + 8);
  return true;
}

// The text is held as a view and must outlive the parser. A failed method may leave the cursor
// partway; atom puts it back itself, and address and phrase save it where they go on with another
// reading.
class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  bool empty() const { return i_ >= s_.size(); }
  char peek() const { return empty() ? '\0' : s_[i_]; }
  bool consume(char c) {
    if (peek() != c || empty()) return false;
    ++i_;
    return true;
  }
  void skipSpace() {
    while (!empty() && (isWSP(s_[i_]) || s_[i_] == '\r' || s_[i_] == '\n')) ++i_;
  }
  // White space and comments; false on a comment that does not close.
  bool skipCFWS() {
    skipSpace();
    while (peek() == '(') {
      // Comments nest: "(a (b) c)" takes the depth to 2 and back to 0, and only that last bracket
      // ends it. A backslash skips the next character, so an escaped bracket does not count.
      int depth = 0;
      for (; !empty(); ++i_) {
        const char c = s_[i_];
        if (c == '\\') {
          ++i_;
        } else if (c == '(') {
          ++depth;
        } else if (c == ')' && --depth == 0) {
          ++i_;
          break;
        }
      }
      if (depth != 0) return false;
      skipSpace();
    }
    return true;
  }

  // One mailbox or, with groups allowed, a group's members.
  Result<std::vector<MailAddress>> address(bool groups) {
    skipSpace();
    const std::size_t start = i_;
    // A bare address is tried first. For "Ann <a@b>" it stops after Ann for want of an '@', and
    // the cursor goes back so that Ann is read as the display name.
    if (auto spec = addrSpec()) {
      if (!skipCFWS()) return fail("misformatted comment");
      return std::vector<MailAddress>{{.name = {}, .address = std::move(*spec)}};
    }
    i_ = start;
    std::string name;
    if (peek() != '<') name = TRY(phrase());
    if (!skipCFWS()) return fail("misformatted comment");
    if (groups && consume(':')) return group();
    if (!consume('<')) return fail("no angle-addr");
    std::string spec = TRY(addrSpec());
    if (!consume('>')) return fail("unclosed angle-addr");
    if (!skipCFWS()) return fail("misformatted comment");
    return std::vector<MailAddress>{{.name = std::move(name), .address = std::move(spec)}};
  }

 private:
  Result<std::vector<MailAddress>> group() {
    std::vector<MailAddress> out;
    if (!skipCFWS()) return fail("misformatted comment");
    if (consume(';')) return out;
    for (;;) {
      std::vector<MailAddress> one = TRY(address(false));
      out.insert(out.end(), one.begin(), one.end());
      if (!skipCFWS()) return fail("misformatted comment");
      if (consume(';')) break;
      if (!consume(',')) return fail("expected comma in group");
    }
    if (!skipCFWS()) return fail("misformatted comment");
    return out;
  }

  Result<std::string> quotedString() {
    if (!consume('"')) return fail("no quoted-string");
    std::string out;
    while (!empty()) {
      char c = s_[i_++];
      if (c == '"') return out;
      if (c == '\\') {
        if (empty()) break;
        c = s_[i_++];
      }
      const auto u = static_cast<unsigned char>(c);
      if ((u < 0x20 && !isWSP(c)) || u == 0x7f) return fail("bad character in quoted-string");
      out.push_back(c);
    }
    return fail("unclosed quoted-string");
  }

  // atext runs, with single dots between them when dots are allowed.
  Result<std::string> atom(bool dots) {
    const std::size_t start = i_;
    while (!empty() && (isAtext(static_cast<unsigned char>(s_[i_])) || (dots && s_[i_] == '.'))) ++i_;
    std::string_view a = s_.substr(start, i_ - start);
    if (a.empty() || (dots && (a.front() == '.' || a.back() == '.' || a.find("..") != std::string_view::npos))) {
      i_ = start;
      return fail("not an atom");
    }
    return std::string(a);
  }

  // The local part is returned without its quotes, so "x y"@b becomes x y@b, and formatMailAddress
  // has to add them again. A domain in square brackets is kept as written, brackets included.
  Result<std::string> addrSpec() {
    std::string local;
    if (peek() == '"') {
      local = TRY(quotedString());
    } else {
      local = TRY(atom(true));
    }
    if (!consume('@')) return fail("missing @");
    std::string domain;
    if (peek() == '[') {
      const std::size_t end = s_.find(']', i_);
      if (end == std::string_view::npos) return fail("unclosed domain-literal");
      domain = std::string(s_.substr(i_, end + 1 - i_));
      i_ = end + 1;
    } else {
      domain = TRY(atom(true));
    }
    return local + "@" + domain;
  }

  // Words joined by single spaces, adjacent encoded words joined directly.
  Result<std::string> phrase() {
    std::string out;
    bool lastEncoded = false;
    for (bool first = true;; first = false) {
      const std::size_t before = i_;
      if (!skipCFWS()) return fail("misformatted comment");
      std::string word;
      bool encoded = false;
      if (peek() == '"') {
        word = TRY(quotedString());
      } else {
        // Dots too: many mailers write unquoted initials ("J. Doe").
        auto a = atom(true);
        // "J." ends with a dot, so atom refuses it and resets the cursor, and this looser reading
        // takes it.
        if (!a) a = dottedWord();
        if (!a) {
          if (first) return fail("empty phrase");
          // The end of the phrase is found by failing to read a word. White space and comments
          // passed on the way are given back, and the caller skips them.
          i_ = before;
          return out;
        }
        std::string decoded;
        encoded = decodeEncodedWord(*a, decoded);
        word = encoded ? std::move(decoded) : std::move(*a);
      }
      // A long name may be split over several encoded words, and the space between two of them is
      // not part of it: words that decode to "Jo" and "hn" give "John", while plain words keep one
      // space.
      if (!out.empty() && !(encoded && lastEncoded)) out.push_back(' ');
      out += word;
      lastEncoded = encoded;
    }
  }

  // obs-phrase: a word that begins or ends with a dot.
  Result<std::string> dottedWord() {
    const std::size_t start = i_;
    while (!empty() && (isAtext(static_cast<unsigned char>(s_[i_])) || s_[i_] == '.')) ++i_;
    if (i_ == start) return fail("empty word");
    return std::string(s_.substr(start, i_ - start));
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

std::string quoteString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

bool dotAtom(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
  for (char c : s) {
    if (c != '.' && !isAtext(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Encoded words of at most 75 characters, never splitting a character, joined by spaces.
template <typename EncodeRune>
std::string encodedWords(std::string_view text, std::string_view prefix, EncodeRune encode) {
  // The room left for encoded text: both prefixes in use have 10 characters and the closing "?="
  // has 2, which leaves 63.
  const std::size_t room = kMaxEncodedWord - prefix.size() - 2;
  std::string out, word;
  std::string pending;  // bytes of the word not yet encoded (B encoding encodes them together)
  const auto flush = [&] {
    if (!out.empty()) out += ' ';
    out.append(prefix).append(word).append("?=");
  };
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune r = decodeRune(text, i);
    const std::size_t n = r.size == 0 ? 1 : r.size;
    const std::string_view rune = text.substr(i, n);
    i += n;
    // encode adds one character to the word, or returns false and leaves word and pending
    // unchanged when it would not fit. It has to accept when both are empty, because its result is
    // ignored after the flush.
    if (!encode(word, pending, rune, room)) {
      flush();
      word.clear();
      pending.clear();
      (void)encode(word, pending, rune, room);  // a lone character always fits
    }
  }
  if (!word.empty() || !pending.empty() || out.empty()) flush();
  return out;
}

std::string qBytes(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    // A space is written as '_', so a real '_' has to be escaped, as do '=' and '?', which carry
    // meaning inside an encoded word.
    if (c == ' ') {
      out.push_back('_');
    } else if (u > ' ' && u <= '~' && c != '=' && c != '?' && c != '_') {
      out.push_back(c);
    } else {
      out += fmt::format("={:02X}", u);
    }
  }
  return out;
}

std::string qEncode(std::string_view text) {
  return encodedWords(text, "=?UTF-8?q?",
                      [](std::string& word, std::string&, std::string_view rune, std::size_t room) {
                        const std::string enc = qBytes(rune);
                        // A two-byte character takes six characters, as in "=C3=A9", so ten of
                        // them fill 60 of the 63 and the eleventh starts a new word.
                        if (!word.empty() && word.size() + enc.size() > room) return false;
                        word += enc;
                        return true;
                      });
}

std::string bEncode(std::string_view text) {
  return encodedWords(text, "=?utf-8?b?",
                      [](std::string& word, std::string& pending, std::string_view rune, std::size_t room) {
                        // Base64 works on groups of three bytes, so the word is encoded again from
                        // all its bytes instead of being added to. 45 bytes give 60 characters and
                        // fit; 46 would give 64 and start a new word.
                        const std::string next = pending + std::string(rune);
                        if (!pending.empty() && (next.size() + 2) / 3 * 4 > room) return false;
                        pending = next;
                        word = base64Encode(pending, Base64::kStd);
                        return true;
                      });
}

bool printableASCII(std::string_view s, bool tabs) {
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && !(tabs && c == '\t')) || u >= 0x7f) return false;
  }
  return true;
}

}  // namespace

Result<MailAddress> parseMailAddress(std::string_view text) {
  // isAtext accepts every byte from 0x80 up, so broken UTF-8 has to be caught before parsing.
  if (!validUTF8(text)) return fail("invalid UTF-8 in address");
  Parser p(text);
  std::vector<MailAddress> one = TRY(p.address(false));
  if (!p.skipCFWS() || !p.empty() || one.size() != 1) return fail("expected single address");
  return std::move(one.front());
}

Result<std::vector<MailAddress>> parseMailAddressList(std::string_view text) {
  if (!validUTF8(text)) return fail("invalid UTF-8 in address");
  Parser p(text);
  std::vector<MailAddress> out;
  bool any = false;
  for (;;) {
    p.skipSpace();
    if (p.consume(',')) continue;
    if (p.empty()) break;
    std::vector<MailAddress> some = TRY(p.address(true));
    any = true;
    out.insert(out.end(), some.begin(), some.end());
    if (!p.skipCFWS()) return fail("misformatted comment");
    if (p.empty()) break;
    if (!p.consume(',')) return fail("expected comma");
  }
  // The flag records entries, not addresses: an empty group alone succeeds with an empty list,
  // while text of only commas fails.
  if (!any) return fail("no address");
  return out;
}

std::string formatMailAddress(const MailAddress& a) {
  // The last '@' is the split, since a local part stored without its quotes may contain one: x@y@b
  // splits into x@y and b, and x@y is then quoted.
  const std::size_t at = a.address.rfind('@');
  std::string local = at == std::string::npos ? a.address : a.address.substr(0, at);
  const std::string domain = at == std::string::npos ? std::string() : a.address.substr(at + 1);
  if (!dotAtom(local)) local = quoteString(local);
  std::string spec = "<" + local + "@" + domain + ">";
  if (a.name.empty()) return spec;
  if (printableASCII(a.name, true)) return quoteString(a.name) + " " + spec;
  return bEncode(a.name) + " " + spec;
}

std::string encodeHeaderText(std::string_view text) {
  // A line break fails this test, so CR LF leaves as "=0D=0A" rather than as a raw break in the
  // header.
  if (printableASCII(text, true)) return std::string(text);
  return qEncode(text);
}

}  // namespace kelto::mail
