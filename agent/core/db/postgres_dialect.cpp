// SQLite-dialect statements rewritten for PostgreSQL.
#include "core/db/postgres_dialect.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"

namespace kelto {
namespace {

using Tokens = std::vector<SQLToken>;

// The column that identifies a row, for INSERT OR REPLACE.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kUpsertKeys{{
    {"session_meta", "session_key"},
    {"chat_queue_state", "session_key"},
    {"settings", "key"},
    {"permissions", "tool_name"},
    {"agent_lock_channels", "session_key"},
    {"agent_mfa_grants", "actor"},
    {"conversations_deleted", "id"},
}};

// Gives 32 lower-case hex digits, as lower(hex(randomblob(16))) does: a UUID's text is 36
// characters, 4 of them hyphens.
constexpr std::string_view kRandomID = "replace(gen_random_uuid()::text, '-', '')";

bool is(const Tokens& t, size_t i, std::string_view keyword) {
  return i < t.size() && isKeyword(t[i], keyword);
}
bool isPunct(const Tokens& t, size_t i, std::string_view p) {
  return i < t.size() && !t[i].quoted && t[i].text == p;
}

SQLToken plain(std::string text) { return {std::move(text), false}; }

// A table or trigger name as the catalogue holds it: surrounding double quotes removed.
std::string unquoted(std::string_view name) {
  if (name.size() < 2 || name.front() != '"' || name.back() != '"') return std::string(name);
  std::string out;
  // A doubled quote inside stands for one: "a""b" gives a"b.
  for (size_t i = 1; i + 1 < name.size(); ++i) {
    out += name[i];
    if (name[i] == '"' && name[i + 1] == '"') ++i;
  }
  return out;
}

size_t findKeyword(const Tokens& t, std::string_view keyword, size_t from = 0) {
  for (size_t i = from; i < t.size(); ++i) {
    if (isKeyword(t[i], keyword)) return i;
  }
  return t.size();
}

// A call's arguments at its own level: MAX(a, b) has two, MAX(f(a, b)) one.
bool severalArguments(const Tokens& t, size_t open) {
  // open is the index of the call's own parenthesis, so its direct arguments are at level 1. In
  // MAX(f(a, b)) the comma is met at level 2 and does not count.
  int level = 0;
  for (size_t j = open; j < t.size(); ++j) {
    if (t[j].quoted) continue;
    if (t[j].text == "(") {
      ++level;
    } else if (t[j].text == ")") {
      if (--level == 0) return false;
    } else if (t[j].text == "," && level == 1) {
      return true;
    }
  }
  return false;
}

// Most tokens are names no rule knows: their first byte tells without a comparison.
bool ruleMayApply(std::string_view text) {
  if (text.empty()) return false;
  // Must list the first letter of each word rewriteTokens knows; a rule whose letter is missing
  // here is never reached.
  switch (text[0] | 0x20) {  // ASCII lower case; "?" (0x3F) stays itself
    case '?':
    case 'a':
    case 'b':
    case 'c':
    case 'd':
    case 'i':
    case 'j':
    case 'm':
    case 'r':
    case 's':
    case 'v': return true;
    default: return false;
  }
}

// The word rules, one token at a time.
void rewriteTokens(Tokens& t) {
  // Numbering follows the order of appearance and starts again at $1 in each call.
  int param = 0;
  std::array<char, 16> buf{};  // the longest word a rule knows, JSON_GROUP_ARRAY
  for (size_t i = 0; i < t.size(); ++i) {
    SQLToken& tok = t[i];
    // A longer word can match no rule and would overrun buf.
    if (tok.quoted || tok.text.size() > buf.size() || !ruleMayApply(tok.text)) continue;
    for (size_t k = 0; k < tok.text.size(); ++k) {
      const char c = tok.text[k];
      buf[k] = c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
    }
    const std::string_view w(buf.data(), tok.text.size());
    const bool callFollows = isPunct(t, i + 1, "(");
    if (w == "?") {
      // GCC 12 bug 105329: a false -Wrestrict on a one-character literal + a string temporary.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wrestrict"
      std::string p = "$" + std::to_string(++param);
#pragma GCC diagnostic pop
      // SQLite takes a negative LIMIT as no limit; PostgreSQL wants NULL for that.
      if (i > 0 && isKeyword(t[i - 1], "LIMIT")) {
        // The same number is used twice, so the argument count does not change: with $2 bound to
        // -1 the limit is NULL, with 50 it is 50.
        tok.text = "CASE WHEN " + p + "::bigint<0 THEN NULL ELSE " + p + "::bigint END";
      } else {
        tok.text = std::move(p);
      }
    } else if ((w == "MAX" || w == "MIN") && callFollows && severalArguments(t, i + 1)) {
      // With one argument both names are aggregates on either system and stay as they are.
      tok.text = w == "MAX" ? "GREATEST" : "LEAST";
    } else if (w == "BLOB") {
      tok.text = "BYTEA";
    } else if (w == "CHAR" && callFollows) {
      tok.text = "chr";
    } else if (w == "REAL") {
      tok.text = "DOUBLE PRECISION";
    } else if (w == "BOOLEAN" || w == "INTEGER") {
      // SQLite integers hold 64 bits, PostgreSQL's INTEGER only 32. translate later looks for this
      // BIGINT to make identity columns.
      tok.text = "BIGINT";
    } else if (w == "VERBOSE") {
      tok = {"\"verbose\"", true};  // reserved on PostgreSQL
    } else if (w == "DATETIME" && !callFollows) {
      tok.text = "TEXT";
    } else if (w == "AUTOINCREMENT") {
      // The token stays, empty, so that no index shifts during the loop.
      tok.text.clear();
    } else if (w == "SQLITE_MASTER") {
      tok.text = "kelto_sqlite_master";
    } else if (w == "SQLITE_SEQUENCE") {
      tok.text = "kelto_sqlite_sequence";
    } else if (w == "JSON_GROUP_ARRAY") {
      tok.text = "kelto_json_group_array";
    }
  }
}

// Before the first RETURNING, or at the end.
void insertClause(Tokens& t, std::string clause) {
  // PostgreSQL's grammar wants ON CONFLICT ahead of RETURNING.
  t.insert(t.begin() + static_cast<std::ptrdiff_t>(findKeyword(t, "RETURNING")), plain(std::move(clause)));
}

// Expects OR REPLACE already cut out, so that INTO is at 1, the table at 2 and the column list
// opens at 3. INSERT INTO settings (key, value) gives ON CONFLICT (key) DO UPDATE SET
// value=excluded.value. An insert without a column list fails, since the columns to set are read
// from it.
Result<std::string> upsertClause(const Tokens& t) {
  if (t.size() <= 4 || !is(t, 1, "INTO") || !isPunct(t, 3, "("))
    return fail("unsupported replacement statement");
  const std::string table = unquoted(t[2].text);
  std::string_view key;
  for (const auto& [name, column] : kUpsertKeys) {
    if (name == table) key = column;
  }
  // DO UPDATE needs a conflict target, so a table new to INSERT OR REPLACE must first get an entry
  // in kUpsertKeys.
  if (key.empty()) return failf("no upsert key for {}", table);
  std::string set;
  for (size_t i = 4; i < t.size() && !isPunct(t, i, ")"); ++i) {
    if (isPunct(t, i, ",") || t[i].text == key) continue;
    if (!set.empty()) set += ',';
    set += t[i].text + "=excluded." + t[i].text;
  }
  const std::string head = "ON CONFLICT (" + std::string(key) + ")";
  // Only the key listed: there is nothing to update, and an empty SET list is a syntax error.
  if (set.empty()) return head + " DO NOTHING";
  return head + " DO UPDATE SET " + set;
}

// Matches lower(hex(randomblob(16))) in either letter case; the erase in translate depends on the
// run being ten tokens long.
bool isRandomIDRun(const Tokens& t, size_t i) {
  static constexpr std::array<std::string_view, 10> kRun{"lower", "(",  "hex", "(", "randomblob",
                                                         "(",     "16", ")",   ")", ")"};
  if (i + kRun.size() > t.size()) return false;
  for (size_t k = 0; k < kRun.size(); ++k) {
    if (t[i + k].quoted || !equalFoldASCII(t[i + k].text, kRun[k])) return false;
  }
  return true;
}

std::string join(const Tokens& t, size_t from, size_t to) {
  std::string out;
  size_t n = 0;
  for (size_t i = from; i < to && i < t.size(); ++i) n += t[i].text.size() + 1;
  out.reserve(n);
  for (size_t i = from; i < to && i < t.size(); ++i) {
    if (i > from) out += ' ';
    out += t[i].text;
  }
  return out;
}

// The first column of the first row of a catalogue look-up; NULL when there is no row.
Result<DBValue> firstValue(const Context& ctx, DBDriverConn& conn, std::string_view sql,
                           std::span<const DBValue> args) {
  auto rows = TRY(conn.query(ctx, sql, args));
  std::vector<DBValue> row(rows->columns().size());
  const bool found = TRY(rows->next(row));
  // Closed before returning, so that the connection is free for the caller's next statement.
  TRY(rows->close());
  if (!found || row.empty()) return DBValue{};
  return row[0];
}

}  // namespace

std::string quotePostgresIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

PostgresDialect::PostgresDialect(std::string schema) : schema_(std::move(schema)) {}

// The order matters: the conflict policy comes off first so that INTO moves next to INSERT, then
// the word rules run, and the table, column and conflict rules work on their output. The tokens
// come by value because they are edited in place.
Result<std::string> PostgresDialect::translate(Tokens t) {
  enum class Policy { kNone, kIgnore, kReplace } policy = Policy::kNone;
  if (is(t, 0, "INSERT") && is(t, 1, "OR")) {
    if (is(t, 2, "IGNORE")) {
      policy = Policy::kIgnore;
    } else if (is(t, 2, "REPLACE")) {
      policy = Policy::kReplace;
    } else {
      return fail("unsupported INSERT conflict policy");
    }
    t.erase(t.begin() + 1, t.begin() + 3);
  }

  rewriteTokens(t);

  if (is(t, 0, "CREATE") && is(t, 1, "TABLE")) {
    // Runs after the word rules because it looks for the BIGINT they make from INTEGER: id INTEGER
    // PRIMARY KEY ends as id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY. BY DEFAULT still
    // lets an insert give its own id.
    for (size_t i = 1; i + 2 < t.size(); ++i) {
      if (!t[i].quoted && t[i].text == "BIGINT" && is(t, i + 1, "PRIMARY") && is(t, i + 2, "KEY")) {
        t[i].text = "BIGINT GENERATED BY DEFAULT AS IDENTITY";
      }
    }
  }

  if (is(t, 0, "ALTER") && is(t, 1, "TABLE")) {
    for (size_t i = 3; i + 1 < t.size(); ++i) {
      // Lets a step that adds a column run again when the column is already there. An ADD without
      // the word COLUMN is not touched.
      if (is(t, i, "ADD") && is(t, i + 1, "COLUMN") && !is(t, i + 2, "IF")) {
        t[i + 1].text = "COLUMN IF NOT EXISTS";
        break;
      }
    }
  }

  // Without a conflict target the clause covers a clash on any unique constraint.
  if (policy == Policy::kIgnore) insertClause(t, "ON CONFLICT DO NOTHING");
  if (policy == Policy::kReplace) insertClause(t, TRY(upsertClause(t)));

  for (size_t i = 0; i < t.size(); ++i) {
    if (isRandomIDRun(t, i)) {
      t[i] = plain(std::string(kRandomID));
      t.erase(t.begin() + static_cast<std::ptrdiff_t>(i) + 1,
              t.begin() + static_cast<std::ptrdiff_t>(i) + 10);
    }
  }

  return join(t, 0, t.size());
}

// Works on the SQLite tokens as written and picks name, event, table, optional WHEN and body out
// by position; the condition and the body's statements each go through translate on their own. A
// PostgreSQL trigger calls a function instead of holding a body, hence the two statements.
Result<PostgresTrigger> PostgresDialect::translateTrigger(const Tokens& t) {
  size_t name = findKeyword(t, "TRIGGER") + 1;
  if (is(t, name, "IF")) name += 3;  // IF NOT EXISTS
  if (name >= t.size()) return fail("invalid trigger");
  const std::string triggerName = unquoted(t[name].text);

  const size_t on = findKeyword(t, "ON", name + 1);
  if (on + 1 >= t.size()) return fail("invalid trigger event");
  const std::string event = join(t, name + 1, on);
  const size_t table = on + 1;

  size_t begin = table + 1;
  std::optional<std::string> condition;
  if (is(t, begin, "WHEN")) {
    // Without a BEGIN, b is the end of the tokens and the body check below refuses the trigger.
    const size_t b = findKeyword(t, "BEGIN", begin + 1);
    condition = TRY(translate(Tokens(t.begin() + static_cast<std::ptrdiff_t>(begin) + 1,
                                     t.begin() + static_cast<std::ptrdiff_t>(b))));
    begin = b;
  }
  // The body must start right after the table or the condition, so a written-out FOR EACH ROW is
  // refused. These bounds also keep the range of inner valid.
  if (!is(t, begin, "BEGIN") || begin + 1 >= t.size() || !is(t, t.size() - 1, "END")) {
    return failf("unsupported trigger body {}", t[name].text);
  }

  std::string body;
  const Tokens inner(t.begin() + static_cast<std::ptrdiff_t>(begin) + 1, t.end() - 1);
  for (const Tokens& stmt : splitSQL(inner)) {
    if (!body.empty()) body += '\n';
    // SELECT RAISE(ABORT, 'msg') is seven tokens, with the comma at 4 and the message at 5, which
    // is passed on with its quotes.
    if (stmt.size() == 7 && is(stmt, 0, "SELECT") && is(stmt, 1, "RAISE") && isPunct(stmt, 4, ",")) {
      body += "RAISE EXCEPTION USING MESSAGE = " + stmt[5].text + ";";
    } else {
      body += TRY(translate(stmt)) + ";";
    }
  }
  // Tested inside the function, so a false condition skips the body but still reaches RETURN.
  if (condition) body = "IF " + *condition + " THEN\n" + body + "\nEND IF;";

  const std::string upper = toUpperASCII(event);
  const bool before = upper.starts_with("BEFORE");
  // PostgreSQL skips the row's operation when a BEFORE row trigger returns NULL, and NEW is null
  // in a delete, so that case hands back OLD. An AFTER trigger's result is ignored.
  const char* ret = before && upper.find("DELETE") != std::string::npos ? "OLD" : before ? "NEW" : "NULL";
  const std::string fn = quotePostgresIdent("kelto_trigger_" + triggerName);
  // The body is one dollar-quoted string: its tag must not occur in it (a literal may hold it).
  std::string tag = "$kelto$";
  // For a body holding $kelto$ the tag becomes $kelto1$, then $kelto2$, until one is not found in
  // it.
  for (int n = 1; body.find(tag) != std::string::npos; ++n) tag = "$kelto" + std::to_string(n) + "$";
  return PostgresTrigger{
      .function = "CREATE OR REPLACE FUNCTION " + fn + "() RETURNS trigger LANGUAGE plpgsql AS " + tag +
                  " BEGIN\n" + body + "\nRETURN " + ret + "; END " + tag,
      .trigger = "CREATE OR REPLACE TRIGGER " + quotePostgresIdent(triggerName) + " " + event + " ON " +
                 t[table].text + " FOR EACH ROW EXECUTE FUNCTION " + fn + "()",
  };
}

Result<std::string> PostgresDialect::translateQuery(std::string_view sql) {
  return translate(sqlTokens(sql));
}

Result<DBExecResult> PostgresDialect::exec(const Context& ctx, DBDriverConn& conn, std::string_view sql,
                                           std::span<const DBValue> args) {
  // A lambda, so that an early return from TRY still passes through recordSchemaError below.
  auto run = [&]() -> Result<DBExecResult> {
    // Each statement numbers its parameters from $1, so one argument list cannot serve several.
    // The last statement's result is the one returned, and statements run before a failure are not
    // undone here.
    const auto statements = splitSQL(sqlTokens(sql));
    if (statements.size() > 1 && !args.empty())
      return fail("parameterized multi-statement SQL is not supported");
    DBExecResult last;
    for (const Tokens& stmt : statements) last = TRY(execStatement(ctx, conn, stmt, args));
    return last;
  };
  Result<DBExecResult> r = run();
  recordSchemaError(r ? nullptr : &r.error());
  return r;
}

Result<DBExecResult> PostgresDialect::execStatement(const Context& ctx, DBDriverConn& conn,
                                                    const Tokens& stmt, std::span<const DBValue> args) {
  if (is(stmt, 0, "CREATE") && (is(stmt, 1, "TRIGGER") || is(stmt, 2, "TRIGGER")))
    return trigger(ctx, conn, stmt);
  if (is(stmt, 0, "DROP") && is(stmt, 1, "TRIGGER")) return dropTrigger(ctx, conn, stmt);

  // translate works on a copy: the checks below go on reading stmt, the SQLite tokens.
  std::string text = TRY(translate(stmt));
  // Searched for, since INSERT OR IGNORE INTO has it at 3, not 1. Other statements get the end
  // position and skip the block.
  const size_t into = is(stmt, 0, "INSERT") ? findKeyword(stmt, "INTO") : stmt.size();
  if (into + 1 < stmt.size()) {
    const bool identity = TRY(hasGeneratedID(ctx, conn, unquoted(stmt[into + 1].text)));
    if (identity && findKeyword(stmt, "RETURNING") == stmt.size()) {
      // SQLite reports the row id of an insert; PostgreSQL only hands it back when asked.
      auto rows = TRY(conn.query(ctx, text + " RETURNING id", args));
      // Filled from the returned rows: ids 7, 8 and 9 give rowsAffected 3 and lastInsertID 9. A
      // row skipped by ON CONFLICT DO NOTHING is not returned and so not counted.
      DBExecResult res;
      std::vector<DBValue> row(rows->columns().size());
      while (TRY(rows->next(row))) {
        ++res.rowsAffected;
        const auto* id = row.empty() ? nullptr : std::get_if<std::int64_t>(&row[0]);
        res.lastInsertID = id != nullptr ? *id : 0;
      }
      TRY(rows->close());
      return res;
    }
  }
  return conn.exec(ctx, text, args);
}

Result<DBExecResult> PostgresDialect::trigger(const Context& ctx, DBDriverConn& conn, const Tokens& stmt) {
  const PostgresTrigger pg = TRY(translateTrigger(stmt));
  // The trigger names the function, so the function has to exist first.
  TRY(conn.exec(ctx, pg.function, {}));
  return conn.exec(ctx, pg.trigger, {});
}

// SQLite names only the trigger while PostgreSQL wants its table too, so the table is looked up in
// this pool's schema. The name is the last token, with or without IF EXISTS.
Result<DBExecResult> PostgresDialect::dropTrigger(const Context& ctx, DBDriverConn& conn,
                                                  const Tokens& stmt) {
  const std::string name = unquoted(stmt.back().text);
  const DBValue lookup[] = {name, schema_};
  const DBValue found =
      TRY(firstValue(ctx, conn,
                     "SELECT c.relname FROM pg_trigger t JOIN pg_class c ON c.oid = t.tgrelid "
                     "JOIN pg_namespace n ON n.oid = c.relnamespace "
                     "WHERE t.tgname = $1 AND n.nspname = $2 AND NOT t.tgisinternal",
                     lookup));
  const auto* table = std::get_if<std::string>(&found);
  if (table == nullptr) return DBExecResult{};  // already gone: nothing to drop
  // The trigger's function stays behind; making a trigger of the same name again replaces it.
  return conn.exec(
      ctx, "DROP TRIGGER IF EXISTS " + quotePostgresIdent(name) + " ON " + quotePostgresIdent(*table), {});
}

Result<bool> PostgresDialect::hasGeneratedID(const Context& ctx, DBDriverConn& conn,
                                             const std::string& table) {
  {
    // The lock covers the map but not the query below, so a slow look-up holds up no other caller.
    // Two callers may both miss and ask. A failed look-up is not stored.
    std::lock_guard lk(mu_);
    if (auto it = ids_.find(table); it != ids_.end()) return it->second;
  }
  const DBValue lookup[] = {schema_, table};
  // A count rather than EXISTS, so the answer does not depend on how booleans are decoded.
  const DBValue count =
      TRY(firstValue(ctx, conn,
                     "SELECT count(*) FROM information_schema.columns WHERE table_schema = $1 "
                     "AND table_name = $2 AND column_name = 'id' AND is_identity = 'YES'",
                     lookup));
  const auto* n = std::get_if<std::int64_t>(&count);
  const bool identity = n != nullptr && *n > 0;
  std::lock_guard lk(mu_);
  ids_[table] = identity;
  return identity;
}

void PostgresDialect::recordSchemaError(const Error* err) {
  if (err == nullptr) return;
  std::lock_guard lk(mu_);
  // Only the first error since startAudit is kept; outside an audit nothing is recorded.
  if (auditing_ && !schemaError_) schemaError_ = *err;
}

void PostgresDialect::startAudit() {
  std::lock_guard lk(mu_);
  auditing_ = true;
  // Keeps an earlier audit's error out of this one.
  schemaError_.reset();
}

std::optional<Error> PostgresDialect::finishAudit() {
  std::lock_guard lk(mu_);
  auditing_ = false;
  return schemaError_;  // kept until the next start
}

}  // namespace kelto
