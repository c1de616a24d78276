// CLI system prompt: the conversation's persona, who and where the agent is, and its workspace notes.
#include "cli_turns/cli_prompt.hpp"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <dirent.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "cli_engines/cli_shared.hpp"
#include "core/config.hpp"
#include "core/env.hpp"
#include "core/store.hpp"
#include "knowledge/persisted_memory.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"
#include "session/workspace.hpp"
#include "turns/model_history.hpp"
#include "turns/turn_prompt.hpp"

namespace kelto {
namespace {

constexpr std::string_view kIdentity =
    "\n\n## Agent Identity\n- Name: {}\n- Role: {}\n- Server: {}\n- Workspace: {}\n\n## Current Time\n- Local: {}\n"
    "- UTC: {}\nThis is the authoritative current time. Do not rely on training cutoff dates.\n\n"
    "## Telegram-Friendly Formatting\nWhen this turn is a reply that will be delivered through Telegram (your\n"
    "runtime sets channel hints), avoid Markdown features Telegram does not\nrender:\n"
    "- Do NOT emit Markdown tables (rows like \"| col | col |\" with \"---\"\n"
    "  separators). Use bulleted lists instead: each row becomes one bullet,\n"
    "  key:value pairs separated by commas or short labels.\n"
    "- Do NOT use heading levels (the # character at line start). Use *bold*\n  or short ALL-CAPS labels instead.\n"
    "- Inline code wrapped in single backticks renders fine. So do *italic*\n"
    "  and *bold*. Triple-backtick code blocks render as monospace.\n"
    "- Keep replies tight; long messages overflow into multiple Telegram\n"
    "  messages, which fragments the answer.\n\n"
    "## Tool Output Discipline\nNEVER fabricate, invent, paraphrase, or \"fill in\" tool output.\n"
    "- Only report values (SHAs, timestamps, exit codes, file contents, HTTP status codes, command output) that "
    "appeared verbatim in a tool_result block within the current turn.\n"
    "- If a tool was not actually invoked in this turn, you MUST NOT claim its result. Say \"I have not run that "
    "yet\" and then invoke the tool.\n"
    "- After running a shell command, quote the actual stdout/stderr verbatim. Do not summarize as \"✅ Push "
    "succeeded\" or \"Everything up-to-date\" without showing the literal output that proves it.\n"
    "- After ANY git push, you MUST also run \"git ls-remote <remote> <branch>\" and include its raw stdout "
    "before claiming the push reached the remote. Local exit code 0 alone is NOT proof.\n"
    "- If a tool returned an error, an empty result, or a timeout, state that explicitly.\n"
    "- If you \"remember\" a SHA or timestamp from earlier in the conversation, re-verify it with a fresh tool "
    "call before reusing it. History is not proof of current state.\n";

std::string formatTime(std::time_t t, bool utc) {
  std::tm tm{};
  if (utc) ::gmtime_r(&t, &tm);
  else ::localtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, utc ? "%Y-%m-%dT%H:%M:%SZ" : "%a, %d %b %Y %H:%M:%S %Z", &tm);
  return std::string(buf, n);
}

// A readable, non-empty file cut to limit bytes with a marker.
std::string noteFile(const std::string& path, std::size_t limit) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  Result<std::string> text = readFileLimited(path, 64ull << 20);
  if (!text || text->empty()) return "";
  if (text->size() > limit) return std::string(cutBytes(*text, limit)) + "\n...(truncated)";
  return *text;
}

bool hasSavedPrompt(const std::string& key) {
  const std::string id = getSessionPrefs(key).prompt;
  if (id.empty()) return false;
  auto prompt = getPrompt(id);
  return prompt && !trimSpace(prompt->body).empty();
}

}  // namespace

std::string cliSystemPromptText(const std::string& key, std::string_view extra) {
  auto cfg = config();
  std::string base = effectiveSoul(key);
  if (auto it = cfg->personas.find("custom"); it != cfg->personas.end() && !it->second.systemPrompt.empty() &&
                                              !hasSavedPrompt(key)) {
    base = base.empty() ? it->second.systemPrompt : it->second.systemPrompt + "\n\n---\n\n" + base;
  }
  if (base.empty() && trimSpace(extra).empty()) return "";

  std::string host = hostname();
  if (host.empty()) host = "unknown";
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::string out = base;
  out += fmt::format(fmt::runtime(kIdentity), cfg->agentName, cfg->agentRole, host, cfg->workspaceDir,
                     formatTime(now, false), formatTime(now, true));

  if (std::string memory = readPersistedMemoryForSession(""); !memory.empty()) {
    out += "\n\n## Your Memory (MEMORY.md)\n" + memory;
  }
  const std::string ws = cfg->workspaceDir;
  if (!ws.empty()) {
    for (const char* name : {"TOOLS.md", "AGENTS_DIRECTORY.md", "KNOWLEDGE_BASE.md"}) {
      if (std::string text = noteFile(ws + "/" + name, 4096); !text.empty())
        out += "\n\n## " + std::string(name) + "\n" + text;
    }
    std::vector<std::string> names;
    if (DIR* d = ::opendir((ws + "/memory").c_str())) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(std::move(n));
      }
      ::closedir(d);
    }
    std::sort(names.begin(), names.end());
    // The newest two entries, newest first; a folder among them still takes its place.
    for (std::size_t i = 0; i < 2 && i < names.size(); ++i) {
      const std::string& name = names[names.size() - 1 - i];
      if (std::string text = noteFile(ws + "/memory/" + name, 3000); !text.empty())
        out += "\n\n## Memory: " + name + "\n" + text;
    }
  }
  if (!trimSpace(extra).empty()) out += "\n\n" + std::string(extra);
  return out;
}

std::string buildGeminiPrompt(const Context& ctx, const std::string& key, const std::string& text,
                              std::size_t maxBytes) {
  std::string head;
  if (std::string sys = cliSystemPromptText(key, ""); !sys.empty()) head += sys + "\n\n";
  head += sessionWorkspacePrompt(key);
  Result<std::vector<Message>> model = modelConversationHistory(ctx, key, 20);
  std::vector<Message> history = model ? std::move(*model) : getConversationHistory(ctx, key, 20);
  auto contentText = [](const Message& m) -> std::string {
    if (const auto* t = std::get_if<std::string>(&m.content)) return *t;
    if (const auto* j = std::get_if<nlohmann::json>(&m.content)) return messageContentString(*j);
    if (std::holds_alternative<std::monostate>(m.content)) return "";
    Result<nlohmann::ordered_json> j = toJSON(m);
    return j && j->contains("content") ? dumpJSON((*j)["content"]) : "";
  };
  if (!history.empty() && history.back().role == "user" && contentText(history.back()) == text) history.pop_back();
  std::vector<std::string> turns;
  std::size_t size = head.size() + text.size();
  for (const Message& m : history) {
    turns.push_back((m.role == "assistant" ? "Assistant" : "User") + std::string(": ") + contentText(m) + "\n\n");
    size += turns.back().size();
  }
  // Past the budget the oldest turns go first; the current message always stays.
  constexpr std::size_t kFrame = std::string_view("# Conversation so far\n# Current message\n").size();
  std::size_t first = 0;
  while (first < turns.size() && size + kFrame > maxBytes) size -= turns[first++].size();
  std::string out = std::move(head);
  if (first < turns.size()) {
    out += "# Conversation so far\n";
    for (std::size_t i = first; i < turns.size(); ++i) out += turns[i];
    out += "# Current message\n";
  }
  out += text;
  return out;
}

Result<std::string> buildClaudeCodeSystemPromptFile(const std::string& key, std::string_view extra,
                                                    const std::string& dir) {
  const std::string text = cliSystemPromptText(key, extra);
  if (text.empty()) return std::string();
  std::string folder = dir.empty() ? envValue("TMPDIR") : dir;
  if (folder.empty()) folder = "/tmp";
  for (int attempt = 0;; ++attempt) {
    std::string path = folder + "/kelto-claude-prompt-" + randomHex(8) + ".md";
    Status st = writeFileExclusive(path, text, 0600);
    if (st) return path;
    if (isExist(st.error()) && attempt < 10) continue;
    return fail(Error::wrap("create prompt tmp", st.error()));
  }
}

}  // namespace kelto
