// The PostgreSQL driver on a throwaway cluster.
#include <gtest/gtest.h>

#include "support/pg_cluster.hpp"

namespace kelto {
namespace {

TEST(PostgresCluster, ServesTheTestRole) {
  KELTO_REQUIRE_PG_CLUSTER(pg);
  auto who = pg->psql("SELECT rolname FROM pg_roles WHERE rolname = 'kelto'");
  ASSERT_TRUE(who) << who.error().text();
  EXPECT_EQ(*who, "kelto");
}

}  // namespace
}  // namespace kelto
