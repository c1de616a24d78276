// Stored Vault values masked out of what a conversation sends on, a child's included.
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "session/vault_store.hpp"
#include "voice/helper_client.hpp"

namespace kelto::testing {
namespace {

class VaultRedactionTest : public SessionDBTest {
 protected:
  void SetUp() override {
    SessionDBTest::SetUp();
    ensureVaultTable(*agentDB());
    exec("CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL)");
    exec("INSERT INTO projects (id, name) VALUES ('pB', 'b')");
    // A child narrowed to no item at all, which must not narrow the masking.
    setVaultHooks({.projectExists = {}, .narrowForSubagent = [](std::string_view, std::vector<VaultItem>) {
                     return std::vector<VaultItem>{};
                   }});
  }
  void TearDown() override {
    setVaultHooks({});
    SessionDBTest::TearDown();
  }
  void put(const std::string& name, const std::string& value, const std::vector<std::string>& projects = {}) {
    auto r = vaultPutWithProjects(name, value, "", projects);
    ASSERT_TRUE(r) << r.error().text();
  }
};

TEST_F(VaultRedactionTest, EveryStoredValueLongerThanThreeBytesIsMasked) {
  put("four", "abcd");
  put("three", "xyz");
  put("elsewhere", "other-project-secret", {"pB"});
  EXPECT_EQ(redactSubagentReport("subagent:0123", "abcd xyz abcd, read from a file: other-project-secret"),
            "[VAULT VALUE REDACTED] xyz [VAULT VALUE REDACTED], read from a file: [VAULT VALUE REDACTED]");
  EXPECT_EQ(redactSubagentReport("webui:main", "nothing stored here"), "nothing stored here");
}

}  // namespace
}  // namespace kelto::testing
