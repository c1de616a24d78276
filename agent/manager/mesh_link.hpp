// The agent side of the mesh link: the process-wide mesh manager built from mesh_servers, the
// command handler, and the notification and session readers its workers report from.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "manager/mesh/manager.hpp"

namespace kelto {

struct MeshServerConfig;

// What the mesh link reads of subsystems above the manager; the application fills it in.
struct MeshLinkHooks {
  // The mesh task id of the first registered turn that is not done; nullopt when none runs.
  std::function<std::optional<std::string>()> runningTurnTaskID{};
  // Whether a turn runs or is active in the conversation, or a live voice session holds it.
  std::function<bool(const std::string& key)> sessionWorking{};
  // The text with secrets and the Vault values the conversation may see masked.
  std::function<std::string(std::string_view key, std::string_view text)> redact{};
};
void setMeshLinkHooks(MeshLinkHooks hooks);
[[nodiscard]] MeshLinkHooks meshLinkHooks();

[[nodiscard]] mesh::Config meshConfig(const MeshServerConfig& server);
[[nodiscard]] MeshServerConfig meshServerConfig(const mesh::Config& server);

// The process-wide manager: an empty one (no servers, no readers) until startMesh replaces it.
[[nodiscard]] std::shared_ptr<mesh::Manager> meshManager();
// Builds the manager from the configuration's version and mesh_servers, with the agent's status,
// command handler and readers, once, after the database is open.
void startMesh();

// "working" with the running turn's mesh task id, or "idle".
[[nodiscard]] mesh::AgentStatus meshAgentStatus();
// The manager's handler, reached only through the connection's authorisation: read receipts go to
// the notification center; prompts and retries are not carried out by this build.
[[nodiscard]] mesh::Result handleMeshCommand(const Context& ctx, const mesh::Config& server, const mesh::Command& cmd);

// The notification reader and its saved mark over the operator notification store.
[[nodiscard]] Result<std::vector<mesh::Notification>> meshNotificationBatch(const Context& ctx,
                                                                           const mesh::Config& server,
                                                                           std::int64_t afterRevision);
[[nodiscard]] Status meshNotificationMark(const Context& ctx, const mesh::Config& server, std::int64_t revision);

// Trimmed, invalid UTF-8 bytes removed, cut to at most `limit` bytes on a character boundary.
[[nodiscard]] std::string meshText(std::string_view text, std::size_t limit);
// The snapshot reader: "snapshot busy" while another reading runs; a snapshot captured less than
// the cache time ago is returned again.
[[nodiscard]] Result<mesh::SessionSnapshot> meshSessions(const Context& ctx);
// The conversations active in the hour before `capture`, newest first, at most 100.
[[nodiscard]] Result<mesh::SessionSnapshot> readMeshSessions(const Context& ctx,
                                                             std::chrono::system_clock::time_point capture);
void resetMeshSessionCacheForTesting();

}  // namespace kelto
