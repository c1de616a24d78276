// What the loops that build their own model requests (the chat channels' turns) share: the stored
// history cut to the model's window, one recovery from a context overflow per turn, and the
// token bookkeeping of each call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.hpp"
#include "models/message.hpp"

namespace kelto {

// Compaction when due (a person's conversation only past the urgent threshold), then the stored
// history trimmed to the window.
[[nodiscard]] std::vector<Message> channelTurnHistory(const Context& ctx, const std::string& key);
// The model's view of the stored history (the newest 100 rows when that fails), compaction
// summaries given to the model as user messages.
[[nodiscard]] std::vector<Message> channelStoredHistory(const Context& ctx, const std::string& key);
// Drops the oldest messages (never the last one) while the estimated system overhead and history
// exceed 88% of the model's window, then any tool results left leading the history.
[[nodiscard]] std::vector<Message> trimHistoryToWindow(const std::string& key, std::vector<Message> messages);

// For a context-overflow error of a conversation with Auto compact on, once per turn (retried is
// set): compacts and gives the reloaded history followed by the turn's own messages.
[[nodiscard]] std::optional<std::vector<Message>> channelRecoverContext(const Context& ctx, const std::string& key,
                                                                       std::string_view error, bool* retried,
                                                                       const std::vector<Message>& current);
// Calibration, cache-hit memory and the turn's usage after a call that reported its prompt.
void channelRecordUsage(const std::string& key, const AnthropicResponse* response,
                        const std::vector<Message>& messages, std::int64_t systemTokens);
// A quarter of the prompt's bytes plus a quarter of the tool list's JSON, each at least 1 when
// not empty.
[[nodiscard]] std::int64_t channelSystemTokens(std::string_view system, const std::vector<ToolDefinition>& tools);

}  // namespace kelto
