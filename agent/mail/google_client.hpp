// The Google OAuth client, sign-in flows, access tokens and the REST call layer of Google APIs,
// and the mail-accounts lock every writer of connections and grants shares.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "base/http_server.hpp"

namespace kelto {

// ---- Addresses (variables so tests reach a local fake) ----

std::string googleAuthURL();          // KELTO_GOOGLE_AUTH_URL
std::string googleTokenURL();         // KELTO_GOOGLE_TOKEN_URL
std::string gmailAPIBase();           // KELTO_GMAIL_BASE_URL + "/gmail/v1/users/me"
std::string googleCalendarAPIBase();  // KELTO_GOOGLE_CALENDAR_BASE_URL + "/calendar/v3"

// ---- Scopes ----

inline constexpr std::string_view kScopeGmailReadonly = "https://www.googleapis.com/auth/gmail.readonly";
inline constexpr std::string_view kScopeGmailModify = "https://www.googleapis.com/auth/gmail.modify";
inline constexpr std::string_view kScopeGmailSettings = "https://www.googleapis.com/auth/gmail.settings.basic";
inline constexpr std::string_view kScopeCalendar = "https://www.googleapis.com/auth/calendar";
inline constexpr std::string_view kScopeCalendarEvents = "https://www.googleapis.com/auth/calendar.events";
inline constexpr std::string_view kScopeCalendarEventsReadonly =
    "https://www.googleapis.com/auth/calendar.events.readonly";
inline constexpr std::string_view kScopeCalendarListReadonly =
    "https://www.googleapis.com/auth/calendar.calendarlist.readonly";
inline constexpr std::string_view kScopeFullMail = "https://mail.google.com/";

// Whether every required scope is covered by a granted one (a wider scope covers the narrower
// ones it implies); an empty requirement is not covered.
[[nodiscard]] bool hasGmailScope(std::string_view granted, std::string_view required);

// ---- Records ----

struct GmailClient {
  std::string clientId{};
  std::string clientSecret{};
};
struct GmailToken {
  std::string accessToken{};
  std::string refreshToken{};
  std::string scope{};
  std::chrono::system_clock::time_point expiry{};
};
struct GoogleAuthOptions {
  bool filters = false;
  std::string calendar{};  // "", "readonly" or "full"
  bool operator==(const GoogleAuthOptions&) const = default;
};
struct GmailCredentials {
  GmailClient client{};
  GmailToken token{};
  std::optional<GoogleAuthOptions> services{};
};

[[nodiscard]] nlohmann::ordered_json googleAuthOptionsJSON(const GoogleAuthOptions& o);
// Members of the wrong type are refused; unknown ones ignored.
[[nodiscard]] Result<GoogleAuthOptions> googleAuthOptionsFromJSON(const nlohmann::json& j);
[[nodiscard]] std::string encodeGmailCredentials(const GmailCredentials& c);
[[nodiscard]] Result<GmailCredentials> decodeGmailCredentials(std::string_view text);

// ---- OAuth client ----

// The client JSON the build carries ("" when it has none); tests replace it.
std::string builtinGmailClientJSON();
void setBuiltinGmailClientForTesting(std::optional<std::string> json);

[[nodiscard]] Result<GmailClient> parseGmailClient(std::string_view json);
[[nodiscard]] Status saveGmailClient(std::string_view json);
[[nodiscard]] Result<GmailClient> loadGmailClient();
// Whether an imported client row is stored (readable or not).
[[nodiscard]] Result<bool> gmailClientStored();
// Back to the built-in client; refused when the build has none.
[[nodiscard]] Status useDefaultGmailClient();

// 32 random bytes as unpadded base64url.
[[nodiscard]] Result<std::string> gmailRandom();

// Form encoding with the keys sorted and "+" for spaces.
[[nodiscard]] std::string formEncode(std::vector<std::pair<std::string, std::string>> values);

// ---- The mail-accounts lock ----

// A reader/writer lock that lets no new reader in while a writer waits, so grant and connection
// changes are not starved by a steady stream of mail tools.
class MailAccountsLock {
 public:
  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writersWaiting_ = 0;
  bool writer_ = false;
};
MailAccountsLock& mailAccountsLock();

// ---- Sign-in ----

struct GmailAuthFlowView {
  std::string id{};
  std::string status{};
  std::string error{};
  std::string email{};
};
[[nodiscard]] nlohmann::ordered_json gmailAuthFlowJSON(const GmailAuthFlowView& f);

struct GmailAuthStart {
  std::string flowID{};
  std::string authorizationURL{};
};
// access "readonly" or "full"; accountID names an account to reconnect, or is empty.
[[nodiscard]] Result<GmailAuthStart> startGmailAuth(std::string_view access, std::string_view accountID,
                                                    const std::optional<GoogleAuthOptions>& options);
// The sign-in's public fields; none for an unknown id.
[[nodiscard]] std::optional<GmailAuthFlowView> gmailAuthFlow(std::string_view id);
// A pending sign-in becomes cancelled and its listener closes; any other is left alone.
void cancelGmailAuth(std::string_view id);

// The desktop's URL opener, started without a shell and not waited for.
[[nodiscard]] Status openGmailBrowser(std::string_view url);

// ---- Tokens ----

struct GmailExchanged {
  std::string accessToken{};
  std::string refreshToken{};
  std::string scope{};
  std::chrono::system_clock::time_point expiry{};
};
[[nodiscard]] Result<GmailExchanged> gmailExchange(const Context& ctx,
                                                   std::vector<std::pair<std::string, std::string>> form,
                                                   std::string_view fallbackScope);
// A valid access token of the account, refreshed when it expires within a minute.
[[nodiscard]] Result<std::string> gmailAccessToken(const Context& ctx, std::string_view accountID);

// ---- REST ----

inline constexpr std::size_t kGoogle8MiB = 8u << 20;

// A Gmail API call (path after "/gmail/v1/users/me"); answer may be null when none is wanted.
[[nodiscard]] Status gmailRequestLimit(const Context& ctx, std::string_view token, std::string_view method,
                                       std::string_view path, const nlohmann::json* request,
                                       nlohmann::json* answer, std::size_t limit);
// A Gmail or Calendar API call on one of the two configured bases.
[[nodiscard]] Status googleRequest(const Context& ctx, std::string_view token, std::string_view method,
                                   std::string_view base, std::string_view path, const nlohmann::json* request,
                                   nlohmann::json* answer, const std::map<std::string, std::string>& headers = {});

}  // namespace kelto
