// Projects over the real agent: the schema a start prepares, the web API's saves, moves and
// deletes with the same-origin rule, the tools and prompt a project's conversation gets, and the
// last-activity stamps.
#include <regex>

#include <gtest/gtest.h>

#include "chat_agent.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class ProjectsTest : public WebUIAgentTest {
 protected:
  Json extraConfig() const override { return {{"disable_plimbo_suggestions", false}}; }

  struct Answer {
    int status;
    Json body;
  };
  Answer projects(const Json& body) {
    auto r = uiRequest("POST", "/ui/api/projects", body.dump());
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
    return {r.status, Json::parse(r.body, nullptr, false)};
  }
  // A POST signed in, with the content type and origin given.
  Answer raw(const Json& body, const std::string& type, const std::string& origin) {
    if (cookie.empty()) signIn();
    http::ClientRequest req;
    req.method = "POST";
    req.url = url("/ui/api/projects");
    req.headers.add("Cookie", "zkui=" + cookie);
    req.headers.add("Content-Type", type);
    req.headers.add("Origin", origin);
    req.body = body.dump();
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 1 << 20);
    EXPECT_TRUE(r.has_value());
    return r ? Answer{r->status, Json::parse(r->body, nullptr, false)} : Answer{0, {}};
  }
  std::string save(const Json& fields) {
    Json body = fields;
    body["action"] = "save";
    auto a = projects(body);
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body["project"].value("id", "");
  }
  void assign(const std::string& key, const std::string& project) {
    auto r = uiRequest("POST", "/ui/api/sessions",
                       Json{{"action", "assign_project"}, {"key", key}, {"project", project}}.dump());
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::vector<std::string> lastToolNames() {
    auto sent = chatRequests();
    std::vector<std::string> out;
    if (sent.empty()) return out;
    const Json body = sent.back().json();
    for (const auto& t : body.value("tools", Json::array())) out.push_back(t["function"]["name"]);
    return out;
  }
  std::string lastSystemText() {
    auto sent = chatRequests();
    if (sent.empty()) return {};
    const Json body = sent.back().json();
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "system") return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    return {};
  }
  static bool has(const std::vector<std::string>& list, const std::string& name) {
    return std::ranges::find(list, name) != list.end();
  }
  std::string schemaState() {
    return sql("SELECT group_concat(name, ',') FROM pragma_table_info('projects')") +
           sql("SELECT COUNT(*) FROM pragma_table_info('session_meta') WHERE name='last_activity_at'") +
           sql("SELECT id, revision FROM session_retention_changes") +
           sql("SELECT name FROM sqlite_master WHERE type='trigger' AND name LIKE 'session_retention_%' ORDER BY name");
  }
};

TEST_F(ProjectsTest, StartPreparesTheSchemaOnceAndTheAPISavesAndLists) {
  const std::string schema = schemaState();
  EXPECT_EQ(schema,
            "id,name,instructions,created_at,updated_at,mcp_scope,tool_policy,sidebar_order,retention_action,"
            "retention_after_seconds,followup_suggestions,allow_model_switch\n1\n1|0\n"
            "session_retention_event_insert\nsession_retention_event_update\nsession_retention_message_insert\n"
            "session_retention_message_update\nsession_retention_meta_insert\nsession_retention_tool_finish\n"
            "session_retention_unarchive\n");
  agent.reset();
  startAgent();
  EXPECT_EQ(schemaState(), schema);

  auto saved = projects({{"action", "save"}, {"name", "  Alpha  "}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  EXPECT_TRUE(std::regex_match(saved.body["project"].value("id", ""), std::regex("^j[0-9a-f]{10}$")));
  EXPECT_EQ(saved.body["project"]["name"], "Alpha");
  EXPECT_EQ(saved.body["project"]["session_retention"], (Json{{"action", "off"}, {"after_seconds", 86400}}));
  auto longName = projects({{"action", "save"}, {"name", std::string(257, 'n')}});
  EXPECT_EQ(longName.status, 400);
  EXPECT_EQ(longName.body, (Json{{"error", "Project name must be at most 256 characters with no line breaks or NUL"}}));
  auto retention =
      projects({{"action", "save"}, {"name", "B"}, {"session_retention", {{"action", "archive"}, {"after_seconds", 59}}}});
  EXPECT_EQ(retention.status, 400);
  EXPECT_EQ(retention.body,
            (Json{{"error", "Session retention must be a whole number of minutes between one minute and ten years"}}));
  auto list = uiRequest("GET", "/ui/api/projects");
  const Json j = Json::parse(list.body, nullptr, false);
  ASSERT_EQ(j["projects"].size(), 1u) << list.body;
  EXPECT_EQ(j["projects"][0]["name"], "Alpha");
  EXPECT_EQ(j["projects"][0]["sessions"], 0);
  EXPECT_EQ(j["global_followup_suggestions"], true);

  auto scopes = uiRequest("GET", "/ui/api/project-scopes");
  ASSERT_EQ(scopes.status, 200);
  const Json s = Json::parse(scopes.body, nullptr, false);
  EXPECT_EQ(s["servers"], Json::array());
  EXPECT_EQ(s["mcp_servers"], Json::array());
  const auto native = s["native_tools"].get<std::vector<std::string>>();
  EXPECT_TRUE(std::ranges::is_sorted(native));
  EXPECT_TRUE(has(native, "shell") && has(native, "file_read"));
  EXPECT_TRUE(std::ranges::none_of(native, [](const std::string& n) { return n.starts_with("mcp_"); }));
}

TEST_F(ProjectsTest, MovesAndDeletesNeedSameOriginJSON) {
  const std::string a = save({{"name", "A"}});
  const std::string b = save({{"name", "B"}});
  const std::string c = save({{"name", "C"}});
  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const Json move = {{"action", "move"}, {"id", a}, {"target_id", c}, {"position", "after"}};
  EXPECT_EQ(raw(move, "text/plain", origin).status, 403);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM projects WHERE sidebar_order IS NOT NULL"), "0\n");
  ASSERT_EQ(raw(move, "application/json", origin).status, 200);
  EXPECT_EQ(sql("SELECT id, sidebar_order FROM projects ORDER BY sidebar_order"),
            b + "|0\n" + c + "|1\n" + a + "|2\n");
  EXPECT_EQ(raw({{"action", "delete"}, {"id", a}}, "application/json", "http://evil.example").status, 403);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM projects WHERE id='" + a + "'"), "1\n");
}

TEST_F(ProjectsTest, AProjectsPolicyShapesToolsPromptAndGate) {
  const std::string chatOnly = save({{"name", "Quiet"}, {"instructions", "Be brief."}, {"tool_policy", {{"chat_only", true}}}});
  assign("s1", chatOnly);
  chat("hello", "s1");
  EXPECT_TRUE(lastToolNames().empty());
  const std::string system = lastSystemText();
  EXPECT_NE(system.find("## Project: Quiet"), std::string::npos) << system;
  EXPECT_NE(system.find("Be brief."), std::string::npos);
  EXPECT_NE(system.find("_This project is CHAT-ONLY: you have no tools here."), std::string::npos);

  const std::string noShell = save({{"name", "NoShell"}, {"tool_policy", {{"block_tools", {"shell"}}}}});
  assign("s2", noShell);
  fake->route("POST", std::string(openai::kChatPath),
              openai::besideTitles(sequence({openai::StreamBuilder("fake-1")
                                                 .toolCall(0, "c1", "shell", {R"({"command":"echo hi"})"})
                                                 .finish("tool_calls")
                                                 .done()
                                                 .response(),
                                             answer("done")})));
  chat("run it", "s2");
  auto sent = chatRequests();
  ASSERT_GE(sent.size(), 2u);
  std::vector<std::string> offered;
  const Json first = sent[sent.size() - 2].json();
  for (const auto& t : first.value("tools", Json::array())) offered.push_back(t["function"]["name"]);
  EXPECT_FALSE(has(offered, "shell"));
  EXPECT_TRUE(has(offered, "file_read"));
  EXPECT_NE(lastSystemText().find("(tools: shell)"), std::string::npos);
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversation_tool_steps WHERE tool_name='shell' AND status='succeeded'"), "0\n");

  // A save without the policy lifts it.
  save({{"id", noShell}, {"name", "NoShell"}});
  EXPECT_EQ(sql("SELECT tool_policy FROM projects WHERE id='" + noShell + "'"), "\n");

  // Deleting frees the conversation, and its next turn has shell again; a template lock stops it.
  ASSERT_EQ(projects({{"action", "delete"}, {"id", chatOnly}}).status, 200);
  EXPECT_EQ(sql("SELECT COALESCE(project_id, 'NULL'), session_slug FROM session_meta WHERE session_key='s1'"),
            "NULL|\n");
  fake->route("POST", std::string(openai::kChatPath), {answer("ok")});
  chat("again", "s1");
  EXPECT_TRUE(has(lastToolNames(), "shell"));
  sql("INSERT INTO session_template_locks(session_key, policy) VALUES('s2', '{\"project_locked\":true,\"project\":\"" +
      noShell + "\"}')");
  auto locked = projects({{"action", "delete"}, {"id", noShell}});
  EXPECT_EQ(locked.status, 403);
  EXPECT_TRUE(locked.body.value("error", "").starts_with("Locked by this conversation's template")) << locked.body;
}

TEST_F(ProjectsTest, ActivityStamps) {
  chat("hello", "s1");
  const auto age = [&] {
    return sql("SELECT unixepoch('now') - unixepoch(last_activity_at) < 60 FROM session_meta WHERE session_key='s1'");
  };
  EXPECT_EQ(age(), "1\n");
  const std::string stamp = sql("SELECT last_activity_at FROM session_meta WHERE session_key='s1'");
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\n$)"))) << stamp;
  sql("INSERT INTO conversations(session_key, role, content, created_at) VALUES('s1', 'user', 'old', '2001-01-01 00:00:00')");
  EXPECT_EQ(sql("SELECT last_activity_at FROM session_meta WHERE session_key='s1'"), stamp);
  sql("UPDATE session_meta SET archived=1, last_activity_at='2001-01-01 00:00:00' WHERE session_key='s1'");
  ASSERT_EQ(uiRequest("POST", "/ui/api/sessions", Json{{"action", "unarchive"}, {"key", "s1"}}.dump()).status, 200);
  EXPECT_EQ(age(), "1\n");
}

}  // namespace
}  // namespace kelto::testing
