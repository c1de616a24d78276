// Content sniffing: the standard's signature table tried in order, then the text/binary split.
#include "base/mime_sniff.hpp"

#include <array>
#include <cstdint>
#include <set>

#include "base/text.hpp"

namespace kelto {
namespace {

constexpr size_t kSniffLen = 512;

bool isWhitespaceByte(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// Bytes that never occur in text.
bool isBinaryDataByte(unsigned char b) {
  return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

std::string_view skipWhitespace(std::string_view data) {
  size_t i = 0;
  while (i < data.size() && isWhitespaceByte(static_cast<unsigned char>(data[i]))) ++i;
  return data.substr(i);
}

// A pattern with a mask: a byte matches when (data & mask) == pattern.
struct Masked {
  std::string_view pattern;
  std::string_view mask;
  bool skipLeadingSpace;
  const char* type;
};

bool matchMasked(std::string_view data, const Masked& m) {
  if (m.skipLeadingSpace) data = skipWhitespace(data);
  if (data.size() < m.pattern.size()) return false;
  for (size_t i = 0; i < m.pattern.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(m.mask[i])) !=
        static_cast<unsigned char>(m.pattern[i])) {
      return false;
    }
  }
  return true;
}

// One of the HTML tags that open a document: compared without case, then a space or '>'.
bool matchHTML(std::string_view data, std::string_view tag) {
  data = skipWhitespace(data);
  if (data.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    char c = data[i];
    if (tag[i] >= 'A' && tag[i] <= 'Z') c = static_cast<char>(c & 0xDF);
    if (c != tag[i]) return false;
  }
  char end = data[tag.size()];
  return end == ' ' || end == '>';
}

bool matchMP4(std::string_view data) {
  if (data.size() < 12) return false;
  auto u = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
  uint32_t boxSize = u(0) << 24 | u(1) << 16 | u(2) << 8 | u(3);
  if (boxSize % 4 != 0 || data.size() < boxSize) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st + 3 <= boxSize; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

// An EBML header whose DocType element says "webm".
bool matchWebM(std::string_view data) {
  if (data.size() < 4 || data.substr(0, 4) != "\x1A\x45\xDF\xA3") return false;
  size_t end = std::min<size_t>(data.size(), 38);
  for (size_t i = 4; i + 1 < end; ++i) {
    if (static_cast<unsigned char>(data[i]) != 0x42 || static_cast<unsigned char>(data[i + 1]) != 0x82)
      continue;
    size_t p = i + 2;
    if (p >= data.size()) return false;
    // The size is a variable-length integer: its length is one plus the leading zero bits.
    auto first = static_cast<unsigned char>(data[p]);
    size_t len = 1;
    for (unsigned mask = 0x80; len <= 8 && (first & mask) == 0; mask >>= 1) ++len;
    if (len > 8) return false;
    p += len;
    return p + 4 <= data.size() && data.substr(p, 4) == "webm";
  }
  return false;
}

constexpr std::array<std::string_view, 17> kHTMLTags = {
    "<!DOCTYPE HTML", "<HTML",  "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE", "<A",
    "<STYLE",         "<TITLE", "<B",    "<BODY",   "<BR",     "<P",  "<!--"};

using namespace std::string_view_literals;

// In the standard's order; the media, font and archive groups follow the MP4 and WebM checks.
const std::array<Masked, 20> kSignatures = {{
    {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, true, "text/xml; charset=utf-8"},
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/pdf"},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/postscript"},
    {"\xFE\xFF"sv, "\xFF\xFF"sv, false, "text/plain; charset=utf-16be"},
    {"\xFF\xFE"sv, "\xFF\xFF"sv, false, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF"sv, "\xFF\xFF\xFF"sv, false, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, false, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, false,
     "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, false, "image/jpeg"},
    {"FORM\x00\x00\x00\x00\x41IFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, false, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, false, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "audio/midi"},
    {"RIFF\x00\x00\x00\x00\x41VI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false,
     "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, false, "audio/wave"},
}};

const std::array<Masked, 10> kLateSignatures = {{
    {"\x00\x01\x00\x00"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/ttf"},
    {"OTTO"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/otf"},
    {"ttcf"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/collection"},
    {"wOFF"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/woff"},
    {"wOF2"sv, "\xFF\xFF\xFF\xFF"sv, false, "font/woff2"},
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, false, "application/x-gzip"},
    {"PK\x03\x04"sv, "\xFF\xFF\xFF\xFF"sv, false, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, false, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, "\xFF\xFF\xFF\xFF"sv, false, "application/wasm"},
}};

// The embedded OpenType header: "LP" at byte 34.
bool matchEOT(std::string_view data) { return data.size() >= 36 && data.substr(34, 2) == "LP"; }

bool isTokenChar(unsigned char c) {
  return c > 0x20 && c < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

size_t tokenEnd(std::string_view s, size_t i) {
  while (i < s.size() && isTokenChar(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}

size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return i;
}

// The end of a quoted string starting at i (the opening quote), or npos when it is unclosed.
size_t quotedEnd(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return std::string_view::npos;
}

}  // namespace

std::string detectContentType(std::string_view bytes) {
  std::string_view data = bytes.substr(0, kSniffLen);
  for (std::string_view tag : kHTMLTags) {
    if (matchHTML(data, tag)) return "text/html; charset=utf-8";
  }
  for (const Masked& m : kSignatures) {
    if (matchMasked(data, m)) return m.type;
  }
  if (matchMP4(data)) return "video/mp4";
  if (matchWebM(data)) return "video/webm";
  if (matchEOT(data)) return "application/vnd.ms-fontobject";
  for (const Masked& m : kLateSignatures) {
    if (matchMasked(data, m)) return m.type;
  }
  for (char c : data) {
    if (isBinaryDataByte(static_cast<unsigned char>(c))) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string mediaTypeOf(std::string_view contentType) {
  size_t semi = contentType.find(';');
  std::string type = toLowerASCII(trimSpace(contentType.substr(0, semi)));
  // A type, and optionally "/" and a subtype, both tokens.
  size_t e = tokenEnd(type, 0);
  if (e == 0) return "";
  if (e < type.size()) {
    if (type[e] != '/') return "";
    size_t sub = tokenEnd(type, e + 1);
    if (sub == e + 1 || sub != type.size()) return "";
  }
  if (semi == std::string_view::npos) return type;

  // Parameters must parse too: name=token or name="quoted", names unique, trailing ';' allowed.
  std::string_view rest = contentType.substr(semi);
  std::set<std::string> names;
  size_t i = 0;
  while (true) {
    i = skipSpace(rest, i);
    if (i == rest.size()) break;
    if (rest[i] != ';') return "";
    i = skipSpace(rest, i + 1);
    if (i == rest.size()) break;
    if (rest[i] == ';') continue;
    size_t nameEnd = tokenEnd(rest, i);
    if (nameEnd == i) return "";
    std::string name = toLowerASCII(rest.substr(i, nameEnd - i));
    i = skipSpace(rest, nameEnd);
    if (i == rest.size() || rest[i] != '=') return "";
    i = skipSpace(rest, i + 1);
    size_t valueEnd = i < rest.size() && rest[i] == '"' ? quotedEnd(rest, i) : tokenEnd(rest, i);
    if (valueEnd == std::string_view::npos || valueEnd == i) return "";
    if (!names.insert(name).second) return "";
    i = valueEnd;
  }
  return type;
}

}  // namespace kelto
