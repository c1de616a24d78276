// Project retention: the minute pass that archives, deletes or purges the idle conversations of
// projects with a retention policy, the purge and its queue of unfinished clean-ups, and the
// forgetting of a removed conversation's in-memory state.
#pragma once

#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/text.hpp"

namespace kelto {

class DBTx;

// One pass at once, then one every 60 seconds until the context ends.
void projectRetentionLoop(const Context& ctx);
// One pass under the run lock; every failure of it, joined.
[[nodiscard]] Status runProjectRetention(SysTime now);
// Applies the project's action to one conversation when it is due, idle and not busy.
[[nodiscard]] Status retainProjectSession(const std::string& sessionKey, SysTime now);
// Removes every trace of the conversation inside tx and queues its file and index clean-up.
[[nodiscard]] Status purgeSessionHistoryTx(const Context& ctx, DBTx& tx, const std::string& sessionKey);
// Finishes every queued purge (nothing while the semantic indexer runs).
[[nodiscard]] Status retryRetentionPurges();
// Removes the purged conversation's vectors and unused images, then its queue row.
[[nodiscard]] Status finishRetentionPurge(const std::string& sessionKey);
// Drops the caches, registry entries and mailbox of a deleted or purged conversation.
void forgetRetainedSession(const std::string& sessionKey);

}  // namespace kelto
