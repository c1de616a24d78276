// The rooted folder: what stays inside, what is refused as an escape, names never replaced.
#include "base/rooted_dir.hpp"

#include <fcntl.h>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::writeTestFile;

// Each test gets a real directory tree in a temporary folder and a RootedDir opened on its root
// subfolder. The tests call through that handle and check the outcome with plain filesystem calls
// on the same tree, by full path. The secret file lies beside the root, so the relative escapes
// and both escaping links aim at something that exists, and a refusal there cannot be mistaken for
// a missing file.
class RootedDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(tmp.file("root/a"));
    writeTestFile(tmp.file("root/a/in.txt"), "in");
    writeTestFile(tmp.file("secret"), "outside");
    fs::create_symlink("../secret", tmp.file("root/up"));
    fs::create_symlink(tmp.file("secret"), tmp.file("root/abs"));
    fs::create_symlink("a/in.txt", tmp.file("root/inside"));
    fs::create_symlink("a", tmp.file("root/dirlink"));
    auto r = RootedDir::open(tmp.file("root"));
    // A fatal failure in SetUp keeps the test body from running, so the tests may use root without
    // checking it first.
    ASSERT_TRUE(r) << r.error().text();
    root.emplace(std::move(*r));
  }
  TempDir tmp;
  std::optional<RootedDir> root;
};

TEST_F(RootedDirTest, EscapesFailAndInsideLinksResolve) {
  // "a/../../secret" begins inside the root and climbs out midway, so looking at the first
  // component alone would not catch it.
  for (const char* rel : {"../secret", "up", "abs", "a/../../secret", "/etc/passwd"}) {
    auto fd = root->openFile(rel, O_RDONLY);
    ASSERT_FALSE(fd) << rel;
    EXPECT_EQ(fd.error().text(), std::string("openat ") + rel + ": path escapes from parent");
    EXPECT_EQ(errnoOf(fd.error()), EXDEV) << rel;
  }
  EXPECT_TRUE(root->openFile("inside", O_RDONLY)) << "a link that stays inside is followed";
  auto followed = root->stat("dirlink", true), own = root->stat("dirlink", false);
  ASSERT_TRUE(followed && own);
  EXPECT_TRUE(S_ISDIR(followed->st_mode));
  EXPECT_TRUE(S_ISLNK(own->st_mode));
  EXPECT_FALSE(root->sub("dirlink")) << "a sub-root is never reached through a final link";
  auto missing = root->stat("nope", true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "stat nope: no such file or directory");
}

TEST_F(RootedDirTest, FoldersAndLinksNeverReplaceAName) {
  ASSERT_TRUE(root->mkdirAll("x/y/z", 0755));
  EXPECT_TRUE(fs::is_directory(tmp.file("root/x/y/z")));
  EXPECT_TRUE(root->mkdirAll("x/y", 0755)) << "existing folders are fine";
  // in.txt is a regular file, so it cannot serve as the parent of q.
  EXPECT_FALSE(root->mkdirAll("a/in.txt/q", 0755));
  auto again = root->mkdir("x", 0755);
  ASSERT_FALSE(again);
  EXPECT_TRUE(isExist(again.error()));
  EXPECT_EQ(again.error().text(), "mkdir x: file exists");
  EXPECT_FALSE(root->mkdir("up/x", 0755)) << "a parent reached through an escaping link";

  // The new name is itself a symbolic link. It counts as taken, and is neither followed nor
  // replaced.
  auto taken = root->link("a/in.txt", "inside");
  ASSERT_FALSE(taken);
  EXPECT_TRUE(isExist(taken.error()));
  EXPECT_TRUE(fs::is_symlink(tmp.file("root/inside")));
  ASSERT_TRUE(root->link("a/in.txt", "x/copy.txt"));
  EXPECT_EQ(testing::readTestFile(tmp.file("root/x/copy.txt")), "in");
  ASSERT_TRUE(root->remove("up"));
  EXPECT_TRUE(fs::exists(tmp.file("secret"))) << "the link goes, not its target";
  // Removing a name that does not exist counts as success.
  EXPECT_TRUE(root->remove("never-there"));
}

}  // namespace
}  // namespace kelto
