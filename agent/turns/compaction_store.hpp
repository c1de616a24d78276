// The swap of a finished compaction into the conversation, in one serialisable transaction that
// proves nothing changed meanwhile, and the fingerprint of a conversation's execution steps.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"

namespace kelto {

class Database;
class DBTx;

// history: the rows read before the summarisation; count: how many of them the summary
// replaces. Every failure leaves the conversation, the archive and the steps as they were.
[[nodiscard]] Status replaceCompactionSnapshotOnce(const Context& ctx, const std::string& session,
                                                   const std::vector<Message>& history, std::int64_t count,
                                                   const std::string& summary, const std::string& receipt,
                                                   bool rotate, const std::string& fingerprint);

// 64 hex characters over every finished step; an unfinished step fails.
[[nodiscard]] Result<std::string> compactionToolSnapshot(const Context& ctx, Database& db,
                                                         const std::string& session);
[[nodiscard]] Result<std::string> compactionToolSnapshot(const Context& ctx, DBTx& tx,
                                                         const std::string& session);

}  // namespace kelto
