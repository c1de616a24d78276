// Setup and support-bundle commands (the support bundle arrives with its own change).
#include "app/commands.hpp"

#include <unistd.h>

#include "app/config_wizard.hpp"
#include "base/process.hpp"

namespace kelto {

int runSupportBundleCLI(const std::vector<std::string>&, std::FILE*, std::FILE*, std::FILE* err) {
  std::fputs("support-bundle: not available in this build yet\n", err);
  return 1;
}

void runConfigSubcommand(const std::vector<std::string>& args) {
  int status = runConfigWizard(args, STDIN_FILENO, stdout, stderr);
  std::fflush(stdout);
  if (status != 0) exitProcess(status);
}

}  // namespace kelto
