// The restart guard's cards and decisions, and the self restart.
#include "channels/restart_guard.hpp"

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <unistd.h>

#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "channels/channel_turn.hpp"
#include "channels/chat_modes.hpp"
#include "channels/chat_send.hpp"
#include "channels/telegram_commands.hpp"
#include "turns/turn_control.hpp"
#include "work/work_runtime.hpp"
#include "work/work_services.hpp"

namespace kelto {
namespace {

constexpr std::size_t kCardArgBytes = 400;
constexpr std::string_view kNoAdmins =
    "⛔ Restart guard: no Telegram administrators are configured; tool call refused.";

struct Guard {
  std::mutex mu;
  std::condition_variable_any cv;
  bool approved = false;
  // One slot per waiting card; a second press finds it full and is dropped.
  std::map<std::string, std::optional<std::string>> waiting;
};

Guard& guard() {
  static auto* g = new Guard();
  return *g;
}

struct SelfRestart {
  std::mutex mu;
  bool scheduled = false;
  std::function<void()> exit;
};

SelfRestart& selfRestart() {
  static auto* s = new SelfRestart();
  return *s;
}

bool isAdmin(std::int64_t userID) {
  const auto admins = adminTelegramUserIDs();
  return std::ranges::find(admins, userID) != admins.end();
}

std::string cardArgs(std::string_view input) {
  const std::string_view cut = cutBytes(input, kCardArgBytes);
  std::string out = toValidUTF8(cut);
  if (cut.size() < input.size()) out += "…";
  return out;
}

std::int64_t sentMessageID(const Result<nlohmann::json>& answer) {
  if (!answer || !answer->is_object()) return 0;
  auto it = answer->find("result");
  if (it == answer->end() || !it->is_object()) return 0;
  auto id = it->find("message_id");
  return id != it->end() && id->is_number_integer() ? id->get<std::int64_t>() : 0;
}

}  // namespace

std::string newRestartGuardID() { return randomHex(5); }

std::string awaitRestartGuard(const Context& ctx, std::int64_t chatID, std::int64_t messageID, std::string_view tool,
                              std::string_view input, std::chrono::nanoseconds limit) {
  Guard& g = guard();
  {
    std::lock_guard lk(g.mu);
    if (g.approved) return std::string(kRestartGuardApproved);
  }
  if (adminTelegramUserIDs().empty()) {
    (void)tgCall("sendMessage", {{"chat_id", chatID}, {"reply_to_message_id", messageID}, {"text", kNoAdmins}});
    return std::string(kRestartGuardDenied);
  }
  const std::string id = newRestartGuardID();
  {
    std::lock_guard lk(g.mu);
    g.waiting[id] = std::nullopt;
  }
  const std::string card = fmt::format(
      "⏸️ *Restart guard* — first tool call after a restart.\nTool: `{}`\nArgs: `{}`\n\nApprove once and the rest of "
      "this session runs freely.",
      toValidUTF8(tool), cardArgs(input));
  const nlohmann::json keyboard = {
      {"inline_keyboard",
       {{{{"text", "✅ Approve and continue"}, {"callback_data", "rg:y:" + id}},
         {{"text", "❌ Cancel"}, {"callback_data", "rg:n:" + id}}}}}};
  const auto sent = tgCall("sendMessage", {{"chat_id", chatID},
                                           {"text", card},
                                           {"reply_to_message_id", messageID},
                                           {"parse_mode", "Markdown"},
                                           {"reply_markup", keyboard}});

  std::unique_lock lk(g.mu);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  auto& slot = g.waiting[id];
  const bool decided = g.cv.wait_until(lk, ctx.stopToken(), deadline, [&] { return slot.has_value(); });
  const std::string decision = decided ? *slot : std::string(kRestartGuardDenied);
  g.waiting.erase(id);
  if (decision == kRestartGuardApproved) g.approved = true;
  lk.unlock();
  if (!decided) {
    KLOG("[telegram] restart guard {} expired for chat={} tool={}", id, chatID, tool);
    if (const std::int64_t cardID = sentMessageID(sent); cardID != 0)
      (void)tgCall("editMessageText", {{"chat_id", chatID}, {"message_id", cardID}, {"text", card + "\n\n⌛ EXPIRED"}});
  }
  return decision;
}

bool handleRestartGuardCallback(const TGCallbackQuery& q) {
  if (q.data.empty()) return false;
  // At most three parts: the id keeps any further ":".
  const std::size_t first = q.data.find(':');
  const std::size_t second = first == std::string::npos ? first : q.data.find(':', first + 1);
  if (second == std::string::npos || q.data.substr(0, first) != "rg") return false;
  const std::string_view letter = std::string_view(q.data).substr(first + 1, second - first - 1);
  const std::string id = q.data.substr(second + 1);
  if (letter != "y" && letter != "n") return true;
  const bool yes = letter == "y";
  const std::string decision(yes ? kRestartGuardApproved : kRestartGuardDenied);
  if (!isAdmin(q.from.id)) {
    (void)tgCall("answerCallbackQuery",
                 {{"callback_query_id", q.id}, {"text", "⛔ Only admins can approve."}, {"show_alert", true}});
    return true;
  }
  Guard& g = guard();
  bool found = false;
  {
    std::lock_guard lk(g.mu);
    if (auto it = g.waiting.find(id); it != g.waiting.end()) {
      found = true;
      if (!it->second) it->second = decision;
    }
  }
  if (!found) {
    (void)tgCall("answerCallbackQuery", {{"callback_query_id", q.id}, {"text", "Already resolved."}});
    return true;
  }
  g.cv.notify_all();
  std::string name(trimSpace(q.from.firstName));
  if (name.empty()) name = q.from.username;
  const std::string mark = yes ? "✅" : "❌";
  (void)tgCall("editMessageText",
               {{"chat_id", q.chat.id},
                {"message_id", q.messageID},
                {"text", q.messageText + "\n\n" + fmt::format("{} {} by {}", mark, toUpperASCII(decision), name)}});
  (void)tgCall("answerCallbackQuery", {{"callback_query_id", q.id}, {"text", mark + " " + decision}});
  return true;
}

bool scheduleSelfRestart() {
  std::function<void()> exit;
  {
    SelfRestart& s = selfRestart();
    std::lock_guard lk(s.mu);
    if (s.scheduled) return false;
    s.scheduled = true;
    exit = s.exit;
  }
  prepareWorkRestart();
  stopLocalScheduler();
  if (const int n = cancelAllTurns(); n > 0) KLOG("[restart] cancelled {} in-flight chat turn(s) before exit", n);
  launchChannelTask("restart", "self-restart", [exit = std::move(exit)] {
    std::this_thread::sleep_for(kSelfRestartDelay);
    KLOG("[restart] exiting with status 0; the supervisor starts the agent again");
    if (exit) return exit();
    // The service's own stop closes the database before it exits with status 0.
    ::kill(::getpid(), SIGTERM);
  });
  return true;
}

void resetRestartGuardForTesting() {
  {
    std::lock_guard lk(guard().mu);
    guard().approved = false;
    guard().waiting.clear();
  }
  std::lock_guard lk(selfRestart().mu);
  selfRestart().scheduled = false;
}

void setSelfRestartExitForTesting(std::function<void()> exit) {
  std::lock_guard lk(selfRestart().mu);
  selfRestart().exit = std::move(exit);
}

}  // namespace kelto
