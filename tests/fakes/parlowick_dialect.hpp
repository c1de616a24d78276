// The Parlowick team-chat server as the fake speaks it: the bot's own user record.
#pragma once

#include <string_view>

#include "fakes/fake_model_server.hpp"

namespace kelto::testing::parlowick {

inline constexpr std::string_view kUsersMePath = "/api/v4/users/me";

// The user record of the bot: {"id":...,"username":...,"is_bot":true}.
ScriptedResponse usersMeAnswer(std::string_view username);
// A refusal as the server writes it: {"id":"api.context.session_expired.app_error","message":...}.
ScriptedResponse errorAnswer(int status, std::string_view message);

}  // namespace kelto::testing::parlowick
