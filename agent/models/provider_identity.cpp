// Provider ids from the configuration and the Plimbo address test.
#include "models/provider_identity.hpp"

#include "base/text.hpp"
#include "core/config.hpp"

namespace kelto {
namespace {

// Models of the OpenAI API by name; the setup and label code judges them the same way.
bool namesOpenAIModel(std::string_view model) {
  std::string m = toLowerASCII(model);
  for (std::string_view p : {"gpt", "o1", "o3", "o4"}) {
    if (m.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

std::string uiProvider() { return uiProvider(*config()); }

std::string uiProvider(const Config& cfg) {
  if (cfg.agentType == "claude-code" || cfg.anthropicModel == "claudecli") return "claude-cli";
  if (cfg.agentType == "gemini-cli") return "gemini-cli";
  if (cfg.agentType == "codex-cli") return "codex-cli";
  if (cfg.agentType == "kimi-cli") return "kimi-cli";
  if (cfg.provider == "openai_compat") return isPlimboURL(cfg.openaiCompatURL) ? "plimbo" : "openai_compat";
  if (cfg.provider == "openai" || (cfg.provider.empty() && namesOpenAIModel(cfg.anthropicModel))) {
    return "openai";
  }
  return "anthropic";
}

bool isPlimboURL(std::string_view address) {
  std::string s = toLowerASCII(trimSpace(address));
  std::string_view host = s;
  if (auto at = host.find("://"); at != std::string_view::npos) host.remove_prefix(at + 3);
  host = host.substr(0, host.find_first_of("/:?"));
  if (host == kPlimboDomain) return true;
  return host.size() > kPlimboDomain.size() && host.ends_with(kPlimboDomain) &&
         host[host.size() - kPlimboDomain.size() - 1] == '.';
}

}  // namespace kelto
