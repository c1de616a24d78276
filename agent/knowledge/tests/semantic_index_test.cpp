// The local semantic index: index text, similarity, passes against the fake embeddings server on
// SQLite and PostgreSQL agent databases, the indexer task's wake handling and the status.
#include "knowledge/semantic_index.hpp"

#include <sqlite3.h>

#include <cstring>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/db/postgres_open.hpp"
#include "core/semantic_wake.hpp"
#include "fakes/embeddings_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "knowledge/embeddings.hpp"
#include "knowledge/recall.hpp"
#include "models/provider_identity.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/pg_cluster.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using testing::FakeModelServer;
using testing::jsonAnswer;
using testing::ScriptedResponse;
namespace emb = testing::embeddings;

// Tests the semantic index from text selection and vector comparison up to the background indexer.
// The fixture sends embedding requests to a fake server, registers an agent database as the source
// of messages, and keeps the vectors in a separate SQLite store in the same temporary folder. A
// pass reads messages after a stored mark, embeds the indexable ones, writes their vectors and
// moves the mark. Many tests therefore compare the stored count, the mark and the number of
// requests together. Raw SQLite connections play other processes that hold the store, and a
// derived fixture swaps in PostgreSQL, where ids can commit out of order.
TEST(SemanticIndexTextTest, KeepsUserAndAssistantTextWorthIndexing) {
  const std::string big(1u << 20, 'x');
  struct Case {
    std::string role, content, want;
  } cases[] = {
      {"user", "  please remember the window  ", "please remember the window"},
      {"assistant", "hello world", ""},                  // 11 bytes
      {"assistant", "hello world!", "hello world!"},     // 12 bytes
      {"tool", "a long enough tool result", ""},
      {"system", "a long enough system text", ""},
      {"user", R"([{"type":"text","text":"  "},{"type":"text","text":""}])", ""},
      {"user", R"([{"type":"text","text":"first part"},{"type":"image"},{"type":"text","text":"second"}])",
       "first part\nsecond"},
      {"user", "[not blocks but long enough", "[not blocks but long enough"},
      {"assistant", "[CONVERSATION SUMMARY] what happened so far", ""},
      {"user", big, std::string(8000, 'x')},
  };
  // Text is trimmed before it is judged, and anything under 12 bytes is dropped. Content that
  // opens with a bracket but is not a block list is kept as plain text, while blocks are reduced
  // to their non-blank text joined by line ends. Conversation summaries are left out, and long
  // text is cut to 8000 characters.
  for (const Case& c : cases) EXPECT_EQ(semanticIndexText(c.role, c.content), c.want) << c.content.substr(0, 60);
}

// Vectors that cannot be compared, because their lengths differ, they are empty or one has zero
// length, score -1. That is the same value as opposite directions, so such a pair ranks last
// instead of failing the search.
TEST(CosineTest, ScoresDirectionAndRefusesMismatches) {
  const std::vector<float> v{1, 2, 3};
  struct Case {
    std::vector<float> a, b;
    double want;
  } cases[] = {
      {v, v, 1.0},
      {{1, 0}, {0, 1}, 0.0},
      {{1, 0}, {-1, 0}, -1.0},
      {std::vector<float>(1024, 1), std::vector<float>(512, 1), -1.0},
      {{}, {}, -1.0},
      {{0, 0}, {1, 1}, -1.0},
  };
  for (const Case& c : cases) EXPECT_NEAR(cosine(c.a, c.b), c.want, 1e-9);
}

// A standalone agent with semantic memory on a SQLite agent database in a fresh data folder,
// its embeddings at the fake.
class LocalIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = FakeModelServer::create();
    ASSERT_TRUE(s.has_value()) << s.error().text();
    fake = std::move(*s);
    fake->route("POST", std::string(emb::kEmbeddingsPath), emb::embeddingsAnswer(1024));
    Config cfg = defaultConfig();
    cfg.dataDir = dir.path();
    cfg.standalone = true;
    cfg.semanticMemory = true;
    cfg.voyageKey = "vk-test";
    cfg.embedURL = fake->baseURL() + "/v1/";
    publishConfig(cfg);
    // Has to run after the configuration is published, because the database is opened in its data
    // folder, and as the last step: a failed assertion or a skip inside the hook leaves only the
    // hook, not SetUp.
    useAgentDB();
  }

  // The hook that chooses the agent database. An override must set agent, create the base tables
  // and register the database, since the helpers and the passes use it.
  virtual void useAgentDB() {
    auto db = openSQLiteDatabase(dir.file("agent.db"));
    ASSERT_TRUE(db.has_value());
    agent = *db;
    ASSERT_TRUE(createBaseTables(*agent));
    setAgentDB(agent);
  }

  // The database is unregistered before it is closed, so the global pointer does not lead to a
  // closed one. agent is null when setup stopped early.
  void TearDown() override {
    setAgentDB(nullptr);
    if (agent) (void)agent->close();
    publishConfig(defaultConfig());
  }

  // Returns the new row's id, which is what the mark and conv_id refer to, or 0 after recording a
  // failure.
  std::int64_t add(const std::string& role, const std::string& content, const std::string& session = "webui:a") {
    auto r = agent->exec(Context::background(), "INSERT INTO conversations (session_key, role, content) VALUES (?,?,?)",
                         dbArgs(session, role, content));
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? r->lastInsertID : 0;
  }

  // Counts stored vectors, not messages. The condition is pasted into the SQL as it is, so pass
  // only fixed text. A failed query leaves -1, which cannot be mistaken for an empty store.
  std::int64_t count(const std::string& where = "1=1") {
    std::int64_t n = -1;
    EXPECT_TRUE(openSemanticDB()->queryRow(Context::background(), "SELECT COUNT(*) FROM conv_embeddings WHERE " + where,
                                           {}, n));
    return n;
  }

  // The highest message id the passes have dealt with, as text, and empty as long as no pass has
  // completed.
  std::string mark() { return semanticMetaGet("last_indexed_id"); }

  // Declared first so that it is destroyed last, after the database object whose file lies inside
  // it.
  testing::TempDir dir;
  std::unique_ptr<FakeModelServer> fake;
  std::shared_ptr<Database> agent;
};

TEST_F(LocalIndexTest, APassEmbedsIndexableRowsAndTheMarkPassesTheRest) {
  testing::LogCapture log;
  add("user", "please remember the deployment window");
  add("assistant", "noted: the window is Friday");
  add("user", "ok");
  add("tool", "a tool result that is long");
  const IndexPass pass = semanticIndexOnce(Context::background());
  ASSERT_TRUE(pass.status) << pass.status.error().text();
  EXPECT_EQ(pass.stored, 2);
  // Four rows were read but two stored: "ok" is too short and the tool row has the wrong role. The
  // mark still moves to 4, otherwise those rows would be read again on every pass.
  EXPECT_EQ(mark(), "4");
  // 1024 components of four bytes each make the 4096 bytes.
  EXPECT_EQ(count("dim = 1024 AND length(vec) = 4096 AND model = 'voyage-3.5'"), 2);
  auto reqs = fake->requests("POST", std::string(emb::kEmbeddingsPath));
  // Both texts travel in a single request.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), "Bearer vk-test");
  EXPECT_EQ(reqs[0].json()["model"], "voyage-3.5");
  EXPECT_EQ(reqs[0].json()["input_type"], "document");
  EXPECT_EQ(log.containing("[memory] indexed 2 message(s) (up to id 4)").size(), 1u);

  // Vectors are stored little-endian in component order: the fake's first component is 0.1.
  DBBlob vec;
  ASSERT_TRUE(openSemanticDB()->queryRow(Context::background(), "SELECT vec FROM conv_embeddings WHERE conv_id=1", {}, vec));
  float first = 0;
  std::memcpy(&first, vec.bytes.data(), 4);
  EXPECT_FLOAT_EQ(first, 0.1f);

  // Nothing new: no request, nothing stored.
  EXPECT_EQ(semanticIndexOnce(Context::background()).stored, 0);
  EXPECT_EQ(fake->requests("POST", std::string(emb::kEmbeddingsPath)).size(), 1u);

  json status = semanticStatus();
  EXPECT_EQ(status["enabled"], true);
  EXPECT_EQ(status["indexed"], 2);
  EXPECT_EQ(status["pending"], 0);
  EXPECT_GT(status["store_bytes"].get<std::int64_t>(), 0);
}

TEST_F(LocalIndexTest, BadAnswersKeepThePositionStoreNothingAndSetTheLastError) {
  ScriptedResponse broken;
  broken.body = "{not json";
  json outOfRange = {{"data", json::array()}};
  // Four embeddings come back for four texts, but with the indexes 0, 1, 2 and 9. The count alone
  // looks right, and text 3 is still left without a vector.
  for (int i = 0; i < 4; ++i) outOfRange["data"].push_back({{"index", i == 3 ? 9 : i}, {"embedding", {0.5, 0.5}}});
  json three = {{"data", json::array()}};
  for (int i = 0; i < 3; ++i) three["data"].push_back({{"index", i}, {"embedding", {0.5}}});
  struct Case {
    ScriptedResponse answer;
    std::string error;
  } cases[] = {
      {jsonAnswer(401, {{"error", "no"}}), "rejected (HTTP 401) — wrong or revoked Voyage key"},
      {jsonAnswer(403, {}), "rejected (HTTP 403) — wrong or revoked Voyage key"},
      {jsonAnswer(500, {{"error", {{"message", "the embedding backend is down"}}}}), "HTTP 500 — the embedding backend is down"},
      {jsonAnswer(200, three), "got 3 embeddings for 4 texts"},
      {broken, "decode: "},
      {jsonAnswer(200, outOfRange), "decode: no embedding for text 3"},
  };
  for (int i = 0; i < 4; ++i) add("user", "message number " + std::to_string(i) + " to embed");
  for (const Case& c : cases) {
    // Replaces the previous answer. No case moves the mark, so each pass sends the same four
    // messages again and the cases do not depend on each other.
    fake->route("POST", std::string(emb::kEmbeddingsPath), {c.answer});
    const IndexPass pass = semanticIndexOnce(Context::background());
    EXPECT_FALSE(pass.status) << c.error;
    EXPECT_EQ(pass.stored, 0);
    EXPECT_EQ(mark(), "") << c.error;
    EXPECT_EQ(count(), 0);
    const std::string last = semanticLastError();
    ASSERT_GE(last.size(), 6u);
    // The message starts with a six-character prefix, two characters either side of a colon and
    // then a space. The comparison of the error text therefore begins at position 6.
    EXPECT_TRUE(last[2] == ':' && last[5] == ' ') << last;
    EXPECT_TRUE(last.substr(6).starts_with(c.error)) << last;
    // Whatever detail follows the expected text is limited to 200 bytes, so a long answer from the
    // provider cannot flood the status.
    EXPECT_LE(last.size(), 6 + c.error.size() + 200);
    EXPECT_EQ(semanticStatus()["last_error"], last);
  }
  // The provider recovers: the kept position means every row is embedded now.
  fake->route("POST", std::string(emb::kEmbeddingsPath), emb::embeddingsAnswer(8));
  EXPECT_EQ(semanticIndexOnce(Context::background()).stored, 4);
  // A successful pass also clears the error left by the failed ones.
  EXPECT_EQ(semanticLastError(), "");
}

TEST_F(LocalIndexTest, AModelChangeRebuildsOnlyOnceTheKeyIsAccepted) {
  add("user", "please remember the deployment window");
  add("assistant", "noted: the window is Friday");
  ASSERT_EQ(semanticIndexOnce(Context::background()).stored, 2);

  Config cfg = *config();
  cfg.embedModel = "voyage-3-large";
  publishConfig(cfg);
  // The first pass after the model change is refused. Had the old vectors been dropped before the
  // request, a bad key would leave the search with no index at all.
  fake->route("POST", std::string(emb::kEmbeddingsPath), {jsonAnswer(401, {})});
  EXPECT_FALSE(semanticIndexOnce(Context::background()).status);
  EXPECT_EQ(count("model = 'voyage-3.5'"), 2);  // the old vectors stay
  EXPECT_TRUE(semanticLastError().ends_with(" rejected (HTTP 401) — wrong or revoked Voyage key"));

  testing::LogCapture log;
  fake->route("POST", std::string(emb::kEmbeddingsPath), emb::embeddingsAnswer(16));
  const IndexPass pass = semanticIndexOnce(Context::background());
  ASSERT_TRUE(pass.status) << pass.status.error().text();
  EXPECT_EQ(log.containing("[memory] embedding model changed from voyage-3.5 to voyage-3-large; rebuilding index").size(), 1u);
  EXPECT_EQ(count("model = 'voyage-3-large' AND dim = 16"), 2);
  // The total equals the count for the new model, so no vector of the old one remains. Mixed
  // models would leave vectors of different lengths side by side.
  EXPECT_EQ(count(), 2);
}

TEST_F(LocalIndexTest, AReaderHoldingTheStoreDuringAPassLosesNoMessage) {
  for (int i = 0; i < 40; ++i) add(i % 2 ? "assistant" : "user", "conversation line number " + std::to_string(i));
  // Opening the store first creates its file and table, which the raw connection below needs for
  // its query.
  ASSERT_TRUE(openSemanticDB());
  // Another process (a search scan, the sqlite3 shell) reading in a transaction meanwhile.
  sqlite3* reader = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file(kSemanticStoreFile).c_str(), &reader), SQLITE_OK);
  // BEGIN alone takes no lock in SQLite. The SELECT starts the read transaction, which then stays
  // open through the whole pass.
  ASSERT_EQ(sqlite3_exec(reader, "BEGIN; SELECT COUNT(*) FROM conv_embeddings;", nullptr, nullptr, nullptr), SQLITE_OK);
  const IndexPass pass = semanticIndexOnce(Context::background());
  // The reader is released before the result is checked, so a failed assertion cannot leave the
  // store held.
  ASSERT_EQ(sqlite3_exec(reader, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(reader);
  ASSERT_TRUE(pass.status) << pass.status.error().text();
  EXPECT_EQ(count(), 40);
  EXPECT_EQ(mark(), "40");
}

TEST_F(LocalIndexTest, ASearchDuringAWriteAnswersFromTheLastCommittedState) {
  const std::int64_t first = add("user", "the committed message about ferries");
  ASSERT_TRUE(semanticIndexOnce(Context::background()).status);
  ASSERT_EQ(count(), 1);
  // A writer in the middle of its batch: the store's write lock is held and a row not yet committed.
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file(kSemanticStoreFile).c_str(), &writer), SQLITE_OK);
  // Copies the stored row under an id 1000 higher and leaves it uncommitted. A search that saw
  // unfinished work would return two hits instead of one.
  ASSERT_EQ(sqlite3_exec(writer,
                         "BEGIN IMMEDIATE; INSERT INTO conv_embeddings(conv_id,session_key,role,model,dim,vec) "
                         "SELECT conv_id+1000,session_key,role,model,dim,vec FROM conv_embeddings;",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Runs on its own thread so that a blocked search shows up as a time-out. The query shares no
  // word with the message, so the hit can only come from the vectors.
  auto search = std::async(std::launch::async, [] {
    return recallConversationCandidates(Context::background(), "unrelated words", "",
                                        [](std::string_view) { return true; });
  });
  const bool answered = search.wait_for(std::chrono::seconds(3)) == std::future_status::ready;
  // Must come before the assertion on the answer. The future's destructor waits for the search,
  // and if that were waiting for this writer, leaving the test early would hang.
  ASSERT_EQ(sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  ASSERT_TRUE(answered) << "the scan waited for the writer";
  const RecallConversations got = search.get();
  ASSERT_TRUE(got.status) << got.status.error().text();
  ASSERT_EQ(got.hits.size(), 1u);
  EXPECT_EQ(got.hits[0].convID, first);
  EXPECT_EQ(got.note, "");
}

TEST_F(LocalIndexTest, AFailedStoreWriteKeepsThePosition) {
  add("user", "please remember the deployment window");
  // A writer holding the store's lock past the busy time-out.
  sqlite3* writer = nullptr;
  ASSERT_TRUE(openSemanticDB());
  ASSERT_EQ(sqlite3_open(dir.file(kSemanticStoreFile).c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  testing::LogCapture log;
  // The embeddings arrive, but the write cannot get the lock. The mark has to stay empty, because
  // moving it would skip this message for good; the pass after the rollback then stores it.
  const IndexPass pass = semanticIndexOnce(Context::background());
  ASSERT_EQ(sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(writer);
  EXPECT_FALSE(pass.status);
  EXPECT_EQ(log.containing("[memory] store write failed: ").size(), 1u);
  EXPECT_NE(semanticLastError(), "");
  EXPECT_EQ(mark(), "");
  EXPECT_EQ(semanticIndexOnce(Context::background()).stored, 1);
}

TEST_F(LocalIndexTest, ReindexEmptiesTheStoreAndTheNextPassRefillsIt) {
  add("user", "please remember the deployment window");
  ASSERT_EQ(semanticIndexOnce(Context::background()).stored, 1);
  // Clears the mark together with the vectors. With the mark kept, the next pass would find
  // nothing new and the store would stay empty.
  semanticReindex();
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(mark(), "");
  EXPECT_EQ(semanticStatus()["pending"], 1);
  EXPECT_EQ(semanticIndexOnce(Context::background()).stored, 1);
}

TEST_F(LocalIndexTest, StatusOutsideStandaloneIsTheManagersAndDisabledDoesNothing) {
  add("user", "please remember the deployment window");
  ASSERT_EQ(semanticIndexOnce(Context::background()).stored, 1);
  Config cfg = *config();
  cfg.standalone = false;
  publishConfig(cfg);
  json status = semanticStatus();
  EXPECT_EQ(status["note"], "managed by the manager");
  // The store still holds one vector, as the count at the end shows. The status reports 0 because
  // outside standalone mode it does not describe the local store.
  EXPECT_EQ(status["indexed"], 0);
  EXPECT_FALSE(status.contains("store_bytes"));
  EXPECT_EQ(status["enabled"], false);
  add("user", "another message long enough");
  // The new message is long enough to be indexed, so storing nothing is due to the mode and not to
  // the text.
  EXPECT_EQ(semanticIndexOnce(Context::background()).stored, 0);
  EXPECT_EQ(count(), 1);
}

TEST_F(LocalIndexTest, StatusNamesTheRerankModelWhenAPlimboKeyReranks) {
  EXPECT_FALSE(semanticStatus().contains("rerank_model")) << "embeddings elsewhere: no rerank key";
  Config cfg = *config();
  cfg.embedURL = plimboEmbedURL();
  publishConfig(cfg);
  EXPECT_EQ(semanticStatus()["rerank_model"], "kelto-rerank");
  // The embeddings address is unchanged here, so leaving standalone mode is by itself enough to
  // remove the field.
  cfg.standalone = false;
  publishConfig(cfg);
  EXPECT_FALSE(semanticStatus().contains("rerank_model"));
}

TEST_F(LocalIndexTest, WakesDuringAPassLeaveOneMorePass) {
  add("user", "please remember the deployment window");
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto inner = emb::embeddingsAnswer(4);
  fake->route("POST", std::string(emb::kEmbeddingsPath), [&](const testing::RecordedRequest& req) {
    // Holds only the first request, which keeps the first pass in flight until the test releases
    // it. Later requests are answered at once.
    if (req.call == 0) released.wait();
    return inner(req);
  });
  FakeClock clock;
  CancelableContext loop = withCancel(Context::background());
  std::thread task([&] { runSemanticIndexerLoop(loop.ctx, clock); });
  // Once the request has arrived, the first pass has already chosen its messages, so the row added
  // next can only be stored by another pass.
  ASSERT_TRUE(fake->waitForRequests(1, std::chrono::seconds(10)));
  // Written while the first pass waits on the provider.
  add("user", "a second message long enough");
  // Five wakes during one pass must merge into a single pending one. Otherwise the clock would
  // record further pauses.
  for (int i = 0; i < 5; ++i) semanticIndexWake().notify();
  release.set_value();
  EXPECT_TRUE(testing::eventually([&] { return count() == 2; }));
  // The settle pause ran once on the test clock, for the one collapsed wake.
  EXPECT_TRUE(testing::eventually([&] { return clock.sleeps().size() == 1; }));
  loop.cancel();
  task.join();
  EXPECT_EQ(fake->requests("POST", std::string(emb::kEmbeddingsPath)).size(), 2u);
  // Exactly one two-second pause in total: the first pass starts without one, and only the pass
  // after the wake waits for writes to settle.
  EXPECT_EQ(clock.sleeps(), (std::vector<std::chrono::nanoseconds>{std::chrono::seconds(2)}));
}

// On PostgreSQL a row may commit after a higher id was indexed: the window below the mark finds it.
class PostgresLocalIndexTest : public LocalIndexTest {
 protected:
  // Puts the agent database on PostgreSQL, while the vectors stay in the SQLite store. The schema
  // is dropped and created again, so rows and ids from an earlier test cannot shift the mark.
  // Without a cluster the test is skipped, not failed.
  void useAgentDB() override {
    std::string why;
    pg = testing::testPgCluster(&why);
    if (pg == nullptr) GTEST_SKIP() << "PostgreSQL test cluster unavailable: " << why;
    ASSERT_TRUE(pg->psql("DROP SCHEMA IF EXISTS semidx CASCADE; CREATE SCHEMA semidx AUTHORIZATION kelto"));
    auto db = openPostgresDatabase(Context::background(), pg->url(), "semidx");
    ASSERT_TRUE(db.has_value()) << db.error().text();
    agent = *db;
    ASSERT_TRUE(preparePostgresSchema(Context::background(), *agent, "semidx"));
    auto made = createBaseTables(*agent);
    ASSERT_TRUE(made) << made.error().text();
    setAgentDB(agent);
  }
  const testing::PgCluster* pg = nullptr;
};

TEST_F(PostgresLocalIndexTest, ARowCommittedLateBelowTheMarkIsStillIndexed) {
  if (IsSkipped()) return;
  // The slow writer takes its id first and commits after a later row was indexed.
  auto slow = agent->begin(Context::background());
  ASSERT_TRUE(slow.has_value());
  // PostgreSQL hands out the id at the insert, not at the commit. This row therefore has the lower
  // id but stays invisible to other connections until its transaction ends.
  auto late = slow->exec(Context::background(), "INSERT INTO conversations (session_key, role, content) VALUES (?,?,?)",
                         dbArgs("webui:a", "user", "the slow writer's message"));
  ASSERT_TRUE(late.has_value()) << late.error().text();
  const std::int64_t fast = add("assistant", "the fast writer's message");
  ASSERT_EQ(semanticIndexOnce(Context::background()).stored, 1);
  // The mark is now above the id of the uncommitted row, so reading only ids beyond the mark would
  // miss it forever.
  EXPECT_EQ(mark(), std::to_string(fast));
  ASSERT_TRUE(slow->commit());
  EXPECT_EQ(semanticIndexOnce(Context::background()).stored, 1);
  EXPECT_EQ(count(), 2);
  // Once stored, the window finds nothing more to do.
  EXPECT_EQ(semanticIndexOnce(Context::background()).stored, 0);
  // Three passes made two requests: looking again below the mark does not send messages that
  // already have a vector.
  EXPECT_EQ(fake->requests("POST", std::string(emb::kEmbeddingsPath)).size(), 2u);
}

}  // namespace
}  // namespace kelto
