// Which statements raise the tool catalogue generation, and when a transaction's write does.
#include "core/tool_catalog_generation.hpp"

#include <gtest/gtest.h>

namespace kelto {
namespace {

// Checks which SQL statements count as a change to the tool catalogue and at which moment the
// generation rises. Statements are first classified by text alone, with mixed case, a leading
// comment, a nested write and a table name inside a literal. A CatalogueWriteWatch is then fed
// statements and transaction ends, and the counter is compared after each step.
TEST(ToolCatalogGenerationTest, OnlyWritesToTheCatalogueTablesCount) {
  const struct {
    const char* sql;
    bool changes;
  } cases[] = {
      {"INSERT OR REPLACE INTO permissions (tool_name, allowed) VALUES (?, ?)", true},
      {"update Projects set tool_policy=? where id=?", true},
      {"DELETE FROM gmail_project_accounts WHERE account_id=?", true},
      {"WITH init AS (UPDATE kb_projects SET bindings_initialized = true) SELECT 1", true},
      {"SELECT allowed FROM permissions WHERE tool_name=?", false},
      {"  -- a comment\n SELECT * FROM projects", false},
      {"INSERT INTO conversations (session_key, role, content) VALUES (?, ?, ?)", false},
      {"UPDATE session_meta SET last_tokens=? WHERE session_key=?", false},
      {"UPDATE session_meta SET title='projects' WHERE session_key=?", false},  // a literal, not a table
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    EXPECT_EQ(changesToolCatalogueInput(c.sql), c.changes);
  }
}

TEST(ToolCatalogGenerationTest, ATransactionsWriteCountsAtItsCommitOnly) {
  constexpr const char* kWrite = "DELETE FROM permissions";
  // In order: a write outside a transaction counts at once, one inside counts at the commit, and
  // one rolled back does not count.
  const struct {
    bool inTransaction;
    bool committed;
    int raisedAtStatement, raisedAtEnd;
  } cases[] = {{false, false, 1, 0}, {true, true, 0, 1}, {true, false, 0, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.inTransaction << c.committed);
    CatalogueWriteWatch watch;
    // The counter is process-wide and is not reset between cases, so only the difference is
    // compared.
    const auto start = toolCatalogGeneration();
    watch.statement(kWrite, c.inTransaction);
    EXPECT_EQ(toolCatalogGeneration() - start, c.raisedAtStatement);
    watch.ended(c.committed);
    EXPECT_EQ(toolCatalogGeneration() - start, c.raisedAtStatement + c.raisedAtEnd);
  }
}

TEST(ToolCatalogGenerationTest, AScriptsTransactionCountsAtTheNextStatementOutsideIt) {
  CatalogueWriteWatch watch;
  const auto start = toolCatalogGeneration();
  watch.statement("INSERT INTO projects(id) VALUES ('p')", true);  // after a script's BEGIN
  // COMMIT names no catalogue table, but arriving outside a transaction it shows that the pending
  // write's transaction is over, and this raises the generation.
  watch.statement("COMMIT", false);
  EXPECT_EQ(toolCatalogGeneration() - start, 1);
  watch.ended(true);  // nothing is left pending
  EXPECT_EQ(toolCatalogGeneration() - start, 1);
}

}  // namespace
}  // namespace kelto
