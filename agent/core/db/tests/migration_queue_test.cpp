// Queueing a move between database back ends while the agent runs, and finishing it at the next
// start: the request and status files, the refusals, and the moves themselves on the cluster.
#include "core/db/migration_queue.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/db/locks.hpp"
#include "core/db/settings.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "core/tests/pg_settings.hpp"
#include "support/pg_cluster.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

// The SQLite source in the last test is built from these steps, and every
// runPendingDatabaseMigration call here gets them too, so both ends of a move have the same
// tables.
constexpr SchemaStep kSteps[] = {
    {"conversations", createBaseTables, OnFailure::kStops},
    {"permissions", insertDefaultPermissions, OnFailure::kStops},
};

class MigrationQueueTest : public testing::AgentDBTest {
 protected:
  // The schema exists only when a test set pg_, so the other tests skip the drop. Its result is
  // discarded because a failed cleanup should not fail a test that passed.
  void TearDown() override {
    if (pg_) (void)pg_->psql("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    AgentDBTest::TearDown();
  }

  // Opens and closes the agent database the way a start does, so the process knows what it runs on.
  void openAndClose() {
    // A failed ASSERT here returns from this helper alone, so callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    auto db = openAgentDatabase();
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE((*db)->close());
  }

  // Well-formed settings that pass validation, for tests in which no server is reached. The
  // password is a parameter so that a test can choose one that turns up inside an error text.
  DatabaseSettings target(std::string password = "s3cret") const {
    DatabaseSettings s;
    s.host = "127.0.0.1";
    s.port = "5432";
    s.database = "kelto";
    s.username = "kelto";
    s.password = std::move(password);
    s.sslMode = "disable";
    s.schema = schema_;
    return s;
  }

  // A file that cannot be read gives "", so a missing file shows up as a failed comparison and not
  // as a crash.
  std::string file(std::string_view name) {
    auto text = readFile(dir_.file(std::string(name)));
    return text ? *text : "";
  }

  // Dereferences the parse result unchecked: the status file must exist and hold valid JSON by the
  // time this is called.
  nlohmann::json status() { return *parseJSON(file(kMigrationStatusFile)); }
  bool requestExists() { return fileExists(dir_.file(std::string(kMigrationRequestFile))); }

  void setState(const std::string& state) {
    // The ordered type keeps the keys as they were written (id, to, state, created_at). The plain
    // json type would sort them, and more than the state would change.
    nlohmann::ordered_json j = nlohmann::ordered_json::parse(file(kMigrationStatusFile));
    j["state"] = state;
    ASSERT_TRUE(writeDatabaseMigrationJSON(kMigrationStatusFile, j));
  }

  const testing::PgCluster* pg_ = nullptr;
  // The process id keeps test programs running side by side apart: process 4711 works in, and
  // drops, queued_4711.
  std::string schema_ = "queued_" + std::to_string(::getpid());
};

TEST_F(MigrationQueueTest, QueueingRefusesWhatCannotBeCarriedOut) {
  ASSERT_NO_FATAL_FAILURE(openAndClose());
  struct Case {
    std::string to;
    DatabaseSettings settings;
    std::string want;
  };
  DatabaseSettings noHost = target();
  noHost.host.clear();
  // Makes sure the settings without a host are really invalid, because the table below reads the
  // error of validate() and that exists only on failure. The queue must pass this text on
  // unchanged.
  ASSERT_FALSE(noHost.validate());
  const std::vector<Case> cases = {
      {"sqlite", target(), "Choose the other database backend as the migration destination"},
      {"mysql", target(), "Choose the other database backend as the migration destination"},
      {"postgres", noHost, noHost.validate().error().text()},
  };
  for (const Case& c : cases) {
    auto r = queueDatabaseMigration(c.to, c.settings);
    ASSERT_FALSE(r) << c.to;
    EXPECT_EQ(r.error().text(), c.want) << c.to;
  }
  {
    testing::ScopedEnv env;
    // A variable set to the empty string still counts as an override. The block ends its scope
    // before the next check.
    env.set("KELTO_DATABASE_HOST", "");
    auto r = queueDatabaseMigration("postgres", target());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "Process environment overrides database settings; remove the overrides before migrating");
  }
  {
    // The process opened SQLite, so saved settings with enabled set describe a switch that has not
    // happened yet. Default settings are saved again at the end of the block, or the accepted
    // request further down would be refused too.
    DatabaseSettings enabled = target();
    enabled.enabled = true;
    ASSERT_TRUE(saveDatabaseSettings(enabled));
    auto r = queueDatabaseMigration("postgres", target());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "There is a pending database switch. Apply or revert it before migrating the running database");
    ASSERT_TRUE(saveDatabaseSettings(DatabaseSettings{}));
  }
  // None of the refusals above may leave a trace, since a status file would suggest that a move
  // had been requested.
  EXPECT_FALSE(fileExists(dir_.file(std::string(kMigrationStatusFile))));

  auto queued = queueDatabaseMigration("postgres", target());
  ASSERT_TRUE(queued) << queued.error().text();
  EXPECT_TRUE(std::regex_match(queued->id, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(queued->state, "queued");
  // The match covers the whole file, so it fixes the key order and the UTC time in whole seconds,
  // and shows that nothing else, such as the password, gets into the status.
  EXPECT_TRUE(
      std::regex_match(file(kMigrationStatusFile),
                       std::regex(R"(\{"id":"[0-9a-f]{32}","to":"postgres","state":"queued","created_at":")"
                                  R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})")))
      << file(kMigrationStatusFile);
  // The request holds the password in plain text, so only the owner may read it. The mask strips
  // the file type bits from the mode.
  EXPECT_EQ(*fileMode(dir_.file(std::string(kMigrationRequestFile))) & 0777, 0600u);
  const nlohmann::json request = *parseJSON(file(kMigrationRequestFile));
  EXPECT_EQ(request["settings"]["password"], "s3cret");
  // With the settings untouched since queueing, computing the fingerprint again gives the stored
  // value. The next test changes database.env to make the two differ.
  EXPECT_EQ(request["fingerprint"], *databaseMigrationFingerprint());

  auto again = queueDatabaseMigration("postgres", target());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "A database migration is already pending");
  // An ordinary open fails while a request waits, so a start has to call
  // runPendingDatabaseMigration first.
  EXPECT_FALSE(openAgentDatabase());
}

// In each case the run itself succeeds and removes the request, so the start can go on; what went
// wrong is told by the status alone.
TEST_F(MigrationQueueTest, StartEndsRequestsThatMustNotRun) {
  ASSERT_NO_FATAL_FAILURE(openAndClose());
  struct Case {
    std::string name;
    std::function<void()> before;
    std::string want;  // the status's error; "" for none
  };
  // Each before step acts between queueing and running. One # added to database.env is enough for
  // the first case, as the file then no longer matches the fingerprint in the request.
  const std::vector<Case> cases = {
      {"settings changed",
       [&] { ASSERT_TRUE(atomicWriteFile(dir_.file("database.env"), file("database.env") + "#", 0600)); },
       "Database settings changed after migration was requested. Review the settings and start again"},
      {"interrupted", [&] { setState("running"); },
       "Migration was interrupted. Check the running database and the backup before retrying; no automatic "
       "retry "
       "was performed"},
      {"ended earlier", [&] { setState("completed"); }, ""},
      // The move itself fails, and its text holds the password, which the status must not.
      {"transfer failed", [] {},
       "source [redacted] is missing or not a regular file; select an initialized agent with --data-dir"},
  };
  for (const Case& c : cases) {
    (void)removeFile(dir_.file("database.env"));
    // The password equals the name of the source file, which is deleted next. The failure would
    // read "source agent.db is missing", so the redaction has something to replace. That queueing
    // works again in each round also shows that the previous request no longer blocks.
    ASSERT_TRUE(queueDatabaseMigration("postgres", target("agent.db"))) << c.name;
    (void)removeFile(dir_.file("agent.db"));
    ASSERT_NO_FATAL_FAILURE(c.before());
    Status st = runPendingDatabaseMigration(kSteps);
    ASSERT_TRUE(st) << c.name << ": " << st.error().text();
    EXPECT_FALSE(requestExists()) << c.name;
    const nlohmann::json s = status();
    if (c.want.empty()) {
      // A request whose status is already completed is dropped without rewriting the status:
      // setState added no completed_at, and the run must not add one.
      EXPECT_EQ(s["state"], "completed") << c.name;
      EXPECT_FALSE(s.contains("completed_at")) << c.name;
    } else {
      EXPECT_EQ(s["state"], "failed") << c.name;
      EXPECT_EQ(s.value("error", ""), c.want) << c.name;
      EXPECT_TRUE(s.contains("completed_at")) << c.name;
      EXPECT_FALSE(s.contains("tables") || s.contains("rows")) << c.name;
    }
  }
  EXPECT_TRUE(runPendingDatabaseMigration(kSteps));  // nothing pending
}

// Unlike the cases above, these make the run return an error, and both files must stay byte for
// byte as they were.
TEST_F(MigrationQueueTest, StartStopsWhenTheRequestCannotBeTrusted) {
  ASSERT_NO_FATAL_FAILURE(openAndClose());
  ASSERT_TRUE(queueDatabaseMigration("postgres", target()));
  const std::string request = file(kMigrationRequestFile), statusText = file(kMigrationStatusFile);
  {
    // The lock is held through a handle of its own, and the run must report that at once instead
    // of waiting. The handle goes out of scope with the block, so the cases below get past the
    // lock.
    auto held = FileLock::open(dir_.file(".database-migration-job.lock"));
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->lockExclusive());
    Status st = runPendingDatabaseMigration(kSteps);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "another process is handling the database migration");
  }
  struct Case {
    std::string request, status, want;
  };
  // The second status is well formed, but its id is not the one in the request, so the two do not
  // belong together.
  const std::vector<Case> cases = {
      {"{not json", statusText, "cannot read the saved database migration request"},
      {request,
       R"({"id":"0123456789abcdef0123456789abcdef","to":"postgres","state":"queued","created_at":""})",
       "cannot read matching database migration status"},
  };
  for (const Case& c : cases) {
    // Both files are written afresh in each round, so the second case does not inherit the broken
    // request of the first.
    ASSERT_TRUE(atomicWriteFile(dir_.file(std::string(kMigrationRequestFile)), c.request, 0600));
    ASSERT_TRUE(atomicWriteFile(dir_.file(std::string(kMigrationStatusFile)), c.status, 0600));
    Status st = runPendingDatabaseMigration(kSteps);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    EXPECT_EQ(file(kMigrationRequestFile), c.request);
    EXPECT_EQ(file(kMigrationStatusFile), c.status);
  }
}

TEST_F(MigrationQueueTest, QueuedMovesRunAtTheNextStartBothWays) {
  KELTO_REQUIRE_PG_CLUSTER(pg);
  pg_ = pg;
  openDB();
  ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), kSteps));
  exec(
      "INSERT INTO conversations (session_key, role, content) VALUES ('web:a', 'user', 'one'), ('web:a', "
      "'assistant', 'two')");
  (void)agentDB()->close();
  // Clears the process-wide handle after closing it, so that openAndClose opens the database anew
  // as a start would.
  setAgentDB(nullptr);
  ASSERT_NO_FATAL_FAILURE(openAndClose());

  const DatabaseSettings s = testing::clusterDatabaseSettings(*pg, schema_);
  ASSERT_TRUE(queueDatabaseMigration("postgres", s));
  ASSERT_TRUE(runPendingDatabaseMigration(kSteps));
  nlohmann::json done = status();
  EXPECT_EQ(done["state"], "completed") << done.dump();
  EXPECT_EQ(done["tables"], 3);  // conversations, permissions and settings
  // Two of the 8 rows are the conversations inserted above; the other six are in permissions and
  // settings.
  EXPECT_EQ(done["rows"], 8);
  EXPECT_TRUE(std::string(done["backup"]).find("agent-before-postgres-") != std::string::npos);
  EXPECT_FALSE(requestExists());

  // Now the agent runs on PostgreSQL; the way back uses the settings it opened.
  ASSERT_NO_FATAL_FAILURE(openAndClose());
  ASSERT_TRUE(openedDatabaseSettings()->enabled);
  // Empty settings are accepted for this direction, whereas a move to PostgreSQL without a host is
  // refused.
  auto back = queueDatabaseMigration("sqlite", DatabaseSettings{});
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_TRUE(runPendingDatabaseMigration(kSteps));
  done = status();
  EXPECT_EQ(done["state"], "completed") << done.dump();
  EXPECT_EQ(done["to"], "sqlite");
  // The move also rewrites the saved settings, which is what makes the next open use SQLite again.
  EXPECT_NE(file("database.env").find("KELTO_DATABASE_ENABLED=\"false\""), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(openAndClose());
  EXPECT_FALSE(openedDatabaseSettings()->enabled);
}

}  // namespace
}  // namespace kelto
