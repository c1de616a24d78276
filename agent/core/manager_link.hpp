// What every layer shares of the manager link: the standalone refusal and the masking of the
// configured credentials in texts that came from outside.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.hpp"
#include "core/config.hpp"

namespace kelto {

// "standalone mode: manager communication is disabled": one value, so that callers and the
// outbound guard recognise it with errorIs.
[[nodiscard]] const Error& errStandaloneManager();

// Calls f on every setting of c that holds a secret, those of nested records included (the kept
// cloud engine's key, mesh passwords, peer tokens, MCP servers' header and environment values):
// the one list that the log masking, the settings view and `config show` share.
template <class C, class F>
requires std::same_as<std::remove_const_t<C>, Config>
void forEachSecret(C& c, F&& f) {
  for (auto* s : {&c.anthropicKey, &c.openaiKey, &c.openaiCompatKey, &c.gatewayToken, &c.managerToken,
                  &c.telegramToken, &c.parlowickBotToken, &c.voyageKey, &c.tavilyKey, &c.hubToken,
                  &c.hermesMCPToken, &c.vaultKey, &c.dictationKey, &c.webuiPassword, &c.meshPairingKey}) {
    f(*s);
  }
  if (c.cloudPrevEngine) f(c.cloudPrevEngine->compatKey);
  for (auto& p : c.allowedPeers) f(p.token);
  for (auto& m : c.meshServers) f(m.password);
  for (auto& server : c.mcpServers) {
    for (auto& [name, value] : server.headers) f(value);
    for (auto& [name, value] : server.env) f(value);
  }
}

// Every configured setting that holds a secret (empty ones included).
[[nodiscard]] std::vector<std::string> configuredSecrets(const Config& c);
// text with each configured secret longer than seven bytes replaced by "[REDACTED]", longest
// first so that a secret containing another is masked whole. Shorter values are too common to
// mask without mangling ordinary words.
[[nodiscard]] std::string maskConfiguredSecrets(std::string_view text, const Config& c);

}  // namespace kelto
