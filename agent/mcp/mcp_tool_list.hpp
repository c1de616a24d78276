// What an outside server's tool list becomes: the tools kept under the caps, and the names they
// are offered to models under.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "mcp/mcp_client.hpp"

namespace kelto {

// No sane server comes near these; a list past them is cut, so one server cannot fill memory
// or every prompt.
inline constexpr std::size_t kMCPMaxToolsPerServer = 512;
inline constexpr std::size_t kMCPMaxSchemaBytesPerServer = 1024 * 1024;  // names, descriptions, schemas
// The part of a conversation's context window that outside tools together may take; a server
// whose tools do not fit in what is left is left out of that conversation.
inline constexpr double kMCPToolsWindowShare = 0.25;
// Providers take tool names of 1 to 64 letters, digits, "_" and "-".
inline constexpr std::size_t kMCPToolNameMax = 64;

[[nodiscard]] bool mcpModelToolName(std::string_view name);

struct MCPToolList {
  std::vector<MCPToolInfo> tools{};    // kept, in the server's order
  std::vector<std::string> offered{};  // index for index; empty: no name fits (not offered)
  std::string notice{};                // what was left out and why; empty when nothing was
};

// Keeps the first tools within the caps and names each: "mcp_<server>_<tool>" where that is a
// name models take (so names that work never change), otherwise the tool's name with each run
// of other characters as "_", cut to fit and numbered "_2", "_3" on a collision.
[[nodiscard]] MCPToolList mcpKeepTools(std::string_view server, std::vector<MCPToolInfo> listed);

// Bytes a tool adds to a prompt: its name, description and schema.
[[nodiscard]] std::size_t mcpToolBytes(const MCPToolInfo& tool);

}  // namespace kelto
