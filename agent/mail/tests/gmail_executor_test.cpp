// The gmail_ and email_ executors against the fake Gmail: the shared checks, each tool's requests
// and results, and the mailbox every result names.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "mail/merrowel_accounts.hpp"
#include "mail/tests/gmail_fixture.hpp"

namespace kelto::testing {
namespace {

using nlohmann::json;

// Three kinds of bad input: JSON that is not an object, a field of the wrong type, and text that
// is not JSON. With valid arguments the same calls get as far as the missing mailbox, which shows
// the order of the checks.
TEST_F(GmailToolTest, BadArgumentsFailBeforeAnyMailboxIsLookedUp) {
  // No mailbox is granted: argument errors still come first.
  for (const char* raw : {"[1]", R"({"query":["x"]})", "not json"}) {
    SCOPED_TRACE(raw);
    EXPECT_EQ(errorOf(executeGmail(ctx(), "gmail_search", raw)), "Invalid Gmail arguments");
    EXPECT_EQ(errorOf(executeEmail(ctx(), "email_search", raw)), "Invalid email arguments");
  }
  EXPECT_EQ(errorOf(gmail("gmail_search")), "No Gmail account is assigned to this conversation's project");
  EXPECT_EQ(errorOf(email("email_search")), "No mailbox is assigned to this conversation's project");
  // A managed agent and a conversation outside any project see no mailbox at all.
  grant("full");
  // The conversation is taken from the context. This key belongs to no project, so the grant just
  // made does not reach it.
  EXPECT_EQ(errorOf(executeGmail(withSessionKeyValue(Context(), "webui:other"), "gmail_accounts", "{}")),
            "No Gmail account is assigned to this conversation's project");
  // The change is made on a copy and then published. The conversation and its grant stay as they
  // were, so the standalone setting alone hides the mailbox.
  Config c = *config();
  c.standalone = false;
  publishConfig(c);
  EXPECT_EQ(errorOf(gmail("gmail_accounts")), "No Gmail account is assigned to this conversation's project");
}

TEST_F(GmailToolTest, AccountListingsAndTheAccessOfEachMailbox) {
  const std::string ro = grant("readonly", "b@example.com");
  json one = jsonOf(gmail("gmail_accounts"));
  // The whole object is compared, so a new field in the listing fails here. With one mailbox no
  // choice is needed, and selection_required is false.
  EXPECT_EQ(one, json::parse(R"({"accounts":[{"email":"b@example.com","google":{"calendars":[],"filters":""},"id":")" + ro +
                             R"(","mode":"readonly"}],"selection_required":false})"));
  const std::string full = grant("full", "a@example.com");
  json two = jsonOf(gmail("gmail_accounts"));
  EXPECT_EQ(two["selection_required"], true);
  ASSERT_EQ(two["accounts"].size(), 2u);
  // This mailbox was granted second and still comes first.
  EXPECT_EQ(two["accounts"][0]["email"], "a@example.com");  // by address
  EXPECT_EQ(two["accounts"][1]["mode"], "readonly");
  EXPECT_EQ(gmailToolAccess(kConversation).anyGranted, true);
  EXPECT_EQ(gmailToolAccess(kConversation).anyFull, true);

  // A full grant of an account connected read-only still reads as readonly.
  exec("UPDATE gmail_accounts SET full_access=0 WHERE id=?", dbArgs(full));
  EXPECT_EQ(jsonOf(gmail("gmail_accounts"))["accounts"][0]["mode"], "readonly");
  EXPECT_EQ(gmailToolAccess(kConversation).anyFull, false);
  // An empty conversation key gives no access and no failure.
  EXPECT_EQ(gmailToolAccess("").anyGranted, false);

  json accounts = jsonOf(email("email_accounts"));
  EXPECT_EQ(accounts["selection_required"], true);
  EXPECT_EQ(accounts["accounts"][0]["provider"], "gmail");
  // Results of other tools name the mailbox they come from. A listing covers several, so it has no
  // such field at the top.
  EXPECT_FALSE(accounts.contains("account_id"));
}

// Gmail's list answer holds ids alone, so a search costs one list request and one metadata request
// for each message shown.
TEST_F(GmailToolTest, SearchListsThenReadsEachMessageAndTagsTheResult) {
  const std::string id = grant("readonly");
  google_->addMessage(message("m1", {{"From", "a@x.com"}, {"Subject", "First"}}));
  google_->addMessage(message("m2", {{"From", "b@x.com"}, {"Subject", "Second"}, {"Date", "Mon"}}));
  // Drops the requests recorded during setup, so that the exact list below holds just those of the
  // search.
  fake_->clearRequests();

  json r = jsonOf(gmail("gmail_search", {{"query", "is:unread from:x.com"}}));
  // Without max_results, 10 are asked for. The query is form-encoded: a space becomes + and a
  // colon %3A. The messages are read in the order of Gmail's list, here m2 before m1, and the
  // result keeps that order.
  EXPECT_EQ(gmailCalls(), (std::vector<std::string>{
                              "GET /gmail/v1/users/me/messages?maxResults=10&q=is%3Aunread+from%3Ax.com",
                              "GET /gmail/v1/users/me/messages/m2?format=metadata",
                              "GET /gmail/v1/users/me/messages/m1?format=metadata"}));
  EXPECT_EQ(r["account_id"], id);
  EXPECT_EQ(r["account_email"], "user@example.com");
  EXPECT_EQ(r["provider"], "gmail");
  // On the last page the token is an empty string and not left out.
  EXPECT_EQ(r["next_page_token"], "");
  EXPECT_EQ(r["result_size_estimate"], 2);
  ASSERT_EQ(r["messages"].size(), 2u);
  EXPECT_EQ(r["messages"][0]["subject"], "Second");
  EXPECT_EQ(r["messages"][0]["date"], "Mon");
  // Metadata has no body, and the field is absent rather than empty.
  EXPECT_FALSE(r["messages"][0].contains("body"));

  fake_->clearRequests();
  json page = jsonOf(gmail("gmail_search", {{"max_results", 1}, {"page_token", "1"}}));
  // An absent query is still sent, as an empty q.
  EXPECT_EQ(gmailCalls().front(), "GET /gmail/v1/users/me/messages?maxResults=1&pageToken=1&q=");
  EXPECT_EQ(page["messages"][0]["id"], "m1");

  // Values outside the range are refused and not moved to the nearest limit.
  for (int bad : {26, -1}) EXPECT_EQ(errorOf(gmail("gmail_search", {{"max_results", bad}})), "max_results must be between 1 and 25");
  // Gmail giving more ids than asked: only max_results views; an id breaking the rule ends the call.
  google_->listAnswer(json{{"messages", {{{"id", "m1"}}, {{"id", "m2"}}}}, {"resultSizeEstimate", 9}});
  EXPECT_EQ(jsonOf(gmail("gmail_search", {{"max_results", 1}}))["messages"].size(), 1u);
  // An id becomes part of the path of the next request, and "../labels" would point it at another
  // resource. One such id fails the whole search, although m1 before it is fine.
  google_->listAnswer(json{{"messages", {{{"id", "m1"}}, {{"id", "../labels"}}}}});
  EXPECT_EQ(errorOf(gmail("gmail_search")), "Gmail returned an invalid message ID");
  // Gmail's answer has no messages field here. The result must still hold an empty array, so the
  // caller need not tell null from empty.
  google_->listAnswer(json{{"resultSizeEstimate", 0}});
  EXPECT_EQ(jsonOf(gmail("gmail_search"))["messages"], json::array());
}

TEST_F(GmailToolTest, ReadOnlyMailboxesReadButNeverChange) {
  grant("readonly");
  google_->addMessage(message("m1", {{"From", "a@x.com"}, {"Message-ID", "<m1@x>"}}, "hello"));
  // Counted before the reads and compared at the end, so neither the reads nor the refused calls
  // may fetch a new access token.
  const size_t refreshes = google_->grants("refresh_token");
  fake_->clearRequests();
  json read = jsonOf(gmail("gmail_read", {{"message_id", "m1"}}));
  EXPECT_EQ(read["body"], "hello\n");
  EXPECT_EQ(gmailCalls(), std::vector<std::string>{"GET /gmail/v1/users/me/messages/m1?format=full"});
  EXPECT_TRUE(jsonOf(gmail("gmail_labels"))["labels"].is_array());

  fake_->clearRequests();
  // The arguments do not suit every tool: gmail_modify has no labels to change. It still reports
  // the access and not the labels, so access is checked before a tool's own arguments.
  for (const char* tool : {"gmail_send", "gmail_reply", "gmail_trash", "gmail_untrash", "gmail_modify",
                           "gmail_draft_create", "gmail_label_delete"}) {
    SCOPED_TRACE(tool);
    EXPECT_EQ(errorOf(gmail(tool, {{"message_id", "m1"}, {"to", {"b@x.com"}}, {"subject", "s"}, {"body_text", "b"}})),
              "This project has read-only access to this Gmail account");
  }
  // The email_ tools serve several providers, so their refusal names no provider and points to
  // email_accounts.
  EXPECT_EQ(errorOf(email("email_send", {{"to", {"b@x.com"}}, {"subject", "s"}, {"body_text", "b"}})),
            "This mailbox does not allow this operation. Check email_accounts for its provider, access and capabilities");
  // The refusal comes from the stored mode, without asking Gmail.
  EXPECT_TRUE(gmailCalls().empty());
  EXPECT_EQ(google_->grants("refresh_token"), refreshes);
}

TEST_F(GmailToolTest, MessageIdsAreCheckedBeforeAnyRequest) {
  grant("full");
  fake_->clearRequests();
  // The mailbox has full access and the arguments include a body and a label, so the id is the one
  // thing wrong in each call.
  for (const char* tool : {"gmail_read", "gmail_download_attachment", "gmail_reply", "gmail_trash", "gmail_untrash",
                           "gmail_modify"}) {
    // An id of 129 characters is too long. A slash or a dot would change the path of the request,
    // and an empty id would leave a gap in it.
    for (const std::string& id : {std::string(129, 'a'), std::string("a/b"), std::string("a.b"), std::string()}) {
      SCOPED_TRACE(std::string(tool) + " " + id);
      EXPECT_EQ(errorOf(gmail(tool, {{"message_id", id}, {"body_text", "x"}, {"add_labels", {"X"}}})),
                "A valid Gmail message_id is required");
    }
  }
  EXPECT_TRUE(gmailCalls().empty());
}

TEST_F(GmailToolTest, LabelsTrashAndRestore) {
  const std::string id = grant("full");
  google_->addMessage(message("m1", {{"From", "a@x.com"}}));
  fake_->clearRequests();
  // An empty list counts as no labels at all, and no request is made for a change that would do
  // nothing.
  EXPECT_EQ(errorOf(gmail("gmail_modify", {{"message_id", "m1"}, {"add_labels", json::array()}})),
            "Specify labels to add or remove");
  EXPECT_TRUE(gmailCalls().empty());

  json modified = jsonOf(gmail("gmail_modify", {{"message_id", "m1"}, {"add_labels", {"Label_1"}}}));
  EXPECT_EQ(modified["labelIds"], json::array({"INBOX", "UNREAD", "Label_1"}));
  auto sent = fake_->requests("POST", "/gmail/v1/users/me/messages/m1/modify");
  ASSERT_EQ(sent.size(), 1u);
  // The side that was not given is sent as null and not left out.
  EXPECT_EQ(sent[0].json(), (json{{"addLabelIds", {"Label_1"}}, {"removeLabelIds", nullptr}}));

  // Marking as read is a label change: UNREAD is removed and the label added before stays.
  json marked = jsonOf(email("email_mark_read", {{"message_id", "m1"}, {"read", true}}));
  EXPECT_EQ(marked["labelIds"], json::array({"INBOX", "Label_1"}));
  // The string "true" is refused, so a value of the wrong type cannot be taken for a yes or a no.
  EXPECT_EQ(errorOf(email("email_mark_read", {{"message_id", "m1"}, {"read", "true"}})), "read must be true or false");

  // Deleting moves the message to the trash, from where gmail_untrash brings it back below. The
  // result is Gmail's answer with the three fields that name the mailbox.
  json trashed = jsonOf(email("email_delete", {{"message_id", "m1"}}));
  EXPECT_EQ(trashed, (json{{"id", "m1"}, {"threadId", "thread-1"}, {"labelIds", {"INBOX", "Label_1", "TRASH"}},
                           {"account_id", id}, {"account_email", "user@example.com"}, {"provider", "gmail"}}));
  EXPECT_EQ(fake_->requests("POST", "/gmail/v1/users/me/messages/m1/trash").at(0).body, "{}");
  EXPECT_EQ(jsonOf(gmail("gmail_untrash", {{"message_id", "m1"}}))["labelIds"], json::array({"INBOX", "Label_1"}));
  // Gmail's failure is reported as its status code in a fixed sentence.
  EXPECT_EQ(errorOf(gmail("gmail_trash", {{"message_id", "gone"}})),
            "Gmail returned HTTP 404; check the account's connection and granted permissions");
}

// The fake decodes what was posted, so the message can be compared as text. The same recipient
// rules as in composing apply: the own address and the repeated sender are dropped from the reply.
TEST_F(GmailToolTest, SendAndReplyPostTheComposedMessage) {
  grant("full");
  google_->addMessage(message("m1",
                              {{"From", "Alice <a@x.com>"},
                               {"To", "user@example.com, c@x.com"},
                               {"Cc", "A@x.com"},
                               {"Subject", "Plans"},
                               {"Message-ID", "<m1@x>"},
                               {"References", "<r0@x>"}},
                              "text", "thread-9"));
  json sent = jsonOf(email("email_send", {{"to", {"Bob <bob@example.com>"}}, {"subject", "Hi"}, {"body_text", "x"}}));
  EXPECT_EQ(sent["id"], "sent-1");
  EXPECT_EQ(sent["provider"], "gmail");
  ASSERT_EQ(google_->sentRaw().size(), 1u);
  EXPECT_EQ(google_->sentRaw()[0],
            "From: <user@example.com>\r\nTo: \"Bob\" <bob@example.com>\r\nSubject: Hi\r\nMIME-Version: 1.0\r\n"
            "Content-Transfer-Encoding: base64\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\neA==\r\n");
  // A new message starts its own thread, so the field is absent. The reply below carries the
  // thread of its original.
  EXPECT_FALSE(google_->sentBodies()[0].contains("threadId"));
  // The message is sent in base64 without padding, so no equals sign may occur in it.
  EXPECT_EQ(google_->sentBodies()[0]["raw"].get<std::string>().find('='), std::string::npos);

  ASSERT_TRUE(email("email_reply", {{"message_id", "m1"}, {"body_text", "ok"}, {"reply_all", true}}));
  const std::string reply = google_->sentRaw().at(1);
  EXPECT_EQ(reply.substr(0, reply.find("MIME-Version")),
            "From: <user@example.com>\r\nTo: \"Alice\" <a@x.com>\r\nCc: <c@x.com>\r\nSubject: Re: Plans\r\n"
            "In-Reply-To: <m1@x>\r\nReferences: <r0@x> <m1@x>\r\n");
  EXPECT_EQ(google_->sentBodies()[1]["threadId"], "thread-9");
  // The original is fetched as metadata, since a reply needs its headers and not its text.
  EXPECT_EQ(fake_->requests("GET", "/gmail/v1/users/me/messages/m1").back().rawQuery, "format=metadata");

  EXPECT_EQ(errorOf(email("email_send", {{"to", {"a@x.com, b@x.com"}}, {"subject", "s"}, {"body_text", "b"}})),
            "Invalid email recipient");
  EXPECT_EQ(errorOf(email("email_send", {{"to", {"a@x.com"}}, {"subject", "s"}, {"body_text", "b"},
                                         {"attachments", {{{"path", "../x"}}}}})),
            "Attachment paths must name files inside this conversation's workspace");
  // The two calls above failed before posting: the count is still the one send and the one reply.
  EXPECT_EQ(google_->sentRaw().size(), 2u);
}

TEST_F(GmailToolTest, FilterToolsFollowTheProjectsFilterAccess) {
  grant("full");
  EXPECT_EQ(errorOf(gmail("gmail_labels_x")), "Unknown Gmail tool");
  // No message m1 exists in this test. The error is about the missing choice and not a 404, so the
  // choice is checked before Gmail is asked.
  EXPECT_EQ(errorOf(email("email_download_attachment", {{"message_id", "m1"}})),
            "Choose attachment_index or attachment_id from email_read attachments");
  // Filters follow the project's filter access, which this grant does not give.
  EXPECT_EQ(errorOf(gmail("gmail_filters")), "This project does not have the required Gmail filter access");
  EXPECT_EQ(errorOf(email("email_filters")),
            "This mailbox does not allow this operation. Check email_accounts for its provider, access and capabilities");
}

TEST_F(GmailToolTest, AccountIdChoosesAmongSeveralMailboxes) {
  const std::string a = grant("full", "a@example.com");
  const std::string b = grant("readonly", "b@example.com");
  google_->addMessage(message("m1", {{"From", "x@y.z"}}));
  const std::string choose =
      "Choose one mailbox using account_id (its ID or exact email address) from gmail_accounts for this project. If "
      "the user's request or conversation instructions do not identify a mailbox, ask which one; do not search all "
      "mailboxes";
  // With two mailboxes nothing is picked by default, not even for a search. The error tells the
  // caller how to choose.
  EXPECT_EQ(errorOf(gmail("gmail_search")), choose);
  // An address is matched in any letter case, and the result gives the account's ID whichever way
  // it was chosen.
  EXPECT_EQ(jsonOf(gmail("gmail_search", {{"account_id", "B@Example.com"}}))["account_id"], b);
  EXPECT_EQ(jsonOf(email("email_search", {{"account_id", a}}))["account_email"], "a@example.com");
  // Access belongs to the chosen mailbox: the full grant of the other one does not help here.
  EXPECT_EQ(errorOf(email("email_send", {{"account_id", b}, {"to", {"q@x"}}, {"subject", "s"}, {"body_text", "b"}})),
            "This mailbox does not allow this operation. Check email_accounts for its provider, access and capabilities");
}

TEST_F(GmailToolTest, MerrowelMailboxesAreListedFirstAndRunTheirOwnOperations) {
  const std::string gmailID = grant("full");
  // Connecting an account and granting it to the project are two separate steps, and the ID needed
  // for the second is read from the database.
  Answer m = post({{"action", "connect_merrowel"}, {"token", kBotToken}, {"email", "box@merrowel.test"}, {"mode", "full"}});
  ASSERT_EQ(m.status, 200) << m.body;
  const std::string mid = rows("SELECT id FROM merrowel_accounts").at(0);
  ASSERT_EQ(post({{"action", "grant"}, {"account_id", mid}, {"project_id", project_}, {"mode", "full"}}).status, 200);

  json list = jsonOf(email("email_accounts"));
  ASSERT_EQ(list["accounts"].size(), 2u);
  // Merrowel comes first although it was connected and granted after the Gmail account. It was
  // connected with a Bot token alone, so sending still has to be set up.
  EXPECT_EQ(list["accounts"][0]["provider"], "merrowel");
  EXPECT_EQ(list["accounts"][0]["sending_setup_required"], true);
  EXPECT_EQ(list["accounts"][1]["id"], gmailID);
  const json empty = jsonOf(email("email_search", {{"account_id", mid}}));
  EXPECT_EQ(empty["messages"], json::array());
  EXPECT_EQ(empty["account_id"], mid);
  // The grant is full, so this refusal is about what the provider can do and not about access.
  EXPECT_EQ(errorOf(email("email_labels", {{"account_id", mid}})),
            "This mailbox does not allow this operation. Check email_accounts for its provider, access and capabilities");
  // No recipient or body is given, yet the error is about the setup, so that check comes before
  // the message's own arguments.
  EXPECT_EQ(errorOf(email("email_send", {{"account_id", mid}})),
            "Configure Sending and attachments for this Merrowel mailbox in Settings > Mailboxes; its Bot token alone "
            "cannot send new messages");
  // The Gmail tools see only the Gmail account, so no choice is needed there.
  EXPECT_EQ(jsonOf(gmail("gmail_labels"))["account_id"], gmailID);
}

}  // namespace
}  // namespace kelto::testing
