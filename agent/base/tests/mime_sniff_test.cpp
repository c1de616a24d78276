// Content sniffing over the signature table and media-type parsing of Content-Type values.
#include "base/mime_sniff.hpp"

#include <string>

#include <gtest/gtest.h>

namespace kelto {
namespace {

using namespace std::string_literals;

TEST(MimeSniff, DetectsBySignature) {
  // The input owns its bytes because many rows hold NULs. Those carry the s suffix, since a
  // std::string made from a plain literal ends at the first NUL.
  struct Case {
    std::string in;
    std::string_view want;
  };
  // The mp4 row is split in two literals because \x18 followed by f would be read as one longer
  // hex escape. Its first four bytes give a size of 0x18, or 24, the length of the whole row: 4 +
  // 8 + 4 + 8. The webp, wave and avi rows start with the same eight bytes, so only the ninth
  // onward tells them apart.
  const Case cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, world\n\ttabs\r\n", "text/plain; charset=utf-8"},
      {"\x1b[31mred\x1b[0m", "text/plain; charset=utf-8"},
      {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl>", "text/html; charset=utf-8"},
      {"<p>para", "text/html; charset=utf-8"},
      {"<!-- x -->", "text/html; charset=utf-8"},
      {"<pre>", "text/plain; charset=utf-8"},  // not an opening tag of the table
      {"<html", "text/plain; charset=utf-8"},  // needs a space or '>' after the tag
      {"\n<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7\n", "application/pdf"},
      {"%!PS-Adobe-3.0", "application/postscript"},
      {"\xFE\xFF\x00h", "text/plain; charset=utf-16be"},
      {"\xFF\xFEh\x00", "text/plain; charset=utf-16le"},
      {"\xEF\xBB\xBFtext", "text/plain; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {"GIF87a...", "image/gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"BM\x36\0\0\0"s, "image/bmp"},
      {"\0\0\1\0\1\0"s, "image/x-icon"},
      {"ID3\x03", "audio/mpeg"},
      {"OggS\0\2"s, "application/ogg"},
      {"MThd\0\0\0\6\0\1"s, "audio/midi"},
      {"RIFF\x10\0\0\0WAVEfmt "s, "audio/wave"},
      {"RIFF\x10\0\0\0AVI LIST"s, "video/avi"},
      {"FORM\0\0\0\0AIFF"s, "audio/aiff"},
      {"\0\0\0\x18"
       "ftypmp42\0\0\0\0isommp42"s,
       "video/mp4"},
      {"\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\x82\x84webm"s, "video/webm"},
      {"wOFF\0\1", "font/woff"},
      {"\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"PK\x03\x04\x14\0"s, "application/zip"},
      {"Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"\0asm\1\0\0\0"s, "application/wasm"},
      {"text\0with a NUL"s, "application/octet-stream"},
      {"\x01\x02\x03", "application/octet-stream"},
  };
  // PrintToString escapes control bytes and NULs, so a failing row can be told from the message.
  for (const Case& c : cases) EXPECT_EQ(detectContentType(c.in), c.want) << ::testing::PrintToString(c.in);
}

TEST(MimeSniff, LooksAtTheFirst512BytesOnly) {
  // The NUL appended to 512 letters lands at index 512, just past the limit, and changes nothing.
  // At index 511 it is the last byte looked at and makes the text binary.
  std::string text(512, 'a');
  EXPECT_EQ(detectContentType(text + '\0'), "text/plain; charset=utf-8");
  text[511] = '\0';
  EXPECT_EQ(detectContentType(text), "application/octet-stream");
}

TEST(MediaType, DropsParametersAndLowerCases) {
  struct Case {
    std::string_view in, want;
  };
  // A value without a slash is accepted, but an empty half around a slash is not. One malformed
  // parameter empties the whole result, and a and A count as the same name given twice.
  const Case cases[] = {
      {"text/html", "text/html"},
      {"Text/HTML; Charset=UTF-8", "text/html"},
      {"  image/png ; x=1", "image/png"},
      {"text/plain; charset=\"utf-8\"; format=flowed;", "text/plain"},
      {"attachment", "attachment"},
      {"", ""},
      {"/html", ""},
      {"text/", ""},
      {"text/html/x", ""},
      {"text html", ""},
      {"text/html; charset", ""},
      {"text/html; charset=", ""},
      {"text/html; a=1; A=2", ""},
      {"text/html; q=\"unclosed", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(mediaTypeOf(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace kelto
