// Which engine answers the agent's conversations, and whether an address is the Plimbo service's.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

struct Config;

// The host of the maker's own model service ("plimbo.ai"); its subdomains belong to it too.
// KELTO_PLIMBO_DOMAIN replaces it, so tests can point the service at a local name. The remote
// session-template library is read at "https://<domain>/v1/kelto/session-templates", or at
// KELTO_PLIMBO_TEMPLATES_URL when that is set (read only then; plain http only on loopback).
[[nodiscard]] std::string plimboDomain();
// The maker's API host, which also serves updates when `update_base` is not set.
inline constexpr std::string_view kMakerAPIBase = "https://api.kelto.ai";

// The Plimbo service's built-in addresses, all on plimboDomain(): its OpenAI-compatible base
// ("https://<domain>/v1"), its embeddings ("/v1/embeddings"), its speech base ("/elevenlabs") and
// its contextualized embeddings.
[[nodiscard]] std::string plimboDefaultBaseURL();
[[nodiscard]] std::string plimboEmbedURL();
[[nodiscard]] std::string plimboSpeechBase();
[[nodiscard]] std::string plimboContextEmbedURL();
// The embedding model the Plimbo service serves for semantic memory.
inline constexpr std::string_view kPlimboEmbedModel = "kelto-embed";

// One of "claude-cli", "gemini-cli", "codex-cli", "kimi-cli", "plimbo", "openai_compat", "openai"
// or "anthropic" (the fallback), from the live configuration or the one given.
[[nodiscard]] std::string uiProvider();
[[nodiscard]] std::string uiProvider(const Config& cfg);

// Whether a model name is one of the OpenAI API's: lower-cased, it begins with "gpt", "o1", "o3"
// or "o4".
[[nodiscard]] bool isOpenAIModel(std::string_view model);

// Whether an address (with or without scheme, port, path or query) is on the Plimbo domain.
[[nodiscard]] bool isPlimboURL(std::string_view address);

// Blanks trimmed, then every trailing "/": the form in which service base addresses are stored
// and compared.
[[nodiscard]] std::string_view trimBaseURL(std::string_view address);

}  // namespace kelto
