// Web search through the search helpers of the model service's catalog models: which models
// search, a one-shot chat request to them, and the hits cut out of their answers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/json_scan.hpp"
#include "tools/web_search.hpp"

namespace kelto {

// Catalog models with a search helper: those whose helper kinds mention tavily first, each group
// in id order. wait: fetch a stale catalog first.
[[nodiscard]] std::vector<std::string> plimboSearchModels(bool wait);
// At most the first two search models; an affinity or capacity failure is not tried again.
[[nodiscard]] Result<std::vector<WebSearchHit>> searchPlimbo(const Context& ctx, std::string_view query);
[[nodiscard]] Result<std::vector<WebSearchHit>> plimboSearchOnce(const Context& ctx, std::string_view model,
                                                                 std::string_view query);

struct AuxSplit {
  std::string answer{};
  std::vector<WebSearchHit> hits{};
};
// Cuts the auxiliary hit objects out of an answer; blocks that do not close or yield nothing stay
// in the answer.
[[nodiscard]] AuxSplit splitPlimboAux(std::string_view text);
// The hits of one auxiliary object; none when it does not decode.
[[nodiscard]] std::vector<WebSearchHit> parseAuxHits(std::string_view objectText);

}  // namespace kelto
