// What the fuzz targets share: the fuzzer's entry point, a reader that takes small decisions off
// the front of the input, and a response body that hands its bytes out in pieces. A reader's
// broken promise is a KELTO_CHECK, which aborts: a finding in the fuzzer and in the replay alike.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/http_client.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace kelto::fuzz {

// Leading bytes steer the target (which reader, where to split); the rest is the reader's input.
class FuzzInput {
 public:
  FuzzInput(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// A body read in pieces whose sizes follow `pattern` (0: the whole body in one read), so line
// and frame readers meet every split a network can make.
class PieceBody final : public http::ResponseBody {
 public:
  PieceBody(std::string_view data, std::uint8_t pattern) : data_(data), pattern_(pattern) {}

  Result<std::size_t> read(std::span<char> buf) override {
    if (closed_ || pos_ == data_.size()) return std::size_t{0};
    std::size_t n = data_.size() - pos_;
    if (pattern_ != 0) n = std::min<std::size_t>(n, 1 + (pattern_ + 13 * reads_++) % pattern_);
    n = std::min(n, buf.size());
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  void close() override { closed_ = true; }

 private:
  std::string_view data_;
  std::uint8_t pattern_;
  std::size_t pos_ = 0;
  std::size_t reads_ = 0;
  bool closed_ = false;
};

}  // namespace kelto::fuzz
