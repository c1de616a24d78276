// Checks in the window's order: the first missing value is the one the status line asks for.
#include "desktop/core/setup_form.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {
namespace {

// Turns the values typed into the setup window into a single outcome: a refusal for the status
// line, or a description of what to install or connect to. The main function picks the branch for
// the mode, and the local and remote branches trim the fields and return at the first one that
// fails. Nothing is installed or contacted here. The outcome can also be rendered as JSON with one
// key naming its kind.
constexpr std::string_view kWarning = "⚠️ ";

std::string trimmed(std::string_view s) { return std::string(kelto::trimSpace(s)); }

SetupStatus warn(std::string_view text) { return {std::string(kWarning) + std::string(text)}; }

SetupOutcome local(const SetupForm& form) {
  const SetupProvider& p = setupProvider(form.provider);
  Engine engine{std::string(p.id), trimmed(form.key), trimmed(form.model), trimmed(form.baseURL), trimmed(form.name)};
  // A provider with its own server must have a URL, and its key may stay empty. The others must
  // have a key, and a base URL typed for them is still passed along.
  if (p.needsServer) {
    if (engine.baseURL.empty()) return warn("Enter the server URL.");
  } else if (engine.key.empty()) {
    return warn("Paste the API key for " + std::string(p.title) + ".");
  }
  // The default has to be filled in before the model check. An empty model thus becomes
  // "default-security" for plimbo, stays empty for anthropic and is refused for openai.
  if (p.id == "plimbo" && engine.model.empty()) engine.model = "default-security";
  if (p.id != "anthropic" && engine.model.empty()) return warn("Enter the model id.");
  return SetupInstallLocal{std::move(engine)};
}

SetupOutcome remote(const SetupForm& form) {
  std::string address = trimmed(form.remoteURL);
  // GLib's parser lets a space or a control character through; no address has one.
  bool blank = std::any_of(address.begin(), address.end(), [](unsigned char c) { return c <= ' ' || c == 0x7f; });
  auto parts = parseURL(address.starts_with("http") ? address : "http://" + address);
  if (blank || !parts || parts->host.empty()) return warn("Enter the agent's address.");
  return SetupConnectRemote{std::move(address)};
}

}  // namespace

const SetupProvider& setupProvider(int index) {
  // The cast keeps the comparison signed, so an index of -1, or of 4 with four providers, selects
  // the first entry.
  if (index < 0 || index >= static_cast<int>(kSetupProviders.size())) index = 0;
  return kSetupProviders[static_cast<size_t>(index)];
}

std::string_view setupPrimaryTitle(SetupMode mode) {
  switch (mode) {
    case SetupMode::kCloud: return "Connect to Kelto Cloud";
    case SetupMode::kLocal: return "Install & Start";
    case SetupMode::kRemote: return "Connect";
  }
  return "";
}

SetupOutcome setupGo(const SetupForm& form) {
  switch (form.mode) {
    case SetupMode::kCloud: return SetupInstallCloud{trimmed(form.cloudName)};
    case SetupMode::kLocal: return local(form);
    case SetupMode::kRemote: return remote(form);
  }
  return SetupStatus{};
}

nlohmann::json setupOutcomeJSON(const SetupOutcome& outcome) {
  // The visitor needs one overload for each alternative of SetupOutcome; a new alternative without
  // one does not compile.
  struct Visit {
    nlohmann::json operator()(const SetupStatus& s) const { return {{"status", s.text}}; }
    nlohmann::json operator()(const SetupInstallLocal& l) const {
      const Engine& e = l.engine;
      return {{"install",
               {{"provider", e.provider}, {"key", e.key}, {"model", e.model}, {"baseURL", e.baseURL},
                {"agentName", e.agentName}}}};
    }
    nlohmann::json operator()(const SetupInstallCloud& c) const { return {{"cloud", c.name}}; }
    nlohmann::json operator()(const SetupConnectRemote& r) const { return {{"remote", r.address}}; }
  };
  return std::visit(Visit{}, outcome);
}

}  // namespace keltomac
