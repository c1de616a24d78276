// Which data folder and config.json the terminal UI belongs to, whether an agent serves it, and
// guarded edits of a fixed set of config.json keys while none does.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/files.hpp"
#include "core/config.hpp"

namespace kelto {

inline constexpr std::string_view kTUIOfflineLocked =
    "An agent, worker or database operation is using this data directory. Offline changes are disabled.";

// This computer's agent folder of the desktop app: "Library/Application Support/Kelto Agent/agent"
// under the home folder on macOS, "$XDG_DATA_HOME/Kelto Agent/agent" (with its ~/.local/share
// fallback) on Linux, as the desktop app keeps it; empty elsewhere or without a home folder.
[[nodiscard]] std::string tuiDesktopAgentDir(const std::string& home, std::string_view os,
                                             std::string_view xdgDataHome);
// The operating system this program runs on, in the names the rules use ("linux", "darwin").
[[nodiscard]] std::string_view tuiOS();

// The flag value, else the environment's, else the desktop app's agent folder when the default
// folder has no config.json and that folder's config.json is a regular file (links followed),
// else the default folder.
[[nodiscard]] std::string tuiConfigDirectory(std::string_view flag, std::string_view envDir,
                                             const std::string& defaultDir, const std::string& home,
                                             std::string_view os, std::string_view xdgDataHome = {});

// The terminal's view of the configuration of the data folder named by the flag (or found). The
// record is filled as far as it got, also when an error is returned.
[[nodiscard]] Status readTUIConfig(std::string_view dataDirFlag, Config& out);

// Whether something accepts TCP connections on 127.0.0.1 at the configured port (500 ms).
[[nodiscard]] bool tuiPortInUse(const Config& cfg);

// The exclusive lock on the data folder's .database.lock, which the agent and database tools hold
// shared while they run; held by the caller until its edit is over.
[[nodiscard]] Result<FileLock> tuiOfflineGuard(const Config& cfg);

// Applies the changes (key to JSON value) to config.json in place, every other key and value kept
// as written, after the locks, the port probe and the cloud-link rule; the file is untouched on
// any refusal.
[[nodiscard]] Status saveTUIOffline(const std::map<std::string, nlohmann::json>& changes, const Config& cfg);

// "claude-cli", "gemini-cli", "hermes", "plimbo", "openai", "anthropic" or the configured
// provider as it stands.
[[nodiscard]] std::string tuiProvider(const Config& cfg);

}  // namespace kelto
