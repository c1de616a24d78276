// Shell commands: the group kill at the context's end, the drain after exit, the run errors.
#include "base/shell_command.hpp"

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/eventually.hpp"
#include "support/process_gone.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::processGone;
using Clock = std::chrono::steady_clock;

// Real shell commands run through runShell, which joins stdout and stderr in one string and times
// the whole run, drain included. Tests with a background job let the shell print the job's pid
// through "echo $!", and firstLinePid reads it back so that processGone can tell whether the job
// is still there. Jobs that are meant to survive are killed by the test itself.
struct Ran {
  Status status;
  std::string output;
  Clock::duration took;
};

Ran runShell(const Context& ctx, std::string_view command, std::chrono::milliseconds drain = 1000ms,
             std::string dir = {}) {
  ShellCommand cmd = buildShellCommand(ctx, command);
  // The callback moves away with the command, so it shares ownership of the string instead of
  // referring to a local.
  auto out = std::make_shared<std::string>();
  cmd.options.process.dir = std::move(dir);
  cmd.options.combinedOutput = true;
  cmd.options.onOutput = [out](Stream, std::string_view chunk) { out->append(chunk); };
  cmd.options.drainAfterExit = drain;
  const auto start = Clock::now();
  Status st = runShellCommand(std::move(cmd));
  return {std::move(st), *out, Clock::now() - start};
}

// stol stops at the newline after the number, and throws if the output is empty.
pid_t firstLinePid(const std::string& output) { return static_cast<pid_t>(std::stol(output)); }

TEST(ShellCommandTest, TheContextsEndKillsTheWholeGroup) {
  auto t = withTimeout(Context::background(), 1s);
  // The second sleep keeps the shell itself busy, so only the context can end this run early.
  Ran r = runShell(t.ctx, "sleep 100 & echo $!; sleep 100");
  ASSERT_FALSE(r.status);
  EXPECT_EQ(r.status.error().text(), "signal: killed");
  EXPECT_LT(r.took, 20s);  // far below the 100 s of the sleeps
  const pid_t bg = firstLinePid(r.output);
  // The killed job may take a moment to disappear after the run returns, hence the polling.
  EXPECT_TRUE(testing::eventually([&] { return processGone(bg); }, 2s)) << "background child " << bg;
}

TEST(ShellCommandTest, RunErrors) {
  struct Case {
    std::string command;
    std::string error;  // "" for success
    std::string output;
  };
  const Case cases[] = {
      {"echo out; echo err >&2", "", "out\nerr\n"},
      {"printf x; exit 3", "exit status 3", "x"},
      {"kill -TERM $$", "signal: terminated", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    Ran r = runShell(Context::background(), c.command);
    EXPECT_EQ(r.status ? "" : r.status.error().text(), c.error) << c.command;
    EXPECT_EQ(r.output, c.output) << c.command;
  }

  // The command would succeed anywhere, so the folder is the only cause of failure, and the error
  // has to name it.
  Ran missing = runShell(Context::background(), "true", 1000ms, "/nonexistent/dir");
  ASSERT_FALSE(missing.status);
  EXPECT_NE(missing.status.error().text().find("/nonexistent/dir"), std::string::npos);

  auto ended = withCancel(Context::background());
  // The context ends before the start. Empty output shows that the command did not run.
  ended.cancel();
  Ran never = runShell(ended.ctx, "echo ran");
  ASSERT_FALSE(never.status);
  EXPECT_TRUE(errorIs(never.status.error(), errCanceled()));
  EXPECT_EQ(never.output, "");
  EXPECT_TRUE(killShellGroup(nullptr));
}

// A job the command leaves behind on purpose lives on; one that keeps the output open ends the
// wait after the drain time, as the run's error.
TEST(ShellCommandTest, BackgroundJobsOutliveANormalEnd) {
  Ran quiet = runShell(Context::background(), "sleep 30 >/dev/null 2>&1 & echo $!");
  ASSERT_TRUE(quiet.status) << quiet.status.error().text();
  EXPECT_LT(quiet.took, 1s);  // no drain wait: nothing holds the output
  const pid_t server = firstLinePid(quiet.output);
  EXPECT_FALSE(processGone(server));
  ::kill(server, SIGKILL);

  // The job inherits the output and would hold it for 30 s. The 20 s bound below shows that the
  // wait did not last that long.
  Ran holding = runShell(Context::background(), "sleep 30 & echo $!", 300ms);
  ASSERT_FALSE(holding.status);
  EXPECT_EQ(holding.status.error().text(), "output still held open 300ms after the command ended");
  EXPECT_GE(holding.took, 300ms);
  EXPECT_LT(holding.took, 20s);
  const pid_t holder = firstLinePid(holding.output);
  // Giving up on the output does not kill the job.
  EXPECT_FALSE(processGone(holder));
  ::kill(holder, SIGKILL);
}

}  // namespace
}  // namespace kelto
