// The Kimi model catalog from config.toml and its cache.
#include "cli_engines/kimi_catalog.hpp"

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::writeTestFile;

const std::vector<std::string> kFixed = {"kimi-cli", "kimi-code/k3", "kimi-code/k3-256k", "kimi-code/kimi-for-coding",
                                         "kimi-code/kimi-for-coding-highspeed"};

TEST(ParseKimiModelCatalog, OnlyKimiProvidersUnderTheKimiCodePrefix) {
  const KimiModelCatalog cat = parseKimiModelCatalog(R"(
default_model = "kimi-code/b"
[models."kimi-code/b"]
provider = "kimi-main"
max_context_size = 262144
[models."kimi-code/a"]
provider = "my-kimi"
max_context_size = -5
[models."kimi-code/openai"]
provider = "openai"
max_context_size = 1000
[models."other/kimi"]
provider = "kimi"
)");
  EXPECT_TRUE(cat.valid);
  EXPECT_EQ(cat.defaultContext, 262144);
  EXPECT_EQ(cat.models, (std::vector<KimiDiscoveredModel>{{"kimi-code/a", 0}, {"kimi-code/b", 262144}}));

  const KimiModelCatalog zero = parseKimiModelCatalog("default_model = \"kimi-code/z\"\n[models.\"kimi-code/z\"]\nprovider=\"kimi\"\nmax_context_size=0\n");
  EXPECT_EQ(zero.defaultContext, 0);
  EXPECT_FALSE(parseKimiModelCatalog("default_model = [").valid);
}

TEST(KimiCLICatalog, FileStatesAndEditsSeenAtOnce) {
  TempDir home;
  ScopedEnv env;
  env.set("KIMI_CODE_HOME", home.path());
  const std::string path = home.file("config.toml");

  // No file, a file that is no TOML, one over 1 MiB: the fixed choices and no sizes.
  EXPECT_EQ(kimiCLIModelChoices(), kFixed);
  EXPECT_EQ(kimiCLIContextSize("kimi-cli"), 0);
  writeTestFile(path, "[[[");
  EXPECT_EQ(kimiCLIModelChoices(), kFixed);
  writeTestFile(path, "# " + std::string(1 << 20, 'x'));
  EXPECT_EQ(kimiCLIModelChoices(), kFixed);

  writeTestFile(path, "[models.\"kimi-code/fake\"]\nprovider = \"openai\"\n");
  EXPECT_EQ(kimiCLIModelChoices(), std::vector<std::string>{"kimi-cli"});

  writeTestFile(path, "default_model = \"kimi-code/fake\"\n[models.\"kimi-code/fake\"]\nprovider = \"fakekimi\"\n"
                      "max_context_size = 128000\n");
  EXPECT_EQ(kimiCLIModelChoices(), (std::vector<std::string>{"kimi-cli", "kimi-code/fake"}));
  EXPECT_EQ(kimiCLIContextSize("kimi-cli"), 128000);
  EXPECT_EQ(kimiCLIContextSize("kimi-code/fake"), 128000);
  EXPECT_EQ(kimiCLIContextSize("kimi-code/other"), 0);

  // Same size, other content: the digest sees the edit.
  writeTestFile(path, "default_model = \"kimi-code/fake\"\n[models.\"kimi-code/fake\"]\nprovider = \"fakekimi\"\n"
                      "max_context_size = 256000\n");
  EXPECT_EQ(kimiCLIContextSize("kimi-code/fake"), 256000);
}

}  // namespace
}  // namespace kelto
