// A throwaway nats-server for one test (Debian's package): client, WebSocket (no TLS) and
// monitoring listeners on random loopback ports, JetStream in a temporary store, one account with
// the agent's user limited to its subjects and a test user with every right; and a plain NATS
// client over TCP for the test's side.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "base/process.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {

struct NatsServerOptions {
  std::string agentUser = "a1";
  std::string agentPassword = "pw";
  std::vector<std::string> agentAllow = {"kelto.w1.agent.a1.>", "_INBOX.w1.a1.>"};
  // Subjects the agent's user may not publish on.
  std::vector<std::string> agentDenyPublish = {};
};

class NatsServer {
 public:
  // Whether the program is installed; tests skip with "nats-server missing" when not.
  static bool installed();
  [[nodiscard]] static Result<std::unique_ptr<NatsServer>> start(NatsServerOptions options = {});
  ~NatsServer();  // stops the server it started, by its pid

  int clientPort() const { return clientPort_; }
  int wsPort() const { return wsPort_; }
  int monitorPort() const { return monitorPort_; }
  std::string wsURL(const std::string& path = "/mesh") const;
  // Rewrites the configuration and has the server reload it; returns once it says so.
  [[nodiscard]] Status reload(NatsServerOptions options);
  // GET /connz with the authorised user of each connection.
  [[nodiscard]] Result<nlohmann::json> connz() const;
  std::string log() const;

 private:
  NatsServer() = default;
  std::string configText(const NatsServerOptions& o) const;
  [[nodiscard]] bool waitLog(const std::string& text, std::size_t from, std::chrono::milliseconds limit) const;

  TempDir dir_;
  std::optional<Process> proc_;
  int clientPort_ = 0, wsPort_ = 0, monitorPort_ = 0;
};

// One message as a subscriber sees it.
struct NatsTestMsg {
  std::string subject{};
  std::string reply{};
  std::string headers{};
  std::string payload{};
};

// A plain NATS client over TCP, as the test user (or any user of the account).
class NatsTestClient {
 public:
  [[nodiscard]] static Result<std::unique_ptr<NatsTestClient>> connect(int port, const std::string& user = "t",
                                                                       const std::string& pass = "tp");
  ~NatsTestClient();

  // Returns the subscription id.
  int subscribe(const std::string& subject);
  void publish(const std::string& subject, const std::string& payload, const std::string& reply = "");
  // The next message of the subscription within the limit.
  std::optional<NatsTestMsg> next(int sid, std::chrono::milliseconds limit);
  // A request and its first reply within the limit.
  std::optional<NatsTestMsg> request(const std::string& subject, const std::string& payload,
                                     std::chrono::milliseconds limit = std::chrono::seconds(5));
  // PING and its PONG: every earlier publication has reached the server.
  bool flush(std::chrono::milliseconds limit = std::chrono::seconds(5));
  // The events stream on kelto.*.agent.*.events, and one of its messages by sequence.
  bool createEventsStream(const std::string& name = "EVENTS");
  std::optional<nlohmann::json> streamMessage(const std::string& stream, std::int64_t seq);
  std::int64_t streamMessages(const std::string& stream);

 private:
  NatsTestClient() = default;
  void readLoop();
  void send(const std::string& bytes);

  int fd_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  int nextSid_ = 100;
  int pongs_ = 0;
  std::map<int, std::deque<NatsTestMsg>> inbox_;
};

}  // namespace kelto::testing

// In a test body: skips when the program is not installed, and fails when it does not start.
#define KELTO_REQUIRE_NATS_SERVER(var, ...)                                                  \
  if (!::kelto::testing::NatsServer::installed()) GTEST_SKIP() << "nats-server missing";     \
  auto var##_made = ::kelto::testing::NatsServer::start(__VA_ARGS__);                        \
  ASSERT_TRUE(var##_made.has_value()) << var##_made.error().text();                          \
  std::unique_ptr<::kelto::testing::NatsServer> var = std::move(*var##_made)
