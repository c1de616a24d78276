// Update statements, their signatures, the ELF check and the accepted download addresses.
#include "ops/update_verify.hpp"

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "core/config.hpp"
#include "ops/binary_update.hpp"
#include "support/scoped_env.hpp"
#include "support/update_signer.hpp"

namespace kelto {
namespace {

using testing::UpdateSigner;

const std::string kHex = std::string(64, 'a');

TEST(UpdateStatement, ParsesOnlyTheExactForm) {
  auto ok = parseUpdateStatement("kelto-update-v1 sha256=" + kHex + " size=1048576 platform=linux/amd64 version=1.2.3");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->sha256, kHex);
  EXPECT_EQ(ok->size, 1048576u);
  EXPECT_EQ(ok->platform, "linux/amd64");
  EXPECT_EQ(ok->version, "1.2.3");

  const std::string bad[] = {
      "",
      "kelto-update-v2 sha256=" + kHex + " size=1 platform=linux/amd64 version=1",
      "kelto-update-v1 sha256=" + std::string(64, 'A') + " size=1 platform=linux/amd64 version=1",
      "kelto-update-v1 sha256=" + kHex.substr(1) + " size=1 platform=linux/amd64 version=1",
      "kelto-update-v1 sha256=" + kHex + " size=-1 platform=linux/amd64 version=1",
      "kelto-update-v1 sha256=" + kHex + " size=1 platform=linux/amd64",
      "kelto-update-v1 size=1 sha256=" + kHex + " platform=linux/amd64 version=1",
      "kelto-update-v1 sha256=" + kHex + " size=1 platform=linux/amd64 version=1 extra=2",
      "kelto-update-v1 sha256=" + kHex + " size= platform=linux/amd64 version=1",
  };
  for (const auto& line : bad) EXPECT_FALSE(parseUpdateStatement(line)) << line;
}

TEST(UpdateSignature, OnlyATrustedKeyOverTheExactStatement) {
  UpdateSigner signer, stranger;
  const std::string key = *base64Decode(signer.publicKeyBase64());
  const std::string sig = signer.sigFile(std::string(100, 'x'), "linux/amd64");
  auto st = verifiedStatement(sig, {key});
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->size, 100u);

  EXPECT_FALSE(verifiedStatement(sig, {*base64Decode(stranger.publicKeyBase64())}));
  EXPECT_TRUE(verifiedStatement(sig, {*base64Decode(stranger.publicKeyBase64()), key}));
  std::string altered = sig;
  altered.replace(altered.find("size=100"), 8, "size=101");
  EXPECT_FALSE(verifiedStatement(altered, {key}));
  EXPECT_FALSE(verifiedStatement(sig.substr(0, sig.find('\n')), {key}));  // no signature line
  EXPECT_FALSE(verifiedStatement(sig + "more\n", {key}));
  EXPECT_FALSE(verifiedStatement(sig + std::string(4096, ' '), {key}));
  // A signature over the statement with its line break is not one over the statement.
  const std::string line = sig.substr(0, sig.find('\n'));
  EXPECT_FALSE(verifiedStatement(line + "\n" + signer.sign(line + "\n"), {key}));
}

TEST(UpdateKeys, ExtraKeyOnlyFromTheEnvironmentAndOnlyWhenValid) {
  UpdateSigner signer;
  testing::ScopedEnv env;
  env.unset("KELTO_UPDATE_PUBLIC_KEY");
  const auto base = trustedUpdateKeys();
  ASSERT_EQ(base.size(), 1u);
  env.set("KELTO_UPDATE_PUBLIC_KEY", signer.publicKeyBase64());
  EXPECT_EQ(trustedUpdateKeys().size(), 2u);
  env.set("KELTO_UPDATE_PUBLIC_KEY", base64Encode(std::string(31, 'k')));
  EXPECT_EQ(trustedUpdateKeys().size(), 1u);
}

std::string elfHead(char cls, char data, unsigned type, unsigned machine) {
  std::string h(64, '\0');
  h.replace(0, 4, "\x7f" "ELF");
  h[4] = cls;
  h[5] = data;
  h[16] = static_cast<char>(type & 0xff);
  h[18] = static_cast<char>(machine & 0xff);
  return h;
}

TEST(UpdateElf, ExecutablesForThisMachineOnly) {
#if defined(__aarch64__)
  const unsigned own = 183, other = 62;
#else
  const unsigned own = 62, other = 183;
#endif
  const struct {
    std::string head;
    bool ok;
  } cases[] = {
      {elfHead(2, 1, 3, own), true},           {elfHead(2, 1, 2, own), true},
      {elfHead(2, 1, 1, own), false},          {elfHead(2, 1, 3, other), false},
      {elfHead(1, 1, 3, own), false},          {elfHead(2, 2, 3, own), false},
      {"<!doctype html><html>" + std::string(60, ' '), false},
      {elfHead(2, 1, 3, own).substr(0, 19), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(isExecutableForThisMachine(cases[i].head), cases[i].ok) << i;
}

TEST(UpdateAddress, HttpsOrLoopbackOnTheManagerOrUpdateHost) {
  Config cfg = defaultConfig();
  cfg.managerHost = "mgr.example";
  cfg.updateBase = "http://127.0.0.1:9000";
  publishConfig(cfg);
  const struct {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://mgr.example/binary-dir/linux-amd64", true},
      {"HTTPS://MGR.example:8443/bin", true},
      {"http://127.0.0.1:9000/bin", true},
      {"http://127.0.0.1:5555/bin", true},
      {"http://mgr.example/bin", false},
      {"https://other.example/bin", false},
      {"http://10.0.0.5/bin", false},
      {"file:///etc/passwd", false},
      {"ftp://mgr.example/bin", false},
      {"https://mgr.example.evil.test/bin", false},
      {"https://mgr.example@evil.test/bin", false},
  };
  for (const auto& c : cases) {
    auto st = checkUpdateAddress(c.url);
    EXPECT_EQ(st.has_value(), c.ok) << c.url;
    if (!st) {
      EXPECT_EQ(updateFailureStatus(st.error()), 400);
      EXPECT_EQ(st.error().text(), "update address must be https, or http on loopback, on the manager or update host");
    }
  }
  publishConfig(defaultConfig());
}

TEST(UpdateText, AddressesAndSizes) {
  Config cfg = defaultConfig();
  cfg.managerHost = "https://mgr.example/";
  publishConfig(cfg);
  EXPECT_EQ(resolveBinaryURL("https://x/y"), "https://x/y");
  EXPECT_EQ(resolveBinaryURL(""), "https://mgr.example/binary-dir/" + std::string(testing::testPlatform()).replace(5, 1, "-"));
  publishConfig(defaultConfig());
  EXPECT_EQ(formatBytes(614400), "600.0 KB");
  EXPECT_EQ(formatBytes(1048576), "1.0 MB");
  EXPECT_EQ(formatBytes(1572864), "1.5 MB");
}

}  // namespace
}  // namespace kelto
