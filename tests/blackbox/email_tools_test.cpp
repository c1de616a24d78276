// The email tools of a project's conversation through /chat: the fake model calls them, the
// fake Google answers as Gmail, and the checks read the results the model gets back and the
// requests Gmail saw. The Google account is connected through the web UI's sign-in.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "fakes/google_dialect.hpp"
#include "fakes/merrowel_dialect.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::json;

// Drives the email tools from model turns in a single conversation, which SetUp() places in
// project p1. The agent's provider addresses point at one fake server that plays Google and a
// second mail provider. A test connects a mailbox and grants it to p1 through the web UI's account
// route, loads messages into the fakes, and has toolTurn() issue a list of calls whose results
// return in the same order. Most tests then compare the results with the requests the fake
// recorded; clearRequests() after the setup keeps the sign-in traffic out of those lists.
constexpr std::string_view kConversation = "webui:m1";
// Begins with the bot prefix that extraEnv() hands to the agent; the two have to stay in step.
constexpr std::string_view kBotToken = "mwbot_abcdefghijklmnopqrst";
constexpr std::string_view kSendToken = "sendtok0123456789abcdefXYZ";
const std::string kClientID = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
// The refusal the email_ tools give when the grant does not cover an operation. The gmail_ names
// answer the same situation with a different sentence.
const std::string kRefused =
    "This mailbox does not allow this operation. Check email_accounts for its provider, access and capabilities";

// Builds a message as the Gmail API returns it. The body is base64 in the URL alphabet, while size
// is the length before encoding. Headers come as a list of pairs, so their order and any repeated
// names survive.
Json gmailMessage(const std::string& id, const std::string& thread, const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& body) {
  // Starts as an array, so that a message without headers carries [] and not null.
  Json h = Json::array();
  for (const auto& [k, v] : headers) h.push_back({{"name", k}, {"value", v}});
  return {{"id", id},
          {"threadId", thread},
          {"snippet", "..."},
          {"labelIds", {"INBOX", "UNREAD"}},
          {"payload",
           {{"mimeType", "text/plain"},
            {"filename", ""},
            {"headers", h},
            {"body", {{"size", body.size()}, {"data", base64Encode(body, Base64::kURL)}}}}}};
}

class EmailToolsTest : public ToolAgentTest {
 protected:
  Json baseConfig() const override { return withWebUI(ToolAgentTest::baseConfig()); }
  // The agent reads this environment when it starts, so the addresses are fixed before SetUp()
  // attaches the two provider fakes to the same server.
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = ToolAgentTest::extraEnv();
    const std::string base = fake->baseURL();
    // The browser the sign-in opens: a stub first on PATH that opens nothing.
    writeTestFile(bin.file("xdg-open"), "#!/bin/sh\nexit 0\n");
    // Without the execute bit the search along PATH would pass over the stub and could reach a
    // real browser opener.
    EXPECT_EQ(::chmod(bin.file("xdg-open").c_str(), 0755), 0);
    const char* path = std::getenv("PATH");
    env.insert(env.end(), {{"KELTO_GOOGLE_AUTH_URL", base + "/auth"},
                           {"KELTO_GOOGLE_TOKEN_URL", base + "/token"},
                           {"KELTO_GMAIL_BASE_URL", base},
                           {"KELTO_GOOGLE_CALENDAR_BASE_URL", base},
                           {"KELTO_MERROWEL_BASE_URL", base},
                           {"KELTO_MERROWEL_BOT_PREFIX", "mwbot_"},
                           {"KELTO_MERROWEL_ADMIN_PREFIX", "mwadm_"},
                           {"PATH", bin.path() + ":" + (path ? path : "/usr/bin:/bin")}});
    return env;
  }
  // The fakes are attached once the base SetUp has run; they answer on the server the agent
  // already knows. The rows link the conversation to p1. Grants are made to a project, so without
  // that link the conversation would have no mailbox.
  void SetUp() override {
    ToolAgentTest::SetUp();
    google = std::make_unique<google::FakeGoogle>(*fake);
    merrowel = std::make_unique<merrowel::FakeMerrowel>(*fake, std::string(kBotToken));
    sql("INSERT INTO projects(id, name, created_at, updated_at) VALUES('p1', 'P1', 't', 't');"
        "INSERT INTO session_meta(session_key, project_id) VALUES('webui:m1', 'p1')");
  }

  // A status other than 200 is recorded without ending the test. The parse does not throw either:
  // a body that is not JSON gives a discarded value.
  Json mailAction(const Json& body) {
    auto r = uiRequest("POST", "/ui/api/email-accounts", body.dump());
    EXPECT_EQ(r.status, 200) << body.dump() << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  // user@example.com through the whole sign-in: the consent page is skipped and the browser's
  // return to the loopback listener played; returns the account's id.
  std::string connectGoogle(bool filters = false) {
    // The OAuth client has to be imported before connect, which builds the consent address from
    // it.
    mailAction({{"action", "import_client"}, {"client", {{"installed", {{"client_id", kClientID}, {"client_secret", "s"}}}}}});
    Json start = {{"action", "connect"}, {"mode", "full"}};
    if (filters) start["google_auth"] = {{"filters", true}};
    const Json started = mailAction(start);
    const std::string consent = started.value("authorization_url", "");
    std::string redirect, state, challenge;
    // These values are what the consent page would have received. The redirect address names the
    // agent's own loopback listener, and state has to return unchanged for the agent to recognise
    // its sign-in.
    for (const auto& [k, v] : http::parseQuery(consent.substr(consent.find('?') + 1))) {
      if (k == "redirect_uri") redirect = v;
      if (k == "state") state = v;
      if (k == "code_challenge") challenge = v;
      if (k == "scope" && filters) google->grantScope(v);  // the user consents to all that was asked
    }
    // The fake must know the code, the challenge and the redirect address before the browser's
    // return is played, because the agent answers that return by exchanging the code.
    google->expectCode("c1", challenge, redirect);
    http::ClientRequest back;
    back.method = "GET";
    back.url = redirect + "?state=" + state + "&code=c1";
    back.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(back), 1 << 16);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().text());
    // The id comes from the database, where the completed sign-in stored the account; grant()
    // needs it.
    return std::string(trimSpace(sql("SELECT id FROM gmail_accounts WHERE email='user@example.com'")));
  }
  // Gives p1 access to one mailbox. Filter access is a separate grant and is left out of the
  // request when the argument is empty, so a mailbox with full mode can have no filter access or
  // just read it.
  void grant(const std::string& account, const std::string& mode, const std::string& filters = "") {
    Json body = {{"action", "grant"}, {"account_id", account}, {"project_id", "p1"}, {"mode", mode}};
    if (!filters.empty()) body["google"] = {{"filters", filters}};
    mailAction(body);
  }
  // desk@merrowel.test with full access granted to p1, with the sending token when asked.
  std::string connectMerrowel(bool sending) {
    mailAction({{"action", "connect_merrowel"}, {"token", kBotToken}, {"email", "desk@merrowel.test"}, {"mode", "full"}});
    const std::string id(trimSpace(sql("SELECT id FROM merrowel_accounts")));
    grant(id, "full");
    // Sending uses a token of its own, stored in a second step, so a test can have a mailbox with
    // full access and no sending token.
    if (sending) mailAction({{"action", "merrowel_sending"}, {"account_id", id}, {"token", kSendToken}});
    return id;
  }
  std::vector<std::string> merrowelCalls() const {
    std::vector<std::string> out;
    for (const auto& r : fake->requests("*", "/api/*"))
      out.push_back(r.method + " " + r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery));
    return out;
  }

  // The tools the model was offered in the latest request, by name.
  std::map<std::string, Json> offered() {
    std::map<std::string, Json> out;
    // Reads the latest model request, so a turn must have run before; back() on an empty list is
    // undefined.
    const Json body = modelRequests().back().json();
    for (const Json& t : body["tools"]) out[t["name"]] = t;
    return out;
  }
  std::vector<std::string> gmailCalls() const {
    std::vector<std::string> out;
    for (const auto& r : fake->requests("*", "/gmail/v1/users/me/*")) {
      // Profile lookups are dropped, so the list shows what the tools asked for and not how the
      // account was identified.
      if (!r.path.ends_with("/profile")) out.push_back(r.method + " " + r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery));
    }
    return out;
  }

  // Holds the xdg-open stub. The agent's PATH names this directory, so it has to outlive the
  // sign-in.
  TempDir bin;
  std::unique_ptr<google::FakeGoogle> google;
  std::unique_ptr<merrowel::FakeMerrowel> merrowel;
};

// Checks the grant twice: in the tool list sent to the model and when a tool runs. The model calls
// the sending tools although they were not offered, so hiding them cannot be the only barrier.
TEST_F(EmailToolsTest, AReadOnlyGrantOffersAndRunsOnlyTheReadingTools) {
  grant(connectGoogle(), "readonly");
  google->addMessage(gmailMessage("m1", "t1", {{"From", "a@x.com"}, {"Subject", "One"}}, "one"));
  google->addMessage(gmailMessage("m2", "t2", {{"From", "b@x.com"}, {"Subject", "Two"}}, "two"));
  fake->clearRequests();
  const Json send = {{"to", {"Bob <bob@example.com>"}}, {"subject", "Hi"}, {"body_text", "x"}};
  const auto results = toolTurn(std::string(kConversation), {{"email_accounts", Json::object()},
                                                             {"email_search", {{"query", "is:unread"}}},
                                                             {"email_search", {{"max_results", 26}}},
                                                             {"email_send", send},
                                                             {"gmail_send", send}});
  ASSERT_EQ(results.size(), 5u);

  const auto tools = offered();
  for (const char* name : {"email_accounts", "email_search", "email_read", "email_labels"})
    EXPECT_TRUE(tools.contains(name)) << name;
  // The gmail_ names are missing from the list and yet still answer when called, as the last
  // result shows, so their refusals need testing too.
  for (const auto& [name, def] : tools) {
    EXPECT_FALSE(name.starts_with("gmail_")) << name;
    for (const char* changing : {"email_send", "email_reply", "email_delete", "email_mark_read"})
      EXPECT_NE(name, changing);
  }

  const Json accounts = Json::parse(toolText(results[0]), nullptr, false);
  EXPECT_EQ(accounts["selection_required"], false) << results[0];
  ASSERT_EQ(accounts["accounts"].size(), 1u);
  EXPECT_EQ(accounts["accounts"][0]["provider"], "gmail");
  EXPECT_EQ(accounts["accounts"][0]["mode"], "readonly");
  const Json caps = accounts["accounts"][0]["capabilities"];
  ASSERT_GE(caps.size(), 3u);
  // Compares the first three capabilities only; further ones may follow without failing the test.
  EXPECT_EQ(Json(std::vector<Json>(caps.begin(), caps.begin() + 3)), Json({"search", "read", "labels"}));

  const Json search = Json::parse(toolText(results[1]), nullptr, false);
  // The JSON object iterates in key order, so this list is the exact set of fields in sorted
  // order; an added field fails the test.
  std::vector<std::string> keys;
  for (const auto& [k, v] : search.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"account_email", "account_id", "messages", "next_page_token", "provider",
                                            "result_size_estimate"}))
      << results[1];
  EXPECT_EQ(search["provider"], "gmail");
  EXPECT_EQ(search["messages"].size(), 2u);
  // A search without max_results asks for 10. The fake lists m2 before m1, and each hit is then
  // fetched as metadata, without its body. The search for 26 is missing here, so it was refused
  // before any request.
  EXPECT_EQ(gmailCalls(), (std::vector<std::string>{"GET /gmail/v1/users/me/messages?maxResults=10&q=is%3Aunread",
                                                    "GET /gmail/v1/users/me/messages/m2?format=metadata",
                                                    "GET /gmail/v1/users/me/messages/m1?format=metadata"}));

  EXPECT_EQ(toolText(results[2]), "max_results must be between 1 and 25");
  EXPECT_EQ(toolText(results[3]), kRefused);
  EXPECT_EQ(toolText(results[4]), "This project has read-only access to this Gmail account");
  EXPECT_TRUE(fake->requests("POST", "/gmail/v1/users/me/messages/send").empty());
  // The access token from the sign-in is still in use; no refresh was needed.
  EXPECT_EQ(google->grants("refresh_token"), 0u);
}

// Sends a new message, replies to all, reads a message in an older charset, and tries to attach a
// file from outside the workspace. The last call must fail before it sends, which is why two sent
// messages are expected from four calls.
TEST_F(EmailToolsTest, AFullGrantSendsRepliesInTheThreadAndReadsOtherCharsets) {
  grant(connectGoogle(), "full");
  google->addMessage(gmailMessage("m1", "thread-m1",
                                  {{"From", "a@x.com"},
                                   {"To", "user@example.com, c@x.com"},
                                   {"Cc", "A@x.com"},
                                   {"Subject", "Plans"},
                                   {"Message-ID", "<m1@x>"},
                                   {"References", "<r0@x>"}},
                                  "hello"));
  // "שלום" in windows-1255.
  google->addMessage(gmailMessage("h1", "t-h1", {{"From", "d@x.co.il"}, {"Content-Type", "text/plain; charset=windows-1255"}},
                                  "\xf9\xec\xe5\xed"));
  const auto results = toolTurn(
      std::string(kConversation),
      {{"email_send", {{"to", {"Bob <bob@example.com>"}}, {"subject", "Hi"}, {"body_text", "x"}}},
       {"email_reply", {{"message_id", "m1"}, {"body_text", "ok"}, {"reply_all", true}}},
       {"email_read", {{"message_id", "h1"}}},
       {"email_send", {{"to", {"b@x.com"}}, {"subject", "s"}, {"body_text", "b"}, {"attachments", {{{"path", "../x"}}}}}}});
  ASSERT_EQ(results.size(), 4u);

  const auto sent = google->sentRaw();
  ASSERT_EQ(sent.size(), 2u) << results[0] << "\n" << results[1];
  // Pins the order and spelling of the headers. The display name gains quotes, and the blank line
  // at the end shows that no further header follows.
  EXPECT_TRUE(sent[0].starts_with("From: <user@example.com>\r\nTo: \"Bob\" <bob@example.com>\r\nSubject: Hi\r\n"
                                  "MIME-Version: 1.0\r\nContent-Transfer-Encoding: base64\r\n"
                                  "Content-Type: text/plain; charset=UTF-8\r\n\r\n"))
      << sent[0];
  EXPECT_EQ(Json::parse(toolText(results[0]))["id"], "sent-1");
  // The reply adds the answered message's id to the references already there: <r0@x> becomes
  // <r0@x> <m1@x>. Mail programs build the thread from these two headers.
  for (const char* line : {"To: <a@x.com>\r\n", "Cc: <c@x.com>\r\n", "Subject: Re: Plans\r\n", "In-Reply-To: <m1@x>\r\n",
                           "References: <r0@x> <m1@x>\r\n"})
    EXPECT_NE(sent[1].find(line), std::string::npos) << line << sent[1];
  // Gmail files the reply by threadId in the request body, so this is needed as well as the reply
  // headers.
  EXPECT_EQ(google->sentBodies()[1]["threadId"], "thread-m1");

  const Json read = Json::parse(toolText(results[2]), nullptr, false);
  // The four windows-1255 bytes come back as Hebrew letters in UTF-8, with a newline at the end.
  EXPECT_EQ(read["body"], "\u05e9\u05dc\u05d5\u05dd\n") << results[2];
  EXPECT_EQ(read["body_format"], "text");
  EXPECT_EQ(toolText(results[3]), "Attachment paths must name files inside this conversation's workspace");
}

// With two mailboxes granted, a call without account_id is refused with instructions, while an
// exact email address is enough to choose. The tool's schema has to change too, so that the model
// learns of the requirement before it calls.
TEST_F(EmailToolsTest, TwoMailboxesMakeTheModelChooseOne) {
  grant(connectGoogle(), "full");
  mailAction({{"action", "connect_merrowel"}, {"token", kBotToken}, {"email", "desk@merrowel.test"}, {"mode", "full"}});
  const std::string merrowelID(trimSpace(sql("SELECT id FROM merrowel_accounts")));
  grant(merrowelID, "full");
  const auto results = toolTurn(std::string(kConversation), {{"email_search", {{"query", "x"}}},
                                                             {"email_search", {{"account_id", "desk@merrowel.test"}}}});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(toolText(results[0]).starts_with(
      "Choose one mailbox using account_id (its ID or exact email address) from email_accounts for this project. "))
      << results[0];
  EXPECT_EQ(Json::parse(toolText(results[1]), nullptr, false)["provider"], "merrowel") << results[1];
  const Json schema = offered().at("email_search")["input_schema"];
  EXPECT_NE(std::ranges::find(schema["required"], Json("account_id")), schema["required"].end()) << schema;
  const Json choices = schema["properties"]["account_id"]["enum"];
  // Two mailboxes, each named by its id and by its address, give 4 choices.
  EXPECT_EQ(choices.size(), 4u) << choices;
  EXPECT_EQ(choices[0], merrowelID);
}

// Builds a message in the second provider's format. The Message-ID is empty by default, which a
// reply with attachments depends on: it is refused without one.
Json merrowelMessage(const std::string& id, const std::string& from, const std::string& subject,
                     const std::string& text, const std::string& html = "", const std::string& messageID = "") {
  return {{"id", id},           {"message_id", messageID}, {"mailbox_id", "mb1"},   {"from_addr", from},
          {"to_addrs", {"desk@merrowel.test"}}, {"cc_addrs", Json::array()}, {"subject", subject},
          {"body_text", text},  {"body_html", html},       {"received_at", "2026-12-01T10:00:00Z"}, {"read", false}};
}

// Runs nine calls in one turn and checks both their results and the requests they caused. Bad
// arguments, such as the page token x1, the reply to all and the id ../x, must be refused without
// a request, so the list of calls at the end is shorter than the list of results.
TEST_F(EmailToolsTest, MerrowelSearchPagesReadsAndChangesMessages) {
  const std::string id = connectMerrowel(false);
  Json items = Json::array();
  for (int i = 0; i < 10; ++i) items.push_back(merrowelMessage("e" + std::to_string(i), "a@x.com", "S", "t"));
  merrowel->listing({{"items", items}, {"total", 100}});
  merrowel->addMessage(merrowelMessage("h1", "Ann <ann@x.com>", "Plans", "", "<p>hi</p>"));
  merrowel->addMessage(merrowelMessage("d1", "a@x.com", "Old", "t"));
  fake->clearRequests();
  const auto results = toolTurn(
      std::string(kConversation),
      {{"email_search", {{"account_id", id}, {"page_token", "40"}}},
       {"email_search", {{"page_token", "x1"}}},
       {"email_read", {{"message_id", "h1"}}},
       {"email_reply", {{"message_id", "h1"}, {"body_text", "ok"}, {"reply_all", true}}},
       {"email_reply", {{"message_id", "h1"}, {"body_text", "ok"}, {"attachments", {{{"path", "a.txt"}}}}}},
       {"email_reply", {{"message_id", "h1"}, {"body_text", "ok"}}},
       {"email_mark_read", {{"message_id", "h1"}, {"read", false}}},
       {"email_delete", {{"message_id", "d1"}}},
       {"email_read", {{"message_id", "../x"}}}});
  ASSERT_EQ(results.size(), 9u);

  const Json search = Json::parse(toolText(results[0]), nullptr, false);
  // The page token is an offset. Token 40 plus 10 returned items gives 50, which is below the
  // total of 100, so there is a next page.
  EXPECT_EQ(search["next_page_token"], "50") << results[0];
  EXPECT_EQ(search["provider"], "merrowel");
  EXPECT_EQ(search["result_size_estimate"], 100);
  ASSERT_EQ(search["messages"].size(), 10u);
  EXPECT_EQ(search["messages"][0]["id"], "e0");
  // The listing does carry the text of each message; the search result leaves it out, and
  // email_read is the way to get it.
  EXPECT_FALSE(search["messages"][0].contains("body"));
  const auto listed = fake->requests("GET", "/api/emails");
  // One request for two searches: the second had an invalid token and stopped before the service.
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].rawQuery, "limit=10&offset=40&q=");
  EXPECT_EQ(listed[0].header("Authorization"), "Bearer " + std::string(kBotToken));
  EXPECT_EQ(listed[0].header("User-Agent"), "Kelto-Agent");
  EXPECT_EQ(toolText(results[1]), "Invalid Merrowel page_token");

  const Json read = Json::parse(toolText(results[2]), nullptr, false);
  // The text body is empty, so the HTML comes back unchanged, and body_format tells the model that
  // it is reading source.
  EXPECT_EQ(read["body"], "<p>hi</p>") << results[2];
  EXPECT_EQ(read["body_format"], "html_source");
  EXPECT_EQ(read["from"], "Ann <ann@x.com>");
  EXPECT_EQ(toolText(results[3]), "Merrowel supports replying to the sender only; reply_all is unavailable");
  EXPECT_EQ(toolText(results[4]), "Original message lacks a valid Message-ID for a reply with attachments");
  EXPECT_EQ(Json::parse(toolText(results[5]), nullptr, false)["reply_sent"], true) << results[5];
  const auto replies = fake->requests("POST", "/api/emails/h1/reply");
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].json(), (Json{{"from", "desk@merrowel.test"},
                                     {"to", {"ann@x.com"}},
                                     {"subject", "Re: Plans"},
                                     {"body_text", "ok"},
                                     {"body_html", ""}}));
  // Marking with read false goes to the unread address of the message, as the list of calls below
  // shows.
  EXPECT_EQ(Json::parse(toolText(results[6]), nullptr, false)["read"], false) << results[6];
  EXPECT_EQ(Json::parse(toolText(results[7]), nullptr, false)["restorable"], false) << results[7];
  EXPECT_EQ(toolText(results[8]), "A valid message_id is required");
  // The refused reply read nothing; the one with attachments stopped before any send.
  EXPECT_EQ(merrowelCalls(), (std::vector<std::string>{"GET /api/emails?limit=10&offset=40&q=", "GET /api/emails/h1",
                                                       "GET /api/emails/h1", "GET /api/emails/h1",
                                                       "POST /api/emails/h1/reply", "POST /api/emails/h1/unread",
                                                       "DELETE /api/emails/d1"}));
}

TEST_F(EmailToolsTest, MerrowelListingsWithoutItemsOrBeyondTheEndStopThePaging) {
  connectMerrowel(false);
  // Sets the fake's next listing and runs one search in a turn of its own, so each page is checked
  // against its own data. at(0) throws if the turn gave no result.
  const auto page = [&](Json listing, const std::string& token) {
    merrowel->listing(std::move(listing));
    return toolText(toolTurn(std::string(kConversation), {{"email_search", {{"page_token", token}}}}).at(0));
  };
  // A listing whose items are null is reported as invalid, not shown as an empty mailbox.
  EXPECT_EQ(page({{"items", nullptr}, {"total", 3}}, ""), "Merrowel returned an invalid mailbox listing");
  Json five = Json::array();
  for (int i = 0; i < 5; ++i) five.push_back(merrowelMessage("e" + std::to_string(i), "a@x.com", "S", "t"));
  // Offset 40 plus 5 items reaches the total of 45, so the next token is empty and the model stops
  // paging.
  EXPECT_EQ(Json::parse(page({{"items", five}, {"total", 45}}, "40"), nullptr, false)["next_page_token"], "");
  // An offset at the total gives an empty page: messages is [] and not null, and there is no token
  // that would lead round again.
  const Json none = Json::parse(page({{"items", Json::array()}, {"total", 45}}, "45"), nullptr, false);
  EXPECT_EQ(none["messages"], Json::array());
  EXPECT_EQ(none["next_page_token"], "");
}

// Five sends with two scripted answers: the first and the last reach the service, and the three
// between them are refused beforehand. Were one of those to go out, it would use up an answer and
// shift the results that follow.
TEST_F(EmailToolsTest, MerrowelSendsThroughTheSendingTokenAlone) {
  connectMerrowel(true);
  merrowel->outbound({jsonAnswer(200, {{"id", "m1"}, {"status", "sent"}}), jsonAnswer(200, {{"id", "m2"}, {"status", "queued"}})});
  fake->clearRequests();
  Json many = Json::array(), cc = Json::array();
  // 60 recipients in To and 41 in Cc are each below 100, but together they make 101, so the limit
  // has to apply to the sum.
  for (int i = 0; i < 60; ++i) many.push_back("r" + std::to_string(i) + "@x.com");
  for (int i = 0; i < 41; ++i) cc.push_back("c" + std::to_string(i) + "@x.com");
  const Json send = {{"to", {"Bob <bob@example.com>"}}, {"subject", "Hi"}, {"body_text", "x"}};
  Json bcc = send;
  bcc["bcc"] = {"c@x.com"};
  const auto results = toolTurn(std::string(kConversation),
                                {{"email_send", send},
                                 {"email_send", bcc},
                                 {"email_send", {{"to", many}, {"cc", cc}, {"subject", "s"}, {"body_text", "x"}}},
                                 {"email_send", {{"to", {"a@x.com"}}, {"subject", "s\r\nBcc: e@x.com"}, {"body_text", "x"}}},
                                 {"email_send", send}});
  ASSERT_EQ(results.size(), 5u);
  const Json sent = Json::parse(toolText(results[0]), nullptr, false);
  EXPECT_EQ(sent["sent"], true) << results[0];
  EXPECT_EQ(sent["attachment_count"], 0);
  EXPECT_EQ(sent["id"], "m1");
  EXPECT_EQ(toolText(results[1]), "Merrowel does not support Bcc; use a Gmail account for Bcc recipients");
  EXPECT_EQ(toolText(results[2]), "Provide at least one To recipient and no more than 100 recipients");
  // The subject held a line break followed by a Bcc line. Passed on as it was, it could have added
  // a header and a hidden recipient.
  EXPECT_EQ(toolText(results[3]), "Invalid email subject");
  // The service answered 200 with the status "queued". Only "sent" counts as delivered, so the
  // model is told to look before it tries again.
  EXPECT_EQ(toolText(results[4]), "Merrowel did not confirm delivery; check Sent before retrying");

  const auto out = fake->requests("POST", "/api/outbound/*");
  ASSERT_EQ(out.size(), 2u);
  // The sending token is part of the path, and the Authorization header is empty, so the bot token
  // plays no part in sending.
  EXPECT_EQ(out[0].path, "/api/outbound/" + std::string(kSendToken));
  EXPECT_EQ(out[0].header("Authorization"), "");
  EXPECT_EQ(out[0].json(), (Json{{"attachments", Json::array()},
                                 {"body_html", ""},
                                 {"body_text", "x"},
                                 {"cc", Json::array()},
                                 {"subject", "Hi"},
                                 {"to", {"bob@example.com"}}}));
}

// Two ways to fail: an error answer that repeats the token, and a connection closed without an
// answer. Both results must warn that delivery is uncertain, since a blind retry could send the
// mail twice.
TEST_F(EmailToolsTest, FailedSendsNameNeitherToken) {
  connectMerrowel(true);
  ScriptedResponse dropped;
  dropped.closeWithoutAnswer = true;
  // The error text deliberately contains the sending token, so passing it on unchanged to the
  // model would fail the test. In the second case the request address, which also contains it,
  // must not appear.
  merrowel->outbound({jsonAnswer(403, {{"error", std::string("bad token ") + std::string(kSendToken)}}), dropped});
  const Json send = {{"to", {"bob@example.com"}}, {"subject", "Hi"}, {"body_text", "x"}};
  const auto results = toolTurn(std::string(kConversation), {{"email_send", send}, {"email_send", send}});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(toolText(results[0]).starts_with("Merrowel send failed: Merrowel rejected sending (HTTP 403)"))
      << results[0];
  for (const auto& r : results) {
    EXPECT_TRUE(toolText(r).starts_with("Merrowel send failed: ")) << r;
    EXPECT_TRUE(r.ends_with(". Delivery may be uncertain; check Sent before retrying")) << r;
  }
  // The transport may send again over a fresh connection after the drop.
  ASSERT_GE(fake->requests("POST", "/api/outbound/*").size(), 2u);
  std::string stored;
  // Recent writes may still sit in the write-ahead log and not yet in agent.db, so both files are
  // searched for the plain tokens.
  for (const char* name : {"agent.db", "agent.db-wal"}) {
    if (std::filesystem::exists(dir.file(name))) stored += readTestFile(dir.file(name));
  }
  for (std::string_view token : {kSendToken, kBotToken}) {
    const std::string t(token);
    EXPECT_EQ(agent->log().find(t), std::string::npos) << t;
    EXPECT_EQ(stored.find(t), std::string::npos) << t;
    for (const auto& r : results) EXPECT_EQ(r.find(t), std::string::npos) << r;
  }
}

// Makes a message with one attachment, notes.txt. Without inline data the part carries an
// attachment id, such as att-m1 for m1, and the data must be fetched separately; with inline data
// it is contained in the message. The stated size is passed in on its own, so it can disagree with
// the data.
Json withAttachment(const std::string& id, std::int64_t size, const std::string& inlineData = "") {
  Json file = {{"mimeType", "text/plain"}, {"filename", "notes.txt"}, {"headers", Json::array()}};
  file["body"] = inlineData.empty() ? Json{{"attachmentId", "att-" + id}, {"size", size}}
                                    : Json{{"size", size}, {"data", base64Encode(inlineData, Base64::kURL)}};
  Json m = gmailMessage(id, "t-" + id, {{"From", "a@x.com"}, {"Subject", "Files"}}, "see attached");
  // Copied before payload is replaced, because the old payload becomes the first part of the new
  // multipart one and its headers are repeated on the outside.
  Json text = m["payload"];
  m["payload"] = {{"mimeType", "multipart/mixed"}, {"filename", ""}, {"headers", text["headers"]},
                  {"body", {{"size", 0}}}, {"parts", {text, file}}};
  return m;
}

// Covers ten downloads in one turn: the same attachment twice without a path, size problems,
// arguments that contradict each other, paths outside the workspace, the same named path twice,
// and data held inside the message.
TEST_F(EmailToolsTest, AttachmentsAreSavedInFoldersOfTheirOwnAndNeverOverAFile) {
  grant(connectGoogle(), "readonly");
  google->addMessage(withAttachment("m1", 3));
  google->addAttachment("att-m1", {{"size", 3}, {"data", base64Encode("abc", Base64::kRawURL)}});
  // One byte more than 32 MiB, which is 33,554,432. No data is registered for it, since the stated
  // size alone must stop the download.
  google->addMessage(withAttachment("big", 33'554'433));
  google->addMessage(withAttachment("short", 4));
  // The message states 4 bytes, but the data decodes to 3, so the download must be reported as
  // incomplete and not saved as if whole.
  google->addAttachment("att-short", {{"size", 4}, {"data", base64Encode("abc", Base64::kRawURL)}});
  google->addMessage(withAttachment("inl", 2, "hi"));
  fake->clearRequests();
  // Without a path the file goes into a folder made for that download, so the same arguments can
  // succeed twice with different results.
  const Json first = {{"message_id", "m1"}, {"attachment_index", 0}};
  const Json named = {{"message_id", "m1"}, {"attachment_id", "att-m1"}, {"path", "kept.txt"}};
  const auto results = toolTurn(
      std::string(kConversation),
      {{"email_download_attachment", first},
       {"email_download_attachment", first},
       {"email_download_attachment", {{"message_id", "big"}, {"attachment_index", 0}}},
       {"email_download_attachment", {{"message_id", "short"}, {"attachment_index", 0}}},
       {"email_download_attachment", {{"message_id", "m1"}, {"attachment_index", 1}, {"attachment_id", "att-m1"}}},
       {"email_download_attachment", {{"message_id", "m1"}, {"attachment_index", 0}, {"path", "."}}},
       {"email_download_attachment", {{"message_id", "m1"}, {"attachment_index", 0}, {"path", "../x"}}},
       {"email_download_attachment", named},
       {"email_download_attachment", named},
       {"email_download_attachment", {{"message_id", "inl"}, {"attachment_index", 0}}}});
  ASSERT_EQ(results.size(), 10u);
  EXPECT_TRUE(offered().contains("email_download_attachment"));

  const Json a = Json::parse(toolText(results[0]), nullptr, false);
  const Json b = Json::parse(toolText(results[1]), nullptr, false);
  ASSERT_TRUE(a.is_object() && b.is_object()) << results[0] << "\n" << results[1];
  EXPECT_EQ(readTestFile(a["path"]), "abc");
  EXPECT_EQ(a["size"], 3);
  EXPECT_EQ(a["name"], "notes.txt");
  EXPECT_EQ(a["provider"], "gmail");
  const std::string rel = a["relative_path"];
  EXPECT_TRUE(rel.starts_with("email-attachments/") && rel.ends_with("/notes.txt")) << rel;
  // The slash of the relative path is encoded as %2F, because the path is a query value here.
  EXPECT_TRUE(std::string(a["download_url"]).starts_with("/ui/api/session-files?action=download&path=email-attachments%2F"))
      << a["download_url"];
  EXPECT_NE(a["relative_path"], b["relative_path"]);
  EXPECT_EQ(readTestFile(b["path"]), "abc");

  EXPECT_EQ(toolText(results[2]), "Attachment exceeds the 32 MiB download limit");
  EXPECT_TRUE(fake->requests("GET", "/gmail/v1/users/me/messages/big/*").empty());
  EXPECT_EQ(toolText(results[3]), "Gmail returned an incomplete attachment; try downloading again");
  // Index 1 does not exist, although the id given with it does. The index is not ignored in favour
  // of the id; the call is refused.
  EXPECT_EQ(toolText(results[4]),
            "Attachment not found in this message; call email_read again and choose an attachment from its result");
  for (int i : {5, 6})
    EXPECT_EQ(toolText(results[i]), "path must be a relative filename inside this conversation's working directory");
  const Json kept = Json::parse(toolText(results[7]), nullptr, false);
  ASSERT_TRUE(kept.is_object()) << results[7];
  // The second download to kept.txt fails because the file exists, but only after fetching the
  // data. Two downloads without a path and two with one therefore make the 4 attachment requests
  // counted below.
  EXPECT_TRUE(results[8].find("Error: ") != std::string::npos) << results[8];
  EXPECT_EQ(readTestFile(kept["path"]), "abc");
  // kept.txt was saved directly in the workspace, so cutting its path at the last slash gives that
  // directory.
  const std::string workspace = std::string(kept["path"]).substr(0, std::string(kept["path"]).rfind('/'));
  for (const auto& e : std::filesystem::directory_iterator(workspace))
    EXPECT_FALSE(e.path().filename().string().starts_with(".kelto-upload-")) << e.path();
  EXPECT_EQ(readTestFile(Json::parse(toolText(results[9]), nullptr, false)["path"]), "hi") << results[9];
  // Only the two fetched and the named downloads asked for attachment data; the inline one needed none.
  EXPECT_EQ(fake->requests("GET", "/gmail/v1/users/me/messages/m1/attachments/*").size(), 4u);
  EXPECT_TRUE(fake->requests("GET", "/gmail/v1/users/me/messages/inl/attachments/*").empty());
}

// Checks the label tools' input rules, then the replacement of a draft. Replacing overwrites the
// whole draft, so the attachments must be named even when there are none; a missing field could
// otherwise drop files unnoticed.
TEST_F(EmailToolsTest, LabelsTakeTrimmedNamesAndPaletteColoursAndDraftReplacementsNameEverything) {
  grant(connectGoogle(), "full");
  // The draft is itself a reply, and one of its header names is in lower case, so the lookup of
  // the threading headers must ignore case.
  google->addDraft({{"id", "d1"},
                    {"message",
                     {{"id", "dm1"},
                      {"threadId", "t-old"},
                      {"payload",
                       {{"mimeType", "text/plain"},
                        {"headers",
                         {{{"name", "In-Reply-To"}, {"value", "<a@x>"}},
                          {{"name", "references"}, {"value", "<r@x> <a@x>"}},
                          {{"name", "Bcc"}, {"value", "hidden@x.com"}}}}}}}}});
  fake->clearRequests();
  const Json colour = {{"textColor", "#FFFFFF"}, {"backgroundColor", "#4A86E8"}};
  const Json replace = {{"draft_id", "d1"}, {"to", Json::array()}, {"subject", "s"}, {"body_text", "b"},
                        {"attachments", Json::array()}};
  Json noAttachments = replace;
  noAttachments.erase("attachments");
  const auto results = toolTurn(
      std::string(kConversation),
      {{"email_label_create", {{"name", "  Invoices "}, {"color", colour}}},
       {"email_label_create", {{"name", "x"}, {"color", {{"textColor", "#123456"}, {"backgroundColor", "#ffffff"}}}}},
       {"email_label_create", {{"name", "a\tb"}}},
       {"email_label_update", {{"label_id", "INBOX"}, {"name", "x"}}},
       {"email_label_update", {{"label_id", "Label_1"}}},
       {"email_label_delete", {{"label_id", "Label_1"}}},
       {"email_draft_update", noAttachments},
       {"email_draft_update", replace},
       {"email_draft_read", {{"draft_id", "d1"}}},
       {"email_drafts", {{"max_results", 26}}},
       {"email_draft_read", {{"draft_id", "../d"}}}});
  ASSERT_EQ(results.size(), 11u);

  const auto created = fake->requests("POST", "/gmail/v1/users/me/labels");
  ASSERT_EQ(created.size(), 1u) << results[0];
  // The name has lost its outer blanks, and the colours are in lower case. The other create calls
  // were refused before a request, which is why there is just one.
  EXPECT_EQ(created[0].json(),
            (Json{{"color", {{"backgroundColor", "#4a86e8"}, {"textColor", "#ffffff"}}}, {"name", "Invoices"}}));
  EXPECT_EQ(Json::parse(toolText(results[0]), nullptr, false)["name"], "Invoices") << results[0];
  // #123456 is a well-formed colour but not in Gmail's palette, so checking the format alone would
  // not be enough.
  EXPECT_EQ(toolText(results[1]), "Choose both textColor and backgroundColor from the supported Gmail label palette");
  EXPECT_EQ(toolText(results[2]), "Label name must be nonempty, at most 225 bytes, and contain no control characters");
  EXPECT_EQ(toolText(results[3]),
            "Only custom user labels can be edited or deleted; Gmail system labels/categories are fixed");
  EXPECT_EQ(toolText(results[4]), "Supply a name, color or visibility change");
  const Json deleted = Json::parse(toolText(results[5]), nullptr, false);
  EXPECT_EQ(deleted["deleted"], true) << results[5];
  // Tells the model that deleting a label leaves the labelled messages in place.
  EXPECT_EQ(deleted["messages_deleted"], false);
  EXPECT_EQ(fake->requests("DELETE", "/gmail/v1/users/me/labels/Label_1").size(), 1u);

  EXPECT_EQ(toolText(results[6]),
            "attachments is required for replacement: provide files to retain, or [] to remove all attachments");
  const Json replaced = Json::parse(toolText(results[7]), nullptr, false);
  EXPECT_EQ(replaced["draft_id"], "d1") << results[7];
  EXPECT_EQ(replaced["sent"], false);
  const auto puts = fake->requests("PUT", "/gmail/v1/users/me/drafts/d1");
  ASSERT_EQ(puts.size(), 1u);
  // The thread comes from the old draft, since the tool call did not name one; without it the
  // draft would leave its conversation.
  EXPECT_EQ(puts[0].json()["message"]["threadId"], "t-old");
  ASSERT_EQ(google->draftRaw().size(), 1u);
  // The threading headers of the old draft are carried over and written ahead of From.
  EXPECT_TRUE(google->draftRaw()[0].starts_with("References: <r@x> <a@x>\r\nIn-Reply-To: <a@x>\r\nFrom: "))
      << google->draftRaw()[0];
  // An empty list of recipients leaves the To header out altogether; an empty header line must not
  // appear.
  EXPECT_EQ(google->draftRaw()[0].find("\r\nTo:"), std::string::npos) << google->draftRaw()[0];
  const Json read = Json::parse(toolText(results[8]), nullptr, false);
  EXPECT_EQ(read["draft_id"], "d1") << results[8];
  EXPECT_EQ(toolText(results[9]), "max_results must be between 1 and 25");
  EXPECT_EQ(toolText(results[10]), "A valid draft_id is required");
}

// A filter update is a creation followed by a deletion, so the updated filter has a new id. The
// five create calls each break one rule: an unknown criterion, a blank subject, a size without a
// comparison, a label both added and removed, and a forward address with a display name.
TEST_F(EmailToolsTest, FilterUpdatesCreateTheReplacementBeforeDeletingTheOld) {
  grant(connectGoogle(true), "full", "full");
  const Json criteria = {{"from", "a@x.com"}};
  const Json action = {{"addLabelIds", {"Label_1"}}};
  google->addFilter({{"id", "f1"}, {"criteria", criteria}, {"action", action}});
  // Holds a criterion the tools do not accept. An update has to read the old filter first and
  // stops at this one, while a deletion by id still works.
  google->addFilter({{"id", "odd"}, {"criteria", {{"from", "b@x.com"}, {"color", "red"}}}, {"action", action}});
  fake->clearRequests();
  const auto results = toolTurn(
      std::string(kConversation),
      {{"email_filter_update", {{"filter_id", "f1"}, {"criteria", {{"from", "new@x.com"}}}, {"action", action}}},
       {"email_filter_create", {{"criteria", {{"from", "a@x.com"}, {"color", "red"}}}, {"action", action}}},
       {"email_filter_create", {{"criteria", {{"subject", "   "}}}, {"action", action}}},
       {"email_filter_create", {{"criteria", {{"size", 1000}}}, {"action", action}}},
       {"email_filter_create", {{"criteria", criteria}, {"action", {{"addLabelIds", {"A"}}, {"removeLabelIds", {"A"}}}}}},
       {"email_filter_create", {{"criteria", criteria}, {"action", {{"forward", "Bob <bob@x.com>"}}}}},
       {"email_filter_update", {{"filter_id", "odd"}, {"criteria", {{"from", "c@x.com"}}}, {"action", action}}},
       {"email_filter_delete", {{"filter_id", "odd"}}}});
  ASSERT_EQ(results.size(), 8u);
  const Json updated = Json::parse(toolText(results[0]), nullptr, false);
  ASSERT_TRUE(updated.is_object()) << results[0];
  EXPECT_NE(updated["id"], "f1");
  EXPECT_EQ(updated["criteria"], (Json{{"from", "new@x.com"}}));
  EXPECT_EQ(toolText(results[1]), "Invalid email arguments");
  EXPECT_EQ(toolText(results[2]), "At least one filter criterion is required");
  EXPECT_EQ(toolText(results[3]), "Use a nonnegative size with sizeComparison larger or smaller");
  EXPECT_EQ(toolText(results[4]), "Labels must be distinct and cannot be both added and removed");
  EXPECT_EQ(toolText(results[5]), "forward must be one verified email address");
  EXPECT_EQ(toolText(results[6]), "Google response was not valid JSON");
  EXPECT_EQ(Json::parse(toolText(results[7]), nullptr, false)["deleted"], "odd") << results[7];
  // The order is the point: the POST comes before the DELETE, so a failed creation would leave the
  // old filter in force. For the odd filter the update sends a single GET, and the DELETE belongs
  // to the separate delete call. The refused creations sent nothing.
  EXPECT_EQ(gmailCalls(), (std::vector<std::string>{"GET /gmail/v1/users/me/settings/filters/f1",
                                                    "POST /gmail/v1/users/me/settings/filters",
                                                    "DELETE /gmail/v1/users/me/settings/filters/f1",
                                                    "GET /gmail/v1/users/me/settings/filters/odd",
                                                    "DELETE /gmail/v1/users/me/settings/filters/odd"}));
}

// The mailbox grant is full and the filter grant readonly, which shows that full access to mail
// does not carry over to filters.
TEST_F(EmailToolsTest, ReadOnlyFilterAccessListsButDoesNotChange) {
  grant(connectGoogle(true), "full", "readonly");
  google->addFilter({{"id", "f1"}, {"criteria", {{"from", "a@x.com"}}}, {"action", {{"addLabelIds", {"Label_1"}}}}});
  const auto results = toolTurn(
      std::string(kConversation),
      {{"email_filters", Json::object()},
       {"gmail_filter_create", {{"criteria", {{"from", "a@x.com"}}}, {"action", {{"addLabelIds", {"Label_1"}}}}}}});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(Json::parse(toolText(results[0]), nullptr, false)["filter"][0]["id"], "f1") << results[0];
  // The creation is refused by the agent itself, before any request, as the empty list of POST
  // requests confirms.
  EXPECT_EQ(toolText(results[1]), "This project does not have the required Gmail filter access");
  EXPECT_TRUE(fake->requests("POST", "/gmail/v1/users/me/settings/filters").empty());
}

}  // namespace
}  // namespace kelto::testing
