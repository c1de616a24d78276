// The database command of the built binary against a real agent and the test cluster: saving the
// settings, testing the connection, refusing a move while the agent runs, and moving the data to
// PostgreSQL and back with the agent stopped.
#include <csignal>
#include <regex>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/text.hpp"
#include "blackbox/chat_agent.hpp"
#include "support/pg_cluster.hpp"

namespace kelto::testing {
namespace {

// Runs the built binary's database command on the data directory of an agent the fixture starts,
// and compares exit codes, output and files with exact expectations. configure() saves connection
// settings with PostgreSQL still off; a completed move then flips the ENABLED line of
// database.env. The tests that move data chat first, so there are rows to carry, and call
// stopAgent(), since a move is refused while the agent runs. sql() then reads agent.db and psql()
// the cluster to compare the two sides. The per-test schema name links configure(), the queries
// and the cleanup.
constexpr const char* kSaved = "Saved. No application was restarted. Start/restart the agent to apply.\n";
// Second line of the connection test's output before any move has filled the schema. It comes with
// exit code 0, so an empty destination counts as a working connection.
constexpr const char* kNotInitialized =
    "PostgreSQL is not initialized for this agent; migrate from Settings > Database, or use the offline "
    "database migrate command";

class DatabaseCLIAgentTest : public ChatAgentTest {
 protected:
  // Skipping ahead of the base SetUp means no agent is started without a cluster. The schema name
  // is lower case because PostgreSQL folds unquoted identifiers, and it is cut to 24 characters
  // after the prefix: QueuedMoveRunsAtTheNextStart gives bb_cli_queuedmoverunsatthenexts. Test
  // names must therefore differ within their first 24 characters. The drop clears what an aborted
  // run left behind.
  void SetUp() override {
    std::string why;
    pg_ = testPgCluster(&why);
    if (pg_ == nullptr) GTEST_SKIP() << "PostgreSQL test cluster unavailable: " << why;
    // One schema per test, so the tests run in any order.
    schema_ = "bb_cli_" +
              toLowerASCII(::testing::UnitTest::GetInstance()->current_test_info()->name()).substr(0, 24);
    (void)pg_->psql("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    ChatAgentTest::SetUp();
  }

  // Runs after a skipped SetUp too, when pg_ is still null. The agent goes first, so that a
  // process still working on PostgreSQL does not have its schema dropped under it.
  void TearDown() override {
    agent.reset();
    if (pg_) (void)pg_->psql("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
  }

  CommandRun database(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
    args.insert(args.begin(), "database");
    return runAgentCommand(args, {}, dir.path(), std::move(input));
  }

  // Saves the cluster's connection data for this test's schema. The password goes in on standard
  // input, ended by a newline, and so stays out of the argument list.
  CommandRun configure() {
    return database({"configure", "--data-dir", dir.path(), "--host", "127.0.0.1", "--port",
                     std::to_string(pg_->port), "--name", "kelto", "--user", "kelto", "--schema", schema_,
                     "--sslmode", "disable", "--password-stdin"},
                    pg_->password + "\n");
  }

  // The assertions here only leave this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // end the test as well. Waiting for the exit matters: a move started while the process is still
  // shutting down could be refused as in use.
  void stopAgent() {
    ASSERT_TRUE(agent.has_value());
    ::kill(agent->pid(), SIGTERM);
    ASSERT_TRUE(agent->waitExit(std::chrono::seconds(60)).has_value()) << agent->log();
    agent.reset();
  }

  // Returns the trimmed output. A failed statement records a non-fatal failure and gives an empty
  // string, so the caller's comparison goes on to run.
  std::string psql(const std::string& statement) {
    auto out = pg_->psql(statement);
    EXPECT_TRUE(out) << statement << ": " << (out ? "" : out.error().text());
    return out ? std::string(trimSpace(*out)) : "";
  }

  // Tables and rows of agent.db that a move carries: all but the meta table and the local-only ones.
  std::pair<int, long> sqliteTotals() {
    const std::string names = sql(
        "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' AND name NOT IN "
        "('kelto_database_meta', 'kb_chunks', 'kb_mcp_uploads', 'context_memory_sessions', "
        "'context_memory_segments', 'context_memory_chunks') ORDER BY name");
    int tables = 0;
    long rows = 0;
    for (const std::string& name : fields(names)) {
      ++tables;
      // stol skips leading blanks and stops at the newline, so the count needs no trimming. The
      // quotes keep a table name from being read as a keyword.
      rows += std::stol(sql("SELECT count(*) FROM \"" + name + "\""));
    }
    return {tables, rows};
  }

  // Returns the whole line with its quotes, or an empty string when the key is absent. The equals
  // sign is part of the prefix, so asking for USER cannot return a line for USERNAME.
  std::string envLine(const std::string& key) {
    for (const std::string& line : split(readTestFile(dir.file("database.env")), "\n")) {
      if (line.starts_with("KELTO_DATABASE_" + key + "=")) return line;
    }
    return "";
  }

  // Checks a successful move: one line with the totals, destination and backup file, then exactly
  // kSaved. The totals come from the caller, who must count them while no agent can add rows.
  void expectVerified(const CommandRun& r, const std::string& to, std::pair<int, long> totals) {
    ASSERT_EQ(r.status.exitCode(), 0) << r.err;
    // fmt turns the doubled braces into single ones, so the pattern gets repeat counts such as
    // {8}. A name like agent-before-postgres-20261215T100000.123456789.sqlite matches.
    const std::regex line(
        fmt::format("Verified {} tables / {} rows\\. Destination: {}\\. Local backup: {}/"
                    "agent-before-{}-[0-9]{{8}}T[0-9]{{6}}\\.[0-9]{{9}}\\.sqlite\n",
                    totals.first, totals.second, to, dir.path(), to));
    // Without a newline, find gives npos and end + 1 wraps to 0. The first part is then empty and
    // the match fails with the output shown, instead of substr throwing.
    const auto end = r.out.find('\n');
    EXPECT_TRUE(std::regex_match(r.out.substr(0, end + 1), line)) << r.out;
    EXPECT_EQ(r.out.substr(end + 1), kSaved);
  }

  // Borrowed from testPgCluster() and not freed here; null when no cluster is available.
  const PgCluster* pg_ = nullptr;
  std::string schema_;
};

TEST_F(DatabaseCLIAgentTest, ConfigureSavesDisabledAndTestReportsAFreshSchema) {
  CommandRun help = database({});
  EXPECT_EQ(help.status.exitCode(), 0);
  EXPECT_TRUE(help.out.starts_with("Database administration (restart the agent to apply saved settings):\n"));
  // The dash form is taken as an unknown command, not as a request for help, so it exits with 1
  // and writes to the error stream.
  CommandRun dashH = database({"-h"});
  EXPECT_EQ(dashH.status.exitCode(), 1);
  EXPECT_EQ(dashH.err, "database: unknown database command; run database --help\n");

  CommandRun c = configure();
  ASSERT_EQ(c.status.exitCode(), 0) << c.err;
  EXPECT_EQ(c.out, kSaved);
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("database.env").c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string env = readTestFile(dir.file("database.env"));
  // Nine newlines for nine lines. A missing setting, or a raw newline kept from the password
  // input, would change the count.
  EXPECT_EQ(std::ranges::count(env, '\n'), 9) << env;
  EXPECT_EQ(envLine("ENABLED"), "KELTO_DATABASE_ENABLED=\"false\"");

  CommandRun t = database({"test", "--data-dir", dir.path()});
  EXPECT_EQ(t.status.exitCode(), 0) << t.err;
  EXPECT_EQ(t.out, "Connection successful.\n" + std::string(kNotInitialized) + "\n");
  EXPECT_EQ(t.out.find(pg_->password), std::string::npos);
  EXPECT_EQ(t.err, "");
}

TEST_F(DatabaseCLIAgentTest, MigrateIsRefusedWhileTheAgentRuns) {
  ASSERT_EQ(configure().status.exitCode(), 0);
  // This call carries --offline, so it gets as far as the check that finds the agent running. The
  // next one lacks the flag while the agent still runs and is refused for the flag, which shows
  // which check comes first.
  CommandRun busy = database({"migrate", "--to", "postgres", "--offline", "--data-dir", dir.path()});
  EXPECT_EQ(busy.status.exitCode(), 1);
  EXPECT_EQ(busy.err, "database: database is in use: stop the agent and its MCP workers before migration\n");
  CommandRun unconfirmed = database({"migrate", "--to", "postgres", "--data-dir", dir.path()});
  EXPECT_EQ(unconfirmed.status.exitCode(), 1);
  EXPECT_EQ(unconfirmed.err, "database: stop the agent and MCP workers, then add --offline\n");
  EXPECT_EQ(envLine("ENABLED"), "KELTO_DATABASE_ENABLED=\"false\"");
}

TEST_F(DatabaseCLIAgentTest, MovesToPostgresAndBackWithTheAgentStopped) {
  // Both kinds of quote, an SQL comment mark and multibyte characters: text pasted into a
  // statement or converted on the way would not come back equal.
  const std::string message = "it's \"quoted\" -- ünïcødé 日本語";
  EXPECT_NE(chat(message, "cli-move").find("ok"), std::string::npos) << agent->log();
  ASSERT_EQ(configure().status.exitCode(), 0);
  ASSERT_NO_FATAL_FAILURE(stopAgent());

  // Counted after the stop and before the move, so that the figures describe exactly what the
  // command is about to copy.
  const auto totals = sqliteTotals();
  CommandRun toPg = database({"migrate", "--to", "postgres", "--offline", "--data-dir", dir.path()});
  ASSERT_NO_FATAL_FAILURE(expectVerified(toPg, "postgres", totals));
  EXPECT_EQ(
      psql(fmt::format("SELECT string_agg(key, ',' ORDER BY key) FROM {}.kelto_database_meta", schema_)),
      "compat_version,migration_digest,owner");
  // The owner stored in the schema equals the one in the local .database-owner file, which ties
  // the schema to this data directory.
  EXPECT_EQ(psql(fmt::format("SELECT value FROM {}.kelto_database_meta WHERE key = 'owner'", schema_)),
            trimSpace(readTestFile(dir.file(".database-owner"))));
  EXPECT_EQ(envLine("ENABLED"), "KELTO_DATABASE_ENABLED=\"true\"");

  ASSERT_NO_FATAL_FAILURE(startAgent());
  EXPECT_TRUE(agent->waitForLog("[db] Initialized PostgreSQL schema " + schema_, std::chrono::seconds(10)))
      << agent->log();
  EXPECT_EQ(psql(fmt::format("SELECT content FROM {}.conversations WHERE session_key = 'cli-move' AND role = "
                             "'user'",
                             schema_)),
            message);
  CommandRun t = database({"test", "--data-dir", dir.path()});
  EXPECT_EQ(t.status.exitCode(), 0) << t.err;
  EXPECT_TRUE(t.out.ends_with("\nRead/write check passed (probe rolled back).\n")) << t.out;
  // The probe rows must be gone after the rollback. The backslashes make LIKE take the underscores
  // literally; a bare underscore matches any one character.
  EXPECT_EQ(
      psql(fmt::format("SELECT count(*) FROM {}.settings WHERE key LIKE '\\_\\_db\\_probe\\_%'", schema_)),
      "0");
  // Written straight into PostgreSQL, so this row can reach agent.db only through the move back.
  // Finding it there later proves that the old SQLite file was not simply switched on again.
  psql(fmt::format("INSERT INTO {}.settings (key, value) VALUES ('cli_marker', 'written on postgres')",
                   schema_));
  ASSERT_NO_FATAL_FAILURE(stopAgent());

  const std::string pgRows = psql(
      fmt::format("SELECT count(*) FROM {}.settings WHERE key NOT LIKE '\\_\\_db\\_probe\\_%'", schema_));
  CommandRun toSQLite = database({"migrate", "--to", "sqlite", "--offline", "--data-dir", dir.path()});
  // sqliteTotals() runs after the command has finished, so it counts the file the move produced,
  // and the reported totals must agree with it.
  ASSERT_NO_FATAL_FAILURE(expectVerified(toSQLite, "sqlite", sqliteTotals()));
  EXPECT_EQ(envLine("ENABLED"), "KELTO_DATABASE_ENABLED=\"false\"");
  EXPECT_EQ(trimSpace(sql("SELECT value FROM settings WHERE key = 'cli_marker'")), "written on postgres");
  EXPECT_EQ(trimSpace(sql("SELECT count(*) FROM settings")), pgRows);
}

// SQLite keeps a message holding U+0000 whole; PostgreSQL text cannot hold it, so the move names
// where it is and refuses before it makes a backup or a schema.
TEST_F(DatabaseCLIAgentTest, MoveToPostgresNamesAMessageHoldingU0000) {
  // The explicit length keeps the whole text: 6 bytes, the zero byte and 5 more make 12. Built
  // from the literal alone, the string would end after "before".
  const std::string message("before\0after", 12);
  EXPECT_NE(chat(message, "nul-move").find("ok"), std::string::npos) << agent->log();
  ASSERT_EQ(configure().status.exitCode(), 0);
  ASSERT_NO_FATAL_FAILURE(stopAgent());
  const std::string where = "FROM conversations WHERE session_key = 'nul-move' AND role = 'user'";
  // SQLite's length() of a text stops at the first zero character and would give 6 here; the cast
  // to BLOB counts the stored 12 bytes.
  EXPECT_EQ(trimSpace(sql("SELECT length(CAST(content AS BLOB)) " + where)), "12");
  const std::string id(trimSpace(sql("SELECT id " + where)));

  CommandRun r = database({"migrate", "--to", "postgres", "--offline", "--data-dir", dir.path()});
  EXPECT_EQ(r.status.exitCode(), 1);
  EXPECT_EQ(r.err, "database: table conversations, row id " + id +
                       ", column content: the text holds U+0000, which PostgreSQL text cannot hold. Remove "
                       "that character and run the move again; no data was changed\n");
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("agent-before-")) << e.path();
  }
  // Neither a schema with the migration_ prefix nor the destination itself may exist, so the
  // refusal came before anything was created on the cluster.
  EXPECT_EQ(psql("SELECT count(*) FROM pg_namespace WHERE nspname LIKE 'migration\\_%' OR nspname = '" +
                 schema_ + "'"),
            "0");
  EXPECT_EQ(envLine("ENABLED"), "KELTO_DATABASE_ENABLED=\"false\"");
}

// A move queued by the settings page (its two files) runs at the next start, before the database
// opens; a request that cannot be read stops the start.
TEST_F(DatabaseCLIAgentTest, QueuedMoveRunsAtTheNextStart) {
  EXPECT_NE(chat("queued", "queued-move").find("ok"), std::string::npos) << agent->log();
  ASSERT_EQ(configure().status.exitCode(), 0);
  ASSERT_NO_FATAL_FAILURE(stopAgent());

  const std::string id = "00112233445566778899aabbccddeeff";
  const Json settings = {{"enabled", false},     {"host", "127.0.0.1"}, {"port", std::to_string(pg_->port)},
                         {"database", "kelto"},  {"username", "kelto"}, {"password", pg_->password},
                         {"sslmode", "disable"}, {"schema", schema_}};
  writeTestFile(
      dir.file(".database-migration-status.json"),
      Json{{"id", id}, {"to", "postgres"}, {"state", "queued"}, {"created_at", "2026-12-15T10:00:00Z"}}
          .dump());
  // The request carries the same id as the status file. Its fingerprint is the SHA-256 of
  // database.env as it stands, so it has to be computed after configure() has written that file.
  writeTestFile(dir.file(".database-migration-request.json"),
                Json{{"id", id},
                     {"to", "postgres"},
                     {"settings", settings},
                     {"fingerprint", sha256Hex(readTestFile(dir.file("database.env")))}}
                    .dump());

  ASSERT_NO_FATAL_FAILURE(startAgent());
  EXPECT_TRUE(agent->waitForLog("[db] Initialized PostgreSQL schema " + schema_, std::chrono::seconds(10)))
      << agent->log();
  // The log line awaited above comes from opening the database, which follows the move, so the
  // status file is final by now.
  const Json status = Json::parse(readTestFile(dir.file(".database-migration-status.json")));
  EXPECT_EQ(status["state"], "completed") << status.dump();
  EXPECT_FALSE(std::filesystem::exists(dir.file(".database-migration-request.json")));
  // Two rows: the user's message and the answer to it.
  EXPECT_EQ(
      psql(fmt::format("SELECT count(*) FROM {}.conversations WHERE session_key = 'queued-move'", schema_)),
      "2");
  ASSERT_NO_FATAL_FAILURE(stopAgent());

  writeTestFile(dir.file(".database-migration-request.json"), "{not json");
  // Built directly, not through startAgent(), because this process is expected to exit with code 1
  // and not to serve.
  agent.emplace(AgentOptions{{"--standalone", "--port", std::to_string(port)},
                             {{"KELTO_DATA_DIR", dir.path()}},
                             dir.path(),
                             dir.file("agent.log")});
  auto exit = agent->waitExit(std::chrono::seconds(60));
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->exitCode(), 1);
  EXPECT_NE(
      agent->log().find("[database-migration] Cannot safely finish migration startup: cannot read the saved "
                        "database migration request"),
      std::string::npos)
      << agent->log();
  agent.reset();
}

}  // namespace
}  // namespace kelto::testing
