// The host-firewall helper's loopback service as a fake: admin and user entries (users by
// source), the two open flags and platform rules, answered as its state on every route.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/fake_model_server.hpp"

namespace kelto::testing {

class FakeFirewallHelper {
 public:
  // Scripts /v1/* on the server; every route wants "Authorization: Bearer <key>" (else 401).
  FakeFirewallHelper(FakeModelServer& server, std::string key);

  void addAdmin(const std::string& addr);
  void addUser(const std::string& addr, const std::string& source);
  void setActive(bool active);
  void setOpenUsers(bool open);
  // The next request of any route is refused with this status and error text.
  void failNext(int status, std::string error);

  nlohmann::json state() const;
  // Requests that change something (everything but GET /v1/state).
  std::vector<RecordedRequest> changes() const;

 private:
  ScriptedResponse answer(const RecordedRequest& req);
  nlohmann::json stateLocked() const;

  FakeModelServer& server_;
  std::string key_;
  mutable std::mutex mu_;
  nlohmann::json admins_ = nlohmann::json::array();
  nlohmann::json users_ = nlohmann::json::array();
  bool active_ = true, openUsers_ = false, openAll_ = false;
  int failStatus_ = 0;
  std::string failError_;
};

}  // namespace kelto::testing
