// MCP server records: validation, the access rule, masked views, and the local management
// operations that add, replace, remove and list configured servers.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "core/config.hpp"

namespace kelto {

// Restricted: access other than global, or any project ids.
[[nodiscard]] bool mcpRestricted(const MCPServerConfig& s);
[[nodiscard]] bool mcpOpenToProject(const MCPServerConfig& s, std::string_view projectID);
[[nodiscard]] bool mcpToolExposed(const MCPServerConfig& s, std::string_view tool);

// Checks and normalises the record in place; the error text, or none.
[[nodiscard]] std::optional<std::string> mcpValidate(MCPServerConfig& s);
[[nodiscard]] std::optional<std::string> validateMCPAccess(MCPServerConfig& s);
// Why a record the agent did not validate cannot be connected (a bad name, an unknown transport,
// a missing command or URL); none when it can.
[[nodiscard]] std::optional<std::string> mcpStartProblem(const MCPServerConfig& s);
// Trims the name and infers or normalises the transport of a record read from a file or the
// environment ("streamable-http" is our http).
void mcpNormalizeTransport(MCPServerConfig& s);

// Empty values left out, 1-10 bytes as "••••", longer ones as 5 bytes, "…" and 4 bytes.
[[nodiscard]] std::map<std::string, std::string> mcpMaskValues(const std::map<std::string, std::string>& values);
// The map to store when an edit comes back from a masked view; none keeps the stored map.
[[nodiscard]] std::map<std::string, std::string> mergeSecrets(
    const std::map<std::string, std::string>& stored,
    const std::optional<std::map<std::string, std::string>>& incoming);

// A record with the keys in their order, headers and env masked.
[[nodiscard]] nlohmann::ordered_json mcpRecordView(const MCPServerConfig& s);
// An edit: the record, and which of its maps and lists were given at all.
struct MCPServerEdit {
  MCPServerConfig record{};
  bool headersGiven = true;
  bool envGiven = true;
  bool projectIDsGiven = true;
};
// A record as JSON (the config.json keys); unknown keys are ignored.
[[nodiscard]] Result<MCPServerEdit> mcpServerEditFromJSON(const nlohmann::json& j);

// Held (write side) for a whole local edit, read side for listings.
std::shared_mutex& mcpConfigLock();

[[nodiscard]] std::string existingSessionProjectID(std::string_view sessionKey);
// Any configured or running server restricted; the caller holds mcpConfigLock.
[[nodiscard]] bool mcpHasProjectRestrictionsLocked();

struct MCPReady {
  bool healthy = false;
  std::vector<std::string> tools{};
  std::string lastError{};
};
[[nodiscard]] MCPReady mcpWaitReady(std::string_view name, std::chrono::nanoseconds wait);

// The view (or the validation, save or apply error).
[[nodiscard]] Result<nlohmann::ordered_json> mcpUpsertLocal(bool merge, MCPServerEdit edit);
[[nodiscard]] Result<nlohmann::ordered_json> mcpUpsertLocalLocked(bool merge, MCPServerEdit edit);
[[nodiscard]] Status mcpRemoveLocal(std::string_view name);
[[nodiscard]] Status mcpRemoveLocalLocked(std::string_view name);
// Saves the configuration and applies its list with the stored auto-approve flag.
[[nodiscard]] Status mcpApplyLocal();
// The views of every configured server sorted by name; tool names only with withTools.
[[nodiscard]] std::vector<nlohmann::ordered_json> mcpListLocalViews(bool withTools);

}  // namespace kelto
