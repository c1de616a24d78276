// The mail tables on both back ends: repeatable, with their constraints and cascades.
#include "mail/mail_schema.hpp"

#include <gtest/gtest.h>

#include "core/db/database.hpp"
#include "projects/tests/project_db_fixture.hpp"

namespace kelto::testing {
namespace {

using MailSchemaTest = OnEachDBBackend<ProjectDBTest>;

TEST_P(MailSchemaTest, TablesKeepTheirConstraintsAndFollowTheirProject) {
  if (IsSkipped()) return;
  ASSERT_TRUE(ensureGmailTables(*agentDB()));
  auto again = ensureGmailTables(*agentDB());
  ASSERT_TRUE(again) << again.error().text();
  const std::string project = saveNamed("Mail");
  const std::string other = saveNamed("Other");
  exec("INSERT INTO gmail_accounts (id, email, credentials, connected_at) VALUES ('a1', 'user@example.com', 'c', 't')");
  exec("INSERT INTO merrowel_accounts (id, email, credentials, connected_at) VALUES ('merrowel:1', 'b@x', 'c', 't')");
  for (const std::string& p : {project, other}) {
    exec("INSERT INTO gmail_project_accounts (project_id, account_id, mode) VALUES (?, 'a1', 'full')", dbArgs(p));
    exec("INSERT INTO google_project_access (project_id, account_id, access_json) VALUES (?, 'a1', '{}')", dbArgs(p));
    exec("INSERT INTO merrowel_project_accounts (project_id, account_id, mode) VALUES (?, 'merrowel:1', 'readonly')",
         dbArgs(p));
  }
  EXPECT_EQ(rows("SELECT send_credentials FROM merrowel_accounts"), std::vector<std::string>{""});

  struct Refused {
    std::string name, sql;
  };
  const std::vector<Refused> refused = {
      {"second settings row", "INSERT INTO gmail_settings (id, client_ciphertext) VALUES (2, 'x')"},
      {"address in other case",
       "INSERT INTO gmail_accounts (id, email, credentials, connected_at) VALUES ('a2', 'USER@Example.com', 'c', 't')"},
      {"unknown mode", "INSERT INTO gmail_project_accounts (project_id, account_id, mode) VALUES ('" + project +
                           "', 'a1', 'edit')"},
      {"grant to no project",
       "INSERT INTO gmail_project_accounts (project_id, account_id, mode) VALUES ('nope', 'a1', 'full')"},
      {"access without a grant", "INSERT INTO google_project_access (project_id, account_id, access_json) VALUES ('" +
                                     project + "', 'a9', '{}')"},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    EXPECT_FALSE(agentDB()->exec(Context(), r.sql));
  }

  ASSERT_TRUE(deleteProject(other));
  EXPECT_EQ(rows("SELECT project_id FROM gmail_project_accounts"), std::vector<std::string>{project});
  EXPECT_EQ(rows("SELECT project_id FROM google_project_access"), std::vector<std::string>{project});
  EXPECT_EQ(rows("SELECT project_id FROM merrowel_project_accounts"), std::vector<std::string>{project});
  exec("DELETE FROM gmail_project_accounts");
  EXPECT_TRUE(rows("SELECT project_id FROM google_project_access").empty());
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(MailSchemaTest);

}  // namespace
}  // namespace kelto::testing
