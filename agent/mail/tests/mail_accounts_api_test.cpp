// The mail accounts API end to end against the Google and Merrowel fakes.
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "mail/google_accounts.hpp"
#include "mail/merrowel_accounts.hpp"
#include "mail/tests/mail_fixture.hpp"
#include "session/session_prefs.hpp"
#include "session/vault_seal.hpp"

namespace kelto::testing {
namespace {

using nlohmann::json;

// Drives the accounts endpoint through its HTTP actions and checks the answers, the database rows
// and the requests that reach the fake providers. A test usually connects an account, sets how the
// fake behaves next, posts an action and then reads the tables to see what was kept. The fixture
// holds the database and the fakes, so a setting such as a token lifetime affects whatever is
// issued after it and has to precede the step it is meant for. Refusals are checked for their
// exact text and, where it matters, for leaving stored rows unchanged.
TEST_F(MailAPITest, AnEmptyAgentListsNoClientAndNoAccountsOnBothRoutes) {
  Answer a = get();
  ASSERT_EQ(a.status, 200) << a.body;
  json j = a.json();
  EXPECT_EQ(j["configured"], false);
  EXPECT_EQ(j["client_id"], "");
  EXPECT_EQ(j["client_source"], "");
  EXPECT_EQ(j["default_available"], false);
  EXPECT_EQ(j["desktop_available"], true);
  EXPECT_EQ(j["accounts"], json::array());
  // Both routes must give the same bytes, not just equivalent JSON.
  EXPECT_EQ(get({}, "/ui/api/gmail").body, a.body);
  // The flag follows the caller's address: a LAN address turns it off, and the IPv6 loopback
  // counts as local just like the IPv4 one.
  EXPECT_EQ(get({}, "/ui/api/gmail", "192.168.1.20:4000").json()["desktop_available"], false);
  EXPECT_EQ(get({}, "/ui/api/gmail", "[::1]:4000").json()["desktop_available"], true);
}

TEST_F(MailAPITest, MalformedRequestsAreRefusedWithTheirOwnAnswers) {
  // This local hides the json type alias for the rest of the test, which is why the bodies below
  // are written as raw strings.
  const std::vector<std::pair<std::string, std::string>> json = {{"Origin", "http://127.0.0.1:3000"},
                                                                {"Content-Type", "application/json"}};
  struct Case {
    std::string name, method, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string answer;
  };
  const std::string forbidden = "{\"error\":\"Same-origin JSON required\"}\n";
  const std::string invalid = "{\"error\":\"Invalid Gmail request\"}\n";
  // Origin and content type problems give 403, while bodies that are too large, unparsable or
  // wrongly typed share one 400 text. An unknown action has its own text, and other methods get a
  // plain-text 405. The cross-site row sends no Origin, so its Sec-Fetch-Site header is what has
  // to refuse it.
  const std::vector<Case> cases = {
      {"other origin", "POST", R"({"action":"cancel"})",
       {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}}, 403, forbidden},
      {"plain text", "POST", R"({"action":"cancel"})",
       {{"Origin", "http://127.0.0.1:3000"}, {"Content-Type", "text/plain"}}, 403, forbidden},
      {"cross-site fetch", "POST", "{}", {{"Sec-Fetch-Site", "cross-site"}, {"Content-Type", "application/json"}},
       403, forbidden},
      {"too large", "POST", R"({"action":"cancel","flow":")" + std::string(32769 - 29, 'x') + "\"}", json, 400,
       invalid},
      {"not an object", "POST", "[1]", json, 400, invalid},
      {"not JSON", "POST", "{", json, 400, invalid},
      {"wrong member type", "POST", R"({"action":"grant","mode":3})", json, 400, invalid},
      {"wrong google type", "POST", R"({"action":"grant","google":"all"})", json, 400, invalid},
      {"unknown action", "POST", R"({"action":"explode"})", json, 400, "{\"error\":\"Unknown Gmail action\"}\n"},
      {"put", "PUT", "{}", json, 405, "GET or POST required\n"},
      {"delete", "DELETE", "", json, 405, "GET or POST required\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "too large") {
      // The text around the filler is 29 characters, so 32740 x's bring the body to 32769 bytes,
      // one over 32 KiB. If the framing is edited without adjusting the 29, this fails before the
      // row can pass or fail for the wrong reason.
      ASSERT_EQ(c.body.size(), 32769u);
    }
    Answer a = postRaw(c.body, c.headers, "127.0.0.1:50000", c.method);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.answer);
  }
  // No client has been imported at this point, yet the answer is about the caller's location, so
  // that check wins over the missing client.
  Answer remote = post({{"action", "connect"}, {"mode", "full"}}, "10.0.0.7:4000");
  EXPECT_EQ(remote.status, 400);
  EXPECT_EQ(remote.json()["error"], "Connect Gmail from the desktop running this agent (localhost)");
  EXPECT_EQ(get("flow=nope").status, 404);
}

TEST_F(MailAPITest, AnImportedClientIsSealedAndAWebClientIsRefused) {
  EXPECT_EQ(importClient(), "{\"ok\":true}\n");
  json j = get().json();
  EXPECT_EQ(j["configured"], true);
  EXPECT_EQ(j["client_source"], "custom");
  EXPECT_EQ(j["client_id"], kClientID);
  EXPECT_EQ(rows("SELECT id FROM gmail_settings"), std::vector<std::string>{"1"});
  // Searches the raw database bytes rather than a column, so a copy of the secret left anywhere in
  // them would be found.
  EXPECT_EQ(databaseBytes().find(kClientSecret), std::string::npos);

  Answer web = post({{"action", "import_client"},
                     {"client", {{"web", {{"client_id", kClientID}, {"client_secret", kClientSecret}}}}}});
  EXPECT_EQ(web.status, 400);
  EXPECT_EQ(web.body, "{\"error\":\"Choose a Google OAuth client JSON of type Desktop app\"}\n");
  // Without a built-in client there is nothing to go back to, and the stored one stays.
  EXPECT_EQ(post({{"action", "use_default_client"}}).json()["error"],
            "Choose a Google OAuth client JSON of type Desktop app");
  // Neither the refused web client nor the failed switch to a default may disturb the client
  // imported earlier.
  EXPECT_EQ(get().json()["client_source"], "custom");
  // The built-in client has the same id and differs in its secret, so client_source is what shows
  // that the switch took place.
  setBuiltinGmailClientForTesting(
      json{{"installed", {{"client_id", kClientID}, {"client_secret", "built-in"}}}}.dump());
  EXPECT_EQ(post({{"action", "use_default_client"}}).status, 200);
  EXPECT_EQ(get().json()["client_source"], "kelto");
}

TEST_F(MailAPITest, ASignInThroughTheLoopbackCallbackStoresTheAccount) {
  importClient();
  // The mixed case is deliberate input for two checks below: the flow reports the address as
  // Google gave it, while the stored row holds it in lower case.
  google_->profileEmail("User@Example.com");
  Callback c = connect({{"mode", "full"}});
  ASSERT_FALSE(c.flow.empty());
  const std::string query = c.url.substr(c.url.find('?') + 1);
  std::vector<std::string> keys;
  for (const auto& [k, v] : http::parseQuery(query)) keys.push_back(k);
  // The authorization URL lists its parameters in alphabetical order, whatever order they were
  // added in.
  EXPECT_TRUE(std::ranges::is_sorted(keys));
  EXPECT_NE(query.find("access_type=offline"), std::string::npos);
  EXPECT_NE(query.find("code_challenge_method=S256"), std::string::npos);
  EXPECT_NE(query.find("prompt=consent+select_account"), std::string::npos);
  EXPECT_TRUE(c.redirect.starts_with("http://127.0.0.1:") && c.redirect.ends_with("/oauth2/callback")) << c.redirect;
  // The fixture's file receives the URL handed to the browser opener. The check polls because the
  // file need not be written by the time the sign-in returns.
  EXPECT_TRUE(eventually([&] { return readTestFile(opened_) == c.url; }));

  EXPECT_EQ(c.status, 200) << c.body;
  EXPECT_EQ(c.body,
            "Gmail connected. You can close this tab and return to Kelto Settings to choose project access.\n");
  json flow = get("flow=" + c.flow).json();
  EXPECT_EQ(flow["status"], "connected");
  EXPECT_EQ(flow["email"], "User@Example.com");
  EXPECT_EQ(rows("SELECT email, full_access FROM gmail_accounts"), std::vector<std::string>{"user@example.com|1"});

  // A replayed callback (if the listener still answers) finds the sign-in used up.
  auto again = callback(c.redirect + "?state=" + c.state + "&code=c1");
  // A status of 0 means that nobody answered, which is fine because the listener may already be
  // closed. If there is an answer, it has to be the refusal.
  if (again.first != 0) {
    EXPECT_EQ(again.first, 400);
    EXPECT_EQ(again.second, "Invalid or expired Google sign-in\n");
  }
  // The replay must not turn a finished sign-in into a failed one.
  EXPECT_EQ(get("flow=" + c.flow).json()["status"], "connected");
}

TEST_F(MailAPITest, TheCallbackRefusesStrangersAndWrongStatesWithoutChangingTheSignIn) {
  importClient();
  // Posts the action directly instead of using connect(), which would also run the callback. The
  // sign-in has to stay pending while the wrong callbacks are tried.
  Answer a = post({{"action", "connect"}, {"mode", "readonly"}});
  ASSERT_EQ(a.status, 200) << a.body;
  const std::string url = a.json()["authorization_url"];
  std::string redirect;
  for (const auto& [k, v] : http::parseQuery(url.substr(url.find('?') + 1))) {
    if (k == "redirect_uri") redirect = v;
  }
  const std::string port = redirect.substr(17, redirect.find('/', 17) - 17);
  struct Case {
    std::string name, url, method, host;
    std::string answer;
  };
  const std::string root = redirect.substr(0, redirect.find("/oauth2"));
  // Path, method and Host header are judged first and share one text. Even localhost with the
  // right port is refused as Host, since the redirect names 127.0.0.1. A wrong or absent state
  // gets the sign-in text instead.
  const std::vector<Case> cases = {
      {"other path", root + "/other?state=x&code=c", "GET", "", "Invalid callback\n"},
      {"other method", redirect + "?state=x&code=c", "POST", "", "Invalid callback\n"},
      {"other host", redirect + "?state=x&code=c", "GET", "localhost:" + port, "Invalid callback\n"},
      {"wrong state", redirect + "?state=x&code=c", "GET", "", "Invalid or expired Google sign-in\n"},
      {"no state", redirect + "?code=c", "GET", "", "Invalid or expired Google sign-in\n"},
  };
  const std::string flow = a.json()["flow"];
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [status, body] = callback(c.url, c.method, c.host);
    EXPECT_EQ(status, 400);
    EXPECT_EQ(body, c.answer);
    // Checked after each attempt, so a stray callback that used up or failed the sign-in is caught
    // at the row that did it.
    EXPECT_EQ(get("flow=" + flow).json()["status"], "pending");
  }
  EXPECT_EQ(post({{"action", "cancel"}, {"flow", flow}}).status, 200);
  EXPECT_EQ(get("flow=" + flow).json()["status"], "cancelled");
}

TEST_F(MailAPITest, ASignInThatGetsLessThanItAskedForEndsInAnError) {
  importClient();
  // Full access is requested below but just the read scope is granted, so the sign-in must fail
  // rather than store a weaker account.
  google_->grantScope("https://www.googleapis.com/auth/gmail.readonly");
  Callback c = connect({{"mode", "full"}});
  EXPECT_EQ(c.status, 400);
  // The browser tab gets a general sentence; the specific reason is read from the flow afterwards.
  EXPECT_EQ(c.body, "Gmail connection failed. Return to Kelto Settings to see the error.\n");
  json flow = get("flow=" + c.flow).json();
  EXPECT_EQ(flow["status"], "error");
  EXPECT_EQ(flow["error"], "Google did not grant the requested Gmail access. Connect again and allow that access");
  EXPECT_TRUE(rows("SELECT id FROM gmail_accounts").empty());

  // Lifts the narrowed scope first, so that the missing refresh token is the one thing wrong with
  // the second sign-in.
  google_->grantScope(std::nullopt);
  google_->withholdRefreshToken(true);
  Callback offline = connect({{"mode", "full"}}, "c2");
  EXPECT_EQ(get("flow=" + offline.flow).json()["error"],
            "Google did not return offline access. Remove Kelto from Google account connections and connect again");
  EXPECT_TRUE(rows("SELECT id FROM gmail_accounts").empty());
}

TEST_F(MailAPITest, GrantsNeedAProjectAndGoWithTheAccountOrTheProject) {
  const std::string account = connectedAccount();
  ASSERT_FALSE(account.empty());
  Answer missing = post({{"action", "grant"}, {"account_id", account}, {"project_id", "nope"}, {"mode", "full"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.body, "{\"error\":\"Choose an existing project\"}\n");

  const std::string p1 = saveNamed("Alpha");
  const std::string p2 = saveNamed("Beta");
  for (const std::string& p : {p1, p2}) {
    Answer ok = post({{"action", "grant"}, {"account_id", account}, {"project_id", p}, {"mode", "full"}});
    EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  }
  json listed = get().json()["accounts"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["provider"], "gmail");
  // One account can serve several projects, and each grant is listed separately under it.
  EXPECT_EQ(listed[0]["grants"].size(), 2u);
  EXPECT_EQ(listed[0]["grants"][0]["project_id"], p1);
  EXPECT_EQ(listed[0]["grants"][0]["mode"], "full");

  // The cascade of a project delete (foreign keys on) takes its grant along.
  ASSERT_TRUE(deleteProject(p2));
  EXPECT_EQ(rows("SELECT project_id FROM gmail_project_accounts"), std::vector<std::string>{p1});

  // Written straight to the table so that the disconnect below has a Google access row to remove
  // besides the project grant.
  exec("INSERT INTO google_project_access (project_id, account_id, access_json) VALUES (?, ?, '{}')",
       dbArgs(p1, account));
  EXPECT_EQ(post({{"action", "disconnect"}, {"account_id", account}}).status, 200);
  EXPECT_TRUE(rows("SELECT id FROM gmail_accounts").empty());
  EXPECT_TRUE(rows("SELECT project_id FROM gmail_project_accounts").empty());
  EXPECT_TRUE(rows("SELECT project_id FROM google_project_access").empty());
}

TEST_F(MailAPITest, AMerrowelMailboxIsCheckedSealedAndGivenASendingToken) {
  Answer ok = post({{"action", "connect_merrowel"}, {"token", kBotToken}, {"email", "box@example.com"}, {"mode", "full"}});
  ASSERT_EQ(ok.body, "{\"ok\":true}\n");
  auto listing = fake_->requests("GET", "/api/emails");
  ASSERT_EQ(listing.size(), 1u);
  // Connecting tries the token with the smallest listing, one item from the start, and makes a
  // single request for it.
  EXPECT_EQ(listing[0].rawQuery, "limit=1&offset=0");
  const auto digest = sha256(kBotToken);
  // The id is the prefix plus the first 16 bytes of the token's SHA-256 as 32 hex digits. It
  // follows from the token alone, so connecting the same token again arrives at the same id.
  const std::string id = "merrowel:" + hexEncode(std::span<const std::uint8_t>(digest.data(), 16));
  EXPECT_EQ(rows("SELECT id, email, full_access FROM merrowel_accounts"),
            std::vector<std::string>{id + "|box@example.com|1"});

  // A null item list is refused even though a total of 0 would fit an empty mailbox; items has to
  // be a real list.
  merrowel_->listing({{"items", nullptr}, {"total", 0}});
  Answer bad = post({{"action", "connect_merrowel"}, {"token", kBotToken}, {"email", "box@example.com"}, {"mode", "full"}});
  EXPECT_EQ(bad.json()["error"], "Merrowel returned an invalid mailbox listing");

  fake_->clearRequests();
  Answer inbound = post({{"action", "connect_merrowel"},
                         {"token", fake_->baseURL() + "/api/inbound/abcdefghijklmnopqrst"},
                         {"email", "box@example.com"},
                         {"mode", "full"}});
  EXPECT_EQ(inbound.json()["error"],
            "This is an inbound webhook URL. Create a mailbox Bot token (mwbot_...) in Merrowel instead");
  // The inbound URL is recognised from its text, so the token inside it is never sent anywhere.
  EXPECT_EQ(fake_->requestCount(), 0u);

  const std::string host = fake_->baseURL().substr(7);
  const std::string sending = "https://" + host + "/api/outbound/sendtokenabcdefghijk";
  EXPECT_EQ(post({{"action", "merrowel_sending"}, {"account_id", id}, {"token", sending}}).body, "{\"ok\":true}\n");
  std::string sealed = rows("SELECT send_credentials FROM merrowel_accounts")[0];
  // What is sealed is the bare token, not the URL that was pasted. A failed decryption yields the
  // question mark and so fails the comparison.
  EXPECT_EQ(vaultDecrypt(sealed).value_or("?"), "sendtokenabcdefghijk");
  json account = get().json()["accounts"][0];
  EXPECT_EQ(account["provider"], "merrowel");
  EXPECT_EQ(account["sending_configured"], true);
  EXPECT_FALSE(account.contains("google"));

  const std::string project = saveNamed("Mail");
  // The Google options sent along do not make a grant for a Merrowel account fail.
  EXPECT_EQ(post({{"action", "grant"}, {"account_id", id}, {"project_id", project}, {"mode", "full"},
                  {"google", {{"filters", "full"}}}})
                .status,
            200);
  // Lowering the connection to readonly caps later grants: the same full grant that succeeded
  // above is now refused.
  EXPECT_EQ(post({{"action", "merrowel_access"}, {"account_id", id}, {"mode", "readonly"}}).status, 200);
  EXPECT_EQ(post({{"action", "grant"}, {"account_id", id}, {"project_id", project}, {"mode", "full"}}).json()["error"],
            "Enable full access for this Merrowel connection first");
  EXPECT_EQ(post({{"action", "disconnect"}, {"account_id", id}}).status, 200);
  EXPECT_TRUE(rows("SELECT id FROM merrowel_accounts").empty());
  EXPECT_TRUE(rows("SELECT account_id FROM merrowel_project_accounts").empty());
}

// Stores the account's token as expiring in the given number of seconds.
void setExpiry(const std::string& account, std::chrono::seconds in) {
  auto creds = googleAccountCredentials(account);
  // An ASSERT in a helper returns from the helper alone. The calling test goes on with the old
  // expiry, so look for this failure first when a later check seems odd.
  ASSERT_TRUE(creds) << creds.error().text();
  creds->token.expiry = std::chrono::system_clock::now() + in;
  // The column holds sealed text, so the changed record has to be encoded and encrypted again
  // before it is written back.
  auto sealed = vaultEncrypt(encodeGmailCredentials(*creds));
  ASSERT_TRUE(sealed);
  ASSERT_TRUE(agentDB()->exec(Context(), "UPDATE gmail_accounts SET credentials=? WHERE id=?", dbArgs(*sealed, account)));
}

// Builds one entry of the fake calendar list. The summary is made from the id, so calendar a is
// called Cal a, which the grant test looks for in the stored access.
json calendar(std::string id, std::string role) {
  return {{"id", id}, {"summary", "Cal " + id}, {"timeZone", "UTC"}, {"accessRole", role}, {"primary", false}};
}

TEST_F(MailAPITest, TheCalendarCatalogRefreshesAnExpiringTokenFirst) {
  // Must precede the connection, because the lifetime is fixed when the token is issued. 30
  // seconds is inside the last minute before expiry, so the first use already needs a refresh.
  google_->expiresIn(30);
  const std::string account = connectedAccount({{"mode", "full"}, {"google_auth", {{"calendar", "readonly"}}}});
  ASSERT_FALSE(account.empty());
  // The list reads what the account offers from its sealed credentials.
  EXPECT_EQ(get().json()["accounts"][0]["google"], (json{{"calendar", "readonly"}, {"filters", false}}));
  // Two entries per page put a and b on the first page and c on the second, so the reader has to
  // follow a page token.
  google_->calendars({calendar("a", "owner"), calendar("b", "reader"), calendar("c", "freeBusyReader")}, 2);
  // Drops the sign-in's requests so that index 0 below is the first one caused by the catalog.
  fake_->clearRequests();
  Answer a = post({{"action", "calendar_catalog"}, {"account_id", account}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.json()["calendars"].size(), 3u);
  EXPECT_EQ(a.json()["calendars"][0]["accessRole"], "owner");
  auto seen = fake_->requests();
  ASSERT_GE(seen.size(), 3u);
  // The refresh comes before the list is read; the page token p1 then appears in the second list
  // query.
  EXPECT_EQ(seen[0].path, "/token");
  EXPECT_NE(seen[0].body.find("grant_type=refresh_token"), std::string::npos);
  EXPECT_EQ(seen[1].path, "/calendar/v3/users/me/calendarList");
  EXPECT_EQ(seen[1].rawQuery, "maxResults=250&showHidden=true");
  EXPECT_EQ(seen[2].rawQuery, "maxResults=250&pageToken=p1&showHidden=true");

  // The refreshed token also lives just 30 seconds, so the next catalog call must refresh again
  // and meets this refusal.
  google_->refuseRefresh(400);
  const auto before = rows("SELECT credentials, full_access FROM gmail_accounts");
  Answer refused = post({{"action", "calendar_catalog"}, {"account_id", account}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error"],
            "Google authorization expired or was declined (HTTP 400). Connect the account again");
  // A refused refresh leaves the sealed credentials and the access flag as they were, so the
  // account stays listed and can be connected again.
  EXPECT_EQ(rows("SELECT credentials, full_access FROM gmail_accounts"), before);
}

TEST_F(MailAPITest, TokensAreUsedUntilAMinuteBeforeExpiryAndANarrowedRefreshDropsFullAccess) {
  const std::string account = connectedAccount();
  ASSERT_FALSE(account.empty());
  const auto stored = googleAccountCredentials(account);
  ASSERT_TRUE(stored);
  // 75 seconds is more than the one-minute margin, so the stored token is used as it is. The 45
  // seconds set further down are inside it and force a refresh.
  setExpiry(account, std::chrono::seconds(75));
  EXPECT_EQ(gmailAccessToken(Context(), account).value_or("?"), stored->token.accessToken);
  EXPECT_EQ(google_->grants("refresh_token"), 0u);

  // Google may return fewer scopes on a refresh than at sign-in. The refresh still succeeds, but
  // the full_access flag has to follow what was really granted.
  google_->grantScope("https://www.googleapis.com/auth/gmail.readonly");
  setExpiry(account, std::chrono::seconds(45));
  auto fresh = gmailAccessToken(Context(), account);
  ASSERT_TRUE(fresh) << fresh.error().text();
  EXPECT_NE(*fresh, stored->token.accessToken);
  EXPECT_EQ(google_->grants("refresh_token"), 1u);
  // The refresh replaces the access token and keeps the refresh token, which the account needs for
  // the next renewal.
  EXPECT_EQ(googleAccountCredentials(account)->token.refreshToken, stored->token.refreshToken);
  EXPECT_EQ(rows("SELECT full_access FROM gmail_accounts"), std::vector<std::string>{"0"});

  EXPECT_EQ(gmailAccessToken(Context(), "gone").error().text(), "Gmail account disconnected");
}

TEST_F(MailAPITest, ACalendarGrantIsValidatedWithGoogleBeforeAnyLockIsTaken) {
  const std::string account = connectedAccount({{"mode", "full"}, {"google_auth", {{"calendar", "full"}}}});
  ASSERT_FALSE(account.empty());
  const std::string project = saveNamed("Calendars");
  google_->calendars({calendar("a", "owner"), calendar("b", "reader")});
  // Atomic because the fake's handler sets it while the test's thread waits for the answer.
  std::atomic<bool> metaFree{false};
  fake_->intercept("GET", "/calendar/v3/users/me/calendarList",
                   [&](const RecordedRequest& req, const Responder& next) {
                     // Runs while the grant is waiting for Google. Obtaining the lock here shows
                     // the grant does not hold it during the network call, where a slow answer
                     // would block whoever else needs it. The lock is released when the handler
                     // returns.
                     std::unique_lock meta(sessionMetaLock(), std::try_to_lock);
                     metaFree = meta.owns_lock();
                     return next(req);
                   });
  auto grant = [&](json calendars) {
    return post({{"action", "grant"},
                 {"account_id", account},
                 {"project_id", project},
                 {"mode", "full"},
                 {"google", {{"filters", ""}, {"calendars", calendars}}}});
  };
  EXPECT_EQ(grant(json::array({{{"id", "a"}, {"mode", "full"}}, {{"id", "b"}, {"mode", "readonly"}}})).status, 200);
  EXPECT_TRUE(metaFree.load());
  json stored = parseJSON(rows("SELECT access_json FROM google_project_access")[0]).value_or(json());
  // The request carried an id and a mode, so the stored name can come from nowhere but Google's
  // list.
  EXPECT_EQ(stored["calendars"][0]["name"], "Cal a");

  struct Case {
    std::string name;
    json calendars;
    std::string error;
  };
  // Calendar a is owned and b can just be read. Asking for a twice is refused even though the
  // modes differ, and full access to b gets its own text because the calendar exists but its role
  // does not allow edits.
  const std::vector<Case> cases = {
      {"unknown", json::array({{{"id", "z"}, {"mode", "readonly"}}}),
       "Choose distinct available calendars with readonly or full access"},
      {"twice", json::array({{{"id", "a"}, {"mode", "readonly"}}, {{"id", "a"}, {"mode", "full"}}}),
       "Choose distinct available calendars with readonly or full access"},
      {"edit mode", json::array({{{"id", "a"}, {"mode", "edit"}}}),
       "Choose distinct available calendars with readonly or full access"},
      {"reader edits", json::array({{{"id", "b"}, {"mode", "full"}}}), "This calendar does not allow editing events"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(grant(c.calendars).json()["error"], c.error);
  }
  json many = json::array();
  // 101 entries are one more than allowed. None of these ids exists at Google, so the limit text
  // together with the zero request count shows that the size is checked before the list is read.
  for (int i = 0; i < 101; ++i) many.push_back({{"id", std::to_string(i)}, {"mode", "readonly"}});
  fake_->clearRequests();
  EXPECT_EQ(grant(many).json()["error"], "Select at most 100 calendars per project");
  EXPECT_EQ(fake_->requestCount(), 0u);

  // A reconnection while the calendars are read: the checked list belongs to another connection.
  fake_->intercept("GET", "/calendar/v3/users/me/calendarList",
                   [&](const RecordedRequest& req, const Responder& next) {
                     auto creds = googleAccountCredentials(account);
                     // Swapping the refresh token before the list is answered puts the
                     // reconnection between the grant's start and its save. The grant must notice
                     // that the account is no longer the one it checked and refuse to save.
                     creds->token.refreshToken = "1//another";
                     auto sealed = vaultEncrypt(encodeGmailCredentials(*creds));
                     (void)agentDB()->exec(Context(), "UPDATE gmail_accounts SET credentials=? WHERE id=?",
                                           dbArgs(*sealed, account));
                     return next(req);
                   });
  EXPECT_EQ(grant(json::array({{{"id", "a"}, {"mode", "readonly"}}})).json()["error"],
            "The Google account changed while saving; try again");
  // The two calendars of the first successful grant are still stored, so none of the refusals
  // since then replaced them.
  EXPECT_EQ(parseJSON(rows("SELECT access_json FROM google_project_access")[0]).value_or(json())["calendars"].size(),
            2u);
}

TEST_F(MailAPITest, NoSecretReachesTheLogTheAnswersOrTheDatabaseInTheClear) {
  const std::string account = connectedAccount({{"mode", "full"}, {"google_auth", {{"calendar", "readonly"}}}});
  ASSERT_FALSE(account.empty());
  google_->expiresIn(10);
  ASSERT_TRUE(post({{"action", "connect_merrowel"}, {"token", kBotToken}, {"email", "box@example.com"}, {"mode", "full"}})
                  .status == 200);
  const std::string id = rows("SELECT id FROM merrowel_accounts")[0];
  ASSERT_EQ(post({{"action", "merrowel_sending"}, {"account_id", id}, {"token", "sendtokenabcdefghijk"}}).status, 200);
  (void)post({{"action", "calendar_catalog"}, {"account_id", account}});
  google_->refuseRefresh(401);
  // Expiring the token forces the refused refresh, so the error path also gets a chance to leak
  // something into the log or the answers.
  setExpiry(account, std::chrono::seconds(0));
  (void)post({{"action", "calendar_catalog"}, {"account_id", account}});
  (void)get();

  std::vector<std::string> secrets = google_->issuedSecrets();
  // Without this, an empty list would let the search below pass without looking for any Google
  // token.
  ASSERT_GE(secrets.size(), 2u);
  secrets.insert(secrets.end(), {std::string(kClientSecret), std::string(kBotToken), "sendtokenabcdefghijk"});
  const std::string db = databaseBytes();
  std::string log;
  for (const auto& line : logsContaining("")) log += line + "\n";
  for (const std::string& s : secrets) {
    SCOPED_TRACE(s);
    EXPECT_EQ(db.find(s), std::string::npos);
    EXPECT_EQ(log.find(s), std::string::npos);
    // Looks through the answers the fixture has collected, which covers the calls above whose
    // results were thrown away.
    for (const std::string& a : answers_) EXPECT_EQ(a.find(s), std::string::npos) << a;
  }
}

}  // namespace
}  // namespace kelto::testing
