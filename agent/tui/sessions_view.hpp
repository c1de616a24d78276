// The conversation list and the transcript document, built from the last snapshot: rows with
// numbers and marks, and a bounded tail of the stored messages with the live part after it.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tui/client.hpp"
#include "tui/transcript.hpp"

namespace kelto {

// Code points of stored text the transcript shows, and the most one message may take.
inline constexpr size_t kTUIHistoryBudget = 96000;
inline constexpr size_t kTUIMessageBudget = 12000;

inline constexpr std::string_view kTUIUserColour = "#86b9ff";
inline constexpr std::string_view kTUIWaitingColour = "#f2bb70";

// One row of the conversation list, laid out already (number, mark, the fitted title; the
// fitted project name).
struct tuiSessionRow {
  std::string key, main, secondary;
};

// Sorts the conversations in place, newest `Last` first (a stable sort), and returns the rows of
// those not archived.
[[nodiscard]] std::vector<tuiSessionRow> tuiSessionRows(std::vector<tuiSession>& sessions,
                                                        const std::vector<tuiProject>& projects,
                                                        const std::string& shown, bool visual);

// What the live part of the transcript shows while a turn runs.
struct tuiLiveView {
  bool running = false;
  std::string text, status;
};

[[nodiscard]] std::vector<tuiTranscriptPart> tuiHistoryDocument(const tuiHistory& history,
                                                                const tuiLiveView& live);
// The transcript's wrap width for a screen width.
[[nodiscard]] int tuiHistoryWidth(int screenWidth);

// Whether any request card waits for the user.
[[nodiscard]] bool tuiPendingCards(const std::vector<nlohmann::json>& user,
                                   const std::vector<nlohmann::json>& secret,
                                   const std::vector<nlohmann::json>& round);

}  // namespace kelto
