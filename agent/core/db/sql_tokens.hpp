// The statement tokenizer and splitter shared by the SQLite writer gate and the PostgreSQL
// translator.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kelto {

struct SQLToken {
  std::string text;     // quoted tokens keep their quotes
  bool quoted = false;  // a string literal or quoted identifier: never a keyword
  bool operator==(const SQLToken&) const = default;
};

// A token viewed in the scanned text (no copies).
struct SQLTokenView {
  std::string_view text;
  bool quoted = false;
};

// Reads tokens one at a time: white space (0x85 and 0xA0 too) and comments skipped, an unclosed
// block comment ends the text, quoted tokens keep doubled quotes and run to the end when
// unclosed, words are runs of [A-Za-z0-9_] and bytes 0x80 and above, two-byte operators are a
// byte of "!=<>|:" followed by one of "=<>|:", any other byte is a token of its own. Numbers are
// not rejoined across dots (sqlTokens does that).
class SQLScanner {
 public:
  explicit SQLScanner(std::string_view sql) : s_(sql) {}
  // The next token; false at the end.
  bool next(SQLTokenView& out);

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

// Every token of the text, with decimal numbers rejoined across dots ("1.5", "1.2.3").
[[nodiscard]] std::vector<SQLToken> sqlTokens(std::string_view sql);

// Splits tokens into statements on ";" at depth 0. In a statement with TRIGGER among its first
// five tokens, BEGIN and CASE open a level and END closes one, so a trigger body stays whole.
// Empty statements are dropped.
[[nodiscard]] std::vector<std::vector<SQLToken>> splitSQL(const std::vector<SQLToken>& tokens);

// Case-insensitive keyword test; quoted tokens never match.
[[nodiscard]] bool isKeyword(const SQLTokenView& tok, std::string_view keyword);
[[nodiscard]] bool isKeyword(const SQLToken& tok, std::string_view keyword);

}  // namespace kelto
