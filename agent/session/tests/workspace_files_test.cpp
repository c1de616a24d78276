// Web links of workspace files: only paths inside the root, escaped as one path segment with the
// slashes kept.
#include "session/workspace_files.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "support/scoped_current_path.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

TEST(WorkspaceFileURL, LinksOnlyFilesInsideTheRoot) {
  const Config saved = *config();
  testing::TempDir dir;
  Config c = saved;
  c.workspaceDir = dir.file("ws");
  publishConfig(c);
  const std::string root = dir.file("ws");
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {root + "/screenshots/mcp-1.png", "/ui/api/wsfile?path=screenshots/mcp-1.png"},
      {root + "//a/./b/../c d#1?.txt", "/ui/api/wsfile?path=a/c%20d%231%3F.txt"},
      {root + "/x;y,z$&+:=@~.md", "/ui/api/wsfile?path=x%3By%2Cz$&+:=@~.md"},
      {root + "/שלום.png", "/ui/api/wsfile?path=%D7%A9%D7%9C%D7%95%D7%9D.png"},
      {root + "/100%.txt", "/ui/api/wsfile?path=100%25.txt"},
      {root, ""},
      {root + "/", ""},
      {root + "/a/../..", ""},
      {root + "/../ws-other/f.png", ""},
      {root + "-other/f.png", ""},
      {"/etc/passwd", ""},
  };
  for (const Case& tc : cases) EXPECT_EQ(workspaceFileURL(tc.path), tc.want) << tc.path;

  // A relative path is taken from the process's working folder.
  {
    testing::ScopedCurrentPath cwd(dir.path());
    EXPECT_EQ(workspaceFileURL("ws/notes/a.md"), "/ui/api/wsfile?path=notes/a.md");
  }
  publishConfig(saved);
}

}  // namespace
}  // namespace kelto
