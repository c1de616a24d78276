// Contextual memory search: the per-context query-vector cache, the hybrid search over stored
// chunks and not-yet-indexed messages, and the messages around a hit.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "knowledge/recall.hpp"

namespace kelto {

inline constexpr std::string_view kContextTextFallbackNote =
    "Contextual embeddings unavailable; using PostgreSQL text retrieval.";

// The query's vector; with a cache on the context, one embedding per distinct query and key,
// shared by concurrent callers; a failure is not kept.
[[nodiscard]] Result<std::vector<float>> contextMemoryQuery(const Context& ctx, std::string_view query);

struct ContextSearch {
  std::vector<RecallHit> hits;
  std::string note;  // "" or the text fallback note, kept with an error too
  Status status{};
};

// mode "text": case-insensitive substring over chunks, no vectors; any other mode is hybrid.
// Without allProjects only conversations of the caller's project (or of none) are searched.
[[nodiscard]] ContextSearch contextMemorySearch(const Context& ctx, std::string_view query, std::string_view mode,
                                                bool allProjects);
// Up to three messages before and three after the hit, one line each; "" on any failure.
[[nodiscard]] std::string contextMemoryNeighbors(const Context& ctx, const RecallHit& hit);

}  // namespace kelto
