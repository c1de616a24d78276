// Reading a CLI child's standard output as lines, on a task of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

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

// The receiving end of a line reader, for one receiver. Lines cross from the reader's thread in
// batches (all whole lines of one read), so a fast stream costs one hand-over per read, not per line.
class CLILines {
 public:
  explicit CLILines(std::size_t capacity) : batches_(capacity) {}

  // The next line; nullopt once the stream ended and every line was taken, or the context ended.
  [[nodiscard]] std::optional<CLIJSONLine> receive(const Context& ctx);
  // As receive, also nullopt once the deadline has passed.
  [[nodiscard]] std::optional<CLIJSONLine> receiveUntil(const Context& ctx,
                                                        std::chrono::steady_clock::time_point deadline);
  bool closed() const { return batches_.closed(); }
  bool mayHaveItems() const { return next_ < held_.size() || batches_.mayHaveItems(); }
  // Batches waiting in the hand-over.
  std::size_t size() const { return batches_.size(); }

  // The reader's side.
  Channel<std::vector<CLIJSONLine>>& batches() { return batches_; }

 private:
  std::optional<CLIJSONLine> take(std::optional<std::vector<CLIJSONLine>> batch);
  Channel<std::vector<CLIJSONLine>> batches_;
  std::vector<CLIJSONLine> held_;
  std::size_t next_ = 0;
};

// Starts one thread reading `read` into the returned lines (room for 32 batches). Lines end at "\n"
// with a "\r" before it dropped; nothing else is trimmed. A line over maxLine bytes or a read error
// ends the stream with one element carrying the error. The thread stops once ctx ends, even when
// nobody receives, and closes the stream in every case; it owns `read` until then.
[[nodiscard]] std::shared_ptr<CLILines> cliJSONLines(const Context& ctx, CLIReadFunc read,
                                                     std::size_t maxLine = kCLILineLimit);

// One output line as a JSON value, read as parseJSON reads it (invalid UTF-8 and lone surrogates
// repaired), except that a negative zero reads as 0 and nesting is not limited. Well-formed lines,
// nearly all of them, skip its validating pre-scan.
[[nodiscard]] Result<nlohmann::json> parseCLIJSONLine(std::string_view line);

}  // namespace kelto
