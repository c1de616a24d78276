// Statement tokenizer, splitter and the read-only test of the writer gate.
#include "core/db/sql_tokens.hpp"

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "core/db/database.hpp"

namespace kelto {
namespace {

// Tokens written as their texts, quoted ones marked with a leading "q:".
std::vector<std::string> show(const std::vector<SQLToken>& toks) {
  std::vector<std::string> out;
  for (const auto& t : toks) out.push_back(t.quoted ? "q:" + t.text : t.text);
  return out;
}

TEST(SQLTokens, Table) {
  struct Case {
    std::string sql;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {" \t\r\n ", {}},
      {"SELECT a,b FROM t WHERE x>=?", {"SELECT", "a", ",", "b", "FROM", "t", "WHERE", "x", ">=", "?"}},
      // 0x85 and 0xA0 between tokens are white space; inside a word they belong to it (UTF-8 "à"
      // is C3 A0).
      {"\x85"
       "a \xA0"
       "b",
       {"a", "b"}},
      {"caf\xC3\xA0 x", {"caf\xC3\xA0", "x"}},
      {"a -- comment ; 'x'\nb", {"a", "b"}},
      {"a /* c ; */ b", {"a", "b"}},
      {"a /* never closed b c", {"a"}},
      {"'it''s' \"a\"\"b\" `c`", {"q:'it''s'", "q:\"a\"\"b\"", "q:`c`"}},
      {"'back\\' x", {"q:'back\\'", "x"}},
      {"x 'unclosed ; y", {"x", "q:'unclosed ; y"}},
      {"a<>b||c::d!=e<=f==g", {"a", "<>", "b", "||", "c", "::", "d", "!=", "e", "<=", "f", "==", "g"}},
      {"a=-b !x", {"a", "=", "-", "b", "!", "x"}},
      {"$1 @p", {"$", "1", "@", "p"}},
      {"1.5 + 1.2.3 - t.col - 2.x", {"1.5", "+", "1.2.3", "-", "t", ".", "col", "-", "2", ".", "x"}},
      {"'5'.6", {"q:'5'", ".", "6"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(show(sqlTokens(c.sql)), c.want) << quote(c.sql);
  }
}

TEST(SQLTokens, SplitKeepsTriggerBodiesWhole) {
  struct Case {
    std::string sql;
    std::vector<std::string> want;  // statements, tokens joined by single spaces
  };
  const std::vector<Case> cases = {
      {"CREATE TABLE a(x); ;; INSERT INTO a VALUES(1);",
       {"CREATE TABLE a ( x )", "INSERT INTO a VALUES ( 1 )"}},
      {"SELECT 1; SELECT 2", {"SELECT 1", "SELECT 2"}},
      {"SELECT ';'; SELECT 2", {"SELECT ';'", "SELECT 2"}},
      {"CREATE TRIGGER tr AFTER INSERT ON a BEGIN UPDATE a SET x = CASE WHEN x > 0 THEN 1 ELSE 0 END; "
       "DELETE FROM b; END; SELECT 3",
       {"CREATE TRIGGER tr AFTER INSERT ON a BEGIN UPDATE a SET x = CASE WHEN x > 0 THEN 1 ELSE 0 END ; "
        "DELETE FROM b ; END",
        "SELECT 3"}},
      {"CREATE TEMP TRIGGER IF NOT EXISTS t2 BEFORE DELETE ON a BEGIN SELECT 1; END; SELECT 4",
       {"CREATE TEMP TRIGGER IF NOT EXISTS t2 BEFORE DELETE ON a BEGIN SELECT 1 ; END", "SELECT 4"}},
      // TRIGGER past the fifth token is only a name; BEGIN then does not nest.
      {"SELECT a, b, c FROM trigger; BEGIN; END", {"SELECT a , b , c FROM trigger", "BEGIN", "END"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    for (const auto& stmt : splitSQL(sqlTokens(c.sql))) {
      std::vector<std::string> texts;
      for (const auto& t : stmt) texts.push_back(t.text);
      got.push_back(join(texts, " "));
    }
    EXPECT_EQ(got, c.want) << c.sql;
  }
}

TEST(SQLReadOnly, Table) {
  struct Case {
    std::string sql;
    bool readOnly;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"  -- only a comment\n /* and another */", true},
      {"SELECT * FROM t", true},
      {"select 1", true},
      {"EXPLAIN INSERT INTO t VALUES(1)", true},
      {"explain query plan select 1", true},
      {"PRAGMA table_info(t)", true},
      {"PRAGMA journal_mode", true},
      {"PRAGMA user_version = 3", false},
      {"PRAGMA user_version -- a = in a comment still counts", false},
      {"WITH x AS (SELECT 1) SELECT * FROM x", true},
      {"WITH x AS (SELECT replace(a, 'b', 'c') AS r FROM t) SELECT r FROM x", true},
      {"WITH x AS (SELECT 'INSERT' AS \"DELETE\") SELECT `update` FROM x", true},
      {"WITH x AS (SELECT 1) INSERT INTO t SELECT * FROM x", false},
      {"with x as (select 1) update t set a = 1", false},
      {"WITH x AS (SELECT 1) DELETE FROM t", false},
      {"WITH x AS (SELECT 1) REPLACE INTO t SELECT * FROM x", false},
      {"WITH x AS (SELECT 1) SELECT replace", false},  // a bare REPLACE at the end: take the gate
      {"INSERT INTO t VALUES(1) RETURNING id", false},
      {"UPDATE t SET a = 'SELECT'", false},
      {"'SELECT' 1", false},
      {"(SELECT 1)", false},
      {"VALUES (1)", false},
      {"CREATE TABLE t(a)", false},
      {"BEGIN", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readOnlySQL(c.sql), c.readOnly) << c.sql;
  }
}

}  // namespace
}  // namespace kelto
