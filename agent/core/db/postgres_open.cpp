// Opening PostgreSQL pools. The schema preparation is not built yet, so the agent database
// cannot start on PostgreSQL.
#include "core/db/postgres_open.hpp"

#include "core/db/database.hpp"
#include "core/db/driver.hpp"
#include "core/db/postgres_driver.hpp"
#include "core/db/settings.hpp"

namespace kelto {
namespace {

constexpr const char* kNotBuilt = "PostgreSQL support is not built yet";

// Stands in for the SQLite-to-PostgreSQL translator until it lands: statements reach the server
// exactly as written, so only PostgreSQL-dialect SQL with $n parameters runs.
class UntranslatedDialect final : public DBDialect {
 public:
  Result<std::string> translateQuery(std::string_view sql) override { return std::string(sql); }
  Result<DBExecResult> exec(const Context& ctx, DBDriverConn& conn, std::string_view sql,
                            std::span<const DBValue> args) override {
    return conn.exec(ctx, sql, args);
  }
  void recordSchemaError(const Error*) override {}
};

}  // namespace

Result<std::shared_ptr<Database>> openPostgresDatabase(const Context& ctx, const std::string& url,
                                                       const std::string& schema) {
  TRY(validateDatabaseSchema(schema));
  auto base = TRY(postgresDriverConnector(url, schema));
  auto db = Database::open(std::make_unique<DBConnector>(
      std::move(base), nullptr, std::make_unique<UntranslatedDialect>(), DBPoolLimits{16, 4}));
  if (Status st = db->ping(ctx); !st) {
    (void)db->close();  // the connection failure is what the caller hears of
    return fail(kPostgresConnectFailed);
  }
  return db;
}

Status preparePostgresSchema(const Context&, Database&, const std::string&) { return fail(kNotBuilt); }

}  // namespace kelto
