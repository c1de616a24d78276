// The agent's PostgreSQL schema: the meta table and the compatibility objects that translated
// SQLite statements call. Everything here is sent to the server as written, past the dialect.
#include <array>

#include "core/db/driver.hpp"
#include "core/db/postgres_dialect.hpp"
#include "core/db/postgres_open.hpp"
#include "core/db/settings.hpp"

namespace kelto {
namespace {

// Raised when the objects below change, so existing schemas get them again.
constexpr const char* kCompatVersion = "1";

// SQLite's date functions: 'now' is the statement's start, a bad date or modifier gives NULL.
constexpr const char* kDatetime =
    "CREATE OR REPLACE FUNCTION datetime(value text DEFAULT 'now', modifier text DEFAULT '') "
    "RETURNS text LANGUAGE plpgsql STABLE AS $kelto$\n"
    "DECLARE t timestamptz;\n"
    "BEGIN\n"
    "  IF value = 'now' THEN t := statement_timestamp(); ELSE t := value::timestamptz; END IF;\n"
    "  IF modifier <> '' THEN t := t + modifier::interval; END IF;\n"
    "  RETURN to_char(t AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS');\n"
    "EXCEPTION WHEN others THEN RETURN NULL;\n"
    "END $kelto$";

constexpr const char* kUnixepoch =
    "CREATE OR REPLACE FUNCTION unixepoch(value text DEFAULT 'now') "
    "RETURNS bigint LANGUAGE plpgsql STABLE AS $kelto$\n"
    "DECLARE t timestamptz;\n"
    "BEGIN\n"
    "  IF value = 'now' THEN t := statement_timestamp(); ELSE t := value::timestamptz; END IF;\n"
    "  RETURN floor(extract(epoch FROM t))::bigint;\n"
    "EXCEPTION WHEN others THEN RETURN NULL;\n"
    "END $kelto$";

constexpr const char* kJsonValid =
    "CREATE OR REPLACE FUNCTION json_valid(value text) "
    "RETURNS boolean LANGUAGE plpgsql IMMUTABLE AS $kelto$\n"
    "BEGIN\n"
    "  RETURN value IS NOT NULL AND value::jsonb IS NOT NULL;\n"
    "EXCEPTION WHEN others THEN RETURN false;\n"
    "END $kelto$";

// Paths are SQLite's "$.a.b": the "$." goes, the rest are object keys.
constexpr const char* kJsonExtract =
    "CREATE OR REPLACE FUNCTION json_extract(value text, path text) "
    "RETURNS text LANGUAGE sql IMMUTABLE AS $kelto$\n"
    "SELECT CASE jsonb_typeof(e)\n"
    "  WHEN 'boolean' THEN CASE WHEN e = 'true'::jsonb THEN '1' ELSE '0' END\n"
    "  WHEN 'string' THEN e #>> '{}'\n"
    "  WHEN 'null' THEN NULL\n"
    "  ELSE e::text END\n"
    "FROM (SELECT $1::jsonb #> string_to_array(substr($2, 3), '.') AS e) AS s\n"
    "$kelto$";

constexpr const char* kJsonSet =
    "CREATE OR REPLACE FUNCTION json_set(value text, path text, item bigint) "
    "RETURNS text LANGUAGE sql IMMUTABLE AS $kelto$\n"
    "SELECT jsonb_set($1::jsonb, string_to_array(substr($2, 3), '.'), to_jsonb($3), true)::text\n"
    "$kelto$";

constexpr const char* kJsonEach =
    "CREATE OR REPLACE FUNCTION json_each(input text) "
    "RETURNS TABLE(value text) LANGUAGE sql IMMUTABLE AS $kelto$\n"
    "SELECT CASE jsonb_typeof(t.e) WHEN 'string' THEN t.e #>> '{}' ELSE t.e::text END\n"
    "FROM jsonb_array_elements($1::jsonb) AS t(e)\n"
    "$kelto$";

// Wrapped in an array so a value that is itself an array stays one element.
constexpr const char* kJsonAppend =
    "CREATE OR REPLACE FUNCTION kelto_json_append(state jsonb, value text) "
    "RETURNS jsonb LANGUAGE sql IMMUTABLE AS $kelto$ SELECT $1 || jsonb_build_array($2::jsonb) $kelto$";

constexpr const char* kJsonFinal =
    "CREATE OR REPLACE FUNCTION kelto_json_final(state jsonb) "
    "RETURNS text LANGUAGE sql IMMUTABLE AS $kelto$ SELECT $1::text $kelto$";

// The views read current_schema() rather than a name, so they survive a schema rename.
constexpr const char* kSequenceView =
    "CREATE OR REPLACE VIEW kelto_sqlite_sequence AS\n"
    "SELECT c.relname::text AS name, s.last_value AS seq\n"
    "FROM pg_catalog.pg_class c\n"
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attidentity <> '' AND NOT a.attisdropped\n"
    "JOIN pg_catalog.pg_depend d ON d.refclassid = 'pg_catalog.pg_class'::regclass AND d.refobjid = c.oid\n"
    "  AND d.refobjsubid = a.attnum AND d.classid = 'pg_catalog.pg_class'::regclass AND d.deptype = 'i'\n"
    "JOIN pg_catalog.pg_class q ON q.oid = d.objid AND q.relkind = 'S'\n"
    "LEFT JOIN pg_catalog.pg_sequences s ON s.schemaname = n.nspname AND s.sequencename = q.relname\n"
    "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p')";

constexpr const char* kMasterView =
    "CREATE OR REPLACE VIEW kelto_sqlite_master AS\n"
    "SELECT c.relname::text AS name, 'table'::text AS type, NULL::text AS sql\n"
    "FROM pg_catalog.pg_class c\n"
    "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace\n"
    "WHERE n.nspname = current_schema() AND c.relkind = 'r'";

Status run(const Context& ctx, DBDriverConn& conn, std::string_view sql, std::span<const DBValue> args = {}) {
  TRY(conn.exec(ctx, sql, args));
  return {};
}

Status prepareInTransaction(const Context& ctx, DBDriverConn& conn, const std::string& schema) {
  const std::string createSchema = "CREATE SCHEMA IF NOT EXISTS " + quotePostgresIdent(schema);
  const DBValue lockKey = std::string("kelto-schema:") + schema;
  TRY(run(ctx, conn, "SELECT pg_advisory_xact_lock(hashtextextended($1,0))", std::span(&lockKey, 1)));
  TRY(run(ctx, conn, createSchema));
  TRY(run(ctx, conn,
          "CREATE TABLE IF NOT EXISTS kelto_database_meta(key TEXT PRIMARY KEY,value TEXT NOT NULL)"));

  {
    auto rows =
        TRY(conn.query(ctx, "SELECT value FROM kelto_database_meta WHERE key = 'compat_version'", {}));
    std::vector<DBValue> row(rows->columns().size());
    const bool found = TRY(rows->next(row));
    TRY(rows->close());
    if (found && row[0] == DBValue(std::string(kCompatVersion))) return {};
  }

  const std::array<std::string, 14> steps = {
      createSchema,
      "CREATE COLLATION IF NOT EXISTS nocase (provider=icu, locale='und-u-ks-level2', deterministic=false)",
      kDatetime,
      kUnixepoch,
      kJsonValid,
      kJsonExtract,
      kJsonSet,
      kJsonEach,
      kJsonAppend,
      kJsonFinal,
      "DROP AGGREGATE IF EXISTS kelto_json_group_array(text)",
      "CREATE AGGREGATE kelto_json_group_array(text) "
      "(SFUNC=kelto_json_append,STYPE=jsonb,INITCOND='[]',FINALFUNC=kelto_json_final)",
      kSequenceView,
      kMasterView,
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    if (Status st = run(ctx, conn, steps[i]); !st) {
      return fail(Error::wrapping(
          fmt::format("PostgreSQL compatibility schema step {}: {}", i, st.error().text()), st.error()));
    }
  }
  const DBValue version = std::string(kCompatVersion);
  return run(ctx, conn,
             "INSERT INTO kelto_database_meta(key,value) VALUES('compat_version',$1) "
             "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
             std::span(&version, 1));
}

}  // namespace

Status preparePostgresSchema(const Context& ctx, Database& db, const std::string& schema) {
  // The name goes into SQL below, if only as a quoted identifier.
  TRY(validateDatabaseSchema(schema));
  return db.withDriverConnection(ctx, [&](DBDriverConn& conn) -> Status {
    TRY(conn.begin(ctx, DBTxOptions{}));
    if (Status st = prepareInTransaction(ctx, conn, schema); !st) {
      // The step's failure is the one to report; the rollback leaves none of the steps behind.
      (void)conn.rollback();
      return st;
    }
    return conn.commit();
  });
}

}  // namespace kelto
