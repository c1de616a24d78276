// The model choices and reasoning levels the installed Codex offers. Listing them needs the Codex
// client, which sits above this folder: it installs itself through setCodexListingHooks.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "models/model_catalog.hpp"

namespace kelto {

// "codex-cli" or "codex-cli/<model>": the listed levels and default; none without a listing.
[[nodiscard]] CatalogLevels codexReasoningLevels(std::string_view model);

struct CodexListingHooks {
  std::function<std::vector<std::string>()> modelChoices{};
  std::function<CatalogLevels(std::string_view model)> reasoningLevels{};
};
void setCodexListingHooks(CodexListingHooks hooks);
[[nodiscard]] const CodexListingHooks& codexListingHooks();

}  // namespace kelto
