// Chat image attachments: JSON forms, limits, content blocks and files in the images folder.
#include "session/chat_images.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/http_server.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/config.hpp"

namespace kelto {
namespace {

// Turns image attachments from JSON into checked records, then into base64 content blocks for the
// model or files in the images folder. Attachments read by the JSON functions go through
// combineChatImages, which validates them; storeChatImages writes the files and returns a
// reference that chatImageNames later takes apart. A position in that reference is what
// chatImageURLs puts in a link and chatImageIndex reads back. The state shared between calls is
// gClock, a pointer this code does not own: a test's clock must outlive its use, and null means
// the real one.
std::atomic<const Clock*> gClock{nullptr};

// The acquire load pairs with the release store in setChatImageClockForTesting, so a thread that
// sees the new pointer also sees the clock behind it fully built.
const Clock& imageClock() {
  const Clock* c = gClock.load(std::memory_order_acquire);
  return c ? *c : realClock();
}

// Exact match: image/PNG or a type with parameters is refused. A type added here also needs a line
// in extensionFor, or its files are named .jpg.
bool supportedMediaType(std::string_view type) {
  return type == "image/png" || type == "image/jpeg" || type == "image/gif" || type == "image/webp";
}

std::string_view extensionFor(std::string_view mediaType) {
  if (mediaType == "image/png") return "png";
  if (mediaType == "image/webp") return "webp";
  if (mediaType == "image/gif") return "gif";
  return "jpg";
}

// Standard padded base64 in its one canonical spelling, as a strict decoder reads it: the
// unused low bits of the last character before the padding must be zero.
Result<std::string> decodeStrict(std::string_view data) {
  auto decoded = base64Decode(data, Base64::kStd);
  if (!decoded) return decoded;
  // One byte beyond a multiple of three leaves 4 unused bits in the last character, two bytes
  // leave 2. In QQ== the Q is 16, whose low four bits are 0; QR== spells the same byte, but R is
  // 17, so it is refused.
  const std::size_t tail = decoded->size() % 3;
  if (tail == 0) return decoded;
  const auto last = data.find_last_not_of("=\r\n");
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto value = kAlphabet.find(data[last]);  // the decoder accepted it, so it is there
  if ((value & (tail == 1 ? 0xF : 0x3)) != 0) return fail("non-canonical base64");
  return decoded;
}

// The image bytes of stored data: a data URL's prefix dropped; padded, else unpadded base64.
Result<std::string> decodeForStore(std::string_view data) {
  if (auto at = data.find("base64,"); at != std::string_view::npos) data.remove_prefix(at + 7);
  // The unpadded decoder gets its turn only after this one fails, so data with missing or
  // miscounted padding can still be stored.
  if (auto padded = base64Decode(data, Base64::kStd)) return padded;
  while (!data.empty() && data.back() == '=') data.remove_suffix(1);
  return base64Decode(data, Base64::kRawStd);
}

// Creates the file exclusively: an image stored in the same nanosecond, by this message or
// another turn, takes the next free name instead of replacing the other.
Result<std::string> writeNewImageFile(const std::string& dir, std::string_view ext, std::string_view bytes) {
  // The name is the clock's nanoseconds, and a taken name adds 1: with 500.png present, the next
  // image becomes 501.png.
  auto ns =
      std::chrono::duration_cast<std::chrono::nanoseconds>(imageClock().wallNow().time_since_epoch()).count();
  constexpr int kAttempts = 1000;
  for (int i = 0; i < kAttempts; ++i, ++ns) {
    std::string name = fmt::format("{}.{}", ns, ext);
    auto st = writeFileExclusive(dir + "/" + name, bytes, 0600);
    if (st) return name;
    // Only a name clash is worth another try; other errors end the loop at once and reach the
    // caller unchanged.
    if (!isExist(st.error())) return fail(st.error());
  }
  return fail(fmt::format("no free file name after {} tries", kAttempts));
}

}  // namespace

nlohmann::ordered_json toJSON(const ImageData& image) {
  nlohmann::ordered_json j;
  j["data"] = image.data;
  j["media_type"] = image.mediaType;
  return j;
}

nlohmann::ordered_json toJSON(const ImageAttachments& images) {
  auto list = nlohmann::ordered_json::array();
  for (const auto& image : images) list.push_back(toJSON(image));
  return list;
}

Result<ImageData> imageDataFromJSON(const nlohmann::json& j) {
  if (!j.is_object() && !j.is_null())
    return fail(fmt::format("image: expected an object, got {}", jsonKind(j)));
  ImageData image;
  TRY(readField(j, "data", image.data));
  TRY(readField(j, "media_type", image.mediaType));
  return image;
}

Result<ImageAttachments> imageAttachmentsFromJSON(const nlohmann::json& j) {
  if (j.is_null()) return ImageAttachments{};
  if (j.is_object()) return ImageAttachments{TRY(imageDataFromJSON(j))};
  if (!j.is_array()) return fail(fmt::format("images: expected a list, got {}", jsonKind(j)));
  ImageAttachments images;
  images.reserve(j.size());
  // One bad item fails the whole list, so positions in the result match those in the input.
  for (const auto& item : j) images.push_back(TRY(imageDataFromJSON(item)));
  return images;
}

// A value that begins with "{" is an object, which the tree reader takes as one image.
Result<ImageAttachments> decodeImageAttachments(std::string_view text) {
  return imageAttachmentsFromJSON(TRY(parseJSON(trimSpace(text))));
}

Status validate(const ImageAttachments& images) {
  if (images.size() > static_cast<std::size_t>(kMaxImagesPerMessage))
    return fail(fmt::format("attach at most {} images per message", kMaxImagesPerMessage));
  std::size_t total = 0;
  for (const auto& image : images) {
    if (!supportedMediaType(image.mediaType)) return fail("unsupported image type");
    // Checked before decoding, so an oversized string costs no decode. The limit is 4 characters
    // for each group of 3 bytes begun: 8388608 bytes need 2796203 groups, or 11184812 characters.
    if (image.data.size() > kMaxImageEncodedChars) return fail("image attachment exceeds 8 MB");
    auto decoded = decodeStrict(image.data);
    // The encoded limit alone is not exact: 2796203 full groups without padding hold 8388609
    // bytes, one too many.
    if (!decoded || decoded->empty() || decoded->size() > kMaxImageBytes)
      return fail("invalid image attachment");
    total += decoded->size();
    // Decoded bytes are summed: two images of 8 MiB and one of 4 MiB just fit, three of 8 MiB do
    // not.
    if (total > kMaxMessageImageBytes) return fail("image attachments exceed 20 MB per message");
  }
  return {};
}

Result<ImageAttachments> combineChatImages(const std::optional<ImageData>& image,
                                           const ImageAttachments& images) {
  // An empty list beside a single image is no conflict; with neither given, the result is an empty
  // list that passes validation.
  if (image && !images.empty()) return fail("use either image or images, not both");
  ImageAttachments out = image ? ImageAttachments{*image} : images;
  TRY(validate(out));
  return out;
}

std::vector<ContentBlock> contentBlocks(const ImageAttachments& images, std::string_view text) {
  std::vector<ContentBlock> blocks;
  blocks.reserve(images.size() + 1);
  for (const auto& image : images) {
    blocks.push_back(ContentBlock{
        .type = "image",
        .source = ImageSource{.type = "base64", .mediaType = image.mediaType, .data = image.data}});
  }
  if (!text.empty()) blocks.push_back(ContentBlock{.type = "text", .text = std::string(text)});
  return blocks;
}

std::string chatImagesDir() { return config()->dataDir + "/images"; }

std::string storeChatImage(const ImageData& image) {
  // The empty string is the failure sign storeChatImages looks for, so one image without data
  // makes the storing of the whole message fail.
  if (image.data.empty()) return "";
  auto bytes = decodeForStore(image.data);
  if (!bytes) {
    KLOG("[chat-image] decode failed: {}", bytes.error());
    return "";
  }
  const std::string dir = chatImagesDir();
  if (auto made = makeDirs(dir, 0700); !made) {
    KLOG("[chat-image] mkdir: {}", made.error());
    return "";
  }
  auto name = writeNewImageFile(dir, extensionFor(image.mediaType), *bytes);
  if (!name) {
    KLOG("[chat-image] write: {}", name.error());
    return "";
  }
  return *name;
}

Result<std::string> storeChatImages(const ImageAttachments& images) {
  std::vector<std::string> names;
  names.reserve(images.size());
  for (const auto& image : images) {
    std::string name = storeChatImage(image);
    if (name.empty()) {
      const std::string dir = chatImagesDir();
      // The list holds just the files this call has written, so the cleanup touches no other
      // message's images. A failed removal is logged and the rest are still tried.
      for (const auto& written : names) {
        if (auto removed = removeFile(dir + "/" + written); !removed)
          KLOG("[chat-image] remove {}: {}", written, removed.error());
      }
      return fail("could not save image attachments");
    }
    names.push_back(std::move(name));
  }
  if (names.empty()) return std::string();
  // A lone name is returned bare. chatImageNames tells the two forms apart by the leading bracket,
  // which a name made from the clock's number does not have.
  if (names.size() == 1) return names.front();
  return dumpJSON(nlohmann::json(names));
}

std::vector<std::string> chatImageNames(std::string_view reference) {
  reference = trimSpace(reference);
  if (reference.empty()) return {};
  if (!reference.starts_with("[")) return {std::string(reference)};
  auto parsed = parseJSON(reference);
  if (!parsed || !parsed->is_array()) return {};
  std::vector<std::string> names;
  for (const auto& item : *parsed) {
    // One entry that is not a string empties the whole result; skipping it would shift the later
    // positions, and links address images by position.
    if (!item.is_string()) return {};
    names.push_back(item.get<std::string>());
  }
  return names;
}

std::vector<std::string> chatImageURLs(std::int64_t messageID, std::string_view reference) {
  const auto names = chatImageNames(reference);
  std::vector<std::string> urls;
  urls.reserve(names.size());
  for (std::size_t i = 0; i < names.size(); ++i)
    urls.push_back(fmt::format("/ui/api/image?id={}&index={}", messageID, i));
  return urls;
}

Result<std::int64_t> chatImageIndex(const http::Request& request) {
  const std::string raw = request.query("index");
  if (raw.empty()) return 0;
  auto index = parseInt(raw);
  // No upper bound is applied, since the number of images is not known at this point; the caller
  // compares the index with the names it has.
  if (!index || *index < 0) return fail("invalid image index");
  return *index;
}

void setChatImageClockForTesting(const Clock* clock) { gClock.store(clock, std::memory_order_release); }

}  // namespace kelto
