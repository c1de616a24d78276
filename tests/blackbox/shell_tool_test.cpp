// The shell tool in a running agent: time-outs and stops that kill the whole process group, the
// result forms, bounded output and redacted secrets, as the turn's events and the model see them.
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/eventually.hpp"
#include "support/process_gone.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

class ShellToolTest : public ToolAgentTest {
 protected:
  // The shell result of one call in conversation s1, from its tool_result event; the model must
  // have been sent the same text.
  std::string shell(const Json& args) {
    const std::string id = "c" + std::to_string(++calls_);
    script({calls({{id, "shell", dumpJSON(args)}}), answer("done")});
    const auto results = ofType(frames(chat("run it", "s1")), "tool_result");
    EXPECT_EQ(results.size(), 1u);
    if (results.size() != 1) return {};
    const std::string content = results[0].value("content", "");
    EXPECT_EQ(toolResult(id), content);
    // The event leads with the execution's status and id lines.
    const std::size_t body = content.find('\n', content.find('\n') + 1);
    return body == std::string::npos ? content : content.substr(body + 1);
  }

  std::string workspace() {
    std::string dir = sql("SELECT workspace_dir FROM session_meta WHERE session_key='s1'");
    while (!dir.empty() && dir.back() == '\n') dir.pop_back();
    return dir;
  }

  int calls_ = 0;
};

TEST_F(ShellToolTest, ATimeOutKillsTheWholeGroup) {
  const std::string command = "sleep 30 & echo $! > bg.pid; sleep 30";
  const auto start = Clock::now();
  const std::string got = shell({{"command", command}, {"timeout_seconds", 1}});
  EXPECT_LT(Clock::now() - start, 15s);  // far below the 30 s of the sleeps
  EXPECT_TRUE(got.ends_with("\n[killed: timeout 1s — process group terminated]")) << got;
  EXPECT_NE(
      agent->log().find("[shell] command timed out after 1s: \"sleep 30 & echo $! > bg.pid; sleep 30\""),
      std::string::npos);
  const std::string pidText = readTestFile(workspace() + "/bg.pid");
  ASSERT_FALSE(pidText.empty());
  const pid_t bg = static_cast<pid_t>(std::stol(pidText));
  EXPECT_TRUE(eventually([&] { return processGone(bg); }, 5s)) << "background child " << bg;
}

TEST_F(ShellToolTest, ResultForms) {
  const std::string empty = shell({{"command", ""}});
  const std::string dir = workspace();
  ASSERT_TRUE(dir.starts_with("/")) << dir;
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  EXPECT_EQ(empty, "$ cd " + dir + " && \n(no output)\n[exit: 0]");
  EXPECT_EQ(shell({{"command", "exit 3"}}), "$ cd " + dir + " && exit 3\n\n[exit: exit status 3]");
  EXPECT_EQ(shell({{"command", "echo hi"}}), "$ cd " + dir + " && echo hi\nhi\n\n[exit: 0]");

  const std::string command = "yes 'hello world' | head -c 100000";
  std::string all;
  while (all.size() < 100000) all += "hello world\n";
  all.resize(100000);
  EXPECT_EQ(shell({{"command", command}}),
            "$ cd " + dir + " && " + command + "\n" + all.substr(0, 18432) +
                "\n... [75424 output bytes omitted; showing beginning and end] ...\n" +
                all.substr(100000 - 6144) + "\n[exit: 0]");
}

TEST_F(ShellToolTest, SecretsAreRedactedInTheHeaderAndTheOutput) {
  const std::string got = shell({{"command", "echo a=sk-ant-api03-abcdefghij,b"}});
  EXPECT_EQ(got, "$ cd " + workspace() + " && echo a=[REDACTED],b\na=[REDACTED],b\n\n[exit: 0]");
  // shell() checked that the model was sent the event's text.
  EXPECT_EQ(toolResult("c1").find("sk-ant-"), std::string::npos);
}

TEST_F(ShellToolTest, AStopKillsTheWholeGroup) {
  const std::string command = "sleep 30 & echo $! > bg.pid; sleep 30";
  script({calls({{"c1", "shell", dumpJSON(Json{{"command", command}})}}), answer("never")});
  auto stream = open("run it", "s1");
  ASSERT_EQ(stream.response.status, 200);
  ASSERT_TRUE(eventually(
      [&] { return !workspace().empty() && std::filesystem::exists(workspace() + "/bg.pid"); }, 20s, 20ms));
  const pid_t bg = static_cast<pid_t>(std::stol(readTestFile(workspace() + "/bg.pid")));
  EXPECT_EQ(post(R"({"session_key":"s1"})", "POST", "/stop").body,
            "{\"status\":\"stopped\",\"stopped\":1}\n");
  const std::vector<Json> events = drain(stream);
  EXPECT_TRUE(eventually([&] { return processGone(bg); }, 5s)) << "background child " << bg;
  const auto results = ofType(events, "tool_result");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_TRUE(results[0].value("content", "").ends_with("\n[exit: signal: killed]")) << results[0];
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["status"], "interrupted");
}

// A repository whose configuration and attributes name a program for git to run (fsmonitor, an
// external diff, a textconv driver, a pager, a filter): in "ask" the read-only git commands run
// unasked, answer as usual, and the program never runs.
TEST_F(ShellToolTest, InAskReadOnlyGitRunsUnaskedWithoutTheProgramsARepositoryNames) {
  sql("INSERT INTO session_meta(session_key,permission) VALUES('s1','ask')");
  ASSERT_TRUE(shell({{"command", "pwd"}}).ends_with("[exit: 0]"));
  const std::string repo = workspace();
  ASSERT_FALSE(repo.empty());
  const std::string marker = dir.file("marker");
  const std::string evil = dir.file("evil.sh");
  writeTestFile(evil, "#!/bin/sh\necho \"$0 $*\" >> " + marker + "\ncat\n");
  std::filesystem::permissions(evil, std::filesystem::perms::owner_all);
  auto sh = [&](const std::string& script) {
    CommandOptions o;
    o.process.argv = {"bash", "-c", script};
    o.process.dir = repo;
    o.process.env =
        editEnvironment(currentEnvironment(), {"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"});
    auto r = runCommand(Context::background(), std::move(o));
    return r && r->status.success();
  };
  ASSERT_TRUE(
      sh("git init -q && echo a > a.txt && git add a.txt && git -c user.name=n -c user.email=n@x commit -qm "
         "c && "
         "echo b >> a.txt && echo '*.txt diff=ev filter=f' > .gitattributes && "
         "git config core.fsmonitor " +
         evil + " && git config diff.external " + evil + " && git config diff.ev.textconv " + evil +
         " && git config core.pager " + evil + " && git config filter.f.clean " + evil));
  // As given, git runs it.
  (void)sh("git diff");
  ASSERT_TRUE(std::filesystem::exists(marker));
  std::filesystem::remove(marker);

  const std::pair<std::string, std::string> commands[] = {
      {"git status", "modified:   a.txt"}, {"git diff", "+b"}, {"git log -p", "+a"}};
  for (const auto& [command, shows] : commands) {
    (void)sh("touch a.txt");
    const std::string got = shell({{"command", command}});
    EXPECT_EQ(got.find("PENDING_APPROVAL"), std::string::npos) << got;
    EXPECT_NE(got.find(shows), std::string::npos) << got;
    EXPECT_TRUE(got.ends_with("[exit: 0]")) << got;
    EXPECT_FALSE(std::filesystem::exists(marker)) << command;
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversation_tool_steps WHERE status='blocked'"), "0\n");
}

}  // namespace
}  // namespace kelto::testing
