// The desktop app's side of the browser bridge: signed in to the web UI with a session cookie, it
// long-polls the agent for jobs, acknowledges each one, runs it against a browser service (the
// fake one) and posts the answer back, with scripted faults.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"

namespace kelto::testing::bridge {

struct PollerOptions {
  std::string agentURL{};    // "http://127.0.0.1:<port>"
  std::string cookie{};      // value of the web UI session cookie
  std::string serviceURL{};  // the browser service the jobs run against
  std::string client = "mac-1";
  bool ackHeader = true;  // announces that it acknowledges jobs (X-Kelto-Bridge-Ack: 1)
  bool acks = true;       // posts the acknowledgement of each job
  bool replies = true;    // posts the service's answer of each job
  // Faults, posted before the job's own answer: a reply carrying the previous job's delivery id
  // (also when the app does not reply), and a reply under another app's client id.
  bool staleReply = false;
  bool foreignReply = false;
};

// What the agent answered to one acknowledgement or reply.
struct Posted {
  std::string route;  // "ack", "reply", "foreign reply" or "stale reply"
  int status = 0;
  nlohmann::json answer;
};

class FakeBridgePoller {
 public:
  explicit FakeBridgePoller(PollerOptions options);  // polls at once
  ~FakeBridgePoller();
  FakeBridgePoller(const FakeBridgePoller&) = delete;
  FakeBridgePoller& operator=(const FakeBridgePoller&) = delete;

  // Drops the open poll, as an app that quits, and stops polling.
  void stop();
  // Every job handed to this app, in order.
  std::vector<nlohmann::json> jobs() const;
  std::vector<Posted> posted() const;
  // Waits until n jobs arrived; false at the timeout.
  bool waitJobs(size_t n, std::chrono::milliseconds timeout) const;

 private:
  void run();
  void handle(const nlohmann::json& job);
  Posted post(const std::string& route, const std::string& path, const nlohmann::json& body,
              const std::string& client);
  nlohmann::json runOnService(const nlohmann::json& job) const;

  PollerOptions opts_;
  CancelableContext life_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<nlohmann::json> jobs_;
  std::vector<Posted> posted_;
  std::string previousID_;
  std::thread thread_;
};

// Signs in to the web UI with a password; the session cookie's value, or "" on a refusal.
std::string webUISignIn(const std::string& agentURL, const std::string& user, const std::string& password);

}  // namespace kelto::testing::bridge
