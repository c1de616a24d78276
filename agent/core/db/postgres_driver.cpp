// The PostgreSQL driver over libpq's asynchronous calls, so that a statement waits on its socket
// and a wake-up descriptor together: the end of a context or interrupt() cancels it from the
// connection's own thread, never from the thread that cancelled.
#include "core/db/postgres_driver.hpp"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <poll.h>
#include <pwd.h>
#include <stop_token>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include <fmt/format.h>
#include <libpq-fe.h>

#include "base/shared_library.hpp"
#include "base/text.hpp"
#include "core/db/database.hpp"
#include "core/db/settings.hpp"
#include "core/tool_catalog_generation.hpp"

namespace kelto {
namespace {

// libpq 15 has no sslrootcert=system; this is Debian's bundle of the system's trusted roots.
constexpr const char* kSystemCABundle = "/etc/ssl/certs/ca-certificates.crt";
// How long a cancelled statement may take to come back before its connection is given up.
constexpr int kCancelGraceMs = 10'000;

// libpq, loaded with the first PostgreSQL database rather than at start: a SQLite agent never
// maps it nor the libraries it brings.
constexpr const char* kLibPQ = "libpq.so.5";

struct LibPQ {
  decltype(&::PQcancel) PQcancel = nullptr;
  decltype(&::PQclear) PQclear = nullptr;
  decltype(&::PQcmdStatus) PQcmdStatus = nullptr;
  decltype(&::PQcmdTuples) PQcmdTuples = nullptr;
  decltype(&::PQconnectPoll) PQconnectPoll = nullptr;
  decltype(&::PQconnectStartParams) PQconnectStartParams = nullptr;
  decltype(&::PQconninfo) PQconninfo = nullptr;
  decltype(&::PQconninfoFree) PQconninfoFree = nullptr;
  decltype(&::PQconninfoParse) PQconninfoParse = nullptr;
  decltype(&::PQconsumeInput) PQconsumeInput = nullptr;
  decltype(&::PQerrorMessage) PQerrorMessage = nullptr;
  decltype(&::PQfinish) PQfinish = nullptr;
  decltype(&::PQfname) PQfname = nullptr;
  decltype(&::PQfreeCancel) PQfreeCancel = nullptr;
  decltype(&::PQfreemem) PQfreemem = nullptr;
  decltype(&::PQftype) PQftype = nullptr;
  decltype(&::PQgetCancel) PQgetCancel = nullptr;
  decltype(&::PQgetResult) PQgetResult = nullptr;
  decltype(&::PQgetisnull) PQgetisnull = nullptr;
  decltype(&::PQgetlength) PQgetlength = nullptr;
  decltype(&::PQgetvalue) PQgetvalue = nullptr;
  decltype(&::PQisBusy) PQisBusy = nullptr;
  decltype(&::PQnfields) PQnfields = nullptr;
  decltype(&::PQresultErrorField) PQresultErrorField = nullptr;
  decltype(&::PQresultErrorMessage) PQresultErrorMessage = nullptr;
  decltype(&::PQresultStatus) PQresultStatus = nullptr;
  decltype(&::PQsendQuery) PQsendQuery = nullptr;
  decltype(&::PQsendQueryParams) PQsendQueryParams = nullptr;
  decltype(&::PQsetNoticeProcessor) PQsetNoticeProcessor = nullptr;
  decltype(&::PQsetSingleRowMode) PQsetSingleRowMode = nullptr;
  decltype(&::PQsocket) PQsocket = nullptr;
  decltype(&::PQstatus) PQstatus = nullptr;
  decltype(&::PQtransactionStatus) PQtransactionStatus = nullptr;

  Status bind(const SharedLibrary& lib) {
    TRY(lib.bind(PQcancel, "PQcancel"));
    TRY(lib.bind(PQclear, "PQclear"));
    TRY(lib.bind(PQcmdStatus, "PQcmdStatus"));
    TRY(lib.bind(PQcmdTuples, "PQcmdTuples"));
    TRY(lib.bind(PQconnectPoll, "PQconnectPoll"));
    TRY(lib.bind(PQconnectStartParams, "PQconnectStartParams"));
    TRY(lib.bind(PQconninfo, "PQconninfo"));
    TRY(lib.bind(PQconninfoFree, "PQconninfoFree"));
    TRY(lib.bind(PQconninfoParse, "PQconninfoParse"));
    TRY(lib.bind(PQconsumeInput, "PQconsumeInput"));
    TRY(lib.bind(PQerrorMessage, "PQerrorMessage"));
    TRY(lib.bind(PQfinish, "PQfinish"));
    TRY(lib.bind(PQfname, "PQfname"));
    TRY(lib.bind(PQfreeCancel, "PQfreeCancel"));
    TRY(lib.bind(PQfreemem, "PQfreemem"));
    TRY(lib.bind(PQftype, "PQftype"));
    TRY(lib.bind(PQgetCancel, "PQgetCancel"));
    TRY(lib.bind(PQgetResult, "PQgetResult"));
    TRY(lib.bind(PQgetisnull, "PQgetisnull"));
    TRY(lib.bind(PQgetlength, "PQgetlength"));
    TRY(lib.bind(PQgetvalue, "PQgetvalue"));
    TRY(lib.bind(PQisBusy, "PQisBusy"));
    TRY(lib.bind(PQnfields, "PQnfields"));
    TRY(lib.bind(PQresultErrorField, "PQresultErrorField"));
    TRY(lib.bind(PQresultErrorMessage, "PQresultErrorMessage"));
    TRY(lib.bind(PQresultStatus, "PQresultStatus"));
    TRY(lib.bind(PQsendQuery, "PQsendQuery"));
    TRY(lib.bind(PQsendQueryParams, "PQsendQueryParams"));
    TRY(lib.bind(PQsetNoticeProcessor, "PQsetNoticeProcessor"));
    TRY(lib.bind(PQsetSingleRowMode, "PQsetSingleRowMode"));
    TRY(lib.bind(PQsocket, "PQsocket"));
    TRY(lib.bind(PQstatus, "PQstatus"));
    TRY(lib.bind(PQtransactionStatus, "PQtransactionStatus"));
    return {};
  }
};

Result<const LibPQ*> loadLibPQ() {
  return TRY_CTX(loadLibraryTable<LibPQ>(kLibPQ),
                 "PostgreSQL needs the libpq client library (Debian package libpq5)");
}

// Every call but the URL's parse comes after it, so the library is loaded by then.
const LibPQ& pq() {
  auto api = loadLibPQ();
  KELTO_CHECK(api.has_value());
  return **api;
}

// Type OIDs of pg_type.
constexpr Oid kBool = 16, kBytea = 17, kInt8 = 20, kInt2 = 21, kInt4 = 23, kText = 25, kOid = 26;
constexpr Oid kFloat4 = 700, kFloat8 = 701, kNumeric = 1700;

using ResultPtr = std::unique_ptr<PGresult, void (*)(PGresult*)>;

ResultPtr owned(PGresult* r) { return ResultPtr(r, pq().PQclear); }

Error postgresDriverContextError(const Context& ctx) { return ctx.err().value_or(errCanceled()); }

std::string redact(std::string text, const std::string& password) {
  if (password.empty()) return text;
  for (size_t at = text.find(password); at != std::string::npos; at = text.find(password, at + 10)) {
    text.replace(at, password.size(), "[redacted]");
  }
  return text;
}

std::string trimmedMessage(const char* msg) { return std::string(trimSpace(msg ? msg : "")); }

Error serverError(const PGresult* res, PGconn* conn, const std::string& password) {
  const char* state = pq().PQresultErrorField(res, PG_DIAG_SQLSTATE);
  const char* primary = pq().PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  std::string text = primary ? std::string(primary) : trimmedMessage(pq().PQresultErrorMessage(res));
  if (text.empty()) text = trimmedMessage(pq().PQerrorMessage(conn));
  std::string code = state ? state : "";
  if (!code.empty()) text += " (SQLSTATE " + code + ")";
  const char* constraint = pq().PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME);
  return Error(redact(std::move(text), password))
      .withDetail(DBErrorDetail{0, std::move(code), constraint ? constraint : ""});
}

Error connectionError(PGconn* conn, const std::string& password) {
  std::string text = trimmedMessage(pq().PQerrorMessage(conn));
  if (text.empty()) text = "PostgreSQL connection lost";
  return Error(redact(std::move(text), password));
}

std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

std::string formatDouble(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);  // shortest text that reads back exactly
  return std::string(buf, end);
}

// PostgreSQL text cannot hold U+0000, and libpq would end a text value at its first NUL, so
// such a text is refused whole rather than stored cut short. Blobs go in binary and may hold it.
Status checkNoNUL(std::string_view sql, std::span<const DBValue> args) {
  constexpr std::string_view kWhy = "which PostgreSQL text cannot hold";
  if (sql.find('\0') != std::string_view::npos) return failf("statement text holds U+0000, {}", kWhy);
  for (size_t i = 0; i < args.size(); ++i) {
    const auto* s = std::get_if<std::string>(&args[i]);
    if (s != nullptr && s->find('\0') != std::string::npos) {
      return failf("parameter ${} holds U+0000, {}", i + 1, kWhy);
    }
  }
  return {};
}

// Arguments in libpq's form; the values point into this object.
class Params {
 public:
  explicit Params(std::span<const DBValue> args) {
    const size_t n = args.size();
    types_.resize(n);
    values_.resize(n);
    lengths_.resize(n);
    formats_.resize(n);
    text_.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const DBValue& v = args[i];
      if (const auto* x = std::get_if<std::int64_t>(&v)) {
        types_[i] = kInt8;
        text_[i] = std::to_string(*x);
      } else if (const auto* d = std::get_if<double>(&v)) {
        types_[i] = kFloat8;
        text_[i] = formatDouble(*d);
      } else if (const auto* s = std::get_if<std::string>(&v)) {
        types_[i] = kText;
        values_[i] = s->c_str();
        lengths_[i] = static_cast<int>(s->size());
        continue;
      } else if (const auto* b = std::get_if<DBBlob>(&v)) {
        types_[i] = kBytea;
        formats_[i] = 1;  // binary: bytes as they are, NULs included
        static const char kEmpty = 0;
        values_[i] = b->bytes.empty() ? &kEmpty : reinterpret_cast<const char*>(b->bytes.data());
        lengths_[i] = static_cast<int>(b->bytes.size());
        continue;
      } else {
        continue;  // NULL: no type, so the server takes the column's
      }
      values_[i] = text_[i].c_str();
      lengths_[i] = static_cast<int>(text_[i].size());
    }
  }

  int count() const { return static_cast<int>(types_.size()); }
  const Oid* types() const { return types_.data(); }
  const char* const* values() const { return values_.data(); }
  const int* lengths() const { return lengths_.data(); }
  const int* formats() const { return formats_.data(); }

 private:
  std::vector<Oid> types_;
  std::vector<const char*> values_;
  std::vector<int> lengths_;
  std::vector<int> formats_;
  std::vector<std::string> text_;
};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One column of a text-format result row, by its type: booleans become 0/1.
Status decodeValue(Oid type, const char* p, int len, DBValue& out) {
  const std::string_view s(p, static_cast<size_t>(len));
  switch (type) {
    case kBool: out = static_cast<std::int64_t>(s == "t" ? 1 : 0); return {};
    case kInt2:
    case kInt4:
    case kInt8:
    case kOid: {
      std::int64_t n = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
      if (ec != std::errc() || end != s.data() + s.size())
        return failf("bad integer {} from server", quote(s));
      out = n;
      return {};
    }
    case kFloat4:
    case kFloat8:
    case kNumeric: {
      double d = 0;
      auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
      if (end != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
        return failf("bad number {} from server", quote(s));
      }
      out = d;
      return {};
    }
    case kBytea: {
      if (!s.starts_with("\\x") || s.size() % 2 != 0) return fail("bytea from server is not in hex form");
      DBBlob b;
      b.bytes.reserve((s.size() - 2) / 2);
      for (size_t i = 2; i < s.size(); i += 2) {
        const int hi = hexDigit(s[i]), lo = hexDigit(s[i + 1]);
        if (hi < 0 || lo < 0) return fail("bytea from server is not in hex form");
        b.bytes.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
      }
      out = std::move(b);
      return {};
    }
    default:
      if (auto* str = std::get_if<std::string>(&out)) {
        str->assign(s);  // keeps the previous row's buffer
      } else {
        out = std::string(s);
      }
      return {};
  }
}

std::string typeName(Oid type) {
  switch (type) {
    case kBool: return "BOOL";
    case kBytea: return "BYTEA";
    case 18: return "CHAR";
    case 19: return "NAME";
    case kInt8: return "INT8";
    case kInt2: return "INT2";
    case kInt4: return "INT4";
    case kText: return "TEXT";
    case kOid: return "OID";
    case 114: return "JSON";
    case kFloat4: return "FLOAT4";
    case kFloat8: return "FLOAT8";
    case 1042: return "BPCHAR";
    case 1043: return "VARCHAR";
    case 1082: return "DATE";
    case 1083: return "TIME";
    case 1114: return "TIMESTAMP";
    case 1184: return "TIMESTAMPTZ";
    case 1186: return "INTERVAL";
    case kNumeric: return "NUMERIC";
    case 2950: return "UUID";
    case 3802: return "JSONB";
  }
  return "";
}

class PgRows;

class PgConn final : public DBDriverConn {
 public:
  PgConn(PGconn* conn, std::string password) : conn_(conn), password_(std::move(password)) {
    wake_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    pq().PQsetNoticeProcessor(
        conn_, [](void*, const char*) {}, nullptr);  // "already exists, skipping" and such
  }
  ~PgConn() override;

  Result<DBExecResult> exec(const Context& ctx, std::string_view sql,
                            std::span<const DBValue> args) override {
    TRY(send(ctx, sql, args, false));
    StatementWatch watch(ctx, *this);
    std::optional<Error> firstError;
    ResultPtr last = owned(nullptr);
    for (;;) {
      TRY(await(ctx));
      ResultPtr r = owned(pq().PQgetResult(conn_));
      if (!r) break;
      const ExecStatusType st = pq().PQresultStatus(r.get());
      if (st == PGRES_FATAL_ERROR || st == PGRES_BAD_RESPONSE || st == PGRES_NONFATAL_ERROR) {
        if (!firstError) firstError = statementError(ctx, r.get());
      } else {
        last = std::move(r);
      }
    }
    noteCancelled();
    if (firstError) return fail(*firstError);
    DBExecResult res;
    if (last) {
      lastTag_ = pq().PQcmdStatus(last.get());
      std::string_view tuples = pq().PQcmdTuples(last.get());
      std::from_chars(tuples.data(), tuples.data() + tuples.size(), res.rowsAffected);
    }
    catalogueWrites_.statement(sql, pq().PQtransactionStatus(conn_) != PQTRANS_IDLE);
    return res;
  }

  Result<std::unique_ptr<DBDriverRows>> query(const Context& ctx, std::string_view sql,
                                              std::span<const DBValue> args) override;

  Status begin(const Context& ctx, const DBTxOptions& options) override {
    std::string sql = "BEGIN";
    switch (options.isolation) {
      case DBIsolation::serverDefault: break;
      case DBIsolation::readCommitted: sql += " ISOLATION LEVEL READ COMMITTED"; break;
      case DBIsolation::repeatableRead: sql += " ISOLATION LEVEL REPEATABLE READ"; break;
      case DBIsolation::serializable: sql += " ISOLATION LEVEL SERIALIZABLE"; break;
    }
    if (options.readOnly) sql += " READ ONLY";
    TRY(exec(ctx, sql, {}));
    return {};
  }

  Status commit() override { return endTx("COMMIT"); }

  Status rollback() override { return endTx("ROLLBACK"); }

  Status ping(const Context& ctx) override {
    TRY(exec(ctx, "SELECT 1", {}));
    return {};
  }

  // A connection left inside a transaction (a script's BEGIN without COMMIT) is not reused.
  bool valid() const override {
    return !broken_ && pq().PQstatus(conn_) == CONNECTION_OK &&
           pq().PQtransactionStatus(conn_) == PQTRANS_IDLE;
  }

  void interrupt() override { wake(); }

  PGconn* native() const { return conn_; }

 private:
  friend class PgRows;

  // Wakes the statement's wait when ctx ends while the statement runs.
  class StatementWatch {
   public:
    StatementWatch(const Context& ctx, PgConn& c) {
      std::stop_token tok = ctx.stopToken();
      if (tok.stop_possible()) cb_.emplace(std::move(tok), Fn{&c});
    }

   private:
    struct Fn {
      PgConn* c;
      void operator()() const noexcept { c->wake(); }
    };
    std::optional<std::stop_callback<Fn>> cb_;
  };

  void wake() {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
  }

  // A cancel request may arrive after its statement ended and hit the next one, so a connection
  // that sent one is not used again.
  void noteCancelled() {
    if (cancelSent_) broken_ = true;
  }

  void clearWake() {
    std::uint64_t n;
    while (::read(wake_, &n, sizeof n) > 0) {
    }
    cancelSent_ = false;
  }

  // Sends one statement; rows still pending from an earlier query on this connection are read
  // into memory first, since libpq runs one statement at a time.
  Status send(const Context& ctx, std::string_view sql, std::span<const DBValue> args, bool singleRow);

  // Waits until a result can be read without blocking. The first wake-up sends the server a
  // cancel request; the statement then ends with 57014, reported as ctx's error.
  Status await(const Context& ctx) {
    int waitedAfterCancel = 0;
    // Input is read only while libpq needs more: reading ahead would pull a whole streamed
    // result into its buffer.
    while (pq().PQisBusy(conn_) != 0) {
      pollfd fds[2] = {{pq().PQsocket(conn_), POLLIN, 0}, {wake_, POLLIN, 0}};
      const int timeout = cancelSent_ ? 1000 : -1;
      const int n = ::poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) {
        broken_ = true;
        return failf("poll: {}", std::strerror(errno));
      }
      if (n == 0 && cancelSent_ && (waitedAfterCancel += 1000) >= kCancelGraceMs) {
        broken_ = true;  // the server does not answer: the connection is given up
        return fail(ctx.done() ? postgresDriverContextError(ctx) : Error("PostgreSQL statement cancel timed out"));
      }
      if (n > 0 && fds[0].revents != 0 && pq().PQconsumeInput(conn_) == 0) {
        broken_ = true;
        return fail(connectionError(conn_, password_));
      }
      if (n > 0 && (fds[1].revents & POLLIN) != 0) {
        std::uint64_t drained;
        while (::read(wake_, &drained, sizeof drained) > 0) {
        }
        if (!cancelSent_) {
          cancelSent_ = true;
          if (!sendCancel()) {
            broken_ = true;
            return fail(ctx.done() ? postgresDriverContextError(ctx)
                                   : Error("PostgreSQL statement could not be cancelled"));
          }
        }
      }
    }
    return {};
  }

  // PQcancel blocks until the server answers the cancel request, and some servers never do; it
  // runs on a thread of its own with its own cancel object, so the wait above stays bounded by
  // the grace period and the thread may outlive this connection.
  bool sendCancel() {
    PGcancel* own = pq().PQgetCancel(conn_);
    if (own == nullptr) return false;
    try {
      std::thread([own] {
        char err[256];
        (void)pq().PQcancel(own, err, sizeof err);  // the statement's own end reports the outcome
        pq().PQfreeCancel(own);
      }).detach();
    } catch (const std::system_error&) {
      pq().PQfreeCancel(own);
      return false;
    }
    return true;
  }

  // A failed statement's error: the context's when the statement was cancelled for it.
  Error statementError(const Context& ctx, const PGresult* r) {
    const char* state = pq().PQresultErrorField(r, PG_DIAG_SQLSTATE);
    if (state != nullptr && std::string_view(state) == "57014" && ctx.done()) return postgresDriverContextError(ctx);
    return serverError(r, conn_, password_);
  }

  Status endTx(const char* sql) {
    auto r = exec(Context::background(), sql, {});
    Status st = r ? Status{} : Status(fail(r.error()));
    // A COMMIT of a transaction that failed earlier rolls back and says so only by its tag.
    if (st && std::string_view(sql) == "COMMIT" && lastTag_ == "ROLLBACK") {
      st = fail("commit unexpectedly resulted in rollback");
    }
    if (pq().PQtransactionStatus(conn_) != PQTRANS_IDLE) {
      auto again = exec(Context::background(), "ROLLBACK", {});
      if (!again || pq().PQtransactionStatus(conn_) != PQTRANS_IDLE) broken_ = true;
    }
    catalogueWrites_.ended(st && std::string_view(sql) == "COMMIT");
    return st;
  }

  PGconn* conn_;
  std::string password_;
  int wake_ = -1;
  bool cancelSent_ = false;
  bool broken_ = false;
  CatalogueWriteWatch catalogueWrites_;
  std::string lastTag_;       // command tag of the last statement exec ran
  PgRows* active_ = nullptr;  // rows whose results are still arriving on the connection
};

class PgRows final : public DBDriverRows {
 public:
  PgRows(PgConn& c, const Context& ctx) : c_(c), ctx_(ctx), watch_(ctx, c) {}
  ~PgRows() override { (void)close(); }

  // Reads the first result, so that the statement has run and its failure is the query's.
  Status start() {
    TRY(fetch());
    if (pending_) {
      describe(pending_.get());
    } else if (final_) {
      describe(final_.get());
    }
    return {};
  }

  const std::vector<std::string>& columns() const override { return columns_; }
  std::string columnTypeName(size_t i) const override { return i < types_.size() ? typeName(types_[i]) : ""; }

  Result<bool> next(std::vector<DBValue>& row) override {
    if (!pending_ && !buffered_.empty()) {
      pending_ = std::move(buffered_.front());
      buffered_.pop_front();
    }
    if (!pending_ && !done_) {
      if (ctx_.done()) return fail(postgresDriverContextError(ctx_));
      TRY(fetch());
    }
    if (!pending_) {
      if (error_) return fail(*error_);
      return false;
    }
    ResultPtr r = std::move(pending_);
    row.resize(columns_.size());
    for (size_t i = 0; i < columns_.size(); ++i) {
      const int col = static_cast<int>(i);
      if (pq().PQgetisnull(r.get(), 0, col)) {
        row[i] = std::monostate{};
        continue;
      }
      TRY(decodeValue(types_[i], pq().PQgetvalue(r.get(), 0, col), pq().PQgetlength(r.get(), 0, col),
                      row[i]));
    }
    return true;
  }

  // Reads what is left and drops it: cancelling instead would undo a writing query and abort the
  // transaction around it.
  Status close() override {
    if (closed_) return {};
    closed_ = true;
    pending_.reset();
    buffered_.clear();
    while (!done_) {
      if (Status st = fetch(); !st) break;
      pending_.reset();
    }
    return {};
  }

  // Another statement is about to use the connection: the remaining rows move into memory.
  void bufferRest() {
    if (pending_) buffered_.push_back(std::move(pending_));
    while (!done_) {
      if (Status st = fetch(); !st) break;
      if (pending_) buffered_.push_back(std::move(pending_));
    }
  }

 private:
  // The next single-row result into pending_; at the end, done_ with the connection free.
  Status fetch() {
    for (;;) {
      if (Status st = c_.await(ctx_); !st) {
        finish();
        error_ = st.error();
        return st;
      }
      ResultPtr r = owned(pq().PQgetResult(c_.conn_));
      if (!r) {
        finish();
        if (error_) return fail(*error_);
        return {};
      }
      switch (pq().PQresultStatus(r.get())) {
        case PGRES_SINGLE_TUPLE: pending_ = std::move(r); return {};
        case PGRES_TUPLES_OK:
        case PGRES_COMMAND_OK:
        case PGRES_EMPTY_QUERY: final_ = std::move(r); break;  // the end; null follows
        default:
          if (!error_) error_ = c_.statementError(ctx_, r.get());
          break;
      }
    }
  }

  void finish() {
    done_ = true;
    c_.noteCancelled();
    if (c_.active_ == this) c_.active_ = nullptr;
  }

  void describe(const PGresult* r) {
    const int n = pq().PQnfields(r);
    for (int i = 0; i < n; ++i) {
      columns_.emplace_back(pq().PQfname(r, i));
      types_.push_back(pq().PQftype(r, i));
    }
  }

  PgConn& c_;
  Context ctx_;
  PgConn::StatementWatch watch_;
  std::vector<std::string> columns_;
  std::vector<Oid> types_;
  ResultPtr pending_ = owned(nullptr);
  ResultPtr final_ = owned(nullptr);
  std::deque<ResultPtr> buffered_;
  std::optional<Error> error_;
  bool done_ = false;
  bool closed_ = false;
};

// Rows end before their connection: the pool's lease outlives them.
PgConn::~PgConn() {
  if (wake_ >= 0) ::close(wake_);
  pq().PQfinish(conn_);
}

Status PgConn::send(const Context& ctx, std::string_view sql, std::span<const DBValue> args, bool singleRow) {
  TRY(checkNoNUL(sql, args));
  if (active_ != nullptr) active_->bufferRest();
  if (ctx.done()) return fail(postgresDriverContextError(ctx));
  clearWake();
  lastTag_.clear();
  const std::string text(sql);
  int sent;
  if (args.empty() && !singleRow) {
    // The simple protocol, still one round trip and nothing prepared: it takes scripts.
    sent = pq().PQsendQuery(conn_, text.c_str());
  } else {
    const Params p(args);
    sent = pq().PQsendQueryParams(conn_, text.c_str(), p.count(), p.types(), p.values(), p.lengths(),
                                  p.formats(), 0);
  }
  if (sent == 0) {
    if (pq().PQstatus(conn_) != CONNECTION_OK) broken_ = true;
    return fail(connectionError(conn_, password_));
  }
  if (singleRow) pq().PQsetSingleRowMode(conn_);
  return {};
}

Result<std::unique_ptr<DBDriverRows>> PgConn::query(const Context& ctx, std::string_view sql,
                                                    std::span<const DBValue> args) {
  // While rows stream the connection is busy, so whether a transaction is open is read before.
  const bool inTransaction = pq().PQtransactionStatus(conn_) != PQTRANS_IDLE;
  TRY(send(ctx, sql, args, true));
  auto rows = std::make_unique<PgRows>(*this, ctx);
  active_ = rows.get();
  TRY(rows->start());
  catalogueWrites_.statement(sql, inTransaction);
  return std::unique_ptr<DBDriverRows>(std::move(rows));
}

// Whether libpq would find a root certificate of the user's own (PGSSLROOTCERT, or root.crt in
// the .postgresql folder of the user's home as libpq 15 finds it, from the password database).
bool userHasRootCert() {
  if (const char* env = std::getenv("PGSSLROOTCERT"); env != nullptr && *env != '\0') return true;
  const passwd* pw = ::getpwuid(::geteuid());
  if (pw == nullptr || pw->pw_dir == nullptr) return false;
  return ::access((std::string(pw->pw_dir) + "/.postgresql/root.crt").c_str(), F_OK) == 0;
}

class PgConnector final : public DBDriverConnector {
 public:
  PgConnector(std::vector<std::pair<std::string, std::string>> params, std::string password)
      : params_(std::move(params)), password_(std::move(password)) {}

  std::string_view driverName() const override { return "postgres"; }

  Result<std::unique_ptr<DBDriverConn>> connect(const Context& ctx) override {
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : params_) {
      keys.push_back(k.c_str());
      values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // Made step by step, so an ended context (Ctrl-C at the command line) stops the wait at once.
    PGconn* conn = pq().PQconnectStartParams(keys.data(), values.data(), 1);
    if (conn == nullptr) return fail("PostgreSQL connection: out of memory");
    Status made = awaitConnection(ctx, conn);
    if (!made) {
      pq().PQfinish(conn);
      return fail(std::move(made).error());
    }
    return std::unique_ptr<DBDriverConn>(std::make_unique<PgConn>(conn, password_));
  }

 private:
  // Drives PQconnectPoll until the connection is up, fails, passes the URL's connect_timeout
  // (which only libpq's blocking connect would enforce), or ctx ends.
  Status awaitConnection(const Context& ctx, PGconn* conn) {
    if (pq().PQstatus(conn) == CONNECTION_BAD) return fail(connectionError(conn, password_));
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) return failf("eventfd: {}", std::strerror(errno));
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{wake};
    struct Wake {
      int fd;
      void operator()() const noexcept {
        const std::uint64_t one = 1;
        (void)!::write(fd, &one, sizeof one);
      }
    };
    std::optional<std::stop_callback<Wake>> onStop;
    if (std::stop_token tok = ctx.stopToken(); tok.stop_possible())
      onStop.emplace(std::move(tok), Wake{wake});

    int timeoutSeconds = 0;
    if (PQconninfoOption* opts = pq().PQconninfo(conn)) {
      for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
        if (std::string_view(o->keyword) == "connect_timeout" && o->val != nullptr) {
          timeoutSeconds = std::atoi(o->val);
        }
      }
      pq().PQconninfoFree(opts);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);

    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    for (;;) {
      if (state == PGRES_POLLING_OK) return {};
      if (state == PGRES_POLLING_FAILED) return fail(connectionError(conn, password_));
      if (ctx.done()) return fail(postgresDriverContextError(ctx));
      int waitMs = -1;
      if (timeoutSeconds > 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail(Error("PostgreSQL connection timed out"));
        waitMs = static_cast<int>(left.count());
      }
      pollfd fds[2] = {
          {pq().PQsocket(conn), static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0},
          {wake, POLLIN, 0}};
      const int n = ::poll(fds, 2, waitMs);
      if (n < 0 && errno != EINTR) return failf("poll: {}", std::strerror(errno));
      if (n > 0 && fds[1].revents != 0) return fail(postgresDriverContextError(ctx));
      if (n > 0) state = pq().PQconnectPoll(conn);
    }
  }

  std::vector<std::pair<std::string, std::string>> params_;
  std::string password_;
};

struct ParsedURL {
  std::string password;
  bool hasRootCert = false;
  std::string sslMode;
};

Result<ParsedURL> parseURL(const std::string& url) {
  const LibPQ& pq = *TRY(loadLibPQ());
  char* err = nullptr;
  PQconninfoOption* opts = pq.PQconninfoParse(url.c_str(), &err);
  if (err != nullptr) pq.PQfreemem(err);  // its text may quote the URL, password included
  if (opts == nullptr) return fail(kPostgresBadSettings);
  ParsedURL out;
  for (PQconninfoOption* o = opts; o->keyword != nullptr; ++o) {
    if (o->val == nullptr) continue;
    const std::string_view k = o->keyword;
    if (k == "password") out.password = o->val;
    if (k == "sslrootcert" && *o->val != '\0') out.hasRootCert = true;
    if (k == "sslmode") out.sslMode = o->val;
  }
  pq.PQconninfoFree(opts);
  return out;
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> postgresConnectParams(const std::string& url,
                                                                               const std::string& schema) {
  const ParsedURL parsed = TRY(parseURL(url));
  std::vector<std::pair<std::string, std::string>> params = {
      {"dbname", url},  // expanded: the URL's own settings come first, the ones below override
      {"options", "-c search_path=" + quoteIdent(schema) + ",pg_catalog -c timezone=UTC"},
      {"application_name", "kelto-agent"},
      {"client_encoding", "UTF8"},
  };
  const bool verifies = parsed.sslMode == "verify-ca" || parsed.sslMode == "verify-full";
  if (verifies && !parsed.hasRootCert && !userHasRootCert())
    params.emplace_back("sslrootcert", kSystemCABundle);
  return params;
}

Result<std::unique_ptr<DBDriverConnector>> postgresDriverConnector(const std::string& url,
                                                                   const std::string& schema) {
  TRY(validateDatabaseSchema(schema));
  auto params = TRY(postgresConnectParams(url, schema));
  std::string password = TRY(parseURL(url)).password;
  return std::unique_ptr<DBDriverConnector>(
      std::make_unique<PgConnector>(std::move(params), std::move(password)));
}

pg_conn* postgresNativeHandle(DBDriverConn& conn) {
  auto* pg = dynamic_cast<PgConn*>(&conn);
  return pg != nullptr ? pg->native() : nullptr;
}

}  // namespace kelto
