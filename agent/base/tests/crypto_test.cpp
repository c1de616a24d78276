// Digests and HMAC against published vectors; random source, hex, base64 and UUID handling.
#include "base/crypto.hpp"

#include <set>

#include <gtest/gtest.h>

namespace kelto {
namespace {

// Holds the digest, HMAC, random, encoding and UUID helpers to fixed answers, so a changed output
// byte shows up here. The digest tests also compare the one-shot, hex and reusable hasher forms
// with each other. The decoder and UUID tests run tables of inputs and compare whole error texts,
// so wording and byte offsets are part of what callers may rely on. Random output has no fixed
// answer and is checked by its shape and by two draws differing. The tests share no state.
TEST(CryptoDigest, KnownVectors) {
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5Hex("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5Hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(sha1Hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hexEncode(sha256("abc")), sha256Hex("abc"));
  // A reused hasher starts each input afresh.
  Sha256Hasher h;
  // With the empty input between two equal ones, state left over from the first "abc" would show
  // in the digest of "" or in the second "abc".
  for (std::string_view in : {"abc", "", "abc"}) EXPECT_EQ(h.digest(in), sha256(in)) << in;
}

TEST(CryptoDigest, Md5IncrementalMatchesOneShot) {
  std::string big;
  for (int i = 0; i < 10000; ++i) big += "block " + std::to_string(i) + "\n";
  Md5 h;
  // The text is 108,890 bytes, which makes 26 full pieces and a last one of 2,472, where substr
  // stops at the end. 4093 is three less than 64 blocks of 64 bytes, so the pieces end off MD5's
  // block boundaries and the hasher must carry a partial block from one update to the next.
  for (size_t at = 0; at < big.size(); at += 4093) h.update(std::string_view(big).substr(at, 4093));
  EXPECT_EQ(h.finishHex(), md5Hex(big));
  // The hasher starts over after finishing.
  h.update("abc");
  EXPECT_EQ(h.finishHex(), "900150983cd24fb0d6963f7d28e17f72");
  // h has just been finished, so the hasher that takes over its state starts fresh and, without an
  // update, gives the digest of the empty input.
  Md5 moved = std::move(h);
  EXPECT_EQ(moved.finishHex(), md5Hex(""));
}

TEST(CryptoHmac, Rfc4231Vectors) {
  // Keys are raw bytes, not hex text: this one is the byte 0x0b twenty times.
  EXPECT_EQ(hmacSha256Hex(std::string(20, '\x0b'), "Hi There"),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(hmacSha256Hex("Jefe", "what do ya want for nothing?"),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first.
  EXPECT_EQ(hmacSha256Hex(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First"),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(hmacSha256("k", "d").size(), 32u);
  // An empty key is a key of zero bytes, not a missing one.
  EXPECT_EQ(hmacSha256Hex("", ""), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(CryptoRandom, FillsAndVaries) {
  std::string a = randomHex(16), b = randomHex(16);
  // The argument counts random bytes, not characters: 16 bytes make 32 hex digits.
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(randomUint64(), randomUint64());
  std::array<uint8_t, 4096> buf{};
  randomBytes(buf);
  std::set<uint8_t> seen(buf.begin(), buf.end());
  // A given byte value is missing from 4096 even draws about once in nine million tries, so nearly
  // always all 256 values turn up and the bound of 200 leaves ample room.
  EXPECT_GT(seen.size(), 200u);  // a filled buffer, not zeros or a short read
}

TEST(CryptoCompare, ConstantTimeEqual) {
  EXPECT_TRUE(constantTimeEqual("", ""));
  EXPECT_TRUE(constantTimeEqual("secret", "secret"));
  EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
  // A comparison that stopped at the shorter length would call these two equal.
  EXPECT_FALSE(constantTimeEqual("secret", "secret2"));
  EXPECT_FALSE(constantTimeEqual("", "x"));
}

TEST(CryptoHex, RoundTripAndGoErrors) {
  // The explicit length keeps the zero byte at the front; built from the literal alone, the string
  // would end there and be empty.
  const std::string bytes("\x00\x7f\x80\xff", 4);
  EXPECT_EQ(hexEncode(bytes), "007f80ff");
  // Decoding takes both letter cases while encoding writes lowercase, so a round trip from text
  // may change its case.
  EXPECT_EQ(hexDecode("007F80ff").value(), bytes);
  EXPECT_EQ(hexDecode("").value(), "");
  struct Case {
    std::string_view in, err;
  };
  // The texts name the offending byte as a code point and add the character in quotes if it
  // prints: 'z' is U+007A, while the newline of the last case stands as U+000A alone.
  const Case cases[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abz", "encoding/hex: invalid byte: U+007A 'z'"},  // bad byte wins over odd length
      {"0\n", "encoding/hex: invalid byte: U+000A"},
  };
  for (const Case& c : cases) {
    auto got = hexDecode(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().text(), c.err);
  }
}

TEST(CryptoBase64, Rfc4648VectorsAllVariants) {
  struct Case {
    std::string_view plain, std, raw;
  };
  // Lengths 0 to 6 meet each remainder modulo three: one byte left over gives two characters and
  // "==", two give three characters and "=", none needs no padding.
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(base64Encode(c.plain), c.std);
    EXPECT_EQ(base64Encode(c.plain, Base64::kRawStd), c.raw);
    EXPECT_EQ(base64Decode(c.std).value(), c.plain);
    EXPECT_EQ(base64Decode(c.raw, Base64::kRawStd).value(), c.plain);
  }
  // These bytes split into the six-bit values 62, 63, 63, 62, the two values the alphabets spell
  // differently: + and / in the standard one, - and _ in the URL one.
  const std::string binary("\xfb\xff\xfe", 3);
  EXPECT_EQ(base64Encode(binary), "+//+");
  EXPECT_EQ(base64Encode(binary, Base64::kURL), "-__-");
  // Three bytes fill a group of four characters, so the padded and raw URL forms are the same
  // here.
  EXPECT_EQ(base64Decode("-__-", Base64::kRawURL).value(), binary);
  EXPECT_EQ(base64Decode("Zm9v\r\nYmE=\n").value(), "fooba");  // line breaks are skipped

  std::string all;
  // 256 bytes leave one over after groups of three, so the padded variants have to end in "==" and
  // the raw ones without it.
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (Base64 v : {Base64::kStd, Base64::kURL, Base64::kRawStd, Base64::kRawURL}) {
    EXPECT_EQ(base64Decode(base64Encode(all, v), v).value(), all);
  }
}

TEST(CryptoBase64, BadInputLikeGo) {
  struct Case {
    std::string_view in;
    Base64 variant;
    std::string_view err;
  };
  // The offset points at the character that cannot stand there, such as the first = of "Z===" at
  // 1. Input that ends too soon has no such character: "Zg" and "Z" report 0, the start of their
  // only group, while "Zg=" reports 3, just past its end.
  const Case cases[] = {
      {"Zg=", Base64::kStd, "illegal base64 data at input byte 3"},  // half the padding
      {"Zg", Base64::kStd, "illegal base64 data at input byte 0"},   // padding missing
      {"Z===", Base64::kStd, "illegal base64 data at input byte 1"},
      {"Zg==Zg==", Base64::kStd, "illegal base64 data at input byte 4"},  // data after padding
      {"Zm9v!", Base64::kStd, "illegal base64 data at input byte 4"},
      {"Zg==", Base64::kRawStd, "illegal base64 data at input byte 2"},  // raw refuses padding
      {"Z", Base64::kRawStd, "illegal base64 data at input byte 0"},
      {"+/", Base64::kRawURL, "illegal base64 data at input byte 0"},  // wrong alphabet
      {"-_", Base64::kRawStd, "illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    auto got = base64Decode(c.in, c.variant);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().text(), c.err) << c.in;
  }
}

TEST(CryptoUuid, V4ShapeAndV5Vector) {
  std::string id = uuidV4();
  ASSERT_EQ(id.size(), 36u);
  // Index 14 is the version digit. Index 19 opens the fourth group, where the variant fixes the
  // top two bits to 10 and so leaves only 8, 9, a or b.
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos);
  EXPECT_EQ(formatUUID(parseUUID(id).value()), id);
  EXPECT_NE(uuidV4(), id);
  // Version 5 is derived from the namespace and the name, so unlike version 4 it has one right
  // answer.
  EXPECT_EQ(uuidV5(kUuidNamespaceDNS, "python.org"), "886313e1-3b8a-5372-9b90-0c9aee199e5d");
}

TEST(CryptoUuid, ParsesEveryForm) {
  const std::string want = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
  for (std::string_view in :
       {"6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6BA7B810-9DAD-11D1-80B4-00C04FD430C8",
        "{6ba7b810-9dad-11d1-80b4-00c04fd430c8}", "urn:uuid:6ba7b810-9dad-11d1-80b4-00c04fd430c8",
        "URN:UUID:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "6ba7b8109dad11d180b400c04fd430c8"}) {
    auto got = parseUUID(in);
    ASSERT_TRUE(got.has_value()) << in << ": " << got.error().text();
    EXPECT_EQ(*got, kUuidNamespaceDNS) << in;
    // Whatever the spelling of the input, the output is the lowercase form with hyphens.
    EXPECT_EQ(formatUUID(*got), want);
  }
  struct Case {
    std::string_view in, err;
  };
  // The accepted lengths are 32 for bare digits, 36 with hyphens, 38 with braces and 45 with the
  // urn prefix. Texts of these lengths fail for their content; 0 and 35 fit none and are reported
  // by length.
  const Case cases[] = {
      {"", "invalid UUID length: 0"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430c", "invalid UUID length: 35"},
      {"6ba7b810x9dad-11d1-80b4-00c04fd430c8", "invalid UUID format"},
      {"6ba7b810-9dad-11d1-80b4-00c04fd430cg", "invalid UUID format"},
      {"[6ba7b810-9dad-11d1-80b4-00c04fd430c8]", "invalid UUID format"},
      {"urn:uuix:6ba7b810-9dad-11d1-80b4-00c04fd430c8", "invalid urn prefix: \"urn:uuix:\""},
      {"6ba7b8109dad11d180b400c04fd430cz", "invalid UUID format"},
  };
  for (const Case& c : cases) {
    auto got = parseUUID(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().text(), c.err);
  }
}

}  // namespace
}  // namespace kelto
