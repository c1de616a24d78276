// Demo mode: the switch from the environment, its configuration changes and the flag.
#pragma once

#include <string_view>

namespace kelto {

struct Config;

// Whether a demo setting value means "on": anything but blank, "0", "no", "off" or "false".
bool demoEnvOn(std::string_view value);

// With cfg.demo set, turns off the strict agentic mode and the turn verifier and logs it.
void applyDemoConfig(Config& cfg);

// Whether the live configuration runs in demo mode.
bool demoModeOn();

}  // namespace kelto
