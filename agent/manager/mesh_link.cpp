// The process-wide mesh manager, its command handler, its notification reader over the operator
// notification store, and the snapshot of recent conversations the workers report.
#include "manager/mesh_link.hpp"

#include <atomic>
#include <mutex>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "session/notifications.hpp"

namespace kelto {
namespace {

std::mutex& meshLinkHooksMu() {
  static auto* mu = new std::mutex();
  return *mu;
}
MeshLinkHooks& hooksRef() {
  static auto* h = new MeshLinkHooks();
  return *h;
}

std::atomic<std::shared_ptr<mesh::Manager>>& managerSlot() {
  // An empty manager from the start, so calls before startMesh do nothing.
  static auto* slot =
      new std::atomic<std::shared_ptr<mesh::Manager>>(mesh::Manager::New("development", nullptr, nullptr));
  return *slot;
}

std::vector<mesh::Config> meshConfigs(const std::vector<MeshServerConfig>& servers) {
  std::vector<mesh::Config> out;
  out.reserve(servers.size());
  for (const MeshServerConfig& s : servers) out.push_back(meshConfig(s));
  return out;
}

mesh::Result rejected(const mesh::Command& cmd, std::string message = {}, std::string code = {}) {
  return mesh::Result{.code = std::move(code), .id = cmd.id, .status = "rejected", .message = std::move(message)};
}

// What a result tells a server passes the same masking as the notifications.
mesh::Result redactResult(const mesh::Command& cmd, mesh::Result r) {
  const auto redact = meshLinkHooks().redact;
  if (!redact) return r;
  r.message = redact(cmd.sessionID, r.message);
  if (!r.data.empty()) {
    std::string masked = redact(cmd.sessionID, r.data);
    // Masking that broke the JSON leaves no data rather than a broken record.
    r.data = checkValidJSON(masked) ? std::move(masked) : std::string();
  }
  return r;
}

}  // namespace

MeshLinkHooks meshLinkHooks() {
  std::lock_guard lk(meshLinkHooksMu());
  return hooksRef();
}

void setMeshLinkHooks(MeshLinkHooks h) {
  std::lock_guard lk(meshLinkHooksMu());
  hooksRef() = std::move(h);
}

mesh::Config meshConfig(const MeshServerConfig& s) {
  return mesh::Config{.sdkProjectID = s.sdkProjectID,
                      .id = s.id,
                      .url = s.url,
                      .workspaceID = s.workspaceID,
                      .agentID = s.agentID,
                      .username = s.username,
                      .password = s.password,
                      .permission = s.permission,
                      .enabled = s.enabled};
}

MeshServerConfig meshServerConfig(const mesh::Config& s) {
  return MeshServerConfig{.sdkProjectID = s.sdkProjectID,
                          .id = s.id,
                          .url = s.url,
                          .workspaceID = s.workspaceID,
                          .agentID = s.agentID,
                          .username = s.username,
                          .password = s.password,
                          .permission = s.permission,
                          .enabled = s.enabled};
}

std::shared_ptr<mesh::Manager> meshManager() { return managerSlot().load(); }

void setMeshManagerForTesting(std::shared_ptr<mesh::Manager> manager) {
  managerSlot().store(manager ? std::move(manager) : mesh::Manager::New("development", nullptr, nullptr));
}

void startMesh() {
  const auto cfg = config();
  auto manager = mesh::Manager::New(cfg->version.empty() ? std::string(kBuildVersion) : cfg->version, meshAgentStatus,
                                    handleMeshCommand,
                                    {mesh::WithSessions(meshSessions),
                                     mesh::WithNotifications(meshNotificationBatch, meshNotificationMark)});
  managerSlot().store(manager);
  manager->Configure(meshConfigs(cfg->meshServers));
}

mesh::AgentStatus meshAgentStatus() {
  const auto running = meshLinkHooks().runningTurnTaskID;
  if (!running) return {};
  auto task = running();
  if (!task) return {};
  return mesh::AgentStatus{.status = "working", .currentTaskID = std::move(*task)};
}

std::string meshQueueMessageID(const mesh::Config& server, std::string_view commandID) {
  std::string identity;
  for (const std::string* part : {&server.id, &server.url, &server.workspaceID, &server.agentID}) {
    identity += *part;
    identity += '\0';
  }
  identity += commandID;
  return "mesh-" + sha256Hex(identity);
}

namespace {

constexpr std::size_t kMeshPromptMax = 8192;
constexpr std::size_t kMeshToolMax = 128;
constexpr std::string_view kRetryText =
    "Please retry the last failed or interrupted task in this conversation. Inspect its current state and "
    "any "
    "partial effects before acting; do not repeat a completed action. Keep the conversation's existing "
    "permissions and ask for any required approvals.";

// A conversation a server may add to: stored rows, no child conversation, not archived.
Result<bool> meshConversationOpen(const Context& ctx, const std::string& key) {
  if (key.starts_with("subagent:")) return false;
  auto db = agentDB();
  std::int64_t rows = 0;
  TRY(db->queryRow(ctx, "SELECT COUNT(*) FROM (SELECT 1 FROM conversations WHERE session_key = ? LIMIT 1) x",
                   dbArgs(key), rows));
  if (rows == 0) return false;
  std::int64_t archived = 0;
  if (auto st = db->queryRow(ctx, "SELECT COALESCE(archived, 0) FROM session_meta WHERE session_key = ?",
                             dbArgs(key), archived);
      !st && !errorIs(st.error(), errNoRows()))
    return fail(st.error());
  return archived == 0;
}

mesh::Result meshConversationCommand(const Context& ctx, const mesh::Config& server,
                                     const mesh::Command& cmd) {
  if (server.permission != "manage" || ctx.done()) return rejected(cmd, "Management access unavailable");
  if (!databaseOpen() || !agentDB()) return rejected(cmd, "Conversation storage unavailable");
  const MeshLinkHooks h = meshLinkHooks();
  // No lock reader means no way to know: refuse, as for an unreadable state.
  const Result<bool> locked = h.agentLocked ? h.agentLocked() : Result<bool>(fail("lock state unavailable"));
  if (!locked || *locked) return rejected(cmd, "Agent is locked or lock status unavailable");
  const Result<bool> open = meshConversationOpen(ctx, cmd.sessionID);
  if (!open || !*open) return rejected(cmd, "Choose an existing conversation");
  std::string text;
  if (cmd.action == "retry") {
    if (h.sessionWorking && h.sessionWorking(cmd.sessionID))
      return rejected(cmd, "Conversation is still running");
    text = kRetryText;
  } else {
    const std::string_view prompt = trimSpace(cmd.prompt);
    if (prompt.empty() || prompt.size() > kMeshPromptMax)
      return rejected(cmd, "Provide a prompt of up to 8192 bytes");
    text = prompt;
  }
  if (ctx.done()) return rejected(cmd, "Connection removed");
  const std::string body = "[Mesh: " + server.id + "]\n" + text;
  if (!h.enqueue || !h.enqueue(cmd.sessionID, meshQueueMessageID(server, cmd.id), body, "steer"))
    return rejected(cmd, "Conversation cannot accept this message; check its queue and retention status");
  return mesh::Result{.id = cmd.id,
                      .status = "queued",
                      .message = "Added to the conversation; existing tool permissions still apply"};
}

}  // namespace

mesh::Result handleMeshCommand(const Context& ctx, const mesh::Config& server, const mesh::Command& cmd) {
  if (cmd.action == "notification.read") {
    if (!ctx.done() && markNotificationRead(ctx, cmd.notificationID))
      return mesh::Result{.id = cmd.id, .status = "queued", .message = "Notification marked as read"};
    return rejected(cmd);
  }
  if (cmd.action == "sdk.request") {
    if (const auto sdk = meshLinkHooks().sdk) return sdk(ctx, server, cmd);
    return rejected(cmd, "SDK access is disabled, invalid or expired", "sdk_access_denied");
  }
  if (cmd.action == "prompt" || cmd.action == "retry")
    return redactResult(cmd, meshConversationCommand(ctx, server, cmd));
  return rejected(cmd, "Unsupported action");
}

std::string meshTurnBegin(std::string_view key) {
  const auto manager = meshManager();
  if (!manager->Enabled()) return {};
  std::string id = randomHex(16);
  manager->Emit("task.started", id, nlohmann::json{{"session_id", std::string(key)}});
  return id;
}

std::optional<std::string> meshTurnEventType(std::string_view type, std::string_view status,
                                             bool pendingRequest) {
  if (type == "tool_use") return "tool.started";
  if (type == "tool_result")
    return status == "failed" || status == "blocked" || status == "canceled" ? "tool.failed"
                                                                             : "tool.completed";
  if (type == "user_request" && pendingRequest) return "task.waiting";
  return std::nullopt;
}

void meshTurnReport(std::string_view taskID, std::string_view key, std::string_view type,
                    std::string_view tool, std::string_view status, bool pendingRequest) {
  if (taskID.empty()) return;
  const auto meshType = meshTurnEventType(type, status, pendingRequest);
  if (!meshType) return;
  const auto manager = meshManager();
  if (!manager->Enabled()) return;
  manager->Emit(*meshType, taskID,
                nlohmann::json{{"session_id", std::string(key)}, {"tool", meshText(tool, kMeshToolMax)}});
}

void meshTurnEnd(std::string_view taskID, std::string_view key, bool success) {
  if (taskID.empty()) return;
  meshManager()->Emit(success ? "task.completed" : "task.failed", taskID,
                      nlohmann::json{{"session_id", std::string(key)}});
}

Result<std::vector<mesh::Notification>> meshNotificationBatch(const Context& ctx, const mesh::Config& server,
                                                              std::int64_t afterRevision) {
  const std::vector<MeshNotice> notices = TRY(meshNotifications(ctx, meshServerConfig(server), afterRevision));
  std::vector<mesh::Notification> out;
  out.reserve(notices.size());
  for (const MeshNotice& n : notices) {
    out.push_back(mesh::Notification{.id = n.id,
                                     .revision = n.revision,
                                     .subject = n.subject,
                                     .body = n.body,
                                     .severity = n.severity,
                                     .source = n.source,
                                     .sessionID = n.sessionID,
                                     .createdAt = n.createdAt,
                                     .readAt = n.readAt});
  }
  return out;
}

Status meshNotificationMark(const Context& ctx, const mesh::Config& server, std::int64_t revision) {
  return meshNotificationsSaved(ctx, meshServerConfig(server), revision);
}

}  // namespace kelto
