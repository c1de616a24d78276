// The Telegram bot's own commands: reports, stop and inject, restart, the lock and the queue.
#include "channels/telegram_commands.hpp"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "channels/channel_lock.hpp"
#include "channels/channel_turn.hpp"
#include "channels/chat_modes.hpp"
#include "channels/chat_personas.hpp"
#include "channels/chat_send.hpp"
#include "channels/restart_guard.hpp"
#include "channels/telegram_bot.hpp"
#include "channels/telegram_model_menu.hpp"
#include "channels/telegram_queue.hpp"
#include "channels/telegram_turn.hpp"
#include "cli_engines/claude_code.hpp"
#include "core/build_info.hpp"
#include "core/config.hpp"
#include "core/program_path.hpp"
#include "core/database.hpp"
#include "core/store.hpp"
#include "manager/usage_reports.hpp"
#include "ops/binary_update.hpp"
#include "models/context_window.hpp"
#include "turns/history_compaction.hpp"
#include "turns/inject_mailbox.hpp"
#include "turns/token_estimates.hpp"
#include "turns/turn_control.hpp"
#include "work/context_generation.hpp"

namespace kelto {
namespace {

constexpr std::string_view kAdminOnly = "⛔ Only admins can run that command.";
constexpr std::chrono::seconds kSessionUsageTimeout{8};
constexpr std::size_t kSessionUsageLimit = 1u << 20;
constexpr int kBarCells = 20;

std::string sessionKeyFor(std::int64_t chatID) { return "telegram:" + std::to_string(chatID); }

std::string idList(const std::vector<std::int64_t>& ids) { return fmt::format("[{}]", fmt::join(ids, " ")); }

std::string_view mapValue(const std::map<std::string, std::string>& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? std::string_view() : std::string_view(it->second);
}

// What one command does; words[0] is the command word.
struct CommandCall {
  std::int64_t chatID;
  std::int64_t userID;
  std::string_view displayName;
  std::int64_t messageID;
  const std::string& cleaned;
  const std::vector<std::string>& words;
  bool admin;

  void reply(std::string_view text) const {
    (void)tgCall("sendMessage", {{"chat_id", chatID}, {"reply_to_message_id", messageID}, {"text", text}});
  }
};

struct Command {
  bool adminOnly = false;
  std::function<void(const CommandCall&)> run;
};

void stopCommand(const CommandCall& c) {
  const bool stopped = cancelTurnWithCause(sessionKeyFor(c.chatID), std::nullopt);
  KLOG("[telegram] /stop requested by user={} ({}) in chat={} — {}", c.userID, c.displayName, c.chatID,
       stopped ? "cancelling in-flight turn" : "nothing to stop");
  c.reply(stopped ? "⛔ Stopped. (Cancelled the running turn.)" : "💤 Nothing to stop — no turn is running right now.");
}

void tgInjectCommand(const CommandCall& c) {
  if (c.words.size() < 2) {
    c.reply("Usage: /inject <hint text>\nExample: /inject stop, just summarise what you have so far");
    return;
  }
  const std::string key = sessionKeyFor(c.chatID);
  const std::string hint(trimSpace(std::string_view(c.cleaned).substr(c.words[0].size())));
  queueInjection(key, kInjectTTL, "", hint, {}, "telegram:" + std::string(c.displayName));
  const int depth = peekInjectCount(key);
  KLOG("[telegram] /inject queued for {} by user={} ({}); pending={}", key, c.userID, c.displayName, depth);
  c.reply(fmt::format("💉 Injected. The agent will see it after the current tool finishes. (queue depth: {})", depth));
}

void tgRestartCommand(const CommandCall& c) {
  KLOG("[telegram] /restart requested by user={} ({}) in chat={}", c.userID, c.displayName, c.chatID);
  c.reply(scheduleSelfRestart() ? "🔄 Restarting in 2s…" : "ℹ Restart already in progress.");
}

std::mutex& hooksMu() {
  static auto* mu = new std::mutex;
  return *mu;
}
TelegramCommandHooks& hooks() {
  static auto* h = new TelegramCommandHooks;
  return *h;
}
TelegramCommandHooks currentHooks() {
  std::lock_guard lock(hooksMu());
  return hooks();
}

// Everyone may pick these; the others, "default" among them, need an administrator.
const OpenPersonas& openPersonas() {
  static const auto* open = new OpenPersonas{"tech", "short", "custom"};
  return *open;
}

ChatReply replier(const CommandCall& c) {
  return [&c](std::string_view text) { c.reply(text); };
}

std::string argument(const CommandCall& c) { return c.words.size() > 1 ? c.words[1] : std::string(); }

void customCommand(const CommandCall& c) {
  if (!config()->personas.contains("custom")) {
    c.reply(
        "ℹ️ No Custom Persona is configured for this agent. Ask an admin to set one in the agent edit modal in "
        "Corv.");
    return;
  }
  (void)setChatPersonaCmd(c.chatID, c.userID, "custom", c.admin, openPersonas(), replier(c));
}

void personaCommand(const CommandCall& c) {
  if (c.words.size() < 2) {
    c.reply(showPersonaState(c.chatID, c.userID));
    return;
  }
  (void)setChatPersonaCmd(c.chatID, c.userID, c.words[1], c.admin, openPersonas(), replier(c));
}

void modeCommand(const CommandCall& c) {
  if (c.words.size() < 2) {
    c.reply(showModeState(c.chatID));
    return;
  }
  (void)setChatModeCmd(c.chatID, c.userID, c.words[1], c.admin, replier(c));
}

void tgCompactCommand(const CommandCall& c) {
  if (const std::string arg = argument(c); arg == "dry" || arg == "dry-run") {
    c.reply(
        "Smart compaction no longer uploads preview artifacts. No changes were made. Use /compact to reduce this "
        "conversation.");
    return;
  }
  c.reply("⏳ Smart compaction…");
  launchChannelTask("telegram", "tg-compact", [chatID = c.chatID, messageID = c.messageID] {
    const std::string text = compactChatConversation(sessionKeyFor(chatID), "telegram");
    (void)tgCall("sendMessage", {{"chat_id", chatID}, {"reply_to_message_id", messageID}, {"text", text}});
  });
}

void tgClearCommand(const CommandCall& c) {
  const std::string key = sessionKeyFor(c.chatID);
  if (config()->agentType == "claude-code") {
    auto reset = resetClaudeCodeSessions(sessionUUIDForKey(key, sessionContextGeneration(key)));
    if (!reset) {
      c.reply("ℹ️ /clear: " + reset.error().text());
      return;
    }
    c.reply(fmt::format("🧹 Cleared Claude CLI session ({} file(s) removed). Next message starts fresh.",
                        reset->removed));
    return;
  }
  if (databaseOpen()) {
    if (Status archived = archiveChannelConversation(key, "clear"); !archived) {
      c.reply("❌ /clear failed: " + archived.error().text());
      return;
    }
  }
  c.reply("🧹 Chat history cleared. Starting fresh.");
}

void tgUpdateCommand(const CommandCall& c) {
  KLOG("[telegram] /update requested by user={} ({}) in chat={}", c.userID, c.displayName, c.chatID);
  c.reply("📦 Checking for updates...");
  launchChannelTask("telegram", "tg-update", [chatID = c.chatID] {
    std::string text = selfUpdate();
    if (text.empty()) text = "✅ Already on latest version (v" + config()->version + ")";
    (void)tgCallRaw(Context::background(), "sendMessage", {{"chat_id", chatID}, {"text", text}});
  });
}

}  // namespace

Status archiveChannelConversation(const std::string& sessionKey, std::string_view reason) {
  const auto h = currentHooks();
  return h.archiveConversation ? h.archiveConversation(sessionKey, reason)
                               : fail("the history archive is not available");
}

namespace {

std::string uptimeText() {
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - programStartTime());
  const auto started = std::chrono::system_clock::now() - elapsed;
  const std::time_t t = std::chrono::system_clock::to_time_t(started);
  std::tm local{};
  localtime_r(&t, &local);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S %Z", &local);
  return fmt::format("⏱️ Uptime: {}\n🕐 Started: {}", formatUptime(elapsed), stamp);
}

std::string versionText() {
  return fmt::format("🤖 Kelto Agent v{}\n🔗 Git: {}\n🏗️ Built: {}\n📦 Binary: {}", config()->version, kBuildGitSha,
                     kBuildTime, kBuildGitDirty);
}

const std::map<std::string, Command, std::less<>>& telegramCommandsCommandTable() {
  static const auto* table = new std::map<std::string, Command, std::less<>>{
      {"/help", {false, [](const CommandCall& c) { c.reply(renderHelp()); }}},
      {"/status", {false, [](const CommandCall& c) { c.reply(renderStatus(c.chatID, c.userID)); }}},
      {"/version", {false, [](const CommandCall& c) { c.reply(versionText()); }}},
      {"/uptime", {false, [](const CommandCall& c) { c.reply(uptimeText()); }}},
      {"/usage", {false, [](const CommandCall& c) { c.reply(renderUsage(c.chatID)); }}},
      {"/model", {true, [](const CommandCall& c) { handleModelCommand(c.chatID, c.userID, c.messageID); }}},
      {"/short",
       {false, [](const CommandCall& c) {
          (void)setShortPersonaCmd(c.chatID, c.userID, c.admin, openPersonas(), replier(c));
        }}},
      {"/full",
       {true, [](const CommandCall& c) {
          (void)setChatPersonaCmd(c.chatID, c.userID, "default", true, openPersonas(), replier(c));
        }}},
      {"/custom", {false, customCommand}},
      {"/persona", {false, personaCommand}},
      {"/secure",
       {false, [](const CommandCall& c) { (void)setChatModeCmd(c.chatID, c.userID, "out_of_band", c.admin, replier(c)); }}},
      {"/disabled",
       {false, [](const CommandCall& c) { (void)setChatModeCmd(c.chatID, c.userID, "disabled", c.admin, replier(c)); }}},
      {"/insecure",
       {true, [](const CommandCall& c) { (void)setChatModeCmd(c.chatID, c.userID, "inline", true, replier(c)); }}},
      {"/mode", {false, modeCommand}},
      {"/open",
       {true, [](const CommandCall& c) { (void)setChatAudienceCmd(c.chatID, c.userID, "everyone", replier(c)); }}},
      {"/closed",
       {true, [](const CommandCall& c) { (void)setChatAudienceCmd(c.chatID, c.userID, "allowed", replier(c)); }}},
      {"/compact", {false, tgCompactCommand}},
      {"/compress", {false, tgCompactCommand}},
      {"/clear", {false, tgClearCommand}},
      {"/update", {true, tgUpdateCommand}},
      {"/restart", {true, tgRestartCommand}},
      {"/inject", {false, tgInjectCommand}},
      {"/stop", {false, stopCommand}},
      {"/queue", {false, [](const CommandCall& c) { handleQueueCommand(c.chatID); }}},
      {"/clearqueue", {false, [](const CommandCall& c) { handleClearQueueCommand(c.chatID); }}},
      {"/lock", {false, [](const CommandCall& c) { lockTelegramHandleLock(c.chatID, c.messageID); }}},
      {"/qv-lock", {false, [](const CommandCall& c) { lockTelegramHandleLock(c.chatID, c.messageID); }}},
      {"/unlock",
       {false,
        [](const CommandCall& c) {
          lockTelegramHandleUnlock(c.chatID, c.messageID, std::vector<std::string>(c.words.begin() + 1, c.words.end()));
        }}},
      {"/qv-unlock",
       {false,
        [](const CommandCall& c) {
          lockTelegramHandleUnlock(c.chatID, c.messageID, std::vector<std::string>(c.words.begin() + 1, c.words.end()));
        }}},
  };
  return *table;
}

}  // namespace

void setTelegramCommandHooks(TelegramCommandHooks h) {
  std::lock_guard lock(hooksMu());
  hooks() = std::move(h);
}

std::string cleanChatCommand(std::string_view text, std::string_view botName) {
  std::string out(trimSpace(text));
  if (botName.empty()) return out;
  const std::size_t end = out.find_first_of(" \t\r\n");
  const std::string_view word = std::string_view(out).substr(0, end);
  const std::size_t at = word.find('@');
  if (at == std::string_view::npos || at == 0) return out;
  if (toLowerASCII(word.substr(at + 1)) != toLowerASCII(botName)) return out;
  out.erase(at, word.size() - at);
  return out;
}

bool handleChatCommand(std::string_view prompt, std::int64_t chatID, std::int64_t userID,
                       std::string_view displayName, std::int64_t messageID) {
  const std::string cleaned = cleanChatCommand(prompt, telegramBotName());
  const std::vector<std::string> words = fields(cleaned);
  if (words.empty() || !words[0].starts_with("/")) return false;
  const auto& table = telegramCommandsCommandTable();
  auto it = table.find(words[0]);
  if (it == table.end()) return false;
  const std::vector<std::int64_t> admins = adminTelegramUserIDs();
  const bool admin = std::find(admins.begin(), admins.end(), userID) != admins.end();
  const CommandCall call{chatID, userID, displayName, messageID, cleaned, words, admin};
  if (it->second.adminOnly && !admin) {
    call.reply(kAdminOnly);
    return true;
  }
  it->second.run(call);
  return true;
}

std::string renderStatus(std::int64_t chatID, std::int64_t userID) {
  const auto cfg = config();
  const std::string chat = std::to_string(chatID);
  std::string persona = "default";
  std::string source = "implicit";
  if (auto p = mapValue(cfg->telegramChatPersonas, chat); !p.empty()) {
    persona = p;
    source = "chat lock";
  } else if (auto u = mapValue(cfg->telegramUserPersonas, std::to_string(userID)); !u.empty()) {
    persona = u;
    source = "user override";
  }
  const std::string_view mode = mapValue(cfg->telegramChatModes, chat);
  const bool open = mapValue(cfg->telegramChatAudiences, chat) == "everyone";
  return fmt::format(
      "🤖 {} (v{})\n🧠 model: {}\n⚡ effort: {}\n🎭 persona: {} ({})\n🔐 mode: {}\n🚪 audience: {}\n👥 admins: {}",
      cfg->agentName, cfg->version, cfg->anthropicModel.empty() ? "(unset)" : cfg->anthropicModel,
      cfg->effort.empty() ? "(default)" : cfg->effort, persona, source, mode.empty() ? "inline" : mode,
      open ? "open (everyone)" : "closed", idList(adminTelegramUserIDs()));
}

std::string usageBar(double percent) {
  const int filled = std::clamp(static_cast<int>(percent / 5), 0, kBarCells);
  std::string bar;
  for (int i = 0; i < kBarCells; ++i) bar += i < filled ? "█" : "░";
  return bar;
}

std::string renderUsage(std::int64_t chatID) {
  const auto cfg = config();
  const std::string key = sessionKeyFor(chatID);
  const std::string& model = cfg->anthropicModel;
  const int window = modelContextWindow(model);
  auto share = [&](std::int64_t tokens) { return window > 0 ? static_cast<double>(tokens) * 100.0 / window : 0.0; };
  if (cfg->agentType == "claude-code") {
    if (auto u = getClaudeSessionUsage(key); u && (u->inputTokens > 0 || u->outputTokens > 0)) {
      const double cost =
          estimateCostUSD(u->inputTokens, u->outputTokens, u->cacheReadTokens, u->cacheCreateTokens, model);
      return fmt::format(
          "📊 Session Usage\n━━━━━━━━━━━━━━━\n🧠 Model: {}\n📥 Input: {} tokens\n📤 Output: {} tokens\n📦 Total: {} "
          "tokens\n💾 Cache read: {} | create: {}\n📏 Context: {:.1f}% of {}\n🔄 Turns: {}\n💰 Est. cost: ${:.4f}",
          model, formatTokens(u->inputTokens), formatTokens(u->outputTokens),
          formatTokens(u->inputTokens + u->outputTokens), formatTokens(u->cacheReadTokens),
          formatTokens(u->cacheCreateTokens), share(u->inputTokens), formatTokens(window), u->turnCount, cost);
    }
  }
  const Context ctx = Context::background();
  const std::int64_t estimate = estimateHistoryTokens(ctx, key);
  const std::int64_t messages = countMessages(ctx, key);
  const double percent = share(estimate);
  std::string costLine;
  if (auto usage = fetchManagerSessionUsage(key); usage && *usage && (*usage)->costUSD > 0) {
    const std::string& src = (*usage)->costSource;
    const std::string_view suffix = src == "api"            ? " (provider-billed)"
                                    : src == "estimate"     ? " (estimate)"
                                    : src == "subscription" ? " (subscription plan)"
                                                            : "";
    costLine = fmt::format("\n💰 Cost so far: {}{}", formatUSD((*usage)->costUSD), suffix);
  }
  return fmt::format(
      "📊 Session Usage\n━━━━━━━━━━━━━━━\n🧠 Model: {}\n📏 Context: ~{} / {} tokens ({:.1f}%)\n[{}]\n💬 Messages: "
      "{}{}\nℹ️ Token count is estimated (exact for claude-code agents)",
      model, formatTokens(estimate), formatTokens(window), percent, usageBar(percent), messages, costLine);
}

Result<std::optional<ManagerSessionUsage>> fetchManagerSessionUsage(std::string_view sessionKey) {
  const auto cfg = config();
  if (cfg->managerHost.empty() || cfg->gatewayToken.empty()) return std::optional<ManagerSessionUsage>{};
  std::string base = cfg->managerHost;
  if (!base.starts_with("http")) base = "http://" + base;
  http::ClientRequest req;
  req.method = "GET";
  req.url = base + "/api/agent/session-usage?session_id=" + queryEscape(sessionKey);
  req.headers.set("Authorization", "Bearer " + cfg->gatewayToken);
  req.options.timeout = kSessionUsageTimeout;
  const std::string url = req.url;
  const CancelableContext limited = withTimeout(Context::background(), kSessionUsageTimeout);
  auto resp = http::fetch(limited.ctx, std::move(req), kSessionUsageLimit);
  if (!resp) return fail(http::withoutRequestURL(resp.error(), url));
  if (resp->status != 200) return failf("manager usage {}", resp->status);
  auto j = parseJSON(resp->body);
  if (!j || !j->is_object()) return fail("manager usage: undecodable answer");
  ManagerSessionUsage u;
  try {
    u.sessionID = j->value("session_id", "");
    u.messageCount = j->value("message_count", std::int64_t{0});
    u.inputTokens = j->value("input_tokens", std::int64_t{0});
    u.outputTokens = j->value("output_tokens", std::int64_t{0});
    u.cacheTokens = j->value("cache_tokens", std::int64_t{0});
    u.costUSD = j->value("cost_usd", 0.0);
    u.costSource = j->value("cost_source", "");
    u.model = j->value("model", "");
  } catch (const nlohmann::json::exception& e) {
    return failf("manager usage: {}", e.what());
  }
  return std::optional<ManagerSessionUsage>{std::move(u)};
}

std::string formatUSD(double amount) {
  const double a = std::fabs(amount);
  if (a < 1) return fmt::format("${:.4f}", amount);
  if (a < 100) return fmt::format("${:.2f}", amount);
  return fmt::format("${:.0f}", amount);
}

std::string formatUptime(std::chrono::seconds elapsed) {
  const std::int64_t minutesTotal = elapsed.count() / 60;
  const std::int64_t h = minutesTotal / 60;
  const std::int64_t m = minutesTotal % 60;
  if (h >= 24) return fmt::format("{}d {}h {}m", h / 24, h % 24, m);
  if (h == 0) return fmt::format("{}m", m);
  return fmt::format("{}h {}m", h, m);
}

std::string renderHelp() {
  static constexpr std::string_view kLines[] = {
      "📚 Available commands",
      "",
      "Persona (response style):",
      "  /short                — short technical replies",
      "  /full                 — full responses           (admin)",
      "  /persona              — show current persona",
      "  /persona <slug>       — switch to <slug>         (admin for non-tech)",
      "",
      "Approval mode (what the bot is allowed to do):",
      "  /secure               — mutating actions need admin DM approval",
      "  /disabled             — mutating actions blocked outright",
      "  /insecure             — back to default          (admin)",
      "  /mode                 — show current mode",
      "  /mode <secure|disabled|inline>  — switch mode    (admin for inline)",
      "",
      "Audience (who in this chat can talk to the bot):",
      "  /open                 — anyone in this chat       (admin)",
      "  /closed               — only allowed users (default) (admin)",
      "",
      "Status:",
      "  /status               — show persona + mode + admins",
      "  /version              — show agent version + git SHA",
      "  /uptime               — show agent uptime + start time",
      "  /model                — switch AI model (admin)",
      "  /usage                — show token usage, context %, and cost",
      "  /restart              — restart the agent (picks up new config)",
      "  /inject <text>        — push a hint into a running turn",
      "  /stop                 — hard-cancel the in-flight turn",
      "  /compress [dry-run]   — smart compress via gpt-4o (manager-side)",
      "  /help                 — this message",
  };
  return fmt::format("{}", fmt::join(kLines, "\n"));
}

void registerBotCommands() {
  static constexpr std::pair<std::string_view, std::string_view> kMenu[] = {
      {"help", "📚 Show all available commands"},
      {"status", "📊 Show bot status, persona, mode, admins"},
      {"version", "🤖 Show agent version, git SHA, build time"},
      {"uptime", "⏱️ Show agent uptime and start time"},
      {"model", "🧠 Switch AI model (admin)"},
      {"usage", "📊 Show token usage, context %, and session cost"},
      {"short", "✂️ Switch to short technical replies"},
      {"full", "📝 Switch to full responses (admin)"},
      {"persona", "🎭 Show or change persona (/persona <name>)"},
      {"secure", "🔒 Require admin approval for actions"},
      {"insecure", "🔓 Allow inline actions (admin)"},
      {"disabled", "⛔ Block all mutating actions"},
      {"mode", "⚙️ Show or change approval mode"},
      {"open", "🚪 Let anyone in this chat use the bot (admin)"},
      {"closed", "🔐 Only allowed users can use the bot (admin)"},
      {"compact", "🗜️ Summarize and compact conversation history"},
      {"compress", "⚡ Smart compress (gpt-4o). Add 'dry-run' to preview without changing chat."},
      {"clear", "🧹 Clear chat history, start fresh"},
      {"update", "📦 Check for and install agent updates"},
      {"restart", "🔄 Restart the agent"},
      {"inject", "💉 Push a hint into a running turn"},
      {"stop", "⛔ Hard-cancel the in-flight turn"},
      {"queue", "📬 Show pending message queue"},
      {"clearqueue", "🗑️ Clear the message queue"},
  };
  nlohmann::json commands = nlohmann::json::array();
  for (const auto& [command, description] : kMenu)
    commands.push_back({{"command", command}, {"description", description}});
  auto sent = tgCallRaw(Context::background(), "setMyCommands", {{"commands", commands}});
  if (!sent) {
    KLOG("[telegram] setMyCommands failed: {} (/ menu won't appear)", maskBotToken(sent.error().text()));
    return;
  }
  KLOG("[telegram] registered {} bot commands for / menu", commands.size());
}

}  // namespace kelto
