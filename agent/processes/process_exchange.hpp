// Talking to a project process's server: the hardened POST (own transport, no redirects, bounded
// time and size), the signed and sealed exchange on it, pairing from the stored setup bundle,
// verification of the pinned server, and the failure bookkeeping that blocks a server which fails
// authentication.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_client.hpp"
#include "processes/process_store.hpp"
#include "processes/wire/process_wire.hpp"

namespace kelto {

inline constexpr size_t kProcessAnswerLimit = 4194304;

struct ProcessTransport {
  std::shared_ptr<http::Transport> transport;
  std::function<void()> closeIdle;
};
// The chain of `base` built again around a clone of its curl transport that requires TLS 1.2 or
// higher and verifies certificates exactly when verifySSL is set. Any layer that cannot be rebuilt
// fails with "Process HTTP transport cannot be configured safely".
[[nodiscard]] Result<ProcessTransport> processTransport(const std::shared_ptr<http::Transport>& base, bool verifySSL);

// One POST of a JSON body to the process's server; the answer body, at most 4 MiB.
[[nodiscard]] Result<std::string> processPostJSON(const Context& ctx, std::string_view url, std::string_view body,
                                                  const ProjectProcess& p);
// As processPostJSON with records; an answer that does not decode is an authentication failure.
template <class Request, class Answer>
[[nodiscard]] Status processPost(const Context& ctx, std::string_view url, const Request& request, Answer& answer,
                                 const ProjectProcess& p) {
  const std::string body = TRY(processPostJSON(ctx, url, processwire::encodeWire(request), p));
  if (!processwire::decodeWireText(body, answer)) return fail(processwire::errAuthentication());
  return {};
}

// Seals the payload for the pinned server, posts it and opens the answer of kind + ".response".
[[nodiscard]] Result<std::string> processExchangeJSON(const Context& ctx, std::string_view url, std::string_view kind,
                                                      std::string_view payloadJSON, const ProjectProcess& p);
template <class Payload, class Answer>
[[nodiscard]] Status processExchange(const Context& ctx, std::string_view url, std::string_view kind,
                                     const Payload& payload, Answer& answer, const ProjectProcess& p) {
  const std::string json = TRY(processExchangeJSON(ctx, url, kind, processwire::encodeWire(payload), p));
  if (auto st = processwire::decodeWireText(json, answer); !st) {
    return fail(Error::wrap("invalid process payload", st.error()));
  }
  return {};
}

// Pairs with the server named by the stored setup bundle and pins its keys; the process stays
// paused.
[[nodiscard]] Status pairProjectProcess(const Context& ctx, const ProjectProcess& p);
// Pings the pinned server; success clears a block and makes pending callbacks due at once.
[[nodiscard]] Status verifyProjectProcess(const Context& ctx, const ProjectProcess& p);
// Shows the error on the process; an authentication failure also blocks and pauses it.
void recordProcessError(std::string_view processID, const Error& err);

}  // namespace kelto
