// Fuzz target: the SQL tokenizer, the read-only test of the SQLite writer gate and the
// PostgreSQL translation of statements and triggers, on the store's own statements followed by
// fuzzer bytes, or on the bytes alone. Translations are read back with the same tokenizer.
#include <array>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/db/database.hpp"
#include "core/db/postgres_dialect.hpp"
#include "core/db/sql_tokens.hpp"
#include "fuzz_support.hpp"

namespace {

using kelto::SQLToken;

// Statement heads of the store, so that fuzzing starts where the translation rules apply.
constexpr std::array<std::string_view, 12> kStoreStatements = {
    "INSERT OR REPLACE INTO settings (key, value) VALUES (?, ?)",
    "INSERT OR IGNORE INTO conversations (session_key, role, content) VALUES (?, ?, ?) RETURNING id",
    "INSERT OR REPLACE INTO agent_mfa_grants (actor, expires) VALUES (?, ?)",
    "SELECT id, content FROM conversations WHERE session_key = ? ORDER BY id DESC LIMIT ?",
    "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY AUTOINCREMENT, b BLOB, r REAL, at DATETIME",
    "ALTER TABLE chat_queue_state ADD COLUMN verbose INTEGER NOT NULL DEFAULT 0",
    "CREATE TRIGGER IF NOT EXISTS session_created_at_insert AFTER INSERT ON session_meta BEGIN UPDATE "
    "session_meta SET created_at = datetime('now') WHERE session_key = NEW.session_key;",
    "CREATE TRIGGER refuse BEFORE INSERT ON conversation_compactions BEGIN SELECT RAISE(ABORT, 'full');",
    "CREATE TRIGGER t AFTER DELETE ON session_meta WHEN OLD.session_key <> '' BEGIN DELETE FROM x WHERE k = "
    "OLD.session_key;",
    "WITH r AS (SELECT 1) SELECT replace(a, 'x', 'y') FROM r",
    "PRAGMA table_info(conversations)",
    "INSERT INTO t (id) VALUES (lower(hex(randomblob(16))))",
};

std::string joined(const std::vector<SQLToken>& tokens) {
  std::string out;
  for (const auto& t : tokens) {
    if (!out.empty()) out += ' ';
    out += t.text;
  }
  return out;
}

std::vector<std::string> quotedTokens(const std::vector<SQLToken>& tokens) {
  std::vector<std::string> out;
  for (const auto& t : tokens) {
    if (t.quoted) out.push_back(t.text);
  }
  return out;
}

// Whether `part` appears in `whole` in order (not necessarily side by side).
bool subsequence(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
  size_t i = 0;
  for (const auto& w : whole) {
    if (i < part.size() && part[i] == w) ++i;
  }
  return i == part.size();
}

bool plainIs(const SQLToken& t, std::string_view text) { return !t.quoted && t.text == text; }

void checkReadOnly(const std::string& sql, const std::vector<SQLToken>& tokens) {
  const bool ro = kelto::readOnlySQL(sql);
  // Space and comments in front change nothing.
  KELTO_CHECK(kelto::readOnlySQL(" \t\n" + sql) == ro);
  KELTO_CHECK(kelto::readOnlySQL("/* lead */" + sql) == ro);
  KELTO_CHECK(kelto::readOnlySQL("-- lead\n" + sql) == ro);
  // Dropping comments may only let a statement through the gate that had no "=" in a comment;
  // it never stops one that passed.
  if (!kelto::readOnlySQL(joined(tokens))) KELTO_CHECK(!ro);
}

void checkTranslation(const std::string& sql, const std::vector<SQLToken>& tokens) {
  kelto::PostgresDialect dialect("kelto");
  auto out = dialect.translateQuery(sql);
  if (!out) return;
  const auto back = kelto::sqlTokens(*out);
  // String literals and quoted names pass unchanged (an unclosed one at the end may swallow what
  // the translation appends, so the last token must not be quoted).
  if (tokens.empty() || !tokens.back().quoted) KELTO_CHECK(subsequence(quotedTokens(tokens), quotedTokens(back)));

  size_t params = 0;
  bool dollar = false;
  for (const auto& t : tokens) {
    params += plainIs(t, "?");
    dollar = dollar || plainIs(t, "$");
  }
  if (dollar || (!tokens.empty() && tokens.back().quoted)) return;
  // Every "?" became one of $1..$N, in order of appearance, and none is left.
  std::set<size_t> seen;
  for (size_t i = 0; i < back.size(); ++i) {
    KELTO_CHECK(!plainIs(back[i], "?"));
    if (plainIs(back[i], "$") && i + 1 < back.size()) seen.insert(std::stoul(back[i + 1].text.substr(0, 9)));
  }
  KELTO_CHECK(seen.size() == params);
  if (params > 0) KELTO_CHECK(*seen.begin() == 1 && *seen.rbegin() == params);
}

void checkTrigger(const std::vector<SQLToken>& stmt) {
  if (stmt.size() < 2 || !kelto::isKeyword(stmt[0], "CREATE")) return;
  if (!kelto::isKeyword(stmt[1], "TRIGGER") && !(stmt.size() > 2 && kelto::isKeyword(stmt[2], "TRIGGER"))) return;
  auto t = kelto::PostgresDialect::translateTrigger(stmt);
  if (!t) return;
  // The function body is one dollar-quoted string: nothing inside may end it early.
  const std::string& fn = t->function;
  const size_t open = fn.find(" AS $");
  KELTO_CHECK(open != std::string::npos);
  const size_t tagEnd = fn.find('$', open + 5);
  KELTO_CHECK(tagEnd != std::string::npos);
  const std::string tag = fn.substr(open + 4, tagEnd - open - 3);
  KELTO_CHECK(fn.ends_with(tag) && fn.find(tag, open + 4 + tag.size()) == fn.size() - tag.size());
  KELTO_CHECK(t->trigger.starts_with("CREATE OR REPLACE TRIGGER "));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  std::string sql;
  if (mode & 0x80) {
    sql = kStoreStatements[mode % kStoreStatements.size()];
    sql += ' ';
  }
  sql += in.rest();

  const auto tokens = kelto::sqlTokens(sql);
  for (const auto& t : tokens) KELTO_CHECK(!t.text.empty());
  // The tokens, written out with single spaces, read back as themselves.
  KELTO_CHECK(kelto::sqlTokens(joined(tokens)) == tokens);

  checkReadOnly(sql, tokens);
  checkTranslation(sql, tokens);
  for (const auto& stmt : kelto::splitSQL(tokens)) {
    KELTO_CHECK(!stmt.empty());
    checkTrigger(stmt);
  }
  return 0;
}
