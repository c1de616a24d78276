// A conversation database for the compaction tests: the conversation, archive, execution and
// preference tables, a scripted summariser in place of the model, and a 24,000-token window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/text.hpp"
#include "core/store.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "session/session_prefs.hpp"
#include "session/session_schema.hpp"
#include "turns/compaction_summary.hpp"
#include "turns/execution_history.hpp"
#include "turns/history_compaction.hpp"
#include "turns/token_estimates.hpp"
#include "turns/turn_schema.hpp"

namespace kelto::testing {

class CompactionDBTest : public AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    Config c = *config();
    c.anthropicModel = "fake-1";
    c.contextWindow = 24000;
    c.compactionMemoryNotesOff = true;
    publishConfig(c);
    ASSERT_NO_FATAL_FAILURE(openDB());
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    ASSERT_NO_FATAL_FAILURE(prepareHistoryReaderTables());
    ensureSessionPrefsColumns(*agentDB());
    exec("CREATE TABLE session_template_locks (session_key TEXT PRIMARY KEY, policy TEXT NOT NULL)");
    // The archive as the web UI's and the projects' schema steps leave it.
    exec(
        "CREATE TABLE conversations_deleted (id INTEGER PRIMARY KEY, session_key TEXT NOT NULL, role TEXT NOT "
        "NULL, content TEXT NOT NULL, tool_use_id TEXT, tool_name TEXT, created_at DATETIME, image_path TEXT, "
        "deleted_at TEXT NOT NULL, reason TEXT NOT NULL DEFAULT '', session_title TEXT NOT NULL DEFAULT '', "
        "message_kind TEXT DEFAULT '', template_input_id TEXT DEFAULT '')");
    for (auto step : {ensureChatActivity, createArchivedToolSteps, initExecutionHistory}) {
      auto st = step(*agentDB());
      ASSERT_TRUE(st) << st.error().text();
    }
    setExecutionWorkHooks({});
    resetSessionPrefsCacheForTesting();
    resetTokenMemoriesForTesting();
    setCompactionHooks({});
    setCompactionSummarizer([this](const Context& ctx, const std::string& session, const std::string& system,
                                   const std::string& user) { return summarize(ctx, session, system, user); });
  }

  void TearDown() override {
    setCompactionSummarizer({});
    setCompactionHooks({});
    setExecutionWorkHooks({});
    resetSessionPrefsCacheForTesting();
    resetTokenMemoriesForTesting();
    AgentDBTest::TearDown();
  }

  // What each chunk request is answered with; by default a short summary naming the call.
  virtual Result<std::string> summarize(const Context&, const std::string&, const std::string& system,
                                        const std::string& user) {
    std::lock_guard lk(mu_);
    systems_.push_back(system);
    requests_.push_back(user);
    if (onSummary_) return onSummary_(requests_.size());
    return fmt::format("Summary {} of the earlier messages.", requests_.size());
  }


 public:
  // Public, so table cases can change the conversation through the fixture they are given.
  using AgentDBTest::exec;
  using AgentDBTest::rows;

  std::int64_t row(const std::string& session, const std::string& role, const std::string& content) {
    auto id = insertMessageWithImage(bg_, session, role, content, "");
    EXPECT_TRUE(id) << id.error().text();
    return id.value_or(0);
  }

  // n rows alternating user and assistant, each of `bytes` bytes; the assistant ones carry an
  // activity record naming their row.
  std::vector<std::int64_t> seed(const std::string& session, int n, std::size_t bytes) {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) {
      const std::string role = i % 2 == 0 ? "user" : "assistant";
      std::string text = fmt::format("{} message {} ", role, i);
      text.resize(bytes, i % 2 == 0 ? 'u' : 'a');
      ids.push_back(row(session, role, text));
      if (role == "assistant") {
        exec("UPDATE conversations SET activity_json=? WHERE id=?", dbArgs(fmt::format("{{\"row\":{}}}", ids.back()), ids.back()));
      }
    }
    // No persona or tool list stands in front of these conversations.
    rememberSystemOverhead(session, 0);
    return ids;
  }

  std::int64_t step(const std::string& session, std::int64_t anchor, const std::string& status,
                    const std::string& result) {
    auto id = startExecutionStep(bg_, session, anchor, "shell", R"({"command":"ls"})", nullptr);
    EXPECT_TRUE(id) << id.error().text();
    if (!id) return 0;
    if (status != "pending") {
      auto st = finishExecutionStep(bg_, *id, "shell", R"({"command":"ls"})", status, result);
      EXPECT_TRUE(st) << st.error().text();
    }
    return *id;
  }

  void setAutoCompact(const std::string& session, bool on) {
    SessionPrefsChange change;
    change.autoCompact = on;
    auto st = setSessionPrefsWithOptions(session, change);
    ASSERT_TRUE(st) << st.error().text();
  }

  std::string one(std::string_view sql, const DBArgs& args = {}) {
    auto r = rows(sql, args);
    return r.empty() ? "" : r.front();
  }

  std::size_t summaryCalls() {
    std::lock_guard lk(mu_);
    return requests_.size();
  }

  const Context bg_ = Context::background();
  std::mutex mu_;
  std::vector<std::string> systems_, requests_;
  std::function<Result<std::string>(std::size_t call)> onSummary_;
};

}  // namespace kelto::testing
