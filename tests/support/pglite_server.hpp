// The PostgreSQL 16+ peer with pgvector for the knowledge tests: the WASM server of
// tests/pglite/server.mjs, in memory, on a free loopback port, ended by its process id.
#pragma once

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace kelto::testing {

class PgliteServer {
 public:
  // Starts a server and waits for its port; withVector loads the vector extension's files (the
  // extension itself is created by the test).
  [[nodiscard]] static Result<std::unique_ptr<PgliteServer>> start(bool withVector = true);
  ~PgliteServer();

  int port() const { return port_; }
  // postgres://postgres@127.0.0.1:port/postgres?sslmode=disable
  std::string url() const;
  // Runs SQL through psql (unaligned, tuples only); stdout, or the error with psql's message.
  [[nodiscard]] Result<std::string> psql(const std::string& sql) const;

 private:
  struct Impl;
  explicit PgliteServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

// The program's shared server with the extension created in schema ext, started on first call;
// nullptr with the reason when it cannot run here.
const PgliteServer* testPglite(std::string* why);

}  // namespace kelto::testing

#define KELTO_REQUIRE_PGLITE(var)                                                        \
  std::string kelto_pglite_why_;                                                         \
  const ::kelto::testing::PgliteServer* var = ::kelto::testing::testPglite(&kelto_pglite_why_); \
  if (var == nullptr) GTEST_SKIP() << "PGlite server unavailable: " << kelto_pglite_why_
