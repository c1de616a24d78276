// The terminal UI's slash commands: the table and its aliases, parsing a composer line, the
// popup's matches and height, and the texts the help, status and compaction dialogs show.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace kelto {

struct Config;
struct tuiSnapshot;

struct tuiCommand {
  std::string_view name;
  std::string_view args;  // the synopsis shown in help; empty: takes no argument
  std::string_view description;
  bool session = false;  // needs a shown conversation
  bool online = false;   // needs a connection
};

// The commands in the order of the popup and the help.
[[nodiscard]] const std::vector<tuiCommand>& tuiCommands();
// Alias to command name, looked up before the table.
[[nodiscard]] const std::vector<std::pair<std::string_view, std::string_view>>& tuiCommandAliases();
// The command of a name or alias; null when there is none.
[[nodiscard]] const tuiCommand* tuiFindCommand(std::string_view name);

struct tuiParsedCommand {
  std::string name;  // lower case; empty for "/" alone
  std::string args;  // trimmed
  bool command = false;
};
// A single line "/name args" with a name of a to z and "?" only; anything else is a message.
[[nodiscard]] tuiParsedCommand tuiParseCommand(std::string_view text);

// Commands whose name starts with the typed name, and the one it is an alias of, in table order.
[[nodiscard]] std::vector<const tuiCommand*> tuiCommandMatches(std::string_view typed);
// Rows given to the popup: 0 without matches, else matches + 2 up to a limit from the screen.
[[nodiscard]] int tuiCommandPopupHeight(size_t matches, int screenHeight);
// "/name  description".
[[nodiscard]] std::string tuiCommandRow(const tuiCommand& command);

[[nodiscard]] std::string tuiCommandHelp();
// The "Conversation status" text; agent values cleaned and kept on one line each.
[[nodiscard]] std::string tuiStatusText(bool online, const std::string& key, const tuiSnapshot& snapshot,
                                        const Config& cfg);
// What a compaction reply means for the user.
[[nodiscard]] std::string tuiCompactionText(const nlohmann::json& reply);

}  // namespace kelto
