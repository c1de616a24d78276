// Chat image attachments: JSON forms, the per-message limits, content blocks, the stored files
// and their names, links and index.
#include "session/chat_images.hpp"

#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "core/tests/agent_db_fixture.hpp"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

// Follows chat images from the request's JSON through the limits to files on disk, and back to
// names, links and indexes. Tests that store files use the ChatImagesTest fixture and look into
// chatImagesDir(); the limit, JSON and reference tests work on values alone. storeChatImages
// answers one reference string, which chatImageNames splits into file names and chatImageURLs
// turns into links.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// The type is always image/png whatever the bytes are. Tests pass short texts such as "one" to
// tell files apart, which works because storing does not inspect the image format.
ImageData png(const std::string& bytes = kPNG) { return {base64Encode(bytes), "image/png"}; }

class ChatImagesTest : public testing::AgentDBTest {
 protected:
  void TearDown() override {
    // A test's FakeClock is a local that is already destroyed when TearDown runs, so the pointer
    // to it must be dropped before anything else asks for the time.
    setChatImageClockForTesting(nullptr);
    AgentDBTest::TearDown();
  }
  std::string imageFile(const std::string& name) { return chatImagesDir() + "/" + name; }
  std::vector<std::string> storedFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error_code form a missing folder gives an empty list instead of an exception. The
    // order of entries is unspecified, so callers compare counts or a single name.
    for (const auto& e : std::filesystem::directory_iterator(chatImagesDir(), ec))
      out.push_back(e.path().filename());
    return out;
  }
};

TEST_F(ChatImagesTest, OneImageIsStoredAsAPrivateFileInAPrivateFolder) {
  auto ref = storeChatImages({png()});
  ASSERT_TRUE(ref) << ref.error().text();
  // The reference of a single image is its bare file name, not a list of one.
  EXPECT_THAT(*ref, MatchesRegex("[0-9]+\\.png"));
  EXPECT_EQ(chatImagesDir(), config()->dataDir + "/images");
  EXPECT_EQ(*fileMode(chatImagesDir()), 0700u);
  EXPECT_EQ(*fileMode(imageFile(*ref)), 0600u);
  // kPNG contains NUL bytes and is therefore built with an explicit length of 16; equality here
  // shows that the bytes after the first NUL were stored too.
  EXPECT_EQ(*readFile(imageFile(*ref)), kPNG);
  EXPECT_THAT(chatImageNames(*ref), ElementsAre(*ref));
  // No images is a success with an empty reference, which callers can tell from a failure.
  EXPECT_THAT(storeChatImages({}), ::testing::Optional(std::string()));
}

TEST_F(ChatImagesTest, StoringAcceptsDataURLsAndUnpaddedBase64AndNamesByType) {
  struct Case {
    ImageData image;
    std::string bytes;
    std::string ext;
  };
  // Storing is more lenient than validate(), which refuses data URLs, missing padding and types
  // such as image/tiff. Here a data URL loses its prefix, and a type without an extension of its
  // own is saved as "jpg".
  const std::vector<Case> cases = {
      {{"data:image/png;base64," + base64Encode(kPNG), "image/png"}, kPNG, "png"},
      {{base64Encode("ab", Base64::kRawStd), "image/jpeg"}, "ab", "jpg"},
      {{"YWJj==", "image/webp"}, "abc", "webp"},  // too much padding: read unpadded
      {{base64Encode("g"), "image/gif"}, "g", "gif"},
      {{base64Encode("x"), "image/bmp"}, "x", "jpg"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.image.data);
    const std::string name = storeChatImage(c.image);
    ASSERT_THAT(name, MatchesRegex("[0-9]+\\." + c.ext));
    EXPECT_EQ(*readFile(imageFile(name)), c.bytes);
  }
}

TEST_F(ChatImagesTest, SeveralImagesGiveAListOfNamesWithTheirLinks) {
  auto ref = storeChatImages({png("one"), png("two"), png("three")});
  ASSERT_TRUE(ref) << ref.error().text();
  auto names = chatImageNames(*ref);
  ASSERT_THAT(names, SizeIs(3));
  // With several images the reference is the JSON array of their names, in the order the images
  // were given.
  EXPECT_EQ(*ref, dumpJSON(nlohmann::json(names)));
  EXPECT_EQ(*readFile(imageFile(names[0])), "one");
  EXPECT_EQ(*readFile(imageFile(names[2])), "three");
  // The links carry the message id and the position in the list, never the file name, so the route
  // has to look the name up.
  EXPECT_THAT(chatImageURLs(42, *ref),
              ElementsAre("/ui/api/image?id=42&index=0", "/ui/api/image?id=42&index=1",
                          "/ui/api/image?id=42&index=2"));
}

// The clock stands still: every file would get the same nanosecond name.
TEST_F(ChatImagesTest, ImagesOfOneNanosecondKeepTheirOwnFiles) {
  FakeClock clock;
  setChatImageClockForTesting(&clock);
  auto first = storeChatImages({png("a"), png("b")});
  auto second = storeChatImages({png("c")});
  ASSERT_TRUE(first && second);
  auto names = chatImageNames(*first);
  names.push_back(*second);
  ASSERT_THAT(names, SizeIs(3));
  // Names must differ both within one message and between two separate calls.
  EXPECT_NE(names[0], names[1]);
  EXPECT_NE(names[1], names[2]);
  EXPECT_EQ(*readFile(imageFile(names[0])), "a");
  EXPECT_EQ(*readFile(imageFile(names[1])), "b");
  EXPECT_EQ(*readFile(imageFile(names[2])), "c");
  // Exactly three entries also shows that storing leaves no helper files behind in the folder.
  EXPECT_THAT(storedFiles(), SizeIs(3));
}

TEST_F(ChatImagesTest, AFolderThatCannotBeMadeFailsTheMessage) {
  // A plain file occupies the folder's path, so creating the folder fails. The caller gets a
  // general text while the cause goes to the log.
  testing::writeTestFile(chatImagesDir(), "not a folder");
  auto ref = storeChatImages({png()});
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().text(), "could not save image attachments");
  EXPECT_THAT(logsContaining("[chat-image] mkdir: "), SizeIs(1));
}

TEST_F(ChatImagesTest, AnImageThatCannotBeStoredRemovesTheMessagesOtherFiles) {
  auto kept = storeChatImages({png("earlier message")});
  ASSERT_TRUE(kept);
  // The first two images are valid and the third fails to decode. The message is all or nothing:
  // its own files must go, while the file of the earlier message stays.
  auto ref = storeChatImages({png("a"), png("b"), {"!!not base64!!", "image/png"}});
  ASSERT_FALSE(ref);
  EXPECT_EQ(ref.error().text(), "could not save image attachments");
  EXPECT_THAT(logsContaining("[chat-image] decode failed: illegal base64 data at input byte "), SizeIs(1));
  EXPECT_THAT(storedFiles(), ElementsAre(*kept));
  // The single-image form reports failure through an empty name instead of an error.
  EXPECT_EQ(storeChatImage({"", "image/png"}), "");
}

// Images are checked one after another, each by type, then by data, with the running total tested
// along the way. In the last case 8 + 8 + 5 MiB passes 20 MiB at the third image, so the
// unsupported type of the fourth is never reported.
TEST(ChatImageLimitsTest, TheFirstFailureInOrderIsReturned) {
  const std::string eightMiB = base64Encode(std::string(kMaxImageBytes, 'x'));
  // Base64 turns each started group of 3 bytes into 4 characters: 8388608 bytes make 2796203
  // groups, so 11184812 characters. The limit on the encoded text thus admits an image of exactly
  // 8 MiB.
  ASSERT_EQ(eightMiB.size(), kMaxImageEncodedChars);
  struct Case {
    std::string name;
    ImageAttachments images;
    std::string want;  // "" when accepted
  };
  // Decoding is strict. "QR==" carries one byte, yet R leaves non-zero bits after it; the proper
  // form of that byte is "QQ==".
  const std::vector<Case> cases = {
      {"ten images", ImageAttachments(10, png()), ""},
      {"eleven images", ImageAttachments(11, png()), "attach at most 10 images per message"},
      {"capital type", {{png().data, "image/PNG"}}, "unsupported image type"},
      {"no type", {{png().data, ""}}, "unsupported image type"},
      {"each type", {{png().data, "image/jpeg"}, {png().data, "image/gif"}, {png().data, "image/webp"}}, ""},
      {"encoded too long",
       {{std::string(kMaxImageEncodedChars + 4, 'A'), "image/png"}},
       "image attachment exceeds 8 MB"},
      {"empty", {{"", "image/png"}}, "invalid image attachment"},
      {"unpadded", {{base64Encode("ab", Base64::kRawStd), "image/png"}}, "invalid image attachment"},
      {"loose bits", {{"QR==", "image/png"}}, "invalid image attachment"},
      {"data URL", {{"data:image/png;base64," + png().data, "image/png"}}, "invalid image attachment"},
      {"type before data, image by image",
       {{"!", "image/png"}, {png().data, "image/tiff"}},
       "invalid image attachment"},
      {"earlier image first", {{png().data, "image/tiff"}, {"!", "image/png"}}, "unsupported image type"},
      // Two of exactly 8 MiB pass on their own; the third crosses the total.
      {"total over 20 MiB on the third",
       {{eightMiB, "image/png"},
        {eightMiB, "image/png"},
        png(std::string(5 << 20, 'y')),
        {"!", "image/tiff"}},
       "image attachments exceed 20 MB per message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = validate(c.images);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

TEST(ChatImageLimitsTest, CombineTakesOneImageOrTheListNotBoth) {
  auto both = combineChatImages(png(), {png()});
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().text(), "use either image or images, not both");
  EXPECT_THAT(combineChatImages(png("one"), {}), ::testing::Optional(SizeIs(1)));
  EXPECT_THAT(combineChatImages(std::nullopt, {png(), png()}), ::testing::Optional(SizeIs(2)));
  // Giving neither is allowed and yields an empty list.
  EXPECT_THAT(combineChatImages(std::nullopt, {}), ::testing::Optional(IsEmpty()));
  // The combined list also passes through the limits, so a caller gets their refusal from here.
  auto refused = combineChatImages(ImageData{png().data, "image/PNG"}, {});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "unsupported image type");
}

TEST(ChatImageJSONTest, OneObjectOrAListDecodes) {
  auto one = decodeImageAttachments(R"(  {"data":"QQ==","media_type":"image/png","extra":1})");
  ASSERT_TRUE(one) << one.error().text();
  ASSERT_THAT(*one, SizeIs(1));
  EXPECT_EQ((*one)[0].data, "QQ==");
  EXPECT_EQ((*one)[0].mediaType, "image/png");
  auto list = decodeImageAttachments(R"([{"data":"QQ==","media_type":"image/png"},{"data":"Qg=="}])");
  ASSERT_TRUE(list) << list.error().text();
  // The second object had no media_type; it decodes to an empty text and is written out as such,
  // and validate() is what refuses it.
  EXPECT_EQ(dumpJSON(toJSON(*list)),
            R"([{"data":"QQ==","media_type":"image/png"},{"data":"Qg==","media_type":""}])");
  EXPECT_THAT(decodeImageAttachments("null"), ::testing::Optional(IsEmpty()));
  // Empty input is an error, unlike null, which means no attachments.
  for (const char* bad : {"", "\"x\"", "[1]", R"({"data":5})", "[{"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeImageAttachments(bad));
  }
}

TEST(ChatImageJSONTest, ContentBlocksPutTheImagesBeforeTheText) {
  auto blocks = contentBlocks({png("a"), {"Yg==", "image/jpeg"}}, "look");
  std::vector<std::string> wire;
  for (const auto& b : blocks) wire.push_back(*marshalJSON(b));
  EXPECT_THAT(
      wire,
      ElementsAre(R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"YQ=="}})",
                  R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"Yg=="}})",
                  R"({"type":"text","text":"look"})"));
  // An empty text adds no text block, so the image stands alone.
  EXPECT_THAT(contentBlocks({png()}, ""), SizeIs(1));
  EXPECT_THAT(contentBlocks({}, "only text"), SizeIs(1));
}

TEST(ChatImageReferenceTest, NamesAndIndexes) {
  // A leading bracket marks a list. One that does not parse, or that holds something other than
  // strings, gives no names and is not taken for a file name.
  const std::vector<std::pair<std::string, std::vector<std::string>>> refs = {
      {"", {}},          {"1.png", {"1.png"}}, {R"(["1.png","2.jpg"])", {"1.png", "2.jpg"}},
      {"[not json", {}}, {"[1,2]", {}},
  };
  for (const auto& [ref, names] : refs) EXPECT_EQ(chatImageNames(ref), names) << ref;
  EXPECT_THAT(chatImageURLs(7, ""), IsEmpty());

  // A wanted -1 stands for a refusal. An absent or empty index selects the first image, while
  // negative, fractional and non-numeric ones are errors.
  const std::vector<std::pair<std::string, std::int64_t>> indexes = {
      {"", 0},          {"index=", 0},   {"id=4", 0},       {"index=2", 2},
      {"index=-1", -1}, {"index=x", -1}, {"index=1.5", -1},
  };
  for (const auto& [query, want] : indexes) {
    SCOPED_TRACE(query);
    http::Request req;
    req.rawQuery = query;
    auto index = chatImageIndex(req);
    if (want < 0) {
      ASSERT_FALSE(index);
      EXPECT_EQ(index.error().text(), "invalid image index");
    } else {
      EXPECT_THAT(index, ::testing::Optional(want));
    }
  }
}

}  // namespace
}  // namespace kelto
