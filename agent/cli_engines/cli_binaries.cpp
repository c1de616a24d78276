#include "cli_engines/cli_binaries.hpp"

#include <string_view>

#include <sys/stat.h>

#include "base/process.hpp"
#include "cli_engines/cli_table.hpp"

namespace kelto {
namespace {

constexpr std::string_view kCodexModels[] = {"gpt-5-codex", "gpt-5"};
constexpr std::string_view kKimiModels[] = {"kimi-code/kimi-for-coding"};

}  // namespace

std::optional<std::string> findCodexBinary() { return lookPath("codex"); }
std::optional<std::string> findClaudeBinary() { return lookPath("claude"); }
std::optional<std::string> findGeminiBinary() { return lookPath("gemini"); }
std::optional<std::string> findKimiBinary() { return lookPath("kimi"); }

bool kimiLoggedIn() {
  const LocalCLISpec* spec = findLocalCLISpec("kimi-cli");
  if (spec == nullptr) return false;
  struct stat st;
  if (::stat((cliHome(*spec) + "/credentials").c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size > 0);
}

std::vector<std::string> codexCLIModelChoices() {
  std::vector<std::string> out{"codex-cli"};
  for (std::string_view id : kCodexModels) out.push_back("codex-cli/" + std::string(id));
  return out;
}

std::vector<std::string> kimiCLIModelChoices() {
  std::vector<std::string> out{"kimi-cli"};
  out.insert(out.end(), std::begin(kKimiModels), std::end(kKimiModels));
  return out;
}

}  // namespace kelto
