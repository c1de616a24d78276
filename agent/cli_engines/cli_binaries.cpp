#include "cli_engines/cli_binaries.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <glob.h>
#include <sys/stat.h>

#include "base/process.hpp"
#include "cli_engines/cli_table.hpp"
#include "cli_engines/codex_levels.hpp"

namespace kelto {
namespace {

constexpr std::string_view kKimiModels[] = {"kimi-code/kimi-for-coding"};

bool isFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

// The nvm node versions' bin folders, in lexical order.
static std::vector<std::string> nvmBinFolders(const std::string& home) {
  glob_t g{};
  std::vector<std::string> out;
  if (::glob((home + "/.nvm/versions/node/*/bin").c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

static bool isExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::optional<std::string> findCodexBinary() {
  if (const char* env = std::getenv("CODEX_CLI_PATH"); env != nullptr && *env != '\0') {
    // An explicit path is final: a wrong one must not fall back to some other codex.
    if (isExecutableFile(env)) return std::string(env);
    return std::nullopt;
  }
  if (std::string managed = cliManagedBinary("codex-cli"); !managed.empty()) return managed;
  if (auto onPath = lookPath("codex")) return onPath;
  const char* homeEnv = std::getenv("HOME");
  const std::string home = homeEnv != nullptr ? homeEnv : "";
  std::vector<std::string> places;
  if (!home.empty()) {
    places.push_back(home + "/.local/bin/codex");
    places.push_back(home + "/.npm-global/bin/codex");
  }
  places.push_back("/opt/homebrew/bin/codex");
  places.push_back("/usr/local/bin/codex");
  if (!home.empty()) {
    for (const std::string& dir : nvmBinFolders(home)) places.push_back(dir + "/codex");
  }
  for (const std::string& p : places) {
    if (isExecutableFile(p)) return p;
  }
  return std::nullopt;
}

std::optional<std::string> findClaudeBinary() {
  if (const char* env = std::getenv("CLAUDE_CLI_PATH"); env != nullptr && *env != '\0') {
    // An explicit path is final: a wrong one must not fall back to some other claude.
    struct stat st;
    if (::stat(env, &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) return std::string(env);
    return std::nullopt;
  }
  if (std::string managed = cliManagedBinary("claude-code"); !managed.empty()) return managed;
  if (auto onPath = lookPath("claude")) return onPath;
  const char* homeEnv = std::getenv("HOME");
  const std::string home = homeEnv != nullptr ? homeEnv : "";
  std::vector<std::string> places;
  if (!home.empty()) places.push_back(home + "/.local/bin/claude");
  places.push_back("/usr/local/bin/claude");
  places.push_back("/opt/homebrew/bin/claude");
  if (!home.empty()) {
    places.push_back(home + "/.npm-global/bin/claude");
    places.push_back(home + "/node_modules/.bin/claude");
  }
  for (const std::string& p : places) {
    if (isFile(p)) return p;
  }
  if (home.empty()) return std::nullopt;
  for (const std::string& dir : nvmBinFolders(home)) {
    if (isFile(dir + "/claude")) return dir + "/claude";
  }
  return std::nullopt;
}

// The explicit path variable (only that when set), the managed install, then the search path.
static std::optional<std::string> findWithOverride(const char* pathVariable, std::string_view id, std::string_view name) {
  if (const char* env = std::getenv(pathVariable); env != nullptr && *env != '\0') {
    if (isExecutableFile(env)) return std::string(env);
    return std::nullopt;
  }
  if (std::string managed = cliManagedBinary(id); !managed.empty()) return managed;
  return lookPath(name);
}

std::optional<std::string> findGeminiBinary() { return findWithOverride("GEMINI_CLI_PATH", "gemini-cli", "gemini"); }
std::optional<std::string> findKimiBinary() { return findWithOverride("KIMI_CLI_PATH", "kimi-cli", "kimi"); }

bool kimiLoggedIn() {
  const LocalCLISpec* spec = findLocalCLISpec("kimi-cli");
  if (spec == nullptr) return false;
  struct stat st;
  if (::stat((cliHome(*spec) + "/credentials").c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_size > 0);
}

std::vector<std::string> codexCLIModelChoices() {
  const CodexListingHooks& h = codexListingHooks();
  if (h.modelChoices) return h.modelChoices();
  return {"codex-cli"};
}

std::vector<std::string> kimiCLIModelChoices() {
  std::vector<std::string> out{"kimi-cli"};
  out.insert(out.end(), std::begin(kKimiModels), std::end(kKimiModels));
  return out;
}

}  // namespace kelto
