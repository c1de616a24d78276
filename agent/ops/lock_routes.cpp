// The manager's agent-lock routes on the agent API.
#include <optional>

#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "ops/agent_lock.hpp"
#include "ops/mfa.hpp"
#include "ops/ops_services.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;

// 64 << 10 is 65536 bytes of body.
constexpr size_t kLockBodyLimit = 64 << 10;

// Setup and reset fall back to these defaults when no request can be read: no force and an empty
// code.
struct LockRequest {
  bool force = false;
  std::string code;
  std::string sessionKey;
};

// The body as a lock request; nullopt when it is too long or not a JSON object of the right kinds.
std::optional<LockRequest> readLockRequest(http::Request& r) {
  auto body = r.readBody(kLockBodyLimit);
  if (!body) return std::nullopt;
  auto j = parseJSON(*body);
  if (!j || !j->is_object()) return std::nullopt;
  LockRequest req;
  // Key names match without regard to case. One field of the wrong kind rejects the whole body
  // instead of leaving that field at its default.
  if (!readField(*j, "force", req.force, KeyMatch::kFoldCase) ||
      !readField(*j, "code", req.code, KeyMatch::kFoldCase) ||
      !readField(*j, "session_key", req.sessionKey, KeyMatch::kFoldCase))
    return std::nullopt;
  return req;
}

// On false the 405 answer has already been written, so the caller must return without writing
// another.
bool requirePOST(http::ResponseWriter& w, const http::Request& r) {
  if (r.method == "POST") return true;
  jsonError(w, 405, "method not allowed");
  return false;
}

// A secret that was set up but not yet confirmed does not count: setup may replace it, engage
// refuses it, and disengage and reset ask for no code.
bool configuredAndEnabled(const LockState& s) { return !s.secret.empty() && s.enabled; }

// The 429 sets a guess that was refused unexamined apart from a wrong code, which gets 401.
void refusedGuess(http::ResponseWriter& w, std::int64_t remainingMs) {
  jsonResponse(w, 429, OJson{{"ok", false}, {"message", lockCooldownReply(remainingMs)}});
}

// Only reads, so it accepts any method, unlike the other routes. "configured" with "enabled" false
// shows a secret still waiting for its first code.
void handleLockStatus(http::ResponseWriter& w, http::Request&) {
  auto state = lockStateGet();
  if (!state) return jsonError(w, 500, state.error().text());
  auto channels = lockChannelsList();
  if (!channels) return jsonError(w, 500, channels.error().text());
  OJson out{{"configured", !state->secret.empty()}, {"enabled", state->enabled}, {"locked", state->locked}};
  // An empty list is sent as null, not as [].
  out["unlocked_channels"] = channels->empty() ? OJson(nullptr) : OJson(*channels);
  jsonResponse(w, 200, out);
}

void handleLockSetup(http::ResponseWriter& w, http::Request& r) {
  if (!requirePOST(w, r)) return;
  // The body is optional here: a missing or unreadable one means force is false, so it can never
  // overwrite an enabled secret.
  const LockRequest req = readLockRequest(r).value_or(LockRequest{});
  auto state = lockStateGet();
  if (!state) return jsonError(w, 500, state.error().text());
  // A pending secret that was never confirmed is replaced without force.
  if (configuredAndEnabled(*state) && !req.force)
    return jsonError(w, 409, "2FA already configured; pass force=true to overwrite");
  auto secret = lockTOTPSecret();
  if (!secret) return jsonError(w, 500, secret.error().text());
  // The secret is stored before it is shown, so a failed write never hands out a secret the agent
  // does not hold.
  if (Status st = lockStateInitSecret(*secret); !st) return jsonError(w, 500, st.error().text());
  const std::string uri = lockOtpauthURI(config()->agentName, *secret);
  OJson out{{"secret", *secret}, {"otpauth_uri", uri}};
  // A QR code that cannot be drawn is left out without failing the request; the secret and the URI
  // are enough to enrol by hand.
  if (auto png = lockRenderQRPNG(uri)) out["qr_png_b64"] = base64Encode(*png);
  jsonResponse(w, 200, out);
}

void handleLockVerify(http::ResponseWriter& w, http::Request& r) {
  if (!requirePOST(w, r)) return;
  auto req = readLockRequest(r);
  if (!req) return jsonError(w, 400, "invalid JSON");
  // Confirming the first code is the step after setup; until it succeeds, engage keeps answering
  // 409.
  auto result = LockCmdVerifyEnrollment(req->code);
  jsonResponse(w, result.confirmed ? 200 : 401, OJson{{"ok", result.confirmed}, {"message", result.reply}});
}

void handleLockEngage(http::ResponseWriter& w, http::Request& r) {
  if (!requirePOST(w, r)) return;
  auto state = lockStateGet();
  if (!state) return jsonError(w, 500, state.error().text());
  // Engaging without a confirmed secret would lock the agent with no working code to open it
  // again, hence the 409.
  if (!configuredAndEnabled(*state))
    return jsonError(w, 409, "2FA not configured/enabled; run /lock/setup + /lock/verify first");
  if (Status st = lockStateSetLocked(true); !st) return jsonError(w, 500, st.error().text());
  KLOG("[lock] engaged via manager API");
  jsonResponse(w, 200, OJson{{"ok", true}, {"locked", true}});
}

void handleLockUnlock(http::ResponseWriter& w, http::Request& r) {
  if (!requirePOST(w, r)) return;
  auto req = readLockRequest(r);
  if (!req) return jsonError(w, 400, "invalid JSON");
  // The session key goes along with the code, whereas disengage takes no session and clears the
  // locked flag itself.
  auto result = LockCmdUnlock(req->sessionKey, req->code);
  jsonResponse(w, result.failed ? 401 : 200, OJson{{"ok", !result.failed}, {"message", result.reply}});
}

// Clears the locked flag, and only after a code was accepted. The order is fixed: state, then the
// enabled test, then the guess, then the write.
void handleLockDisengage(http::ResponseWriter& w, http::Request& r) {
  if (!requirePOST(w, r)) return;
  auto req = readLockRequest(r);
  if (!req) return jsonError(w, 400, "invalid JSON");
  auto state = lockStateGet();
  if (!state) return jsonError(w, 500, state.error().text());
  // With no enabled secret there is no code to ask for, so this answers success and leaves the
  // state as it is.
  if (!configuredAndEnabled(*state))
    return jsonResponse(w, 200, OJson{{"ok", true}, {"already", "no-secret"}});
  const auto guess = lockGuess(state->secret, lockExtractCode(req->code));
  // Refused and wrong both return here; whatever gets past these two tests is an accepted code.
  if (guess.outcome == LockGuess::kRefused) return refusedGuess(w, guess.remainingMs);
  if (guess.outcome == LockGuess::kWrong)
    return jsonResponse(w, 401, OJson{{"ok", false}, {"message", "Invalid code."}});
  if (Status st = lockStateSetLocked(false); !st) return jsonError(w, 500, st.error().text());
  KLOG("[lock] disengaged via manager API after valid TOTP");
  jsonResponse(w, 200, OJson{{"ok", true}, {"locked", false}});
}

void handleLockReset(http::ResponseWriter& w, http::Request& r) {
  if (!requirePOST(w, r)) return;
  // An unreadable body is not an error by itself, because a reset without an enabled secret needs
  // no code. With one, the empty code goes through lockGuess like any other.
  const LockRequest req = readLockRequest(r).value_or(LockRequest{});
  auto state = lockStateGet();
  // A read error stops the reset: without the state there is no telling whether a code is
  // required.
  if (!state) return jsonError(w, 500, state.error().text());
  // Without an enabled secret (none, or one that no longer decrypts) there is nothing to prove.
  if (configuredAndEnabled(*state)) {
    const auto guess = lockGuess(state->secret, lockExtractCode(req.code));
    if (guess.outcome == LockGuess::kRefused) return refusedGuess(w, guess.remainingMs);
    if (guess.outcome == LockGuess::kWrong)
      return jsonResponse(
          w, 401,
          OJson{{"ok", false}, {"message", "Invalid code. Reset requires a valid 6-digit two-factor code."}});
  }
  if (Status st = lockStateReset(); !st) return jsonError(w, 500, st.error().text());
  KLOG("[lock] state reset via manager API (TOTP verified)");
  jsonResponse(w, 200, OJson{{"ok", true}});
}

}  // namespace

// Each handler passes through wrap, so the caller's wrapper applies to every lock route. A new
// route registered without it would run bare.
void lockRegisterHTTP(http::ServeMux& mux, const std::function<http::Handler(http::Handler)>& wrap) {
  mux.handle("/lock/status", wrap(handleLockStatus));
  mux.handle("/lock/setup", wrap(handleLockSetup));
  mux.handle("/lock/verify", wrap(handleLockVerify));
  mux.handle("/lock/engage", wrap(handleLockEngage));
  mux.handle("/lock/unlock", wrap(handleLockUnlock));
  mux.handle("/lock/disengage", wrap(handleLockDisengage));
  mux.handle("/lock/reset", wrap(handleLockReset));
}

}  // namespace kelto
