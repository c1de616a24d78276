// Fuzz target: the shell command analysis of the permission gate. Any text is parsed without
// harm, leading blanks change nothing, and `sh -c` never makes a command safer than it is. Commands
// built from the gate's own read-only table with one of the options that table lists as writing
// (or from the seeds of the rows judged by code), quoted and nested in fuzzer-chosen ways (quotes,
// here-documents, substitutions, lists, `bash -c`, ssh), are never read-only.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "turns/internal/read_only_programs.hpp"
#include "turns/shell_analysis.hpp"

namespace {

// Writes of the rows that code judges rather than lists.
constexpr std::array<std::string_view, 16> kWritingCalls = {
    "git commit -m x",      "git log --output=f",    "git diff --ext-diff",  "git -c core.pager=x log",
    "date -s 2030-01-01",   "date --set=now",        "printf -v x y",        "uniq in.txt out.txt",
    "sh -c 'rm -f x'",      "bash -c 'sort -o f x'", "ssh host rm -f x",     "ssh -o ProxyCommand=x h ls",
    "find . -exec rm {} +", "tee f",                 "cp a b",               "sed -i s/a/b/ f",
};

std::string singleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::string doubleQuoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out + "\"";
}

// One word written so the shell reads it back as the same word.
std::string spelled(std::string_view w, uint8_t how) {
  switch (how % 6) {
    case 0: return std::string(w);
    case 1: return singleQuoted(w);
    case 2: return doubleQuoted(w);
    case 3: return "\\" + std::string(w);
    case 4: return std::string(w.substr(0, 1)) + singleQuoted(w.substr(1));
    default: return std::string(w) + "''";
  }
}

std::string programSpelled(std::string_view name, uint8_t how) {
  switch (how % 5) {
    case 0: return std::string(name);
    case 1: return "/usr/bin/" + std::string(name);
    case 2: return "/bin/" + std::string(name);
    case 3: return doubleQuoted(name);
    default: return "\\" + std::string(name);
  }
}

// A writing option of a listed row, or "" when the row lists none.
std::string writingOption(const kelto::ReadOnlyProgram& row, uint8_t pick) {
  std::vector<std::string> options;
  for (std::string_view w : row.words) options.emplace_back(w);
  for (char c : row.shortOptions) {
    options.push_back(std::string("-") + c);
    options.push_back(std::string("-a") + c);  // bundled behind another letter
  }
  for (std::string_view l : row.longOptions) {
    options.push_back("--" + std::string(l));
    options.push_back("--" + std::string(l) + "=x");
    options.push_back("--" + std::string(l.substr(0, 1 + pick % l.size())));  // an abbreviation
  }
  if (options.empty()) return {};
  return options[pick % options.size()];
}

// The command placed where the shell runs it.
std::string inContext(const std::string& cmd, uint8_t how) {
  switch (how % 16) {
    case 0: return cmd;
    case 1: return "bash -c " + singleQuoted(cmd);
    case 2: return "sh -c " + doubleQuoted(cmd);
    case 3: return "ssh host " + singleQuoted(cmd);
    case 4: return "echo $(" + cmd + ")";
    case 5: return "echo \"`" + cmd + "`\"";
    case 6: return cmd + " <<'EOF'\nline\nEOF";
    case 7: return "cat <<EOF\n$(" + cmd + ")\nEOF";
    case 8: return "ls | " + cmd;
    case 9: return "true && " + cmd + " || true";
    case 10: return "pwd; " + cmd + "\n";
    case 11: return "( " + cmd + " )";
    case 12: return "{ " + cmd + "; }";
    case 13: return "if true; then " + cmd + "; fi";
    case 14: return "for f in a b; do " + cmd + "; done";
    default: return "lang=C " + cmd + " 2>/dev/null";
  }
}

void checkTableWrites(kelto::fuzz::FuzzInput& in) {
  const uint8_t rowPick = in.byte(), optionPick = in.byte(), spelling = in.byte();
  // Read in order (a braced list evaluates left to right); the loop form made GCC 12 at -O3
  // see a write past the array.
  const std::array<uint8_t, 3> contexts{in.byte(), in.byte(), in.byte()};
  const std::string_view filler = in.rest();

  const auto rows = kelto::readOnlyPrograms();
  const kelto::ReadOnlyProgram& row = rows[rowPick % rows.size()];
  const std::string option = row.check == nullptr ? writingOption(row, optionPick) : std::string();
  std::string cmd = option.empty() ? std::string(kWritingCalls[optionPick % kWritingCalls.size()])
                                   : programSpelled(row.name, spelling >> 3) + " " + spelled(option, spelling);
  if (!filler.empty()) cmd += " " + singleQuoted(filler);
  for (size_t i = 0; i <= contexts[0] % 3; ++i) cmd = inContext(cmd, contexts[i]);
  KELTO_CHECK(!kelto::shellIsReadOnly(cmd));
}

void checkAnyText(std::string_view text, uint8_t depth) {
  const std::string s(text);
  const bool readOnly = kelto::shellIsReadOnly(s);
  const bool mutates = kelto::shellCouldMutateFiles(s, depth % 5);
  KELTO_CHECK(kelto::shellIsReadOnly(" \t" + s) == readOnly);
  KELTO_CHECK(kelto::shellCouldMutateFiles(" " + s, depth % 5) == mutates);
  // One level of `sh -c` around a command never makes it safer.
  if (kelto::shellIsReadOnly("sh -c " + singleQuoted(s))) KELTO_CHECK(readOnly);
  if (!kelto::shellCouldMutateFiles("sh -c " + singleQuoted(s), 0)) KELTO_CHECK(!kelto::shellCouldMutateFiles(s, 1));

  std::vector<std::string> words;
  size_t start = 0;
  while (start <= s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    words.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  (void)kelto::shellCallCouldMutate(words, depth % 5);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelto::fuzz::FuzzInput in(data, size);
  const uint8_t mode = in.byte();
  if (mode & 0x80) {
    checkTableWrites(in);
  } else {
    checkAnyText(in.rest(), mode);
  }
  return 0;
}
