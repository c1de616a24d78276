// The first-run setup window's choices without a GUI: the engines it offers and what pressing
// its main button does with the values entered.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "desktop/core/local_agent/agent_config.hpp"

namespace keltomac {

struct SetupProvider {
  std::string_view id;
  std::string_view title;
  std::string_view modelPlaceholder;
  bool needsServer;
};

inline constexpr std::array<SetupProvider, 4> kSetupProviders{{
    {"plimbo", "Plimbo — Kelto's model service (one key, every model in its catalog)",
     "optional — default-security when empty", false},
    {"anthropic", "Anthropic API (Claude)", "optional — the agent's default Claude model", false},
    {"openai", "OpenAI API", "required — e.g. gpt-5", false},
    {"openai_compat", "OpenAI-compatible server (Plimbo, Ollama, LM Studio, vLLM…)",
     "required — the model id that server expects", true},
}};

enum class SetupMode { kCloud, kLocal, kRemote };

// The window's texts as entered; provider is the selected index of the engine list.
struct SetupForm {
  SetupMode mode = SetupMode::kCloud;
  std::string cloudName = "Kelto";
  std::string name = "Kelto";
  int provider = 0;
  std::string key, model, baseURL;
  std::string remoteURL = "http://";
};

// A refusal: the text for the status line, the main button enabled again.
struct SetupStatus {
  std::string text;
};
struct SetupInstallLocal {
  Engine engine;
};
struct SetupInstallCloud {
  std::string name;
};
struct SetupConnectRemote {
  std::string address;
};
using SetupOutcome = std::variant<SetupStatus, SetupInstallLocal, SetupInstallCloud, SetupConnectRemote>;

// The provider shown for a selected index (the first when the index is not one).
const SetupProvider& setupProvider(int index);
std::string_view setupPrimaryTitle(SetupMode mode);
inline constexpr std::string_view kSetupInstalling = "Installing the agent…";

SetupOutcome setupGo(const SetupForm& form);
// {"status": text}, {"install": engine}, {"cloud": name} or {"remote": address}.
nlohmann::json setupOutcomeJSON(const SetupOutcome& outcome);

}  // namespace keltomac
