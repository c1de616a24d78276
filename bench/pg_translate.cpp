// PostgreSQL translation time of the store's own statements, beside the tokenizer alone.
//
//   pg_translate_bench
#include <cstdio>
#include <string>
#include <vector>

#include "bench_util.hpp"
#include "core/db/postgres_dialect.hpp"
#include "core/db/sql_tokens.hpp"

namespace kelto {
namespace {

// Operation count given to nsPerOp for each figure. The 11 statements have two figures each, so a
// change here scales 22 timed loops.
constexpr long kOps = 200'000;

// As written in agent/core and agent/turns.
const std::vector<std::pair<std::string, std::string>> kStatements = {
    {"history read",
     "SELECT c.id, c.role, CASE WHEN c.message_kind = 'template_start' THEN r.initial_message "
     "WHEN c.message_kind = 'context_summary' THEN "
     "(SELECT s.content FROM conversation_summaries s WHERE s.id = c.template_input_id) "
     "ELSE c.content END FROM conversations c LEFT JOIN session_template_runs r "
     "ON c.message_kind = 'template_start' AND r.request_id = c.template_input_id "
     "WHERE c.session_key = ? AND c.id >= ? ORDER BY c.id DESC LIMIT ?"},
    {"message insert",
     "INSERT INTO conversations (session_key, role, content, image_path) VALUES (?, ?, ?, NULLIF(?, ''))"},
    {"setting read", "SELECT value FROM settings WHERE key=?"},
    {"setting write",
     "INSERT OR REPLACE INTO settings (key, value, updated_at) VALUES (?, ?, datetime('now'))"},
    {"permission seed", "INSERT OR IGNORE INTO permissions (tool_name, allowed) VALUES (?, 1)"},
    {"last message time",
     "SELECT created_at FROM conversations WHERE session_key=? ORDER BY id DESC LIMIT 1"},
    {"manager id high-water",
     "SELECT COALESCE(MAX(manager_id), 0) FROM conversations WHERE session_key=? AND manager_id IS NOT NULL"},
    {"queue insert",
     "INSERT INTO chat_message_queue (id, session_key, body, image, mode, origin) "
     "VALUES (?, ?, ?, ?, ?, NULLIF(?, ''))"},
    {"queue pause",
     "INSERT INTO chat_queue_state (session_key, paused, reason) VALUES (?, 1, ?) "
     "ON CONFLICT(session_key) DO UPDATE SET paused=1, reason=excluded.reason"},
    {"queue recovery",
     "UPDATE chat_queue_state SET paused=1, reason='steering_unconfirmed' WHERE session_key IN "
     "(SELECT session_key FROM chat_message_queue WHERE state='dispatching')"},
    {"base tables (create)",
     "CREATE TABLE IF NOT EXISTS conversations (id INTEGER PRIMARY KEY AUTOINCREMENT, "
     "session_key TEXT NOT NULL, role TEXT NOT NULL, content TEXT NOT NULL, tool_use_id TEXT, "
     "tool_name TEXT, created_at DATETIME DEFAULT (datetime('now')))"},
};

// Prints one row per statement and then the mean. A statement that fails to translate ends the run
// through die, so a finished table covers the whole list.
int run() {
  std::printf("%-24s %6s %12s %14s\n", "statement", "tokens", "tokenize ns", "translate ns");
  double sumTok = 0;
  double sumAll = 0;
  for (const auto& [name, sql] : kStatements) {
    // An untimed trial first, so that a statement the dialect rejects is reported by name with the
    // translator's own error; the timed loop below has only a general message.
    auto once = PostgresDialect::translate(sqlTokens(sql));
    if (!once) bench::die("pg_translate_bench", name + ": " + once.error().text());
    const double tok = bench::nsPerOp(kOps, [&] {
      auto t = sqlTokens(sql);
      // Looking at the result keeps the tokenizer's work in use inside the timed loop, and costs
      // next to nothing beside it.
      if (t.empty()) bench::die("pg_translate_bench", "no tokens");
    });
    // What a query costs the dialect: tokenizing plus translating.
    const double all = bench::nsPerOp(kOps, [&] {
      // Tokens are made afresh on each call, so this figure includes the one before it. With 300
      // ns to tokenize and 1000 ns here, translation itself takes about 700 ns.
      auto r = PostgresDialect::translate(sqlTokens(sql));
      if (!r) bench::die("pg_translate_bench", "translation failed");
    });
    sumTok += tok;
    sumAll += all;
    // The token count comes from a separate call made after both timings, so it adds to neither.
    std::printf("%-24s %6zu %12.0f %14.0f\n", name.c_str(), sqlTokens(sql).size(), tok, all);
  }
  // Each statement weighs the same, whatever its length or how often the store runs it: 100 ns and
  // 300 ns would average 200 ns. The list is a non-empty constant, so the division is never by
  // zero.
  const auto n = static_cast<double>(kStatements.size());
  std::printf("%-24s %6s %12.0f %14.0f\n", "mean", "", sumTok / n, sumAll / n);
  return 0;
}

}  // namespace
}  // namespace kelto

// Takes no arguments; the statements and the operation count are fixed above, and a run that
// reaches the end returns 0.
int main() { return kelto::run(); }
