// Small helpers over a native PostgreSQL connection: whole result sets, single rows, value
// reads and a transaction that rolls back unless committed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/db/database.hpp"

namespace kelto {

class DBDriverConn;

using PgRow = std::vector<DBValue>;

// Every row of one statement.
[[nodiscard]] Result<std::vector<PgRow>> pgRows(const Context& ctx, DBDriverConn& conn, std::string_view sql,
                                                const DBArgs& args = {});
// The first row; nullopt when there is none.
[[nodiscard]] Result<std::optional<PgRow>> pgRow(const Context& ctx, DBDriverConn& conn, std::string_view sql,
                                                 const DBArgs& args = {});
// Rows affected.
[[nodiscard]] Result<std::int64_t> pgExec(const Context& ctx, DBDriverConn& conn, std::string_view sql,
                                          const DBArgs& args = {});

std::string pgText(const DBValue& v);
std::int64_t pgInt(const DBValue& v);
double pgFloat(const DBValue& v);
bool pgBool(const DBValue& v);

// A transaction on a native connection; rolled back by the destructor unless committed, so the
// connection goes back to the pool outside any transaction on every path.
class PgTx {
 public:
  [[nodiscard]] static Result<PgTx> begin(const Context& ctx, DBDriverConn& conn, DBTxOptions options = {});
  PgTx(PgTx&& other) noexcept : conn_(other.conn_) { other.conn_ = nullptr; }
  PgTx& operator=(PgTx&&) = delete;
  ~PgTx();

  DBDriverConn& conn() const { return *conn_; }
  [[nodiscard]] Status commit();

 private:
  explicit PgTx(DBDriverConn& conn) : conn_(&conn) {}
  DBDriverConn* conn_;
};

}  // namespace kelto
