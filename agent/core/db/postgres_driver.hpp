// The PostgreSQL driver on libpq: connections on one schema, each statement sent with its
// arguments in one round trip (no named or cached statements), rows read one at a time.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "core/db/driver.hpp"

struct pg_conn;

namespace kelto {

// The fixed texts of the PostgreSQL opening; the client's own messages may name the server's
// set-up and are not passed on.
inline constexpr const char* kPostgresConnectFailed =
    "PostgreSQL connection failed (check address, credentials, TLS and database access)";
inline constexpr const char* kPostgresBadSettings = "invalid PostgreSQL connection settings";

// The libpq keywords every connection is made with: the URL, the search path of the schema,
// UTC, the application name, and the system CA bundle for certificate checks when the user has
// no root.crt of their own. Fails with kPostgresBadSettings when libpq refuses the URL.
[[nodiscard]] Result<std::vector<std::pair<std::string, std::string>>> postgresConnectParams(
    const std::string& url, const std::string& schema);

// Connections for the URL (as DatabaseSettings::dsn writes it) on the schema, which must pass
// validateDatabaseSchema.
[[nodiscard]] Result<std::unique_ptr<DBDriverConnector>> postgresDriverConnector(const std::string& url,
                                                                                 const std::string& schema);

// The libpq connection under a driver connection of this driver; nullptr for any other driver.
// Callers keep to unnamed statements and SET LOCAL: some servers share session state between
// connections.
[[nodiscard]] pg_conn* postgresNativeHandle(DBDriverConn& conn);

}  // namespace kelto
