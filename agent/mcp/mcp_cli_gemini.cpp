// The Gemini CLI system defaults with the agent's tools added, written beside the original.
#include <cerrno>
#include <cstdlib>
#include <unistd.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/program_path.hpp"
#include "mcp/cli_bridge.hpp"
#include "mcp/mcp_cli_kb.hpp"

namespace kelto {
namespace {

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string geminiSystemDefaultsPath() {
  if (std::string p = envOrEmpty("GEMINI_CLI_SYSTEM_DEFAULTS_PATH"); !p.empty()) return p;
  std::string settings = envOrEmpty("GEMINI_CLI_SYSTEM_SETTINGS_PATH");
  if (settings.empty()) settings = "/etc/gemini-cli/settings.json";
  const std::string dir = folderOf(settings);
  if (dir == ".") return "system-defaults.json";
  return dir == "/" ? "/system-defaults.json" : dir + "/system-defaults.json";
}

Result<MCPConfigFile> writeGeminiKBConfig(const Context& ctx, const std::string& dir) {
  CLIToolBridge bridge = TRY(startCLIToolBridge(ctx));
  auto failStop = [&](Error e) -> Result<MCPConfigFile> {
    bridge.stop();
    return fail(std::move(e));
  };
  std::string text = "{}";
  if (auto read = readFile(geminiSystemDefaultsPath()); read) {
    text = std::move(*read);
  } else if (!isNotExist(read.error())) {
    return failStop(Error::wrap("read Gemini system defaults", read.error()));
  }
  auto doc = parseOrderedJSON(text);
  if (!doc || !doc->is_object())
    return failStop(Error("Gemini system defaults must be a JSON object; original settings were not changed"));
  auto servers = doc->find("mcpServers");
  if (servers == doc->end() || servers->is_null()) {
    (*doc)["mcpServers"] = nlohmann::ordered_json::object();
  } else if (!servers->is_object()) {
    return failStop(Error("Gemini mcpServers must be an object"));
  }
  const std::string exe = startedExecutablePath();
  if (exe.empty()) return failStop(Error("cannot find executable path"));
  nlohmann::ordered_json entry = agentToolsServerEntry(exe, bridge);
  entry["timeout"] = 120000;  // the CLI's tool-call limit, in milliseconds
  (*doc)["mcpServers"]["kelto-kb-" + bridge.token.substr(0, 12)] = std::move(entry);
  // The CLI skips a defaults file whose folder others may write to, as the system's temporary
  // folder is: the file goes into a private folder of its own there.
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = !dir.empty() ? dir : tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string folder = base + "/kelto-gemini-XXXXXX";
  if (::mkdtemp(folder.data()) == nullptr) return failStop(osError("mkdtemp", folder, errno));
  auto path = writeOwnerOnlyConfig(folder, "kelto-gemini-kb-", dumpJSON(*doc));
  if (!path) {
    (void)::rmdir(folder.c_str());  // best effort: the folder is empty
    return failStop(path.error());
  }
  auto stop = bridge.stop;
  return MCPConfigFile{.path = *path, .cleanup = [stop, p = *path, folder] {
                         stop();
                         (void)removeFile(p);  // best effort: a file already gone is fine
                         (void)::rmdir(folder.c_str());
                       }};
}

}  // namespace kelto
