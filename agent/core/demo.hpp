// Demo mode: the switch from the environment, its configuration changes and the flag.
#pragma once

#include <string_view>

#include "base/error.hpp"

namespace kelto {

struct Config;

// Whether a demo setting value means "on": anything but blank, "0", "no", "off" or "false".
bool demoEnvOn(std::string_view value);

// With cfg.demo set, turns off the strict agentic mode and the turn verifier and logs it.
void applyDemoConfig(Config& cfg);

// Whether the live configuration runs in demo mode.
bool demoModeOn();

// The only page a demo agent's browser may open, compared byte for byte.
inline constexpr std::string_view kDemoSiteURL = "https://kelto.ai";
inline constexpr std::string_view kDemoRefusal = "This is a demo agent: this action is turned off.";

// Passes only the browser's navigation to kDemoSiteURL; anything else fails with kDemoRefusal.
[[nodiscard]] Status demoToolCheck(std::string_view tool, std::string_view input);

}  // namespace kelto
