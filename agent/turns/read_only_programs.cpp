// The table of programs that read only, for the approval gate of permission mode "ask": a program
// is on it only when none of its options writes a file or runs another program, or when the
// options that do are listed with it. Anything else on a command line is held for approval.
#include "turns/internal/read_only_programs.hpp"

#include <algorithm>
#include <array>
#include <cstddef>

#include "base/text.hpp"

namespace kelto {
namespace {

using Words = std::span<const ShellWord>;

template <std::size_t N>
bool oneOf(const std::array<std::string_view, N>& set, std::string_view s) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

bool allLiteral(Words words) {
  return std::all_of(words.begin(), words.end(), [](const ShellWord& w) { return w.literal && !w.pattern; });
}

// "--out" is GNU getopt's abbreviation of "--output", so a prefix of a listed name counts.
bool namesLongOption(std::string_view word, std::span<const std::string_view> names) {
  std::string_view name = word.substr(2);
  name = name.substr(0, name.find('='));
  return !name.empty() &&
         std::any_of(names.begin(), names.end(), [&](std::string_view n) { return n.starts_with(name); });
}

bool holdsListedOption(const ReadOnlyProgram& row, std::string_view word) {
  if (std::find(row.words.begin(), row.words.end(), word) != row.words.end()) return true;
  if (word.size() < 2 || word[0] != '-') return false;
  if (word[1] == '-') return word.size() > 2 && namesLongOption(word, row.longOptions);
  return word.substr(1).find_first_of(row.shortOptions) != std::string_view::npos;
}

// ---- rows that need more than lists ----

constexpr std::array<std::string_view, 6> kGitReadOnlyCommands = {"status", "log",      "diff",
                                                                  "show",   "ls-files", "rev-parse"};
// --output writes the diff to a file; --ext-diff and --textconv run the drivers a repository
// configures, and the submodule options undo the shell tool's switch that keeps git out of
// submodules, each with a configuration of its own.
constexpr std::array<std::string_view, 5> kGitWritingOptions = {"output", "ext-diff", "textconv",
                                                                "ignore-submodules", "recurse-submodules"};

// Global options: -C and the pager switches only (-c sets any configuration, such as a pager or
// an fsmonitor program to run). Only the shell the tool starts switches off what a repository can
// make git run (shellCommandToRun), so git counts only by its bare name and never in a nested
// shell or an ssh remote command.
bool gitReadOnly(Words call, int depth, std::vector<NestedCommand>&) {
  if (depth > 0 || call[0].text != "git" || !allLiteral(call)) return false;
  std::size_t i = 1;
  while (i < call.size() && call[i].text.starts_with("-")) {
    const std::string& option = call[i].text;
    if (option == "-C") {
      i += 2;
    } else if (option == "--no-pager" || option == "-P") {
      ++i;
    } else {
      return false;
    }
  }
  if (i >= call.size() || !oneOf(kGitReadOnlyCommands, call[i].text)) return false;
  return std::none_of(call.begin() + static_cast<std::ptrdiff_t>(i) + 1, call.end(), [](const ShellWord& w) {
    return w.text.starts_with("--") && namesLongOption(w.text, kGitWritingOptions);
  });
}

constexpr std::array<std::string_view, 3> kSSHOptionsWithValue = {"-p", "-i", "-l"};
// -o settings that neither run a local command (ProxyCommand, LocalCommand) nor read another
// configuration that could.
constexpr std::array<std::string_view, 7> kSSHSettings = {
    "BatchMode", "ConnectTimeout",      "ConnectionAttempts", "LogLevel",
    "Port",      "ServerAliveInterval", "ServerAliveCountMax"};

bool sshSetting(std::string_view setting) {
  const std::string_view key = setting.substr(0, setting.find_first_of("= \t"));
  return std::any_of(kSSHSettings.begin(), kSSHSettings.end(),
                     [&](std::string_view s) { return equalFoldASCII(s, key); });
}

// The remote command is judged as a command of its own, one level deeper.
bool sshReadOnly(Words call, int depth, std::vector<NestedCommand>& nested) {
  return allLiteral(call) &&
         queueSSHRemoteCommand(call, {.withValue = kSSHOptionsWithValue, .setting = sshSetting}, depth,
                               nested);
}

// `sh -c 'body'` alone: the body is judged as a command of its own, one level deeper.
bool shellReadOnly(Words call, int depth, std::vector<NestedCommand>& nested) {
  if (call.size() != 3 || call[1].text != "-c" || !allLiteral(call)) return false;
  nested.push_back({call[2].text, depth + 1});
  return true;
}

// `uniq IN OUT` writes OUT: one operand at most.
bool uniqReadOnly(Words call, int, std::vector<NestedCommand>&) {
  if (!allLiteral(call)) return false;
  int operands = 0;
  for (std::size_t i = 1; i < call.size(); ++i) {
    const std::string& w = call[i].text;
    if (w == "-f" || w == "-s" || w == "-w") {
      ++i;
    } else if (w.size() < 2 || w[0] != '-') {
      ++operands;
    }
  }
  return operands <= 1;
}

// printf -v assigns a shell variable, PATH included; options come only before the format, so
// a literal format that is no option leaves the arguments after it free.
bool printfReadOnly(Words call, int, std::vector<NestedCommand>&) {
  if (call.size() < 2) return true;
  const ShellWord& format = call[1];
  return format.literal && !format.pattern && !format.text.starts_with("-");
}

constexpr std::array<std::string_view, 1> kDateSetting = {"set"};
constexpr std::array<std::string_view, 6> kDateOptionsWithValue = {"-d",     "-f",     "-r",
                                                                   "--date", "--file", "--reference"};

// date sets the clock with --set, and with an operand in the MMDDhhmm form: only an operand that
// is a "+FORMAT" reads.
bool dateReadOnly(Words call, int, std::vector<NestedCommand>&) {
  if (!allLiteral(call)) return false;
  for (std::size_t i = 1; i < call.size(); ++i) {
    const std::string& w = call[i].text;
    if (oneOf(kDateOptionsWithValue, w)) {
      ++i;
    } else if (w.starts_with("--")) {
      if (w.size() > 2 && namesLongOption(w, kDateSetting)) return false;
    } else if (w.size() > 1 && w[0] == '-') {
      if (w.find('s') != std::string::npos) return false;
      if (std::string_view("dfr").find(w.back()) != std::string_view::npos) ++i;  // "-ud @0"
    } else if (!w.starts_with('+')) {
      return false;
    }
  }
  return true;
}

constexpr std::array<std::string_view, 9> kFindActions = {"-delete", "-exec",    "-execdir", "-ok", "-okdir",
                                                          "-fprint", "-fprint0", "-fprintf", "-fls"};
// A name given to -v or -R is evaluated with its array subscript, which may substitute a command.
constexpr std::array<std::string_view, 2> kTestNameOperators = {"-v", "-R"};
constexpr std::array<std::string_view, 2> kSortOptions = {"output", "compress-program"};
constexpr std::array<std::string_view, 1> kFileOptions = {"compile"};
constexpr std::array<std::string_view, 3> kRipgrepOptions = {"pre", "pre-glob", "hostname-bin"};

constexpr ProgramArgs kAny = ProgramArgs::kAny;

// Sorted by name. A row of kAny takes any words at all: its program has no option that writes
// or runs something (GNU coreutils, grep, procps and the shell's own read-only builtins).
constexpr std::array<ReadOnlyProgram, 64> kPrograms = {{
    {.name = "[", .words = kTestNameOperators},
    {.name = "b2sum", .args = kAny},
    {.name = "basename", .args = kAny},
    {.name = "bash", .check = shellReadOnly},
    {.name = "cat", .args = kAny},
    {.name = "cd", .args = kAny},
    {.name = "cksum", .args = kAny},
    {.name = "cmp", .args = kAny},
    {.name = "column", .args = kAny},
    {.name = "comm", .args = kAny},
    {.name = "cut", .args = kAny},
    {.name = "date", .check = dateReadOnly},
    {.name = "df", .args = kAny},
    {.name = "diff", .args = kAny},
    {.name = "dirname", .args = kAny},
    {.name = "du", .args = kAny},
    {.name = "echo", .args = kAny},
    {.name = "egrep", .args = kAny},
    {.name = "expand", .args = kAny},
    {.name = "false", .args = kAny},
    {.name = "fgrep", .args = kAny},
    {.name = "file", .shortOptions = "C", .longOptions = kFileOptions},
    {.name = "find", .words = kFindActions},
    {.name = "fold", .args = kAny},
    {.name = "free", .args = kAny},
    {.name = "git", .check = gitReadOnly},
    {.name = "grep", .args = kAny},
    {.name = "head", .args = kAny},
    {.name = "id", .args = kAny},
    {.name = "join", .args = kAny},
    {.name = "jq", .args = kAny},
    {.name = "ls", .args = kAny},
    {.name = "md5sum", .args = kAny},
    {.name = "nl", .args = kAny},
    {.name = "nproc", .args = kAny},
    {.name = "od", .args = kAny},
    {.name = "paste", .args = kAny},
    {.name = "printf", .check = printfReadOnly},
    {.name = "ps", .args = kAny},
    {.name = "pwd", .args = kAny},
    {.name = "readlink", .args = kAny},
    {.name = "realpath", .args = kAny},
    {.name = "rev", .args = kAny},
    {.name = "rg", .longOptions = kRipgrepOptions},
    {.name = "seq", .args = kAny},
    {.name = "sh", .check = shellReadOnly},
    {.name = "sha1sum", .args = kAny},
    {.name = "sha256sum", .args = kAny},
    {.name = "sha512sum", .args = kAny},
    {.name = "shasum", .args = kAny},
    {.name = "sleep", .args = kAny},
    {.name = "sort", .shortOptions = "o", .longOptions = kSortOptions},
    {.name = "ssh", .check = sshReadOnly},
    {.name = "stat", .args = kAny},
    {.name = "strings", .args = kAny},
    {.name = "tac", .args = kAny},
    {.name = "tail", .args = kAny},
    {.name = "test", .words = kTestNameOperators},
    {.name = "tr", .args = kAny},
    {.name = "tree", .shortOptions = "oR"},
    {.name = "true", .args = kAny},
    {.name = "uname", .args = kAny},
    {.name = "uniq", .check = uniqReadOnly},
    {.name = "wc", .args = kAny},
}};

static_assert(std::is_sorted(kPrograms.begin(), kPrograms.end(),
                             [](const ReadOnlyProgram& a, const ReadOnlyProgram& b) {
                               return a.name < b.name;
                             }));

// The name as the shell finds it: bare, or under /bin/ or /usr/bin/. Any other folder could hold
// a script of that name that the model wrote itself.
std::string_view programName(std::string_view word) {
  for (std::string_view prefix : {std::string_view("/usr/bin/"), std::string_view("/bin/")}) {
    if (word.starts_with(prefix)) {
      word.remove_prefix(prefix.size());
      break;
    }
  }
  return word.find('/') == std::string_view::npos ? word : std::string_view();
}

const ReadOnlyProgram* findProgram(std::string_view name) {
  const auto it = std::lower_bound(kPrograms.begin(), kPrograms.end(), name,
                                   [](const ReadOnlyProgram& p, std::string_view n) { return p.name < n; });
  return it != kPrograms.end() && it->name == name ? &*it : nullptr;
}

}  // namespace

std::span<const ReadOnlyProgram> readOnlyPrograms() { return kPrograms; }

bool queueSSHRemoteCommand(std::span<const ShellWord> call, const SSHOptions& options, int depth,
                           std::vector<NestedCommand>& nested) {
  static constexpr std::array<std::string_view, 7> kFlags = {"-q", "-t", "-v", "-T", "-tt", "-vv", "-vvv"};
  std::size_t i = 1;
  while (i < call.size() && call[i].text.starts_with('-')) {
    const std::string& option = call[i].text;
    if (oneOf(kFlags, option)) {
      ++i;
    } else if (std::find(options.withValue.begin(), options.withValue.end(), option) !=
               options.withValue.end()) {
      i += 2;
    } else if (option == "-o" && options.setting != nullptr && i + 1 < call.size() &&
               options.setting(call[i + 1].text)) {
      i += 2;
    } else {
      return false;
    }
  }
  // The host, then at least one word of remote command, joined as the remote shell reads it.
  if (i + 1 >= call.size()) return false;
  std::string remote;
  for (std::size_t k = i + 1; k < call.size(); ++k) {
    if (k > i + 1) remote += ' ';
    remote += call[k].text;
  }
  nested.push_back({std::move(remote), depth + 1});
  return true;
}

bool readOnlyCall(std::span<const ShellWord> call, int depth, std::vector<NestedCommand>& nested) {
  // A pattern in the name never matches a row but "[", which a lone "[" does not expand.
  if (call.empty() || !call[0].literal) return false;
  const std::string_view name = programName(call[0].text);
  const ReadOnlyProgram* row = name.empty() ? nullptr : findProgram(name);
  if (row == nullptr) return false;
  if (row->check != nullptr) return row->check(call, depth, nested);
  if (row->args == ProgramArgs::kAny) return true;
  const Words args = call.subspan(1);
  return allLiteral(args) && std::none_of(args.begin(), args.end(), [&](const ShellWord& w) {
           return holdsListedOption(*row, w.text);
         });
}

bool assignableName(std::string_view name) {
  if (name.empty() || name.find('[') != std::string_view::npos) return false;
  if (name == "LANG" || name == "LANGUAGE" || name == "TZ" || name.starts_with("LC_")) return true;
  return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'a' && c <= 'z'; });
}

}  // namespace kelto
