// Context windows: the configured window, the Kimi sizes, the catalog length and the known table,
// in that order of precedence.
#include "models/context_window.hpp"

#include <gtest/gtest.h>

#include "models/model_catalog.hpp"
#include "models/tests/model_test_support.hpp"

namespace kelto {
namespace {

class ContextWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *config();
    testing::editConfig([](Config& c) {
      c.provider = "openai_compat";
      // Never dialled: the catalog below is stored fresh.
      c.openaiCompatURL = "http://127.0.0.1:9/v1";
      c.openaiCompatKey = "sk-window";
      c.anthropicModel = "Default-Model";
    });
    resetCatalogCache();
    ASSERT_TRUE(rememberCatalog(
        {"http://127.0.0.1:9/v1", "sk-window", false},
        {{"listed-model", {{"context_length", 64000}}}, {"gpt-5-listed", {{"context_length", 32000}}}}));
  }
  void TearDown() override {
    resetCatalogCache();
    setCatalogEngineHooks({});
    publishConfig(saved_);
  }

 private:
  Config saved_;
};

TEST_F(ContextWindowTest, KnownTableByExactNameAndLowerCasedPrefix) {
  struct Case {
    const char* model;
    int window;
  } cases[] = {
      {"gemini-cli", 1'000'000}, {"GEMINI-CLI", 128'000},  // the exact row misses, no prefix matches
      {"claudecli", 200'000},    {"claudecli/opus", 200'000}, {"claude-sonnet-4", 200'000},
      {"Claude-Opus", 200'000},  {"gpt-4.1-mini", 1'000'000}, {"o1-preview", 200'000},
      {"o3-mini", 200'000},      {"o4-mini", 200'000},        {"o3", 128'000},
      {"gpt-5", 400'000},        {"GPT-5-Codex", 400'000},    {"gpt-4o", 128'000},
      {"gpt-4", 128'000},        {"mystery", 128'000},        {"", 128'000},
  };
  for (const auto& tc : cases) EXPECT_EQ(modelContextWindow(tc.model), tc.window) << tc.model;
}

TEST_F(ContextWindowTest, KimiSizesFromTheCLICatalogElseKnown) {
  struct Case {
    const char* model;
    int withoutCatalog;
  } cases[] = {
      {"kimi-cli", 1'048'576},
      {"kimi-code/k3-256k", 262'144},
      {"kimi-code/kimi-for-coding-highspeed", 262'144},
      {"kimi-code/anything", 1'048'576},
      {"Kimi-CLI", 128'000},  // case as given
  };
  for (const auto& tc : cases) EXPECT_EQ(modelContextWindow(tc.model), tc.withoutCatalog) << tc.model;

  setCatalogEngineHooks(
      {.kimiContextSize = [](std::string_view m) { return m == "kimi-code/k3-256k" ? 300 : 0; }});
  EXPECT_EQ(modelContextWindow("kimi-code/k3-256k"), 300);
  EXPECT_EQ(modelContextWindow("kimi-cli"), 1'048'576);
}

TEST_F(ContextWindowTest, ConfiguredWindowThenCatalogLengthForTheDefaultModelOnly) {
  // The catalog length of a listed model beats the table.
  EXPECT_EQ(modelContextWindow("listed-model"), 64'000);
  EXPECT_EQ(modelContextWindow("gpt-5-listed"), 32'000);

  testing::editConfig([](Config& c) {
    c.contextWindow = 300'000;
    c.catalogContextLength = 50'000;
  });
  for (const char* m : {"Default-Model", "default-model", "DEFAULT-MODEL"}) {
    EXPECT_EQ(modelContextWindow(m), 300'000) << m;
  }
  EXPECT_EQ(modelContextWindow("listed-model"), 64'000);
  EXPECT_EQ(modelContextWindow("gpt-5"), 400'000);

  // The configured window of a Kimi default model beats the Kimi sizes.
  testing::editConfig([](Config& c) { c.anthropicModel = "kimi-code/k3-256k"; });
  EXPECT_EQ(modelContextWindow("kimi-code/k3-256k"), 300'000);

  // Without a configured window the catalog length applies, but not ahead of the Kimi sizes.
  testing::editConfig([](Config& c) { c.contextWindow = 0; });
  EXPECT_EQ(modelContextWindow("kimi-code/k3-256k"), 262'144);
  testing::editConfig([](Config& c) { c.anthropicModel = "default-model"; });
  EXPECT_EQ(modelContextWindow("Default-Model"), 50'000);
  EXPECT_EQ(modelContextWindow("other"), 128'000);
}

}  // namespace
}  // namespace kelto
