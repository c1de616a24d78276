// Hashes, HMAC, secure random bytes, constant-time comparison, hex, base64 and UUIDs.
#include "base/crypto.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/random.h>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "base/text.hpp"

namespace kelto {
namespace {

// Indexed by a nibble from 0 to 15. The hex digests, random hex strings and formatted UUIDs are
// all spelled from it, so changing its case changes each of them.
constexpr char kHexLower[] = "0123456789abcdef";

// For failures that the callers' plain return types cannot report: there is no Result to carry an
// error, and a made-up digest must not be returned.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "fatal: %s\n", what);
  std::abort();
}

// Fetched from the provider once: a digest named through EVP_sha256() and the like is looked up
// in the provider's store again at every use, which costs more than hashing a short text. Where
// the fetch fails, the named digest serves as before.
const EVP_MD* fetchedDigest(const char* name, const EVP_MD* named) {
  EVP_MD* md = EVP_MD_fetch(nullptr, name, nullptr);
  return md != nullptr ? md : named;
}
// The static is initialised once, even with several threads calling, and the fetched digest is
// kept until the process ends. A fallback chosen on the first call stays for good too.
const EVP_MD* md5Digest() {
  static const EVP_MD* md = fetchedDigest("MD5", EVP_md5());
  return md;
}
const EVP_MD* sha1Digest() {
  static const EVP_MD* md = fetchedDigest("SHA1", EVP_sha1());
  return md;
}
const EVP_MD* sha256Digest() {
  static const EVP_MD* md = fetchedDigest("SHA256", EVP_sha256());
  return md;
}

// N must be the algorithm's own output size (16 for MD5, 20 for SHA-1, 32 for SHA-256), because
// EVP_Digest writes that many bytes whatever N is. The check of len comes after the write.
template <size_t N>
std::array<uint8_t, N> digest(const EVP_MD* md, std::string_view data) {
  std::array<uint8_t, N> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1 || len != N) {
    fatal("message digest failed");
  }
  return out;
}

std::string bytesOf(std::span<const uint8_t> b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// -1 marks a character that is no hex digit. Callers have to test for it before they shift and
// combine two values into a byte.
int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- Digests ----

std::string md5Hex(std::string_view data) { return hexEncode(digest<16>(md5Digest(), data)); }
std::array<uint8_t, 20> sha1(std::string_view data) { return digest<20>(sha1Digest(), data); }
std::string sha1Hex(std::string_view data) { return hexEncode(sha1(data)); }
std::array<uint8_t, 32> sha256(std::string_view data) { return digest<32>(sha256Digest(), data); }
std::string sha256Hex(std::string_view data) { return hexEncode(sha256(data)); }

std::string hmacSha256(std::string_view key, std::string_view data) {
  static const unsigned char kEmpty = 0;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // An empty key still needs a non-null pointer, or OpenSSL takes it as "no key given".
  const void* keyPtr = key.empty() ? &kEmpty : static_cast<const void*>(key.data());
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  if (HMAC(EVP_sha256(), keyPtr, static_cast<int>(key.size()), bytes, data.size(), out, &len) == nullptr) {
    fatal("HMAC-SHA256 failed");
  }
  // Built with an explicit length because the raw MAC may contain zero bytes.
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string hmacSha256Hex(std::string_view key, std::string_view data) {
  return hexEncode(hmacSha256(key, data));
}

// Defined here so that the header gets by with a forward declaration of the context and needs no
// OpenSSL include.
void Md5::CtxFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), md5Digest(), nullptr) != 1) fatal("MD5 init failed");
}
Md5::~Md5() = default;
// A moved-from Md5 holds no context, so it may only be destroyed or assigned to.
Md5::Md5(Md5&&) noexcept = default;
Md5& Md5::operator=(Md5&&) noexcept = default;

void Md5::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) fatal("MD5 update failed");
}

std::string Md5::finishHex() {
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  // Finalising leaves the context unfit for more updates, so it is initialised again at once.
  // After update("a"), update("b") and finishHex(), which gives the MD5 of "ab", the next update
  // begins a new message.
  if (EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 ||
      EVP_DigestInit_ex(ctx_.get(), md5Digest(), nullptr) != 1) {
    fatal("MD5 final failed");
  }
  return hexEncode(out);
}

void Sha256Hasher::CtxFree::operator()(evp_md_ctx_st* ctx) const { EVP_MD_CTX_free(ctx); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), sha256Digest(), nullptr) != 1) fatal("SHA-256 init failed");
}
Sha256Hasher::~Sha256Hasher() = default;
Sha256Hasher::Sha256Hasher(Sha256Hasher&&) noexcept = default;
Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&&) noexcept = default;

// Each call starts by re-initialising, so nothing carries over from the previous input. All calls
// work in the one context, so two threads must not use the same hasher at once.
std::array<uint8_t, 32> Sha256Hasher::digest(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  // Passing no algorithm to the re-initialisation keeps the one fetched at construction.
  if (EVP_DigestInit_ex(ctx_.get(), nullptr, nullptr) != 1 ||
      EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1 ||
      EVP_DigestFinal_ex(ctx_.get(), out.data(), &len) != 1 || len != out.size()) {
    fatal("SHA-256 failed");
  }
  return out;
}

// ---- Random ----

void randomBytes(std::span<uint8_t> out) {
  size_t done = 0;
  // getrandom may deliver fewer bytes than asked for, so the loop continues behind those already
  // written. An empty span makes no call at all.
  while (done < out.size()) {
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      // A signal interrupted the call before it delivered anything; asking again is enough.
      if (errno == EINTR) continue;
      std::fprintf(stderr, "fatal: getrandom: %s\n", std::strerror(errno));
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
}

std::string randomHex(size_t nBytes) {
  std::string bytes(nBytes, '\0');
  randomBytes(std::span(reinterpret_cast<uint8_t*>(bytes.data()), bytes.size()));
  return hexEncode(bytes);
}

uint64_t randomUint64() {
  std::array<uint8_t, 8> b{};
  randomBytes(b);
  uint64_t v = 0;
  // The first byte ends up as the most significant one.
  for (uint8_t x : b) v = (v << 8) | x;
  return v;
}

std::string randomPassword(int n) {
  static constexpr std::string_view kAlphabet = "abcdefghjkmnpqrstuvwxyzABCDEFGHJKLMNPQRSTUVWXYZ23456789";
  // Must come before the cast below, which would turn a negative n into an enormous size.
  if (n <= 0) return "";
  std::vector<uint8_t> bytes(static_cast<size_t>(n));
  randomBytes(bytes);
  std::string out;
  out.reserve(bytes.size());
  for (uint8_t b : bytes) out += kAlphabet[b % kAlphabet.size()];
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Empty views may hold null pointers, so they are settled without handing them to CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// ---- Hex ----

std::string hexEncode(std::string_view data) {
  std::string out;
  out.reserve(data.size() * 2);
  for (char ch : data) {
    // A plain char may be signed, and a negative value would index outside the table. As unsigned,
    // 0xE9 splits into 14 and 9 and gives "e9".
    auto c = static_cast<unsigned char>(ch);
    out += kHexLower[c >> 4];
    out += kHexLower[c & 0xF];
  }
  return out;
}

std::string hexEncode(std::span<const uint8_t> data) { return hexEncode(bytesOf(data)); }

Result<std::string> hexDecode(std::string_view hex) {
  auto invalidByte = [](unsigned char c) {
    // Go's %#U: the code point, then the character when it is printable.
    std::string ch;
    appendRune(ch, c);
    if (isPrintRune(c)) return failf("encoding/hex: invalid byte: U+{:04X} '{}'", c, ch);
    return failf("encoding/hex: invalid byte: U+{:04X}", c);
  };
  std::string out;
  out.reserve(hex.size() / 2);
  // j points at the second digit of a pair, so the loop stops before an incomplete one. For "abc"
  // it ends with j at 3, and hex[j - 1] is the leftover "c".
  size_t j = 1;
  for (; j < hex.size(); j += 2) {
    int a = hexValue(static_cast<unsigned char>(hex[j - 1]));
    int b = hexValue(static_cast<unsigned char>(hex[j]));
    if (a < 0) return invalidByte(static_cast<unsigned char>(hex[j - 1]));
    if (b < 0) return invalidByte(static_cast<unsigned char>(hex[j]));
    out += static_cast<char>((a << 4) | b);
  }
  if (hex.size() % 2 == 1) {
    // A bad character is the earlier problem, so it is reported first.
    if (hexValue(static_cast<unsigned char>(hex[j - 1])) < 0) {
      return invalidByte(static_cast<unsigned char>(hex[j - 1]));
    }
    return fail("encoding/hex: odd length hex string");
  }
  return out;
}

// ---- Base64 ----

namespace {

bool isPadded(Base64 v) { return v == Base64::kStd || v == Base64::kURL; }
bool isURL(Base64 v) { return v == Base64::kURL || v == Base64::kRawURL; }

// The two alphabets differ only in the characters for 62 and 63, and those of the other alphabet
// give -1. So do '=' and line breaks, which base64Decode sorts out itself.
int base64Value(unsigned char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

}  // namespace

std::string base64Encode(std::string_view data, Base64 variant) {
  const char* alphabet = isURL(variant) ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                        : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, read back as four 6-bit indexes: "Man" is 0x4D616E, which splits
    // into 19, 22, 5 and 46 and gives "TWFu".
    uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += alphabet[v >> 18 & 0x3F];
    out += alphabet[v >> 12 & 0x3F];
    out += alphabet[v >> 6 & 0x3F];
    out += alphabet[v & 0x3F];
  }
  size_t rest = data.size() - i;
  if (rest == 0) return out;
  // One or two bytes remain, and the missing low bits are zero. "M" gives two characters and "Ma"
  // three, so the padded variants yield "TQ==" and "TWE=", the raw ones "TQ" and "TWE".
  uint32_t v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
  out += alphabet[v >> 18 & 0x3F];
  out += alphabet[v >> 12 & 0x3F];
  if (rest == 2) out += alphabet[v >> 6 & 0x3F];
  if (isPadded(variant)) out.append(rest == 2 ? "=" : "==");
  return out;
}

Result<std::string> base64Decode(std::string_view src, Base64 variant) {
  const bool padded = isPadded(variant);
  const bool url = isURL(variant);
  const size_t n = src.size();
  auto corrupt = [](size_t at) { return failf("illegal base64 data at input byte {}", at); };
  auto isNewline = [&](size_t k) { return src[k] == '\n' || src[k] == '\r'; };

  std::string out;
  out.reserve(n / 4 * 3 + 3);
  size_t si = 0;
  // One quantum of up to four characters per turn, as Go's decodeQuantum.
  while (si < n) {
    uint32_t dbuf[4] = {0, 0, 0, 0};
    size_t dlen = 4;
    size_t garbageAt = std::string_view::npos;
    for (size_t j = 0; j < 4; ++j) {
      if (si == n) {
        // Input may end cleanly only between quanta. A single leftover character holds 6 bits, too
        // few for a byte, and a padded variant needs its full four; a raw one may end after two or
        // three.
        if (j == 0) return out;
        if (j == 1 || padded) return corrupt(si - j);
        dlen = j;
        break;
      }
      auto in = static_cast<unsigned char>(src[si++]);
      int v = base64Value(in, url);
      if (v >= 0) {
        dbuf[j] = static_cast<uint32_t>(v);
        continue;
      }
      if (in == '\n' || in == '\r') {
        // Cancels the loop's increment so that a line break takes no slot. At j = 0 the unsigned
        // value wraps around and the increment brings it back to 0.
        --j;
        continue;
      }
      if (!padded || in != '=') return corrupt(si - 1);
      // Padding: it ends the data.
      if (j < 2) return corrupt(si - 1);
      // After two data characters a second '=' is required, possibly behind line breaks. After
      // three, the one just read completes the quantum.
      if (j == 2) {
        while (si < n && isNewline(si)) ++si;
        if (si == n) return corrupt(n);
        if (src[si] != '=') return corrupt(si - 1);
        ++si;
      }
      while (si < n && isNewline(si)) ++si;
      // Only line breaks may follow the padding. The position of anything else is kept and
      // reported once this quantum has been unpacked.
      if (si < n) garbageAt = si;
      dlen = j;
      break;
    }
    // Slots that were not filled are still zero, and dlen characters yield dlen - 1 bytes: "TWE="
    // has dlen 3 and gives "Ma".
    uint32_t val = dbuf[0] << 18 | dbuf[1] << 12 | dbuf[2] << 6 | dbuf[3];
    if (dlen >= 2) out += static_cast<char>(val >> 16 & 0xFF);
    if (dlen >= 3) out += static_cast<char>(val >> 8 & 0xFF);
    if (dlen >= 4) out += static_cast<char>(val & 0xFF);
    if (garbageAt != std::string_view::npos) return corrupt(garbageAt);
  }
  return out;
}

// ---- UUIDs ----

std::string formatUUID(const Uuid& id) {
  std::string hex = hexEncode(id);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

std::string uuidV4() {
  Uuid id{};
  randomBytes(id);
  // The high half of byte 6 holds the version and the top two bits of byte 8 the variant. 0xC7
  // becomes 0x47 and 0xFF becomes 0xBF, so the third group starts with 4 and the fourth with 8, 9,
  // a or b.
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x40);
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  return formatUUID(id);
}

std::string uuidV5(const Uuid& nameSpace, std::string_view name) {
  std::string input = bytesOf(nameSpace);
  input.append(name);
  auto h = sha1(input);
  Uuid id{};
  // SHA-1 gives 20 bytes, of which the first 16 are kept. Version and variant are set afterwards,
  // or the copy would overwrite them.
  std::copy_n(h.begin(), id.size(), id.begin());
  id[6] = static_cast<uint8_t>((id[6] & 0x0F) | 0x50);
  id[8] = static_cast<uint8_t>((id[8] & 0x3F) | 0x80);
  return formatUUID(id);
}

Result<Uuid> parseUUID(std::string_view s) {
  Uuid id{};
  // Reads s[at] and s[at + 1] without a bounds check, relying on the length checks below. It sees
  // s by reference, so offsets count from the text left after a prefix or brace is removed.
  auto hexByte = [&](size_t at, uint8_t& out) {
    int a = hexValue(static_cast<unsigned char>(s[at]));
    int b = hexValue(static_cast<unsigned char>(s[at + 1]));
    if (a < 0 || b < 0) return false;
    out = static_cast<uint8_t>(a << 4 | b);
    return true;
  };
  // The total length alone selects the form. The urn and braced forms are cut down to the plain 36
  // characters and go on below, while 32 bare digits are decoded right here.
  switch (s.size()) {
    case 36: break;
    case 36 + 9:
      if (!equalFoldASCII(s.substr(0, 9), "urn:uuid:")) {
        return failf("invalid urn prefix: {}", quote(s.substr(0, 9)));
      }
      s.remove_prefix(9);
      break;
    case 36 + 2:
      if (s.front() != '{' || s.back() != '}') return fail("invalid UUID format");
      s = s.substr(1, 36);
      break;
    case 32:
      for (size_t i = 0; i < id.size(); ++i) {
        if (!hexByte(i * 2, id[i])) return fail("invalid UUID format");
      }
      return id;
    default: return failf("invalid UUID length: {}", s.size());
  }
  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return fail("invalid UUID format");
  }
  // Where each byte's two digits start, stepping over the hyphens: byte 3 is at 6, the hyphen at
  // 8, byte 4 at 9.
  constexpr size_t kOffsets[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  for (size_t i = 0; i < id.size(); ++i) {
    if (!hexByte(kOffsets[i], id[i])) return fail("invalid UUID format");
  }
  return id;
}

}  // namespace kelto
