// Coding-CLI sign-in driven by the manager through the tunnel: Claude Code's own /login on a
// pseudo-terminal whose output the manager polls and whose input it sends, and Gemini CLI
// credentials handed over whole.
#pragma once

#include <chrono>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "manager/tunnel_envelope.hpp"

namespace kelto {

// $HOME/.claude/.credentials.json: its existence alone means Claude Code is signed in.
[[nodiscard]] std::string claudeCredentialsPath();
// The credentials file, else the login keychain's item (the `security` command, absent on Linux).
[[nodiscard]] bool claudeLoggedIn();

// The tunnel methods claude-status, claude-login, gemini-status and gemini-login: each takes the
// request envelope (its id and JSON body) and answers the response envelope.
[[nodiscard]] TunnelEnvelope handleTunnelClaudeStatus(const TunnelEnvelope& request);
[[nodiscard]] TunnelEnvelope handleTunnelClaudeLogin(const TunnelEnvelope& request);
[[nodiscard]] TunnelEnvelope handleTunnelGeminiStatus(const TunnelEnvelope& request);
[[nodiscard]] TunnelEnvelope handleTunnelGeminiLogin(const TunnelEnvelope& request);

// Sets selectedAuthType "oauth-personal" in dir/settings.json (0600), keeping its other members.
// A file that is not a JSON object is left as it is and refused.
[[nodiscard]] Status pinGeminiOAuthAuthType(const std::string& dir);

// The limits of a Claude sign-in: idle time before the next call reaps it, and its whole life.
struct ClaudeLoginTiming {
  std::chrono::seconds idle{600};
  std::chrono::seconds lifetime{600};
};
// Tests: the clock the idle test reads and the limits; returns the previous limits. A null clock
// puts the real one back.
ClaudeLoginTiming setClaudeLoginTimingForTesting(const Clock* clock, ClaudeLoginTiming timing);
// Tests: kills every running sign-in and empties the registry.
void resetClaudeLoginsForTesting();

}  // namespace kelto
