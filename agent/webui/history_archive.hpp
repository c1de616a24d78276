// The history archive (conversations_deleted): moving conversation rows into it, titles of
// archived conversations, statistics, purge, daily expiry, and the search over live and archived
// messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "base/like_pattern.hpp"
#include "core/base_routes.hpp"

namespace kelto {

class Database;
class DBTx;

// Which conversations an archive takes: one key, or every conversation.
struct ArchiveFilter {
  std::optional<std::string> sessionKey;

  static ArchiveFilter session(std::string key) { return {std::move(key)}; }
  static ArchiveFilter all() { return {}; }
};

// Moves the filter's conversation rows into the archive with the reason, in one transaction;
// returns how many rows were moved.
[[nodiscard]] Result<std::int64_t> archiveConversations(const ArchiveFilter& filter, std::string_view reason);
// The same steps inside the caller's transaction, stamping rows with deletedAt; the caller
// commits. Returns how many conversation rows were removed.
[[nodiscard]] Result<std::int64_t> archiveConversationsTx(const Context& ctx, DBTx& tx,
                                                          const ArchiveFilter& filter,
                                                          std::string_view reason,
                                                          std::string_view deletedAt);

// Gives the untitled conversations archived at deletedAt a title made from their first user row.
void fillArchiveTitles(std::string_view deletedAt);

struct ArchiveStats {
  std::int64_t count = 0;
  std::string oldest;  // smallest deleted-at text, "" when empty
};
[[nodiscard]] ArchiveStats archiveStats();

// Empties the archive and the compaction checkpoints; returns the archived rows removed.
[[nodiscard]] Result<std::int64_t> purgeArchive();
// Removes archived rows (and checkpoints) deleted before the cut-off, an RFC 3339 UTC time;
// deleted-at texts in the database's "YYYY-MM-DD HH:MM:SS" form compare by the same clock.
[[nodiscard]] Result<std::int64_t> expireHistoryArchive(std::string_view cutoff);
// Drops archived tool steps and summaries that no live or archived row refers to any more.
void pruneCompactionArchive();

// Days archived rows are kept: 30 when unset, 0 (never expire) when negative.
[[nodiscard]] int effectiveArchiveRetention(int configured);
// Expires archived history at start and then every 24 hours, until ctx ends.
void archiveRetentionLoop(const Context& ctx);

// Lower-cased rune by rune; an invalid byte becomes U+FFFD, so the length may change.
[[nodiscard]] std::string lowerText(std::string_view s);
// An excerpt of the text around the first case-insensitive match of the query, on one line.
[[nodiscard]] std::string snippetAround(std::string_view text, std::string_view query);

// /ui/api/search: GET searches or reports statistics, POST {"action":"purge"} empties the archive.
void uiHandleSearch(http::ResponseWriter& w, http::Request& r);
// Registers /ui/api/search and its AI search, /ui/api/search/smart, behind the web UI's sign-in wrapper.
void registerArchiveWebUIRoutes(http::ServeMux& mux, const RouteGuard& wrap);

}  // namespace kelto
