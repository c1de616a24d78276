// The local Vault through the running agent: the web route's listing, saves and refusals, the
// sealed rows, the prompt section, vault_get and vault_save in a turn, and a scoped child's tables
// and narrowing. No reply, log line or model prompt may hold a stored value where it should not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using Json = nlohmann::json;

// Session key of the child conversation in the last test. The test writes the child's rows itself,
// so the SQL and the chat call have to use this same key, or the turn would run as an ordinary
// conversation.
constexpr const char* kChild = "subagent:0123456789abcdef0123456789abcdef";

// Items go in as the operator would store them, through save(), while turn() plays the model's
// side and sql() reads or alters the rows behind both. The tests look for one stored value from
// several sides: the HTTP reply, the log, the database and the system text sent to the model.
class VaultAgentTest : public ToolAgentTest {
 protected:
  Json baseConfig() const override { return withWebUI(ToolAgentTest::baseConfig()); }

  // Carries deletions as well as saves: the route reads the operation from the body, so the caller
  // must set "action" itself.
  http::WholeResponse save(const Json& body) { return uiRequest("POST", "/ui/api/vault", dumpJSON(body)); }

  // The system text of the model request at `index`.
  std::string systemText(std::size_t index) {
    auto sent = modelRequests();
    // An index past the last request gives an empty string rather than a failure. A check that
    // some text is absent would then pass without any request, so pair it with a check that needs
    // the turn to have run.
    if (index >= sent.size()) return {};
    const Json system = sent[index].json()["system"];
    // The system field may be one string or an array of blocks. Blocks are joined with nothing
    // between them, and a block without "text" adds nothing, so an expected string may span two
    // blocks.
    if (system.is_string()) return system.get<std::string>();
    std::string text;
    for (const Json& block : system) text += block.value("text", "");
    return text;
  }

  // One turn of the conversation in which the model makes the calls; their results in order.
  std::vector<std::string> turn(const std::string& session, const std::vector<std::pair<std::string, Json>>& list) {
    // Each call gets an id from its position: v0, v1 and so on. The results are looked up by those
    // ids afterwards, which keeps the returned vector in the order of the list.
    std::vector<ScriptedCall> scripted;
    for (std::size_t i = 0; i < list.size(); ++i)
      scripted.push_back({"v" + std::to_string(i), list[i].first, dumpJSON(list[i].second)});
    // Two model replies are queued before the chat starts: the first makes the whole list of
    // calls, the second ends the turn once their results have gone back. Without the second, the
    // request that carries the results would have no scripted answer.
    script({calls(scripted), answer("done")});
    (void)chat("go", session);
    std::vector<std::string> out;
    for (const auto& c : scripted) out.push_back(toolResult(c.id));
    return out;
  }
};

TEST_F(VaultAgentTest, TheWebUIStoresASealedItemAndListsOnlyItsMetadata) {
  auto listed = uiRequest("GET", "/ui/api/vault");
  EXPECT_EQ(listed.status, 200);
  EXPECT_EQ(listed.headers.get("Cache-Control"), "no-store");
  // Compared as exact bytes: an empty vault lists empty arrays rather than null, and the body ends
  // in a newline.
  EXPECT_EQ(listed.body, "{\"items\":[],\"projects\":[]}\n");

  // The name is sent with a space on either side and comes back trimmed, and the trimmed form is
  // the one stored. The size is the value's length: "s3cret-1" gives 8.
  auto saved = save({{"action", "save"}, {"name", " api.key/prod "}, {"value", "s3cret-1"}, {"description", "test"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.headers.get("Cache-Control"), "no-store");
  const Json reply = Json::parse(saved.body);
  ASSERT_EQ(reply["items"].size(), 1u);
  EXPECT_EQ(reply["items"][0]["name"], "api.key/prod");
  EXPECT_EQ(reply["items"][0]["size"], 8);
  EXPECT_EQ(reply["items"][0]["project_ids"], Json::array());
  EXPECT_THAT(saved.body, Not(HasSubstr("s3cret-1")));

  // The first save has to create a key, so the config file is read only after it. The key's text
  // is kept for the settings check further down. A missing entry becomes an empty string and fails
  // the length check instead of throwing.
  const Json cfg = Json::parse(readTestFile(dir.file("config.json")));
  const std::string key = cfg.value("vault_key", "");
  EXPECT_EQ(key.size(), 44u);
  // Polled because the log text may arrive later than the HTTP reply.
  EXPECT_TRUE(eventually([&] {
    return agent->log().find("[vault] created \"api.key/prod\" from the web UI (8 chars)") != std::string::npos;
  }));
  EXPECT_THAT(agent->log(), HasSubstr("[vault] created the local vault key (config.json)"));
  // Columns come back joined by "|" with a newline after the row, so this one string checks the
  // trimmed name, the length and the empty project list, and also that there is just one row.
  EXPECT_EQ(sql("SELECT name,size,project_ids FROM vault_items;"), "api.key/prod|8|[]\n");
  EXPECT_THAT(sql("SELECT ciphertext FROM vault_items;"), Not(HasSubstr("s3cret-1")));

  // An empty value is accepted for a name that exists. The log counts the characters sent, so it
  // reports 0 here and not the 8 of the first save.
  auto updated = save({{"action", "save"}, {"name", "api.key/prod"}, {"value", ""}, {"description", "renamed"}});
  EXPECT_EQ(updated.status, 200) << updated.body;
  EXPECT_TRUE(eventually([&] {
    return agent->log().find("[vault] updated \"api.key/prod\" from the web UI (0 chars)") != std::string::npos;
  }));

  // The settings view never shows the key, and nothing the agent logged holds the value.
  auto settings = uiRequest("GET", "/ui/api/settings");
  EXPECT_EQ(settings.status, 200);
  EXPECT_THAT(settings.body, Not(HasSubstr(key)));
  EXPECT_THAT(agent->log(), Not(HasSubstr("s3cret-1")));

  // A deletion answers with the list as it stands afterwards, so the page needs no second request
  // to redraw it.
  auto deleted = save({{"action", "delete"}, {"name", "api.key/prod"}});
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(Json::parse(deleted.body)["items"], Json::array());
  EXPECT_THAT(agent->log(), HasSubstr("[vault] deleted \"api.key/prod\" from the web UI"));
}

// One item is stored first and the refusals then run beside it. Its value "v-kept" has 6
// characters, so the closing query for "kept|6" shows that no refused request overwrote it,
// removed it or added another row.
TEST_F(VaultAgentTest, RefusedRequestsWriteNothing) {
  ASSERT_EQ(save({{"action", "save"}, {"name", "kept"}, {"value", "v-kept"}}).status, 200);
  Json manyProjects = Json::array();
  // One more than the 200 projects the error message allows. That case also sends the value "v2",
  // so a write made before the refusal would change the stored size from 6 to 2.
  for (int i = 0; i < 201; ++i) manyProjects.push_back("p" + std::to_string(i));
  struct Case {
    std::string what, body;
    int status;
    std::string error;
  };
  // The cases cover the value's size, the name's characters and length (129 against a limit of
  // 128), an unknown name, an unknown action, broken JSON and the project count. Each expects its
  // exact message, so a request refused for the wrong reason fails too.
  const std::vector<Case> cases = {
      {"value too large",
       dumpJSON(Json{{"action", "save"}, {"name", "big"}, {"value", std::string(65001, 'x')}}), 400,
       "value too large (max 64KB)"},
      {"space inside", dumpJSON(Json{{"action", "save"}, {"name", "a b"}, {"value", "v"}}), 400,
       "name must be 1-128 chars of letters, digits, _ . / -"},
      {"129 characters", dumpJSON(Json{{"action", "save"}, {"name", std::string(129, 'n')}, {"value", "v"}}), 400,
       "name must be 1-128 chars of letters, digits, _ . / -"},
      {"missing name", dumpJSON(Json{{"action", "delete"}, {"name", "nope"}}), 400, "no secret named \"nope\""},
      {"other action", dumpJSON(Json{{"action", "rename"}, {"name", "kept"}}), 400, "action must be save or delete"},
      {"not JSON", "{\"action\":", 400, "invalid JSON"},
      {"201 projects",
       dumpJSON(Json{{"action", "save"}, {"name", "kept"}, {"value", "v2"}, {"project_ids", manyProjects}}), 400,
       "select at most 200 projects"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Posted as raw text instead of through save(), which could not send the truncated JSON case.
    auto r = uiRequest("POST", "/ui/api/vault", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(Json::parse(r.body, nullptr, false).value("error", ""), c.error) << r.body;
  }

  // The server-wide guard refuses a page of another origin and a body that is no JSON.
  for (const auto& [origin, type] : std::vector<std::pair<std::string, std::string>>{
           {"http://evil.example", "application/json"},
           {"http://127.0.0.1:" + std::to_string(port), "text/plain"}}) {
    // Built by hand to control the Origin and Content-Type headers. The first pair has a foreign
    // origin with the right type, the second the agent's own origin with the wrong type, so each
    // condition has to cause the refusal alone. The cookie is sent both times, so a missing
    // sign-in is not what gets the 403.
    http::ClientRequest req;
    req.method = "POST";
    req.url = url("/ui/api/vault");
    req.headers.add("Cookie", "zkui=" + cookie);
    req.headers.add("Origin", origin);
    req.headers.add("Content-Type", type);
    // The body is a valid deletion of the stored item. If either request got past the guard, the
    // query below would find no row.
    req.body = dumpJSON(Json{{"action", "delete"}, {"name", "kept"}});
    auto r = send(std::move(req));
    EXPECT_EQ(r.status, 403) << origin << " " << type;
    EXPECT_THAT(r.body, HasSubstr("same-origin JSON request required"));
  }
  EXPECT_EQ(sql("SELECT name, size FROM vault_items;"), "kept|6\n");
}

TEST_F(VaultAgentTest, TheModelSeesNamesAndFetchesValuesInsideToolCalls) {
  ASSERT_EQ(save({{"action", "save"}, {"name", "api.key/prod"}, {"value", "s3cret-1"}, {"description", "test"}}).status,
            200);
  // This item and the next are saved normally and then altered by SQL: one is bound to another
  // project, the other gets a project list of JSON null. That gives one item the conversation may
  // fetch, one outside its project and one whose access setting cannot be read.
  ASSERT_EQ(save({{"action", "save"}, {"name", "Other"}, {"value", "elsewhere-1"}}).status, 200);
  (void)sql("UPDATE vault_items SET project_ids = '[\"another\"]' WHERE name = 'Other';");
  ASSERT_EQ(save({{"action", "save"}, {"name", "broken"}, {"value", "broken-1"}}).status, 200);
  (void)sql("UPDATE vault_items SET project_ids = 'null' WHERE name = 'broken';");

  const auto got = turn("s1", {{"vault_get", {{"name", "api.key/prod"}}},
                               {"vault_get", {{"name", "Other"}}},
                               {"vault_get", {{"name", "broken"}}},
                               {"vault_get", {{"name", "nope"}}}});
  ASSERT_EQ(got.size(), 4u);
  // The tool result is where the model is meant to receive the value; the log and the system text
  // are checked for its absence below.
  EXPECT_THAT(got[0], HasSubstr("s3cret-1"));
  EXPECT_THAT(got[1], HasSubstr("Vault item is unavailable to this project's conversations"));
  EXPECT_THAT(got[2], HasSubstr("invalid Vault access settings; edit this item in Vault"));
  EXPECT_THAT(got[3], HasSubstr("no secret named \"nope\" — available: api.key/prod"));
  EXPECT_THAT(agent->log(), Not(HasSubstr("s3cret-1")));

  // Request 0 was sent before any tool ran, so it shows what the model is told up front. The
  // turn's later request also carries the tool results.
  const std::string system = systemText(0);
  // The expected text runs from the heading through the single item to the sentence after the
  // list. With no gap between them, it also proves that no other item is listed.
  EXPECT_THAT(system, HasSubstr("## Vault\nSecrets the operator stored for you — fetch one with vault_get(name) when a "
                                "task needs it:\n- api.key/prod — test\nUse a fetched value"));
  EXPECT_THAT(system, Not(HasSubstr("s3cret-1")));
  EXPECT_THAT(system, Not(HasSubstr("- Other")));
  EXPECT_THAT(system, Not(HasSubstr("- broken")));

  auto listed = Json::parse(uiRequest("GET", "/ui/api/vault").body);
  // The operator still sees the three items, including those the conversation could not fetch.
  // Finding "broken" at index 1 fits an order by name that ignores case: byte order would put
  // "Other" first, and creation order would put it second.
  ASSERT_EQ(listed["items"].size(), 3u);
  EXPECT_EQ(listed["items"][1]["name"], "broken");
  // An unreadable project list is reported as null with a flag, which keeps it apart from the
  // empty array of an item bound to no project.
  EXPECT_EQ(listed["items"][1]["project_ids"], nullptr);
  EXPECT_EQ(listed["items"][1]["scope_invalid"], true);
}

TEST_F(VaultAgentTest, TheModelSavesAValueWithoutItReachingTheLog) {
  // The calls build on each other: create, a second save without update, an overwrite with update,
  // a bad scope, then a fetch. The fetch returns the third call's value, so the overwrite must
  // have taken effect before it.
  const auto got = turn("s1", {{"vault_save", {{"name", "gen/key"}, {"value", "abcd-1234"}, {"description", "made"}}},
                               {"vault_save", {{"name", "gen/key"}, {"value", "efgh-5678"}}},
                               {"vault_save", {{"name", "gen/key"}, {"value", "ijkl-9012"}, {"update", true}}},
                               {"vault_save", {{"name", "other"}, {"value", "v"}, {"scope", "team"}}},
                               {"vault_get", {{"name", "gen/key"}}}});
  ASSERT_EQ(got.size(), 5u);
  EXPECT_THAT(got[0],
              HasSubstr("Secret \"gen/key\" saved to the local vault. Fetch it with vault_get(\"gen/key\")."));
  EXPECT_THAT(got[1], HasSubstr("a secret named \"gen/key\" already exists. Pass update=true to overwrite it."));
  EXPECT_THAT(got[2], HasSubstr("Secret \"gen/key\" updated."));
  // The bad scope is refused before anything is stored: the row query below finds "gen/key" and no
  // "other".
  EXPECT_THAT(got[3], HasSubstr("scope must be global or project"));
  EXPECT_THAT(got[4], HasSubstr("ijkl-9012"));
  // An overwrite takes the call's description, here none.
  EXPECT_EQ(sql("SELECT name, size, description, project_ids FROM vault_items;"), "gen/key|9||[]\n");

  const std::string log = agent->log();
  EXPECT_THAT(log, HasSubstr("[vault] \"gen/key\" saved by the model (9 chars)"));
  EXPECT_THAT(log, HasSubstr("[vault] \"gen/key\" updated by the model (9 chars)"));
  // The second value was refused and never stored, yet it must stay out of the log just like the
  // two that were.
  for (const char* value : {"abcd-1234", "efgh-5678", "ijkl-9012"}) EXPECT_THAT(log, Not(HasSubstr(value)));
}

TEST_F(VaultAgentTest, AScopedChildGetsNoVaultAndItsRowsGoWithItsConversation) {
  // Run before any child exists, so the tables and their cleanup triggers have to come from the
  // agent's own start. Sorting by name makes the result a fixed string.
  EXPECT_EQ(sql("SELECT type, name FROM sqlite_master WHERE name IN ('session_subagents', "
                "'session_subagent_context', 'subagent_meta_cleanup', 'subagent_context_cleanup') ORDER BY name;"),
            "table|session_subagent_context\ntable|session_subagents\n"
            "trigger|subagent_context_cleanup\ntrigger|subagent_meta_cleanup\n");
  // The item is bound to no project, so the refusal below has to come from the child's own
  // context. In the SQL that follows, {0} is the child's key and the doubled braces print as
  // single ones, leaving plain JSON with scoped access and an empty vault_keys list.
  ASSERT_EQ(save({{"action", "save"}, {"name", "api.key/prod"}, {"value", "s3cret-1"}, {"description", "test"}}).status,
            200);
  (void)sql(fmt::format("INSERT INTO session_meta (session_key) VALUES ('{0}');"
                        "INSERT INTO session_subagents (session_key, parent_session, title) VALUES ('{0}', 's1', 't');"
                        "INSERT INTO session_subagent_context (session_key, context) "
                        "VALUES ('{0}', '{{\"access\":\"scoped\",\"vault_keys\":[]}}');"
                        "INSERT INTO agent_tasks (subject, owner_session) VALUES ('task', '{0}');",
                        kChild));

  const auto got = turn(kChild, {{"vault_get", {{"name", "api.key/prod"}}}});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_THAT(got[0], HasSubstr("Vault item is not included in this subagent's delegated context"));
  // With nothing the child may fetch, the section is left out completely, heading included.
  EXPECT_THAT(systemText(0), Not(HasSubstr("## Vault")));

  (void)sql(fmt::format("DELETE FROM session_meta WHERE session_key = '{}';", kChild));
  // Only the session_meta row was deleted by hand. The three counts, joined into one line, show
  // that the child's subagent row, its context and the task it owned went with it.
  EXPECT_EQ(sql(fmt::format("SELECT (SELECT count(*) FROM session_subagents WHERE session_key = '{0}') || '|' || "
                            "(SELECT count(*) FROM session_subagent_context WHERE session_key = '{0}') || '|' || "
                            "(SELECT count(*) FROM agent_tasks WHERE owner_session = '{0}');",
                            kChild)),
            "0|0|0\n");
}

}  // namespace
}  // namespace kelto::testing
