// Schema functions of the per-session interaction state. Those of the parts not built yet are
// placeholders that create nothing.
#include "session/session_schema.hpp"

#include <string>

#include "base/log.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/db/driver.hpp"
#include "session/secret_requests.hpp"
#include "session/user_inputs.hpp"

namespace kelto {
namespace {

bool duplicateColumn(const Error& err) { return err.text().find("duplicate column") != std::string::npos; }

// Adds a session_meta column; a column that exists is fine, anything else is logged.
void addSessionMetaColumn(Database& db, std::string_view definition) {
  auto r = db.exec(Context::background(),
                   std::string("ALTER TABLE session_meta ADD COLUMN ") + std::string(definition));
  if (!r && !duplicateColumn(r.error())) KLOG("[db] add session_meta.{} failed: {}", definition, r.error());
}

constexpr std::string_view kPrefsColumns[] = {
    "model TEXT",      "effort TEXT",       "live_thinking TEXT",   "workspace_dir TEXT",
    "permission TEXT", "last_in INTEGER",   "last_out INTEGER",     "prompt_id TEXT",
    "project_id TEXT", "verification TEXT", "auto_compact INTEGER", "followup_suggestions INTEGER",
};

}  // namespace

Status execPostgresScript(const Context& ctx, Database& db, std::string_view script) {
  return db.withDriverConnection(ctx, [&](DBDriverConn& conn) -> Status {
    TRY(conn.begin(ctx, DBTxOptions{}));
    if (auto r = conn.exec(ctx, script, {}); !r) {
      (void)conn.rollback();  // the script's failure is the one to report
      return fail(r.error());
    }
    return conn.commit();
  });
}

Status ensureSecretRequests(Database& db) { return ensureSecretRequestTable(db); }
void ensureSessionPrefsColumns(Database& db) {
  for (std::string_view column : kPrefsColumns) addSessionMetaColumn(db, column);
  addSessionMetaColumn(db, "session_slug TEXT NOT NULL DEFAULT ''");
  auto index = db.exec(
      Context::background(),
      "CREATE UNIQUE INDEX IF NOT EXISTS session_slug_unique ON session_meta(project_id, session_slug) "
      "WHERE session_slug<>'' AND project_id IS NOT NULL AND project_id<>''");
  if (!index) KLOG("[db] add session_meta.session_slug_unique failed: {}", index.error());
  // Conversations that already have messages keep verification on; a row made later without a
  // value gets 'off', as a conversation without a row reads.
  auto batch =
      db.exec(Context::background(),
              "INSERT OR IGNORE INTO session_meta(session_key, verification) "
              "SELECT DISTINCT session_key, '' FROM conversations; "
              "CREATE TRIGGER IF NOT EXISTS session_verification_default AFTER INSERT ON session_meta "
              "WHEN NEW.verification IS NULL BEGIN "
              "UPDATE session_meta SET verification='off' WHERE session_key=NEW.session_key; END");
  if (!batch) KLOG("[db] initialize new-session verification default: {}", batch.error());
}
Status ensureUserInputRequests(Database& db) { return ensureUserInputTable(db); }
void ensureVaultTable(Database& db) {
  const Context ctx = Context::background();
  // A failure here shows in the column step below, which is the one that reports.
  (void)db.exec(ctx,
                "CREATE TABLE IF NOT EXISTS vault_items (name TEXT PRIMARY KEY, ciphertext TEXT NOT NULL, "
                "size INTEGER NOT NULL DEFAULT 0, description TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, "
                "updated_at TEXT NOT NULL, project_ids TEXT NOT NULL DEFAULT '[]')");
  // Asked first: a failing ALTER would count against the PostgreSQL schema audit.
  if (auto has = tableHasColumn(db, "vault_items", "project_ids"); has && *has) return;
  auto r = db.exec(ctx, "ALTER TABLE vault_items ADD COLUMN project_ids TEXT NOT NULL DEFAULT '[]'");
  if (r) return;
  const std::string text = toLowerASCII(r.error().text());
  if (text.find("duplicate column") != std::string::npos || text.find("already exists") != std::string::npos) return;
  KLOG("[vault] access migration failed: {}", r.error());
}

}  // namespace kelto
