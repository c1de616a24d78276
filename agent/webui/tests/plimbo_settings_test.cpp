// The start-up upgrade of the Plimbo service's embedding model.
#include "webui/plimbo_settings.hpp"

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

// The model is replaced only when the agent is standalone, both URLs belong to the service and the
// model is blank or the old name. Each refused case breaks exactly one of these conditions.
TEST(MigratePlimboEmbedModelTest, OnlyTheServicesOldOrMissingModelIsUpgraded) {
  testing::ScopedEnv env;
  env.set("KELTO_PLIMBO_DOMAIN", "plimbo.localhost");
  const Config saved = *config();
  struct Case {
    std::string name;
    bool standalone;
    std::string compatURL, embedURL, model;
    bool changed;
  };
  const std::string plimbo = "https://plimbo.localhost/v1";
  const Case cases[] = {
      {"old name", true, plimbo, plimbo + "/embeddings", "embed-general", true},
      {"blank", true, plimbo, plimbo + "/embeddings", "  ", true},
      {"a model of the user's", true, plimbo, plimbo + "/embeddings", "voyage-3.5", false},
      {"embeddings elsewhere", true, plimbo, "https://e.test/v1", "embed-general", false},
      {"another engine", true, "https://c.test/v1", plimbo + "/embeddings", "embed-general", false},
      {"managed", false, plimbo, plimbo + "/embeddings", "embed-general", false},
  };
  for (const Case& c : cases) {
    Config cfg;
    cfg.standalone = c.standalone;
    cfg.provider = "openai_compat";
    cfg.openaiCompatURL = c.compatURL;
    cfg.embedURL = c.embedURL;
    cfg.embedModel = c.model;
    publishConfig(cfg);
    EXPECT_EQ(migratePlimboEmbedModel(), c.changed) << c.name;
    // An upgrade gives "kelto-embed"; otherwise the configured model must stay exactly as it was.
    EXPECT_EQ(config()->embedModel, c.changed ? "kelto-embed" : c.model) << c.name;
  }
  // The configuration is process-wide, so the one from before the test is put back.
  publishConfig(saved);
}

}  // namespace
}  // namespace kelto
