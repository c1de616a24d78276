// The shared_tasks tool and the shared-tasks route on both back ends: what each refuses itself,
// the reply shapes, masking of template tasks, and a board run from the route to the queue.
#include "work/shared_tasks_api.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/request_context.hpp"
#include "session/shared_tasks.hpp"
#include "session/template_policy.hpp"
#include "support/recording_writer.hpp"
#include "work/tests/work_fixture.hpp"

namespace kelto::testing {
namespace {

using json = nlohmann::json;
using Rows = std::vector<std::string>;

class SharedTasksAPITest : public OnEachDBBackend<WorkDBTest> {
 protected:
  void SetUp() override {
    OnEachDBBackend<WorkDBTest>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(addChildTables());
    ASSERT_TRUE(ensureMessageQueue(*agentDB()));
    // The columns and table the owners of templates, sessions and retention add.
    exec("CREATE TABLE session_template_locks (session_key TEXT PRIMARY KEY, policy TEXT NOT NULL)");
    for (const char* column : {"created_at", "last_activity_at"}) {
      auto has = tableHasColumn(*agentDB(), "session_meta", column);
      ASSERT_TRUE(has);
      if (!*has) exec(fmt::format("ALTER TABLE session_meta ADD COLUMN {} TEXT NOT NULL DEFAULT ''", column));
    }
    auto st = ensureSharedTasks(*agentDB());
    ASSERT_TRUE(st) << st.error().text();
    exec("INSERT INTO projects (id, name, created_at, updated_at) VALUES ('P', 'Project P', '', '')");
    exec("INSERT INTO session_meta (session_key, project_id, title, last_activity_at) VALUES "
         "('webui:a', 'P', 'Alpha', '2026-01-02 00:00:00'), ('webui:b', 'P', '', '2026-01-03 00:00:00'), "
         "('webui:c', NULL, 'Loose', '')");
  }

  Result<json> tool(const std::string& input, const std::string& session = "webui:a") {
    auto out = executeSharedTasks(Context::background(), session, input);
    if (!out) return fail(out.error());
    return json::parse(*out);
  }
  std::string toolError(const std::string& input, const std::string& session = "webui:a") {
    auto out = executeSharedTasks(Context::background(), session, input);
    return out ? "ok" : out.error().text();
  }
  std::pair<int, json> get(const std::string& query) {
    RecordingWriter w;
    http::Request r = makeRequest("GET", "/ui/api/shared-tasks");
    r.rawQuery = query;
    uiHandleSharedTasks(w, r);
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
    return {w.statusOr200(), json::parse(w.body(), nullptr, false)};
  }
  std::pair<int, json> post(const std::string& body) {
    RecordingWriter w;
    http::Request r = makeRequest("POST", "/ui/api/shared-tasks", body,
                                  {{"Content-Type", "application/json"}, {"Sec-Fetch-Site", "same-origin"}});
    uiHandleSharedTasks(w, r);
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
    return {w.statusOr200(), json::parse(w.body(), nullptr, false)};
  }
  void protect(const std::string& session) {
    SessionTemplatePolicy policy;
    policy.locks.systemPrompt = true;
    exec("INSERT INTO session_template_locks (session_key, policy) VALUES (?, ?)",
         dbArgs(session, encodeTemplatePolicy(policy)));
  }
};

TEST_P(SharedTasksAPITest, ToolRefusesWhatOnlyTheUserMayDo) {
  const std::string mine = "Use this conversation's shared task board only";
  EXPECT_EQ(toolError(R"({"action":"create","title":"a","titles":["b"]})"), mine);
  EXPECT_EQ(toolError(R"({"action":"create","title":"a","target_session":"webui:b"})"), mine);
  EXPECT_EQ(toolError(R"({"action":"move","id":1,"version":1})"), "Use list, get, create or update");
  EXPECT_EQ(toolError(R"({"action":"list"})", ""), "Conversation context and a bounded request are required");
  EXPECT_EQ(toolError(R"({"action":"list"} {})"), "invalid character '{' after top-level value");

  // The bound is on the raw bytes: padding makes exactly 32,000, then one more.
  const std::string base = R"({"action":"list","pad":""})";
  std::string exact = base;
  exact.insert(exact.size() - 2, std::string(32000 - base.size(), 'x'));
  ASSERT_EQ(exact.size(), 32000u);
  EXPECT_EQ(toolError(exact), "ok");
  exact.insert(exact.size() - 2, "x");
  EXPECT_EQ(toolError(exact), "Conversation context and a bounded request are required");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM shared_tasks"), Rows{"0"});
}

TEST_P(SharedTasksAPITest, ToolRepliesAndPassesTheBoardsMessagesOn) {
  auto made = tool(R"({"action":"create","title":" Draft ","description":"steps"})");
  ASSERT_TRUE(made) << made.error().text();
  const json task = (*made)["tasks"][0];
  EXPECT_EQ(task["title"], "Draft");
  EXPECT_EQ(task["assignee"], "agent");
  const std::string id = std::to_string(task["id"].get<std::int64_t>());

  auto started = tool(R"({"action":"update","id":)" + id + R"(,"version":1,"status":"in_progress"})");
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ((*started)["task"]["version"], 2);
  EXPECT_EQ(toolError(R"({"action":"update","id":)" + id + R"(,"version":1,"progress":"x"})"),
            "Task changed; reload its current version before updating");
  EXPECT_EQ(toolError(R"({"action":"update","id":)" + id + R"(,"version":2,"status":"completed"})"),
            "Completion requires a result describing what was done and verified");

  auto listed = executeSharedTasks(Context::background(), "webui:a", R"({"action":"list"})");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->starts_with(R"({"counts":{"agent_open":1,"in_progress":1},"next":0,"tasks":[{"id":)"))
      << *listed;
  auto got = tool(R"({"action":"get","id":)" + id + "}");
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)["events"].size(), 2u);
  EXPECT_EQ((*got)["task"]["status"], "in_progress");
  // Another conversation's tool does not see it.
  EXPECT_EQ(toolError(R"({"action":"get","id":)" + id + "}", "webui:b"), "Task is not assigned to this conversation");
}

TEST_P(SharedTasksAPITest, RouteRunsTheBoardAndRemovalUnassignsIt) {
  auto [made, body] = post(R"({"action":"create","session_key":"webui:a","titles":["one","two"]})");
  ASSERT_EQ(made, 201) << body.dump();
  ASSERT_EQ(body["tasks"].size(), 2u);
  const std::int64_t first = body["tasks"][0]["id"];

  auto [ran, run] = post(R"({"action":"run","session_key":"webui:a"})");
  ASSERT_EQ(ran, 200) << run.dump();
  EXPECT_EQ(run["queued"], true);
  const std::string queueID = run["queue_id"];
  EXPECT_TRUE(queueID.starts_with("shared-task-") && queueID.size() == 44u) << queueID;
  const Rows queue = rows("SELECT id, mode, body FROM chat_message_queue WHERE session_key='webui:a'");
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_TRUE(queue[0].starts_with(queueID + "|next|Please work through these shared tasks in this conversation: #" +
                                   std::to_string(first) + ", #" + std::to_string(first + 1) +
                                   ". First use shared_tasks"))
      << queue[0];
  auto [again, twice] = post(R"({"action":"run","session_key":"webui:a"})");
  EXPECT_EQ(again, 409);
  EXPECT_EQ(twice["error"], "These tasks are already queued; wait for the conversation");

  auto [listed, page] = get("session_key=webui:a");
  ASSERT_EQ(listed, 200);
  EXPECT_EQ(page["queued_messages"], 1);
  EXPECT_EQ(page["queue_paused"], false);
  EXPECT_EQ(page["tasks"][0]["queued"], true);

  exec("DELETE FROM session_meta WHERE session_key='webui:a'");
  EXPECT_EQ(rows("SELECT session_key, assignee, status, queue_id FROM shared_tasks WHERE id=?", dbArgs(first)),
            Rows{"|user|needs_input|"});
  EXPECT_EQ(rows("SELECT actor FROM shared_task_events WHERE task_id=? AND action='unassigned'", dbArgs(first)),
            Rows{"system"});
  auto [orphans, removed] = get("unassigned=1");
  ASSERT_EQ(orphans, 200);
  EXPECT_EQ(removed["tasks"].size(), 2u);
  EXPECT_EQ(get("state=all").first, 400);
}

TEST_P(SharedTasksAPITest, TasksFollowAConversationIntoAProject) {
  auto [made, body] = post(R"({"action":"create","session_key":"webui:c","title":"loose end"})");
  ASSERT_EQ(made, 201) << body.dump();
  const std::int64_t id = body["tasks"][0]["id"];
  EXPECT_EQ(body["tasks"][0]["project_id"], "");
  exec("UPDATE session_meta SET project_id='P' WHERE session_key='webui:c'");
  EXPECT_EQ(rows("SELECT project_id, version FROM shared_tasks WHERE id=?", dbArgs(id)), Rows{"P|2"});

  // A user's move takes the destination's project.
  exec("INSERT INTO session_meta (session_key, project_id) VALUES ('webui:d', NULL)");
  auto [moved, task] = post(json{{"action", "move"}, {"session_key", "webui:c"}, {"id", id}, {"version", 2},
                                 {"target_session", "webui:d"}}
                                .dump());
  ASSERT_EQ(moved, 200) << task.dump();
  EXPECT_EQ(task["task"]["session_key"], "webui:d");
  EXPECT_EQ(task["task"]["project_id"], "");
}

TEST_P(SharedTasksAPITest, RouteMasksTemplateTasksTheToolShowsWhole) {
  protect("webui:a");
  auto made = tool(R"({"action":"create","title":"secret plan","description":"d"})");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_EQ((*made)["tasks"][0]["title"], "secret plan");
  EXPECT_EQ((*made)["tasks"][0]["restricted"], true);
  const std::int64_t id = (*made)["tasks"][0]["id"];
  ASSERT_TRUE(tool(json{{"action", "update"}, {"id", id}, {"version", 1}, {"progress", "p"}, {"note", "n"}}.dump()));

  auto [listed, page] = get("session_key=webui:a");
  ASSERT_EQ(listed, 200);
  EXPECT_EQ(page["tasks"][0]["title"], "Template task");
  EXPECT_EQ(page["tasks"][0]["progress"], "");
  EXPECT_EQ(page["tasks"][0]["last_note"], "");
  auto [got, detail] = get(fmt::format("session_key=webui:a&id={}", id));
  ASSERT_EQ(got, 200);
  EXPECT_EQ(detail["task"]["description"], "");
  for (const json& e : detail["events"]) EXPECT_EQ(e["note"], "");
  auto [updated, task] = post(json{{"action", "update"}, {"session_key", "webui:a"}, {"id", id}, {"version", 2},
                                   {"status", "in_progress"}}
                                  .dump());
  ASSERT_EQ(updated, 200) << task.dump();
  EXPECT_EQ(task["task"]["title"], "Template task");
  EXPECT_EQ(task["task"]["status"], "in_progress");
  EXPECT_EQ(get(fmt::format("session_key=webui:b&id={}", id)).first, 404);
}

TEST_P(SharedTasksAPITest, RouteRequestsItRefuses) {
  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {R"({"action":"create","session_key":"webui:a","title":"a"} {"action":"create"})", 400, "Invalid request"},
           {"[1]", 400, "Invalid request"},
           {R"({"action":"create","session_key":"webui:a","id":"x"})", 400, "Invalid request"},
           {R"({"action":"create","session_key":"webui:a"})", 400, "Provide 1–50 task titles"},
           {R"({"action":"update","session_key":"webui:a","id":99,"version":1})", 409,
            "Task is not assigned to this conversation; refresh shared_tasks"},
           {R"({"action":"run","session_key":"webui:b"})", 409, "No open tasks are assigned to the agent"},
           {R"({"action":"erase","session_key":"webui:a"})", 400, "Unsupported action"},
       }) {
    auto [status, body] = post(c.body);
    EXPECT_EQ(status, c.status) << c.body;
    EXPECT_EQ(body["error"], c.error) << c.body;
  }
  RecordingWriter w;
  http::Request r = makeRequest("PUT", "/ui/api/shared-tasks");
  uiHandleSharedTasks(w, r);
  EXPECT_EQ(w.status(), 405);
  EXPECT_EQ(json::parse(w.body())["error"], "Method not allowed");
}

TEST_P(SharedTasksAPITest, TargetsListTheProjectsActiveConversations) {
  exec("INSERT INTO session_meta (session_key, project_id, archived) VALUES ('webui:gone', 'P', 1)");
  exec("INSERT INTO session_meta (session_key, project_id) VALUES ('subagent:x', 'P')");
  exec("INSERT INTO session_subagents (session_key, parent_session) VALUES ('subagent:x', 'webui:a')");
  auto [status, body] = get("targets=1&project_id=P");
  ASSERT_EQ(status, 200) << body.dump();
  EXPECT_EQ(body["sessions"], (json::parse(R"([{"key":"webui:b","title":"webui:b","last":"2026-01-03 00:00:00"},
                                              {"key":"webui:a","title":"Alpha","last":"2026-01-02 00:00:00"}])")));
  EXPECT_EQ(body["projects"], (json::parse(R"([{"id":"P","name":"Project P"}])")));
  auto [none, loose] = get("targets=1&project_id=");
  ASSERT_EQ(none, 200);
  ASSERT_EQ(loose["sessions"].size(), 1u);
  EXPECT_EQ(loose["sessions"][0]["key"], "webui:c");
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(SharedTasksAPITest);

}  // namespace
}  // namespace kelto::testing
