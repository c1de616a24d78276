// The Merrowel mailbox API as the fake server speaks it: the listing, the messages and their
// read, unread, reply and delete calls under the bot token, and the outbound send.
#include "fakes/merrowel_dialect.hpp"

#include "base/json.hpp"
#include "fakes/fake_script.hpp"

namespace kelto::testing::merrowel {

// The handlers capture this, so the object must stay alive and at the same address while the
// server can call them. Each one holds mu_ for the whole call, so a test can change the scripted
// data while requests arrive.
FakeMerrowel::FakeMerrowel(FakeModelServer& server, std::string botToken) : token_(std::move(botToken)) {
  server.route("GET", "/api/emails", [this](const RecordedRequest& req) {
    std::lock_guard l(mu_);
    ScriptedResponse refusal;
    if (!authorized(req, refusal)) return refusal;
    return jsonAnswer(200, listing_);
  });
  server.route("*", "/api/emails/*", [this](const RecordedRequest& req) {
    std::lock_guard l(mu_);
    ScriptedResponse refusal;
    if (!authorized(req, refusal)) return refusal;
    return messageCall(req);
  });
  server.route("POST", "/api/outbound/*", [this](const RecordedRequest&) {
    std::lock_guard l(mu_);
    if (outbound_.empty()) return jsonAnswer(200, {{"id", "out-1"}, {"status", "sent"}});
    // The counter keeps rising while the index stops at the last answer: with two answers
    // scripted, calls 0, 1 and 2 take indexes 0, 1 and 1. The empty check above must come first,
    // since size() - 1 would wrap around on an empty list.
    const size_t i = std::min(outboundCalls_++, outbound_.size() - 1);
    return outbound_[i];
  });
}

// Fills refusal only when it returns false. The token is checked before the other headers, so a
// request wrong in both gets 401, not 400.
bool FakeMerrowel::authorized(const RecordedRequest& req, ScriptedResponse& refusal) {
  if (req.header("Authorization") != "Bearer " + token_) {
    refusal = jsonAnswer(401, {{"error", "unauthorized"}});
    return false;
  }
  if (req.header("Accept") != "application/json" || req.header("User-Agent") != "Kelto-Agent") {
    refusal = jsonAnswer(400, {{"error", "bad headers"}});
    return false;
  }
  return true;
}

// Runs with mu_ already held by the route handler; locking it again here would deadlock.
ScriptedResponse FakeMerrowel::messageCall(const RecordedRequest& req) {
  std::string rest = req.path.substr(std::string_view("/api/emails/").size());
  std::string verb;
  if (const size_t slash = rest.find('/'); slash != std::string::npos) {
    // The verb is copied out before rest is cut: "m1/read" gives verb "read" and id "m1".
    verb = rest.substr(slash + 1);
    rest.resize(slash);
  }
  auto it = messages_.find(rest);
  if (it == messages_.end()) return jsonAnswer(404, {{"error", "not found"}});
  if (verb.empty() && req.method == "GET") return jsonAnswer(200, it->second);
  if (verb.empty() && req.method == "DELETE") {
    messages_.erase(it);
    return ScriptedResponse{.status = 204};
  }
  if (req.method == "POST" && (verb == "read" || verb == "unread")) {
    // The flag is stored in the message itself, so a later GET of it shows the change. The listing
    // is separate and stays as set.
    it->second["read"] = verb == "read";
    return jsonAnswer(200, {{"ok", true}});
  }
  if (req.method == "POST" && verb == "reply") return jsonAnswer(200, {{"id", "reply-1"}});
  return jsonAnswer(404, {{"error", "no such route"}});
}

void FakeMerrowel::listing(nlohmann::json body) {
  std::lock_guard l(mu_);
  listing_ = std::move(body);
}

void FakeMerrowel::addMessage(nlohmann::json message) {
  std::lock_guard l(mu_);
  // The id is copied before the message is moved from. A repeated id replaces the earlier message.
  const std::string id = message.value("id", "");
  messages_[id] = std::move(message);
}

void FakeMerrowel::outbound(std::vector<ScriptedResponse> answers) {
  std::lock_guard l(mu_);
  outbound_ = std::move(answers);
  // Starts the new answers from the first one, whatever number of calls the old list had served.
  outboundCalls_ = 0;
}

void registerScript(ScriptLoader& loader) {
  loader.addSection("merrowel", [](const nlohmann::json& v, FakeModelServer& server) -> Status {
    std::string token;
    TRY(readField(v, "bot_token", token));
    if (token.empty()) return fail("merrowel needs a bot_token");
    // The fake answers as long as the server serves: the tool's server lives until it exits.
    static std::vector<std::unique_ptr<FakeMerrowel>> kept;
    // Held by pointer, so growth of the vector leaves each fake at the address its handlers
    // captured.
    kept.push_back(std::make_unique<FakeMerrowel>(server, token));
    return {};
  });
}

}  // namespace kelto::testing::merrowel
