// The mesh link's wire records: a Mesh server's connection record and its validation, the events,
// commands and results that cross the broker, and the strict decoding every input goes through.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"

// In this namespace `Result` and `Status` are the records below; the error types are written
// kelto::Result and kelto::Status.
namespace kelto::mesh {

using Time = std::chrono::system_clock::time_point;

// One Mesh server connection, as stored in mesh_servers.
struct Config {
  std::string sdkProjectID{};
  std::string id{};
  std::string url{};
  std::string workspaceID{};
  std::string agentID{};
  std::string username{};
  std::string password{};
  std::string permission{};
  bool enabled = false;

  bool operator==(const Config&) const = default;
  // Checks the record in a fixed order and fills an empty permission with "read_only"; the first
  // failure's text is the error.
  [[nodiscard]] kelto::Status Validate();
};

// One ASCII letter or digit, then up to 63 letters, digits, "_" or "-".
[[nodiscard]] bool validID(std::string_view s);

// A server URL taken apart as validation reads it.
struct MeshURL {
  std::string scheme;  // lower case
  bool userInfo = false;
  std::string host;  // without brackets
  std::string port;  // empty for the scheme's default
  std::string path;  // escaped, as given
  bool query = false;     // a non-empty query
  bool fragment = false;  // a "#" anywhere
};
// Fails on what is no URL: no scheme or host part, a bad port, bad characters or escapes.
[[nodiscard]] kelto::Result<MeshURL> parseMeshURL(std::string_view text);
// The canonical text of a loopback address that `host` names: "localhost" is 127.0.0.1, an IP
// literal itself; nullopt for anything else (a name that merely resolves to loopback among them).
[[nodiscard]] std::optional<std::string> loopbackAddress(std::string_view host);

// One report published to a server.
struct Event {
  std::string eventID{};
  std::string workspaceID{};
  std::string agentID{};
  std::string taskID{};
  std::string type{};
  Time timestamp{};
  std::string data{};  // JSON text
};
// {"schema_version":1,"event_id":...,"task_id" (left out when empty),"type","timestamp","data"}.
[[nodiscard]] std::string encodeEvent(const Event& e);

struct SDKRequest {
  std::string requestID{};
  std::string operation{};
  std::string clientID{};
  std::string params{};  // JSON text; empty when absent
};

// One command received from a server.
struct Command {
  std::optional<SDKRequest> sdk{};
  std::string notificationID{};
  std::int64_t schemaVersion = 0;
  std::string id{};
  std::string workspaceID{};
  std::string agentID{};
  std::string action{};
  std::string sessionID{};
  std::string prompt{};
  Time expiresAt{};
};

// The answer to one command.
struct Result {
  std::string data{};  // JSON text, left out when empty
  std::string code{};
  std::string id{};
  std::string status{};  // "queued", "ok" or "rejected"
  std::string message{};
};
[[nodiscard]] std::string encodeResult(const Result& r);

// The command handler the agent installs.
using Handler = std::function<Result(const Context& ctx, const Config& server, const Command& cmd)>;

// One worker as the settings page shows it.
struct Status {
  std::string id{};
  std::string state{};  // "connecting", "connected" or "reconnecting"
  std::int64_t queued = 0;
  std::uint64_t dropped = 0;
  std::uint64_t delivered = 0;
};

// One operator notification as a server receives it.
struct Notification {
  std::string id{};
  std::int64_t revision = 0;
  std::string subject{};
  std::string body{};
  std::string severity{};
  std::string source{};
  std::string sessionID{};
  std::int64_t createdAt = 0;  // Unix ms
  std::int64_t readAt = 0;     // Unix ms; 0 while unread
};
// {"notifications":[...]} in the given order.
[[nodiscard]] std::string encodeNotificationBatch(const std::vector<Notification>& batch);

// One conversation of a session snapshot.
struct Session {
  std::string id{};
  std::string title{};
  std::string status{};
  Time lastMessageAt{};
};
struct SessionSnapshot {
  Time capturedAt{};
  std::int64_t total = 0;
  std::vector<Session> sessions{};
};
[[nodiscard]] std::string encodeSessionSnapshot(const SessionSnapshot& s);

// Strict decoding, of every mesh input: exactly one JSON value (nothing may follow it), an
// object or null, whose keys are all in `known`. Nested records check theirs with strictFields.
[[nodiscard]] kelto::Result<nlohmann::json> decodeStrictObject(std::string_view text,
                                                               std::initializer_list<std::string_view> known);
[[nodiscard]] kelto::Status strictFields(const nlohmann::json& value, std::initializer_list<std::string_view> known);
// A command message's data decoded strictly.
[[nodiscard]] kelto::Result<Command> decodeCommand(std::string_view text);

// A JSON string literal of s.
[[nodiscard]] std::string jsonQuote(std::string_view s);

}  // namespace kelto::mesh
