#include "cli_engines/cli_binaries.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <glob.h>
#include <sys/stat.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "cli_engines/cli_table.hpp"
#include "cli_engines/codex_levels.hpp"
#include "cli_engines/kimi_cli.hpp"

namespace kelto {
namespace {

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

std::optional<std::string> findGeminiBinary() {
  if (const char* env = std::getenv("GEMINI_CLI_PATH"); env != nullptr && *env != '\0') {
    // An explicit path is final: a wrong one must not fall back to some other gemini.
    if (isExecutableFile(env)) return std::string(env);
    return std::nullopt;
  }
  if (std::string managed = cliManagedBinary("gemini-cli"); !managed.empty()) return managed;
  if (auto onPath = lookPath("gemini")) return onPath;
  const char* homeEnv = std::getenv("HOME");
  const std::string home = homeEnv != nullptr ? homeEnv : "";
  std::vector<std::string> places;
  if (!home.empty()) places.push_back(home + "/.local/bin/gemini");
  places.push_back("/usr/local/bin/gemini");
  places.push_back("/opt/homebrew/bin/gemini");
  if (!home.empty()) {
    places.push_back(home + "/.npm-global/bin/gemini");
    places.push_back(home + "/node_modules/.bin/gemini");
    for (const std::string& dir : nvmBinFolders(home)) places.push_back(dir + "/gemini");
  }
  for (const std::string& p : places) {
    if (isFile(p)) return p;
  }
  return std::nullopt;
}

std::optional<std::string> findKimiBinary() {
  if (const char* env = std::getenv("KIMI_CLI_PATH"); env != nullptr) {
    const std::string path(trimSpace(env));
    if (!path.empty() && isFile(path)) return path;
  }
  if (std::string managed = cliManagedBinary("kimi-cli"); !managed.empty()) return managed;
  if (auto onPath = lookPath("kimi")) return onPath;
  const char* homeEnv = std::getenv("HOME");
  const std::string home = homeEnv != nullptr ? homeEnv : "";
  std::vector<std::string> places;
  if (!home.empty()) {
    places.push_back(home + "/.kimi-code/bin/kimi");
    places.push_back(home + "/.local/bin/kimi");
  }
  places.push_back("/usr/local/bin/kimi");
  places.push_back("/opt/homebrew/bin/kimi");
  for (const std::string& p : places) {
    if (isFile(p)) return p;
  }
  return std::nullopt;
}

bool kimiLoggedIn() {
  struct stat st;
  if (::stat(kimiCredentialsPath().c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) || st.st_size > 0;
}

std::vector<std::string> codexCLIModelChoices() {
  const CodexListingHooks& h = codexListingHooks();
  if (h.modelChoices) return h.modelChoices();
  return {"codex-cli"};
}

}  // namespace kelto
