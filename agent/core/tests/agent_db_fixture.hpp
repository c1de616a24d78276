// A test fixture with an agent database of its own: a temporary data directory, an SQLite pool
// installed as the agent database, and the captured process log.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {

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
    publishConfig(saved_);
  }

  // Installs a new SQLite pool on the named file of the data directory as the agent database.
  void openDB(const std::string& name = "agent.db") {
    if (auto old = agentDB()) (void)old->close();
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

  TempDir dir_;

 private:
  Config saved_;
  LogCapture log_;
};

}  // namespace kelto::testing
