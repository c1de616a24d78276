// The database command line run in-process on a temporary data directory: help, flag errors,
// the password input, the saves, the refusals under process overrides and the directory switch.
#include <algorithm>
#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "app/commands.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "core/db/postgres_driver.hpp"
#include "core/db/settings.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "support/pg_cluster.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

// Calls runDatabaseCLI in the test process with an argument list and input text, then checks the
// exit code, both output streams and the settings file left on disk. Runs go through run(), which
// hands the streams back as strings; saved() reads the stored settings again, so a test can tell
// what was written from what was merely printed. SetUp clears the database variables first,
// because one left set makes configure, enable and disable refuse. Tests that need earlier
// settings call saveEnabled() before their first run, and only the last test talks to a real
// PostgreSQL server.
constexpr const char* kSaved = "Saved. No application was restarted. Start/restart the agent to apply.\n";
// Shared by configure, enable and disable. migrate refuses overrides too, but with its own
// wording.
constexpr const char* kOverride =
    "database: process KELTO_DATABASE_* values override database.env; remove those overrides or change "
    "them in your service environment\n";
// Passes configure's validation with no server behind it, since configure only checks and saves.
// There is no --port here, so the port comes from the other sources.
const std::vector<std::string> kValid = {"--host", "db.example", "--name", "n",         "--user",
                                         "u",      "--schema",   "s1",     "--sslmode", "disable"};

// The code is runDatabaseCLI's return value. The two streams stay apart so that a test can demand
// that one of them is empty.
struct CLIRun {
  int code;
  std::string out;
  std::string err;
};

// The rewind is needed because the command's writes left the position at the end. fread may return
// a short block, so n bytes are appended at a time: 5000 bytes arrive as 4096 and then 904. The
// handle is closed here and must not be used afterwards.
std::string drain(std::FILE* f) {
  std::rewind(f);
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
  std::fclose(f);
  return s;
}

// Runs without --data-dir work on dir_, which is why saved(dir_.path()) sees what they stored.
class DatabaseCLITest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    // A variable exported in the shell that starts the tests would otherwise change the effective
    // settings and block the saves.
    for (const char* k : {"ENABLED", "HOST", "PORT", "NAME", "USER", "PASSWORD", "SSLMODE", "SCHEMA"}) {
      env_.unset(std::string("KELTO_DATABASE_") + k);
    }
  }

  // The input is written and rewound so that the command reads it from the start; empty input is
  // an immediate end of file. The command must leave all three streams open, since the input is
  // closed here and the other two in drain().
  CLIRun run(std::vector<std::string> args, const std::string& input = "") {
    std::FILE* in = std::tmpfile();
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    std::fwrite(input.data(), 1, input.size(), in);
    std::rewind(in);
    const int code = runDatabaseCLI(args, in, out, err);
    std::fclose(in);
    return {code, drain(out), drain(err)};
  }

  // Takes head by value, so the shared tail list is never changed. The command word has to be in
  // head: with({"configure"}, kValid) gives configure --host db.example and so on.
  static std::vector<std::string> with(std::vector<std::string> head, const std::vector<std::string>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  }

  // Uses EXPECT because a GoogleTest ASSERT cannot return from a function with a result. If
  // loading fails, the caller gets default-constructed settings and its own checks still run.
  DatabaseSettings saved(const std::string& dir) {
    auto s = loadDatabaseSettingsAt(dir);
    EXPECT_TRUE(s) << s.error().text();
    return s ? *s : DatabaseSettings{};
  }

  // Valid settings saved enabled, as after a move to PostgreSQL.
  void saveEnabled() {
    // The defaults supply localhost, port 5432 and the name kelto, which the status and directory
    // tests rely on.
    DatabaseSettings s = defaultDatabaseSettings();
    s.enabled = true;
    s.password = "s3cret-pw";
    // A failed ASSERT leaves only this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    ASSERT_TRUE(saveDatabaseSettings(s));
  }

  testing::ScopedEnv env_;
};

TEST_F(DatabaseCLITest, HelpFormsAndTheCommandComingFirst) {
  // The first element spells out its type because a bare {"help"} has none from which the loop
  // could deduce one.
  for (std::vector<std::string> args : {std::vector<std::string>{}, {"help"}, {"--help"}}) {
    CLIRun r = run(args);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(
        r.out.starts_with("Database administration (restart the agent to apply saved settings):\n"
                          "  kelto-agent database status\n"));
    EXPECT_TRUE(r.out.ends_with(
        "\nPostgreSQL contains newer data. Process environment always overrides the file.\n"));
    // With the start and end compared above, the line count catches a line added or dropped in
    // between.
    EXPECT_EQ(std::ranges::count(r.out, '\n'), 17);
  }
  // The first argument is taken as the command word, so -h is an unknown command here and exits 1
  // instead of printing the help.
  for (std::vector<std::string> args : {std::vector<std::string>{"-h"}, {"frobnicate"}}) {
    CLIRun r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "database: unknown database command; run database --help\n");
  }
}

TEST_F(DatabaseCLITest, FlagErrorsExitTwoWithTheUsage) {
  struct Case {
    std::vector<std::string> args;
    // Only the beginning is compared. For status --help it stops at the opening quote of the
    // default directory, so the case does not depend on that path.
    std::string errStart;
  };
  const std::vector<Case> cases = {
      {{"status", "--help"},
       "Usage of database status:\n  -data-dir string\n    \tagent data directory (default \""},
      {{"status", "-x"}, "flag provided but not defined: -x\nUsage of database status:\n"},
      {{"test", "--host"}, "flag needs an argument: -host\nUsage of database test:\n"},
  };
  for (const Case& c : cases) {
    CLIRun r = run(c.args);
    // Exit code 2 is for flag parsing. Asking a subcommand for --help also ends here, with the
    // usage on the error stream and no error line before it.
    EXPECT_EQ(r.code, 2) << c.errStart;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.errStart)) << r.err;
    EXPECT_NE(r.err.find("  -sslmode string\n    \tverify-full, verify-ca, require, or disable (default "
                         "\"verify-full\")\n"),
              std::string::npos)
        << r.err;
  }
  // The flags themselves parse, so the leftover word is an ordinary error with code 1, and it is
  // refused before anything is saved.
  CLIRun r = run({"configure", "--offline", "extra"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "database: unexpected positional arguments\n");
  EXPECT_FALSE(fileExists(dir_.file("database.env")));
}

TEST_F(DatabaseCLITest, PasswordComesFromStandardInputOnly) {
  // The first case is exactly at the limit of 8192 bytes. The others show that at most one line
  // ending is dropped: "pa@ss/word\r\n" loses both characters, while "pw\n\n" keeps its first line
  // feed.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string(8192, 'p'), std::string(8192, 'p')},
      {"pa@ss/word\r\n", "pa@ss/word"},
      {"pw\n\n", "pw\n"},
      {"pw\n\r", "pw\n"},  // a carriage return alone goes, the line feed before it stays
      {"\r\n", ""},
  };
  for (const auto& [input, stored] : cases) {
    CLIRun r = run(with({"configure", "--password-stdin"}, kValid), input);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, kSaved);
    EXPECT_EQ(saved(dir_.path()).password, stored);
  }
  // One byte over the limit. The final check expects an empty password because the table's last
  // case stored one, so a case appended there changes that expectation.
  CLIRun r = run(with({"configure", "--password-stdin"}, kValid), std::string(8193, 'p'));
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "database: password too long\n");
  EXPECT_EQ(saved(dir_.path()).password, "");  // the last good save stays
}

TEST_F(DatabaseCLITest, StatusShowsTheEffectiveSettingsWithoutThePassword) {
  ASSERT_NO_FATAL_FAILURE(saveEnabled());
  // The first pass has only the saved password, the second a piped one as well; the output must be
  // the same for both.
  for (const std::string& input : {std::string(), std::string("piped-pw\n")}) {
    CLIRun r = run({"status", "--port", "6543", "--password-stdin"}, input);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out,
              R"({"enabled":true,"host":"localhost","port":"6543","database":"kelto","username":"kelto",)"
              R"("sslmode":"verify-full","schema":"kelto"})"
              "\nSaved configuration; the running agent keeps its startup selection until restarted.\n");
    // The short text covers both passwords, as s3cret-pw and piped-pw each contain it.
    EXPECT_EQ(r.out.find("pw"), std::string::npos);
  }
  EXPECT_EQ(saved(dir_.path()).port, "5432");  // nothing saved
}

TEST_F(DatabaseCLITest, ConfigureValidatesAndSavesDisabled) {
  ASSERT_NO_FATAL_FAILURE(saveEnabled());
  // The refused schema must leave the earlier file alone, which the enabled flag, still true,
  // shows.
  CLIRun bad = run({"configure", "--schema", "public"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_EQ(
      bad.err,
      "database: use a dedicated schema: lowercase letters, digits and underscores (not public or pg_)\n");
  EXPECT_TRUE(saved(dir_.path()).enabled);

  CLIRun r = run(with({"configure"}, kValid));
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, kSaved);
  const DatabaseSettings s = saved(dir_.path());
  // The file said enabled before this run: configure switches the selection off even when it
  // succeeds.
  EXPECT_FALSE(s.enabled);
  EXPECT_EQ(s.host, "db.example");
  EXPECT_EQ(s.schema, "s1");
  EXPECT_EQ(s.password, "s3cret-pw");  // kept without --password-stdin
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("database.env").c_str(), &st), 0);
  // The mask drops the file type bits from st_mode. The file holds the password, so only its owner
  // may read or write it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(DatabaseCLITest, DisableSavesWithoutValidation) {
  ASSERT_NO_FATAL_FAILURE(saveEnabled());
  // The unusable port is stored as given, so bad connection settings cannot keep a user from
  // returning to SQLite.
  CLIRun r = run({"disable", "--port", "not-a-port"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "Local SQLite selected. PostgreSQL was not copied or deleted; local data may be older. Use migrate "
      "--to sqlite --offline to copy current data back.\n" +
          std::string(kSaved));
  EXPECT_FALSE(saved(dir_.path()).enabled);
  EXPECT_EQ(saved(dir_.path()).port, "not-a-port");
}

TEST_F(DatabaseCLITest, ProcessOverridesRefuseSavesButNotReads) {
  // Port 0 serves both halves of the test: its presence blocks the saves, and its value fails the
  // validation that test runs.
  env_.set("KELTO_DATABASE_PORT", "0");
  for (const char* cmd : {"configure", "enable", "disable"}) {
    CLIRun r = run(with({cmd}, kValid));
    EXPECT_EQ(r.code, 1) << cmd;
    EXPECT_EQ(r.err, kOverride) << cmd;
  }
  CLIRun m = run({"migrate", "--offline"});
  EXPECT_EQ(m.code, 1);
  EXPECT_EQ(m.err,
            "database: unset KELTO_DATABASE_* process overrides before migration; use database.env so "
            "destination activation is unambiguous\n");
  EXPECT_FALSE(fileExists(dir_.file("database.env")));

  CLIRun status = run({"status"});
  EXPECT_EQ(status.code, 0);
  EXPECT_NE(status.out.find(R"("port":"0")"), std::string::npos) << status.out;
  // test runs, and its validation sees the overridden port.
  CLIRun test = run({"test"});
  EXPECT_EQ(test.code, 1);
  EXPECT_EQ(test.err, "database: invalid database port\n");
}

TEST_F(DatabaseCLITest, MigrateChecksItsFlagsBeforeOpeningAnything) {
  // The missing --offline is reported even when --to is given; the target name is judged once
  // --offline is there.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"migrate"}, "database: stop the agent and MCP workers, then add --offline\n"},
      {{"migrate", "--to", "sqlite"}, "database: stop the agent and MCP workers, then add --offline\n"},
      {{"migrate", "--offline", "--to", "mysql"}, "database: --to must be postgres or sqlite\n"},
  };
  for (const auto& [args, err] : cases) {
    CLIRun r = run(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
  // The fixture has not opened a database in this test, so either file would have to come from the
  // command.
  EXPECT_FALSE(fileExists(dir_.file(".database.lock")));
  EXPECT_FALSE(fileExists(dir_.file("agent.db")));
}

TEST_F(DatabaseCLITest, DataDirSwitchReloadsSettingsFromThere) {
  ASSERT_NO_FATAL_FAILURE(saveEnabled());  // the first directory: localhost, port 5432
  testing::TempDir other;
  // The file sets no enabled value, and status then reports false, not the true saved in the first
  // directory.
  testing::writeTestFile(other.file("database.env"),
                         "KELTO_DATABASE_HOST=\"other-host\"\nKELTO_DATABASE_PORT=\"7000\"\n");

  // The flag is applied over the newly loaded file: 7001 wins over 7000, while the host still
  // comes from the file.
  CLIRun r = run({"status", "--data-dir", other.path(), "--port", "7001"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with(R"({"enabled":false,"host":"other-host","port":"7001",)")) << r.out;
  // The switch outlasts the run, so the runs below name their directory explicitly.
  EXPECT_EQ(config()->dataDir, other.path());

  // Nothing in the test creates sub; the save has to make it.
  CLIRun c = run(with({"configure", "--data-dir", dir_.path() + "/sub"}, kValid));
  ASSERT_EQ(c.code, 0) << c.err;
  EXPECT_EQ(saved(dir_.path() + "/sub").host, "db.example");
  EXPECT_TRUE(saved(dir_.path()).enabled);  // the entry's directory is untouched

  testing::writeTestFile(other.file("database.env"), "no equals sign\n");
  CLIRun broken = run({"status", "--data-dir", other.path()});
  EXPECT_EQ(broken.code, 1);
  EXPECT_EQ(broken.err, "database: invalid database.env line\n");
}

// A schema filled from the fixture's data directory, as a move to PostgreSQL leaves it.
TEST_F(DatabaseCLITest, TestAndEnableCheckTheOwnerAndTheWriteProbe) {
  KELTO_REQUIRE_PG_CLUSTER(pg);
  const std::string schema = "cli_owned";
  const std::string owner = "0123456789abcdef0123456789abcdef";
  // The first DROP clears what an aborted run left, since a failed ASSERT skips the one at the
  // end. SET ROLE makes kelto the owner of the tables. The owner value goes into the meta table
  // here and into .database-owner below, and the two must match.
  ASSERT_TRUE(pg->psql(fmt::format(
      "DROP SCHEMA IF EXISTS {0} CASCADE; CREATE SCHEMA {0} AUTHORIZATION kelto; SET ROLE kelto; "
      "CREATE TABLE {0}.settings (key TEXT PRIMARY KEY, value TEXT); CREATE TABLE {0}.kelto_database_meta "
      "(key TEXT PRIMARY KEY, value TEXT NOT NULL); INSERT INTO {0}.kelto_database_meta VALUES ('owner', "
      "'{1}')",
      schema, owner)));
  testing::writeTestFile(dir_.file(".database-owner"), owner + "\n");
  // The list ends with --password-stdin, so every run that uses it has to supply the password as
  // input.
  const std::vector<std::string> conn = {
      "--host",          pg->host,     "--port",    std::to_string(pg->port),
      "--name",          pg->database, "--user",    pg->user,
      "--schema",        schema,       "--sslmode", "disable",
      "--password-stdin"};

  CLIRun t = run(with({"test"}, conn), pg->password + "\n");
  EXPECT_EQ(t.code, 0) << t.err;
  EXPECT_EQ(t.out, "Connection successful.\nRead/write check passed (probe rolled back).\n");
  // A count of 0 shows that the probe left no row. A failed query becomes "?" and cannot pass as
  // 0.
  EXPECT_EQ(pg->psql(fmt::format("SELECT count(*) FROM {}.settings", schema)).value_or("?"), "0");

  CLIRun e = run(with({"enable"}, conn), pg->password);
  ASSERT_EQ(e.code, 0) << e.err;
  EXPECT_EQ(e.out, kSaved);
  EXPECT_TRUE(saved(dir_.path()).enabled);
  EXPECT_EQ(saved(dir_.path()).password, pg->password);

  // Another agent's directory reaches the same schema: information for test, a refusal for enable.
  testing::TempDir other;
  testing::writeTestFile(other.file(".database-owner"), "fedcba9876543210fedcba9876543210\n");
  const std::string belongs = "PostgreSQL schema belongs to another agent; select a dedicated schema";
  CLIRun ot = run(with({"test", "--data-dir", other.path()}, conn), pg->password);
  EXPECT_EQ(ot.code, 0) << ot.err;
  // The read/write line is absent here, although the connection itself succeeds and the exit code
  // stays 0.
  EXPECT_EQ(ot.out, "Connection successful.\n" + belongs + "\n");
  CLIRun oe = run(with({"enable", "--data-dir", other.path()}, conn), pg->password);
  EXPECT_EQ(oe.code, 1);
  EXPECT_EQ(oe.err, "database: " + belongs + "\n");
  EXPECT_FALSE(fileExists(other.file("database.env")));

  CLIRun wrong = run(with({"test"}, conn), "not-the-password");
  EXPECT_EQ(wrong.code, 1);
  EXPECT_EQ(wrong.err, std::string("database: ") + kPostgresConnectFailed + "\n");
  EXPECT_EQ(wrong.err.find("not-the-password"), std::string::npos);

  (void)pg->psql("DROP SCHEMA " + schema + " CASCADE");
}

}  // namespace
}  // namespace kelto
