// Setup and support-bundle commands (each arrives with its own change).
#include "app/commands.hpp"

#include "base/process.hpp"

namespace kelto {

int runSupportBundleCLI(const std::vector<std::string>&, std::FILE*, std::FILE*, std::FILE* err) {
  std::fputs("support-bundle: not available in this build yet\n", err);
  return 1;
}

void runConfigSubcommand(const std::vector<std::string>&) {
  std::fputs("config: not available in this build yet\n", stderr);
  exitProcess(1);
}

}  // namespace kelto
