// Local schedules of the running agent, made through the model's schedule_task calls: the stored
// form, a one-time prompt sent through the queue, exec runs, and what a kill -9 leaves.
#include <csignal>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "support/eventually.hpp"
#include "support/process_gone.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

class SchedulesTest : public ToolAgentTest {
 protected:
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = ToolAgentTest::extraEnv();
    env.emplace_back("TZ", "UTC");
    return env;
  }
  Json extraConfig() const override {
    Json c = ToolAgentTest::extraConfig();
    c["permission_gate"] = false;
    return c;
  }

  std::string one(const std::string& statement) {
    std::string v = sql(statement);
    while (!v.empty() && v.back() == '\n') v.pop_back();
    return v;
  }

  // The tool's text of one schedule_task call in a turn of its own.
  std::string call(const std::string& session, const Json& args) {
    const auto results = toolTurn(session, {{"schedule_task", args}});
    return results.empty() ? std::string() : toolText(results.front());
  }
};

TEST_F(SchedulesTest, CreateAnswersTheStoredScheduleAndSealsItsPrompt) {
  const Json created = Json::parse(call("k1", {{"action", "create"}, {"name", "n"}, {"every", "30m"}, {"prompt", "ping"}}),
                                   nullptr, false);
  ASSERT_TRUE(created.is_object()) << agent->log();
  EXPECT_EQ(created["cron_expr"], "@every 30m0s");
  EXPECT_EQ(created["timezone"], "Local");
  EXPECT_EQ(created["state"], "active");
  EXPECT_EQ(created["next_at"].get<std::int64_t>(), created["created_at"].get<std::int64_t>() + 1800);
  EXPECT_EQ(one("SELECT COUNT(*) FROM local_schedules WHERE payload LIKE '%ping%'"), "0");
  EXPECT_EQ(call("k1", {{"action", "create"}, {"name", "n"}, {"cron_expr", "0 0 30 2 *"}, {"prompt", "p"}}),
            "schedule has no upcoming occurrence");
  EXPECT_EQ(call("k1", {{"action", "edit"}}), "unknown schedule action");
}

TEST_F(SchedulesTest, OneTimePromptRunsOnceThroughTheQueue) {
  const auto at = std::chrono::system_clock::now() + 3s;
  const std::string runAt = formatRFC3339(std::chrono::floor<std::chrono::seconds>(at) + 1s);
  anthropic::serveModels(*fake, {{"claude-test", 8192}});
  fake->route("POST", std::string(anthropic::kMessagesPath),
              {calls({{"c0", "schedule_task",
                       dumpJSON(Json{{"action", "create"}, {"name", "n"}, {"run_at", runAt}, {"prompt", "ping"}})}}),
               answer("scheduled"), answer("pong")});
  chat("remind me", "k1");
  ASSERT_TRUE(eventually([&] { return one("SELECT status FROM local_schedule_runs") == "delivered"; }, 30s))
      << agent->log();
  EXPECT_TRUE(eventually([&] { return one("SELECT COUNT(*) FROM conversations WHERE session_key='k1' AND content='pong'") == "1"; }, 20s))
      << agent->log();
  EXPECT_EQ(one("SELECT state FROM local_schedules"), "completed");
  EXPECT_EQ(one("SELECT COUNT(*) FROM local_schedule_runs"), "1");
  const std::string queueID = one("SELECT queue_id FROM local_schedule_runs");
  EXPECT_TRUE(queueID.starts_with("schedule-") && queueID.size() == 41) << queueID;
  EXPECT_EQ(one("SELECT state FROM chat_message_queue WHERE id='" + queueID + "'"), "delivered");
  EXPECT_EQ(one("SELECT COUNT(*) FROM conversations WHERE session_key='k1' AND role='user' AND content='ping'"), "1");
}

TEST_F(SchedulesTest, ExecRunAndAKilledAgentsLeftoverScript) {
  const std::string pidFile = dir.file("script.pid");
  Json created = Json::parse(call("k1", {{"action", "create"}, {"name", "hi"}, {"kind", "exec"}, {"every", "1h"},
                                         {"command", "printf hi"}}),
                             nullptr, false);
  ASSERT_TRUE(created.is_object()) << agent->log();
  const Json ran = Json::parse(call("k1", {{"action", "run"}, {"task_id", created["id"]}}), nullptr, false);
  EXPECT_EQ(ran["runs"][0]["status"], "running") << ran.dump();
  ASSERT_TRUE(eventually([&] { return one("SELECT status FROM local_schedule_runs WHERE schedule_id=1") == "succeeded"; }));
  EXPECT_EQ(one("SELECT exit_code || '|' || output FROM local_schedule_runs WHERE schedule_id=1"), "0|hi");

  created = Json::parse(call("k1", {{"action", "create"}, {"name", "slow"}, {"kind", "exec"}, {"every", "1h"},
                                    {"command", "echo $$ > " + pidFile + "; sleep 600"}}),
                        nullptr, false);
  const Json id = created["id"];
  call("k1", {{"action", "run"}, {"task_id", id}});
  const Json skipped = Json::parse(call("k1", {{"action", "run"}, {"task_id", id}}), nullptr, false);
  EXPECT_EQ(skipped["runs"][0]["status"], "skipped");
  EXPECT_EQ(skipped["runs"][0]["output"], "Previous script is still running.");
  pid_t script = 0;
  ASSERT_TRUE(eventually([&] {
    auto text = readFile(pidFile);
    return text && !text->empty() && (script = std::atoi(text->c_str())) > 0;
  }));

  ASSERT_GT(agent->pid(), 0);  // never kill(-1, ...)
  ASSERT_EQ(::kill(agent->pid(), SIGKILL), 0);
  ASSERT_TRUE(agent->waitExit(10s).has_value());
  EXPECT_FALSE(processGone(script));
  startAgent();
  EXPECT_TRUE(eventually([&] { return processGone(script); })) << agent->log();
  const std::string interrupted = "SELECT status FROM local_schedule_runs WHERE schedule_id=" + id.dump() +
                                  " AND status NOT IN ('skipped')";
  EXPECT_EQ(one(interrupted), "interrupted");
  const std::string output = one("SELECT output FROM local_schedule_runs WHERE schedule_id=" + id.dump() +
                                 " AND status='interrupted'");
  EXPECT_TRUE(output.ends_with("Agent restarted during execution; inspect effects before resuming.")) << output;
  EXPECT_NE(output.find("Process group was still running and was killed."), std::string::npos) << output;
  EXPECT_EQ(one("SELECT state || '|' || next_at FROM local_schedules WHERE id=" + id.dump()), "paused|0");
}

}  // namespace
}  // namespace kelto::testing
