// The web UI's queue actions with their refusals, merge, fork and the image route, and the checks
// of a model retry, on a real database.
#include "turns/queue_api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/crypto.hpp"
#include "session/session_prefs.hpp"
#include "session/session_schema.hpp"
#include "support/recording_writer.hpp"
#include "turns/message_queue.hpp"
#include "turns/model_retry.hpp"
#include "turns/tests/history_fixture.hpp"
#include "turns/turn_control.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::json;

constexpr const char* kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==";

class QueueAPITest : public HistoryDBTest {
 protected:
  void SetUp() override {
    HistoryDBTest::SetUp();
    auto st = ensureMessageQueue(*agentDB());
    ASSERT_TRUE(st) << st.error().text();
    setModelRetryHooks({});
  }
  void TearDown() override {
    setModelRetryHooks({});
    HistoryDBTest::TearDown();
  }

  struct Reply {
    int status = 0;
    std::string raw;
    Json body;
  };

  Reply call(const std::string& method, const std::string& body, const std::string& query = "",
             std::vector<std::pair<std::string, std::string>> headers = {
                 {"Content-Type", "application/json"}}) {
    RecordingWriter w;
    auto r = makeRequest(method, "/ui/api/message-queue", body, std::move(headers));
    r.rawQuery = query;
    r.host = "127.0.0.1:1";
    uiHandleMessageQueue(w, r);
    return {w.status(), w.body(), Json::parse(w.body(), nullptr, false)};
  }
  Reply act(const Json& body) { return call("POST", body.dump()); }

  // id|text|mode|state|held of the conversation's undelivered rows, in order.
  std::vector<std::string> queue(const std::string& session = "webui:local") {
    return rows(
        "SELECT id||'|'||body||'|'||mode||'|'||state||'|'||held FROM chat_message_queue "
        "WHERE session_key=? AND state!='delivered' ORDER BY seq",
        dbArgs(session));
  }
  void add(const std::string& id, const std::string& text, const std::string& session = "webui:local",
           const ImageAttachments& images = {}) {
    auto st = enqueueMessage(session, id, text, images, "next", "webui");
    ASSERT_TRUE(st) << st.error().text();
  }
};

TEST_F(QueueAPITest, ActionsAnswerTheListingOrTheirRefusal) {
  struct Step {
    const char* name;
    Json body;
    int status;
    std::string error;               // for a refusal
    std::vector<std::string> queue;  // the rows afterwards
  };
  const std::vector<std::string> one = {"m1|hello|next|pending|0"};
  const std::vector<Step> steps = {
      {"add", {{"id", "m1"}, {"text", "hello"}}, 200, "", one},
      {"add again", {{"action", "add"}, {"id", "m1"}, {"text", "other"}}, 200, "", one},
      {"id of another conversation",
       {{"session_key", "webui:q2"}, {"id", "m1"}, {"text", "x"}},
       409,
       "queue identifier belongs to another conversation",
       one},
      {"no text", {{"id", "m2"}, {"text", "  "}}, 409, "message is required", one},
      {"no id", {{"text", "x"}}, 409, "invalid queue identifier", one},
      {"image and images",
       {{"id", "m2"},
        {"text", "x"},
        {"image", {{"data", kPNG}, {"media_type", "image/png"}}},
        {"images", Json::array({{{"data", kPNG}, {"media_type", "image/png"}}})}},
       409,
       "use either image or images, not both",
       one},
      {"unknown", {{"action", "dance"}, {"id", "m1"}}, 409, "unknown queue action", one},
      {"pause", {{"action", "pause"}}, 200, "", one},
      {"steer while paused",
       {{"action", "steer"}, {"id", "m1"}},
       409,
       "Queue paused; resume it to send waiting messages",
       one},
      {"resume", {{"action", "resume"}}, 200, "", one},
      {"hold", {{"action", "hold"}, {"id", "m1"}}, 200, "", {"m1|hello|next|pending|1"}},
      {"steer a held row",
       {{"action", "steer"}, {"id", "m1"}},
       409,
       "message is already being processed; refresh the queue",
       {"m1|hello|next|pending|1"}},
      {"release", {{"action", "release"}, {"id", "m1"}}, 200, "", one},
      {"steer", {{"action", "steer"}, {"id", "m1"}}, 200, "", {"m1|hello|steer|pending|0"}},
      {"hold makes it next again", {{"action", "hold"}, {"id", "m1"}}, 200, "", {"m1|hello|next|pending|1"}},
      {"edit", {{"action", "edit"}, {"id", "m1"}, {"text", "hi"}}, 200, "", {"m1|hi|next|pending|1"}},
      {"edit to nothing",
       {{"action", "edit"}, {"id", "m1"}, {"text", ""}},
       409,
       "message is required",
       {"m1|hi|next|pending|1"}},
      {"edit a message of another conversation",
       {{"action", "edit"}, {"id", "session-message:abc"}, {"text", "x"}},
       409,
       "Messages from other conversations keep their original sender and run as a new turn; they cannot be "
       "edited or steered",
       {"m1|hi|next|pending|1"}},
      {"edit a missing row",
       {{"action", "edit"}, {"id", "nope"}, {"text", "x"}},
       409,
       "sql: no rows in result set",
       {"m1|hi|next|pending|1"}},
      {"remove", {{"action", "remove"}, {"id", "m1"}}, 200, "", {}},
      {"remove again",
       {{"action", "remove"}, {"id", "m1"}},
       409,
       "message is already being processed; refresh the queue",
       {}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    auto got = act(s.body);
    EXPECT_EQ(got.status, s.status) << got.raw;
    if (s.status == 200) {
      EXPECT_TRUE(got.body.contains("items")) << got.raw;
    } else {
      EXPECT_EQ(got.raw, (Json{{"error", s.error}}.dump() + "\n"));
    }
    EXPECT_EQ(queue(), s.queue);
  }
  EXPECT_EQ(rows("SELECT origin FROM chat_message_queue WHERE id='m1'"), std::vector<std::string>{"webui"});
}

TEST_F(QueueAPITest, ARowLeftUncertainByACrashCanBeRemoved) {
  add("d", "steer me");
  exec("UPDATE chat_message_queue SET state='dispatching', mode='steer' WHERE id='d'");
  ASSERT_TRUE(recoverMessageQueue());
  EXPECT_EQ(queue(), std::vector<std::string>{"d|steer me|steer|uncertain|1"});
  const Reply removed = act({{"action", "remove"}, {"id", "d"}});
  EXPECT_EQ(removed.status, 200) << removed.raw;
  EXPECT_TRUE(queue().empty());
}

TEST_F(QueueAPITest, ListingHasItsKeysInOrderAndPausesWithTheirReason) {
  add("m1", "hello");
  auto paused = act({{"action", "pause"}, {"verbose", true}});
  ASSERT_EQ(paused.status, 200);
  std::vector<std::string> keys;
  auto ordered = nlohmann::ordered_json::parse(paused.raw);
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"items", "paused", "reason", "busy", "steering", "turn_id",
                                            "revision", "cycle", "goal"}));
  EXPECT_EQ(paused.body["paused"], true);
  EXPECT_EQ(paused.body["reason"], "user");
  EXPECT_EQ(paused.body["steering"], "native");
  EXPECT_EQ(paused.body["turn_id"], "");
  EXPECT_EQ(paused.body["items"][0]["id"], "m1");
  EXPECT_EQ(rows("SELECT manual_paused||paused||verbose FROM chat_queue_state"),
            std::vector<std::string>{"111"});

  row("webui:local", "user", "earlier");
  const std::int64_t last = row("webui:local", "assistant", "reply");
  auto listed = call("GET", "", "session_key=webui%3Alocal");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.body["revision"], last);
  EXPECT_EQ(call("GET", "").body["items"].size(), 1u) << "an empty key is webui:local";
  EXPECT_EQ(call("GET", "", "session_key=webui:none").body["paused"], false);
  EXPECT_EQ(call("DELETE", "").raw, "{\"error\":\"method not allowed\"}\n");

  auto resumed = act({{"action", "resume"}});
  EXPECT_EQ(resumed.body["paused"], false);
  EXPECT_EQ(resumed.body["reason"], "");
}

TEST_F(QueueAPITest, BadOrForeignRequestsChangeNothing) {
  add("m1", "hello");
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
  };
  const std::string remove = R"({"action":"remove","id":"m1"})";
  const Case cases[] = {
      {"not JSON", "{", {{"Content-Type", "application/json"}}, 400, "invalid queue request"},
      {"wrong type",
       R"({"action":"remove","id":1})",
       {{"Content-Type", "application/json"}},
       400,
       "invalid queue request"},
      {"too large",
       std::string(kQueueRequestLimit + 1, ' '),
       {{"Content-Type", "application/json"}},
       400,
       "invalid queue request"},
      {"cross-site",
       remove,
       {{"Content-Type", "application/json"}, {"Origin", "http://evil.example"}},
       403,
       "same-origin JSON request required"},
      {"not JSON content",
       remove,
       {{"Content-Type", "text/plain"}},
       403,
       "same-origin JSON request required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = call("POST", c.body, "", c.headers);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body.value("error", ""), c.error);
    EXPECT_EQ(queue(), std::vector<std::string>{"m1|hello|next|pending|0"});
  }
}

TEST_F(QueueAPITest, MergeJoinsAdjacentPendingRowsOrChangesNothing) {
  struct Case {
    const char* name;
    std::vector<std::string> ids;
    std::string error;
  };
  const Case cases[] = {
      {"one", {"a"}, "choose 2\u201350 adjacent messages"},
      {"twice", {"a", "a"}, "choose distinct messages"},
      {"empty id", {"a", ""}, "choose distinct messages"},
      {"gap over a claimed row", {"a", "c"}, "only adjacent messages can be merged"},
      {"claimed", {"b", "c"}, "message is already being processed; refresh the queue"},
      {"missing", {"c", "x"}, "queue changed; refresh before merging"},
      {"system message", {"d", "work:1"}, "scheduled and system messages cannot be merged"},
      {"two images",
       {"e", "f"},
       "messages with two image attachments cannot be merged; no messages were changed"},
  };
  const ImageAttachments png = {ImageData{.data = kPNG, .mediaType = "image/png"}};
  add("a", "A");
  add("b", "B");
  add("c", "C");
  add("d", "D");
  add("work:1", "W");
  add("e", "E", "webui:local", png);
  add("f", "F", "webui:local", png);
  exec("UPDATE chat_message_queue SET state='claimed' WHERE id='b'");
  const auto before = queue();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = act({{"action", "merge"}, {"ids", c.ids}});
    EXPECT_EQ(got.status, 409);
    EXPECT_EQ(got.body.value("error", ""), c.error);
    EXPECT_EQ(queue(), before);
  }

  exec("UPDATE chat_message_queue SET state='pending', held=(id='c'), mode='steer' WHERE id IN ('b','c')");
  auto merged = act({{"action", "merge"}, {"ids", {"c", "b", "d"}}});
  ASSERT_EQ(merged.status, 200) << merged.raw;
  EXPECT_EQ(queue(), (std::vector<std::string>{"a|A|next|pending|0", "b|B\n\nC\n\nD|next|pending|1",
                                               "work:1|W|next|pending|0", "e|E|next|pending|0",
                                               "f|F|next|pending|0"}));
  // One image and a plain row merge, the image kept.
  ASSERT_EQ(act({{"action", "merge"}, {"ids", {"f", "e"}}}).status, 409);
  add("g", "G");
  ASSERT_EQ(act({{"action", "merge"}, {"ids", {"f", "g"}}}).status, 200);
  EXPECT_EQ(rows("SELECT body||'|'||(image!='') FROM chat_message_queue WHERE id='f'"),
            std::vector<std::string>{"F\n\nG|1"});
}

TEST_F(QueueAPITest, ForkMovesThePendingRowIntoACopyOfTheConversation) {
  ensureSessionPrefsColumns(*agentDB());
  // The template lock table the projects schema makes; preferences are copied with it.
  exec("CREATE TABLE session_template_locks (session_key TEXT PRIMARY KEY, policy TEXT NOT NULL)");
  row("webui:src", "user", "question");
  row("webui:src", "assistant", "answer");
  add("m1", "follow up", "webui:src");
  add("m2", "stays", "webui:src");
  exec("UPDATE chat_queue_state SET verbose=1");

  auto forked = act({{"session_key", "webui:src"}, {"action", "fork"}, {"id", "m1"}});
  ASSERT_EQ(forked.status, 200) << forked.raw;
  ASSERT_EQ(forked.body.size(), 1u) << "no listing after a fork";
  const std::string key = forked.body.value("session", "");
  ASSERT_TRUE(key.starts_with("webui:fork-")) << key;
  const std::string hex = key.substr(11);
  EXPECT_EQ(hex.size(), 32u);
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(queue("webui:src"), std::vector<std::string>{"m2|stays|next|pending|0"});
  EXPECT_EQ(queue(key), std::vector<std::string>{"m1|follow up|next|pending|0"});
  EXPECT_EQ(rows("SELECT role||'|'||content FROM conversations WHERE session_key=? ORDER BY id", dbArgs(key)),
            (std::vector<std::string>{"user|question", "assistant|answer"}));
  EXPECT_EQ(rows("SELECT verbose||paused FROM chat_queue_state WHERE session_key=?", dbArgs(key)),
            std::vector<std::string>{"10"});

  exec("UPDATE chat_message_queue SET state='claimed' WHERE id='m2'");
  struct Case {
    std::string id, error;
  };
  for (const Case& c :
       {Case{"m2", "message is already being processed"},
        Case{"session-message:0123", "Messages from other conversations cannot be forked from the queue"},
        Case{"nope", "sql: no rows in result set"}}) {
    SCOPED_TRACE(c.id);
    auto got = act({{"session_key", "webui:src"}, {"action", "fork"}, {"id", c.id}});
    EXPECT_EQ(got.status, 409);
    EXPECT_EQ(got.body.value("error", ""), c.error);
  }
}

TEST_F(QueueAPITest, ImageRouteServesOnlyExistingImages) {
  add("img1", "look", "webui:q8", {ImageData{.data = kPNG, .mediaType = "image/png"}});
  add("gone", "x", "webui:q8", {ImageData{.data = kPNG, .mediaType = "image/png"}});
  exec("UPDATE chat_message_queue SET state='delivered' WHERE id='gone'");
  auto fetch = [](const std::string& method, const std::string& query) {
    RecordingWriter w;
    auto r = makeRequest(method, "/ui/api/message-queue-image");
    r.rawQuery = query;
    uiHandleMessageQueueImage(w, r);
    return w;
  };
  auto ok = fetch("GET", "session_key=webui%3Aq8&id=img1&index=0");
  EXPECT_EQ(ok.status(), 200);
  EXPECT_EQ(ok.headers().get("Content-Type"), "image/png");
  EXPECT_EQ(ok.headers().get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(ok.headers().get("Cache-Control"), "no-store");
  EXPECT_EQ(ok.body(), base64Decode(kPNG).value());
  EXPECT_EQ(fetch("GET", "session_key=webui%3Aq8&id=img1").status(), 200) << "no index is the first";
  for (const char* query :
       {"session_key=webui%3Aq8&id=img1&index=1", "session_key=webui%3Aq8&id=img1&index=-1",
        "session_key=webui%3Aq8&id=img1&index=x", "session_key=webui%3Aq8&id=gone",
        "session_key=webui%3Aother&id=img1", "session_key=webui%3Aq8&id=nope"}) {
    SCOPED_TRACE(query);
    auto got = fetch("GET", query);
    EXPECT_EQ(got.status(), 404);
    EXPECT_EQ(got.body(), "404 page not found\n");
    EXPECT_TRUE(got.headers().get("Content-Type").starts_with("text/plain"));
  }
  EXPECT_EQ(fetch("POST", "session_key=webui%3Aq8&id=img1").status(), 405);
}

class ModelRetryTest : public QueueAPITest {
 protected:
  static constexpr const char* kFailure =
      R"({"model_failure":true,"id":"1","blocks":[],"state":"finished","placement":"answer"})";

  // A conversation whose last row is a saved model failure; its id.
  std::int64_t failedAnswer(const std::string& session, const std::string& activity = kFailure) {
    exec("INSERT OR IGNORE INTO session_meta(session_key) VALUES(?)", dbArgs(session));
    row(session, "user", "do it");
    const std::int64_t id = row(session, "assistant", "failed");
    exec("UPDATE conversations SET activity_json=? WHERE id=?", dbArgs(activity, id));
    return id;
  }
};

TEST_F(ModelRetryTest, RefusalsInOrderThenOneQueuedRetry) {
  const std::int64_t id = failedAnswer("webui:r");
  struct Case {
    const char* name;
    std::function<std::int64_t()> setUp;  // the answer id to retry
    std::string error;
  };
  const std::vector<Case> cases = {
      {"no id", [] { return 0; }, "A saved failed message is required"},
      {"unknown row", [] { return 999; }, "Failed reply is no longer available; refresh the conversation"},
      {"no record", [this] { return failedAnswer("webui:r1", ""); },
       "Only a saved model failure can be retried"},
      {"no failure",
       [this] {
         return failedAnswer(
             "webui:r2",
             R"({"id":"1","blocks":[{"kind":"text","text":"x"}],"state":"finished","placement":"answer"})");
       },
       "Only a saved model failure can be retried"},
      {"placed after its anchor",
       [this] {
         return failedAnswer(
             "webui:r3",
             R"({"model_failure":true,"id":"1","blocks":[],"state":"finished","placement":"after"})");
       },
       "Only a saved model failure can be retried"},
      {"archived",
       [this] {
         auto a = failedAnswer("webui:r4");
         exec("UPDATE session_meta SET archived=1 WHERE session_key='webui:r4'");
         return a;
       },
       "Restore the conversation before retrying"},
      {"continued",
       [this] {
         auto a = failedAnswer("webui:r5");
         row("webui:r5", "user", "newer");
         return a;
       },
       "The conversation has continued; only its latest failed reply can be retried"},
      {"running",
       [this] {
         auto a = failedAnswer("webui:r6");
         markTurnActive("webui:r6");
         return a;
       },
       "Session is already running"},
      {"live voice",
       [this] {
         auto a = failedAnswer("webui:r7");
         setModelRetryHooks({.liveVoiceBusy = [](const std::string& k) { return k == "webui:r7"; }});
         return a;
       },
       "Session is already running"},
      {"waiting message",
       [this] {
         setModelRetryHooks({});
         auto a = failedAnswer("webui:r8");
         add("w1", "waiting", "webui:r8");
         return a;
       },
       "A message is already waiting; check the queue before retrying"},
      {"unresolved work",
       [this] {
         auto a = failedAnswer("webui:r9");
         setModelRetryHooks(
             {.currentWork = [](const std::string&) -> Result<std::optional<std::int64_t>> { return 7; },
              .unresolvedWorkExecutions = [](std::int64_t work) -> Result<std::vector<std::int64_t>> {
                return std::vector<std::int64_t>{work};
              }});
         return a;
       },
       "Review interrupted actions in Tasks and reconcile their outcomes before retrying"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::int64_t target = c.setUp();
    // The answer's own conversation; "webui:r" for ids without a row.
    auto owner = rows("SELECT session_key FROM conversations WHERE id=?", dbArgs(target));
    auto st = retryModelMessage(owner.empty() ? "webui:r" : owner[0], target);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
  }
  markTurnDone("webui:r6");
  setModelRetryHooks({});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM chat_message_queue WHERE id LIKE 'model-retry:%'"),
            std::vector<std::string>{"0"});

  for (int i = 0; i < 2; ++i) {
    auto st = retryModelMessage("webui:r", id);
    ASSERT_TRUE(st) << st.error().text();
  }
  EXPECT_EQ(queue("webui:r"), std::vector<std::string>{"model-retry:" + std::to_string(id) + "|" +
                                                       std::string(kModelRetryText) + "|steer|pending|0"});
  auto other = retryModelMessage("webui:elsewhere", id);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "Retry belongs to another conversation");

  // The queue action answers with its listing.
  auto viaAPI = act({{"session_key", "webui:r"}, {"action", "retry"}, {"message_id", id}});
  EXPECT_EQ(viaAPI.status, 200);
  EXPECT_EQ(viaAPI.body["items"].size(), 1u);
  EXPECT_EQ(act({{"session_key", "webui:r"}, {"action", "retry"}, {"message_id", 0}}).raw,
            "{\"error\":\"A saved failed message is required\"}\n");
}

}  // namespace
}  // namespace kelto::testing
