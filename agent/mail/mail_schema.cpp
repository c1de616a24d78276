// Tables of mail connections and their grants to projects.
#include "mail/mail_schema.hpp"

#include "core/database.hpp"
#include "core/db/database.hpp"

namespace kelto {

// Grants go with their project and their account: the cascades need foreign keys enforced, which
// the SQLite connections of the pool switch on.
Status ensureGmailTables(Database& db) {
  const Context ctx;
  // The projects table must exist before this runs, since grants refer to it. CHECK(id=1) on the
  // primary key limits gmail_settings to a single row, and NOCASE makes addresses differing only
  // in ASCII case collide. IF NOT EXISTS leaves an existing table as it is, so a column added to
  // this text reaches new databases only.
  TRY(db.exec(ctx,
              "CREATE TABLE IF NOT EXISTS gmail_settings ("
              "id INTEGER PRIMARY KEY CHECK(id=1), "
              "client_ciphertext TEXT NOT NULL);"
              "CREATE TABLE IF NOT EXISTS gmail_accounts ("
              "id TEXT PRIMARY KEY, "
              "email TEXT NOT NULL UNIQUE COLLATE NOCASE, "
              "credentials TEXT NOT NULL, "
              "full_access INTEGER NOT NULL DEFAULT 0, "
              "connected_at TEXT NOT NULL);"
              "CREATE TABLE IF NOT EXISTS gmail_project_accounts ("
              "project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE, "
              "account_id TEXT NOT NULL REFERENCES gmail_accounts(id) ON DELETE CASCADE, "
              "mode TEXT NOT NULL CHECK(mode IN ('readonly','full')), "
              "PRIMARY KEY(project_id, account_id))"));
  // Must follow the batch above: its foreign key points at gmail_project_accounts, and PostgreSQL
  // refuses a reference to a table that does not exist yet.
  TRY(ensureGoogleAccessTable(db));
  return ensureMerrowelTables(db);
}

Status ensureGoogleAccessTable(Database& db) {
  // The key pair refers to the grant, not to project and account separately, so a row can exist
  // only beside its grant and goes with it. Deleting a project therefore cascades in two steps,
  // first to the grant and then to this row.
  TRY(db.exec(Context(),
            "CREATE TABLE IF NOT EXISTS google_project_access ("
            "project_id TEXT NOT NULL, "
            "account_id TEXT NOT NULL, "
            "access_json TEXT NOT NULL, "
            "PRIMARY KEY(project_id, account_id), "
            "FOREIGN KEY(project_id, account_id) REFERENCES gmail_project_accounts(project_id, account_id) "
            "ON DELETE CASCADE)"));
  return {};
}

Status ensureMerrowelTables(Database& db) {
  const Context ctx;
  // Unlike gmail_accounts, email is not unique here, so two rows may hold the same address.
  TRY(db.exec(ctx,
              "CREATE TABLE IF NOT EXISTS merrowel_accounts ("
              "id TEXT PRIMARY KEY, "
              "email TEXT NOT NULL, "
              "credentials TEXT NOT NULL, "
              "full_access INTEGER NOT NULL DEFAULT 0, "
              "connected_at TEXT NOT NULL);"
              "CREATE TABLE IF NOT EXISTS merrowel_project_accounts ("
              "project_id TEXT NOT NULL REFERENCES projects(id) ON DELETE CASCADE, "
              "account_id TEXT NOT NULL REFERENCES merrowel_accounts(id) ON DELETE CASCADE, "
              "mode TEXT NOT NULL CHECK(mode IN ('readonly','full')), "
              "PRIMARY KEY(project_id, account_id))"));
  // Asked first rather than tried: a failed ALTER would count against the PostgreSQL schema audit.
  if (TRY(tableHasColumn(db, "merrowel_accounts", "send_credentials"))) return {};
  // The default is needed because the column is NOT NULL and the table may already hold rows;
  // those get an empty string.
  auto added = db.exec(ctx, "ALTER TABLE merrowel_accounts ADD COLUMN send_credentials TEXT NOT NULL DEFAULT ''");
  // The check and the ALTER are separate steps, so another process may add the column in between.
  // SQLite then reports "duplicate column name", which counts as success because the column is
  // there; other errors are returned.
  if (!added && added.error().text().find("duplicate column") == std::string::npos) return fail(added.error());
  return {};
}

}  // namespace kelto
