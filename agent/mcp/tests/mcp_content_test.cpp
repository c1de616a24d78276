// MCP results as text: content kinds, image checks, limits and de-duplication.
#include "mcp/mcp_content.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "core/config.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using json = nlohmann::json;

// Runs hand-built MCP results through flattenMCPContent and checks two things: the text it returns
// and how many files it leaves in the screenshots folder. The fixture publishes a config whose
// workspace lies in a temporary directory, so images are saved there and savedFiles can count
// them. The last test also drives MCPImageRenderer directly, because its limits build up over
// several render calls.
const std::string kPNG = base64Encode(std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png");
// Both samples have a genuine signature followed by plain text. That is enough here because the
// type check goes by the leading bytes, not by decoding a picture.
const std::string kGIF = base64Encode("GIF89a and the rest");
// One wording covers three cases: an image that is too large, a seventeenth image, and a result
// whose total size is used up.
constexpr std::string_view kLimit =
    "[MCP image could not be attached: image attachment limit exceeded (16 MiB per image, 32 MiB and 16 images per "
    "result)]";

// The type is passed on untouched, so a test can give it odd case or spaces.
json image(const std::string& data, std::string_view type) {
  return {{"type", "image"}, {"data", data}, {"mimeType", type}};
}

class MCPContentTest : public ::testing::Test {
 protected:
  // The published config is shared by the whole process, so a copy is kept and put back in
  // TearDown.
  void SetUp() override {
    saved_ = *config();
    Config c = saved_;
    c.workspaceDir = dir_.file("ws");
    publishConfig(c);
  }
  void TearDown() override { publishConfig(saved_); }
  // A missing folder counts as zero files; without the check, directory_iterator would throw on
  // it.
  std::size_t savedFiles() const {
    const fs::path shots = dir_.file("ws/screenshots");
    if (!fs::exists(shots)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(shots), fs::directory_iterator()));
  }

  Config saved_;
  testing::TempDir dir_;
};

TEST_F(MCPContentTest, EachKindOfContentBecomesOneLine) {
  MCPCallResult r;
  r.content = json::array({
      {{"type", "text"}, {"text", "plain"}},
      {{"type", "resource"}, {"resource", {{"uri", "a"}, {"text", "resource text"}}}},
      {{"type", "resource"}, {"resource", {{"uri", "b"}, {"blob", "AAAA"}, {"mimeType", "application/pdf"}}}},
      {{"type", "resource"}, {"resource", {{"uri", "c"}}}},
      {{"type", "audio"}, {"data", "AAAA"}, {"mimeType", "audio/wav"}},
      {{"type", "resource_link"}, {"uri", "d"}, {"name", "d"}},
  });
  // Items are joined by newlines with none at the end. A resource gives its text if it has one; a
  // blob of a non-image type and a resource with neither get different placeholders.
  EXPECT_EQ(flattenMCPContent(r, true),
            "plain\nresource text\n[unsupported MCP binary resource]\n[unsupported MCP resource]\n"
            "[unsupported MCP content]\n[unsupported MCP content]");
  EXPECT_EQ(flattenMCPContent({}, true), "");
  EXPECT_EQ(flattenMCPContent({.content = json::array({{{"type", "text"}, {"text", "boom"}}}), .isError = true}, true),
            "[error] boom");
}

TEST_F(MCPContentTest, IdenticalImagesAreStoredOnce) {
  // The second type differs in case and spaces but is still accepted as PNG.
  MCPCallResult r{.content = json::array({image(kPNG, "image/png"), image(kPNG, " IMAGE/PNG ")})};
  const std::string text = flattenMCPContent(r, true);
  EXPECT_EQ(savedFiles(), 1u);
  EXPECT_THAT(text, StartsWith("MCP image saved to " + dir_.file("ws/screenshots/mcp-")));
  // Searching from position 1 skips the match at the start, so npos proves that the saved line
  // appears once.
  EXPECT_EQ(text.find("MCP image saved to ", 1), std::string::npos);
  std::size_t links = 0;
  // Stepping at past each hit keeps find from returning the same one again. Two items share one
  // file, yet both get a link.
  for (std::size_t at = 0; (at = text.find("![MCP image](/ui/api/wsfile?path=screenshots/mcp-", at)) != std::string::npos; ++at) {
    ++links;
  }
  EXPECT_EQ(links, 2u);
}

TEST_F(MCPContentTest, ImagesThatCannotBeAttachedSayWhyAndWriteNothing) {
  struct Case {
    json item;
    std::string text;
  };
  // The oversized string is one base64 group longer than the largest image needs: for 16 MiB, 4 *
  // 5592406 + 4 = 22369628 characters. It decodes to zero bytes, not a PNG, so getting the limit
  // text shows that size is judged before the signature.
  const std::vector<Case> cases = {
      {image(kGIF, "image/png"), "[MCP image could not be attached: image data does not match its MIME type]"},
      {image(kPNG, "image/jpg"),
       "[MCP image could not be attached: unsupported image type; use PNG, JPEG, WebP or GIF]"},
      {image("not base64!", "image/png"), "[MCP image could not be attached: invalid base64 image data]"},
      {image("", "image/png"), "[MCP image could not be attached: invalid base64 image data]"},
      {image(std::string(4 * ((kMCPImageMaxBytes + 2) / 3) + 4, 'A'), "image/png"), std::string(kLimit)},
      {{{"type", "resource"}, {"resource", {{"uri", "x"}, {"blob", kGIF}, {"mimeType", "image/png"}}}},
       "[MCP image could not be attached: image data does not match its MIME type]"},
  };
  for (const Case& c : cases) {
    // The dump is cut to 80 characters so that a failure in the oversized case stays readable.
    EXPECT_EQ(flattenMCPContent({.content = json::array({c.item})}, true), c.text) << c.item.dump().substr(0, 80);
  }
  EXPECT_EQ(savedFiles(), 0u);

  // With false as the second argument even valid images are replaced by a note and not saved,
  // while text passes through.
  MCPCallResult restricted{.content = json::array(
                               {{{"type", "text"}, {"text", "t"}},
                                image(kPNG, "image/png"),
                                {{"type", "resource"}, {"resource", {{"uri", "x"}, {"blob", kPNG}, {"mimeType", "image/png"}}}}})};
  EXPECT_EQ(flattenMCPContent(restricted, false),
            "t\n[image omitted from restricted discovery]\n[image omitted from restricted discovery]");
  EXPECT_EQ(savedFiles(), 0u);
}

TEST_F(MCPContentTest, OneResultHoldsSixteenImagesAndThirtyTwoMebibytes) {
  // Seventeen different small images: the last gets the limit text; a new result starts afresh.
  MCPCallResult many;
  // The number at the end makes the bytes differ; equal images would be stored once and never
  // reach the limit.
  for (int i = 0; i < 17; ++i) {
    many.content.push_back(image(base64Encode(std::string("\x89PNG\r\n\x1a\n", 8) + std::to_string(i)), "image/png"));
  }
  const std::string text = flattenMCPContent(many, true);
  EXPECT_THAT(text, ::testing::EndsWith(std::string(kLimit)));
  EXPECT_EQ(savedFiles(), 16u);
  // This is the very image refused above. It is accepted now because the count belongs to one
  // call.
  EXPECT_THAT(flattenMCPContent({.content = json::array({many.content.back()})}, true),
              StartsWith("MCP image saved to "));

  // Two images just under 16 MiB use up the budget; a third, small one no longer fits.
  MCPImageRenderer renderer;
  // 8 signature bytes plus kMCPImageMaxBytes - 8 fill bytes give exactly the per-image maximum,
  // which is still accepted. The two fills differ so that both images count towards the total.
  auto big = [](char fill) { return std::string("\x89PNG\r\n\x1a\n", 8) + std::string(kMCPImageMaxBytes - 8, fill); };
  EXPECT_THAT(renderer.render(base64Encode(big('a')), "image/png"), StartsWith("MCP image saved to "));
  EXPECT_THAT(renderer.render(base64Encode(big('b')), "image/png"), StartsWith("MCP image saved to "));
  EXPECT_EQ(renderer.render(kPNG, "image/png"), kLimit);
}

}  // namespace
}  // namespace kelto
