// The settings page's database screen: what the agent runs on now and after a restart, testing
// and saving the PostgreSQL settings, restarting to apply them, and queueing a move of all data
// to the other back end for the next start.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"
#include "core/db/settings.hpp"
#include "webui/update_now.hpp"

namespace kelto {

// What the route reaches beyond the database settings; replaceable for tests.
struct DatabaseSettingsHooks {
  std::function<Result<UpdateActivity>(const Context& ctx)> activity;
  // Answers a restart request and restarts the agent.
  std::function<void(http::ResponseWriter& w, http::Request& r)> restart;
};
[[nodiscard]] DatabaseSettingsHooks defaultDatabaseSettingsHooks();

// GET and POST of /ui/api/database. afterScheduled runs once, after a migration was queued and
// its 202 written.
void serveDatabaseSettings(http::ResponseWriter& w, http::Request& r,
                           const std::function<void()>& afterScheduled,
                           const DatabaseSettingsHooks& hooks = defaultDatabaseSettingsHooks());

// Whether a move to `to` ("postgres" or "sqlite") can start with these settings: the source
// schema must be this agent's and writable, a destination schema must not exist yet.
[[nodiscard]] Status preflightDatabaseMigration(const Context& ctx, std::string_view to,
                                                const DatabaseSettings& s);

// A connection error without credentials: "password=..." values, URL user info and the given
// password itself are masked. libpq can quote the connection string in its messages.
[[nodiscard]] std::string redactConnectionText(std::string_view text, std::string_view password = {});

// /ui/api/database: restarts 0.8 s after a migration was queued.
void uiHandleDatabase(http::ResponseWriter& w, http::Request& r);

}  // namespace kelto
