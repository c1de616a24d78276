// The Kimi Code CLI's folders, model flag, transcript files and print-mode output lines.
#include "cli_engines/kimi_cli.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "cli_engines/cli_shared.hpp"

namespace kelto {
namespace {

using nlohmann::json;

// Finds the Kimi CLI's files on disk and sorts its output lines by role: meta lines bring the
// session id, tool lines bring results, assistant lines bring either answer text or tool calls.
// The answer and both counters belong to the caller and are only added to, so they must carry over
// from line to line and start fresh for each run. The dispatcher does not call onError or onDone.
std::string kimiCliStr(const json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::string kimiConfigDir() {
  if (const char* env = std::getenv("KIMI_CODE_HOME"); env != nullptr && *env != '\0') return env;
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.kimi-code";
}

std::string kimiCredentialsPath() { return kimiConfigDir() + "/credentials"; }

std::string normalizeKimiCLIModel(std::string_view model) {
  std::string_view m = trimSpace(model);
  if (m.empty() || m == "kimi-cli") return "";
  if (m.size() > 9 && m.starts_with("kimi-code/")) return std::string(m);
  // Case is ignored for the comparison only: " Kimi-X " gives "Kimi-X".
  if (m.size() > 3 && toLowerASCII(m).starts_with("kimi")) return std::string(m);
  return "";
}

// The explicit length 6 keeps the NUL in the set of refused characters; read as a C string the set
// would end at the backslash. A missing sessions folder leaves the list empty and gives "".
std::string kimiWireFilePath(std::string_view id) {
  // The id comes from the CLI's output: it must name one folder, nothing above or beside it.
  if (id.empty() || id == "." || id.find("..") != std::string_view::npos ||
      id.find_first_of(std::string_view("/*?[\\\0", 6)) != std::string_view::npos)
    return "";
  const std::string sessions = kimiConfigDir() + "/sessions";
  std::vector<std::string> dirs;
  if (DIR* d = ::opendir(sessions.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") dirs.push_back(std::move(n));
    }
    ::closedir(d);
  }
  // readdir promises no order; sorting makes the same folder win each time when several hold the
  // id.
  std::sort(dirs.begin(), dirs.end());
  for (const std::string& dir : dirs) {
    std::string path = sessions + "/" + dir + "/" + std::string(id) + "/agents/main/wire.jsonl";
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) return path;
  }
  return "";
}

std::int64_t kimiWireFileSize(std::string_view id) {
  const std::string path = kimiWireFilePath(id);
  struct stat st;
  // The file can vanish between the search and this second stat, which then also gives 0.
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  return st.st_size;
}

void dispatchKimiEvent(const json& line, const KimiStreamCallbacks& cb, std::string& answer, int& toolUses,
                       int& toolResults) {
  // A role is found only in a JSON object, so the branches below may call find on the line without
  // testing its type.
  const std::string role = kimiCliStr(line, "role");
  if (role == "meta") {
    const std::string type = kimiCliStr(line, "type");
    if (type == "system.version") {
      auto it = line.find("version");
      KLOG("[kimi-cli] version {}", it == line.end() ? "" : it->is_string() ? it->get<std::string>() : it->dump());
    } else if (type == "session.resume_hint") {
      if (std::string id = kimiCliStr(line, "session_id"); !id.empty()) {
        KLOG("[kimi-cli] session id {}", id);
        if (cb.onSession) cb.onSession(id);
      }
    }
  } else if (role == "tool") {
    ++toolResults;
    auto it = line.find("content");
    // A result without content is still counted and reported, as the text made from a JSON null.
    const std::string text = it != line.end() ? stringifyShort(*it) : stringifyShort(json());
    if (cb.onToolResult) cb.onToolResult(kimiCliStr(line, "tool_call_id"), text);
  } else if (role == "assistant") {
    auto calls = line.find("tool_calls");
    // A "tool_calls" that is null, no list or empty counts as none, and the text is then part of
    // the answer. It is added untrimmed, since a piece of pure whitespace may separate two others.
    if (calls == line.end() || !calls->is_array() || calls->empty()) {
      if (std::string text = kimiCliStr(line, "content"); !text.empty()) {
        answer += text;
        if (cb.onText) cb.onText(text);
      }
      return;
    }
    if (std::string text = kimiCliStr(line, "content"); !trimSpace(text).empty() && cb.onCommentary) cb.onCommentary(text);
    for (const json& call : *calls) {
      ++toolUses;
      std::string name;
      if (call.is_object()) {
        auto fn = call.find("function");
        if (fn != call.end()) name = kimiCliStr(*fn, "name");
      }
      // An entry that is no object still counts and is reported with an empty name and id, so the
      // counter grows by the length of the list.
      if (cb.onToolUse) cb.onToolUse(name, kimiCliStr(call, "id"));
    }
  }
}

}  // namespace kelto
