// The fake host-firewall helper service.
#include "fakes/firewall_helper_dialect.hpp"

namespace kelto::testing {

// Plays the firewall helper from state held in memory: one wildcard route sends each request to
// answer(), which checks the key, applies the change and replies with the whole state. Tests shape
// that state through the setters and read it back with state() or changes(). mu_ guards the state
// between the test and the server's handlers. The handler captures this, so the object must live
// as long as the server may call it.
FakeFirewallHelper::FakeFirewallHelper(FakeModelServer& server, std::string key)
    : server_(server), key_(std::move(key)) {
  server_.route("*", "/v1/*", [this](const RecordedRequest& req) { return answer(req); });
}

void FakeFirewallHelper::addAdmin(const std::string& addr) {
  std::lock_guard lk(mu_);
  admins_.push_back(
      {{"addr", addr}, {"label", "admin"}, {"source", "local"}, {"added_at", "2026-12-01T00:00:00Z"}});
}

void FakeFirewallHelper::addUser(const std::string& addr, const std::string& source) {
  std::lock_guard lk(mu_);
  users_.push_back({{"addr", addr}, {"label", ""}, {"source", source}, {"added_at", "2026-12-01T00:00:00Z"}});
}

void FakeFirewallHelper::setActive(bool active) {
  std::lock_guard lk(mu_);
  active_ = active;
}

void FakeFirewallHelper::setOpenUsers(bool open) {
  std::lock_guard lk(mu_);
  openUsers_ = open;
}

// Holds one failure at a time: a second call before the next request replaces the first, and
// status 0 cancels it.
void FakeFirewallHelper::failNext(int status, std::string error) {
  std::lock_guard lk(mu_);
  failStatus_ = status;
  failError_ = std::move(error);
}

nlohmann::json FakeFirewallHelper::state() const {
  std::lock_guard lk(mu_);
  return stateLocked();
}

// The caller must hold mu_. answer() uses this rather than state(), which would lock the mutex a
// second time.
nlohmann::json FakeFirewallHelper::stateLocked() const {
  return {
      {"ok", true},
      {"active", active_},
      {"ports", "1024:65535"},
      {"admins", admins_},
      {"users", users_},
      {"open_users", openUsers_},
      {"open_all", openAll_},
      {"enforced", active_},
      {"platform", nlohmann::json::array({{{"to", "22/tcp"}, {"from", "Anywhere"}, {"action", "ALLOW IN"}}})},
      {"checked_at", "2026-12-18T04:00:00Z"},
      {"helper_build", "fake"}};
}

std::vector<RecordedRequest> FakeFirewallHelper::changes() const {
  std::vector<RecordedRequest> out;
  for (RecordedRequest& r : server_.requests("*", "/v1/*")) {
    // Looks at method and path alone, so a POST to /v1/apply counts, and a refused request is not
    // filtered out.
    if (!(r.method == "GET" && r.path == "/v1/state")) out.push_back(std::move(r));
  }
  return out;
}

ScriptedResponse FakeFirewallHelper::answer(const RecordedRequest& req) {
  std::lock_guard lk(mu_);
  auto refuse = [](int status, const std::string& error) {
    return ScriptedResponse{.status = status, .body = nlohmann::json{{"error", error}}.dump()};
  };
  if (req.header("Authorization") != "Bearer " + key_) return refuse(401, "bad key");
  // Comes after the key check, so a request with a bad key gets its 401 without using up the
  // planned failure.
  if (failStatus_ != 0) {
    const int status = std::exchange(failStatus_, 0);
    return refuse(status, failError_);
  }
  const nlohmann::json body = req.json();
  const std::string route = req.method + " " + req.path;
  if (route == "POST /v1/sync") {
    const std::string source = body.value("source", "");
    // A sync replaces the users of one source and keeps the rest. With a from "x" and b from "y",
    // syncing "x" to [c] leaves b and c; an empty list just clears the source.
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& u : users_) {
      if (u.value("source", "") != source) kept.push_back(u);
    }
    users_ = kept;
    for (const auto& a : body.value("users", nlohmann::json::array())) {
      users_.push_back(
          {{"addr", a}, {"label", ""}, {"source", source}, {"added_at", "2026-12-18T04:00:00Z"}});
    }
  } else if (route == "POST /v1/entries") {
    // The reference picks the member itself, so the push changes the stored state. Any kind other
    // than "admin" means users.
    auto& list = body.value("kind", "") == "admin" ? admins_ : users_;
    list.push_back({{"addr", body.value("addr", "")},
                    {"label", body.value("label", "")},
                    {"source", body.value("source", "")},
                    {"added_at", "2026-12-18T04:00:00Z"}});
  } else if (route == "DELETE /v1/entries") {
    auto& list = body.value("kind", "") == "admin" ? admins_ : users_;
    // Drops each entry with this address whatever its source; an unknown address changes nothing
    // and still answers 200.
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& e : list) {
      if (e.value("addr", "") != body.value("addr", "")) kept.push_back(e);
    }
    list = kept;
  } else if (route == "POST /v1/flags") {
    if (body.contains("open_users")) openUsers_ = body["open_users"].get<bool>();
    if (body.contains("open_all")) openAll_ = body["open_all"].get<bool>();
  } else if (route != "GET /v1/state" && route != "POST /v1/apply") {
    return refuse(404, "no such route");
  }
  return ScriptedResponse{.status = 200, .body = stateLocked().dump()};
}

}  // namespace kelto::testing
