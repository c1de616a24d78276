// Environment lookups: bare variables and the product-prefixed ones tried in a fixed order.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace kelto {

// Prefixes of the agent's own variables, in the order they are tried.
inline constexpr std::array<std::string_view, 3> kEnvPrefixes = {"KELTO_", "OSTRABEL_", "QUORVANEL_"};

// The value of a variable; empty when unset.
std::string envValue(std::string_view name);

// The first non-empty of KELTO_<name>, OSTRABEL_<name>, QUORVANEL_<name>; empty when none.
std::string prefixedEnv(std::string_view name);

// A switch-like value as it is compared: white space trimmed, ASCII lower-cased.
std::string envWord(std::string_view value);

}  // namespace kelto
