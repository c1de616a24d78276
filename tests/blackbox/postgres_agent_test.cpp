// The agent started on a PostgreSQL schema of the test cluster: it prepares the schema, serves,
// keeps its conversations there, and runs its local schedules from it.
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "support/eventually.hpp"
#include "blackbox/chat_agent.hpp"
#include "support/pg_cluster.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

// The tests of this fixture share the one name, and both setup and teardown drop it, so two of
// them running at once on the same cluster would destroy each other's data.
constexpr const char* kAgentSchema = "bb_agent";
// Written to the schema's meta table and to the .database-owner file alike; the two have to match
// for the schema to count as this data folder's own.
constexpr const char* kAgentOwner = "0123456789abcdef0123456789abcdef";

class PostgresAgentTest : public ChatAgentTest {
 protected:
  void SetUp() override {
    std::string why;
    pg_ = testPgCluster(&why);
    // The skip leaves SetUp with pg_ still null and no agent started. TearDown runs all the same
    // and has to cope with both.
    if (pg_ == nullptr) GTEST_SKIP() << "PostgreSQL test cluster unavailable: " << why;
    // What a move to PostgreSQL leaves behind: the schema, owned by this data folder's agent,
    // without the compatibility objects, which the start adds.
    ASSERT_NO_FATAL_FAILURE(psql(
        fmt::format("DROP SCHEMA IF EXISTS {0} CASCADE; CREATE SCHEMA {0} AUTHORIZATION kelto; "
                    "SET ROLE kelto; CREATE TABLE {0}.kelto_database_meta (key TEXT PRIMARY KEY, value TEXT "
                    "NOT NULL); INSERT INTO {0}.kelto_database_meta VALUES ('owner', '{1}')",
                    kAgentSchema, kAgentOwner)));
    writeTestFile(dir.file(".database-owner"), std::string(kAgentOwner) + "\n");
    writeTestFile(dir.file("database.env"),
                  fmt::format("KELTO_DATABASE_ENABLED=\"true\"\nKELTO_DATABASE_HOST=\"{}\"\n"
                              "KELTO_DATABASE_PORT=\"{}\"\nKELTO_DATABASE_NAME=\"{}\"\n"
                              "KELTO_DATABASE_USER=\"{}\"\nKELTO_DATABASE_PASSWORD=\"{}\"\n"
                              "KELTO_DATABASE_SSLMODE=\"disable\"\nKELTO_DATABASE_SCHEMA=\"{}\"\n",
                              pg_->host, pg_->port, pg_->database, pg_->user, pg_->password, kAgentSchema));
    // Comes last, because the base setup starts the agent, which needs the schema and both files
    // in place by then.
    ChatAgentTest::SetUp();
  }

  void TearDown() override {
    agent.reset();  // stopped before its schema goes
    // The check covers a skipped test. A failed drop is ignored, as the next setup drops the
    // schema again before creating it.
    if (pg_) (void)pg_->psql(fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", kAgentSchema));
  }

  // Returns an empty string when the statement fails, after recording the failure with its SQL, so
  // callers can go on comparing without a check of their own.
  std::string psql(const std::string& sql) {
    auto out = pg_->psql(sql);
    EXPECT_TRUE(out) << sql << ": " << (out ? "" : out.error().text());
    return out ? *out : "";
  }

  // One schedule_task call of the model, then a short answer.
  static std::vector<ScriptedResponse> scheduleCall(const nlohmann::json& args) {
    // The model is asked twice in such a turn: the first answer calls the tool, the second follows
    // once the tool's result has gone back.
    return {openai::StreamBuilder("fake-1")
                .toolCall(0, "c0", "schedule_task", {dumpJSON(args)})
                .finish("tool_calls")
                .usage({.promptTokens = 10, .completionTokens = 5})
                .done()
                .response(),
            answer("noted")};
  }

  // Borrowed from testPgCluster and not deleted here; null when the cluster is unavailable.
  const PgCluster* pg_ = nullptr;
};

TEST_F(PostgresAgentTest, ServesAndStoresTurnsInItsSchema) {
  EXPECT_TRUE(agent->waitForLog(std::string("[db] Initialized PostgreSQL schema ") + kAgentSchema,
                                std::chrono::seconds(10)))
      << agent->log();
  // No local database file may appear, which would mean that the agent had stored its data outside
  // PostgreSQL.
  EXPECT_FALSE(std::filesystem::exists(dir.file("agent.db")));
  // SetUp inserted the owner row alone, so this row can come only from the agent's start.
  EXPECT_EQ(
      psql(fmt::format("SELECT value FROM {}.kelto_database_meta WHERE key = 'compat_version'", kAgentSchema)),
      "1");

  http::ClientRequest health;
  health.url = url("/health");
  // The agent runs on this machine, so a proxy set in the environment must not get in between.
  health.options.noProxy = true;
  auto h = http::fetch(Context::background(), std::move(health), 1 << 16);
  ASSERT_TRUE(h) << h.error().text();
  EXPECT_EQ(h->status, 200) << h->body;

  // The apostrophe, the double quotes and the "--" would break or cut a statement built by pasting
  // text, and the other letters need several bytes each in UTF-8.
  const std::string message = "it's \"quoted\" -- ünïcødé 日本語";
  const std::string body = chat(message, "pg-session");
  EXPECT_NE(body.find("ok"), std::string::npos) << body << agent->log();
  EXPECT_EQ(psql(fmt::format("SELECT role || ':' || content FROM {}.conversations WHERE session_key = "
                             "'pg-session' ORDER BY id",
                             kAgentSchema)),
            "user:" + message + "\nassistant:ok");
}

TEST_F(PostgresAgentTest, SchedulesRunScriptsAndSendPromptsFromItsSchema) {
  // Puts the schema name in place of {} and strips trailing newlines. The text is known only at
  // run time, hence fmt::runtime, and any other brace in a query would be read as a placeholder.
  const auto q = [&](const std::string& sql) {
    std::string v = psql(fmt::format(fmt::runtime(sql), kAgentSchema));
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  };
  // An interval of one hour does not come due during the test, so the run checked below is the one
  // asked for by the "run" action.
  fake->route("POST", std::string(openai::kChatPath),
              scheduleCall({{"action", "create"}, {"name", "hi"}, {"kind", "exec"}, {"every", "1h"}, {"command", "printf hi"}}));
  chat("say hi hourly", "pg-s");
  ASSERT_EQ(q("SELECT COUNT(*) FROM {}.local_schedules"), "1") << agent->log();
  // The schema is new, so the first schedule has id 1 and the one-time prompt further down gets id
  // 2.
  fake->route("POST", std::string(openai::kChatPath), scheduleCall({{"action", "run"}, {"task_id", 1}}));
  chat("now", "pg-s");
  // The script runs apart from the chat turn, so its state is polled instead of read once.
  ASSERT_TRUE(eventually([&] { return q("SELECT status FROM {}.local_schedule_runs") == "succeeded"; })) << agent->log();
  EXPECT_EQ(q("SELECT exit_code || '|' || output FROM {}.local_schedule_runs"), "0|hi");

  // A one-time prompt goes through the queue and the delivery trigger marks its run.
  const auto at = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) + 3s;
  auto answers = scheduleCall({{"action", "create"}, {"name", "n"}, {"run_at", formatRFC3339(at)}, {"prompt", "ping"}});
  // The first two answers serve the "remind me" turn; this third one is for the turn that the
  // prompt "ping" starts when it comes due.
  answers.push_back(answer("pong"));
  fake->route("POST", std::string(openai::kChatPath), std::move(answers));
  chat("remind me", "pg-s");
  ASSERT_TRUE(eventually([&] { return q("SELECT status FROM {}.local_schedule_runs WHERE schedule_id=2") == "delivered"; },
                         30s))
      << agent->log();
  // The answer is polled for separately, since the run may be marked delivered before the model's
  // reply is stored.
  EXPECT_TRUE(eventually([&] {
    return q("SELECT COUNT(*) FROM {}.conversations WHERE session_key='pg-s' AND content='pong'") == "1";
  }, 20s)) << agent->log();
  // A schedule with run_at is finished after its one run, unlike the hourly one.
  EXPECT_EQ(q("SELECT state FROM {}.local_schedules WHERE id=2"), "completed");
  EXPECT_EQ(q("SELECT COUNT(*) FROM {}.chat_message_queue WHERE id LIKE 'schedule-%' AND state='delivered'"), "1");
}

}  // namespace
}  // namespace kelto::testing
