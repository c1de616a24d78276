// The model catalog read at start-up by a standalone agent on an OpenAI-compatible server: the
// request it sends, what it writes into config.json and what it logs when the list fails it.
#include <sys/stat.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "fakes/catalog_dialect.hpp"
#include "support/agent_process.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs an agent process against a fake model server and judges it from outside, by its log, the
// requests the fake recorded and the config.json left on disk. A test scripts the catalog on the
// fake first and only then calls start(), because the agent reads the list while starting. The log
// line is awaited before requests or saved values are checked.
class CatalogStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    fake = std::move(*made);
  }

  // Writes config.json (0600) for a compatible server on the fake and starts the agent.
  std::unique_ptr<AgentProcess> start(std::string_view model, int catalogLength) {
    // The URL ends in the chat path and a slash, yet the list is expected at /v1/models of the
    // same base, so the agent has to derive that address.
    json cfg = {{"provider", "openai_compat"},
                {"openai_compat_url", fake->baseURL() + "/v1/chat/completions/"},
                {"openai_compat_key", "sk-cat"},
                {"anthropic_model", model},
                {"catalog_context_length", catalogLength},
                {"cloud_url", fake->baseURL()}};  // tags the fake as one of the maker's hosts
    writeTestFile(dir.file("config.json"), dumpJSON(cfg));
    EXPECT_EQ(::chmod(dir.file("config.json").c_str(), 0600), 0);
    int port = freePort();
    auto agent = std::make_unique<AgentProcess>(AgentOptions{{"--standalone", "--port", std::to_string(port)},
                                                             {{"KELTO_DATA_DIR", dir.path()}},
                                                             dir.path(),
                                                             dir.file("agent.log")});
    // ASSERT macros need a void function, so a failed start is recorded here and the test still
    // goes on with the returned agent.
    EXPECT_TRUE(agent->waitServing(port, 60s)) << agent->log();
    return agent;
  }

  // Text that does not parse becomes a JSON null. Indexing that by key gives null, so a comparison
  // with a number fails instead of throwing.
  json savedConfig() const { return parseJSON(readTestFile(dir.file("config.json"))).value_or(nullptr); }

  TempDir dir;
  std::unique_ptr<FakeModelServer> fake;
};

TEST_F(CatalogStartTest, ListedModelWritesItsWindowAndLevels) {
  // The wanted model comes second, with another window than the first: taking the first entry
  // blindly would give 8192, not 131072.
  catalog::serveCatalog(*fake, json::array({catalog::modelEntry("other", 8192),
                                            catalog::withReasoningObject(catalog::modelEntry("m-cat", 131072),
                                                                         {"low", "high"}, "high")}));
  auto agent = start("m-cat", 0);
  ASSERT_TRUE(agent->waitForLog(
      "[catalog] m-cat: context window 131072 tokens, 2 thinking level(s) (from provider catalog)", 30s))
      << agent->log();

  auto sent = catalog::catalogRequests(*fake);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer sk-cat");
  EXPECT_EQ(sent[0].header("X-Plimbo-Meta-App"), "kelto");
  EXPECT_EQ(sent[0].header("X-Plimbo-Meta-Workflow"), "catalog");
  EXPECT_EQ(sent[0].header("X-Plimbo-Meta-Environment"), "production");
  EXPECT_FALSE(sent[0].headers.has("X-Plimbo-Session-Id"));

  json cfg = savedConfig();
  EXPECT_EQ(cfg["catalog_context_length"], 131072);
  // Compared exactly: "default" stands only on the level named as default, and "low" has no such
  // key.
  EXPECT_EQ(cfg["reasoning_levels"], json::parse(R"([{"id":"low"},{"id":"high","default":true}])"));
  EXPECT_EQ(cfg["reasoning_default"], "high");
  EXPECT_EQ(cfg["anthropic_model"], "m-cat");
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("config.json").c_str(), &st), 0);
  // The mask drops the file type bits, leaving the permissions that start() set.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CatalogStartTest, UnlistedModelAndFailedListLeaveTheDefault) {
  catalog::serveCatalog(*fake, json::array({catalog::modelEntry("m-cat", 131072)}));
  {
    // The block destroys this agent before the file is checked and before a second one starts in
    // the same folder.
    auto agent = start("m-x", 0);
    EXPECT_TRUE(agent->waitForLog(
        "[catalog] m-x: not listed by the provider — context window stays at the built-in default", 30s))
        << agent->log();
  }
  EXPECT_EQ(savedConfig()["catalog_context_length"], 0);

  catalog::serveCatalogError(*fake, 500, "boom");
  {
    auto agent = start("m-cat", 0);
    EXPECT_TRUE(agent->waitForLog(fmt::format("[catalog] m-cat: could not read the model catalog (HTTP 500 "
                                              "from {}/v1/models — boom) — context window stays at the "
                                              "built-in default",
                                              fake->baseURL()),
                                  30s))
        << agent->log();
  }
  EXPECT_EQ(savedConfig()["catalog_context_length"], 0);
  EXPECT_FALSE(savedConfig().contains("reasoning_levels"));
}

TEST_F(CatalogStartTest, KnownContextLengthAsksForNoList) {
  catalog::serveCatalog(*fake, json::array({catalog::modelEntry("m-cat", 131072)}));
  auto agent = start("m-cat", 4096);
  // Absence can only be shown for a limited time: no GET may arrive within two seconds. The fake
  // offers 131072, so a saved 4096 also shows that the configured length was kept.
  EXPECT_FALSE(fake->waitForRequests("GET", catalog::kModelsPath, 1, 2s));
  EXPECT_EQ(savedConfig()["catalog_context_length"], 4096);
}

}  // namespace
}  // namespace kelto::testing
