/*
 * Holds one fresh Ed25519 key per object and hands out its public half in two encodings along with
 * signatures made by the private half. The constructor generates the key or throws, so the other
 * methods can rely on key_ being set. sigFile builds the one-line statement about an artifact and
 * passes it through sign.
 */
#include "support/update_signer.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <stdexcept>
#include <vector>

#include "base/crypto.hpp"

namespace kelto::testing {

UpdateSigner::UpdateSigner() {
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  if (pctx == nullptr || EVP_PKEY_keygen_init(pctx) != 1 || EVP_PKEY_keygen(pctx, &key) != 1) {
    // Freeing a null context is a no-op, so this branch also serves a failed allocation.
    EVP_PKEY_CTX_free(pctx);
    throw std::runtime_error("ed25519 keygen failed");
  }
  EVP_PKEY_CTX_free(pctx);
  key_ = key;
}

UpdateSigner::~UpdateSigner() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

std::string UpdateSigner::publicKeyBase64() const {
  std::string raw(32, '\0');
  size_t len = raw.size();
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), reinterpret_cast<unsigned char*>(raw.data()), &len);
  raw.resize(len);
  return base64Encode(raw);
}

std::string UpdateSigner::publicKeyPEM() const {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, static_cast<EVP_PKEY*>(key_));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  // data points into memory the BIO owns, so the text is copied before BIO_free.
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(bio);
  return pem;
}

std::string UpdateSigner::sign(std::string_view message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::string sig(64, '\0');
  size_t len = sig.size();
  // The digest argument stays null because Ed25519 hashes internally, and it needs the one-shot
  // EVP_DigestSign. The 64 signature bytes become 88 base64 characters.
  const bool ok = EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_)) == 1 &&
                  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                                 reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  EVP_MD_CTX_free(md);
  if (!ok) throw std::runtime_error("ed25519 sign failed");
  sig.resize(len);
  return base64Encode(sig);
}

std::string UpdateSigner::sigFile(std::string_view artifact, std::string_view platform,
                                  std::string_view version) const {
  const std::string statement = fmt::format("kelto-update-v1 sha256={} size={} platform={} version={}",
                                            sha256Hex(artifact), artifact.size(), platform, version);
  // The signature covers the statement without its line break, so a verifier must strip that
  // first.
  return statement + "\n" + sign(statement) + "\n";
}

std::string testPlatform() {
#if defined(__aarch64__)
  return "linux/arm64";
#else
  return "linux/amd64";
#endif
}

}  // namespace kelto::testing
