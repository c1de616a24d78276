// The Telegram Bot API as the fake server speaks it: method paths under the bot token, the
// answers, and the multipart forms of file uploads taken apart.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "fakes/fake_model_server.hpp"

namespace kelto::testing::telegram {

// "/bot<token>/<method>".
std::string methodPath(std::string_view token, std::string_view method);

// {"ok":true,"result":{}}.
ScriptedResponse okAnswer();
// A refusal as the Bot API writes it: {"ok":false,"error_code":status,"description":...}.
ScriptedResponse errorAnswer(int status, std::string_view description);
// getMe of a bot: {"ok":true,"result":{"id":...,"is_bot":true,"username":...}}.
ScriptedResponse getMeAnswer(std::string_view username);

struct FormPart {
  std::string name;
  std::string fileName;  // empty for plain fields
  std::string contentType;
  std::string data;
};
// The parts of a multipart/form-data request, in order; fails on a body the boundary does not frame.
[[nodiscard]] Result<std::vector<FormPart>> parseMultipart(const RecordedRequest& req);
// The part called name, or null.
const FormPart* findPart(const std::vector<FormPart>& parts, std::string_view name);

// A Bot API with state: getMe of a named bot, getUpdates that hands over the queued updates from
// the poll's offset on (those below it are dropped) and holds an empty poll at most a second,
// sends with rising message ids, the other methods the bot calls answered ok, and files by id.
// Tests script refusals, error pages and dropped connections over it with server().route().
class FakeBotAPI {
 public:
  static Result<std::unique_ptr<FakeBotAPI>> create(std::string token, std::string botName);

  FakeModelServer& server() { return *server_; }
  std::string baseURL() const { return server_->baseURL(); }
  std::string path(std::string_view method) const { return methodPath(token_, method); }

  // Queues an update; it carries its own update_id.
  void pushUpdate(nlohmann::json update);
  // Queues several at once, so that one poll answer carries them all.
  void pushUpdates(std::vector<nlohmann::json> updates);
  // A private or group text message from a user, as update id.
  static nlohmann::json textUpdate(std::int64_t updateID, std::int64_t userID, std::int64_t chatID,
                                   std::string_view text, std::int64_t messageID = 0);
  // getFile answers file_path for the id; GET /file/bot<token>/<path> answers the bytes.
  void addFile(const std::string& fileID, const std::string& filePath, std::string bytes);

  // The JSON bodies of a method's calls so far.
  std::vector<nlohmann::json> calls(std::string_view method) const;
  bool waitForCalls(std::string_view method, size_t n, std::chrono::milliseconds timeout) const;

 private:
  FakeBotAPI() = default;
  ScriptedResponse poll(const RecordedRequest& req);

  std::string token_;
  std::unique_ptr<FakeModelServer> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> updates_;
  struct File {
    std::string path;
    std::string bytes;
  };
  std::map<std::string, File> files_;
  std::int64_t nextMessageID_ = 1000;
};

}  // namespace kelto::testing::telegram
