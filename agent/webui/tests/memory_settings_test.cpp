// The memory settings endpoint: the contextual-memory connection test and what stays unbuilt.
#include "webui/memory_settings.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/db/postgres_open.hpp"
#include "fakes/embeddings_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "support/pglite_server.hpp"
#include "support/recording_writer.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using testing::FakeModelServer;
using testing::RecordingWriter;
namespace emb = testing::embeddings;

class MemorySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeModelServer::create();
    ASSERT_TRUE(s.has_value()) << s.error().text();
    fake = std::move(*s);
    fake->route("POST", std::string(emb::kContextualPath), emb::contextualAnswer("pk-memory"));
    env.set("KELTO_PLIMBO_DOMAIN", "127.0.0.1");
    Config cfg = defaultConfig();
    cfg.standalone = true;
    cfg.provider = "openai_compat";
    cfg.openaiCompatURL = fake->baseURL() + "/v1";
    cfg.openaiCompatKey = "pk-memory";
    publishConfig(cfg);
  }
  void TearDown() override {
    setAgentDB(nullptr);
    if (db) (void)db->close();
    publishConfig(defaultConfig());
  }

  void usePglite() {
    std::string why;
    const auto* pg = testing::testPglite(&why);
    if (pg == nullptr) GTEST_SKIP() << "PGlite server unavailable: " << why;
    auto opened = openPostgresDatabase(Context::background(), pg->url(), "kelto");
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    db = *opened;
    setAgentDB(db);
  }

  RecordingWriter post(const std::string& body) {
    RecordingWriter w;
    http::Request r = testing::makeRequest("POST", "/ui/api/memory", body, {{"Content-Type", "application/json"}});
    uiHandleMemory(w, r);
    return w;
  }

  testing::ScopedEnv env;
  std::unique_ptr<FakeModelServer> fake;
  std::shared_ptr<Database> db;
};

TEST_F(MemorySettingsTest, OtherActionsAndReadsStayUnbuiltAndBadBodiesAreRefused) {
  RecordingWriter get;
  http::Request r = testing::makeRequest("GET", "/ui/api/memory");
  uiHandleMemory(get, r);
  EXPECT_EQ(get.status(), 501);
  EXPECT_EQ(post(R"({"action":"reindex"})").status(), 501);
  EXPECT_EQ(post(R"({"action":"enable_context"})").status(), 501);
  for (const std::string& bad : std::vector<std::string>{"not json", R"({"action":5})", std::string(5000, ' ') + "{}"}) {
    RecordingWriter w = post(bad);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(json::parse(w.body()), json({{"error", "invalid JSON"}}));
  }
  // Without a PostgreSQL database the readiness text comes back as it is.
  RecordingWriter w = post(R"({"action":"test_context"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(json::parse(w.body())["error"], "This mode requires Plimbo with an API key and an active PostgreSQL database");
  EXPECT_TRUE(fake->requests().empty());
}

TEST_F(MemorySettingsTest, ReadyStoreAndOneQueryProbeAnswerContextTestOK) {
  usePglite();
  if (IsSkipped()) return;
  RecordingWriter w = post(R"({"action":"test_context"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(json::parse(w.body())["context_test_ok"], true);
  auto reqs = fake->requests("POST", std::string(emb::kContextualPath));
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer pk-memory");
  json body = reqs[0].json();
  EXPECT_EQ(body["model"], "voyage-context-4");
  EXPECT_EQ(body["input_type"], "query");
  EXPECT_EQ(body["output_dimension"], 1024);
  EXPECT_EQ(body["inputs"], json::parse(R"([["Kelto contextual memory connection test"]])"));

  // An embedding failure passes its own text.
  fake->route("POST", std::string(emb::kContextualPath), {testing::jsonAnswer(403, {})});
  RecordingWriter denied = post(R"({"action":"test_context"})");
  EXPECT_EQ(denied.status(), 400);
  EXPECT_EQ(json::parse(denied.body())["error"],
            "Plimbo Voyage access denied (HTTP 403); check that the configured Plimbo key permits Voyage as-is");
}

TEST_F(MemorySettingsTest, ASecondActionWhileOneRunsIsRefused) {
  usePglite();
  if (IsSkipped()) return;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto inner = emb::contextualAnswer("pk-memory");
  fake->route("POST", std::string(emb::kContextualPath), [&](const testing::RecordedRequest& req) {
    released.wait();
    return inner(req);
  });
  std::thread first([&] { EXPECT_EQ(post(R"({"action":"test_context"})").status(), 200); });
  ASSERT_TRUE(fake->waitForRequests(1, std::chrono::seconds(30)));
  RecordingWriter second = post(R"({"action":"test_context"})");
  release.set_value();
  first.join();
  EXPECT_EQ(second.status(), 409);
  EXPECT_EQ(json::parse(second.body())["error"], "A memory settings operation is already in progress");
}

}  // namespace
}  // namespace kelto
