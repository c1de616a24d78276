// What the mesh link does for a server: the rules of prompt and retry commands, the turn events
// it reports, and the settings API over the saved server list.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/config.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "manager/manager_services.hpp"
#include "manager/mesh/manager.hpp"
#include "manager/mesh_link.hpp"
#include "manager/mesh_settings.hpp"
#include "support/eventually.hpp"
#include "support/recording_writer.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

// Holds the arguments of one enqueue hook call. All four fields are strings filled by position, so
// their order has to match the braces in the hook below; a swap would still compile.
struct Queued {
  std::string key, id, body, mode;
};

// Conversations and their archived flags are real rows on each database back end, while running
// state, lock and queue come from hooks that the flags of this fixture steer.
class MeshCommandTest : public OnEachDBBackend<AgentDBTest> {
 protected:
  void SetUp() override {
    OnEachDBBackend<AgentDBTest>::SetUp();
    // A fatal assertion only returns from the function it stands in. The wrapper passes the
    // failure on, so that SetUp stops before it runs SQL without a database.
    ASSERT_NO_FATAL_FAILURE(openDB());
    // A skip inside the base SetUp or openDB also returns from that function alone, so it has to
    // be checked here.
    if (IsSkipped()) return;
    prepareBaseTables();
    for (const char* key : {"webui:t1", "webui:old", "subagent:c1", "webui:busy"})
      exec("INSERT INTO conversations (session_key, role, content) VALUES (?, 'user', 'x')", dbArgs(key));
    // The webui:t1 row has archived 0, which shows that a meta row alone does not rule a
    // conversation out. The other two keys have no meta row at all.
    exec("INSERT INTO session_meta (session_key, archived) VALUES ('webui:old', 1), ('webui:t1', 0)");
    // The hooks capture this and read the flags at each call, so a test can change a flag between
    // two commands without installing the hooks again.
    setMeshLinkHooks({
        .sessionWorking = [](const std::string& key) { return key == "webui:busy"; },
        .agentLocked = [this]() -> Result<bool> {
          // An error is a different result from a lock that is set, yet both must end in the same
          // refusal: an unknown lock state counts as locked.
          if (lockUnreadable) return fail("db not initialized");
          return locked;
        },
        .enqueue = [this](const std::string& key, const std::string& id, const std::string& body,
                          const std::string& mode) -> Status {
          // Refuses before recording, so a refused message leaves no entry in queued.
          if (queueFull) return fail("queue full");
          queued.push_back({key, id, body, mode});
          return {};
        },
    });
  }
  // The hooks hold a pointer to this fixture and have to be gone before it is destroyed.
  void TearDown() override {
    setMeshLinkHooks({});
    OnEachDBBackend<AgentDBTest>::TearDown();
  }

  // Runs a command on a live context. The permission is a parameter because it belongs to the
  // server's config and not to the command.
  mesh::Result run(const mesh::Command& cmd, std::string permission = "manage") {
    return handleMeshCommand(Context::background(), serverAs(std::move(permission)), cmd);
  }
  // Sets the permission and the four fields that go into a queue message id. Credentials are left
  // out, as handling a command does not need them.
  static mesh::Config serverAs(std::string permission) {
    return mesh::Config{.id = "m1",
                        .url = "wss://mesh.example/",
                        .workspaceID = "w1",
                        .agentID = "a1",
                        .permission = std::move(permission)};
  }

  bool locked = false, lockUnreadable = false, queueFull = false;
  std::vector<Queued> queued;
};

// Apart from the locked case, which also names an unknown conversation, each case breaks a single
// rule, so the text it gets back can be tied to that rule.
TEST_P(MeshCommandTest, RefusalsComeInOrderWithTheirTexts) {
  struct Case {
    const char* name;
    mesh::Command cmd;
    std::string permission = "manage";
    bool locked = false, unreadable = false, full = false;
    std::string message;
  };
  const mesh::Command prompt{.id = "c1", .action = "prompt", .sessionID = "webui:t1", .prompt = "hi"};
  // Starts from the valid prompt and replaces three fields. The id stays c1, which the loop relies
  // on when it checks that a refusal echoes the command's id.
  auto with = [&](std::string key, std::string text, std::string action = "prompt") {
    mesh::Command c = prompt;
    c.sessionID = std::move(key);
    c.prompt = std::move(text);
    c.action = std::move(action);
    return c;
  };
  // The blank prompt is three kinds of whitespace, so emptiness is judged after trimming, and 8193
  // bytes is one past the limit. The retry has an empty prompt but is refused for the running
  // conversation, not for its text.
  const std::vector<Case> cases = {
      {"read only", prompt, "read_only", false, false, false, "Management access unavailable"},
      // The lock is checked before the conversation, so a locked agent tells nothing of its keys.
      {"locked", with("webui:none", "hi"), "manage", true, false, false,
       "Agent is locked or lock status unavailable"},
      {"lock unreadable", prompt, "manage", false, true, false, "Agent is locked or lock status unavailable"},
      {"no rows", with("webui:none", "hi"), "manage", false, false, false, "Choose an existing conversation"},
      {"child", with("subagent:c1", "hi"), "manage", false, false, false, "Choose an existing conversation"},
      {"archived", with("webui:old", "hi"), "manage", false, false, false, "Choose an existing conversation"},
      {"blank", with("webui:t1", " \n\t "), "manage", false, false, false,
       "Provide a prompt of up to 8192 bytes"},
      {"too long", with("webui:t1", std::string(8193, 'x')), "manage", false, false, false,
       "Provide a prompt of up to 8192 bytes"},
      {"retry running", with("webui:busy", "", "retry"), "manage", false, false, false,
       "Conversation is still running"},
      {"queue refuses", prompt, "manage", false, false, true,
       "Conversation cannot accept this message; check its queue and retention status"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // All three flags are set again for each case, so a lock or a full queue does not carry over
    // into the next one.
    locked = c.locked;
    lockUnreadable = c.unreadable;
    queueFull = c.full;
    const mesh::Result r = run(c.cmd, c.permission);
    EXPECT_EQ(r.status, "rejected");
    EXPECT_EQ(r.id, "c1");
    EXPECT_EQ(r.message, c.message);
  }
  // Only the last case makes the hook refuse. Had an earlier one got as far as the hook, its
  // message would be recorded here, so this shows that those refusals come before queueing.
  EXPECT_TRUE(queued.empty());
}

// A message's id depends on the server and command alone, so a command delivered twice yields the
// same id twice.
TEST_P(MeshCommandTest, PromptsAndRetriesAreQueuedUnderTheCommandsIdentity) {
  // The spaces and the line break around the text are trimmed: the body expected below ends in a
  // bare "hi".
  const mesh::Command prompt{.id = "c1", .action = "prompt", .sessionID = "webui:t1", .prompt = "  hi \n"};
  EXPECT_EQ(
      mesh::encodeResult(run(prompt)),
      R"({"id":"c1","status":"queued","message":"Added to the conversation; existing tool permissions still apply"})");
  // Two more runs of the same command, so queued holds three entries by now. The hook keeps
  // duplicates; it is the equal id that lets a queue with unique ids recognise a repeat.
  EXPECT_EQ(mesh::encodeResult(run(prompt)), mesh::encodeResult(run(prompt)));
  ASSERT_GE(queued.size(), 2u);
  EXPECT_EQ(queued[0].key, "webui:t1");
  EXPECT_EQ(queued[0].body, "[Mesh: m1]\nhi");
  EXPECT_EQ(queued[0].mode, "steer");
  // The prefix takes 5 characters and the rest 64, 69 in all.
  EXPECT_EQ(queued[0].id.size(), 5u + 64u);
  EXPECT_TRUE(queued[0].id.starts_with("mesh-"));
  EXPECT_EQ(queued[1].id, queued[0].id);

  // Every part of the identity names another row: another server, address, workspace, agent or id.
  const mesh::Config base = serverAs("manage");
  // Each copy differs from the base in one field. If the id left that field out, the copy would
  // get the same id as the first queued message.
  std::vector<mesh::Config> others(4, base);
  others[0].id = "m2";
  others[1].url = "wss://other.example/";
  others[2].workspaceID = "w2";
  others[3].agentID = "a2";
  for (const mesh::Config& o : others) EXPECT_NE(meshQueueMessageID(o, "c1"), queued[0].id);
  EXPECT_NE(meshQueueMessageID(base, "c2"), queued[0].id);
  // The zero bytes keep the fields apart: moving a character across a boundary changes the id.
  mesh::Config shifted = base;
  shifted.id = "m1w";
  shifted.url = "ss://mesh.example/";
  EXPECT_NE(meshQueueMessageID(shifted, "c1"), queued[0].id);

  // Emptied so that the count and index below refer to the retry alone.
  queued.clear();
  // A retry carries no prompt of its own. The handler supplies the text and puts the same server
  // line in front of it.
  const mesh::Command retry{.id = "c3", .action = "retry", .sessionID = "webui:t1"};
  EXPECT_EQ(run(retry).status, "queued");
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_TRUE(queued[0].body.starts_with("[Mesh: m1]\nPlease retry the last failed or interrupted task"));
}

// The command and permission are valid, so only the cancelled context can cause the refusal. It
// gets the same text as a server without management access.
TEST_P(MeshCommandTest, EndedConnectionsAreRefused) {
  auto ctx = withCancel(Context::background());
  ctx.cancel();
  const mesh::Command prompt{.id = "c1", .action = "prompt", .sessionID = "webui:t1", .prompt = "hi"};
  EXPECT_EQ(handleMeshCommand(ctx.ctx, serverAs("manage"), prompt).message, "Management access unavailable");
  EXPECT_TRUE(queued.empty());
}

// TEST_P bodies run only through an instantiation; without this line the tests above would not be
// run.
KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(MeshCommandTest);

// Records every event delivered to a connection.
struct Delivered {
  // Guards events, which the manager may append to from another thread while the test is polling.
  std::mutex mu;
  std::vector<mesh::Event> events;
  // Returns a copy taken under the lock, so the caller can walk it while further events arrive.
  std::vector<mesh::Event> copy() {
    std::lock_guard lk(mu);
    return events;
  }
};

// The manager owns the connection and decides when it is destroyed, so the events live in a shared
// record that the test can still read afterwards.
class RecordingConnection final : public mesh::Connection {
 public:
  explicit RecordingConnection(std::shared_ptr<Delivered> d) : d_(std::move(d)) {}
  Status publishEvent(const Context&, const mesh::Event& e) override {
    std::lock_guard lk(d_->mu);
    d_->events.push_back(e);
    return {};
  }
  Status heartbeat(const Context&, std::string_view, std::string_view) override { return {}; }
  void close() override {}

 private:
  std::shared_ptr<Delivered> d_;
};

// No server is started in SetUp, because the test needs a stretch of time in which none is
// running.
class MeshTurnEventsTest : public ::testing::Test {
 protected:
  // The pointer is null when a test ends before startServer. The global entry is cleared as well,
  // or later code would find a closed manager.
  void TearDown() override {
    if (manager) manager->Close();
    setMeshManagerForTesting(nullptr);
  }
  // The dialer hands out a recording connection instead of opening a socket, so the address below
  // is never contacted. It captures its own shared pointer to the record and does not depend on
  // the fixture's lifetime.
  void startServer() {
    manager = mesh::Manager::New(
        "v1", nullptr, nullptr,
        {mesh::WithDialer([d = delivered](const Context&, const mesh::Handler&,
                                          const mesh::Config&) -> Result<std::unique_ptr<mesh::Connection>> {
          return std::unique_ptr<mesh::Connection>(std::make_unique<RecordingConnection>(d));
        })});
    manager->Configure({mesh::Config{.id = "m1",
                                     .url = "ws://127.0.0.1:1/",
                                     .workspaceID = "w1",
                                     .agentID = "a1",
                                     .username = "u",
                                     .password = "p",
                                     .enabled = true}});
    // Published last, so that the turn functions find a manager that already has its server
    // configured.
    setMeshManagerForTesting(manager);
  }

  std::shared_ptr<Delivered> delivered = std::make_shared<Delivered>();
  std::shared_ptr<mesh::Manager> manager;
};

TEST(MeshTurnEventTypeTest, ToolOutcomesAndWaitingMapToMeshEvents) {
  struct Case {
    std::string type, status;
    bool pending;
    std::optional<std::string> want;
  };
  // An empty result status counts as completed, while failed, blocked and canceled all become
  // tool.failed. A user_request is reported only while it is pending, and nullopt means that no
  // event is sent.
  const std::vector<Case> cases = {
      {"tool_use", "", false, "tool.started"},
      {"tool_result", "completed", false, "tool.completed"},
      {"tool_result", "", false, "tool.completed"},
      {"tool_result", "failed", false, "tool.failed"},
      {"tool_result", "blocked", false, "tool.failed"},
      {"tool_result", "canceled", false, "tool.failed"},
      {"user_request", "", true, "task.waiting"},
      {"user_request", "", false, std::nullopt},
      {"content", "", false, std::nullopt},
      {"done", "", false, std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(meshTurnEventType(c.type, c.status, c.pending), c.want) << c.type << c.status;
}

TEST_F(MeshTurnEventsTest, ATurnIsReportedUnderOneTaskID) {
  // Begun while no server runs: no id, and nothing of the turn is reported later either.
  EXPECT_EQ(meshTurnBegin("webui:early"), "");
  startServer();
  // The empty id from the early turn is passed on as a caller would do. These two calls must stay
  // silent although a server now runs; otherwise the exact count of four below would fail.
  meshTurnReport("", "webui:early", "tool_use", "shell", "", false);
  meshTurnEnd("", "webui:early", true);

  const std::string task = meshTurnBegin("webui:t1");
  ASSERT_EQ(task.size(), 32u);
  // Content gives no event. The five calls of this turn therefore produce four: started, tool
  // started, tool failed, task failed.
  meshTurnReport(task, "webui:t1", "content", "", "", false);
  meshTurnReport(task, "webui:t1", "tool_use", std::string(200, 't'), "", false);
  meshTurnReport(task, "webui:t1", "tool_result", "shell", "blocked", false);
  meshTurnEnd(task, "webui:t1", false);
  // Delivery may lag behind the calls, hence the wait. It accepts four or more, so that a surplus
  // event is caught by the exact check below and not by a timeout.
  ASSERT_TRUE(eventually([&] { return delivered->copy().size() >= 4; }));
  const auto events = delivered->copy();
  ASSERT_EQ(events.size(), 4u);
  std::vector<std::string> types;
  for (const mesh::Event& e : events) {
    types.push_back(e.type);
    EXPECT_EQ(e.taskID, task);
    EXPECT_EQ(parseJSON(e.data)->at("session_id"), "webui:t1");
  }
  EXPECT_EQ(types, (std::vector<std::string>{"task.started", "tool.started", "tool.failed", "task.failed"}));
  // The 200-character tool name is cut to 128.
  EXPECT_EQ(parseJSON(events[1].data)->at("tool").get<std::string>().size(), 128u);
  // An event without a tool omits the key altogether; it does not send an empty name.
  EXPECT_FALSE(parseJSON(events[0].data)->contains("tool"));
}

// Calls the settings handler directly and checks three places: the answer, the published config
// and the file in a temporary data folder.
class MeshSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The published config is shared by the whole process, so it is copied before the test
    // replaces it and put back in TearDown.
    saved = *config();
    Config c = saved;
    c.dataDir = dir.path();
    c.meshServers = {};
    publishConfig(c);
    setMeshLinkHooks({.projectExists = [](std::string_view id) { return id == "p1"; }});
  }
  // The manager and the hooks outlive the test, so both are emptied before the former config
  // returns.
  void TearDown() override {
    meshManager()->Configure({});
    setMeshLinkHooks({});
    publishConfig(saved);
  }

  struct Answer {
    int status;
    nlohmann::json body;
  };
  // Runs one request without a socket. A body that is not JSON comes back as a null value.
  Answer call(std::string method, std::string body = {},
              std::vector<std::pair<std::string, std::string>> headers = {}) {
    RecordingWriter w;
    auto r = makeRequest(std::move(method), "/mesh/servers", std::move(body), std::move(headers));
    // The Origin check compares against this host, which is why the same-origin case below uses
    // the same address and port.
    r.host = "127.0.0.1:18669";
    handleMeshServers(w, r);
    auto j = parseJSON(w.body());
    return {w.status(), j ? *j : nlohmann::json()};
  }
  // Builds a complete, valid server entry. It is disabled, so saving it gives the manager nothing
  // to connect to.
  static std::string server(const std::string& id, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json j = {
        {"id", id},        {"url", "wss://mesh.example/"}, {"workspace_id", "w1"},   {"agent_id", "a1"},
        {"username", "u"}, {"password", "secret-pw"},      {"permission", "manage"}, {"enabled", false}};
    // Replaces keys that exist and adds those that do not, so a case can spoil one value or bring
    // in an unknown key.
    j.update(extra);
    return j.dump();
  }

  Config saved;
  TempDir dir;
};

TEST_F(MeshSettingsTest, ListsWithoutPasswordsAndKeepsTheSavedOneOnlyForTheSameAccount) {
  ASSERT_EQ(call("POST", server("m1")).status, 200);
  auto list = call("GET");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(list.body.size(), 1u);
  EXPECT_FALSE(list.body[0].contains("password"));
  // Tells the client that a password is saved without showing it.
  EXPECT_EQ(list.body[0]["password_set"], true);
  EXPECT_EQ(list.body[0]["status"]["state"], "disabled");
  EXPECT_EQ(readTestFile(dir.file("config.json")).find("secret-pw") != std::string::npos, true);

  // A blank password keeps the saved one while the address and user stay; a blank access too.
  auto kept = call("POST", server("m1", {{"password", ""}, {"permission", ""}, {"sdk_project_id", "p1"}}));
  ASSERT_EQ(kept.status, 200) << kept.body;
  EXPECT_EQ(config()->meshServers.at(0).password, "secret-pw");
  EXPECT_EQ(config()->meshServers.at(0).permission, "manage");
  EXPECT_EQ(kept.body[0]["sdk_project_id"], "p1");
  // A blank password together with a new address counts as no password. Filling in the saved one
  // would send it to a server it was not entered for.
  auto moved = call("POST", server("m1", {{"password", ""}, {"url", "wss://other.example/"}}));
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(moved.body["error"], "Mesh username and password are required");
}

TEST_F(MeshSettingsTest, RefusesBadChangesWithTheirTexts) {
  ASSERT_EQ(call("POST", server("m1")).status, 200);
  struct Case {
    const char* name;
    std::string method, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;
  };
  // The trailing case is a valid object followed by "{}", so the parser has to account for the
  // whole body. The null origin is present but does not match the host, and is refused like a
  // foreign one.
  const std::vector<Case> cases = {
      {"method", "PUT", server("m1"), {}, 405, "GET, POST or DELETE only"},
      // Refused before the body is read: the body here is not even JSON.
      {"cross site", "POST", "{", {{"Sec-Fetch-Site", "cross-site"}}, 403, "Cross-origin change denied"},
      {"foreign origin",
       "DELETE",
       "{",
       {{"Origin", "https://evil.example"}},
       403,
       "Cross-origin change denied"},
      {"odd origin", "POST", "{", {{"Origin", "null"}}, 403, "Cross-origin change denied"},
      {"extra key", "POST", server("m2", {{"extra", 1}}), {}, 400, "Invalid Mesh configuration"},
      {"trailing", "POST", server("m2") + "{}", {}, 400, "Invalid Mesh configuration"},
      {"wrong type", "POST", server("m2", {{"enabled", "yes"}}), {}, 400, "Invalid Mesh configuration"},
      {"not an object", "POST", "[]", {}, 400, "Invalid Mesh configuration"},
      {"unknown project",
       "POST",
       server("m2", {{"sdk_project_id", "nope"}}),
       {},
       400,
       "Choose an existing local project for SDK access"},
      {"validation",
       "POST",
       server("m2", {{"url", "ws://mesh.example/"}}),
       {},
       400,
       "Mesh requires wss:// (ws:// is allowed only on loopback)"},
      {"delete unknown", "DELETE", server("nope"), {}, 404, "Mesh server not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer a = call(c.method, c.body, c.headers);
    EXPECT_EQ(a.status, c.status);
    // Compares the whole body, so an error answer may hold nothing besides the error text.
    EXPECT_EQ(a.body, (nlohmann::json{{"error", c.error}}));
  }
  // The same origin is allowed.
  EXPECT_EQ(call("DELETE", server("m1"), {{"Origin", "http://127.0.0.1:18669"}}).status, 200);
  // With m1 deleted, an empty list also proves that none of the refused m2 entries was saved.
  EXPECT_TRUE(config()->meshServers.empty());
}

TEST_F(MeshSettingsTest, AtMostSixteenServersAndAFailedSaveKeepsTheOldList) {
  for (int i = 0; i < 16; ++i) ASSERT_EQ(call("POST", server("s" + std::to_string(i))).status, 200);
  // Ids s0 to s15 fill the list, so s16 is the first one over the limit.
  const Answer seventeenth = call("POST", server("s16"));
  EXPECT_EQ(seventeenth.status, 400);
  EXPECT_EQ(seventeenth.body, (nlohmann::json{{"error", "At most 16 Mesh servers"}}));
  // Replacing one of the sixteen is still allowed.
  EXPECT_EQ(call("POST", server("s3", {{"username", "v"}})).status, 200);

  // A data folder that cannot be written: the change is refused and the live list stays.
  Config c = *config();
  // The next lines create "missing" as a plain file, so "missing/deeper" cannot become a folder.
  // This fails for any user, whereas a permission bit would not stop root.
  c.dataDir = dir.file("missing/deeper");
  publishConfig(c);
  writeTestFile(dir.file("missing"), "a file where the folder would be");
  const Answer failed = call("DELETE", server("s0"));
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.body, (nlohmann::json{{"error", "Could not save Mesh configuration"}}));
  // Had the live list been changed before the save, the delete of s0 would have left 15.
  EXPECT_EQ(config()->meshServers.size(), 16u);
}

}  // namespace
}  // namespace kelto::testing
