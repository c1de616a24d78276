// The operator's notification center: the notify_admin tool, the notices the database triggers
// file, the web UI listing and marking read, and the pull by which mesh servers copy them.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

class Database;
struct MeshServerConfig;

// One notice as the mesh link sends it.
struct MeshNotice {
  std::string id{};
  std::int64_t revision = 0;
  std::string subject{};
  std::string body{};
  std::string severity{};
  std::string source{};
  std::string sessionID{};
  std::int64_t createdAt = 0;  // Unix ms
  std::int64_t readAt = 0;     // Unix ms of the first reading; 0 = unread
};

inline constexpr std::size_t kNotificationSubjectMax = 240;  // code points
inline constexpr std::size_t kNotificationBodyMax = 2000;    // code points

// The triggers on cycle_loops, created only once that table exists; the cycle schema step calls
// it again after making the table.
[[nodiscard]] Status ensureCycleNotificationTriggers(Database& db);

// The notify_admin tool for the conversation sessionKey.
[[nodiscard]] Result<std::string> executeNotifyAdmin(const Context& ctx, std::string_view sessionKey,
                                                     std::string_view rawInput);

// Vault values of the notice's conversation and secrets masked; subject and body cut to their
// limits; a blank subject becomes "Agent report".
[[nodiscard]] MeshNotice sanitizeNotification(MeshNotice n);

// The destination key of a mesh server: hex SHA-256 of its id, url, workspace and agent ids
// joined by NUL.
[[nodiscard]] std::string meshNotificationDestination(const MeshServerConfig& server);
// At most 20 notices above `afterRevision` (0: above the destination's saved mark) in revision order.
[[nodiscard]] Result<std::vector<MeshNotice>> meshNotifications(const Context& ctx,
                                                                        const MeshServerConfig& server,
                                                                        std::int64_t afterRevision);
// Records that the destination received everything up to `revision`; a lower mark never wins.
[[nodiscard]] Status meshNotificationsSaved(const Context& ctx, const MeshServerConfig& server,
                                            std::int64_t revision);

// Sets read_at on its first reading; an unknown id fails with errNoRows.
[[nodiscard]] Status markNotificationRead(const Context& ctx, std::string_view id);

// GET lists, POST marks read.
void uiHandleNotifications(http::ResponseWriter& w, http::Request& r);

// What sanitising adds to the Vault masking: the secret patterns of the execution history (set
// by the application, which owns them). Unset: only Vault values are masked.
struct NotificationHooks {
  std::function<std::string(std::string_view text)> maskSecrets;
};
void setNotificationHooks(NotificationHooks hooks);

}  // namespace kelto
