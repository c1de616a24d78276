// What a compaction summarises: earlier summaries set apart as a ledger, the user's task quoted
// verbatim, inline image data removed, attached images named, and fenced code archived with the
// newest distinct blocks kept verbatim.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "models/message.hpp"

namespace kelto {

// How a stored summary begins, and the markers the summary layout writes (em dashes).
inline constexpr std::string_view kSummaryPrefix = "[CONVERSATION SUMMARY]";
inline constexpr std::string_view kLedgerMarker =
    "[Earlier context — summarized previously, carried forward verbatim]";
inline constexpr std::string_view kLaterMarker = "[Later context]";
inline constexpr std::string_view kAnchorMarker = "\n[Current task as the user stated it — verbatim]\n";
inline constexpr std::string_view kPreservedCodeMarker =
    "\n\nPreserved code and commands (historical, verbatim):\n";

struct PriorSummaries {
  std::vector<Message> others{};  // the rows that are not summaries, in order
  std::string ledger{};
  std::string anchor{};  // of the last summary that has one
};
[[nodiscard]] PriorSummaries splitPriorSummaries(const std::vector<Message>& rows);
[[nodiscard]] std::string ledgerText(std::string_view summary);
[[nodiscard]] std::string anchorText(std::string_view summary);

// A user's own request of at least 40 characters: not a summary, tool result or bracketed note.
[[nodiscard]] bool isTaskStatement(const Message& row);
// Empty when a kept row states the task; else the last statement of the span (4,000 characters
// at most), else the earlier anchor.
[[nodiscard]] std::string taskAnchor(const std::vector<Message>& summarised, const std::vector<Message>& kept,
                                     const std::string& priorAnchor);

// Row id to the names of its attached images joined by ", "; empty when nothing reads.
[[nodiscard]] std::map<std::int64_t, std::string> compactImageNotes(const std::string& session,
                                                                    const std::vector<Message>& span);

// Base64 image data (200 characters and more) replaced by "[image data omitted]", in JSON
// members and in data URLs. JSON keeps every other byte as it was, numbers included.
[[nodiscard]] std::string stripInlineImageData(std::string_view text);
// The same rule on a decoded value; true when something changed.
bool omitImageJSONData(nlohmann::json& value);

struct CompactionSource {
  std::string text{};
  std::vector<std::string> preserved{};  // "[archived code N]\n<block>", in the span's order
};
[[nodiscard]] CompactionSource compactSource(const std::vector<Message>& span, std::size_t codeBudget,
                                             const std::map<std::int64_t, std::string>& imageNotes);

}  // namespace kelto
