/*
 * Dials a terminal socket and gathers what arrives on it. readUntil and readToEnd both loop over
 * readOne, which files each message and sets ended when the socket fails; after that no more reads
 * are tried.
 */
#include "support/terminal_client.hpp"

#include "base/context.hpp"

namespace kelto::testing {

Result<TerminalClient> TerminalClient::dial(int port, std::string_view target, const http::Headers& extra,
                                            const std::string& token) {
  ws::DialOptions options;
  options.headers = extra;
  if (!token.empty()) options.headers.set("Authorization", "Bearer " + token);
  options.handshakeTimeout = std::chrono::seconds(30);
  TerminalClient c;
  c.conn = TRY(ws::Conn::dial(Context::background(), "ws://127.0.0.1:" + std::to_string(port) + std::string(target),
                              std::move(options)));
  return c;
}

Status TerminalClient::send(const nlohmann::json& message) {
  return conn->writeText(message.dump(), std::chrono::seconds(10));
}

bool TerminalClient::readOne(std::chrono::steady_clock::time_point until) {
  if (!ended.empty()) return false;
  auto ctx = withDeadline(Context::background(), until);
  auto m = conn->read(ctx.ctx);
  if (!m) {
    // An error after the deadline is only the time-out, so ended stays empty and a later call can
    // read on.
    if (!ctx.ctx.done()) ended = m.error().text();
    return false;
  }
  // Parsing without exceptions: a message that is not JSON is still kept, as a discarded value.
  nlohmann::json j = nlohmann::json::parse(*m, nullptr, false);
  if (j.is_object() && j.value("type", "") == "output") output += j.value("data", "");
  messages.push_back(std::move(j));
  return true;
}

bool TerminalClient::readUntil(std::string_view want, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // Only the new output is searched, so a long stream is not scanned again for every message.
  size_t from = 0;
  while (output.find(want, from) == std::string::npos) {
    // Steps back one character less than want, so a match split over two messages is found: with
    // 100 characters read and a want of 5, the next search starts at 96.
    from = output.size() >= want.size() ? output.size() - want.size() + 1 : 0;
    if (!readOne(until)) return false;
  }
  return true;
}

std::string TerminalClient::readToEnd(std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (readOne(until)) {
  }
  return ended;
}

}  // namespace kelto::testing
