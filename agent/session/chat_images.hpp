// Images attached to a user message: the record and its JSON forms, the per-message limits, the
// model's content blocks, and their storage as files in the data directory's images folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "models/message.hpp"

namespace kelto {

class Clock;
namespace http {
class Request;
}

struct ImageData {
  std::string data{};       // standard base64; storing also accepts a data URL
  std::string mediaType{};  // image/png, image/jpeg, image/gif or image/webp
};

// JSON: a list of image objects, or for convenience one image object.
using ImageAttachments = std::vector<ImageData>;

inline constexpr int kMaxImagesPerMessage = 10;
inline constexpr std::size_t kMaxImageEncodedChars = 11184812;  // padded base64 of 8 MiB
inline constexpr std::size_t kMaxImageBytes = 8388608;
inline constexpr std::size_t kMaxMessageImageBytes = 20971520;

// {"data": ..., "media_type": ...}
[[nodiscard]] nlohmann::ordered_json toJSON(const ImageData& image);
[[nodiscard]] nlohmann::ordered_json toJSON(const ImageAttachments& images);
[[nodiscard]] Result<ImageData> imageDataFromJSON(const nlohmann::json& j);
// An object is one image, a list its images, null none.
[[nodiscard]] Result<ImageAttachments> imageAttachmentsFromJSON(const nlohmann::json& j);
// From text: after trimming white space, a value that begins with "{" is one image.
[[nodiscard]] Result<ImageAttachments> decodeImageAttachments(std::string_view text);

// The per-message limits, image by image in order; the first failure is returned.
[[nodiscard]] Status validate(const ImageAttachments& images);

// A request's single image and list merged (not both), then validated.
[[nodiscard]] Result<ImageAttachments> combineChatImages(const std::optional<ImageData>& image,
                                                         const ImageAttachments& images);

// The images as base64 image blocks in order, then the text as a text block unless empty.
[[nodiscard]] std::vector<ContentBlock> contentBlocks(const ImageAttachments& images, std::string_view text);

// Writes each image as a file of the images folder and returns the message's reference: empty
// for none, the file name for one, a JSON list of names for several. When one cannot be stored,
// the files of this call are removed and it fails with "could not save image attachments".
[[nodiscard]] Result<std::string> storeChatImages(const ImageAttachments& images);
// The file name of one stored image; empty when it could not be stored (the reason is logged).
[[nodiscard]] std::string storeChatImage(const ImageData& image);
// <data directory>/images
[[nodiscard]] std::string chatImagesDir();

// The file names of a reference; none for an empty reference or an undecodable list.
[[nodiscard]] std::vector<std::string> chatImageNames(std::string_view reference);
// The web UI links of a stored message's images, by their position in the reference.
[[nodiscard]] std::vector<std::string> chatImageURLs(std::int64_t messageID, std::string_view reference);
// The query parameter "index": absent or empty is 0; anything but a non-negative integer fails
// with "invalid image index".
[[nodiscard]] Result<std::int64_t> chatImageIndex(const http::Request& request);

// The clock that names stored files; nullptr restores the real one.
void setChatImageClockForTesting(const Clock* clock);

}  // namespace kelto
