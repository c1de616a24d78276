// The pane's model; random draws by rejection, so no character is likelier than another.
#include "desktop/core/browser/pane_model.hpp"

#include <array>
#include <cstdint>

#include "base/crypto.hpp"

namespace keltomac {

std::string newTabID() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // 252 is the largest multiple of 36 below 256: bytes at or above it are drawn again.
  constexpr uint8_t kLimit = 252;
  std::string id = "klt";
  while (id.size() < 9) {
    std::array<uint8_t, 8> bytes{};
    kelto::randomBytes(bytes);
    for (uint8_t b : bytes) {
      if (b >= kLimit || id.size() == 9) continue;
      id += kAlphabet[b % kAlphabet.size()];
    }
  }
  return id;
}

}  // namespace keltomac
