// Hashes, HMAC, secure random bytes, constant-time comparison, hex, base64 and UUIDs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

struct evp_md_ctx_st;

namespace kelto {

// ---- Digests (OpenSSL EVP) ----

[[nodiscard]] std::string md5Hex(std::string_view data);
[[nodiscard]] std::string sha1Hex(std::string_view data);
[[nodiscard]] std::array<uint8_t, 20> sha1(std::string_view data);
[[nodiscard]] std::array<uint8_t, 32> sha256(std::string_view data);
[[nodiscard]] std::string sha256Hex(std::string_view data);
// HMAC-SHA256 as 32 raw bytes, and as lower-case hex.
[[nodiscard]] std::string hmacSha256(std::string_view key, std::string_view data);
[[nodiscard]] std::string hmacSha256Hex(std::string_view key, std::string_view data);

// MD5 fed piece by piece, for files too large to hold at once.
class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(Md5&&) noexcept;
  Md5& operator=(Md5&&) noexcept;

  void update(std::string_view data);
  // The digest of everything fed so far; the hasher starts over afterwards.
  [[nodiscard]] std::string finishHex();

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};

// SHA-256 of many short inputs in a row: the context and the algorithm are set up once, not for
// every input as sha256() does.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&&) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&&) noexcept;

  [[nodiscard]] std::array<uint8_t, 32> digest(std::string_view data);

 private:
  struct CtxFree {
    void operator()(evp_md_ctx_st* ctx) const;
  };
  std::unique_ptr<evp_md_ctx_st, CtxFree> ctx_;
};

// ---- Random ----

// Fills out from the kernel's cryptographic source. Nothing safe can continue without it, so a
// failure of the source aborts the process with a message.
void randomBytes(std::span<uint8_t> out);
// nBytes random bytes as 2*nBytes lower-case hex digits.
[[nodiscard]] std::string randomHex(size_t nBytes);
[[nodiscard]] uint64_t randomUint64();
// n characters of a 55-character alphabet without look-alikes (no 0/O, 1/l/I, i, o).
[[nodiscard]] std::string randomPassword(int n);

// Equal contents in time independent of where they differ. Lengths are not secret: different
// lengths give false at once.
[[nodiscard]] bool constantTimeEqual(std::string_view a, std::string_view b);

// ---- Encodings ----

[[nodiscard]] std::string hexEncode(std::string_view data);
[[nodiscard]] std::string hexEncode(std::span<const uint8_t> data);
// Upper or lower case; errors as Go's encoding/hex ("encoding/hex: odd length hex string").
[[nodiscard]] Result<std::string> hexDecode(std::string_view hex);

// Go's four base64 encodings: standard and URL-safe alphabets, padded or raw (no padding).
enum class Base64 { kStd, kURL, kRawStd, kRawURL };
[[nodiscard]] std::string base64Encode(std::string_view data, Base64 variant = Base64::kStd);
// Go's decoder: line breaks (\r, \n) are skipped, padding must match the variant, and errors
// read "illegal base64 data at input byte N".
[[nodiscard]] Result<std::string> base64Decode(std::string_view text, Base64 variant = Base64::kStd);

// ---- UUIDs ----

using Uuid = std::array<uint8_t, 16>;

// RFC 4122 name spaces for uuidV5.
inline constexpr Uuid kUuidNamespaceDNS = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                                           0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
inline constexpr Uuid kUuidNamespaceURL = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                                           0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// A random (version 4) UUID, lower-case 8-4-4-4-12.
[[nodiscard]] std::string uuidV4();
// A name-based (version 5, SHA-1) UUID.
[[nodiscard]] std::string uuidV5(const Uuid& nameSpace, std::string_view name);
[[nodiscard]] std::string formatUUID(const Uuid& id);
// Accepts "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", the same in braces, with a "urn:uuid:" prefix,
// or as 32 hex digits; either case.
[[nodiscard]] Result<Uuid> parseUUID(std::string_view text);

}  // namespace kelto
