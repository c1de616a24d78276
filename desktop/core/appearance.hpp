// The app-wide Light, Dark or Automatic choice, the state it publishes to agent pages, the script
// that carries that state into a page, and the checks on a page's request to change it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace keltomac {

enum class AppearanceMode { kLight, kDark, kSystem };

inline constexpr std::string_view kAppearanceKey = "kelto.appearance.mode";
inline constexpr std::string_view kAppearanceHandler = "keltoAppearance";

// Exactly "light", "dark" or "system".
std::optional<AppearanceMode> appearanceMode(std::string_view raw);
std::string_view rawValue(AppearanceMode mode);
// The stored preference: a missing value, another type or any other text reads as light.
AppearanceMode storedAppearanceMode(const std::optional<nlohmann::json>& stored);

struct AppearanceState {
  AppearanceMode mode = AppearanceMode::kLight;
  std::string effective = "light";  // "light" or "dark"

  static AppearanceState of(AppearanceMode mode, bool systemDark);
  nlohmann::json toJSON() const;
  // Needs both keys, a mode's raw value and an effective "light" or "dark".
  static std::optional<AppearanceState> fromJSON(const nlohmann::json& j);
  bool operator==(const AppearanceState&) const = default;
};

// The page script for a state: it sets window.KeltoNativeAppearance and hands it to
// KeltoAppearance.receiveNative, only in the top frame of the agent's own web UI. None when the
// agent address is not an http(s) address of an agent web UI.
std::optional<std::string> appearanceSource(std::optional<std::string_view> agentURL, const AppearanceState& state);

// The mode a page asks for: the body (as JSON text) must be an object whose one member "mode"
// is a mode's raw value, and the page must be the agent's own web UI. The engine names no
// sending frame, so the view's address stands for it.
std::optional<AppearanceMode> appearanceRequest(std::string_view bodyJSON, std::optional<std::string_view> pageURL,
                                                std::optional<std::string_view> agentURL);

// The choice and its published state; applying it to the toolkit and reading the system's
// appearance are the owner's.
class AppearanceChoice {
 public:
  using Observer = std::function<void(const AppearanceState&)>;
  // Reads the stored mode (nothing is written) and applies it.
  AppearanceChoice(std::function<void(AppearanceMode)> apply, std::function<bool()> systemDark);

  const AppearanceState& state() const { return state_; }
  AppearanceMode selected() const { return selected_; }
  // Publishes the state when it changed, stores the mode and applies it.
  void choose(AppearanceMode mode);
  // Recomputes the state (the system's appearance may have changed); publishes only a change.
  void refresh();

  unsigned long subscribe(Observer fn);
  void unsubscribe(unsigned long token);

 private:
  void apply();

  std::function<void(AppearanceMode)> applyToApp_;
  std::function<bool()> systemDark_;
  AppearanceMode selected_;
  AppearanceState state_;
  std::map<unsigned long, Observer> observers_;
  unsigned long next_ = 1;
};

}  // namespace keltomac
