// The long-poll bridge from one agent window to its agent: the app keeps a poll open on the
// agent's bridge routes, acknowledges each job it is handed, runs it through the window's own
// control server and posts the answer back.
#pragma once

#include <glib.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/core/agent_session.hpp"
#include "desktop/core/control_server.hpp"
#include "desktop/core/local_agent/cookie_store.hpp"

namespace keltomac {

enum class AckVerdict { kNotAcknowledged, kUnsupported, kAccepted, kWithdrawn };
// The outcome of an acknowledgement: its status (0 without an answer), body and whether a
// transport error ended it.
[[nodiscard]] AckVerdict ackVerdict(int status, std::string_view body, bool transportError);

// The Cookie header for a request to url: the agent's session cookie `zkui` alone, for the host or
// a parent domain of it (the host's own first), its path a prefix of the request's, Secure only
// over https, not expired at now. Nothing without one.
[[nodiscard]] std::optional<std::string> cookieHeader(std::string_view url, const std::vector<AgentCookie>& cookies,
                                                      std::chrono::system_clock::time_point now);
// The text as a JSON string literal.
[[nodiscard]] std::string jsonString(std::string_view text);

// One job of a poll answer, read with the defaults for missing members. A job the app will not
// run has a refusal.
struct BridgeJob {
  std::string id;
  std::string method = "GET";
  std::string path = "/";
  ControlHeaders headers;  // lower-cased names; of two equal ones the later wins
  std::string body;        // JSON text, or empty
  std::optional<std::string> refusal;
};
[[nodiscard]] BridgeJob readBridgeJob(const nlohmann::ordered_json& job);
inline constexpr size_t kBridgeJobBodyLimit = 8 << 20;  // as the listener takes

// Strictly more than limit since the last completed poll.
[[nodiscard]] bool pollStalled(std::chrono::system_clock::time_point lastCompleted,
                               std::chrono::system_clock::time_point now, std::chrono::seconds limit);

class BrowserBridge : public std::enable_shared_from_this<BrowserBridge> {
 public:
  struct Timing {
    std::chrono::milliseconds pollTimeout{35000};
    std::chrono::milliseconds postTimeout{20000};
    std::chrono::milliseconds watchdog{15000};
    std::chrono::seconds stallLimit{75};
    std::chrono::milliseconds afterNoAgent{5000};
    std::chrono::milliseconds afterNotSignedIn{3000};
    std::chrono::milliseconds afterFailure{3000};
    std::chrono::milliseconds afterUnauthorized{4000};
    std::vector<std::chrono::milliseconds> replyRetries{std::chrono::seconds(1), std::chrono::seconds(2),
                                                       std::chrono::seconds(4)};
  };
  struct Options {
    ControlServer* server = nullptr;  // the window's; outlives the running loop
    std::string agentBase;            // scheme, host and port, no trailing "/"
    std::shared_ptr<CookieStore> cookies;
    std::string clientID;
    // Whether the agent is not this computer's own: its jobs may not open this computer's pages.
    std::function<bool()> remoteAgent = [] { return true; };
    Timing timing;
  };
  static std::shared_ptr<BrowserBridge> create(Options options);
  ~BrowserBridge();
  BrowserBridge(const BrowserBridge&) = delete;
  BrowserBridge& operator=(const BrowserBridge&) = delete;

  void start();
  void stop();
  void restartLoop();
  void setConnected(bool connected, const std::string& reason);
  bool connected() const { return connected_; }
  bool running() const { return running_; }

  int lastStatus = 0;
  std::chrono::system_clock::time_point lastPollCompleted = std::chrono::system_clock::now();
  std::function<void(bool)> onState;
  const std::string& clientID() const { return options_.clientID; }
  const std::string& agentBase() const { return options_.agentBase; }

 private:
  explicit BrowserBridge(Options options) : options_(std::move(options)) {}
  void poll(long generation);
  void polled(long generation, const std::string& cookie, const AgentReply& reply, bool cancelled);
  void retry(std::chrono::milliseconds delay, long generation);
  void noteProblem(const std::string& text);
  void checkStall();
  void execute(const nlohmann::ordered_json& job, const std::string& cookie);
  void post(const std::string& path, const std::string& cookie, const std::string& json,
            std::function<void(const AgentReply&)> done);
  void reply(const std::string& id, int status, const std::string& body, const std::string& cookie, size_t attempt);

  Options options_;
  bool running_ = false;
  long generation_ = 0;
  std::shared_ptr<AgentRequest> task_;
  guint watchdog_ = 0;
  std::string lastProblem_;
  bool connected_ = false;
};

}  // namespace keltomac
