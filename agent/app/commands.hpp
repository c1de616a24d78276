// Command lines that run as separate program modes or setup commands.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "core/config.hpp"
#include "ops/support_bundle.hpp"

namespace kelto {

// The `database` command line; returns the exit status.
int runDatabaseCLI(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err);
// The `support-bundle` command line; returns the exit status.
int runSupportBundleCLI(const std::vector<std::string>& args, std::FILE* in, std::FILE* out, std::FILE* err);
// The export configuration: defaults and dataDir's config.json only, relative paths under dataDir.
[[nodiscard]] Result<Config> supportCLIConfig(const std::string& dataDir);
// The encryption password, from in (fromInput) or a hidden prompt on the terminal.
[[nodiscard]] Result<std::string> supportCLIPassword(const Context& ctx, std::FILE* in, std::FILE* err,
                                                     bool fromInput);
// Builds beside dest in a private temporary folder and publishes without replacing anything.
[[nodiscard]] Result<supportManifest> exportSupportBundleCLI(const Context& ctx, supportOptions& opts,
                                                             const std::string& dest,
                                                             const SupportProgress& progress, const Config& cfg);
// Makes built appear as dest: a hard link, else an exclusive copy flushed to disk.
[[nodiscard]] Status publishSupportCLIFile(const Context& ctx, const std::string& built, const std::string& dest);
// The interactive setup wizard (`config`).
void runConfigSubcommand(const std::vector<std::string>& args);

}  // namespace kelto
