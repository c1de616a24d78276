// The agent as the app's child: this build's real agent started, watched, restarted and
// stopped, and scripts for children that misbehave in ways the agent never does.
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "desktop/core/tests/local_agent_env.hpp"
#include "fakes/fake_agent.hpp"
#include "support/proc_entries.hpp"
#include "support/process_gone.hpp"

namespace keltomac {
namespace {

using nlohmann::json;
using State = LocalAgent::State;
using StateKind = LocalAgent::State::Kind;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Starts child processes through LocalAgent and watches them from two sides: the state, callbacks
// and log of the app, and the /proc entries of the child. The fixture's callbacks gather state
// reports and count ready signals, while waitFor and pump run the main loop so that timers, health
// checks and child exits can take effect. The real agent covers the normal run, and short scripts
// cover refusal, silence and broken programs. procFile reads one /proc file and gives an empty
// string when the process is gone.
std::string procFile(pid_t pid, const char* name) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, name));
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Owns one agent per test and records what it reports. A test that makes another agent has to
// attach the callbacks again if it wants the reports.
class ProcessTest : public testing::LocalAgentTest {
 protected:
  void SetUp() override {
    LocalAgentTest::SetUp();
    agent_ = make();
    agent_->onState = [this](State s) { reports_.push_back(s); };
    agent_->onReady = [this] { ++ready_; };
  }
  void TearDown() override {
    // The callbacks write to members of this fixture, so the agent goes while those members still
    // exist and before the base class cleans up.
    agent_.reset();  // ends a child still running
    LocalAgentTest::TearDown();
  }
  bool waitFor(StateKind kind, std::chrono::milliseconds limit = 30s) {
    return pump([&] { return agent_->state().kind == kind; }, limit);
  }
  std::vector<StateKind> reportedKinds() const {
    std::vector<StateKind> out;
    for (const auto& s : reports_) out.push_back(s.kind);
    return out;
  }

  std::shared_ptr<LocalAgent> agent_;
  std::vector<State> reports_;
  int ready_ = 0;
};

TEST_F(ProcessTest, RunsTheRealAgentWithTheLaunchContractAndStopsIt) {
  // Set before the start, because the child's environment is built from the app's. The first two
  // must be filtered out and the third must pass.
  env_.set("ANTHROPIC_API_KEY", "sk-from-the-shell")
      .set("KELTO_DEMO", "1")
      .set("KELTO_FAKE_BASE_URL", "http://127.0.0.1:9");
  int port = installRealAgent();
  // Made again now that the program and its configuration are in place; the new object has no
  // callbacks yet.
  agent_ = make();
  agent_->onState = [this](State s) { reports_.push_back(s); };
  agent_->onReady = [this] { ++ready_; };
  agent_->start();
  ASSERT_EQ(agent_->state().kind, StateKind::kStarting);
  pid_t pid = agent_->pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitFor(StateKind::kRunning)) << stateWord(agent_->state()) << "\n" << agentOutput();
  // Gives a repeated report or a second ready signal time to arrive before the counts are checked.
  settle(50ms);
  EXPECT_EQ(reportedKinds(), (std::vector<StateKind>{StateKind::kStarting, StateKind::kRunning}));
  EXPECT_EQ(ready_, 1);
  const std::string base = fmt::format("http://127.0.0.1:{}", port);
  EXPECT_NE(appLog().find(fmt::format("[local-agent] started pid {} on {}\n", pid, base)), std::string::npos);
  EXPECT_NE(appLog().find("[local-agent] healthy on " + base + "\n"), std::string::npos) << appLog();

  EXPECT_EQ(kelto::testing::procEntries(pid, "cmdline"), (std::vector<std::string>{agentDir() + "/kelto-agent", "--standalone"}));
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/cwd", pid)), agentDir());
  auto env = kelto::testing::procEntries(pid, "environ");
  auto has = [&](const std::string& kv) { return std::find(env.begin(), env.end(), kv) != env.end(); };
  EXPECT_TRUE(has("KELTO_DATA_DIR=" + agentDir()));
  EXPECT_TRUE(has("KELTO_MODE=standalone"));
  EXPECT_TRUE(has(fmt::format("KELTO_PARENT_PID={}", ::getpid())));
  EXPECT_TRUE(has("KELTO_FAKE_BASE_URL=http://127.0.0.1:9"));
  for (const auto& kv : env) {
    EXPECT_FALSE(kv.starts_with("ANTHROPIC_API_KEY=") || kv.starts_with("KELTO_DEMO=")) << kv;
    // The host name may be absent, but when it is passed it must not be empty.
    if (kv.starts_with("KELTO_HOST_NAME=")) {
      EXPECT_GT(kv.size(), std::string("KELTO_HOST_NAME=").size());
    }
  }
  EXPECT_NE(agentOutput().find("[network] web UI listening"), std::string::npos) << agentOutput();

  agent_->stop();
  EXPECT_EQ(agent_->state().kind, StateKind::kStopped);
  // Checked without running the main loop, so stop() itself must have waited for the child to end.
  EXPECT_TRUE(kelto::testing::processGone(pid));
  settle(300ms);  // the end of the child still arrives, and changes nothing
  EXPECT_EQ(reportedKinds(), (std::vector<StateKind>{StateKind::kStarting, StateKind::kRunning, StateKind::kStopped}));
  EXPECT_EQ(count(appLog(), "[local-agent] stopped\n"), 1u);
  // It ended on the terminate request, not killed.
  EXPECT_NE(agentOutput().find("[kelto-agent] stopped"), std::string::npos);

  // A second run appends to the same log.
  agent_->start();
  ASSERT_TRUE(waitFor(StateKind::kRunning));
  agent_->stop();
  EXPECT_EQ(count(agentOutput(), "[network] web UI listening"), 2u);
}

// A kill from outside counts as a crash: the agent is reported failed, started again after a
// delay, and the count is cleared once the new child is healthy.
TEST_F(ProcessTest, AKilledAgentIsRestartedAndItsHealthyStartResetsTheCount) {
  installRealAgent();
  agent_->start();
  ASSERT_TRUE(waitFor(StateKind::kRunning)) << agentOutput();
  pid_t first = agent_->pid();
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  // The count of 1 lasts only until the restarted agent answers, so it is awaited here before the
  // wait for running.
  ASSERT_TRUE(pump([&] { return agent_->crashes() == 1; }, 10s));
  EXPECT_EQ(agent_->state(), State::failed("the agent exited with status 9 — see agent.log"));
  EXPECT_NE(appLog().find("[local-agent] exited with status 9 — restart 1/5\n"), std::string::npos) << appLog();
  ASSERT_TRUE(waitFor(StateKind::kRunning)) << agentOutput();
  EXPECT_NE(agent_->pid(), first);
  EXPECT_EQ(agent_->crashes(), 0);
  EXPECT_EQ(count(appLog(), "[local-agent] started pid "), 2u);
  // The ready signal comes once for each healthy start, not once for each agent object.
  EXPECT_EQ(ready_, 2);
  agent_->stop();
}

// The first start and five restarts make six starts, and each ends at once because the port is
// taken. The sixth end is logged as 6/5 and no further start follows.
TEST_F(ProcessTest, AnAgentThatKeepsDyingIsLeftFailedAfterItsSixthEnd) {
  int port = installRealAgent();
  // Someone else holds the agent's port, so every start ends at once.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  agent_->start();
  ASSERT_TRUE(pump([&] { return agent_->crashes() == 6; }, 60s)) << appLog();
  // One second is five times the shortened restart delay of 200 ms, so a seventh start would show
  // in the counts.
  settle(1s);
  ::close(fd);
  EXPECT_EQ(count(appLog(), "[local-agent] started pid "), 6u);
  EXPECT_EQ(count(appLog(), "exited with status 1 — restart "), 6u);
  EXPECT_NE(appLog().find("exited with status 1 — restart 6/5\n"), std::string::npos) << appLog();
  EXPECT_EQ(agent_->state(), State::failed("the agent exited with status 1 — see agent.log"));
  EXPECT_EQ(ready_, 0);
}

TEST_F(ProcessTest, TheChildGetsNoDescriptorOfTheAppButItsStandardOnes) {
  writeConfig({{"port", 1}});
  // exec replaces the shell with sleep under the same process id, so the inspected process is the
  // one that was started.
  installProgram(script("sleeper", "exec sleep 30"));
  // A descriptor some library opened without close-on-exec.
  int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  agent_->start();
  ::close(stray);
  pid_t pid = agent_->pid();
  // Until the name changes to sleep the shell may still hold its script open, which would add a
  // descriptor.
  ASSERT_TRUE(pump([&] { return procFile(pid, "comm") == "sleep\n"; }, 10s));
  // Just after the exec the loader still has a library open for a moment; an inherited
  // descriptor would stay.
  std::set<std::string> fds;
  (void)pump([&] {
    // The set is rebuilt on each round; otherwise a descriptor seen once would stay in it for
    // good.
    fds.clear();
    for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", pid))) fds.insert(e.path().filename());
    return fds.size() == 3;
  }, 5s);
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/0", pid)), "/dev/null");
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/1", pid)), agentLog());
  EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/fd/2", pid)), agentLog());
  agent_->stop();
}

// stop() first asks the child to end and kills it after the grace time. Both cases must look the
// same from outside, a single report of stopped and no crash; only the time taken differs.
TEST_F(ProcessTest, StopEndsAChildThatIgnoresTheTerminateRequest) {
  struct Case {
    const char* name;
    const char* body;
    bool killed;
  };
  for (const auto& tc : {Case{"ends on request", "exec sleep 30", false},
                         Case{"ignores it", "trap '' TERM; exec sleep 30", true}}) {
    SCOPED_TRACE(tc.name);
    // The same agent serves both cases, so the log and the reports are cleared to keep the counts
    // apart.
    fs::remove(logURL());
    reports_.clear();
    writeConfig({{"port", 1}});
    installProgram(script("child", tc.body));
    agent_->start();
    pid_t pid = agent_->pid();
    // Seeing sleep proves that the trap line has already run. An ignored signal stays ignored
    // across exec, so sleep itself does not react to the request.
    ASSERT_TRUE(pump([&] { return procFile(pid, "comm") == "sleep\n"; }, 10s));
    auto asked = std::chrono::steady_clock::now();
    agent_->stop();
    auto took = std::chrono::steady_clock::now() - asked;
    // The grace time is 1000 ms: a child that ends on request is gone sooner, and one that has to
    // be killed takes at least that long.
    EXPECT_EQ(took >= fast().stopGrace, tc.killed);
    EXPECT_LT(took, fast().stopGrace + 1s);
    EXPECT_TRUE(pump([&] { return kelto::testing::processGone(pid); }, 2s));
    settle(200ms);
    EXPECT_EQ(reportedKinds(), (std::vector<StateKind>{StateKind::kStarting, StateKind::kStopped}));
    EXPECT_EQ(count(appLog(), "[local-agent] stopped\n"), 1u);
    EXPECT_EQ(agent_->crashes(), 0);
  }
}

// Neither a missing program nor one that cannot be executed may leave the agent in the starting
// state.
TEST_F(ProcessTest, StartingWithoutARunnableAgent) {
  agent_->start();  // nothing installed: nothing changes
  settle(100ms);
  EXPECT_EQ(agent_->state().kind, StateKind::kNotInstalled);
  EXPECT_TRUE(reports_.empty());
  agent_->stop();
  EXPECT_EQ(agent_->state().kind, StateKind::kNotInstalled);

  writeConfig({{"port", 1}});
  installProgram(script("broken", "true"));
  // The file exists, but its interpreter does not, so the exec fails with the same error as for a
  // missing file.
  kelto::testing::writeTestFile(agentDir() + "/kelto-agent", "#!/no/such/interpreter\n");
  agent_->start();
  EXPECT_EQ(agent_->state().kind, StateKind::kFailed);
  EXPECT_NE(agent_->state().message.find("No such file or directory"), std::string::npos) << agent_->state().message;
  EXPECT_EQ(appLog(), "");
  settle(100ms);
  // A single failed report shows that a start which never produced a child is not retried.
  EXPECT_EQ(reportedKinds(), (std::vector<StateKind>{StateKind::kFailed}));
}

TEST_F(ProcessTest, AnAgentThatIsNotReadyIsAskedAgainUntilItAnswersOrTheTriesRunOut) {
  testing::FakeAgent fake("127.0.0.1", testing::FakeAgent::Serve::kPlain);
  // A 503 is an answer, but not a healthy one, so the agent must stay in the starting state and
  // ask again.
  fake.setRoute("/version", {503, {}, R"({"error":"busy"})"});
  writeConfig({{"port", fake.port()}});
  installProgram(script("quiet", "exec sleep 30"));
  auto versionAsks = [&] {
    size_t n = 0;
    for (const auto& r : fake.requests()) n += r.path == "/version";
    return n;
  };

  agent_->start();
  ASSERT_TRUE(pump([&] { return versionAsks() >= 2; }, 10s));
  EXPECT_EQ(agent_->state().kind, StateKind::kStarting);
  fake.setRoute("/version", {200, {}, R"({"version":"1"})"});
  ASSERT_TRUE(waitFor(StateKind::kRunning, 10s));
  auto asks = fake.requests();
  // At least two refused requests and the accepted one.
  ASSERT_GE(asks.size(), 3u);
  EXPECT_GE(asks[1].at - asks[0].at, fast().healthRetry);
  agent_->stop();

  fake.setRoute("/version", {503, {}, ""});
  auto few = fast();
  few.healthTries = 3;
  agent_ = make("", few);
  // The fake keeps the requests of the first half, so the new ones are counted from here.
  size_t before = versionAsks();
  agent_->start();
  ASSERT_TRUE(waitFor(StateKind::kFailed, 10s));
  EXPECT_EQ(agent_->state().message,
            fmt::format("the agent did not answer on http://127.0.0.1:{} — see agent.log", fake.port()));
  // healthTries is the exact number of requests, not the number of repeats after a first one.
  EXPECT_EQ(versionAsks() - before, 3u);
  agent_->stop();
}

// A restart on request is not a crash: it logs one stop and a second start, and the crash count
// stays 0.
TEST_F(ProcessTest, RestartStopsThenStartsAgain) {
  testing::FakeAgent fake("127.0.0.1", testing::FakeAgent::Serve::kPlain);
  fake.setRoute("/version", {200, {}, "{}"});
  writeConfig({{"port", fake.port()}});
  installProgram(script("quiet", "exec sleep 30"));
  agent_->start();
  ASSERT_TRUE(waitFor(StateKind::kRunning, 10s));
  pid_t first = agent_->pid();
  agent_->start();  // already running: nothing
  EXPECT_EQ(agent_->pid(), first);
  agent_->restart();
  // The stop has taken effect when restart() returns, while the new start follows later from the
  // main loop.
  EXPECT_EQ(agent_->state().kind, StateKind::kStopped);
  ASSERT_TRUE(waitFor(StateKind::kRunning, 10s));
  EXPECT_NE(agent_->pid(), first);
  EXPECT_EQ(count(appLog(), "[local-agent] stopped\n"), 1u);
  EXPECT_EQ(count(appLog(), "[local-agent] started pid "), 2u);
  EXPECT_EQ(agent_->crashes(), 0);
  agent_->stop();
}

}  // namespace
}  // namespace keltomac
