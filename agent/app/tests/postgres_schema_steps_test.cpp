// Every subsystem's schema function on PostgreSQL, under the audit, as an agent starting there
// runs them.
#include <gtest/gtest.h>

#include "app/schema_steps.hpp"
#include "core/database.hpp"
#include "core/db/postgres_open.hpp"
#include "core/db/transfer.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "core/tests/pg_settings.hpp"
#include "support/pg_cluster.hpp"

namespace kelto {
namespace {

class PostgresSchemaStepsTest : public testing::AgentDBTest {};

TEST_F(PostgresSchemaStepsTest, WholeSchemaRunsCleanAndAgainAndMatchesSQLite) {
  KELTO_REQUIRE_PG_CLUSTER(pg);
  const std::string schema = "all_steps";
  (void)pg->psql("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  auto db = openPostgresDatabase(Context(), pg->url(), schema);
  ASSERT_TRUE(db) << db.error().text();
  ASSERT_TRUE(preparePostgresSchema(Context(), **db, schema));
  // The second run is every later start: create-if-missing throughout, triggers replaced.
  for (int run = 1; run <= 2; ++run) {
    Status st = initializeDatabaseSchema(**db, agentSchemaSteps());
    ASSERT_TRUE(st) << "run " << run << ": " << st.error().text();
  }

  ASSERT_NO_FATAL_FAILURE(openDB());
  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));
  const std::string tables =
      "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
      "AND name NOT LIKE 'kelto_%' ORDER BY name";
  std::vector<std::string> onPostgres;
  auto r = (*db)->query(Context(), tables);
  ASSERT_TRUE(r) << r.error().text();
  while (r->next()) {
    std::string name;
    ASSERT_TRUE(r->scan(name));
    onPostgres.push_back(name);
  }
  EXPECT_EQ(onPostgres, rows(tables));
  ASSERT_TRUE(r->close());

  (void)(*db)->close();
  (void)pg->psql("DROP SCHEMA " + schema + " CASCADE");
}

// Every table of the agent's schema survives both moves: the default rows the schema makes are
// replaced by the source's, and each table's triggers, keys and identities take the copy.
TEST_F(PostgresSchemaStepsTest, WholeSchemaMovesBothWays) {
  KELTO_REQUIRE_PG_CLUSTER(pg);
  const std::string schema = "all_steps_moved";
  (void)pg->psql("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  ASSERT_NO_FATAL_FAILURE(openDB());
  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));
  exec("INSERT INTO conversations (session_key, role, content) VALUES ('web:a', 'user', 'hello')");
  exec("UPDATE permissions SET allowed = 0 WHERE tool_name = 'shell'");
  auto listed = supportTables(Context(), *agentDB());
  ASSERT_TRUE(listed);
  (void)agentDB()->close();
  setAgentDB(nullptr);

  DatabaseSettings s = testing::clusterDatabaseSettings(*pg, schema);
  DatabaseMoveResult to = migrateDatabaseToPostgres(Context(), s, agentSchemaSteps());
  ASSERT_TRUE(to.error) << to.error.error().text();
  EXPECT_EQ(to.tables.size(), listed->size());
  DatabaseMoveResult back = migrateDatabaseToSQLite(Context(), s, agentSchemaSteps());
  ASSERT_TRUE(back.error) << back.error.error().text();

  ASSERT_NO_FATAL_FAILURE(openDB());
  EXPECT_EQ(rows("SELECT content FROM conversations"), (std::vector<std::string>{"hello"}));
  EXPECT_EQ(rows("SELECT allowed FROM permissions WHERE tool_name = 'shell'"),
            (std::vector<std::string>{"0"}));
  (void)pg->psql("DROP SCHEMA " + schema + " CASCADE");
}

}  // namespace
}  // namespace kelto
