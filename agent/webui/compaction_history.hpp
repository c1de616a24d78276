// Compaction checkpoints: a read-only copy of a conversation's visible transcript saved in the
// transaction of each compaction or context reset, and their route.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

class DBTx;

// The text with fenced code numbered out and white space collapsed, cut to n code points
// followed by "…" when longer.
[[nodiscard]] std::string compactionExcerpt(std::string_view text, size_t n);

// Saves the checkpoint of the conversation inside the caller's transaction: the snapshot of all
// its rows, the title and summary from the records up to lastCompactedID. Any error is the
// caller's, whose transaction then fails as a whole.
[[nodiscard]] Status saveCompactionHistoryTx(const Context& ctx, DBTx& tx, const std::string& sessionKey,
                                             std::int64_t lastCompactedID, std::int64_t compacted);

// GET /ui/api/compactions?session_key=[&id=[&offset=]][&before=].
void uiHandleCompactionHistory(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
