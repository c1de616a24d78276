// Which engine answers the agent's conversations, and whether an address is the Plimbo service's.
#pragma once

#include <string>
#include <string_view>

namespace kelto {

struct Config;

// The host of the maker's own model service; its subdomains belong to it too.
inline constexpr std::string_view kPlimboDomain = "plimbo.ai";
// The maker's API host, which also serves updates when `update_base` is not set.
inline constexpr std::string_view kMakerAPIBase = "https://api.kelto.ai";

// One of "claude-cli", "gemini-cli", "codex-cli", "kimi-cli", "plimbo", "openai_compat", "openai"
// or "anthropic" (the fallback), from the live configuration or the one given.
[[nodiscard]] std::string uiProvider();
[[nodiscard]] std::string uiProvider(const Config& cfg);

// Whether an address (with or without scheme, port, path or query) is on the Plimbo domain.
[[nodiscard]] bool isPlimboURL(std::string_view address);

}  // namespace kelto
