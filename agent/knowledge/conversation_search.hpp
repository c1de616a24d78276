// conversation_search on a standalone agent: past conversations and memory notes searched
// together, fused by rank and, with a Plimbo key, reranked by the model service.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "knowledge/recall.hpp"

namespace kelto {

inline constexpr std::string_view kRerankModel = "kelto-rerank";

// The tool's result text, or the refusal the model reads.
[[nodiscard]] Result<std::string> executeLocalConversationSearch(const Context& ctx, std::string_view input);
// The bearer for the rerank request; "" when reranking is not available.
[[nodiscard]] std::string recallRerankKey();
// The candidates the service ranked, best first; the error texts are shown to the model.
[[nodiscard]] Result<std::vector<RecallHit>> rerankRecall(const Context& ctx, std::string_view key,
                                                          std::string_view query,
                                                          const std::vector<RecallHit>& candidates, int limit);

}  // namespace kelto
