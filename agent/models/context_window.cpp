// Context windows: configured, from the coding-CLI and model catalogs, else the known table.
#include "models/context_window.hpp"

#include <array>
#include <utility>

#include "base/text.hpp"
#include "core/config.hpp"
#include "models/model_catalog.hpp"

namespace kelto {
namespace {

// Turns a model name into a token count by trying sources from most to least specific and
// returning the first positive one. Configuration and catalogs come first; the fixed table ends
// the chain, so the result is always above zero.
constexpr int kDefaultWindow = 128'000;

// Prefixes of the lower-cased name; the first match wins.
constexpr std::array<std::pair<std::string_view, int>, 7> kKnownPrefixes = {{
    {"claudecli/", 200'000},
    {"claude-", 200'000},
    {"gpt-4.1", 1'000'000},
    {"o1-", 200'000},
    {"o3-", 200'000},
    {"o4-", 200'000},
    {"gpt-5", 400'000},
}};

int kimiWindow(std::string_view model) {
  if (int size = kimiCatalogContextSize(model); size > 0) return size;
  if (model == "kimi-code/k3-256k" || model == "kimi-code/kimi-for-coding-highspeed") return 262'144;
  return 1'048'576;
}

int knownWindow(std::string_view model) {
  if (model == "gemini-cli") return 1'000'000;
  if (model == "claudecli") return 200'000;
  // Only the prefix table ignores case: "Claude-X" matches "claude-" and gives 200,000, while the
  // exact names above must match as written.
  std::string lower = toLowerASCII(model);
  for (const auto& [prefix, window] : kKnownPrefixes) {
    if (lower.starts_with(prefix)) return window;
  }
  return kDefaultWindow;
}

}  // namespace

int modelContextWindow(std::string_view model) {
  auto cfg = config();
  bool configured = equalFoldASCII(model, cfg->anthropicModel);
  // The configured window belongs to the default model alone; other names fall through to the
  // lookups below.
  if (cfg->contextWindow > 0 && configured) return cfg->contextWindow;
  if (model == "kimi-cli" || model.starts_with("kimi-code/")) return kimiWindow(model);
  // A negative contextWindow skips this stored length and goes on to the catalog lookup.
  if (cfg->contextWindow == 0 && cfg->catalogContextLength > 0 && configured)
    return cfg->catalogContextLength;
  if (auto length = catalogCtxLenFor(model); length && *length > 0) return *length;
  return knownWindow(model);
}

}  // namespace kelto
