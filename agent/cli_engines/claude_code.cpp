// Claude Code session ids, session files, model flag and usage reader.
#include "cli_engines/claude_code.hpp"

#include <cstdlib>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "cli_engines/cli_table.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "models/context_window.hpp"

namespace kelto {
namespace {

constexpr Uuid kClaudeSessionNamespace = {0x6b, 0x62, 0xa3, 0xa0, 0x5d, 0x31, 0x4f, 0x9f,
                                          0xa4, 0xc4, 0x20, 0x26, 0x05, 0x18, 0x17, 0xd3};

}  // namespace

std::string sessionUUIDForKey(std::string_view key, std::string_view contextGeneration) {
  if (key.empty()) return "";
  std::string name(key);
  name += '\0';
  name += cliAccountGeneration("claude-code");
  name += '\0';
  name += contextGeneration;
  return uuidV5(kClaudeSessionNamespace, name);
}

std::string claudeProjectFolderName(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (std::size_t pos = 0; pos < path.size();) {
    const DecodedRune r = decodeRune(path, pos);
    const char32_t c = r.rune;
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (kept) out += static_cast<char>(c);
    // The CLI counts UTF-16 units: a character beyond the basic plane is two.
    else out += c >= 0x10000 ? "--" : "-";
    pos += r.size;
  }
  return out;
}

std::string claudeSessionDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return "";
  return std::string(home) + "/.claude/projects/" + claudeProjectFolderName(home);
}

bool claudeSessionFileExists(std::string_view id) {
  if (id.empty() || id.find('/') != std::string_view::npos) return false;
  std::string dir = claudeSessionDir();
  if (dir.empty()) return false;
  struct stat st;
  return ::stat((dir + "/" + std::string(id) + ".jsonl").c_str(), &st) == 0;
}

std::string normalizeClaudeCLIModel(std::string_view model) {
  std::string_view name = trimSpace(model);
  if (name.empty()) return "";
  const std::string lower = toLowerASCII(name);
  if (lower == "claudecli" || lower == "claude-cli" || lower == "claude-code") return "";
  if (size_t slash = name.find('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
  const std::string part = toLowerASCII(name);
  if (part.find("opus") != std::string::npos) return "opus";
  if (part.find("haiku") != std::string::npos) return "haiku";
  if (part.find("sonnet") != std::string::npos) return "sonnet";
  if (part.find("claude") != std::string::npos) return std::string(name);
  return "";
}

Result<ClaudeSessionReset> resetClaudeCodeSessions(std::string_view sessionUUID) {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return fail(Error("$HOME is empty"));
  ClaudeSessionReset out;
  // Only this conversation's session: the folder also holds other conversations' and the user's own.
  if (!sessionUUID.empty() && sessionUUID.find('/') == std::string_view::npos) {
    const std::string dir = claudeSessionDir();
    for (std::string_view ext : {".jsonl", ".json"}) {
      std::string path = dir + "/" + std::string(sessionUUID) + std::string(ext);
      struct stat st;
      if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
      if (::unlink(path.c_str()) == 0) ++out.removed;
    }
  }
  if (out.removed == 0) return fail(Error("no Claude CLI sessions found to reset"));
  KLOG("[compact] claude-code: removed {} Claude CLI session file(s)", out.removed);
  out.message = "Claude CLI sessions reset — next message starts a fresh context.";
  return out;
}

std::optional<ClaudeSessionUsage> getClaudeSessionUsage(std::string_view key) {
  std::shared_ptr<Database> db = agentDB();
  if (!db || key.empty()) return std::nullopt;
  ClaudeSessionUsage u;
  std::optional<std::string> uuid, model, updated;
  Status st = db->queryRow(Context::background(),
                           "SELECT session_key, session_uuid, model, input_tokens, output_tokens, "
                           "cache_read_tokens, cache_create_tokens, turn_count, last_updated "
                           "FROM claude_session_usage WHERE session_key=?",
                           dbArgs(key), u.sessionKey, uuid, model, u.inputTokens, u.outputTokens,
                           u.cacheReadTokens, u.cacheCreateTokens, u.turnCount, updated);
  if (!st) return std::nullopt;
  u.sessionUUID = uuid.value_or("");
  u.model = model.value_or("");
  u.lastUpdated = updated.value_or("");
  u.contextWindow = modelContextWindow(u.model.empty() ? config()->anthropicModel : u.model);
  if (u.contextWindow > 0) u.windowPct = static_cast<double>(u.inputTokens) / u.contextWindow;
  return u;
}

}  // namespace kelto
