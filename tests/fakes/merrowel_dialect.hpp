// The Merrowel mailbox API as the fake server speaks it: the listing that checks a bot token.
#pragma once

#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "fakes/fake_model_server.hpp"

namespace kelto::testing::merrowel {

// Scripts GET /api/emails: 401 unless the bearer is the given bot token and Accept and
// User-Agent are the agent's; otherwise the listing set with listing().
class FakeMerrowel {
 public:
  FakeMerrowel(FakeModelServer& server, std::string botToken);
  void listing(nlohmann::json body);

 private:
  std::mutex mu_;
  std::string token_;
  nlohmann::json listing_ = {{"items", nlohmann::json::array()}, {"total", 0}};
};

}  // namespace kelto::testing::merrowel
