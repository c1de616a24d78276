// Provider ids from the configuration and the Plimbo address test.
#include "models/provider_identity.hpp"

#include <cstdlib>

#include "base/text.hpp"
#include "core/config.hpp"

namespace kelto {

std::string plimboDomain() {
  const char* env = std::getenv("KELTO_PLIMBO_DOMAIN");
  // An empty variable counts as unset. Lower case is needed because isPlimboURL compares this with
  // a lower-cased address.
  return env != nullptr && *env != '\0' ? toLowerASCII(env) : "plimbo.ai";
}

std::string plimboDefaultBaseURL() { return "https://" + plimboDomain() + "/v1"; }
std::string plimboEmbedURL() { return "https://" + plimboDomain() + "/v1/embeddings"; }
std::string plimboSpeechBase() { return "https://" + plimboDomain() + "/elevenlabs"; }
std::string plimboContextEmbedURL() {
  return "https://" + plimboDomain() + "/native/voyage/contextualizedembeddings";
}

// Only the start of the name counts: "GPT-4o" matches, "openai/gpt-4o" does not.
bool isOpenAIModel(std::string_view model) {
  std::string m = toLowerASCII(model);
  for (std::string_view p : {"gpt", "o1", "o3", "o4"}) {
    if (m.starts_with(p)) return true;
  }
  return false;
}

std::string uiProvider() { return uiProvider(*config()); }

// The order decides: a command-line agent type wins over any provider setting. The model name can
// select "openai" only when the provider is empty.
std::string uiProvider(const Config& cfg) {
  if (cfg.agentType == "claude-code" || cfg.anthropicModel == "claudecli") return "claude-cli";
  if (cfg.agentType == "gemini-cli") return "gemini-cli";
  if (cfg.agentType == "codex-cli") return "codex-cli";
  if (cfg.agentType == "kimi-cli") return "kimi-cli";
  if (cfg.provider == "openai_compat") return isPlimboURL(cfg.openaiCompatURL) ? "plimbo" : "openai_compat";
  if (cfg.provider == "openai" || (cfg.provider.empty() && isOpenAIModel(cfg.anthropicModel))) {
    return "openai";
  }
  return "anthropic";
}

bool isPlimboURL(std::string_view address) {
  std::string s = toLowerASCII(trimSpace(address));
  std::string_view host = s;
  if (auto at = host.find("://"); at != std::string_view::npos) host.remove_prefix(at + 3);
  host = host.substr(0, host.find_first_of("/:?"));
  // A test domain may carry a port (the loopback fakes); the host is what names the service.
  std::string domain = plimboDomain();
  domain = domain.substr(0, domain.find(':'));
  if (host == domain) return true;
  // The dot test keeps whole labels: "api.plimbo.ai" matches "plimbo.ai", but "notplimbo.ai" does
  // not. The size test comes first so that the index before the suffix exists.
  return host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// The result is a view into the caller's text, which must outlive it.
std::string_view trimBaseURL(std::string_view address) {
  std::string_view s = trimSpace(address);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

}  // namespace kelto
