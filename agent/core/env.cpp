// Environment lookups with the agent's variable prefixes.
#include "core/env.hpp"

#include <cstdlib>

#include "base/text.hpp"

namespace kelto {

std::string envValue(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v ? std::string(v) : std::string();
}

std::string prefixedEnv(std::string_view name) {
  for (std::string_view prefix : kEnvPrefixes) {
    std::string full(prefix);
    full.append(name);
    // An empty value under an earlier prefix falls through, so a blanked KELTO_ variable does
    // not hide an older product's setting.
    if (std::string v = envValue(full); !v.empty()) return v;
  }
  return {};
}

std::string serviceBaseURL(std::string_view envName, std::string_view defaultURL) {
  std::string base = envValue(envName);
  if (base.empty()) base = defaultURL;
  while (base.ends_with('/')) base.pop_back();
  return base;
}

std::string envWord(std::string_view value) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = value.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = value.find_last_not_of(kSpace);
  return toLowerASCII(value.substr(b, e - b + 1));
}

}  // namespace kelto
