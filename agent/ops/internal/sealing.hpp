// Key files and AES-256-GCM sealing shared by two-factor state and the agent lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

using SealKey = std::array<std::uint8_t, 32>;

inline constexpr size_t kSealNonceSize = 12;
inline constexpr size_t kSealTagSize = 16;

// The 32 bytes of the key file at path. With mayCreate a missing file is made exclusively (0600,
// flushed with its folder); an existing file is never replaced. Every other failure, and a file
// of another size, gives the error text unavailable.
[[nodiscard]] Result<SealKey> loadKeyFile(const std::string& path, bool mayCreate,
                                          std::string_view unavailable);

// nonce(12) || ciphertext || tag(16) under a fresh random nonce.
[[nodiscard]] Result<std::string> gcmSeal(const SealKey& key, std::string_view aad, std::string_view text);
// Nothing when the blob does not open under the key and additional data.
[[nodiscard]] std::optional<std::string> gcmOpen(const SealKey& key, std::string_view aad,
                                                 std::string_view sealed);

}  // namespace kelto
