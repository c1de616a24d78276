// Google accounts: scopes of a sign-in, what a connection offers, calendars, grants to projects.
#include "mail/google_accounts.hpp"

#include <algorithm>
#include <functional>
#include <mutex>
#include <set>

#include "base/json.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"
#include "session/vault_seal.hpp"

namespace kelto {

using nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

// Turns Google sign-in scopes and sealed credentials into what a project may use, and keeps the
// grants that tie accounts to projects. The services requested at sign-in are narrowed to the
// granted scopes, and that offer limits a project's access twice: when a grant is saved and again
// when effectiveGoogleAccess reads it. Saving runs in two phases: calendars are read from Google
// without a lock, then the account is read again under the session-meta and mail-accounts locks
// and compared with the earlier snapshot. Grants and their access JSON live in separate tables,
// which are changed together in one transaction.
Result<std::shared_ptr<Database>> accountsDB() {
  auto db = agentDB();
  if (!db) return fail("database unavailable");
  return db;
}

// The static is built on first use and handed out by reference, so the setter and setGmailGrant
// share one hook. It starts empty, which setGmailGrant tests before calling it.
std::function<void()>& grantLockedHook() {
  static std::function<void()> hook;
  return hook;
}

}  // namespace

void setGmailGrantLockedHookForTesting(std::function<void()> hook) { grantLockedHook() = std::move(hook); }

OJson googleProjectAccessJSON(const GoogleProjectAccess& a) {
  OJson cals = OJson::array();
  for (const auto& c : a.calendars) cals.push_back({{"id", c.id}, {"name", c.name}, {"mode", c.mode}});
  return OJson{{"filters", a.filters}, {"calendars", std::move(cals)}};
}

// Reads back what googleProjectAccessJSON writes. Absent or null calendars give an empty list, but
// one malformed entry fails the whole parse. The values of filters and mode are not judged here;
// checkAccessShape and checkCalendars do that before a save.
Result<GoogleProjectAccess> googleProjectAccessFromJSON(const json& j) {
  if (!j.is_object()) return fail("google must be an object");
  GoogleProjectAccess a;
  TRY(readField(j, "filters", a.filters));
  if (j.contains("calendars") && !j["calendars"].is_null()) {
    if (!j["calendars"].is_array()) return fail("calendars must be a list");
    for (const json& c : j["calendars"]) {
      if (!c.is_object()) return fail("calendars must be objects");
      GoogleCalendarGrant g;
      TRY(readField(c, "id", g.id));
      TRY(readField(c, "name", g.name));
      TRY(readField(c, "mode", g.mode));
      a.calendars.push_back(std::move(g));
    }
  }
  return a;
}

OJson googleCalendarJSON(const GoogleCalendar& c) {
  return OJson{{"id", c.id},
               {"summary", c.summary},
               {"timeZone", c.timeZone},
               {"accessRole", c.accessRole},
               {"primary", c.primary}};
}

OJson gmailAccountJSON(const GmailAccount& a) {
  OJson j = OJson::object();
  // The google and sending_configured members are written only when they apply, so a reader must
  // treat their absence as "none" or false.
  if (a.google) j["google"] = googleAuthOptionsJSON(*a.google);
  if (a.sendingConfigured) j["sending_configured"] = true;
  j["provider"] = a.provider;
  j["id"] = a.id;
  j["email"] = a.email;
  j["full_access"] = a.fullAccess;
  j["connected_at"] = a.connectedAt;
  OJson grants = OJson::array();
  for (const auto& g : a.grants) {
    OJson gj{{"project_id", g.projectID}, {"mode", g.mode}};
    if (g.google) gj["google"] = googleProjectAccessJSON(*g.google);
    grants.push_back(std::move(gj));
  }
  j["grants"] = std::move(grants);
  return j;
}

// Joins the scopes with single spaces. For example, "full", true and "readonly" give Gmail modify,
// Gmail settings, calendar list and read-only events, in that order. An empty calendar adds
// nothing; an unknown word fails instead of falling back to a lower level.
Result<std::string> googleAccessScopes(std::string_view access, bool filters, std::string_view calendar) {
  std::vector<std::string> s;
  if (access == "full") {
    s.emplace_back(kScopeGmailModify);
  } else if (access == "readonly") {
    s.emplace_back(kScopeGmailReadonly);
  } else {
    return fail("Choose readonly or full access");
  }
  if (filters) s.emplace_back(kScopeGmailSettings);
  if (calendar == "full") {
    // Both calendar levels ask for the list scope as well, because listGoogleCalendars refuses a
    // connection without it and no calendar could then be chosen.
    s.emplace_back(kScopeCalendarListReadonly);
    s.emplace_back(kScopeCalendarEvents);
  } else if (calendar == "readonly") {
    s.emplace_back(kScopeCalendarListReadonly);
    s.emplace_back(kScopeCalendarEventsReadonly);
  } else if (!calendar.empty()) {
    return fail("Calendar access must be readonly or full");
  }
  std::string out;
  for (const auto& x : s) out += (out.empty() ? "" : " ") + x;
  return out;
}

GoogleAuthOptions googleOptionsFromScopes(std::string_view scopes) {
  GoogleAuthOptions o;
  o.filters = hasGmailScope(scopes, kScopeGmailSettings);
  const std::string list(kScopeCalendarListReadonly);
  // The full test comes second on purpose: scopes that satisfy both tests must end as "full", not
  // "readonly".
  if (hasGmailScope(scopes, list + " " + std::string(kScopeCalendarEventsReadonly))) o.calendar = "readonly";
  if (hasGmailScope(scopes, list + " " + std::string(kScopeCalendarEvents))) o.calendar = "full";
  return o;
}

// A missing database, a failed query and an unknown id all give the same "not found" error.
// Failures to decrypt or decode are passed on as they are.
Result<GmailCredentials> googleAccountCredentials(std::string_view accountID) {
  auto db = agentDB();
  std::string sealed;
  if (!db || !db->queryRow(Context(), "SELECT credentials FROM gmail_accounts WHERE id=?", dbArgs(accountID), sealed))
    return fail("Google account not found");
  std::string plain = TRY(vaultDecrypt(sealed));
  return decodeGmailCredentials(plain);
}

namespace {

// What an account offers projects: the services asked for at sign-in, narrowed to what was granted.
GoogleAuthOptions offeredOptions(const Result<GmailCredentials>& c) {
  // Unreadable credentials, or a record with no services, offer nothing instead of raising an
  // error, so callers see every Google extra as off.
  if (!c || !c->services) return {};
  const GoogleAuthOptions granted = googleOptionsFromScopes(c->token.scope);
  GoogleAuthOptions o;
  o.filters = c->services->filters && granted.filters;
  // The result is the lower of the two levels. Asked "full" but granted "readonly" gives
  // "readonly"; asked "readonly" but granted "full" stays "readonly"; asked for nothing stays
  // empty whatever was granted.
  if (granted.calendar.empty()) {
    o.calendar = "";
  } else if (granted.calendar == "readonly" && c->services->calendar == "full") {
    o.calendar = "readonly";
  } else {
    o.calendar = c->services->calendar;
  }
  return o;
}

}  // namespace

GoogleAuthOptions googleAccountOptions(std::string_view accountID) {
  return offeredOptions(googleAccountCredentials(accountID));
}

// Returns the access as stored, without regard to what the account offers now. A missing row,
// broken JSON or a wrong member type gives empty access, so a damaged record grants nothing.
GoogleProjectAccess loadGoogleProjectAccess(std::string_view accountID, std::string_view projectID) {
  auto db = agentDB();
  std::string text;
  if (!db || !db->queryRow(Context(), "SELECT access_json FROM google_project_access WHERE account_id=? AND project_id=?",
                           dbArgs(accountID, projectID), text))
    return {};
  auto j = parseJSON(text);
  if (!j) return {};
  auto a = googleProjectAccessFromJSON(*j);
  return a ? *a : GoogleProjectAccess{};
}

// Narrows the stored access to the current offer in the returned copy and leaves the row alone. A
// calendar saved as "full" thus reads as "readonly" after a reconnect with fewer scopes, and is
// "full" again once the scopes return.
GoogleProjectAccess effectiveGoogleAccess(std::string_view accountID, std::string_view projectID) {
  GoogleProjectAccess a = loadGoogleProjectAccess(accountID, projectID);
  const GoogleAuthOptions offered = googleAccountOptions(accountID);
  if (!offered.filters) a.filters.clear();
  if (offered.calendar.empty()) {
    a.calendars.clear();
  } else if (offered.calendar != "full") {
    for (auto& c : a.calendars) c.mode = "readonly";
  }
  return a;
}

Result<std::vector<GoogleCalendar>> listGoogleCalendars(const Context& ctx, std::string_view accountID) {
  // The token is fetched before the credentials are read, because a refresh may reseal the record
  // and the scope check should see the newer one.
  std::string token = TRY(gmailAccessToken(ctx, accountID));
  GmailCredentials creds = TRY(googleAccountCredentials(accountID));
  if (!hasGmailScope(creds.token.scope, kScopeCalendarListReadonly) || googleAccountOptions(accountID).calendar.empty())
    return fail("Reconnect this Google account with Calendar access");
  std::vector<GoogleCalendar> out;
  std::string pageToken;
  for (int page = 0;; ++page) {
    // At most 20 pages of up to 250 entries are read, so 5000 calendars at best. A longer list
    // fails instead of being cut short, since checkCalendars would take a calendar missing from it
    // as unavailable.
    if (page >= 20) return fail("Too many calendars to list; no partial list was saved");
    std::vector<std::pair<std::string, std::string>> q{{"maxResults", "250"}, {"showHidden", "true"}};
    if (!pageToken.empty()) q.emplace_back("pageToken", pageToken);
    json answer;
    TRY(googleRequest(ctx, token, "GET", googleCalendarAPIBase(), "/users/me/calendarList?" + formEncode(q), nullptr,
                      &answer));
    if (!answer.is_object()) return fail("Google response was not valid JSON");
    if (answer.contains("items") && answer["items"].is_array()) {
      for (const json& it : answer["items"]) {
        if (!it.is_object()) continue;
        GoogleCalendar c;
        (void)readField(it, "id", c.id);  // a mistyped member reads as empty, as Google never sends one
        (void)readField(it, "summary", c.summary);
        (void)readField(it, "timeZone", c.timeZone);
        (void)readField(it, "accessRole", c.accessRole);
        (void)readField(it, "primary", c.primary);
        out.push_back(std::move(c));
      }
    }
    std::string next;
    (void)readField(answer, "nextPageToken", next);  // mistyped: the list ends
    if (next.empty()) return out;
    // The same token twice in a row would fetch the same page again and add its entries as
    // duplicates.
    if (next == pageToken) return fail("Calendar pagination did not advance");
    pageToken = std::move(next);
  }
}

namespace {

Status checkFilters(const GoogleProjectAccess& a, const GoogleAuthOptions& offered) {
  if (!a.filters.empty() && !offered.filters)
    return fail("Reconnect this Google account with Gmail filter permissions first");
  return {};
}

// The checks that need no network, against a calendar list read earlier.
Status checkCalendars(GoogleProjectAccess& access, const std::vector<GoogleCalendar>& list,
                      const GoogleAuthOptions& offered) {
  std::set<std::string> seen;
  for (auto& want : access.calendars) {
    auto it = std::ranges::find(list, want.id, &GoogleCalendar::id);
    // The id is looked up before it is inserted into seen, and the insert fails on a second
    // occurrence. Listing one calendar twice is therefore refused even if both modes agree.
    if (it == list.end() || !seen.insert(want.id).second || (want.mode != "readonly" && want.mode != "full"))
      return fail("Choose distinct available calendars with readonly or full access");
    const std::string& role = it->accessRole;
    if (offered.calendar.empty() || (role != "reader" && role != "writer" && role != "owner"))
      return fail("This calendar does not allow reading events");
    // Editing needs two separate permissions: the connection must offer "full", and the account
    // must be writer or owner of this calendar. A reader role with a "full" connection still
    // allows only "readonly".
    if (want.mode == "full" && (offered.calendar != "full" || (role != "writer" && role != "owner")))
      return fail("This calendar does not allow editing events");
    // The name sent by the caller is replaced with Google's summary. This changes access in place,
    // and entries before a failing one are already renamed, so callers must save it only on
    // success.
    want.name = it->summary;
  }
  return checkFilters(access, offered);
}

// Covers what can be judged without the account or Google, so it runs first. Calendar modes are
// left to checkCalendars, which needs the list anyway.
Status checkAccessShape(const GoogleProjectAccess& a) {
  if (a.filters != "" && a.filters != "readonly" && a.filters != "full")
    return fail("Filter access must be off, readonly or full");
  if (a.calendars.size() > 100) return fail("Select at most 100 calendars per project");
  return {};
}

}  // namespace

// The checks run from cheap to costly, and access without calendars is accepted before any request
// to Google. The offer is read again after the listing, since the account may have changed during
// the slow call.
Status validateGoogleProjectAccess(const Context& ctx, std::string_view accountID, GoogleProjectAccess& access) {
  TRY(checkAccessShape(access));
  TRY(checkFilters(access, googleAccountOptions(accountID)));
  if (access.calendars.empty()) return {};
  auto list = TRY(listGoogleCalendars(ctx, accountID));
  return checkCalendars(access, list, googleAccountOptions(accountID));
}

Result<std::vector<GmailAccount>> listGmailAccounts() {
  auto db = TRY(accountsDB());
  const Context ctx;
  std::vector<GmailAccount> out;
  {
    // The options come from the credentials read here, not from a query per account.
    DBRows rows = TRY(
        db->query(ctx, "SELECT id, email, full_access, connected_at, credentials FROM gmail_accounts ORDER BY email"));
    while (rows.next()) {
      GmailAccount a;
      a.provider = "gmail";
      std::int64_t full = 0;
      std::string sealed;
      TRY(rows.scan(a.id, a.email, full, a.connectedAt, sealed));
      a.fullAccess = full == 1;
      // An account whose credentials cannot be opened is still listed, with empty options, so that
      // one bad record does not hide the others.
      auto plain = vaultDecrypt(sealed);
      a.google = plain ? offeredOptions(decodeGmailCredentials(*plain)) : GoogleAuthOptions{};
      out.push_back(std::move(a));
    }
    TRY(rows.err());
  }
  // The map points into out, so out must not grow from here on; a reallocation would leave these
  // pointers dangling.
  std::map<std::string, GmailAccount*> byID;
  for (auto& a : out) byID[a.id] = &a;
  // One pass over every grant, projects joined so removed ones stay hidden.
  DBRows rows = TRY(db->query(ctx,
                              "SELECT g.account_id, g.project_id, g.mode, a.access_json FROM gmail_project_accounts g "
                              "JOIN projects p ON p.id = g.project_id "
                              "LEFT JOIN google_project_access a ON a.project_id = g.project_id AND "
                              "a.account_id = g.account_id ORDER BY p.name, g.project_id"));
  while (rows.next()) {
    std::string account;
    GmailGrant g;
    std::optional<std::string> accessJSON;
    TRY(rows.scan(account, g.projectID, g.mode, accessJSON));
    // Set even without stored access, so each grant listed here carries a google object. It shows
    // the stored access, not the narrowed one from effectiveGoogleAccess.
    g.google = GoogleProjectAccess{};
    if (accessJSON) {
      if (auto j = parseJSON(*accessJSON)) {
        if (auto a = googleProjectAccessFromJSON(*j)) g.google = std::move(*a);
      }
    }
    // The two queries are separate reads, so a grant may name an account the first one did not
    // return; it is left out.
    if (auto it = byID.find(account); it != byID.end()) it->second->grants.push_back(std::move(g));
  }
  TRY(rows.err());
  return out;
}

namespace {

// What the grant's checks under the locks compare against: the account's state when the
// calendars were read.
struct AccountSnapshot {
  bool fullAccess = false;
  GoogleAuthOptions offered{};
  std::string credentials{};  // the connection's identity, not its current access token
};

Result<AccountSnapshot> readAccount(Database& db, std::string_view accountID) {
  AccountSnapshot s;
  std::int64_t full = 0;
  Status row = db.queryRow(Context(), "SELECT full_access, credentials FROM gmail_accounts WHERE id=?",
                           dbArgs(accountID), full, s.credentials);
  // Only a missing row means the account does not exist. Other database errors keep their own
  // text, so an outage is not reported as a wrong id.
  if (!row) {
    if (errorIs(row.error(), errNoRows())) return fail("Gmail account not found");
    return fail(row.error());
  }
  s.fullAccess = full == 1;
  s.offered = googleAccountOptions(accountID);
  // A token refresh reseals the record; only the client, the refresh token and the granted
  // scopes say whether it is still the same connection.
  if (auto plain = vaultDecrypt(s.credentials)) {
    // If the record cannot be opened or decoded, the sealed text itself stays as the identity. Any
    // reseal then counts as a changed connection, which errs towards refusing the save.
    if (auto c = decodeGmailCredentials(*plain))
      s.credentials = c->client.clientId + "\n" + c->token.refreshToken + "\n" + c->token.scope;
  }
  return s;
}

Status checkMode(std::string_view mode, bool fullAccess) {
  if (mode != "readonly" && mode != "full") return fail("Access must be readonly or full");
  if (mode == "full" && !fullAccess)
    return fail("Reconnect this Gmail account with full access before granting it to the project");
  return {};
}

}  // namespace

// Passing no access changes the Gmail mode only and keeps the project's stored filters and
// calendars. With an empty mode, access is ignored and both rows are removed.
Status setGmailGrant(std::string_view accountID, std::string_view projectID, std::string_view mode,
                     std::optional<GoogleProjectAccess> access) {
  auto db = TRY(accountsDB());
  // Google is asked before any lock: a slow answer must not stall preference writes and
  // subagent starts (session-meta lock) or mail tools (mail-accounts lock).
  std::optional<AccountSnapshot> before;
  std::vector<GoogleCalendar> calendars;
  if (!mode.empty() && access) {
    // This check spares a pointless request to Google. It is repeated under the locks because the
    // project can be removed in the meantime.
    if (!getProject(projectID)) return fail("Choose an existing project");
    before = TRY(readAccount(*db, accountID));
    TRY(checkMode(mode, before->fullAccess));
    TRY(checkAccessShape(*access));
    TRY(checkFilters(*access, before->offered));
    if (!access->calendars.empty()) {
      auto timed = withTimeout(Context(), std::chrono::seconds(30));
      // Refreshed first, so that the snapshot is the connection the list is read with.
      TRY(gmailAccessToken(timed.ctx, accountID));
      before = TRY(readAccount(*db, accountID));
      calendars = TRY(listGoogleCalendars(timed.ctx, accountID));
    }
  }

  // Code that needs both locks must take them in this order, session-meta first, or two callers
  // could deadlock. The mail-accounts lock is exclusive here and waits for calendar tools that
  // hold it shared.
  std::lock_guard meta(sessionMetaLock());
  std::unique_lock write(mailAccountsLock());
  // The hook runs with both locks held, so it must not call anything that takes the mail-accounts
  // lock.
  if (grantLockedHook()) grantLockedHook()();
  if (!getProject(projectID)) return fail("Choose an existing project");
  AccountSnapshot now = TRY(readAccount(*db, accountID));
  const Context ctx;
  if (mode.empty()) {
    // One transaction removes both rows, so access JSON cannot outlive its grant and come back
    // with a later one. Removing a grant that does not exist succeeds.
    DBTx tx = TRY(db->begin(ctx));
    TRY(tx.exec(ctx, "DELETE FROM google_project_access WHERE project_id=? AND account_id=?", dbArgs(projectID, accountID)));
    TRY(tx.exec(ctx, "DELETE FROM gmail_project_accounts WHERE project_id=? AND account_id=?", dbArgs(projectID, accountID)));
    return tx.commit();
  }
  TRY(checkMode(mode, now.fullAccess));
  if (access) {
    // A reconnect with a new refresh token or other scopes makes the calendar list stale, so the
    // save is refused. A plain access-token refresh leaves both values equal and passes.
    if (before && (before->credentials != now.credentials || before->offered != now.offered))
      return fail("The Google account changed while saving; try again");
    // Uses the list read before the locks, so no network call happens while they are held. With no
    // calendars selected, that list is empty and only the filter check has an effect.
    TRY(checkCalendars(*access, calendars, now.offered));
  }
  DBTx tx = TRY(db->begin(ctx));
  // There is one row per project and account, so granting again updates the mode instead of
  // failing on the key.
  TRY(tx.exec(ctx,
              "INSERT INTO gmail_project_accounts (project_id, account_id, mode) VALUES (?, ?, ?) "
              "ON CONFLICT(project_id, account_id) DO UPDATE SET mode=excluded.mode",
              dbArgs(projectID, accountID, mode)));
  if (access) {
    TRY(tx.exec(ctx,
                "INSERT INTO google_project_access (project_id, account_id, access_json) VALUES (?, ?, ?) "
                "ON CONFLICT(project_id, account_id) DO UPDATE SET access_json=excluded.access_json",
                dbArgs(projectID, accountID, dumpJSON(googleProjectAccessJSON(*access)))));
  }
  return tx.commit();
}

// Removes the dependent rows before the account, all in one transaction. It sends nothing to
// Google and does not check that the account exists, so an unknown id succeeds. The exclusive lock
// waits for running calendar calls.
Status disconnectGmail(std::string_view accountID) {
  auto db = TRY(accountsDB());
  std::unique_lock write(mailAccountsLock());
  const Context ctx;
  DBTx tx = TRY(db->begin(ctx));
  TRY(tx.exec(ctx, "DELETE FROM google_project_access WHERE account_id=?", dbArgs(accountID)));
  TRY(tx.exec(ctx, "DELETE FROM gmail_project_accounts WHERE account_id=?", dbArgs(accountID)));
  TRY(tx.exec(ctx, "DELETE FROM gmail_accounts WHERE id=?", dbArgs(accountID)));
  return tx.commit();
}

}  // namespace kelto
