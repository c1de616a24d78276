// The kelto-agent command in the user's terminals: a launcher in ~/.local/bin and a marked PATH
// block in the login shell's start-up files.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace keltomac {

struct TerminalCommand {
  std::string home;
  std::string shell;  // the login shell as the user database records it
  std::optional<std::string> zshDirectory;
  // The installed agent program; on this platform it lives in the XDG data folder, not in home.
  std::string agentProgram;

  struct Report {
    bool commandAvailable = false;
    bool launcherInstalled = false;
    bool pathConfigured = false;
    std::vector<std::string> changes;
    std::vector<std::string> problems;

    nlohmann::json toJSON() const;
    bool operator==(const Report&) const = default;
  };

  static constexpr std::string_view kPathBegin = "# >>> Kelto Agent terminal command >>>";
  static constexpr std::string_view kPathEnd = "# <<< Kelto Agent terminal command <<<";
  static constexpr std::string_view kLauncherHead = "#!/bin/sh\n# Managed by Kelto Agent: terminal command v1\n";
  static const std::string& launcher();
  static const std::string& pathBlock();

  // The user running the app: g_get_home_dir(), the user database's shell (else /bin/zsh) and
  // an absolute ZDOTDIR.
  static TerminalCommand current();

  std::string launcherPath() const { return home + "/.local/bin/kelto-agent"; }
  std::string launcherFolder() const { return home + "/.local/bin"; }

  // Never fails: every failure is a line of problems.
  Report install() const;

  // Makes target hold exactly text with exactly mode; true when it wrote or changed the mode.
  [[nodiscard]] static kelto::Result<bool> writeIfChanged(std::string_view text, const std::string& target,
                                                          unsigned mode);
  // text with exactly one PATH block, at its end; fails on a broken or repeated block.
  [[nodiscard]] static kelto::Result<std::string> addPath(std::string_view text);
};

}  // namespace keltomac
