// Line-oriented subcommands (model, config, service, version, claudecli, selfupdate) and the
// command help.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace kelto {

// The command word of a subcommand run, when the arguments select one.
std::optional<std::string> subcommandWord(const std::vector<std::string>& args);
bool isHelpWord(const std::string& arg);

// Why the arguments cannot run, checked before anything is opened or created: an unknown flag,
// a "--port" value that is no TCP port, or, without a command word, a word that is no command.
// The flags after a command word are the command's own. nullopt when they can run.
std::optional<std::string> commandLineError(const std::vector<std::string>& args);
// The help of the command word of `args` when a help word follows it ("config --help"), for the
// commands that have their own; nullopt for the rest, which show the command help.
std::optional<std::string> subcommandHelpText(const std::vector<std::string>& args);

// Runs the selected command; false when the arguments select none. May end the process.
bool handleCLISubcommand(const std::vector<std::string>& args);
// The command help, written to standard error.
void printCLIHelp();
std::string cliHelpText();

void runModelSubcommand(const std::vector<std::string>& args);
void runClaudeCLISubcommand(const std::vector<std::string>& args);
void runClaudeCLILogin();
// Ends the process with status 1 when the Claude CLI is not installed.
void runClaudeCLIStatus();
// The Claude CLI's path, version and login state; false when it is not installed.
bool printClaudeCLIStatus(std::FILE* out);
void runVersionSubcommand(const std::vector<std::string>& args);

}  // namespace kelto
