// The check of a final reply against what the turn's tools actually did: claims of comparisons,
// writes, current state and actions without (successful) tool calls, file changes without a tool
// that could make them, and quoted log lines or data values that no tool result holds.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "turns/turn_outcome.hpp"

namespace re2 {
class RE2;
}

namespace kelto {

struct ClaimViolation {
  std::string kind{};    // "match", "update", "state", "action" or "quoted-value"
  std::string marker{};  // the phrase, marker or value that raised it
  std::string hint{};    // the sentence shown to the model
};

// Empty when nothing is wrong, the evidence is missing or verification is off for the turn.
[[nodiscard]] std::vector<ClaimViolation> validateAgainstEvidence(std::string_view reply,
                                                                  const TurnEvidence* evidence);
// The correction prompt for one answer-correction pass; "" for no violations.
[[nodiscard]] std::string renderVerificationFeedback(const std::vector<ClaimViolation>& violations);
// Every tool result and input, then every user message, each followed by "\n".
[[nodiscard]] std::string concatenatedResults(const TurnEvidence& evidence);

// The marker as a whole word (Hebrew: with one prefix and one suffix letter) in lowerText.
[[nodiscard]] bool actionMarkerMatches(std::string_view lowerText, std::string_view marker);
// Compiled once per pattern text and kept for the life of the process; safe from any thread.
[[nodiscard]] const re2::RE2& actionMarkerRe(const std::string& pattern);

// Backtick and fenced values that look like data, in order, without repeats.
[[nodiscard]] std::vector<std::string> extractDataLikeQuoted(std::string_view text);
// Longer than 7 bytes, no blanks, and not a plain word of one letter case.
[[nodiscard]] bool isDataLike(std::string_view value);

}  // namespace kelto
