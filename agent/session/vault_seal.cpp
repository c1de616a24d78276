// The local vault key and the sealing of secrets at rest with it.
#include "session/vault_seal.hpp"

#include <cstring>
#include <mutex>

#include "base/aes_gcm.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "core/config.hpp"

namespace kelto {

namespace {

std::mutex& vaultKeyMutex() {
  static std::mutex mu;
  return mu;
}

Result<std::array<std::uint8_t, 32>> decodeKey(std::string_view text) {
  auto raw = base64Decode(text);
  if (!raw || raw->size() != 32) return fail("vault_key in config.json is corrupt");
  std::array<std::uint8_t, 32> key{};
  std::memcpy(key.data(), raw->data(), key.size());
  return key;
}

}  // namespace

Result<std::array<std::uint8_t, 32>> vaultKey() {
  std::lock_guard lock(vaultKeyMutex());
  std::string stored = config()->vaultKey;
  if (!stored.empty()) return decodeKey(stored);
  std::array<std::uint8_t, 32> key{};
  randomBytes(key);
  const std::string text = base64Encode(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
  // Someone else may have set the key since the snapshot was read: keep theirs.
  std::string kept;
  Status saved = updateConfig([&](Config& c) {
    if (c.vaultKey.empty()) c.vaultKey = text;
    kept = c.vaultKey;
  });
  if (!saved) {
    // A key that was never saved would seal values nothing could open after a restart.
    (void)updateConfig([&](Config& c) {
      if (c.vaultKey == text) c.vaultKey.clear();
    });
    return failWrap("cannot persist the vault key", saved.error());
  }
  if (kept != text) return decodeKey(kept);
  KLOG("[vault] created the local vault key (config.json)");
  return key;
}

Result<std::string> vaultEncrypt(std::string_view plain) {
  auto key = TRY(vaultKey());
  std::string sealed = TRY(aes256GCMSeal(key, {}, plain));
  return base64Encode(sealed);
}

Result<std::string> vaultDecrypt(std::string_view sealedText) {
  auto key = TRY(vaultKey());
  std::string sealed = TRY(base64Decode(sealedText));
  if (sealed.size() < kGCMNonceSize) return fail("ciphertext too short");
  auto plain = aes256GCMOpen(key, {}, sealed);
  if (!plain) return fail("cannot decrypt (wrong vault key?)");
  return std::move(*plain);
}

}  // namespace kelto
