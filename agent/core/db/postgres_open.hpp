// Opening a PostgreSQL pool on the agent's schema and preparing that schema.
#pragma once

#include <memory>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

class Database;

// A pool on the server at url whose connections use schema as their search path; pings the
// server before returning.
[[nodiscard]] Result<std::shared_ptr<Database>> openPostgresDatabase(const Context& ctx,
                                                                     const std::string& url,
                                                                     const std::string& schema);

// Creates the compatibility functions and views the translated statements rely on.
[[nodiscard]] Status preparePostgresSchema(const Context& ctx, Database& db, const std::string& schema);

}  // namespace kelto
