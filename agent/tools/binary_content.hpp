// Keeping binary bytes out of a model's text: which content is binary, the image kinds the chat
// shows, and the binary handling every file-reading tool applies before it returns text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

// Images larger than this are not copied for the model to see.
inline constexpr std::uint64_t kVisionImageLimit = 2 * 1024 * 1024;

// The extension of a sniffed image kind the chat shows (".png", ".jpg", ".webp", ".gif"); empty
// for any other content type.
[[nodiscard]] std::string_view imageExtension(std::string_view contentType);

// True when the bytes are not valid UTF-8, hold a zero byte, or begin as a PDF or zip file.
[[nodiscard]] bool binaryFileContent(std::string_view bytes);

// binaryFileContent over a stream fed in pieces of any size.
class BinaryScan {
 public:
  void feed(std::string_view chunk);
  // Called after the last piece: an unfinished character at the end counts as binary.
  [[nodiscard]] bool binary() const { return binary_ || !carry_.empty(); }

 private:
  std::string start_;  // the first bytes, for the format signatures
  std::string carry_;  // a character split between two pieces
  bool binary_ = false;
};

// What a file looks like to the binary handling: its start (all of it when size is at most
// kVisionImageLimit), its size and whether the whole content is binary.
struct FileSample {
  std::string_view head;
  std::uint64_t size = 0;
  bool binary = false;
};

// handled false: the bytes are text and the caller goes on. handled true: result is the tool's
// answer, an image copy with its link or the refusal of a binary file.
struct BinaryFileRead {
  bool handled = false;
  Result<std::string> result{};
};
[[nodiscard]] BinaryFileRead readBinaryFile(std::string_view path, std::string_view bytes);
[[nodiscard]] BinaryFileRead readBinaryFile(std::string_view path, const FileSample& file);

}  // namespace kelto
