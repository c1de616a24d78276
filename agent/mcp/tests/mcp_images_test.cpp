// Images saved for the chat: new private files under the workspace root's screenshots folder,
// never written through a link that leads out of the root.
#include <filesystem>
#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "core/config.hpp"
#include "mcp/mcp_services.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using ::testing::MatchesRegex;

// Saves images through saveMCPImage and checks the path, link, content and mode of what lands on
// disk. The fixture points the published workspace at a folder inside a temporary directory and
// restores the old config afterwards. That folder is not created in advance, so a successful save
// has to make the missing directories itself.
class MCPImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = *config();
    Config c = saved_;
    c.workspaceDir = dir_.file("ws/root");
    publishConfig(c);
  }
  void TearDown() override { publishConfig(saved_); }

  Config saved_;
  testing::TempDir dir_;
};

TEST_F(MCPImageTest, EachSaveIsANewPrivateFileWithItsLink) {
  std::set<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    auto saved = saveMCPImage("same bytes", ".png");
    ASSERT_TRUE(saved) << saved.error().text();
    const std::string name = fs::path(saved->path).filename().string();
    // The name is a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
    // b.
    EXPECT_THAT(
        name, MatchesRegex("mcp-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.png"));
    EXPECT_EQ(saved->path, dir_.file("ws/root/screenshots/" + name));
    EXPECT_EQ(saved->link, "/ui/api/wsfile?path=screenshots/" + name);
    EXPECT_EQ(*readFile(saved->path), "same bytes");
    EXPECT_EQ(*fileMode(saved->path), 0600u);
    paths.insert(saved->path);
  }
  // Three saves of equal bytes give three files, so nothing is merged at this level.
  EXPECT_EQ(paths.size(), 3u);
  EXPECT_EQ(*fileMode(dir_.file("ws/root/screenshots")), 0700u);
}

TEST_F(MCPImageTest, ALinkOutOfTheRootIsNotFollowed) {
  fs::create_directories(dir_.file("ws/root"));
  fs::create_directory(dir_.file("outside"));
  // The link must stand where the screenshots folder would be before the save runs.
  fs::create_directory_symlink(dir_.file("outside"), dir_.file("ws/root/screenshots"));
  auto saved = saveMCPImage("bytes", ".gif");
  ASSERT_FALSE(saved);
  // The error names the image's path, and the target directory stays empty.
  EXPECT_THAT(saved.error().text(), ::testing::StartsWith("open " + dir_.file("ws/root/screenshots/mcp-")));
  EXPECT_TRUE(fs::is_empty(dir_.file("outside")));
}

}  // namespace
}  // namespace kelto
