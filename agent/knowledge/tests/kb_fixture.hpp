// An eligible standalone agent on the PGlite peer: a fresh public schema with the projects and
// session_meta tables the knowledge store reads, the agent pool installed, Plimbo on a fake.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/db/driver.hpp"
#include "core/db/postgres_open.hpp"
#include "fakes/embeddings_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "knowledge/knowledge_base.hpp"
#include "knowledge/memory_context.hpp"
#include "support/pg_cluster.hpp"
#include "support/pglite_server.hpp"
#include "support/scoped_env.hpp"

namespace kelto::testing {

inline constexpr const char* kKBKey = "pk-knowledge";

// The peer ignores connection options, so every connection's schema is public: each test
// starts from an empty one.
inline Status resetPgliteSchema(const PgliteServer& pg) {
  auto r = pg.psql(
      "DROP SCHEMA IF EXISTS public CASCADE; CREATE SCHEMA public;"
      "CREATE TABLE projects (id text PRIMARY KEY, name text NOT NULL DEFAULT '');"
      "CREATE TABLE session_meta (session_key text PRIMARY KEY, project_id text, archived integer DEFAULT 0, "
      "workspace_dir text);");
  if (!r) return fail(r.error());
  return {};
}

// A fresh schema of the PostgreSQL 15 cluster with a projects table and the knowledge tables
// that need no vector type, then `extra` run; the pool on it.
inline Result<std::shared_ptr<Database>> openPlainKBSchema(const PgCluster& pg, const std::string& schema,
                                                           const std::string& extra) {
  TRY(pg.psql("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema + " AUTHORIZATION kelto"));
  auto db = TRY(openPostgresDatabase(Context::background(), pg.url(), schema));
  const Context bg = Context::background();
  TRY(contextMemoryPGOn(bg, *db, [&](NativePG& n) -> Status {
    TRY(n.conn.exec(bg, "CREATE TABLE projects (id text PRIMARY KEY)", {}));
    TRY(n.conn.exec(bg, kbPlainSchemaText(), {}));
    TRY(n.conn.exec(bg, extra, {}));
    return {};
  }));
  return db;
}

inline void publishEligibleConfig(const std::string& plimboBase) {
  Config cfg = defaultConfig();
  cfg.standalone = true;
  cfg.provider = "openai_compat";
  cfg.openaiCompatURL = plimboBase + "/v1";
  cfg.openaiCompatKey = kKBKey;
  publishConfig(cfg);
}

class KBFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    KELTO_REQUIRE_PGLITE(pg);
    pg_ = pg;
    ASSERT_TRUE(resetPgliteSchema(*pg_));
    auto s = FakeModelServer::create();
    ASSERT_TRUE(s.has_value()) << s.error().text();
    fake = std::move(*s);
    fake->route("POST", std::string(embeddings::kContextualPath), embeddings::contextualAnswer(kKBKey));
    env.set("KELTO_PLIMBO_DOMAIN", "127.0.0.1");
    publishEligibleConfig(fake->baseURL());
    auto db = openPostgresDatabase(Context::background(), pg_->url(), "kelto");
    ASSERT_TRUE(db.has_value()) << db.error().text();
    db_ = *db;
    setAgentDB(db_);
  }

  void TearDown() override {
    setAgentDB(nullptr);
    if (db_) (void)db_->close();
    publishConfig(defaultConfig());
  }

  std::string sql(const std::string& text) {
    auto r = pg_->psql(text);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : std::string();
  }

  // A project with a conversation in it.
  void addProject(const std::string& project, const std::string& session) {
    sql("INSERT INTO projects (id, name) VALUES ('" + project + "', 'P') ON CONFLICT DO NOTHING;"
        "INSERT INTO session_meta (session_key, project_id) VALUES ('" + session + "', '" + project + "');");
  }

  Status inKB(const std::string& session, const KBTxFn& fn, KBRequest req = {},
              KBAccessNeed need = KBAccessNeed::kAny) {
    return kbScopedTransaction(Context::background(), session, need, KBLockMode::kShared, fn, req);
  }

  const PgliteServer* pg_ = nullptr;
  ScopedEnv env;
  std::unique_ptr<FakeModelServer> fake;
  std::shared_ptr<Database> db_;
};

}  // namespace kelto::testing
