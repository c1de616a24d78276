// Contextual memory indexing: source texts, segmentation of a conversation into embedded
// segments, and the pass that brings pending conversations up to date.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// What an indexing pass stored, and the error that ended it, if any (the count stays valid).
struct IndexPass {
  std::int64_t stored = 0;
  Status status{};
};

struct ContextSource {
  std::int64_t id = 0;
  std::string role;
  std::string text;
  std::string created;
};

struct ContextChunk {
  std::string text;
  std::int64_t first = 0;
  std::int64_t last = 0;
};

struct ContextSegment {
  std::string key;  // "<first message id>:<segment number>"
  std::string hash;
  std::string header;
  std::string started;
  std::string ended;
  std::vector<ContextChunk> chunks;
  std::int64_t previousFirst = 0;
  std::int64_t previousLast = 0;
};

// A revision raised while a conversation was being indexed; not a failure.
const Error& errContextSourceChanged();

// The first `chars` characters and "…" when the text is longer.
[[nodiscard]] std::string contextCut(std::string_view text, size_t chars);
// "" for rows that are not indexed; secrets redacted.
[[nodiscard]] std::string contextSourceText(std::string_view role, std::string_view content);
// RFC 3339, else "YYYY-MM-DD HH:MM:SS" as UTC; nullopt when neither.
[[nodiscard]] std::optional<std::chrono::system_clock::time_point> contextTime(std::string_view text);
// The segments of a conversation's sources (in id order).
[[nodiscard]] std::vector<ContextSegment> contextSegments(std::string_view title,
                                                          const std::vector<ContextSource>& sources);

// Up to 5 due conversations.
[[nodiscard]] IndexPass contextMemoryIndexOnce(const Context& ctx);
// One conversation, at most 4 embedded segments.
[[nodiscard]] IndexPass contextMemoryIndexSession(const Context& ctx, const std::string& session);

}  // namespace kelto
