// The knowledge store through a running agent moved onto a database server with the database
// commands: the contextual-memory connection test on servers that lack what it needs and on the
// PGlite peer with pgvector in its own schema, the kb_ tables the indexer makes, and the indexer
// embedding a project's page in batches, recording a rate limit and taking a redirect as the
// answer, while disabled projects and archived pages are never sent.
#include <csignal>
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "chat_agent.hpp"
#include "fakes/embeddings_dialect.hpp"
#include "support/eventually.hpp"
#include "support/pg_cluster.hpp"
#include "support/pglite_server.hpp"

namespace kelto::testing {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kKey = "pk-store";
constexpr const char* kSchema = "kelto";
constexpr const char* kOwner = "0123456789abcdef0123456789abcdef";

// Where the agent's database goes.
struct Server {
  int port = 0;
  std::string user, password, name;
  std::function<Result<std::string>(const std::string&)> psql;
};

class KnowledgeStoreTest : public WebUIAgentTest {
 protected:
  Json extraConfig() const override { return {{"openai_compat_key", kKey}}; }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"KELTO_PLIMBO_DOMAIN", "127.0.0.1"}};
  }
  void TearDown() override { agent.reset(); }

  // The agent, stopped, moved onto the server with the database commands, then started again.
  void moveTo(const Server& s) {
    ASSERT_NO_FATAL_FAILURE(configureAndStop(s));
    CommandRun m = runAgentCommand({"database", "migrate", "--to", "postgres", "--offline", "--data-dir", dir.path()},
                                   {}, dir.path());
    ASSERT_EQ(m.status.exitCode(), 0) << m.out << m.err;
    ASSERT_NO_FATAL_FAILURE(restart());
  }

  // The peer keeps one session whatever a connection asks for, so the migration, which builds in
  // a schema of its own through the connection's search path, cannot run there. The agent is
  // pointed at the schema as a migration leaves it: owner recorded on both sides, then enabled.
  void moveToPglite(const PgliteServer& pg) {
    auto prepared = pg.psql(fmt::format(
        "DROP SCHEMA IF EXISTS {0} CASCADE; CREATE SCHEMA {0}; SET search_path TO {0};"
        "CREATE TABLE kelto_database_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO kelto_database_meta VALUES ('owner', '{1}')",
        kSchema, kOwner));
    ASSERT_TRUE(prepared) << prepared.error().text();
    ASSERT_NO_FATAL_FAILURE(
        configureAndStop({pg.port(), "postgres", "", "postgres", [&pg](const std::string& sql) { return pg.psql(sql); }}));
    writeTestFile(dir.file(".database-owner"), std::string(kOwner) + "\n");
    std::string env = readTestFile(dir.file("database.env"));
    const std::string disabled = "KELTO_DATABASE_ENABLED=\"false\"";
    const size_t at = env.find(disabled);
    ASSERT_NE(at, std::string::npos) << env;
    env.replace(at, disabled.size(), "KELTO_DATABASE_ENABLED=\"true\"");
    writeTestFile(dir.file("database.env"), env);
    ASSERT_NO_FATAL_FAILURE(restart());
  }

  void configureAndStop(const Server& s) {
    psql_ = s.psql;
    CommandRun c = runAgentCommand({"database", "configure", "--data-dir", dir.path(), "--host", "127.0.0.1",
                                    "--port", std::to_string(s.port), "--name", s.name, "--user", s.user,
                                    "--schema", kSchema, "--sslmode", "disable", "--password-stdin"},
                                   {}, dir.path(), s.password + "\n");
    ASSERT_EQ(c.status.exitCode(), 0) << c.err;
    ::kill(agent->pid(), SIGTERM);
    ASSERT_TRUE(agent->waitExit(60s).has_value()) << agent->log();
    agent.reset();
  }

  void restart() {
    fake->route("POST", std::string(embeddings::kContextualPath), embeddings::contextualAnswer(kKey));
    ASSERT_NO_FATAL_FAILURE(startAgent());
  }

  std::string psql(const std::string& sql) {
    auto out = psql_(sql);
    EXPECT_TRUE(out) << sql << ": " << (out ? "" : out.error().text());
    return out ? std::string(trimSpace(*out)) : "";
  }

  http::WholeResponse testContext() {
    return uiRequest("POST", "/ui/api/memory", R"({"action":"test_context"})");
  }

  std::vector<RecordedRequest> embedRequests() const {
    return fake->requests("POST", std::string(embeddings::kContextualPath));
  }

  // The kb_ tables made on the first use of knowledge: a turn offers the kb_ tools after
  // preparing them. The offer gives the database a short limit so that a slow one never holds up
  // a turn, so on a loaded machine the first turns may go by without them.
  void prepareTables() {
    const std::string count =
        "SELECT count(*) FROM pg_tables WHERE schemaname = current_schema() AND tablename LIKE 'kb\\_%'";
    ASSERT_TRUE(eventually(
        [&] {
          (void)chat("hello", "s1");
          return psql(count) == "9";
        },
        40s, 250ms))
        << agent->log();
  }

  // A project whose knowledge base is its own, with agent access as given.
  void project(const std::string& id, bool enabled) {
    psql(fmt::format("INSERT INTO projects (id, name, created_at, updated_at) VALUES ('{0}', '{0}', '', '');"
                     "INSERT INTO kb_projects (project_id, enabled, bindings_initialized) VALUES ('{0}', {1}, true);"
                     "INSERT INTO kb_project_bindings VALUES ('{0}', '{0}', 'write')",
                     id, enabled));
  }

  // A page of version 1 whose body is the text, due for indexing.
  void page(const std::string& kb, const std::string& id, const std::string& body,
            const std::string& status = "active") {
    const Json data = {{"id", id},          {"project", kb},     {"version", 1},      {"kind", "page"},
                       {"key", id},         {"title", id},       {"content", body},   {"status", status},
                       {"sources", Json::array({{{"reference", "r"}, {"date", "2026-01-01"}}})},
                       {"links", Json::array()}, {"attachments", Json::array()}, {"updated_at", "2026-01-01T00:00:00Z"}};
    psql(fmt::format("INSERT INTO kb_pages (project_id, id, version, data, content_hash, body) "
                     "VALUES ('{}', '{}', 1, $json${}$json$::jsonb, 'hash-{}', '{}')",
                     kb, id, data.dump(), id, body));
  }

  std::function<Result<std::string>(const std::string&)> psql_;
};

// The connection test on a server that lacks what the store needs names what is missing.
struct Refusal {
  const char* name;
  bool pglite;
  const char* error;
};

class KnowledgeStoreRefusalTest : public KnowledgeStoreTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(KnowledgeStoreRefusalTest, ConnectionTestNamesWhatTheServerLacks) {
  std::unique_ptr<PgliteServer> plain;
  if (GetParam().pglite) {
    auto started = PgliteServer::start(false);
    if (!started) GTEST_SKIP() << "PGlite server unavailable: " << started.error().text();
    plain = std::move(*started);
    ASSERT_NO_FATAL_FAILURE(moveToPglite(*plain));
  } else {
    KELTO_REQUIRE_PG_CLUSTER(pg);
    (void)pg->psql(fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", kSchema));
    ASSERT_NO_FATAL_FAILURE(moveTo({pg->port, pg->user, pg->password, pg->database,
                                    [pg](const std::string& sql) { return pg->psql(sql); }}));
  }
  auto r = testContext();
  EXPECT_EQ(r.status, 400) << r.body << agent->log();
  EXPECT_EQ(Json::parse(r.body, nullptr, false), Json({{"error", GetParam().error}}));
  EXPECT_TRUE(embedRequests().empty());
  agent.reset();
}

INSTANTIATE_TEST_SUITE_P(
    Servers, KnowledgeStoreRefusalTest,
    ::testing::Values(Refusal{"Postgres15", false, "PostgreSQL 16 or newer is required"},
                      Refusal{"PgliteWithoutVector", true,
                              "Install pgvector 0.8 or newer in this database first (CREATE EXTENSION vector)"}),
    [](const auto& info) { return std::string(info.param.name); });

class KnowledgeStoreVectorTest : public KnowledgeStoreTest {
 protected:
  void SetUp() override {
    // The peer starts while the agent does.
    auto peer = std::async(std::launch::async, [] {
      std::string why;
      const PgliteServer* pg = testPglite(&why);
      return std::make_pair(pg, why);
    });
    KnowledgeStoreTest::SetUp();
    auto [pg, why] = peer.get();
    if (HasFatalFailure()) return;
    if (pg == nullptr) GTEST_SKIP() << "PGlite server unavailable: " << why;
    ASSERT_NO_FATAL_FAILURE(moveToPglite(*pg));
  }
};

TEST_F(KnowledgeStoreVectorTest, ConnectionTestThenTheTablesWithinAFewTicks) {
  auto r = testContext();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body, nullptr, false).value("context_test_ok", false), true) << r.body;
  const auto sent = embedRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kKey);
  const Json body = sent[0].json();
  EXPECT_EQ(body["model"], "voyage-context-4");
  EXPECT_EQ(body["input_type"], "query");
  EXPECT_EQ(body["output_dimension"], 1024);
  EXPECT_EQ(body["inputs"], Json::parse(R"([["Kelto contextual memory connection test"]])"));

  // Nothing made them yet: the indexer's first pass does.
  const std::string tables =
      "SELECT string_agg(tablename, ',' ORDER BY tablename) FROM pg_tables "
      "WHERE schemaname = current_schema() AND tablename LIKE 'kb\\_%'";
  EXPECT_TRUE(eventually([&] { return !psql(tables).empty(); }, 45s, 250ms)) << agent->log();
  EXPECT_EQ(psql(tables),
            "kb_blobs,kb_chunks,kb_mcp_grants,kb_mcp_settings,kb_mcp_uploads,kb_pages,kb_project_bindings,"
            "kb_projects,kb_revisions");
  EXPECT_EQ(psql("SELECT format_type(atttypid, atttypmod) FROM pg_attribute "
                 "WHERE attrelid = 'kb_chunks'::regclass AND attname = 'embedding'"),
            "ext.halfvec(1024)");
}

// Project P's page is embedded as one document in two requests; a page of disabled Q and an
// archived page of P are never sent; a page that meets the rate limit records it and waits.
TEST_F(KnowledgeStoreVectorTest, IndexesEnabledProjectsPagesAndRecordsARateLimit) {
  ASSERT_NO_FATAL_FAILURE(prepareTables());
  auto document = embeddings::contextualAnswer(kKey);
  fake->route("POST", std::string(embeddings::kContextualPath), [document](const RecordedRequest& req) {
    if (req.body.find("limited-page") != std::string::npos) {
      ScriptedResponse r = jsonAnswer(429, {{"error", "slow down"}});
      r.header("Retry-After", "120");
      return r;
    }
    return document(req);
  });
  project("P", true);
  project("Q", false);
  // The pages that must never be claimed come first, so they would be due first.
  page("Q", "disabled", "disabled-project-text");
  page("P", "archived", "archived-page-text", "archived");
  page("P", "letters", std::string(25000, 'a'));
  page("P", "limited", "limited-page-text");

  ASSERT_TRUE(eventually([&] { return psql("SELECT attempts FROM kb_pages WHERE id = 'limited'") == "1"; }, 45s,
                         250ms))
      << agent->log();
  EXPECT_EQ(psql("SELECT last_error || ':' || (next_attempt > now() + interval '119 s') FROM kb_pages "
                 "WHERE id = 'limited'"),
            "Plimbo Voyage rate limit (HTTP 429); indexing will retry in the background:true");
  EXPECT_EQ(psql("SELECT count(*) || ':' || (SELECT indexed_version = version FROM kb_pages WHERE id = 'letters') "
                 "FROM kb_chunks WHERE page_id = 'letters'"),
            "14:true");
  EXPECT_EQ(psql("SELECT string_agg(length(content)::text, ',' ORDER BY ordinal) FROM kb_chunks"),
            "1800,1800,1800,1800,1800,1800,1800,1800,1800,1800,1800,1800,1800,1600");
  std::vector<size_t> inputs;
  for (const auto& req : embedRequests()) {
    const Json body = req.json();
    EXPECT_EQ(body["input_type"], "document");
    EXPECT_EQ(req.body.find("disabled-project-text"), std::string::npos);
    EXPECT_EQ(req.body.find("archived-page-text"), std::string::npos);
    if (req.body.find("limited-page") == std::string::npos) inputs.push_back(body["inputs"][0].size());
  }
  EXPECT_EQ(inputs, (std::vector<size_t>{12, 2}));
  EXPECT_EQ(psql("SELECT string_agg(id || ':' || indexed_version, ',' ORDER BY id) FROM kb_pages "
                 "WHERE id IN ('disabled', 'archived')"),
            "archived:0,disabled:0");
}

TEST_F(KnowledgeStoreVectorTest, ARedirectIsTheAnswerAndIsNotFollowed) {
  ASSERT_NO_FATAL_FAILURE(prepareTables());
  ScriptedResponse moved;
  moved.status = 302;
  moved.header("Location", fake->baseURL() + "/moved");
  fake->route("POST", std::string(embeddings::kContextualPath), std::vector<ScriptedResponse>{moved});
  project("P", true);
  page("P", "redirected", "redirected-page-text");
  ASSERT_TRUE(eventually([&] { return psql("SELECT attempts FROM kb_pages WHERE id = 'redirected'") == "1"; }, 45s,
                         250ms))
      << agent->log();
  EXPECT_EQ(psql("SELECT last_error FROM kb_pages WHERE id = 'redirected'"), "Plimbo Voyage returned HTTP 302");
  EXPECT_TRUE(fake->requests("POST", "/moved").empty());
  EXPECT_TRUE(fake->requests("GET", "/moved").empty());
  EXPECT_EQ(psql("SELECT count(*) FROM kb_chunks"), "0");
}

}  // namespace
}  // namespace kelto::testing
