// AES-256-GCM: what was sealed opens only with the same key and additional data, unaltered.
#include "base/aes_gcm.hpp"

#include <array>

#include <gtest/gtest.h>

namespace kelto {
namespace {

TEST(AesGcmTest, OpensOnlyWhatWasSealedUnderTheSameKeyAndData) {
  std::array<std::uint8_t, 32> key{};
  key[0] = 1;
  std::array<std::uint8_t, 32> other = key;
  other[31] = 9;
  auto sealed = aes256GCMSeal(key, "aad", "plain text");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), kGCMNonceSize + 10 + kGCMTagSize);
  EXPECT_NE(*aes256GCMSeal(key, "aad", "plain text"), *sealed);  // a fresh nonce each time
  EXPECT_EQ(aes256GCMOpen(key, "aad", *sealed).value_or("?"), "plain text");
  EXPECT_EQ(aes256GCMOpen(key, "", *aes256GCMSeal(key, "", "")).value_or("?"), "");

  std::string flipped = *sealed;
  flipped[kGCMNonceSize] ^= 1;
  EXPECT_FALSE(aes256GCMOpen(key, "aad", flipped));
  EXPECT_FALSE(aes256GCMOpen(key, "aaD", *sealed));
  EXPECT_FALSE(aes256GCMOpen(other, "aad", *sealed));
  EXPECT_FALSE(aes256GCMOpen(key, "aad", sealed->substr(0, kGCMNonceSize + kGCMTagSize - 1)));
}

}  // namespace
}  // namespace kelto
