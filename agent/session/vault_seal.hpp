// The local vault key and the sealing of secrets at rest with it.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

// The 32-byte key of config.json's vault_key, made and saved on first use. A key that does not
// decode to 32 bytes is corrupt and never replaced, so nothing sealed under it is lost for good.
[[nodiscard]] Result<std::array<std::uint8_t, 32>> vaultKey();

// AES-256-GCM under the vault key with a fresh 12-byte nonce: standard base64 of nonce and sealed
// bytes.
[[nodiscard]] Result<std::string> vaultEncrypt(std::string_view plain);
[[nodiscard]] Result<std::string> vaultDecrypt(std::string_view sealed);

}  // namespace kelto
