// The live configuration: defaults, loading from arguments, environment and config.json, saving.
#include "core/config.hpp"
#include "core/config_commit.hpp"

#include <atomic>
#include <charconv>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/build_info.hpp"
#include "core/demo.hpp"
#include "core/env.hpp"
#include "core/internal/config_file.hpp"
#include "core/program_path.hpp"
#include "core/tool_catalog_generation.hpp"

namespace kelto {
namespace {

std::string_view trimASCIISpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Lexical clean-up of a path as Go's filepath.Clean does it; symbolic links are not looked at.
std::string cleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  for (size_t i = 0; i <= p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view el = p.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return cleanPath(name);
  return cleanPath(std::string(dir) + "/" + std::string(name));
}

std::string dirOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

std::optional<std::string> currentDir() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return std::nullopt;
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// The running executable with symbolic links resolved; empty when unknown.
std::string procSelfExe() {
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<size_t>(n));
  // A binary replaced by a self-update still runs from its old, now unlinked, inode.
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

// config.json as last read or written, and the settings its document stands for: a save writes
// only what changed since, so a value that came from the command line or the environment (or a
// default) never lands in the file, and the file's own values and unknown keys stay.
struct FileState {
  std::string path;
  nlohmann::ordered_json doc;
  Config base;
};

struct LiveConfig {
  std::mutex mu;  // serialises publishing and saving, so the file follows the snapshots' order
  std::atomic<std::shared_ptr<const Config>> snapshot;
  std::string unreadableFile;  // under mu: a config.json the load could not use, not yet kept
  std::optional<FileState> file;  // under mu
};

// Every published snapshot may offer the model other tools.
void publishSnapshot(LiveConfig& l, std::shared_ptr<const Config> next) {
  l.snapshot.store(std::move(next));
  bumpToolCatalogGeneration();
}

LiveConfig& live() {
  static LiveConfig* l = [] {
    auto* s = new LiveConfig();  // never destroyed: read by threads during exit
    s->snapshot.store(std::make_shared<const Config>(defaultConfig()));
    return s;
  }();
  return *l;
}

// Renames path to a free "<path>.unreadable-<unix seconds>[-<k>]" name; the name used.
Result<std::string> renameAside(const std::string& path) {
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  const std::string base = fmt::format("{}.unreadable-{}", path, now.count());
  for (int k = 1;; ++k) {
    std::string aside = k == 1 ? base : fmt::format("{}-{}", base, k);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) {
      return aside;
    }
    int err = errno;
    if (err == EEXIST && k < 100) continue;
    // A file system without the no-replace flag gets a plain rename to a name seen free.
    if ((err == EINVAL || err == ENOSYS) && !fileExists(aside)) {
      if (::rename(path.c_str(), aside.c_str()) == 0) return aside;
      err = errno;
    }
    return fail(
        Error(fmt::format("rename {} {}: {}", path, aside, std::strerror(err))).withDetail(SysErrno{err}));
  }
}

// Before the first save over a config.json that the load could not use, that file is moved
// aside: it may hold every key and token of a hand edit that only lost a comma.
Status keepUnreadableFile(LiveConfig& l, const std::string& path) {
  if (l.unreadableFile.empty() || l.unreadableFile != path) return {};
  auto aside = renameAside(path);
  if (!aside && !isNotExist(aside.error())) {
    return failWrap("keep unreadable config.json", aside.error());
  }
  if (aside) KLOG("[config] config.json could not be read; kept it as {} before saving", *aside);
  l.unreadableFile.clear();
  return {};
}

// Whether the file holds these bytes already, owner-only: the check-in adopts the same answer every
// 30 s, and rewriting it each time costs two flushes to disk.
bool holdsAlready(const std::string& path, const std::string& text) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 07777) != 0600 ||
      static_cast<std::uint64_t>(st.st_size) != text.size()) {
    return false;
  }
  auto held = readFileLimited(path, text.size());
  return held && *held == text;
}

Status writeConfigFile(LiveConfig& l, const Config& snapshot) {
  Config copy = snapshot;
  std::vector<std::string_view> forced;
  // In managed mode the manager holds the provider keys; they must not rest on this disk.
  if (!copy.standalone && !copy.offlineKeys) {
    copy.anthropicKey.clear();
    copy.openaiKey.clear();
    copy.openaiCompatKey.clear();
    copy.voyageKey.clear();
    forced = {"anthropic_key", "openai_key", "openai_compat_key", "voyage_key"};
  }
  const std::string path = configFilePath(copy);
  // A folder whose file was never read or written here gets the whole record.
  const bool known = l.file && l.file->path == path;
  ConfigFileText out = TRY(encodeConfigOver(known ? l.file->doc : nlohmann::ordered_json::object(),
                                            known ? &l.file->base : nullptr, copy, forced));
  TRY(keepUnreadableFile(l, path));
  if (!holdsAlready(path, out.text)) TRY(atomicWriteFile(path, out.text, 0600));
  l.file = FileState{path, std::move(out.doc), std::move(copy)};
  return {};
}

// The leading decimal integer of s ("9000x" gives 9000), as a scanf-style read would take it.
std::optional<long long> leadingInt(std::string_view s) {
  size_t i = s.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return std::nullopt;
  if (s[i] == '+') ++i;
  long long v = 0;
  auto [ptr, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v);
  if (ec != std::errc() || ptr == s.data() + i) return std::nullopt;
  return v;
}

void applyPort(Config& cfg, std::string_view text) {
  auto n = leadingInt(text);
  if (n && *n > 0 && *n <= INT_MAX) cfg.port = static_cast<int>(*n);
}

void applyMode(Config& cfg, std::string_view mode) {
  std::string w = envWord(mode);
  if (w == "ostra" || w == "solo" || w == "standalone") {
    cfg.standalone = true;
  } else if (w == "corv" || w == "managed" || w == "attached") {
    cfg.standalone = false;
  }
}

void setIfNonEmpty(std::string& field, std::string value) {
  if (!value.empty()) field = std::move(value);
}

// Merges the file at path into cfg; false when a file is there that cannot be read or decoded.
// A missing file, or one holding nothing but white space, has nothing to lose. `text` gets
// what was read.
bool applyConfigFileAt(Config& cfg, const std::string& path, std::string& text) {
  auto read = readFile(path);
  if (!read) return isNotExist(read.error());
  text = std::move(*read);
  return trimASCIISpace(text).empty() || applyConfigFile(cfg, text);
}

// The file's own document; an empty one when there is none or it cannot be used.
nlohmann::ordered_json fileDocument(std::string_view text) {
  auto parsed = parseOrderedJSON(text);
  return parsed && parsed->is_object() ? std::move(*parsed) : nlohmann::ordered_json::object();
}

// A relative folder lives in the data folder, wherever the program was started from: the setup
// command run from a checkout must not point the agent's files into it.
void makeWorkspaceAbsolute(Config& cfg) {
  if (cfg.workspaceDir.empty() || cfg.workspaceDir[0] == '/') return;
  std::string base = cfg.dataDir;
  if (base.empty() || base[0] != '/') {
    auto cwd = currentDir();
    if (!cwd) return;
    base = joinPath(*cwd, base);
  }
  cfg.workspaceDir = joinPath(base, cfg.workspaceDir);
}

}  // namespace

Config defaultConfig() {
  Config c;
  c.port = kDefaultPort;
  c.dataDir = resolveDataDir();
  c.workspaceDir = "workspace";
  c.version = kBuildVersion;
  c.disablePlimboSuggestions = true;
  c.anthropicModel = kDefaultModel;
  c.maxTokensConfigured = true;
  c.systemPrompt = kDefaultSystemPrompt;
  c.maxIterations = 60;
  c.browserTurnBudget = 30;
  c.maxConcurrentSubagents = kDefaultMaxConcurrentSubagents;
  c.permissionGate = true;
  return c;
}

std::string configFilePath(const Config& cfg) { return joinPath(cfg.dataDir, "config.json"); }

std::string dataDirFile(std::string_view name) { return joinPath(config()->dataDir, name); }

std::shared_ptr<const Config> config() { return live().snapshot.load(); }

void publishConfig(Config cfg) {
  LiveConfig& l = live();
  std::lock_guard lock(l.mu);
  publishSnapshot(l, std::make_shared<const Config>(std::move(cfg)));
}

Status updateConfig(const std::function<void(Config&)>& edit) {
  LiveConfig& l = live();
  std::lock_guard lock(l.mu);
  auto next = std::make_shared<Config>(*l.snapshot.load());
  edit(*next);
  publishSnapshot(l, next);
  return writeConfigFile(l, *next);
}

Result<bool> updateConfigIf(const std::function<bool(Config&)>& edit) {
  LiveConfig& l = live();
  std::lock_guard lock(l.mu);
  auto next = std::make_shared<Config>(*l.snapshot.load());
  if (!edit(*next)) return false;
  TRY(writeConfigFile(l, *next));
  publishSnapshot(l, next);
  return true;
}

void publishConfigEdit(const std::function<void(Config&)>& edit) {
  LiveConfig& l = live();
  std::lock_guard lock(l.mu);
  auto next = std::make_shared<Config>(*l.snapshot.load());
  edit(*next);
  l.snapshot.store(next);
}

Status saveConfig() {
  LiveConfig& l = live();
  std::lock_guard lock(l.mu);
  return writeConfigFile(l, *l.snapshot.load());
}

void loadConfig(const std::vector<std::string>& args, const std::function<bool()>& migrate) {
  Config cfg = defaultConfig();

  // "--port" overrides the file, so it is applied after it.
  std::optional<std::string> portArg;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--port") {
      if (i + 1 < args.size()) portArg = args[i + 1];
    } else if (args[i] == "--standalone") {
      cfg.standalone = true;
    } else if (args[i] == "--demo") {
      cfg.demo = true;
    }
  }

  // Environment defaults; where the file has its own value, the file wins.
  const std::string mode = prefixedEnv("MODE");
  if (std::string port = prefixedEnv("PORT"); !port.empty()) applyPort(cfg, port);
  setIfNonEmpty(cfg.bindAddr, prefixedEnv("BIND_ADDR"));
  applyMode(cfg, mode);
  setIfNonEmpty(cfg.telegramToken, envValue("TELEGRAM_TOKEN"));
  setIfNonEmpty(cfg.telegramAllowedUsers, envValue("TELEGRAM_ALLOWED_USERS"));
  setIfNonEmpty(cfg.telegramAllowedGroups, envValue("TELEGRAM_ALLOWED_GROUPS"));
  if (std::string v = envValue("TELEGRAM_MENTION_ONLY"); !v.empty()) {
    cfg.telegramMentionOnly = envWord(v) == "true";
  }
  setIfNonEmpty(cfg.parlowickURL, envValue("PARLOWICK_URL"));
  setIfNonEmpty(cfg.parlowickBotToken, envValue("PARLOWICK_BOT_TOKEN"));
  setIfNonEmpty(cfg.parlowickAllowedUsers, envValue("PARLOWICK_ALLOWED_USERS"));
  setIfNonEmpty(cfg.parlowickAllowedChannels, envValue("PARLOWICK_ALLOWED_CHANNELS"));
  setIfNonEmpty(cfg.anthropicKey, envValue("ANTHROPIC_API_KEY"));
  setIfNonEmpty(cfg.anthropicModel, envValue("ANTHROPIC_MODEL"));
  setIfNonEmpty(cfg.managerToken, prefixedEnv("MANAGER_TOKEN"));
  setIfNonEmpty(cfg.dataDir, prefixedEnv("DATA_DIR"));
  setIfNonEmpty(cfg.workspaceDir, prefixedEnv("WORKSPACE_DIR"));
  setIfNonEmpty(cfg.browserServiceURL, envValue("BROWSER_SERVICE_URL"));

  // A missing, unreadable or malformed file leaves the defaults, silently: a first start has none.
  // One that is there but unusable is remembered, so the first save keeps it aside.
  const std::string file = configFilePath(cfg);
  std::string fileText;
  const bool unusable = !applyConfigFileAt(cfg, file, fileText);

  // Secrets handed in by the environment win over stale copies in the file.
  setIfNonEmpty(cfg.anthropicKey, envValue("ANTHROPIC_API_KEY"));
  setIfNonEmpty(cfg.managerToken, prefixedEnv("MANAGER_TOKEN"));
  setIfNonEmpty(cfg.browserServiceURL, envValue("BROWSER_SERVICE_URL"));
  if (portArg) applyPort(cfg, *portArg);

  if (demoEnvOn(prefixedEnv("DEMO"))) cfg.demo = true;
  applyDemoConfig(cfg);

  applyMode(cfg, mode);
  // Without a manager to talk to, managed mode could never work.
  if (!cfg.standalone && cfg.gatewayToken.empty() && cfg.managerHost.empty()) {
    cfg.standalone = true;
    KLOG(
        "[kelto] auto-detected standalone mode (no gateway_token, no manager_host) — set "
        "KELTO_MODE=standalone or --standalone to make this explicit");
  }
  if (cfg.cloudLinked) cfg.standalone = true;

  applySystemPromptFile(cfg);

  LiveConfig& l = live();
  {
    // The migration works on the live configuration, so it is published first.
    std::lock_guard lock(l.mu);
    l.unreadableFile = unusable ? file : std::string();
    l.file = FileState{file, unusable ? nlohmann::ordered_json::object() : fileDocument(fileText), cfg};
    publishSnapshot(l, std::make_shared<const Config>(std::move(cfg)));
  }
  if (migrate && migrate()) {
    if (auto st = saveConfig(); !st) {
      KLOG("[config] could not persist Plimbo embedding model upgrade: {}", st.error());
    }
  }

  std::lock_guard lock(l.mu);
  auto last = std::make_shared<Config>(*l.snapshot.load());
  const std::string asLoaded = last->workspaceDir;
  makeWorkspaceAbsolute(*last);
  publishSnapshot(l, last);
  // The absolute form stands for what the file holds, not for a change.
  if (l.file && l.file->path == file && l.file->base.workspaceDir == asLoaded) {
    l.file->base.workspaceDir = last->workspaceDir;
  }
}

std::string resolveDataDir() {
  // The kernel's record of the execve path is the path as started; /proc/self/exe (links
  // resolved) is the last resort.
  std::string path = startedExecutablePath();
  if (path.empty()) path = procSelfExe();
  if (path.empty()) return ".";
  return dirOf(cleanPath(path));
}

std::string binName() {
  std::string exe = procSelfExe();
  while (exe.size() > 1 && exe.back() == '/') exe.pop_back();
  size_t slash = exe.rfind('/');
  std::string name = slash == std::string::npos || exe == "/" ? exe : exe.substr(slash + 1);
  if (name.ends_with(".exe")) name.resize(name.size() - 4);
  if (name.empty() || name == "." || name == "/") return "kelto";
  return name;
}

std::vector<std::string> systemPromptFilePaths(const Config& cfg) {
  std::vector<std::string> paths;
  const std::string fromEnv = prefixedEnv("SYSTEM_PROMPT_FILE");
  if (std::string_view file = trimASCIISpace(fromEnv); !file.empty()) paths.emplace_back(file);
  if (!cfg.dataDir.empty()) {
    paths.push_back(joinPath(cfg.dataDir, "system_prompt.md"));
    paths.push_back(joinPath(cfg.dataDir, "SYSTEM.md"));
  }
  if (!cfg.workspaceDir.empty()) {
    paths.push_back(joinPath(cfg.workspaceDir, "SYSTEM.md"));
    paths.push_back(joinPath(cfg.workspaceDir, "system_prompt.md"));
  }
  return paths;
}

std::optional<SystemPromptFile> loadSystemPromptFile(const Config& cfg) {
  for (std::string& path : systemPromptFilePaths(cfg)) {
    auto content = readFile(path);
    if (!content || trimASCIISpace(*content).empty()) continue;  // unreadable or blank: try the next
    return SystemPromptFile{std::move(*content), std::move(path)};
  }
  return std::nullopt;
}

bool applySystemPromptFile(Config& cfg) {
  auto file = loadSystemPromptFile(cfg);
  if (!file || file->content == cfg.systemPrompt) return false;
  cfg.systemPrompt = std::move(file->content);
  KLOG("[config] system prompt loaded from {} ({} bytes) — overrides synced prompt", file->path,
       cfg.systemPrompt.size());
  return true;
}

}  // namespace kelto
