// Database settings that reach a schema of the program's throwaway PostgreSQL cluster.
#pragma once

#include <string>

#include "core/db/settings.hpp"
#include "support/pg_cluster.hpp"

namespace kelto::testing {

inline DatabaseSettings clusterDatabaseSettings(const PgCluster& pg, const std::string& schema) {
  DatabaseSettings s;
  s.host = pg.host;
  s.port = std::to_string(pg.port);
  s.database = pg.database;
  s.username = pg.user;
  s.password = pg.password;
  s.sslMode = "disable";
  s.schema = schema;
  return s;
}

}  // namespace kelto::testing
