// Command lines that run as separate program modes or setup commands.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

namespace kelto {

// The `database` command line; returns the exit status.
int runDatabaseCLI(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err);
// The `support-bundle` command line; returns the exit status.
int runSupportBundleCLI(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err);
// The interactive setup wizard (`config`).
void runConfigSubcommand(const std::vector<std::string>& args);

}  // namespace kelto
