// The Database tab's move through the real binary and a real PostgreSQL cluster: queued from the
// settings route, carried out across the agent's own restart, verified against the tables on
// both sides, and back again.
#include <cctype>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "chat_agent.hpp"
#include "support/eventually.hpp"
#include "support/pg_cluster.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

class DatabaseMoveTest : public ChatAgentTest {
 protected:
  Json extraConfig() const override { return withWebUI({}); }
  void TearDown() override {
    agent.reset();
    if (pg != nullptr && !schema.empty()) (void)pg->psql("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
  }

  Json settings() const {
    return {{"enabled", true},          {"host", pg->host},     {"port", std::to_string(pg->port)},
            {"database", pg->database}, {"username", pg->user}, {"sslmode", "disable"},
            {"schema", schema}};
  }
  std::pair<int, Json> database(const Json& body) {
    auto r = uiRequest("POST", "/ui/api/database", body.dump());
    return {r.status, parseJSON(r.body).value_or(Json())};
  }
  // The last move's status once it ended, read after the agent's restart.
  Json finishedMove() {
    Json migration;
    const bool ended = eventually(
        [&] {
          // Refused while the agent restarts.
          http::ClientRequest req;
          req.url = url("/ui/api/database");
          req.headers.add("Cookie", "zkui=" + cookie);
          req.options.noProxy = true;
          req.options.timeout = 10s;
          auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
          if (!r || r->status != 200) return false;
          migration = parseJSON(r->body).value_or(Json())["migration"];
          return migration.is_object() &&
                 (migration["state"] == "completed" || migration["state"] == "failed");
        },
        180s, 200ms);
    EXPECT_TRUE(ended) << agent->log();
    return migration;
  }

  // Row counts of the named tables of an SQLite file (its full-text shadow tables have no
  // PostgreSQL counterpart), and of every table of the PostgreSQL schema.
  std::map<std::string, long> sqliteCounts(const std::string& file,
                                           const std::map<std::string, long>& names) {
    std::map<std::string, long> out;
    for (const auto& [t, n] : names) {
      const std::string got(trimSpace(sqliteShell(file, "SELECT count(*) FROM \"" + t + "\"")));
      out[t] = got.empty() || !std::isdigit(static_cast<unsigned char>(got[0])) ? -1 : std::stol(got);
    }
    return out;
  }
  std::map<std::string, long> pgCounts() {
    std::map<std::string, long> out;
    // kelto_database_meta marks whose schema it is; the move writes it, it holds no agent data.
    auto tables = pg->psql("SELECT table_name FROM information_schema.tables WHERE table_schema='" + schema +
                           "' AND table_type='BASE TABLE' AND table_name <> 'kelto_database_meta'");
    EXPECT_TRUE(tables) << (tables ? "" : tables.error().text());
    for (const std::string& t : split(tables.value_or(""), "\n")) {
      if (t.empty()) continue;
      auto n = pg->psql("SELECT count(*) FROM " + schema + ".\"" + t + "\"");
      out[t] = n ? std::stol(std::string(trimSpace(*n))) : -1;
    }
    return out;
  }
  static long total(const std::map<std::string, long>& counts) {
    long n = 0;
    for (const auto& [t, c] : counts) n += c;
    return n;
  }

  const PgCluster* pg = nullptr;
  std::string schema;
};

TEST_F(DatabaseMoveTest, AQueuedMoveCompletesAcrossARestartAndComesBack) {
  KELTO_REQUIRE_PG_CLUSTER(cluster);
  pg = cluster;
  schema = "move_" + randomHex(6);
  for (const char* s : {"s1", "s2", "s3"})
    ASSERT_NE(chat(std::string("hello ") + s, s).find("ok"), std::string::npos);
  const pid_t pid = agent->pid();

  Json body = {
      {"action", "migrate"}, {"to", "postgres"}, {"settings", settings()}, {"password", pg->password}};
  auto [askStatus, ask] = database(body);
  EXPECT_EQ(askStatus, 409) << ask;
  EXPECT_EQ(ask["requires_migration_confirmation"], true);
  body["confirm_migration"] = true;
  body["force"] = true;
  auto [queuedStatus, queued] = database(body);
  ASSERT_EQ(queuedStatus, 202) << queued;
  EXPECT_EQ(queued["migration"]["state"], "queued");

  // The agent restarts itself, moves everything, and serves on PostgreSQL.
  const Json moved = finishedMove();
  ASSERT_EQ(moved["state"], "completed") << moved << agent->log();
  EXPECT_EQ(agent->pid(), pid);  // re-executed in place
  auto shown = parseJSON(uiRequest("GET", "/ui/api/database").body).value_or(Json());
  EXPECT_EQ(shown["active"]["enabled"], true);
  EXPECT_FALSE(std::filesystem::exists(dir.file(".database-migration-request.json")));

  const std::string source =
      moved.value("backup", "").empty() ? dir.file("agent.db") : moved["backup"].get<std::string>();
  const auto inPostgres = pgCounts();
  EXPECT_EQ(sqliteCounts(source, inPostgres), inPostgres);
  EXPECT_EQ(moved["tables"], static_cast<long>(inPostgres.size()));
  EXPECT_EQ(moved["rows"], total(inPostgres));
  EXPECT_GE(inPostgres.at("conversations"), 6);

  // A turn on PostgreSQL, then the move back to a new SQLite file.
  ASSERT_NE(chat("on postgres", "s4").find("ok"), std::string::npos);
  auto [backStatus, back] =
      database({{"action", "migrate"}, {"to", "sqlite"}, {"confirm_migration", true}, {"force", true}});
  ASSERT_EQ(backStatus, 202) << back;
  const Json returned = finishedMove();
  ASSERT_EQ(returned["state"], "completed") << returned << agent->log();
  EXPECT_EQ(returned["to"], "sqlite");
  shown = parseJSON(uiRequest("GET", "/ui/api/database").body).value_or(Json());
  EXPECT_EQ(shown["active"]["enabled"], false);
  const auto inPostgresNow = pgCounts();
  EXPECT_EQ(sqliteCounts(dir.file("agent.db"), inPostgresNow), inPostgresNow);
  EXPECT_EQ(returned["rows"], total(inPostgresNow));
  EXPECT_EQ(agent->log().find(pg->password), std::string::npos);
}

}  // namespace
}  // namespace kelto::testing
