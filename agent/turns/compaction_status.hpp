// Where a conversation stands with compaction: thresholds, what is due and whether it runs, the
// live progress of running compactions, and the model that writes summaries.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/context.hpp"

namespace kelto {

struct CompactionProgress {
  std::string stage{};  // preparing, summarizing, consolidating, saving
  std::int64_t completed = 0;
  std::int64_t total = 0;
  std::string startedAt{};  // UTC, RFC 3339
};

struct CompactionStatus {
  std::string mode = "smart";  // smart, cycle or engine
  std::string model{};
  double recommendAt = 0;
  double automaticAt = 0;
  double urgentAt = 0;
  bool cacheAware = false;
  bool recommended = false;
  bool automaticDue = false;
  bool automaticEnabled = false;
  bool canCompact = false;
  bool urgentDue = false;
  bool busy = false;
  std::optional<CompactionProgress> progress{};
};

[[nodiscard]] nlohmann::ordered_json toJSON(const CompactionProgress& progress);
// `model` and `progress` are left out when empty.
[[nodiscard]] nlohmann::ordered_json toJSON(const CompactionStatus& status);

// The trimmed compaction_model setting, else the conversation's API model.
[[nodiscard]] std::string compactionModelFor(const std::string& session);

// extra: tokens about to be added to the conversation.
[[nodiscard]] CompactionStatus compactionStatusWith(const Context& ctx, const std::string& session,
                                                    std::int64_t extra = 0);

// The same with no extra tokens, for a caller that holds the conversation's contextUsageEstimate
// already: the history is not estimated twice.
[[nodiscard]] CompactionStatus compactionStatusWithUsage(const Context& ctx, const std::string& session,
                                                         std::int64_t used);

// The status's automaticDue and urgentDue alone, as a turn asks before and after it: the reads
// that can only clear them are made once the conversation fills enough of its window.
struct CompactionDue {
  bool automatic = false;
  bool urgent = false;
};
[[nodiscard]] CompactionDue compactionDueWith(const Context& ctx, const std::string& session,
                                              std::int64_t extra = 0);

// A live turn, a running agent loop or a live voice session of the conversation.
[[nodiscard]] bool compactionSessionBusy(const std::string& session);

// Starts the conversation's progress entry ("preparing", counts 0), replacing an earlier one;
// the function returned removes it unless a later call replaced it.
[[nodiscard]] std::function<void()> beginCompactionProgress(const std::string& session);
// A negative total adds completed to the count; otherwise both counts are replaced.
void updateCompactionProgress(const std::string& session, const std::string& stage, std::int64_t completed,
                              std::int64_t total);
[[nodiscard]] std::optional<CompactionProgress> compactionProgressFor(const std::string& session);

}  // namespace kelto
