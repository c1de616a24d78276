// Database settings: database.env reading and writing, environment overrides, validation, the
// connection URL, the JSON form, and opening the agent database.
#include "core/db/settings.hpp"

#include <filesystem>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "core/db/database.hpp"
#include "core/db/locks.hpp"
#include "support/pg_cluster.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {

[[maybe_unused]] static void PrintTo(const DatabaseSettings& s, std::ostream* os) {
  *os << dumpJSON(databaseSettingsToJSON(s));
}

namespace {

namespace fs = std::filesystem;
using testing::readTestFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeTestFile;

const std::vector<std::string> kVariables = {
    "KELTO_DATABASE_ENABLED", "KELTO_DATABASE_HOST",     "KELTO_DATABASE_PORT",    "KELTO_DATABASE_NAME",
    "KELTO_DATABASE_USER",    "KELTO_DATABASE_PASSWORD", "KELTO_DATABASE_SSLMODE", "KELTO_DATABASE_SCHEMA",
    "OSTRABEL_DATABASE_HOST", "QUORVANEL_DATABASE_PORT"};

// A data directory of its own, every database variable unset; both put back afterwards.
class DBSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *config();
    Config c = saved_;
    c.dataDir = dir_.path();
    publishConfig(c);
    for (const std::string& n : kVariables) env_.unset(n);
  }
  void TearDown() override { publishConfig(saved_); }

  std::string file(const std::string& name) const { return dir_.file(name); }
  void writeEnv(const std::string& text) const { writeTestFile(file("database.env"), text); }

  // A configuration that validate() accepts.
  static DatabaseSettings valid() {
    DatabaseSettings s = defaultDatabaseSettings();
    s.enabled = true;
    return s;
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename());
    return out;
  }

  TempDir dir_;
  Config saved_;
  ScopedEnv env_;
};

TEST_F(DBSettingsTest, DefaultsWithoutFileOrEnvironment) {
  auto s = loadDatabaseSettingsAt(dir_.path());
  ASSERT_TRUE(s) << s.error().text();
  DatabaseSettings want{.enabled = false,
                        .host = "localhost",
                        .port = "5432",
                        .database = "kelto",
                        .username = "kelto",
                        .password = "",
                        .sslMode = "verify-full",
                        .schema = "kelto"};
  EXPECT_EQ(*s, want);
  EXPECT_EQ(defaultDatabaseSettings(), want);
}

TEST_F(DBSettingsTest, ReadsFileLines) {
  struct Case {
    std::string name;
    std::string text;
    std::string wantHost;  // when no error
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"later line wins, others ignored",
       "# c\n   # indented comment\n\nKELTO_DATABASE_HOST=a\nOTHER=x\n"
       "kelto_database_host=lower\nKELTO_DATABASE_HOST=b\n",
       "b", ""},
      {"blanks around name and value", "  KELTO_DATABASE_HOST =  db.local  \r\n", "db.local", ""},
      {"number sign inside an unquoted value", "KELTO_DATABASE_HOST=a#b", "a#b", ""},
      {"single quotes: every outer one goes", "KELTO_DATABASE_HOST='''a'b''", "a'b", ""},
      {"quoted with escapes", R"(KELTO_DATABASE_HOST="q\"\\\x41\u00e9\U0001F600\101\t#=")",
       "q\"\\A\u00e9\U0001F600A\t#=", ""},
      {"equals sign in the value", "KELTO_DATABASE_HOST=a=b", "a=b", ""},
      {"empty value", "KELTO_DATABASE_HOST=", "", ""},
      {"line without equals sign", "KELTO_DATABASE_HOST=a\nnonsense\n", "", "invalid database.env line"},
      {"quoted value followed by a comment", "KELTO_DATABASE_HOST=\"db\" # primary", "",
       "invalid quoted database setting"},
      {"unterminated quote", "KELTO_DATABASE_HOST=\"db", "", "invalid quoted database setting"},
      {"lone quote", "KELTO_DATABASE_HOST=\"", "", "invalid quoted database setting"},
      {"unknown escape", R"(KELTO_DATABASE_HOST="\q")", "", "invalid quoted database setting"},
      {"short hex escape", R"(KELTO_DATABASE_HOST="\x4")", "", "invalid quoted database setting"},
      {"surrogate escape", R"(KELTO_DATABASE_HOST="\ud800")", "", "invalid quoted database setting"},
      {"octal escape past 255", R"(KELTO_DATABASE_HOST="\400")", "", "invalid quoted database setting"},
      {"escaped single quote in double quotes", R"(KELTO_DATABASE_HOST="\'")", "",
       "invalid quoted database setting"},
      {"longest line", "KELTO_DATABASE_HOST=" + std::string(65535 - 20, 'h') + "\n",
       std::string(65535 - 20, 'h'), ""},
      {"line past the limit", "KELTO_DATABASE_HOST=" + std::string(65536 - 20, 'h'), "",
       "bufio.Scanner: token too long"},
      {"enabled accepts T", "KELTO_DATABASE_ENABLED=T", "localhost", ""},
      {"enabled refuses yes", "KELTO_DATABASE_ENABLED=yes", "",
       "KELTO_DATABASE_ENABLED must be true or false"},
      {"enabled refuses empty", "KELTO_DATABASE_ENABLED=''", "",
       "KELTO_DATABASE_ENABLED must be true or false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeEnv(c.text);
    auto s = loadDatabaseSettingsAt(dir_.path());
    if (!c.wantError.empty()) {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), c.wantError);
      continue;
    }
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->host, c.wantHost);
  }
}

TEST_F(DBSettingsTest, BooleanSpellings) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    writeEnv(std::string("KELTO_DATABASE_ENABLED=") + t);
    auto s = loadDatabaseSettingsAt(dir_.path());
    ASSERT_TRUE(s) << t;
    EXPECT_TRUE(s->enabled) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    writeEnv(std::string("KELTO_DATABASE_ENABLED=") + f);
    auto s = loadDatabaseSettingsAt(dir_.path());
    ASSERT_TRUE(s) << f;
    EXPECT_FALSE(s->enabled) << f;
  }
  for (const char* bad : {"tRUE", "yes", "on", "2", "\" true\""}) {
    writeEnv(std::string("KELTO_DATABASE_ENABLED=") + bad);
    EXPECT_FALSE(loadDatabaseSettingsAt(dir_.path())) << bad;
  }
}

TEST_F(DBSettingsTest, EnvironmentOverridesTheFile) {
  writeEnv(
      "KELTO_DATABASE_ENABLED=true\nKELTO_DATABASE_HOST=filehost\nKELTO_DATABASE_PORT=1\n"
      "KELTO_DATABASE_NAME=filedb\n");
  env_.set("KELTO_DATABASE_PORT", "6543");
  // Present but empty still wins, and validate then refuses the enabled settings.
  env_.set("KELTO_DATABASE_HOST", "");
  // Only the KELTO_ form counts.
  env_.set("OSTRABEL_DATABASE_HOST", "other");
  env_.set("QUORVANEL_DATABASE_PORT", "7");
  auto s = loadDatabaseSettingsAt(dir_.path());
  ASSERT_TRUE(s) << s.error().text();
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->host, "");
  EXPECT_EQ(s->port, "6543");
  EXPECT_EQ(s->database, "filedb");
  EXPECT_EQ(s->username, "kelto");
  auto v = s->validate();
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().text(), "host, database and username are required");

  // Environment values are taken literally, quotes included.
  env_.set("KELTO_DATABASE_NAME", "'x'");
  EXPECT_EQ(loadDatabaseSettingsAt(dir_.path())->database, "'x'");

  env_.set("KELTO_DATABASE_ENABLED", "");
  auto empty = loadDatabaseSettingsAt(dir_.path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().text(), "KELTO_DATABASE_ENABLED must be true or false");
}

TEST_F(DBSettingsTest, UnreadableFileIsAnError) {
  // A folder named database.env opens but cannot be read: not the same as a missing file.
  ASSERT_EQ(::mkdir(file("database.env").c_str(), 0700), 0);
  auto s = loadDatabaseSettingsAt(dir_.path());
  ASSERT_FALSE(s);
  EXPECT_NE(s.error().text().find("database.env"), std::string::npos) << s.error().text();
  EXPECT_EQ(errnoOf(s.error()), EISDIR);
}

TEST_F(DBSettingsTest, Validation) {
  struct Case {
    void (*edit)(DatabaseSettings&);
    const char* label;
    std::string wantError;  // empty: valid
  };
  const std::string required = "host, database and username are required";
  const std::string port = "invalid database port";
  const std::string schema =
      "use a dedicated schema: lowercase letters, digits and underscores (not public or pg_)";
  const std::string tls = "invalid TLS mode";
  const std::vector<Case> cases = {
      {[](DatabaseSettings&) {}, "defaults", ""},
      {[](DatabaseSettings& s) { s.host = ""; }, "no host", required},
      {[](DatabaseSettings& s) { s.database = ""; }, "no database", required},
      {[](DatabaseSettings& s) { s.username = ""; }, "no user", required},
      {[](DatabaseSettings& s) { s.password = ""; }, "no password", ""},
      {[](DatabaseSettings& s) {
         s.host = "";
         s.port = "x";
         s.schema = "public";
       },
       "first rule wins", required},
      {[](DatabaseSettings& s) { s.port = "0"; }, "port 0", port},
      {[](DatabaseSettings& s) { s.port = "65536"; }, "port 65536", port},
      {[](DatabaseSettings& s) { s.port = "-1"; }, "negative port", port},
      {[](DatabaseSettings& s) { s.port = "54a"; }, "port not a number", port},
      {[](DatabaseSettings& s) { s.port = ""; }, "empty port", port},
      {[](DatabaseSettings& s) { s.port = " 80"; }, "port with a blank", port},
      {[](DatabaseSettings& s) { s.port = "1"; }, "port 1", ""},
      {[](DatabaseSettings& s) { s.port = "65535"; }, "port 65535", ""},
      {[](DatabaseSettings& s) { s.port = "+80"; }, "port with a sign", ""},
      {[](DatabaseSettings& s) { s.schema = "public"; }, "schema public", schema},
      {[](DatabaseSettings& s) { s.schema = "pg_agent"; }, "schema pg_", schema},
      {[](DatabaseSettings& s) { s.schema = "Kelto"; }, "upper-case schema", schema},
      {[](DatabaseSettings& s) { s.schema = "1kelto"; }, "schema starting with a digit", schema},
      {[](DatabaseSettings& s) { s.schema = "_kelto"; }, "schema starting with _", schema},
      {[](DatabaseSettings& s) { s.schema = ""; }, "empty schema", schema},
      {[](DatabaseSettings& s) { s.schema = "kelto-agent"; }, "schema with a dash", schema},
      {[](DatabaseSettings& s) { s.schema = "kelto\n"; }, "schema with a line feed", schema},
      {[](DatabaseSettings& s) { s.schema = "a" + std::string(48, 'b'); }, "49 characters", schema},
      {[](DatabaseSettings& s) { s.schema = "a"; }, "one letter", ""},
      {[](DatabaseSettings& s) { s.schema = "pg"; }, "pg alone", ""},
      {[](DatabaseSettings& s) { s.schema = "k" + std::string(46, '_') + "9"; }, "48 characters", ""},
      {[](DatabaseSettings& s) { s.sslMode = "prefer"; }, "TLS mode prefer", tls},
      {[](DatabaseSettings& s) { s.sslMode = "Disable"; }, "TLS mode case", tls},
      {[](DatabaseSettings& s) { s.sslMode = "disable"; }, "disable", ""},
      {[](DatabaseSettings& s) { s.sslMode = "require"; }, "require", ""},
      {[](DatabaseSettings& s) { s.sslMode = "verify-ca"; }, "verify-ca", ""},
  };
  for (const Case& c : cases) {
    DatabaseSettings s = valid();
    c.edit(s);
    auto st = s.validate();
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << c.label << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.label;
      EXPECT_EQ(st.error().text(), c.wantError) << c.label;
    }
  }
}

TEST_F(DBSettingsTest, ConnectionURL) {
  struct Case {
    void (*edit)(DatabaseSettings&);
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](DatabaseSettings&) {},
       "postgres://kelto:@localhost:5432/kelto?connect_timeout=10&sslmode=verify-full"},
      {[](DatabaseSettings& s) {
         s.host = "::1";
         s.port = "6543";
         s.sslMode = "disable";
       },
       "postgres://kelto:@[::1]:6543/kelto?connect_timeout=10&sslmode=disable"},
      {[](DatabaseSettings& s) { s.host = "fe80::1%eth0"; },
       "postgres://kelto:@[fe80::1%25eth0]:5432/kelto?connect_timeout=10&sslmode=verify-full"},
      {[](DatabaseSettings& s) { s.password = "p@ss/w:rd?#"; },
       "postgres://kelto:p%40ss%2Fw%3Ard%3F%23@localhost:5432/kelto?connect_timeout=10&sslmode=verify-full"},
      {[](DatabaseSettings& s) {
         s.username = "a b+$&;=";
         s.password = "é";
       },
       "postgres://a%20b+$&;=:%C3%A9@localhost:5432/kelto?connect_timeout=10&sslmode=verify-full"},
      {[](DatabaseSettings& s) { s.database = "my db?x/y@z"; },
       "postgres://kelto:@localhost:5432/my%20db%3Fx/y@z?connect_timeout=10&sslmode=verify-full"},
      {[](DatabaseSettings& s) { s.sslMode = "a b&c"; },
       "postgres://kelto:@localhost:5432/kelto?connect_timeout=10&sslmode=a+b%26c"},
  };
  for (const Case& c : cases) {
    DatabaseSettings s = defaultDatabaseSettings();
    c.edit(s);
    EXPECT_EQ(s.dsn(), c.want);
  }
}

TEST_F(DBSettingsTest, JSONForm) {
  DatabaseSettings s = valid();
  EXPECT_EQ(databaseSettingsToJSON(s).dump(),
            R"({"enabled":true,"host":"localhost","port":"5432","database":"kelto",)"
            R"("username":"kelto","sslmode":"verify-full","schema":"kelto"})");
  s.password = "secret";
  auto j = databaseSettingsToJSON(s);
  EXPECT_EQ(j["password"], "secret");

  DatabaseSettings back;
  ASSERT_TRUE(databaseSettingsFromJSON(nlohmann::json::parse(j.dump()), back));
  EXPECT_EQ(back, s);

  DatabaseSettings partial = defaultDatabaseSettings();
  ASSERT_TRUE(databaseSettingsFromJSON(
      nlohmann::json::parse(R"({"Host":"db","SSLMode":"require","extra":1})"), partial));
  EXPECT_EQ(partial.host, "db");
  EXPECT_EQ(partial.sslMode, "require");
  EXPECT_EQ(partial.port, "5432");

  EXPECT_FALSE(databaseSettingsFromJSON(nlohmann::json::parse(R"({"port":5432})"), partial));
  EXPECT_FALSE(databaseSettingsFromJSON(nlohmann::json::parse("[]"), partial));
}

TEST_F(DBSettingsTest, SaveWritesTheExactFormat) {
  DatabaseSettings s = valid();
  s.password = "pa\"ss";
  ASSERT_TRUE(saveDatabaseSettings(s));
  EXPECT_EQ(readTestFile(file("database.env")),
            "# Kelto database settings. Process environment overrides this file. Restart to apply.\n"
            "KELTO_DATABASE_ENABLED=\"true\"\n"
            "KELTO_DATABASE_HOST=\"localhost\"\n"
            "KELTO_DATABASE_PORT=\"5432\"\n"
            "KELTO_DATABASE_NAME=\"kelto\"\n"
            "KELTO_DATABASE_USER=\"kelto\"\n"
            "KELTO_DATABASE_PASSWORD=\"pa\\\"ss\"\n"
            "KELTO_DATABASE_SSLMODE=\"verify-full\"\n"
            "KELTO_DATABASE_SCHEMA=\"kelto\"\n");
  EXPECT_EQ(fileMode(file("database.env")).value_or(0), 0600u);
  EXPECT_EQ(names(), std::vector<std::string>{"database.env"});
}

TEST_F(DBSettingsTest, SaveRoundTripsAnyCharacters) {
  const std::vector<std::string> hostile = {
      "quote\"s and \\back\\slashes",
      "# number = sign",
      "line\nbreak\r\nand\ttab",
      "  blanks kept  ",
      "'single quoted'",
      "non-ASCII: Grüße, 日本語, 😀",
      std::string("control \x01\x7f and invalid \xff\xc3 bytes"),
      "\u2028 separator",
      "",
  };
  for (const std::string& v : hostile) {
    DatabaseSettings s{.enabled = false,
                       .host = v,
                       .port = v,
                       .database = v,
                       .username = v,
                       .password = v,
                       .sslMode = v,
                       .schema = v};
    ASSERT_TRUE(saveDatabaseSettings(s)) << v;
    auto back = loadDatabaseSettingsAt(dir_.path());
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, s);
  }
}

TEST_F(DBSettingsTest, SaveValidatesOnlyEnabledSettings) {
  DatabaseSettings disabled = defaultDatabaseSettings();
  disabled.port = "not a port";
  ASSERT_TRUE(saveDatabaseSettings(disabled));
  auto back = loadDatabaseSettingsAt(dir_.path());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->port, "not a port");
  const std::string before = readTestFile(file("database.env"));

  DatabaseSettings enabled = disabled;
  enabled.enabled = true;
  auto st = saveDatabaseSettings(enabled);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "invalid database port");
  EXPECT_EQ(readTestFile(file("database.env")), before);
}

TEST_F(DBSettingsTest, SaveCreatesThePrivateDataDirectory) {
  Config c = *config();
  c.dataDir = dir_.path() + "/a/b";
  publishConfig(c);
  ASSERT_TRUE(saveDatabaseSettings(defaultDatabaseSettings()));
  EXPECT_EQ(fileMode(dir_.path() + "/a/b").value_or(0), 0700u);
  EXPECT_TRUE(fileExists(dir_.path() + "/a/b/database.env"));
}

TEST_F(DBSettingsTest, FailedSaveLeavesNoTemporaryFile) {
  // A folder in the way makes the rename fail after the temporary file was written.
  ASSERT_EQ(::mkdir(file("database.env").c_str(), 0700), 0);
  auto st = saveDatabaseSettings(defaultDatabaseSettings());
  ASSERT_FALSE(st);
  EXPECT_EQ(errnoOf(st.error()), EISDIR) << st.error().text();
  EXPECT_EQ(names(), std::vector<std::string>{"database.env"});

  // A data directory that cannot be made.
  writeTestFile(file("plain"), "");
  Config c = *config();
  c.dataDir = file("plain") + "/sub";
  publishConfig(c);
  EXPECT_FALSE(saveDatabaseSettings(defaultDatabaseSettings()));
}

// --- opening ---

TEST_F(DBSettingsTest, OpensSQLiteUnderTheSharedLock) {
  auto db = openAgentDatabase();
  ASSERT_TRUE(db) << db.error().text();
  EXPECT_FALSE((*db)->isPostgres());
  EXPECT_TRUE(fileExists(file("agent.db")));
  ASSERT_TRUE(openedDatabaseSettings());
  EXPECT_EQ(*openedDatabaseSettings(), defaultDatabaseSettings());

  // Another opener shares the lock; a transfer cannot take it.
  auto second = openAgentDatabase();
  ASSERT_TRUE(second) << second.error().text();
  auto excl = databaseFileLock(DBLockMode::Exclusive);
  ASSERT_FALSE(excl);
  EXPECT_EQ(excl.error().text(), "database is in use: stop the agent and its MCP workers before migration");

  // Closing each pool releases its share.
  ASSERT_TRUE((*db)->close());
  EXPECT_FALSE(databaseFileLock(DBLockMode::Exclusive));
  ASSERT_TRUE((*second)->close());
  EXPECT_TRUE(databaseFileLock(DBLockMode::Exclusive));
}

// A reachable server whose schema this agent never migrated into: refused by the owner check,
// with the pool closed and the lock released.
TEST_F(DBSettingsTest, PostgresOpenOfAnotherSchemaClosesThePool) {
  KELTO_REQUIRE_PG_CLUSTER(pg);
  DatabaseSettings s = valid();
  s.host = pg->host;
  s.port = std::to_string(pg->port);
  s.password = pg->password;
  s.sslMode = "disable";
  s.schema = "unmigrated";
  writeEnv(encodeDatabaseEnv(s));
  const auto before = openedDatabaseSettings();
  auto db = openAgentDatabase();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(),
            "PostgreSQL is not initialized for this agent; migrate from Settings > Database, or use the "
            "offline database migrate command");
  EXPECT_EQ(openedDatabaseSettings(), before);
  EXPECT_TRUE(databaseFileLock(DBLockMode::Exclusive)) << "the failed open kept the lock";
  auto left = pg->psql("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'kelto-agent'");
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_EQ(*left, "0");
}

TEST_F(DBSettingsTest, OpenFailuresReleaseTheLock) {
  auto pg = valid();
  pg.host = "127.0.0.1";
  pg.port = "1";  // nothing listens there
  pg.sslMode = "disable";
  auto schemaPublic = valid();
  schemaPublic.schema = "public";
  auto blankHost = valid();
  blankHost.host = "";
  struct Case {
    const char* label;
    std::string envText;
    bool agentDBFolder;
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"schema public", encodeDatabaseEnv(schemaPublic), false,
       "use a dedicated schema: lowercase letters, digits and underscores (not public or pg_)"},
      {"blank host", encodeDatabaseEnv(blankHost), false, "host, database and username are required"},
      {"PostgreSQL unreachable", encodeDatabaseEnv(pg), false,
       "PostgreSQL connection failed (check address, credentials, TLS and database access)"},
      {"bad database.env", "junk\n", false, "invalid database.env line"},
      {"agent.db cannot be opened", "", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const auto before = openedDatabaseSettings();
    writeEnv(c.envText);
    if (c.agentDBFolder) {
      ASSERT_EQ(::mkdir(file("agent.db").c_str(), 0700), 0);
    }
    auto db = openAgentDatabase();
    ASSERT_FALSE(db);
    if (!c.wantError.empty()) {
      EXPECT_EQ(db.error().text(), c.wantError);
    }
    EXPECT_EQ(openedDatabaseSettings(), before);
    if (!c.agentDBFolder) {
      EXPECT_FALSE(fileExists(file("agent.db")));
    }
    auto excl = databaseFileLock(DBLockMode::Exclusive);
    EXPECT_TRUE(excl) << "the failed open kept the lock";
  }
}

TEST_F(DBSettingsTest, OpenRefusesWhileTheLockIsTaken) {
  auto excl = databaseFileLock(DBLockMode::Exclusive);
  ASSERT_TRUE(excl);
  auto db = openAgentDatabase();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "database is in use: stop the agent and its MCP workers before migration");
  EXPECT_FALSE(fileExists(file("agent.db")));
}

TEST_F(DBSettingsTest, PendingMigrationStopsTheOpenBeforeAnyFileIsTouched) {
  writeTestFile(file(".database-migration-request.json"), "{}");
  auto db = openAgentDatabase();
  ASSERT_FALSE(db);
  EXPECT_EQ(db.error().text(), "database migration is pending; wait for the agent to finish restarting");
  EXPECT_EQ(names(), std::vector<std::string>{".database-migration-request.json"});

  ASSERT_TRUE(removeFile(file(".database-migration-request.json")));
  auto opened = openAgentDatabase();
  ASSERT_TRUE(opened) << opened.error().text();
  ASSERT_TRUE((*opened)->close());
}

}  // namespace
}  // namespace kelto
