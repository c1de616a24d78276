// The knowledge indexer, which embeds each due page's passages in the background, and the list
// and search of one knowledge base's pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "knowledge/knowledge_base.hpp"

namespace kelto {

class Clock;
class DBDriverConn;

inline constexpr std::chrono::seconds kKBIndexTick{20};
inline constexpr int kKBPagesPerTick = 5;
inline constexpr std::chrono::seconds kKBTickLimit{240};
inline constexpr size_t kKBEmbedBatch = 12;

// Runs a pass every tick of the clock until ctx ends.
void kbIndexerLoopOn(const Context& ctx, const Clock& clock);
// One pass: up to 5 pages under a 240 s limit, stopping at the first error or when none is due.
// Does nothing when knowledge work is not possible.
void kbIndexPass(const Context& ctx);

// Indexes at most one page; true when a page was claimed.
[[nodiscard]] Result<bool> kbIndexOne(const Context& ctx);

// A claimed page.
struct KBClaim {
  std::string kb{};
  std::string id{};
  std::int64_t version = 0;
  std::string body{};
  int attempts = 0;
};
// Claims the due page with the earliest next attempt, skipping rows others hold locked, and
// leases it for 5 minutes; nullopt when none is due.
[[nodiscard]] Result<std::optional<KBClaim>> kbClaimPage(const Context& ctx, DBDriverConn& conn);
// The delay before the next attempt after a failure, given the attempts before it.
[[nodiscard]] std::chrono::seconds kbRetryDelay(int attempts, std::chrono::seconds minimum);

// One search hit; toJSON writes the keys in their fixed order.
struct KBHit {
  std::string id{};
  std::string title{};
  std::string kind{};
  std::string key{};
  std::string status{};
  std::int64_t version = 0;
  std::string updatedAt{};
  std::string snippet{};
  std::vector<KBSource> sources{};
  std::string vectorStatus{};
  std::string vectorError{};
  double score = 0;
  nlohmann::ordered_json toJSON() const;
};

// Lists (no vector) or searches (a query vector of 1024 values) one knowledge base's pages.
[[nodiscard]] Result<std::vector<KBHit>> kbList(const Context& ctx, DBDriverConn& tx, std::string_view kb,
                                                const std::vector<float>& queryVector, const KBRequest& req);
// The snippet of a hit: the body from 250 bytes before the query's first match, or the fallback
// text, cut to 1500 bytes.
[[nodiscard]] std::string kbSnippet(std::string_view body, std::string_view query, std::string_view fallback);

}  // namespace kelto
