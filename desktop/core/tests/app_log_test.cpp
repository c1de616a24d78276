// The app log: created on first use, appended by many threads, never emptied by a failed open.
#include "desktop/core/app_log.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "desktop/core/tests/test_env.hpp"

namespace keltomac {
namespace {

using kelto::testing::readTestFile;

// Writes through logLine and reads the file back, to check its place, line format, permissions and
// content when many threads write or an open fails. The fixture adds nothing to DesktopTest, whose
// temporary folder holds the log.
class AppLogTest : public testing::DesktopTest {};

TEST_F(AppLogTest, CreatesFolderAndFileAndFormatsLines) {
  ASSERT_FALSE(std::filesystem::exists(dir_.file("state/Kelto")));
  logLine("[control] hello");
  // An empty message still takes a line: the time, a space and the line end.
  logLine("");
  EXPECT_EQ(logURL(), dir_.file("state/Kelto/browser.log"));
  std::string text = readTestFile(logURL());
  EXPECT_TRUE(RE2::FullMatch(text, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \[control\] hello\n)"
                                   R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ \n)"))
      << text;
  struct stat st{};
  ASSERT_EQ(stat(logURL().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The next line must create the file again; a descriptor kept open would write into the removed
  // one.
  std::filesystem::remove(logURL());
  logLine("again");
  EXPECT_TRUE(readTestFile(logURL()).ends_with("Z again\n"));
}

TEST_F(AppLogTest, ConcurrentWritersKeepWholeLines) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      // Each thread repeats a letter of its own, so a line mixed from two writers would show a
      // second letter or a wrong length.
      for (int i = 0; i < 50; ++i) logLine("[t" + std::to_string(t) + "] " + std::string(200, 'a' + t));
    });
  }
  for (auto& th : threads) th.join();
  std::string text = readTestFile(logURL());
  int lines = 0;
  for (std::string_view rest = text; !rest.empty();) {
    size_t nl = rest.find('\n');
    ASSERT_NE(nl, std::string_view::npos);
    std::string line(rest.substr(0, nl));
    int t = -1;
    std::string letters;
    ASSERT_TRUE(RE2::FullMatch(line, R"(\S+ \[t(\d)\] ([a-h]+))", &t, &letters)) << line;
    EXPECT_EQ(letters, std::string(200, static_cast<char>('a' + t))) << line;
    rest.remove_prefix(nl + 1);
    ++lines;
  }
  // 8 threads with 50 lines each: none may be lost.
  EXPECT_EQ(lines, 400);
}

TEST_F(AppLogTest, AFileThatCannotBeOpenedKeepsItsContent) {
  if (geteuid() == 0) GTEST_SKIP() << "root opens a read-only file anyway";
  logLine("kept");
  std::string before = readTestFile(logURL());
  // Without write permission the open fails. The line is dropped, and the earlier content must
  // stay whole.
  chmod(logURL().c_str(), 0400);
  logLine("dropped");
  chmod(logURL().c_str(), 0600);
  EXPECT_EQ(readTestFile(logURL()), before);
}

}  // namespace
}  // namespace keltomac
