// Schema functions of voice and answer helpers, and the per-conversation short-voice mode.
#include "voice/voice_schema.hpp"

#include <fmt/format.h>

#include "core/database.hpp"
#include "core/db/database.hpp"

namespace kelto {

Status ensureFollowupSuggestions(Database& db) {
  const Context ctx = Context::background();
  for (std::string_view column : {"followup_text", "followup_status"}) {
    // Asked first: a failing ALTER would count against the PostgreSQL schema audit.
    if (TRY(tableHasColumn(db, "conversations", column))) continue;
    auto added = db.exec(ctx, fmt::format("ALTER TABLE conversations ADD COLUMN {} TEXT NOT NULL DEFAULT ''", column));
    if (!added && added.error().text().find("duplicate column") == std::string::npos) return fail(added.error());
  }
  // A job of an earlier process can no longer finish its row.
  TRY(db.exec(ctx, "UPDATE conversations SET followup_status='unavailable' WHERE followup_status='pending'"));
  return {};
}

namespace {

// An added column that is already there counts as added.
Status addColumn(Database& db, std::string_view table, std::string_view column, std::string_view decl) {
  const Context ctx = Context::background();
  // Asked first: a failing ALTER would count against the PostgreSQL schema audit.
  if (TRY(tableHasColumn(db, table, column))) return {};
  auto added = db.exec(ctx, fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, decl));
  if (!added && added.error().text().find("duplicate column") == std::string::npos)
    return fail(added.error());
  return {};
}

}  // namespace

Status ensureShortVoice(Database& db) {
  static constexpr std::pair<std::string_view, std::string_view> kColumns[] = {
      {"read_aloud_key", "TEXT NOT NULL DEFAULT ''"}, {"read_aloud_audio", "BLOB"},
      {"voice_status", "TEXT NOT NULL DEFAULT ''"},   {"voice_request", "TEXT NOT NULL DEFAULT ''"},
      {"voice_settings", "TEXT NOT NULL DEFAULT ''"}, {"voice_payload", "TEXT NOT NULL DEFAULT ''"},
      {"voice_error", "TEXT NOT NULL DEFAULT ''"},    {"voice_audio", "BLOB"},
      {"voice_played", "INTEGER NOT NULL DEFAULT 0"}, {"voice_choice", "INTEGER NOT NULL DEFAULT -1"},
  };
  for (const auto& [column, decl] : kColumns) TRY(addColumn(db, "conversations", column, decl));
  TRY(addColumn(db, "session_meta", "short_voice_mode", "TEXT NOT NULL DEFAULT 'off'"));
  // No voice job outlives its process; what it left pending can only be retried.
  TRY(db.exec(Context::background(),
              "UPDATE conversations SET voice_status='failed',voice_error='Preparation interrupted. Retry to "
              "prepare the voice message.' WHERE voice_status='pending'"));
  return {};
}

Status ensurePush(Database& db) {
  TRY(addColumn(db, "conversations", "push_attempted", "INTEGER NOT NULL DEFAULT 0"));
  TRY(db.exec(
      Context::background(),
      "CREATE TABLE IF NOT EXISTS push_tokens (token TEXT PRIMARY KEY, platform TEXT NOT NULL, bundle TEXT "
      "NOT NULL, origin TEXT NOT NULL DEFAULT '', app_version TEXT NOT NULL DEFAULT '', created_at TEXT NOT "
      "NULL, last_seen TEXT NOT NULL, device_id TEXT NOT NULL DEFAULT '')"));
  // Tables made before devices had an identity gain the column.
  TRY(addColumn(db, "push_tokens", "device_id", "TEXT NOT NULL DEFAULT ''"));
  TRY(db.exec(Context::background(),
              "CREATE UNIQUE INDEX IF NOT EXISTS push_device_identity ON push_tokens(device_id) WHERE "
              "device_id<>''"));
  return {};
}

std::string shortVoiceMode(std::string_view key) {
  auto db = agentDB();
  if (!db) return "off";
  std::string mode;
  if (!db->queryRow(Context::background(), "SELECT short_voice_mode FROM session_meta WHERE session_key=?",
                    dbArgs(key), mode))
    return "off";
  return mode;
}

}  // namespace kelto
