// Chat-channel services: bot start-up, the reply flusher and the agent routes of this area.
#pragma once

#include "base/http_server.hpp"

namespace kelto {

// Runs the Telegram bot for the life of the process (telegram_token set).
void startTelegram();
// Runs the Parlowick team-chat connector (its URL and bot token set).
void startParlowick();
// Starts the flusher of undelivered channel replies once per process.
void StartPendingRepliesFlusher();

void handleParlowickActionHTTP(http::ResponseWriter& w, http::Request& r);
void handlePwSlashCommandCallback(http::ResponseWriter& w, http::Request& r);
void parlowickDebugHandler(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
