// The state only changes in refresh, so every observer sees each new state once.
#include "desktop/core/appearance.hpp"

#include "desktop/core/agent_page.hpp"
#include "desktop/core/defaults.hpp"
#include "desktop/core/settings.hpp"

namespace keltomac {
namespace {

// Far above {"mode":"system"}: a larger body is no request of the page's own switch.
constexpr size_t kMaxRequestBytes = 1024;

// Compact, on one line. Invalid UTF-8 is replaced by U+FFFD, where the default handler would
// throw.
std::string jsonText(const nlohmann::json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::optional<AppearanceMode> appearanceMode(std::string_view raw) {
  if (raw == "light") return AppearanceMode::kLight;
  if (raw == "dark") return AppearanceMode::kDark;
  if (raw == "system") return AppearanceMode::kSystem;
  return std::nullopt;
}

std::string_view rawValue(AppearanceMode mode) {
  switch (mode) {
    case AppearanceMode::kLight: return "light";
    case AppearanceMode::kDark: return "dark";
    case AppearanceMode::kSystem: return "system";
  }
  return "light";
}

// The type is tested before get, which would throw for a number or an object. Case counts, so a
// stored "Dark" reads as light.
AppearanceMode storedAppearanceMode(const std::optional<nlohmann::json>& stored) {
  if (!stored || !stored->is_string()) return AppearanceMode::kLight;
  return appearanceMode(stored->get<std::string>()).value_or(AppearanceMode::kLight);
}

// The system's appearance counts only for kSystem: kSystem with a dark system gives "dark", while
// kLight with the same system stays "light".
AppearanceState AppearanceState::of(AppearanceMode mode, bool systemDark) {
  bool dark = mode == AppearanceMode::kDark || (mode == AppearanceMode::kSystem && systemDark);
  return {mode, dark ? "dark" : "light"};
}

nlohmann::json AppearanceState::toJSON() const { return {{"mode", rawValue(mode)}, {"effective", effective}}; }

// Other members are ignored here, whereas appearanceRequest refuses a body that has them.
std::optional<AppearanceState> AppearanceState::fromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return std::nullopt;
  auto m = j.find("mode");
  auto e = j.find("effective");
  if (m == j.end() || e == j.end() || !m->is_string() || !e->is_string()) return std::nullopt;
  auto mode = appearanceMode(m->get<std::string>());
  std::string effective = e->get<std::string>();
  if (!mode || (effective != "light" && effective != "dark")) return std::nullopt;
  return AppearanceState{*mode, effective};
}

std::optional<std::string> appearanceSource(std::optional<std::string_view> agentURL, const AppearanceState& state) {
  // The address is tested as if it were its own page, so it has to meet the same rule as a page
  // that sends a request.
  if (!agentURL || !permits(agentURL, agentURL)) return std::nullopt;
  auto parts = parseURL(*agentURL);
  if (!parts || parts->scheme.empty() || parts->host.empty()) return std::nullopt;
  // As a page's location shows them: an IPv6 host keeps its brackets.
  std::string host = parts->host.find(':') != std::string::npos ? "[" + parts->host + "]" : parts->host;
  // A page's location leaves a default port empty, so both sides fill it in: an https address
  // without a port gives "443", an http one "80", and an explicit 8443 stays.
  std::string port = parts->port > 0 ? std::to_string(parts->port) : parts->scheme == "https" ? "443" : "80";
  nlohmann::json allowed = {{"scheme", parts->scheme}, {"host", host}, {"port", port}};
  // The address parts and the state go in as JSON literals, so a quote in them cannot end the
  // script's string. The path test takes "/ui" and "/ui/x" but not "/uix". The state is set on
  // window before receiveNative is looked for, so a page script that loads later can still read
  // it.
  return "(function () {\n"
         "  var allowed = " + jsonText(allowed) + ";\n"
         "  if (window.top !== window) return;\n"
         "  var page;\n"
         "  try { page = new URL(location.href); } catch (e) { return; }\n"
         "  if (page.protocol !== allowed.scheme + ':') return;\n"
         "  if (page.hostname.toLowerCase() !== allowed.host) return;\n"
         "  if ((page.port || (page.protocol === 'https:' ? '443' : '80')) !== allowed.port) return;\n"
         "  if (page.pathname !== '/ui' && page.pathname.indexOf('/ui/') !== 0) return;\n"
         "  window.KeltoNativeAppearance = " + jsonText(state.toJSON()) + ";\n"
         "  if (window.KeltoAppearance && typeof window.KeltoAppearance.receiveNative === 'function') {\n"
         "    window.KeltoAppearance.receiveNative(window.KeltoNativeAppearance);\n"
         "  }\n"
         "})();\n";
}

std::optional<AppearanceMode> appearanceRequest(std::string_view bodyJSON, std::optional<std::string_view> pageURL,
                                                std::optional<std::string_view> agentURL) {
  // Size and page are tested before anything is parsed.
  if (bodyJSON.size() > kMaxRequestBytes || !permits(pageURL, agentURL)) return std::nullopt;
  // With exceptions turned off, broken JSON gives a discarded value, which is no object and fails
  // the next test.
  auto body = nlohmann::json::parse(bodyJSON, nullptr, false);
  // Exactly one member: {"mode":"dark","x":1} is refused although its mode is valid.
  if (!body.is_object() || body.size() != 1) return std::nullopt;
  auto m = body.find("mode");
  if (m == body.end() || !m->is_string()) return std::nullopt;
  return appearanceMode(m->get<std::string>());
}

AppearanceChoice::AppearanceChoice(std::function<void(AppearanceMode)> apply, std::function<bool()> systemDark)
    : applyToApp_(std::move(apply)),
      systemDark_(std::move(systemDark)),
      selected_(storedAppearanceMode(defaults().get(kAppearanceKey))),
      state_{selected_, "light"} {
  // state_ starts with a provisional "light"; the refresh inside apply() works out the real value.
  // Nobody can have subscribed yet, so later observers read the first state from state().
  this->apply();
}

void AppearanceChoice::choose(AppearanceMode mode) {
  // Set first because refresh() computes from it. Choosing the same mode again usually publishes
  // nothing, but it is still stored and applied.
  selected_ = mode;
  // The pages first: the toolkit's restyle of every window and the stored file take longer
  // than their update, and the state does not depend on either here.
  refresh();
  defaults().set(kAppearanceKey, std::string(rawValue(mode)));
  if (applyToApp_) applyToApp_(selected_);
}

void AppearanceChoice::apply() {
  if (applyToApp_) applyToApp_(selected_);
  refresh();
}

void AppearanceChoice::refresh() {
  auto next = AppearanceState::of(selected_, systemDark_ && systemDark_());
  // Mode and effective value both count: going from kDark to kSystem on a dark system keeps "dark"
  // but is still published, because the mode differs.
  if (next == state_) return;
  // Stored before the observers run, so one that calls state() sees the new value.
  state_ = next;
  // Copied: an observer may subscribe or unsubscribe others.
  auto copy = observers_;
  for (auto& [_, fn] : copy) fn(state_);
}

unsigned long AppearanceChoice::subscribe(Observer fn) {
  // Tokens start at 1 and count upwards, so a removed observer's token is not handed out again.
  // Subscribing does not call the observer with the current state.
  unsigned long t = next_++;
  observers_.emplace(t, std::move(fn));
  return t;
}

void AppearanceChoice::unsubscribe(unsigned long token) { observers_.erase(token); }

}  // namespace keltomac
