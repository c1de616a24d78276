// Temporary stand-in: head and tail with the omission note, no binary or encoded-run checks.
#include "tools/bounded_output.hpp"

#include <fmt/format.h>

namespace kelto {

BoundedToolOutput::BoundedToolOutput(std::int64_t limit)
    : limit_(limit), headLimit_(3 * limit / 4), tailLimit_(limit - 3 * limit / 4) {}

void BoundedToolOutput::write(std::string_view p) {
  std::lock_guard lk(mu_);
  total_ += static_cast<std::int64_t>(p.size());
  std::size_t room = static_cast<std::size_t>(headLimit_) - head_.size();
  std::size_t h = std::min(room, p.size());
  head_.append(p.substr(0, h));
  p.remove_prefix(h);
  const auto tl = static_cast<std::size_t>(tailLimit_);
  if (p.size() >= tl) {
    tail_.assign(p.substr(p.size() - tl));
  } else if (!p.empty()) {
    if (tail_.size() + p.size() > tl) tail_.erase(0, tail_.size() + p.size() - tl);
    tail_.append(p);
  }
}

bool BoundedToolOutput::isBinary(bool) const { return false; }

std::string BoundedToolOutput::text(bool) const {
  if (total_ <= limit_) return head_ + tail_;
  return head_ +
         fmt::format("\n... [{} output bytes omitted; showing beginning and end] ...\n",
                     total_ - static_cast<std::int64_t>(head_.size() + tail_.size())) +
         tail_;
}

std::int64_t BoundedToolOutput::total() const { return total_; }

std::string boundedToolText(std::string_view s, std::int64_t limit) {
  BoundedToolOutput out(limit);
  out.write(s);
  return out.text(true);
}

}  // namespace kelto
