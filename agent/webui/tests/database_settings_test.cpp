// The database screen's route on both back ends against the throwaway PostgreSQL cluster: what it
// shows, the password rule, the ownership checks, queueing a move, and refusals that change nothing.
#include "webui/database_settings.hpp"

#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/db/locks.hpp"
#include "core/db/migration_queue.hpp"
#include "core/db/postgres_open.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "core/tests/pg_settings.hpp"
#include "support/pg_cluster.hpp"
#include "support/recording_writer.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/unwritable_files.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using testing::RecordingWriter;

constexpr const char* kSettingsHost = "agent.test";

struct Reply {
  int status = 0;
  json body;
  std::string raw;
  std::string cacheControl;
};

// One accepted connection on a loopback port: records what the client sends after the startup
// packet once asked for a cleartext password, then closes.
class PasswordTrap {
 public:
  PasswordTrap() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 1) != 0) return;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      timeval tv{.tv_sec = 3, .tv_usec = 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[4096];
      ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n > 0) startup_.assign(buf, static_cast<size_t>(n));
      const unsigned char askCleartext[] = {'R', 0, 0, 0, 8, 0, 0, 0, 3};
      (void)::send(c, askCleartext, sizeof askCleartext, MSG_NOSIGNAL);
      while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) after_.append(buf, static_cast<size_t>(n));
      ::close(c);
      done_ = true;
    });
  }
  ~PasswordTrap() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string received() {
    if (thread_.joinable()) thread_.join();
    return startup_ + after_;
  }
  const std::string& startup() const { return startup_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::string startup_, after_;
  std::atomic<bool> done_ = false;
};

class DatabaseSettingsTest : public testing::OnEachDBBackend<testing::AgentDBTest> {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    hooks_.activity = [this](const Context&) -> Result<UpdateActivity> {
      if (!activityError_.empty()) return fail(activityError_);
      return activity_;
    };
    hooks_.restart = [this](http::ResponseWriter& w, http::Request&) {
      ++restarts_;
      w.writeHeader(200);
    };
    pg_ = testing::testPgCluster(&why_);
    if (onPostgres()) {
      if (pg_ == nullptr) GTEST_SKIP() << "PostgreSQL test cluster unavailable: " << why_;
      ASSERT_NO_FATAL_FAILURE(ownSchema(agentSchema_));
      ASSERT_TRUE(saveDatabaseSettings(settingsFor(agentSchema_)));
    }
    ASSERT_NO_FATAL_FAILURE(openAndClose());
  }

  void TearDown() override {
    if (pg_ != nullptr) {
      for (const auto& s : {agentSchema_, freshSchema_, ownedSchema_, foreignSchema_})
        (void)pg_->psql("DROP SCHEMA IF EXISTS " + s + " CASCADE");
    }
    AgentDBTest::TearDown();
  }

  void requireCluster() {
    if (pg_ == nullptr) GTEST_SKIP() << "PostgreSQL test cluster unavailable: " << why_;
  }

  // Opens and closes the agent database as a start does, so the process knows what it runs on.
  void openAndClose() {
    auto db = openAgentDatabase();
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE((*db)->close());
  }

  DatabaseSettings settingsFor(const std::string& schema) const {
    DatabaseSettings s = testing::clusterDatabaseSettings(*pg_, schema);
    s.enabled = true;
    return s;
  }

  // A schema with this data directory's owner marker, as a finished migration leaves it.
  void ownSchema(const std::string& schema) {
    const Context ctx = Context::background();
    auto db = openPostgresDatabase(ctx, pg_->url(), schema);
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE(preparePostgresSchema(ctx, **db, schema));
    // The readiness probe writes into the agent's own tables.
    ASSERT_TRUE(createBaseTables(**db));
    ASSERT_TRUE(markPostgresOwner(ctx, **db));
    ASSERT_TRUE((*db)->close());
  }

  json settingsJSON(const DatabaseSettings& s) const {
    DatabaseSettings copy = s;
    copy.password = "ignored-by-the-route";
    return json(databaseSettingsToJSON(copy));
  }

  Reply call(const std::string& method, const std::string& body = "",
             const std::string& type = "application/json",
             const std::string& origin = std::string("http://") + kSettingsHost) {
    std::vector<std::pair<std::string, std::string>> headers = {{"Origin", origin}};
    if (!type.empty()) headers.emplace_back("Content-Type", type);
    http::Request r = testing::makeRequest(method, "/ui/api/database", body, headers);
    r.host = kSettingsHost;
    RecordingWriter w;
    serveDatabaseSettings(
        w, r, [this] { ++scheduled_; }, hooks_);
    replies_ += w.body();
    return {w.status(), json::parse(w.body(), nullptr, false), w.body(), w.header().get("Cache-Control")};
  }
  Reply post(const json& body) { return call("POST", body.dump()); }

  std::string envFile() {
    auto text = readFile(dir_.file("database.env"));
    return text ? *text : "";
  }
  bool requestExists() { return fileExists(dir_.file(std::string(kMigrationRequestFile))); }

  const testing::PgCluster* pg_ = nullptr;
  std::string why_;
  DatabaseSettingsHooks hooks_;
  UpdateActivity activity_;
  std::string activityError_;
  int restarts_ = 0;
  int scheduled_ = 0;
  std::string replies_;
  const std::string suffix_ = std::to_string(::getpid());
  std::string agentSchema_ = "dbtab_agent_" + suffix_;
  std::string freshSchema_ = "dbtab_fresh_" + suffix_;
  std::string ownedSchema_ = "dbtab_owned_" + suffix_;
  std::string foreignSchema_ = "dbtab_foreign_" + suffix_;
};

TEST_P(DatabaseSettingsTest, GetShowsSavedAndActiveSettingsWithoutPassword) {
  Reply r = call("GET", "", "");
  ASSERT_EQ(r.status, 200) << r.raw;
  EXPECT_EQ(r.cacheControl, "no-store");
  EXPECT_EQ(r.body["settings"]["enabled"], onPostgres());
  EXPECT_EQ(r.body["active"]["enabled"], onPostgres());
  EXPECT_EQ(r.body["password_set"], onPostgres());
  EXPECT_EQ(r.body["restart_required"], false);
  EXPECT_TRUE(r.body["overrides"].is_null());
  EXPECT_TRUE(r.body["migration"].is_null());
  EXPECT_TRUE(r.body["env_file"].get<std::string>().ends_with("/database.env"));
  if (pg_ != nullptr) {
    EXPECT_EQ(r.raw.find(pg_->password), std::string::npos);
  }

  testing::ScopedEnv env;
  env.set("KELTO_DATABASE_SCHEMA", "");
  r = call("GET", "", "");
  EXPECT_EQ(r.body["overrides"], json::array({"KELTO_DATABASE_SCHEMA"}));
  const std::string before = envFile();
  Reply save = post({{"action", "save"}, {"settings", {{"enabled", false}}}});
  EXPECT_EQ(save.status, 409);
  EXPECT_EQ(
      save.body["error"],
      "Database settings are overridden by the process environment. Remove those overrides before saving "
      "through this screen.");
  Reply move = post({{"action", "migrate"}, {"to", "postgres"}, {"confirm_migration", true}});
  EXPECT_EQ(move.status, 409);
  EXPECT_EQ(move.body["error"],
            "The process environment overrides database settings. Remove those overrides before migrating.");
  EXPECT_EQ(envFile(), before);
  EXPECT_FALSE(requestExists());
}

TEST_P(DatabaseSettingsTest, RefusedRequestsChangeNothing) {
  const std::string before = envFile();
  struct Case {
    std::string method, body, type, origin;
    int status;
    std::string error;
  };
  const std::string same = std::string("http://") + kSettingsHost;
  const std::string big = R"({"action":"test","settings":{"host":")" + std::string(17000, 'h') + R"("}})";
  const std::string enabledPort = R"({"action":"save","settings":{"enabled":true,"host":"h","database":"d",)"
                                  R"("username":"u","sslmode":"disable","schema":"s1","port":")";
  const std::vector<Case> cases = {
      {"GET", "", "", "http://evil.example", 403, "Same-origin request required"},
      {"POST", R"({"action":"test"})", "application/json", "http://evil.example", 403,
       "Same-origin request required"},
      {"POST", R"({"action":"test"})", "text/plain", same, 403, "same-origin JSON request required"},
      {"PUT", R"({"action":"test"})", "application/json", same, 405, "POST required"},
      {"POST", "not json", "application/json", same, 400, "Invalid database settings"},
      {"POST", big, "application/json", same, 400, "Invalid database settings"},
      {"POST", R"({"action":"test","x":1})", "application/json", same, 400, "Invalid database settings"},
      {"POST", R"({"action":"test","settings":{"hots":"h"}})", "application/json", same, 400,
       "Invalid database settings"},
      {"POST", R"({"action":"test","password":5})", "application/json", same, 400,
       "Invalid database settings"},
      {"POST", R"({"action":"drop"})", "application/json", same, 400, "Unknown database action"},
      {"POST", enabledPort + R"(0"}})", "application/json", same, 400, "invalid database port"},
      {"POST", enabledPort + R"(65536"}})", "application/json", same, 400, "invalid database port"},
      {"POST", enabledPort + R"(x"}})", "application/json", same, 400, "invalid database port"},
      {"POST", R"({"action":"save","settings":{"enabled":true,"port":"5432"}})", "application/json", same,
       400, "host, database and username are required"},
      {"POST",
       onPostgres() ? R"({"action":"migrate","to":"postgres"})" : R"({"action":"migrate","to":"sqlite"})",
       "application/json", same, 400, "Choose the other database backend as the migration destination"},
      {"POST", R"({"action":"migrate","to":"mysql"})", "application/json", same, 400,
       "Choose the other database backend as the migration destination"},
  };
  for (const Case& c : cases) {
    Reply r = call(c.method, c.body, c.type, c.origin);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.body.substr(0, 80);
    EXPECT_EQ(r.body["error"], c.error) << c.method << " " << c.body.substr(0, 80);
  }
  EXPECT_EQ(envFile(), before);
  EXPECT_FALSE(requestExists());
  EXPECT_EQ(scheduled_ + restarts_, 0);
}

TEST_P(DatabaseSettingsTest, TestAndSaveFollowOwnershipOfTheSchema) {
  requireCluster();
  ASSERT_NO_FATAL_FAILURE(ownSchema(ownedSchema_));
  ASSERT_NO_FATAL_FAILURE(ownSchema(foreignSchema_));
  ASSERT_TRUE(
      pg_->psql("UPDATE " + foreignSchema_ + ".kelto_database_meta SET value='another' WHERE key='owner'"));
  const std::string before = envFile();
  struct Case {
    std::string schema;
    bool ready;
    int saveStatus;
    std::string saveError;
  };
  const std::vector<Case> cases = {
      {freshSchema_, false, 400,
       "PostgreSQL is not initialized for this agent; migrate from Settings > Database, or use the offline "
       "database migrate command"},
      {foreignSchema_, false, 400, "PostgreSQL schema belongs to another agent; select a dedicated schema"},
      {ownedSchema_, true, 200, ""},
  };
  for (const Case& c : cases) {
    const json settings = settingsJSON(settingsFor(c.schema));
    Reply test = post({{"action", "test"}, {"settings", settings}, {"password", pg_->password}});
    ASSERT_EQ(test.status, 200) << c.schema << ": " << test.raw;
    EXPECT_EQ(test.body, json({{"ok", true}, {"ready", c.ready}, {"migration_required", !c.ready}}))
        << c.schema;
    Reply save = post({{"action", "save"}, {"settings", settings}, {"password", pg_->password}});
    EXPECT_EQ(save.status, c.saveStatus) << c.schema << ": " << save.raw;
    if (c.saveStatus != 200) {
      EXPECT_EQ(save.body["error"], c.saveError) << c.schema;
      EXPECT_EQ(envFile(), before) << c.schema;
    }
  }
  auto saved = loadDatabaseSettingsAt(dir_.path());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->schema, ownedSchema_);
  EXPECT_EQ(saved->password, pg_->password);

  // A wrong password: the server's refusal, never the password itself, in the reply and the log.
  const std::string wrong = "Wr0ng-pass/word@x";
  Reply bad =
      post({{"action", "test"}, {"settings", settingsJSON(settingsFor(ownedSchema_))}, {"password", wrong}});
  EXPECT_EQ(bad.status, 400) << bad.raw;
  EXPECT_FALSE(bad.body["error"].get<std::string>().empty());
  for (const std::string& secret : std::vector<std::string>{wrong, pg_->password}) {
    EXPECT_EQ(replies_.find(secret), std::string::npos);
    EXPECT_TRUE(logsContaining(secret).empty());
  }
  EXPECT_FALSE(requestExists());
}

TEST_P(DatabaseSettingsTest, SavedPasswordIsKeptAndSentOnlyToItsOwnServer) {
  requireCluster();
  // A disabled save on either back end: only the password changes, the rest stays as posted.
  DatabaseSettings base = settingsFor(agentSchema_);
  base.enabled = false;
  const json settings = settingsJSON(base);
  json body = {{"action", "save"}, {"settings", settings}, {"password", "n3w-secret"}};
  if (onPostgres()) body["acknowledge_local"] = true;
  Reply first = post(body);
  ASSERT_EQ(first.status, 200) << first.raw;
  EXPECT_EQ(first.body["restart_required"], true);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.file("database.env").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  body.erase("password");
  ASSERT_EQ(post(body).status, 200);
  auto saved = loadDatabaseSettingsAt(dir_.path());
  ASSERT_TRUE(saved);
  DatabaseSettings want = base;
  want.password = "n3w-secret";
  EXPECT_EQ(*saved, want);
  Reply shown = call("GET", "", "");
  EXPECT_EQ(shown.body["password_set"], true);
  EXPECT_EQ(shown.raw.find("n3w-secret"), std::string::npos);

  // Another port and no password: the trap never sees the saved one.
  PasswordTrap trap;
  ASSERT_GT(trap.port(), 0);
  DatabaseSettings elsewhere = base;
  elsewhere.port = std::to_string(trap.port());
  Reply test = post({{"action", "test"}, {"settings", settingsJSON(elsewhere)}});
  EXPECT_EQ(test.status, 400) << test.raw;
  const std::string seen = trap.received();
  EXPECT_NE(trap.startup().find(base.username), std::string::npos) << "no startup packet arrived";
  EXPECT_EQ(seen.find("n3w-secret"), std::string::npos);
  EXPECT_EQ(seen.find("ignored-by-the-route"), std::string::npos);
}

TEST_P(DatabaseSettingsTest, MigrateQueuesOnlyIntoANewSchemaAfterConfirmation) {
  requireCluster();
  const std::string to = onPostgres() ? "sqlite" : "postgres";
  if (!onPostgres()) {
    ASSERT_NO_FATAL_FAILURE(ownSchema(ownedSchema_));
    Reply exists = post({{"action", "migrate"},
                         {"to", to},
                         {"confirm_migration", true},
                         {"settings", settingsJSON(settingsFor(ownedSchema_))},
                         {"password", pg_->password}});
    EXPECT_EQ(exists.status, 400);
    EXPECT_EQ(
        exists.body["error"],
        "The destination schema already exists. Choose a new schema for migration; existing data is never "
        "overwritten");
  }
  json body = {{"action", "migrate"},
               {"to", to},
               {"settings", settingsJSON(settingsFor(freshSchema_))},
               {"password", pg_->password}};
  Reply ask = post(body);
  EXPECT_EQ(ask.status, 409) << ask.raw;
  EXPECT_EQ(ask.body["requires_migration_confirmation"], true);
  EXPECT_EQ(ask.body["to"], to);
  EXPECT_EQ(ask.body["activity"]["total"], 0);

  body["confirm_migration"] = true;
  activity_ = UpdateActivity{.total = 1, .chatTurns = 1};
  Reply busy = post(body);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["activity"]["chat_turns"], 1);
  activityError_ = "database is locked";
  EXPECT_EQ(post(body).status, 503);
  activityError_.clear();
  EXPECT_FALSE(requestExists());
  EXPECT_EQ(scheduled_, 0);

  body["force"] = true;
  Reply queued = post(body);
  ASSERT_EQ(queued.status, 202) << queued.raw;
  EXPECT_EQ(queued.body["migration"]["state"], "queued");
  EXPECT_EQ(queued.body["restarting"], true);
  EXPECT_TRUE(requestExists());
  EXPECT_EQ(scheduled_, 1);
  EXPECT_EQ(replies_.find(pg_->password), std::string::npos);

  Reply again = post({{"action", "test"}, {"settings", settingsJSON(settingsFor(ownedSchema_))}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body["error"], "A database migration is already pending. Wait for the agent to reconnect.");
  EXPECT_EQ(call("GET", "", "").body["migration"]["state"], "queued");
  (void)removeFile(dir_.file(std::string(kMigrationRequestFile)));
}

TEST_P(DatabaseSettingsTest, RestartChecksSavedSettingsAndActiveWork) {
  requireCluster();
  activity_ = UpdateActivity{.total = 2, .processJobs = 2};
  Reply busy = post({{"action", "restart"}});
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body["requires_confirmation"], true);
  EXPECT_EQ(busy.body["activity"]["process_jobs"], 2);
  EXPECT_EQ(restarts_, 0);
  EXPECT_EQ(post({{"action", "restart"}, {"force", true}}).status, 200);
  EXPECT_EQ(restarts_, 1);

  // Saved settings that no longer connect keep the agent running.
  DatabaseSettings broken = settingsFor(ownedSchema_);
  broken.password = "not-the-password";
  ASSERT_TRUE(saveDatabaseSettings(broken));
  Reply refused = post({{"action", "restart"}, {"force", true}});
  EXPECT_EQ(refused.status, 400) << refused.raw;
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(refused.raw.find("not-the-password"), std::string::npos);
}

TEST_P(DatabaseSettingsTest, SwitchingAPostgresAgentToSQLiteAsksFirst) {
  if (!onPostgres()) GTEST_SKIP() << "only a PostgreSQL agent can switch to its local copy";
  const std::string before = envFile();
  json body = {{"action", "save"}, {"settings", {{"enabled", false}}}};
  Reply ask = post(body);
  EXPECT_EQ(ask.status, 409) << ask.raw;
  EXPECT_EQ(ask.body["requires_local_confirmation"], true);
  EXPECT_EQ(envFile(), before);
  body["acknowledge_local"] = true;
  Reply saved = post(body);
  EXPECT_EQ(saved.status, 200) << saved.raw;
  EXPECT_EQ(saved.body["restart_required"], true);
  EXPECT_EQ(call("GET", "", "").body["settings"]["enabled"], false);
  // The move back now sees a pending switch and refuses it.
  Reply move = post({{"action", "migrate"}, {"to", "sqlite"}, {"confirm_migration", true}});
  EXPECT_EQ(move.status, 409);
  EXPECT_EQ(move.body["error"],
            "There is a pending database switch. Apply or revert it before migrating the running database");
}

TEST_P(DatabaseSettingsTest, UnreadableOrUnwritableFilesAnswer500) {
  const std::string before = envFile();
  {
    std::string why;
    auto locked = testing::UnwritableFiles::make({dir_.path()}, &why);
    if (locked == nullptr) GTEST_SKIP() << why;
    json body = {{"action", "save"}, {"settings", {{"enabled", false}}}, {"acknowledge_local", true}};
    Reply r = post(body);
    EXPECT_EQ(r.status, 500) << r.raw;
    EXPECT_EQ(r.body["error"], "Cannot save database.env; check data-directory permissions");
  }
  EXPECT_EQ(envFile(), before);
  testing::writeTestFile(dir_.file("database.env"), "this is not an env line\n");
  for (const std::string method : {"GET", "POST"}) {
    Reply r = method == "GET" ? call("GET", "", "") : post({{"action", "test"}});
    EXPECT_EQ(r.status, 500) << method;
    EXPECT_EQ(r.body["error"], "Cannot read database.env") << method;
  }
  testing::writeTestFile(dir_.file("database.env"), before);
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(DatabaseSettingsTest);

TEST(RedactConnectionText, RemovesCredentials) {
  struct Case {
    std::string in, password, want;
  };
  const std::vector<Case> cases = {
      {"connect to postgres://kelto:s3cr%40t@127.0.0.1:5432/kelto failed", "",
       "connect to postgres://[redacted]@127.0.0.1:5432/kelto failed"},
      {"host=db password=hunter2 user=kelto", "", "host=db password=[redacted] user=kelto"},
      {"host=db password='a b' user=kelto", "", "host=db password=[redacted] user=kelto"},
      {"FATAL: role said p@ss", "p@ss", "FATAL: role said [redacted]"},
      {"connection refused", "", "connection refused"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactConnectionText(c.in, c.password), c.want) << c.in;
}

}  // namespace
}  // namespace kelto
