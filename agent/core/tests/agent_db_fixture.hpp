// A test fixture with an agent database of its own: a temporary data directory, an SQLite pool
// (or, for the back-end parameterised form, a fresh PostgreSQL schema) installed as the agent
// database, and the captured process log.
#pragma once

#include <cmath>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/db/postgres_open.hpp"
#include "support/log_capture.hpp"
#include "support/pg_cluster.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {

enum class DBBackend { kSQLite, kPostgres };

inline const char* dbBackendLabel(DBBackend b) { return b == DBBackend::kPostgres ? "PostgreSQL" : "SQLite"; }
inline void PrintTo(DBBackend b, std::ostream* os) { *os << dbBackendLabel(b); }
inline std::string dbBackendName(const ::testing::TestParamInfo<DBBackend>& info) {
  return dbBackendLabel(info.param);
}

class AgentDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *config();
    Config c = saved_;
    c.dataDir = dir_.path();
    publishConfig(c);
  }

  void TearDown() override {
    setSchemaStepFaultForTesting({});
    if (auto db = agentDB()) (void)db->close();
    setAgentDB(nullptr);
    // A test may have uninstalled the pool; its connections still go before the schema does.
    if (pgDB_) (void)pgDB_->close();
    if (!pgSchema_.empty()) {
      auto dropped = pg_->psql("DROP SCHEMA IF EXISTS " + pgSchema_ + " CASCADE");
      EXPECT_TRUE(dropped) << dropped.error().text();
    }
    publishConfig(saved_);
  }

  // Installs a new SQLite pool on the named file of the data directory as the agent database;
  // on the PostgreSQL back end a freshly prepared schema instead (name unused), or skips the
  // test when the cluster cannot run. Callers check IsSkipped() after it.
  void openDB(const std::string& name = "agent.db") {
    if (auto old = agentDB()) (void)old->close();
    if (backend_ == DBBackend::kPostgres) return openPostgres();
    auto db = openSQLiteDatabase(dir_.file(name));
    ASSERT_TRUE(db) << db.error().text();
    setAgentDB(*db);
  }

  // The storage layer's own tables (no subsystem's), as the agent's schema steps make them.
  void prepareBaseTables() {
    static constexpr SchemaStep kSteps[] = {
        {"conversations", createBaseTables, OnFailure::kStops},
        {"conversations.manager_id", addManagerIDColumn, OnFailure::kStops},
        {"conversations.image_path", addImagePathColumn, OnFailure::kStops},
        {"uniq_session_manager_id", createManagerIDIndex, OnFailure::kStops},
        {"permissions", insertDefaultPermissions, OnFailure::kStops},
        {"conversation_summaries", createConversationSummaries, OnFailure::kStops},
        {"session_meta", ensureSessionMetaTable, OnFailure::kStops},
    };
    auto st = initializeDatabaseSchema(*agentDB(), kSteps);
    ASSERT_TRUE(st) << st.error().text();
  }

  // What the template and compaction owners add to the schema, which the history reader joins.
  void prepareHistoryReaderTables() {
    ASSERT_NO_FATAL_FAILURE(exec("ALTER TABLE conversations ADD COLUMN message_kind TEXT DEFAULT ''"));
    ASSERT_NO_FATAL_FAILURE(exec("ALTER TABLE conversations ADD COLUMN template_input_id TEXT DEFAULT ''"));
    ASSERT_NO_FATAL_FAILURE(exec(
        "CREATE TABLE session_template_runs (request_id TEXT PRIMARY KEY, initial_message TEXT NOT NULL)"));
  }

  void exec(std::string_view sql, const DBArgs& args = {}) {
    auto r = agentDB()->exec(Context::background(), sql, args);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  // Every row of the query, its columns as text joined by "|" (NULL as "NULL").
  std::vector<std::string> rows(std::string_view sql, const DBArgs& args = {}) {
    std::vector<std::string> out;
    auto r = agentDB()->query(Context::background(), sql, args);
    EXPECT_TRUE(r) << sql << ": " << r.error().text();
    if (!r) return out;
    while (r->next()) {
      std::string line;
      for (size_t i = 0; i < r->columnCount(); ++i) {
        if (i > 0) line += '|';
        const DBValue& v = r->value(i);
        if (auto* n = std::get_if<std::int64_t>(&v)) {
          line += std::to_string(*n);
        } else if (auto* s = std::get_if<std::string>(&v)) {
          line += *s;
        } else if (auto* d = std::get_if<double>(&v)) {
          // PostgreSQL's numeric results (SUM, AVG) arrive as doubles where SQLite gives integers.
          line += *d == std::floor(*d) && std::abs(*d) < 1e15
                      ? fmt::format("{}", static_cast<std::int64_t>(*d))
                      : fmt::format("{}", *d);
        } else if (std::holds_alternative<std::monostate>(v)) {
          line += "NULL";
        } else {
          line += "?";
        }
      }
      out.push_back(std::move(line));
    }
    EXPECT_TRUE(r->err());
    return out;
  }

  std::vector<std::string> logsContaining(std::string_view text) { return log_.containing(text); }
  void clearLogs() { log_.clear(); }

  bool onPostgres() const { return backend_ == DBBackend::kPostgres; }

  TempDir dir_;
  DBBackend backend_ = DBBackend::kSQLite;

 private:
  void openPostgres() {
    std::string why;
    pg_ = testPgCluster(&why);
    if (pg_ == nullptr) GTEST_SKIP() << "PostgreSQL test cluster unavailable: " << why;
    // One cluster per program and tests of a program run one after another: a counter suffices.
    // A second open in the same test reopens its schema, as a second open of the file would.
    static int next = 0;
    if (pgSchema_.empty()) pgSchema_ = fmt::format("agent_test_{}", ++next);
    const Context ctx = Context::background();
    auto db = openPostgresDatabase(ctx, pg_->url(), pgSchema_);
    ASSERT_TRUE(db) << db.error().text();
    pgDB_ = *db;
    setAgentDB(*db);
    auto st = preparePostgresSchema(ctx, **db, pgSchema_);
    ASSERT_TRUE(st) << st.error().text();
  }

  Config saved_;
  LogCapture log_;
  const PgCluster* pg_ = nullptr;
  std::string pgSchema_;
  std::shared_ptr<Database> pgDB_;
};

// A fixture run once per back end: TEST_P on OnEachDBBackend<Fixture>, then
// KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(Suite).
template <class Fixture>
class OnEachDBBackend : public Fixture, public ::testing::WithParamInterface<DBBackend> {
 public:
  OnEachDBBackend() { this->backend_ = this->GetParam(); }
};

#define KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(suite)                                                    \
  INSTANTIATE_TEST_SUITE_P(                                                                            \
      , suite,                                                                                         \
      ::testing::Values(::kelto::testing::DBBackend::kSQLite, ::kelto::testing::DBBackend::kPostgres), \
      ::kelto::testing::dbBackendName)

}  // namespace kelto::testing
