// The Google OAuth client, sign-in flows, access tokens and the REST call layer of Google APIs.
#include "mail/google_client.hpp"

#include <algorithm>
#include <array>
#include <map>
#include <thread>

#include <fmt/format.h>

#include "base/crypto.hpp"
#include "base/http_client.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "base/timer.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/env.hpp"
#include "mail/google_accounts.hpp"
#include "mail/rest/limited_body.hpp"
#include "mail_build_settings.hpp"
#include "session/vault_seal.hpp"


namespace kelto {

using nlohmann::json;
using OJson = nlohmann::ordered_json;
using SysClock = std::chrono::system_clock;

namespace {

constexpr std::string_view kClientSuffix = ".apps.googleusercontent.com";
constexpr std::string_view kDesktopClientRequired = "Choose a Google OAuth client JSON of type Desktop app";
constexpr auto kGoogleTimeout = std::chrono::seconds(30);
constexpr auto kFlowLifetime = std::chrono::minutes(10);
constexpr int kMaxRunningFlows = 8;

std::string nowRFC3339() { return formatRFC3339(std::chrono::time_point_cast<std::chrono::seconds>(SysClock::now())); }

}  // namespace

// ---- Addresses ----

std::string googleAuthURL() {
  return serviceBaseURL("KELTO_GOOGLE_AUTH_URL", "https://accounts.google.com/o/oauth2/v2/auth");
}
std::string googleTokenURL() { return serviceBaseURL("KELTO_GOOGLE_TOKEN_URL", "https://oauth2.googleapis.com/token"); }
std::string gmailAPIBase() {
  return serviceBaseURL("KELTO_GMAIL_BASE_URL", "https://gmail.googleapis.com") + "/gmail/v1/users/me";
}
std::string googleCalendarAPIBase() {
  return serviceBaseURL("KELTO_GOOGLE_CALENDAR_BASE_URL", "https://www.googleapis.com") + "/calendar/v3";
}

// ---- Scopes ----

namespace {

bool scopeCovers(std::string_view granted, std::string_view required) {
  if (granted == required) return true;
  if (granted == kScopeFullMail) return required == kScopeGmailReadonly || required == kScopeGmailModify;
  if (granted == kScopeGmailModify) return required == kScopeGmailReadonly;
  if (granted == kScopeCalendarEvents) return required == kScopeCalendarEventsReadonly;
  if (granted == kScopeCalendar)
    return required == kScopeCalendarListReadonly || required == kScopeCalendarEventsReadonly ||
           required == kScopeCalendarEvents;
  return false;
}

}  // namespace

bool hasGmailScope(std::string_view granted, std::string_view required) {
  const std::vector<std::string> have = fields(granted);
  const std::vector<std::string> need = fields(required);
  if (need.empty()) return false;
  return std::ranges::all_of(need, [&](const std::string& r) {
    return std::ranges::any_of(have, [&](const std::string& g) { return scopeCovers(g, r); });
  });
}

// ---- Records ----

OJson googleAuthOptionsJSON(const GoogleAuthOptions& o) {
  return OJson{{"filters", o.filters}, {"calendar", o.calendar}};
}

Result<GoogleAuthOptions> googleAuthOptionsFromJSON(const json& j) {
  if (!j.is_object()) return fail("google_auth must be an object");
  GoogleAuthOptions o;
  TRY(readField(j, "filters", o.filters));
  TRY(readField(j, "calendar", o.calendar));
  return o;
}

std::string encodeGmailCredentials(const GmailCredentials& c) {
  OJson j{{"client", {{"client_id", c.client.clientId}, {"client_secret", c.client.clientSecret}}},
          {"token",
           {{"access_token", c.token.accessToken},
            {"refresh_token", c.token.refreshToken},
            {"scope", c.token.scope},
            {"expiry", formatRFC3339Nano(c.token.expiry)}}}};
  if (c.services) j["services"] = googleAuthOptionsJSON(*c.services);
  return dumpJSON(j);
}

Result<GmailCredentials> decodeGmailCredentials(std::string_view text) {
  json j = TRY(parseJSON(text));
  if (!j.is_object()) return fail("Google credentials are not an object");
  GmailCredentials c;
  // Read in place: a token is read before every Google request.
  static const json kMissing = json::object();
  auto member = [&](std::string_view key) -> const json& {
    auto it = j.find(key);
    return it == j.end() ? kMissing : *it;
  };
  const json& client = member("client");
  const json& token = member("token");
  if (!client.is_object() || !token.is_object()) return fail("Google credentials are malformed");
  TRY(readField(client, "client_id", c.client.clientId));
  TRY(readField(client, "client_secret", c.client.clientSecret));
  TRY(readField(token, "access_token", c.token.accessToken));
  TRY(readField(token, "refresh_token", c.token.refreshToken));
  TRY(readField(token, "scope", c.token.scope));
  std::string expiry;
  TRY(readField(token, "expiry", expiry));
  if (!expiry.empty()) c.token.expiry = TRY(parseRFC3339(expiry));
  if (const json& services = member("services"); &services != &kMissing && !services.is_null())
    c.services = TRY(googleAuthOptionsFromJSON(services));
  return c;
}

// ---- OAuth client ----

namespace {

std::mutex& builtinMu() {
  static std::mutex mu;
  return mu;
}
std::optional<std::string>& builtinOverride() {
  static std::optional<std::string> v;
  return v;
}

Result<std::shared_ptr<Database>> mailDB() {
  auto db = agentDB();
  if (!db) return fail("database unavailable");
  return db;
}

}  // namespace

std::string builtinGmailClientJSON() {
  std::lock_guard lock(builtinMu());
  if (builtinOverride()) return *builtinOverride();
  return mail_build::kGoogleClientJSON;
}

void setBuiltinGmailClientForTesting(std::optional<std::string> value) {
  std::lock_guard lock(builtinMu());
  builtinOverride() = std::move(value);
}

Result<GmailClient> parseGmailClient(std::string_view text) {
  auto j = parseJSON(text);
  if (!j || !j->is_object() || !j->contains("installed") || !(*j)["installed"].is_object())
    return fail(std::string(kDesktopClientRequired));
  const json& inst = (*j)["installed"];
  GmailClient c;
  if (!readField(inst, "client_id", c.clientId) || !readField(inst, "client_secret", c.clientSecret))
    return fail(std::string(kDesktopClientRequired));
  if (c.clientId.size() <= 26 || !c.clientId.ends_with(kClientSuffix) || c.clientSecret.empty())
    return fail(std::string(kDesktopClientRequired));
  return c;
}

Status saveGmailClient(std::string_view text) {
  GmailClient c = TRY(parseGmailClient(text));
  std::string sealed =
      TRY(vaultEncrypt(dumpJSON(OJson{{"client_id", c.clientId}, {"client_secret", c.clientSecret}})));
  auto db = TRY(mailDB());
  TRY(db->exec(Context(),
               "INSERT INTO gmail_settings (id, client_ciphertext) VALUES (1, ?) "
               "ON CONFLICT(id) DO UPDATE SET client_ciphertext=excluded.client_ciphertext",
               dbArgs(sealed)));
  return {};
}

Result<GmailClient> loadGmailClient() {
  auto db = agentDB();
  if (!db) return fail("Could not load Google connection configuration");
  std::string sealed;
  Status row = db->queryRow(Context(), "SELECT client_ciphertext FROM gmail_settings WHERE id=1", {}, sealed);
  if (!row) {
    if (!errorIs(row.error(), errNoRows())) return fail("Could not load Google connection configuration");
    const std::string builtin = builtinGmailClientJSON();
    if (builtin.empty())
      return fail("This build has no Google connection configured. Import a Desktop OAuth client in Advanced settings");
    return parseGmailClient(builtin);
  }
  std::string plain = TRY(vaultDecrypt(sealed));
  auto j = parseJSON(plain);
  GmailClient c;
  if (!j || !j->is_object() || !readField(*j, "client_id", c.clientId) ||
      !readField(*j, "client_secret", c.clientSecret) || c.clientId.empty() || c.clientSecret.empty())
    return fail("The saved Google connection configuration is invalid; import it again or use the Kelto default");
  return c;
}

Result<bool> gmailClientStored() {
  auto db = TRY(mailDB());
  std::int64_t n = 0;
  TRY(db->queryRow(Context(), "SELECT COUNT(*) FROM gmail_settings WHERE id=1", {}, n));
  return n > 0;
}

Status useDefaultGmailClient() {
  TRY(parseGmailClient(builtinGmailClientJSON()));
  auto db = TRY(mailDB());
  TRY(db->exec(Context(), "DELETE FROM gmail_settings WHERE id=1"));
  return {};
}

Result<std::string> gmailRandom() {
  std::array<std::uint8_t, 32> raw{};
  randomBytes(raw);
  return base64Encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), Base64::kRawURL);
}

std::string formEncode(std::vector<std::pair<std::string, std::string>> values) {
  std::ranges::stable_sort(values, {}, &std::pair<std::string, std::string>::first);
  std::string out;
  for (const auto& [k, v] : values) {
    if (!out.empty()) out += '&';
    out += queryEscape(k) + "=" + queryEscape(v);
  }
  return out;
}

// ---- The mail-accounts lock ----

void MailAccountsLock::lock() {
  std::unique_lock l(mu_);
  ++writersWaiting_;
  cv_.wait(l, [&] { return !writer_ && readers_ == 0; });
  --writersWaiting_;
  writer_ = true;
}
void MailAccountsLock::unlock() {
  {
    std::lock_guard l(mu_);
    writer_ = false;
  }
  cv_.notify_all();
}
void MailAccountsLock::lock_shared() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return !writer_ && writersWaiting_ == 0; });
  ++readers_;
}
void MailAccountsLock::unlock_shared() {
  bool last = false;
  {
    std::lock_guard l(mu_);
    last = --readers_ == 0;
  }
  if (last) cv_.notify_all();
}

MailAccountsLock& mailAccountsLock() {
  static MailAccountsLock lock;
  return lock;
}

// ---- Google HTTP ----

namespace {

struct GoogleAnswer {
  int status = 0;
  std::optional<std::uint64_t> contentLength{};
  std::unique_ptr<http::ResponseBody> body{};
};

// The one Google client: 30 s, redirects answered as they are, no cookies.
Result<GoogleAnswer> googleSend(const Context& ctx, std::string method, std::string url, http::Headers headers,
                                std::string body, std::chrono::seconds timeout = kGoogleTimeout) {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.headers = std::move(headers);
  req.body = std::move(body);
  req.options.timeout = timeout;
  req.options.followRedirects = false;
  auto resp = http::defaultTransport()->roundTrip(ctx, std::move(req));
  if (!resp) return fail(resp.error());
  GoogleAnswer a;
  a.status = resp->status;
  a.body = std::move(resp->body);
  if (auto cl = parseInt(resp->headers.get("Content-Length")); cl && *cl >= 0)
    a.contentLength = static_cast<std::uint64_t>(*cl);
  return a;
}

Status contextError(const Context& ctx) {
  if (auto err = ctx.err()) return fail(*err);
  return {};
}

}  // namespace

Result<GmailExchanged> gmailExchange(const Context& ctx, std::vector<std::pair<std::string, std::string>> form,
                                     std::string_view fallbackScope) {
  http::Headers h;
  h.set("Content-Type", "application/x-www-form-urlencoded");
  auto resp = googleSend(ctx, "POST", googleTokenURL(), std::move(h), formEncode(std::move(form)));
  if (!resp) return fail("Google sign-in could not reach the token service");
  mail::BodyCloser closer(resp->body.get());
  if (resp->status != 200)
    return failf("Google authorization expired or was declined (HTTP {}). Connect the account again", resp->status);
  std::string text;
  constexpr std::string_view kInvalid = "Google returned an invalid token response";
  if (mail::readLimited(resp->body.get(), 64 << 10, text) != mail::ReadOutcome::kOK) return fail(std::string(kInvalid));
  auto j = parseJSON(text);
  if (!j || !j->is_object()) return fail(std::string(kInvalid));
  GmailExchanged out;
  std::int64_t expiresIn = 0;
  if (!readField(*j, "access_token", out.accessToken) || !readField(*j, "refresh_token", out.refreshToken) ||
      !readField(*j, "scope", out.scope) || !readField(*j, "expires_in", expiresIn) || out.accessToken.empty() ||
      expiresIn <= 0)
    return fail(std::string(kInvalid));
  if (out.scope.empty()) out.scope = fallbackScope;
  out.expiry = SysClock::now() + std::chrono::seconds(expiresIn);
  return out;
}

namespace {

std::mutex& tokenRefreshLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace

Result<std::string> gmailAccessToken(const Context& ctx, std::string_view accountID) {
  std::lock_guard lock(tokenRefreshLock());
  auto db = agentDB();
  std::string sealed;
  std::int64_t fullAccess = 0;
  if (!db || !db->queryRow(ctx, "SELECT credentials, full_access FROM gmail_accounts WHERE id=?", dbArgs(accountID),
                           sealed, fullAccess))
    return fail("Gmail account disconnected");
  std::string plain = TRY(vaultDecrypt(sealed));
  GmailCredentials c = TRY(decodeGmailCredentials(plain));
  if (c.token.expiry - SysClock::now() > std::chrono::seconds(60)) return c.token.accessToken;
  GmailExchanged fresh = TRY(gmailExchange(ctx,
                                           {{"client_id", c.client.clientId},
                                            {"client_secret", c.client.clientSecret},
                                            {"refresh_token", c.token.refreshToken},
                                            {"grant_type", "refresh_token"}},
                                           c.token.scope));
  c.token.accessToken = fresh.accessToken;
  if (!fresh.refreshToken.empty()) c.token.refreshToken = fresh.refreshToken;
  c.token.scope = fresh.scope;
  c.token.expiry = fresh.expiry;
  std::string resealed = TRY(vaultEncrypt(encodeGmailCredentials(c)));
  const bool full = fullAccess == 1 && hasGmailScope(c.token.scope, kScopeGmailModify);
  TRY(db->exec(ctx, "UPDATE gmail_accounts SET credentials=?, full_access=? WHERE id=?",
               dbArgs(resealed, full, accountID)));
  return c.token.accessToken;
}

// ---- REST ----

Status gmailRequestLimit(const Context& ctx, std::string_view token, std::string_view method, std::string_view path,
                         const json* request, json* answer, std::size_t limit) {
  std::string body;
  if (request) body = dumpJSON(*request);
  http::Headers h;
  h.set("Authorization", fmt::format("Bearer {}", token));
  h.set("Content-Type", "application/json");
  const bool large = limit > kGoogle8MiB || body.size() > kGoogle8MiB;
  auto resp = googleSend(ctx, std::string(method), gmailAPIBase() + std::string(path), std::move(h), std::move(body),
                         large ? std::chrono::seconds(90) : kGoogleTimeout);
  if (!resp) {
    TRY(contextError(ctx));
    if (method == "GET") return fail("Gmail connection interrupted; try reading or downloading again");
    if (path.ends_with("/send"))
      return fail("Gmail connection interrupted; do not retry a send until checking whether it was delivered");
    return fail("Gmail connection interrupted; the change may have succeeded. Inspect the mailbox before retrying");
  }
  mail::BodyCloser closer(resp->body.get());
  if (resp->status >= 200 && resp->status < 300) {
    if (!answer) return {};
    if (resp->contentLength && *resp->contentLength > limit) return fail("Gmail response exceeds the download size limit");
    std::string text;
    switch (mail::readLimited(resp->body.get(), limit, text)) {
      case mail::ReadOutcome::kFailed: return fail("Gmail response could not be read");
      case mail::ReadOutcome::kTooLarge: return fail("Gmail response exceeds the download size limit");
      case mail::ReadOutcome::kOK: break;
    }
    auto j = parseJSON(text);
    if (!j) return fail("Gmail response could not be read");
    *answer = std::move(*j);
    return {};
  }
  if (resp->status == 403)
    return fail(
        "Gmail denied access (403). Check that Gmail API is enabled in Google Cloud and reconnect with the required "
        "permissions");
  return failf("Gmail returned HTTP {}; check the account's connection and granted permissions", resp->status);
}

Status googleRequest(const Context& ctx, std::string_view token, std::string_view method, std::string_view base,
                     std::string_view path, const json* request, json* answer,
                     const std::map<std::string, std::string>& extra) {
  if (base != gmailAPIBase() && base != googleCalendarAPIBase()) return fail("Unknown Google API");
  std::string body;
  if (request) body = dumpJSON(*request);
  http::Headers h;
  h.set("Authorization", fmt::format("Bearer {}", token));
  h.set("Content-Type", "application/json");
  for (const auto& [k, v] : extra) h.set(k, v);
  auto resp = googleSend(ctx, std::string(method), std::string(base) + std::string(path), std::move(h), std::move(body));
  if (!resp) {
    TRY(contextError(ctx));
    if (method == "GET") return fail("Google connection interrupted; try reading again");
    return fail("Google connection interrupted; the change may have succeeded. Inspect the current state before retrying");
  }
  mail::BodyCloser closer(resp->body.get());
  if (resp->status >= 200 && resp->status < 300) {
    if (!answer) return {};
    std::string text;
    if (mail::readLimited(resp->body.get(), kGoogle8MiB, text) != mail::ReadOutcome::kOK)
      return fail("Google response could not be read or exceeds 8 MiB");
    auto j = parseJSON(text);
    if (!j) return fail("Google response was not valid JSON");
    *answer = std::move(*j);
    return {};
  }
  if (resp->status == 403)
    return fail(
        "Google denied access (403). Check the Gmail/Calendar API is enabled in Google Cloud, reconnect with the "
        "required permissions, and check calendar sharing access");
  if (resp->status == 412)
    return fail("The event changed since it was read. Read it again and use its latest etag before editing");
  return failf("Google returned HTTP {}; check the selected account, resource and permissions", resp->status);
}

// ---- Sign-in ----

namespace {

struct FlowRecord {
  // Guarded by the registry mutex.
  std::string status = "pending";
  std::string error{};
  std::string email{};
  // Fixed at the start.
  std::string id{};
  std::string state{};
  std::string verifier{};
  std::string redirectURI{};
  std::string scopes{};
  std::string expectedEmail{};
  GmailClient client{};
  std::chrono::steady_clock::time_point expiry{};
  std::shared_ptr<http::Server> server{};
};

struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<FlowRecord>, std::less<>> flows;
};
Registry& registry() {
  static Registry r;
  return r;
}

// Off the caller's thread: a handler cannot wait for its own server to finish.
void closeServer(const std::shared_ptr<http::Server>& server, std::chrono::milliseconds grace) {
  if (!server) return;
  std::thread([server, grace] { server->shutdown(grace); }).detach();
}

void writePlain(http::ResponseWriter& w, int status, std::string_view text) {
  w.header().set("Cache-Control", "no-store");
  w.header().set("Referrer-Policy", "no-referrer");
  w.header().set("Content-Type", "text/plain; charset=utf-8");
  w.writeHeader(status);
  (void)w.write(std::string(text) + "\n");  // the status is out; a gone browser changes nothing
}

Result<std::string> completeGmailAuth(const Context& ctx, FlowRecord& rec, std::string_view code) {
  GmailExchanged tok = TRY(gmailExchange(ctx,
                                         {{"client_id", rec.client.clientId},
                                          {"client_secret", rec.client.clientSecret},
                                          {"code", std::string(code)},
                                          {"code_verifier", rec.verifier},
                                          {"redirect_uri", rec.redirectURI},
                                          {"grant_type", "authorization_code"}},
                                         rec.scopes));
  if (!hasGmailScope(tok.scope, rec.scopes))
    return fail("Google did not grant the requested Gmail access. Connect again and allow that access");
  json profile;
  TRY(gmailRequestLimit(ctx, tok.accessToken, "GET", "/profile", nullptr, &profile, kGoogle8MiB));
  std::string address;
  if (profile.is_object() && profile.contains("emailAddress") && profile["emailAddress"].is_string())
    address = profile["emailAddress"].get<std::string>();
  if (address.empty() || (!rec.expectedEmail.empty() && !equalFoldASCII(address, rec.expectedEmail)))
    return fail("Choose the same Gmail account when reconnecting");
  const std::string lower = toLowerASCII(address);

  std::unique_lock writeLock(mailAccountsLock());
  auto db = TRY(mailDB());
  std::string id, sealed;
  Status row = db->queryRow(ctx, "SELECT id, credentials FROM gmail_accounts WHERE email=?", dbArgs(lower), id, sealed);
  const bool exists = static_cast<bool>(row);
  if (!row && !errorIs(row.error(), errNoRows())) return fail(row.error());
  if (!rec.expectedEmail.empty() && !exists)
    return fail("This account was disconnected while Google sign-in was in progress. Start a new connection");
  if (tok.refreshToken.empty() && exists) {
    // Only a token of the same client can be refreshed with it; failures leave it empty.
    if (auto plain = vaultDecrypt(sealed)) {
      if (auto old = decodeGmailCredentials(*plain); old && old->client.clientId == rec.client.clientId)
        tok.refreshToken = old->token.refreshToken;
    }
  }
  if (tok.refreshToken.empty())
    return fail("Google did not return offline access. Remove Kelto from Google account connections and connect again");
  GmailCredentials creds{.client = rec.client,
                         .token = {.accessToken = tok.accessToken,
                                   .refreshToken = tok.refreshToken,
                                   .scope = tok.scope,
                                   .expiry = tok.expiry},
                         .services = googleOptionsFromScopes(rec.scopes)};
  std::string resealed = TRY(vaultEncrypt(encodeGmailCredentials(creds)));
  if (!exists) id = uuidV4();
  const bool full = hasGmailScope(rec.scopes, kScopeGmailModify) && hasGmailScope(tok.scope, kScopeGmailModify);
  TRY(db->exec(ctx,
               "INSERT INTO gmail_accounts (id, email, credentials, full_access, connected_at) VALUES (?, ?, ?, ?, ?) "
               "ON CONFLICT(email) DO UPDATE SET credentials=excluded.credentials, "
               "full_access=excluded.full_access, connected_at=excluded.connected_at",
               dbArgs(id, lower, resealed, full, nowRFC3339())));
  return address;
}

void finishGmailAuth(const std::shared_ptr<FlowRecord>& rec, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET" || r.path != "/oauth2/callback" || "http://" + r.host + "/oauth2/callback" != rec->redirectURI)
    return writePlain(w, 400, "Invalid callback");
  Registry& reg = registry();
  {
    std::lock_guard lock(reg.mu);
    if (rec->status != "pending" || std::chrono::steady_clock::now() >= rec->expiry ||
        !constantTimeEqual(rec->state, r.query("state")))
      return writePlain(w, 400, "Invalid or expired Google sign-in");
    rec->status = "connecting";
  }
  auto timed = withTimeout(r.ctx(), std::chrono::seconds(60));
  Result<std::string> outcome = fail("Google sign-in was cancelled or declined");
  const std::string code = r.query("code");
  if (r.query("error").empty() && !code.empty()) outcome = completeGmailAuth(timed.ctx, *rec, code);
  {
    std::lock_guard lock(reg.mu);
    if (outcome) {
      rec->status = "connected";
      rec->email = *outcome;
    } else {
      rec->status = "error";
      rec->error = outcome.error().text();
    }
  }
  if (outcome) {
    writePlain(w, 200, "Gmail connected. You can close this tab and return to Kelto Settings to choose project access.");
  } else {
    writePlain(w, 400, "Gmail connection failed. Return to Kelto Settings to see the error.");
  }
  closeServer(rec->server, std::chrono::seconds(5));
}

}  // namespace

OJson gmailAuthFlowJSON(const GmailAuthFlowView& f) {
  OJson j{{"id", f.id}, {"status", f.status}};
  if (!f.error.empty()) j["error"] = f.error;
  if (!f.email.empty()) j["email"] = f.email;
  return j;
}

Result<GmailAuthStart> startGmailAuth(std::string_view access, std::string_view accountID,
                                      const std::optional<GoogleAuthOptions>& options) {
  if (access != "readonly" && access != "full") return fail("Choose readonly or full access");
  GmailClient client = TRY(loadGmailClient());
  auto rec = std::make_shared<FlowRecord>();
  rec->id = uuidV4();
  rec->client = std::move(client);
  rec->expiry = std::chrono::steady_clock::now() + kFlowLifetime;
  GoogleAuthOptions opts;
  if (!accountID.empty()) {
    auto db = TRY(mailDB());
    Status row = db->queryRow(Context(), "SELECT email FROM gmail_accounts WHERE id=?", dbArgs(accountID),
                              rec->expectedEmail);
    if (!row) return fail("Gmail account not found");
    opts = googleAccountOptions(accountID);
  }
  if (options) opts = *options;
  rec->scopes = TRY(googleAccessScopes(access, opts.filters, opts.calendar));
  rec->state = TRY(gmailRandom());
  rec->verifier = TRY(gmailRandom());

  Registry& reg = registry();
  std::unique_lock lock(reg.mu);
  const auto now = std::chrono::steady_clock::now();
  int running = 0;
  for (auto it = reg.flows.begin(); it != reg.flows.end();) {
    if (now >= it->second->expiry) {
      it = reg.flows.erase(it);
      continue;
    }
    if (it->second->status == "pending" || it->second->status == "connecting") ++running;
    ++it;
  }
  if (running >= kMaxRunningFlows) return fail("Finish or cancel an existing Google sign-in first");
  auto listener = TRY(http::listenTCP("127.0.0.1", 0));
  rec->redirectURI = "http://" + listener->addr() + "/oauth2/callback";
  http::ServerOptions so;
  so.readHeaderTimeout = std::chrono::seconds(5);
  so.maxConnections = 16;
  std::weak_ptr<FlowRecord> weak = rec;
  std::shared_ptr<http::Server> server = http::Server::create(
      [weak](http::ResponseWriter& w, http::Request& r) {
        if (auto live = weak.lock()) return finishGmailAuth(live, w, r);
        writePlain(w, 400, "Invalid or expired Google sign-in");
      },
      so);
  rec->server = server;
  reg.flows[rec->id] = rec;
  std::thread([server, l = std::move(listener)]() mutable {
    (void)server->serve(std::move(l));  // ends with errServerClosed once the sign-in is over
  }).detach();
  TimerService::instance().schedule(rec->expiry, [weak] {
    auto live = weak.lock();
    if (!live) return;
    {
      std::lock_guard l(registry().mu);
      if (live->status == "pending") {
        live->status = "error";
        live->error = "Google sign-in timed out. Try again";
      }
    }
    closeServer(live->server, std::chrono::seconds(5));
  });

  const auto digest = sha256(rec->verifier);
  const std::string challenge =
      base64Encode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()), Base64::kRawURL);
  std::vector<std::pair<std::string, std::string>> q{{"access_type", "offline"},
                                                     {"client_id", rec->client.clientId},
                                                     {"code_challenge", challenge},
                                                     {"code_challenge_method", "S256"},
                                                     {"prompt", "consent select_account"},
                                                     {"redirect_uri", rec->redirectURI},
                                                     {"response_type", "code"},
                                                     {"scope", rec->scopes},
                                                     {"state", rec->state}};
  if (!rec->expectedEmail.empty()) q.emplace_back("login_hint", rec->expectedEmail);
  return GmailAuthStart{.flowID = rec->id, .authorizationURL = googleAuthURL() + "?" + formEncode(std::move(q))};
}

std::optional<GmailAuthFlowView> gmailAuthFlow(std::string_view id) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.flows.find(id);
  if (it == reg.flows.end()) return std::nullopt;
  const FlowRecord& r = *it->second;
  return GmailAuthFlowView{.id = r.id, .status = r.status, .error = r.error, .email = r.email};
}

void cancelGmailAuth(std::string_view id) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.flows.find(id);
  if (it == reg.flows.end() || it->second->status != "pending") return;
  it->second->status = "cancelled";
  closeServer(it->second->server, std::chrono::milliseconds(0));
}

Status openGmailBrowser(std::string_view url) {
  // /usr/bin/open on Debian is openvt, which would switch a virtual terminal.
#ifdef __APPLE__
  constexpr const char* kOpener = "open";
#else
  constexpr const char* kOpener = "xdg-open";
#endif
  ProcessOptions opts;
  opts.argv = {kOpener, std::string(url)};
  Process child = TRY(Process::spawn(opts));
  std::thread([child = std::move(child)]() mutable {
    (void)child.wait(Context::background());  // only reaps it; the browser's outcome is not ours to report
  }).detach();
  return {};
}

}  // namespace kelto
