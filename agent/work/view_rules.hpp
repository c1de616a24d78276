// What the schedule, cycle and goal code shares: when a conversation's template hides its texts,
// the plain-text refusal of a method the route does not take, and how stored texts are cut.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/http_server.hpp"

namespace kelto {

class Database;

// A view of the conversation shows no template texts when its template policy cannot be read,
// locks the system prompt, or the conversation is restricted to template use.
[[nodiscard]] bool templateRestricted(Database* db, std::string_view session);
[[nodiscard]] bool templateRestricted(std::string_view session);

// 405 "Method not allowed" as plain text, not cached.
void plainMethodNotAllowed(http::ResponseWriter& w);

// The first n code points followed by "…" when the text is longer, else the text unchanged.
[[nodiscard]] std::string ellipsizeRunes(std::string_view s, std::size_t n);

}  // namespace kelto
