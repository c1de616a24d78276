// The agent database as a started agent leaves it: journal mode, base tables, default rows,
// repeated starts, bad settings, the schema lock, a pending migration, and files that were
// unwritable for a moment.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "blackbox/chat_agent.hpp"
#include "support/agent_process.hpp"
#include "support/sqlite_shell.hpp"
#include "support/temp_dir.hpp"
#include "support/unwritable_files.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

class StorageTest : public ::testing::Test {
 protected:
  std::string sql(const std::string& statement) { return sqliteShell(dir.file("agent.db"), statement); }

  // Starts the agent, waits for the database line, and stops it.
  std::string startOnce() {
    int port = freePort();
    AgentProcess agent(AgentOptions{{"--standalone", "--port", std::to_string(port)},
                                    {{"KELTO_DATA_DIR", dir.path()}},
                                    dir.path(),
                                    dir.file("agent.log")});
    EXPECT_TRUE(agent.waitForLog("starting on", 60s)) << agent.log();
    EXPECT_TRUE(agent.waitServing(port, 30s)) << agent.log();
    std::string log = agent.log();
    if (agent.pid() > 0) ::kill(agent.pid(), SIGTERM);
    auto st = agent.waitExit(30s);
    EXPECT_TRUE(st && st->exited && st->code == 0);
    return log;
  }

  // Starts the agent and expects it to end by itself with status 1.
  std::string startFailing(std::chrono::seconds within,
                           std::vector<std::pair<std::string, std::string>> env = {}) {
    env.emplace_back("KELTO_DATA_DIR", dir.path());
    AgentProcess agent(AgentOptions{{"--standalone", "--port", std::to_string(freePort())},
                                    std::move(env),
                                    dir.path(),
                                    dir.file("agent.log")});
    auto st = agent.waitExit(within);
    EXPECT_TRUE(st.has_value()) << "agent did not end: " << agent.log();
    if (st) {
      EXPECT_TRUE(st->exited);
      EXPECT_EQ(st->code, 1) << agent.log();
    }
    return agent.log();
  }

  TempDir dir;
};

TEST_F(StorageTest, FirstStartPreparesTheDatabaseAndLaterStartsChangeNothing) {
  std::string log = startOnce();
  EXPECT_NE(log.find("[db] Initialized at " + dir.file("agent.db")), std::string::npos) << log;
  EXPECT_EQ(sql("PRAGMA journal_mode"), "wal\n");
  const std::string tables = sql("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name");
  for (const char* t : {"conversations", "settings", "permissions", "conversation_summaries",
                        "conversation_tool_steps_deleted", "session_meta", "conversation_affinity"}) {
    EXPECT_NE(tables.find(std::string(t) + "\n"), std::string::npos) << t << " missing in:\n" << tables;
  }
  EXPECT_EQ(sql("SELECT tool_name || '=' || allowed FROM permissions ORDER BY tool_name"),
            "file_list=1\nfile_read=1\nfile_write=1\nshell=1\nweb_fetch=1\nweb_search=1\n");

  const std::string schema = sql("SELECT sql FROM sqlite_master ORDER BY name");
  sql("UPDATE permissions SET allowed=0 WHERE tool_name='shell'");
  sql("INSERT INTO settings (key, value) VALUES ('kept', 'yes')");
  for (int i = 0; i < 2; ++i) {
    std::string again = startOnce();
    EXPECT_EQ(again.find("column failed"), std::string::npos) << again;
  }
  EXPECT_EQ(sql("SELECT sql FROM sqlite_master ORDER BY name"), schema);
  EXPECT_EQ(sql("SELECT allowed FROM permissions WHERE tool_name='shell'"), "0\n");
  EXPECT_EQ(sql("SELECT value FROM settings WHERE key='kept'"), "yes\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM permissions"), "6\n");
}

TEST_F(StorageTest, ConversationStateColumnsAndVerificationDefaults) {
  startOnce();
  auto columns = [&](const std::string& table) {
    return sql("SELECT group_concat(name, ',') FROM pragma_table_info('" + table + "')");
  };
  EXPECT_EQ(
      columns("session_meta"),
      "session_key,archived,archived_at,title,pinned,title_src,model,effort,live_thinking,workspace_dir,"
      "permission,last_in,last_out,prompt_id,project_id,verification,auto_compact,followup_suggestions,"
      "session_slug,short_voice_mode,last_activity_at,created_at,last_read_message_id\n");
  EXPECT_EQ(columns("session_template_runs"),
            "request_id,session_key,template_id,prompt_id,snapshot,values_json,initial_message,created_at\n");
  EXPECT_EQ(sql("SELECT name || ':' || type || ':' || \"notnull\" || ':' || dflt_value FROM "
                "pragma_table_info('conversations') WHERE name IN ('message_kind','template_input_id')"),
            "message_kind:TEXT:1:''\ntemplate_input_id:TEXT:1:''\n");
  EXPECT_EQ(
      sql("SELECT name FROM sqlite_master WHERE name IN ('session_verification_default',"
          "'session_slug_unique','session_template_locks','session_template_locks_cleanup') ORDER BY name"),
      "session_slug_unique\nsession_template_locks\nsession_template_locks_cleanup\n"
      "session_verification_default\n");

  // A conversation an older version stored (before the activity trigger made its row) keeps
  // verification on; a row made later without a value gets off. The start makes the trigger again.
  sql("DROP TRIGGER session_retention_message_insert; "
      "INSERT INTO conversations (session_key, role, content) VALUES ('telegram:7', 'user', 'hi')");
  std::string again = startOnce();
  EXPECT_EQ(again.find("[db] add session_meta."), std::string::npos) << again;
  EXPECT_EQ(sql("SELECT quote(verification) FROM session_meta WHERE session_key='telegram:7'"), "''\n");
  sql("INSERT INTO session_meta(session_key) VALUES('webui:n')");
  EXPECT_EQ(sql("SELECT verification FROM session_meta WHERE session_key='webui:n'"), "off\n");
}

TEST_F(StorageTest, BadDatabaseSettingsStopTheStart) {
  writeTestFile(dir.file("database.env"), "KELTO_DATABASE_ENABLED=maybe\n");
  std::string log = startFailing(60s);
  EXPECT_NE(log.find("[fatal] Failed to initialize database: KELTO_DATABASE_ENABLED must be true or false"),
            std::string::npos)
      << log;

  writeTestFile(dir.file("database.env"), "KELTO_DATABASE_ENABLED=true\nKELTO_DATABASE_SCHEMA=public\n");
  log = startFailing(60s);
  EXPECT_NE(
      log.find("[fatal] Failed to initialize database: use a dedicated schema: lowercase letters, digits "
               "and underscores (not public or pg_)"),
      std::string::npos)
      << log;
  EXPECT_FALSE(std::ifstream(dir.file("agent.db")).good());
}

// A request without its status is not carried out, and the database is not opened past it.
TEST_F(StorageTest, UnmatchedMigrationRequestStopsTheStart) {
  writeTestFile(dir.file(".database-migration-request.json"), "{}");
  std::string log = startFailing(60s);
  EXPECT_NE(
      log.find("[database-migration] Cannot safely finish migration startup: cannot read matching database "
               "migration status"),
      std::string::npos)
      << log;
  EXPECT_FALSE(std::ifstream(dir.file("agent.db")).good());
}

// Another process holding the schema maintenance lock: the start waits its time-out (30 seconds,
// shortened here through the binary's test hook), then ends.
TEST_F(StorageTest, HeldSchemaLockStopsTheStartWithoutCreatingTables) {
  constexpr auto kLockWait = 100ms;
  writeTestFile(dir.file(".database-schema.lock"), "");
  ProcessOptions holder;
  holder.argv = {"flock", "-x", dir.file(".database-schema.lock"), "sleep", "120"};
  auto proc = Process::spawn(holder);
  ASSERT_TRUE(proc.has_value()) << proc.error().text();
  // flock has the lock once a second exclusive attempt without waiting fails.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    CommandOptions probe;
    probe.process.argv = {"flock", "-n", "-x", dir.file(".database-schema.lock"), "true"};
    auto r = runCommand(Context::background(), std::move(probe));
    if (r && !r->status.success()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "flock never took the lock";
    std::this_thread::sleep_for(20ms);
  }
  auto start = std::chrono::steady_clock::now();
  // Ending within 20 s, short of the default wait, shows the shortened wait took effect.
  std::string log = startFailing(20s, {{"KELTO_SCHEMA_LOCK_TIMEOUT_MS", std::to_string(kLockWait.count())}});
  auto waited = std::chrono::steady_clock::now() - start;
  proc->killGroup(SIGKILL);
  (void)proc->wait(Context::background());
  EXPECT_GE(waited, kLockWait);
  EXPECT_NE(
      log.find("[fatal] Failed to initialize database: cannot acquire database schema maintenance lock"),
      std::string::npos)
      << log;
  EXPECT_EQ(sql("SELECT COUNT(*) FROM sqlite_master WHERE type='table'"), "0\n");
}

using StorageChatTest = ChatAgentTest;

// The database files unwritable for a moment while the agent runs: its turns fail to save and
// /health still answers; once the files are writable, the next turn is saved, without a restart.
// The -shm file stays writable (a write into the map of an immutable file is a SIGBUS).
TEST_F(StorageChatTest, TurnsAreSavedAgainOnceTheFilesAreWritable) {
  EXPECT_NE(chat("first", "ro").find("ok"), std::string::npos) << agent->log();
  const std::string db = dir.file("agent.db");
  std::string why;
  auto frozen = UnwritableFiles::make({dir.path(), db, db + "-wal"}, &why);
  if (!frozen) GTEST_SKIP() << why;

  for (const char* message : {"during 1", "during 2", "during 3"}) (void)chat(message, "ro");
  const http::WholeResponse health = post("", "GET", "/health");
  EXPECT_EQ(health.status, 200) << health.body;

  frozen->restore();
  EXPECT_NE(chat("after", "ro").find("ok"), std::string::npos) << agent->log();
  EXPECT_EQ(sql("SELECT content FROM conversations WHERE session_key = 'ro' AND role = 'user' ORDER BY id"),
            "first\nafter\n")
      << agent->log();
}

}  // namespace
}  // namespace kelto::testing
