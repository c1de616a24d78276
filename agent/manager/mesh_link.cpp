// The process-wide mesh manager, its command handler, its notification reader over the operator
// notification store, and the snapshot of recent conversations the workers report.
#include "manager/mesh_link.hpp"

#include <atomic>
#include <mutex>

#include "base/json.hpp"
#include "base/text.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "session/notifications.hpp"

namespace kelto {
namespace {

std::mutex& hooksMu() {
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
  std::lock_guard lk(hooksMu());
  return hooksRef();
}

void setMeshLinkHooks(MeshLinkHooks h) {
  std::lock_guard lk(hooksMu());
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

mesh::Result handleMeshCommand(const Context& ctx, const mesh::Config&, const mesh::Command& cmd) {
  if (cmd.action == "notification.read") {
    if (!ctx.done() && markNotificationRead(ctx, cmd.notificationID))
      return mesh::Result{.id = cmd.id, .status = "queued", .message = "Notification marked as read"};
    return rejected(cmd);
  }
  if (cmd.action == "sdk.request") return rejected(cmd, "SDK access is disabled, invalid or expired", "sdk_access_denied");
  if (cmd.action == "prompt" || cmd.action == "retry") return redactResult(cmd, rejected(cmd, "Management unavailable"));
  return rejected(cmd, "Unsupported action");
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
