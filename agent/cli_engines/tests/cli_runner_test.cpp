// The CLI command runner: bounded combined output, the child's environment, exit errors, cancellation.
#include "cli_engines/cli_runner.hpp"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using kelto::testing::eventually;
using kelto::testing::readTestFile;
using kelto::testing::ScopedEnv;
using kelto::testing::TempDir;
using kelto::testing::writeTestFile;

std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  std::string path = dir.file(name);
  writeTestFile(path, "#!/bin/sh\n" + body);
  EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
  return path;
}

// Ended, or a zombie that only waits to be reaped.
bool gone(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("State:")) return line.find('Z') != std::string::npos;
  }
  return true;
}

pid_t pidIn(const std::string& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

TEST(CLIBoundedOutputTest, KeepsTheLastBytes) {
  const std::string big(kCLIOutputLimit + 10, 'b');
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"ab", "cd"}, "abcd"},
      {{std::string(kCLIOutputLimit - 1, 'a'), "xyz"}, std::string(kCLIOutputLimit - 3, 'a') + "xyz"},
      {{"head", big}, std::string(kCLIOutputLimit, 'b')},
      {{big, "z"}, std::string(kCLIOutputLimit - 1, 'b') + "z"},
  };
  for (const auto& [writes, want] : cases) {
    CLIBoundedOutput out;
    for (const std::string& w : writes) out.write(w);
    EXPECT_EQ(out.text(), want);
  }
}

TEST(CLIRunCommandTest, KeepsTheLastBytesOfBothStreams) {
  TempDir dir;
  std::string text;
  for (int i = 0; text.size() < 100000; ++i) text += fmt::format("line {}\n", i);
  text.resize(100000);
  writeTestFile(dir.file("out.txt"), text);
  auto r = cliRunCommand(Context::background(), script(dir, "print", "cat \"$1\"\n"), {dir.file("out.txt")});
  EXPECT_FALSE(r.error) << r.error->text();
  EXPECT_EQ(r.output, text.substr(text.size() - kCLIOutputLimit));

  auto failed =
      cliRunCommand(Context::background(), script(dir, "fail", "echo out\necho err >&2\nexit 3\n"), {});
  ASSERT_TRUE(failed.error);
  EXPECT_EQ(failed.error->text(), "exit status 3");
  EXPECT_NE(failed.output.find("out\n"), std::string::npos) << failed.output;
  EXPECT_NE(failed.output.find("err\n"), std::string::npos) << failed.output;
}

TEST(CLIRunCommandTest, ChildEnvironment) {
  TempDir dir;
  ScopedEnv env;
  env.set("TERM", "xterm-256color").set("CI", "0").unset("NO_COLOR").set("PATH", "/usr/bin:/bin");
  const std::string exe = script(dir, "show-env", "env\n");
  auto r = cliRunCommand(Context::background(), exe, {});
  ASSERT_FALSE(r.error) << r.error->text();
  std::map<std::string, std::vector<std::string>> seen;
  std::istringstream lines(r.output);
  for (std::string line; std::getline(lines, line);) {
    size_t eq = line.find('=');
    if (eq != std::string::npos) seen[line.substr(0, eq)].push_back(line.substr(eq + 1));
  }
  EXPECT_EQ(seen["TERM"], std::vector<std::string>{"dumb"});
  EXPECT_EQ(seen["CI"], std::vector<std::string>{"1"});
  EXPECT_EQ(seen["NO_COLOR"], std::vector<std::string>{"1"});
  ASSERT_EQ(seen["PATH"].size(), 1u);
  EXPECT_TRUE(seen["PATH"][0].starts_with(dir.path() + ":")) << seen["PATH"][0];
  EXPECT_TRUE(seen["PATH"][0].ends_with(":/usr/bin:/bin")) << seen["PATH"][0];
}

TEST(CLIRunCommandTest, FailsToStart) {
  TempDir dir;
  auto missing = cliRunCommand(Context::background(), dir.file("no-such-cli"), {});
  ASSERT_TRUE(missing.error);
  EXPECT_EQ(missing.output, "");

  auto c = withCancel(Context::background());
  c.cancel();
  auto cancelled = cliRunCommand(c.ctx, script(dir, "never", "touch \"$0.ran\"\n"), {});
  ASSERT_TRUE(cancelled.error);
  EXPECT_TRUE(errorIs(*cancelled.error, errCanceled()));
  EXPECT_FALSE(std::ifstream(dir.file("never.ran")).good());
}

TEST(CLIRunCommandTest, CancelKillsTheGroupAndBoundsTheDrain) {
  TempDir dir;
  // The child, a grandchild in its group that ignores SIGTERM, and a process that left the group
  // but keeps the output pipe open.
  const std::string exe = script(dir, "hang",
                                 "echo $$ > \"$1/child\"\n"
                                 "(trap '' TERM; exec sleep 30) &\n"
                                 "echo $! > \"$1/grandchild\"\n"
                                 "setsid sh -c 'echo $$ > \"$1/escaped\"; exec sleep 30' sh \"$1\" &\n"
                                 "echo started\n"
                                 ": > \"$1/said\"\n"
                                 "wait\n");
  auto c = withCancel(Context::background());
  std::atomic<std::chrono::steady_clock::time_point> cancelledAt{};
  std::thread canceller([&] {
    eventually([&] {
      return pidIn(dir.file("child")) > 0 && pidIn(dir.file("grandchild")) > 0 &&
             pidIn(dir.file("escaped")) > 0 && std::filesystem::exists(dir.file("said"));
    });
    cancelledAt = std::chrono::steady_clock::now();
    c.cancel();
  });
  auto r = cliRunCommand(c.ctx, exe, {dir.path()});
  auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();
  const pid_t escaped = pidIn(dir.file("escaped"));
  if (escaped > 0) ::kill(escaped, SIGKILL);

  EXPECT_LT(returnedAt - cancelledAt.load(), 10s);  // not when the sleeps end
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(errorIs(*r.error, errCanceled())) << r.error->text();
  EXPECT_EQ(r.output, "started\n");
  for (const char* name : {"child", "grandchild"}) {
    pid_t pid = pidIn(dir.file(name));
    EXPECT_TRUE(eventually([&] { return gone(pid); })) << name << " " << pid << " survived";
  }
  EXPECT_TRUE(eventually([&] { return gone(escaped); }));
}

// What a streaming engine does with a CLI child: the watch kills the group when the turn ends and
// gives up on pipes held by a process outside it after the drain limit.
TEST(CLIProcessWatchTest, KillsTheGroupAndEndsTheReadsOfAPipeHeldOutside) {
  TempDir dir;
  const std::string exe = script(dir, "serve",
                                 "setsid sh -c 'echo $$ > \"$1/escaped\"; exec sleep 30' sh \"$1\" &\n"
                                 "echo ready\n"
                                 "exec sleep 30\n");
  ProcessOptions options;
  options.argv = {exe, dir.path()};
  options.stdoutMode = StdioMode::kPipe;
  configureCLIProcess(options);
  auto child = Process::spawn(options);
  ASSERT_TRUE(child) << child.error().text();
  auto c = withCancel(Context::background());
  CLIProcessWatch watch(c.ctx, *child);
  auto line = child->readLine(watch.outputContext(), Stream::kStdout, 1024);
  ASSERT_TRUE(line && *line);
  EXPECT_EQ(**line, "ready");
  ASSERT_TRUE(eventually([&] { return pidIn(dir.file("escaped")) > 0; }));
  const pid_t escaped = pidIn(dir.file("escaped"));

  c.cancel();
  auto status = child->wait(Context::background());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(watch.killed());
  auto start = std::chrono::steady_clock::now();
  auto rest = child->readLine(watch.outputContext(), Stream::kStdout, 1024);
  EXPECT_FALSE(rest) << "the escaped sleep still holds the pipe: the read ends with the drain limit";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ::kill(escaped, SIGKILL);
}

}  // namespace
}  // namespace kelto
