// The local semantic index: one embedding per conversation message in memory_embeddings.db, the
// indexer pass and task, reset and status.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "knowledge/context_memory_index.hpp"

namespace kelto {

class Clock;
class Database;

inline constexpr std::string_view kSemanticStoreFile = "memory_embeddings.db";

// The store of the live data directory, opened and prepared on first use; null when that failed
// (logged once, not retried for the same file).
[[nodiscard]] std::shared_ptr<Database> openSemanticDB();
// The indexer's lock, tried without waiting: not owning while a pass or a reset runs. Purges hold
// it so that no vector of a removed conversation is written back meanwhile.
[[nodiscard]] std::unique_lock<std::mutex> trySemanticIndexLock();
// "" when the key or the store is missing.
[[nodiscard]] std::string semanticMetaGet(std::string_view key);
// Errors are ignored: the value only saves work.
void semanticMetaSet(std::string_view key, std::string_view value);

// -1 when the lengths differ, either is empty or either norm is 0.
[[nodiscard]] double cosine(const std::vector<float>& a, const std::vector<float>& b);
// The text the index takes from a conversations row (its readable text, indexableText, of a user
// or assistant row worth indexing); "" when the row is not indexed.
[[nodiscard]] std::string semanticIndexText(std::string_view role, std::string_view content);

// One pass: the contextual pass with contextual memory selected, else the local one.
[[nodiscard]] IndexPass semanticIndexOnce(const Context& ctx);
// Empties the store and its position.
[[nodiscard]] Status resetSemanticIndex(Database& store);
// Starts indexing over (contextual: marks every conversation for re-indexing), then wakes the
// indexer.
void semanticReindex();
// "HH:MM <text>" of the last local failure; "" when none.
[[nodiscard]] std::string semanticLastError();

// The indexer task: a pass at once, then one per tick or, 2 s after a wake, per wake.
void runSemanticIndexerLoop(const Context& ctx, const Clock& clock);

}  // namespace kelto
