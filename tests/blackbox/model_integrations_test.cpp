// The model managing its own integrations: MCP servers of a standalone agent through mcp_servers,
// the manager's catalog through manage_integrations, and hub bridges through the hub_ tools.
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "fakes/hub_dialect.hpp"
#include "fakes/manager_dialect.hpp"
#include "support/agent_process.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// The fallback is relative to the working directory, so without the variable the tests must start
// from the directory that holds tests/. A variable set to an empty string is used as it is and
// gives "/server.mjs" as the fixture path.
std::string mcpFixtureDir() {
  const char* dir = std::getenv("KELTO_MCP_FIXTURE_DIR");
  return dir != nullptr ? dir : "tests/fakes/mcp";
}

// Common ground for the three groups of tools. A test scripts tool calls with runCalls(), then
// reads each outcome by its call ID with toolResult(), so IDs must not repeat within a test. What
// the agent offered or saved is read through offeredAt() and configured().
class IntegrationToolsTest : public ToolAgentTest {
 protected:
  // One model answer per call, so each call sees what the ones before it changed, then "done".
  void runCalls(const std::vector<ScriptedCall>& list, const std::string& session = "s1") {
    // A list of n calls becomes n + 1 answers, because the model is asked again after each result.
    // With two calls, the first request draws call one, the second carries its result and draws
    // call two, and the third draws "done".
    std::vector<ScriptedResponse> answers;
    for (const ScriptedCall& c : list) answers.push_back(calls({c}));
    answers.push_back(answer("done"));
    // The answers must be in place before chat() starts the turn, which begins asking the model at
    // once.
    script(std::move(answers));
    chat("go", session);
  }
  // The index counts from zero in the order modelRequests() lists them. An index past the end
  // gives an empty list, which also satisfies a Not(Contains(...)) check, so such a check tells
  // something only for a request that was really sent.
  std::vector<std::string> offeredAt(std::size_t request) {
    std::vector<std::string> out;
    auto sent = modelRequests();
    if (request >= sent.size()) return out;
    const Json body = sent[request].json();
    for (const auto& t : body["tools"]) out.push_back(t["name"]);
    return out;
  }
  // The file is read again on each call, so the result shows what is on disk now. A missing file
  // counts as an empty object, and text that cannot be parsed gives a discarded value.
  Json configFile() { return Json::parse(readFile(dir.file("config.json")).value_or("{}"), nullptr, false); }
  Json configured(const std::string& name) {
    for (const Json& s : configFile().value("mcp_servers", Json::array())) {
      if (s.value("name", "") == name) return s;
    }
    // Null stands for "no such server". Tests use is_null() to show a removal, while calling
    // value() on the null result throws.
    return Json();
  }
};

class MCPServersToolTest : public IntegrationToolsTest {
 protected:
  // The gateway token has a recognisable value so that the first test can look for it in the
  // environment of the server it starts.
  Json extraConfig() const override { return {{"workspace_dir", dir.file("ws")}, {"gateway_token", "gw-secret"}}; }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    // The base environment is kept and one provider key is added, again as a value to search for
    // in the child process.
    auto env = ToolAgentTest::extraEnv();
    env.emplace_back("OPENAI_API_KEY", "sk-provider-secret");
    return env;
  }
  std::string fixture() const { return mcpFixtureDir() + "/server.mjs"; }
  // Arguments for adding the fixture as a stdio server. FIXTURE_ENV_OUT names the file from which
  // the test later reads the child's environment, and tools_include limits the server to two
  // tools, hence "2 tool(s)" in the expected texts.
  Json addFx() const {
    return {{"action", "add"},
            {"name", "fx"},
            {"command", "node"},
            {"args", {fixture()}},
            {"env", {{"FIXTURE_ENV_OUT", dir.file("child-env.json")}}},
            {"tools_include", {"add", "echo"}}};
  }
};

TEST_F(MCPServersToolTest, TheModelAddsUsesListsAndRemovesAStdioServer) {
  // The order matters: c3 calls a tool that exists only once c2 has added the server. The odd
  // "LIST " in c4 shows that case and surrounding spaces in the action are ignored.
  runCalls({{"c1", "mcp_servers", R"({"action":"list"})"},
            {"c2", "mcp_servers", dumpJSON(addFx())},
            {"c3", "mcp_fx_echo", R"({"text":"hi"})"},
            {"c4", "mcp_servers", R"({"action":"LIST "})"},
            {"c5", "hub_list_sessions", "{}"}});
  EXPECT_THAT(toolResult("c1"), HasSubstr("No MCP servers available to this conversation. Configure servers and "
                                          "project access in Settings."));
  EXPECT_THAT(toolResult("c2"),
              HasSubstr("fx is connected — 2 tool(s) available right now as mcp_fx_<tool>: add, echo"));
  // Request 1 goes out with the result of c1, before c2 has run, so the new tool cannot be there
  // yet. Request 2 is the first one after the add.
  EXPECT_THAT(offeredAt(1), Not(Contains("mcp_fx_echo")));
  EXPECT_THAT(offeredAt(2), Contains("mcp_fx_echo"));  // the same turn's next request
  EXPECT_THAT(offeredAt(0), Contains("mcp_servers"));
  // Without a hub in the configuration the hub tools are not offered. A model that calls one by
  // name all the same, as c5 does, is told what to set up.
  for (const std::string& name : offeredAt(0)) EXPECT_FALSE(name.starts_with("hub_")) << name;
  EXPECT_THAT(toolResult("c3"), HasSubstr("\nhi"));
  EXPECT_THAT(toolResult("c4"), HasSubstr("1 MCP server(s):\n- fx (stdio) node " + fixture() +
                                          " — healthy, 2 tool(s): add, echo\n"));
  EXPECT_THAT(toolResult("c5"), HasSubstr("hub not configured: ask an admin to set Hub URL + Token in Settings → "
                                          "Manager → Hub Bridge"));
  const Json saved = configured("fx");
  // The default is the opposite of the expected value, so a record without the key fails as well.
  EXPECT_EQ(saved.value("enabled", false), true) << configFile();
  EXPECT_EQ(saved.value("command", ""), "node");
  EXPECT_THAT(agent->log(), HasSubstr("[mcp] fx: added by the model (transport=stdio)"));

  // The command the model chose runs without the agent's secrets.
  const Json seen = Json::parse(readFile(dir.file("child-env.json")).value_or("{}"), nullptr, false);
  // The object is const, and operator[] on a const object requires the key to exist, so the loop
  // below may only run after this check.
  ASSERT_TRUE(seen.contains("env")) << seen;
  // Names are checked for the agent's own prefix and values for the two planted secrets, so a
  // secret passed on under another name is noticed too.
  for (const auto& [k, v] : seen["env"].items()) {
    EXPECT_FALSE(k.starts_with("KELTO_")) << k;
    EXPECT_NE(v, "sk-provider-secret") << k;
    EXPECT_NE(v, "gw-secret") << k;
  }

  runCalls({{"r1", "mcp_servers", R"({"action":"remove","name":"fx"})"}}, "s2");
  EXPECT_THAT(toolResult("r1"), HasSubstr("Removed fx; its tools are gone."));
  // The last request is the one that carries the result of r1 and draws "done", so it shows the
  // tools as they are after the removal.
  EXPECT_THAT(offeredAt(modelRequests().size() - 1), Not(Contains("mcp_fx_echo")));
  EXPECT_TRUE(configured("fx").is_null()) << configFile();
}

TEST_F(MCPServersToolTest, RefusesBadInputAndLeavesTheConfigurationAsItWas) {
  // The raw text is kept, not the parsed JSON, so even a rewrite that only changed the layout
  // would be noticed.
  const std::string before = readFile(dir.file("config.json")).value_or("");
  Json dup = addFx();
  // None of these calls may write. An update of an unknown name is refused and does not create it,
  // and an add that asks for project access is refused even though no restriction is configured
  // yet.
  runCalls({{"b1", "mcp_servers", "[1]"},
            {"b2", "mcp_servers", R"({"action":"explode"})"},
            {"b3", "mcp_servers", R"({"action":"update","name":"zz","url":"http://127.0.0.1:1/mcp"})"},
            {"b4", "mcp_servers", R"({"action":"remove","name":"zz"})"},
            {"b5", "mcp_servers", R"({"action":"add","name":"p","url":"http://127.0.0.1:1/mcp","access":"projects"})"},
            {"b6", "mcp_servers", R"({"action":"add","name":"bad name!","url":"http://127.0.0.1:1/mcp"})"}});
  EXPECT_THAT(toolResult("b1"), HasSubstr("invalid params: "));
  EXPECT_THAT(toolResult("b2"), HasSubstr("unknown action \"explode\""));
  EXPECT_THAT(toolResult("b3"), HasSubstr("no MCP server named \"zz\" — use action=add"));
  EXPECT_THAT(toolResult("b4"), HasSubstr("no MCP server named \"zz\""));
  EXPECT_THAT(toolResult("b5"), HasSubstr("MCP configuration is managed in Settings while project access "
                                          "restrictions are in use. The agent cannot change or bypass these "
                                          "restrictions"));
  // Only the absence of a success message is checked for the bad name; the wording of the refusal
  // is left open.
  EXPECT_THAT(toolResult("b6"), Not(HasSubstr("Saved")));
  // This has to come before the next run, because d1 adds a server and so changes the file.
  EXPECT_EQ(readFile(dir.file("config.json")).value_or(""), before);

  // Both calls have identical arguments: the first succeeds and the second finds the name taken.
  runCalls({{"d1", "mcp_servers", dumpJSON(addFx())}, {"d2", "mcp_servers", dumpJSON(dup)}}, "s2");
  EXPECT_THAT(toolResult("d2"), HasSubstr("MCP server \"fx\" already exists — use action=update"));
}

TEST_F(MCPServersToolTest, AnUnreachableHTTPServerIsSavedNotHealthyAndAnUpdateReplacesTheRecord) {
  // The port is expected to have no listener, so the connection attempt of h1 fails and the server
  // is saved as not healthy yet.
  const std::string url = "http://127.0.0.1:" + std::to_string(freePort()) + "/mcp";
  const Json add = {{"action", "add"}, {"name", "web"}, {"url", url}, {"headers", {{"X-Key", "k-secret-value"}}}};
  // The headers are left out on purpose, to show that an update replaces the whole record and does
  // not merge into it.
  const Json update = {{"action", "update"}, {"name", "web"}, {"url", url}, {"enabled", false}};
  // The empty action in h3 is treated as a list, so its result shows the state after the update.
  runCalls({{"h1", "mcp_servers", dumpJSON(add)},
            {"h2", "mcp_servers", dumpJSON(update)},
            {"h3", "mcp_servers", R"({"action":""})"}});
  EXPECT_THAT(toolResult("h1"), HasSubstr("Saved web but it is not healthy yet: "));
  EXPECT_THAT(toolResult("h1"), HasSubstr(". It keeps retrying in the background; check with action=list."));
  EXPECT_THAT(toolResult("h2"), HasSubstr("Saved web (disabled)."));
  EXPECT_THAT(toolResult("h3"), HasSubstr("- web (http) " + url + " — disabled, 0 tool(s)\n"));
  const Json saved = configured("web");
  // The default is true here, so a record that dropped the key would fail instead of passing as
  // disabled.
  EXPECT_EQ(saved.value("enabled", true), false) << saved;
  EXPECT_FALSE(saved.contains("headers")) << saved;  // left out of the update, so cleared
}

// A server limited to a project keeps the tool read-only.
class RestrictedMCPServersToolTest : public MCPServersToolTest {
 protected:
  Json extraConfig() const override {
    // Starting from the parent's settings keeps the workspace and the gateway token; only the
    // server list is added.
    Json cfg = MCPServersToolTest::extraConfig();
    cfg["mcp_servers"] = Json::array({{{"name", "only"},
                                       {"command", "node"},
                                       {"args", {fixture()}},
                                       {"access", "projects"},
                                       {"project_ids", {"P"}},
                                       {"enabled", true}}});
    return cfg;
  }
};

TEST_F(RestrictedMCPServersToolTest, ChangesAreRefusedAndListingShowsOnlyWhatTheConversationMayUse) {
  const std::string before = readFile(dir.file("config.json")).value_or("");
  // An unknown action gets the same refusal as real changes, where the unrestricted agent answered
  // "unknown action", so the restriction is checked before the action is looked at. A list request
  // still works, but the server tied to project P is left out of its result.
  runCalls({{"x1", "mcp_servers", R"({"action":"reload"})"},
            {"x2", "mcp_servers", dumpJSON(addFx())},
            {"x3", "mcp_servers", R"({"action":"remove","name":"only"})"},
            {"x4", "mcp_servers", R"({"action":"explode"})"},
            {"x5", "mcp_servers", R"({"action":"list"})"}});
  for (const char* id : {"x1", "x2", "x3", "x4"}) {
    EXPECT_THAT(toolResult(id), HasSubstr("MCP configuration is managed in Settings while project access "
                                          "restrictions are in use."))
        << id;
  }
  EXPECT_THAT(toolResult("x5"), HasSubstr("No MCP servers available to this conversation."));
  EXPECT_EQ(readFile(dir.file("config.json")).value_or(""), before);
}

// A hub at a fake of its own.
class HubToolsTest : public IntegrationToolsTest {
 protected:
  // The fake hub must exist before the base set-up, because extraConfig() dereferences it to put
  // its address into the agent's configuration. If it cannot be created, the assertion returns
  // before the agent is started.
  void SetUp() override {
    auto h = FakeModelServer::create();
    ASSERT_TRUE(h.has_value()) << h.error().text();
    hubFake = std::move(*h);
    ToolAgentTest::SetUp();
  }
  // The extra slashes check that the agent trims the base address. Joined as it stands, the list
  // request would have the target "///api/v1/sessions".
  Json extraConfig() const override { return {{"hub_url", hubFake->baseURL() + "//"}, {"hub_token", "hub-secret"}}; }
  std::unique_ptr<FakeModelServer> hubFake;
};

TEST_F(HubToolsTest, OpensListsInspectsAndClosesBridgesWithoutShowingTheAgentToken) {
  // The answers are used in order: l1 gets the session list and l2 gets the 502 page. The page is
  // longer than an error text may quote and has white space around it, so both the trimming and
  // the cut can be seen in the result.
  hubFake->route("GET", std::string(hub::kSessionsPath),
                 {hub::ok(Json::array({hub::session(1, "pair", "tok-secret")})),
                  [] {
                    ScriptedResponse page;
                    page.status = 502;
                    page.body = "  " + std::string(1000, 'x') + "\n";
                    page.header("Content-Type", "text/html");
                    return page;
                  }()});
  // Like the listed session, this one carries a token, so the pair result can be checked for
  // leaving it out.
  hubFake->route("POST", std::string(hub::kPairPath), {hub::ok(hub::session(2, "", "tok-pair"))});
  hubFake->route("POST", std::string(hub::kSelfLinkPath), {hub::ok({{"session_id", 3}, {"link", "https://hub.test/s3"}})});
  // The wildcard matches any session ID, so the ID in the expected error text, 9, comes from the
  // call and not from the route.
  hubFake->route("GET", std::string(hub::kSessionPrefix) + "*", {hub::refusal(404, "", "no such session")});
  hubFake->route("DELETE", std::string(hub::kSessionPrefix) + "*", {hub::ok(nullptr)});
  // The z calls are refused by the agent itself: an ID of zero, a missing one, a negative one and
  // a label made of spaces. Some of the other calls leave optional fields out or set them to zero,
  // which shows further down in what the hub received.
  runCalls({{"z1", "hub_close_session", R"({"session_id":0})"},
            {"z2", "hub_close_session", "{}"},
            {"z3", "hub_get_session", R"({"session_id":-4})"},
            {"z4", "hub_create_pair", R"({"label_a":"  ","label_b":"bob"})"},
            {"l1", "hub_list_sessions", "{}"},
            {"p1", "hub_create_pair", R"({"label_a":"alice","label_b":"bob","purpose":"ssh","ttl_hours":0})"},
            {"s1", "hub_create_self_link", R"({"label":"carol","side":"client"})"},
            {"g1", "hub_get_session", R"({"session_id":9})"},
            {"c1", "hub_close_session", R"({"session_id":5})"},
            {"l2", "hub_list_sessions", "{}"}});
  const std::vector<std::string> offered = offeredAt(0);
  for (const char* name :
       {"hub_create_pair", "hub_create_self_link", "hub_list_sessions", "hub_get_session", "hub_close_session"})
    EXPECT_THAT(offered, Contains(name));

  // Bad input never reaches the hub.
  EXPECT_THAT(toolResult("z1"), HasSubstr("hub_close_session: session_id is required (positive integer)"));
  EXPECT_THAT(toolResult("z2"), HasSubstr("hub_close_session: session_id is required (positive integer)"));
  EXPECT_THAT(toolResult("z3"), HasSubstr("hub_get_session: session_id is required (positive integer)"));
  EXPECT_THAT(toolResult("z4"), HasSubstr("hub_create_pair: label_a and label_b are required"));

  const std::string listed = toolResult("l1");
  // The comparison is on text, so key order and indentation count. Listed sessions begin with
  // session_id, type and status, while the keys of the pair result below are in alphabetical
  // order.
  EXPECT_THAT(listed, HasSubstr("[\n  {\n    \"session_id\": 1,\n    \"type\": \"pair\",\n    \"status\": \"active\""));
  // Both the key and its value are searched for, so the token cannot slip through under another
  // name.
  EXPECT_THAT(listed, Not(HasSubstr("agent_token")));
  EXPECT_THAT(listed, Not(HasSubstr("tok-secret")));
  EXPECT_THAT(toolResult("p1"), HasSubstr("{\n  \"expires_at\": \"2026-12-17T10:00:00Z\",\n  \"instruction\": \"Send "
                                          "'link_for_a' to alice and 'link_for_b' to bob. Each runs their link in a "
                                          "terminal to join their side of the bridge.\",\n  \"link_for_a\": "
                                          "\"https://hub.test/j/a2\",\n  \"link_for_b\": \"https://hub.test/j/b2\",\n  "
                                          "\"session_id\": 2\n}"));
  EXPECT_THAT(toolResult("p1"), Not(HasSubstr("tok-pair")));
  // The link was made for the client side, so the text names the opposite side as the agent's.
  EXPECT_THAT(toolResult("s1"), HasSubstr("They open it to connect with the agent on the 'host' side."));
  EXPECT_THAT(toolResult("g1"), HasSubstr("hub GET /api/v1/sessions/9: status 404 — no such session"));
  EXPECT_THAT(toolResult("c1"), HasSubstr("Session 5 closed."));
  // The leading spaces are gone and the quote stops after 300 characters with an ellipsis. The
  // next check, for 301 in a row, makes sure that the cut is not later.
  EXPECT_THAT(toolResult("l2"), HasSubstr("hub GET /api/v1/sessions?status=active: 502 " + std::string(300, 'x') + "…"));
  EXPECT_THAT(toolResult("l2"), Not(HasSubstr(std::string(301, 'x'))));

  // Ten calls were made and the four z calls stopped in the agent, which leaves six requests. The
  // indexes below rely on their order.
  const auto sent = hubFake->requests();
  ASSERT_EQ(sent.size(), 6u);  // list, pair, self-link, get, close, list
  for (const auto& r : sent) {
    EXPECT_EQ(r.header("Authorization"), "Bearer hub-secret") << r.target;
    EXPECT_EQ(r.header("Accept"), "application/json") << r.target;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << r.target;
    EXPECT_FALSE(r.target.starts_with("//")) << r.target;
  }
  EXPECT_EQ(sent[0].target, "/api/v1/sessions?status=active");
  // The ttl_hours of 0 given in p1 is not sent at all, whereas the self-link request below does
  // send a purpose that was not given, as an empty string.
  EXPECT_EQ(sent[1].json(), (Json{{"label_a", "alice"}, {"label_b", "bob"}, {"purpose", "ssh"}}));
  EXPECT_EQ(sent[2].json(), (Json{{"label", "carol"}, {"side", "client"}, {"purpose", ""}}));
  EXPECT_EQ(sent[4].method, "DELETE");
  EXPECT_EQ(sent[4].target, "/api/v1/sessions/5");
}

// A managed agent at the manager fake.
class ManageIntegrationsTest : public IntegrationToolsTest {
 protected:
  // As with the hub, the fake has to be there first, since extraConfig() reads its address while
  // the agent is being set up.
  void SetUp() override {
    auto m = FakeModelServer::create();
    ASSERT_TRUE(m.has_value()) << m.error().text();
    manager = std::move(*m);
    ToolAgentTest::SetUp();
  }
  // A managed agent gets its servers from the manager, so it offers manage_integrations in place
  // of mcp_servers. The test checks both.
  bool standalone() const override { return false; }
  Json extraConfig() const override {
    return {{"gateway_token", "gw-secret"}, {"manager_host", manager->baseURL()}, {"agent_id", 7}};
  }
  std::unique_ptr<FakeModelServer> manager;
};

TEST_F(ManageIntegrationsTest, ListsAddsAndRemovesCatalogEntriesOnTheManager) {
  // One entry for each kind of note in the table: a credential that is needed but not there, none
  // needed, and one that is present. The rows must keep this order.
  const Json catalog = Json::array({{{"slug", "github"},
                                     {"name", "GitHub"},
                                     {"description", "not shown"},
                                     {"requires_secret", true},
                                     {"secret_ready", false},
                                     {"secret_vault_name", "GH"}},
                                    {{"slug", "fs"}, {"name", "Files"}, {"requires_secret", false}},
                                    {{"slug", "db"}, {"name", "DB"}, {"requires_secret", true}, {"secret_ready", true}}});
  ScriptedResponse boom;
  boom.status = 500;
  boom.body = "boom";
  // Three answers for the three list calls, in this order: m1 gets the catalog, m9 the error and
  // m10 an object where an array is expected, which fails to decode. Adding or moving a list call
  // shifts all of them.
  manager->route("GET", std::string(manager::kMCPCatalogPath),
                 {jsonAnswer(200, catalog), boom, jsonAnswer(200, Json::object())});
  // The first add, m2, is told that a credential is missing, and the second, m3, succeeds. The
  // call without a slug takes neither answer, because it is refused before anything is sent.
  manager->route("POST", std::string(manager::kMCPAddPath),
                 {jsonAnswer(409, {{"needs_vault_item", "GH"}}), jsonAnswer(200, {{"name", "Files"}, {"slug", "fs"}})});
  manager->route("GET", std::string(manager::kMCPInstalledPath),
                 {jsonAnswer(200, Json::array({{{"name", "a"}, {"transport", "http"}, {"enabled", true}},
                                               {{"name", "b"}, {"transport", "stdio"}, {"enabled", false}}}))});
  // The first removal succeeds and the second gets a 404, which is reported as "not installed" and
  // not as an HTTP failure.
  manager->route("DELETE", std::string(manager::kMCPRemovePrefix) + "*",
                 {jsonAnswer(200, Json::object()), jsonAnswer(404, Json::object())});
  // An empty action means list, and " ADD " with " github " shows that both fields are trimmed and
  // the action is lower-cased. " Delete" is still unknown, since only "remove" is accepted, and
  // the error quotes it as the model wrote it.
  runCalls({{"m1", "manage_integrations", R"({"action":""})"},
            {"m2", "manage_integrations", R"({"action":" ADD ","slug":" github "})"},
            {"m3", "manage_integrations", R"({"action":"add","slug":"fs"})"},
            {"m4", "manage_integrations", R"({"action":"add"})"},
            {"m5", "manage_integrations", R"({"action":"installed"})"},
            {"m6", "manage_integrations", R"({"action":"remove","slug":"a/b"})"},
            {"m7", "manage_integrations", R"({"action":"remove","slug":"zz"})"},
            {"m8", "manage_integrations", R"({"action":" Delete"})"},
            {"m9", "manage_integrations", R"({"action":"list"})"},
            {"m10", "manage_integrations", R"({"action":"list"})"}});
  EXPECT_THAT(offeredAt(0), Contains("manage_integrations"));
  EXPECT_THAT(offeredAt(0), Not(Contains("mcp_servers")));

  const std::string listed = toolResult("m1");
  EXPECT_THAT(listed, HasSubstr("3 integration(s) available:\n\n| slug | name | status | notes |\n"
                                "|------|------|--------|-------|\n"
                                "| github | GitHub | needs credential | operator must add Vault item \"GH\" |\n"
                                "| fs | Files | ready to add | — |\n"
                                "| db | DB | ready to add | credential present |\n"
                                "\nInstall with: manage_integrations(action: \"add\", slug: \"<slug>\")"));
  EXPECT_THAT(toolResult("m2"),
              HasSubstr("Cannot add yet — This integration needs a credential that isn't in the Vault yet."));
  // The tool prefix is built from the slug, fs, while the message shows the name, Files.
  EXPECT_THAT(toolResult("m3"), HasSubstr("Installed \"Files\". Its tools will appear as mcp_fs_<tool> within ~30s"));
  EXPECT_THAT(toolResult("m4"), HasSubstr("slug is required for action=add"));
  EXPECT_THAT(toolResult("m5"), HasSubstr("2 installed:\n- a (http, enabled)\n- b (stdio, disabled)\n"));
  EXPECT_THAT(toolResult("m6"), HasSubstr("Removed \"a/b\". It will stop within ~30s (next sync)."));
  EXPECT_THAT(toolResult("m7"), HasSubstr("\"zz\" is not installed."));
  EXPECT_THAT(toolResult("m8"), HasSubstr("unknown action \" Delete\" (use list, add, installed, remove)"));
  EXPECT_THAT(toolResult("m9"), HasSubstr("catalog list failed (HTTP 500): boom"));
  EXPECT_THAT(toolResult("m10"), HasSubstr("decode catalog: "));

  const auto added = manager->requests("POST", manager::kMCPAddPath);
  // Only m2 and m3 reached the manager; m4 had no slug.
  ASSERT_EQ(added.size(), 2u);
  // The slug arrives without the spaces the model put around it.
  EXPECT_EQ(added[0].json(), (Json{{"slug", "github"}}));
  EXPECT_EQ(added[0].header("Authorization"), "Bearer gw-secret");
  const auto removed = manager->requests("DELETE", std::string(manager::kMCPRemovePrefix) + "*");
  ASSERT_EQ(removed.size(), 2u);
  // The slash in "a/b" is percent-encoded, so the slug stays one path segment and cannot be read
  // as a deeper path.
  EXPECT_EQ(removed[0].target, "/api/agent/mcp/a%2Fb");
}

}  // namespace
}  // namespace kelto::testing
