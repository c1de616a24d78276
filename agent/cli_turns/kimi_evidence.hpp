// What Kimi did in a conversation's Kimi session, read from its transcript for the compaction.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace kelto {

inline constexpr std::size_t kKimiTranscriptLimit = 16 * 1024 * 1024;

// The transcript of the conversation's recorded Kimi session as evidence text.
[[nodiscard]] Result<std::string> kimiCompactionEvidence(const std::string& key);
// One JSON line per record Kimi kept (its messages, tool calls and results; user lines and
// thinking left out) after a fixed header; refuses an event it does not know, an unreadable line
// and legacy tool evidence that the execution records do not hold.
[[nodiscard]] Result<std::string> kimiCompactWireEvidence(std::string_view transcript);
// A message limited to role, content, tool calls, tool call ids and is_error, thinking parts of a
// content list removed.
[[nodiscard]] nlohmann::json kimiEvidenceMessage(const nlohmann::json& message);

}  // namespace kelto
