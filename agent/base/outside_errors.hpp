// Errors that outside services answer with, kept to a size the log can carry: an excerpt of their
// bodies, and a failure that a loop meets again and again logged as a count.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kelto {

// How much of a body that an outside service sent with an error goes into an error text: a
// manager or provider may answer with a whole error page, and a retry loop logs it again and again.
inline constexpr size_t kOutsideBodyExcerptBytes = 512;
// body itself when it fits; otherwise its first kOutsideBodyExcerptBytes (never splitting a
// character) followed by "… (<size> bytes)".
[[nodiscard]] std::string bodyExcerpt(std::string_view body);

// The log of a failure that a loop meets again and again: the first of a run of equal texts is
// logged whole, the repeats only as a count, and only at the 2nd, 3rd, 5th, 9th... time in a row,
// so a failure that lasts for days costs a few lines.
class RepeatedFailureLog {
 public:
  // What to log for this occurrence of `text`: the text itself when it differs from the last
  // one, "the same error again (<n> in a row)" at a counted repeat, nothing at the others.
  [[nodiscard]] std::optional<std::string> next(std::string_view text);

 private:
  std::string last_;
  std::uint64_t inARow_ = 0;
};

}  // namespace kelto
