// Engine labels and readiness from the live configuration.
#include "cli_engines/engine_labels.hpp"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "cli_engines/cli_table.hpp"
#include "cli_engines/engine_choice.hpp"
#include "core/config.hpp"

namespace kelto {
namespace {

// Turns the live configuration into a one-line label for a model and into a yes or no on whether
// the configured engine can answer. Both walk an ordered chain of tests where the first match
// decides, and the CLI engines are tested before the API providers, so a Codex model name wins
// over any provider setting. Labels show keys only in masked form. Readiness checks no more than
// that a program is found or that an address or key is set.
bool isOrStartsWith(std::string_view s, std::string_view whole, std::string_view prefix) {
  return s == whole || s.starts_with(prefix);
}

bool isKimiModel(std::string_view m) { return isOrStartsWith(m, "kimi-cli", "kimi-code/"); }

// A folder usually carries execute permission too, so access alone would accept one; the file type
// is tested first. The error code overload makes a failing lookup count as "no file" instead of
// throwing.
bool isExecutableFile(const std::string& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec) && ::access(path.c_str(), X_OK) == 0;
}

// The Codex and Kimi programs: the variable's path when set, else the agent-managed install,
// else the search path.
std::string findCLIProgram(const char* envName, std::string_view id, bool envNeedsExec) {
  // A variable that is set is final: when its path fails the test the result is "", without trying
  // the managed install or the search path. An empty variable counts as unset.
  if (const char* env = std::getenv(envName); env != nullptr && *env != '\0') {
    std::error_code ec;
    bool ok = envNeedsExec ? isExecutableFile(env) : std::filesystem::exists(env, ec);
    return ok ? std::string(env) : std::string();
  }
  if (std::string managed = cliManagedBinary(id); !managed.empty()) return managed;
  if (const LocalCLISpec* spec = findLocalCLISpec(id)) {
    if (auto found = lookPath(spec->Binary)) return *found;
  }
  return "";
}

std::string findCodexProgram() { return findCLIProgram("CODEX_CLI_PATH", "codex-cli", true); }
std::string findKimiProgram() { return findCLIProgram("KIMI_CLI_PATH", "kimi-cli", false); }

std::string compatKeyText(const Config& cfg) {
  return cfg.openaiCompatKey.empty() ? "none" : "✓ " + maskedKey(cfg.openaiCompatKey);
}

// A missing key is an error only when nobody else can supply it: in standalone mode or with no
// manager host. Otherwise the label says that the manager delivers it.
std::string providerKeyText(const Config& cfg, const std::string& key) {
  if (!key.empty()) return "✓ " + maskedKey(key);
  if (cfg.standalone || cfg.managerHost.empty()) return "✗ missing";
  return "delivered by the manager at start-up (not stored here)";
}

}  // namespace

std::string maskedKey(std::string_view key) {
  // Nine of eleven bytes shown would all but give a short secret away; below 24 bytes none are.
  if (key.size() < kMaskedKeyMinShown) return "••••";
  // UTF-8 continuation bytes have 10 as their top two bits, which is what the mask tests.
  auto continuation = [&](size_t i) { return (static_cast<unsigned char>(key[i]) & 0xC0) == 0x80; };
  // Both ends shrink to whole characters, so no character is cut and no more bytes show.
  size_t head = 5;
  while (head > 0 && continuation(head)) --head;
  // With 30 ASCII bytes the tail starts at 26 and four bytes show. Should byte 26 be a
  // continuation byte, the start moves to 27 and three show.
  size_t tail = key.size() - 4;
  while (tail < key.size() && continuation(tail)) ++tail;
  return fmt::format("{}…{}", key.substr(0, head), key.substr(tail));
}

std::string modelLabelFor(std::string_view model) {
  auto cfg = config();
  if (cliEngineForModel(model) == "codex-cli") return fmt::format("Codex CLI · {}", model);
  if (isKimiModel(model)) return fmt::format("Kimi Code CLI · {}", model);
  if (isOrStartsWith(model, "claudecli", "claudecli/")) return "Claude Code CLI (subscription login)";
  if (model == "gemini-cli") return "Gemini CLI (Google login)";
  if (cfg->agentType == "hermes") return "Hermes (needs a manager)";
  if (cfg->provider == "openai_compat") {
    if (isPlimboURL(cfg->openaiCompatURL))
      return fmt::format("Plimbo · {} · key {}", model, compatKeyText(*cfg));
    std::string url = trimSpace(cfg->openaiCompatURL).empty() ? "none" : cfg->openaiCompatURL;
    return fmt::format("OpenAI-compatible · {} · {} · key {}", url, model, compatKeyText(*cfg));
  }
  // An explicit "openai" or "anthropic" settles the label whatever the model is called; for other
  // values the model name decides.
  if (cfg->provider == "anthropic" || (cfg->provider != "openai" && !isOpenAIModel(model))) {
    return fmt::format("Anthropic API · {} · key {}", model, providerKeyText(*cfg, cfg->anthropicKey));
  }
  return fmt::format("OpenAI API · {} · key {}", model, providerKeyText(*cfg, cfg->openaiKey));
}

std::string modelLabel() { return modelLabelFor(sessionCLIModel("")); }

bool engineReady() {
  auto cfg = config();
  const std::string& model = cfg->anthropicModel;
  if (cfg->demo) return true;
  // Either the agent type or the model is enough to select the CLI, and from then on only its
  // program counts: a stored API key does not make a missing program ready.
  if (cfg->agentType == "codex-cli" || cliEngineForModel(model) == "codex-cli")
    return !findCodexProgram().empty();
  if (cfg->agentType == "kimi-cli" || isKimiModel(model)) return !findKimiProgram().empty();
  if (cfg->agentType == "claude-code" || model == "claudecli") return lookPath("claude").has_value();
  if (cfg->agentType == "gemini-cli") return lookPath("gemini").has_value();
  if (cfg->provider == "openai_compat") return !trimSpace(cfg->openaiCompatURL).empty();
  if (cfg->provider == "openai" || (cfg->provider.empty() && isOpenAIModel(model)))
    return !cfg->openaiKey.empty();
  return !cfg->anthropicKey.empty();
}

}  // namespace kelto
