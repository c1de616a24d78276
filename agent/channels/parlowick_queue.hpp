// One bot turn at a time per team-chat channel: posts that arrive meanwhile wait in the channel's
// queue, shown on a queue card with delete buttons, and run together as one more turn.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "session/chat_images.hpp"

namespace kelto {

struct ParlowickState;

// A turn running longer than this is taken as stuck by the next post.
inline constexpr std::chrono::seconds kPwStuckAfter{300};
inline constexpr size_t kPwCardTextRunes = 80;

struct PwQueuedMessage {
  std::string id;  // "q<n>", n from one counter of the process
  std::string text;
  std::string userID;
  std::string rootID;
  std::chrono::system_clock::time_point time;
};

struct PwChannelState {
  bool running = false;  // a turn runs, or the queue is being drained
  std::optional<std::chrono::steady_clock::time_point> runningSince;
  // Bumped when a stuck run is taken over: the older runner then leaves the state alone.
  std::uint64_t generation = 0;
  std::vector<PwQueuedMessage> queue;
  std::string queueMsgID;  // the card's post; empty when none is shown
};

// Guards every channel's state; never held across a network call or a turn.
[[nodiscard]] std::mutex& pwChannelStateMu();
// The channel's state, made empty when absent. The caller holds pwChannelStateMu.
[[nodiscard]] PwChannelState& pwChannelStateFor(const std::string& channelID);
// The channel's state when it exists (caller holds the mutex); null otherwise.
[[nodiscard]] PwChannelState* pwFindChannelState(const std::string& channelID);

// Runs the request as the channel's turn, or queues it while one runs. The caller that started
// the turn stays until the queue is empty; queued callers return at once.
void runParlowickTurnQueued(ParlowickState* state, const std::string& sessionKey, const std::string& text,
                            const std::string& channelID, const std::string& userID, const std::string& rootID,
                            std::optional<ImageData> image);

// Shows or updates the card from the queue; an empty queue clears it.
void pwRenderQueueCard(ParlowickState* state, const std::string& channelID);
// Turns the card into the empty-queue notice and forgets it.
void pwClearQueueCard(ParlowickState* state, const std::string& channelID);
// A card button: "queue_del" of one message, "queue_clear" of all.
void pwQueueAction(ParlowickState* state, const std::string& channelID, const std::string& action,
                   const std::string& itemID);
// A relayed card button; returns at once.
void handleParlowickQueue(const std::string& channelID, const std::string& action, const std::string& itemID);

// Tests: the turn the queue runs (empty: the real one) and the clock of the stuck rule.
using PwTurnFn = std::function<std::string(ParlowickState* state, const std::string& sessionKey,
                                           const std::string& text, const std::string& channelID,
                                           const std::string& rootID, const std::optional<ImageData>& image)>;
void setParlowickTurnForTesting(PwTurnFn turn);
void setParlowickQueueClockForTesting(const Clock* clock);

}  // namespace kelto
