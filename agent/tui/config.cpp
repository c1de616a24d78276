// Data-folder discovery, the terminal's reading of config.json, the port probe and the guarded
// offline editor, which keeps every key it does not change byte for byte as written.
#include "tui/config.hpp"

#include <algorithm>
#include <arpa/inet.h>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/env.hpp"
#include "models/provider_identity.hpp"

namespace kelto {
namespace {

// Two locks with separate jobs: the first keeps two terminals from editing at once, the second is
// the one tuiOfflineGuard takes before an offline edit.
constexpr std::string_view kSettingsLockFile = ".tui-settings.lock";
constexpr std::string_view kDatabaseLockFile = ".database.lock";
constexpr auto kPortProbe = std::chrono::milliseconds(500);

// The only keys an offline edit may set.
constexpr std::array<std::string_view, 14> kOfflineKeys = {
    "provider",          "anthropic_model",   "effort",
    "agent_type",        "anthropic_key",     "openai_key",
    "openai_compat_url", "openai_compat_key", "openai_compat_insecure_tls",
    "offline_keys",      "standalone",        "webui_enabled",
    "webui_user",        "webui_password"};

std::string inDir(const std::string& dir, std::string_view name) { return dir + "/" + std::string(name); }

// config.json's top-level members as the raw text of each value, exactly as written.
using RawMembers = std::map<std::string, std::string>;

// Cuts the object into members without re-encoding the values: `{"a": 1.50}` gives a the text
// `1.50`. Keys are decoded, so an escaped and a plain spelling of one name are the same member,
// and the last duplicate wins.
Result<RawMembers> parseRawObject(std::string_view text) {
  RawMembers out;
  size_t pos = 0;
  auto skipSpace = [&] {
    while (pos < text.size() &&
           (text[pos] == ' ' || text[pos] == '\t' || text[pos] == '\n' || text[pos] == '\r'))
      ++pos;
  };
  skipSpace();
  if (pos == text.size()) return out;  // a blank file holds nothing yet
  if (text[pos] != '{') return fail("not a JSON object");
  // The whole text must be one valid object; the walk below only cuts it into members.
  TRY(checkValidJSON(text));
  ++pos;
  skipSpace();
  if (pos < text.size() && text[pos] == '}') return out;
  for (;;) {
    skipSpace();
    const FirstJSONValue key = TRY(parseFirstJSONValue(text.substr(pos)));
    if (!key.value.is_string()) return fail("object key is not a string");
    pos += key.size;
    skipSpace();
    if (pos >= text.size() || text[pos] != ':') return fail("missing colon");
    ++pos;
    skipSpace();
    const FirstJSONValue value = TRY(parseFirstJSONValue(text.substr(pos)));
    // Copies the source slice rather than the parsed value, which would lose number forms and
    // escapes.
    out[key.value.get<std::string>()] = std::string(text.substr(pos, value.size));
    pos += value.size;
    skipSpace();
    if (pos < text.size() && text[pos] == ',') {
      ++pos;
      continue;
    }
    if (pos < text.size() && text[pos] == '}') return out;
    return fail("malformed object");
  }
}

// Two blanks a level: depth 2 gives a newline and four blanks.
void appendIndent(std::string& out, int depth) {
  out += '\n';
  out.append(static_cast<size_t>(depth) * 2, ' ');
}

// A raw JSON value compacted and indented as Go's MarshalIndent writes it (two blanks a level),
// every token kept as written: numbers keep their form and strings their escapes.
void appendIndentedRaw(std::string& out, std::string_view raw, int depth) {
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '"') {
      // Strings are copied whole, so braces, commas and blanks inside them are not taken for
      // structure. A backslash skips two characters, so an escaped quote does not end the string.
      const size_t start = i++;
      while (i < raw.size() && raw[i] != '"') i += raw[i] == '\\' ? 2 : 1;
      out.append(raw.substr(start, i - start + 1));
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      continue;
    } else if (c == '{' || c == '[') {
      // Looks past blanks for the matching closer, so `{ }` becomes `{}` instead of spreading over
      // two lines.
      size_t next = i + 1;
      while (next < raw.size() && std::string_view(" \t\n\r").find(raw[next]) != std::string_view::npos)
        ++next;
      if (next < raw.size() && raw[next] == (c == '{' ? '}' : ']')) {
        out += c;
        out += raw[next];
        i = next;
        continue;
      }
      out += c;
      appendIndent(out, ++depth);
    } else if (c == '}' || c == ']') {
      // The depth drops before the line break, so the closer lines up with the line that opened
      // it.
      appendIndent(out, --depth);
      out += c;
    } else if (c == ',') {
      out += c;
      appendIndent(out, depth);
    } else if (c == ':') {
      out += ": ";
    } else {
      out += c;
    }
  }
}

// The members as one indented object with sorted keys and no trailing newline.
std::string indentedObject(const RawMembers& members) {
  // Without this an empty map would come out as braces on two lines.
  if (members.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [key, raw] : members) {
    if (!first) out += ',';
    first = false;
    appendIndent(out, 1);
    out += marshalGoCompact(nlohmann::json(key));
    out += ": ";
    appendIndentedRaw(out, raw, 1);
  }
  out += "\n}";
  return out;
}

// Drops the layout between members but leaves blanks inside a value alone. saveTUIOffline uses it
// only to feed the merged members to applyConfigFile, not for the file itself.
std::string compactObject(const RawMembers& members) {
  std::string out = "{";
  for (const auto& [key, raw] : members) {
    if (out.size() > 1) out += ',';
    out += marshalGoCompact(nlohmann::json(key)) + ":" + raw;
  }
  return out + "}";
}

// The content of config.json; nullopt when there is none.
Result<std::optional<std::string>> readConfigText(const std::string& path) {
  auto text = readFile(path);
  if (!text) {
    // Only a missing file becomes nullopt; other read errors are passed on, so an unreadable
    // config is not mistaken for a new one.
    if (isNotExist(text.error())) return std::optional<std::string>();
    return fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

// A key given with a null value does not count as changed, so it triggers none of the derived
// updates in saveTUIOffline.
bool changed(const std::map<std::string, nlohmann::json>& changes, std::string_view key) {
  auto it = changes.find(std::string(key));
  return it != changes.end() && !it->second.is_null();
}

std::string homeDir() { return envValue("HOME"); }

}  // namespace

std::string_view tuiOS() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#else
  return "other";
#endif
}

// An empty result means no desktop folder is known: another system, or no home directory to build
// on. A relative XDG path is ignored and the home directory used instead.
std::string tuiDesktopAgentDir(const std::string& home, std::string_view os, std::string_view xdgDataHome) {
  if (os == "darwin") return home.empty() ? "" : home + "/Library/Application Support/Kelto Agent/agent";
  if (os != "linux") return "";
  // An XDG variable counts only when it is an absolute path, as the base-directory rules say.
  if (xdgDataHome.starts_with('/')) return std::string(xdgDataHome) + "/Kelto Agent/agent";
  return home.empty() ? "" : home + "/.local/share/Kelto Agent/agent";
}

// The flag wins, then the environment, and neither needs to hold a config.json yet. The desktop
// folder is taken only when the default folder has no config.json and the desktop one has a
// regular file of that name.
std::string tuiConfigDirectory(std::string_view flag, std::string_view envDir, const std::string& defaultDir,
                               const std::string& home, std::string_view os, std::string_view xdgDataHome) {
  if (!flag.empty()) return std::string(flag);
  if (!envDir.empty()) return std::string(envDir);
  if (!fileExists(inDir(defaultDir, "config.json"))) {
    const std::string desktop = tuiDesktopAgentDir(home, os, xdgDataHome);
    if (!desktop.empty()) {
      auto info = statFile(inDir(desktop, "config.json"));
      if (info && info->isRegular) return desktop;
    }
  }
  return defaultDir;
}

// Fills `out` on failure as well, so the caller has a usable Config next to the error. Later steps
// override earlier ones: defaults, environment, config.json, then the settings applied after it.
Status readTUIConfig(std::string_view dataDirFlag, Config& out) {
  Config cfg = defaultConfig();
  const std::string found = tuiConfigDirectory(dataDirFlag, prefixedEnv("DATA_DIR"), cfg.dataDir, homeDir(),
                                               tuiOS(), envValue("XDG_DATA_HOME"));
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(found, ec);
  if (ec) {
    out = std::move(cfg);
    return failf("data directory {}: {}", found, ec.message());
  }
  // Normalizing can leave a trailing slash, so "/data/agent/" becomes "/data/agent"; the size test
  // keeps "/" itself.
  std::string dir = abs.lexically_normal().string();
  if (dir.size() > 1 && dir.ends_with('/')) dir.pop_back();

  // Only a coarse range: 70000 passes here and is refused by the port check at the end, unless the
  // port has changed by then.
  if (auto port = parseInt(prefixedEnv("PORT")); port && *port > 0 && *port <= INT32_MAX)
    cfg.port = static_cast<int>(*port);
  cfg.anthropicKey = envValue("ANTHROPIC_API_KEY");
  cfg.openaiKey = envValue("OPENAI_API_KEY");

  auto text = readConfigText(inDir(dir, "config.json"));
  if (!text) {
    out = std::move(cfg);
    return fail(text.error());
  }
  // A missing or blank file is no error; the values gathered so far stand.
  if (*text && !trimSpace(**text).empty()) {
    if (!trimSpace(**text).starts_with('{')) {
      out = std::move(cfg);
      return fail("config.json must contain a JSON object. No changes were made.");
    }
    if (!checkValidJSON(**text) || !applyConfigFile(cfg, **text)) {
      out = std::move(cfg);
      return fail("Cannot read config.json: invalid JSON. No changes were made.");
    }
  }
  // Set after the file is applied, so the directory that was read stays the one in use whatever
  // the file holds.
  cfg.dataDir = dir;
  // Applied a second time, so a non-empty environment key wins over the file. The OpenAI key is
  // only set before the file.
  if (std::string key = envValue("ANTHROPIC_API_KEY"); !key.empty()) cfg.anthropicKey = key;
  const std::string mode = envWord(prefixedEnv("MODE"));
  if (mode == "ostra" || mode == "solo" || mode == "standalone") cfg.standalone = true;
  if (mode == "corv" || mode == "managed" || mode == "attached") cfg.standalone = false;
  // Comes last and so overrides the mode variable: with neither a gateway token nor a manager
  // host, even "managed" ends up standalone.
  if (cfg.cloudLinked || (cfg.gatewayToken.empty() && cfg.managerHost.empty())) cfg.standalone = true;
  out = std::move(cfg);
  if (out.port < 1 || out.port > 65535) return fail("Invalid agent port in config.json");
  return {};
}

// Tries an IPv4 loopback connection. A refusal, a timeout and a failed socket call all count as
// not in use.
bool tuiPortInUse(const Config& cfg) {
  // Keeps the 16-bit cast below from wrapping: 70000 would otherwise probe port 4464.
  if (cfg.port < 1 || cfg.port > 65535) return false;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(cfg.port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
  // A non-blocking connect may still be under way, so wait up to half a second for it to settle.
  if (!open && errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, static_cast<int>(kPortProbe.count())) == 1) {
      int err = 0;
      socklen_t len = sizeof err;
      // The socket also turns writable when the connection fails; only SO_ERROR tells the two
      // apart.
      open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ::close(fd);
  return open;
}

// Does not wait: a lock held elsewhere fails at once. The lock is returned, and the caller has to
// keep it for as long as it edits.
Result<FileLock> tuiOfflineGuard(const Config& cfg) {
  FileLock lock = TRY(FileLock::open(inDir(cfg.dataDir, kDatabaseLockFile), 0600));
  if (!TRY(lock.tryLockExclusive())) return fail(std::string(kTUIOfflineLocked));
  return lock;
}

// The order decides: a "claudecli" model outranks the agent type, which outranks the stored
// provider. The model name picks between the last two only when no provider is set.
std::string tuiProvider(const Config& cfg) {
  if (cfg.anthropicModel == "claudecli") return "claude-cli";
  if (cfg.agentType == "hermes" || cfg.agentType == "gemini-cli") return cfg.agentType;
  if (cfg.agentType == "claudecli" || cfg.agentType == "claude-code") return "claude-cli";
  if (cfg.provider == "openai_compat" && isPlimboURL(cfg.openaiCompatURL)) return "plimbo";
  if (!cfg.provider.empty()) return cfg.provider;
  return isOpenAIModel(cfg.anthropicModel) ? "openai" : "anthropic";
}

// Both locks live until return, so they cover the read, the merge and the write. Every refusal
// comes before the write and leaves config.json as it was.
Status saveTUIOffline(const std::map<std::string, nlohmann::json>& changes, const Config& cfg) {
  const std::string& dir = cfg.dataDir;
  // The lock files live in this folder, so it has to exist before they are opened.
  TRY(makeDirs(dir, 0700));
  FileLock settings = TRY(FileLock::open(inDir(dir, kSettingsLockFile), 0600));
  if (!TRY(settings.tryLockExclusive()))
    return fail("Another terminal is editing these settings. Try again.");
  FileLock database = TRY(tuiOfflineGuard(cfg));
  if (tuiPortInUse(cfg))
    return fail(
        "The agent is running. Connect with F5 to save settings through it; offline edits are disabled.");

  const std::string path = inDir(dir, "config.json");
  const std::optional<std::string> before = TRY(readConfigText(path));
  // A missing file is read as blank and starts an empty set of members.
  auto parsed = parseRawObject(before.value_or(""));
  if (!parsed) return fail("Invalid config.json; refusing to overwrite it");
  RawMembers members = std::move(*parsed);

  auto stored = [&](std::string_view key) -> const std::string* {
    auto it = members.find(std::string(key));
    return it == members.end() ? nullptr : &it->second;
  };
  if (const std::string* linked = stored("cloud_linked"); linked && trimSpace(*linked) == "true") {
    for (std::string_view key : {"provider", "openai_compat_url", "openai_compat_key"}) {
      auto it = changes.find(std::string(key));
      if (it == changes.end()) continue;
      const std::string* now = stored(key);
      // Sending back the stored value is allowed: `"openai"` against a stored `"openai"` passes.
      // The comparison is on raw text, so a key not stored yet counts as a change.
      if (now == nullptr || *now != marshalGoCompact(it->second))
        return fail(
            "This agent is cloud-linked. Change its provider through the live Web UI and its unlink "
            "confirmation.");
    }
  }
  // Checked for all keys before the merge, so one unsupported key refuses the whole save.
  for (const auto& [key, value] : changes) {
    if (std::ranges::find(kOfflineKeys, key) == kOfflineKeys.end())
      return failf("Unsupported terminal setting {}", quote(key));
  }
  for (const auto& [key, value] : changes) members[key] = marshalGoCompact(value);
  // Clears what was stored under the previous provider or model. None of these keys is in
  // kOfflineKeys, so the reset cannot overwrite a requested change.
  if (changed(changes, "provider") || changed(changes, "anthropic_model")) {
    members["reasoning_levels"] = "[]";
    members["reasoning_default"] = "\"\"";
    members["catalog_context_length"] = "0";
  }
  if (changed(changes, "provider") || changed(changes, "openai_compat_key")) {
    // Read from the merged members, so a new key is matched with a provider already stored, and
    // the other way round. Environment keys play no part.
    Config edited{};
    if (applyConfigFile(edited, compactObject(members)) && tuiProvider(edited) == "plimbo" &&
        !edited.openaiCompatKey.empty()) {
      members["semantic_memory"] = "true";
      members["voyage_key"] = marshalGoCompact(nlohmann::json(edited.openaiCompatKey));
      members["embed_url"] = marshalGoCompact(nlohmann::json(plimboEmbedURL()));
      members["embed_model"] = marshalGoCompact(nlohmann::json(std::string(kPlimboEmbedModel)));
    }
  }
  const std::string text = indentedObject(members);

  // Nothing may have moved while the locks were taken and the file read.
  const std::optional<std::string> again = TRY(readConfigText(path));
  // Compares the whole text, and a file that has appeared or vanished since the first read differs
  // too.
  if (again != before || tuiPortInUse(cfg))
    return fail("The agent or configuration changed during setup. Reconnect before saving.");
  // Readable by the owner only, as the file can hold API keys and a password.
  return atomicWriteFile(path, text, 0600);
}

}  // namespace kelto
