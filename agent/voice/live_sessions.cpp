// The live voice session registry: one mutex over the cancel functions and the inboxes.
#include "voice/live_sessions.hpp"

#include <algorithm>
#include <map>

#include "turns/live_turn.hpp"

namespace kelto {
namespace {

constexpr size_t kMaxSessions = 2;

struct LiveSessionsRegistry {
  std::mutex mu;
  std::map<std::string, std::function<void()>> cancels;
  std::map<std::string, std::shared_ptr<GeminiLiveInputInbox>> inboxes;
};

LiveSessionsRegistry& liveSessionsRegistry() {
  static auto* r = new LiveSessionsRegistry;
  return *r;
}

}  // namespace

void GeminiLiveInputInbox::add(const std::string& requestID) {
  std::function<void()> hook;
  {
    std::lock_guard lk(mu_);
    if (std::ranges::find(ids_, requestID) == ids_.end()) ids_.push_back(requestID);
    hook = onWake_;
  }
  // A repeated id still wakes the loop: its earlier wake may already have been taken.
  wake_.notify();
  if (hook) hook();
}

void GeminiLiveInputInbox::onWake(std::function<void()> wake) {
  std::lock_guard lk(mu_);
  onWake_ = std::move(wake);
}

std::vector<std::string> GeminiLiveInputInbox::takeAll() {
  std::lock_guard lk(mu_);
  return std::exchange(ids_, {});
}

bool geminiLiveBusy(const std::string& key) {
  std::lock_guard lk(liveSessionsRegistry().mu);
  return liveSessionsRegistry().cancels.contains(key);
}

int geminiLiveCount() {
  std::lock_guard lk(liveSessionsRegistry().mu);
  return static_cast<int>(liveSessionsRegistry().cancels.size());
}

int stopGeminiLive(const std::string& key) {
  LiveSessionsRegistry& r = liveSessionsRegistry();
  // Cancelling only signals the session's context, so it is safe under the mutex.
  std::lock_guard lk(r.mu);
  if (!key.empty()) {
    auto it = r.cancels.find(key);
    if (it == r.cancels.end()) return 0;
    it->second();
    return 1;
  }
  for (auto& [k, cancel] : r.cancels) cancel();
  return static_cast<int>(r.cancels.size());
}

void notifyGeminiLiveUserInput(const std::string& key, const std::string& requestID) {
  std::lock_guard lk(liveSessionsRegistry().mu);
  if (auto it = liveSessionsRegistry().inboxes.find(key); it != liveSessionsRegistry().inboxes.end()) it->second->add(requestID);
}

std::unique_lock<std::mutex> lockGeminiLiveRegistry() { return std::unique_lock(liveSessionsRegistry().mu); }

bool geminiLiveBusyLocked(const std::string& key) { return liveSessionsRegistry().cancels.contains(key); }

Status registerGeminiLive(const std::string& key, std::function<void()> cancel) {
  LiveSessionsRegistry& r = liveSessionsRegistry();
  std::lock_guard lk(r.mu);
  if (r.cancels.size() >= kMaxSessions) return fail("Two Gemini Live sessions are already running");
  if (r.cancels.contains(key)) return fail("Gemini Live is already running in this conversation");
  // Lock order: the registry, then the turn registry (as the turn starter takes them).
  if (liveTurnRunning(key)) {
    return fail("Finish or stop the running chat turn before starting Gemini Live");
  }
  r.cancels.emplace(key, std::move(cancel));
  return {};
}

void unregisterGeminiLive(const std::string& key) {
  std::lock_guard lk(liveSessionsRegistry().mu);
  liveSessionsRegistry().cancels.erase(key);
}

std::shared_ptr<GeminiLiveInputInbox> openGeminiLiveInbox(const std::string& key) {
  auto inbox = std::make_shared<GeminiLiveInputInbox>();
  std::lock_guard lk(liveSessionsRegistry().mu);
  liveSessionsRegistry().inboxes[key] = inbox;
  return inbox;
}

void closeGeminiLiveInbox(const std::string& key) {
  std::lock_guard lk(liveSessionsRegistry().mu);
  liveSessionsRegistry().inboxes.erase(key);
}

}  // namespace kelto
