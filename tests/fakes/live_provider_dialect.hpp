// The live voice provider's bidirectional socket as the agent dials it, on a fake server's
// upgrade routes (the model service's proxy path and the direct path): the setup answer, scripted
// server frames (content, tool calls, cancellations, go-away) and a record of what the agent sent
// (setup, realtimeInput, clientContent, toolResponse).
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/websocket_peer.hpp"

namespace kelto::testing::live {

inline constexpr std::string_view kProxyPath =
    "/native/google/ws/google.ai.generativelanguage.v1alpha.GenerativeService.BidiGenerateContent";
inline constexpr std::string_view kDirectPath =
    "/ws/google.ai.generativelanguage.v1alpha.GenerativeService.BidiGenerateContent";

class LiveProviderFake {
 public:
  // How the fake answers the setup message.
  enum class Setup {
    kComplete,     // {"setupComplete":{}}
    kError,        // {"error":{"message":<text>}}
    kSilent,       // five frames that are neither, then nothing
    kCloseReason,  // a close frame with code 1008 and <text> as its reason
  };

  explicit LiveProviderFake(FakeModelServer& server);

  websocket::Peer& peer() { return peer_; }
  void setSetup(Setup mode, std::string text = {});

  // A server frame to the newest connection.
  Status send(const nlohmann::json& frame, size_t connection = 0);
  Status serverContent(const nlohmann::json& content, size_t connection = 0);
  Status toolCall(const std::string& id, const std::string& name, const nlohmann::json& args,
                  size_t connection = 0);
  Status cancel(const std::vector<std::string>& ids, size_t connection = 0);
  // A turn's spoken answer: 24 kHz PCM bytes as one audio part.
  Status audio(std::string_view pcm, size_t connection = 0);

  // What the agent sent, as JSON, in order: every frame, or those with that top-level member.
  std::vector<nlohmann::json> received(std::string_view member = {}) const;
  // The n-th (0-based) frame with that member, waiting for it.
  std::optional<nlohmann::json> waitReceived(std::string_view member, size_t n,
                                             std::chrono::milliseconds timeout) const;

 private:
  websocket::Peer peer_;
  struct State {
    std::mutex mu;
    Setup mode = Setup::kComplete;
    std::string text;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kelto::testing::live
