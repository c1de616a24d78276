#include "cli_engines/codex_levels.hpp"

namespace kelto {
namespace {

CodexListingHooks& slot() {
  static CodexListingHooks hooks;
  return hooks;
}

}  // namespace

// Set once at start-up before any request is served.
void setCodexListingHooks(CodexListingHooks hooks) { slot() = std::move(hooks); }
const CodexListingHooks& codexListingHooks() { return slot(); }

CatalogLevels codexReasoningLevels(std::string_view model) {
  const CodexListingHooks& h = codexListingHooks();
  return h.reasoningLevels ? h.reasoningLevels(model) : CatalogLevels{};
}

}  // namespace kelto
