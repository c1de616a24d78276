// project_repos and project_tasks against a fake manager: the texts, the requests, clone
// addresses without their tokens, and the refusals made before any request.
#include "mail/project_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/manager_dialect.hpp"

namespace kelto::testing {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
namespace fake = manager;

class ProjectToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    manager_ = std::move(*made);
    saved_ = *config();
    Config c = saved_;
    c.standalone = false;
    // A loopback host without a scheme is reached over plain http.
    c.managerHost = manager_->baseURL().substr(std::string_view("http://").size());
    c.gatewayToken = "g";
    publishConfig(c);
  }
  void TearDown() override { publishConfig(saved_); }

  void route(std::string method, std::string pattern, std::vector<ScriptedResponse> answers) {
    manager_->route(std::move(method), std::move(pattern), fake::agentAPIRoute("g", std::move(answers)));
  }
  static std::string text(const Result<std::string>& r) { return r ? *r : "error: " + r.error().text(); }
  std::string repos(const json& args) { return text(executeProjectRepos(Context(), args.dump())); }
  std::string tasks(const json& args) { return text(executeProjectTasks(Context(), args.dump())); }
  std::string lastTarget() const {
    auto all = manager_->requests();
    return all.empty() ? std::string() : all.back().method + " " + all.back().target;
  }

  std::unique_ptr<FakeModelServer> manager_;
  Config saved_;
};

TEST_F(ProjectToolsTest, ReposListCloneAndCreateShowNoToken) {
  const std::string reposPath(fake::kAgentReposPath);
  route("GET", reposPath,
        {jsonAnswer(200, json::array({{{"id", 4},
                                       {"project_id", 2},
                                       {"project_name", "Site"},
                                       {"repo_url", "https://tok9@git.example/s.git"},
                                       {"branch", "main"}}})),
         jsonAnswer(200, json::array())});
  EXPECT_EQ(repos(json::object()),
            "Found 1 repo(s):\n\n| repo_id | source | Project | Repo URL | Branch | Label "
            "|\n|---------|--------|---------|----------|--------|-------|\n| 4 | project | Site | "
            "https://git.example/s.git | main | — |\n\nFor a clone URL: project_repos(action: \"clone_url\", "
            "repo_id: <id>, source: \"<source>\")\n");
  EXPECT_EQ(lastTarget(), "GET /api/agent/repos");
  EXPECT_EQ(manager_->requests()[0].header("Authorization"), "Bearer g");
  EXPECT_EQ(repos({{"action", " LIST "}, {"project_id", 3}}),
            "No repos linked to project 3 (or you are not on that project).");
  EXPECT_EQ(lastTarget(), "GET /api/agent/repos?project_id=3");

  route("GET", reposPath + "/*",
        {jsonAnswer(200, {{"repo_url", "https://git.example/r.git"},
                          {"branch", "dev"},
                          {"clone_url", "https://x-access:tok123@git.example/r.git"}})});
  const std::string clone = repos({{"action", "clone_url"}, {"repo_id", 7}, {"source", " DIRECT"}});
  EXPECT_EQ(
      clone,
      "repo: https://git.example/r.git\nbranch: dev\nclone_url: https://git.example/r.git\n\nClone with:\n  "
      "git clone -b dev https://git.example/r.git\n\nCredentials are supplied by the agent's git credential "
      "helper.");
  EXPECT_EQ(lastTarget(), "GET /api/agent/repos/7/clone-url?source=direct");

  route("POST", reposPath,
        {jsonAnswer(201, {{"id", 9},
                          {"name", "new \"one\""},
                          {"branch", "main"},
                          {"project_id", 0},
                          {"clone_url", "https://x-access:tok123@git.example/n.git"}})});
  const std::string created = repos({{"action", "create"}, {"name", "new-one"}});
  EXPECT_THAT(
      created,
      StartsWith("✅ Created repo \"new \\\"one\\\"\" (id 9), linked to project 0 and granted you push "
                 "access.\nbranch: main\nclone_url: https://git.example/n.git\n\nStart working:\n  git clone "
                 "https://git.example/n.git\n\n"));
  EXPECT_THAT(created + clone, Not(HasSubstr("tok123")));
  EXPECT_EQ(manager_->requests().back().json(),
            (json{{"name", "new-one"}, {"description", ""}, {"visibility", ""}, {"project_id", 0}}));

  route("GET", reposPath, {ScriptedResponse{.status = 200, .body = "<html>"}});
  EXPECT_THAT(repos(json::object()), StartsWith("error: decode repos: "));
  EXPECT_THAT(repos(json::object()), HasSubstr("(body=<html>)"));
  route("GET", reposPath, {jsonAnswer(500, {{"error", "db down"}})});
  manager_->clearRequests();
  EXPECT_EQ(repos(json::object()), R"(error: manager 500: {"error":"db down"})");
  EXPECT_EQ(manager_->requests("GET", reposPath).size(), 1u) << "one attempt";
}

TEST_F(ProjectToolsTest, TasksListCreateAndUpdate) {
  const std::string tasksPath(fake::kAgentTasksPath);
  // 199 ASCII bytes and a two-byte character across the 200-byte mark.
  const std::string longText = std::string(199, 'd') + "é and more";
  route(
      "GET", tasksPath,
      {jsonAnswer(
           200,
           json::array(
               {{{"id", 1},
                 {"project_id", 2},
                 {"title", "Ship"},
                 {"description", longText},
                 {"status", "open"},
                 {"priority", "high"},
                 {"assigned_agent_id", nullptr},
                 {"completed_at", nullptr}},
                {{"id", 2}, {"project_id", 2}, {"title", "Plan"}, {"status", "done"}, {"priority", "low"}}})),
       jsonAnswer(200, json::array()), jsonAnswer(200, {{"tasks", "later"}})});
  EXPECT_EQ(tasks({{"action", "list"}, {"status_filter", "open,done"}}),
            "You have 2 task(s):\n\n#1 [high/open] Ship — project 2\n    " + std::string(199, 'd') +
                "…\n#2 [low/done] Plan — project 2\n");
  EXPECT_EQ(lastTarget(), "GET /api/agent/tasks?status=open%2Cdone");
  EXPECT_EQ(tasks({{"action", "list"}}), "No tasks assigned.");
  EXPECT_EQ(lastTarget(), "GET /api/agent/tasks");
  EXPECT_EQ(tasks({{"action", "list"}}), R"({"tasks":"later"})");

  route("POST", tasksPath, {jsonAnswer(201, {{"id", 5}, {"project_id", 2}, {"title", "Fix"}})});
  EXPECT_EQ(tasks({{"action", "create"}, {"project_id", 2}, {"title", "Fix"}}),
            "Created task #5 in project 2: Fix");
  EXPECT_EQ(manager_->requests().back().json(), (json{{"project_id", 2},
                                                      {"title", "Fix"},
                                                      {"description", ""},
                                                      {"priority", "medium"},
                                                      {"assign_to_me", false}}));

  route("PATCH", tasksPath + "/*",
        {jsonAnswer(200, {{"id", 5}, {"status", "in_progress"}}), {.status = 200, .body = "ok"}});
  EXPECT_EQ(tasks({{"action", "update"}, {"task_id", 5}, {"status", "in_progress"}}),
            "Task #5 updated — status=in_progress");
  EXPECT_EQ(lastTarget(), "PATCH /api/agent/tasks/5");
  EXPECT_EQ(manager_->requests().back().json(), (json{{"status", "in_progress"}}));
  EXPECT_EQ(tasks({{"action", "update"}, {"task_id", 5}, {"description", "d"}}), "ok");
}

TEST_F(ProjectToolsTest, RefusalsBeforeAnyRequest) {
  struct Case {
    std::string tool, raw, want;
  };
  const std::vector<Case> cases = {
      {"tasks", "{}", R"(error: unknown action "" (must be list, create, or update))"},
      {"tasks", R"({"action":"close"})",
       R"(error: unknown action "close" (must be list, create, or update))"},
      {"tasks", "not json", "error: invalid params: invalid character 'o' in literal null (expecting 'u')"},
      {"tasks", R"({"task_id":"5"})",
       "error: invalid params: json: cannot unmarshal string into field \"task_id\" of type int64"},
      {"tasks", R"({"action":"create","project_id":2,"title":" "})",
       "error: project_id and title are required for create"},
      {"tasks", R"({"action":"update"})", "error: task_id is required for update"},
      {"tasks", R"({"action":"update","task_id":5})",
       "error: nothing to update — provide status or description"},
      {"repos", "", "error: invalid params: unexpected end of JSON input"},
      {"repos", R"({"action":"clone_url","repo_id":0})", "error: repo_id is required for clone_url"},
      {"repos", R"({"action":"create","name":"  "})", "error: name is required for action=create"},
      {"repos", R"({"action":"Drop"})",
       R"(error: unknown action "Drop" (must be list, clone_url, or create))"},
  };
  for (const Case& c : cases) {
    auto got =
        c.tool == "tasks" ? executeProjectTasks(Context(), c.raw) : executeProjectRepos(Context(), c.raw);
    EXPECT_EQ(text(got), c.want) << c.raw;
  }
  EXPECT_TRUE(manager_->requests().empty());

  Config c = *config();
  c.gatewayToken.clear();
  publishConfig(c);
  EXPECT_EQ(text(executeProjectRepos(Context(), "{}")),
            "error: project_repos requires manager_host and gateway_token");
  EXPECT_EQ(text(executeProjectTasks(Context(), "{}")),
            "error: project_tasks tool requires manager_host and gateway_token");
  c.gatewayToken = "g";
  c.standalone = true;
  publishConfig(c);
  EXPECT_EQ(text(executeProjectRepos(Context(), "{}")),
            "error: standalone mode: manager communication is disabled");
  EXPECT_EQ(text(executeProjectTasks(Context(), R"({"action":"list"})")),
            "error: standalone mode: manager communication is disabled");
}

TEST(URLCredentialsTest, OnlyWebAddressesLoseTheirUserInformation) {
  const std::pair<std::string, std::string> cases[] = {
      {"https://x-access:tok@git.example/r.git", "https://git.example/r.git"},
      {"HTTP://tok@h:81?a@b", "HTTP://h:81?a@b"},
      {"https://git.example/a@b", "https://git.example/a@b"},
      {"git@github.com:o/r.git", "git@github.com:o/r.git"},
      {"ssh://git@host/r.git", "ssh://git@host/r.git"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(withoutURLCredentials(in), want) << in;
}

}  // namespace
}  // namespace kelto::testing
