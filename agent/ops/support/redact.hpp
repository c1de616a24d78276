// Keeping secrets out of a support bundle made without keys: the actual values found in the
// configuration and stored data, secret-named fields, and fixed credential patterns.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "ops/support/streams.hpp"

namespace kelto {

inline constexpr std::string_view kRedacted = "[REDACTED]";
inline constexpr std::string_view kOversizedLine = "[OVERSIZED LINE OMITTED FOR CREDENTIAL FILTERING]";
inline constexpr std::string_view kPrivateKeyRedacted = "[PRIVATE KEY REDACTED]";
inline constexpr std::size_t kMaxRedactedLine = 1024 * 1024;

// Whether a field of this name holds a secret.
[[nodiscard]] bool supportSecretField(std::string_view name);
// Whether a path below a walked root names a credential (a file, or a folder on its way).
[[nodiscard]] bool supportCredentialFile(std::string_view relPath);

// One JSON value from bytes; anything after it is an error.
[[nodiscard]] Result<nlohmann::json> supportDecodeJSON(std::string_view bytes);

// Opens standard base64 of a 12-byte nonce and AES-256-GCM ciphertext under key.
[[nodiscard]] Result<std::string> supportOpenCipher(std::span<const std::uint8_t, 32> key,
                                                    std::string_view b64, std::string_view aad);

class supportRedactor {
 public:
  // Every text in v, 4 bytes to 1 MiB long, becomes a secret.
  void remember(const nlohmann::json& v);
  void rememberText(std::string_view s);
  // The values of secret-named members anywhere in v are remembered.
  void discover(const nlohmann::json& v);
  // Builds the replacer; no secret is added after.
  void freeze();

  [[nodiscard]] std::string text(std::string_view s) const;
  [[nodiscard]] nlohmann::json value(const nlohmann::json& v) const;
  // A JSON document rewritten by the rules of value(), compact, with its members in their order
  // and its numbers as written (1.50 stays 1.50); an error when it is not one JSON value.
  [[nodiscard]] Result<std::string> jsonText(std::string_view document) const;
  // Copies reader to writer line by line through text, dropping key blocks and oversized lines.
  [[nodiscard]] Status lines(ByteWriter& out, ByteReader& in) const;

  std::size_t secretCount() const { return secrets_.size(); }

 private:
  std::string replaceSecrets(std::string_view s) const;

  std::set<std::string> secrets_;
  bool frozen_ = false;
  // By first byte: the secrets that start with it, longest first.
  std::array<std::vector<std::string>, 256> byFirst_{};
};

}  // namespace kelto
