// AES-256-GCM sealing with a random nonce (OpenSSL EVP).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

inline constexpr std::size_t kGCMNonceSize = 12;
inline constexpr std::size_t kGCMTagSize = 16;

// Seals plain under a 32-byte key with a fresh random 12-byte nonce: nonce, ciphertext, 16-byte tag.
[[nodiscard]] Result<std::string> aes256GCMSeal(std::span<const std::uint8_t, 32> key, std::string_view aad,
                                                std::string_view plain);
// Opens what aes256GCMSeal made; none when it is too short or fails to authenticate.
[[nodiscard]] std::optional<std::string> aes256GCMOpen(std::span<const std::uint8_t, 32> key, std::string_view aad,
                                                       std::string_view sealed);

}  // namespace kelto
