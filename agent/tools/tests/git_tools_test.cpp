// The git tools on real git in temporary repositories, with a local bare repository as remote and
// HOME in the test's own folder.
#include "tools/git_tools.hpp"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/text.hpp"
#include "fakes/fake_model_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Each test calls a tool by name with JSON input through tool(), which runs it in w_, and compares
// the returned text; success and failure alike come back as one string. git() bypasses the tools
// to prepare a repository or read its state, and fails the test when git fails. SetUp writes the
// identity and default branch that the commits and the expected name main depend on, before the
// first git process starts. w_ begins as a plain folder, so a test that needs a repository there
// creates it first, and some check the error given before that.
class GitToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(makeDirs(tmp_.file("home"), 0700));
    testing::writeTestFile(
        tmp_.file("home/.gitconfig"),
        "[user]\n\tname = Tess\n\temail = tess@example.com\n[init]\n\tdefaultBranch = main\n");
    // GIT_CONFIG_NOSYSTEM makes git skip the system-wide configuration and HOME leads it to the
    // file just written; otherwise the machine's own settings could change branch names and
    // messages.
    env_.set("HOME", tmp_.file("home")).set("GIT_CONFIG_NOSYSTEM", "1");
    ASSERT_TRUE(makeDirs(w_, 0755));
  }

  std::string tool(std::string_view name, const json& input = json::object()) {
    return executeGitToolAt(Context::background(), name, input, w_);
  }
  // Set-up and checks beside the tools.
  std::string git(const std::string& dir, const std::vector<std::string>& args) {
    // The output carries no final line feed, so callers can compare it with texts such as
    // "c1\nc0".
    GitRun r = runGit(Context::background(), dir, args);
    EXPECT_TRUE(r.ok()) << r.output;
    return r.output;
  }
  void commits(int n) {
    // --allow-empty makes commits without touching files. The messages run from c0 to c(n-1), so
    // commits(2) leaves c1 as the newest.
    for (int i = 0; i < n; ++i) git(w_, {"commit", "--allow-empty", "-q", "-m", fmt::format("c{}", i)});
  }
  // An empty answer counts as no lines; "a\nb" counts as 2.
  static std::size_t lineCount(const std::string& s) { return s.empty() ? 0 : split(s, "\n").size(); }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  // Built from tmp_, so it must stay declared after it: members are initialized in order of
  // declaration.
  std::string w_ = tmp_.file("w");
};

TEST_F(GitToolsTest, StatusInitCommitAndLog) {
  EXPECT_TRUE(tool("git_status").starts_with("Git not initialized or error: fatal: not a git repository"))
      << tool("git_status");
  EXPECT_EQ(tool("git_log"), "Error: fatal: not a git repository (or any of the parent directories): .git");

  // An empty folder: the commit fails, and its message still follows the init output.
  const std::string init = tool("git_init");
  EXPECT_TRUE(init.starts_with("Initialized empty Git repository in ")) << init;
  EXPECT_NE(init.find(".git/\n"), std::string::npos) << init;
  EXPECT_NE(init.find("nothing to commit"), std::string::npos) << init;
  // The failed first commit does no harm: the repository exists and has nothing to report.
  EXPECT_EQ(tool("git_status"), "Working tree clean — no changes.");
  EXPECT_EQ(tool("git_log"), "Error: fatal: your current branch 'main' does not have any commits yet");

  testing::writeTestFile(w_ + "/a.txt", "a\n");
  EXPECT_EQ(tool("git_status"), "Changes:\n?? a.txt");
  const std::string committed = tool("git_commit", {{"message", 7}});  // not a text: "Update"
  EXPECT_NE(committed.find("] Update\n"), std::string::npos) << committed;
  // The commit before took in a.txt, so nothing is left, and git's own message follows the prefix.
  EXPECT_TRUE(tool("git_commit").starts_with("Error committing: On branch main\nnothing to commit"));

  // With "Update" the history now holds 12 commits, more than the default of 10 lines, so a
  // default and a full listing can be told apart below.
  commits(11);
  const std::string last = tool("git_log", {{"count", 1}});
  EXPECT_NE(last.find(" Tess "), std::string::npos) << last;
  EXPECT_TRUE(last.ends_with(" c10")) << last;
  struct Case {
    json count;
    std::size_t lines;
  };
  // Fractions are cut off: 2.7 gives 2 lines, and 0.5 becomes 0, which like negative numbers,
  // texts and null falls back to 10. The 11 shows that 10 is a default and not an upper limit.
  // 1e300 fits no integer type, yet must still list all 12 commits.
  const std::vector<Case> cases = {
      {2.7, 2}, {11, 11}, {0, 10}, {0.5, 10}, {-3, 10}, {"x", 10}, {nullptr, 10}, {1e300, 12},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lineCount(tool("git_log", {{"count", c.count}})), c.lines) << c.count;
  }
}

TEST_F(GitToolsTest, DiffIsCutAfter3000Bytes) {
  git(w_, {"init", "-q"});
  testing::writeTestFile(w_ + "/a.txt", "x\n");
  testing::writeTestFile(w_ + "/b.txt", "x\n");
  git(w_, {"add", "-A"});
  git(w_, {"commit", "-q", "-m", "base"});
  EXPECT_EQ(tool("git_diff"), "No changes.");

  // The diff grows by one byte per added character, so its size can be set exactly.
  auto diffOfSize = [&](std::size_t n) {
    // The committed first line stays, so the diff is one hunk with one added line, and only the
    // length of that line varies.
    testing::writeTestFile(w_ + "/a.txt", "x\n" + std::string(n, 'y') + "\n");
  };
  diffOfSize(100);
  // Measures the fixed part too: if 100 characters gave a diff of 250 bytes, 100 + 3000 - 250 =
  // 2850 characters would give exactly 3000.
  const std::size_t base = git(w_, {"diff"}).size();
  diffOfSize(100 + 3000 - base);
  const std::string whole = git(w_, {"diff"});
  // Stops the test if the size is off, since the two checks around the limit would then prove
  // nothing.
  ASSERT_EQ(whole.size(), 3000u);
  EXPECT_EQ(tool("git_diff"), whole);
  // One byte over the limit: the first 3000 bytes remain and the note is added after them.
  diffOfSize(100 + 3001 - base);
  EXPECT_EQ(tool("git_diff"), git(w_, {"diff"}).substr(0, 3000) + "\n... (truncated)");

  // Staged and limited to one file; a wrong type counts as absent.
  git(w_, {"add", "a.txt"});
  // Changed but not staged, so a staged diff of b.txt is empty while an unstaged diff shows this
  // file alone.
  testing::writeTestFile(w_ + "/b.txt", "changed\n");
  const std::string staged = tool("git_diff", {{"staged", true}, {"file", "a.txt"}});
  EXPECT_TRUE(staged.starts_with("diff --git a/a.txt b/a.txt")) << staged;
  EXPECT_EQ(staged.find("b.txt"), std::string::npos);
  EXPECT_EQ(tool("git_diff", {{"staged", true}, {"file", "b.txt"}}), "No changes.");
  // "yes" is no boolean, so the unstaged diff is given; a.txt is fully staged and does not appear
  // in it.
  EXPECT_TRUE(tool("git_diff", {{"staged", "yes"}}).starts_with("diff --git a/b.txt b/b.txt"));
}

// The reads run unasked: the programs a repository names for git to run (fsmonitor, an external
// diff, a textconv driver, a filter) never run, and the reads still answer.
TEST_F(GitToolsTest, ReadsRunNothingTheRepositoryNames) {
  const std::string marker = tmp_.file("marker");
  const std::string evil = tmp_.file("evil.sh");
  // Each run leaves a line in the marker file, and cat passes standard input on, as a clean filter
  // has to.
  testing::writeTestFile(evil, "#!/bin/sh\necho \"$0 $*\" >> " + marker + "\ncat\n");
  std::filesystem::permissions(evil, std::filesystem::perms::owner_all);
  git(w_, {"init", "-q"});
  testing::writeTestFile(w_ + "/a.txt", "x\n");
  git(w_, {"add", "-A"});
  git(w_, {"commit", "-q", "-m", "base"});
  testing::writeTestFile(w_ + "/a.txt", "x\ny\n");
  // Ties *.txt to the diff driver and the filter configured below; without it, neither the
  // textconv nor the clean command would apply to a.txt. Written after the commit, it shows up as
  // untracked in the status.
  testing::writeTestFile(w_ + "/.gitattributes", "*.txt diff=ev filter=f\n");
  for (const auto& [key, value] : {std::pair{"core.fsmonitor", evil},
                                   {"diff.external", evil},
                                   {"diff.ev.textconv", evil},
                                   {"filter.f.clean", evil}}) {
    git(w_, {"config", key, value});
  }
  (void)runGit(Context::background(), w_, {"diff"});
  // The control run: a plain diff must trigger the script, or the missing marker at the end would
  // mean nothing.
  ASSERT_TRUE(std::filesystem::exists(marker)) << "as given, git runs the planted program";
  // Removed so that a marker found later can only come from the tools.
  std::filesystem::remove(marker);

  EXPECT_EQ(tool("git_status"), "Changes:\nM a.txt\n?? .gitattributes");
  EXPECT_NE(tool("git_diff").find("\n+y"), std::string::npos) << tool("git_diff");
  EXPECT_NE(tool("git_log").find(" base"), std::string::npos) << tool("git_log");
  // Checked after all three reads, so it covers status, diff and log together.
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(GitToolsTest, RemotesAndBranches) {
  git(w_, {"init", "-q"});
  // Until a first commit exists, git lists no branch, and "* main" below could not match.
  commits(1);
  struct Case {
    std::string_view tool;
    json input;
    std::string want;
  };
  // The order matters, as all cases share one repository: the second add fails because the first
  // succeeded, and the removal needs that remote. Likewise "create" also switches to feature, so
  // the later switch back to main must come before feature is deleted, as git refuses to delete
  // the current branch.
  const std::vector<Case> cases = {
      {"git_remote", json::object(), "No remotes."},
      {"git_remote", {{"action", "add"}}, "Error: URL required"},
      {"git_remote", {{"action", "add"}, {"url", "/srv/r.git"}}, "Remote 'origin' added: /srv/r.git"},
      {"git_remote",
       {{"action", "add"}, {"url", "/srv/r.git"}},
       "Error: error: remote origin already exists."},
      {"git_remote", {{"action", "list"}}, "origin\t/srv/r.git (fetch)\norigin\t/srv/r.git (push)"},
      {"git_remote", {{"action", "rename"}, {"name", "up"}}, "Unknown action: rename"},
      {"git_remote", {{"action", "remove"}}, "Remote 'origin' removed"},
      {"git_remote", {{"action", "remove"}, {"name", "up"}}, "Error: error: No such remote: 'up'"},
      {"git_branch", json::object(), "* main"},
      {"git_branch", {{"action", "create"}}, "Error: branch name required"},
      {"git_branch", {{"action", "create"}, {"name", "feature"}}, "Switched to a new branch 'feature'"},
      {"git_branch", {{"action", "list"}}, "* feature\n  main"},
      {"git_branch", {{"action", "switch"}, {"name", "main"}}, "Switched to branch 'main'"},
      {"git_branch", {{"action", "delete"}, {"name", "nope"}}, "Error: error: branch 'nope' not found."},
      {"git_branch", {{"action", "rename"}}, "Unknown action: rename"},
      {"git_nothing", json::object(), "Unknown git tool: git_nothing"},
  };
  for (const Case& c : cases) EXPECT_EQ(tool(c.tool, c.input), c.want) << c.tool << " " << c.input;
  // Only the start is compared, because git appends the abbreviated commit hash, which differs
  // from run to run.
  EXPECT_TRUE(
      tool("git_branch", {{"action", "delete"}, {"name", "feature"}}).starts_with("Deleted branch feature"));
}

TEST_F(GitToolsTest, PushPullAndCloneWithALocalRemote) {
  const std::string bare = tmp_.file("remote.git");
  git(tmp_.path(), {"init", "-q", "--bare", bare});
  // w_ is not a repository yet, so the push fails before a remote matters.
  EXPECT_TRUE(tool("git_push").starts_with("Error pushing: fatal: not a git repository"));

  git(w_, {"init", "-q"});
  commits(2);
  git(w_, {"remote", "add", "origin", bare});
  // Without a branch the current one is pushed.
  EXPECT_NE(tool("git_push").find("* [new branch]      main -> main"), std::string::npos);
  // Read from the bare repository itself, which proves that the commits arrived, whatever the push
  // printed.
  EXPECT_EQ(git(bare, {"log", "--format=%s", "main"}), "c1\nc0");
  // Compared at its end, because git prints the fetch lines first.
  EXPECT_TRUE(tool("git_pull", {{"branch", "main"}}).ends_with("Already up to date."));
  EXPECT_TRUE(tool("git_pull", {{"branch", "nope"}})
                  .starts_with("Error pulling: fatal: couldn't find remote ref nope"));

  // A relative directory lies in the working folder, whatever the agent's own folder is.
  const std::string cloned = tool("git_clone", {{"url", bare}, {"directory", "copy"}});
  EXPECT_TRUE(cloned.starts_with("Cloned: " + bare + "\nCloning into '" + w_ + "/copy'...")) << cloned;
  EXPECT_TRUE(fileExists(w_ + "/copy/.git"));
  EXPECT_EQ(tool("git_clone"), "Error: url required");
  EXPECT_TRUE(tool("git_clone", {{"url", bare}, {"directory", "copy"}})
                  .starts_with("Error cloning: fatal: destination path '" + w_ + "/copy' already exists"));
  // An empty directory clones into the working folder itself.
  const std::string empty = tmp_.file("empty");
  // Calls the function directly, since tool() is fixed to w_, which is already a repository here.
  EXPECT_TRUE(
      executeGitToolAt(Context::background(), "git_clone", {{"url", bare}}, empty).starts_with("Cloned: "));
  EXPECT_TRUE(fileExists(empty + "/.git"));
}

// Values git would read as options never reach it.
TEST_F(GitToolsTest, ValuesBeginningWithADashAreRefused) {
  const std::string bare = tmp_.file("remote.git");
  git(tmp_.path(), {"init", "-q", "--bare", bare});
  git(w_, {"init", "-q"});
  commits(1);
  git(w_, {"remote", "add", "origin", bare});
  git(w_, {"push", "-q", "origin", "main"});
  // Replaces the pushed c0 by another commit, so local and remote main diverge. A plain push would
  // be rejected and only a forced one could change the remote.
  git(w_, {"commit", "--amend", "--allow-empty", "-q", "-m", "rewritten"});

  const std::string marker = tmp_.file("ran");
  // Taken as an option, this value would have git run touch and create the marker file, which the
  // check after the loop would find.
  const std::string upload = "--upload-pack=touch " + marker + ";git-upload-pack";
  struct Case {
    std::string_view tool;
    json input;
    // The input member that the refusal must name: "branch" expects 'Error: branch must not begin
    // with "-"'.
    std::string_view member;
  };
  const std::vector<Case> cases = {
      {"git_push", {{"branch", "--force"}}, "branch"},
      {"git_pull", {{"branch", upload}}, "branch"},
      {"git_clone", {{"url", upload}}, "url"},
      {"git_clone", {{"url", bare}, {"directory", "--bare"}}, "directory"},
      {"git_remote", {{"action", "add"}, {"name", "-v"}, {"url", bare}}, "name"},
      {"git_remote", {{"action", "add"}, {"name", "up"}, {"url", upload}}, "url"},
      {"git_remote", {{"action", "remove"}, {"name", "-v"}}, "name"},
      {"git_branch", {{"action", "create"}, {"name", "-D"}}, "name"},
      {"git_branch", {{"action", "delete"}, {"name", "-D"}}, "name"},
      {"git_branch", {{"action", "switch"}, {"name", "--orphan=x"}}, "name"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool(c.tool, c.input), fmt::format("Error: {} must not begin with \"-\"", c.member))
        << c.tool << " " << c.input;
  }
  EXPECT_FALSE(fileExists(marker));
  // The messages alone would not show whether git had run, so remote history, remotes and branches
  // are compared with their state before the cases.
  EXPECT_EQ(git(bare, {"log", "--format=%s", "main"}), "c0");  // no forced push
  EXPECT_EQ(git(w_, {"remote"}), "origin");
  EXPECT_EQ(git(w_, {"branch"}), "* main");
}

// git never prompts, and a stop of the call ends it.
TEST_F(GitToolsTest, NoPromptsAndAStopEndsGit) {
  auto made = testing::FakeModelServer::create();
  ASSERT_TRUE(made) << made.error().text();
  auto& fake = **made;
  // The 401 with a Basic challenge makes git want a user name and password, which it would
  // normally ask for on the terminal.
  fake.route("GET", "/locked/*",
             {testing::ScriptedResponse{.status = 401}.header("WWW-Authenticate", "Basic realm=\"r\"")});
  const std::string locked =
      tool("git_clone", {{"url", fake.baseURL() + "/locked/r.git"}, {"directory", "a"}});
  EXPECT_TRUE(locked.starts_with("Error cloning: Cloning into")) << locked;
  EXPECT_NE(locked.find("terminal prompts disabled"), std::string::npos) << locked;

  fake.route("GET", "/hang/*", {testing::ScriptedResponse{.holdHead = true}});
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancels only once git's request has arrived, so the stop hits a running clone. After 30
  // seconds it cancels anyway, which keeps a clone that never asks from blocking the test. The
  // thread joins when it goes out of scope.
  std::jthread stopper([&, cancel = cancel] {
    (void)fake.waitForRequests("GET", "/hang/*", 1, 30s);
    cancel();
  });
  EXPECT_TRUE(
      executeGitToolAt(ctx, "git_clone", {{"url", fake.baseURL() + "/hang/r.git"}, {"directory", "b"}}, w_)
          .starts_with("Error cloning: "));
  // Shows that the clone ended with the stop given, and not through some earlier error.
  EXPECT_TRUE(ctx.done());
}

}  // namespace
}  // namespace kelto
