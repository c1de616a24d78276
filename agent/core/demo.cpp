// Demo mode switch and its configuration changes.
#include "core/demo.hpp"

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/config.hpp"
#include "core/env.hpp"

namespace kelto {

bool demoEnvOn(std::string_view value) {
  std::string w = envWord(value);
  return !(w.empty() || w == "0" || w == "no" || w == "off" || w == "false");
}

void applyDemoConfig(Config& cfg) {
  if (!cfg.demo) return;
  // Scripted answers never finish real work, so the checks that demand it would only loop.
  cfg.strictAgentic = false;
  cfg.turnVerifier = false;
  KLOG("[demo] demo mode is on: scripted answers, browser navigation only, settings locked");
}

bool demoModeOn() { return config()->demo; }

Status demoToolCheck(std::string_view tool, std::string_view input) {
  if (tool == "browser") {
    if (auto args = parseJSON(input); args && args->is_object()) {
      std::string action;
      std::string url;
      if (readField(*args, "action", action, KeyMatch::kFoldCase) &&
          readField(*args, "url", url, KeyMatch::kFoldCase) && action == "navigate" && url == kDemoSiteURL) {
        return {};
      }
    }
  }
  return fail(std::string(kDemoRefusal));
}

}  // namespace kelto
