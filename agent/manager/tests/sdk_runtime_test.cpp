// The SDK runtime on both back ends: the gate and parameter codes, receipts and fingerprints, the
// ownership of conversations, cursor pages with masked texts, the public event log, and the
// receipt that commits with its effect or not at all.
#include "manager/sdk_runtime.hpp"

#include <condition_variable>
#include <thread>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/json.hpp"
#include "core/db/database.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "manager/manager_schema.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::json;
// Planted in messages and events. The redact hook replaces it, so it must not show up in a page.
constexpr const char* kVaultValue = "tok-998877";

// Runs each test on each database backend. The hooks stand in for the rest of the agent, and the
// fields at the end are switches that tests flip to make a hook fail, block or refuse.
class SDKRuntimeTest : public OnEachDBBackend<AgentDBTest> {
 protected:
  void SetUp() override {
    OnEachDBBackend<AgentDBTest>::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    // A backend may be skipped while the database is being opened. The skip does not leave this
    // function by itself, and the statements below need an open database.
    if (IsSkipped()) return;
    prepareBaseTables();
    // The column must exist before the SDK schema and the hooks use it, and session_meta itself
    // has to be there first. The project stored here decides whether a conversation lies within a
    // grant.
    exec("ALTER TABLE session_meta ADD COLUMN project_id TEXT");
    ASSERT_TRUE(ensureSDKSchema(*agentDB()));
    exec(
        "CREATE TABLE chat_message_queue (id TEXT PRIMARY KEY, session_key TEXT NOT NULL, body TEXT NOT "
        "NULL, "
        "mode TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'pending')");
    exec("CREATE TABLE chat_queue_state (session_key TEXT PRIMARY KEY, paused INTEGER, reason TEXT)");
    exec("CREATE TABLE inbox (session_key TEXT NOT NULL, operation_id TEXT NOT NULL)");
    // The hooks capture this fixture, so TearDown has to clear them before the fixture is
    // destroyed.
    setSDKRuntimeHooks({
        .agentLocked = [this]() -> Result<bool> {
          // An unreadable lock is an error, not a false. The runtime has to treat it like a locked
          // agent, which the gate test checks.
          if (lockUnreadable) return fail("db not initialized");
          return locked;
        },
        .projectExists = [this](std::string_view id) { return id == "p1" || (id == "p2" && p2Exists); },
        .createSession = [this](const std::string& key, const std::string& project) -> Result<bool> {
          // Lets a test stop the runtime in the middle of creating a conversation, while the
          // request still holds whatever it locked.
          if (createGate) createGate();
          // An existing row is left as it is and reported as false. The runtime therefore cannot
          // assume the conversation has the project it asked for, a case the ownership test sets
          // up.
          auto made =
              agentDB()->exec(Context::background(),
                              "INSERT INTO session_meta (session_key, archived, project_id) VALUES (?, 0, ?) "
                              "ON CONFLICT(session_key) DO NOTHING",
                              dbArgs(key, project));
          if (!made) return fail(made.error());
          return made->rowsAffected == 1;
        },
        .turnRunning = [](const std::string&) { return false; },
        .enqueueTx = [this](const Context& ctx, DBTx& tx, const std::string& key, const std::string& id,
                            const std::string& text, const std::string& mode) -> Status {
          // Fails before any write, so the transaction has nothing from the queue to undo.
          if (queueFull) return fail("queue is full (50 messages)");
          // Writes through the runtime's transaction and not through agentDB(), so the message and
          // its receipt commit or roll back together.
          TRY(tx.exec(ctx,
                      "INSERT INTO chat_message_queue (id, session_key, body, mode) VALUES (?, ?, ?, ?) "
                      "ON CONFLICT(id) DO NOTHING",
                      dbArgs(id, key, text, mode)));
          // A clashing receipt makes the runtime's own receipt insert fail inside the same
          // transaction.
          if (clashReceipt)
            TRY(tx.exec(ctx, "INSERT INTO sdk_receipts VALUES (?, ?, 'x', '{}')",
                        dbArgs(*clashReceipt, "r-fail")));
          return {};
        },
        .touchActivity = [this](const std::string& key) { touched.push_back(key); },
        .redact =
            [](std::string_view, std::string_view text) {
              std::string out(text);
              // Searches from the start after each replacement. This ends because the replacement
              // text does not contain the value.
              for (auto at = out.find(kVaultValue); at != std::string::npos; at = out.find(kVaultValue))
                out.replace(at, std::string_view(kVaultValue).size(), "[VAULT VALUE REDACTED]");
              return out;
            },
        .bound = [](std::string_view text, std::size_t limit) { return std::string(text.substr(0, limit)); },
        .seal = [](std::string_view payload) -> Result<std::string> {
          return "sealed:" + std::string(payload);
        },
        .open = [](std::string_view sealed) -> Result<std::string> {
          if (!sealed.starts_with("sealed:")) return fail("bad seal");
          // Drops the 7 characters of "sealed:", the reverse of the seal hook. Text without that
          // prefix was refused on the line before.
          return std::string(sealed.substr(7));
        },
        .validateResult = [](const SDKWorkResult& r) -> Status {
          if (r.summary.empty()) return fail("Provide operation_id, event_id, ...");
          return {};
        },
        .prepareResult = [this](const std::string& key,
                                const SDKWorkResult& r) -> Result<SDKResultPublisher> {
          // The publisher runs later, inside the transaction that also saves the receipt. It
          // copies the key and the result because the references given to the hook may be gone by
          // then.
          return SDKResultPublisher([this, key, r](const Context& ctx, DBTx& tx) -> SDKInboxOutcome {
            // A scripted refusal returns before the insert, so a refused result leaves no inbox
            // row.
            if (inboxAnswer.refusal != SDKInboxRefusal::kNone) return inboxAnswer;
            if (!tx.exec(ctx, "INSERT INTO inbox VALUES (?, ?)", dbArgs(key, r.operationID)))
              return {.refusal = SDKInboxRefusal::kStorage};
            return {};
          });
        },
    });
  }
  void TearDown() override {
    // Cleared before the base fixture closes down, so no hook can run against a database or a
    // fixture that is going away.
    setSDKRuntimeHooks({});
    OnEachDBBackend<AgentDBTest>::TearDown();
  }

  // A connection that passes the gate: it has management permission and a project. The parameters
  // vary the two things ownership tests need, the project and the connection ID.
  static mesh::Config server(std::string project = "p1", std::string id = "m1") {
    return mesh::Config{.sdkProjectID = std::move(project),
                        .id = std::move(id),
                        .url = "wss://mesh.example/",
                        .workspaceID = "w1",
                        .agentID = "a1",
                        .permission = "manage"};
  }
  // Each call gets a fresh command ID, cmd-1, cmd-2 and so on, while the request ID stays the
  // caller's choice. Repeating a request ID is thus a retry in a new command. Null params become
  // an empty string, not the text "null".
  mesh::Result call(const std::string& op, const Json& params, const std::string& requestID = "r1",
                    const mesh::Config& srv = server(), const std::string& client = "c1") {
    const mesh::Command cmd{
        .sdk = mesh::SDKRequest{.requestID = requestID,
                                .operation = op,
                                .clientID = client,
                                .params = params.is_null() ? std::string() : params.dump()},
        .id = "cmd-" + std::to_string(++commands),
        .action = "sdk.request"};
    return handleSDKCommand(Context::background(), srv, cmd);
  }
  // Reports a rejected result with its code and message but goes on, since a function that returns
  // a value cannot use ASSERT. A result without data gives null.
  static Json data(const mesh::Result& r) {
    EXPECT_EQ(r.status, "ok") << r.code << ": " << r.message;
    return r.data.empty() ? Json() : Json::parse(r.data);
  }
  std::string create(const std::string& requestID = "r1", const mesh::Config& srv = server(),
                     const std::string& client = "c1") {
    return data(call("sessions.create", Json::object(), requestID, srv, client)).value("session_id", "");
  }

  bool locked = false, lockUnreadable = false, p2Exists = true, queueFull = false;
  // Holds the namespace under which the enqueue hook plants a receipt for the request "r-fail". It
  // is empty in normal runs.
  std::optional<std::string> clashReceipt;
  std::function<void()> createGate;
  // By default there is no refusal, so the publisher writes its row.
  SDKInboxOutcome inboxAnswer;
  std::vector<std::string> touched;
  int commands = 0;
};

TEST_P(SDKRuntimeTest, TheGateAndTheParametersAnswerWithTheirCodes) {
  struct Case {
    const char* name;
    std::string op;
    Json params;
    std::string code, message;
    mesh::Config srv = server();
    bool locked = false, unreadable = false;
  };
  // Keeps the project p1, while the next case keeps "manage" and drops the project. Each is
  // refused, so access takes both.
  mesh::Config readOnly = server();
  readOnly.permission = "read_only";
  const std::string invalid = "Invalid parameters; pages allow up to 50 items and messages up to 32768 bytes";
  // The bounds are tested one step outside: 51 items for 50, and 32769 bytes for 32768. The list
  // cases name a conversation that does not exist and still get the parameter text, so parameters
  // are judged before the conversation is looked up.
  const std::vector<Case> cases = {
      {"read only", "capabilities", nullptr, "sdk_access_denied",
       "SDK access requires an explicit local project grant", readOnly},
      {"no grant", "capabilities", nullptr, "sdk_access_denied",
       "SDK access requires an explicit local project grant", server("")},
      {"locked", "capabilities", nullptr, "agent_locked", "Agent is locked or unavailable", server(), true},
      {"lock unreadable", "capabilities", nullptr, "agent_locked", "Agent is locked or unavailable", server(),
       false, true},
      {"project gone", "capabilities", nullptr, "project_unavailable",
       "The authorized project no longer exists", server("p9")},
      {"limit 51", "messages.list", {{"session_id", "webui:x"}, {"limit", 51}}, "invalid_request", invalid},
      {"after -1", "messages.list", {{"session_id", "webui:x"}, {"after", -1}}, "invalid_request", invalid},
      {"fractional limit", "messages.list", {{"limit", 1.5}}, "invalid_request", invalid},
      {"unknown key", "messages.list", {{"page", 1}}, "invalid_request", invalid},
      {"text too long", "messages.send", {{"text", std::string(32769, 'x')}}, "invalid_request", invalid},
      {"not an object", "messages.list", Json::array(), "invalid_request", invalid},
      {"unknown operation", "sessions.delete", Json::object(), "unsupported_operation",
       "Operation is not supported by this agent"},
      {"result fields elsewhere",
       "messages.send",
       {{"text", "hi"}, {"summary", "s"}},
       "invalid_request",
       "Result fields are only accepted by work.results.publish"},
      {"create with a text",
       "sessions.create",
       {{"text", "hi"}},
       "invalid_request",
       "Session creation does not accept message or session parameters"},
      {"send to a stranger",
       "messages.send",
       {{"session_id", "webui:none"}, {"text", "hi"}},
       "session_not_found",
       "Conversation is not available to this integration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both switches are set for every case, so a locked case does not carry over into the next.
    locked = c.locked;
    lockUnreadable = c.unreadable;
    const mesh::Result r = call(c.op, c.params, "r1", c.srv);
    EXPECT_EQ(r.status, "rejected");
    // Rejections carry the command's ID too, so the sender can match them. The counter was raised
    // inside call and names the command just sent.
    EXPECT_EQ(r.id, "cmd-" + std::to_string(commands));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
  // A rejected request leaves no receipt, so its request ID stays free and the same ID can be used
  // again for a corrected call.
  EXPECT_TRUE(rows("SELECT * FROM sdk_receipts").empty());
  EXPECT_TRUE(rows("SELECT * FROM session_meta").empty());
}

TEST_P(SDKRuntimeTest, CapabilitiesAnswerWhileAnotherRequestHoldsTheLock) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, release = false;
  // Runs on the holder thread inside the creation hook. Waiting on the condition variable gives up
  // the mutex, which lets the main thread see the flag and later set the release.
  createGate = [&] {
    std::unique_lock lk(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
  };
  std::thread holder([&] { (void)create("r-hold"); });
  {
    std::unique_lock lk(mu);
    // Without this wait the capabilities call could run before the other request holds anything
    // and prove nothing. It also puts the holder's increment of the command counter before the one
    // made by the next call.
    cv.wait(lk, [&] { return entered; });
  }
  // If capabilities waited for the request in progress, the call would hang here, because the
  // release comes after it.
  const Json caps = data(call("capabilities", nullptr));
  {
    std::lock_guard lk(mu);
    release = true;
  }
  cv.notify_all();
  // Joined before the mutex, the condition variable and the flags it uses go out of scope.
  holder.join();
  EXPECT_EQ(caps["protocol_version"], 1);
  // Arrays compare in order, so moving an operation in the list fails as well as adding or
  // removing one.
  EXPECT_EQ(caps["operations"],
            Json::parse(R"(["capabilities","sessions.create","sessions.get","messages.send",)"
                        R"("messages.list","events.list","work.results.publish"])"));
  EXPECT_EQ(caps["project_id"], "p1");
  EXPECT_EQ(caps["event_delivery"], "cursor_poll");
  EXPECT_EQ(caps["max_message_bytes"], 32768);
  EXPECT_FALSE(caps.value("agent_version", "").empty());
}

// Expected digests are written out as full JSON, because a change of field order, defaults or
// escaping gives a new digest for the same request. Receipts stored earlier would then answer
// honest retries with a conflict.
TEST_P(SDKRuntimeTest, FingerprintsCoverTheOperationAndTheParametersInTheirOrder) {
  // The text comes first here but after session_id in the digest, so the sender's key order does
  // not matter. Fields not sent enter with their defaults, after 0 and limit 20, while an empty
  // result_ref is left out.
  const SDKParams send = *sdkDecode(R"({"text":"hi","session_id":"webui:x"})");
  EXPECT_EQ(sdkFingerprint("messages.send", send),
            sha256Hex(R"({"Operation":"messages.send","Params":{"operation_id":"","event_id":"","status":"",)"
                      R"("summary":"","session_id":"webui:x","text":"hi","after":0,"limit":20}})"));
  const SDKParams result = *sdkDecode(R"({"operation_id":"o1","event_id":"e1","status":"completed",)"
                                      R"("summary":"a<b","result_ref":"r","session_id":"webui:x"})");
  // Go's encoding escapes <, > and & in strings.
  EXPECT_EQ(sdkFingerprint("work.results.publish", result),
            sha256Hex(R"({"Operation":"work.results.publish","Params":{"operation_id":"o1","event_id":"e1",)"
                      R"("status":"completed","summary":"a\u003cb","result_ref":"r","session_id":"webui:x",)"
                      R"("text":"","after":0,"limit":20}})"));
  EXPECT_NE(sdkFingerprint("messages.list", send), sdkFingerprint("messages.send", send));
  EXPECT_EQ(sdkNamespace("c1", server()).size(), 64u);
  // Project, connection and client each change the namespace. Equal request IDs from different
  // clients or grants therefore do not meet in the receipts or in the derived IDs.
  for (const mesh::Config& other : {server("p2"), server("p1", "m2")})
    EXPECT_NE(sdkNamespace("c1", other), sdkNamespace("c1", server()));
  EXPECT_NE(sdkNamespace("c2", server()), sdkNamespace("c1", server()));
}

TEST_P(SDKRuntimeTest, CreateAndSendAreIdempotentByRequestID) {
  const std::string key = create("r1");
  // The key is derived and not random: the namespace, a zero byte and the request ID are hashed. A
  // retry of the same request thus arrives at the same conversation.
  EXPECT_EQ(key, "webui:sdk_" + sha256Hex(sdkNamespace("c1", server()) + '\0' + "r1"));
  const mesh::Result again = call("sessions.create", Json::object(), "r1");
  EXPECT_EQ(again.id, "cmd-" + std::to_string(commands));  // the replay carries the new command's id
  EXPECT_EQ(data(again)["session_id"], key);
  EXPECT_NE(create("r2"), key);
  // Three calls and two rows: r1 and r2 each made one, and the replay of r1 added none.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sdk_sessions"), std::vector<std::string>{"2"});

  // The blanks around the text are deliberate. They have to reach the queue unchanged, although a
  // text of blanks alone is refused further down.
  const Json send{{"session_id", key}, {"text", " hello "}};
  const Json first = data(call("messages.send", send, "s1"));
  EXPECT_EQ(data(call("messages.send", send, "s1")), first);
  EXPECT_EQ(first["status"], "queued");
  EXPECT_EQ(first["message_id"], "sdk-" + sha256Hex(sdkNamespace("c1", server()) + '\0' + "s1"));
  // Two identical sends leave one row, whose ID is derived from the request ID in the same way as
  // the conversation key.
  EXPECT_EQ(rows("SELECT id, body, mode FROM chat_message_queue"),
            std::vector<std::string>{first["message_id"].get<std::string>() + "| hello |next"});
  // Activity is touched once, so the replay was answered from the receipt without repeating the
  // side effects.
  EXPECT_EQ(touched, std::vector<std::string>{key});

  // Same request ID, different text. The fingerprint no longer matches the one on the receipt, and
  // answering with the old result would hide that the new text was not queued.
  const mesh::Result changed = call("messages.send", {{"session_id", key}, {"text", "other"}}, "s1");
  EXPECT_EQ(changed.code, "idempotency_conflict");
  EXPECT_EQ(changed.message, "This request ID already belongs to a different operation or payload");
  EXPECT_EQ(call("messages.send", {{"session_id", key}, {"text", "  "}}, "s2").message,
            "Message text is required");

  const Json state = data(call("sessions.get", {{"session_id", key}}));
  EXPECT_EQ(state,
            Json::parse(R"({"session_id":")" + key +
                        R"(","project_id":"p1","running":false,"queue_paused":false,"queue_reason":"",)"
                        R"("queued_messages":1})"));
}

TEST_P(SDKRuntimeTest, ConversationsBelongToOneClientOnOneConnectionInTheGrantedProject) {
  const std::string key = create("r1");
  // Ordinary web conversations, one in each project. They are valid for the agent but have no SDK
  // owner.
  exec(
      "INSERT INTO session_meta (session_key, archived, project_id) VALUES ('webui:t1', 0, 'p1'), "
      "('webui:t2', 0, 'p2')");
  // Reduces a lookup to "ok" or "code: message", so the checks also show that each refusal reads
  // the same and does not reveal whether the conversation exists.
  const auto code = [&](const std::string& session, const mesh::Config& srv = server(),
                        const std::string& client = "c1") {
    const mesh::Result r = call("sessions.get", {{"session_id", session}}, "g", srv, client);
    return r.status == "ok" ? std::string("ok") : r.code + ": " + r.message;
  };
  const std::string notFound = "session_not_found: Conversation is not available to this integration";
  EXPECT_EQ(code(key), "ok");
  EXPECT_EQ(code(key, server(), "c2"), notFound);
  EXPECT_EQ(code(key, server("p1", "m2")), notFound);
  // Web conversations the SDK did not create, in the granted project or another one.
  EXPECT_EQ(code("webui:t1"), notFound);
  // The project matches the grant this time, so the refusal comes from the missing SDK ownership
  // and not from the project.
  EXPECT_EQ(code("webui:t2", server("p2")), notFound);
  // A changed grant: the old conversation is out of reach and capabilities names the new project.
  EXPECT_EQ(code(key, server("p2")), notFound);
  EXPECT_EQ(data(call("capabilities", nullptr, "r", server("p2")))["project_id"], "p2");
  // Moved away, then archived.
  exec("UPDATE session_meta SET project_id='p2' WHERE session_key=?", dbArgs(key));
  EXPECT_EQ(code(key), notFound);
  // The project is put back to p1 in the same statement, which leaves the archived flag as the
  // sole reason for the refusal.
  exec("UPDATE session_meta SET project_id='p1', archived=1 WHERE session_key=?", dbArgs(key));
  EXPECT_EQ(code(key), notFound);

  // A created conversation that lands outside the grant is refused before it is recorded.
  exec("INSERT INTO session_meta (session_key, archived, project_id) VALUES (?, 0, 'p2')",
       dbArgs("webui:sdk_" + sha256Hex(sdkNamespace("c1", server()) + '\0' + "r3")));
  // The row planted above has the very key that r3 derives. The creation hook meets the conflict
  // and leaves it in p2, so the runtime has to check the project after creating.
  const mesh::Result elsewhere = call("sessions.create", Json::object(), "r3");
  EXPECT_EQ(elsewhere.code, "session_unavailable");
  EXPECT_EQ(elsewhere.message, "Conversation no longer belongs to the authorized project");
  // The one row belongs to r1. The refused r3 did not claim the conversation it ran into.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sdk_sessions"), std::vector<std::string>{"1"});
}

TEST_P(SDKRuntimeTest, PagesReadByCursorWithSecretsMasked) {
  const std::string key = create();
  // Writes m0 to m23 with alternating roles. With the long answer below that makes 25 visible
  // messages, and the tool row between them must not count.
  for (int i = 0; i < 24; ++i)
    exec("INSERT INTO conversations (session_key, role, content) VALUES (?, ?, ?)",
         dbArgs(key, i % 2 ? "assistant" : "user", "m" + std::to_string(i)));
  exec("INSERT INTO conversations (session_key, role, content) VALUES (?, 'tool', 'hidden')", dbArgs(key));
  exec("INSERT INTO conversations (session_key, role, content) VALUES (?, 'assistant', ?)",
       dbArgs(key, std::string("the token is ") + kVaultValue + std::string(5000, 'x')));

  // No limit is given, so the default of 20 applies, oldest first. The next cursor is the ID of
  // the last item on the page.
  const Json first = data(call("messages.list", {{"session_id", key}}));
  ASSERT_EQ(first["items"].size(), 20u);
  EXPECT_EQ(first["items"][0]["text"], "m0");
  EXPECT_EQ(first["next_cursor"], first["items"][19]["id"]);
  const Json rest =
      data(call("messages.list", {{"session_id", key}, {"after", first["next_cursor"]}, {"limit", 50}}));
  // 25 visible messages less the 20 already read leaves m20 to m23 and the long answer. The cursor
  // is exclusive, so m19 does not come again.
  ASSERT_EQ(rest["items"].size(), 5u);
  const Json last = rest["items"][4];
  EXPECT_EQ(last["role"], "assistant");
  EXPECT_TRUE(last["text"].get<std::string>().starts_with("the token is [VAULT VALUE REDACTED]xxx"));
  // Masked, the text has 13 + 22 + 5000 = 5035 characters and is then cut to 4096. Masking has to
  // come before the cut, or a value lying across the limit would leave its first part unmasked.
  EXPECT_EQ(last["text"].get<std::string>().size(), 4096u);
  EXPECT_EQ(last["truncated"], true);
  EXPECT_FALSE(last.value("created_at", "").empty());
  const Json empty = data(call("messages.list", {{"session_id", key}, {"after", last["id"]}}));
  // An empty page returns the cursor it was given, so a poller can store each next_cursor without
  // falling back to the start.
  EXPECT_EQ(empty, (Json{{"items", Json::array()}, {"next_cursor", last["id"]}}));

  // The public log: tool names and statuses only, the answer masked; other events and other
  // conversations leave nothing.
  sdkRecordEvent(key, {.type = "start"});
  sdkRecordEvent(key, {.type = "text", .content = "chunk"});
  sdkRecordEvent(key, {.type = "tool_use", .status = "running", .tool = "bash", .content = "rm -rf secret"});
  // Neither the command nor the output of a tool reaches the log. Both contents differ from the
  // vault value, so masking would not have hidden them.
  sdkRecordEvent(key, {.type = "tool_result", .status = "succeeded", .tool = "bash", .content = "output"});
  sdkRecordEvent(key, {.type = "done",
                       .status = "ok",
                       .content = std::string("used ") + kVaultValue,
                       .inputTokens = 10,
                       .outputTokens = 5});
  sdkRecordEvent("webui:t1", {.type = "start"});
  sdkRecordEvent("webui:sdk_unknown", {.type = "start"});
  // Limit 0 still returns all four items, so zero does not ask for an empty page.
  const Json events = data(call("events.list", {{"session_id", key}, {"limit", 0}}));
  ASSERT_EQ(events["items"].size(), 4u);
  Json list = Json::array();
  // Strips each item to its event, because IDs vary and the comparison is about what the public
  // log reveals.
  for (const Json& item : events["items"]) list.push_back(item["event"]);
  EXPECT_EQ(list, Json::parse(R"([{"type":"start","status":""},)"
                              R"({"type":"tool_use","status":"running","tool":"bash"},)"
                              R"({"type":"tool_result","status":"succeeded","tool":"bash"},)"
                              R"({"type":"done","status":"ok","text":"used [VAULT VALUE REDACTED]",)"
                              R"("truncated":false,"input_tokens":10,"output_tokens":5}])"));
  // Counts the whole table. Of the seven recorded events, the text chunk and the two for
  // conversations without an SDK owner were not stored, rather than stored and filtered on
  // reading.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sdk_events"), std::vector<std::string>{"4"});
  // Starting after the second item, tool_use, with a limit of 1 has to give tool_result, the
  // third.
  const Json later =
      data(call("events.list", {{"session_id", key}, {"after", events["items"][1]["id"]}, {"limit", 1}}));
  ASSERT_EQ(later["items"].size(), 1u);
  EXPECT_EQ(later["items"][0]["event"]["type"], "tool_result");
  sdkRecordEvent(key, {.type = "error", .status = "failed", .content = std::string(5000, 'e')});
  const Json failed = data(call("events.list", {{"session_id", key}, {"after", events["items"][3]["id"]}}));
  ASSERT_EQ(failed["items"].size(), 1u);
  EXPECT_EQ(failed["items"][0]["event"]["text"].get<std::string>().size(), 4096u);
  EXPECT_EQ(failed["items"][0]["event"]["truncated"], true);

  // Deleting the conversation takes its SDK rows; its receipt still answers the first request.
  exec("DELETE FROM session_meta WHERE session_key=?", dbArgs(key));
  // No SDK call removed these rows. They go with the session_meta row, so deleting a conversation
  // elsewhere in the agent needs no knowledge of the SDK tables.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sdk_events"), std::vector<std::string>{"0"});
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sdk_sessions"), std::vector<std::string>{"0"});
  EXPECT_EQ(create(), key);
}

TEST_P(SDKRuntimeTest, AFailedStepLeavesNoEffectWithoutItsReceipt) {
  const std::string key = create();
  const Json send{{"session_id", key}, {"text", "hi"}};
  // The refusal must not leave a receipt for s1. The same request succeeds near the middle of the
  // test, once the queue has room.
  queueFull = true;
  EXPECT_EQ(call("messages.send", send, "s1").code, "queue_unavailable");
  queueFull = false;
  // Sets up a failure after the message insert: the hook queues the row, then takes the receipt
  // key the runtime is about to use. The whole transaction has to roll back, the planted receipt
  // included.
  clashReceipt = sdkNamespace("c1", server());
  // The queue row goes with the receipt that could not be saved.
  const mesh::Result clashed = call("messages.send", send, "r-fail");
  EXPECT_EQ(clashed.code, "queue_unavailable");
  EXPECT_EQ(clashed.message, "Could not enqueue message; check queue capacity");
  EXPECT_TRUE(rows("SELECT id FROM chat_message_queue").empty());
  // The one receipt left is from the create call at the start.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM sdk_receipts"), std::vector<std::string>{"1"});
  clashReceipt.reset();
  EXPECT_EQ(data(call("messages.send", send, "s1"))["status"], "queued");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM chat_message_queue"), std::vector<std::string>{"1"});

  const Json result{{"session_id", key},
                    {"operation_id", "o1"},
                    {"event_id", "e1"},
                    {"status", "completed"},
                    {"summary", "done"}};
  Json blank = result;
  blank["summary"] = "";
  // The validation hook's own text reaches the caller, so the sender learns which fields are
  // wanted.
  EXPECT_EQ(call("work.results.publish", blank, "w0").message, "Provide operation_id, event_id, ...");
  struct Refusal {
    SDKInboxRefusal refusal;
    std::string code, message;
  };
  // All three refusals use the request w1. None may save a receipt, because the same ID has to go
  // through once the inbox accepts.
  for (const Refusal& c :
       std::vector<Refusal>{{SDKInboxRefusal::kConflict, "idempotency_conflict",
                             "operation or event ID already belongs to a different result"},
                            {SDKInboxRefusal::kRefused, "result_unavailable",
                             "external result inbox is full; review pending results first"},
                            {SDKInboxRefusal::kStorage, "storage_error", "Could not save result"}}) {
    inboxAnswer = {.refusal = c.refusal, .message = c.message};
    const mesh::Result r = call("work.results.publish", result, "w1");
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.message, c.message);
  }
  inboxAnswer = {};
  EXPECT_EQ(data(call("work.results.publish", result, "w1")),
            (Json{{"accepted", true}, {"operation_id", "o1"}}));
  // The repeat is answered from the receipt with the same data, and the single inbox row below
  // shows that the publisher did not insert again.
  EXPECT_EQ(data(call("work.results.publish", result, "w1")),
            (Json{{"accepted", true}, {"operation_id", "o1"}}));
  EXPECT_EQ(rows("SELECT session_key, operation_id FROM inbox"), std::vector<std::string>{key + "|o1"});
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(SDKRuntimeTest);

}  // namespace
}  // namespace kelto::testing
