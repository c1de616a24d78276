// The per-channel turn queue of the team chat and its queue card.
#include "channels/parlowick_queue.hpp"

#include <atomic>
#include <exception>
#include <map>
#include <memory>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "channels/channel_turn.hpp"
#include "channels/parlowick_buttons.hpp"
#include "channels/parlowick_connector.hpp"
#include "channels/parlowick_turn.hpp"
#include "core/config.hpp"
#include "core/store.hpp"

namespace kelto {
namespace {

constexpr std::string_view kQueueEmpty = "✅ Queue is empty.";

struct Channels {
  std::mutex mu;
  std::map<std::string, PwChannelState> states;
  // One card edit at a time per channel, so two renders never open two cards and a clear never
  // overtakes the render it follows.
  std::map<std::string, std::shared_ptr<std::mutex>> cardLocks;
};
Channels& channels() {
  static auto* c = new Channels();  // used by detached post tasks up to the process end
  return *c;
}

std::atomic<std::uint64_t>& queueCounter() {
  static auto* n = new std::atomic<std::uint64_t>(0);
  return *n;
}

std::atomic<std::shared_ptr<const PwTurnFn>>& turnHook() {
  static auto* t = new std::atomic<std::shared_ptr<const PwTurnFn>>(std::make_shared<const PwTurnFn>());
  return *t;
}

std::atomic<const Clock*>& queueClock() {
  static auto* c = new std::atomic<const Clock*>(nullptr);
  return *c;
}
std::chrono::steady_clock::time_point now() {
  const Clock* c = queueClock().load();
  return c ? c->now() : std::chrono::steady_clock::now();
}

std::shared_ptr<std::mutex> cardLock(const std::string& channelID) {
  std::lock_guard lk(channels().mu);
  auto& slot = channels().cardLocks[channelID];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

std::string runTurn(ParlowickState* state, const std::string& key, const std::string& text,
                    const std::string& channelID, const std::string& rootID, const std::optional<ImageData>& image) {
  (void)insertMessageWithImage(Context::background(), key, "user", text, "");  // the turn runs without it too
  if (auto hook = turnHook().load(); *hook) return (*hook)(state, key, text, channelID, rootID, image);
  return chatStreamingParlowick(state, key, text, channelID, rootID, image);
}

std::string mergedPrompt(const std::vector<PwQueuedMessage>& queued) {
  std::vector<QueuedText> texts;
  texts.reserve(queued.size());
  for (const PwQueuedMessage& m : queued) texts.push_back({m.text, m.time});
  return mergeQueuedTexts(texts);
}

std::string cardText(const std::vector<PwQueuedMessage>& queue) {
  std::string text = fmt::format("🕒 **{} queued messages** — will be processed after the current answer\n",
                                 queue.size());
  for (size_t i = 0; i < queue.size(); ++i) {
    std::string shown = truncateRunes(queue[i].text, kPwCardTextRunes);
    if (shown.size() < queue[i].text.size()) shown += "…";
    text += fmt::format("{}. {}\n", i + 1, shown);
  }
  return text;
}

nlohmann::json cardAttachments(const std::string& channelID, const std::vector<PwQueuedMessage>& queue) {
  const std::string url = pwButtonURL();
  const std::int64_t agentID = config()->agentID;
  nlohmann::json actions = nlohmann::json::array();
  for (size_t i = 0; i < queue.size(); ++i) {
    const std::string& id = queue[i].id;
    actions.push_back({{"id", "del" + id},
                       {"type", "button"},
                       {"name", fmt::format("🗑 {}", i + 1)},
                       {"style", "danger"},
                       {"integration",
                        {{"url", url},
                         {"context",
                          {{"agent_id", agentID},
                           {"channel_id", channelID},
                           {"action", "queue_del"},
                           {"item_id", id},
                           {"sig", pwButtonSign(channelID, "", "", "queue_del", id)}}}}}});
  }
  actions.push_back({{"id", "clearall"},
                     {"type", "button"},
                     {"name", "🧹 Clear all"},
                     {"integration",
                      {{"url", url},
                       {"context",
                        {{"agent_id", agentID},
                         {"channel_id", channelID},
                         {"action", "queue_clear"},
                         {"sig", pwButtonSign(channelID, "", "", "queue_clear", "")}}}}}});
  return nlohmann::json::array({{{"text", cardText(queue)}, {"actions", std::move(actions)}}});
}

// Clears the card; the caller holds the channel's card lock.
void clearCardHeld(ParlowickState* state, const std::string& channelID) {
  std::string id;
  {
    std::lock_guard lk(channels().mu);
    PwChannelState* st = pwFindChannelState(channelID);
    if (!st) return;
    id.swap(st->queueMsgID);
  }
  if (id.empty() || !state) return;
  nlohmann::json body = {{"message", kQueueEmpty}, {"props", {{"attachments", nlohmann::json::array()}}}};
  (void)state->pwHTTPCall("PUT", "/api/v4/posts/" + id + "/patch", &body);  // a stale card is only cosmetic
}

}  // namespace

std::mutex& pwChannelStateMu() { return channels().mu; }

PwChannelState& pwChannelStateFor(const std::string& channelID) { return channels().states[channelID]; }

PwChannelState* pwFindChannelState(const std::string& channelID) {
  auto it = channels().states.find(channelID);
  return it == channels().states.end() ? nullptr : &it->second;
}

void runParlowickTurnQueued(ParlowickState* state, const std::string& sessionKey, const std::string& text,
                            const std::string& channelID, const std::string& userID, const std::string& rootID,
                            std::optional<ImageData> image) {
  enum class Role { kRun, kQueued, kTakeOver };
  Role role = Role::kRun;
  std::uint64_t generation = 0;
  {
    std::lock_guard lk(pwChannelStateMu());
    PwChannelState& st = pwChannelStateFor(channelID);
    const auto at = now();
    if (st.running) {
      st.queue.push_back(
          {fmt::format("q{}", ++queueCounter()), text, userID, rootID, std::chrono::system_clock::now()});
      role = Role::kQueued;
      if (st.runningSince && at - *st.runningSince > kPwStuckAfter) {
        KLOG("[parlowick] channel={}: state.running stuck for {} — reclaiming", channelID,
             formatDuration(std::chrono::duration_cast<std::chrono::seconds>(at - *st.runningSince)));
        // This post takes the runner's place and drains the waiting messages, itself last; the
        // stuck runner sees the new generation and leaves the channel alone.
        role = Role::kTakeOver;
        generation = ++st.generation;
        st.runningSince = at;
      }
    } else {
      st.running = true;
      st.runningSince = at;
      generation = st.generation;
    }
  }
  if (role == Role::kQueued) return pwRenderQueueCard(state, channelID);

  // A turn that throws must not leave the channel running: nothing would ever drain it.
  auto guarded = [&](const std::string& prompt, const std::string& root, const std::optional<ImageData>& img) {
    try {
      (void)runTurn(state, sessionKey, prompt, channelID, root, img);
      return true;
    } catch (const std::exception& e) {
      KLOG("[parlowick] channel={}: panic in turn — {}", channelID, e.what());
    } catch (...) {
      KLOG("[parlowick] channel={}: panic in turn — unknown exception", channelID);
    }
    std::lock_guard lk(pwChannelStateMu());
    PwChannelState& st = pwChannelStateFor(channelID);
    if (st.generation == generation) {
      st.running = false;
      st.runningSince.reset();
    }
    return false;
  };

  if (role == Role::kRun && !guarded(text, rootID, image)) return;
  for (;;) {
    std::vector<PwQueuedMessage> waiting;
    {
      std::lock_guard lk(pwChannelStateMu());
      PwChannelState& st = pwChannelStateFor(channelID);
      if (st.generation != generation) return;  // taken over while this turn ran
      if (st.queue.empty()) {
        st.running = false;  // under the same hold as the check, so no message is left behind
        st.runningSince.reset();
        return;
      }
      waiting.swap(st.queue);
      st.runningSince = now();
    }
    pwClearQueueCard(state, channelID);
    if (!guarded(mergedPrompt(waiting), waiting.back().rootID, std::nullopt)) return;
  }
}

void pwRenderQueueCard(ParlowickState* state, const std::string& channelID) {
  auto lock = cardLock(channelID);
  std::lock_guard card(*lock);
  std::vector<PwQueuedMessage> queue;
  std::string cardID;
  {
    std::lock_guard lk(pwChannelStateMu());
    PwChannelState* st = pwFindChannelState(channelID);
    if (st) {
      queue = st->queue;
      cardID = st->queueMsgID;
    }
  }
  if (queue.empty()) return clearCardHeld(state, channelID);
  if (!state) return;
  nlohmann::json props = {{"attachments", cardAttachments(channelID, queue)}};
  if (!cardID.empty()) {
    nlohmann::json body = {{"props", std::move(props)}};
    if (auto patched = state->pwHTTPCall("PUT", "/api/v4/posts/" + cardID + "/patch", &body); !patched)
      KLOG("[parlowick-queue] patch card failed: {}", patched.error().text());
    return;
  }
  nlohmann::json body = {{"channel_id", channelID}, {"message", ""}, {"props", std::move(props)}};
  auto posted = state->pwHTTPCall("POST", "/api/v4/posts", &body);
  if (!posted) {
    KLOG("[parlowick-queue] post card failed: {}", posted.error().text());
    return;
  }
  auto answer = parseJSON(*posted);
  if (!answer || !answer->is_object() || !(*answer)["id"].is_string()) return;
  const std::string id = (*answer)["id"].get<std::string>();
  if (id.empty()) return;
  std::lock_guard lk(pwChannelStateMu());
  if (PwChannelState* st = pwFindChannelState(channelID)) st->queueMsgID = id;
}

void pwClearQueueCard(ParlowickState* state, const std::string& channelID) {
  auto lock = cardLock(channelID);
  std::lock_guard card(*lock);
  clearCardHeld(state, channelID);
}

void pwQueueAction(ParlowickState* state, const std::string& channelID, const std::string& action,
                   const std::string& itemID) {
  bool empty = true;
  {
    std::lock_guard lk(pwChannelStateMu());
    if (PwChannelState* st = pwFindChannelState(channelID)) {
      if (action == "queue_del") {
        std::erase_if(st->queue, [&](const PwQueuedMessage& m) { return m.id == itemID; });
      } else if (action == "queue_clear") {
        st->queue.clear();
      }
      empty = st->queue.empty();
    }
  }
  if (empty) {
    pwClearQueueCard(state, channelID);
  } else {
    pwRenderQueueCard(state, channelID);
  }
}

void handleParlowickQueue(const std::string& channelID, const std::string& action, const std::string& itemID) {
  ParlowickState* state = parlowickState();
  if (pwRelayRefusedByMFA(state, channelID)) return;
  if (!state || channelID.empty()) return;
  launchChannelTask("parlowick", "pw-queue", [state, channelID, action, itemID] {
    pwQueueAction(state, channelID, action, itemID);
  });
}

void setParlowickTurnForTesting(PwTurnFn turn) {
  turnHook().store(std::make_shared<const PwTurnFn>(std::move(turn)));
}

void setParlowickQueueClockForTesting(const Clock* clock) { queueClock().store(clock); }

}  // namespace kelto
