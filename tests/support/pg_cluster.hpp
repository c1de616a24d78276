// A throwaway PostgreSQL cluster for the tests of one program: a copy of a cluster made once by
// initdb (kept under the temporary folder per server build), started by pg_ctl in a temporary
// folder, listening on 127.0.0.1 and a free port, with a login role and a database of its own.
// Started on first use, stopped and removed when the program ends. The packaged cluster and
// service are never used.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace kelto::testing {

struct PgCluster {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string database = "kelto";
  std::string user = "kelto";
  std::string password;  // holds "@" and "/", so URLs must escape it
  std::string socketDir;

  // postgres://user:password@127.0.0.1:port/database?connect_timeout=10&sslmode=disable
  std::string url() const;
  // Runs SQL as the cluster's superuser through psql (unaligned, tuples only); stdout, or the
  // error with psql's message.
  [[nodiscard]] Result<std::string> psql(const std::string& sql, const std::string& db = "kelto") const;
};

// The program's cluster, started on first call; nullptr when it cannot run here, with the reason
// in *why (binaries missing, start failure).
const PgCluster* testPgCluster(std::string* why);

// A PostgreSQL 15 program by its own path: /usr/bin's names are a Perl wrapper that costs three
// times the program's start on every call.
std::string pgBinary(const char* name);

}  // namespace kelto::testing

// In a test body: binds `var` to the cluster, or skips the test saying why there is none.
#define KELTO_REQUIRE_PG_CLUSTER(var)                                                       \
  std::string kelto_pg_why_;                                                                \
  const ::kelto::testing::PgCluster* var = ::kelto::testing::testPgCluster(&kelto_pg_why_); \
  if (var == nullptr) GTEST_SKIP() << "PostgreSQL test cluster unavailable: " << kelto_pg_why_
