// Web links of workspace files: only paths inside the root, escaped as one path segment with the
// slashes kept; the way back from a link to a file; the image links of answers and tool results
// and the image blocks made from them.
#include "session/workspace_files.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "core/config.hpp"
#include "models/vision_switch.hpp"
#include "support/scoped_current_path.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

// Turns file paths into workspace links and back, finds, adds and strips such links in text, and
// builds image blocks from them. The root comes from workspaceDir in the published Config, which
// the whole process shares, so each test points it at a temporary folder and puts the old one
// back. The first test does this by hand and the others through the fixture below. Much of the
// checking concerns paths, escapes and symbolic links that lead out of the root.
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
  // Doubled slashes and dot segments are resolved first: "//a/./b/../c d#1?.txt" becomes "a/c
  // d#1?.txt" and is then escaped. The root itself yields no link, and "ws-other" shows that
  // sharing the root's first letters is not enough to count as inside.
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
  // EXPECT carries on after a failure, so this restore is reached even when a case above fails.
  publishConfig(saved);
}

// A workspace root of its own for each test, put back afterwards.
class WorkspaceImagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c = saved_;
    c.workspaceDir = dir_.file("ws");
    // withVisionBlocks takes no model name and goes by this one, which the last test switches off.
    c.anthropicModel = "claude-test";
    publishConfig(c);
    root_ = dir_.file("ws");
  }
  void TearDown() override {
    // Switching a model off outlasts the test that did it, so it is undone here for the tests that
    // follow.
    reEnableVision();
    publishConfig(saved_);
  }
  std::string file(const std::string& rel, const std::string& bytes = "img") {
    const std::string path = root_ + "/" + rel;
    // EXPECT is used because ASSERT cannot return from a function that has a return value.
    EXPECT_TRUE(makeDirs(path.substr(0, path.rfind('/')), 0755));
    testing::writeTestFile(path, bytes);
    return path;
  }

  // Initialised when the fixture is constructed, before SetUp publishes its copy, so it holds the
  // configuration to put back.
  const Config saved_ = *config();
  testing::TempDir dir_;
  std::string root_;
};

TEST_F(WorkspaceImagesTest, LinksLeadBackOnlyToPathsBelowTheRoot) {
  struct Case {
    std::string value;
    std::optional<std::string> path;
  };
  // A full link, a bare "path=" query and a plain escaped path are all accepted, and "&" or "#"
  // ends the path. Escapes are decoded before the root check, so "%2E%2E/f.png" is refused like
  // "../f.png". Leaving a subfolder is fine as long as the result stays below the root.
  const std::vector<Case> cases = {
      {"/ui/api/wsfile?path=a/b%20c.png", root_ + "/a/b c.png"},
      {"a/b%20c.png", root_ + "/a/b c.png"},
      {"/ui/api/wsfile?path=shots/x.png&v=2#top", root_ + "/shots/x.png"},
      {"path=%zz.png", root_ + "/%zz.png"},  // a bad escape is kept as written
      {"/etc/passwd", root_ + "/etc/passwd"},  // joined below the root, never replacing it
      {"a/../b.png", root_ + "/b.png"},
      {"../ws-other/f.png", std::nullopt},
      {"a/../../f.png", std::nullopt},
      {"path=%2E%2E/f.png", std::nullopt},
      {"path=.", std::nullopt},
      {"path=  ", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(wsFileFromURL(c.value), c.path) << c.value;
  EXPECT_EQ(wsFileFromURL(workspaceFileURL(root_ + "/d/e f.jpg")), root_ + "/d/e f.jpg");
}

// Readers of the file follow links only as far as the workspace: a cloned repository may hold a
// link to anything on the machine.
TEST_F(WorkspaceImagesTest, LinksAreFollowedOnlyWhileTheyStayInside) {
  const std::string inside = file("shots/one.png", "\x89PNG-one");
  testing::writeTestFile(dir_.file("secret.png"), "\x89PNG-secret");
  // out.png lies inside the root by name but points outside, so checking the text of the path is
  // not enough.
  std::filesystem::create_symlink(dir_.file("secret.png"), root_ + "/out.png");
  std::filesystem::create_symlink("shots/one.png", root_ + "/in.png");
  // Here a folder on the way is the link, not the file itself, so every part of the path has to be
  // resolved.
  std::filesystem::create_symlink(dir_.path(), root_ + "/up");
  // The expected paths are canonical because the temporary folder may itself be reached through a
  // link.
  const struct {
    std::string value;
    std::optional<std::string> real;
  } cases[] = {
      {"path=shots/one.png", std::filesystem::canonical(inside).string()},
      {"path=in.png", std::filesystem::canonical(inside).string()},
      {"path=out.png", std::nullopt},
      {"path=up/secret.png", std::nullopt},
      {"path=missing.png", std::nullopt},
      {"path=../secret.png", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wsFileRealPath(c.value), c.real) << c.value;
    // Image blocks must follow the same rule as wsFileRealPath, so that no link hands the model a
    // file from outside.
    EXPECT_EQ(imageBlockForWorkspaceURL(c.value).has_value(), c.real.has_value()) << c.value;
  }
}

TEST_F(WorkspaceImagesTest, AnswersGainMissingImagesAndLoseThemForChat) {
  const std::string a = "/ui/api/wsfile?path=a.png";
  const std::string b = "/ui/api/wsfile?path=b.png";
  // The text repeats a, links to a path outside the workspace route and has a stray bracket in an
  // alt text. Only a and b are found, each once, in order of first appearance.
  const std::string text = "See ![one](" + a + ") and ![x](" + a + ")\n![two](" + b + ")\n![no](/elsewhere.png) " +
                           "![bad]alt](" + b + "x)";
  EXPECT_EQ(findWorkspaceImages(text), (std::vector<std::string>{a, b}));

  // One blank line separates the text from each added image, and b is added once although it is
  // passed twice.
  EXPECT_EQ(appendUnreferencedImages("Done.\n\n", {a, b, b}), "Done.\n\n![screenshot](" + a +
                                                                  ")\n\n![screenshot](" + b + ")");
  // A link counts as shown whatever its alt text, so it is not added again.
  EXPECT_EQ(appendUnreferencedImages("Shown ![s](" + a + ")", {a}), "Shown ![s](" + a + ")");

  StrippedImages stripped = stripWorkspaceImages("Top\n\n![s](" + a + ")\n\n\n\nBottom ![t](" + b + ")  ");
  // The blank lines left around a removed image shrink to a single one, and the trailing spaces go
  // too.
  EXPECT_EQ(stripped.text, "Top\n\nBottom");
  EXPECT_EQ(stripped.links, (std::vector<std::string>{a, b}));
  EXPECT_EQ(stripWorkspaceImages("![s](" + a + ")").text, "");
  stripped = stripWorkspaceImages("  plain\n\n\n\ntext ");
  EXPECT_EQ(stripped.text, "  plain\n\n\n\ntext ") << "a text without images stays as it is";
  EXPECT_TRUE(stripped.links.empty());

  ContentBlock result{.type = "tool_result", .content = "saved ![shot](" + b + ")"};
  ContentBlock said{.type = "text", .text = "![t](/ui/api/wsfile?path=c.png)"};
  // Links are taken from tool results only, so c.png in the text block is ignored. The repeated
  // result adds b once, after the a already remembered.
  EXPECT_EQ(rememberWorkspaceImages({a}, {said, result, result}), (std::vector<std::string>{a, b}));
}

TEST_F(WorkspaceImagesTest, ImageBlocksForTheModel) {
  file("shots/one.png", "\x89PNG-one");
  file("shots/two.JPG", "jpeg-two");
  file("anim.gif");
  // One byte over the limit, so it must be refused.
  file("big.png", std::string(kWorkspaceImageMaxBytes + 1, 'x'));
  file("notes.txt");
  // A folder with an image's name shows that the extension alone does not make an image.
  ASSERT_TRUE(makeDirs(root_ + "/folder.png", 0755));
  testing::writeTestFile(dir_.file("outside.png"), "\x89PNG");

  auto block = imageBlockForWorkspaceURL("/ui/api/wsfile?path=shots/one.png");
  ASSERT_TRUE(block);
  EXPECT_EQ(block->type, "image");
  ASSERT_TRUE(block->source);
  EXPECT_EQ(block->source->type, "base64");
  EXPECT_EQ(block->source->mediaType, "image/png");
  // The base64 form of the eight bytes written to shots/one.png above.
  EXPECT_EQ(block->source->data, "iVBORy1vbmU=");
  for (const char* none : {"anim.gif", "big.png", "notes.txt", "folder.png", "missing.png", "../outside.png"})
    EXPECT_FALSE(imageBlockForWorkspaceURL(std::string("path=") + none)) << none;

  const std::vector<std::string> links = {"path=shots/one.png", "path=anim.gif", "path=shots/two.JPG"};
  std::vector<ContentBlock> blocks = visionBlocksFor("", links);
  // The GIF is dropped, leaving two images and one closing note. The upper-case .JPG still counts
  // as a JPEG.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[1].source->mediaType, "image/jpeg");
  EXPECT_EQ(blocks[2].text, "The images above were returned by tools. These images will be attached to your chat "
                            "reply; describe what matters or act on them.");
  blocks = visionBlocksFor("claude-test", {"path=anim.gif"});
  EXPECT_TRUE(blocks.empty()) << "no image, no note";

  ContentBlock result{.type = "tool_result", .content = "![s](/ui/api/wsfile?path=shots/one.png)"};
  blocks = withVisionBlocks({result});
  // The tool result stays first, followed by its image and a note, here worded for a single image.
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0].type, "tool_result");
  EXPECT_EQ(blocks[1].type, "image");
  EXPECT_TRUE(blocks[2].text.starts_with("The image above was returned by a tool. ")) << blocks[2].text;

  // A model that refused images gets none while it is switched off.
  disableVisionFor("claude-test", std::chrono::minutes(15));
  EXPECT_FALSE(visionEnabled("claude-test"));
  // Only the added image and note are withheld; the tool result itself still goes through.
  EXPECT_EQ(withVisionBlocks({result}).size(), 1u);
  // The switch is kept per model, so other models go on receiving images.
  EXPECT_TRUE(visionEnabled("other-model"));
}

}  // namespace
}  // namespace kelto
