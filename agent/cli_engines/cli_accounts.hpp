// Which account a coding CLI is signed in with: capture of its login, archive, sign-out, restore
// with backup and rollback, the sign-in state, and the macOS login keychain.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cli_engines/cli_profiles.hpp"
#include "cli_engines/cli_table.hpp"

namespace kelto {

// Credentials the agent's environment supplies (API keys and the like), which no profile can switch.
[[nodiscard]] bool cliExternalAuth(const LocalCLISpec& spec);
// Whether a settings or config file configures an API key or a credential helper.
[[nodiscard]] bool cliConfigExternalAuth(const LocalCLISpec& spec, std::string_view bytes);

[[nodiscard]] Result<CLIProfileData> cliCaptureProfile(const Context& ctx, const LocalCLISpec& spec);
// Captures and saves the live login under name; the new profile id.
[[nodiscard]] Result<std::string> cliArchiveCurrent(const Context& ctx, const LocalCLISpec& spec,
                                                    std::string_view name);
// The signed-out state: the capture less its login files and keychain secret.
[[nodiscard]] CLIProfileData cliResetTarget(const LocalCLISpec& spec, const CLIProfileData& captured);

struct CLISwitchResult {
  std::string archiveID;  // the profile that saved the previous login; empty before it exists
  Status status;
};
// Switches to targetID (empty: signs out), archiving the current login first and rolling back a
// failed apply under a context that never ends.
[[nodiscard]] CLISwitchResult cliSwitchProfile(const Context& ctx, std::string_view targetID,
                                               const LocalCLISpec& spec);
// Makes the CLI's files and keychain item equal to target; previous names the files to remove.
[[nodiscard]] Status cliApplyProfile(const Context& ctx, const CLIProfileData& previous, const LocalCLISpec& spec,
                                     const CLIProfileData& target);

struct CLIAuthState {
  std::string auth;     // "external", "confirmed", "saved", "absent" or "unknown"
  std::string account;  // Claude Code's e-mail, cut to 200 bytes
};
[[nodiscard]] CLIAuthState cliAuthStatus(const Context& ctx, const std::string& exe, const LocalCLISpec& spec);

// ---- Keychain ----

struct CLIKeychainIdentity {
  std::string service;
  std::string account;
  bool empty() const { return service.empty(); }
};
// The generic-password item the CLI keeps its login in on macOS (none for Gemini and Kimi).
[[nodiscard]] CLIKeychainIdentity cliMacKeychainIdentity(const LocalCLISpec& spec);
// The identity on this build: none off macOS, where the CLIs keep their logins in slot files.
[[nodiscard]] CLIKeychainIdentity cliKeychainIdentity(const LocalCLISpec& spec);

// One run of the security command: its standard output, its exit code (-1 when it did not run to
// an exit) and its failure.
struct CLISecurityRun {
  std::string output;
  int exitCode = 0;
  std::optional<Error> error;
};
// Runs "/usr/bin/security" with args, giving stdinData (when set) on its standard input.
using CLISecurityRunner = std::function<CLISecurityRun(const Context&, const std::vector<std::string>& args,
                                                       const std::optional<std::string>& stdinData)>;

// The keychain protocol over a given identity and runner; the platform operations below use the
// real ones, tests a fake keychain.
[[nodiscard]] Result<std::string> cliReadKeychainWith(const Context& ctx, const LocalCLISpec& spec,
                                                      const CLIKeychainIdentity& id, const CLISecurityRunner& run);
[[nodiscard]] Status cliWriteKeychainWith(const Context& ctx, std::string_view bytes, const LocalCLISpec& spec,
                                          const CLIKeychainIdentity& id, const CLISecurityRunner& run);

[[nodiscard]] Result<std::string> cliPlatformReadKeychain(const Context& ctx, const LocalCLISpec& spec);
[[nodiscard]] Status cliPlatformWriteKeychain(const Context& ctx, std::string_view bytes, const LocalCLISpec& spec);

// The keychain operations capture and apply go through; empty members mean the platform ones.
struct CLIKeychainOps {
  std::function<Result<std::string>(const Context&, const LocalCLISpec&)> read;
  std::function<Status(const Context&, std::string_view, const LocalCLISpec&)> write;
};
// Replaces them and returns the previous ones.
CLIKeychainOps setCLIKeychainForTesting(CLIKeychainOps ops);

}  // namespace kelto
