// AES-256-GCM sealing with a random nonce.
#include "base/aes_gcm.hpp"

#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "base/crypto.hpp"

namespace kelto {
namespace {

// Seals and opens strings laid out as nonce, ciphertext and tag, driving OpenSSL's EVP interface
// in GCM mode. Both directions hold the cipher context in a smart pointer whose deleter frees it
// on every return path, and chain the calls with && so that the first failure skips the rest. The
// associated data is authenticated but not stored in the result, so the opener has to be given the
// same bytes.
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

const unsigned char* ucharsOf(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

Result<std::string> aes256GCMSeal(std::span<const std::uint8_t, 32> key, std::string_view aad, std::string_view plain) {
  // GCM ciphertext is as long as its plaintext: 5 bytes of plain give 12 + 5 + 16 = 33, with the
  // ciphertext at offset 12 and the tag at 17.
  std::string out(kGCMNonceSize + plain.size() + kGCMTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(out.data());
  randomBytes(std::span<std::uint8_t>(nonce, kGCMNonceSize));
  CipherPtr c(EVP_CIPHER_CTX_new());
  int len = 0;
  // The update with a null output takes in the associated data and has to precede the plaintext;
  // the tag exists only after the final call.
  bool ok = c && EVP_EncryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
            EVP_EncryptUpdate(c.get(), nullptr, &len, ucharsOf(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_EncryptUpdate(c.get(), nonce + kGCMNonceSize, &len, ucharsOf(plain),
                              static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(c.get(), nonce + kGCMNonceSize + len, &len) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_GET_TAG, kGCMTagSize,
                                nonce + kGCMNonceSize + plain.size()) == 1;
  if (!ok) return fail("aes-256-gcm: cipher failure");
  return out;
}

std::optional<std::string> aes256GCMOpen(std::span<const std::uint8_t, 32> key, std::string_view aad,
                                         std::string_view sealed) {
  // Also keeps the subtraction below from wrapping; exactly 28 bytes is an empty body.
  if (sealed.size() < kGCMNonceSize + kGCMTagSize) return std::nullopt;
  const auto* in = ucharsOf(sealed);
  const std::size_t bodySize = sealed.size() - kGCMNonceSize - kGCMTagSize;
  std::string out(bodySize, '\0');
  unsigned char tag[kGCMTagSize];
  std::memcpy(tag, in + kGCMNonceSize + bodySize, kGCMTagSize);
  CipherPtr c(EVP_CIPHER_CTX_new());
  int len = 0;
  auto* dst = reinterpret_cast<unsigned char*>(out.data());
  // The final call compares the tag, so it must be set before; until then the bytes in out are
  // unverified.
  bool ok = c && EVP_DecryptInit_ex(c.get(), EVP_aes_256_gcm(), nullptr, key.data(), in) == 1 &&
            EVP_DecryptUpdate(c.get(), nullptr, &len, ucharsOf(aad), static_cast<int>(aad.size())) == 1 &&
            EVP_DecryptUpdate(c.get(), dst, &len, in + kGCMNonceSize, static_cast<int>(bodySize)) == 1 &&
            EVP_CIPHER_CTX_ctrl(c.get(), EVP_CTRL_GCM_SET_TAG, kGCMTagSize, tag) == 1 &&
            EVP_DecryptFinal_ex(c.get(), dst + len, &len) == 1;
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace kelto
