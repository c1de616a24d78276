// Statement tokenizer, splitter and the read-only test of the SQLite writer gate.
#include "core/db/sql_tokens.hpp"

#include "base/text.hpp"
#include "core/db/database.hpp"

namespace kelto {
namespace {

bool isSpaceByte(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0; }

bool isWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c >= 0x80;
}

bool isOperatorStart(char c) { return std::string_view("!=<>|:").find(c) != std::string_view::npos; }
bool isOperatorEnd(char c) { return std::string_view("=<>|:").find(c) != std::string_view::npos; }

bool startsWithDigit(const SQLToken& t) { return !t.text.empty() && t.text[0] >= '0' && t.text[0] <= '9'; }

}  // namespace

bool SQLScanner::next(SQLTokenView& out) {
  const size_t n = s_.size();
  while (pos_ < n) {
    const auto c = static_cast<unsigned char>(s_[pos_]);
    if (isSpaceByte(c)) {
      ++pos_;
      continue;
    }
    if (c == '-' && pos_ + 1 < n && s_[pos_ + 1] == '-') {
      size_t eol = s_.find('\n', pos_ + 2);
      pos_ = eol == std::string_view::npos ? n : eol;
      continue;
    }
    if (c == '/' && pos_ + 1 < n && s_[pos_ + 1] == '*') {
      size_t end = s_.find("*/", pos_ + 2);
      pos_ = end == std::string_view::npos ? n : end + 2;
      continue;
    }
    const size_t start = pos_;
    if (c == '\'' || c == '"' || c == '`') {
      size_t j = start + 1;
      for (;;) {
        size_t k = s_.find(static_cast<char>(c), j);
        if (k == std::string_view::npos) {
          pos_ = n;
          break;
        }
        if (k + 1 < n && s_[k + 1] == static_cast<char>(c)) {
          j = k + 2;
          continue;
        }
        pos_ = k + 1;
        break;
      }
      out = {s_.substr(start, pos_ - start), true};
      return true;
    }
    if (isWordByte(c)) {
      size_t j = start + 1;
      while (j < n && isWordByte(static_cast<unsigned char>(s_[j]))) ++j;
      pos_ = j;
    } else if (isOperatorStart(s_[start]) && start + 1 < n && isOperatorEnd(s_[start + 1])) {
      pos_ = start + 2;
    } else {
      pos_ = start + 1;
    }
    out = {s_.substr(start, pos_ - start), false};
    return true;
  }
  return false;
}

std::vector<SQLToken> sqlTokens(std::string_view sql) {
  std::vector<SQLToken> toks;
  toks.reserve(sql.size() / 3 + 1);  // a token every few bytes: growth would move them all
  SQLScanner scanner(sql);
  SQLTokenView t;
  while (scanner.next(t)) toks.push_back({std::string(t.text), t.quoted});
  for (size_t i = 1; i + 1 < toks.size();) {
    if (!toks[i].quoted && toks[i].text == "." && startsWithDigit(toks[i - 1]) &&
        startsWithDigit(toks[i + 1])) {
      toks[i - 1].text += "." + toks[i + 1].text;
      toks.erase(toks.begin() + static_cast<std::ptrdiff_t>(i),
                 toks.begin() + static_cast<std::ptrdiff_t>(i) + 2);
      continue;  // the merged number may continue with another dot
    }
    ++i;
  }
  return toks;
}

std::vector<std::vector<SQLToken>> splitSQL(const std::vector<SQLToken>& tokens) {
  std::vector<std::vector<SQLToken>> out;
  std::vector<SQLToken> cur;
  bool trigger = false;
  int depth = 0;
  for (const SQLToken& t : tokens) {
    if (cur.size() < 5 && isKeyword(t, "TRIGGER")) trigger = true;
    if (trigger) {
      if (isKeyword(t, "BEGIN") || isKeyword(t, "CASE")) ++depth;
      if (isKeyword(t, "END")) --depth;
    }
    if (!t.quoted && t.text == ";" && depth == 0) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
      trigger = false;
      continue;
    }
    cur.push_back(t);
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

bool isKeyword(const SQLTokenView& tok, std::string_view keyword) {
  return !tok.quoted && equalFoldASCII(tok.text, keyword);
}

bool isKeyword(const SQLToken& tok, std::string_view keyword) {
  return !tok.quoted && equalFoldASCII(tok.text, keyword);
}

bool readOnlySQL(std::string_view sql) {
  SQLScanner scanner(sql);
  SQLTokenView t;
  if (!scanner.next(t)) return true;
  if (isKeyword(t, "SELECT") || isKeyword(t, "EXPLAIN")) return true;
  // A pragma that sets a value has "=" somewhere; comments count, which only errs towards the gate.
  if (isKeyword(t, "PRAGMA")) return sql.find('=') == std::string_view::npos;
  if (!isKeyword(t, "WITH")) return false;
  bool replacePending = false;  // REPLACE seen: a statement unless a call's "(" follows
  do {
    if (replacePending) {
      if (t.quoted || t.text != "(") return false;
      replacePending = false;
    }
    if (isKeyword(t, "DELETE") || isKeyword(t, "INSERT") || isKeyword(t, "UPDATE")) return false;
    if (isKeyword(t, "REPLACE")) replacePending = true;
  } while (scanner.next(t));
  return !replacePending;
}

}  // namespace kelto
