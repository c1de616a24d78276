// Chat-channel services: bot start-up, the reply flusher and the agent routes of this area.
#pragma once

#include "base/context.hpp"
#include "base/http_server.hpp"
#include "core/base_routes.hpp"

namespace kelto {

// Runs the Telegram bot for the life of the process (telegram_token set).
void startTelegram(const Context& ctx);
// Runs the Parlowick team-chat connector (its URL and bot token set).
void startParlowick(const Context& ctx);
class TaskGroup;
// Starts the flusher of undelivered channel replies once per process, as a task of tasks.
void StartPendingRepliesFlusher(TaskGroup& tasks);

void handleParlowickActionHTTP(http::ResponseWriter& w, http::Request& r);
void handlePwSlashCommandCallback(http::ResponseWriter& w, http::Request& r);
void parlowickDebugHandler(http::ResponseWriter& w, http::Request& r);

// "/debug/parlowick": open while two-factor authentication reads as off, else guarded.
http::Handler debugParlowickHandler(const RouteGuard& guard);
// The channels' agent routes.
void registerChannelRoutes(http::ServeMux& mux, const RouteGuard& guard);

}  // namespace kelto
