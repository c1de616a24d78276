// The Merrowel mailbox API as the fake server speaks it: the listing that checks a bot token.
#include "fakes/merrowel_dialect.hpp"

namespace kelto::testing::merrowel {

FakeMerrowel::FakeMerrowel(FakeModelServer& server, std::string botToken) : token_(std::move(botToken)) {
  server.route("GET", "/api/emails", [this](const RecordedRequest& req) {
    std::lock_guard l(mu_);
    if (req.header("Authorization") != "Bearer " + token_) return jsonAnswer(401, {{"error", "unauthorized"}});
    if (req.header("Accept") != "application/json" || req.header("User-Agent") != "Kelto-Agent")
      return jsonAnswer(400, {{"error", "bad headers"}});
    return jsonAnswer(200, listing_);
  });
}

void FakeMerrowel::listing(nlohmann::json body) {
  std::lock_guard l(mu_);
  listing_ = std::move(body);
}

}  // namespace kelto::testing::merrowel
