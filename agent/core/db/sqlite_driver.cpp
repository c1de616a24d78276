// The SQLite driver over the sqlite3 C API: connections with a prepared-statement cache, rows,
// interruption by context.
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <sqlite3.h>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <unordered_map>

#include "base/text.hpp"
#include "core/absent_rows.hpp"
#include "core/db/driver.hpp"
#include "core/kept_history.hpp"
#include "core/tool_catalog_generation.hpp"

namespace kelto {
namespace {

// Statements kept prepared per connection; the agent's working set of statement texts is small.
constexpr size_t kStmtCacheSize = 64;

Error sqliteError(sqlite3* db, int rc) {
  // The handle's record is the failing call's unless something ran since (then rc alone).
  const bool fromHandle = db != nullptr && (sqlite3_extended_errcode(db) & 0xff) == (rc & 0xff);
  const int code = fromHandle ? sqlite3_extended_errcode(db) : rc;
  std::string text = fromHandle ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  const int primary = code & 0xff;
  if (fromHandle && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN)) {
    if (int sys = sqlite3_system_errno(db); sys != 0) {
      std::string why = std::strerror(sys);
      if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
      text += ": " + why;
    }
  }
  return Error(std::move(text)).withDetail(DBErrorDetail{code, {}});
}

bool isBlank(std::string_view s) { return trimSpace(s).empty(); }

// Calls sqlite3_interrupt when the context ends while the guard lives.
class InterruptOnStop {
 public:
  InterruptOnStop() = default;
  InterruptOnStop(const Context& ctx, sqlite3* db) {
    std::stop_token tok = ctx.stopToken();
    if (tok.stop_possible()) cb_.emplace(std::move(tok), Fn{db});
  }
  void reset() { cb_.reset(); }

 private:
  struct Fn {
    sqlite3* db;
    void operator()() const noexcept { sqlite3_interrupt(db); }
  };
  std::optional<std::stop_callback<Fn>> cb_;
};

class StmtCache {
 public:
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt = nullptr;
    bool inUse = false;
  };

  StmtCache() = default;
  StmtCache(const StmtCache&) = delete;
  StmtCache& operator=(const StmtCache&) = delete;
  ~StmtCache() {
    for (Entry& e : lru_) sqlite3_finalize(e.stmt);
  }

  // A free cached statement for the text, marked in use; null when there is none.
  Entry* checkout(std::string_view sql) {
    auto it = index_.find(sql);
    if (it == index_.end() || it->second->inUse) return nullptr;
    lru_.splice(lru_.begin(), lru_, it->second);
    it->second->inUse = true;
    return &*it->second;
  }

  // Keeps a freshly prepared statement, marked in use; null when the text is cached already (a
  // second user of a busy statement), in which case the caller finalizes it.
  Entry* insert(std::string_view sql, sqlite3_stmt* stmt) {
    if (index_.contains(sql)) return nullptr;
    lru_.push_front(Entry{std::string(sql), stmt, true});
    index_.emplace(lru_.front().sql, lru_.begin());
    evict();
    return &lru_.front();
  }

  void giveBack(Entry* e) {
    sqlite3_reset(e->stmt);
    sqlite3_clear_bindings(e->stmt);
    e->inUse = false;
  }

 private:
  void evict() {
    if (lru_.size() <= kStmtCacheSize) return;
    for (auto it = std::prev(lru_.end());; --it) {
      if (!it->inUse) {
        index_.erase(it->sql);
        sqlite3_finalize(it->stmt);
        lru_.erase(it);
        return;
      }
      if (it == lru_.begin()) return;
    }
  }

  std::list<Entry> lru_;  // most recently used first; nodes never move, so keys may view them
  std::unordered_map<std::string_view, std::list<Entry>::iterator> index_;
};

// A prepared statement of the connection: a cached one, or one finalized when done.
class Stmt {
 public:
  Stmt() = default;
  Stmt(StmtCache* cache, StmtCache::Entry* entry) : cache_(cache), entry_(entry), stmt_(entry->stmt) {}
  explicit Stmt(sqlite3_stmt* owned) : stmt_(owned) {}
  Stmt(Stmt&& o) noexcept
      : cache_(std::exchange(o.cache_, nullptr)),
        entry_(std::exchange(o.entry_, nullptr)),
        stmt_(std::exchange(o.stmt_, nullptr)) {}
  Stmt& operator=(Stmt&& o) noexcept {
    if (this != &o) {
      done();
      cache_ = std::exchange(o.cache_, nullptr);
      entry_ = std::exchange(o.entry_, nullptr);
      stmt_ = std::exchange(o.stmt_, nullptr);
    }
    return *this;
  }
  ~Stmt() { done(); }

  sqlite3_stmt* get() const { return stmt_; }
  explicit operator bool() const { return stmt_ != nullptr; }

  void done() {
    if (entry_) {
      cache_->giveBack(entry_);
    } else if (stmt_) {
      sqlite3_finalize(stmt_);
    }
    cache_ = nullptr;
    entry_ = nullptr;
    stmt_ = nullptr;
  }

 private:
  StmtCache* cache_ = nullptr;
  StmtCache::Entry* entry_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

Status bindArgs(sqlite3* db, sqlite3_stmt* stmt, std::span<const DBValue> args, sqlite3_destructor_type how) {
  const int want = sqlite3_bind_parameter_count(stmt);
  if (want != static_cast<int>(args.size())) {
    return failf("sql: expected {} arguments, got {}", want, args.size());
  }
  for (int i = 0; i < want; ++i) {
    const DBValue& v = args[static_cast<size_t>(i)];
    int rc = SQLITE_OK;
    if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, i + 1, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, i + 1, *d);
    } else if (const auto* s = std::get_if<std::string>(&v)) {
      rc = sqlite3_bind_text64(stmt, i + 1, s->data(), s->size(), how, SQLITE_UTF8);
    } else if (const auto* b = std::get_if<DBBlob>(&v)) {
      // A null pointer would bind NULL; an empty blob stays a blob.
      rc = b->bytes.empty() ? sqlite3_bind_zeroblob(stmt, i + 1, 0)
                            : sqlite3_bind_blob64(stmt, i + 1, b->bytes.data(), b->bytes.size(), how);
    } else {
      rc = sqlite3_bind_null(stmt, i + 1);
    }
    if (rc != SQLITE_OK) return fail(sqliteError(db, rc));
  }
  return {};
}

class SQLiteConn;

class SQLiteRows final : public DBDriverRows {
 public:
  SQLiteRows(SQLiteConn& conn, Stmt stmt, const Context& ctx);
  ~SQLiteRows() override { (void)close(); }
  // Takes the first step, so that the statement has run (a RETURNING insert has inserted) and
  // its failure is the query's by the time the caller has the rows.
  Status start();
  const std::vector<std::string>& columns() const override { return columns_; }
  std::string columnTypeName(size_t i) const override;
  Result<bool> next(std::vector<DBValue>& row) override;
  Status close() override {
    stmt_.done();
    interrupt_.reset();
    // Outside a transaction a writing query's change is visible once its statement is reset.
    bumpRowTables(std::exchange(writtenAtClose_, 0));
    historyStatementEnded();
    return {};
  }
  void bumpAtClose(unsigned tables) { writtenAtClose_ = tables; }

 private:
  void readColumns();
  void historyStatementEnded();

  SQLiteConn& conn_;
  Stmt stmt_;
  Context ctx_;
  InterruptOnStop interrupt_;
  unsigned writtenAtClose_ = 0;
  std::vector<std::string> columns_;
  bool done_ = false;     // stepping past the end would run the statement again
  bool pending_ = false;  // start() stepped onto a row that next() has not handed out
};

class SQLiteConn final : public DBDriverConn {
 public:
  SQLiteConn(sqlite3* db, bool readOnly, std::shared_ptr<void> keep = nullptr,
             std::atomic<std::uint64_t>* fileCommits = nullptr)
      : db_(db), readOnly_(readOnly), keep_(std::move(keep)), fileCommits_(fileCommits) {
    if (!readOnly_) sqlite3_update_hook(db_, &SQLiteConn::updateHook, this);
  }
  ~SQLiteConn() override {
    cache_.reset();  // statements go before the handle
    sqlite3_close_v2(db_);
  }

  // A statement outside a transaction has ended: its changes are visible.
  void historyStatementEnded() {
    if (sqlite3_get_autocommit(db_) != 0) historyRows_.ended();
  }

  sqlite3* handle() const { return db_; }

  // The error of a failed step: ctx's error when the statement was interrupted for it.
  Error stepError(const Context& ctx, int rc) {
    if ((rc & 0xff) == SQLITE_INTERRUPT) {
      if (auto e = ctx.err()) return *e;
    }
    Error err = sqliteError(db_, rc);
    noteFailure(rc);
    return err;
  }

  Result<DBExecResult> exec(const Context& ctx, std::string_view sql,
                            std::span<const DBValue> args) override {
    // Counted whether the text ran whole or not: a script may have changed rows before a failure.
    const sqlite3_int64 before = sqlite3_total_changes64(db_);
    startHistoryStatement(sql);
    auto res = execText(ctx, sql, args);
    rowWrites_.statement(sql, sqlite3_get_autocommit(db_) == 0, sqlite3_total_changes64(db_) != before);
    historyStatementEnded();
    return res;
  }

  Result<DBExecResult> execText(const Context& ctx, std::string_view sql, std::span<const DBValue> args) {
    if (ctx.done()) return fail(ctx.err().value_or(errCanceled()));
    InterruptOnStop guard(ctx, db_);
    noteReadStart();
    std::string_view rest;
    Stmt stmt = TRY(prepare(ctx, sql, rest));
    if (!args.empty() && TRY(hasStatement(ctx, rest))) {
      return fail("parameterized multi-statement SQL is not supported");
    }
    DBExecResult res;
    if (stmt) {
      TRY(bindArgs(db_, stmt.get(), args, SQLITE_STATIC));
      TRY(stepToEnd(ctx, stmt.get()));
      res = {sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
      stmt.done();
    }
    while (!isBlank(rest)) {
      std::string_view after;
      Stmt next = TRY(prepareOne(ctx, rest, after));
      rest = after;
      if (!next) continue;
      TRY(bindArgs(db_, next.get(), {}, SQLITE_STATIC));  // refuses parameters left unbound
      TRY(stepToEnd(ctx, next.get()));
      res = {sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
    }
    catalogueWrites_.statement(sql, sqlite3_get_autocommit(db_) == 0);
    return res;
  }

  Result<std::unique_ptr<DBDriverRows>> query(const Context& ctx, std::string_view sql,
                                              std::span<const DBValue> args) override {
    if (ctx.done()) return fail(ctx.err().value_or(errCanceled()));
    std::string_view rest;
    Stmt stmt;
    {
      InterruptOnStop guard(ctx, db_);
      stmt = TRY(prepare(ctx, sql, rest));
      // Only the first statement's rows would reach the caller, and the read-only test of the
      // writer gate looks at the first statement only.
      if (TRY(hasStatement(ctx, rest))) return fail("sql: query text holds more than one statement");
    }
    if (stmt) TRY(bindArgs(db_, stmt.get(), args, SQLITE_TRANSIENT));
    noteReadStart();
    startHistoryStatement(sql);
    auto rows = std::make_unique<SQLiteRows>(*this, std::move(stmt), ctx);
    TRY(rows->start());
    // A writing query (RETURNING) counts as a change.
    if (sqlite3_get_autocommit(db_) != 0) {
      rows->bumpAtClose(rowTablesWritten(sql));
    } else {
      rowWrites_.statement(sql, true, true);
    }
    catalogueWrites_.statement(sql, sqlite3_get_autocommit(db_) == 0);
    return std::unique_ptr<DBDriverRows>(std::move(rows));
  }

  Status begin(const Context& ctx, const DBTxOptions&) override {
    // IMMEDIATE takes the write lock at once, read-only transactions too: a deferred one that
    // writes later could meet SQLITE_BUSY that no busy handler resolves. A read-only file has
    // no write lock to take and refuses IMMEDIATE.
    return simple(ctx, readOnly_ ? "BEGIN" : "BEGIN IMMEDIATE");
  }

  Status commit() override {
    Status st = simple(Context(), "COMMIT");
    catalogueWrites_.ended(static_cast<bool>(st));
    rowWrites_.ended(static_cast<bool>(st));
    historyRows_.ended();
    if (!st && !sqlite3_get_autocommit(db_)) {
      // A refused commit (a deferred foreign key, say) leaves the transaction open and the file's
      // write lock held; end it here so the connection and the lock come back clean.
      (void)rollback();  // the commit's error is the one to report
    }
    return st;
  }

  Status rollback() override {
    catalogueWrites_.ended(false);
    rowWrites_.ended(false);
    historyRows_.ended();
    if (sqlite3_get_autocommit(db_)) return {};  // SQLite ended it already (after some errors)
    Status st = simple(Context(), "ROLLBACK");
    if (!sqlite3_get_autocommit(db_)) broken_ = true;
    return st;
  }

  Status ping(const Context& ctx) override {
    if (ctx.done()) return fail(ctx.err().value_or(errCanceled()));
    return {};
  }

  // A connection left inside a transaction (a script's BEGIN without COMMIT) is not reused, nor
  // one that SQLite opened read-only because the file could not be opened for writing then: it
  // would refuse every write for good, while a new connection gets write access once the files
  // are writable again.
  bool valid() const override {
    if (broken_ || sqlite3_get_autocommit(db_) == 0) return false;
    return readOnly_ || sqlite3_db_readonly(db_, "main") != 1;
  }

  void interrupt() override { sqlite3_interrupt(db_); }

  // In write-ahead mode every commit is written with NORMAL, without a flush: a flushed one is
  // made durable by the group flush of the log after the writer gate is given back, and
  // checkpoints flush at every level, so the file is never left damaged. Without the log (a file
  // system that refused it), FULL flushes in the commit as before.
  void setDurability(DBDurability d) override {
    if (wal_ || d == durability_) return;
    const char* sql = d == DBDurability::kDeferred ? "PRAGMA synchronous=NORMAL" : "PRAGMA synchronous=FULL";
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK) durability_ = d;
  }

  bool takeUnflushedCommit() override { return std::exchange(logged_, false); }

  // The log stays open with the connection, and a log is removed only when its file's last
  // connection closes: flushed through this handle, it is the file the commits went to, with no
  // descriptor opened for each flush.
  std::optional<int> syncLog() override {
    if (!wal_) return std::nullopt;
    sqlite3_file* log = nullptr;
    if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK ||
        log == nullptr || log->pMethods == nullptr)
      return std::nullopt;
    errno = 0;
    if (log->pMethods->xSync(log, SQLITE_SYNC_NORMAL | SQLITE_SYNC_DATAONLY) == SQLITE_OK) return 0;
    return errno != 0 ? errno : EIO;
  }

  bool cacheCurrent() const override {
    return fileCommits_ != nullptr && seen_ == fileCommits_->load(std::memory_order_relaxed);
  }

  // The file is in write-ahead mode: commits are written unflushed (should the pragma fail,
  // FULL stays and each commit flushes itself).
  void useLog() {
    if (sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr) == SQLITE_OK) wal_ = true;
  }

  // Marks each commit into the log, then hands it on (to the checkpointer).
  using LogHook = int (*)(void*, sqlite3*, const char*, int);
  void hookLog(LogHook next, void* arg) {
    next_ = next;
    nextArg_ = arg;
    sqlite3_wal_hook(db_, &SQLiteConn::walHook, this);
  }

 private:
  // The first statement of sql (cached when it is all of the text); rest is what follows it.
  Result<Stmt> prepare(const Context& ctx, std::string_view sql, std::string_view& rest) {
    if (StmtCache::Entry* e = cache_->checkout(sql)) {
      rest = {};
      return Stmt(cache_.get(), e);
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                                &raw, &tail);
    if (rc != SQLITE_OK) return fail(stepError(ctx, rc));
    rest = sql.substr(static_cast<size_t>(tail - sql.data()));
    if (raw == nullptr) {
      // Nothing but blanks or comments before the first ";": go on with the rest.
      if (isBlank(rest) || rest.size() == sql.size()) return Stmt();
      return prepare(ctx, rest, rest);
    }
    if (isBlank(rest)) {
      if (StmtCache::Entry* e = cache_->insert(sql, raw)) return Stmt(cache_.get(), e);
    }
    return Stmt(raw);
  }

  Result<Stmt> prepareOne(const Context& ctx, std::string_view sql, std::string_view& rest) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    if (rc != SQLITE_OK) return fail(stepError(ctx, rc));
    rest = sql.substr(static_cast<size_t>(tail - sql.data()));
    return Stmt(raw);
  }

  // Whether the text holds a statement (not only blanks, comments and ";").
  Result<bool> hasStatement(const Context& ctx, std::string_view sql) {
    while (!isBlank(sql)) {
      std::string_view after;
      Stmt s = TRY(prepareOne(ctx, sql, after));
      if (s) return true;
      if (after.size() == sql.size()) break;
      sql = after;
    }
    return false;
  }

  Status stepToEnd(const Context& ctx, sqlite3_stmt* stmt) {
    int rc;
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) return fail(stepError(ctx, rc));
    return {};
  }

  Status simple(const Context& ctx, std::string_view sql) {
    std::string_view rest;
    Stmt stmt = TRY(prepare(ctx, sql, rest));
    return stepToEnd(ctx, stmt.get());
  }

  // A statement outside a transaction reads the file as it is when it steps, so the cache holds
  // at least the commits counted now; inside one (always IMMEDIATE here) nobody else commits.
  void noteReadStart() {
    if (fileCommits_ != nullptr && sqlite3_get_autocommit(db_) != 0) {
      seen_ = fileCommits_->load(std::memory_order_relaxed);
    }
  }

  // Failures that a new connection may not meet: I/O errors, a file that was read-only or could
  // not be opened for a moment (a mode change, a full or remounted disk), a replaced file. The
  // failed statement keeps its error; the pool closes the connection instead of reusing it.
  void noteFailure(int rc) {
    switch (rc & 0xff) {
      case SQLITE_IOERR:
      case SQLITE_READONLY:
      case SQLITE_CANTOPEN:
      case SQLITE_CORRUPT:
      case SQLITE_NOTADB: broken_ = true; break;
      default: break;
    }
  }

  sqlite3* db_;
  const bool readOnly_;
  std::shared_ptr<void> keep_;  // what the connection's hooks point at
  std::unique_ptr<StmtCache> cache_ = std::make_unique<StmtCache>();
  bool broken_ = false;
  CatalogueWriteWatch catalogueWrites_;
  RowTableWriteWatch rowWrites_;
  HistoryRowWatch historyRows_;
  bool updatesUnread_ = false;                        // of the statement running
  DBDurability durability_ = DBDurability::kFlushed;  // SQLite's default: FULL
  bool wal_ = false;
  bool logged_ = false;
  LogHook next_ = nullptr;
  void* nextArg_ = nullptr;
  std::atomic<std::uint64_t>* fileCommits_;  // this process's commits into the file's log
  std::uint64_t seen_ = 0;                   // of those, the last the cached pages are known to hold

  // Before the statement runs: whether its updates of conversations matter, and a change to every
  // kept row for one that the row reports cannot show.
  void startHistoryStatement(std::string_view sql) {
    const HistoryWrites w = historyWritesOf(sql);
    updatesUnread_ = w.updatesUnread;
    if (w.all) historyRows_.changed(kAllHistoryRows);
  }

  // Called while a statement changes a row, before the change can be visible elsewhere.
  static void updateHook(void* self, int op, const char*, const char* table, sqlite3_int64 rowid) {
    auto* c = static_cast<SQLiteConn*>(self);
    if (std::strcmp(table, "conversations") == 0) {
      if (op != SQLITE_UPDATE || !c->updatesUnread_) c->historyRows_.changed(rowid);
    } else if (std::strcmp(table, "conversation_summaries") == 0 ||
               std::strcmp(table, "session_template_runs") == 0) {
      c->historyRows_.changed(kAllHistoryRows);
    }
  }

  static int walHook(void* self, sqlite3* db, const char* name, int frames) {
    auto* c = static_cast<SQLiteConn*>(self);
    c->logged_ = true;
    // The writer read the latest pages before writing, so its cache holds every commit so far.
    if (c->fileCommits_ != nullptr) c->seen_ = c->fileCommits_->fetch_add(1, std::memory_order_relaxed) + 1;
    return c->next_ ? c->next_(c->nextArg_, db, name, frames) : SQLITE_OK;
  }

  friend class SQLiteRows;
};

SQLiteRows::SQLiteRows(SQLiteConn& conn, Stmt stmt, const Context& ctx)
    : conn_(conn), stmt_(std::move(stmt)), ctx_(ctx), interrupt_(ctx, conn.handle()) {}

void SQLiteRows::historyStatementEnded() { conn_.historyStatementEnded(); }

void SQLiteRows::readColumns() {
  const int n = sqlite3_column_count(stmt_.get());
  columns_.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt_.get(), i);
    columns_.emplace_back(name ? name : "");
  }
}

std::string SQLiteRows::columnTypeName(size_t i) const {
  if (!stmt_ || i >= columns_.size()) return "";
  const char* t = sqlite3_column_decltype(stmt_.get(), static_cast<int>(i));
  return t ? toUpperASCII(t) : "";
}

Status SQLiteRows::start() {
  if (!stmt_) {
    done_ = true;
    return {};
  }
  const int rc = sqlite3_step(stmt_.get());
  // Read after the step: a kept statement whose table has changed since is prepared again by it,
  // and until then names the columns the table had.
  readColumns();
  if (rc == SQLITE_ROW) {
    pending_ = true;
    return {};
  }
  done_ = true;
  if (rc == SQLITE_DONE) return {};
  return fail(conn_.stepError(ctx_, rc));
}

Result<bool> SQLiteRows::next(std::vector<DBValue>& row) {
  if (done_) return false;
  sqlite3_stmt* s = stmt_.get();
  if (pending_) {
    pending_ = false;
  } else {
    if (ctx_.done()) return fail(ctx_.err().value_or(errCanceled()));
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_ROW) {
      done_ = true;
      if (rc == SQLITE_DONE) return false;
      return fail(conn_.stepError(ctx_, rc));
    }
  }
  row.resize(columns_.size());
  for (size_t i = 0; i < columns_.size(); ++i) {
    const int c = static_cast<int>(i);
    switch (sqlite3_column_type(s, c)) {
      case SQLITE_INTEGER: row[i] = static_cast<std::int64_t>(sqlite3_column_int64(s, c)); break;
      case SQLITE_FLOAT: row[i] = sqlite3_column_double(s, c); break;
      case SQLITE_TEXT: {
        const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s, c));
        const auto n = static_cast<size_t>(sqlite3_column_bytes(s, c));
        if (auto* str = std::get_if<std::string>(&row[i])) {
          str->assign(p, n);  // keeps the previous row's buffer
        } else {
          row[i] = std::string(p, n);
        }
        break;
      }
      case SQLITE_BLOB: {
        const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(s, c));
        const auto n = static_cast<size_t>(sqlite3_column_bytes(s, c));
        row[i] = DBBlob{std::vector<std::uint8_t>(p, p + n)};
        break;
      }
      default: row[i] = std::monostate{}; break;
    }
  }
  return true;
}

// The database holds conversations and secrets, so a new file is made 0600 rather than the 0644
// SQLite would make under a usual umask; SQLite gives its -wal and -shm files the main file's
// mode. Existing files keep theirs. When this cannot create the file, sqlite3_open_v2 fails the
// same way and reports it in its own words.
// True when this call made the file.
bool createPrivately(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.starts_with("file:")) return false;
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

// "file:" address of path with the characters URI parsing would take as syntax escaped.
std::string fileURI(const std::string& path) {
  std::string out = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c <= 0x20 || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Checkpoints of a file's write-ahead log on a thread of their own. SQLite would run them in the
// commit that fills the log past its threshold, and their flushes cost that one commit more
// than hundreds of commits before it. PASSIVE: a checkpoint never waits for readers or writers.
// Should this thread fall behind (or fail to open the file), a writer checkpoints itself once
// the log holds four times the threshold, so the log stays bounded.
class Checkpointer {
 public:
  static constexpr int kFrames = 1000;  // SQLite's own threshold

  explicit Checkpointer(std::string path) : path_(std::move(path)) {}
  ~Checkpointer() { stop(); }
  Checkpointer(const Checkpointer&) = delete;
  Checkpointer& operator=(const Checkpointer&) = delete;

  static int hook(void* self, sqlite3* db, const char*, int frames) {
    if (frames >= 4 * kFrames) {
      (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    } else if (frames >= kFrames) {
      static_cast<Checkpointer*>(self)->request();
    }
    return SQLITE_OK;
  }

  // Ends the thread and closes its connection: nothing holds the file after the pool's close.
  void stop() {
    {
      std::lock_guard lk(mu_);
      stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void request() {
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      wanted_ = true;
      // Started on first need: a database that never fills its log never has the thread. One
      // that cannot be started leaves the checkpoints to the writers (this runs inside SQLite).
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
          return;
        }
      }
    }
    cv_.notify_all();
  }

  void run() {
    sqlite3* db = nullptr;
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return wanted_ || stopped_; });
      if (stopped_) break;
      wanted_ = false;
      lk.unlock();
      // A connection reads the file (and so learns that it is in write-ahead mode) only with a
      // first statement.
      if (db == nullptr &&
          (sqlite3_open_v2(path_.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
           sqlite3_exec(db, "PRAGMA schema_version", nullptr, nullptr, nullptr) != SQLITE_OK)) {
        sqlite3_close_v2(db);
        db = nullptr;
      }
      if (db != nullptr) (void)sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      lk.lock();
    }
    lk.unlock();
    sqlite3_close_v2(db);
  }

  const std::string path_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool wanted_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

// The answer of "PRAGMA journal_mode=...": the mode the file is in now.
int isWalAnswer(void* out, int columns, char** values, char**) {
  *static_cast<bool*>(out) = columns == 1 && values[0] != nullptr && std::strcmp(values[0], "wal") == 0;
  return SQLITE_OK;
}

class SQLiteConnector final : public DBDriverConnector {
 public:
  SQLiteConnector(std::string path, SQLiteOpenMode mode)
      : path_(std::move(path)), mode_(mode), checkpointer_(std::make_shared<Checkpointer>(path_)) {}
  std::string_view driverName() const override { return "sqlite"; }
  void close() override { checkpointer_->stop(); }

  Result<std::unique_ptr<DBDriverConn>> connect(const Context&) override {
    if (mode_ == SQLiteOpenMode::kReadOnlyImmutable) return connectReadOnly("?mode=ro&immutable=1", false);
    if (mode_ == SQLiteOpenMode::kReadOnly) return connectReadOnly("?mode=ro", true);
    const bool made = createPrivately(path_);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path_.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
      Error err = sqliteError(db, rc);
      sqlite3_close_v2(db);
      return fail(std::move(err));
    }
    auto conn = std::make_unique<SQLiteConn>(db, false, checkpointer_, &fileCommits_);
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, 5000);
    // Turning the empty file just made into a write-ahead database flushes four times, and those
    // flushes protect nothing: the file holds nothing of the user's yet.
    if (made) (void)sqlite3_exec(db, "PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
    bool wal = false;
    rc = sqlite3_exec(db, "PRAGMA journal_mode=WAL", &isWalAnswer, &wal, nullptr);
    if (made) (void)sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(sqliteError(db, rc));
    if (wal) conn->useLog();
    conn->hookLog(&Checkpointer::hook, checkpointer_.get());
    // Per connection, off by default: grant rows rely on ON DELETE CASCADE of their project.
    rc = sqlite3_exec(db, "PRAGMA foreign_keys=ON", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) return fail(sqliteError(db, rc));
    // In write-ahead mode a connection drops its cached pages whenever another one has committed,
    // which a turn does several times, so a large cache saves few reads; it only kept each pooled
    // connection's last pages resident, up to 2 MiB apiece and growing with the conversations.
    // Should the pragma fail, SQLite's default size stands, which costs memory only.
    (void)sqlite3_exec(db, "PRAGMA cache_size=-512", nullptr, nullptr, nullptr);
    return std::unique_ptr<DBDriverConn>(std::move(conn));
  }

 private:
  // Immutable: no lock, journal or change detection, for a copy that nobody writes. Otherwise a
  // reader that waits for the live file's writer and never changes its journal mode.
  Result<std::unique_ptr<DBDriverConn>> connectReadOnly(std::string_view params, bool waitForWriter) {
    sqlite3* db = nullptr;
    const std::string uri = fileURI(path_) + std::string(params);
    int rc = sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                             nullptr);
    if (rc != SQLITE_OK) {
      Error err = sqliteError(db, rc);
      sqlite3_close_v2(db);
      return fail(std::move(err));
    }
    sqlite3_extended_result_codes(db, 1);
    if (waitForWriter) sqlite3_busy_timeout(db, 5000);
    return std::unique_ptr<DBDriverConn>(std::make_unique<SQLiteConn>(db, true));
  }

  std::string path_;
  SQLiteOpenMode mode_;
  std::shared_ptr<Checkpointer> checkpointer_;
  std::atomic<std::uint64_t> fileCommits_{0};
};

}  // namespace

void tuneSQLite() { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); }

std::unique_ptr<DBDriverConnector> sqliteDriverConnector(std::string path, SQLiteOpenMode mode) {
  return std::make_unique<SQLiteConnector>(std::move(path), mode);
}

}  // namespace kelto
