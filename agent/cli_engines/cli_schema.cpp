// Schema functions of the coding-CLI engines.
#include "cli_engines/cli_schema.hpp"

#include "base/log.hpp"
#include "core/db/database.hpp"

namespace kelto {

// Creates the usage table keyed by session_key, so a session has at most one row of token and turn
// totals. IF NOT EXISTS lets it run on each start but leaves an older table's columns unchanged,
// and the caller gets no sign of failure.
void initClaudeCodeUsageSchema(Database& db) {
  auto r = db.exec(Context::background(),
                   "CREATE TABLE IF NOT EXISTS claude_session_usage ("
                   "session_key TEXT PRIMARY KEY, session_uuid TEXT, model TEXT, "
                   "input_tokens INTEGER NOT NULL DEFAULT 0, output_tokens INTEGER NOT NULL DEFAULT 0, "
                   "cache_read_tokens INTEGER NOT NULL DEFAULT 0, cache_create_tokens INTEGER NOT NULL DEFAULT 0, "
                   "turn_count INTEGER NOT NULL DEFAULT 0, last_updated DATETIME DEFAULT (datetime('now')))");
  if (!r) KLOG("[claude-usage] schema init failed: {}", r.error().text());
}

}  // namespace kelto
