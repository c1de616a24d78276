// Contextual memory store: schema, triggers, preparation, re-index, nudge and status.
#include "knowledge/context_memory_store.hpp"

#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/db/driver.hpp"
#include "knowledge/memory_context.hpp"
#include "knowledge/pg/native_sql.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;

// "halfvec" stands for the qualified type at each use (the operator class name included).
constexpr std::string_view kSchemaScript = R"SQL(
CREATE TABLE IF NOT EXISTS context_memory_sessions (
  session_key text PRIMARY KEY REFERENCES session_meta(session_key) ON DELETE CASCADE,
  revision bigint NOT NULL DEFAULT 1,
  indexed_revision bigint NOT NULL DEFAULT 0,
  source_floor bigint NOT NULL DEFAULT 0,
  changes bigint NOT NULL DEFAULT 10,
  changed_at timestamptz NOT NULL DEFAULT now(),
  next_attempt timestamptz NOT NULL DEFAULT now(),
  attempts integer NOT NULL DEFAULT 0,
  last_error text NOT NULL DEFAULT '',
  indexed_at timestamptz
);
CREATE TABLE IF NOT EXISTS context_memory_segments (
  session_key text NOT NULL REFERENCES context_memory_sessions(session_key) ON DELETE CASCADE,
  segment_key text NOT NULL,
  content_hash text NOT NULL,
  header text NOT NULL,
  started_at text NOT NULL,
  ended_at text NOT NULL,
  previous_first bigint NOT NULL DEFAULT 0,
  previous_last bigint NOT NULL DEFAULT 0,
  PRIMARY KEY (session_key, segment_key)
);
CREATE TABLE IF NOT EXISTS context_memory_chunks (
  session_key text NOT NULL,
  segment_key text NOT NULL,
  ordinal integer NOT NULL,
  first_id bigint NOT NULL,
  last_id bigint NOT NULL,
  content text NOT NULL,
  embedding halfvec(1024) NOT NULL,
  search tsvector GENERATED ALWAYS AS (to_tsvector('simple',content)) STORED,
  PRIMARY KEY (session_key, segment_key, ordinal),
  FOREIGN KEY (session_key, segment_key) REFERENCES context_memory_segments(session_key, segment_key) ON DELETE CASCADE
);
CREATE INDEX IF NOT EXISTS context_memory_hnsw ON context_memory_chunks
  USING hnsw (embedding halfvec_cosine_ops) WITH (m=16, ef_construction=128);
CREATE INDEX IF NOT EXISTS context_memory_fts ON context_memory_chunks USING gin (search);
CREATE INDEX IF NOT EXISTS context_memory_pending ON context_memory_sessions (next_attempt, changed_at)
  WHERE revision<>indexed_revision;
CREATE OR REPLACE VIEW context_memory_source AS
  SELECT c.id, c.session_key, c.role, c.content, COALESCE(c.created_at::text,'') AS created_at
    FROM conversations c
   WHERE c.role IN ('user','assistant') AND COALESCE(c.message_kind,'')<>'context_summary'
  UNION ALL
  SELECT d.id, d.session_key, d.role, d.content, COALESCE(d.created_at::text,'')
    FROM conversations_deleted d JOIN context_memory_sessions t ON t.session_key=d.session_key
   WHERE d.reason='compact' AND d.id>t.source_floor AND d.role IN ('user','assistant')
     AND COALESCE(d.message_kind,'')<>'context_summary'
     AND NOT EXISTS (SELECT 1 FROM conversations live
                      WHERE live.id=d.id AND COALESCE(live.message_kind,'')<>'context_summary');
CREATE OR REPLACE FUNCTION context_memory_dirty() RETURNS trigger LANGUAGE plpgsql AS $fn$
DECLARE
  conv text;
BEGIN
  IF TG_OP='UPDATE' THEN
    -- the archive's reason is read through jsonb: the live table has no such column
    IF NEW.content IS NOT DISTINCT FROM OLD.content AND NEW.role IS NOT DISTINCT FROM OLD.role
       AND NEW.session_key IS NOT DISTINCT FROM OLD.session_key
       AND NEW.message_kind IS NOT DISTINCT FROM OLD.message_kind
       AND to_jsonb(NEW)->'reason' IS NOT DISTINCT FROM to_jsonb(OLD)->'reason' THEN
      RETURN NULL;
    END IF;
  END IF;
  IF TG_OP='DELETE' THEN conv := OLD.session_key; ELSE conv := NEW.session_key; END IF;
  IF EXISTS (SELECT 1 FROM session_meta WHERE session_key=conv) THEN
    INSERT INTO context_memory_sessions(session_key,changes) VALUES(conv,1)
    ON CONFLICT (session_key) DO UPDATE SET revision=context_memory_sessions.revision+1,
      changes=context_memory_sessions.changes+1, changed_at=now();
  END IF;
  IF TG_OP='INSERT' THEN RETURN NULL; END IF;
  -- compaction archives a row before deleting it: its passages stay indexed
  IF TG_OP='DELETE' AND TG_TABLE_NAME='conversations' AND EXISTS (
       SELECT 1 FROM conversations_deleted d WHERE d.id=OLD.id AND d.session_key=OLD.session_key
          AND d.reason='compact' AND d.content=OLD.content) THEN
    RETURN NULL;
  END IF;
  DELETE FROM context_memory_segments s
   WHERE s.session_key=OLD.session_key
     AND ((s.previous_first<=OLD.id AND OLD.id<=s.previous_last)
          OR EXISTS (SELECT 1 FROM context_memory_chunks ch
                      WHERE ch.session_key=s.session_key AND ch.segment_key=s.segment_key
                        AND ch.first_id<=OLD.id AND OLD.id<=ch.last_id));
  IF TG_OP='UPDATE' AND NEW.session_key IS DISTINCT FROM OLD.session_key THEN
    UPDATE context_memory_sessions SET revision=revision+1, changes=changes+1, changed_at=now()
     WHERE session_key=OLD.session_key;
  END IF;
  RETURN NULL;
END
$fn$;
CREATE OR REPLACE TRIGGER context_memory_live_changed
  AFTER INSERT OR DELETE OR UPDATE OF content, role, session_key, message_kind ON conversations
  FOR EACH ROW EXECUTE FUNCTION context_memory_dirty();
CREATE OR REPLACE TRIGGER context_memory_archive_changed
  AFTER INSERT OR DELETE OR UPDATE OF content, role, session_key, message_kind, reason ON conversations_deleted
  FOR EACH ROW EXECUTE FUNCTION context_memory_dirty();
CREATE OR REPLACE FUNCTION context_memory_meta_dirty() RETURNS trigger LANGUAGE plpgsql AS $fn$
BEGIN
  IF TG_OP='UPDATE' AND NEW.title IS NOT DISTINCT FROM OLD.title THEN RETURN NULL; END IF;
  INSERT INTO context_memory_sessions(session_key,changes) VALUES(NEW.session_key,1)
  ON CONFLICT (session_key) DO UPDATE SET revision=context_memory_sessions.revision+1, changes=10, changed_at=now();
  RETURN NULL;
END
$fn$;
CREATE OR REPLACE TRIGGER context_memory_meta_changed
  AFTER INSERT OR UPDATE OF title ON session_meta
  FOR EACH ROW EXECUTE FUNCTION context_memory_meta_dirty();
INSERT INTO context_memory_sessions(session_key, source_floor)
SELECT m.session_key,
       COALESCE((SELECT max(d.id) FROM conversations_deleted d
                  WHERE d.session_key=m.session_key AND d.reason<>'compact'), 0)
  FROM session_meta m
 WHERE EXISTS (SELECT 1 FROM conversations c WHERE c.session_key=m.session_key)
    OR EXISTS (SELECT 1 FROM conversations_deleted d WHERE d.session_key=m.session_key AND d.reason='compact')
ON CONFLICT (session_key) DO NOTHING;
)SQL";

// Keeps the tables behind contextual memory prepared and lets callers reset, hurry or inspect
// them. Preparation runs one repeatable script per database pool, under a process mutex and a
// database lock, and the re-index and nudge calls go through it first. The script's triggers raise
// a conversation's revision when its messages or title change, and a conversation is pending while
// revision and indexed_revision differ. Re-index and nudge only update bookkeeping columns; they
// embed nothing themselves. Status reads the same tables but does not run the script.
constexpr std::string_view kSuspended = "Contextual memory is suspended: Plimbo and active PostgreSQL are required";
constexpr std::string_view kStatusUnread = "Could not read contextual memory status from PostgreSQL";

struct Prepared {
  std::mutex mu;  // held for a whole preparation
  // Weak, so this record does not keep a closed pool alive. When the pool is replaced, lock()
  // yields null or another object, the comparison fails and the new pool is prepared in turn.
  std::weak_ptr<Database> db;
};

Prepared& prepared() {
  static Prepared* p = new Prepared();  // reached by tasks that may outlive static teardown
  return *p;
}

}  // namespace

// Plain text replacement: with the schema "ext" in quotes, halfvec(1024) becomes
// "ext".halfvec(1024) and halfvec_cosine_ops becomes "ext".halfvec_cosine_ops. The script must
// therefore not use that word for anything else, not even inside a longer name or a comment.
std::string contextMemorySchemaText(std::string_view vectorSchema) {
  return replaceAll(kSchemaScript, "halfvec", std::string(vectorSchema) + ".halfvec");
}

// Callers queue on the mutex, so the first one prepares and the rest leave by the early return
// once it is done. That return sends no SQL, which is why search can call this on each request.
Status ensureContextMemory(const Context& ctx) {
  Prepared& p = prepared();
  std::lock_guard lk(p.mu);
  // The pool is asked for only when a database is already open; otherwise `db` stays null and the
  // full path below runs.
  auto db = databaseOpen() ? agentDB() : nullptr;
  if (db && p.db.lock() == db) return {};
  TRY(contextMemoryReady(ctx));
  // Fetched again after the readiness check, as the pool seen above may be null. From here on the
  // same object supplies the vector schema, runs the script and is recorded, so the record cannot
  // name a pool that was not prepared.
  db = agentDB();
  if (!db) return fail("history database unavailable");
  const std::string script = contextMemorySchemaText(contextMemoryVectorSchema(db.get()));
  TRY(contextMemoryPGOn(ctx, *db, [&](NativePG& pg) -> Status {
    PgTx tx = TRY(PgTx::begin(ctx, pg.conn));
    // Must come before the script, so that two agents starting together do not create the same
    // objects at once. The lock key includes the current schema, so agents in different schemas
    // normally do not wait for each other. PostgreSQL releases the lock at commit or rollback.
    TRY(pgExec(ctx, pg.conn, fmt::format("SELECT pg_advisory_xact_lock(hashtext(current_schema()), {})", kContextMemoryLock)));
    // Repeating the script keeps stored data: tables and indexes use IF NOT EXISTS, while the
    // view, functions and triggers are replaced. The final INSERT adds conversations that have no
    // row yet and leaves existing rows alone. For those it sets source_floor to the highest id
    // archived for a reason other than compaction: with a floor of 40, compacted messages count as
    // sources from id 41 on.
    TRY(pgExec(ctx, pg.conn, script));
    return tx.commit();
  }));
  // Recorded only after the commit. If a step before it fails, the record stays as it was and the
  // next call tries the whole preparation again.
  p.db = db;
  return {};
}

Status contextMemoryReindex(const Context& ctx) {
  TRY(ensureContextMemory(ctx));
  // Both updates share one transaction, so no reader sees blank hashes while the conversations
  // still look up to date.
  return contextMemoryPG(ctx, [&](NativePG& pg) -> Status {
    PgTx tx = TRY(PgTx::begin(ctx, pg.conn));
    // Blanks the stored hash but leaves segments and chunks in place, so search can go on using
    // the old vectors until they are replaced.
    TRY(pgExec(ctx, pg.conn, "UPDATE context_memory_segments SET content_hash=''"));
    // Raising the revision is what makes an up-to-date conversation pending: 7 and 7 becomes 8 and
    // 7. A `changes` value of 10 is also what a new row starts with in the seeding INSERT and what
    // a title change sets, whereas a changed message adds 1.
    TRY(pgExec(ctx, pg.conn,
               "UPDATE context_memory_sessions SET revision=revision+1,changes=10,next_attempt=now(),attempts=0,"
               "last_error=''"));
    return tx.commit();
  });
}

Status contextMemoryNudge(const Context& ctx) {
  TRY(ensureContextMemory(ctx));
  return contextMemoryPG(ctx, [&](NativePG& pg) -> Status {
    // The revision is left alone, so up-to-date conversations stay untouched and no new work is
    // created. Unlike a re-index this keeps last_error, so the status still shows the earlier
    // failure.
    TRY(pgExec(ctx, pg.conn,
               "UPDATE context_memory_sessions SET changes=10,next_attempt=now(),attempts=0 "
               "WHERE revision<>indexed_revision"));
    return {};
  });
}

json contextMemoryStatus(const Context& ctx) {
  auto cfg = config();
  const bool eligible = contextMemoryEligible(ctx);
  // The counts start at zero so that these keys exist on each return path below, including the
  // early ones.
  json out = {{"selected", cfg->postgresContextMemory},
              {"eligible", eligible},
              {"model", kContextEmbedModel},
              {"dimension", kContextVectorSize},
              {"indexed", 0},
              {"pending", 0},
              {"segments", 0}};
  if (!eligible) {
    // A feature that is not selected is no problem, so `error` appears only when the setting is on
    // but its conditions are not met.
    if (cfg->postgresContextMemory) out["error"] = kSuspended;
    return out;
  }
  if (Status ready = contextMemoryReady(ctx); !ready) {
    out["error"] = ready.error().text();
    return out;
  }
  out["ready"] = true;
  Status read = contextMemoryPG(ctx, [&](NativePG& pg) -> Status {
    // to_regclass gives null for a missing table where a direct query would fail. A store not
    // prepared yet is thus reported as ready with zero counts instead of an error.
    auto exists = TRY(pgRow(ctx, pg.conn, "SELECT to_regclass('context_memory_sessions') IS NOT NULL"));
    if (!exists || !pgBool((*exists)[0])) return {};
    // The FILTER clauses take all figures from one scan. min and max give null when no row
    // qualifies, which COALESCE turns into empty text for the JSON.
    auto sessions = TRY(pgRow(ctx, pg.conn,
                              "SELECT count(*) FILTER(WHERE revision<>indexed_revision),count(*) FILTER(WHERE "
                              "last_error<>''),COALESCE(min(changed_at) FILTER(WHERE "
                              "revision<>indexed_revision)::text,''),COALESCE(max(indexed_at)::text,'') FROM "
                              "context_memory_sessions"));
    // The size covers the table's indexes and out-of-line storage as well as its rows.
    auto chunks = TRY(pgRow(ctx, pg.conn,
                            "SELECT count(*),pg_total_relation_size('context_memory_chunks') FROM context_memory_chunks"));
    auto segments = TRY(pgRow(ctx, pg.conn, "SELECT count(*) FROM context_memory_segments"));
    // Each result may hold no row, so all three are checked before the first is dereferenced
    // below.
    if (!sessions || !chunks || !segments) return fail("no statistics");
    // The units differ: `pending` and `failed` count conversations, `indexed` counts chunks and
    // `segments` counts segments.
    out["pending"] = pgInt((*sessions)[0]);
    out["failed"] = pgInt((*sessions)[1]);
    out["oldest_pending"] = pgText((*sessions)[2]);
    out["last_indexed"] = pgText((*sessions)[3]);
    out["indexed"] = pgInt((*chunks)[0]);
    out["store_bytes"] = pgInt((*chunks)[1]);
    out["segments"] = pgInt((*segments)[0]);
    // An error here stands beside `ready` and valid counts: it belongs to a conversation, not to
    // the store. Among several, the one with the latest next_attempt is shown.
    auto latest = TRY(pgRow(ctx, pg.conn,
                            "SELECT last_error FROM context_memory_sessions WHERE last_error<>'' ORDER BY "
                            "next_attempt DESC LIMIT 1"));
    if (latest) out["error"] = pgText((*latest)[0]);
    return {};
  });
  // The reading can fail after some figures were written, for example in the last query. All of
  // them are dropped and the three basic counts reset, so the caller never gets a partial set.
  if (!read) {
    for (const char* key : {"pending", "failed", "oldest_pending", "last_indexed", "indexed", "store_bytes", "segments"}) {
      out.erase(key);
    }
    out["indexed"] = 0;
    out["pending"] = 0;
    out["segments"] = 0;
    out["error"] = kStatusUnread;
  }
  return out;
}

}  // namespace kelto
