// The connection pool: leases, the writer gate's hold rules, rows, transactions (rolled back when
// their context ends), scan conversions, retries, and the SQLite opener.
#include "core/db/database.hpp"

#include <algorithm>
#include <atomic>
#include <cassert>
#include <charconv>
#include <condition_variable>
#include <deque>
#include <limits>
#include <pthread.h>
#include <sqlite3.h>
#include <stop_token>

#include "base/clock.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/absent_rows.hpp"
#include "core/db/driver.hpp"
#include "core/db/readonly_open.hpp"
#include "core/db/writer_gate.hpp"
#include "core/kept_history.hpp"

namespace kelto {

const Error& errNoRows() {
  static const Error* e = new Error("sql: no rows in result set");
  return *e;
}

const Error& errTxDone() {
  static const Error* e = new Error("sql: transaction has already been committed or rolled back");
  return *e;
}

const Error& errDBClosed() {
  static const Error* e = new Error("sql: database is closed");
  return *e;
}

namespace {

constexpr std::chrono::seconds kSlowHold{1};
// SQLite pools have no limit on open connections; idle ones are kept for every thread that
// commonly writes at once, so that their prepared statements stay warm.
constexpr int kSQLiteMaxIdle = 16;

Error contextError(const Context& ctx) { return ctx.err().value_or(errCanceled()); }

}  // namespace

// ---- Connector ----

DBConnector::DBConnector(std::unique_ptr<DBDriverConnector> base, std::shared_ptr<WriterGate> gate,
                         std::unique_ptr<DBDialect> dialect, DBPoolLimits limits)
    : base_(std::move(base)), gate_(std::move(gate)), dialect_(std::move(dialect)), limits_(limits) {}

DBConnector::~DBConnector() = default;

void DBConnector::setCloseFunction(std::function<Status()> fn) {
  std::lock_guard lk(mu_);
  close_ = std::move(fn);
}

Status DBConnector::close() {
  std::function<Status()> fn;
  {
    std::lock_guard lk(mu_);
    if (closed_) return {};
    closed_ = true;
    fn = std::move(close_);
  }
  base_->close();
  return fn ? fn() : Status{};
}

// ---- Pool ----

namespace dbdetail {

struct PoolConn {
  std::unique_ptr<DBDriverConn> raw;
  bool inTx = false;  // a transaction begun on this connection is open
  DBDurability durability = DBDurability::kFlushed;  // of the work it was taken for
};

// The pool's state (Database::Impl is this; the name is private to Database).
struct Pool {
  std::unique_ptr<DBConnector> connector;
  mutable std::mutex mu;
  std::condition_variable_any freed;
  std::vector<std::unique_ptr<PoolConn>> idle;  // most recently used last
  int open = 0;
  bool closed = false;
  std::atomic<DBDurability> durability{DBDurability::kFlushed};  // of work that asks for none

  // A connection with the durability of the work set on it: kDeferred when it asks for that,
  // else the pool's. Set once here (a pragma statement on SQLite, skipped when the connection
  // has it already), so a run of deferred writes does not switch it back and forth.
  Result<std::unique_ptr<PoolConn>> get(const Context& ctx, DBDurability asked = DBDurability::kFlushed) {
    auto c = TRY(take(ctx));
    c->durability = asked == DBDurability::kDeferred ? asked : durability.load(std::memory_order_relaxed);
    c->raw->setDurability(c->durability);
    return c;
  }

  Result<std::unique_ptr<PoolConn>> take(const Context& ctx) {
    std::unique_lock lk(mu);
    const int maxOpen = connector->limits().maxOpen;
    for (;;) {
      if (closed) return fail(errDBClosed());
      if (ctx.done()) return fail(contextError(ctx));
      if (!idle.empty()) {
        // The most recently used whose cached pages are current, else the most recently used.
        auto current =
            std::find_if(idle.rbegin(), idle.rend(), [](const auto& c) { return c->raw->cacheCurrent(); });
        auto at = current == idle.rend() ? std::prev(idle.end()) : std::prev(current.base());
        std::unique_ptr<PoolConn> c = std::move(*at);
        idle.erase(at);
        return c;
      }
      if (maxOpen <= 0 || open < maxOpen) break;
      if (!freed.wait(lk, ctx.stopToken(), [&] { return closed || !idle.empty() || open < maxOpen; })) {
        return fail(contextError(ctx));
      }
    }
    ++open;
    lk.unlock();
    auto raw = connector->base().connect(ctx);
    if (!raw) {
      lk.lock();
      --open;
      lk.unlock();
      freed.notify_one();
      return fail(std::move(raw).error());
    }
    auto c = std::make_unique<PoolConn>();
    c->raw = std::move(*raw);
    return c;
  }

  void put(std::unique_ptr<PoolConn> c) {
    const bool reusable = c->raw->valid();
    {
      std::lock_guard lk(mu);
      if (reusable && !closed && static_cast<int>(idle.size()) < connector->limits().maxIdle) {
        idle.push_back(std::move(c));
      } else {
        --open;
      }
    }
    freed.notify_one();
    c.reset();  // a dropped connection closes outside the lock
  }
};

}  // namespace dbdetail

using dbdetail::PoolConn;

struct Database::Impl : dbdetail::Pool {};

namespace {

// A connection taken from the pool, given back when the lease ends. Rows and transactions also
// keep the pool alive through it.
class Lease {
 public:
  Lease() = default;
  Lease(dbdetail::Pool* pool, std::unique_ptr<PoolConn> conn, std::shared_ptr<Database> keep = {})
      : keep_(std::move(keep)), pool_(pool), conn_(std::move(conn)) {}
  Lease(Lease&& o) noexcept = default;
  Lease& operator=(Lease&& o) noexcept {
    if (this != &o) {
      release();
      keep_ = std::move(o.keep_);
      pool_ = o.pool_;
      conn_ = std::move(o.conn_);
    }
    return *this;
  }
  ~Lease() { release(); }

  void release() {
    if (conn_) pool_->put(std::move(conn_));
    keep_.reset();  // last, as it may end the pool
  }
  PoolConn* operator->() const { return conn_.get(); }
  dbdetail::Pool* pool() const { return pool_; }
  PoolConn& operator*() const { return *conn_; }

 private:
  std::shared_ptr<Database> keep_;
  dbdetail::Pool* pool_ = nullptr;
  std::unique_ptr<PoolConn> conn_;
};

// After work on the connection: a commit it wrote without a flush is noted, the slot given back,
// and, when the work asked for a flushed commit, the file's group flush awaited, so that writers
// committing meanwhile share that flush.
Status settleCommits(DBConnector& c, const PoolConn& conn, GateHold& hold) {
  WriterGate* gate = c.gate();
  const bool flush = gate != nullptr && conn.raw->takeUnflushedCommit() && conn.durability == DBDurability::kFlushed;
  const std::uint64_t ticket = flush ? gate->noteCommit() : 0;
  hold.release();
  return flush ? gate->awaitFlush(ticket, conn.raw.get()) : Status{};
}

// The statement runs under the slot held by a transaction open on its connection.
Result<GateHold> acquireGate(DBConnector& c, const PoolConn& conn, const Context& ctx, GateHoldKind kind) {
  WriterGate* gate = c.gate();
  if (gate == nullptr || conn.inTx) return GateHold();
  return gate->acquire(ctx, kind);
}

Result<DBExecResult> runExec(DBConnector& c, DBDriverConn& raw, const Context& ctx, std::string_view sql,
                             const DBArgs& args) {
  if (DBDialect* d = c.dialect()) return d->exec(ctx, raw, sql, args);
  return raw.exec(ctx, sql, args);
}

Result<std::unique_ptr<DBDriverRows>> runQuery(DBConnector& c, DBDriverConn& raw, const Context& ctx,
                                               std::string_view sql, const DBArgs& args) {
  DBDialect* d = c.dialect();
  if (d == nullptr) return raw.query(ctx, sql, args);
  std::string text = TRY(d->translateQuery(sql));
  auto rows = raw.query(ctx, text, args);
  d->recordSchemaError(rows ? nullptr : &rows.error());
  return rows;
}

}  // namespace

// ---- Transactions and rows ----

namespace dbdetail {

// A transaction's state, shared with the thread that rolls back transactions whose context
// ended. mu serialises everything done on the transaction's connection, its rows included.
struct TxState {
  std::mutex mu;
  DBConnector* connector = nullptr;
  Lease lease;
  GateHold hold;
  Context ctx;
  std::optional<std::stop_callback<std::function<void()>>> watch;
  const Clock* clock = nullptr;  // the writer gate's, read once so that both ends use the same
  std::chrono::steady_clock::time_point began;
  bool done = false;
  std::optional<Error> endedBy;  // the context's error when its end rolled the transaction back
  std::vector<RowsImpl*> openRows;

  // Before each use: a finished transaction refuses, one whose context ended is rolled back.
  Status checkOpenLocked();
  // Commits or rolls back, then ends the transaction whatever the driver answered.
  Status endLocked(bool commit, std::optional<Error> cause);
  // A failed statement: the context's error when the transaction's context ended meanwhile.
  Error statementErrorLocked(Error err) {
    if (ctx.done()) {
      Error cause = contextError(ctx);
      (void)endLocked(false, cause);  // the statement's failure is what the caller hears of
      return cause;
    }
    return err;
  }
};

class RowsImpl {
 public:
  RowsImpl(Lease lease, std::unique_ptr<DBDriverRows> rows, GateHold hold)
      : lease_(std::move(lease)), rows_(std::move(rows)), hold_(std::move(hold)) {
    describe();
  }
  RowsImpl(std::shared_ptr<TxState> tx, std::unique_ptr<DBDriverRows> rows)
      : tx_(std::move(tx)), rows_(std::move(rows)) {
    describe();
  }
  RowsImpl(const RowsImpl&) = delete;
  RowsImpl& operator=(const RowsImpl&) = delete;
  ~RowsImpl() { (void)close(); }

  bool next() {
    if (!tx_) return nextLocked();
    std::lock_guard lk(tx_->mu);
    return nextLocked();
  }

  Status close() {
    if (!tx_) return closeLocked(true);
    std::lock_guard lk(tx_->mu);
    return closeLocked(true);
  }

  // The transaction is ending (its lock held): these rows end with it.
  void endWithTx() {
    if (closed_) return;
    (void)closeLocked(false);  // the transaction's outcome is what matters now
    if (!err_) err_ = errTxDone();
  }

  // The declared type of a column, read from the driver at the first ask while the rows are
  // open: few queries ever ask, and reading every column's type cost more than most lookups.
  std::string typeName(size_t i) {
    std::unique_lock<std::mutex> lk;
    if (tx_) lk = std::unique_lock(tx_->mu);
    if (!typesRead_ && rows_) {
      types_.reserve(names.size());
      for (size_t k = 0; k < names.size(); ++k) types_.push_back(rows_->columnTypeName(k));
      typesRead_ = true;
    }
    return i < types_.size() ? types_[i] : std::string();
  }

  std::vector<std::string> names;
  std::vector<DBValue> row;
  bool hasRow = false;
  std::optional<Error> err_;

 private:
  void describe() { names = rows_->columns(); }

  bool nextLocked() {
    hasRow = false;
    if (closed_) return false;
    Result<bool> r = rows_->next(row);
    if (r && *r) {
      hasRow = true;
      return true;
    }
    if (!r) err_ = tx_ && tx_->ctx.done() ? contextError(tx_->ctx) : r.error();
    // As database/sql does, the end of the rows closes them: the connection and a writing
    // query's slot go back at once.
    if (Status st = closeLocked(true); !st && !err_) err_ = st.error();
    return false;
  }

  Status closeLocked(bool unregister) {
    if (closed_) return {};
    closed_ = true;
    hasRow = false;
    Status st = rows_->close();
    rows_.reset();
    // A writing query outside a transaction committed when its statement ended.
    Status flushed = tx_ ? Status{} : settleCommits(*lease_.pool()->connector, *lease_, hold_);
    if (tx_ && unregister) std::erase(tx_->openRows, this);
    lease_.release();
    return st ? flushed : st;
  }

  std::shared_ptr<TxState> tx_;
  Lease lease_;
  std::unique_ptr<DBDriverRows> rows_;
  GateHold hold_;
  bool closed_ = false;
  std::vector<std::string> types_;
  bool typesRead_ = false;
};

Status TxState::checkOpenLocked() {
  if (done) return fail(endedBy ? *endedBy : errTxDone());
  if (ctx.done()) {
    Error cause = contextError(ctx);
    (void)endLocked(false, cause);  // the caller hears of the context's end instead
    return fail(cause);
  }
  if (hold) hold.gate()->noteHolderThread();
  return {};
}

Status TxState::endLocked(bool commit, std::optional<Error> cause) {
  for (RowsImpl* r : openRows) r->endWithTx();
  openRows.clear();
  Status st = commit ? lease->raw->commit() : lease->raw->rollback();
  done = true;
  endedBy = std::move(cause);
  lease->inTx = false;
  watch.reset();  // before the connection can go to another user
  const bool gated = static_cast<bool>(hold);
  const auto held = clock->now() - began;
  Status flushed = settleCommits(*connector, *lease, hold);
  if (gated && held > kSlowHold) {
    KLOG("[db-write] SQLite transaction held writer for {}",
         formatDuration(std::chrono::round<std::chrono::milliseconds>(held)));
  }
  lease.release();
  return st ? flushed : st;
}

}  // namespace dbdetail

using dbdetail::RowsImpl;
using dbdetail::TxState;

namespace {

// Rolls back transactions whose context ended. Context callbacks may only flag and notify, so
// they queue the transaction here and this thread does the driver work.
class TxReaper {
 public:
  static TxReaper& instance() {
    static TxReaper* r = new TxReaper();  // never destroyed: its thread runs for the process's life
    return *r;
  }

  void add(std::weak_ptr<TxState> st) {
    {
      std::lock_guard lk(mu_);
      queue_.push_back(std::move(st));
    }
    cv_.notify_one();
  }

 private:
  TxReaper() {
    std::thread([this] { run(); }).detach();
  }

  void run() {
    pthread_setname_np(pthread_self(), "db-tx-rollback");
    for (;;) {
      std::weak_ptr<TxState> item;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return !queue_.empty(); });
        item = std::move(queue_.front());
        queue_.pop_front();
      }
      if (auto st = item.lock()) {
        std::lock_guard lk(st->mu);
        if (!st->done) (void)st->endLocked(false, contextError(st->ctx));  // nobody to tell
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::weak_ptr<TxState>> queue_;
};

}  // namespace

namespace dbdetail {

class TxImpl {
 public:
  explicit TxImpl(std::shared_ptr<TxState> st) : st_(std::move(st)) {}
  ~TxImpl() {
    std::lock_guard lk(st_->mu);
    if (!st_->done) (void)st_->endLocked(false, std::nullopt);  // dropped without an ending
  }

  Result<DBExecResult> exec(const Context& ctx, std::string_view sql, const DBArgs& args) {
    std::lock_guard lk(st_->mu);
    TRY(st_->checkOpenLocked());
    auto r = runExec(*st_->connector, *st_->lease->raw, ctx, sql, args);
    if (!r) return fail(st_->statementErrorLocked(std::move(r).error()));
    return r;
  }

  Result<DBRows> query(const Context& ctx, std::string_view sql, const DBArgs& args) {
    std::lock_guard lk(st_->mu);
    TRY(st_->checkOpenLocked());
    auto r = runQuery(*st_->connector, *st_->lease->raw, ctx, sql, args);
    if (!r) return fail(st_->statementErrorLocked(std::move(r).error()));
    auto rows = std::make_unique<RowsImpl>(st_, std::move(*r));
    st_->openRows.push_back(rows.get());
    return DBRows(std::move(rows));
  }

  Status end(bool commit) {
    std::lock_guard lk(st_->mu);
    TRY(st_->checkOpenLocked());
    Status st = st_->endLocked(commit, std::nullopt);
    // A commit interrupted because the transaction's context ended was rolled back.
    if (!st && st_->ctx.done()) return fail(contextError(st_->ctx));
    return st;
  }

 private:
  std::shared_ptr<TxState> st_;
};

}  // namespace dbdetail

// ---- DBRows ----

DBRows::DBRows() = default;
DBRows::DBRows(std::unique_ptr<dbdetail::RowsImpl> impl) : impl_(std::move(impl)) {}
DBRows::DBRows(DBRows&&) noexcept = default;
DBRows& DBRows::operator=(DBRows&&) noexcept = default;
DBRows::~DBRows() = default;

bool DBRows::next() { return impl_ && impl_->next(); }

Status DBRows::err() const {
  if (impl_ && impl_->err_) return fail(*impl_->err_);
  return {};
}

size_t DBRows::columnCount() const { return impl_ ? impl_->names.size() : 0; }

std::string DBRows::columnName(size_t i) const {
  return impl_ && i < impl_->names.size() ? impl_->names[i] : std::string();
}

std::string DBRows::columnTypeName(size_t i) const { return impl_ ? impl_->typeName(i) : std::string(); }

const DBValue& DBRows::value(size_t i) const {
  static const DBValue kNull;
  if (!impl_ || !impl_->hasRow || i >= impl_->row.size()) {
    assert(false && "DbRows::value without a current row or past the last column");
    return kNull;
  }
  return impl_->row[i];
}

Status DBRows::close() { return impl_ ? impl_->close() : Status{}; }

// ---- Scan conversions, after database/sql's ----

namespace {

enum class NumError { none, syntax, range };

std::string_view reasonText(NumError e) {
  return e == NumError::range ? "value out of range" : "invalid syntax";
}

NumError parseInt64(std::string_view s, std::int64_t& out) {
  size_t i = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return NumError::syntax;
  std::uint64_t acc = 0;
  bool overflow = false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return NumError::syntax;
    const auto d = static_cast<std::uint64_t>(s[i] - '0');
    if (acc > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
    if (!overflow) acc = acc * 10 + d;
  }
  const std::uint64_t limit = neg ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  if (overflow || acc > limit) return NumError::range;
  out = neg ? static_cast<std::int64_t>(~acc + 1) : static_cast<std::int64_t>(acc);
  return NumError::none;
}

NumError parseDouble(std::string_view s, double& out) {
  std::string_view body = s;
  if (body.size() > 1 && body[0] == '+' && body[1] != '-' && body[1] != '+') body.remove_prefix(1);
  if (body.empty()) return NumError::syntax;
  auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), out);
  if (end != body.data() + body.size()) return NumError::syntax;
  if (ec == std::errc::result_out_of_range) return NumError::range;
  if (ec != std::errc()) return NumError::syntax;
  return NumError::none;
}

const char* kindName(const DBValue& v) {
  switch (v.index()) {
    case 1: return "integer";
    case 2: return "real";
    case 3: return "text";
    case 4: return "blob";
  }
  return "NULL";
}

// The value as database/sql's asString writes it.
std::string asText(const DBValue& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return std::to_string(*n);
  if (const auto* d = std::get_if<double>(&v)) return formatFloat(*d);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<DBBlob>(&v)) return std::string(b->bytes.begin(), b->bytes.end());
  return "";
}

bool isNull(const DBValue& v) { return std::holds_alternative<std::monostate>(v); }

std::unexpected<Error> nullError(std::string_view target) {
  return failf("converting NULL to {} is unsupported", target);
}

std::unexpected<Error> convertError(const DBValue& v, std::string_view text, std::string_view target,
                                    NumError why) {
  return failf("converting {} {} to {}: {}", kindName(v), quote(text), target, reasonText(why));
}

}  // namespace

Status DBRows::checkScan(size_t targets) const {
  if (!impl_ || !impl_->hasRow) return fail("sql: Scan called without calling Next");
  if (targets != impl_->row.size()) {
    return failf("sql: expected {} destination arguments in Scan, not {}", impl_->row.size(), targets);
  }
  return {};
}

Status DBRows::assign(size_t i, std::int64_t& out) const {
  const DBValue& v = value(i);
  if (const auto* n = std::get_if<std::int64_t>(&v)) {
    out = *n;
    return {};
  }
  if (isNull(v)) return nullError("int64");
  std::string text = asText(v);
  if (NumError e = parseInt64(text, out); e != NumError::none) return convertError(v, text, "int64", e);
  return {};
}

Status DBRows::assign(size_t i, int& out) const {
  const DBValue& v = value(i);
  if (isNull(v)) return nullError("int");
  std::string text = asText(v);
  std::int64_t n = 0;
  NumError e = parseInt64(text, n);
  if (e == NumError::none && (n < std::numeric_limits<int>::min() || n > std::numeric_limits<int>::max())) {
    e = NumError::range;
  }
  if (e != NumError::none) return convertError(v, text, "int", e);
  out = static_cast<int>(n);
  return {};
}

Status DBRows::assign(size_t i, bool& out) const {
  const DBValue& v = value(i);
  if (const auto* n = std::get_if<std::int64_t>(&v)) {
    if (*n != 0 && *n != 1) return failf("sql/driver: couldn't convert {} into type bool", *n);
    out = *n == 1;
    return {};
  }
  if (std::holds_alternative<std::string>(v) || std::holds_alternative<DBBlob>(v)) {
    std::string text = asText(v);
    auto b = parseBool(text);
    if (!b) return failf("sql/driver: couldn't convert {} into type bool", quote(text));
    out = *b;
    return {};
  }
  if (isNull(v)) return nullError("bool");
  return failf("sql/driver: couldn't convert {} ({}) into type bool", asText(v), kindName(v));
}

Status DBRows::assign(size_t i, double& out) const {
  const DBValue& v = value(i);
  if (const auto* d = std::get_if<double>(&v)) {
    out = *d;
    return {};
  }
  if (const auto* n = std::get_if<std::int64_t>(&v)) {
    out = static_cast<double>(*n);
    return {};
  }
  if (isNull(v)) return nullError("double");
  std::string text = asText(v);
  if (NumError e = parseDouble(text, out); e != NumError::none) return convertError(v, text, "double", e);
  return {};
}

Status DBRows::assign(size_t i, std::string& out) const {
  const DBValue& v = value(i);
  if (isNull(v)) return nullError("string");
  if (const auto* s = std::get_if<std::string>(&v)) {
    out = *s;
  } else {
    out = asText(v);
  }
  return {};
}

Status DBRows::assign(size_t i, DBBlob& out) const {
  const DBValue& v = value(i);
  if (const auto* b = std::get_if<DBBlob>(&v)) {
    out = *b;
  } else if (isNull(v)) {
    out.bytes.clear();  // database/sql leaves a nil slice, not an error
  } else {
    std::string text = asText(v);
    out.bytes.assign(text.begin(), text.end());
  }
  return {};
}

Status DBRows::assign(size_t i, DBValue& out) const {
  out = value(i);
  return {};
}

// ---- DBTx ----

DBTx::DBTx() = default;
DBTx::DBTx(std::unique_ptr<dbdetail::TxImpl> impl) : impl_(std::move(impl)) {}
DBTx::DBTx(DBTx&&) noexcept = default;
DBTx& DBTx::operator=(DBTx&&) noexcept = default;
DBTx::~DBTx() = default;

Result<DBExecResult> DBTx::exec(const Context& ctx, std::string_view sql, const DBArgs& args) {
  if (!impl_) return fail(errTxDone());
  return impl_->exec(ctx, sql, args);
}

Result<DBRows> DBTx::query(const Context& ctx, std::string_view sql, const DBArgs& args) {
  if (!impl_) return fail(errTxDone());
  return impl_->query(ctx, sql, args);
}

Status DBTx::commit() {
  if (!impl_) return fail(errTxDone());
  return impl_->end(true);
}

Status DBTx::rollback() {
  if (!impl_) return fail(errTxDone());
  return impl_->end(false);
}

// ---- Database ----

std::shared_ptr<Database> Database::open(std::unique_ptr<DBConnector> connector) {
  std::shared_ptr<Database> db(new Database());
  db->impl_ = std::make_unique<Impl>();
  db->impl_->connector = std::move(connector);
  // Its file may hold rows that absences noted for another database (at this address too) lack.
  bumpAllRowTables();
  historyRowsChangedAll();
  return db;
}

Database::~Database() {
  if (Status st = close(); !st) KLOG("[db] closing database pool: {}", st.error());
}

Result<DBExecResult> Database::exec(const Context& ctx, std::string_view sql, const DBArgs& args,
                                    DBDurability durability) {
  Lease lease(impl_.get(), TRY(impl_->get(ctx, durability)));
  GateHold hold = TRY(acquireGate(*impl_->connector, *lease, ctx, GateHoldKind::statement));
  auto r = runExec(*impl_->connector, *lease->raw, ctx, sql, args);
  // A script may have committed statements before the one that failed: they are flushed too.
  Status flushed = settleCommits(*impl_->connector, *lease, hold);
  if (r && !flushed) return fail(std::move(flushed).error());
  return r;
}

Result<DBRows> Database::query(const Context& ctx, std::string_view sql, const DBArgs& args) {
  Lease lease(impl_.get(), TRY(impl_->get(ctx)), shared_from_this());
  GateHold hold;
  if (!readOnlySQL(sql)) hold = TRY(acquireGate(*impl_->connector, *lease, ctx, GateHoldKind::rows));
  auto rows = TRY(runQuery(*impl_->connector, *lease->raw, ctx, sql, args));
  return DBRows(std::make_unique<RowsImpl>(std::move(lease), std::move(rows), std::move(hold)));
}

Result<DBTx> Database::begin(const Context& ctx, DBTxOptions options) {
  Lease lease(impl_.get(), TRY(impl_->get(ctx, options.durability)), shared_from_this());
  GateHold hold = TRY(acquireGate(*impl_->connector, *lease, ctx, GateHoldKind::transaction));
  TRY(lease->raw->begin(ctx, options));
  lease->inTx = true;

  auto st = std::make_shared<TxState>();
  st->connector = impl_->connector.get();
  st->lease = std::move(lease);
  st->hold = std::move(hold);
  st->ctx = ctx;
  st->clock = &writerGateClock();
  st->began = st->clock->now();
  if (std::stop_token tok = ctx.stopToken(); tok.stop_possible()) {
    TxReaper& reaper = TxReaper::instance();
    std::weak_ptr<TxState> weak = st;
    DBDriverConn* raw = st->lease->raw.get();
    // The connection stays open while the watch lives: endLocked drops the watch first.
    st->watch.emplace(std::move(tok), std::function<void()>([weak, raw, &reaper] {
                        raw->interrupt();
                        reaper.add(weak);
                      }));
  }
  return DBTx(std::make_unique<dbdetail::TxImpl>(std::move(st)));
}

void Database::setDefaultDurability(DBDurability durability) {
  impl_->durability.store(durability, std::memory_order_relaxed);
}

Status Database::ping(const Context& ctx) {
  Lease lease(impl_.get(), TRY(impl_->get(ctx)));
  return lease->raw->ping(ctx);
}

Status Database::withDriverConnection(const Context& ctx, const std::function<Status(DBDriverConn&)>& fn) {
  Lease lease(impl_.get(), TRY(impl_->get(ctx)));
  Status st = fn(*lease->raw);
  GateHold none;
  Status flushed = settleCommits(*impl_->connector, *lease, none);
  return st ? flushed : st;
}

Status Database::close() {
  std::vector<std::unique_ptr<PoolConn>> idle;
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->closed) {
      impl_->closed = true;
      idle.swap(impl_->idle);
      impl_->open -= static_cast<int>(idle.size());
    }
  }
  impl_->freed.notify_all();
  idle.clear();
  return impl_->connector->close();
}

bool Database::isPostgres() const { return impl_->connector->base().driverName() == "postgres"; }

DBConnector& Database::connector() { return *impl_->connector; }

DBPoolStats Database::stats() const {
  std::lock_guard lk(impl_->mu);
  return {impl_->open, static_cast<int>(impl_->idle.size())};
}

// ---- Opening, contention and retries ----

Result<std::shared_ptr<Database>> openSQLiteDatabase(const std::string& path) {
  if (sqlite3_threadsafe() == 0) {
    return fail("sqlite driver not available: the SQLite library was built without thread support");
  }
  std::string resolved = resolveDatabasePath(path);
  std::shared_ptr<WriterGate> gate = writerGateFor(resolved);
  return Database::open(std::make_unique<DBConnector>(sqliteDriverConnector(resolved), std::move(gate),
                                                      nullptr, DBPoolLimits{0, kSQLiteMaxIdle}));
}

Result<std::shared_ptr<Database>> openSQLiteSnapshot(const std::string& path) {
  if (sqlite3_threadsafe() == 0) {
    return fail("sqlite driver not available: the SQLite library was built without thread support");
  }
  return Database::open(std::make_unique<DBConnector>(
      sqliteDriverConnector(resolveDatabasePath(path), SQLiteOpenMode::kReadOnlyImmutable), nullptr, nullptr,
      DBPoolLimits{1, 1}));
}

Result<std::shared_ptr<Database>> openSQLiteReadOnly(const std::string& path) {
  if (sqlite3_threadsafe() == 0) {
    return fail("sqlite driver not available: the SQLite library was built without thread support");
  }
  return Database::open(std::make_unique<DBConnector>(
      sqliteDriverConnector(resolveDatabasePath(path), SQLiteOpenMode::kReadOnly), nullptr, nullptr,
      DBPoolLimits{1, 1}));
}

bool isSQLiteContention(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const auto* d = e->detailHere<DBErrorDetail>(); d && d->sqliteCode != 0) {
      const int primary = d->sqliteCode & 0xff;
      if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) return true;
    }
  }
  return false;
}

namespace {

bool retryableOnServer(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->cause()) {
    if (const auto* d = e->detailHere<DBErrorDetail>()) {
      if (d->sqlstate == "40001" || d->sqlstate == "40P01") return true;
    }
  }
  return false;
}

}  // namespace

Status retryDatabaseTransaction(const Context& ctx, const std::function<Status()>& fn) {
  return retryDatabaseTransaction(ctx, fn, realClock());
}

Status retryDatabaseTransaction(const Context& ctx, const std::function<Status()>& fn, const Clock& clock) {
  constexpr int kMaxRuns = 8;
  for (int run = 0;; ++run) {
    if (ctx.done()) return fail(contextError(ctx));
    Status st = fn();
    if (st || run + 1 >= kMaxRuns || !retryableOnServer(st.error())) return st;
    const auto backoff = std::min<std::chrono::milliseconds>(std::chrono::milliseconds(5LL << run),
                                                             std::chrono::milliseconds(200));
    const auto jitter = std::chrono::milliseconds(randomUint64() % 20);
    TRY(clock.sleep(ctx, backoff + jitter));
  }
}

}  // namespace kelto
