// The shell tool's result forms, its time limit and input decoding, stops, and the SSH hint.
#include "tools/shell_tool.hpp"

#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/config.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/process_gone.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using namespace std::chrono_literals;
using testing::processGone;
using testing::TempDir;

// Managed mode without a conversation: the working directory is the workspace root itself.
class ShellToolTest : public ::testing::Test {
 protected:
  // The configuration is shared by the process, so it is saved before the edit and put back by
  // TearDown. The workspace path lies inside the test's own temporary directory, so files made by
  // the commands stay out of a real workspace.
  void SetUp() override {
    saved_ = *config();
    Config c = saved_;
    c.standalone = false;
    c.workspaceDir = ws();
    publishConfig(c);
  }
  void TearDown() override { publishConfig(saved_); }

  std::string ws() const { return tmp_.file("ws"); }
  // The first line expected of a result. It repeats the command as given, so tests compare the
  // whole text by adding only what follows.
  std::string header(std::string_view command) const { return fmt::format("$ cd {} && {}\n", ws(), command); }
  // A refused call is recorded as a failure and returned as an empty string, so the caller's
  // comparison fails too instead of reading a missing value. Tests that expect a refusal call
  // executeShellCtx themselves.
  static std::string call(const nlohmann::json& args, const Context& ctx = Context::background()) {
    auto r = executeShellCtx(ctx, dumpJSON(args));
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return r ? *r : std::string();
  }

  Config saved_;
  TempDir tmp_;
};

TEST_F(ShellToolTest, ResultForms) {
  struct Case {
    std::string command;
    std::string after;  // what follows the header
  };
  // The exit mark is the output plus a newline plus the bracketed status. "echo hi" prints its own
  // newline, so a blank line appears, while "printf hi" gives none. An empty output becomes "(no
  // output)" only on success; a failed command leaves it empty. Standard output and error share
  // one stream, which keeps their order.
  const Case cases[] = {
      {"echo hi", "hi\n\n[exit: 0]"},
      {"printf hi", "hi\n[exit: 0]"},  // the exit line still on a line of its own
      {"", "(no output)\n[exit: 0]"},
      {"true", "(no output)\n[exit: 0]"},
      {"echo x; exit 3", "x\n\n[exit: exit status 3]"},
      {"exit 3", "\n[exit: exit status 3]"},
      {"echo out; echo err >&2; echo out2", "out\nerr\nout2\n\n[exit: 0]"},
      {"kill -KILL $$", "\n[exit: signal: killed]"},
      {"pwd", ws() + "\n\n[exit: 0]"},
      // No standard input: read meets its end at once.
      {"read line; echo \"got:$line\"", "got:\n\n[exit: 0]"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(call({{"command", c.command}}), header(c.command) + c.after) << c.command;

  // Of the 100000 bytes, 18432 are kept from the beginning and 6144 from the end, so 100000 -
  // 24576 = 75424 are reported as omitted.
  const std::string big = call({{"command", "yes 'hello world' | head -c 100000"}});
  const std::string note = "\n... [75424 output bytes omitted; showing beginning and end] ...\n";
  const std::string head = big.substr(0, big.find(note));
  // The kept bytes are taken from the result itself, so this pins the header and the length of the
  // first part. The header does not count toward the 18432 bytes.
  EXPECT_EQ(head,
            header("yes 'hello world' | head -c 100000") + std::string(big, head.size() - 18432, 18432));
  ASSERT_NE(big.find(note), std::string::npos);
  // What follows the note is exactly the 6144 bytes of the end plus the exit line, which is added
  // after the cut and so never lost to it.
  EXPECT_EQ(big.size() - big.find(note) - note.size(), 6144 + std::string_view("\n[exit: 0]").size());
}

TEST_F(ShellToolTest, TheHeaderIsBounded) {
  // The program true ignores its argument, so the long command prints nothing and any omission
  // note must belong to the header.
  const std::string command = "true " + std::string(5000, 'x');
  const std::string got = call({{"command", command}});
  // Strips the known ending, including the newline that closes the header, so only the shortened
  // command line is left to check.
  const std::string line = got.substr(0, got.size() - std::string_view("\n(no output)\n[exit: 0]").size());
  EXPECT_TRUE(line.starts_with(std::string("$ cd ") + ws() + " && true xx")) << line.substr(0, 80);
  EXPECT_NE(line.find(" output bytes omitted; showing beginning and end] ...\n"), std::string::npos);
  // The end of the command survives as well: 512 characters directly after the note.
  EXPECT_TRUE(line.ends_with("\n" + std::string(512, 'x'))) << line.substr(line.size() - 80);
  // The 100 bytes on top of 2048 leave room for the note itself.
  EXPECT_LT(line.size(), 2048 + 100u);
}

TEST_F(ShellToolTest, TimeLimitKillsTheGroup) {
  testing::LogCapture log;
  // The background sleep records its process id, so the test can tell whether the limit reached
  // the whole group and not just the shell.
  const std::string command = "sleep 30 & echo $! > bg.pid; sleep 30";
  const auto start = std::chrono::steady_clock::now();
  // The argument name is written in capitals on purpose: names are matched without regard to case.
  // If it were ignored, the default limit of 300 seconds would apply and the sleeps would run out.
  const std::string got = call({{"command", command}, {"TIMEOUT_SECONDS", 1}});
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // far below the 30 s of the sleeps
  EXPECT_EQ(got, header(command) + "\n[killed: timeout 1s — process group terminated]");
  EXPECT_EQ(
      log.containing("[shell] command timed out after 1s: \"sleep 30 & echo $! > bg.pid; sleep 30\"").size(),
      1u);
  // The relative file name lands in the workspace because the command runs there.
  const pid_t bg = static_cast<pid_t>(std::stol(*readFile(ws() + "/bg.pid")));
  // Polled because a killed process may take a moment to disappear after the call has returned.
  EXPECT_TRUE(testing::eventually([&] { return processGone(bg); }, 2s));

  // The logged command is cut to 80 characters before it is quoted.
  const std::string longer = "sleep 5 # " + std::string(100, 'y');
  (void)call({{"command", longer}, {"timeout_seconds", 1}});
  // "sleep 5 # " is 10 characters, so 70 of the 100 y's fit into the 80. The # makes them a shell
  // comment, which leaves the command itself a plain sleep.
  EXPECT_EQ(log.containing("\"sleep 5 # " + std::string(70, 'y') + "\"").size(), 1u);
}

TEST_F(ShellToolTest, ArgumentsThatDoNotDecodeRunNothing) {
  // The marker is the evidence that a command ran. It is shared by the cases, so one that slipped
  // through would also fail those after it.
  const std::string marker = ws() + "/ran";
  const std::string touch = "touch " + marker;
  struct Case {
    std::string input;
    std::string error;
  };
  // An empty error means that only the refusal is checked, not its wording. A limit given as text,
  // as a fraction or beyond the integer range refuses the whole call rather than falling back to
  // the default.
  const Case cases[] = {
      {"not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"[1]", "tool arguments must be a JSON object, not array"},
      {nlohmann::json{{"command", touch}, {"timeout_seconds", "5"}}.dump(), ""},
      {nlohmann::json{{"command", touch}, {"timeout_seconds", 1.5}}.dump(), ""},
      {R"({"timeout_seconds":1e30,"command":")" + touch + R"("})", ""},
      {R"({"command":5})", ""},
  };
  for (const Case& c : cases) {
    auto r = executeShellCtx(Context::background(), c.input);
    ASSERT_FALSE(r.has_value()) << c.input;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error);
    }
    EXPECT_FALSE(std::filesystem::exists(marker)) << c.input;
  }
  // Absent, zero and negative limits are the default; one past the clock's range is its end.
  for (std::int64_t t : {0, -5}) EXPECT_EQ(shellTimeoutSeconds(t), 300);
  EXPECT_EQ(shellTimeoutSeconds(7), 7);
  // The largest limit must not overflow when it is added to the current time. A deadline wrapped
  // into the past would end this echo with the timeout text instead of exit 0.
  EXPECT_EQ(call({{"command", "echo hi"}, {"timeout_seconds", INT64_MAX}}),
            header("echo hi") + "hi\n\n[exit: 0]");
}

TEST_F(ShellToolTest, AWorkspaceThatCannotBeMadeRunsNothing) {
  // A regular file stands where the workspace's parent directory would have to be, so the
  // directory cannot be created, whatever rights the test runs with.
  testing::writeTestFile(tmp_.file("file"), "");
  Config c = *config();
  c.workspaceDir = tmp_.file("file") + "/ws";
  publishConfig(c);
  // The two commands are joined by a semicolon, so the echo would run even after the touch fails.
  // Its target is an absolute path outside the workspace, so a command started in some other
  // directory would still be noticed.
  auto r = executeShellCtx(Context::background(),
                           R"({"command":"touch /dev/null/x; echo ran > )" + tmp_.file("ran") + "\"}");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().text().find(tmp_.file("file")), std::string::npos) << r.error().text();
  EXPECT_FALSE(std::filesystem::exists(tmp_.file("ran")));
}

TEST_F(ShellToolTest, AStopKillsTheGroup) {
  auto turn = withCancel(Context::background());
  // The call below blocks until the command ends, so the cancel has to come from another thread.
  // It waits for the complete pid line, since stopping earlier could leave nothing to read
  // afterwards. The wait gives up after 10 s and cancels anyway, so the test cannot hang here.
  std::thread stopper([&] {
    // The redirect makes the file before echo fills it.
    testing::eventually([&] {
      auto pid = readFile(ws() + "/bg.pid");
      return pid && pid->ends_with('\n');
    }, 10s);
    turn.cancel();
  });
  const std::string command = "sleep 30 & echo $! > bg.pid; sleep 30";
  const std::string got = call({{"command", command}}, turn.ctx);
  // A thread must be joined before it is destroyed, or the program terminates.
  stopper.join();
  // A stop is reported as the signal that ended the command, which sets it apart from the
  // timeout's text.
  EXPECT_EQ(got, header(command) + "\n[exit: signal: killed]");
  const pid_t bg = static_cast<pid_t>(std::stol(*readFile(ws() + "/bg.pid")));
  EXPECT_TRUE(testing::eventually([&] { return processGone(bg); }, 2s));
}

// A job left running on purpose lives on; one that holds the output open ends the wait after 1 s.
TEST_F(ShellToolTest, BackgroundJobsOutliveTheCall) {
  // With its output redirected, the job holds nothing of the call's output open, so the call ends
  // normally with exit 0.
  const std::string quiet = call({{"command", "sleep 30 >/dev/null 2>&1 & echo $!"}});
  // The pid is the first line after the header. The number parser stops at the newline, so the
  // rest of the result does no harm.
  const pid_t server = static_cast<pid_t>(std::stol(quiet.substr(quiet.find('\n') + 1)));
  EXPECT_TRUE(quiet.ends_with("\n\n[exit: 0]")) << quiet;
  EXPECT_FALSE(processGone(server));
  ::kill(server, SIGKILL);

  // Without the redirect the sleep inherits the call's output and keeps it open after the shell
  // has ended.
  const std::string holding = call({{"command", "sleep 30 & echo $!"}});
  const pid_t holder = static_cast<pid_t>(std::stol(holding.substr(holding.find('\n') + 1)));
  EXPECT_TRUE(holding.ends_with("\n\n[exit: output still held open 1s after the command ended]")) << holding;
  EXPECT_FALSE(processGone(holder));
  ::kill(holder, SIGKILL);
}

TEST(SshIdentityHintTest, NamesASameNamedLocalKeyOnlyForABareName) {
  TempDir home;
  // The sub directory exists so that "sub/../id_work" really leads to the key. Its case then shows
  // that the name is refused for not being bare, not because the file is missing.
  std::filesystem::create_directories(home.file(".ssh/sub"));
  testing::writeTestFile(home.file(".ssh/id_work"), "key");
  // A directory with a key-like name: it exists, yet it must not be reported as a local file.
  std::filesystem::create_directories(home.file(".ssh/id_dir"));
  const std::string first =
      "\n[SSH diagnosis: the identity file was not found locally. This attempt did not test that key's "
      "authorization. Check the previous successful connection's exact path and options before requesting "
      "new credentials.";
  const std::string local = " A same-named local file exists at \"" + home.file(".ssh/id_work") +
                            "\"; its presence alone does not establish remote access.";
  const std::string last = " No retry was performed.]\n";
  auto warning = [](const std::string& name) {
    return "Warning: Identity file " + name + " not accessible: No such file or directory.\n";
  };
  struct Case {
    std::string output;
    std::string home;
    std::string want;
  };
  // The warning must begin a line: the "ssh: " prefix gives no hint, while a line before the
  // warning does not matter. With an empty home there is nothing to look in, so the hint omits the
  // middle sentence. The same happens for a path, a missing file, a directory and "..".
  const Case cases[] = {
      {"Permission denied (publickey).\n", home.path(), ""},
      {"ssh: Warning: Identity file id_work not accessible: No such file or directory.\n", home.path(), ""},
      {"before\n" + warning("id_work") + "Permission denied\n", home.path(), first + local + last},
      {warning("id_work"), "", first + last},
      {warning("/elsewhere/id_work"), home.path(), first + last},
      {warning("sub/../id_work"), home.path(), first + last},
      {warning("id_missing"), home.path(), first + last},
      {warning("id_dir"), home.path(), first + last},
      {warning(".."), home.path(), first + last},
  };
  for (const Case& c : cases) EXPECT_EQ(sshIdentityHint(c.output, c.home), c.want) << c.output;
}

TEST_F(ShellToolTest, AFailedSshCallGetsTheHint) {
  const std::string warn = "Warning: Identity file id_none not accessible: No such file or directory.";
  // The command only imitates ssh: the warning goes to standard error and the status is 255. The
  // hint goes between the output and the exit line.
  const std::string failed = call({{"command", "echo '" + warn + "' >&2; exit 255"}});
  EXPECT_NE(failed.find(warn + "\n\n[SSH diagnosis: "), std::string::npos) << failed;
  EXPECT_TRUE(failed.ends_with(" No retry was performed.]\n\n[exit: exit status 255]")) << failed;
  // The same warning with exit status 0 gets no hint.
  EXPECT_EQ(call({{"command", "echo '" + warn + "'"}}).find("[SSH diagnosis"), std::string::npos);
}

}  // namespace
}  // namespace kelto
