// The model menu of the Telegram bot.
#include "channels/telegram_model_menu.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "channels/chat_modes.hpp"
#include "core/config.hpp"
#include "manager/manager_client.hpp"
#include "manager/manager_paths.hpp"

namespace kelto {
namespace {

constexpr std::string_view kCLIModel = "claudecli";
constexpr std::string_view kCLIAgentType = "claude-code";

void answerPress(const TGCallbackQuery& q, std::string_view text) {
  (void)tgCallRaw(Context::background(), "answerCallbackQuery", {{"callback_query_id", q.id}, {"text", text}});
}

const ModelMenuRow* findRow(const std::vector<ModelMenuRow>& rows, std::string_view id) {
  auto it = std::find_if(rows.begin(), rows.end(), [&](const ModelMenuRow& r) { return r.id == id; });
  return it == rows.end() ? nullptr : &*it;
}

}  // namespace

std::pair<ModelMenuRow, bool> claudeCLIMenuOption() {
  ModelMenuRow row{std::string(kCLIModel), "💻 Claude CLI", "Use the Claude Code CLI (no API key, uses your login)"};
  return {std::move(row), lookPath("claude").has_value()};
}

std::vector<ModelMenuRow> modelMenuChoices() {
  return {
      {"claude-opus-4-8", "🧠 Opus 4.8", "Latest, most capable (tier-4 only)"},
      {"claude-opus-4-7", "🧠 Opus 4.7", "Most capable, high cost"},
      {"claude-sonnet-4-6", "⚡ Sonnet 4", "Fast + smart, lower cost"},
      {"claude-haiku-3-5", "🐇 Haiku 3.5", "Fastest, lowest cost"},
  };
}

std::vector<ModelMenuRow> modelMenuRows() {
  std::vector<ModelMenuRow> rows = modelMenuChoices();
  if (auto [cli, present] = claudeCLIMenuOption(); present) rows.push_back(std::move(cli));
  return rows;
}

void handleModelCommand(std::int64_t chatID, std::int64_t, std::int64_t messageID) {
  const std::vector<ModelMenuRow> rows = modelMenuRows();
  const std::string current = config()->anthropicModel;
  const ModelMenuRow* now = findRow(rows, current);
  const std::string shown = now ? fmt::format("{} ({})", now->label, now->desc) : current;
  nlohmann::json keyboard = nlohmann::json::array();
  for (const ModelMenuRow& r : rows) {
    keyboard.push_back(nlohmann::json::array(
        {{{"text", fmt::format("{}{} — {}", r.id == current ? "✅ " : "  ", r.label, r.desc)},
          {"callback_data", "model:" + r.id}}}));
  }
  (void)tgCallRaw(Context::background(), "sendMessage",
                  {{"chat_id", chatID},
                   {"text", fmt::format("🧠 Current model: {}\n\nSelect a new model:", shown)},
                   {"reply_to_message_id", messageID},
                   {"reply_markup", {{"inline_keyboard", keyboard}}}});
}

bool handleModelCallback(const TGCallbackQuery& q) {
  if (q.data.size() <= 5 || !q.data.starts_with("model:")) return false;
  const std::string wanted = q.data.substr(6);
  const std::vector<ModelMenuRow> rows = modelMenuRows();
  const ModelMenuRow* row = findRow(rows, wanted);
  if (!row || row->label.empty()) {
    answerPress(q, "❌ Unknown model");
    return true;
  }
  const std::vector<std::int64_t> admins = adminTelegramUserIDs();
  if (std::find(admins.begin(), admins.end(), q.from.id) == admins.end()) {
    answerPress(q, "⛔ Only admins can switch models");
    return true;
  }
  const auto before = config();
  if (row->id == before->anthropicModel) {
    answerPress(q, "Already using " + row->label);
    return true;
  }

  auto told = callManager(Context::background(), "PATCH", kManagerAgentSelfPath, {},
                          dumpJSON(nlohmann::json{{"model", row->id}}));
  if (!told || told->status != 200)
    KLOG("[model-switch] manager PATCH failed (status={}, err={}) — updating locally", told ? told->status : 0,
         told ? std::string("<nil>") : told.error().text());

  // Both settings change in one snapshot, so no turn reads one new and one old value.
  std::string oldModel, oldType, newType;
  const Status saved = updateConfig([&](Config& cfg) {
    oldModel = cfg.anthropicModel;
    oldType = cfg.agentType;
    cfg.anthropicModel = row->id;
    if (row->id == kCLIModel) {
      cfg.agentType = std::string(kCLIAgentType);
    } else if (cfg.agentType == kCLIAgentType) {
      cfg.agentType = "standard";
    }
    newType = cfg.agentType;
  });
  if (!saved) KLOG("[model-switch] saveConfig failed: {} (in-memory change still applied)", saved.error().text());
  KLOG("[model-switch] {} → {} (requested by user {}, agent_type {} → {})", oldModel, row->id, q.from.id, oldType,
       newType);
  answerPress(q, "✅ Switched to " + row->label);
  (void)tgCallRaw(Context::background(), "editMessageText",
                  {{"chat_id", q.chat.id},
                   {"message_id", q.messageID},
                   {"text", fmt::format("✅ Model switched: {} → {}\n\nThe next message will use the new model.",
                                        oldModel, row->label)}});
  return true;
}

}  // namespace kelto
