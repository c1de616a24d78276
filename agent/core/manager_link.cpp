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
  std::vector<std::string> out = {
      c.anthropicKey,   c.openaiKey,         c.openaiCompatKey, c.gatewayToken,  c.managerToken,
      c.telegramToken,  c.parlowickBotToken, c.voyageKey,       c.tavilyKey,     c.hubToken,
      c.hermesMCPToken, c.vaultKey,          c.dictationKey,    c.webuiPassword, c.meshPairingKey,
  };
  if (c.cloudPrevEngine) out.push_back(c.cloudPrevEngine->compatKey);
  for (const PeerConfig& p : c.allowedPeers) out.push_back(p.token);
  for (const MeshServerConfig& m : c.meshServers) out.push_back(m.password);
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
