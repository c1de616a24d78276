// A database with the conversation, execution, audit and checkpoint tables, and row writers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "session/session_schema.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "turns/turn_schema.hpp"
#include "webui/webui_schema.hpp"

namespace kelto::testing {

class HistoryDBTest : public AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    ASSERT_NO_FATAL_FAILURE(prepareHistoryReaderTables());
    for (auto step : {ensureChatActivity, initExecutionHistory, initToolAuditSchema, ensureToolRoundRequests,
                      ensureQuestionDismissal, ensureCompactionHistory, ensureUserInputRequests, ensureSecretRequests}) {
      auto st = step(*agentDB());
      ASSERT_TRUE(st) << st.error().text();
    }
  }

  std::int64_t row(const std::string& session, const std::string& role, const std::string& content,
                   const std::string& kind = "", const std::string& image = "",
                   const std::string& activity = "", const std::string& created = "2026-03-01 10:00:00") {
    exec(
        "INSERT INTO conversations (session_key, role, content, message_kind, image_path, activity_json, "
        "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
        dbArgs(session, role, content, kind, image.empty() ? std::optional<std::string>() : image, activity,
               created));
    return std::stoll(rows("SELECT MAX(id) FROM conversations").at(0));
  }

  void step(std::int64_t messageID, const std::string& tool, const std::string& status) {
    exec("INSERT INTO conversation_tool_steps (message_id, tool_name, status, payload) VALUES (?, ?, ?, '')",
         dbArgs(messageID, tool, status));
  }

  void audit(const std::string& session, const std::string& turn, const std::string& tool,
             const std::string& status, const std::string& started) {
    exec(
        "INSERT INTO tool_execution_audit (session_key, turn_id, tool_id, tool_name, status, input_sha256, "
        "result_sha256, started_at) VALUES (?, ?, 't', ?, ?, '', '', ?)",
        dbArgs(session, turn, tool, status, started));
  }
};

}  // namespace kelto::testing
