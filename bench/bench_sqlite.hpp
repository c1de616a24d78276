// Helpers of the benchmarks that read or fill a database through the sqlite3 C API directly.
#pragma once

#include <filesystem>
#include <sqlite3.h>
#include <string>

#include "bench_util.hpp"

namespace kelto::bench {

// Runs statement text; a failure ends the program.
inline void sqliteExec(const char* program, sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK)
    die(program, std::string(sql) + ": " + (err ? err : ""));
}

// Column col of the current row as text; "" for NULL.
inline std::string columnText(sqlite3_stmt* s, int col) {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, col))) : std::string();
}

// Steps a prepared insert of (session_key, role, content, activity_json, ...) with those four
// bound, answers get the activity and requests none; the new row's id.
inline sqlite3_int64 insertChatRow(const char* program, sqlite3* db, sqlite3_stmt* s, const std::string& key,
                                   bool user, const std::string& content, const std::string& activity) {
  sqlite3_bind_text(s, 1, key.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 2, user ? "user" : "assistant", -1, SQLITE_STATIC);
  sqlite3_bind_text(s, 3, content.c_str(), -1, SQLITE_TRANSIENT);
  sqlite3_bind_text(s, 4, user ? "" : activity.c_str(), -1, SQLITE_TRANSIENT);
  if (sqlite3_step(s) != SQLITE_DONE) die(program, sqlite3_errmsg(db));
  sqlite3_reset(s);
  return sqlite3_last_insert_rowid(db);
}

// Removes a database file and its write-ahead log and shared-memory files, where present.
inline void removeSQLiteFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
}

}  // namespace kelto::bench
