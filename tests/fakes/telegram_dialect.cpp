// Bot API paths, answers and multipart parsing for the fake server.
#include "fakes/telegram_dialect.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace kelto::testing::telegram {

// Imitates a chat bot API on top of the fake HTTP server. Tests push updates and files in, the bot
// fetches them through polling and download routes, and what the bot sent is read back from the
// server's request record. Updates, files and the message counter are shared between test and
// handlers under one mutex, and a condition variable wakes a waiting poll. Uploads can be taken
// apart afterwards with the strict multipart parser.
std::string methodPath(std::string_view token, std::string_view method) {
  return fmt::format("/bot{}/{}", token, method);
}

ScriptedResponse okAnswer() { return jsonAnswer(200, {{"ok", true}, {"result", nlohmann::json::object()}}); }

// The same number goes out as the HTTP status and as error_code, so the two cannot disagree.
ScriptedResponse errorAnswer(int status, std::string_view description) {
  return jsonAnswer(status, {{"ok", false}, {"error_code", status}, {"description", description}});
}

ScriptedResponse getMeAnswer(std::string_view username) {
  return jsonAnswer(200, {{"ok", true},
                          {"result", {{"id", 7001}, {"is_bot", true}, {"first_name", "Kelto"}, {"username", username}}}});
}

namespace {

// The value of a quoted or bare parameter in a header value ("name=\"x\"").
std::string headerParam(std::string_view value, std::string_view param) {
  const std::string key = std::string(param) + "=";
  for (size_t at = value.find(key); at != std::string_view::npos; at = value.find(key, at + 1)) {
    // Skips hits inside a longer name: looking for name in "form-data; filename=a; name=b", the
    // first hit follows an e and is passed over, the second follows a space and gives b.
    if (at > 0 && value[at - 1] != ' ' && value[at - 1] != ';') continue;
    std::string_view rest = value.substr(at + key.size());
    if (rest.starts_with('"')) {
      std::string out;
      for (size_t i = 1; i < rest.size() && rest[i] != '"'; ++i) {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        out += rest[i];
      }
      return out;
    }
    // A bare value runs to the next semicolon, or to the end when there is none.
    return std::string(rest.substr(0, rest.find(';')));
  }
  return {};
}

}  // namespace

// Walks the body with at placed just after a boundary at the top of each round. The first
// malformed piece fails the whole parse, so a caller never gets a partial list.
Result<std::vector<FormPart>> parseMultipart(const RecordedRequest& req) {
  const std::string type = req.header("Content-Type");
  if (!type.starts_with("multipart/form-data")) return failf("content type {}", type);
  const std::string boundary = headerParam(type, "boundary");
  if (boundary.empty()) return fail("no boundary");
  const std::string delimiter = "--" + boundary;
  std::string_view body = req.body;
  // Text before the first boundary is not accepted.
  if (!body.starts_with(delimiter)) return fail("body does not start with the boundary");
  std::vector<FormPart> parts;
  size_t at = delimiter.size();
  for (;;) {
    // Two dashes after a boundary mark the last one; anything behind them is ignored.
    if (body.substr(at).starts_with("--")) return parts;
    if (!body.substr(at).starts_with("\r\n")) return fail("no line break after a boundary");
    at += 2;
    const size_t headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string_view::npos) return fail("part without a head");
    FormPart part;
    for (const std::string& line : split(body.substr(at, headEnd - at), "\r\n")) {
      const size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      // Header names are case-insensitive, so they are lowered before the comparison.
      const std::string name = toLowerASCII(line.substr(0, colon));
      const std::string value(trimSpace(line.substr(colon + 1)));
      if (name == "content-disposition") {
        part.name = headerParam(value, "name");
        part.fileName = headerParam(value, "filename");
      } else if (name == "content-type") {
        part.contentType = value;
      }
    }
    const size_t dataStart = headEnd + 4;
    // The line break before a boundary belongs to the boundary, so data that ends in its own line
    // break keeps it. Back-to-back breaks after the head give an empty part.
    const size_t next = body.find("\r\n" + delimiter, dataStart);
    if (next == std::string_view::npos) return fail("part without a closing boundary");
    part.data = std::string(body.substr(dataStart, next - dataStart));
    parts.push_back(std::move(part));
    // For boundary B the delimiter is 3 bytes long, so at moves 5 past next and lands on the
    // closing dashes or the line break of the next part.
    at = next + 2 + delimiter.size();
  }
}

// The pointer leads into the caller's vector and is good only while that vector lives unchanged.
// The first of several parts with the same name is returned.
const FormPart* findPart(const std::vector<FormPart>& parts, std::string_view name) {
  for (const FormPart& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

Result<std::unique_ptr<FakeBotAPI>> FakeBotAPI::create(std::string token, std::string botName) {
  std::unique_ptr<FakeBotAPI> api(new FakeBotAPI());
  api->token_ = std::move(token);
  api->server_ = TRY(FakeModelServer::create());
  FakeModelServer& s = *api->server_;
  s.route("POST", api->path("getMe"), {getMeAnswer(botName)});
  // The handlers keep this raw pointer. Moving the unique_ptr does not move the object, but the
  // object must outlive any request being handled.
  FakeBotAPI* self = api.get();
  s.route("POST", api->path("getUpdates"), [self](const RecordedRequest& req) { return self->poll(req); });
  auto sent = [self](const RecordedRequest& req) {
    nlohmann::json body = req.json();
    std::lock_guard lk(self->mu_);
    // One counter serves all three send methods, so message ids rise across them.
    nlohmann::json msg = {{"message_id", ++self->nextMessageID_}, {"date", 0}};
    // Chat and text are echoed only if the request had them; the id and date are there regardless.
    if (body.is_object() && body.contains("chat_id")) msg["chat"] = {{"id", body["chat_id"]}};
    if (body.is_object() && body.contains("text")) msg["text"] = body["text"];
    return jsonAnswer(200, {{"ok", true}, {"result", msg}});
  };
  for (const char* m : {"sendMessage", "sendPhoto", "sendDocument"}) s.route("POST", api->path(m), sent);
  for (const char* m : {"editMessageText", "editMessageCaption", "sendChatAction", "deleteMessage",
                        "answerCallbackQuery", "setMyCommands"})
    s.route("POST", api->path(m), {jsonAnswer(200, {{"ok", true}, {"result", true}})});
  s.route("POST", api->path("getFile"), [self](const RecordedRequest& req) {
    const nlohmann::json body = req.json();
    const std::string id = body.is_object() ? body.value("file_id", "") : "";
    std::lock_guard lk(self->mu_);
    auto it = self->files_.find(id);
    if (it == self->files_.end()) return errorAnswer(400, "Bad Request: invalid file_id");
    return jsonAnswer(200, {{"ok", true},
                            {"result",
                             {{"file_id", id}, {"file_size", it->second.bytes.size()}, {"file_path", it->second.path}}}});
  });
  // Downloads use a different prefix from method calls, with the file's path appended.
  const std::string filePrefix = "/file/bot" + api->token_ + "/";
  s.route("GET", filePrefix + "*", [self, filePrefix](const RecordedRequest& req) {
    std::lock_guard lk(self->mu_);
    // Files are keyed by id but a download names the path, hence the scan.
    for (const auto& [id, f] : self->files_) {
      if (filePrefix + f.path != req.path) continue;
      ScriptedResponse r;
      r.body = f.bytes;
      return r.header("Content-Type", "application/octet-stream");
    }
    return jsonAnswer(404, {{"ok", false}, {"error_code", 404}, {"description", "Not Found"}});
  });
  return api;
}

nlohmann::json FakeBotAPI::textUpdate(std::int64_t updateID, std::int64_t userID, std::int64_t chatID,
                                      std::string_view text, std::int64_t messageID) {
  // A negative chat id makes a group chat with a title, any other a private one.
  nlohmann::json chat = {{"id", chatID}, {"type", chatID < 0 ? "supergroup" : "private"}};
  if (chatID < 0) chat["title"] = "Group";
  return {{"update_id", updateID},
          {"message",
           {{"message_id", messageID != 0 ? messageID : updateID * 10},
            {"from", {{"id", userID}, {"is_bot", false}, {"first_name", "U" + std::to_string(userID)}}},
            {"chat", chat},
            {"date", 0},
            {"text", text}}}};
}

void FakeBotAPI::pushUpdate(nlohmann::json update) {
  {
    std::lock_guard lk(mu_);
    updates_.push_back(std::move(update));
  }
  cv_.notify_all();
}

// The whole batch goes in under one lock, so a waiting poll sees all of it or none.
void FakeBotAPI::pushUpdates(std::vector<nlohmann::json> updates) {
  {
    std::lock_guard lk(mu_);
    for (nlohmann::json& u : updates) updates_.push_back(std::move(u));
  }
  cv_.notify_all();
}

ScriptedResponse FakeBotAPI::poll(const RecordedRequest& req) {
  const nlohmann::json body = req.json();
  const std::int64_t offset = body.is_object() ? body.value("offset", std::int64_t{0}) : 0;
  std::unique_lock lk(mu_);
  auto ready = [&] {
    // The offset acknowledges everything below it: with updates 5, 6 and 7, offset 7 leaves only
    // 7. Updates not yet acknowledged stay queued and are delivered again on the next poll.
    std::erase_if(updates_, [&](const nlohmann::json& u) { return u.value("update_id", std::int64_t{0}) < offset; });
    return !updates_.empty();
  };
  // Held at most a second, so a test never waits out Telegram's long poll.
  cv_.wait_for(lk, std::chrono::seconds(1), ready);
  // After a timeout the queue is empty and the result is an empty list, not an error. The lock is
  // still held while the queue is copied.
  return jsonAnswer(200, {{"ok", true}, {"result", updates_}});
}

void FakeBotAPI::addFile(const std::string& fileID, const std::string& filePath, std::string bytes) {
  std::lock_guard lk(mu_);
  // Adding the same id again replaces the earlier path and bytes.
  files_[fileID] = {filePath, std::move(bytes)};
}

std::vector<nlohmann::json> FakeBotAPI::calls(std::string_view method) const {
  std::vector<nlohmann::json> out;
  for (const RecordedRequest& r : server_->requests("POST", path(method))) out.push_back(r.json());
  return out;
}

bool FakeBotAPI::waitForCalls(std::string_view method, size_t n, std::chrono::milliseconds timeout) const {
  return server_->waitForRequests("POST", path(method), n, timeout);
}

}  // namespace kelto::testing::telegram
