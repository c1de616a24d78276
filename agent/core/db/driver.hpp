// The driver layer under the pool: driver connections and rows, the driver's connector, the
// dialect hook of server back ends, and the connector a pool is opened on.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/db/database.hpp"

namespace kelto {

class WriterGate;

// Rows of one statement at the driver. Used by one thread at a time.
class DBDriverRows {
 public:
  virtual ~DBDriverRows() = default;
  virtual const std::vector<std::string>& columns() const = 0;
  // The column's declared type, upper-cased; "" when unknown.
  virtual std::string columnTypeName(size_t i) const = 0;
  // Reads the next row into row (sized to the columns); false at the end.
  [[nodiscard]] virtual Result<bool> next(std::vector<DBValue>& row) = 0;
  [[nodiscard]] virtual Status close() = 0;
};

// One connection to the database. The pool hands it to one thread at a time; only interrupt()
// may be called from another thread.
class DBDriverConn {
 public:
  virtual ~DBDriverConn() = default;
  // Runs statement text: several statements when there are no arguments. Arguments are
  // positional. A statement interrupted because ctx ended fails with ctx's error.
  [[nodiscard]] virtual Result<DBExecResult> exec(const Context& ctx, std::string_view sql,
                                                  std::span<const DBValue> args) = 0;
  // Runs one query; its rows stay cancellable by ctx until closed.
  [[nodiscard]] virtual Result<std::unique_ptr<DBDriverRows>> query(const Context& ctx, std::string_view sql,
                                                                    std::span<const DBValue> args) = 0;
  [[nodiscard]] virtual Status begin(const Context& ctx, const DBTxOptions& options) = 0;
  // Both leave the connection outside any transaction, whatever they answer.
  [[nodiscard]] virtual Status commit() = 0;
  [[nodiscard]] virtual Status rollback() = 0;
  [[nodiscard]] virtual Status ping(const Context& ctx) = 0;
  // False once the connection is unusable; the pool then closes it instead of reusing it.
  virtual bool valid() const = 0;
  // Stops the statement running now. Safe from any thread while the connection is open.
  virtual void interrupt() = 0;
  // How the next commits reach the disk (see DBDurability); never called inside a transaction.
  // Drivers whose server decides leave it alone.
  virtual void setDurability(DBDurability) {}
  // Whether a commit was written since the last call whose flush is left to the file's group
  // flush (the writer gate's); clears the mark.
  virtual bool takeUnflushedCommit() { return false; }
  // Flushes the file's write-ahead log through the connection's own handle on it: 0 or the
  // flush's errno; nullopt when the connection holds no such handle.
  [[nodiscard]] virtual std::optional<int> syncLog() { return std::nullopt; }
  // Whether the connection's cached pages hold the file as this process last committed it: the
  // pool hands out such a connection first, since another would read its pages again.
  virtual bool cacheCurrent() const { return false; }
};

// Opens driver connections: a file for SQLite, a server and schema for PostgreSQL.
class DBDriverConnector {
 public:
  virtual ~DBDriverConnector() = default;
  // "sqlite" or "postgres".
  virtual std::string_view driverName() const = 0;
  // A connection; one still being made is given up when ctx ends, with ctx's error.
  [[nodiscard]] virtual Result<std::unique_ptr<DBDriverConn>> connect(const Context& ctx) = 0;
  // The pool is closing: the connector's own work ends and lets go of the database.
  virtual void close() {}
};

// Rewrites SQLite-dialect statements for a server back end (PostgreSQL).
class DBDialect {
 public:
  virtual ~DBDialect() = default;
  // One query's text for the server; queries are never split.
  [[nodiscard]] virtual Result<std::string> translateQuery(std::string_view sql) = 0;
  // Runs a script of statements, translating each.
  [[nodiscard]] virtual Result<DBExecResult> exec(const Context& ctx, DBDriverConn& conn,
                                                  std::string_view sql, std::span<const DBValue> args) = 0;
  // Sees every query's outcome (nullptr for success): the schema audit.
  virtual void recordSchemaError(const Error* err) = 0;
};

// Connection limits of a pool; maxOpen 0 means no limit.
struct DBPoolLimits {
  int maxOpen = 16;
  int maxIdle = 4;
};

// What a pool is opened on: the driver's connector, the writer gate of an SQLite file, the
// dialect of a server back end, the limits, and a close function run once when the pool closes.
class DBConnector {
 public:
  DBConnector(std::unique_ptr<DBDriverConnector> base, std::shared_ptr<WriterGate> gate,
              std::unique_ptr<DBDialect> dialect, DBPoolLimits limits);
  ~DBConnector();

  DBDriverConnector& base() { return *base_; }
  // The SQLite writer gate; null on PostgreSQL.
  WriterGate* gate() const { return gate_.get(); }
  // The dialect; null on SQLite.
  DBDialect* dialect() const { return dialect_.get(); }
  const DBPoolLimits& limits() const { return limits_; }

  // Set by the opener of the agent database (its file lock is released this way).
  void setCloseFunction(std::function<Status()> fn);
  // Runs the close function once and returns its result; later calls succeed and do nothing.
  [[nodiscard]] Status close();

 private:
  std::unique_ptr<DBDriverConnector> base_;
  std::shared_ptr<WriterGate> gate_;
  std::unique_ptr<DBDialect> dialect_;
  DBPoolLimits limits_;
  std::mutex mu_;
  std::function<Status()> close_;
  bool closed_ = false;
};

// kReadOnly reads a live file beside its writer: shared locks and the journal, no writes.
enum class SQLiteOpenMode { kReadWrite, kReadOnlyImmutable, kReadOnly };

// The SQLite driver's connector for a file: connections with extended result codes, a busy
// time-out of 5000 ms and the write-ahead journal; transactions begin IMMEDIATE. Read-only
// immutable connections take no lock and begin deferred.
[[nodiscard]] std::unique_ptr<DBDriverConnector> sqliteDriverConnector(
    std::string path, SQLiteOpenMode mode = SQLiteOpenMode::kReadWrite);

// Turns SQLite's memory statistics off: kept, they cost every allocation of every connection one
// process-wide lock, and nothing reads them. First thing in main, before any other thread; later
// it changes nothing.
void tuneSQLite();

}  // namespace kelto
