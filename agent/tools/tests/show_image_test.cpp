// Image headers of each kind, and show_image's refusals, its limits and its copy for the chat.
#include "tools/show_image.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/request_context.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "session/session_schema.hpp"
#include "session/session_services.hpp"
#include "session/workspace.hpp"
#include "tools/tests/image_fixtures.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using testing::gifHeader;
using testing::jpegHeader;
using ::testing::MatchesRegex;
using testing::pngImage;
using testing::webpExtended;
using testing::webpLossless;
using testing::webpLossy;

// Checks the reading of image sizes from raw bytes, then the tool that copies an image into the
// chat's screenshots folder. The first test feeds handmade headers straight to imageSize.
// ShowImageTest needs more: its SetUp prepares a database and a working directory for session
// "s1", place() writes files there, and show() calls the tool with that session's context.
// copies() counts the saved previews, so a test can tell a refusal that left nothing behind from
// one that did.
TEST(ImageSize, ReadsEachKindsHeader) {
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> want;
  };
  // The "header only" rows have no pixel data, so the size must come from the header alone. In
  // lossy WebP the low 14 bits hold the size: 300 | 0xc000 is 0xc12c, which reads as 300 again.
  // Lossless stores the size minus one in 14 bits, so 16384 is its largest side. The 100000 of the
  // extended form does not fit into 16 bits.
  const std::vector<Case> cases = {
      {"png", pngImage(3, 2), {{3, 2}}},
      {"png header only", pngImage(8001, 5000, false), {{8001, 5000}}},
      {"gif", gifHeader(640, 480), {{640, 480}}},
      {"jpeg", jpegHeader(1024, 768), {{1024, 768}}},
      {"webp lossy", webpLossy(300, 200), {{300, 200}}},
      {"webp lossy, scale bits ignored", webpLossy(300 | 0xc000, 200 | 0x4000), {{300, 200}}},
      {"webp lossless", webpLossless(16384, 1), {{16384, 1}}},
      {"webp extended", webpExtended(100000, 400), {{100000, 400}}},
      {"webp unknown chunk", testing::webpFile("ALPH", std::string(10, '\0')), std::nullopt},
      {"webp lossy without start code", testing::webpFile("VP8 ", std::string(10, '\0')), std::nullopt},
      {"webp lossless with a bad signature", testing::webpFile("VP8L", std::string(5, '\0')), std::nullopt},
      {"webp cut short", webpExtended(10, 10).substr(0, 25), std::nullopt},
      {"png cut short", pngImage(3, 2).substr(0, 20), std::nullopt},
      {"text", "hello", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto got = imageSize(c.bytes);
    // Both sides must agree on whether there is a size before the values are compared, so neither
    // is read while empty.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(std::make_pair(got->width, got->height), *c.want) << c.name;
    }
  }
}

class ShowImageTest : public testing::AgentDBTest {
 protected:
  // The order matters: the workspace setting is published before the working directory is made,
  // the base tables exist before the session columns are added, and the session key is in the
  // context before prepareToolWorkspace uses it. The ASSERT_NO_FATAL_FAILURE wrappers are needed
  // because a fatal failure inside a helper returns only from that helper.
  void SetUp() override {
    AgentDBTest::SetUp();
    Config c = *config();
    c.standalone = true;
    c.workspaceDir = dir_.file("ws");
    publishConfig(c);
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    ensureSessionPrefsColumns(*agentDB());
    ctx_ = withSessionKey(Context::background(), "s1");
    auto dir = prepareToolWorkspace(ctx_);
    ASSERT_TRUE(dir) << dir.error().text();
    workdir_ = *dir;
  }

  // Returns the absolute path, so a test can place a file and show it in one expression.
  std::string place(const std::string& name, const std::string& bytes) {
    const std::string path = workdir_ + "/" + name;
    EXPECT_TRUE(atomicWriteFile(path, bytes, 0644));
    return path;
  }

  // The path goes through the JSON writer, so quotes or backslashes in it are escaped.
  Result<std::string> show(const std::string& path) {
    return executeShowImage(ctx_, nlohmann::json{{"path", path}}.dump());
  }

  // The folder need not exist until something has been saved, and iterating over a missing one
  // would throw; it counts as zero.
  std::size_t copies() const {
    const std::string folder = dir_.file("ws/screenshots");
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
  }

  // Holds no session key until SetUp replaces it.
  Context ctx_ = Context::background();
  std::string workdir_;
};

TEST_F(ShowImageTest, ShowsAnImageFromTheConversationsDirectory) {
  place("dot.png", pngImage(3, 2));
  // The same name in the workspace root is not the one a relative path means.
  ASSERT_TRUE(atomicWriteFile(dir_.file("ws/root.png"), pngImage(1, 1), 0644));

  auto r = show("dot.png");
  ASSERT_TRUE(r) << r.error().text();
  // The pattern must match the whole reply. The link names the new copy under screenshots with a
  // generated 36-character name, not the path the caller gave.
  EXPECT_THAT(*r,
              MatchesRegex("Image attached to the chat \\(3 × 2\\)\\. Include this preview in your reply:\n"
                           "!\\[Image\\]\\(/ui/api/wsfile\\?path=screenshots/mcp-[0-9a-f-]{36}\\.png\\)"));
  EXPECT_EQ(copies(), 1u);
  auto rooted = show("root.png");
  ASSERT_FALSE(rooted);
  // The error shows where the relative name was looked up: in the conversation's directory, with
  // no second try in the workspace root.
  EXPECT_EQ(rooted.error().text(), "stat " + workdir_ + "/root.png: No such file or directory");

  // The same file is reachable by its absolute path, so the refusal above was about how the name
  // resolves, not about the place.
  auto absolute = show(dir_.file("ws/root.png"));
  ASSERT_TRUE(absolute) << absolute.error().text();
  EXPECT_THAT(*absolute, ::testing::HasSubstr("(1 × 1)"));
  // Two successes made two copies; the failed call in between added none.
  EXPECT_EQ(copies(), 2u);
}

TEST_F(ShowImageTest, RefusesWhatItCannotShowAndSavesNothing) {
  constexpr std::size_t kLimit = 16 * 1024 * 1024;
  // 8000 × 5000 is exactly 40 million pixels, and the zero padding brings the file to exactly 16
  // MiB, so both limits are met at once without real pixel data.
  std::string atLimit = pngImage(8000, 5000, false);
  atLimit.resize(kLimit, '\0');
  // One byte more than the limit, while the pixel count stays allowed, so only the size of the
  // file can cause the refusal.
  std::string overLimit = atLimit + '\0';
  fs::create_directory(workdir_ + "/folder.png");

  const std::string pixels = "invalid image or more than 40 million pixels; resize it first";
  const std::string kinds = "only PNG, JPEG, WebP and GIF images can be displayed";
  struct Case {
    const char* name;
    std::string bytes;  // empty: the path is used as it is
    std::string path;
    std::string want;
  };
  // 8001 × 5000 is 40,005,000 pixels, just too many; 16,777,216 × 3 is about 50 million although
  // one side is tiny. A zero side gets the same message as too many pixels. The PDF bytes carry a
  // .png name and are still refused by kind, so the contents decide and not the extension.
  const std::vector<Case> cases = {
      {"too many pixels", pngImage(8001, 5000, false), "big.png", pixels},
      {"too many pixels in a webp", webpExtended(1u << 24, 3), "wide.webp", pixels},
      {"zero height", pngImage(5, 0, false), "flat.png", pixels},
      {"bad header", jpegHeader(0, 10), "bad.jpg", pixels},
      {"svg", "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1\" height=\"1\"/>", "a.svg", kinds},
      {"pdf", "%PDF-1.4\n", "a.png", kinds},
      {"over 16 MiB", overLimit, "huge.png",
       "choose a regular image file up to 16 MiB; resize larger images first"},
      {"folder", "", "folder.png", "choose a regular image file up to 16 MiB; resize larger images first"},
      {"blank path", "", "  ", "path is required"},
  };
  for (const Case& c : cases) {
    // The folder and the blank path have no bytes to write; they go to the tool as they are.
    if (!c.bytes.empty()) place(c.path, c.bytes);
    auto r = show(c.path);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  // Checked once after all the cases: a refusal must come before the copy is saved.
  EXPECT_EQ(copies(), 0u);

  // 40 million pixels in a file of exactly 16 MiB is still shown.
  auto shown = show(place("limit.png", atLimit));
  ASSERT_TRUE(shown) << shown.error().text();
  EXPECT_THAT(*shown, ::testing::HasSubstr("(8000 × 5000)"));
  EXPECT_EQ(copies(), 1u);
}

TEST_F(ShowImageTest, NeedsFileReadPermissionAndDecodableInput) {
  place("dot.png", pngImage(3, 2));
  // The tool has no switch of its own in this test: withdrawing file_read is enough to stop it,
  // even for an image in the conversation's own directory.
  ASSERT_NO_FATAL_FAILURE(exec("UPDATE permissions SET allowed=0 WHERE tool_name='file_read'"));
  auto denied = show("dot.png");
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().text(), "file_read permission is required to display a local image");
  // Allowed again so that the calls below get past the permission check and reach the decoding of
  // their input.
  ASSERT_NO_FATAL_FAILURE(exec("UPDATE permissions SET allowed=1 WHERE tool_name='file_read'"));

  auto wrongType = executeShowImage(ctx_, R"({"path": 7})");
  ASSERT_FALSE(wrongType);
  // Only the field's name is required in the message, not its exact wording.
  EXPECT_THAT(wrongType.error().text(), ::testing::HasSubstr("path"));
  // Argument names are matched without regard to case, so "PATH" works like "path".
  auto folded = executeShowImage(ctx_, R"({"PATH": "dot.png"})");
  EXPECT_TRUE(folded) << folded.error().text();
}

}  // namespace
}  // namespace kelto
