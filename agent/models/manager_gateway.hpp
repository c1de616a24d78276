// The manager's model gateway (models the agent has no provider of its own for) and the failover
// proxy that re-sends a refused provider request through the manager.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "base/error.hpp"
#include "models/message.hpp"

namespace kelto {

// Whether the model is served by the manager's gateway: a gateway_models entry, or any name that
// is not one of the providers' own (claude*, gpt*, o1*, o3*, o4*). A "vendor/" prefix is cut first.
[[nodiscard]] bool modelIsManaged(std::string_view model);
// The built-in half of that rule.
[[nodiscard]] bool isManagedModel(std::string_view model);

// Sends one conversation to the gateway. The caller has cut a provider prefix off the name.
[[nodiscard]] Result<AnthropicResponse> callManagedGateway(const Context& ctx, const std::string& model,
                                                           const std::string& systemPrompt,
                                                           const std::vector<Message>& messages,
                                                           const std::vector<ToolDefinition>& tools);

// Re-sends a refused request body through the manager; returns the manager's reply body.
// provider: "anthropic" or "openai"; reason: "<provider>_<status>".
[[nodiscard]] Result<std::string> proxyAIRequest(std::string_view provider, std::string_view reason,
                                                 std::string_view requestBody);

// The agent's Ed25519 key in the 64-byte seed-and-public-key form: the first of
// $HOME/.ssh/id_ed25519, /home/<user>/.ssh/id_ed25519 and /home/agent/.ssh/id_ed25519 that is an
// unencrypted PEM (PKCS#8) or OpenSSH Ed25519 key. Read anew on every call.
[[nodiscard]] Result<std::array<std::uint8_t, 64>> loadSSHPrivateKey();
// Puts the "/home" of the fixed key paths under another folder ("" restores it).
void setSSHKeyHomeRootForTesting(std::string root);

// The usage-report category of a tool call ("email", "kb", "code"), or "" when not counted.
[[nodiscard]] std::string toolCategory(std::string_view toolName);

// One failover of a refused provider request at a time, across the provider clients: take it
// before proxying; a refused request that finds it taken keeps its own error.
class FailoverTurn {
 public:
  // Null when another failover is under way.
  [[nodiscard]] static std::optional<FailoverTurn> take();
  FailoverTurn(FailoverTurn&& other) noexcept : held_(other.held_) { other.held_ = false; }
  FailoverTurn& operator=(FailoverTurn&&) = delete;
  ~FailoverTurn();

 private:
  FailoverTurn() : held_(true) {}
  bool held_;
};

}  // namespace kelto
