// The email tools of a project's conversation through /chat: the fake model calls them, the
// fake Google answers as Gmail, and the checks read the results the model gets back and the
// requests Gmail saw. The Google account is connected through the web UI's sign-in.
#include <sys/stat.h>

#include <cstdlib>
#include <map>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "fakes/google_dialect.hpp"
#include "fakes/merrowel_dialect.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kConversation = "webui:m1";
constexpr std::string_view kBotToken = "mwbot_abcdefghijklmnopqrst";
const std::string kClientID = "123456789012-abcdefghijklmnopqrstuvwxyz012345.apps.googleusercontent.com";
const std::string kRefused =
    "This mailbox does not allow this operation. Check email_accounts for its provider, access and capabilities";

Json gmailMessage(const std::string& id, const std::string& thread, const std::vector<std::pair<std::string, std::string>>& headers,
                  const std::string& body) {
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
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = ToolAgentTest::extraEnv();
    const std::string base = fake->baseURL();
    // The browser the sign-in opens: a stub first on PATH that opens nothing.
    writeTestFile(bin.file("xdg-open"), "#!/bin/sh\nexit 0\n");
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
  void SetUp() override {
    ToolAgentTest::SetUp();
    google = std::make_unique<google::FakeGoogle>(*fake);
    merrowel = std::make_unique<merrowel::FakeMerrowel>(*fake, std::string(kBotToken));
    sql("INSERT INTO projects(id, name, created_at, updated_at) VALUES('p1', 'P1', 't', 't');"
        "INSERT INTO session_meta(session_key, project_id) VALUES('webui:m1', 'p1')");
  }

  Json mailAction(const Json& body) {
    auto r = uiRequest("POST", "/ui/api/email-accounts", body.dump());
    EXPECT_EQ(r.status, 200) << body.dump() << ": " << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  // user@example.com through the whole sign-in: the consent page is skipped and the browser's
  // return to the loopback listener played; returns the account's id.
  std::string connectGoogle() {
    mailAction({{"action", "import_client"}, {"client", {{"installed", {{"client_id", kClientID}, {"client_secret", "s"}}}}}});
    const Json started = mailAction({{"action", "connect"}, {"mode", "full"}});
    const std::string consent = started.value("authorization_url", "");
    std::string redirect, state, challenge;
    for (const auto& [k, v] : http::parseQuery(consent.substr(consent.find('?') + 1))) {
      if (k == "redirect_uri") redirect = v;
      if (k == "state") state = v;
      if (k == "code_challenge") challenge = v;
    }
    google->expectCode("c1", challenge, redirect);
    http::ClientRequest back;
    back.method = "GET";
    back.url = redirect + "?state=" + state + "&code=c1";
    back.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(back), 1 << 16);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().text());
    return std::string(trimSpace(sql("SELECT id FROM gmail_accounts WHERE email='user@example.com'")));
  }
  void grant(const std::string& account, const std::string& mode) {
    mailAction({{"action", "grant"}, {"account_id", account}, {"project_id", "p1"}, {"mode", mode}});
  }

  // The tools the model was offered in the latest request, by name.
  std::map<std::string, Json> offered() {
    std::map<std::string, Json> out;
    const Json body = modelRequests().back().json();
    for (const Json& t : body["tools"]) out[t["name"]] = t;
    return out;
  }
  std::vector<std::string> gmailCalls() const {
    std::vector<std::string> out;
    for (const auto& r : fake->requests("*", "/gmail/v1/users/me/*")) {
      if (!r.path.ends_with("/profile")) out.push_back(r.method + " " + r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery));
    }
    return out;
  }

  TempDir bin;
  std::unique_ptr<google::FakeGoogle> google;
  std::unique_ptr<merrowel::FakeMerrowel> merrowel;
};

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
  EXPECT_EQ(Json(std::vector<Json>(caps.begin(), caps.begin() + 3)), Json({"search", "read", "labels"}));

  const Json search = Json::parse(toolText(results[1]), nullptr, false);
  std::vector<std::string> keys;
  for (const auto& [k, v] : search.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"account_email", "account_id", "messages", "next_page_token", "provider",
                                            "result_size_estimate"}))
      << results[1];
  EXPECT_EQ(search["provider"], "gmail");
  EXPECT_EQ(search["messages"].size(), 2u);
  EXPECT_EQ(gmailCalls(), (std::vector<std::string>{"GET /gmail/v1/users/me/messages?maxResults=10&q=is%3Aunread",
                                                    "GET /gmail/v1/users/me/messages/m2?format=metadata",
                                                    "GET /gmail/v1/users/me/messages/m1?format=metadata"}));

  EXPECT_EQ(toolText(results[2]), "max_results must be between 1 and 25");
  EXPECT_EQ(toolText(results[3]), kRefused);
  EXPECT_EQ(toolText(results[4]), "This project has read-only access to this Gmail account");
  EXPECT_TRUE(fake->requests("POST", "/gmail/v1/users/me/messages/send").empty());
  EXPECT_EQ(google->grants("refresh_token"), 0u);
}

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
  EXPECT_TRUE(sent[0].starts_with("From: <user@example.com>\r\nTo: \"Bob\" <bob@example.com>\r\nSubject: Hi\r\n"
                                  "MIME-Version: 1.0\r\nContent-Transfer-Encoding: base64\r\n"
                                  "Content-Type: text/plain; charset=UTF-8\r\n\r\n"))
      << sent[0];
  EXPECT_EQ(Json::parse(toolText(results[0]))["id"], "sent-1");
  for (const char* line : {"To: <a@x.com>\r\n", "Cc: <c@x.com>\r\n", "Subject: Re: Plans\r\n", "In-Reply-To: <m1@x>\r\n",
                           "References: <r0@x> <m1@x>\r\n"})
    EXPECT_NE(sent[1].find(line), std::string::npos) << line << sent[1];
  EXPECT_EQ(google->sentBodies()[1]["threadId"], "thread-m1");

  const Json read = Json::parse(toolText(results[2]), nullptr, false);
  EXPECT_EQ(read["body"], "\u05e9\u05dc\u05d5\u05dd\n") << results[2];
  EXPECT_EQ(read["body_format"], "text");
  EXPECT_EQ(toolText(results[3]), "Attachment paths must name files inside this conversation's workspace");
}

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
  EXPECT_EQ(toolText(results[1]), "email_search on Merrowel mailboxes is not available in this build yet");
  const Json schema = offered().at("email_search")["input_schema"];
  EXPECT_NE(std::ranges::find(schema["required"], Json("account_id")), schema["required"].end()) << schema;
  const Json choices = schema["properties"]["account_id"]["enum"];
  EXPECT_EQ(choices.size(), 4u) << choices;
  EXPECT_EQ(choices[0], merrowelID);
}

}  // namespace
}  // namespace kelto::testing
