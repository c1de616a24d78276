// Helpers of the benchmarks that read or fill a database through the sqlite3 C API directly.
#pragma once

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

}  // namespace kelto::bench
