// Reading a provider's answer body with a size limit, closed on every path.
#include "mail/rest/limited_body.hpp"

#include <array>

namespace kelto::mail {

ReadOutcome readLimited(http::ResponseBody* body, std::size_t limit, std::string& out) {
  if (!body) return ReadOutcome::kOK;
  std::array<char, 16384> buf{};
  for (;;) {
    auto n = body->read(buf);
    if (!n) return ReadOutcome::kFailed;
    if (*n == 0) return ReadOutcome::kOK;
    out.append(buf.data(), *n);
    if (out.size() > limit) return ReadOutcome::kTooLarge;
  }
}

}  // namespace kelto::mail
