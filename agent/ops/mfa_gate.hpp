// Where two-factor authentication is enforced: the HTTP gate around guarded handlers, the watch
// that ends admitted requests when their caller's access ends, and the chat-message gate.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

// The agent-API caller: "api:", the SHA-256 hex of the Authorization value, ":" and that of
// X-Kelto-2FA (each the hash of "" when the header is absent).
[[nodiscard]] std::string mfaAPIActor(const http::Request& r);

// 503 "Security verification unavailable" when err is set, else 403 "2FA required"; both with
// code "mfa_required" and Cache-Control no-store.
void mfaReject(http::ResponseWriter& w, const Error* err = nullptr);

// TLS, or a loopback peer that addressed "localhost" or a loopback IP (any port).
[[nodiscard]] bool mfaSecureRequest(const http::Request& r);

// Runs the handler when the actor is admitted, with the request's context ending at the grant's
// expiry and within a second of the actor losing access; else writes the refusal.
void mfaServe(const http::Handler& handler, http::ResponseWriter& w, http::Request& r,
              const std::string& actor);

// Ends a watch; returns once the watcher can no longer call the cancel function.
using MFAStopWatch = std::function<void()>;
// Watches the request for as long as it runs: cancel is called once the actor is no longer
// allowed, or once the request's context ends. Every watch shares one 1-second ticker.
[[nodiscard]] MFAStopWatch mfaWatchConnection(const http::Request& r, const std::string& actor,
                                              CancelFunc cancel);
// Watches currently registered (tests and benches).
[[nodiscard]] size_t mfaWatchCount();

struct MFAChannelVerdict {
  bool consumed = false;
  std::string reply;  // sent to the chat when consumed and not empty
};
// A chat message: "/2fa <code>" verifies in private chats only; other messages pass when the
// actor is allowed. Wrong chat codes count per actor (5 block that actor for 5 minutes) and
// across every chat actor (20 block all chat verification for 5 minutes); a right code clears
// both, and neither touches the stored counter of the web UI and the API.
[[nodiscard]] MFAChannelVerdict mfaChannelGate(const std::string& actor, std::string_view text,
                                               bool privateChat);

// Tests only: forgets the chat code counters.
void resetMFAChatBudgetForTesting();

}  // namespace kelto
