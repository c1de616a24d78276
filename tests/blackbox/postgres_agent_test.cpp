// The agent started on a PostgreSQL schema of the test cluster: it prepares the schema, serves,
// and keeps its conversations there.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "blackbox/chat_agent.hpp"
#include "support/pg_cluster.hpp"

namespace kelto::testing {
namespace {

constexpr const char* kSchema = "bb_agent";
constexpr const char* kOwner = "0123456789abcdef0123456789abcdef";

class PostgresAgentTest : public ChatAgentTest {
 protected:
  void SetUp() override {
    std::string why;
    pg_ = testPgCluster(&why);
    if (pg_ == nullptr) GTEST_SKIP() << "PostgreSQL test cluster unavailable: " << why;
    // What a move to PostgreSQL leaves behind: the schema, owned by this data folder's agent,
    // without the compatibility objects, which the start adds.
    ASSERT_NO_FATAL_FAILURE(psql(
        fmt::format("DROP SCHEMA IF EXISTS {0} CASCADE; CREATE SCHEMA {0} AUTHORIZATION kelto; "
                    "SET ROLE kelto; CREATE TABLE {0}.kelto_database_meta (key TEXT PRIMARY KEY, value TEXT "
                    "NOT NULL); INSERT INTO {0}.kelto_database_meta VALUES ('owner', '{1}')",
                    kSchema, kOwner)));
    writeTestFile(dir.file(".database-owner"), std::string(kOwner) + "\n");
    writeTestFile(dir.file("database.env"),
                  fmt::format("KELTO_DATABASE_ENABLED=\"true\"\nKELTO_DATABASE_HOST=\"{}\"\n"
                              "KELTO_DATABASE_PORT=\"{}\"\nKELTO_DATABASE_NAME=\"{}\"\n"
                              "KELTO_DATABASE_USER=\"{}\"\nKELTO_DATABASE_PASSWORD=\"{}\"\n"
                              "KELTO_DATABASE_SSLMODE=\"disable\"\nKELTO_DATABASE_SCHEMA=\"{}\"\n",
                              pg_->host, pg_->port, pg_->database, pg_->user, pg_->password, kSchema));
    ChatAgentTest::SetUp();
  }

  void TearDown() override {
    agent.reset();  // stopped before its schema goes
    if (pg_) (void)pg_->psql(fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", kSchema));
  }

  std::string psql(const std::string& sql) {
    auto out = pg_->psql(sql);
    EXPECT_TRUE(out) << sql << ": " << (out ? "" : out.error().text());
    return out ? *out : "";
  }

  const PgCluster* pg_ = nullptr;
};

TEST_F(PostgresAgentTest, ServesAndStoresTurnsInItsSchema) {
  EXPECT_TRUE(agent->waitForLog(std::string("[db] Initialized PostgreSQL schema ") + kSchema,
                                std::chrono::seconds(10)))
      << agent->log();
  EXPECT_FALSE(std::filesystem::exists(dir.file("agent.db")));
  EXPECT_EQ(
      psql(fmt::format("SELECT value FROM {}.kelto_database_meta WHERE key = 'compat_version'", kSchema)),
      "1");

  http::ClientRequest health;
  health.url = url("/health");
  health.options.noProxy = true;
  auto h = http::fetch(Context::background(), std::move(health), 1 << 16);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->status, 200) << h->body;

  const std::string message = "it's \"quoted\" -- ünïcødé 日本語";
  const std::string body = chat(message, "pg-session");
  EXPECT_NE(body.find("ok"), std::string::npos) << body << agent->log();
  EXPECT_EQ(psql(fmt::format("SELECT role || ':' || content FROM {}.conversations WHERE session_key = "
                             "'pg-session' ORDER BY id",
                             kSchema)),
            "user:" + message + "\nassistant:ok");
}

}  // namespace
}  // namespace kelto::testing
