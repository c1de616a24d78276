// The registry of running live voice sessions: which conversations they hold, how many run, their
// stop, and the hand-over of answered user-input cards to a running session.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/sync.hpp"

namespace kelto {

// What a running session's loop is woken for: the ids of answered user-input cards.
class GeminiLiveInputInbox {
 public:
  // Lists the id once until it is taken, and wakes the loop (never blocks).
  void add(const std::string& requestID);
  // Every waiting id, in arrival order; they may be listed again afterwards.
  [[nodiscard]] std::vector<std::string> takeAll();
  Notifier& wake() { return wake_; }
  // Also called on every add, for a loop that waits on more than the inbox (never blocks).
  void onWake(std::function<void()> wake);

 private:
  std::mutex mu_;
  std::vector<std::string> ids_;
  std::function<void()> onWake_;  // under mu_
  Notifier wake_;
};

// Whether a live session holds the conversation, from its admission until its handler ends.
[[nodiscard]] bool geminiLiveBusy(const std::string& key);
// Running sessions.
[[nodiscard]] int geminiLiveCount();
// Cancels the session of one conversation (every session when the key is empty); how many. The
// sessions end on their own threads.
int stopGeminiLive(const std::string& key);
// Hands an answered card to the conversation's running session; nothing without one.
void notifyGeminiLiveUserInput(const std::string& key, const std::string& requestID);

// The registry's mutex, for the turn starter, which checks for a session and registers its turn
// under it.
[[nodiscard]] std::unique_lock<std::mutex> lockGeminiLiveRegistry();
// geminiLiveBusy with the registry's mutex already held.
[[nodiscard]] bool geminiLiveBusyLocked(const std::string& key);

// The session bridge's side. Admission is refused while two sessions run, while the conversation
// has one, or while a chat turn runs in it (asked under the registry's mutex, so a turn and a
// session never start together). Call under the read side of the session write gate.
[[nodiscard]] Status registerGeminiLive(const std::string& key, std::function<void()> cancel);
void unregisterGeminiLive(const std::string& key);
// The inbox of the session's run loop, present while the loop runs.
[[nodiscard]] std::shared_ptr<GeminiLiveInputInbox> openGeminiLiveInbox(const std::string& key);
void closeGeminiLiveInbox(const std::string& key);

}  // namespace kelto
