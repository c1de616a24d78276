// The Telegram /model menu: a button per model the agent offers in chat; a press switches the
// agent-wide model, tells the manager and saves the settings.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "channels/telegram_api.hpp"

namespace kelto {

struct ModelMenuRow {
  std::string id;  // what anthropic_model holds
  std::string label;
  std::string desc;
};

// The Claude Code CLI row, and whether an executable "claude" is on PATH now.
[[nodiscard]] std::pair<ModelMenuRow, bool> claudeCLIMenuOption();
// The fixed models offered in chat, in menu order.
[[nodiscard]] std::vector<ModelMenuRow> modelMenuChoices();
// The fixed rows, then the CLI row when present; built at every call.
[[nodiscard]] std::vector<ModelMenuRow> modelMenuRows();

// The menu, sent as a reply to the command; the caller checked that the user is an administrator.
void handleModelCommand(std::int64_t chatID, std::int64_t userID, std::int64_t messageID);
// True for presses of "model:<id>".
bool handleModelCallback(const TGCallbackQuery& q);

}  // namespace kelto
