// Opening PostgreSQL pools, each with its own dialect.
#include "core/db/postgres_open.hpp"

#include "core/db/database.hpp"
#include "core/db/driver.hpp"
#include "core/db/postgres_dialect.hpp"
#include "core/db/postgres_driver.hpp"
#include "core/db/settings.hpp"

namespace kelto {

Result<std::shared_ptr<Database>> openPostgresDatabase(const Context& ctx, const std::string& url,
                                                       const std::string& schema) {
  TRY(validateDatabaseSchema(schema));
  auto base = TRY(postgresDriverConnector(url, schema));
  auto db = Database::open(std::make_unique<DBConnector>(
      std::move(base), nullptr, std::make_unique<PostgresDialect>(schema), DBPoolLimits{16, 4}));
  if (Status st = db->ping(ctx); !st) {
    (void)db->close();                        // the connection failure is what the caller hears of
    if (ctx.done()) return fail(st.error());  // given up, not refused
    return fail(kPostgresConnectFailed);
  }
  return db;
}

}  // namespace kelto
