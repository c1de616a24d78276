// Where a conversation stands with compaction: thresholds, what is due and whether it runs.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.hpp"

namespace kelto {

struct CompactionStatus {
  std::string mode{};
  std::string model{};
  std::int64_t recommendAt = 0;
  std::int64_t automaticAt = 0;
  std::int64_t urgentAt = 0;
  bool cacheAware = false;
  bool recommended = false;
  bool automaticDue = false;
  bool automaticEnabled = false;
  bool canCompact = false;
  bool urgentDue = false;
  bool busy = false;
  std::string progress{};
};

[[nodiscard]] CompactionStatus compactionStatusWith(const Context& ctx, const std::string& session);

}  // namespace kelto
