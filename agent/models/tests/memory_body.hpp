// An answer body held in memory, for the readers of streamed answers: it can fail after its data
// and records whether it was closed.
#pragma once

#include <algorithm>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "base/error.hpp"
#include "base/http_client.hpp"

namespace kelto::testing {

class MemoryBody final : public http::ResponseBody {
 public:
  explicit MemoryBody(std::string data, std::optional<Error> failAtEnd = std::nullopt)
      : data_(std::move(data)), failAtEnd_(std::move(failAtEnd)) {}

  // Hands out a few bytes per read, so lines arrive split as they do on the wire.
  Result<size_t> read(std::span<char> buf) override {
    if (closed_) return size_t{0};
    if (pos_ == data_.size()) {
      if (failAtEnd_) return fail(*failAtEnd_);
      return size_t{0};
    }
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{7}});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    return n;
  }
  void close() override { closed_ = true; }
  bool closed() const { return closed_; }

 private:
  std::string data_;
  std::optional<Error> failAtEnd_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace kelto::testing
