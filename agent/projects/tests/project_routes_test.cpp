// The projects web API: the same-origin JSON rule on every POST, bad bodies, the actions and
// their answers, and the scopes route; the list_projects answers the scope reader takes.
#include "projects/project_routes.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/config.hpp"
#include "projects/tests/project_db_fixture.hpp"
#include "support/recording_writer.hpp"

namespace kelto {
namespace {

using testing::makeRequest;
using testing::ProjectDBTest;
using testing::RecordingWriter;

// Sends requests to the projects handlers and checks the status, the JSON answer and the rows left
// in the database. Most tests go through call, which by default sends a JSON content type and an
// Origin that matches the host, and which expects Cache-Control no-store on every answer; post and
// create build on it. The scopes route takes its data from hooks, which TearDown clears before the
// base class cleans up. The last test feeds text to the project list parser and needs no database.
class ProjectRoutesTest : public ProjectDBTest {
 protected:
  void TearDown() override {
    setProjectScopeHooks({});
    ProjectDBTest::TearDown();
  }

  struct Answer {
    int status;
    nlohmann::json body;
  };
  Answer call(std::string method, std::string body, std::string type = "application/json; charset=utf-8",
              std::string origin = "http://agent.test") {
    std::vector<std::pair<std::string, std::string>> headers = {{"Content-Type", type}};
    // An empty origin leaves the header out instead of sending it blank.
    if (!origin.empty()) headers.emplace_back("Origin", origin);
    http::Request r = makeRequest(std::move(method), "/ui/api/projects", std::move(body), headers);
    // The default Origin names this same host, which is what makes a plain call same-origin.
    r.host = "agent.test";
    RecordingWriter w;
    uiHandleProjects(w, r);
    EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
    auto j = parseJSON(w.body());
    // An answer that does not parse comes back as a null JSON value.
    return {w.status(), j ? *j : nlohmann::json()};
  }
  Answer post(const nlohmann::json& body) { return call("POST", body.dump()); }
  std::string create(const std::string& name) {
    auto a = post({{"action", "save"}, {"name", name}});
    EXPECT_EQ(a.status, 200) << a.body.dump();
    return a.body["project"].value("id", "");
  }
};

TEST_F(ProjectRoutesTest, SaveListAndRefusals) {
  // The unknown field is ignored, and the spaces around the name are gone in the answer and in the
  // log line.
  auto saved = post({{"action", "save"}, {"name", "  Alpha  "}, {"unknown", 1}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  EXPECT_EQ(saved.body["project"]["name"], "Alpha");
  // A save without retention settings gets off with a period of 86400 seconds, one day; the period
  // is present even though nothing is to be retained by it.
  EXPECT_EQ(saved.body["project"]["session_retention"], (nlohmann::json{{"action", "off"}, {"after_seconds", 86400}}));
  EXPECT_EQ(saved.body["projects"].size(), 1u);
  EXPECT_FALSE(logsContaining("[projects] saved \"Alpha\" (" + saved.body["project"].value("id", "") +
                              ", 0 chars of instructions)")
                   .empty());

  auto list = call("GET", "");
  ASSERT_EQ(list.status, 200);
  EXPECT_EQ(list.body["projects"][0]["sessions"], 0);
  EXPECT_EQ(list.body["global_followup_suggestions"], true);
  EXPECT_FALSE(list.body.contains("project"));
  // The config holds a disable flag and the answer gives its opposite. Publishing a new config is
  // enough for the next request to show it.
  Config c = *config();
  c.disablePlimboSuggestions = true;
  publishConfig(c);
  EXPECT_EQ(call("GET", "").body["global_followup_suggestions"], false);

  struct Case {
    std::string body;
    int status;
    std::string error;
  };
  // A field of the wrong type makes the whole body invalid JSON, while a well-typed value that
  // breaks a rule gets that rule's own message. So after_seconds 1.5 fails as not being an
  // integer, and 59 is read but is under one minute. A missing action is answered like an unknown
  // one, and position is case-sensitive.
  const Case cases[] = {
      {"{", 400, "invalid JSON"},
      {R"({"action":"save","name":"x","tool_policy":{"chat_only":"yes"}})", 400, "invalid JSON"},
      {R"({"action":"save","name":"x","session_retention":{"action":"archive","after_seconds":1.5}})", 400,
       "invalid JSON"},
      {R"({"action":"save","name":"x","mcp_scope":{"git":1}})", 400, "invalid JSON"},
      {R"({"action":"save","name":"x","followup_suggestions":"no"})", 400, "invalid JSON"},
      {R"({"name":"x"})", 400, "action must be save, delete or move"},
      {R"({"action":"rename"})", 400, "action must be save, delete or move"},
      {R"({"action":"save","id":"jnone","name":"x"})", 400, "project not found"},
      {R"({"action":"save","name":")" + std::string(257, 'a') + R"("})", 400,
       "Project name must be at most 256 characters with no line breaks or NUL"},
      {R"({"action":"save","name":"x","session_retention":{"action":"archive","after_seconds":59}})", 400,
       "Session retention must be a whole number of minutes between one minute and ten years"},
      {R"({"action":"move","id":"a","target_id":"b","position":"Before"})", 400,
       "Project, target project and before/after position are required"},
      {R"({"action":"move","id":"jgone","target_id":"jgone2","position":"after"})", 400,
       "Project no longer exists; refresh the sidebar"},
  };
  for (const auto& k : cases) {
    auto a = call("POST", k.body);
    EXPECT_EQ(a.status, k.status) << k.body;
    EXPECT_EQ(a.body.value("error", ""), k.error) << k.body;
  }
  // One byte over the limit.
  std::string big = R"({"action":"save","name":"x","instructions":")";
  // The 2 leaves room for the closing quote and brace, so the body is exactly 1048576 + 1 bytes.
  // It is well-formed JSON, which leaves its size as the reason for the refusal.
  big += std::string(1048577 - big.size() - 2, 'a') + "\"}";
  ASSERT_EQ(big.size(), 1048577u);
  EXPECT_EQ(call("POST", big).body.value("error", ""), "invalid JSON");
  // Only Alpha is there: none of the refused saves left a row.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM projects"), std::vector<std::string>{"1"});
  EXPECT_EQ(call("PUT", "{}").status, 405);
  EXPECT_EQ(call("PUT", "{}").body.value("error", ""), "method not allowed");
}

TEST_F(ProjectRoutesTest, EveryPostNeedsSameOriginJSON) {
  const std::string a = create("A");
  create("B");
  const std::string c = create("C");
  // Gives A a policy to lose: the lift body below is a save without one, which would clear it if
  // it were let through.
  post({{"action", "save"}, {"id", a}, {"name", "A"}, {"tool_policy", {{"chat_only", true}}}});
  const std::string move = nlohmann::json{{"action", "move"}, {"id", a}, {"target_id", c}, {"position", "after"}}.dump();
  const std::string del = nlohmann::json{{"action", "delete"}, {"id", a}}.dump();
  const std::string lift = nlohmann::json{{"action", "save"}, {"id", a}, {"name", "A"}}.dump();
  struct Refused {
    std::string body, type, origin;
  };
  // Each body would change A if it were accepted, and each row breaks the rule in its type or its
  // origin. Leaving out the Origin does not excuse a text/plain body, and application/jso shows
  // that the type is not accepted on a mere beginning.
  const Refused refused[] = {
      {move, "text/plain", "http://agent.test"},
      {del, "application/json", "http://evil.example"},
      {del, "application/x-www-form-urlencoded", "http://agent.test"},
      {lift, "text/plain", ""},
      {lift, "application/jso", "http://agent.test"},
  };
  for (const auto& k : refused) {
    auto answer = call("POST", k.body, k.type, k.origin);
    EXPECT_EQ(answer.status, 403) << k.type << " " << k.origin;
    EXPECT_EQ(answer.body, (nlohmann::json{{"error", "Same-origin JSON required"}}));
  }
  // One row answers for all three bodies: A still exists, keeps its policy and has no sidebar
  // position.
  EXPECT_EQ(rows("SELECT name, tool_policy, sidebar_order FROM projects WHERE id=?", dbArgs(a)),
            std::vector<std::string>{R"(A|{"chat_only":true}|NULL)"});

  auto moved = call("POST", move);
  ASSERT_EQ(moved.status, 200);
  EXPECT_FALSE(moved.body.contains("project"));
  // A is taken out and put back after C, and all three projects are numbered from 0, not just the
  // moved one.
  EXPECT_EQ(rows("SELECT name, sidebar_order FROM projects ORDER BY sidebar_order"),
            (std::vector<std::string>{"B|0", "C|1", "A|2"}));

  // The lock names C, so deleting C is refused while A can still be deleted below. This 403 shares
  // its status with the same-origin refusal, so the error text has to tell them apart.
  exec("INSERT INTO session_template_locks VALUES('webui:t', ?)",
       dbArgs(R"({"project_locked":true,"project":")" + c + R"("})"));
  auto locked = call("POST", nlohmann::json{{"action", "delete"}, {"id", c}}.dump());
  EXPECT_EQ(locked.status, 403);
  EXPECT_TRUE(locked.body.value("error", "").starts_with("Locked by this conversation's template"));
  ASSERT_EQ(call("POST", del).status, 200);
  EXPECT_FALSE(logsContaining("[projects] deleted " + a).empty());
}

TEST_F(ProjectRoutesTest, ScopesListServersAndSortedNativeTools) {
  http::Request r = makeRequest("GET", "/ui/api/project-scopes");
  // With no scope hooks set, all three fields are still present, as empty arrays.
  RecordingWriter none;
  uiHandleProjectScopes(none, r);
  EXPECT_EQ(none.status(), 200);
  EXPECT_EQ(parseJSON(none.body()).value(),
            (nlohmann::json{{"servers", nlohmann::json::array()},
                            {"mcp_servers", nlohmann::json::array()},
                            {"native_tools", nlohmann::json::array()}}));

  setProjectScopeHooks({
      .scopableMCPServers = [] { return std::vector<std::string>{"zeta", "alpha"}; },
      .listMCPProjects = [](const Context&, std::string_view tool) -> Result<std::string> {
        // The name passed in is mcp_, the server and _list_projects. Only alpha fails; its error
        // goes into its own entry with an empty project list, while zeta's projects and the 200
        // status are unaffected.
        if (tool == "mcp_alpha_list_projects") return fail("server down");
        return std::string(R"({"data":[{"uuid":"u1","title":"T"}]})");
      },
      .configuredMCPServers = [] { return std::vector<std::string>{"alpha", "off", "zeta"}; },
      .catalogueToolNames = [] { return std::vector<std::string>{"web_fetch", "mcp_servers", "Z", "file_read"}; },
  });
  RecordingWriter w;
  http::Request post = makeRequest("POST", "/ui/api/project-scopes");
  uiHandleProjectScopes(w, post);
  EXPECT_EQ(w.status(), 200);
  // Compared as raw text, so field order and the final newline count. The servers keep the hook's
  // order, zeta first; the native tools are sorted by byte, which puts Z before file_read, and
  // mcp_servers is left out.
  EXPECT_EQ(w.body(),
            R"({"servers":[{"server":"zeta","projects":[{"id":"u1","name":"T","slug":""}]},)"
            R"({"server":"alpha","projects":[],"error":"server down"}],"mcp_servers":["alpha","off","zeta"],)"
            R"("native_tools":["Z","file_read","web_fetch"]})"
            "\n");
}

TEST(ProjectListParse, Shapes) {
  using Entry = std::map<std::string, std::string>;
  // The list may be the top-level array or sit under a key such as data or items; a key whose
  // value is not an array is passed over, as with projects here. Entries without a usable string
  // id are dropped: 7, the blank one and the bare "x". A missing or blank name falls back to the
  // slug and then to the id.
  const std::pair<std::string, std::vector<Entry>> cases[] = {
      {R"({"data": [{"uuid": "u1", "title": "T"}]})", {{{"id", "u1"}, {"name", "T"}, {"slug", ""}}}},
      {R"( [{"id": 7}, {"id": "  "}, "x", {"project_id": "p", "slug": "s"}] )",
       {{{"id", "p"}, {"name", "s"}, {"slug", "s"}}}},
      {R"({"projects": "no", "items": [{"id": "i", "name": " "}]})", {{{"id", "i"}, {"name", "i"}, {"slug", ""}}}},
      {R"({"results": {}})", {}},
      {"42", {}},
      {"not json", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseProjectList(text), want) << text;
  // The number under a is skipped because it is not a string, and the text of b comes back
  // untrimmed.
  EXPECT_EQ(firstStr(nlohmann::json{{"a", 1}, {"b", " x "}}, {"a", "b"}), " x ");
  EXPECT_EQ(firstStr(nlohmann::json::array(), {"a"}), "");
}

}  // namespace
}  // namespace kelto
