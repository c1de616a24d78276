// The agent lock in front of the web chat and the queue, its chat commands, the shared pieces of
// the bot gates, and the manager's lock routes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http_server.hpp"

namespace kelto {

// Answers the message itself when the lock or one of its commands takes it (true); false lets
// the turn start. The reply is a two-event stream, which the queue route captures as a notice.
bool lockChatGateBeforeAI(http::ResponseWriter& w, const std::string& key, std::string_view text);
// "lock" or "unlock" for the web chat; always true (the reply has been written).
bool lockChatHandleSlash(http::ResponseWriter& w, const std::string& key, std::string_view command,
                         std::string_view text);
// The reply as an event stream: one text event and "done", each flushed.
void writeSSESystem(http::ResponseWriter& w, std::string_view text);

// Spaces, tabs, carriage returns and line feeds cut at both ends (no other white space).
[[nodiscard]] std::string_view lockTrimSpace(std::string_view s);
// The words after the first; words are runs of characters other than space and tab.
[[nodiscard]] std::vector<std::string> fieldsAfter(std::string_view s);

// The unlock command's reply for a channel key: a pending enrolment takes a code in the first
// word as its confirmation, else the word goes to the unlock command.
[[nodiscard]] std::string lockUnlockCommandReply(const std::string& key, std::string_view word);
// The enrolment reply for a message with a code while a secret waits for confirmation.
[[nodiscard]] std::optional<std::string> lockPendingEnrollmentReply(std::string_view text);

}  // namespace kelto
