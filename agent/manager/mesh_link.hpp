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
  // The agent lock's state: true when engaged; an error when it cannot be read.
  std::function<Result<bool>()> agentLocked{};
  // Appends to the conversation's durable queue; a repeated id in the same conversation adds
  // nothing and succeeds.
  std::function<Status(const std::string& key, const std::string& id, const std::string& body,
                       const std::string& mode)>
      enqueue{};
  // The SDK runtime's answer to an "sdk.request" command.
  std::function<mesh::Result(const Context& ctx, const mesh::Config& server, const mesh::Command& cmd)> sdk{};
  // Whether a local project with this id exists.
  std::function<bool(std::string_view id)> projectExists{};
};
void setMeshLinkHooks(MeshLinkHooks hooks);
[[nodiscard]] MeshLinkHooks meshLinkHooks();

[[nodiscard]] mesh::Config meshConfig(const MeshServerConfig& server);
[[nodiscard]] MeshServerConfig meshServerConfig(const mesh::Config& server);

// The process-wide manager: an empty one (no servers, no readers) until startMesh replaces it.
[[nodiscard]] std::shared_ptr<mesh::Manager> meshManager();
// Tests: makes this the process-wide manager (nullptr: an empty one again).
void setMeshManagerForTesting(std::shared_ptr<mesh::Manager> manager);
// Builds the manager from the configuration's version and mesh_servers, with the agent's status,
// command handler and readers, once, after the database is open.
void startMesh();

// "working" with the running turn's mesh task id, or "idle".
[[nodiscard]] mesh::AgentStatus meshAgentStatus();
// The manager's handler, reached only through the connection's authorisation: read receipts go to
// the notification center, prompts and retries into the conversation's queue.
[[nodiscard]] mesh::Result handleMeshCommand(const Context& ctx, const mesh::Config& server, const mesh::Command& cmd);

// "mesh-" and the SHA-256 of the server's identity and the command id: a command re-sent on the
// same connection names the same queue row.
[[nodiscard]] std::string meshQueueMessageID(const mesh::Config& server, std::string_view commandID);

// Turn reports. meshTurnBegin reports "task.started" under a new task id when a server runs and
// gives that id (else an empty one) for the caller to stamp on the turn.
[[nodiscard]] std::string meshTurnBegin(std::string_view key);
// The mesh event type of a turn event ("tool.started", ...); nullopt for events not reported.
[[nodiscard]] std::optional<std::string> meshTurnEventType(std::string_view type, std::string_view status,
                                                           bool pendingRequest);
void meshTurnReport(std::string_view taskID, std::string_view key, std::string_view type,
                    std::string_view tool, std::string_view status, bool pendingRequest);
void meshTurnEnd(std::string_view taskID, std::string_view key, bool success);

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
