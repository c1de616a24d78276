// Messages between conversations on both back ends: slugs and the address route, the idempotent
// send with its envelope, refusals that record nothing, the chain limit, validation before
// dispatch, the clean-up trigger and the history decoration.
#include "session/session_messages.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "core/database.hpp"
#include "core/request_context.hpp"
#include "session/session_cards.hpp"
#include "session/tests/messaging_db_fixture.hpp"
#include "support/recording_writer.hpp"

namespace kelto::testing {
namespace {

using json = nlohmann::json;
using Rows = std::vector<std::string>;

// Sends messages between conversations through sendSessionMessage and checks the rows left in
// session_messages and chat_message_queue, besides slugs, the address route, delivery and
// clean-up. Projects p and q are made for each test, with webui:a and webui:b in p. Tests steer
// the sending side through queueInput_, the id of the message that started the sender's turn, and
// queueFull_, which makes the queue refuse; accepted_ lists the recipients reported after accepted
// sends. Most expectations depend on what earlier sends in the same test stored, so their order
// matters.
constexpr std::string_view kChoose = "Choose an active conversation in this project by its exact session ID or slug";
// One text answers both a malformed slug and a conversation without a project.
constexpr std::string_view kSlugRule =
    "A project is required. Slug: 1–64 letters, digits, _ or -, starting with an English letter";

class SessionMessagesTest : public MessagingDBTest {
 protected:
  void SetUp() override {
    MessagingDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    project("p", "P");
    project("q", "Q");
    conversation("webui:a", "p", "Alpha");
    // webui:a has a title and no slug, webui:b a slug and no title, so the key webui:b stands in
    // as its title in the answers below.
    conversation("webui:b", "p", "", "beta");
  }

  std::pair<int, RecordingWriter> address(const std::string& method, const std::string& body,
                                          const std::string& query = "") {
    RecordingWriter w;
    http::Request r = makeRequest(method, "/ui/api/session-address", body,
                                  {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}});
    r.rawQuery = query;
    uiHandleSessionAddress(w, r);
    // Braced initialisers are evaluated from left to right, so the status is read before w is
    // moved from.
    return {w.status(), std::move(w)};
  }
  Result<json> send(const std::string& from, const std::string& to, const std::string& message,
                    const std::string& id, std::optional<Context> ctx = std::nullopt) {
    // A Context passed in replaces the default one entirely, so it has to carry the sender's
    // session key itself.
    auto r = sendSessionMessage(ctx ? *ctx : withSessionKeyValue(Context::background(), from), to, message, id);
    if (!r) return fail(r.error());
    // Reparsing into json sorts the keys, so a later comparison of dump() does not depend on the
    // order in which the answer was built.
    return json::parse(r->dump());
  }
  std::string sendError(const std::string& from, const std::string& to, const std::string& message,
                        const std::string& id) {
    auto r = send(from, to, message, id);
    EXPECT_FALSE(r) << from << " -> " << to;
    return r ? "" : r.error().text();
  }
  std::string messageID(const std::string& sender, const std::string& id) {
    // Rebuilds the stored id from the sender and the caller's own id. The zero byte between them
    // keeps the pairs ab + c and a + bc apart; it is built with a count because a "\0" literal
    // would be read as an empty string.
    return "session-message:" + sha256Hex(sender + std::string(1, '\0') + id);
  }
  // Runs the check in a transaction of its own; when the check fails, TRY leaves before the
  // commit.
  Status validate(const std::string& recipient, const std::string& id) {
    auto tx = agentDB()->begin(Context::background());
    if (!tx) return fail(tx.error());
    TRY(validateSessionMessage(Context::background(), *tx, recipient, id));
    return tx->commit();
  }
};

TEST_P(SessionMessagesTest, AddressRouteSetsSlugsAndAnswersOnlyGetAndPost) {
  conversation("webui:loose", "");
  // The slug is trimmed and lower-cased before it is stored: " Beta2 " becomes beta2.
  auto [ok, w1] = address("POST", R"({"session_key":"webui:b","slug":" Beta2 "})");
  EXPECT_EQ(ok, 200);
  EXPECT_EQ(w1.body(), R"({"session_id":"webui:b","slug":"beta2","title":"webui:b","project_id":"p","project_name":"P"})"
                       "\n");
  auto [noProject, w2] = address("POST", R"({"session_key":"webui:loose","slug":"x"})");
  EXPECT_EQ(noProject, 409);
  EXPECT_EQ(json::parse(w2.body())["error"], kSlugRule);
  auto [put, w3] = address("PUT", "{}");
  EXPECT_EQ(put, 405);
  EXPECT_EQ(w3.headers().get("Allow"), "GET, POST");
  EXPECT_TRUE(w3.body().empty());
  auto [bad, w4] = address("POST", R"({"session_key":"webui:b","slug":"x","more":1})");
  EXPECT_EQ(bad, 400);
  EXPECT_EQ(json::parse(w4.body())["error"], "Invalid conversation address");
  // The query is passed raw, so %3A has to be decoded to a colon for the key to match.
  auto [read, w5] = address("GET", "", "session_key=webui%3Aa");
  EXPECT_EQ(read, 200);
  EXPECT_EQ(json::parse(w5.body())["title"], "Alpha");
  auto [unknown, w6] = address("GET", "", "session_key=webui%3Anone");
  EXPECT_EQ(unknown, 409);
  // An absent slug clears it, even without a project.
  auto [cleared, w7] = address("POST", R"({"session_key":"webui:loose"})");
  EXPECT_EQ(cleared, 200);
}

TEST_P(SessionMessagesTest, SlugRules) {
  conversation("webui:gamma", "p");
  conversation("webui:other", "q", "", "alpha2");
  struct Case {
    // The cases run in order against the same rows, and the two accepted ones really change the
    // slug of webui:a. BETA is refused because it is compared as beta, the slug of webui:b; 64
    // characters pass and 65 do not; a colon is not allowed, so a key such as webui:gamma cannot
    // be a slug.
    std::string key, slug, error;
  } cases[] = {
      {"webui:a", "9x", std::string(kSlugRule)},
      {"webui:a", std::string(65, 'a'), std::string(kSlugRule)},
      {"webui:a", "a b", std::string(kSlugRule)},
      {"webui:a", "BETA", "This slug is already used by another conversation in the project"},
      {"webui:a", "webui:gamma", std::string(kSlugRule)},
      {"webui:a", "Alpha2", ""},  // taken only in another project
      {"webui:a", std::string(64, 'a'), ""},
      {"webui:none", "x", std::string(kChoose)},
  };
  for (const Case& c : cases) {
    auto r = setSessionSlug(c.key, c.slug);
    EXPECT_EQ(r ? "" : r.error().text(), c.error) << c.slug;
  }
  // A slug equal to the lower-cased key of another conversation of the project.
  exec("INSERT INTO session_meta (session_key, project_id) VALUES ('Gamma', 'p')");
  auto taken = setSessionSlug("webui:a", "gamma");
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().text(), "This slug is already used by another conversation in the project");
}

TEST_P(SessionMessagesTest, SendQueuesOnceAndRecognisesRetries) {
  // The recipient is named by its slug in another letter case and still resolves to webui:b.
  auto sent = send("webui:a", "BETA", "hi", "m1");
  ASSERT_TRUE(sent) << sent.error().text();
  EXPECT_EQ((*sent)["status"], "queued");
  const std::string id = messageID("webui:a", "m1");
  EXPECT_EQ((*sent)["message_id"], id);
  EXPECT_EQ((*sent)["recipient"]["session_id"], "webui:b");
  // The prefix session-message: has 16 characters and a SHA-256 digest in hex has 64, so the id
  // has 80.
  EXPECT_EQ(id.size(), 16u + 64u);
  Rows queued = rows("SELECT id, session_key, mode, body FROM chat_message_queue");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_TRUE(queued[0].starts_with(id + "|webui:b|next|Message from another conversation in this project. "
                                         "Origin recorded by Kelto:\n{\"sender\":{\"session_id\":\"webui:a\""))
      << queued[0];
  EXPECT_TRUE(queued[0].ends_with("\n\nMessage:\nhi"));
  // Depth 1 marks a message that no other message led to; conversation_id stays 0 until delivery
  // is recorded.
  EXPECT_EQ(rows("SELECT sender, recipient, project_id, depth, conversation_id FROM session_messages"),
            Rows{"webui:a|webui:b|p|1|0"});

  // The retry names the recipient by key instead of slug. Both resolve to webui:b, so it counts as
  // the same message and adds no queue row.
  auto again = send("webui:a", "webui:b", "hi", "m1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->dump(), json::parse(R"({"duplicate":true,"message_id":")" + id +
                                       R"(","recipient":{"project_id":"p","project_name":"P","session_id":"webui:b",)"
                                       R"("slug":"beta","title":"webui:b"},"status":"already_accepted"})")
                               .dump());
  EXPECT_EQ(sendError("webui:a", "beta", "bye", "m1"),
            "message_id was already used with different content or recipient; use a new ID for a new message");
  conversation("webui:c", "p");
  // The text is the same as in the first send, so here the other recipient alone makes the id a
  // conflict.
  EXPECT_EQ(sendError("webui:a", "webui:c", "hi", "m1"),
            "message_id was already used with different content or recipient; use a new ID for a new message");
  // The id includes the sender: another sender's m1 is a message of its own.
  ASSERT_TRUE(send("webui:c", "beta", "hi", "m1"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM chat_message_queue"), Rows{"2"});
  // Three notices stand against two queue rows: the recognised retry reports its recipient again,
  // while the two refused sends report nothing.
  EXPECT_EQ(accepted_, (std::vector<std::string>{"webui:b", "webui:b", "webui:b"}));

  // Delivered, the history row shows the message alone with its origin.
  exec("INSERT INTO conversations (session_key, role, content) VALUES ('webui:b', 'user', ?)",
       dbArgs(peerMessageEnvelope("hi", json::object())));
  std::int64_t rowID = 0;
  ASSERT_TRUE(agentDB()->queryRow(Context::background(), "SELECT MAX(id) FROM conversations", {}, rowID));
  auto tx = agentDB()->begin(Context::background());
  ASSERT_TRUE(tx);
  // Ties the message record to the history row; decorateSessionMessage later finds the record by
  // that row id.
  ASSERT_TRUE(recordSessionMessageDelivery(Context::background(), *tx, "webui:b", id, rowID));
  ASSERT_TRUE(tx->commit());
  std::string text = peerMessageEnvelope("hi", json::object());
  std::optional<nlohmann::ordered_json> origin;
  decorateSessionMessage("webui:b", rowID, text, origin);
  EXPECT_EQ(text, "hi");
  ASSERT_TRUE(origin);
  EXPECT_EQ((*origin)["message_id"], id);
  // The envelope above was made with an empty origin, so the title Alpha must come from the stored
  // record and not from the text.
  EXPECT_EQ((*origin)["sender"]["title"], "Alpha");
  // Without a record the row keeps its envelope.
  std::string plain = peerMessageEnvelope("x", json::object());
  std::optional<nlohmann::ordered_json> none;
  // No record belongs to rowID + 100, so text that merely looks like an envelope is not presented
  // as coming from another conversation.
  decorateSessionMessage("webui:b", rowID + 100, plain, none);
  EXPECT_FALSE(none);
  EXPECT_TRUE(plain.starts_with("Message from another conversation"));
}

TEST_P(SessionMessagesTest, RefusedSendsRecordNothing) {
  conversation("webui:far", "q");
  conversation("webui:gone", "p", "", "gone", 1);
  conversation("subagent:x", "p", "", "child");
  exec("INSERT INTO session_subagents (session_key) VALUES ('subagent:x')");
  conversation("webui:loose", "");
  constexpr std::string_view kLimits =
      "Recipient, message (up to 16 KB) and a stable message_id (up to 128 characters) are required";
  // Size checks come first and share one text: 16,001, 129 and 513 characters are each one over
  // their limit. An empty recipient counts as a failed choice instead. Archived, foreign and
  // subagent conversations get the same answer as unknown ones, and a sender without a project or
  // a subagent as sender can reach nobody.
  struct Case {
    std::string from, to, message, id;
    std::string_view error;
  } cases[] = {
      {"webui:a", "beta", std::string(16001, 'x'), "m", kLimits},
      {"webui:a", "beta", "  ", "m", kLimits},
      {"webui:a", "beta", "hi", "", kLimits},
      {"webui:a", "beta", "hi", std::string(129, 'i'), kLimits},
      {"webui:a", std::string(513, 'r'), "hi", "m", kLimits},
      {"", "beta", "hi", "m", kLimits},
      {"webui:a", "webui:a", "hi", "m", kChoose},
      {"webui:a", "", "hi", "m", kChoose},
      {"webui:a", "WEBUI:B", "hi", "m", kChoose},  // keys match exactly
      {"webui:a", "webui:far", "hi", "m", kChoose},
      {"webui:a", "gone", "hi", "m", kChoose},
      {"webui:a", "child", "hi", "m", kChoose},
      {"webui:a", "subagent:x", "hi", "m", kChoose},
      {"webui:loose", "beta", "hi", "m", kChoose},
      {"subagent:x", "beta", "hi", "m", kChoose},
  };
  for (const Case& c : cases) EXPECT_EQ(sendError(c.from, c.to, c.message, c.id), c.error) << c.to;
  // The send is valid this time and fails at the queue. session_messages is still empty
  // afterwards, so the record does not survive without its queue entry; otherwise a retry would be
  // taken for already accepted.
  queueFull_ = true;
  EXPECT_EQ(sendError("webui:a", "beta", "hi", "m"), "queue is full");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM session_messages"), Rows{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM chat_message_queue"), Rows{"0"});
  EXPECT_TRUE(accepted_.empty());
}

TEST_P(SessionMessagesTest, ChainsStopAfterFourMessages) {
  conversation("webui:c", "p");
  ASSERT_TRUE(send("webui:a", "beta", "one", "m1"));
  queueInput_ = messageID("webui:a", "m1");  // b's turn was started by a's message
  auto second = send("webui:b", "webui:c", "two", "m2");
  ASSERT_TRUE(second) << second.error().text();
  // Each step names the message that started the sender's turn, and the new depth is that
  // message's depth plus one: m1 to m4 get 1 to 4, and m5 would be 5, over the limit.
  queueInput_ = messageID("webui:b", "m2");
  ASSERT_TRUE(send("webui:c", "webui:a", "three", "m3"));
  queueInput_ = messageID("webui:c", "m3");
  ASSERT_TRUE(send("webui:a", "beta", "four", "m4"));
  EXPECT_EQ(rows("SELECT depth FROM session_messages ORDER BY depth"), (Rows{"1", "2", "3", "4"}));
  queueInput_ = messageID("webui:a", "m4");
  EXPECT_EQ(sendError("webui:b", "webui:a", "five", "m5"),
            "Conversation message chain reached its limit; wait for a new user instruction instead of forwarding "
            "again");
  // The input must have been addressed to the sender.
  queueInput_ = messageID("webui:a", "m1");
  // m1 went to webui:b, so webui:c cannot name it as the start of its own turn. Without this check
  // a sender could name a shallow message and escape the limit.
  EXPECT_FALSE(send("webui:c", "webui:a", "x", "m6"));
}

TEST_P(SessionMessagesTest, TheTurnsStorageScopeMustStillBeTheSendersProject) {
  // The turn is bound to project q while webui:a belongs to p, as if the conversation had changed
  // project during the turn.
  const Context ctx = withStorageBinding(withSessionKeyValue(Context::background(), "webui:a"),
                                         {.session = "webui:a", .scope = {.kind = "project", .id = "q"}});
  auto r = send("webui:a", "beta", "hi", "m1", ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "The conversation's storage scope changed. Reopen Storage or start a new turn before continuing");
  const Context bound = withStorageBinding(withSessionKeyValue(Context::background(), "webui:a"),
                                           {.session = "webui:a", .scope = {.kind = "project", .id = "p"}});
  EXPECT_TRUE(send("webui:a", "beta", "hi", "m1", bound));
}

TEST_P(SessionMessagesTest, QueuedMessagesAreDroppedWhenTheirConversationsLeave) {
  conversation("webui:c", "p");
  ASSERT_TRUE(send("webui:a", "beta", "hi", "m1"));
  ASSERT_TRUE(send("webui:c", "beta", "hi", "m2"));
  const std::string id1 = messageID("webui:a", "m1");
  EXPECT_TRUE(validate("webui:b", id1));
  // An id without a message record passes, so the check leaves other queued input alone.
  EXPECT_TRUE(validate("webui:b", "other-id"));
  auto wrongRecipient = validate("webui:c", id1);
  ASSERT_FALSE(wrongRecipient);
  EXPECT_TRUE(errorIs(wrongRecipient.error(), errSessionMessageCancelled()));

  // The check compares the present project with the one stored at sending, so a sender moved to q
  // after the send cancels the message. Moving it back keeps this from causing the next refusal.
  exec("UPDATE session_meta SET project_id='q' WHERE session_key='webui:a'");
  EXPECT_FALSE(validate("webui:b", id1));
  exec("UPDATE session_meta SET project_id='p' WHERE session_key='webui:a'");
  // Archiving the recipient is enough to cancel as well, though its project is unchanged.
  exec("UPDATE session_meta SET archived=1 WHERE session_key='webui:b'");
  auto archived = validate("webui:b", id1);
  ASSERT_FALSE(archived);
  EXPECT_EQ(archived.error().text(),
            "Conversation message cancelled: its sender or recipient is no longer active in the original project");
  exec("UPDATE session_meta SET archived=0 WHERE session_key='webui:b'");

  // Removing the sender empties its pending message and keeps the record for the history.
  exec("DELETE FROM session_meta WHERE session_key='webui:a'");
  // Deleting the sender's row marks its message delivered and empties the body, so it is no longer
  // pending; the message from webui:c is untouched.
  EXPECT_EQ(rows("SELECT state, body FROM chat_message_queue WHERE id=?", dbArgs(id1)), Rows{"delivered|"});
  EXPECT_EQ(rows("SELECT state FROM chat_message_queue WHERE id=? AND body<>''", dbArgs(messageID("webui:c", "m2"))),
            Rows{"pending"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM session_messages"), Rows{"2"});
  // Removing the recipient drops its records.
  exec("DELETE FROM session_meta WHERE session_key='webui:b'");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM session_messages"), Rows{"0"});
  // The message from webui:c was still pending until its recipient was deleted, so this covers the
  // queue side of that removal.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM chat_message_queue WHERE state='pending'"), Rows{"0"});
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(SessionMessagesTest);

}  // namespace
}  // namespace kelto::testing
