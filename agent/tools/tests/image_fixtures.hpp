// Small image files built byte by byte: complete PNGs, and headers of each kind that claim any
// width and height, for the size checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kelto::testing {

inline void putBE32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}
inline void putLE(std::string& out, std::uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

inline std::uint32_t crc32Of(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline void pngChunk(std::string& out, std::string_view type, std::string_view data) {
  putBE32(out, static_cast<std::uint32_t>(data.size()));
  const std::string body = std::string(type) + std::string(data);
  out += body;
  putBE32(out, crc32Of(body));
}

// An RGB PNG of black pixels. With pixels false only the header chunk follows the signature,
// which is all a size check reads; any width and height can be claimed then.
inline std::string pngImage(std::uint32_t width, std::uint32_t height, bool pixels = true) {
  std::string out = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  putBE32(ihdr, width);
  putBE32(ihdr, height);
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);
  pngChunk(out, "IHDR", ihdr);
  if (!pixels) return out;
  // One filter byte per row, then the samples, in a single stored deflate block.
  const std::string raw((1 + width * 3) * height, '\0');
  std::string z = "\x78\x01\x01";
  putLE(z, static_cast<std::uint32_t>(raw.size()), 2);
  putLE(z, static_cast<std::uint32_t>(~raw.size()) & 0xffff, 2);
  z += raw;
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  putBE32(z, (b << 16) | a);
  pngChunk(out, "IDAT", z);
  pngChunk(out, "IEND", "");
  return out;
}

inline std::string gifHeader(std::uint32_t width, std::uint32_t height) {
  std::string out = "GIF89a";
  putLE(out, width, 2);
  putLE(out, height, 2);
  out += std::string("\x00\x00\x00", 3);
  return out;
}

// Start of image and a baseline frame header of three components.
inline std::string jpegHeader(std::uint32_t width, std::uint32_t height) {
  std::string out("\xff\xd8\xff\xc0\x00\x11\x08", 7);
  out.push_back(static_cast<char>(height >> 8));
  out.push_back(static_cast<char>(height & 0xff));
  out.push_back(static_cast<char>(width >> 8));
  out.push_back(static_cast<char>(width & 0xff));
  out += std::string("\x03\x01\x11\x00\x02\x11\x00\x03\x11\x00", 10);
  return out;
}

// A RIFF WebP file whose first chunk is of the given kind ("VP8 ", "VP8L", "VP8X").
inline std::string webpFile(std::string_view chunk, std::string_view data) {
  std::string out = "RIFF";
  putLE(out, static_cast<std::uint32_t>(4 + 8 + data.size()), 4);
  out += "WEBP";
  out += chunk;
  putLE(out, static_cast<std::uint32_t>(data.size()), 4);
  out += data;
  return out;
}

inline std::string webpLossy(std::uint32_t width, std::uint32_t height) {
  std::string d("\x10\x02\x00\x9d\x01\x2a", 6);  // key frame tag, start code
  putLE(d, width, 2);
  putLE(d, height, 2);
  return webpFile("VP8 ", d);
}

inline std::string webpLossless(std::uint32_t width, std::uint32_t height) {
  std::string d("\x2f", 1);
  putLE(d, (width - 1) | ((height - 1) << 14), 4);
  return webpFile("VP8L", d);
}

inline std::string webpExtended(std::uint32_t width, std::uint32_t height) {
  std::string d(4, '\0');
  putLE(d, width - 1, 3);
  putLE(d, height - 1, 3);
  return webpFile("VP8X", d);
}

}  // namespace kelto::testing
