// Excerpts of outside error bodies and the count of a repeated failure.
#include "base/outside_errors.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace kelto {

std::string bodyExcerpt(std::string_view body) {
  if (body.size() <= kOutsideBodyExcerptBytes) return std::string(body);
  return fmt::format("{}… ({} bytes)", cutBytes(body, kOutsideBodyExcerptBytes), body.size());
}

std::optional<std::string> RepeatedFailureLog::next(std::string_view text) {
  if (inARow_ == 0 || text != last_) {
    last_ = std::string(text);
    inARow_ = 1;
    return last_;
  }
  ++inARow_;
  // Logged when the repeats so far are a power of two.
  const std::uint64_t repeats = inARow_ - 1;
  if ((repeats & (repeats - 1)) != 0) return std::nullopt;
  return fmt::format("the same error again ({} in a row)", inARow_);
}

}  // namespace kelto
