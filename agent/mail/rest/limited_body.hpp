// Reading a provider's answer body with a size limit, closed on every path.
#pragma once

#include <cstddef>
#include <string>

#include "base/http_client.hpp"

namespace kelto::mail {

enum class ReadOutcome { kOK, kTooLarge, kFailed };

// At most limit bytes into out; the byte after them makes the answer too large. A null body reads
// as empty.
[[nodiscard]] ReadOutcome readLimited(http::ResponseBody* body, std::size_t limit, std::string& out);

// Closes the body when the answer goes out of scope, whatever was read of it.
class BodyCloser {
 public:
  explicit BodyCloser(http::ResponseBody* body) : body_(body) {}
  ~BodyCloser() {
    if (body_) body_->close();
  }
  BodyCloser(const BodyCloser&) = delete;
  BodyCloser& operator=(const BodyCloser&) = delete;

 private:
  http::ResponseBody* body_;
};

}  // namespace kelto::mail
