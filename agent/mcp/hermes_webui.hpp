// The Hermes web UI: its package fetched from the manager with a signed request, checked and
// unpacked beneath its folder, installed and kept running, passed through under /webui/.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/context.hpp"
#include "base/error.hpp"

namespace kelto {

// HOME/apps/hermes-webui; installed while its scripts/install.sh is there.
[[nodiscard]] std::string hermesWebUIDir();
[[nodiscard]] bool hermesWebUIInstalled();
// HOME/.hermes/webui-status.json: the outcome of the last installation or clean-up.
[[nodiscard]] std::string hermesWebUIStatusPath();
// GET /health on the web UI port within 2 s answered 2xx.
[[nodiscard]] bool hermesWebUIHealthy();
// Whether "sudo -n true" succeeds within 5 s; otherwise the command's output.
[[nodiscard]] std::pair<bool, std::string> userHasSudo();

struct HermesWebUIPackage {
  std::string bytes;
  std::string sha;  // X-Hermes-Webui-SHA as the manager sent it
};
[[nodiscard]] Result<HermesWebUIPackage> downloadHermesWebUITarball(const Context& ctx);
// Unpacks a tar.gz beneath dest, refusing any entry that would reach outside it, also through
// links it made.
[[nodiscard]] Status extractTarGz(std::string_view bytes, const std::string& dest);

[[nodiscard]] Status installHermesWebUI(const Context& ctx);
void ensureHermesWebUIRunning(const Context& ctx);
// What the check-in runs for a Hermes agent: install, keep it up, then the dashboard.
void runHermesWebUICheckinTask(const Context& ctx);

// The JSON string encoding of the text without its quotes.
[[nodiscard]] std::string escapeJSON(std::string_view text);

// A child's output stream turned into log lines, each with the prefix; a partial line waits.
class LogWriter {
 public:
  explicit LogWriter(std::string prefix) : prefix_(std::move(prefix)) {}
  std::size_t write(std::string_view data);

 private:
  std::string prefix_;
  std::string buf_;
};

}  // namespace kelto
