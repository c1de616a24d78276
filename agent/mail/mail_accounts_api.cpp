// The web UI's mail accounts API: Google client, sign-ins, Merrowel connections, grants.
#include "mail/mail_accounts_api.hpp"

#include <arpa/inet.h>

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/json.hpp"
#include "core/json_response.hpp"
#include "core/same_origin.hpp"
#include "mail/google_accounts.hpp"
#include "mail/google_client.hpp"
#include "mail/merrowel_accounts.hpp"
#include "projects/project_store.hpp"

namespace kelto {

using nlohmann::json;
using OJson = nlohmann::ordered_json;

namespace {

// Answers the web UI's mail account requests: a GET reports one sign-in's state or the full
// picture of client, accounts and projects, and a POST carries one JSON action. uiHandleGmail
// checks method, origin and content type before it reads the body, decodeRequest turns that body
// into a GmailRequest, and runAction picks the Google or Merrowel call by the action string.
// Nothing is kept here between requests; the one lock taken directly is the shared side of
// mailAccountsLock, for the calendar list.
constexpr std::size_t kMailAccountsApiMaxBody = 32768;

// One flat record serves all actions, and fields an action does not use are ignored. Some are
// shared: mode goes to connect, grant, connect_merrowel and merrowel_access, and token to both
// connect_merrowel and merrowel_sending.
struct GmailRequest {
  std::string action{};
  std::optional<json> client{};
  std::string accountID{};
  std::string projectID{};
  std::string mode{};
  std::string flow{};
  std::optional<GoogleProjectAccess> google{};
  std::optional<GoogleAuthOptions> googleAuth{};
  std::string token{};
  std::string email{};
};

Result<GmailRequest> decodeRequest(std::string_view body) {
  json j = TRY(parseJSON(body));
  if (!j.is_object()) return fail("not an object");
  GmailRequest q;
  TRY(readField(j, "action", q.action));
  TRY(readField(j, "account_id", q.accountID));
  TRY(readField(j, "project_id", q.projectID));
  TRY(readField(j, "mode", q.mode));
  TRY(readField(j, "flow", q.flow));
  TRY(readField(j, "token", q.token));
  TRY(readField(j, "email", q.email));
  // A null client is kept as JSON null, unlike the two members below, where null counts as absent.
  // import_client sends "null" for a missing client too, so saveGmailClient decides both cases.
  if (j.contains("client")) q.client = j["client"];
  if (j.contains("google") && !j["google"].is_null()) q.google = TRY(googleProjectAccessFromJSON(j["google"]));
  if (j.contains("google_auth") && !j["google_auth"].is_null())
    q.googleAuth = TRY(googleAuthOptionsFromJSON(j["google_auth"]));
  return q;
}

void answerGet(http::ResponseWriter& w, http::Request& r) {
  // With a flow id the answer is that sign-in alone, and no account is loaded. An empty "flow="
  // counts as no id and gives the full listing.
  if (const std::string flow = r.query("flow"); !flow.empty()) {
    auto view = gmailAuthFlow(flow);
    if (!view) return jsonError(w, 404, "Google sign-in not found");
    return jsonResponse(w, 200, gmailAuthFlowJSON(*view));
  }
  // A client that fails to load is not an error here: the page still gets its accounts, with
  // configured false and an empty client_id and client_source. A failed account listing, by
  // contrast, ends in a 500.
  auto client = loadGmailClient();
  std::string source;
  if (client) {
    auto stored = gmailClientStored();
    source = stored && *stored ? "custom" : "kelto";
  }
  auto gmail = listGmailAccounts();
  if (!gmail) return jsonError(w, 500, "Could not load Gmail accounts");
  auto merrowel = listMerrowelAccounts();
  if (!merrowel) return jsonError(w, 500, "Could not load Merrowel accounts");
  OJson accounts = OJson::array();
  for (const auto& a : *gmail) accounts.push_back(gmailAccountJSON(a));
  for (const auto& a : *merrowel) accounts.push_back(gmailAccountJSON(a));
  OJson projects = OJson::array();
  for (const auto& p : listProjects()) projects.push_back(projectJSON(p));
  jsonResponse(w, 200,
               OJson{{"configured", client.has_value()},
                     {"client_id", client ? client->clientId : std::string()},
                     {"client_source", source},
                     {"default_available", parseGmailClient(builtinGmailClientJSON()).has_value()},
                     {"desktop_available", loopbackPeer(r.remoteAddr)},
                     {"accounts", std::move(accounts)},
                     {"projects", std::move(projects)}});
}

// The answer of a successful action other than {"ok":true}; errors go out as 400.
Result<std::optional<OJson>> runAction(const GmailRequest& q, http::Request& r) {
  const std::string& a = q.action;
  if (a == "connect") {
    // The browser is opened on the agent's own machine, so the sign-in must be started from there.
    if (!loopbackPeer(r.remoteAddr)) return fail("Connect Gmail from the desktop running this agent (localhost)");
    GmailAuthStart start = TRY(startGmailAuth(q.mode, q.accountID, q.googleAuth));
    // Failing to open a browser does not fail the action; the URL goes back either way, with
    // browser_opened telling the UI which case it has.
    const bool opened = static_cast<bool>(openGmailBrowser(start.authorizationURL));
    return OJson{{"flow", start.flowID}, {"authorization_url", start.authorizationURL}, {"browser_opened", opened}};
  }
  if (a == "cancel") {
    cancelGmailAuth(q.flow);
  } else if (a == "grant") {
    // The account id alone decides the provider. The google access options reach only the Google
    // branch; a Merrowel grant drops them.
    if (isMerrowelAccountID(q.accountID)) {
      TRY(setMerrowelGrant(q.accountID, q.projectID, q.mode));
    } else {
      TRY(setGmailGrant(q.accountID, q.projectID, q.mode, q.google));
    }
  } else if (a == "disconnect") {
    if (isMerrowelAccountID(q.accountID)) {
      TRY(disconnectMerrowel(q.accountID));
    } else {
      TRY(disconnectGmail(q.accountID));
    }
  } else if (a == "import_client") {
    TRY(saveGmailClient(q.client ? dumpJSON(*q.client) : std::string("null")));
  } else if (a == "use_default_client") {
    TRY(useDefaultGmailClient());
  } else if (a == "calendar_catalog") {
    // Held until the calendars have been fetched and converted, so writers wait for the whole
    // call. Code called under it must not take the lock again: a writer waiting in between would
    // block the second shared lock, and both would hang.
    std::shared_lock read(mailAccountsLock());
    auto list = TRY(listGoogleCalendars(r.ctx(), q.accountID));
    OJson cals = OJson::array();
    for (const auto& c : list) cals.push_back(googleCalendarJSON(c));
    return OJson{{"calendars", std::move(cals)}};
  } else if (a == "connect_merrowel") {
    TRY(connectMerrowel(r.ctx(), q.token, q.email, q.mode));
  } else if (a == "merrowel_access") {
    TRY(setMerrowelAccess(q.accountID, q.mode));
  } else if (a == "merrowel_sending") {
    TRY(setMerrowelSending(q.accountID, q.token));
  } else {
    return fail("Unknown Gmail action");
  }
  // Success with an empty optional, which uiHandleGmail turns into {"ok":true}.
  return std::optional<OJson>();
}

}  // namespace

bool loopbackPeer(std::string_view remoteAddr) {
  std::string host(remoteAddr);
  if (host.starts_with('[')) {
    const size_t end = host.find(']');
    if (end == std::string::npos) return false;
    host = host.substr(1, end - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string::npos && host.find(':') == colon) {
    host = host.substr(0, colon);
  }
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

void uiHandleGmail(http::ResponseWriter& w, http::Request& r) {
  w.header().set("Cache-Control", "no-store");
  if (r.method == "GET") return answerGet(w, r);
  if (r.method != "POST") {
    w.header().set("Content-Type", "text/plain; charset=utf-8");
    w.writeHeader(405);
    (void)w.write("GET or POST required\n");  // the status is out; nothing else to do
    return;
  }
  // An HTML form cannot send application/json, so this backs up the origin check. Matching the
  // prefix lets "application/json; charset=utf-8" through.
  if (!geminiLiveSameOrigin(r) || !r.headers.get("Content-Type").starts_with("application/json"))
    return jsonError(w, 403, "Same-origin JSON required");
  auto body = r.readBody(kMailAccountsApiMaxBody);
  if (!body) return jsonError(w, 400, "Invalid Gmail request");
  auto q = decodeRequest(*body);
  if (!q) return jsonError(w, 400, "Invalid Gmail request");
  auto out = runAction(*q, r);
  // Unlike the fixed text for a bad body, an action's own error text is shown to the user.
  if (!out) return jsonError(w, 400, out.error().text());
  if (*out) return jsonResponse(w, 200, **out);
  jsonResponse(w, 200, OJson{{"ok", true}});
}

}  // namespace kelto
