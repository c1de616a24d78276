// What the settings dialogs decide without a screen: the provider form's changes for the agent and
// for config.json, the web address of a conversation, the environment of a child program, and
// starting the agent service or the system's opener as children of their own.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/process.hpp"

namespace kelto {

struct Config;

inline constexpr auto kTUIOpenLimit = std::chrono::seconds(10);
inline constexpr auto kTUIStartLimit = std::chrono::seconds(15);
inline constexpr auto kTUIStartPoll = std::chrono::milliseconds(300);
inline constexpr std::string_view kTUIAgentLog = "tui-agent.log";

// The provider form's values: the initial ones (provider, model, effort) or the typed ones.
struct tuiEngineForm {
  std::string provider, model, effort;
  std::string plimboKey, anthropicKey, openaiKey;
};
// The online `engine` object and the offline change set of one save.
struct tuiEngineSave {
  nlohmann::json engine = nlohmann::json::object();
  std::map<std::string, nlohmann::json> offline;
};
// Only what differs from the initial values, and keys that were typed; blanks trimmed.
[[nodiscard]] tuiEngineSave tuiEngineChanges(const tuiEngineForm& initial, const tuiEngineForm& typed);
// "plimbo", "anthropic", "openai", and the current provider when it is none of them.
[[nodiscard]] std::vector<std::string> tuiProviderOptions(const std::string& current);

// A user name and two matching passwords of at least 8 bytes.
[[nodiscard]] bool tuiCredentialsOK(std::string_view user, std::string_view password,
                                    std::string_view confirm);

// base + "/ui/", and "#/chat/" with the path-escaped key when a conversation is shown.
[[nodiscard]] std::string tuiWebAddress(const std::string& base, const std::string& key);

// The environment for a child: every prefixed DATA_DIR and PARENT_PID left out, then
// KELTO_DATA_DIR for the data folder, so a started agent is not tied to this terminal.
[[nodiscard]] std::vector<std::string> tuiChildEnv(
    const std::string& dataDir, const std::vector<std::string>& environment = currentEnvironment());

// The system's opener ("xdg-open" here, "open" on macOS) with the address as its only argument,
// within 10 seconds.
[[nodiscard]] Status tuiOpenAddress(const Context& ctx, const std::string& address);

// Starts the agent service for the configuration's data folder when none runs: the checks, the
// two locks, then the program in a session of its own with only its log and /dev/null open,
// reaped by a thread of its own; succeeds once its port answers. The child outlives the caller.
[[nodiscard]] Status tuiStartAgent(const Context& ctx, const Config& cfg,
                                   std::chrono::milliseconds limit = kTUIStartLimit);

}  // namespace kelto
