// The standalone refusal and the masking of configured credentials.
#include "core/manager_link.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "core/config.hpp"

namespace kelto {

const Error& errStandaloneManager() {
  static const Error* e = new Error("standalone mode: manager communication is disabled");
  return *e;
}

std::vector<std::string> configuredSecrets(const Config& c) {
  std::vector<std::string> out;
  forEachSecret(c, [&](const std::string& s) { out.push_back(s); });
  return out;
}

std::string maskConfiguredSecrets(std::string_view text, const Config& c) {
  std::vector<std::string> secrets = configuredSecrets(c);
  std::sort(secrets.begin(), secrets.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::string out(text);
  for (const std::string& s : secrets) {
    if (s.size() > 7) out = replaceAll(out, s, "[REDACTED]");
  }
  return out;
}

}  // namespace kelto
