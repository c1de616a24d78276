// Semantic memory of a standalone agent: turns embedded into memory_embeddings.db at the fake
// embeddings server, the memory card's status and actions, a model change across a restart, the
// contextual setting on an SQLite database, and contextual memory switched on on the PGlite peer.
#include <gtest/gtest.h>

#include "chat_agent.hpp"
#include "knowledge_agent.hpp"
#include "fakes/embeddings_dialect.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

std::string quoteLiteral(const std::string& s) { return "'" + replaceAll(s, "'", "''") + "'"; }

using Json = nlohmann::json;
using namespace std::chrono_literals;

class SemanticMemoryTest : public ChatAgentTest {
 protected:
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made.has_value());
    voyage = std::move(*made);
    voyage->route("POST", std::string(embeddings::kEmbeddingsPath), embeddings::embeddingsAnswer(1024));
    ChatAgentTest::SetUp();
  }
  Json baseConfig() const override { return withWebUI(ChatAgentTest::baseConfig()); }
  Json extraConfig() const override {
    return {{"semantic_memory", true}, {"voyage_key", "vk-test"}, {"embed_url", voyage->baseURL() + "/v1/"}};
  }

  std::string store(const std::string& statement) {
    return std::string(trimSpace(sqliteShell(dir.file("memory_embeddings.db"), statement)));
  }

  Json memory(const std::string& action = "") {
    auto r = action.empty() ? uiRequest("GET", "/ui/api/memory")
                            : uiRequest("POST", "/ui/api/memory", Json{{"action", action}}.dump());
    EXPECT_EQ(r.status, 200) << action << " " << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  // A turn remembered: the user's message and the answer, both long enough to be indexed.
  void rememberedTurn() {
    fake->route("POST", std::string(openai::kChatPath), {answer("noted: the window is Friday")});
    (void)chat("please remember the deployment window", "s1");
    ASSERT_TRUE(agent->waitForLog("(up to id 2)", 5s)) << agent->log();
  }

  std::unique_ptr<FakeModelServer> voyage;
};

TEST_F(SemanticMemoryTest, ATurnIsEmbeddedAndTheCardShowsAndRebuildsTheIndex) {
  ASSERT_NO_FATAL_FAILURE(rememberedTurn());
  auto reqs = voyage->requests("POST", std::string(embeddings::kEmbeddingsPath));
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].json()["model"], "voyage-3.5");
  EXPECT_EQ(reqs[0].json()["input_type"], "document");
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer vk-test");
  EXPECT_EQ(store("SELECT count(*), min(dim), min(length(vec)) FROM conv_embeddings"), "2|1024|4096");
  EXPECT_EQ(store("SELECT value FROM meta WHERE key='last_indexed_id'"), "2");

  Json status = memory();
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["model"], "voyage-3.5");
  EXPECT_EQ(status["indexed"], 2);
  EXPECT_EQ(status["pending"], 0);
  EXPECT_GT(status["store_bytes"].get<std::int64_t>(), 0);

  EXPECT_EQ(memory("reindex")["indexed"], 0);
  EXPECT_TRUE(eventually([&] { return store("SELECT count(*) FROM conv_embeddings") == "2"; }, 5s));
  EXPECT_TRUE(memory("index_now").contains("indexed"));
  auto unknown = uiRequest("POST", "/ui/api/memory", R"({"action":"delete"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(Json::parse(unknown.body), Json({{"error", "unknown action"}}));
}

TEST_F(SemanticMemoryTest, AModelChangeWaitsForAnAcceptedKeyThenRebuilds) {
  ASSERT_NO_FATAL_FAILURE(rememberedTurn());
  agent.reset();
  Json cfg = Json::parse(readTestFile(dir.file("config.json")));
  cfg["embed_model"] = "voyage-3-large";
  writeTestFile(dir.file("config.json"), dumpJSON(cfg));
  voyage->route("POST", std::string(embeddings::kEmbeddingsPath), {jsonAnswer(401, {{"error", "revoked"}})});
  ASSERT_NO_FATAL_FAILURE(startAgent());

  std::string last;
  ASSERT_TRUE(eventually([&] {
    last = memory().value("last_error", "");
    return !last.empty();
  }, 10s));
  ASSERT_EQ(last.size(), 6 + std::string("rejected (HTTP 401) — wrong or revoked Voyage key").size());
  EXPECT_EQ(last.substr(2, 1), ":");
  EXPECT_EQ(last.substr(5), " rejected (HTTP 401) — wrong or revoked Voyage key");
  EXPECT_EQ(store("SELECT count(*) FROM conv_embeddings WHERE model='voyage-3.5'"), "2");

  voyage->route("POST", std::string(embeddings::kEmbeddingsPath), embeddings::embeddingsAnswer(1024));
  (void)memory("index_now");
  ASSERT_TRUE(agent->waitForLog(
      "[memory] embedding model changed from voyage-3.5 to voyage-3-large; rebuilding index", 10s))
      << agent->log();
  EXPECT_TRUE(eventually([&] { return store("SELECT count(*) FROM conv_embeddings WHERE model='voyage-3-large'") == "2"; }, 5s));
  EXPECT_EQ(store("SELECT count(*) FROM conv_embeddings"), "2");
}

class ContextualOnSQLiteTest : public SemanticMemoryTest {
 protected:
  Json extraConfig() const override {
    Json cfg = SemanticMemoryTest::extraConfig();
    cfg["postgres_context_memory"] = true;
    return cfg;
  }
};

TEST_F(ContextualOnSQLiteTest, TheSelectedModeIsSuspended) {
  Json status = memory();
  EXPECT_EQ(status["contextual"]["selected"], true);
  EXPECT_EQ(status["contextual"]["eligible"], false);
  EXPECT_EQ(status["model"], "voyage-context-4");
  EXPECT_EQ(status["last_error"], "Contextual memory is suspended: Plimbo and active PostgreSQL are required");
}

// Contextual memory switched on through the memory card of an agent on the PGlite peer.
class ContextualMemoryTest : public KnowledgeAgent<WebUIAgentTest> {};

TEST_F(ContextualMemoryTest, EnablingPreparesTheStoreAndChangedConversationsAreSegmented) {
  if (IsSkipped()) return;
  auto on = uiRequest("POST", "/ui/api/memory", R"({"action":"enable_context"})");
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(Json::parse(on.body)["context_test_ok"], true);
  EXPECT_EQ(psql("SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables WHERE schemaname='kelto' AND "
                 "tablename LIKE 'context_memory_%'"),
            "context_memory_chunks,context_memory_segments,context_memory_sessions");
  EXPECT_EQ(psql("SELECT count(*) FROM pg_views WHERE schemaname='kelto' AND viewname='context_memory_source'"), "1");
  EXPECT_EQ(psql("SELECT string_agg(tgname, ',' ORDER BY tgname) FROM pg_trigger WHERE tgname LIKE 'context_memory_%'"),
            "context_memory_archive_changed,context_memory_live_changed,context_memory_meta_changed");

  // Five turns are ten changes: the conversation is due without the quiet minute.
  for (int i = 0; i < 5; ++i) {
    fake->route("POST", std::string(openai::kChatPath), {answer("noted: the window is Friday " + std::to_string(i))});
    (void)chat("please remember the deployment window " + std::to_string(i), "s1");
  }
  EXPECT_NE(psql("SELECT revision FROM kelto.context_memory_sessions WHERE session_key='s1'"), "");
  ASSERT_TRUE(eventually([&] { return psql("SELECT count(*) FROM kelto.context_memory_chunks") != "0"; }, 20s))
      << agent->log();
  const std::string title = psql("SELECT COALESCE(title,'') FROM kelto.session_meta WHERE session_key='s1'");
  EXPECT_EQ(psql("SELECT bool_and(starts_with(header, 'Conversation: ' || " + quoteLiteral(title) +
                 " || chr(10) || 'Time: ')) FROM kelto.context_memory_segments"),
            "t");
  Json status = Json::parse(uiRequest("GET", "/ui/api/memory").body);
  EXPECT_EQ(status["model"], "voyage-context-4");
  EXPECT_EQ(status["contextual"]["dimension"], 1024);
  EXPECT_EQ(status["enabled"], true);
}

}  // namespace
}  // namespace kelto::testing
