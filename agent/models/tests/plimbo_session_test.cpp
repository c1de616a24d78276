// Conversation affinity: the session id each conversation sends to Plimbo, its storage, its
// rotation and its failures, through the chat client against the fake and directly.
#include "models/plimbo_session.hpp"

#include <latch>
#include <thread>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "core/config.hpp"
#include "core/database.hpp"
#include "core/request_context.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/openai_dialect.hpp"
#include "models/model_errors.hpp"
#include "models/openai_client.hpp"
#include "models/plimbo_meta.hpp"
#include "models/tests/model_test_support.hpp"

namespace kelto {
namespace {

namespace openai = testing::openai;

// The same UUID in both letter cases, so a comparison with the lower one proves that the id was
// converted.
constexpr std::string_view kUpperUUID = "3F2504E0-4F89-41D3-9A0C-0305E82C3301";
constexpr std::string_view kLowerUUID = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr std::string_view kRepairText =
    "could not preserve Plimbo conversation identity: invalid saved ID; repair conversation storage";

// Accepts just lower-case UUIDs of version 4: the third group starts with 4 and the fourth with 8,
// 9, a or b. FullMatch covers the whole string, so extra characters fail.
bool randomUUID(const std::string& id) {
  return RE2::FullMatch(id, "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
}
// A rotated id is 32 hex digits without dashes. That difference in form lets the tests tell a
// renewed id from a first one.
bool rotatedID(const std::string& id) { return RE2::FullMatch(id, "[0-9a-f]{32}"); }

http::ClientRequest request(std::string method, std::string url) {
  http::ClientRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  return r;
}

// Each call builds a new context with no resolved identity in it, so a repeated id in these tests
// must come from storage.
Context sessionCtx(std::string key) { return withSessionKeyValue(Context::background(), std::move(key)); }

// Runs the real chat client against a local fake server and a test database. That way the id in
// the header and the id in the table can be compared for the same call.
class PlimboAffinityTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    // The database must be open before any schema call, and the affinity table is added on top of
    // the base tables.
    openDB();
    prepareBaseTables();
    ASSERT_TRUE(ensurePlimboSessionSchema(*agentDB()));
    auto made = testing::FakeModelServer::create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    fake_ = std::move(*made);
    fake_->route("POST", std::string(openai::kChatPath), {openai::completionResponse({.content = "ok"})});
    model_ = testing::uniqueModelName("affinity");
    Config cfg = *config();
    cfg.provider = "openai_compat";
    cfg.openaiCompatURL = fake_->baseURL() + "/v1/";
    cfg.openaiCompatKey = "sk-compat";
    cfg.anthropicModel = model_;
    cfg.cloudURL = fake_->baseURL();  // tags the fake as one of the maker's hosts
    publishConfig(cfg);
  }

  void TearDown() override {
    fake_.reset();
    AgentDBTest::TearDown();
  }

  // One chat call of the conversation; the session id the fake received.
  std::string chat(const std::string& key) {
    // The count taken before the call proves that exactly one request went out, so the last one
    // recorded belongs to this call. A hidden retry would show up as a failure.
    size_t before = fake_->requestCount();
    auto r = callOpenAI(sessionCtx(key), model_, "be brief", {Message{0, "user", std::string("hi")}}, {},
                        false, {});
    EXPECT_TRUE(r) << r.error().text();
    auto sent = fake_->requests();
    if (sent.size() != before + 1) {
      ADD_FAILURE() << "requests sent: " << sent.size() - before;
      return {};
    }
    return sent.back().header("X-Plimbo-Session-Id");
  }

  // Returns all matching rows, so a missing or a duplicate row shows up in the comparison as well
  // as a wrong id.
  std::vector<std::string> storedIDs(const std::string& key) {
    return rows("SELECT session_id FROM conversation_affinity WHERE session_key=?", dbArgs(key));
  }

  // The condition is SQL text and args fill its placeholders. The new ids take effect with the
  // commit. A failing ASSERT here leaves this helper but not the calling test, which goes on with
  // its own checks.
  void rotate(std::string_view condition, const DBArgs& args) {
    auto tx = agentDB()->begin(Context::background());
    ASSERT_TRUE(tx) << tx.error().text();
    auto st = rotatePlimboSessionsTx(Context::background(), *tx, condition, args);
    ASSERT_TRUE(st) << st.error().text();
    ASSERT_TRUE(tx->commit());
  }

  std::unique_ptr<testing::FakeModelServer> fake_;
  std::string model_;
};

// The UUID is taken from the conversation key, so the second call must give the same id and must
// not add a row. The stored key keeps its upper case; just the id is lowered.
TEST_F(PlimboAffinityTest, WebUIConversationSendsItsOwnUUIDLowerCased) {
  const std::string key = "webui:" + std::string(kUpperUUID);
  EXPECT_EQ(chat(key), kLowerUUID);
  EXPECT_EQ(chat(key), kLowerUUID);
  EXPECT_EQ(rows("SELECT session_key, session_id FROM conversation_affinity"),
            std::vector<std::string>{key + "|" + std::string(kLowerUUID)});
}

TEST_F(PlimboAffinityTest, OtherConversationsGetARandomUUIDThatRotationRenews) {
  std::string first = chat("telegram:42");
  EXPECT_TRUE(randomUUID(first)) << first;
  EXPECT_EQ(storedIDs("telegram:42"), std::vector<std::string>{first});
  EXPECT_NE(chat("telegram:43"), first);

  // Rotation replaces the stored id in place: the next chat sends the new one, and the table still
  // holds a single row for the conversation.
  rotate("session_key=?", dbArgs(std::string("telegram:42")));
  std::string rotated = chat("telegram:42");
  EXPECT_TRUE(rotatedID(rotated)) << rotated;
  EXPECT_NE(rotated, first);
  EXPECT_EQ(storedIDs("telegram:42"), std::vector<std::string>{rotated});
}

TEST_F(PlimboAffinityTest, NewIDsFollowTheConversationKey) {
  struct Case {
    std::string key, want;  // want empty: a random UUID
  };
  // For web UI keys a "tpl_" prefix, braces and missing dashes are all accepted and lead to the
  // same plain form. Other web UI names get a random UUID, and so does a slack key, even when a
  // valid UUID follows its prefix.
  const Case cases[] = {
      {"webui:tpl_" + std::string(kUpperUUID), std::string(kLowerUUID)},
      {"webui:{" + std::string(kUpperUUID) + "}", std::string(kLowerUUID)},
      {"webui:3F2504E04F8941D39A0C0305E82C3301", std::string(kLowerUUID)},
      {"webui:local", ""},
      {"webui:tpl_nope", ""},
      {"slack:" + std::string(kUpperUUID), ""},
  };
  for (const auto& c : cases) {
    auto id = plimboConversationID(Context::background(), c.key);
    ASSERT_TRUE(id) << c.key << ": " << id.error().text();
    if (c.want.empty()) {
      EXPECT_TRUE(randomUUID(*id)) << c.key << ": " << *id;
    } else {
      EXPECT_EQ(*id, c.want) << c.key;
    }
  }
}

TEST_F(PlimboAffinityTest, RotationByConversationConditionTouchesOnlyChosenRows) {
  // Seeds plain ids that do not look rotated, so a changed row can be recognised by its form
  // alone.
  exec(
      "INSERT INTO conversation_affinity (session_key, session_id) VALUES "
      "('k1','id-1'),('k2','id-2'),('k3','id-3')");
  exec("INSERT INTO conversations (session_key, role, content) VALUES ('k1','user','a'),('k2','user','b')");
  // k3 is chosen by the condition but has no conversation rows, so only k1 changes.
  rotate("session_key IN (?, ?)", dbArgs(std::string("k1"), std::string("k3")));
  EXPECT_TRUE(rotatedID(storedIDs("k1").at(0)));
  EXPECT_EQ(storedIDs("k2"), std::vector<std::string>{"id-2"});
  EXPECT_EQ(storedIDs("k3"), std::vector<std::string>{"id-3"});

  // This condition reaches every row, including k3, which still has no conversation rows and was
  // left alone by the rotation above.
  rotate("1=1", {});
  for (const char* key : {"k1", "k2", "k3"}) EXPECT_TRUE(rotatedID(storedIDs(key).at(0))) << key;
  EXPECT_NE(storedIDs("k2"), storedIDs("k3"));  // drawn per row
}

// A stored id that cannot be used stops the call with an error that asks for a repair. Replacing
// it silently would break the link to the earlier conversation, and the request count shows that
// nothing was sent.
TEST_F(PlimboAffinityTest, BrokenStoredIDStopsTheChatBeforeAnythingIsSent) {
  exec("INSERT INTO conversation_affinity (session_key, session_id) VALUES ('telegram:42', 'a b')");
  auto r = callOpenAI(sessionCtx("telegram:42"), model_, "s", {Message{0, "user", std::string("hi")}}, {},
                      false, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), kRepairText);
  EXPECT_TRUE(isPlimboAffinityError(r.error()));
  EXPECT_EQ(fake_->requestCount(), 0u);

  // Covers a tab, the delete character, an empty id, one character over the limit, and bytes
  // outside ASCII. The space is covered by 'a b' above.
  for (std::string bad : {std::string("a\tb"), std::string("id\x7f"), std::string(""), std::string(257, 'x'),
                          std::string("caf\xc3\xa9")}) {
    exec("UPDATE conversation_affinity SET session_id=? WHERE session_key='telegram:42'", dbArgs(bad));
    auto id = plimboConversationID(Context::background(), "telegram:42");
    ASSERT_FALSE(id) << bad;
    EXPECT_EQ(id.error().text(), kRepairText) << bad;
  }
  // The accepted side of both limits: 256 characters is the longest id, and "~" is the last
  // printable ASCII character, right before the refused \x7f.
  exec("UPDATE conversation_affinity SET session_id=? WHERE session_key='telegram:42'",
       dbArgs(std::string(256, '~')));
  EXPECT_TRUE(plimboConversationID(Context::background(), "telegram:42"));
}

// No chat client takes part here. The transport itself finds the conversation in the context,
// creates and stores its id, and puts it into the header.
TEST_F(PlimboAffinityTest, GatewayRequestsResolveTheirOwnIdentity) {
  fake_->route("POST", "/api/ai/gateway", {testing::jsonAnswer(200, {{"ok", true}})});
  auto transport = plimboMetaTransport(http::defaultTransport());
  http::ClientRequest req = request("POST", fake_->baseURL() + "/api/ai/gateway");
  auto r = http::fetch(sessionCtx("telegram:9"), req, 1 << 16, transport);
  ASSERT_TRUE(r) << r.error().text();
  auto sent = fake_->requests("POST", "/api/ai/gateway");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(storedIDs("telegram:9"), std::vector<std::string>{sent[0].header("X-Plimbo-Session-Id")});
  EXPECT_EQ(sent[0].header("X-Plimbo-Meta-App"), "kelto");

  exec("UPDATE conversation_affinity SET session_id='a b' WHERE session_key='telegram:9'");
  // The context is new, so the id is read from the table again and the broken value is noticed.
  // The count of one below shows that the second request did not go out.
  auto broken = http::fetch(sessionCtx("telegram:9"), req, 1 << 16, transport);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), kRepairText);
  EXPECT_EQ(fake_->requests("POST", "/api/ai/gateway").size(), 1u);
}

TEST_F(PlimboAffinityTest, WithoutADatabaseTheIdentityFails) {
  (void)agentDB()->close();
  // A conversation's id has to be stored to stay the same, so without a database the call fails
  // and does not make up an id that would be lost.
  setAgentDB(nullptr);
  auto id = plimboConversationID(Context::background(), "telegram:42");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().text(),
            "could not preserve Plimbo conversation identity: conversation database unavailable");
  EXPECT_TRUE(isPlimboAffinityError(id.error()));
  // A request without a conversation needs no database.
  auto anon = preparePlimboIdentity(Context::background());
  ASSERT_TRUE(anon) << anon.error().text();
  EXPECT_TRUE(randomUUID(anon->id));
}

TEST_F(PlimboAffinityTest, ConcurrentFirstRequestsAgree) {
  constexpr int kThreads = 8;
  // The vector has its full size before the threads start, and each thread writes its own element,
  // so no lock is needed. The results are read after all joins.
  std::vector<std::string> ids(kThreads);
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // The latch holds every thread until all eight have arrived, so they compete to create the
      // first row and do not run one after another.
      start.arrive_and_wait();
      auto id = plimboConversationID(Context::background(), "telegram:7");
      // A failure is kept as text so that the main thread can report it in the comparisons below.
      ids[i] = id ? *id : "error: " + id.error().text();
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& id : ids) EXPECT_EQ(id, ids[0]);
  // Equal results alone would not be enough, since eight equal errors would also agree. The single
  // stored row, equal to the shared result, rules that out.
  EXPECT_EQ(storedIDs("telegram:7"), std::vector<std::string>{ids[0]});
}

TEST_F(PlimboAffinityTest, IdentityIsResolvedOncePerContextAndConversation) {
  auto prepared = preparePlimboIdentity(sessionCtx("telegram:42"));
  ASSERT_TRUE(prepared) << prepared.error().text();
  // Spoils the stored id on purpose. Reading the table again would now fail with the repair error,
  // so the next call can succeed only if it takes the identity from the context.
  exec("UPDATE conversation_affinity SET session_id='a b'");
  auto again = preparePlimboIdentity(prepared->ctx);  // later attempts of the same call
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(again->id, prepared->id);
  // Speaking for another conversation resolves that one's id.
  auto other = preparePlimboIdentity(withPlimboConversation(prepared->ctx, "telegram:43"));
  ASSERT_TRUE(other) << other.error().text();
  EXPECT_NE(other->id, prepared->id);

  auto anon = preparePlimboIdentity(Context::background());
  ASSERT_TRUE(anon);
  // The two rows belong to telegram:42 and telegram:43. The request without a conversation got an
  // id but stored none.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM conversation_affinity"), std::vector<std::string>{"2"});
}

// A conversation set by withPlimboConversation outranks the session key, but only while that key
// is unchanged. Set to "tg:1" under "webui:a", it holds there; once the key becomes "webui:b" a
// new turn has begun and "webui:b" counts again.
TEST(PlimboConversationTest, ScopeHoldsWhileTheSessionKeyIsTheOneItWasSetUnder) {
  Context bg = Context::background();
  EXPECT_EQ(plimboConversation(bg), "");
  EXPECT_EQ(plimboConversation(withPlimboConversation(bg, "tg:1")), "tg:1");
  Context inTurn = withSessionKeyValue(bg, "webui:a");
  EXPECT_EQ(plimboConversation(inTurn), "webui:a");
  Context scoped = withPlimboConversation(inTurn, "tg:1");
  EXPECT_EQ(plimboConversation(scoped), "tg:1");
  EXPECT_EQ(plimboConversation(withSessionKeyValue(scoped, "webui:b")), "webui:b");
}

}  // namespace
}  // namespace kelto
