// The turn's tool list kept across turns: every kind of change to what the catalogue is built
// from gives a list equal to a fresh build, and unchanged inputs give the same list again.
#include <functional>
#include <map>
#include <optional>
#include <sqlite3.h>
#include <string>

#include <gtest/gtest.h>

#include "app/schema_steps.hpp"
#include "app/wiring.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/db/database.hpp"
#include "core/request_context.hpp"
#include "core/store.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "projects/project_store.hpp"
#include "session/session_prefs.hpp"
#include "turns/turn_context.hpp"
#include "turns/turn_event.hpp"
#include "turns/turn_prompt.hpp"

namespace kelto {
namespace {

const Context bg = Context::background();
constexpr const char* kKey = "tool-list-conversation";

class TurnToolListTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_TRUE(initializeDatabaseSchema(*agentDB(), agentSchemaSteps()));
    configure([](Config& c) { c.standalone = true; });
    resetSessionPrefsCacheForTesting();
    installSessionHooks();
    installTurnPromptHooks();
  }
  void TearDown() override {
    setTurnToolListCacheBoundsForTesting(kTurnToolListCacheSize, kTurnToolListCacheLists);
    setTurnPromptHooks({});
    resetSessionPrefsCacheForTesting();
    AgentDBTest::TearDown();
  }

  static void configure(const std::function<void(Config&)>& change) {
    Config c = *config();
    change(c);
    publishConfig(c);
  }

  static std::string fresh() { return toolListJSON(turnToolCatalogue(bg, kKey)); }
  static std::string cached() { return cachedTurnToolList(bg, kKey)->json; }

  static SessionPrefsChange change(std::optional<std::string> SessionPrefsChange::*field, std::string value) {
    SessionPrefsChange c;
    c.*field = std::move(value);
    return c;
  }

  static std::string projectWithPolicy(const ToolPolicy& policy) {
    auto p = saveProjectWithModelSwitch({.name = "Policy", .toolPolicy = policy, .allowModelSwitch = true});
    EXPECT_TRUE(p) << (p ? "" : p.error().text());
    return p ? p->id : std::string();
  }
};

TEST_F(TurnToolListTest, EveryKindOfChangeGivesTheFreshList) {
  std::string project;
  const struct {
    const char* change;
    std::function<void()> apply;
  } changes[] = {
      {"configuration", [] { configure([](Config& c) { c.openaiKey = "sk-test"; }); }},
      {"permission table",
       [] {
         (void)writePermissions(bg, {{"shell", false}});
       }},
      {"permission row written directly",
       [] {
         ASSERT_TRUE(agentDB()->exec(bg, "UPDATE permissions SET allowed=0 WHERE tool_name='web_fetch'"));
       }},
      {"permission row written in a transaction",
       [] {
         auto tx = agentDB()->begin(bg);
         ASSERT_TRUE(tx);
         ASSERT_TRUE(
             tx->exec(bg, "INSERT OR REPLACE INTO permissions (tool_name, allowed) VALUES ('glob', 0)"));
         ASSERT_TRUE(tx->commit());
       }},
      {"permission row written by another program",
       [this] {
         // Its own connection, outside the agent's storage layer: no generation is raised.
         sqlite3* other = nullptr;
         ASSERT_EQ(sqlite3_open_v2(dir_.file("agent.db").c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
         char* err = nullptr;
         const int rc = sqlite3_exec(other, "UPDATE permissions SET allowed=0 WHERE tool_name='file_list'",
                                     nullptr, nullptr, &err);
         sqlite3_free(err);
         sqlite3_close(other);
         ASSERT_EQ(rc, SQLITE_OK);
       }},
      {"conversation moved into a project with a policy",
       [&] {
         project = projectWithPolicy({.blockTools = {"file_write"}});
         ASSERT_TRUE(setSessionPrefsWithOptions(kKey, change(&SessionPrefsChange::project, project)));
       }},
      {"project policy edited",
       [&] {
         ASSERT_TRUE(saveProjectWithModelSwitch(
             {.id = project, .name = "Policy", .toolPolicy = ToolPolicy{.blockTools = {"grep"}}}));
       }},
      {"engine chosen by the conversation's model",
       [] {
         ASSERT_TRUE(
             setSessionPrefsWithOptions(kKey, change(&SessionPrefsChange::model, "claudecli/sonnet")));
       }},
      {"mailbox granted to the project",
       [&] {
         ASSERT_TRUE(
             agentDB()->exec(bg,
                             "INSERT INTO gmail_accounts (id, email, credentials, full_access, connected_at) "
                             "VALUES ('acct', 'a@example.com', '', 1, '2026-01-01')"));
         ASSERT_TRUE(agentDB()->exec(
             bg,
             "INSERT INTO gmail_project_accounts (project_id, account_id, mode) VALUES (?, 'acct', 'full')",
             dbArgs(project)));
       }},
      {"project deleted",
       [&] {
         ASSERT_TRUE(agentDB()->exec(bg, "DELETE FROM gmail_project_accounts"));
         ASSERT_TRUE(deleteProject(project));
       }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.change);
    const std::string before = cached();
    ASSERT_EQ(before, fresh());
    c.apply();
    const std::string now = fresh();
    EXPECT_NE(now, before);
    EXPECT_EQ(cached(), now);
  }
}

TEST_F(TurnToolListTest, UnchangedInputsShareOneListAndABuildDuringATransactionIsNotKept) {
  const auto first = cachedTurnToolList(bg, kKey);
  EXPECT_EQ(cachedTurnToolList(bg, kKey), first);  // the same list, not a rebuilt one

  // A write of a conversation's own rows changes nothing the catalogue reads.
  ASSERT_TRUE(saveMessage(bg, kKey, "user", "hello"));
  EXPECT_EQ(cachedTurnToolList(bg, kKey), first);

  // A list built while a transaction that denies a tool is open reads the rows before it; the
  // commit must make the next turn build again.
  auto tx = agentDB()->begin(bg);
  ASSERT_TRUE(tx);
  ASSERT_TRUE(tx->exec(bg, "INSERT OR REPLACE INTO permissions (tool_name, allowed) VALUES ('shell', 0)"));
  bumpToolCatalogGeneration();
  const auto during = cachedTurnToolList(bg, kKey);
  EXPECT_EQ(during->json, first->json);
  ASSERT_TRUE(tx->commit());
  const std::string after = fresh();
  EXPECT_NE(after, first->json);
  EXPECT_EQ(cachedTurnToolList(bg, kKey)->json, after);
}

// The list's text is the request writer's "tools", and the tool a turn's round sink adds is
// filtered like the rest: a conversation whose project denies it is not offered it.
TEST_F(TurnToolListTest, TheTextIsTheRequestWritersAndTheAddedToolIsFiltered) {
  const Context turn = withToolRoundsSink(withSessionKeyValue(bg, kKey), [](SSEEvent) {});
  const std::vector<ToolDefinition> tools = turnToolCatalogue(turn, kKey);
  ASSERT_GT(tools.size(), 20u);
  EXPECT_EQ(tools.back().name, "request_tool_rounds");
  AnthropicRequest req;
  req.tools = tools;
  req.tools.push_back(
      {.name = "t\u00e9st \"q\"",
       .description = "line\nnext",
       .inputSchema = {{"z", {{"b", 1.5}, {"a", nullptr}}}, {"type", "object"}, {"e", "\xff"}}});
  auto j = toJSON(req);
  ASSERT_TRUE(j);
  EXPECT_EQ(toolListJSON(req.tools), dumpJSON((*j)["tools"]));

  const std::string project = projectWithPolicy({.blockTools = {"request_tool_rounds"}});
  ASSERT_TRUE(setSessionPrefsWithOptions(kKey, change(&SessionPrefsChange::project, project)));
  const std::vector<ToolDefinition> denied = turnToolCatalogue(turn, kKey);
  EXPECT_FALSE(hasTool(denied, "request_tool_rounds"));
  EXPECT_TRUE(hasTool(denied, "finish_task"));
}

// Conversations offered the same tools hold one list between them; one whose project denies a
// tool holds its own, and a change of generation gives each a new one.
TEST_F(TurnToolListTest, ConversationsWithTheSameToolsShareOneList) {
  const auto a = cachedTurnToolList(bg, "share-a");
  EXPECT_EQ(cachedTurnToolList(bg, "share-b"), a);

  const std::string project = projectWithPolicy({.blockTools = {"shell"}});
  ASSERT_TRUE(setSessionPrefsWithOptions("share-c", change(&SessionPrefsChange::project, project)));
  const auto c = cachedTurnToolList(bg, "share-c");
  EXPECT_NE(c, a);
  EXPECT_FALSE(hasTool(c->tools, "shell"));
  EXPECT_TRUE(hasTool(a->tools, "shell"));

  bumpToolCatalogGeneration();
  const auto later = cachedTurnToolList(bg, "share-a");
  EXPECT_NE(later, a);
  EXPECT_EQ(later->json, a->json);
  EXPECT_EQ(cachedTurnToolList(bg, "share-b"), later);
  EXPECT_EQ(cachedTurnToolList(bg, "share-c")->json, c->json);
}

// Bounded in conversations and in the different lists they hold, the least recently used going
// first; smaller bounds than the real ones, for the builds they take.
TEST_F(TurnToolListTest, TheCacheKeepsOnlyTheMostRecentConversations) {
  setTurnToolListCacheBoundsForTesting(8, 2);
  for (int i = 0; i < 12; ++i) (void)cachedTurnToolList(bg, "c" + std::to_string(i));
  EXPECT_EQ(turnToolListCacheEntriesForTesting(), 8u);
  EXPECT_EQ(turnToolListCacheListsForTesting(), 1u);
  const auto recent = cachedTurnToolList(bg, "c11");
  EXPECT_EQ(cachedTurnToolList(bg, "c11"), recent);

  // Each of these conversations' projects denies another tool: a list of its own each.
  for (const char* tool : {"shell", "file_write"}) {
    const std::string project = projectWithPolicy({.blockTools = {tool}});
    ASSERT_TRUE(setSessionPrefsWithOptions(std::string("deny-") + tool,
                                           change(&SessionPrefsChange::project, project)));
    (void)cachedTurnToolList(bg, std::string("deny-") + tool);
  }
  EXPECT_LE(turnToolListCacheEntriesForTesting(), 8u);
  EXPECT_EQ(turnToolListCacheListsForTesting(), 2u);
  const auto denied = cachedTurnToolList(bg, "deny-file_write");
  EXPECT_EQ(cachedTurnToolList(bg, "deny-file_write"), denied);
  EXPECT_FALSE(hasTool(denied->tools, "file_write"));
}

}  // namespace
}  // namespace kelto
