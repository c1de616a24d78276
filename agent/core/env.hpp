// Environment lookups: bare variables and the product-prefixed ones tried in a fixed order.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kelto {

// Prefixes of the agent's own variables, in the order they are tried.
inline constexpr std::array<std::string_view, 3> kEnvPrefixes = {"KELTO_", "OSTRABEL_", "QUORVANEL_"};

// Base addresses of the web search services, overridable so tests reach a local fake.
inline constexpr std::string_view kTavilyBaseURLEnv = "KELTO_TAVILY_BASE_URL";
inline constexpr std::string_view kTavilyDefaultBaseURL = "https://api.tavily.com";
inline constexpr std::string_view kDuckDuckGoBaseURLEnv = "KELTO_DUCKDUCKGO_BASE_URL";
inline constexpr std::string_view kDuckDuckGoDefaultBaseURL = "https://html.duckduckgo.com";

// The value of a variable; empty when unset.
std::string envValue(std::string_view name);

// The first non-empty of KELTO_<name>, OSTRABEL_<name>, QUORVANEL_<name>; empty when none.
std::string prefixedEnv(std::string_view name);

// The variable's value (the default when unset) without trailing "/".
std::string serviceBaseURL(std::string_view envName, std::string_view defaultURL);

// A switch-like value as it is compared: white space trimmed, ASCII lower-cased.
std::string envWord(std::string_view value);

}  // namespace kelto
