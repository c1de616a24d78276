// The memory settings endpoint: status, index actions, the contextual-memory test and switch.
#include "webui/memory_settings.hpp"

#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/config.hpp"
#include "core/database.hpp"
#include "core/semantic_wake.hpp"
#include "core/db/database.hpp"
#include "core/db/postgres_open.hpp"
#include "fakes/embeddings_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "support/pglite_server.hpp"
#include "support/recording_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using testing::FakeModelServer;
using testing::RecordingWriter;
namespace emb = testing::embeddings;

// Points the configuration at a fake model server in place of the Plimbo service. Tests of the
// local index need nothing more; those of contextual memory call usePglite first, because that
// mode also needs a PostgreSQL database.
class MemorySettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeModelServer::create();
    ASSERT_TRUE(s.has_value()) << s.error().text();
    fake = std::move(*s);
    fake->route("POST", std::string(emb::kContextualPath), emb::contextualAnswer("pk-memory"));
    // Contextual memory requires Plimbo as the provider, so the service's domain is set to the
    // loopback host for the fake server's URL to pass as Plimbo's.
    env.set("KELTO_PLIMBO_DOMAIN", "127.0.0.1");
    Config cfg = defaultConfig();
    cfg.standalone = true;
    // Provider, URL and key are set together: readiness asks for Plimbo with an API key, and the
    // key is the one given to the fake's answer above.
    cfg.provider = "openai_compat";
    cfg.openaiCompatURL = fake->baseURL() + "/v1";
    cfg.openaiCompatKey = "pk-memory";
    cfg.dataDir = dir.path();
    publishConfig(cfg);
  }
  void TearDown() override {
    // The global database pointer is cleared before the database is closed, so nothing can pick up
    // a closed one through it. Tests that never called usePglite have no database to close.
    setAgentDB(nullptr);
    if (db) (void)db->close();
    publishConfig(defaultConfig());
  }

  // Opens a real PostgreSQL database for the test and makes it the agent's. GTEST_SKIP returns
  // from this function only, so a caller must check IsSkipped() and return by itself.
  void usePglite() {
    std::string why;
    const auto* pg = testing::testPglite(&why);
    if (pg == nullptr) GTEST_SKIP() << "PGlite server unavailable: " << why;
    // The tables the contextual store reads and tracks, each test from an empty schema.
    ASSERT_TRUE(pg->psql(
        "DROP SCHEMA IF EXISTS public CASCADE; CREATE SCHEMA public;"
        "CREATE TABLE session_meta (session_key text PRIMARY KEY, title text, project_id text);"
        "CREATE TABLE conversations (id bigserial PRIMARY KEY, session_key text NOT NULL, role text NOT NULL, "
        "content text NOT NULL, created_at text, message_kind text NOT NULL DEFAULT '');"
        "CREATE TABLE conversations_deleted (id bigint PRIMARY KEY, session_key text NOT NULL, role text NOT NULL, "
        "content text NOT NULL, created_at text, reason text NOT NULL DEFAULT '', message_kind text NOT NULL "
        "DEFAULT '');"));
    auto opened = openPostgresDatabase(Context::background(), pg->url(), "kelto");
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    // The fixture keeps its own reference, because TearDown closes the database after the global
    // pointer is gone.
    db = *opened;
    setAgentDB(db);
  }

  // Sends one action through the handler on the calling thread; the writer is returned whole so
  // that a test can read both status and body.
  RecordingWriter post(const std::string& body) {
    RecordingWriter w;
    http::Request r = testing::makeRequest("POST", "/ui/api/memory", body, {{"Content-Type", "application/json"}});
    uiHandleMemory(w, r);
    return w;
  }

  testing::TempDir dir;
  testing::ScopedEnv env;
  std::unique_ptr<FakeModelServer> fake;
  std::shared_ptr<Database> db;
};

TEST_F(MemorySettingsTest, StatusLocalActionsAndRefusals) {
  RecordingWriter get;
  http::Request r = testing::makeRequest("GET", "/ui/api/memory");
  uiHandleMemory(get, r);
  ASSERT_EQ(get.status(), 200);
  json status = json::parse(get.body());
  EXPECT_EQ(status["model"], "voyage-3.5");
  EXPECT_EQ(status["contextual"]["selected"], false);
  EXPECT_TRUE(status.contains("store_bytes"));

  RecordingWriter put;
  http::Request pr = testing::makeRequest("PUT", "/ui/api/memory", "{}");
  uiHandleMemory(put, pr);
  EXPECT_EQ(put.status(), 405);
  EXPECT_EQ(json::parse(put.body()), json({{"error", "method not allowed"}}));

  RecordingWriter unknown = post(R"({"action":"delete"})");
  EXPECT_EQ(unknown.status(), 400);
  EXPECT_EQ(json::parse(unknown.body()), json({{"error", "unknown action"}}));
  // Three kinds of bad body get the same answer: text that does not parse, an action that is not a
  // string, and an overlong body of 5000 blanks followed by {}, 5002 bytes in all.
  for (const std::string& bad : std::vector<std::string>{"not json", R"({"action":5})", std::string(5000, ' ') + "{}"}) {
    RecordingWriter w = post(bad);
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(json::parse(w.body()), json({{"error", "invalid JSON"}}));
  }

  // With contextual memory off, both index actions wake the local indexer and answer the status.
  for (const char* action : {"reindex", "index_now"}) {
    (void)semanticIndexWake().waitFor(Context::background(), std::chrono::nanoseconds(0));  // drain
    RecordingWriter w = post(fmt::format(R"({{"action":"{}"}})", action));
    ASSERT_EQ(w.status(), 200) << action << w.body();
    EXPECT_EQ(json::parse(w.body())["indexed"], 0);
    // A zero timeout only polls. The signal was drained before the request, so finding it set here
    // means that this very action woke the indexer; without the drain, the wake of "reindex" could
    // pass for that of "index_now".
    EXPECT_TRUE(semanticIndexWake().waitFor(Context::background(), std::chrono::nanoseconds(0))) << action;
  }

  // Without a PostgreSQL database the readiness text comes back as it is, and the switch stays.
  for (const char* action : {"test_context", "enable_context"}) {
    RecordingWriter w = post(fmt::format(R"({{"action":"{}"}})", action));
    EXPECT_EQ(w.status(), 400);
    EXPECT_EQ(json::parse(w.body())["error"], "This mode requires Plimbo with an API key and an active PostgreSQL database");
  }
  EXPECT_FALSE(config()->postgresContextMemory);
  // Readiness is checked before the embedding probe, so a refused test or switch sends nothing to
  // the service.
  EXPECT_TRUE(fake->requests().empty());
}

TEST_F(MemorySettingsTest, EnablingPreparesTheStoreAndSavesTheSwitchAndDisablingTurnsItOff) {
  usePglite();
  if (IsSkipped()) return;
  RecordingWriter on = post(R"({"action":"enable_context"})");
  ASSERT_EQ(on.status(), 200) << on.body();
  json status = json::parse(on.body());
  EXPECT_EQ(status["context_test_ok"], true);
  EXPECT_EQ(status["model"], "voyage-context-4");
  EXPECT_EQ(status["contextual"]["dimension"], 1024);
  EXPECT_EQ(status["contextual"]["ready"], true);
  EXPECT_TRUE(config()->postgresContextMemory);
  // The saved file is checked as text, so the key, the spacing and the value must all match.
  EXPECT_NE(testing::readTestFile(dir.file("config.json")).find("\"postgres_context_memory\": true"), std::string::npos);

  // The contextual index actions answer the status.
  EXPECT_EQ(post(R"({"action":"reindex"})").status(), 200);
  EXPECT_EQ(post(R"({"action":"index_now"})").status(), 200);

  RecordingWriter off = post(R"({"action":"disable_context"})");
  ASSERT_EQ(off.status(), 200) << off.body();
  EXPECT_FALSE(config()->postgresContextMemory);
  EXPECT_EQ(json::parse(off.body())["model"], "voyage-3.5");
}

TEST_F(MemorySettingsTest, AFailedSaveKeepsTheOldSwitch) {
  usePglite();
  if (IsSkipped()) return;
  // A data folder that is a file: config.json cannot be written.
  Config cfg = *config();
  // The path names a plain file, created on the next line, so no config.json can be written below
  // it. It is published after the database is ready, which leaves the save as the step that fails.
  cfg.dataDir = dir.file("not-a-folder");
  testing::writeTestFile(cfg.dataDir, "");
  publishConfig(cfg);
  RecordingWriter w = post(R"({"action":"enable_context"})");
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(json::parse(w.body())["error"].get<std::string>().find("Could not create"), std::string::npos) << w.body();
  // The live switch must not run ahead of the disk: after a failed save it is still off.
  EXPECT_FALSE(config()->postgresContextMemory);
}

// The connection test costs one embedding request, sent as a query with the configured key. It
// reports success without turning the mode on.
TEST_F(MemorySettingsTest, ReadyStoreAndOneQueryProbeAnswerContextTestOK) {
  usePglite();
  if (IsSkipped()) return;
  RecordingWriter w = post(R"({"action":"test_context"})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(json::parse(w.body())["context_test_ok"], true);
  auto reqs = fake->requests("POST", std::string(emb::kContextualPath));
  // A second request here would mean that the test action also embedded something besides its
  // probe.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer pk-memory");
  json body = reqs[0].json();
  EXPECT_EQ(body["model"], "voyage-context-4");
  EXPECT_EQ(body["input_type"], "query");
  EXPECT_EQ(body["output_dimension"], 1024);
  // The inputs are a list of lists, here one group holding one text.
  EXPECT_EQ(body["inputs"], json::parse(R"([["Kelto contextual memory connection test"]])"));

  // An embedding failure passes its own text.
  fake->route("POST", std::string(emb::kContextualPath), {testing::jsonAnswer(403, {})});
  // The route set above replaces the working answer. The service's 403 reaches the browser as a
  // 400, with the original status kept in the message.
  RecordingWriter denied = post(R"({"action":"test_context"})");
  EXPECT_EQ(denied.status(), 400);
  EXPECT_EQ(json::parse(denied.body())["error"],
            "Plimbo Voyage access denied (HTTP 403); check that the configured Plimbo key permits Voyage as-is");
}

// Holds the first action inside its embedding request while a second one is sent. The second must
// be refused at once with 409 instead of waiting for its turn.
TEST_F(MemorySettingsTest, ASecondActionWhileOneRunsIsRefused) {
  usePglite();
  if (IsSkipped()) return;
  std::promise<void> release;
  // A shared future can be waited on by several threads at once, whichever server thread runs the
  // handler.
  std::shared_future<void> released = release.get_future().share();
  auto inner = emb::contextualAnswer("pk-memory");
  // The handler refers to locals of this test, so its request has to finish before the test
  // returns.
  fake->route("POST", std::string(emb::kContextualPath), [&](const testing::RecordedRequest& req) {
    released.wait();
    return inner(req);
  });
  std::thread first([&] { EXPECT_EQ(post(R"({"action":"test_context"})").status(), 200); });
  // Once the fake has seen the request, the first action is certainly running. Without this wait
  // the second post could come first and be accepted.
  ASSERT_TRUE(fake->waitForRequests(1, std::chrono::seconds(30)));
  RecordingWriter second = post(R"({"action":"test_context"})");
  // Released before the join, since the first thread cannot finish while the fake holds back its
  // answer.
  release.set_value();
  first.join();
  EXPECT_EQ(second.status(), 409);
  EXPECT_EQ(json::parse(second.body())["error"], "A memory settings operation is already in progress");
}

}  // namespace
}  // namespace kelto
