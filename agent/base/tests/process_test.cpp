// Child processes: exit statuses, pipes and line reads, environment, cancellation, drains, lookPath.
#include "base/process.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "support/eventually.hpp"
#include "support/process_gone.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;

using kelto::testing::eventually;
using kelto::testing::processGone;
using kelto::testing::TempDir;

// Only stdout is chosen here; stdin and stderr keep the defaults of ProcessOptions unless a test
// sets them afterwards.
ProcessOptions options(std::vector<std::string> argv, StdioMode out = StdioMode::kNull) {
  ProcessOptions o;
  o.argv = std::move(argv);
  o.stdoutMode = out;
  return o;
}

// The deadline makes a child that hangs fail its test with an error instead of blocking the whole
// run.
Result<RunResult> run(std::vector<std::string> argv) {
  CommandOptions o;
  o.process.argv = std::move(argv);
  auto t = withTimeout(Context::background(), 20s);
  return runCommand(t.ctx, std::move(o));
}

TEST(ProcessTest, ExitStatusConventions) {
  struct Case {
    ExitStatus st;
    // Three conventions for one status. They agree on a normal exit and part on a signal: -1, then
    // 128 plus the signal number (128 + 9 = 137 for SIGKILL, 128 + 15 = 143 for SIGTERM), then a
    // flat 255.
    int go, shell, oneByte;
    std::string text;
  };
  const Case cases[] = {
      {{.code = 0, .signal = 0, .exited = true}, 0, 0, 0, "exit status 0"},
      {{.code = 3, .signal = 0, .exited = true}, 3, 3, 3, "exit status 3"},
      {{.code = 0, .signal = SIGKILL, .exited = false}, -1, 137, 255, "signal: killed"},
      {{.code = 0, .signal = SIGTERM, .exited = false}, -1, 143, 255, "signal: terminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.st.exitCode(), c.go);
    EXPECT_EQ(c.st.shellCode(), c.shell);
    EXPECT_EQ(c.st.codeOr255(), c.oneByte);
    EXPECT_EQ(c.st.describe(), c.text);
  }
}

TEST(ProcessTest, ReportsExitCodesAndSignals) {
  struct Case {
    std::vector<std::string> argv;
    bool exited;
    int codeOrSignal;
  };
  // In the last row $$ is the shell's own pid, so the shell dies by the signal and has no exit
  // code to report.
  const Case cases[] = {
      {{"/bin/echo", "hi"}, true, 0},
      {{"sh", "-c", "exit 7"}, true, 7},
      {{"sh", "-c", "kill -KILL $$"}, false, SIGKILL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argv.back());
    auto r = run(c.argv);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status.exited, c.exited);
    EXPECT_EQ(c.exited ? r->status.code : r->status.signal, c.codeOrSignal);
  }
}

TEST(ProcessTest, ChildStartsWithDefaultSignalState) {
  // The agent blocks SIGTERM in its threads and ignores SIGPIPE; a child inheriting either would
  // survive a signal meant to end it.
  sigset_t term, oldMask;
  // Blocked signals and ignored ones both survive exec, so the spawn itself has to put them back
  // to their defaults. The old mask and the old action are kept for restoring.
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &oldMask);
  struct sigaction ign {
  }, oldPipe{};
  ign.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ign, &oldPipe);

  // If the signal were still blocked or ignored, the shell would go on to exit 0 and the signal
  // field would stay 0.
  auto byTerm = run({"sh", "-c", "kill -TERM $$; exit 0"});
  auto byPipe = run({"sh", "-c", "kill -PIPE $$; exit 0"});

  // Restored before the first ASSERT, which leaves the test on failure and would otherwise pass
  // the changed signal state on to later tests.
  sigaction(SIGPIPE, &oldPipe, nullptr);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ASSERT_TRUE(byTerm && byPipe);
  EXPECT_EQ(byTerm->status.signal, SIGTERM) << byTerm->status.describe();
  EXPECT_EQ(byPipe->status.signal, SIGPIPE) << byPipe->status.describe();
}

TEST(ProcessTest, SpawnFailures) {
  struct Case {
    std::string name;
    ProcessOptions o;
    std::string want;
  };
  ProcessOptions inMissingDir = options({"sh", "-c", "true"});
  inMissingDir.dir = "/nonexistent-dir";
  // Each row must fail in spawn itself, so the caller gets the cause as an error and not as an odd
  // exit status. The texts are matched as parts of the message.
  const Case cases[] = {
      {"empty argv", {}, "no program"},
      {"not on PATH", options({"kelto-no-such-program"}), "executable file not found"},
      {"missing path", options({"/nonexistent/prog"}), "start /nonexistent/prog"},
      {"missing dir", inMissingDir, "in /nonexistent-dir"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Process::spawn(c.o);
    ASSERT_FALSE(p);
    EXPECT_NE(p.error().text().find(c.want), std::string::npos) << p.error().text();
  }
  // A program not found on PATH also counts as a not-exist error, so callers can test for it
  // without comparing texts.
  EXPECT_TRUE(isNotExist(Process::spawn(options({"kelto-no-such-program"})).error()));
}

TEST(ProcessTest, UsesGivenEnvironmentFolderAndTheChildsPath) {
  TempDir dir;
  ASSERT_TRUE(makeDirs(dir.file("bin"), 0755));
  // The script is in no folder of the test's own PATH. It can be found only if the lookup uses the
  // PATH given to the child.
  ASSERT_TRUE(atomicWriteFile(dir.file("bin/greet"), "#!/bin/sh\necho \"$GREETING from $(pwd)\"\n", 0755));

  CommandOptions o;
  o.process.argv = {"greet"};
  o.process.env =
      editEnvironment(currentEnvironment(), {"GREETING=hi", "PATH=" + dir.file("bin") + ":/usr/bin:/bin"});
  o.process.dir = dir.path();
  auto r = runCommand(Context::background(), std::move(o));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->stdoutText, "hi from " + dir.path() + "\n");
}

TEST(ProcessTest, EditEnvironment) {
  std::vector<std::string> env = {"A=1", "B=2", "A=dup", "C=3"};
  // The new A takes the place of the first old one and the duplicate A=dup goes away. D is
  // appended, C is removed, and removing a name that is absent does nothing.
  auto out = editEnvironment(env, {"A=new", "D=4"}, {"C", "MISSING"});
  EXPECT_EQ(out, (std::vector<std::string>{"A=new", "B=2", "D=4"}));
  EXPECT_EQ(environmentValue(out, "A"), "new");
  EXPECT_EQ(environmentValue(out, "AB"), std::nullopt);
}

TEST(ProcessTest, PipesCarryLinesBothWays) {
  ProcessOptions o = options({"sh", "-c", "cat; echo problem >&2"}, StdioMode::kPipe);
  o.stdinMode = StdioMode::kPipe;
  o.stderrMode = StdioMode::kPipe;
  auto p = Process::spawn(o);
  ASSERT_TRUE(p) << p.error().text();
  Context ctx;
  ASSERT_TRUE(p->writeStdin(ctx, "one\r\ntwo\nlast without newline"));
  // cat ends only at the end of its input. Without this close the shell would never reach the
  // second echo, and the reads for the end of stdout would wait forever.
  p->closeStdin();
  for (const char* want : {"one", "two", "last without newline"}) {
    auto line = p->readLine(ctx, Stream::kStdout, 100);
    // Two layers are checked: the outer one is empty on a read error, the inner one at the end of
    // the stream.
    ASSERT_TRUE(line && *line);
    EXPECT_EQ(**line, want);
  }
  auto end = p->readLine(ctx, Stream::kStdout, 100);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, std::nullopt);
  auto err = p->readLine(ctx, Stream::kStderr, 100);
  ASSERT_TRUE(err && *err);
  EXPECT_EQ(**err, "problem");
  auto st = p->wait(ctx);
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->success());
  // Writing to a child that is gone fails instead of raising SIGPIPE.
  EXPECT_FALSE(p->writeStdin(ctx, "late"));
}

TEST(ProcessTest, ReadLineSkipsLinesOverTheCap) {
  auto p = Process::spawn(options({"sh", "-c",
                                   "printf 'short\\n'; head -c 5000 /dev/zero | tr '\\0' x; "
                                   "printf '\\n0123456789\\r\\nafter\\nyyyyyyyyyyyy'"},
                                  StdioMode::kPipe));
  ASSERT_TRUE(p);
  Context ctx;
  // nullopt in this table stands for a LineTooLong error.
  const std::optional<std::string> want[] = {"short", std::nullopt, "0123456789", "after", std::nullopt};
  for (const auto& w : want) {
    auto line = p->readLine(ctx, Stream::kStdout, 10);
    if (w) {
      ASSERT_TRUE(line && *line) << (line ? "end of stream" : line.error().text());
      EXPECT_EQ(**line, *w);
    } else {
      // An overlong line is an error for that line alone: the next readLine goes on with the line
      // after it.
      ASSERT_FALSE(line);
      const LineTooLong* d = errorAs<LineTooLong>(line.error());
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->limit, 10u);
    }
  }
  auto end = p->readLine(ctx, Stream::kStdout, 10);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, std::nullopt);
  EXPECT_TRUE(p->wait(ctx));
}

TEST(ProcessTest, WaitWakesOnCancellationAndStopEndsTheChild) {
  auto p = Process::spawn(options({"sleep", "30"}));
  ASSERT_TRUE(p);
  EXPECT_EQ(::getpgid(p->pid()), p->pid());  // its own group
  auto t = withTimeout(Context::background(), 50ms);
  auto st = p->wait(t.ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(errorIs(st.error(), errDeadlineExceeded()));
  // The wait ran into its deadline, but that ends only the waiting. An empty poll shows the child
  // still running.
  EXPECT_EQ(p->poll(), std::nullopt);

  auto stopped = p->stop(10s);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->signal, SIGTERM);
  // stop has already collected the child, so this second wait must answer from the stored status.
  auto again = p->wait(Context::background());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->signal, SIGTERM);
}

TEST(ProcessTest, RunCommandCapturesSeparateOrCombined) {
  struct Case {
    bool combinedOutput;
    std::string out, err, combined;
  };
  // Combined output fills only its own field and leaves the two separate ones empty, and the other
  // way round.
  for (const Case& c : {Case{false, "out\n", "err\n", ""}, Case{true, "", "", "out\nerr\n"}}) {
    CommandOptions o;
    o.process.argv = {"sh", "-c", "echo out; echo err >&2; exit 2"};
    o.combinedOutput = c.combinedOutput;
    auto r = runCommand(Context::background(), std::move(o));
    // Exit code 2 is no failure of runCommand: the result is there, and exitError turns its status
    // into an error for callers that want one.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->stdoutText, c.out);
    EXPECT_EQ(r->stderrText, c.err);
    EXPECT_EQ(r->combined, c.combined);
    EXPECT_EQ(r->status.exitCode(), 2);
    ASSERT_TRUE(exitError(r->status));
    EXPECT_EQ(exitError(r->status)->text(), "exit status 2");
    EXPECT_EQ(errorAs<ExitStatus>(*exitError(r->status))->code, 2);
    EXPECT_FALSE(r->truncated);
  }
}

TEST(ProcessTest, RunCommandStreamsLargeInputAndCapsOutput) {
  std::string big;
  // Counting numbers make each line different, so a lost, repeated or swapped block shows in the
  // comparison. A megabyte is more than a pipe holds by default, so input and output have to move
  // in turns: writing all of it first would block against a cat that is itself blocked on its
  // output.
  for (int i = 0; big.size() < (1 << 20); ++i) big += std::to_string(i) + "\n";

  CommandOptions echo;
  echo.process.argv = {"cat"};
  echo.stdinData = big;
  auto r = runCommand(Context::background(), std::move(echo));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->stdoutText, big);
  EXPECT_FALSE(r->truncated);

  // Output past the cap is dropped without blocking the child; input it never reads is dropped.
  CommandOptions flood;
  // head reads its file and never stdin, so the run must cope with a pipe that closes while most
  // of the input is unsent. It writes 1000000 bytes, of which 1000 are kept.
  flood.process.argv = {"sh", "-c", "head -c 1000000 /dev/zero"};
  flood.stdinData = big;
  flood.maxOutputBytes = 1000;
  auto f = runCommand(Context::background(), std::move(flood));
  ASSERT_TRUE(f) << f.error().text();
  EXPECT_EQ(f->stdoutText.size(), 1000u);
  EXPECT_TRUE(f->truncated);
  EXPECT_TRUE(f->status.success());
}

TEST(ProcessTest, RunCommandStopsDrainingPipesHeldByDescendants) {
  CommandOptions o;
  // The background sleep inherits stdout and holds it open for 30 seconds after the shell has
  // exited. Waiting for the end of the pipe would take that long; drainAfterExit bounds it to 200
  // ms.
  o.process.argv = {"sh", "-c", "sleep 30 & echo $!"};
  o.drainAfterExit = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = runCommand(Context::background(), std::move(o));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r) << r.error().text();
  // The sleep outlives the run on purpose, so the test ends it by the pid the shell printed.
  pid_t sleeper = std::stoi(r->stdoutText);
  ::kill(sleeper, SIGKILL);
  EXPECT_TRUE(r->status.success());
  EXPECT_LT(took, 10s);
}

TEST(ProcessTest, CancelKillsTheWholeGroup) {
  TempDir dir;
  const std::string pidFile = dir.file("pids");
  CommandOptions o;
  // The second sh becomes $0 and the pid file $1. The final wait keeps the shell alive, so the
  // cancel meets three processes: the shell and its two sleeps.
  o.process.argv = {"sh", "-c", "sleep 30 & echo $! >> \"$1\"; sleep 30 & echo $! >> \"$1\"; wait", "sh",
                    pidFile};
  auto c = withCancel(Context::background());
  auto pids = [&] {
    std::vector<pid_t> out;
    std::ifstream in(pidFile);
    for (pid_t p; in >> p;) out.push_back(p);
    return out;
  };
  std::atomic<std::chrono::steady_clock::time_point> cancelledAt{};
  // runCommand blocks this thread, so the cancel comes from another one, after both pids are in
  // the file. If they never show up it cancels anyway, and the count below fails the test.
  std::thread canceller([&] {
    eventually([&] { return pids().size() == 2; });
    cancelledAt = std::chrono::steady_clock::now();
    c.cancel();
  });
  auto r = runCommand(c.ctx, std::move(o));
  auto returnedAt = std::chrono::steady_clock::now();
  canceller.join();
  // Measured from the cancel and not from the start, so slow starting of the processes does not
  // count against the limit.
  EXPECT_LT(returnedAt - cancelledAt.load(), 10s);  // not after the sleeps ran out
  ASSERT_FALSE(r);
  EXPECT_TRUE(errorIs(r.error(), errCanceled()));
  ASSERT_EQ(pids().size(), 2u);
  for (pid_t p : pids()) {
    // A killed process can take a moment to disappear, so its end is polled for.
    EXPECT_TRUE(eventually([&] { return processGone(p); })) << "sleep " << p << " survived";
    if (!processGone(p)) ::kill(p, SIGKILL);
  }
}

// Output already in the pipe when the cancel is seen still reaches onOutput: the cancel here comes
// once the child has written its last line and said so, before the run reads that line.
TEST(ProcessTest, OutputWrittenBeforeTheCancelIsHandedOn) {
  TempDir dir;
  const std::string said = dir.file("said");
  CommandOptions o;
  // The order matters: go wakes the callback, the pause keeps it apart from kept, and the file
  // appears only after kept is written. exec turns the shell into the sleep, so the child is still
  // running when the cancel comes.
  o.process.argv = {"sh", "-c", "echo go >&2; sleep 0.2; echo kept; : > \"$1\"; exec sleep 30", "sh", said};
  auto c = withCancel(Context::background());
  std::string out;
  o.onOutput = [&](Stream stream, std::string_view data) {
    if (stream == Stream::kStdout) out += data;
    if (stream == Stream::kStderr && data.find("go") != std::string_view::npos) {
      // Once the file exists, kept is already in the pipe. Cancelling from inside the callback
      // fixes the order without relying on timing.
      EXPECT_TRUE(eventually([&] { return std::filesystem::exists(said); }));
      c.cancel();
    }
  };
  auto r = runCommand(c.ctx, std::move(o));
  ASSERT_FALSE(r);
  EXPECT_TRUE(errorIs(r.error(), errCanceled()));
  EXPECT_EQ(out, "kept\n");
}

TEST(ProcessTest, LookPath) {
  TempDir dir;
  ASSERT_TRUE(atomicWriteFile(dir.file("plain"), "data", 0644));
  auto sh = lookPath("sh");
  ASSERT_TRUE(sh);
  EXPECT_EQ(sh->front(), '/');
  EXPECT_TRUE(sh->ends_with("/sh"));

  // A name with a slash is checked as it stands, without a search of PATH, and must be an
  // executable file. An empty name finds nothing.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"/bin/sh", "/bin/sh"},
      {"kelto-no-such-program", std::nullopt},
      {dir.file("plain"), std::nullopt},  // not executable
      {dir.path(), std::nullopt},         // a folder
      {"", std::nullopt},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(lookPath(name), want) << name;
}

}  // namespace
}  // namespace kelto
