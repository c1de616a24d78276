// Project retention over the agent's whole schema on both back ends: the three actions, the
// conversations it must leave alone, the purge's traces and images, and unsafe queue rows.
#include "processes/project_retention.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>

#include <fmt/chrono.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/schema_steps.hpp"
#include "core/database.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "projects/project_schema.hpp"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
namespace fs = std::filesystem;

// Fills projects, conversations and queue rows with plain SQL, runs retention and then checks
// tables, event records, log lines and image files. A project row carries the action and its
// delay; conversation() dates its rows back from now_, the same moment the tests pass to
// runProjectRetention, so the age of a conversation does not depend on how long a test takes.
// stamp() writes those moments as UTC text in whole seconds. The tests are parameterized and run
// once for each database back end.
std::string stamp(SysTime t) {
  return fmt::format("{:%Y-%m-%d %H:%M:%S}", fmt::gmtime(std::chrono::system_clock::to_time_t(t)));
}

class RetentionTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    // A skip raised while opening the database is not a fatal failure, so the line above lets it
    // through. Without this return the schema steps would go on without a usable database.
    if (IsSkipped()) return;
    auto st = initializeDatabaseSchema(*agentDB(), agentSchemaSteps());
    ASSERT_TRUE(st) << st.error().text();
    // imageFile() writes through an ofstream, which does not create folders and would fail
    // silently without this one.
    fs::create_directories(dir_.file("images"));
  }

  // The id doubles as the name. The default delay is 86400 seconds, one day, so a conversation
  // idle for kTwoDays is due and one idle for an hour is not.
  void project(const std::string& id, const std::string& action, std::int64_t after = 86400) {
    exec("INSERT INTO projects(id, name, created_at, updated_at, retention_action, retention_after_seconds) "
         "VALUES(?, ?, 'x', 'x', ?, ?)",
         dbArgs(id, id, action, after));
  }
  // A conversation of the project with one message (and its image), idle for `idle`.
  void conversation(const std::string& key, const std::string& projectID, std::chrono::seconds idle,
                    const std::string& image = "") {
    const std::string at = stamp(now_ - idle);
    // The activity time and the message time below are the same, so the conversation is equally
    // old by either.
    exec("INSERT INTO session_meta(session_key, project_id, last_activity_at) VALUES(?, ?, ?)",
         dbArgs(key, projectID, at));
    exec("INSERT INTO conversations(session_key, role, content, created_at, image_path) VALUES(?, 'user', 'hi', ?, ?)",
         dbArgs(key, at, image));
  }
  void imageFile(const std::string& name) { std::ofstream(dir_.file("images/" + name)) << "png"; }
  // Returns an empty string when no event was recorded, which lets a test state that retention
  // left a conversation alone.
  std::string event(const std::string& key) {
    auto r = rows("SELECT action FROM session_retention_events WHERE session_key=?", dbArgs(key));
    return r.empty() ? "" : r[0];
  }

  const SysTime now_ = std::chrono::system_clock::now();
  static constexpr std::chrono::seconds kTwoDays{2 * 86400};
};
using RetentionOnEach = testing::OnEachDBBackend<RetentionTest>;

TEST_P(RetentionOnEach, ArchiveDeleteAndWhatIsLeftAlone) {
  project("A", "archive");
  project("D", "delete");
  project("O", "off");
  conversation("due", "A", kTwoDays);
  conversation("fresh", "A", std::chrono::hours(1));
  conversation("off", "O", kTwoDays);
  conversation("gone", "D", kTwoDays);
  exec("UPDATE session_meta SET archived=1 WHERE session_key='gone'");  // archived still goes under delete
  // An open question on the conversation to be archived; archiving must cancel it, not leave it
  // waiting.
  exec("INSERT INTO user_input_requests(id, session_key, request_key, message_id, spec, created_at) "
       "VALUES('q1', 'due', 'r1', 1, '{}', 'x')");
  // Standing work a delete would drop with the conversation's row.
  struct Busy {
    std::string key, sql;
  };
  const Busy busy[] = {
      {"sched", "INSERT INTO local_schedules(session_key, name, kind, cron_expr, payload, next_at, created_at) "
                "VALUES('sched', 'n', 'prompt', '0 9 * * *', '{}', 0, 0)"},
      {"paused", "INSERT INTO local_schedules(session_key, name, kind, cron_expr, state, payload, next_at, created_at) "
                 "VALUES('paused', 'n', 'prompt', '0 9 * * *', 'paused', '{}', 0, 0)"},
      {"child", "INSERT INTO session_subagents(session_key, parent_session, title, status) "
                "VALUES('child', 'elsewhere', 't', 'running')"},
      {"parent", "INSERT INTO session_subagents(session_key, parent_session, title, status) "
                 "VALUES('kid', 'parent', 't', 'queued')"},
  };
  // These are old enough and belong to the delete project, so only the standing work can keep
  // them. A paused schedule counts as well, and a subagent row protects the conversation whether
  // it is named as the child or as the parent.
  for (const Busy& b : busy) {
    conversation(b.key, "D", kTwoDays);
    exec(b.sql);
  }

  auto st = runProjectRetention(now_);
  ASSERT_TRUE(st) << st.error().text();

  // Sorted by key the rows are due, fresh and off, so only the first may be archived.
  EXPECT_THAT(rows("SELECT archived FROM session_meta WHERE session_key IN ('due','fresh','off') ORDER BY session_key"),
              ElementsAre("1", "0", "0"));
  EXPECT_THAT(rows("SELECT status FROM user_input_requests WHERE id='q1'"), ElementsAre("cancelled"));
  EXPECT_EQ(event("due"), "archive");
  EXPECT_THAT(rows("SELECT COUNT(*) FROM session_meta WHERE session_key='gone'"), ElementsAre("0"));
  // Deleting moves the conversation out of the live tables but leaves a record with its reason,
  // unlike the purge tested below.
  EXPECT_THAT(rows("SELECT reason FROM conversations_deleted WHERE session_key='gone'"), ElementsAre("retention"));
  EXPECT_EQ(event("gone"), "delete");
  EXPECT_TRUE(sessionRemovedByRetention("gone"));
  for (const Busy& b : busy) {
    EXPECT_THAT(rows("SELECT COUNT(*) FROM conversations WHERE session_key=?", dbArgs(b.key)), ElementsAre("1"))
        << b.key;
    EXPECT_EQ(event(b.key), "") << b.key;
  }
  EXPECT_EQ(event("fresh"), "");
  EXPECT_EQ(event("off"), "");
  // An archived conversation is not due again under archive.
  clearLogs();
  // The same moment again: due is already archived, gone no longer exists and the busy ones are
  // still held, so no session may be logged.
  ASSERT_TRUE(runProjectRetention(now_));
  EXPECT_THAT(logsContaining("[retention] session"), IsEmpty());
}

TEST_P(RetentionOnEach, PurgeLeavesOnlyItsRecord) {
  // A delay of 60 seconds against conversations idle for two minutes.
  project("P", "purge", 60);
  project("O", "off");
  // The image column holds a JSON list here and a bare file name in the next row, and the purge
  // has to recognise shared.png in both forms.
  conversation("K", "P", std::chrono::minutes(2), R"(["own.png","shared.png"])");
  conversation("other", "O", std::chrono::minutes(2), "shared.png");
  imageFile("own.png");
  imageFile("shared.png");
  // A message still waiting in the queue does not hold a purge back; it is removed with the rest.
  exec("INSERT INTO chat_message_queue(id, session_key, body) VALUES('m1', 'K', 'later')");
  exec("INSERT INTO tool_execution_audit(session_key, turn_id, tool_id, tool_name, status, input_sha256, "
       "result_sha256) VALUES('K', 't', 't', 't', 'ok', '', '')");
  exec("INSERT INTO session_template_locks(session_key, policy) VALUES('K', '{}')");
  // Snippets name the conversation in owner, not session_key, so they are checked apart from the
  // table loop.
  exec("INSERT INTO chat_snippets(scope, owner, title, body, color) VALUES('session', 'K', 't', 'b', 'blue')");
  // Kept for comparison because only a change matters, not the number itself.
  const auto revision = rows("SELECT revision FROM session_retention_changes");

  auto st = runProjectRetention(now_);
  ASSERT_TRUE(st) << st.error().text();

  EXPECT_EQ(event("K"), "purge");
  EXPECT_TRUE(sessionRemovedByRetention("K"));
  EXPECT_FALSE(logsContaining("[retention] session K: purge").empty());
  // The purge queue is in the list too: its row must be gone once the work, image files included,
  // is finished.
  for (const char* table : {"session_subagents", "chat_message_queue", "chat_queue_state", "conversations",
                            "conversations_deleted", "conversation_compactions", "conversation_tool_steps_deleted",
                            "tool_execution_audit", "secret_requests", "user_input_requests", "tool_round_requests",
                            "session_template_locks", "session_meta", "session_retention_purge_queue"}) {
    EXPECT_THAT(rows(fmt::format("SELECT COUNT(*) FROM {} WHERE session_key='K'", table)), ElementsAre("0")) << table;
  }
  EXPECT_THAT(rows("SELECT COUNT(*) FROM chat_snippets"), ElementsAre("0"));
  EXPECT_NE(rows("SELECT revision FROM session_retention_changes"), revision);
  EXPECT_FALSE(fs::exists(dir_.file("images/own.png")));
  // The conversation in the other project still refers to this image, so it has to outlive K.
  EXPECT_TRUE(fs::exists(dir_.file("images/shared.png")));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM conversations WHERE session_key='other'"), ElementsAre("1"));
}

TEST_P(RetentionOnEach, UnsafeQueueRowsRemoveNothing) {
  fs::create_directories(dir_.file("outside"));
  // This is where ../x leads from the images folder, so the file would vanish if the name were
  // followed.
  std::ofstream(dir_.file("x")) << "keep";
  std::ofstream(dir_.file("outside/y.png")) << "keep";
  // The four backslashes in the source reach the database as two, which JSON reads as one: the
  // name is a\b.
  exec("INSERT INTO session_retention_purge_queue(session_key, max_conv_id, images) VALUES"
       "('dots', 0, '[\"../x\"]'), ('slash', 0, '[\"a\\\\b\"]'), ('dot', 0, '[\".\"]'), ('bad', 0, 'not json')");
  auto st = retryRetentionPurges();
  ASSERT_FALSE(st);
  // Both messages in one error show that a bad row does not stop the others from being tried.
  EXPECT_THAT(st.error().text(), HasSubstr("unsafe image name \"../x\""));
  EXPECT_THAT(st.error().text(), HasSubstr("images is not a JSON list"));
  // Rejected rows stay queued, so the work is not lost without a trace.
  EXPECT_THAT(rows("SELECT session_key FROM session_retention_purge_queue ORDER BY session_key"),
              ElementsAre("bad", "dot", "dots", "slash"));
  EXPECT_TRUE(fs::exists(dir_.file("x")));

  // An images folder that leads out of the data directory is not followed.
  fs::remove(dir_.file("images"));
  fs::create_directory_symlink(dir_.file("outside"), dir_.file("images"));
  exec("DELETE FROM session_retention_purge_queue");
  exec("INSERT INTO session_retention_purge_queue(session_key, max_conv_id, images) VALUES('k', 0, '[\"y.png\"]')");
  // The name y.png is fine by itself; the refusal comes from where the folder leads. The file and
  // the queue row must both remain.
  EXPECT_EQ(finishRetentionPurge("k").error().text(), "attachment directory points outside agent data");
  EXPECT_TRUE(fs::exists(dir_.file("outside/y.png")));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM session_retention_purge_queue"), ElementsAre("1"));
}

// TEST_P bodies run only when the suite is instantiated, so the tests above depend on this line.
KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(RetentionOnEach);

}  // namespace
}  // namespace kelto
