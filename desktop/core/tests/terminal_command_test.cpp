// The terminal command on real files in the test's own home: the PATH block's placement, the
// launcher beside other commands, the start-up files of zsh, bash and other shells, and the
// launcher and block run by real sh, bash and zsh.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "desktop/core/local_agent/terminal_command.hpp"
#include "desktop/core/tests/local_agent_env.hpp"

namespace keltomac {
namespace {

namespace fs = std::filesystem;
using kelto::testing::readTestFile;
using kelto::testing::writeTestFile;
using Report = TerminalCommand::Report;

const std::string& block() { return TerminalCommand::pathBlock(); }
constexpr std::string_view kIncomplete = "The existing Kelto PATH block is incomplete; the file was left unchanged.";

unsigned modeOf(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(TerminalCommandPath, BlockEndsUpLastExactlyOnce) {
  const std::string b = block();
  const std::pair<std::string, std::string> cases[] = {
      {"", b + "\n"},
      {"export A=1", "export A=1\n" + b + "\n"},
      {"export A=1\n", "export A=1\n" + b + "\n"},
      {"export A=1\n" + b + "\n", "export A=1\n" + b + "\n"},
      {"export A=1\n" + b, "export A=1\n" + b + "\n"},
      // A block in the middle goes after the user's later lines; the line break before it stays.
      {"a\n" + b + "\nb\n", "a\nb\n" + b + "\n"},
      {b + "\n\nb\n", "\nb\n" + b + "\n"},
      // An older block with another body is replaced by this one.
      {std::string(TerminalCommand::kPathBegin) + "\nold\n" + std::string(TerminalCommand::kPathEnd) + "\n",
       b + "\n"},
  };
  for (const auto& [in, want] : cases) {
    auto out = TerminalCommand::addPath(in);
    ASSERT_TRUE(out) << in;
    EXPECT_EQ(*out, want) << in;
  }
}

TEST(TerminalCommandPath, BrokenBlocksAreRefused) {
  const std::string begin(TerminalCommand::kPathBegin), end(TerminalCommand::kPathEnd);
  for (const std::string& in : {begin + "\nx\n", "x\n" + end + "\n", end + "\n" + begin + "\n",
                                block() + "\n" + block() + "\n", begin + "\n" + begin + "\n" + end + "\n",
                                begin + "\n" + end + "\n" + end + "\n", begin.substr(0, 20) + end}) {
    auto out = TerminalCommand::addPath(in);
    ASSERT_FALSE(out) << in;
    EXPECT_EQ(out.error().text(), kIncomplete);
  }
}

class TerminalCommandTest : public testing::LocalAgentTest {
 protected:
  void SetUp() override {
    LocalAgentTest::SetUp();
    fs::create_directories(agentDir());
    // Prints what it was given, so the launcher's mapping of arguments shows.
    agentProgram_ = agentDir() + "/kelto-agent";
    writeTestFile(agentProgram_, "#!/bin/sh\necho \"args:$*\"\necho \"data:$KELTO_DATA_DIR\"\n");
    ::chmod(agentProgram_.c_str(), 0755);
  }
  TerminalCommand command(const std::string& shell) const {
    return {dir_.path(), shell, std::nullopt, agentProgram_};
  }
  std::string home(const std::string& name) const { return dir_.file(name); }
  std::string launcher() const { return home(".local/bin/kelto-agent"); }
  // A program run with the test's home and data folder, nothing else of the account's.
  kelto::RunResult runWithHome(std::vector<std::string> argv, std::vector<std::string> extra = {}) const {
    kelto::CommandOptions opts;
    opts.process.argv = std::move(argv);
    opts.process.env = kelto::editEnvironment(
        {"HOME=" + dir_.path(), "XDG_DATA_HOME=" + dir_.file("data"), "PATH=/usr/bin:/bin", "TERM=dumb"}, extra);
    auto r = kelto::runCommand(kelto::Context::background(), opts);
    EXPECT_TRUE(r) << (r ? "" : r.error().text());
    return r ? *r : kelto::RunResult{};
  }

  std::string agentProgram_;
};

TEST_F(TerminalCommandTest, NothingWithoutTheAgent) {
  fs::remove(agentProgram_);
  EXPECT_EQ(command("/bin/zsh").install(), Report{});
  EXPECT_FALSE(fs::exists(home(".local")));

  auto agent = make();
  EXPECT_EQ(agent->installTerminalCommand(), Report{});
  EXPECT_EQ(appLog(), "");
}

TEST_F(TerminalCommandTest, FreshZshHomeThenNothingToDo) {
  Report r = command("/bin/zsh").install();
  EXPECT_EQ(r, (Report{true, true, true, {launcher(), home(".zprofile"), home(".zshrc")}, {}}));
  EXPECT_EQ(readTestFile(launcher()), TerminalCommand::launcher());
  EXPECT_TRUE(TerminalCommand::launcher().starts_with(TerminalCommand::kLauncherHead));
  EXPECT_EQ(modeOf(launcher()), 0755u);
  for (const char* f : {".zprofile", ".zshrc"}) {
    EXPECT_EQ(readTestFile(home(f)), block() + "\n") << f;
    EXPECT_EQ(modeOf(home(f)), 0644u) << f;
  }
  EXPECT_EQ(command("/bin/zsh").install(), (Report{true, true, true, {}, {}}));
}

TEST_F(TerminalCommandTest, StartupFilesByShell) {
  // ZDOTDIR: the zsh files there.
  TerminalCommand z = command("/usr/bin/zsh");
  z.zshDirectory = home("zdot");
  fs::create_directories(*z.zshDirectory);
  EXPECT_EQ(z.install().changes, (std::vector<std::string>{launcher(), home("zdot/.zprofile"), home("zdot/.zshrc")}));
  EXPECT_FALSE(fs::exists(home(".zshrc")));

  // bash: the first profile that exists, then .bashrc.
  writeTestFile(home(".profile"), "export A=1\n");
  Report b = command("/bin/bash").install();
  EXPECT_EQ(b.changes, (std::vector<std::string>{home(".profile"), home(".bashrc")}));
  EXPECT_TRUE(b.pathConfigured);
  EXPECT_FALSE(fs::exists(home(".bash_profile")));
  EXPECT_EQ(readTestFile(home(".profile")), "export A=1\n" + block() + "\n");

  // Any other shell: only the launcher, and one problem.
  for (const char* shell : {"/bin/tcsh", "/usr/bin/fish", "/bin/ZSH"}) {
    Report o = command(shell).install();
    EXPECT_EQ(o, (Report{true, true, false, {}, {"Add " + home(".local/bin") + " to PATH in your " + shell +
                                                     " configuration."}}))
        << shell;
  }
}

TEST_F(TerminalCommandTest, OtherCommandsAtTheLauncherPathAreKept) {
  fs::create_directories(home(".local/bin"));
  const std::string kept = "An existing command was kept at " + launcher() + ".";
  const std::string missing = "The command at " + launcher() + " is not executable or its target is missing.";

  // The user's own script: kept, the PATH block still installed.
  writeTestFile(launcher(), "#!/bin/sh\necho mine\n");
  ::chmod(launcher().c_str(), 0700);
  Report own = command("/bin/zsh").install();
  EXPECT_EQ(own, (Report{true, false, true, {home(".zprofile"), home(".zshrc")}, {kept}}));
  EXPECT_EQ(readTestFile(launcher()), "#!/bin/sh\necho mine\n");

  // A file that is not UTF-8 text, a link (even to the agent itself), a dangling link, a folder.
  struct Case {
    std::function<void()> make;
    bool available;
  };
  const Case cases[] = {
      {[&] { writeTestFile(launcher(), std::string(TerminalCommand::kLauncherHead) + "\xff\xfe"); }, false},
      {[&] { fs::create_symlink(agentProgram_, launcher()); }, true},
      {[&] { fs::create_symlink(home("nowhere"), launcher()); }, false},
      {[&] { fs::create_directory(launcher()); }, false},
  };
  for (const auto& c : cases) {
    fs::remove_all(launcher());
    c.make();
    auto before = fs::symlink_status(launcher()).type();
    Report r = command("/bin/zsh").install();
    EXPECT_FALSE(r.launcherInstalled);
    EXPECT_EQ(r.commandAvailable, c.available);
    std::vector<std::string> problems{kept};
    if (!c.available) problems.push_back(missing);
    EXPECT_EQ(r.problems, problems);
    EXPECT_EQ(fs::symlink_status(launcher()).type(), before);
  }
  fs::remove_all(launcher());

  // An older launcher of this app is replaced, with the launcher's mode.
  writeTestFile(launcher(), std::string(TerminalCommand::kLauncherHead) + "exec old\n");
  ::chmod(launcher().c_str(), 0644);
  Report older = command("/bin/zsh").install();
  EXPECT_EQ(older, (Report{true, true, true, {launcher()}, {}}));
  EXPECT_EQ(readTestFile(launcher()), TerminalCommand::launcher());
  EXPECT_EQ(modeOf(launcher()), 0755u);
}

TEST_F(TerminalCommandTest, StartupFilesKeepTheirLinksAndModes) {
  // A .zshrc linked into a dotfiles folder is updated at its target; a private one stays private.
  fs::create_directories(home("dotfiles"));
  writeTestFile(home("dotfiles/zshrc"), "alias ll='ls -l'");
  fs::create_symlink("dotfiles/zshrc", home(".zshrc"));
  writeTestFile(home(".zprofile"), "export TOKEN=secret\n");
  ::chmod(home(".zprofile").c_str(), 0600);
  ::umask(022);
  Report r = command("/bin/zsh").install();
  EXPECT_EQ(r.changes, (std::vector<std::string>{launcher(), home(".zprofile"), home(".zshrc")}));
  EXPECT_TRUE(fs::is_symlink(home(".zshrc")));
  EXPECT_EQ(readTestFile(home("dotfiles/zshrc")), "alias ll='ls -l'\n" + block() + "\n");
  EXPECT_EQ(readTestFile(home(".zprofile")), "export TOKEN=secret\n" + block() + "\n");
  EXPECT_EQ(modeOf(home(".zprofile")), 0600u);
  // Only the permission bits differ: they are put right, the text is not rewritten.
  ::chmod(home(".zprofile").c_str(), 0640);
  EXPECT_EQ(TerminalCommand::writeIfChanged(readTestFile(home(".zprofile")), home(".zprofile"), 0600), true);
  EXPECT_EQ(modeOf(home(".zprofile")), 0600u);
  EXPECT_EQ(TerminalCommand::writeIfChanged(readTestFile(home(".zprofile")), home(".zprofile"), 0600), false);
}

TEST_F(TerminalCommandTest, BrokenStartupFilesAreLeftByteForByte) {
  const std::string begin(TerminalCommand::kPathBegin);
  const std::pair<std::string, std::string> cases[] = {
      {"export A=1\n" + begin + "\nno end here\n", std::string(kIncomplete)},
      {block() + "\n" + block() + "\n", std::string(kIncomplete)},
      {"caf\xe9\n", "The file " + home(".zshrc") + " is not UTF-8 text."},
  };
  for (const auto& [text, why] : cases) {
    writeTestFile(home(".zshrc"), text);
    Report r = command("/bin/zsh").install();
    EXPECT_FALSE(r.pathConfigured);
    EXPECT_EQ(r.problems, (std::vector<std::string>{"Could not configure " + home(".zshrc") + ": " + why}));
    EXPECT_EQ(readTestFile(home(".zshrc")), text);
    // The other file is still done.
    EXPECT_EQ(readTestFile(home(".zprofile")), block() + "\n");
  }
}

TEST_F(TerminalCommandTest, TheLauncherRunsTheInstalledAgent) {
  (void)command("/bin/bash").install();
  const std::string data = "data:" + agentDir();
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "args:tui\n" + data + "\n"},
      {{"--version"}, "args:version\n" + data + "\n"},
      {{"-v", "--json"}, "args:version --json\n" + data + "\n"},
      {{"config", "--version"}, "args:config --version\n" + data + "\n"},
  };
  for (const auto& [args, want] : cases) {
    std::vector<std::string> argv{"sh", launcher()};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = runWithHome(argv);
    EXPECT_EQ(r.stdoutText, want);
    EXPECT_TRUE(r.status.success());
  }
  // A relative XDG_DATA_HOME counts as unset: the home's own data folder, where no agent is.
  auto relative = runWithHome({"sh", launcher(), "--version"}, {"XDG_DATA_HOME=data"});
  EXPECT_EQ(relative.status.exitCode(), 127);

  fs::remove(agentProgram_);
  auto gone = runWithHome({"sh", launcher(), "--version"});
  EXPECT_EQ(gone.status.exitCode(), 127);
  EXPECT_EQ(gone.stdoutText, "");
  EXPECT_EQ(gone.stderrText, "Kelto Agent is not installed. Open the Mac app and set up a local agent first.\n");
}

TEST_F(TerminalCommandTest, LoginShellsFindTheCommand) {
  (void)command("/bin/bash").install();
  (void)command("/usr/bin/zsh").install();
  for (std::vector<std::string> argv : {std::vector<std::string>{"bash", "-lc", "command -v kelto-agent"},
                                        std::vector<std::string>{"zsh", "-lic", "command -v kelto-agent"}}) {
    auto r = runWithHome(argv);
    EXPECT_EQ(r.stdoutText, launcher() + "\n") << argv[0] << ": " << r.stderrText;
  }
  // A shell that reads the block twice has the folder once.
  auto twice = runWithHome({"sh", "-c", ". \"$HOME/.bashrc\"; . \"$HOME/.bashrc\"; echo \"$PATH\""});
  EXPECT_EQ(twice.stdoutText, home(".local/bin") + ":/usr/bin:/bin\n");
}

TEST_F(TerminalCommandTest, TheAgentsInstallationLogsTheReport) {
  writeConfig({{"port", 18669}});
  fs::create_directories(home(".local/bin"));
  writeTestFile(launcher(), "#!/bin/sh\necho mine\n");
  auto agent = make();
  Report r = agent->installTerminalCommand();
  EXPECT_FALSE(r.launcherInstalled);
  std::string log = appLog();
  EXPECT_NE(log.find("[local-agent] terminal command configured: " + home(".bash_profile") + "\n"), std::string::npos);
  EXPECT_NE(log.find("[local-agent] terminal command configured: " + home(".bashrc") + "\n"), std::string::npos);
  EXPECT_NE(log.find("[local-agent] terminal command: An existing command was kept at " + launcher() + ".\n"),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace keltomac
