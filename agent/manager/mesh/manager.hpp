// The mesh manager: one worker per configured Mesh server (at most sixteen), each redialling its
// connection with back-off and delivering events, heartbeats and the two periodic reports.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"
#include "manager/mesh/connection.hpp"
#include "manager/mesh/records.hpp"

namespace kelto::mesh {

inline constexpr std::size_t kMaxServers = 16;
inline constexpr std::size_t kEventQueue = 128;
inline constexpr std::size_t kEventDataMax = 8192;
inline constexpr std::size_t kNotificationBatchMax = 20;
inline constexpr std::size_t kReportBytesMax = 49152;
inline constexpr std::size_t kSnapshotSessionsMax = 100;

// Every wait of the mesh link.
struct MeshTiming {
  std::chrono::milliseconds heartbeat{std::chrono::seconds(15)};
  std::chrono::milliseconds reportTick{std::chrono::seconds(3)};
  std::chrono::milliseconds firstBackoff{std::chrono::seconds(1)};
  std::chrono::milliseconds maxBackoff{std::chrono::seconds(30)};
  std::chrono::milliseconds stableAfter{std::chrono::seconds(30)};  // up this long: back-off starts again
  std::chrono::milliseconds snapshotCache{std::chrono::seconds(5)};
  std::chrono::milliseconds eventMaxAge{std::chrono::minutes(5)};
  std::chrono::milliseconds publishTimeout{std::chrono::seconds(2)};
  std::chrono::milliseconds readerTimeout{std::chrono::milliseconds(500)};
};
// The timing in force: the defaults, with the heartbeat, report, back-off, stable and cache waits
// multiplied by KELTO_MESH_TIME_SCALE (a factor in (0, 1], for black-box tests), unless tests set
// their own.
[[nodiscard]] MeshTiming meshTiming();
void setMeshTimingForTesting(std::optional<MeshTiming> timing);

// The agent's status and the mesh task id of its running turn, for heartbeats.
struct AgentStatus {
  std::string status = "idle";
  std::string currentTaskID{};
};
using StatusFunc = std::function<AgentStatus()>;
using NotificationReader =
    std::function<kelto::Result<std::vector<Notification>>(const Context& ctx, const Config& server, std::int64_t after)>;
using NotificationsSaved = std::function<kelto::Status(const Context& ctx, const Config& server, std::int64_t revision)>;
using SessionReader = std::function<kelto::Result<SessionSnapshot>(const Context& ctx)>;
using DialFunc =
    std::function<kelto::Result<std::unique_ptr<Connection>>(const Context& ctx, const Handler& handler, const Config& server)>;

class Manager;
using Option = std::function<void(Manager&)>;
[[nodiscard]] Option WithSessions(SessionReader reader);
[[nodiscard]] Option WithNotifications(NotificationReader reader, NotificationsSaved saved);
// Tests: dial through this function instead of the broker.
[[nodiscard]] Option WithDialer(DialFunc dial);

class Manager {
 public:
  [[nodiscard]] static std::shared_ptr<Manager> New(std::string version, StatusFunc status, Handler handler,
                                                    std::initializer_list<Option> options = {});
  ~Manager();

  // Makes the running workers match the list: the first sixteen enabled, valid entries; an
  // unchanged entry keeps its worker, counters and connection.
  void Configure(const std::vector<Config>& servers);
  // Queues one event for every running worker; never blocks, never fails.
  void Emit(std::string_view type, std::string_view taskID, const nlohmann::json& data);
  // One status per running worker, in list order.
  [[nodiscard]] std::vector<mesh::Status> Status() const;
  [[nodiscard]] bool Enabled() const;
  // Stops every worker and waits until all have ended.
  void Close();

  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  struct Worker;
  struct Shared;

 private:
  Manager();
  friend Option WithSessions(SessionReader);
  friend Option WithNotifications(NotificationReader, NotificationsSaved);
  friend Option WithDialer(DialFunc);

  std::shared_ptr<Shared> shared_;  // with the running workers, which the workers read too
  std::mutex mu_;  // Configure and Close
};

// true when the duration passed, false when the context ended first.
[[nodiscard]] bool wait(const Context& ctx, std::chrono::nanoseconds d);

}  // namespace kelto::mesh
