// A shell or Claude Code on a pseudo-terminal of the agent's machine, over a WebSocket; and the
// listing and removal of Claude Code's stored sessions.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/http_server.hpp"

namespace kelto {

// At most this many terminal sessions run at once; the next handshake is refused with 503.
inline constexpr int kMaxTerminalSessions = 8;

// Runs one terminal session over a WebSocket on the request: the program with its arguments, or
// the user's shell when program is empty. Returns when the session has ended and its child is
// reaped.
void runTerminalCmd(http::ResponseWriter& w, http::Request& r, const std::string& program,
                    const std::vector<std::string>& args);

// Splits pty output at its last whole UTF-8 character: the bytes that may begin a character the
// next read completes stay in `carry` (all of it goes out when bytes is empty, at the end).
[[nodiscard]] std::string takeWholeUTF8(std::string& carry, std::string_view bytes);

// The "output" message of the socket; bytes that are not UTF-8 go out as U+FFFD.
[[nodiscard]] std::string terminalOutputMessage(std::string_view data);

// Terminal sessions running now (tests and benches).
[[nodiscard]] int openTerminalSessions();

}  // namespace kelto
