// Raw libpq helpers of the PostgreSQL benchmarks: a command that must succeed, and the insert
// rate of a raw connection in autocommit or in transactions of several inserts.
#pragma once

#include <functional>
#include <string>

#include <libpq-fe.h>

#include "bench_util.hpp"

namespace kelto::bench {

inline void pqCommand(const char* program, PGconn* c, const std::string& sql) {
  PGresult* r = PQexec(c, sql.c_str());
  if (PQresultStatus(r) != PGRES_COMMAND_OK) die(program, PQerrorMessage(c));
  PQclear(r);
}

// Inserts per second: each insert on its own (autocommit) when perTx is 1, otherwise perTx of
// them between BEGIN and COMMIT.
inline double pqInsertsPerSecond(const char* program, PGconn* c, double seconds, int perTx,
                                 const std::function<void()>& insert) {
  return insertsPerSecond(seconds, perTx, [&](int n) {
    if (n == 1) return insert();
    pqCommand(program, c, "BEGIN");
    for (int i = 0; i < n; ++i) insert();
    pqCommand(program, c, "COMMIT");
  });
}

}  // namespace kelto::bench
