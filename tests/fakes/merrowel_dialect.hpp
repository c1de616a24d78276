// The Merrowel mailbox API as the fake server speaks it: the listing, the messages and their
// read, unread, reply and delete calls under the bot token, and the outbound send.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_model_server.hpp"

namespace kelto::testing {
class ScriptLoader;
}

namespace kelto::testing::merrowel {

// Every /api/emails call answers 401 unless the bearer is the given bot token and Accept and
// User-Agent are the agent's. GET /api/emails answers the listing set with listing(); the
// message routes answer the messages added, 404 for others. POST /api/outbound/{token} answers
// the scripted outbound answers in turn, the last one again, {"id":"out-1","status":"sent"}
// when none is scripted; its requests are recorded as the server records them.
class FakeMerrowel {
 public:
  FakeMerrowel(FakeModelServer& server, std::string botToken);
  void listing(nlohmann::json body);
  // A message with the keys the service uses (id, message_id, from_addr, ...).
  void addMessage(nlohmann::json message);
  void outbound(std::vector<ScriptedResponse> answers);

 private:
  bool authorized(const RecordedRequest& req, ScriptedResponse& refusal);
  ScriptedResponse messageCall(const RecordedRequest& req);

  std::mutex mu_;
  std::string token_;
  nlohmann::json listing_ = {{"items", nlohmann::json::array()}, {"total", 0}};
  std::map<std::string, nlohmann::json> messages_;
  std::vector<ScriptedResponse> outbound_;
  size_t outboundCalls_ = 0;
};

// The script section "merrowel": {"bot_token": text} serves a FakeMerrowel on the fake_llm
// tool's server.
void registerScript(ScriptLoader& loader);

}  // namespace kelto::testing::merrowel
