// The web chat's slash commands, answered without a model turn (help, status, usage, the verbose
// switch, compaction), and the token and cost figures they and the chat bots print.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelto {

// The reply to a message whose first word is exactly one of the commands (case matters; the
// rest of the message is ignored); nullopt for anything else, which goes to the model.
[[nodiscard]] std::optional<std::string> handleUIChatSlash(std::string_view session, std::string_view text);
// The /usage text of a conversation.
[[nodiscard]] std::string renderUsageForSession(std::string_view session);
// The /status banner: uptime, version, agent name, engine and the configured default model.
[[nodiscard]] std::string chatStatusBanner();
// Whole seconds in hours, minutes and seconds, leading zero units left out: 45s, 3m0s, 1h0m5s.
[[nodiscard]] std::string compactUptime(std::chrono::seconds elapsed);

// US dollars for the tokens by the model's price tier (opus, haiku, else the middle one); the
// input price applies to input minus cache reads.
[[nodiscard]] double estimateCostUSD(std::int64_t input, std::int64_t output, std::int64_t cacheRead,
                                     std::int64_t cacheWrite, std::string_view model);
// 1.2M, 12.3K, 1.23K or the plain number below 1000.
[[nodiscard]] std::string formatTokens(std::int64_t n);

// What a Claude Code conversation used, as the coding-CLI engines record it.
struct ChatEngineUsage {
  std::int64_t inputTokens = 0;
  std::int64_t outputTokens = 0;
  std::int64_t cacheReadTokens = 0;
  std::int64_t cacheCreateTokens = 0;
  std::int64_t turnCount = 0;
};
// What the commands ask of the subsystems above this one; app installs it. Unset: no Claude Code
// usage is recorded.
struct ChatCommandHooks {
  std::function<std::optional<ChatEngineUsage>(std::string_view session)> claudeUsage{};
};
void setChatCommandHooks(ChatCommandHooks hooks);

}  // namespace kelto
