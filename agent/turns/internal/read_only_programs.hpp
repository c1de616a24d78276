// The programs a shell command may run without the user's approval in permission mode "ask",
// with the options that would make them write or run something else, and the words of a simple
// command as the shell parser hands them to that table.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelto {

// One word of a simple command: its text with the quotes removed, whether it is purely literal
// (no expansion or substitution), and whether it holds an unquoted glob or brace pattern, which
// the shell may turn into other words ("-delete" from a file of that name, "-o" from "-{o,x}").
struct ShellWord {
  std::string text{};
  bool literal = true;
  bool pattern = false;
};

// A shell command found inside another (an ssh remote command, the body of `sh -c`), judged once
// the outer command has been read, one level deeper.
struct NestedCommand {
  std::string command;
  int depth;
};

// How a row judges the words after the program's name.
enum class ProgramArgs {
  kAny,      // any words, expansions and patterns included: no option writes or runs anything
  kLiteral,  // literal words without patterns, none of them a listed option
};

struct ReadOnlyProgram {
  std::string_view name;
  ProgramArgs args = ProgramArgs::kLiteral;
  // Short option letters that write or run something, alone or bundled ("-ro" holds "o").
  std::string_view shortOptions{};
  // Long option names (after "--") that do; an abbreviation of one counts as the option.
  std::span<const std::string_view> longOptions{};
  // Whole words that do, such as find's "-delete".
  std::span<const std::string_view> words{};
  // The rule of a row the lists above cannot say; it alone judges the call when set.
  bool (*check)(std::span<const ShellWord> call, int depth, std::vector<NestedCommand>& nested) = nullptr;
};

// The table, in one place.
[[nodiscard]] std::span<const ReadOnlyProgram> readOnlyPrograms();

// Whether one simple command (the program's name first) may run unasked. Remote commands and
// `sh -c` bodies it carries are queued on nested, to be judged by the same rule.
[[nodiscard]] bool readOnlyCall(std::span<const ShellWord> call, int depth,
                                std::vector<NestedCommand>& nested);

// What an ssh call may carry before its host besides the verbose, quiet and terminal flags: the
// options that take the next word, and the -o settings allowed (none when -o is one of those).
struct SSHOptions {
  std::span<const std::string_view> withValue{};
  bool (*setting)(std::string_view setting) = nullptr;
};

// Queues the remote command of an ssh call, one level deeper; false when an option is not
// allowed or no host and remote command follow.
[[nodiscard]] bool queueSSHRemoteCommand(std::span<const ShellWord> call, const SSHOptions& options,
                                         int depth, std::vector<NestedCommand>& nested);

// Whether a command may set this shell variable (an assignment, a `for` variable): names that
// steer programs or the shell itself (PATH, IFS, LD_PRELOAD, BASH_ENV, GIT_DIR) are upper case,
// so only names with a lower-case letter and the locale and time-zone names may be set.
[[nodiscard]] bool assignableName(std::string_view name);

}  // namespace kelto
