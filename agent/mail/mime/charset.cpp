// Text of mail parts in other character sets, made UTF-8, and media-type parameters.
#include "mail/mime/charset.hpp"

#include <iconv.h>

#include <array>
#include <cerrno>

#include "base/text.hpp"

namespace kelto::mail {

namespace {

// Converts text in a named charset to UTF-8 and picks one parameter out of a media-type value.
// appendAsUTF8 sends UTF-8, ASCII, empty and unknown charsets through appendValidUTF8 and the
// others through iconv. Both paths append to `out`, so the limit counts from the size it had on
// entry, and both go on after a bad byte with U+FFFD in its place.
constexpr std::string_view kReplacement = "\uFFFD";

void appendValidUTF8(std::string& out, std::string_view bytes, std::size_t room) {
  const std::size_t limit = out.size() + room;
  // A cut inside a character fails this check and falls to the loop, which finishes the character:
  // with room 4, "ab€€" gives "ab€", 5 bytes.
  if (validUTF8(bytes.substr(0, room))) {
    out.append(bytes.substr(0, room));
    return;
  }
  for (std::size_t i = 0; i < bytes.size() && out.size() < limit;) {
    const DecodedRune r = decodeRune(bytes, i);
    // A U+FFFD that really stands in the input decodes with size 3 and is copied as it is.
    if (r.rune == kRuneError && r.size <= 1) {
      out.append(kReplacement);
      i += 1;
    } else {
      out.append(bytes.substr(i, r.size));
      i += r.size;
    }
  }
}

bool readAsUTF8(std::string_view charset) {
  const std::string c = toLowerASCII(trimSpace(charset));
  return c.empty() || c == "utf-8" || c == "utf8" || c == "us-ascii" || c == "ascii";
}

}  // namespace

std::string mediaTypeParameter(std::string_view value, std::string_view name) {
  constexpr auto npos = std::string_view::npos;
  std::size_t i = value.find(';');
  while (i != npos) {
    const std::size_t eq = value.find('=', ++i);
    if (eq == npos) return {};
    const std::string_view key = trimSpace(value.substr(i, eq - i));
    std::size_t j = eq + 1;
    while (j < value.size() && (value[j] == ' ' || value[j] == '\t')) ++j;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      // Quoted values are walked by hand so that a ';' inside them does not end the value:
      // name="a;b" gives a;b.
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v.push_back(value[j]);
      }
      i = value.find(';', j);
    } else {
      i = value.find(';', j);
      v = std::string(trimSpace(value.substr(j, i == npos ? npos : i - j)));
    }
    if (equalFoldASCII(key, name)) return v;
  }
  return {};
}

void appendAsUTF8(std::string& out, std::string_view bytes, std::string_view charset, std::size_t room) {
  if (room == 0 || bytes.empty()) return;
  iconv_t cd = readAsUTF8(charset) ? reinterpret_cast<iconv_t>(-1) : iconv_open("UTF-8", std::string(charset).c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return appendValidUTF8(out, bytes, room);
  const std::size_t limit = out.size() + room;
  std::array<char, 4096> buf{};
  // A null input flushes what the converter holds back (windows-1255 waits for combining marks).
  const auto step = [&](char** in, std::size_t* inLeft) {
    char* dst = buf.data();
    std::size_t dstLeft = buf.size();
    const std::size_t n = iconv(cd, in, inLeft, &dst, &dstLeft);
    // Saved before the append, whose allocation may change errno.
    const int err = errno;
    out.append(buf.data(), buf.size() - dstLeft);
    return n == static_cast<std::size_t>(-1) ? err : 0;
  };
  char* in = const_cast<char*>(bytes.data());  // iconv's signature; the input is not written
  std::size_t inLeft = bytes.size();
  while (inLeft > 0 && out.size() < limit) {
    const int err = step(&in, &inLeft);
    if (err == 0 || err == E2BIG) continue;
    // An invalid or cut-off sequence: one replacement, then on past its first byte.
    while (step(nullptr, nullptr) == E2BIG) {
    }
    // The flush above comes first, so held-back text lands before the mark.
    out.append(kReplacement);
    ++in;
    --inLeft;
  }
  while (step(nullptr, nullptr) == E2BIG) {
  }
  iconv_close(cd);
}

}  // namespace kelto::mail
