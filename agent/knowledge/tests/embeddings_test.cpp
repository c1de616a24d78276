// The embeddings address and the Voyage key test against the fake embeddings route.
#include "knowledge/embeddings.hpp"

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "fakes/embeddings_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "support/agent_process.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using testing::FakeModelServer;
using testing::jsonAnswer;
using testing::ScriptedResponse;
namespace emb = testing::embeddings;

// Covers how the embeddings address is chosen and how a Voyage key is tried out over HTTP. The
// address cases publish a Config and set a variable before asking embedURL(), which takes no
// argument, so they depend on process-wide state. The key cases start a FakeModelServer per test:
// its scripted route decides what testVoyageKeyAt receives, and its recorded requests show what
// was sent.
TEST(EmbedURL, NormalisedSettingThenEnvironmentThenVoyage) {
  const std::pair<std::string, std::string> normalised[] = {
      {"https://h/v1", "https://h/v1/embeddings"},
      {"https://h/v1/", "https://h/v1/embeddings"},
      {"https://h/v1/embeddings//", "https://h/v1/embeddings"},
      {"https://h/x/embeddings", "https://h/x/embeddings"},
  };
  for (const auto& [in, want] : normalised) EXPECT_EQ(normalizeEmbedURL(in), want) << in;

  testing::ScopedEnv env;
  // Cleared so that a value from the shell running the tests cannot decide a case.
  env.unset("KELTO_EMBED_URL").unset("OSTRABEL_EMBED_URL").unset("QUORVANEL_EMBED_URL");
  env.set("KELTO_PLIMBO_DOMAIN", "plimbo.test");
  struct Case {
    bool contextual;
    std::string setting, variable, want;
  };
  // The contextual flag beats the setting, the setting beats the variable, and blank text counts
  // as absent. The variable is trimmed but not normalised, so it keeps its last slash and gains no
  // suffix.
  const Case cases[] = {
      {false, "", "", std::string(kVoyageEmbeddingsURL)},
      {false, "", "  http://env.test/raw/ ", "http://env.test/raw/"},  // as given
      {false, " http://cfg.test/v1/ ", "http://env.test/raw", "http://cfg.test/v1/embeddings"},
      {true, "http://cfg.test/v1", "", "https://plimbo.test/native/voyage/contextualizedembeddings"},
      {false, "  ", "", std::string(kVoyageEmbeddingsURL)},
  };
  for (const Case& c : cases) {
    Config cfg = defaultConfig();
    cfg.postgresContextMemory = c.contextual;
    cfg.embedURL = c.setting;
    publishConfig(cfg);
    env.set("OSTRABEL_EMBED_URL", c.variable);
    EXPECT_EQ(embedURL(), c.want) << c.setting << " | " << c.variable;
  }
  // The published config outlives this test, so the default is put back for whichever test runs
  // next.
  publishConfig(defaultConfig());
}

class VoyageKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeModelServer::create();
    // A fatal failure here keeps the test body from running with a null server.
    ASSERT_TRUE(s.has_value()) << s.error().text();
    server = std::move(*s);
  }
  std::string url() const { return server->baseURL() + std::string(emb::kEmbeddingsPath); }
  std::unique_ptr<FakeModelServer> server;
};

TEST_F(VoyageKeyTest, OneQueryGivesTheVectorLength) {
  // The fake answers with a vector of 5 numbers, which is where the 5 expected below comes from.
  server->route("POST", std::string(emb::kEmbeddingsPath), emb::embeddingsAnswer(5));
  auto dims = testVoyageKeyAt(url(), "pa-key", "voyage-3.5");
  ASSERT_TRUE(dims) << dims.error().text();
  EXPECT_EQ(*dims, 5u);
  auto reqs = server->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer pa-key");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  // Compared as parsed JSON, so key order and spacing in the request body do not matter.
  EXPECT_EQ(reqs[0].json(), json::parse(R"({"input":["Ostrabel semantic memory check"],"model":"voyage-3.5",
                                             "input_type":"query"})"));
}

TEST_F(VoyageKeyTest, Failures) {
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::string error;
  };
  // A 401 or 403 gets a fixed text and drops the provider's own detail, while a 400 passes its
  // message on. In "vector elsewhere" one text was sent, so index 3 leaves slot 0 unfilled and
  // reads as an empty embedding.
  const Case cases[] = {
      {"revoked", jsonAnswer(401, {{"detail", "bad key"}}), "rejected (HTTP 401) — wrong or revoked Voyage key"},
      {"forbidden", jsonAnswer(403, json::object()), "rejected (HTTP 403) — wrong or revoked Voyage key"},
      {"provider error", jsonAnswer(400, {{"error", {{"message", "model not found"}}}}), "HTTP 400 — model not found"},
      {"no vector", jsonAnswer(200, {{"data", json::array({{{"index", 0}, {"embedding", json::array()}}})}}),
       "empty embedding returned"},
      {"nothing back", jsonAnswer(200, {{"data", json::array()}}), "got 0 embeddings for 1 texts"},
      {"vector elsewhere", jsonAnswer(200, {{"data", json::array({{{"index", 3}, {"embedding", {0.5}}}})}}),
       "empty embedding returned"},
      {"letters for numbers", jsonAnswer(200, {{"data", json::array({{{"index", 0}, {"embedding", {"a"}}}})}}),
       "decode: an embedding holds something other than numbers"},
  };
  for (const Case& c : cases) {
    server->route("POST", std::string(emb::kEmbeddingsPath), {c.answer});
    auto got = testVoyageKeyAt(url(), "k", "m");
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
  }
  // The body is cut-off JSON under a 200 status. Only the prefix is compared, as the rest is the
  // parser's wording.
  server->route("POST", std::string(emb::kEmbeddingsPath), {ScriptedResponse{.status = 200, .body = "{"}});
  auto undecodable = testVoyageKeyAt(url(), "k", "m");
  ASSERT_FALSE(undecodable);
  EXPECT_TRUE(undecodable.error().text().starts_with("decode: ")) << undecodable.error().text();

  // Forgets the earlier requests, so the zero below proves that a blank key is refused without
  // going to the network.
  server->clearRequests();
  EXPECT_EQ(testVoyageKeyAt(url(), "  ", "m").error().text(), "no embedding API key");
  EXPECT_EQ(server->requestCount(), 0u);

  // Nothing is expected to listen on a free port, so the connection fails; the error text must not
  // repeat the address.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::freePort()) + "/v1/embeddings";
  auto refused = testVoyageKeyAt(closed, "k", "m");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text().find(closed), std::string::npos) << refused.error().text();
}

}  // namespace
}  // namespace kelto
