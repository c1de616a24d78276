// The Google client's pure rules and its REST layer's answers to odd responses.
#include "mail/google_client.hpp"

#include <gtest/gtest.h>

#include "mail/google_accounts.hpp"
#include "mail/merrowel_accounts.hpp"
#include "mail/tests/mail_fixture.hpp"

namespace kelto::testing {
namespace {

using nlohmann::json;

// Checks the mail clients' input rules with direct calls, then two request functions against
// scripted HTTP answers. The cases are mostly table rows that pair an input with its exact outcome
// or error text, and SCOPED_TRACE names the row that failed. The request test takes its fake
// server from the shared mail fixture: it scripts a route, makes the call and compares the text
// that comes back. Requests stay recorded on the fake until they are cleared, so the order of
// scripting, calling and clearing matters there.
const std::string kPrefix = "https://www.googleapis.com/auth/";

TEST(GmailScopeTest, WiderScopesCoverOnlyWhatTheyImply) {
  struct Case {
    std::string granted, required;
    bool covered;
  };
  // A wide scope stands in for a narrower one, never the reverse: gmail.modify covers
  // gmail.readonly, but gmail.readonly does not cover gmail.modify. The full mail scope still does
  // not cover gmail.settings.basic. An empty requirement counts as not covered, and runs of spaces
  // or tabs between scopes are ignored.
  const std::vector<Case> cases = {
      {"https://mail.google.com/", kPrefix + "gmail.modify " + kPrefix + "gmail.readonly", true},
      {kPrefix + "gmail.modify", kPrefix + "gmail.readonly", true},
      {kPrefix + "gmail.readonly", kPrefix + "gmail.modify", false},
      {kPrefix + "gmail.modify", kPrefix + "gmail.settings.basic", false},
      {"https://mail.google.com/", kPrefix + "gmail.settings.basic", false},
      {kPrefix + "calendar", kPrefix + "calendar.calendarlist.readonly " + kPrefix + "calendar.events", true},
      {kPrefix + "calendar.events", kPrefix + "calendar.events.readonly", true},
      {kPrefix + "calendar.events.readonly", kPrefix + "calendar.events", false},
      {kPrefix + "gmail.modify", "", false},
      {"  " + kPrefix + "gmail.readonly\t\t" + kPrefix + "calendar ", kPrefix + "calendar.events", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.granted + " | " + c.required);
    EXPECT_EQ(hasGmailScope(c.granted, c.required), c.covered);
  }
  // The comparison fixes the order and the single spaces of the scope string as well as its
  // members. A refusal would turn into an empty string through value_or and fail the same check.
  EXPECT_EQ(googleAccessScopes("full", true, "readonly").value_or(""),
            kPrefix + "gmail.modify " + kPrefix + "gmail.settings.basic " + kPrefix +
                "calendar.calendarlist.readonly " + kPrefix + "calendar.events.readonly");
  EXPECT_EQ(googleAccessScopes("full", false, "edit").error().text(), "Calendar access must be readonly or full");
  EXPECT_EQ(googleAccessScopes("all", false, "").error().text(), "Choose readonly or full access");
  // The reverse direction: a granted scope string is read back into the option that asks for it.
  EXPECT_EQ(googleOptionsFromScopes(kPrefix + "calendar").calendar, "full");
}

TEST(GmailClientTest, OnlyADesktopClientWithGooglesIdAndASecretIsAccepted) {
  const std::string id(kClientID);
  struct Case {
    std::string name, json;
    bool ok;
  };
  // Keys beyond the id and secret do not matter, but the top-level key must be installed, the id
  // needs its expected ending, and the secret must not be empty.
  const std::vector<Case> cases = {
      {"desktop with extra keys",
       json{{"installed",
             {{"client_id", id}, {"client_secret", "x"}, {"project_id", "p"}, {"redirect_uris", {"http://localhost"}}}}}
           .dump(),
       true},
      {"web", json{{"web", {{"client_id", id}, {"client_secret", "x"}}}}.dump(), false},
      {"no suffix", json{{"installed", {{"client_id", "123456789012-abcdefghijklmnopqrstuvwxyz012345"}, {"client_secret", "x"}}}}.dump(), false},
      {"empty secret", json{{"installed", {{"client_id", id}, {"client_secret", ""}}}}.dump(), false},
      {"malformed", "{\"installed\":", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseGmailClient(c.json);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      // All refusals share one text, so broken JSON and a web client read the same to the user.
      EXPECT_EQ(r.error().text(), "Choose a Google OAuth client JSON of type Desktop app");
    }
  }
  auto random = gmailRandom();
  ASSERT_TRUE(random);
  // 43 characters is the length of 32 bytes in unpadded base64 (256 bits at 6 per character,
  // rounded up). The URL-safe alphabet lets the value go into a query without escaping.
  EXPECT_EQ(random->size(), 43u);
  EXPECT_EQ(random->find_first_of("+/="), std::string::npos);
}

TEST(GmailClientTest, TheCredentialRecordReadsBackAndRefusesWrongShapes) {
  const GmailCredentials written{.client = {.clientId = "c", .clientSecret = "s"},
                                 .token = {.accessToken = "a", .refreshToken = "r", .scope = "x y", .expiry = {}},
                                 .services = GoogleAuthOptions{.filters = true, .calendar = "readonly"}};
  auto read = decodeGmailCredentials(encodeGmailCredentials(written));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->client.clientSecret, "s");
  EXPECT_EQ(read->token.accessToken, "a");
  EXPECT_EQ(read->token.refreshToken, "r");
  // The services member is optional, so its presence has to be asserted before the dereference
  // below.
  ASSERT_TRUE(read->services);
  EXPECT_EQ(read->services->calendar, "readonly");

  struct Case {
    std::string text, error;  // error empty: decodes
  };
  // A missing client or token and a null services still decode, leaving services unset. A member
  // of the wrong type, or a top level that is no object, is refused, each with its own text.
  const std::vector<Case> cases = {
      {R"({"token":{"access_token":"a"}})", ""},
      {R"({"client":{"client_id":"c"},"services":null})", ""},
      {R"({"client":"c","token":{}})", "Google credentials are malformed"},
      {R"({"client":{},"token":[]})", "Google credentials are malformed"},
      {R"([])", "Google credentials are not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = decodeGmailCredentials(c.text);
    EXPECT_EQ(r ? "" : r.error().text(), c.error);
    if (r) {
      EXPECT_FALSE(r->services);
    }
  }
}

TEST(MerrowelRulesTest, SendingTokensPagesAndMailboxInputs) {
  ScopedEnv env;
  env.set("KELTO_MERROWEL_BASE_URL", "https://mail.example.test")
      .set("KELTO_MERROWEL_BOT_PREFIX", "mwbot_")
      .set("KELTO_MERROWEL_ADMIN_PREFIX", "mwadm_");
  const std::string token = "abcdefghijklmnopqrst";
  const std::string atHost = "Use the inbound or outbound URL of this mailbox at https://mail.example.test";
  const std::string path = "Use this mailbox's /api/inbound/ or /api/outbound/ URL";
  const std::string notSending =
      "Enter the mailbox sending token or its inbound/outbound URL, not a Bot or administrator token";
  struct Case {
    std::string text, want;  // want: the token, or the error text
  };
  // Outer spaces are trimmed and both URL kinds reduce to the bare token. A query mark, a
  // fragment, a user part or another host gives the host error even when the token is right. An
  // http URL is not taken as a mailbox URL at all, so it falls through to the general text.
  const std::vector<Case> cases = {
      {"  " + token + " ", token},
      {"https://mail.example.test/api/inbound/" + token, token},
      {"https://mail.example.test/api/outbound/" + token, token},
      {"https://mail.example.test/api/outbound/" + token + "?", atHost},
      {"https://mail.example.test/api/outbound/" + token + "#x", atHost},
      {"https://other.example/api/outbound/" + token, atHost},
      {"https://u@mail.example.test/api/outbound/" + token, atHost},
      {"http://mail.example.test/api/outbound/" + token, notSending},
      {"https://mail.example.test/api/outbound", path},
      {"https://mail.example.test/api/outbound/", path},
      {"https://mail.example.test/api/send/" + token, path},
      {"mwbot_" + token, notSending},
      {"mwadm_" + token, notSending},
      {"short", notSending},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = merrowelSendingToken(c.text);
    // One column serves both outcomes, so a token accepted by mistake shows up as a mismatch with
    // the expected error text.
    EXPECT_EQ(r ? *r : r.error().text(), c.want);
  }
  // At most nine digits pass: 123456789 is accepted and 1234567890 is not.
  for (const auto& [page, ok] : std::vector<std::pair<std::string, bool>>{
           {"", true}, {"0", true}, {"123456789", true}, {"1234567890", false}, {"-1", false}, {"a", false}}) {
    SCOPED_TRACE(page);
    EXPECT_EQ(merrowelPage(page).has_value(), ok);
  }
  EXPECT_EQ(merrowelPage("").value_or(""), "0");

  const std::string bot = "mwbot_" + token;
  const std::string needBot =
      "Enter a mailbox-scoped Merrowel Bot token (mwbot_...), not an inbound URL or an administrator token";
  struct Input {
    std::string token, email, access, error;
  };
  // Each row spoils one input. The first has 15 characters after the prefix and is too short,
  // while the 20 used in bot get past the token check, as the later rows' email and access errors
  // show.
  const std::vector<Input> inputs = {
      {"mwbot_" + token.substr(0, 15), "box@example.com", "full", needBot},
      {"mwadm_" + token, "box@example.com", "full", needBot},
      {bot, "Box <box@example.com>", "full", "Enter the email address of this Merrowel mailbox"},
      {bot, "box@exam\r\nple.com", "full", "Enter the email address of this Merrowel mailbox"},
      {bot, "box@", "full", "Enter the email address of this Merrowel mailbox"},
      {bot, "box@example.com", "write", "Choose readonly or full access"},
  };
  for (const Input& in : inputs) {
    SCOPED_TRACE(in.token + " " + in.email + " " + in.access);
    auto r = connectMerrowel(Context(), in.token, in.email, in.access);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), in.error);
  }
}

// Gives the request tests their own suite name while reusing the fixture and its fake server.
class GoogleRequestTest : public MailAPITest {};

TEST_F(GoogleRequestTest, OddAnswersBecomeTheirTextsAndNothingFollowsARedirect) {
  const size_t limit = 64;
  // Two quotes around 62 letters make 64 bytes of valid JSON, exactly the limit.
  const std::string exact = "\"" + std::string(limit - 2, 'a') + "\"";
  struct Case {
    std::string name;
    ScriptedResponse answer;
    std::string gmail;   // gmailRequestLimit's outcome ("" for success)
    std::string google;  // googleRequest's outcome on the Calendar base
  };
  // The row one byte over appends a space, which leaves the JSON valid, so size alone can refuse
  // it. The cut row stops after 3 bytes of an otherwise good body.
  const std::vector<Case> cases = {
      {"exactly the limit", ScriptedResponse{.body = exact}, "", ""},
      {"one byte more", ScriptedResponse{.chunks = {{.data = exact + " "}}}, "Gmail response exceeds the download size limit", ""},
      {"empty", ScriptedResponse{.body = ""}, "Gmail response could not be read", "Google response was not valid JSON"},
      {"not JSON", ScriptedResponse{.body = "<html>"}, "Gmail response could not be read",
       "Google response was not valid JSON"},
      {"denied", jsonAnswer(403, json::object()),
       "Gmail denied access (403). Check that Gmail API is enabled in Google Cloud and reconnect with the required "
       "permissions",
       "Google denied access (403). Check the Gmail/Calendar API is enabled in Google Cloud, reconnect with the "
       "required permissions, and check calendar sharing access"},
      {"expired", jsonAnswer(401, json::object()),
       "Gmail returned HTTP 401; check the account's connection and granted permissions",
       "Google returned HTTP 401; check the selected account, resource and permissions"},
      {"redirect", ScriptedResponse{.status = 302}.header("Location", fake_->baseURL() + "/elsewhere"),
       "Gmail returned HTTP 302; check the account's connection and granted permissions",
       "Google returned HTTP 302; check the selected account, resource and permissions"},
      {"dropped", ScriptedResponse{.closeWithoutAnswer = true},
       "Gmail connection interrupted; try reading or downloading again",
       "Google connection interrupted; try reading again"},
      {"cut", ScriptedResponse{.status = 200, .body = exact, .chunks = {{.data = "x"}}, .dropAfterBytes = 3},
       "Gmail response could not be read", "Google response could not be read or exceeds 8 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->route("*", "/gmail/v1/users/me/x", {c.answer});
    fake_->route("*", "/calendar/v3/x", {c.answer});
    json answer;
    auto g = gmailRequestLimit(Context(), "t", "GET", "/x", nullptr, &answer, limit);
    EXPECT_EQ(g ? "" : g.error().text(), c.gmail);
    // googleRequest takes no limit argument and its own bound is far larger, so 65 bytes would not
    // be refused there.
    if (c.name != "one byte more") {
      auto h = googleRequest(Context(), "t", "GET", googleCalendarAPIBase(), "/x", nullptr, &answer);
      EXPECT_EQ(h ? "" : h.error().text(), c.google);
    }
  }
  // The redirect row pointed at this path on the same fake, so a followed redirect would have been
  // recorded here.
  EXPECT_TRUE(fake_->requests("GET", "/elsewhere").empty());

  // A dropped connection on a send leaves it open whether the message went out, so the text warns
  // against a retry instead of suggesting one as it does for reads.
  fake_->route("POST", "/gmail/v1/users/me/messages/send", {ScriptedResponse{.closeWithoutAnswer = true}});
  json msg = {{"raw", "x"}};
  EXPECT_EQ(gmailRequestLimit(Context(), "t", "POST", "/messages/send", &msg, nullptr, limit).error().text(),
            "Gmail connection interrupted; do not retry a send until checking whether it was delivered");
  // These 100 bytes are not JSON either. Getting the size error shows that the limit is applied
  // before parsing.
  fake_->route("*", "/gmail/v1/users/me/big",
               {ScriptedResponse{.body = std::string(100, 'a')}});
  EXPECT_EQ(gmailRequestLimit(Context(), "t", "GET", "/big", nullptr, &msg, limit).error().text(),
            "Gmail response exceeds the download size limit");

  fake_->clearRequests();
  // A trailing slash or another version is enough to make the base unknown. The zero count below
  // shows it is refused before anything is sent, which is why the earlier requests were cleared.
  for (const std::string& base : {googleCalendarAPIBase() + "/", fake_->baseURL() + "/calendar/v4"}) {
    EXPECT_EQ(googleRequest(Context(), "t", "GET", base, "/x", nullptr, nullptr).error().text(), "Unknown Google API");
  }
  EXPECT_EQ(fake_->requestCount(), 0u);
}

}  // namespace
}  // namespace kelto::testing
