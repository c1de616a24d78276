// Provider ids from the configuration and the Plimbo address test.
#include "models/provider_identity.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "core/config.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

TEST(ProviderIdentityTest, PlimboURLMatchesTheDomainAndItsSubdomainsOnly) {
  const std::string kDomain = plimboDomain();
  struct Case {
    std::string address;
    bool plimbo;
  };
  const Case cases[] = {
      {kDomain, true},
      {"  HTTPS://APP." + toUpperASCII(kDomain) + ":8443/v1/chat?x=1  ", true},
      {"app." + kDomain + "/v1", true},
      {"wss://a.b." + kDomain + "?q", true},
      {kDomain + ".example.com", false},         // begins with the domain, then another domain
      {"https://not" + kDomain + "/v1", false},  // ends in the domain without a dot before it
      {"https://." + kDomain, true},
      {"https://example.com/" + kDomain, false},
      {"", false},
      {"https://", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isPlimboURL(c.address), c.plimbo) << c.address;
}

TEST(ProviderIdentityTest, PlimboAddressesAndBaseAddressForm) {
  testing::ScopedEnv env;
  env.set("KELTO_PLIMBO_DOMAIN", "Plimbo.Localhost");
  EXPECT_EQ(plimboDefaultBaseURL(), "https://plimbo.localhost/v1");
  EXPECT_EQ(plimboEmbedURL(), "https://plimbo.localhost/v1/embeddings");
  EXPECT_EQ(plimboSpeechBase(), "https://plimbo.localhost/elevenlabs");
  for (const std::string& a : {plimboDefaultBaseURL(), plimboEmbedURL(), plimboSpeechBase()})
    EXPECT_TRUE(isPlimboURL(a)) << a;
  EXPECT_EQ(trimBaseURL(" \thttps://h.test/v1// \n"), "https://h.test/v1");
  EXPECT_EQ(trimBaseURL(" / "), "");
  EXPECT_EQ(trimBaseURL("https://h.test/ v1"), "https://h.test/ v1");
}

TEST(ProviderIdentityTest, ProviderFollowsEngineThenProviderThenModelName) {
  const std::string kDomain = plimboDomain();
  struct Case {
    std::string agentType, model, provider, compatURL, want;
  };
  const Case cases[] = {
      {"claude-code", "gpt-4o", "openai", "", "claude-cli"},
      {"standard", "claudecli", "openai_compat", "", "claude-cli"},
      {"gemini-cli", "", "openai", "", "gemini-cli"},
      {"codex-cli", "", "", "", "codex-cli"},
      {"kimi-cli", "", "", "", "kimi-cli"},
      {"", "m", "openai_compat", "HTTPS://APP." + toUpperASCII(kDomain) + ":443/v1/", "plimbo"},
      {"", "m", "openai_compat", "https://" + kDomain + ".other.net/v1", "openai_compat"},
      {"", "m", "openai_compat", "https://x" + kDomain + "/v1", "openai_compat"},
      {"", "m", "openai", "", "openai"},
      {"", "GPT-4o", "", "", "openai"},
      {"", "o3-mini", "", "", "openai"},
      {"", "claude-sonnet-4", "", "", "anthropic"},
      {"", "gpt-4o", "mystery", "", "anthropic"},
      {"Claude-Code", "", "", "", "anthropic"},  // comparisons are exact
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.agentType = c.agentType;
    cfg.anthropicModel = c.model;
    cfg.provider = c.provider;
    cfg.openaiCompatURL = c.compatURL;
    EXPECT_EQ(uiProvider(cfg), c.want)
        << c.agentType << " " << c.model << " " << c.provider << " " << c.compatURL;
  }
}

TEST(ProviderIdentityTest, DomainOverrideFromTheEnvironment) {
  testing::ScopedEnv env;
  env.unset("KELTO_PLIMBO_DOMAIN");
  EXPECT_EQ(plimboDomain(), "plimbo.ai");
  env.set("KELTO_PLIMBO_DOMAIN", "plimbo.test");
  struct Case {
    std::string url, want;
  };
  const Case cases[] = {
      {"HTTPS://App.Plimbo.Test:8443/v1?x=1", "plimbo"},       {"https://plimbo.test/v1", "plimbo"},
      {"https://plimbo.test.example.com/v1", "openai_compat"}, {"https://xplimbo.test", "openai_compat"},
      {"https://app.plimbo.ai/v1", "openai_compat"},  // the real domain no longer counts
  };
  for (const auto& c : cases) {
    Config cfg;
    cfg.provider = "openai_compat";
    cfg.openaiCompatURL = c.url;
    EXPECT_EQ(uiProvider(cfg), c.want) << c.url;
    EXPECT_EQ(isPlimboURL(c.url), c.want == "plimbo") << c.url;
  }
}

}  // namespace
}  // namespace kelto
