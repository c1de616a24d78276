// The push relay: device registration, previews and sending.
#include "voice/push_relay.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "ops/mfa.hpp"
#include "voice/helper_client.hpp"
#include "voice/voice_settings.hpp"

namespace kelto {
namespace {

using OJson = nlohmann::ordered_json;

// Registers app devices in push_tokens and, for a finished voice message, posts one notification
// per stored device to the relay. uiHandlePush checks a token's shape, then its decoded payload,
// before it writes a row; pushAnswer reads the rows back, builds a masked preview, claims the
// message in conversations and calls pushRelaySend for each device in turn. The relay's answers
// flow back into the table, since a token it reports as dead is deleted. The claim has to come
// before the first send, because it is what stops a second call from notifying again.
constexpr std::size_t kPushRelayRouteBodyLimit = 8192;
constexpr std::size_t kRelayAnswerLimit = 4096;
constexpr auto kRelayTimeout = std::chrono::seconds(25);
// Bounds the whole loop over devices. With up to 25 s per request, two slow devices take 50 s and
// a third has only 10 s left.
constexpr auto kAllSendsDeadline = std::chrono::seconds(60);
constexpr std::string_view kTwoFactorText = "A new answer is ready. Open Kelto to authenticate and read it.";

bool base64URLChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool runOf(std::string_view s, std::size_t lo, std::size_t hi, bool (*ok)(char)) {
  return s.size() >= lo && s.size() <= hi && std::ranges::all_of(s, ok);
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool bundleLabelChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// "^[A-Za-z0-9-]+(?:\.[A-Za-z0-9-]+)+$"
bool isBundleID(std::string_view s) {
  // A single label such as "app" fails the count below, while "com.example.app" gives three labels
  // and passes. The empty check covers a leading, trailing or doubled dot.
  const std::vector<std::string> parts = split(s, ".");
  if (parts.size() < 2) return false;
  return std::ranges::all_of(
      parts, [](const std::string& p) { return !p.empty() && std::ranges::all_of(p, bundleLabelChar); });
}

// The relay uses its own client: it must not pass the outbound guard's transport, and proxies
// come from the environment.
std::shared_ptr<http::Transport> relayTransport() {
  // Built on the first call and shared by later sends. The pointer is never deleted, so a send
  // still running at process exit does not lose its transport.
  static auto* t = new std::shared_ptr<http::Transport>(http::newCurlTransport());
  return *t;
}

struct Target {
  std::string token, origin, lastSeen;
};

}  // namespace

bool isRelayToken(std::string_view token) {
  // Splitting at the first dot is enough: a second dot would fall into the signature half, where
  // base64URLChar refuses it. Only the shape is tested here; pushRelayDevice reads the payload.
  const std::size_t dot = token.find('.');
  if (dot == std::string_view::npos) return false;
  return runOf(token.substr(0, dot), 20, 900, base64URLChar) &&
         runOf(token.substr(dot + 1), 20, 100, base64URLChar);
}

RelayDevice pushRelayDevice(std::string_view token) {
  // The payload is unpadded base64url holding a JSON object. Each failure returns an empty
  // RelayDevice, so callers test identity instead of an error.
  auto payload = base64Decode(token.substr(0, token.find('.')), Base64::kRawURL);
  if (!payload) return {};
  auto j = parseJSON(*payload);
  if (!j || !j->is_object()) return {};
  const auto v = j->find("v");
  const auto t = j->find("t");
  const auto b = j->find("b");
  // is_number has to come before get, which throws on another type. Both 1 and 1.0 pass; the
  // string "1" does not.
  if (v == j->end() || !v->is_number() || v->get<double>() != 1) return {};
  if (t == j->end() || !t->is_string() || b == j->end() || !b->is_string()) return {};
  // Lower case makes the identity hash independent of how the hex was written: "AB12..." and
  // "ab12..." are one device, so registering again replaces its row instead of adding a second.
  const std::string device = toLowerASCII(t->get<std::string>());
  const std::string bundle = b->get<std::string>();
  if (!runOf(device, 32, 200, isHex) || !isBundleID(bundle)) return {};
  return {device, bundle, sha256Hex(bundle + "|" + device)};
}

std::string uiRequestOrigin(const http::Request& r) {
  // Behind a proxy that ends TLS, r.tls is false and the forwarded header is what makes the origin
  // https.
  const bool https = r.tls || equalFoldASCII(r.headers.get("X-Forwarded-Proto"), "https");
  return std::string(https ? "https" : "http") + "://" + r.host;
}

void uiHandlePush(http::ResponseWriter& w, http::Request& r) {
  if (!geminiLivePOST(w, r)) return;
  auto raw = r.readBody(kPushRelayRouteBodyLimit);
  auto parsed = raw ? parseJSON(*raw) : Result<nlohmann::json>(fail("no body"));
  std::string action, token, platform, bundle, appVersion;
  const bool decoded = parsed && parsed->is_object() &&
                       readField(*parsed, "action", action, KeyMatch::kFoldCase) &&
                       readField(*parsed, "token", token, KeyMatch::kFoldCase) &&
                       readField(*parsed, "platform", platform, KeyMatch::kFoldCase) &&
                       readField(*parsed, "bundle", bundle, KeyMatch::kFoldCase) &&
                       readField(*parsed, "app_version", appVersion, KeyMatch::kFoldCase);
  if (!decoded) return jsonError(w, 400, "invalid JSON");
  // Trimming comes before the checks because isRelayToken accepts no white space, so a trailing
  // newline would otherwise refuse a good token.
  token = std::string(trimSpace(token));
  bundle = std::string(trimSpace(bundle));
  appVersion = std::string(trimSpace(appVersion));
  platform = toLowerASCII(trimSpace(platform));
  auto db = agentDB();
  if (!db || !isRelayToken(token)) return jsonError(w, 400, "a relay token from Kelto Cloud is required");

  if (action == "register") {
    if ((platform != "ios" && platform != "watchos") || !isBundleID(bundle) || bundle.size() > 120 ||
        appVersion.size() > 40 || r.host.size() > 260)
      return jsonError(w, 400, "platform (ios|watchos) and bundle are required");
    // The origin is what the app reaches the agent by; a Host that is not a bare host[:port] is none.
    if (r.host.empty() || r.host.find_first_of("/@?#\\ \t\r\n") != std::string::npos)
      return jsonError(w, 400, "invalid agent origin");
    // The host was checked above because it is joined here unescaped, and the result is stored and
    // sent out with each notification to the device.
    const std::string origin = uiRequestOrigin(r);
    const RelayDevice device = pushRelayDevice(token);
    if (device.identity.empty()) return jsonError(w, 400, "invalid relay token");
    const std::string now = formatRFC3339Nano(std::chrono::system_clock::now());
    Status kept = [&]() -> Status {
      // Delete and insert share one transaction, so a failed insert does not cost the device the
      // row it already had.
      DBTx tx = TRY(db->begin(r.ctx()));
      // The first condition finds the device under any earlier relay token. The second finds rows
      // whose token column holds the bare device token; having no dot, pushAnswer would skip
      // those.
      TRY(tx.exec(r.ctx(), "DELETE FROM push_tokens WHERE device_id=? OR (lower(token)=? AND bundle=?)",
                  dbArgs(device.identity, device.deviceToken, device.bundle)));
      // After the delete, a conflict is left only for a row with this token but another device_id.
      // It is taken over, and created_at is absent from the update so that it keeps its first
      // value.
      TRY(tx.exec(
          r.ctx(),
          "INSERT INTO push_tokens (token,platform,bundle,origin,app_version,created_at,last_seen,device_id) "
          "VALUES (?,?,?,?,?,?,?,?) ON CONFLICT(token) DO UPDATE SET platform=excluded.platform,"
          "bundle=excluded.bundle,origin=excluded.origin,app_version=excluded.app_version,"
          "last_seen=excluded.last_seen,device_id=excluded.device_id",
          dbArgs(token, platform, bundle, origin, appVersion, now, now, device.identity)));
      return tx.commit();
    }();
    if (!kept) return jsonError(w, 500, "could not keep the token");
  } else if (action == "unregister") {
    // Removing a token that has no row is not an error, so a repeated unregister also answers ok.
    if (!db->exec(r.ctx(), "DELETE FROM push_tokens WHERE token=?", dbArgs(token)))
      return jsonError(w, 500, "could not remove the token");
  } else {
    return jsonError(w, 400, "action (register|unregister) is required");
  }
  jsonResponse(w, 200, OJson{{"ok", true}, {"relay", pushRelayBase()}});
}

std::string pushPreview(std::string_view key, std::string_view text, std::size_t limit) {
  // Masking runs before the cut, so a value cannot escape it by being cut in half. It runs again
  // after the white space is collapsed, because a value broken by a newline may match only once it
  // is joined by single spaces.
  std::string s = redactSubagentReport(key, text);
  s = join(fields(s), " ");
  s = redactSubagentReport(key, s);
  if (runeCount(s) <= limit) return s;
  std::size_t end = 0;
  // Takes limit - 1 code points to leave room for the ellipsis: with limit 80, n runs from 0 to
  // 78, giving 79 plus one. Advancing by whole runes keeps the cut off the middle of a UTF-8
  // sequence.
  for (std::size_t n = 0; n + 1 < limit && end < s.size(); ++n) {
    const DecodedRune d = decodeRune(s, end);
    end += d.size == 0 ? 1 : d.size;
  }
  return s.substr(0, end) + "…";
}

Result<RelayAnswer> pushRelaySend(const Context& ctx, std::string_view relayToken, std::string_view title,
                                  std::string_view body, std::string_view key, const OJson& data) {
  const std::string base = pushRelayBase();
  // https://host[:port][/path], nothing else.
  std::string_view rest = base;
  bool ok = rest.starts_with("https://");
  if (ok) {
    rest.remove_prefix(8);
    const std::string_view authority = rest.substr(0, rest.find('/'));
    std::string_view host = authority;
    // An IPv6 host contains colons, so it ends at its bracket: "[::1]:8443" gives "[::1]", where a
    // cut at the first colon would give "[". Without a closing bracket, npos + 1 wraps to 0 and
    // the empty host is refused below.
    if (host.starts_with('[')) {
      host = host.substr(0, host.find(']') + 1);
    } else {
      host = host.substr(0, host.find(':'));
    }
    // "@" would put user information before the host, and a "?" or "#" in the base would swallow
    // the path appended to it below.
    ok = !host.empty() && host != "[]" && authority.find('@') == std::string_view::npos &&
         base.find_first_of("?#") == std::string::npos;
  }
  if (!ok) return fail("push relay requires an HTTPS cloud URL");

  OJson req;
  req["relay_token"] = std::string(relayToken);
  req["title"] = std::string(title);
  req["body"] = std::string(body);
  req["thread"] = std::string(key);
  req["collapse_id"] = std::string(key);
  req["data"] = data;
  http::ClientRequest out;
  out.method = "POST";
  out.url = base + "/api/push/send";
  out.headers.set("Content-Type", "application/json");
  out.headers.set("Accept", "application/json");
  out.body = marshalGoCompact(req);
  out.options.timeout = kRelayTimeout;
  // The body carries the relay token, so it is not sent on to wherever a redirect points; a 3xx
  // comes back as a plain status.
  out.options.followRedirects = false;
  // libcurl keeps its own bundle; a trust file named the OpenSSL way is honoured here too.
  if (const char* ca = std::getenv("SSL_CERT_FILE"); ca != nullptr && *ca != '\0') out.options.caFile = ca;
  auto resp = relayTransport()->roundTrip(ctx, std::move(out));
  if (!resp) return fail(http::withoutRequestURL(resp.error(), base + "/api/push/send"));
  // An HTTP error status is still a successful Result; only a failed exchange is an error. The
  // code stays empty when the body is absent, is not a JSON object or has no string "code".
  RelayAnswer answer{.status = resp->status, .code = {}};
  if (resp->body) {
    const std::string text = resp->body->readUpTo(kRelayAnswerLimit);
    resp->body->close();
    if (auto j = parseJSON(text); j && j->is_object()) {
      if (auto c = j->find("code"); c != j->end() && c->is_string()) answer.code = c->get<std::string>();
    }
  }
  return answer;
}

void pushAnswer(Database& db, const std::string& key, std::int64_t id, std::string_view text) {
  std::string bodyText(text);
  std::string title;
  auto mfa = mfaRead();
  // An MFA state that cannot be read counts as enabled. Neither the answer's text nor the
  // conversation's title then leaves for the relay.
  const bool locked = !mfa || mfa->enabled;
  if (locked) {
    bodyText = kTwoFactorText;
    title = "Kelto";
  }
  const std::string body = pushPreview(key, bodyText, 220);
  // This return and the one for no targets come before the claim, so push_attempted stays 0.
  if (body.empty()) return;
  if (!locked) {
    std::string stored;
    if (db.queryRow(Context::background(), "SELECT title FROM session_meta WHERE session_key=?", dbArgs(key),
                    stored))
      title = stored;
  }
  // A failed lookup leaves the title empty and a blank one collapses to empty, so both fall back
  // to the fixed name.
  title = pushPreview(key, title, 80);
  if (title.empty()) title = "Kelto";

  // Filled completely inside the inner scope, so the cursor is closed before the update, the slow
  // sends and the deletes use the same database.
  std::vector<Target> targets;
  {
    auto rows = db.query(Context::background(), "SELECT token,origin,last_seen FROM push_tokens");
    if (!rows) return;
    while (rows->next()) {
      Target t;
      if (!rows->scan(t.token, t.origin, t.lastSeen) || !isRelayToken(t.token)) continue;
      targets.push_back(std::move(t));
    }
  }
  if (targets.empty()) return;
  // Test and set are one statement: of two concurrent calls, one changes a row and the other sees
  // 0 and returns. As the mark is set before sending, a crash in the loop loses notifications
  // rather than repeating them.
  auto claimed =
      db.exec(Context::background(),
              "UPDATE conversations SET push_attempted=1 WHERE id=? AND session_key=? AND role='assistant' "
              "AND voice_status IN ('ready','failed') AND push_attempted=0",
              dbArgs(id, key));
  if (!claimed || claimed->rowsAffected != 1) return;

  CancelableContext all = withTimeout(Context::background(), kAllSendsDeadline);
  for (const Target& t : targets) {
    if (all.ctx.done()) break;
    OJson data;
    data["origin"] = t.origin;
    data["session_key"] = key;
    data["message_id"] = id;
    auto sent = pushRelaySend(all.ctx, t.token, title, body, key, data);
    // A failed request concerns this device alone, so the loop goes on; a 503 below ends it, as
    // the remaining devices would use the same relay.
    if (!sent) {
      KLOG("[push] the relay request failed: {}", sent.error().text());
      continue;
    }
    if (sent->status == 200) continue;
    // Status and code must both match before a row is deleted. A bare 401 or 410, such as a proxy
    // might give, has no code and leaves the registration in place.
    if ((sent->status == 410 && sent->code == "unregistered") ||
        (sent->status == 401 && sent->code == "bad_relay_token")) {
      // A registration renewed since the read keeps its row.
      (void)db.exec(Context::background(), "DELETE FROM push_tokens WHERE token=? AND last_seen=?",
                    dbArgs(t.token, t.lastSeen));
      KLOG("[push] a device is no longer registered ({})", sent->code);
      continue;
    }
    if (sent->status == 503) {
      KLOG("[push] the cloud relay is unavailable");
      break;
    }
    KLOG("[push] the relay answered HTTP {}", sent->status);
  }
  all.cancel();
}

}  // namespace kelto
