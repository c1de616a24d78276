// Google accounts: scopes of a sign-in, what a connection offers, calendars, grants to projects.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/error.hpp"
#include "mail/google_client.hpp"

namespace kelto {

struct GoogleCalendarGrant {
  std::string id{};
  std::string name{};
  std::string mode{};  // "readonly" or "full"
};
struct GoogleProjectAccess {
  std::string filters{};  // "", "readonly" or "full"
  std::vector<GoogleCalendarGrant> calendars{};
};
[[nodiscard]] nlohmann::ordered_json googleProjectAccessJSON(const GoogleProjectAccess& a);
// Members of the wrong type are refused; unknown ones ignored.
[[nodiscard]] Result<GoogleProjectAccess> googleProjectAccessFromJSON(const nlohmann::json& j);

// One entry of Google's calendar list.
struct GoogleCalendar {
  std::string id{};
  std::string summary{};
  std::string timeZone{};
  std::string accessRole{};
  bool primary = false;
};
[[nodiscard]] nlohmann::ordered_json googleCalendarJSON(const GoogleCalendar& c);

struct GmailGrant {
  std::string projectID{};
  std::string mode{};
  std::optional<GoogleProjectAccess> google{};  // Google accounts only
};
// One account as the settings API lists it (both providers).
struct GmailAccount {
  std::optional<GoogleAuthOptions> google{};  // none for Merrowel
  bool sendingConfigured = false;
  std::string provider{};
  std::string id{};
  std::string email{};
  bool fullAccess = false;
  std::string connectedAt{};
  std::vector<GmailGrant> grants{};
};
[[nodiscard]] nlohmann::ordered_json gmailAccountJSON(const GmailAccount& a);

[[nodiscard]] Result<std::string> googleAccessScopes(std::string_view access, bool filters,
                                                     std::string_view calendar);
[[nodiscard]] GoogleAuthOptions googleOptionsFromScopes(std::string_view scopes);
[[nodiscard]] Result<GmailCredentials> googleAccountCredentials(std::string_view accountID);
[[nodiscard]] GoogleAuthOptions googleAccountOptions(std::string_view accountID);
[[nodiscard]] GoogleProjectAccess loadGoogleProjectAccess(std::string_view accountID, std::string_view projectID);
[[nodiscard]] GoogleProjectAccess effectiveGoogleAccess(std::string_view accountID, std::string_view projectID);

[[nodiscard]] Result<std::vector<GoogleCalendar>> listGoogleCalendars(const Context& ctx, std::string_view accountID);
// Fills in the calendars' names on success.
[[nodiscard]] Status validateGoogleProjectAccess(const Context& ctx, std::string_view accountID,
                                                 GoogleProjectAccess& access);

[[nodiscard]] Result<std::vector<GmailAccount>> listGmailAccounts();
// mode "" removes the grant. Calendars are checked with Google before any lock is taken.
[[nodiscard]] Status setGmailGrant(std::string_view accountID, std::string_view projectID, std::string_view mode,
                                   std::optional<GoogleProjectAccess> access);
[[nodiscard]] Status disconnectGmail(std::string_view accountID);

// Benchmarks: called as soon as a grant change holds both locks.
void setGmailGrantLockedHookForTesting(std::function<void()> hook);

}  // namespace kelto
