// The vault key's creation and the sealing of values under it.
#include "session/vault_seal.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "core/config.hpp"
#include "core/tests/agent_db_fixture.hpp"

namespace kelto::testing {
namespace {

// Seals and opens text under the key in config()->vaultKey, which the first vaultEncrypt creates
// and writes to config.json. The tests go from no key, through a damaged ciphertext and a damaged
// key, to a data folder that cannot be written. They change the key by copying the current Config
// and publishing the copy, because vaultEncrypt and vaultDecrypt take no key argument.
class VaultSealTest : public AgentDBTest {};

TEST_F(VaultSealTest, TheFirstSealMakesAndSavesTheKeyOnce) {
  auto sealed = vaultEncrypt("hello");
  ASSERT_TRUE(sealed) << sealed.error().text();
  const std::string key = config()->vaultKey;
  ASSERT_EQ(base64Decode(key).value_or("").size(), 32u);
  EXPECT_NE(readTestFile(dir_.file("config.json")).find(key), std::string::npos);
  EXPECT_EQ(logsContaining("[vault] created the local vault key (config.json)").size(), 1u);

  auto again = vaultEncrypt("hello");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *sealed);  // a fresh nonce each time
  EXPECT_EQ(config()->vaultKey, key);
  EXPECT_EQ(logsContaining("[vault] created").size(), 1u);
  EXPECT_EQ(vaultDecrypt(*sealed).value_or("?"), "hello");
  // The middle term is the five bytes of "hello"; sealing adds 28 more around them, 33 in all.
  EXPECT_EQ(base64Decode(*sealed).value_or("").size(), 12u + 5u + 16u);
}

TEST_F(VaultSealTest, DamagedCiphertextAndKeysAreRefusedWithTheirTexts) {
  auto sealed = vaultEncrypt("value");
  ASSERT_TRUE(sealed);
  std::string raw = base64Decode(*sealed).value_or("");
  // One flipped bit leaves the length and the base64 valid, so only the integrity check on opening
  // can refuse it.
  raw.back() ^= 1;
  struct Case {
    std::string name, text, error;
  };
  const std::vector<Case> cases = {
      {"tampered", base64Encode(raw), "cannot decrypt (wrong vault key?)"},
      {"short", base64Encode("0123456789a"), "ciphertext too short"},
      {"not base64", "***", "illegal base64 data at input byte 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto opened = vaultDecrypt(c.text);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().text(), c.error);
  }

  // A corrupt key is never replaced: values sealed under the real one must stay recoverable.
  Config c = *config();
  // This is valid base64 but decodes to 16 bytes, not the 32 of a created key.
  c.vaultKey = base64Encode("sixteen bytes!!!");
  publishConfig(c);
  for (auto r : {vaultEncrypt("x"), vaultDecrypt(*sealed)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "vault_key in config.json is corrupt");
  }
  EXPECT_EQ(config()->vaultKey, c.vaultKey);
}

TEST_F(VaultSealTest, AKeyThatCannotBeSavedIsNotKept) {
  Config c = *config();
  c.vaultKey.clear();
  writeTestFile(dir_.file("plain"), "");
  c.dataDir = dir_.file("plain/sub");  // under a file: no folder can be made there
  publishConfig(c);
  auto sealed = vaultEncrypt("x");
  ASSERT_FALSE(sealed);
  EXPECT_TRUE(sealed.error().text().starts_with("cannot persist the vault key: ")) << sealed.error().text();
  // The failed save must leave no key in memory either, or later values would be sealed under a
  // key that is lost on restart.
  EXPECT_EQ(config()->vaultKey, "");
}

}  // namespace
}  // namespace kelto::testing
