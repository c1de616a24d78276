// The fake Parlowick server: REST routes with post state, and the WebSocket sessions.
#include "fakes/parlowick_dialect.hpp"

#include "base/http_server.hpp"
#include "base/json.hpp"
#include "fakes/telegram_dialect.hpp"

namespace kelto::testing::parlowick {

using namespace std::chrono_literals;

// Emulates a chat server on top of FakeModelServer and a WebSocket peer. create() registers REST
// handlers that check the bearer token, then lock mu_ to read or change the maps and logs, which
// the test-side accessors copy out under the same lock. A socket's first frame goes to onFrame,
// which puts the connection in greeted_ and, once it has authenticated, in open_, the set that
// pushes are sent to. Calls into the peer are made with mu_ released.
ScriptedResponse usersMeAnswer(std::string_view username) {
  return jsonAnswer(200, {{"id", "u1xk3"}, {"username", username}, {"is_bot", true}});
}

// The id field is the same for every status, so a 404 for a channel carries it too; callers tell
// refusals apart by status and message.
ScriptedResponse errorAnswer(int status, std::string_view message) {
  return jsonAnswer(status, {{"id", "api.context.session_expired.app_error"},
                             {"message", message},
                             {"status_code", status}});
}

namespace {

// Cuts by length without comparing the prefix, so it relies on the route having matched. The min()
// gives an empty string for a path shorter than the prefix, where substr would throw.
std::string tail(std::string_view path, std::string_view prefix) {
  return std::string(path.substr(std::min(prefix.size(), path.size())));
}

}  // namespace

// The handlers hold a raw pointer to the object. It lives on the heap, so the address stays valid
// when the unique_ptr is moved out to the caller.
Result<std::unique_ptr<FakeParlowick>> FakeParlowick::create(FakeOptions options) {
  auto server = FakeModelServer::create();
  if (!server) return fail(server.error());
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<FakeParlowick> fake(new FakeParlowick());
  fake->options_ = std::move(options);
  fake->server_ = std::move(*server);
  FakeParlowick* self = fake.get();
  FakeModelServer& s = *fake->server_;
  const auto refused = [] { return errorAnswer(401, "Invalid or expired session, please login again."); };

  s.route("GET", std::string(kUsersMePath), [self, refused](const RecordedRequest& req) {
    if (!self->authorized(req)) return refused();
    return jsonAnswer(200, {{"id", self->options_.botID}, {"username", self->options_.botName}, {"is_bot", true}});
  });
  s.route("GET", "/api/v4/users/me/teams", [self, refused](const RecordedRequest& req) {
    if (!self->authorized(req)) return refused();
    return jsonAnswer(200, nlohmann::json::array({{{"id", "t1"}, {"name", "team"}}}));
  });
  s.route("POST", "/api/v4/users/me/typing", [self, refused](const RecordedRequest& req) {
    if (!self->authorized(req)) return refused();
    std::lock_guard lk(self->mu_);
    self->typing_.push_back(req.json());
    return jsonAnswer(200, {{"status", "OK"}});
  });
  s.route("GET", "/api/v4/channels/*", [self, refused](const RecordedRequest& req) {
    if (!self->authorized(req)) return refused();
    std::lock_guard lk(self->mu_);
    auto it = self->channels_.find(tail(req.path, "/api/v4/channels/"));
    if (it == self->channels_.end()) return errorAnswer(404, "Unable to find the channel.");
    return jsonAnswer(200, it->second);
  });
  s.route("POST", std::string(kPostsPath), [self, refused](const RecordedRequest& req) {
    if (!self->authorized(req)) return refused();
    nlohmann::json body = req.json();
    if (!body.is_object()) return errorAnswer(400, "Invalid post");
    std::lock_guard lk(self->mu_);
    // nextID_ is shared by posts, uploads and commands: a first post is p-bot-1 and an upload
    // after it f-up-2. Tests should not expect consecutive numbers within one kind.
    const std::string id = "p-bot-" + std::to_string(self->nextID_++);
    body["id"] = id;
    body["user_id"] = self->options_.botID;
    // created_ keeps the post as it was first stored, while the copy in posts_ changes with later
    // patches. The id and user_id set above override whatever the client sent.
    self->created_.push_back(body);
    self->posts_[id] = body;
    self->cv_.notify_all();
    return jsonAnswer(201, body);
  });
  s.route("PUT", "/api/v4/posts/*", [self, refused](const RecordedRequest& req) {
    if (!self->authorized(req)) return refused();
    std::string id = tail(req.path, "/api/v4/posts/");
    if (!id.ends_with("/patch")) return errorAnswer(404, "Not found");
    // Drops the six characters of "/patch", so "p-bot-1/patch" becomes "p-bot-1".
    id.resize(id.size() - 6);
    const nlohmann::json body = req.json();
    std::lock_guard lk(self->mu_);
    auto it = self->posts_.find(id);
    if (it == self->posts_.end() || !body.is_object()) return errorAnswer(404, "Unable to find the post.");
    // Merges top-level keys only: a nested object in the patch replaces the stored one whole, and
    // keys the patch leaves out keep their values.
    for (const auto& [k, v] : body.items()) it->second[k] = v;
    self->patches_.emplace_back(id, body);
    self->cv_.notify_all();
    return jsonAnswer(200, it->second);
  });
  s.route("DELETE", "/api/v4/posts/*", [self, refused](const RecordedRequest& req) {
    if (!self->authorized(req)) return refused();
    std::lock_guard lk(self->mu_);
    // Only records the id. The post stays in posts_, so post() still returns it, and an unknown id
    // is answered 200 as well.
    self->deleted_.push_back(tail(req.path, "/api/v4/posts/"));
    return jsonAnswer(200, {{"status", "OK"}});
  });
  s.route("POST", "/api/v4/files", [self, refused](const RecordedRequest& req) {
    if (!self->authorized(req)) return refused();
    auto parts = telegram::parseMultipart(req);
    // The channel_id part has to come first in the form; a body with the file ahead of it is
    // refused.
    if (!parts || parts->empty() || parts->front().name != "channel_id") return errorAnswer(400, "Bad upload");
    const telegram::FormPart* file = telegram::findPart(*parts, "files");
    if (!file) return errorAnswer(400, "No file");
    std::lock_guard lk(self->mu_);
    const std::string id = "f-up-" + std::to_string(self->nextID_++);
    self->uploads_.push_back(file->fileName);
    // Goes into the map that addFile fills, so an upload can be fetched back under its new id.
    self->files_[id] = {"application/octet-stream", file->data};
    return jsonAnswer(201, {{"file_infos", {{{"id", id}, {"name", file->fileName}}}}});
  });
  s.route("GET", "/api/v4/files/*", [self, refused](const RecordedRequest& req) {
    if (!self->authorized(req)) return refused();
    std::string id = tail(req.path, "/api/v4/files/");
    const bool info = id.ends_with("/info");
    // The five characters of "/info" go, so both forms of the path look up the same id.
    if (info) id.resize(id.size() - 5);
    std::lock_guard lk(self->mu_);
    auto it = self->files_.find(id);
    if (it == self->files_.end()) return errorAnswer(404, "Unable to find the file.");
    if (info) {
      // The extension is the text after the slash: "image/png" gives "png", and a type with no
      // slash gives an empty one.
      const size_t slash = it->second.mime.find('/');
      return jsonAnswer(200, {{"id", id},
                              {"mime_type", it->second.mime},
                              {"extension", slash == std::string::npos ? "" : it->second.mime.substr(slash + 1)}});
    }
    ScriptedResponse r;
    r.header("Content-Type", it->second.mime);
    r.body = it->second.bytes;
    return r;
  });
  // The team's custom slash commands: listed, created (with an id and a token), updated, deleted.
  s.route("GET", "/api/v4/commands", [self, refused](const RecordedRequest& req) {
    if (!self->authorized(req)) return refused();
    std::lock_guard lk(self->mu_);
    nlohmann::json list = nlohmann::json::array();
    // Follows the map's text order of ids, not creation order: cmd-10 comes before cmd-2.
    for (const auto& [id, c] : self->commands_) list.push_back(c);
    return jsonAnswer(200, list);
  });
  s.route("POST", "/api/v4/commands", [self, refused](const RecordedRequest& req) {
    if (!self->authorized(req)) return refused();
    nlohmann::json body = req.json();
    if (!body.is_object()) return errorAnswer(400, "Invalid command");
    std::lock_guard lk(self->mu_);
    const std::string id = "cmd-" + std::to_string(self->nextID_++);
    body["id"] = id;
    // The token can be foretold from the trigger: "ask" gives "tok-ask".
    body["token"] = "tok-" + body.value("trigger", "");
    self->commands_[id] = body;
    // Logs the body as the bot sent it, without the id and token added above.
    self->commandCalls_.push_back({"POST", req.json()});
    return jsonAnswer(201, body);
  });
  s.route("PUT", "/api/v4/commands/*", [self, refused](const RecordedRequest& req) {
    if (!self->authorized(req)) return refused();
    const std::string id = tail(req.path, "/api/v4/commands/");
    nlohmann::json body = req.json();
    std::lock_guard lk(self->mu_);
    auto it = self->commands_.find(id);
    if (it == self->commands_.end() || !body.is_object())
      return errorAnswer(404, "Unable to find the command.");
    // Replaces the record whole, unlike a post patch: id and token remain in it only if the client
    // sends them again. The map key does not change.
    it->second = body;
    self->commandCalls_.push_back({"PUT", body});
    return jsonAnswer(200, body);
  });
  s.route("DELETE", "/api/v4/commands/*", [self, refused](const RecordedRequest& req) {
    if (!self->authorized(req)) return refused();
    const std::string id = tail(req.path, "/api/v4/commands/");
    std::lock_guard lk(self->mu_);
    if (self->commands_.erase(id) == 0) return errorAnswer(404, "Unable to find the command.");
    self->commandCalls_.push_back({"DELETE", {{"id", id}}});
    return jsonAnswer(200, {{"status", "OK"}});
  });
  fake->peer_ = std::make_unique<websocket::Peer>();
  // The callback is set before the upgrade route exists, so no connection can deliver a frame with
  // nobody to take it.
  fake->peer_->onMessage([self](websocket::Peer& peer, const websocket::Frame& f) { self->onFrame(peer, f); });
  s.route("GET", std::string(kWebSocketPath), fake->peer_->upgrade());
  return fake;
}

FakeParlowick::~FakeParlowick() {
  // The peer's sessions call into this object: they end first.
  peer_.reset();
  // Handlers use mu_ and the maps, which are declared after server_ and would be destroyed before
  // it. Resetting it here ends the server while they still exist.
  server_.reset();
}

bool FakeParlowick::authorized(const RecordedRequest& req) const {
  return req.header("Authorization") == "Bearer " + options_.token;
}

void FakeParlowick::onFrame(websocket::Peer& peer, const websocket::Frame& f) {
  bool silent = false;
  {
    std::lock_guard lk(mu_);
    // insert() reports false for a connection already seen, which drops all but its first frame. A
    // refused connection is still recorded in firstFrames_.
    if (!greeted_.insert(f.connection).second) return;
    firstFrames_.push_back(f.payload);
    silent = !answerPings_;
  }
  const nlohmann::json challenge = f.json();
  // The order of the tests matters: value() throws on a non-object, and operator[] on a const
  // object needs the key to be present.
  const bool ok = challenge.is_object() && challenge.value("action", "") == "authentication_challenge" &&
                  challenge.contains("data") && challenge["data"].is_object() &&
                  challenge["data"].value("token", "") == options_.token;
  if (!ok) {
    (void)peer.sendText(R"({"status":"FAIL","seq_reply":1,"error":{"id":"api.web_socket_router.not_authenticated.app_error"}})",
                        f.connection);
    peer.drop(f.connection);
    return;
  }
  (void)peer.sendText(R"({"status":"OK","seq_reply":1})", f.connection);
  (void)peer.sendText(dumpJSON(nlohmann::json{{"event", "hello"},
                                              {"data", {{"server_version", "9.0.0"}}},
                                              {"broadcast", {{"user_id", options_.botID}}},
                                              {"seq", 0}}),
                      f.connection);
  {
    std::lock_guard lk(mu_);
    // Entered only after the hello is sent, so no pushed event can overtake it, and a test that
    // waitSessions releases knows the greeting has gone out.
    open_.insert(f.connection);
    ++sessionCount_;
  }
  cv_.notify_all();
  // Pings go unanswered from here until the client gives up or the test turns reading back on.
  if (silent) peer.setStallReads(true);
}

nlohmann::json FakeParlowick::postJSON(std::string_view id, std::string_view userID, std::string_view channelID,
                                       std::string_view message, std::string_view rootID, std::string_view type) {
  return {{"id", id},     {"user_id", userID}, {"channel_id", channelID}, {"root_id", rootID},
          {"type", type}, {"message", message}, {"create_at", 1700000000000}};
}

void FakeParlowick::addChannel(const std::string& id, const std::string& type, const std::string& name) {
  std::lock_guard lk(mu_);
  // With no name given the id serves as one. The team "t1" is the one the teams route lists and
  // pushPosted broadcasts to.
  channels_[id] = {{"id", id}, {"type", type}, {"name", name.empty() ? id : name}, {"team_id", "t1"}};
}

void FakeParlowick::addFile(const std::string& id, const std::string& mimeType, std::string bytes) {
  std::lock_guard lk(mu_);
  files_[id] = {mimeType, std::move(bytes)};
}

void FakeParlowick::pushPosted(const nlohmann::json& post, const nlohmann::json& extraData) {
  nlohmann::json data = extraData.is_object() ? extraData : nlohmann::json::object();
  // The post travels as JSON text inside the event, so the client has to parse it a second time.
  // It is set after the extra data is copied and overrides a "post" key there.
  data["post"] = dumpJSON(post);
  std::int64_t seq = 0;
  {
    std::lock_guard lk(mu_);
    // Events count from 1, since the hello uses 0. All sessions share the counter, so a late one
    // may see its first event numbered 3. The lock ends before pushText, which takes the same
    // non-recursive mutex.
    seq = seq_++;
  }
  pushText(dumpJSON(nlohmann::json{{"event", "posted"},
                                   {"data", std::move(data)},
                                   {"broadcast", {{"channel_id", post.value("channel_id", "")}, {"team_id", "t1"}}},
                                   {"seq", seq}}));
}

void FakeParlowick::pushText(const std::string& text) {
  std::set<size_t> open;
  {
    std::lock_guard lk(mu_);
    // Works on a copy so that mu_ is free during the sends. Sessions the client ended stay in
    // open_, hence the closed() check below.
    open = open_;
  }
  for (size_t id : open) {
    if (!peer_->closed(id)) (void)peer_->sendText(text, id);  // a session that just ended misses it
  }
}

void FakeParlowick::closeSessions() {
  std::set<size_t> open;
  {
    std::lock_guard lk(mu_);
    // Emptying the set stops later pushes to these connections; sessionCount_ is not lowered.
    open.swap(open_);
  }
  for (size_t id : open) peer_->drop(id);
}

void FakeParlowick::setAnswerPings(bool on) {
  {
    std::lock_guard lk(mu_);
    answerPings_ = on;
  }
  // Turning pings off only sets the flag, which onFrame reads when the next session authenticates.
  // Turning them on resumes reading at once.
  if (on) peer_->setStallReads(false);
}

size_t FakeParlowick::sessionCount() const {
  std::lock_guard lk(mu_);
  return sessionCount_;
}

bool FakeParlowick::waitSessions(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(mu_);
  // Counts sessions since the start, closed ones included: to wait for a reconnect after one
  // session, pass 2. Returns false on timeout.
  return cv_.wait_for(lk, timeout, [&] { return sessionCount_ >= n; });
}

std::vector<std::string> FakeParlowick::firstFrames() const {
  std::lock_guard lk(mu_);
  return firstFrames_;
}

std::vector<nlohmann::json> FakeParlowick::created() const {
  std::lock_guard lk(mu_);
  return created_;
}

nlohmann::json FakeParlowick::post(const std::string& id) const {
  std::lock_guard lk(mu_);
  auto it = posts_.find(id);
  return it == posts_.end() ? nlohmann::json() : it->second;
}

std::vector<std::pair<std::string, nlohmann::json>> FakeParlowick::patches() const {
  std::lock_guard lk(mu_);
  return patches_;
}

std::vector<nlohmann::json> FakeParlowick::typing() const {
  std::lock_guard lk(mu_);
  return typing_;
}

std::vector<std::string> FakeParlowick::deleted() const {
  std::lock_guard lk(mu_);
  return deleted_;
}

std::vector<std::string> FakeParlowick::uploads() const {
  std::lock_guard lk(mu_);
  return uploads_;
}

void FakeParlowick::addCommand(nlohmann::json command) {
  std::lock_guard lk(mu_);
  // The default is built before value() looks for the key, so a number is used up even when the
  // command brings its own id.
  const std::string id = command.value("id", "cmd-seed-" + std::to_string(nextID_++));
  command["id"] = id;
  // Seeding is not logged in commandCalls_, which holds only changes made over REST.
  commands_[id] = std::move(command);
}

std::vector<nlohmann::json> FakeParlowick::commands() const {
  std::lock_guard lk(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& [id, c] : commands_) out.push_back(c);
  return out;
}

std::vector<std::pair<std::string, nlohmann::json>> FakeParlowick::commandCalls() const {
  std::lock_guard lk(mu_);
  return commandCalls_;
}

}  // namespace kelto::testing::parlowick
