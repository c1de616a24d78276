// code_search: semantic search over the project repositories the manager indexes; the agent
// forwards the query and turns the hits into directions for the model.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "manager/manager_client.hpp"

namespace kelto {

struct CodeSearchHit {
  std::string chunkID{};
  std::string file{};
  std::string language{};
  std::int64_t lineStart = 0;
  std::int64_t lineEnd = 0;
  std::string content{};
  double distance = 0;
  double score = 0;
};

struct CodeSearchResponse {
  std::string repo{};
  std::string query{};
  std::int64_t k = 0;
  std::vector<CodeSearchHit> results{};
  std::int64_t queryTokens = 0;
  std::int64_t queryChunkCount = 0;
};

// Manager calls go through callManager with `options` (tests shorten its waits).
[[nodiscard]] Result<std::string> executeCodeSearch(const Context& ctx, std::string_view input,
                                                    const ManagerCallOptions& options = {});
// The repository searched when the input names none: the first ready vector index, else the first.
[[nodiscard]] Result<std::string> pickDefaultRepoForCodeSearch(const Context& ctx,
                                                               const ManagerCallOptions& options = {});
// nonEnglish: the query held a character outside ASCII.
[[nodiscard]] std::string formatCodeSearchResults(const CodeSearchResponse& reply, bool nonEnglish);

}  // namespace kelto
