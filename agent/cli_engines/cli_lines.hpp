// Reading a CLI child's standard output as lines, on a task of its own.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/sync.hpp"

namespace kelto {

// One line without its line end; err is set only on the last element of a stream.
struct CLIJSONLine {
  std::string text;
  std::optional<Error> err;
};

inline constexpr std::size_t kCLILineStart = 64 * 1024;
inline constexpr std::size_t kCLILineLimit = 16 * 1024 * 1024;
inline constexpr std::size_t kCLILinesQueue = 32;

// Reads up to n bytes into buf; 0 at the end of input.
using CLIReadFunc = std::function<Result<std::size_t>(const Context&, char* buf, std::size_t n)>;

// Starts one thread reading `read` line by line into the returned channel (room for 32). Lines end at
// "\n" with a "\r" before it dropped; nothing else is trimmed. A line over maxLine bytes or a read
// error ends the stream with one element carrying the error. The thread stops once ctx ends, even
// when nobody receives, and closes the channel in every case; it owns `read` until then.
[[nodiscard]] std::shared_ptr<Channel<CLIJSONLine>> cliJSONLines(const Context& ctx, CLIReadFunc read,
                                                                 std::size_t maxLine = kCLILineLimit);

}  // namespace kelto
