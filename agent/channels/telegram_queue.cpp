// The per-chat turn queue of Telegram: one runner per chat, the others queued and drained as one
// merged prompt after the running turn.
#include "channels/telegram_queue.hpp"

#include <atomic>
#include <exception>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "channels/channel_turn.hpp"
#include "channels/chat_send.hpp"
#include "channels/reply_journal.hpp"
#include "channels/telegram_cli_turn.hpp"
#include "channels/telegram_turn.hpp"

namespace kelto {
namespace {

constexpr size_t kQueueListBytes = 80;

struct ChatCLIState {
  bool running = false;  // a turn of the chat runs, the drain of its queue included
  std::vector<QueuedMsg> queue;
};

// One mutex for every chat, held only while a state changes.
struct ChatStates {
  std::mutex mu;
  std::map<std::int64_t, ChatCLIState> chats;
};

ChatStates& chatStates() {
  static auto* states = new ChatStates();  // used by detached update tasks up to the process end
  return *states;
}

std::atomic<std::shared_ptr<const TelegramQueueTurns>>& queueTurns() {
  static auto* turns = new std::atomic<std::shared_ptr<const TelegramQueueTurns>>(
      std::make_shared<const TelegramQueueTurns>());
  return *turns;
}

void sendToChat(std::int64_t chatID, const std::string& text, std::int64_t replyTo = 0) {
  nlohmann::json payload = {{"chat_id", chatID}, {"text", text}};
  if (replyTo != 0) payload["reply_to_message_id"] = replyTo;
  (void)tgCall("sendMessage", payload);  // the journal retries it; nothing here depends on it
}

// The durable mark of a running turn, cleared however the turn ends; a killed process leaves it.
class RunningMark {
 public:
  RunningMark(std::int64_t chatID, std::int64_t messageID) : id_(markTurnRunning(chatID, messageID)) {}
  ~RunningMark() { markTurnEnded(id_); }
  RunningMark(const RunningMark&) = delete;
  RunningMark& operator=(const RunningMark&) = delete;

 private:
  std::int64_t id_;
};

enum class TurnPath { kStandard, kClaudeCode };
using ChatTurn = std::function<std::string(const std::string& prompt, std::int64_t replyTo)>;

std::string runWithQueue(TurnPath path, std::int64_t chatID, const std::string& prompt, std::int64_t messageID,
                         const ChatTurn& turn) {
  ChatStates& states = chatStates();
  size_t position = 0;
  {
    std::lock_guard lk(states.mu);
    ChatCLIState& state = states.chats[chatID];
    if (state.running) {
      state.queue.push_back({prompt, messageID, std::chrono::system_clock::now()});
      position = state.queue.size();
    } else {
      state.running = true;
    }
  }
  if (position > 0) {
    if (path == TurnPath::kClaudeCode)
      KLOG("[telegram] claude-code chat={}: message queued (pos={})", chatID, position);
    sendToChat(chatID, fmt::format("⏳ Queued (#{}). Use /queue to see pending, /clearqueue to cancel.", position),
               messageID);
    return {};
  }

  // A turn that throws must not leave the chat marked running, or every later message would wait
  // for a drain that never comes.
  auto guarded = [&](const std::string& text, std::int64_t replyTo) -> std::string {
    const RunningMark mark(chatID, replyTo);
    try {
      return turn(text, replyTo);
    } catch (const std::exception& e) {
      KLOG("[telegram] chat={}: turn failed: {}", chatID, e.what());
    } catch (...) {
      KLOG("[telegram] chat={}: turn failed: unknown exception", chatID);
    }
    return {};
  };
  std::string reply = guarded(prompt, messageID);
  for (;;) {
    std::vector<QueuedMsg> queued;
    {
      std::lock_guard lk(states.mu);
      ChatCLIState& state = states.chats[chatID];
      if (state.queue.empty()) {
        state.running = false;  // under the same hold as the check, so no message is left behind
        break;
      }
      queued.swap(state.queue);
    }
    if (path == TurnPath::kStandard) {
      KLOG("[telegram] standard chat={}: draining {} queued messages", chatID, queued.size());
    } else {
      KLOG("[telegram] claude-code chat={}: draining {} queued messages as single prompt", chatID, queued.size());
    }
    reply = guarded(mergedQueuePrompt(queued), queued.back().replyTo);
  }
  return reply;
}

}  // namespace

std::string runStandardTelegramWithQueue(const std::string& sessionKey, const std::string& prompt,
                                         std::int64_t chatID, std::int64_t messageID) {
  auto turns = queueTurns().load();
  return runWithQueue(TurnPath::kStandard, chatID, prompt, messageID,
                      [&](const std::string& text, std::int64_t replyTo) {
                        if (turns->standard) return turns->standard(sessionKey, text, chatID, replyTo);
                        return chatStreamingTelegram(sessionKey, text, chatID, replyTo);
                      });
}

std::string runClaudeCodeForTelegram(const std::string& prompt, std::int64_t chatID, std::int64_t messageID) {
  auto turns = queueTurns().load();
  return runWithQueue(TurnPath::kClaudeCode, chatID, prompt, messageID,
                      [&](const std::string& text, std::int64_t replyTo) {
                        if (turns->claudeCode) return turns->claudeCode(text, chatID, replyTo);
                        return runClaudeCodeForTelegramInner(text, chatID, replyTo);
                      });
}

std::string mergedQueuePrompt(const std::vector<QueuedMsg>& queued) {
  std::vector<QueuedText> texts;
  texts.reserve(queued.size());
  for (const QueuedMsg& m : queued) texts.push_back({m.text, m.time});
  return mergeQueuedTexts(texts);
}

void handleQueueCommand(std::int64_t chatID) {
  std::vector<QueuedMsg> queue;
  bool running = false;
  {
    ChatStates& states = chatStates();
    std::lock_guard lk(states.mu);
    const ChatCLIState& state = states.chats[chatID];
    queue = state.queue;
    running = state.running;
  }
  if (queue.empty()) {
    sendToChat(chatID, fmt::format("📋 Queue is empty. Status: {}", running ? "working (queue empty)" : "idle"));
    return;
  }
  std::string text = fmt::format("📋 Queue ({} messages):\n\n", queue.size());
  for (size_t i = 0; i < queue.size(); ++i) {
    std::string shown(cutBytes(queue[i].text, kQueueListBytes));
    if (shown.size() < queue[i].text.size()) shown += "…";
    text += fmt::format("{}. {}\n   ⏱ {}\n\n", i + 1, shown, localClockText(queue[i].time));
  }
  text += "Use /clearqueue to remove all.";
  sendToChat(chatID, text);
}

void handleClearQueueCommand(std::int64_t chatID) {
  size_t cleared = 0;
  {
    ChatStates& states = chatStates();
    std::lock_guard lk(states.mu);
    ChatCLIState& state = states.chats[chatID];
    cleared = state.queue.size();
    state.queue.clear();
  }
  sendToChat(chatID, fmt::format("🗑 Cleared {} queued message(s).", cleared));
}

void closeInterruptedTelegramTurns() {
  auto cut = journalInterruptedTurns([](std::int64_t chatID, std::int64_t messageID) {
    nlohmann::json payload = {{"chat_id", chatID}, {"text", kTurnCutOffNotice}};
    if (messageID != 0) {
      payload["reply_to_message_id"] = messageID;
      // The notice matters more than the thread: it goes out even when that message is gone.
      payload["allow_sending_without_reply"] = true;
    }
    return payload;
  });
  if (!cut) {
    KLOG("[telegram] turns cut off by an earlier process not closed: {}", cut.error().text());
  } else if (*cut > 0) {
    KLOG("[telegram] {} turn(s) cut off by an earlier process closed as interrupted; their chats are told", *cut);
  }
}

void setTelegramQueueTurnsForTesting(TelegramQueueTurns turns) {
  queueTurns().store(std::make_shared<const TelegramQueueTurns>(std::move(turns)));
}

}  // namespace kelto
