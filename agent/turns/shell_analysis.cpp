// Whether a shell command could change files, and whether the approval gate may run it unasked:
// a recursive-descent parser of POSIX and bash syntax that judges every simple command and
// redirection while it reads them.
#include "turns/shell_analysis.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <utility>

#include "turns/internal/read_only_programs.hpp"

namespace kelto {
namespace {

// Nested constructs past this count are refused; it also bounds the parser's stack.
constexpr int kMaxNesting = 200;
constexpr int kMaxDepth = 4;

constexpr std::array<std::string_view, 18> kReadOnlyCommands = {
    "[",    "cd",   "ls",   "wc",   "cat",   "pwd",    "diff",   "echo",   "head",
    "stat", "true", "tail", "test", "false", "md5sum", "printf", "shasum", "sha256sum"};
constexpr std::array<std::string_view, 6> kShellAnalysisSSHOptionsWithValue = {"-o", "-p", "-i", "-l", "-F", "-J"};
// `[[` operands evaluated as arithmetic or as a variable name: both expand array subscripts, so a
// variable's text can substitute a command there.
constexpr std::array<std::string_view, 8> kEvaluatingTests = {"-eq", "-ne", "-lt", "-le",
                                                              "-gt", "-ge", "-v",  "-R"};
constexpr std::array<std::string_view, 8> kClosingWords = {"then", "elif", "else", "fi",
                                                           "do",   "done", "esac", "}"};

template <std::size_t N>
bool shellAnalysisOneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// The file-change test asks whether anything could write; the approval gate asks whether every
// command is on the read-only table, which also refuses whatever would evaluate a variable's
// text as code (arithmetic, subscripts, indirection) and the assignments that steer programs.
enum class Rule { kFileChange, kApproval };

// Nested commands (an ssh remote command, a `sh -c` body) are judged after the outer parse, which
// keeps the parser's stack to one command at a time.
bool callCouldMutate(std::span<const ShellWord> words, int depth, std::vector<NestedCommand>& nested);

// Shared by the parser of one command and those it starts for backtick bodies and here-documents.
struct Walk {
  Rule rule;
  int depth;
  std::vector<NestedCommand>& nested;
  int nesting = 0;
};

class NestGuard {
 public:
  explicit NestGuard(int& nesting) : nesting_(nesting) { ++nesting_; }
  ~NestGuard() { --nesting_; }
  NestGuard(const NestGuard&) = delete;
  NestGuard& operator=(const NestGuard&) = delete;
  [[nodiscard]] bool ok() const { return nesting_ <= kMaxNesting; }

 private:
  int& nesting_;
};

bool isBlank(char c) { return c == ' ' || c == '\t'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || isDigit(c); }

constexpr bool isMeta(char c) {
  switch (c) {
    case ' ':
    case '\t':
    case '\n':
    case '|':
    case '&':
    case ';':
    case '(':
    case ')':
    case '<':
    case '>': return true;
    default: return false;
  }
}

// Characters that end a run of plain word text.
constexpr bool isWordSpecial(char c) {
  return isMeta(c) || c == '\\' || c == '\'' || c == '"' || c == '$' || c == '`';
}

// Unquoted, these make the shell expand a word into file names or several words.
constexpr bool isPattern(char c) { return c == '*' || c == '?' || c == '[' || c == '{'; }

// One lookup per byte of plain word text answers both questions.
enum CharClass : unsigned char { kPlain = 0, kSpecial = 1, kPatternChar = 2 };
constexpr std::array<unsigned char, 256> kCharClasses = [] {
  std::array<unsigned char, 256> table{};
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    table[c] = static_cast<unsigned char>((isWordSpecial(ch) ? kSpecial : kPlain) |
                                          (isPattern(ch) ? kPatternChar : kPlain));
  }
  return table;
}();

bool isName(std::string_view s) {
  return !s.empty() && isNameStart(s[0]) && std::all_of(s.begin(), s.end(), isNameChar);
}

// "2", "-" and "2-": targets that make ">&" and "<&" duplicate or close a descriptor.
bool isDescriptor(std::string_view s) {
  if (s.ends_with('-')) s.remove_suffix(1);
  return std::all_of(s.begin(), s.end(), isDigit);
}

void append(std::string* out, std::string_view s) {
  if (out != nullptr) out->append(s);
}

enum class Empty { kAllowed, kRefused };
enum class WordMode { kPlain, kRegex };
enum class Arith { kDone, kNotArithmetic, kStop };

struct HereDoc {
  std::string delimiter;
  bool stripTabs;
  bool expands;
};

// Every reading function returns false when the walk stops: at a parse error or at the first node
// that could mutate. Both answer "could mutate", so the parser never needs to tell them apart.
class Parser {
 public:
  Parser(std::string_view src, Walk& walk) : src_(src), walk_(walk) {}

  [[nodiscard]] bool program() {
    if (!list(Empty::kAllowed)) return false;
    skipBlanks();
    return atEnd() || fail();
  }

  // A here-document body with expansions: only its substitutions matter.
  [[nodiscard]] bool hereDocBody() {
    bool literal = true;
    while (!atEnd()) {
      const char c = peek();
      if (c == '\\') {
        skip(2);
      } else if (c == '$') {
        if (!dollar(nullptr, literal, true)) return false;
      } else if (c == '`') {
        if (!backticks()) return false;
      } else {
        ++pos_;
      }
    }
    return true;
  }

 private:
  static bool fail() { return false; }
  static bool mutates() { return false; }
  [[nodiscard]] bool approval() const { return walk_.rule == Rule::kApproval; }

  [[nodiscard]] bool atEnd() const { return pos_ >= src_.size(); }
  // '\0' past the end; commands holding NUL are refused before parsing.
  [[nodiscard]] char peek(std::size_t k = 0) const { return pos_ + k < src_.size() ? src_[pos_ + k] : '\0'; }
  [[nodiscard]] char at(std::size_t i) const { return i < src_.size() ? src_[i] : '\0'; }
  [[nodiscard]] bool startsWith(std::string_view s) const { return src_.substr(pos_).starts_with(s); }
  void skip(std::size_t n) { pos_ = std::min(pos_ + n, src_.size()); }

  void skipBlanks() {
    for (;;) {
      const char c = peek();
      if (isBlank(c)) {
        ++pos_;
      } else if (c == '\\' && peek(1) == '\n') {
        pos_ += 2;
      } else if (c == '#') {
        while (!atEnd() && peek() != '\n') ++pos_;
      } else {
        return;
      }
    }
  }

  // Blank lines; each newline first reads the bodies of the here-documents opened on its line.
  [[nodiscard]] bool linebreaks() {
    for (;;) {
      skipBlanks();
      if (peek() != '\n') return true;
      ++pos_;
      if (!hereDocs_.empty() && !readHereDocs()) return false;
    }
  }

  [[nodiscard]] bool readHereDocs() {
    std::vector<HereDoc> docs;
    docs.swap(hereDocs_);
    for (const HereDoc& doc : docs) {
      const std::size_t bodyStart = pos_;
      std::size_t bodyEnd = src_.size();
      // A body that runs to the end without its delimiter is accepted, as bash does.
      while (!atEnd()) {
        std::size_t lineEnd = src_.find('\n', pos_);
        if (lineEnd == std::string_view::npos) lineEnd = src_.size();
        std::string_view line = src_.substr(pos_, lineEnd - pos_);
        if (doc.stripTabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
        const std::size_t lineStart = pos_;
        skip(lineEnd - pos_ + 1);
        if (line == doc.delimiter) {
          bodyEnd = lineStart;
          break;
        }
      }
      if (doc.expands) {
        Parser body(src_.substr(bodyStart, bodyEnd - bodyStart), walk_);
        if (!body.hereDocBody()) return false;
      }
    }
    return true;
  }

  // The whole word at the cursor when it is plain text (no quotes or expansions), else empty:
  // reserved words and function names are recognised only in this form.
  [[nodiscard]] std::string_view plainWord() const {
    std::size_t i = pos_;
    while (i < src_.size() && !isWordSpecial(src_[i])) ++i;
    if (i < src_.size() && !isMeta(src_[i])) return {};
    return src_.substr(pos_, i - pos_);
  }

  [[nodiscard]] bool keyword(std::string_view word) {
    skipBlanks();
    if (plainWord() != word) return fail();
    pos_ += word.size();
    return true;
  }

  [[nodiscard]] bool atListEnd() {
    skipBlanks();
    if (atEnd() || peek() == ')') return true;
    if (peek() == ';' && (peek(1) == ';' || peek(1) == '&')) return true;
    return shellAnalysisOneOf(kClosingWords, plainWord());
  }

  [[nodiscard]] bool list(Empty empty) {
    NestGuard guard(walk_.nesting);
    if (!guard.ok()) return fail();
    bool any = false;
    for (;;) {
      if (!linebreaks()) return false;
      if (atListEnd()) break;
      if (!andOr()) return false;
      any = true;
      skipBlanks();
      const char c = peek();
      if (c == ';' && peek(1) != ';' && peek(1) != '&') {
        ++pos_;
      } else if (c == '&' && peek(1) != '&') {
        ++pos_;
      } else if (c != '\n') {
        break;
      }
    }
    return any || empty == Empty::kAllowed || fail();
  }

  [[nodiscard]] bool andOr() {
    if (!pipeline()) return false;
    for (;;) {
      skipBlanks();
      if (!startsWith("&&") && !startsWith("||")) return true;
      pos_ += 2;
      if (!linebreaks() || !pipeline()) return false;
    }
  }

  [[nodiscard]] bool pipeline() {
    skipBlanks();
    while (plainWord() == "!") {
      ++pos_;
      skipBlanks();
    }
    if (!command()) return false;
    for (;;) {
      skipBlanks();
      if (peek() != '|' || peek(1) == '|') return true;
      pos_ += peek(1) == '&' ? 2 : 1;
      if (!linebreaks() || !command()) return false;
    }
  }

  [[nodiscard]] bool command() {
    skipBlanks();
    bool found = false;
    if (!compoundCommand(found)) return false;
    if (found) return true;
    const std::string_view word = plainWord();
    if (word == "function") return functionKeyword();
    if (shellAnalysisOneOf(kClosingWords, word)) return fail();
    if (!word.empty() && opensFunction(pos_ + word.size())) {
      pos_ += word.size();
      skipBlanks();
      ++pos_;  // (
      skipBlanks();
      ++pos_;  // )
      return functionBody();
    }
    return simpleCommand();
  }

  // Reads a compound command and its redirections when one starts at the cursor.
  [[nodiscard]] bool compoundCommand(bool& found) {
    found = true;
    bool ok = false;
    if (peek() == '(') {
      Arith arith = peek(1) == '(' ? arithmetic(2) : Arith::kNotArithmetic;
      if (arith == Arith::kStop) return false;
      ok = arith == Arith::kDone || substitution(1);
    } else {
      const std::string_view word = plainWord();
      if (word == "{") {
        ++pos_;
        ok = list(Empty::kRefused) && keyword("}");
      } else if (word == "if") {
        ok = ifClause();
      } else if (word == "while" || word == "until") {
        pos_ += word.size();
        ok = doGroup(true);
      } else if (word == "for") {
        ok = forClause();
      } else if (word == "case") {
        ok = caseClause();
      } else if (word == "[[") {
        ok = conditional();
      } else {
        found = false;
        return true;
      }
    }
    return ok && trailingRedirections();
  }

  // `while`/`until` condition (when asked) and the `do … done` body.
  [[nodiscard]] bool doGroup(bool condition) {
    if (condition && !list(Empty::kRefused)) return false;
    return keyword("do") && list(Empty::kRefused) && keyword("done");
  }

  [[nodiscard]] bool trailingRedirections() {
    for (;;) {
      skipBlanks();
      if (!isRedirection()) return true;
      if (!redirection()) return false;
    }
  }

  [[nodiscard]] bool opensFunction(std::size_t i) const {
    while (isBlank(at(i))) ++i;
    if (at(i) != '(') return false;
    ++i;
    while (isBlank(at(i))) ++i;
    return at(i) == ')';
  }

  [[nodiscard]] bool functionKeyword() {
    pos_ += std::string_view("function").size();
    skipBlanks();
    const std::string_view name = plainWord();
    if (name.empty()) return fail();
    pos_ += name.size();
    skipBlanks();
    if (peek() == '(') {
      ++pos_;
      skipBlanks();
      if (peek() != ')') return fail();
      ++pos_;
    }
    return functionBody();
  }

  [[nodiscard]] bool functionBody() {
    if (!linebreaks()) return false;
    bool found = false;
    if (!compoundCommand(found)) return false;
    return found || fail();
  }

  [[nodiscard]] bool ifClause() {
    pos_ += 2;
    if (!list(Empty::kRefused) || !keyword("then") || !list(Empty::kRefused)) return false;
    for (;;) {
      skipBlanks();
      const std::string_view word = plainWord();
      if (word == "elif") {
        pos_ += word.size();
        if (!list(Empty::kRefused) || !keyword("then") || !list(Empty::kRefused)) return false;
      } else if (word == "else") {
        pos_ += word.size();
        return list(Empty::kRefused) && keyword("fi");
      } else {
        return keyword("fi");
      }
    }
  }

  [[nodiscard]] bool forClause() {
    pos_ += 3;
    skipBlanks();
    if (peek() == '(' && peek(1) == '(') {
      const Arith arith = arithmetic(2);
      if (arith != Arith::kDone) return arith == Arith::kStop ? false : fail();
      skipBlanks();
      if (peek() == ';') ++pos_;
    } else {
      const std::string_view name = plainWord();
      if (!isName(name)) return fail();
      if (approval() && !assignableName(name)) return mutates();
      pos_ += name.size();
      if (!linebreaks()) return false;
      if (plainWord() == "in") {
        pos_ += 2;
        for (;;) {
          skipBlanks();
          const char c = peek();
          if (c == ';') {
            ++pos_;
            break;
          }
          if (c == '\n') break;
          bool literal = true;
          if (!word(nullptr, literal)) return false;
        }
      } else if (peek() == ';') {
        ++pos_;
      }
    }
    if (!linebreaks()) return false;
    if (plainWord() == "{") {
      ++pos_;
      return list(Empty::kRefused) && keyword("}");
    }
    return doGroup(false);
  }

  [[nodiscard]] bool caseClause() {
    pos_ += 4;
    skipBlanks();
    bool literal = true;
    if (!word(nullptr, literal) || !linebreaks() || !keyword("in")) return false;
    for (;;) {
      if (!linebreaks()) return false;
      if (plainWord() == "esac") {
        pos_ += 4;
        return true;
      }
      if (peek() == '(') ++pos_;
      for (;;) {
        skipBlanks();
        if (!word(nullptr, literal)) return false;
        skipBlanks();
        if (peek() == ')') break;
        if (peek() != '|') return fail();
        ++pos_;
      }
      ++pos_;
      if (!list(Empty::kAllowed)) return false;
      skipBlanks();
      if (startsWith(";;&")) {
        pos_ += 3;
      } else if (startsWith(";;") || startsWith(";&")) {
        pos_ += 2;
      } else {
        return keyword("esac");
      }
    }
  }

  // `[[ … ]]`: its words are operands, never commands; `<` and `>` compare strings.
  [[nodiscard]] bool conditional() {
    pos_ += 2;
    for (;;) {
      if (!linebreaks()) return false;
      if (atEnd()) return fail();
      if (plainWord() == "]]") {
        pos_ += 2;
        return true;
      }
      if (startsWith("&&") || startsWith("||")) {
        pos_ += 2;
        continue;
      }
      const char c = peek();
      if (c == '(' || c == ')' || c == '<' || c == '>') {
        ++pos_;
        continue;
      }
      if (isMeta(c)) return fail();
      std::string operand;
      bool literal = true;
      if (!word(&operand, literal)) return false;
      if (approval() && literal && shellAnalysisOneOf(kEvaluatingTests, operand)) return mutates();
      if (literal && operand == "=~") {
        skipBlanks();
        if (!word(nullptr, literal, WordMode::kRegex)) return false;
      }
    }
  }

  // At "((" or "$((" (opener is its length): reads the expression to its "))". kNotArithmetic
  // rewinds, for text such as "((ls); ls)" that opens a subshell or substitution with "(".
  [[nodiscard]] Arith arithmetic(std::size_t opener) {
    NestGuard guard(walk_.nesting);
    if (!guard.ok()) return Arith::kStop;
    const std::size_t start = pos_;
    pos_ += opener;
    int parens = 0;
    bool literal = true;
    for (;;) {
      // Unclosed: refused rather than reread as nested subshells, which could cost a rescan per level.
      if (atEnd()) return Arith::kStop;
      switch (peek()) {
        case '(':
          if (++parens + walk_.nesting > kMaxNesting) return Arith::kStop;
          ++pos_;
          break;
        case ')':
          if (parens > 0) {
            --parens;
            ++pos_;
          } else if (peek(1) == ')') {
            pos_ += 2;
            // Arithmetic expands the subscripts of the variables it names, which can hold a
            // command substitution: the gate runs none of it unasked.
            return approval() ? Arith::kStop : Arith::kDone;
          } else {
            pos_ = start;
            return Arith::kNotArithmetic;
          }
          break;
        case '\'': pos_ = start; return Arith::kNotArithmetic;
        case '\\': skip(2); break;
        case '"':
        case '$':
        case '`':
          if (!quotedOrExpansion(nullptr, literal)) return Arith::kStop;
          break;
        default: ++pos_;
      }
    }
  }

  // `$(`, `<(`, `>(` and a subshell's `(`: a list up to its ")".
  [[nodiscard]] bool substitution(std::size_t opener) {
    pos_ += opener;
    if (!list(opener == 1 ? Empty::kRefused : Empty::kAllowed)) return false;
    skipBlanks();
    if (peek() != ')') return fail();
    ++pos_;
    return true;
  }

  [[nodiscard]] bool simpleCommand() {
    std::vector<ShellWord> words;
    words.reserve(8);  // one allocation for most commands instead of four
    bool any = false;
    for (;;) {
      skipBlanks();
      if (atEnd()) break;
      if (isRedirection()) {
        if (!redirection()) return false;
        any = true;
        continue;
      }
      const char c = peek();
      if (c == '\n' || c == ';' || c == '&' || c == '|' || c == ')') break;
      if (c == '(') return fail();
      if (words.empty()) {
        if (const std::size_t prefix = assignmentPrefix(); prefix > 0) {
          if (approval() && !assignableName(assignedName(prefix))) return mutates();
          if (!assignment(prefix)) return false;
          any = true;
          continue;
        }
      }
      ShellWord w;
      const bool outerPattern = std::exchange(pattern_, false);
      if (!word(&w.text, w.literal)) return false;
      w.pattern = std::exchange(pattern_, outerPattern);
      // The table judges each program's expansions itself.
      if (!w.literal && !approval()) return mutates();
      words.push_back(std::move(w));
    }
    if (words.empty()) return any || fail();
    const bool mutating = approval() ? !readOnlyCall(words, walk_.depth, walk_.nested)
                                     : callCouldMutate(words, walk_.depth, walk_.nested);
    return !mutating || mutates();
  }

  // The variable of an assignment prefix, its subscript kept: "a" of "a+=", "a[1]" of "a[1]=".
  [[nodiscard]] std::string_view assignedName(std::size_t prefix) const {
    std::string_view name = src_.substr(pos_, prefix - 1);
    if (name.ends_with('+')) name.remove_suffix(1);
    return name;
  }

  // Length of "name=", "name+=" or "name[index]=" at the cursor; 0 when the word is no assignment.
  [[nodiscard]] std::size_t assignmentPrefix() const {
    std::size_t i = pos_;
    if (!isNameStart(at(i))) return 0;
    while (isNameChar(at(i))) ++i;
    if (at(i) == '[') {
      // An index with quotes or expansions is read as an ordinary, non-literal word instead.
      while (i < src_.size() && src_[i] != ']') {
        if (isWordSpecial(src_[i])) return 0;
        ++i;
      }
      if (at(i) != ']') return 0;
      ++i;
    }
    if (at(i) == '+') ++i;
    return at(i) == '=' ? i + 1 - pos_ : 0;
  }

  [[nodiscard]] bool assignment(std::size_t prefix) {
    pos_ += prefix;
    bool literal = true;
    if (peek() == '(') {
      ++pos_;
      for (;;) {
        if (!linebreaks()) return false;
        if (peek() == ')') {
          ++pos_;
          return true;
        }
        if (!word(nullptr, literal)) return false;
      }
    }
    if (atEnd() || isMeta(peek())) return true;
    return word(nullptr, literal);
  }

  [[nodiscard]] bool isRedirection() const {
    std::size_t i = pos_;
    while (isDigit(at(i))) ++i;
    const char c = at(i);
    if (c == '<' || c == '>') return i > pos_ || at(i + 1) != '(';
    return i == pos_ && c == '&' && at(i + 1) == '>';
  }

  [[nodiscard]] bool redirection() {
    while (isDigit(peek())) ++pos_;
    enum class Kind { kRead, kWrite, kDuplicate, kHereDoc, kHereDocTabs };
    struct Operator {
      std::string_view text;
      Kind kind;
    };
    // Longest first, so that "<<-" is not read as "<<".
    static constexpr std::array<Operator, 12> kOperators = {{
        {"&>>", Kind::kWrite},
        {"<<<", Kind::kRead},
        {"<<-", Kind::kHereDocTabs},
        {"&>", Kind::kWrite},
        {"<<", Kind::kHereDoc},
        {"<>", Kind::kWrite},
        {"<&", Kind::kDuplicate},
        {">>", Kind::kWrite},
        {">|", Kind::kWrite},
        {">&", Kind::kDuplicate},
        {"<", Kind::kRead},
        {">", Kind::kWrite},
    }};
    const auto op = std::find_if(kOperators.begin(), kOperators.end(),
                                 [&](const Operator& o) { return startsWith(o.text); });
    if (op == kOperators.end()) return fail();
    if (op->kind == Kind::kWrite && !approval()) return mutates();
    const bool output = op->text[0] == '>';
    pos_ += op->text.size();
    skipBlanks();
    if (op->kind == Kind::kHereDoc || op->kind == Kind::kHereDocTabs) {
      return hereDocDelimiter(op->kind == Kind::kHereDocTabs);
    }
    std::string target;
    bool literal = true;
    if (!word(&target, literal)) return false;
    // `>&file` is bash's `&>file`: only a descriptor target makes it a duplication.
    const bool writes = op->kind == Kind::kWrite ||
                        (op->kind == Kind::kDuplicate && output && (!literal || !isDescriptor(target)));
    if (writes && !(approval() && literal && target == "/dev/null")) return mutates();
    return true;
  }

  // The delimiter with its quotes removed; any quoting keeps the body from being expanded.
  [[nodiscard]] bool hereDocDelimiter(bool stripTabs) {
    std::string delimiter;
    bool quoted = false;
    const std::size_t start = pos_;
    while (!atEnd() && !isMeta(peek())) {
      const char c = peek();
      if (c == '\\') {
        quoted = true;
        if (pos_ + 1 < src_.size()) delimiter += src_[pos_ + 1];
        skip(2);
      } else if (c == '\'' || c == '"') {
        quoted = true;
        const std::size_t close = src_.find(c, pos_ + 1);
        if (close == std::string_view::npos) return fail();
        delimiter.append(src_.substr(pos_ + 1, close - pos_ - 1));
        pos_ = close + 1;
      } else {
        delimiter += c;
        ++pos_;
      }
    }
    if (pos_ == start) return fail();
    hereDocs_.push_back({std::move(delimiter), stripTabs, !quoted});
    return true;
  }

  // One word. Its literal text goes to `out` (when given); `literal` turns false at the first part
  // that is not literal. The substitutions inside are walked as they are read.
  [[nodiscard]] bool word(std::string* out, bool& literal, WordMode mode = WordMode::kPlain) {
    const std::size_t start = pos_;
    int parens = 0;
    while (!atEnd()) {
      const char c = peek();
      if (isMeta(c)) {
        if ((c == '<' || c == '>') && peek(1) == '(') {
          literal = false;
          if (!substitution(2)) return false;
          continue;
        }
        if (mode == WordMode::kRegex && (c == '(' || c == '|' || (parens > 0 && c != '\n'))) {
          if (c == '(') ++parens;
          if (c == ')') --parens;
          append(out, src_.substr(pos_, 1));
          ++pos_;
          continue;
        }
        break;
      }
      switch (c) {
        case '\\':
          if (peek(1) == '\n') {
            pos_ += 2;
          } else {
            append(out, src_.substr(pos_ + (pos_ + 1 < src_.size() ? 1 : 0), 1));
            skip(2);
          }
          break;
        case '\'':
          if (!singleQuoted(out)) return false;
          break;
        case '"':
        case '$':
        case '`':
          if (!quotedOrExpansion(out, literal)) return false;
          break;
        default: {
          std::size_t end = pos_;
          unsigned char seen = kPlain;
          for (; end < src_.size(); ++end) {
            const unsigned char cls = kCharClasses[static_cast<unsigned char>(src_[end])];
            if ((cls & kSpecial) != 0) break;
            seen |= cls;
          }
          if ((seen & kPatternChar) != 0) pattern_ = true;
          append(out, src_.substr(pos_, end - pos_));
          pos_ = end;
        }
      }
    }
    return (pos_ > start && parens == 0) || fail();
  }

  [[nodiscard]] bool singleQuoted(std::string* out) {
    const std::size_t close = src_.find('\'', pos_ + 1);
    if (close == std::string_view::npos) return fail();
    append(out, src_.substr(pos_ + 1, close - pos_ - 1));
    pos_ = close + 1;
    return true;
  }

  // At '"', '$' or '`' outside double quotes.
  [[nodiscard]] bool quotedOrExpansion(std::string* out, bool& literal) {
    switch (peek()) {
      case '"': return doubleQuoted(out, literal);
      case '$': return dollar(out, literal, false);
      default: literal = false; return backticks();
    }
  }

  [[nodiscard]] bool doubleQuoted(std::string* out, bool& literal) {
    NestGuard guard(walk_.nesting);
    if (!guard.ok()) return fail();
    ++pos_;
    for (;;) {
      if (atEnd()) return fail();
      const char c = peek();
      switch (c) {
        case '"': ++pos_; return true;
        case '\\': {
          const char next = peek(1);
          if (next == '\n') {
            pos_ += 2;
          } else if (next == '$' || next == '`' || next == '"' || next == '\\') {
            append(out, src_.substr(pos_ + 1, 1));
            pos_ += 2;
          } else {
            append(out, "\\");
            ++pos_;
          }
          break;
        }
        case '$':
          if (!dollar(out, literal, true)) return false;
          break;
        case '`':
          literal = false;
          if (!backticks()) return false;
          break;
        default: {
          std::size_t end = pos_;
          while (end < src_.size() && src_[end] != '"' && src_[end] != '\\' && src_[end] != '$' &&
                 src_[end] != '`') {
            ++end;
          }
          append(out, src_.substr(pos_, end - pos_));
          pos_ = end;
        }
      }
    }
  }

  // At "$": an expansion, a substitution, a dollar-quoted string, or a plain "$".
  [[nodiscard]] bool dollar(std::string* out, bool& literal, bool inQuotes) {
    const char next = peek(1);
    if (next == '\'' && !inQuotes) {
      literal = false;
      pos_ += 2;
      for (;;) {
        if (atEnd()) return fail();
        if (peek() == '\\') {
          skip(2);
        } else if (peek() == '\'') {
          ++pos_;
          return true;
        } else {
          ++pos_;
        }
      }
    }
    if (next == '"' && !inQuotes) {
      literal = false;
      ++pos_;
      return doubleQuoted(nullptr, literal);
    }
    if (next == '{') {
      literal = false;
      return braceExpansion();
    }
    if (next == '(') {
      literal = false;
      if (peek(2) == '(') {
        const Arith arith = arithmetic(3);
        if (arith != Arith::kNotArithmetic) return arith == Arith::kDone;
      }
      return substitution(2);
    }
    if (next == '[') return fail();
    if (isNameStart(next)) {
      literal = false;
      pos_ += 2;
      while (isNameChar(peek())) ++pos_;
      return true;
    }
    if (isDigit(next) || std::string_view("@*#?-$!").find(next) != std::string_view::npos) {
      literal = false;
      pos_ += 2;
      return true;
    }
    append(out, "$");
    ++pos_;
    return true;
  }

  // `${…}`: its operators are skipped, the quotes and substitutions inside are read.
  [[nodiscard]] bool braceExpansion() {
    NestGuard guard(walk_.nesting);
    if (!guard.ok()) return fail();
    if (approval() && !plainParameter(pos_ + 2)) return mutates();
    pos_ += 2;
    bool literal = true;
    for (;;) {
      if (atEnd()) return fail();
      switch (peek()) {
        case '}': ++pos_; return true;
        case '\\': skip(2); break;
        case '\'':
          if (!singleQuoted(nullptr)) return false;
          break;
        case '"':
        case '$':
        case '`':
          if (!quotedOrExpansion(nullptr, literal)) return false;
          break;
        default: ++pos_;
      }
    }
  }

  // From just after "${": a name, number or special parameter, or its length, alone or with a
  // default, alternative, error, pattern or case operator. Substrings, subscripts, indirection,
  // transformations and assignments are not: they evaluate text or set variables.
  [[nodiscard]] bool plainParameter(std::size_t i) const {
    const bool length = at(i) == '#' && at(i + 1) != '}';
    if (length) ++i;
    if (isNameStart(at(i))) {
      while (isNameChar(at(i))) ++i;
    } else if (isDigit(at(i))) {
      while (isDigit(at(i))) ++i;
    } else if (std::string_view("@*#?-$").find(at(i)) != std::string_view::npos) {
      ++i;
    } else {
      return false;
    }
    const char c = at(i);
    if (c == '}') return true;
    if (length) return false;
    if (c == ':') return std::string_view("-+?").find(at(i + 1)) != std::string_view::npos;
    return std::string_view("-+?#%/^,").find(c) != std::string_view::npos;
  }

  // A backtick body is parsed as a program of its own once its \$, \` and \\ are undone.
  [[nodiscard]] bool backticks() {
    NestGuard guard(walk_.nesting);
    if (!guard.ok()) return fail();
    ++pos_;
    std::string body;
    std::size_t run = pos_;
    for (;;) {
      if (atEnd()) return fail();
      const char c = peek();
      if (c == '`') break;
      if (c == '\\' && (peek(1) == '$' || peek(1) == '`' || peek(1) == '\\')) {
        body.append(src_.substr(run, pos_ - run));
        body += peek(1);
        pos_ += 2;
        run = pos_;
      } else {
        ++pos_;
      }
    }
    body.append(src_.substr(run, pos_ - run));
    ++pos_;
    Parser inner(body, walk_);
    return inner.program();
  }

  std::string_view src_;
  std::size_t pos_ = 0;
  Walk& walk_;
  std::vector<HereDoc> hereDocs_;
  bool pattern_ = false;  // the word being read has an unquoted glob or brace character
};

// True when the command could mutate; nested commands found in it are queued, not judged.
bool walkCommand(Rule rule, std::string_view command, int depth, std::vector<NestedCommand>& nested) {
  if (depth > kMaxDepth) return true;
  if (command.find('\0') != std::string_view::npos) return true;
  Walk walk{rule, depth, nested};
  Parser parser(command, walk);
  return !parser.program();
}

bool nestedCouldMutate(Rule rule, std::vector<NestedCommand>& nested) {
  while (!nested.empty()) {
    const NestedCommand next = std::move(nested.back());
    nested.pop_back();
    if (walkCommand(rule, next.command, next.depth, nested)) return true;
  }
  return false;
}

bool couldMutate(Rule rule, std::string_view command, int depth) {
  std::vector<NestedCommand> nested;
  return walkCommand(rule, command, depth, nested) || nestedCouldMutate(rule, nested);
}

bool sshCouldMutate(std::span<const ShellWord> words, int depth, std::vector<NestedCommand>& nested) {
  return !queueSSHRemoteCommand(words, {.withValue = kShellAnalysisSSHOptionsWithValue}, depth, nested);
}

bool callCouldMutate(std::span<const ShellWord> words, int depth, std::vector<NestedCommand>& nested) {
  if (words.empty()) return true;
  std::string_view name = words[0].text;
  if (const std::size_t slash = name.rfind('/'); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  if (shellAnalysisOneOf(kReadOnlyCommands, name)) return false;
  if (name == "rg" || name == "grep") {
    return std::any_of(words.begin() + 1, words.end(),
                       [](const ShellWord& w) { return w.text.size() > 4 && w.text.starts_with("--pre"); });
  }
  if (name == "ssh") return sshCouldMutate(words, depth, nested);
  if (name == "sh" || name == "bash" || name == "zsh") {
    if (words.size() != 3 || words[1].text != "-c") return true;
    nested.push_back({words[2].text, depth + 1});
    return false;
  }
  return true;
}

}  // namespace

bool shellCouldMutateFiles(std::string_view command, int depth) {
  return couldMutate(Rule::kFileChange, command, depth);
}

bool shellCallCouldMutate(const std::vector<std::string>& words, int depth) {
  std::vector<ShellWord> call;
  call.reserve(words.size());
  for (const std::string& w : words) call.push_back({.text = w});
  std::vector<NestedCommand> nested;
  return callCouldMutate(call, depth, nested) || nestedCouldMutate(Rule::kFileChange, nested);
}

bool shellIsReadOnly(std::string_view command) { return !couldMutate(Rule::kApproval, command, 0); }

}  // namespace kelto
