// A throw-away Ed25519 key that signs update statements the way a release is signed.
#pragma once

#include <string>
#include <string_view>

namespace kelto::testing {

class UpdateSigner {
 public:
  UpdateSigner();
  ~UpdateSigner();
  UpdateSigner(const UpdateSigner&) = delete;
  UpdateSigner& operator=(const UpdateSigner&) = delete;

  // The raw public key in standard base64 (as KELTO_UPDATE_PUBLIC_KEY takes it).
  [[nodiscard]] std::string publicKeyBase64() const;
  // The public key as a PEM "PUBLIC KEY" block.
  [[nodiscard]] std::string publicKeyPEM() const;
  // Standard base64 of the signature of the bytes.
  [[nodiscard]] std::string sign(std::string_view message) const;
  // The ".sig" file of an artifact: its statement, a line break, the signature.
  [[nodiscard]] std::string sigFile(std::string_view artifact, std::string_view platform,
                                    std::string_view version = "9.9.9") const;

 private:
  void* key_;
};

// "linux/amd64" or "linux/arm64" by the machine the tests run on.
[[nodiscard]] std::string testPlatform();

}  // namespace kelto::testing
