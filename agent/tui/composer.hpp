// The composer's drafts, one per conversation, and the live text of a running turn as its event
// stream builds it.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

namespace kelto {

struct SSEEvent;

inline constexpr std::string_view kTUILimitHint =
    "Message limit: 32,000 characters. The extra text was not inserted; your draft is unchanged.";
// The live text is cut back to its tail past this many code points.
inline constexpr size_t kTUILiveLimit = 64000;
inline constexpr size_t kTUILiveKeep = 60000;
inline constexpr auto kTUIFlushSpacing = std::chrono::milliseconds(100);

// A conversation's unsent text and the queue identifier it was last sent with (empty until sent,
// cleared by every edit).
struct tuiDraft {
  std::string Text, ID;
};

// What a stream reader has built so far; `runes` counts the code points of `text`.
struct tuiLive {
  std::string text, status;
  size_t runes = 0;
};

// Applies one stream event; false when the event is to be ignored.
bool tuiLiveApply(const SSEEvent& event, tuiLive& live);
// Events shown at once, whatever the spacing.
[[nodiscard]] bool tuiLiveUrgent(std::string_view type);
// Whether a draft holds anything to send.
[[nodiscard]] bool tuiSendable(std::string_view text);

}  // namespace kelto
