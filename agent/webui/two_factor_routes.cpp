// The two-factor endpoint: the gate lets these routes through, so they admit no change over a
// connection that is neither TLS nor local.
#include "webui/two_factor_routes.hpp"

#include <chrono>
#include <cstdint>

#include <nlohmann/json.hpp>

#include "base/json.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "ops/ops_services.hpp"
#include "webui/webui_auth.hpp"

namespace kelto {

namespace {

// Answers the two-factor endpoint for the web page and for API callers, told apart by the web
// flag, which also decides how the actor is derived. A GET reports the current state. A change
// passes the POST check, the connection check and the body reader in that order, then branches on
// the action: setup and verify are handled here and anything else goes to mfaManage.
constexpr size_t kMFABodyLimit = 4096;
// Compared with the whole error text to choose between 429 and 400, so it must stay identical to
// the wording of the error it is meant to catch.
constexpr std::string_view kTooManyAttempts = "Too many attempts. Try again in 5 minutes";

struct MFARequestBody {
  std::string action;
  std::string code;
  std::string password;
  int hours = 0;
};

// Any failed step returns early with an error, and the caller turns them all into the same
// "Invalid request". Field names match in any letter case.
Result<MFARequestBody> readMFABody(http::Request& r) {
  std::string text = TRY(r.readBody(kMFABodyLimit));
  FirstJSONValue first = TRY(parseFirstJSONValue(text));
  const nlohmann::json& obj = first.value;
  if (!obj.is_object()) return fail("not an object");
  MFARequestBody b;
  TRY(readField(obj, "action", b.action, KeyMatch::kFoldCase));
  TRY(readField(obj, "code", b.code, KeyMatch::kFoldCase));
  TRY(readField(obj, "password", b.password, KeyMatch::kFoldCase));
  TRY(readField(obj, "hours", b.hours, KeyMatch::kFoldCase));
  return b;
}

void answerFailure(http::ResponseWriter& w, const Error& err) {
  const std::string text = err.text();
  jsonError(w, text == kTooManyAttempts ? 429 : 400, text);
}

void answerState(http::ResponseWriter& w, const std::string& actor) {
  auto state = mfaRead();
  if (!state) return mfaReject(w, &state.error());
  MFAAccess access = mfaAccess(actor);
  if (access.error) return mfaReject(w, &*access.error);
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  nlohmann::ordered_json out;
  out["enabled"] = state->enabled;
  // Access ends at the expiry second itself: with expires at 1000, it is not required at 999 and
  // is required at 1000. While two-factor is off it is never required.
  out["required"] = state->enabled && now >= access.expires;
  out["hours"] = state->hours;
  out["expires_at"] = access.expires;
  jsonResponse(w, 200, out);
}

}  // namespace

void mfaHandle(http::ResponseWriter& w, http::Request& r, bool web) {
  w.header().set("Cache-Control", "no-store");
  std::string actor = web ? mfaWebActor(r) : mfaAPIActor(r);
  if (r.method == "GET") return answerState(w, actor);
  // On false the answer counts as already written, so nothing more is sent.
  if (!geminiLivePOST(w, r)) return;
  // Checked before the body is read: nothing of a code travels over an open network.
  if (!mfaSecureRequest(r)) return jsonError(w, 403, "2FA requires HTTPS or a connection to localhost");
  auto body = readMFABody(r);
  if (!body) return jsonError(w, 400, "Invalid request");

  if (body->action == "setup") {
    if (!web) return jsonError(w, 400, "Set up 2FA in the agent's Security settings");
    auto setup = mfaSetup(actor, body->password);
    if (!setup) return answerFailure(w, setup.error());
    nlohmann::ordered_json out;
    out["secret"] = setup->secret;
    out["qr"] = setup->qr;
    return jsonResponse(w, 200, out);
  }

  if (body->action == "verify") {
    std::string token;
    if (!web) {
      auto drawn = mfaRandom();
      if (!drawn) return answerFailure(w, drawn.error());
      token = std::move(*drawn);
      // The grant belongs to this bearer value together with the new token.
      r.headers.set("X-Kelto-2FA", token);
      // Derived again after the header is set; the actor computed at the top does not include the
      // new token, and verifying with it would tie the grant to the wrong value.
      actor = mfaAPIActor(r);
    }
    auto expires = mfaVerify(actor, body->code);
    if (!expires) return answerFailure(w, expires.error());
    nlohmann::ordered_json out;
    out["ok"] = true;
    out["expires_at"] = *expires;
    if (!web) out["token"] = token;
    return jsonResponse(w, 200, out);
  }

  if (!web) return jsonError(w, 400, "Manage 2FA in the agent's Security settings");
  auto managed = mfaManage(actor, body->action, body->code, body->hours);
  if (!managed) return answerFailure(w, managed.error());
  nlohmann::ordered_json out;
  out["ok"] = managed->ok;
  out["enabled"] = managed->enabled;
  out["hours"] = managed->hours;
  // Other actions leave the codes out of the answer.
  if (body->action == "enable" || body->action == "recovery") out["recovery_codes"] = managed->recoveryCodes;
  jsonResponse(w, 200, out);
}

void uiHandleMFA(http::ResponseWriter& w, http::Request& r) { mfaHandle(w, r, true); }

}  // namespace kelto
