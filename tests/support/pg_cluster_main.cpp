// The tests' PostgreSQL cluster for test programs of other languages (the browser tests): starts
// it, prints one JSON line with its address and login, and keeps it until its input closes; then
// the cluster stops and its folder goes. Exit status 77 when it cannot run here.
#include <cstdio>
#include <string>

#include <nlohmann/json.hpp>

#include "support/pg_cluster.hpp"

int main() {
  std::string why;
  const kelto::testing::PgCluster* pg = kelto::testing::testPgCluster(&why);
  if (pg == nullptr) {
    std::fprintf(stderr, "PostgreSQL test cluster unavailable: %s\n", why.c_str());
    return 77;
  }
  const nlohmann::json line = {{"host", pg->host}, {"port", pg->port},         {"database", pg->database},
                               {"user", pg->user}, {"password", pg->password}, {"socket_dir", pg->socketDir}};
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
  for (int c; (c = std::getchar()) != EOF;) {
  }
  return 0;
}
