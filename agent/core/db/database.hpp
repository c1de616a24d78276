// The SQL pool every subsystem writes its tables through: statements in the SQLite dialect with
// "?" parameters, a single-writer gate per SQLite file, transactions as RAII objects.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/db/value.hpp"

namespace kelto {

class Clock;

using DBArgs = std::vector<DBValue>;

// Converts C++ values to statement arguments: booleans become 0/1, integers int64, text stays
// text, std::nullopt and nullptr become NULL.
namespace dbdetail {
inline DBValue toDBValue(std::nullptr_t) { return std::monostate{}; }
inline DBValue toDBValue(std::nullopt_t) { return std::monostate{}; }
inline DBValue toDBValue(const DBValue& v) { return v; }
inline DBValue toDBValue(const DBBlob& v) { return v; }
inline DBValue toDBValue(bool v) { return static_cast<std::int64_t>(v ? 1 : 0); }
inline DBValue toDBValue(double v) { return v; }
inline DBValue toDBValue(float v) { return static_cast<double>(v); }
inline DBValue toDBValue(const std::string& v) { return v; }
inline DBValue toDBValue(std::string&& v) { return std::move(v); }
inline DBValue toDBValue(std::string_view v) { return std::string(v); }
inline DBValue toDBValue(const char* v) { return std::string(v); }
template <class T>
requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) DBValue toDBValue(T v) {
  return static_cast<std::int64_t>(v);
}
template <class T>
DBValue toDBValue(const std::optional<T>& v) {
  return v ? toDBValue(*v) : DBValue(std::monostate{});
}
}  // namespace dbdetail

template <class... T>
DBArgs dbArgs(T&&... values) {
  return DBArgs{dbdetail::toDBValue(std::forward<T>(values))...};
}

// Attached to every error that comes from the database engine.
struct DBErrorDetail {
  int sqliteCode = 0;    // SQLite extended result code; 0 when not an SQLite error
  std::string sqlstate;  // PostgreSQL SQLSTATE; empty when not a PostgreSQL error
  std::string constraint{};  // PostgreSQL: the constraint an error names, if any
};

// "sql: no rows in result set": queryRow found nothing (compare with errorIs).
const Error& errNoRows();
// "sql: transaction has already been committed or rolled back".
const Error& errTxDone();
// "sql: database is closed": work asked of a pool after close().
const Error& errDBClosed();

struct DBExecResult {
  std::int64_t rowsAffected = 0;
  std::int64_t lastInsertID = 0;
};

// Isolation of a transaction on PostgreSQL; SQLite transactions are always serializable.
enum class DBIsolation { serverDefault, readCommitted, repeatableRead, serializable };

// When a commit reaches the disk. kFlushed: before the commit returns. kDeferred: the commit is
// written and seen by every reader at once but flushed with the next flushed commit of the same
// file, so a power cut may take it back while a killed process never does. For writes that the
// next state repeats or repairs anyway (activity checkpoints, queue bookkeeping, schema steps).
// SQLite only: PostgreSQL commits as configured.
enum class DBDurability { kFlushed, kDeferred };

struct DBTxOptions {
  bool readOnly = false;
  DBIsolation isolation = DBIsolation::serverDefault;
  DBDurability durability = DBDurability::kFlushed;
};

namespace dbdetail {
class RowsImpl;
class TxImpl;
}  // namespace dbdetail

// Rows of a query. While open they hold their connection (and, for a writing query on SQLite,
// the writer gate); close() or the destructor gives both back.
class DBRows {
 public:
  DBRows();
  explicit DBRows(std::unique_ptr<dbdetail::RowsImpl> impl);
  DBRows(DBRows&&) noexcept;
  DBRows& operator=(DBRows&&) noexcept;
  ~DBRows();

  // Advances to the next row; false at the end or on an error (see err()). Either closes the
  // rows, so their connection and slot go back without waiting for close().
  bool next();
  // The error that ended the iteration, if any.
  [[nodiscard]] Status err() const;
  size_t columnCount() const;
  std::string columnName(size_t i) const;
  // The declared type of the column ("INTEGER", "TEXT", ...; "" when unknown), asked for while
  // the rows are open (before next() has returned false or close()).
  std::string columnTypeName(size_t i) const;
  // The current row's value in column i.
  const DBValue& value(size_t i) const;

  // Copies the current row into the targets, converting as Go's database/sql does: int64_t,
  // int, bool, double, std::string, DBBlob, DBValue, and std::optional of those for NULLs.
  template <class... T>
  [[nodiscard]] Status scan(T&... out) {
    TRY(checkScan(sizeof...(T)));
    size_t i = 0;
    Status st;
    ((st ? (st = assign(i++, out)) : st), ...);
    return st;
  }

  [[nodiscard]] Status close();

 private:
  // A current row, and exactly one target per column (as database/sql requires).
  Status checkScan(size_t targets) const;
  Status assign(size_t i, std::int64_t& out) const;
  Status assign(size_t i, int& out) const;
  Status assign(size_t i, bool& out) const;
  Status assign(size_t i, double& out) const;
  Status assign(size_t i, std::string& out) const;
  Status assign(size_t i, DBBlob& out) const;
  Status assign(size_t i, DBValue& out) const;
  template <class T>
  Status assign(size_t i, std::optional<T>& out) const {
    if (std::holds_alternative<std::monostate>(value(i))) {
      out.reset();
      return {};
    }
    T v{};
    TRY(assign(i, v));
    out = std::move(v);
    return {};
  }

  std::unique_ptr<dbdetail::RowsImpl> impl_;
};

// A transaction on one connection. On SQLite it holds the file's writer gate from begin to
// commit or rollback; every write of the task that holds it must go through it. The destructor
// rolls back a transaction that was neither committed nor rolled back.
class DBTx {
 public:
  DBTx();
  explicit DBTx(std::unique_ptr<dbdetail::TxImpl> impl);
  DBTx(DBTx&&) noexcept;
  DBTx& operator=(DBTx&&) noexcept;
  ~DBTx();

  [[nodiscard]] Result<DBExecResult> exec(const Context& ctx, std::string_view sql, const DBArgs& args = {});
  [[nodiscard]] Result<DBRows> query(const Context& ctx, std::string_view sql, const DBArgs& args = {});
  // The first row into the targets; errNoRows when there is none.
  template <class... T>
  [[nodiscard]] Status queryRow(const Context& ctx, std::string_view sql, const DBArgs& args, T&... out) {
    DBRows rows = TRY(query(ctx, sql, args));
    return scanFirst(rows, out...);
  }

  [[nodiscard]] Status commit();
  [[nodiscard]] Status rollback();

  template <class... T>
  static Status scanFirst(DBRows& rows, T&... out) {
    if (!rows.next()) {
      TRY(rows.err());
      (void)rows.close();
      return fail(errNoRows());
    }
    Status st = rows.scan(out...);
    Status closed = rows.close();
    if (!st) return st;
    return closed;
  }

 private:
  std::unique_ptr<dbdetail::TxImpl> impl_;
};

class DBConnector;
class DBDriverConn;

struct DBPoolStats {
  int open = 0;  // connections open, idle ones included
  int idle = 0;
};

// A pool of connections over one connector (SQLite file or PostgreSQL schema). Thread-safe.
class Database : public std::enable_shared_from_this<Database> {
 public:
  // A pool over the connector; no connection is made yet.
  static std::shared_ptr<Database> open(std::unique_ptr<DBConnector> connector);
  ~Database();

  // Runs statement text (several statements separated by ";" when there are no arguments).
  // On SQLite every exec takes the writer gate, whatever the text.
  [[nodiscard]] Result<DBExecResult> exec(const Context& ctx, std::string_view sql, const DBArgs& args = {},
                                          DBDurability durability = DBDurability::kFlushed);
  // Runs a query; read-only queries (readOnlySQL) skip the writer gate, writing ones hold it until
  // their rows are closed. The statement has taken its first step on return, so a RETURNING
  // insert has inserted and its failure is the query's. One statement only.
  [[nodiscard]] Result<DBRows> query(const Context& ctx, std::string_view sql, const DBArgs& args = {});
  template <class... T>
  [[nodiscard]] Status queryRow(const Context& ctx, std::string_view sql, const DBArgs& args, T&... out) {
    DBRows rows = TRY(query(ctx, sql, args));
    return DBTx::scanFirst(rows, out...);
  }
  // Begins a transaction (BEGIN IMMEDIATE on SQLite, under the writer gate). When ctx ends before
  // the transaction finishes, it is rolled back and later calls on it fail with ctx's error.
  [[nodiscard]] Result<DBTx> begin(const Context& ctx, DBTxOptions options = {});

  // The durability of every statement and transaction that asks for none of its own, until set
  // again: deferred while a schema is prepared, whose steps all run again at the next start.
  void setDefaultDurability(DBDurability durability);

  // Makes sure one connection can be opened and used.
  [[nodiscard]] Status ping(const Context& ctx);
  // Runs fn on one pooled connection's driver connection: statements go to the server as written,
  // past the dialect and the writer gate. fn must leave no transaction open.
  [[nodiscard]] Status withDriverConnection(const Context& ctx,
                                            const std::function<Status(DBDriverConn&)>& fn);
  // Closes idle connections, refuses new work and runs the connector's close function once.
  [[nodiscard]] Status close();

  bool isPostgres() const;
  DBConnector& connector();
  DBPoolStats stats() const;

 private:
  Database() = default;
  friend class dbdetail::RowsImpl;
  friend class dbdetail::TxImpl;
  struct Impl;
  std::unique_ptr<Impl> impl_;

 public:
  Impl& impl() { return *impl_; }
};

// A pool on an SQLite file: write-ahead journal, busy time-out 5000 ms, transactions that take
// the write lock at their begin, and the writer gate shared by every pool of the same resolved
// path in this process. The file is not touched until the first connection.
[[nodiscard]] Result<std::shared_ptr<Database>> openSQLiteDatabase(const std::string& path);

// A pool of at most one read-only connection on a file that nobody writes (a snapshot): opened
// immutable, so it takes no lock and reads no journal.
[[nodiscard]] Result<std::shared_ptr<Database>> openSQLiteSnapshot(const std::string& path);

// Whether a statement may skip the SQLite writer gate (SELECT, EXPLAIN, PRAGMA without "=",
// WITH without a writing keyword, nothing but comments).
bool readOnlySQL(std::string_view sql);

// True when the error, or one it wraps, is SQLite's busy (5) or locked (6) by primary code.
bool isSQLiteContention(const Error& err);

// Runs fn (one whole transaction per call), again on PostgreSQL serialization failures (40001)
// and deadlocks (40P01), at most 8 runs, with growing random waits; ends early with ctx.
[[nodiscard]] Status retryDatabaseTransaction(const Context& ctx, const std::function<Status()>& fn);
// As above, waiting on the given clock (tests).
[[nodiscard]] Status retryDatabaseTransaction(const Context& ctx, const std::function<Status()>& fn,
                                              const Clock& clock);

}  // namespace kelto
