// The Parlowick team-chat server as the fake speaks it: the REST routes the bot calls, with posts
// that keep their state across patches, and the WebSocket that authenticates the bot and pushes
// events. Tests script refusals over it with server().intercept().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/websocket_peer.hpp"

namespace kelto::testing::parlowick {

inline constexpr std::string_view kUsersMePath = "/api/v4/users/me";
inline constexpr std::string_view kPostsPath = "/api/v4/posts";
inline constexpr std::string_view kWebSocketPath = "/api/v4/websocket";

// The user record of the bot: {"id":...,"username":...,"is_bot":true}.
ScriptedResponse usersMeAnswer(std::string_view username);
// A refusal as the server writes it: {"id":"api.context.session_expired.app_error","message":...}.
ScriptedResponse errorAnswer(int status, std::string_view message);

struct FakeOptions {
  std::string token = "B1";
  std::string botID = "u-bot";
  std::string botName = "kelto";
};

class FakeParlowick {
 public:
  static Result<std::unique_ptr<FakeParlowick>> create(FakeOptions options = {});
  ~FakeParlowick();

  FakeModelServer& server() { return *server_; }
  std::string baseURL() const { return server_->baseURL(); }

  // GET /api/v4/channels/<id> answers it; unknown channels get 404.
  void addChannel(const std::string& id, const std::string& type, const std::string& name = "");
  // GET /api/v4/files/<id>/info and /api/v4/files/<id>.
  void addFile(const std::string& id, const std::string& mimeType, std::string bytes);

  // A post as the service writes it inside a posted event.
  static nlohmann::json postJSON(std::string_view id, std::string_view userID, std::string_view channelID,
                                 std::string_view message, std::string_view rootID = "", std::string_view type = "");
  // Pushes {"event":"posted","data":{"post":"<post as text>",...extra},"broadcast":{...},"seq":n}.
  void pushPosted(const nlohmann::json& post, const nlohmann::json& extraData = nlohmann::json::object());
  // Sends a text frame as it is to every open session.
  void pushText(const std::string& text);
  // Ends every open session's connection.
  void closeSessions();
  // Whether sessions read (and so answer pings); while off, a session reads nothing after its
  // authentication frame.
  void setAnswerPings(bool on);
  // Authenticated sessions since the start.
  [[nodiscard]] size_t sessionCount() const;
  bool waitSessions(size_t n, std::chrono::milliseconds timeout) const;
  // The first frame of each session, as sent.
  [[nodiscard]] std::vector<std::string> firstFrames() const;

  // POST /api/v4/posts bodies in order, each with the id it was given.
  [[nodiscard]] std::vector<nlohmann::json> created() const;
  // A post's current state after its patches (null when unknown).
  [[nodiscard]] nlohmann::json post(const std::string& id) const;
  // PUT .../patch requests as (post id, body), in order.
  [[nodiscard]] std::vector<std::pair<std::string, nlohmann::json>> patches() const;
  // Bodies of the typing calls, DELETEd post ids and uploaded file names, in order.
  [[nodiscard]] std::vector<nlohmann::json> typing() const;
  [[nodiscard]] std::vector<std::string> deleted() const;
  [[nodiscard]] std::vector<std::string> uploads() const;

  // Seeds a custom command of the team (an id is given when it has none).
  void addCommand(nlohmann::json command);
  // The team's commands now, and the changes the bot made as (method, body) in order.
  [[nodiscard]] std::vector<nlohmann::json> commands() const;
  [[nodiscard]] std::vector<std::pair<std::string, nlohmann::json>> commandCalls() const;

 private:
  FakeParlowick() = default;
  bool authorized(const RecordedRequest& req) const;
  // The first message of a connection authenticates it; later ones are ignored.
  void onFrame(websocket::Peer& peer, const websocket::Frame& frame);

  FakeOptions options_;
  std::unique_ptr<FakeModelServer> server_;
  std::unique_ptr<websocket::Peer> peer_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, nlohmann::json> channels_;
  struct File {
    std::string mime;
    std::string bytes;
  };
  std::map<std::string, File> files_;
  std::map<std::string, nlohmann::json> posts_;
  std::vector<nlohmann::json> created_;
  std::vector<std::pair<std::string, nlohmann::json>> patches_;
  std::vector<nlohmann::json> typing_;
  std::vector<std::string> deleted_;
  std::vector<std::string> uploads_;
  std::map<std::string, nlohmann::json> commands_;
  std::vector<std::pair<std::string, nlohmann::json>> commandCalls_;
  std::int64_t nextID_ = 1;
  std::int64_t seq_ = 1;
  bool answerPings_ = true;
  std::set<size_t> greeted_;  // connections whose first frame arrived
  std::set<size_t> open_;     // authenticated connections not closed by the fake
  size_t sessionCount_ = 0;
  std::vector<std::string> firstFrames_;
};

}  // namespace kelto::testing::parlowick
