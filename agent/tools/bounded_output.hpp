// The one record through which tool output reaches a model: the head and tail of a byte budget,
// the whole stream watched for signs that it is not text, and long encoded runs cut out.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace kelto {

class BoundedToolOutput {
 public:
  explicit BoundedToolOutput(std::int64_t limit);
  BoundedToolOutput(const BoundedToolOutput&) = delete;
  BoundedToolOutput& operator=(const BoundedToolOutput&) = delete;

  // Never fails and never blocks a producer beyond the lock; several writers may share it.
  void write(std::string_view chunk);
  // Called only after the last writer has finished; final: the stream has ended.
  [[nodiscard]] bool isBinary(bool final) const;
  [[nodiscard]] std::string text(bool final) const;
  [[nodiscard]] std::int64_t total() const;

 private:
  void inspect(std::string_view chunk);

  mutable std::mutex mu_;
  std::int64_t limit_;
  std::int64_t headLimit_;
  std::int64_t tailLimit_;
  std::int64_t total_ = 0;
  std::string head_;
  std::string tail_;
  std::string pending_;  // an incomplete UTF-8 sequence carried to the next write
  bool binary_ = false;
};

// One ready string through a fresh record of the budget, rendered as final.
[[nodiscard]] std::string boundedToolText(std::string_view s, std::int64_t limit);
// The error with its message bounded to 2048 bytes; the cause stays reachable through it.
[[nodiscard]] Error boundedToolError(const Error& err);

[[nodiscard]] bool knownBinaryMediaType(std::string_view contentType);
[[nodiscard]] bool encodedMediaPrefix(std::string_view bytes);
[[nodiscard]] std::string_view trimUTF8End(std::string_view bytes);
// Runs of more than 2048 base64-like bytes become a one-line note.
[[nodiscard]] std::string collapseLongEncodedValues(std::string_view s);
[[nodiscard]] bool encodedValueByte(char c);

}  // namespace kelto
