// The outside Hermes runtime on this machine: where its files are, its verified installation and
// update, and the parts of its files the agent owns (.env block, config.yaml keys, SOUL.md).
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

struct Config;

// Every Hermes operation takes the record whole; all fields are absolute paths.
struct HermesPaths {
  std::string home;        // the user's home folder
  std::string hermesHome;  // home/.hermes, given to Hermes processes as HERMES_HOME
  std::string binary;      // hermesHome/hermes-agent/venv/bin/hermes
  std::string configYAML;  // hermesHome/config.yaml
  std::string envFile;     // hermesHome/.env
  std::string soulFile;    // hermesHome/SOUL.md
  std::string stateDir;    // hermesHome/state-quorvanel: the agent's own folder there
};

inline constexpr std::string_view kHermesEnvBegin =
    "# \u2500\u2500 managed by Quorvanel Agent \u2014 do not edit between sentinels \u2500\u2500";
inline constexpr std::string_view kHermesEnvEnd = "# \u2500\u2500 end Quorvanel-managed block \u2500\u2500";

// The paths below a given home folder.
[[nodiscard]] HermesPaths hermesPathsForHome(const std::string& home);
// The user database's home of the current user, else HOME; "cannot resolve HOME" without either.
// The Hermes home is always home/.hermes: a HERMES_HOME of our own environment is not consulted.
[[nodiscard]] Result<HermesPaths> resolveHermesPaths();
// Installed exactly when the binary exists with an execute bit.
[[nodiscard]] bool hermesIsInstalled(const HermesPaths& paths);

// Held for the whole of every installation and update.
std::mutex& hermesInstallMu();

[[nodiscard]] Status installHermes(const Context& ctx);
[[nodiscard]] Status updateHermes(const Context& ctx);
// The three writers in order, then the gateway kept running.
[[nodiscard]] Status syncHermesConfig();
[[nodiscard]] Status syncHermesConfigAt(const HermesPaths& paths);

[[nodiscard]] Status writeHermesEnvBlock(const HermesPaths& paths);
[[nodiscard]] Status writeHermesConfigYAML(const HermesPaths& paths);
[[nodiscard]] Status writeHermesSoul(const HermesPaths& paths);

// The text without its first begin..end block; without an end marker everything from the begin
// marker on goes.
[[nodiscard]] std::string stripManagedBlock(std::string_view text, std::string_view begin,
                                            std::string_view end);
// The .env text: what was kept (block removed), then the block of the configuration's values.
[[nodiscard]] std::string hermesEnvContent(std::string_view existing, const Config& cfg,
                                           std::string_view apiKey);
// The object merged into config.yaml (nulls remove keys), for the gateway port given.
[[nodiscard]] nlohmann::json hermesYAMLIncoming(const Config& cfg, int gatewayPort);
// The merge program run by the installation's own Python: argv[1] the YAML file, argv[2] the JSON.
[[nodiscard]] std::string_view hermesYAMLMergeProgram();
// Runs the merge program with the given interpreter, no shell.
[[nodiscard]] Status runHermesYAMLMerge(const Context& ctx, const std::string& python,
                                        const std::string& yamlPath, const nlohmann::json& incoming);

// The installer's address and SHA-256: the settings hermes_installer_url and
// hermes_installer_sha256, else the build's pinned pair.
[[nodiscard]] std::string hermesInstallerURL();
[[nodiscard]] std::string hermesInstallerSHA256();
// Downloads the installer to a 0600 temporary file, checks its digest and only then runs it with
// bash (HERMES_INSTALL_NONINTERACTIVE=1), output to ours.
[[nodiscard]] Status runHermesInstaller(const Context& ctx);

}  // namespace kelto
