// Pushed workspace files: written beneath the workspace only, whole or not at all.
#include "manager/workspace_push.hpp"

#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "core/config.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;

mode_t currentUmask() {
  const mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

class WorkspacePushTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = *config();
    fs::create_directories(outside());
    publishConfig(Config{.workspaceDir = ws()});
  }
  void TearDown() override { publishConfig(saved); }
  std::string ws() const { return dir.file("ws"); }
  std::string outside() const { return dir.file("outside"); }
  static std::string read(const std::string& path) {
    auto r = readFile(path);
    return r ? *r : "<missing>";
  }

  testing::TempDir dir;
  Config saved;
};

TEST_F(WorkspacePushTest, WritesInsideAndSkipsEveryWayOut) {
  fs::create_directories(ws());
  fs::create_directory_symlink(outside(), ws() + "/out");
  testing::writeTestFile(outside() + "/target.txt", "outside");
  fs::create_symlink(outside() + "/target.txt", ws() + "/link.txt");
  testing::LogCapture logs;

  const std::size_t n = applyWorkspaceFiles({{"a/b.txt", "x"},
                                             {"../evil.txt", "y"},
                                             {"a/../../evil2.txt", "y"},
                                             {"/etc/evil.txt", "y"},
                                             {"", "y"},
                                             {"out/z.txt", "y"},
                                             {"out/deeper/z.txt", "y"},
                                             {"a/./c/../d.txt", "d"},
                                             {"link.txt", "replaced"}});
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(read(ws() + "/a/b.txt"), "x");
  EXPECT_EQ(read(ws() + "/a/d.txt"), "d");
  struct stat st{};
  ASSERT_EQ(::stat((ws() + "/a/b.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  ASSERT_EQ(::stat((ws() + "/a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~currentUmask());
  // The link itself was replaced by the pushed file; what it pointed to is untouched.
  EXPECT_FALSE(fs::is_symlink(ws() + "/link.txt"));
  EXPECT_EQ(read(ws() + "/link.txt"), "replaced");
  EXPECT_EQ(read(outside() + "/target.txt"), "outside");
  EXPECT_EQ(std::distance(fs::directory_iterator(outside()), fs::directory_iterator()), 1);
  EXPECT_FALSE(fs::exists(dir.file("evil.txt")));
  EXPECT_FALSE(fs::exists(dir.file("evil2.txt")));
  EXPECT_EQ(logs.containing("[workspace] skipping key").size(), 6u);
}

TEST_F(WorkspacePushTest, AFailedWriteKeepsTheOldFileAndLeavesNoTemporaryOne) {
  fs::create_directories(ws());
  testing::writeTestFile(ws() + "/notes.txt", "old text");
  testing::LogCapture logs;
  // A file size limit of 4 bytes makes the write fail part way.
  auto* previous = std::signal(SIGXFSZ, SIG_IGN);
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit small = saved;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::size_t n = applyWorkspaceFiles({{"notes.txt", "a much longer new text"}});
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);

  EXPECT_EQ(n, 0u);
  EXPECT_EQ(read(ws() + "/notes.txt"), "old text");
  EXPECT_EQ(std::distance(fs::directory_iterator(ws()), fs::directory_iterator()), 1);
  EXPECT_THAT(logs.containing("[workspace] write "),
              ::testing::ElementsAre(::testing::HasSubstr(ws() + "/notes.txt: write notes.txt: File too large")));
  logs.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  (void)applyWorkspaceFiles({{"notes.txt", "a much longer new text"}}, WorkspaceFailureLog::kQuiet);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
  std::signal(SIGXFSZ, previous);
  EXPECT_TRUE(logs.containing("[workspace]").empty());
}

}  // namespace
}  // namespace kelto
