// Native PostgreSQL statement helpers.
#include "knowledge/pg/native_sql.hpp"

#include "core/db/driver.hpp"

namespace kelto {

// Runs statements on a driver connection, reads loosely typed values and ties a transaction to a
// scope. pgRows drains and closes the result before returning, so no cursor stays open on the
// connection, and pgRow builds on it. The value readers do not fail: a type they cannot convert
// gives an empty string or zero.
Result<std::vector<PgRow>> pgRows(const Context& ctx, DBDriverConn& conn, std::string_view sql,
                                  const DBArgs& args) {
  auto rows = TRY(conn.query(ctx, sql, args));
  std::vector<PgRow> out;
  for (;;) {
    PgRow row;
    auto more = rows->next(row);
    if (!more) {
      (void)rows->close();  // the read error is the one to report
      return fail(more.error());
    }
    if (!*more) break;
    out.push_back(std::move(row));
  }
  TRY(rows->close());
  return out;
}

Result<std::optional<PgRow>> pgRow(const Context& ctx, DBDriverConn& conn, std::string_view sql,
                                   const DBArgs& args) {
  auto rows = TRY(pgRows(ctx, conn, sql, args));
  // No row is a success with an empty optional, distinct from an error. Further rows are fetched
  // and dropped, so limit a query that may match many.
  if (rows.empty()) return std::optional<PgRow>{};
  return std::optional<PgRow>(std::move(rows.front()));
}

Result<std::int64_t> pgExec(const Context& ctx, DBDriverConn& conn, std::string_view sql, const DBArgs& args) {
  DBExecResult r = TRY(conn.exec(ctx, sql, args));
  return r.rowsAffected;
}

std::string pgText(const DBValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return {};
}

std::int64_t pgInt(const DBValue& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return static_cast<std::int64_t>(*d);
  return 0;
}

double pgFloat(const DBValue& v) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  return 0;
}

// Text such as "t" reads as false, because pgInt gives 0 for strings.
bool pgBool(const DBValue& v) { return pgInt(v) != 0; }

Result<PgTx> PgTx::begin(const Context& ctx, DBDriverConn& conn, DBTxOptions options) {
  TRY(conn.begin(ctx, options));
  return PgTx(conn);
}

PgTx::~PgTx() {
  if (conn_ != nullptr) (void)conn_->rollback();  // an abandoned transaction: its error is the caller's
}

Status PgTx::commit() {
  DBDriverConn* c = conn_;
  // Cleared before committing, so the destructor does not roll back afterwards, even when the
  // commit fails. Call commit once at most.
  conn_ = nullptr;
  return c->commit();
}

}  // namespace kelto
