// The caps on an outside server's tool list and the names its tools are offered under.
#include "mcp/mcp_tool_list.hpp"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json.hpp"

namespace kelto {
namespace {

bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// Each run of characters a model name cannot hold becomes one "_" (a UTF-8 letter is one run).
std::string readable(std::string_view name) {
  std::string out;
  bool inRun = false;
  for (char c : name) {
    if (nameChar(c)) {
      out.push_back(c);
      inRun = false;
    } else if (!inRun) {
      out.push_back('_');
      inRun = true;
    }
  }
  return out.empty() ? std::string("tool") : out;
}

}  // namespace

bool mcpModelToolName(std::string_view name) {
  return !name.empty() && name.size() <= kMCPToolNameMax && std::ranges::all_of(name, nameChar);
}

std::size_t mcpToolBytes(const MCPToolInfo& tool) {
  return tool.name.size() + tool.description.size() + dumpJSON(tool.inputSchema).size();
}

MCPToolList mcpKeepTools(std::string_view server, std::vector<MCPToolInfo> listed) {
  MCPToolList out;
  const std::size_t count = listed.size();
  std::size_t bytes = 0;
  for (MCPToolInfo& t : listed) {
    if (out.tools.size() == kMCPMaxToolsPerServer) break;
    bytes += mcpToolBytes(t);
    if (bytes > kMCPMaxSchemaBytesPerServer) break;
    out.tools.push_back(std::move(t));
  }
  if (out.tools.size() < count) {
    out.notice = fmt::format(
        "listed {} tools; kept the first {}: a server may add at most {} tools and {} bytes of tool schemas",
        count, out.tools.size(), kMCPMaxToolsPerServer, kMCPMaxSchemaBytesPerServer);
  }

  // Names that already work are taken first, so no mapped name can take one from them.
  const std::string prefix = fmt::format("mcp_{}_", server);
  std::unordered_set<std::string> taken;
  std::unordered_set<std::string_view> own;
  out.offered.assign(out.tools.size(), std::string());
  std::vector<std::size_t> mapped;
  for (std::size_t i = 0; i < out.tools.size(); ++i) {
    const std::string& name = out.tools[i].name;
    if (!own.insert(name).second) continue;  // a second tool of one name is never reached
    if (std::string full = prefix + name; mcpModelToolName(full)) {
      taken.insert(full);
      out.offered[i] = std::move(full);
    } else {
      mapped.push_back(i);
    }
  }
  std::size_t unnamed = 0;
  const std::size_t room = kMCPToolNameMax > prefix.size() ? kMCPToolNameMax - prefix.size() : 0;
  for (std::size_t i : mapped) {
    const std::string base = readable(out.tools[i].name);
    std::string name = prefix + base.substr(0, room);
    for (int n = 2; room > 0 && taken.contains(name); ++n) {
      const std::string suffix = fmt::format("_{}", n);
      name = suffix.size() < room ? prefix + base.substr(0, room - suffix.size()) + suffix : std::string();
      if (name.empty()) break;
    }
    if (room == 0 || name.empty()) {
      ++unnamed;
      continue;
    }
    taken.insert(name);
    out.offered[i] = std::move(name);
  }
  if (unnamed > 0) {
    if (!out.notice.empty()) out.notice += "; ";
    out.notice += fmt::format("{} tools offered under no name: the server's name leaves no room for them within {} "
                              "characters",
                              unnamed, kMCPToolNameMax);
  }
  return out;
}

}  // namespace kelto
