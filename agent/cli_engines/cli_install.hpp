// Installation, update and status of the coding CLIs outside a turn: the executable each engine
// runs, the sign-in command, the npm registry query, the managed install with its atomic switch,
// and the status records the settings page shows.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "cli_engines/cli_profiles.hpp"
#include "cli_engines/cli_table.hpp"

namespace kelto {

inline constexpr std::string_view kNPMRegistryURLEnv = "KELTO_NPM_REGISTRY_URL";
inline constexpr std::string_view kNPMRegistryDefaultURL = "https://registry.npmjs.org";

// What this folder asks of those above it; app/wiring fills it in. Unset: output is shown as is.
struct CLIManagementHooks {
  std::function<std::string(std::string_view)> sanitizeOutput{};
};
void setCLIManagementHooks(CLIManagementHooks hooks);
// Outside output made safe to show (secrets blanked) through the hook.
[[nodiscard]] std::string cliSanitizeOutput(std::string_view text);
// The first maxBytes of text followed by "…" when it was longer, then sanitised.
[[nodiscard]] std::string cliShownOutput(std::string_view text, std::size_t maxBytes);

// Guards the status cache and the job table; held only while one record is copied in or out.
std::mutex& cliManagementMutex();

struct LocalCLIStatus {
  std::string id;
  std::string name;
  std::string binary;
  bool installed = false;
  bool supported = true;
  std::string version;
  std::string latest;
  bool updateAvailable = false;
  std::string checkedAt;
  std::string auth;
  std::string account;
  std::string error;
  std::string profileError;
  std::string loginCommand;
  std::string docs;
  bool managed = false;
  bool busy = false;
  std::vector<CLIProfileInfo> profiles;
};
[[nodiscard]] nlohmann::ordered_json localCLIStatusJSON(const LocalCLIStatus& s);

// The executable the id's engine would run (its own finder); "" for none or another id.
[[nodiscard]] std::string localCLIBinary(std::string_view id);
// The shell command that signs the CLI in, writing into the folder the agent reads.
[[nodiscard]] std::string cliLoginCommand(const LocalCLISpec& spec, const std::string& exe);
// The first match of the version pattern in text; "" when none.
[[nodiscard]] std::string cliVersionIn(std::string_view text);

// The registry's base address without trailing "/".
[[nodiscard]] std::string cliRegistryBaseURL();
// The newest published version, through the replaceable query (defaultCLIRegistryVersion unless a
// test set one).
[[nodiscard]] Result<std::string> cliRegistryVersion(const Context& ctx, const LocalCLISpec& spec);
[[nodiscard]] Result<std::string> defaultCLIRegistryVersion(const Context& ctx, const LocalCLISpec& spec);
using CLIRegistryVersionFunc = std::function<Result<std::string>(const Context&, const LocalCLISpec&)>;
CLIRegistryVersionFunc setCLIRegistryVersionForTesting(CLIRegistryVersionFunc fn);

[[nodiscard]] bool cliNewer(std::string_view current, std::string_view latest);

// The cached check with the live installation, profiles and busy state; runs nothing.
[[nodiscard]] LocalCLIStatus cliStatusView(const LocalCLISpec& spec);
enum class CLIRegistryQuery { kSkip, kAsk };
// Runs the version, sign-in and (when asked) registry checks and caches the record; fails with its
// error text when it found a problem.
[[nodiscard]] Status cliCheckStatus(const Context& ctx, CLIRegistryQuery query, const LocalCLISpec& spec);
// "install" or "update": a managed install switched in atomically, or Kimi's own upgrade.
[[nodiscard]] Status cliInstallOrUpdate(const Context& ctx, std::string_view action, const LocalCLISpec& spec);

// Empties the status cache (tests start each case afresh).
void clearCLIStatusCacheForTesting();

}  // namespace kelto
