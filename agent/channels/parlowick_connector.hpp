// The team-chat connector: the one connector state, its REST calls (posts, posts in pieces, file
// upload and download), the WebSocket that delivers events, and the intake of every new post up
// to the channel's turn queue. No log line or error text carries the bot token.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "session/chat_images.hpp"

namespace kelto {

inline constexpr size_t kPwChunkBytes = 4000;
inline constexpr size_t kPwChunkLookBack = 200;
inline constexpr size_t kPwReadLimit = 2u << 20;
inline constexpr std::chrono::seconds kPwHTTPTimeout{30};
inline constexpr std::chrono::seconds kPwHandshakeTimeout{15};
inline constexpr std::chrono::seconds kPwCloseLimit{1};
inline constexpr std::chrono::seconds kPwMaxBackoff{60};

struct PwChannel {
  std::string id;
  std::string type;  // "O" public, "P" private, "D" direct, "G" group direct
  std::string name;
  std::string teamID;
};

struct PwPost {
  std::string id;
  std::string userID;
  std::string channelID;
  std::string rootID;
  std::string message;
  std::string type;
  std::vector<std::string> fileIDs;
};

struct PwWSEvent {
  std::string event;
  nlohmann::json data = nlohmann::json::object();
  std::string channelID;  // of the broadcast
  std::string teamID;
  std::string userID;
  std::int64_t seq = 0;
};

struct PwDownload {
  std::string bytes;
  std::string contentType;
};

// What the debug route shows of the connection.
struct PwStatus {
  bool connected = false;
  std::chrono::system_clock::time_point lastConnectAt{};
  std::chrono::system_clock::time_point lastEventAt{};
  std::string lastEventType;
  std::int64_t eventsReceived = 0;
  std::int64_t postsReceived = 0;
  std::int64_t postsDispatched = 0;
  std::string lastError;
};

// The cut points of a long message: pieces of at most 4000 bytes, each ending after the last
// space or line feed of its final 200 bytes, else at the last character boundary.
[[nodiscard]] std::vector<std::string_view> pwChunkPieces(std::string_view message);

// A post's JSON as the service sends it; fields of the wrong kind read as empty.
[[nodiscard]] Result<PwPost> parsePwPost(std::string_view json);
[[nodiscard]] std::optional<PwWSEvent> parsePwWSEvent(std::string_view text);

// The connector. Settings are read afresh on every call; the identity stays as fetched at start.
struct ParlowickState {
  // The server address: parlowick_url without trailing "/".
  [[nodiscard]] static std::string serverURL();

  // One REST call with the bot token; a status of 400 or more is the error
  // "parlowick <method> <path>: <status> <body>".
  [[nodiscard]] Result<std::string> pwHTTPCall(std::string_view method, std::string_view path,
                                               const nlohmann::json* body = nullptr);
  [[nodiscard]] Status fetchSelf();
  // Cached for the life of the process.
  [[nodiscard]] Result<PwChannel> fetchChannel(const std::string& channelID);
  [[nodiscard]] Status pwPostMessage(std::string_view channelID, std::string_view message, std::string_view rootID);
  [[nodiscard]] Status pwPostChunked(std::string_view channelID, std::string_view message, std::string_view rootID);
  [[nodiscard]] Status pwUploadAndPost(std::string_view channelID, std::string_view fileName, std::string_view bytes,
                                       std::string_view message, std::string_view rootID);
  [[nodiscard]] Result<PwDownload> pwDownloadFile(std::string_view fileID);
  // The first image among the file ids (entries that are not text are skipped).
  [[nodiscard]] std::optional<ImageData> pwExtractImage(const PwPost& post, const nlohmann::json& fileIDs);

  // One WebSocket connection, from the dial until it ends.
  [[nodiscard]] Status runWebSocket(const Context& ctx);
  void handlePostedEventTraced(const PwWSEvent& ev);
  void handlePostedEvent(const PwWSEvent& ev);

  [[nodiscard]] std::string botUserID() const;
  [[nodiscard]] std::string botUsername() const;
  [[nodiscard]] std::string teamID() const;
  [[nodiscard]] PwStatus status() const;
  void setLastError(std::string error);

 private:
  mutable std::mutex idMu_;
  std::string botUserID_;
  std::string botUsername_;
  std::string teamID_;

  mutable std::mutex wsMu_;  // never held across a network call
  PwStatus status_;

  std::mutex channelsMu_;
  std::map<std::string, PwChannel> channels_;
};

// The one connector of the process; null until startParlowick created it.
[[nodiscard]] ParlowickState* parlowickState();

// The command dispatcher (parlowick_commands) and, once the bot knows its team, the registration of
// its commands in the team's menu 2 s later (parlowick_slash).
bool handleSlashCommand(ParlowickState* state, const PwPost& post, std::string_view text);
void pwKickoffSlashRegistration(ParlowickState* state);

struct PwTiming {
  std::chrono::milliseconds pongWait{std::chrono::seconds(60)};
  std::chrono::milliseconds pingEvery{std::chrono::seconds(25)};
  std::chrono::milliseconds pingWriteTimeout{std::chrono::seconds(10)};
};
// Tests: shorter deadlines and ping spacing for connections made afterwards.
void setParlowickTimingForTesting(PwTiming timing);

}  // namespace kelto
