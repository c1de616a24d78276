// The project store: names, retention, stored forms, save, list, delete, move, template projects
// and the membership filter; on SQLite and on PostgreSQL.
#include "projects/project_store.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/db/database.hpp"
#include "projects/tests/project_db_fixture.hpp"
#include "session/template_policy.hpp"

namespace kelto {
namespace {

using testing::ProjectDBTest;

// Checks the store's answers against the rows it leaves: most tests call it, then read the tables
// with plain SQL. The ProjectRules tests cover validation and the stored text forms and need no
// database, while the ProjectStoreTest ones run once for each backend. Lock rows, process rows and
// config changes are put in place by the tests themselves to bring about refusals. The order
// helper joins the listed names into one string, so that a whole sidebar order is a single
// comparison.
class ProjectStoreTest : public testing::OnEachDBBackend<ProjectDBTest> {
 protected:
  std::string order() {
    std::string out;
    for (const Project& p : listProjects()) out += p.name;
    return out;
  }
};

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(ProjectStoreTest);

TEST(ProjectRules, NamesAndRetention) {
  const std::string alef = "\u05d0";  // two bytes
  std::string max;
  // Makes 256 letters in 512 bytes. The name passes, so the limit counts code points and not
  // bytes; one more letter makes 257 and fails.
  for (int i = 0; i < 256; ++i) max += alef;
  struct NameCase {
    std::string name;
    bool ok;
  };
  // The explicit length 3 keeps the NUL inside the string; without it the name would end after the
  // first letter and be accepted.
  const NameCase names[] = {
      {max, true},         {max + "a", false},           {"a\nb", false},
      {"a\rb", false},     {std::string("a\0b", 3), false}, {std::string(256, '\xff'), true},
      {std::string(257, '\xff'), false},  // an invalid byte counts as one code point
  };
  for (const auto& c : names) {
    auto st = validateProjectName(c.name);
    EXPECT_EQ(static_cast<bool>(st), c.ok) << c.name.size();
    if (!st) {
      EXPECT_EQ(st.error().text(), "Project name must be at most 256 characters with no line breaks or NUL");
    }
  }

  const std::string minutes = "Session retention must be a whole number of minutes between one minute and ten years";
  const std::string action = "Choose off, archive, delete or purge for session retention";
  struct RetentionCase {
    ProjectRetentionPolicy policy;
    std::string error;
  };
  // The upper bound 315360000 is 3650 days of 86400 seconds. Adding 60 still gives whole minutes
  // but is too long, and 61 is in range but not a whole minute. The period is checked for off as
  // well, so off with 0 is refused, and the action is case-sensitive.
  const RetentionCase retention[] = {
      {{"archive", 59}, minutes},   {{"archive", 61}, minutes}, {{"archive", -60}, minutes},
      {{"off", 0}, minutes},        {{"archive", 60}, ""},      {{"purge", 315360000}, ""},
      {{"delete", 315360060}, minutes}, {{"Archive", 60}, action}, {{"off", 86400}, ""},
  };
  for (const auto& c : retention) {
    auto st = c.policy.validate();
    EXPECT_EQ(st ? std::string() : st.error().text(), c.error) << c.policy.action << " " << c.policy.afterSeconds;
  }
}

TEST(ProjectRules, StoredForms) {
  // No policy and a policy that restricts nothing are both stored as empty text, and fields at
  // their default are left out of the JSON.
  EXPECT_EQ(encodePolicy(std::nullopt), "");
  EXPECT_EQ(encodePolicy(ToolPolicy{}), "");
  EXPECT_EQ(encodePolicy(ToolPolicy{.chatOnly = false, .blockMCP = {}, .blockTools = {"shell"}}),
            R"({"block_tools":["shell"]})");
  // Text that cannot be read, a field of the wrong type and a policy that blocks nothing all
  // decode to no policy, without an error. Surrounding spaces and unknown fields are accepted.
  const std::pair<std::string, std::optional<ToolPolicy>> policies[] = {
      {"", std::nullopt},
      {" null ", std::nullopt},
      {"{not json", std::nullopt},
      {R"({"chat_only":"yes"})", std::nullopt},
      {R"({"block_mcp":[]})", std::nullopt},
      {"[1]", std::nullopt},
      {R"( {"chat_only":true,"other":1} )", ToolPolicy{.chatOnly = true, .blockMCP = {}, .blockTools = {}}},
      {R"({"block_mcp":["*"],"block_tools":["a"]})", ToolPolicy{.chatOnly = false, .blockMCP = {"*"}, .blockTools = {"a"}}},
  };
  for (const auto& [text, want] : policies) EXPECT_EQ(decodePolicy(text), want) << text;

  // The project id is trimmed, but the server name is stored as given, spaces included. Entries
  // with an empty server or a blank id are dropped, and if none is left the stored text is empty
  // rather than an empty object.
  EXPECT_EQ(encodeScope({{" git ", " p1 "}, {"", "x"}, {"gh", "  "}}), R"({" git ":" p1 "})");
  EXPECT_EQ(encodeScope({{"", "x"}}), "");
  EXPECT_EQ(decodeScope(R"({"git":"p1"})"), (MCPScope{{"git", "p1"}}));
  for (const char* bad : {"", "null", "[]", R"({"git":1})", "{"}) EXPECT_TRUE(decodeScope(bad).empty()) << bad;
}

TEST_P(ProjectStoreTest, SaveCreatesTrimsAndKeepsOrClears) {
  auto created = saveProjectWithModelSwitch({
      .name = "  Alpha  ",
      .instructions = "\n  Be brief.\t\r\n ",
      .mcpScope = {{"git", "r1"}},
      .toolPolicy = ToolPolicy{.chatOnly = true, .blockMCP = {}, .blockTools = {}},
      .retention = ProjectRetentionPolicy{"archive", 3600},
      .followupSuggestions = true,
      .allowModelSwitch = true,
  });
  ASSERT_TRUE(created) << created.error().text();
  // An id made by a save is j and ten hex digits; template projects further down get a longer
  // form.
  EXPECT_TRUE(std::regex_match(created->id, std::regex("^j[0-9a-f]{10}$"))) << created->id;
  EXPECT_EQ(created->name, "Alpha");
  // Instructions are trimmed only at the end, so the leading newline and indent stay, unlike the
  // name, which is trimmed on both sides.
  EXPECT_EQ(created->instructions, "\n  Be brief.");
  EXPECT_TRUE(std::regex_match(created->updatedAt, std::regex(R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$)")));
  // A new project has no sidebar position; that stays NULL until a move.
  EXPECT_EQ(rows("SELECT tool_policy, mcp_scope, sidebar_order FROM projects"),
            std::vector<std::string>{R"({"chat_only":true}|{"git":"r1"}|NULL)"});

  // A save that leaves out the policy and the scope clears them; the settings it leaves out keep.
  auto again = saveProjectWithModelSwitch({.id = created->id, .name = "Alpha"});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_FALSE(again->toolPolicy);
  EXPECT_TRUE(again->mcpScope.empty());
  EXPECT_EQ(again->sessionRetention, (ProjectRetentionPolicy{"archive", 3600}));
  EXPECT_TRUE(again->followupSuggestions);
  EXPECT_TRUE(again->allowModelSwitch);
  EXPECT_EQ(rows("SELECT tool_policy, mcp_scope FROM projects"), std::vector<std::string>{"|"});

  struct Refusal {
    ProjectSave save;
    std::string error;
  };
  const Refusal refusals[] = {
      {{.id = "jmissing", .name = "X"}, "project not found"},
      {{.name = "   "}, "the project needs a name"},
      {{.name = std::string(257, 'a')}, "Project name must be at most 256 characters with no line breaks or NUL"},
      {{.name = "X", .retention = ProjectRetentionPolicy{"archive", 59}},
       "Session retention must be a whole number of minutes between one minute and ten years"},
  };
  for (const auto& r : refusals) {
    auto st = saveProjectWithModelSwitch(r.save);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), r.error);
  }
  // Still one row: the second save updated the project in place and the refusals added nothing.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM projects"), std::vector<std::string>{"1"});
}

TEST_P(ProjectStoreTest, FollowupsNeedTheGlobalSwitchOnlyToTurnOn) {
  std::vector<std::string> cancelled;
  // The hook refers to the local vector above, so it must not be called once the test body is
  // over; the fixture's TearDown replaces it.
  setProjectHooks({.runningMCPServers = {},
                   .cancelProjectFollowupSuggestions = [&](std::string_view id) { cancelled.emplace_back(id); },
                   .kbProjectDeleteError = {}});
  auto on = saveProjectWithModelSwitch({.name = "On", .followupSuggestions = true});
  ASSERT_TRUE(on);
  auto off = saveProjectWithModelSwitch({.name = "Off"});
  ASSERT_TRUE(off);
  // Saving with suggestions off calls the cancel hook, even for a project that is new; saving with
  // them on does not.
  EXPECT_EQ(cancelled, std::vector<std::string>{off->id});

  Config c = *config();
  c.disablePlimboSuggestions = true;
  publishConfig(c);
  // The global switch is now off, so a project that does not have suggestions yet cannot turn them
  // on.
  auto refused = saveProjectWithModelSwitch({.name = "New", .followupSuggestions = true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Enable AI follow-up suggestions in the general Plimbo settings first");
  // This project had them on already, so the same setting is accepted and the project can still be
  // edited.
  EXPECT_TRUE(saveProjectWithModelSwitch({.id = on->id, .name = "On", .followupSuggestions = true}));
}

TEST_P(ProjectStoreTest, ListOrderCountsAndLocks) {
  const std::string b = saveNamed("beta");
  const std::string a = saveNamed("Alpha");
  assign("webui:1", b);
  assign("webui:2", b);
  exec("UPDATE session_meta SET archived=1 WHERE session_key='webui:2'");
  auto list = listProjects();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, a);  // by name without case while neither has a position
  // The count includes the archived conversation: webui:1 and webui:2 make 2.
  EXPECT_EQ(list[1].sessions, 2);
  EXPECT_FALSE(list[1].deleteLocked);

  // Only a row with project_locked true locks its project. The next row names Alpha with false,
  // and Alpha stays free to delete.
  exec("INSERT INTO session_template_locks VALUES('webui:1', ?)",
       dbArgs(R"({"project_locked":true,"project":")" + b + R"("})"));
  exec("INSERT INTO session_template_locks VALUES('webui:x', '{\"project_locked\":false,\"project\":\"" + a + "\"}')");
  list = listProjects();
  EXPECT_FALSE(list[0].deleteLocked);
  EXPECT_TRUE(list[1].deleteLocked);
  // Position 1 is right after the opening brace, so the field comes first. A project that is not
  // locked leaves it out instead of giving false.
  EXPECT_EQ(projectJSON(list[1]).dump().find("\"delete_locked\":true"), 1u);
  EXPECT_EQ(projectJSON(list[0]).dump().find("delete_locked"), std::string::npos);

  // One unreadable lock row: every project counts as locked.
  exec("INSERT INTO session_template_locks VALUES('webui:bad', 'not json')");
  for (const Project& p : listProjects()) EXPECT_TRUE(p.deleteLocked) << p.name;
  // One bad row makes the whole lock lookup fail, and the listing then treats each project as
  // locked, since the lookup cannot say which ones are free.
  EXPECT_FALSE(projectDeletionLocks());
}

TEST_P(ProjectStoreTest, MoveReordersEveryProject) {
  const std::string a = saveNamed("A");
  const std::string b = saveNamed("B");
  const std::string c = saveNamed("C");
  // Moving a project next to itself succeeds and writes nothing, so the positions are all still
  // NULL.
  EXPECT_TRUE(moveProject(a, a, "after"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM projects WHERE sidebar_order IS NOT NULL"), std::vector<std::string>{"0"});
  // The first real move numbers every project. From A, B, C, taking A out and putting it after C
  // gives B 0, C 1, A 2.
  ASSERT_TRUE(moveProject(a, c, "after"));
  EXPECT_EQ(rows("SELECT name, sidebar_order FROM projects ORDER BY sidebar_order"),
            (std::vector<std::string>{"B|0", "C|1", "A|2"}));
  // From B, C, A, putting A before B gives A, B, C.
  ASSERT_TRUE(moveProject(a, b, "before"));
  EXPECT_EQ(order(), "ABC");
  saveNamed("0new");  // unordered projects come after the ordered ones
  EXPECT_EQ(order(), "ABC0new");

  const std::string required = "Project, target project and before/after position are required";
  const std::tuple<std::string, std::string, std::string, std::string> refusals[] = {
      {"", b, "after", required},
      {a, "", "after", required},
      {a, b, "Before", required},
      {a, "jgone", "after", "Project no longer exists; refresh the sidebar"},
      {"jgone", a, "after", "Project no longer exists; refresh the sidebar"},
  };
  for (const auto& [id, target, pos, error] : refusals) {
    auto st = moveProject(id, target, pos);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), error);
  }
}

TEST_P(ProjectStoreTest, DeleteFreesConversationsUnlessLocked) {
  const std::string p = saveNamed("P");
  assign("webui:1", p);
  exec("UPDATE session_meta SET session_slug='one' WHERE session_key='webui:1'");
  // Loads the preferences into the cache while the project exists, so that the check after the
  // delete covers the cached copy as well as the row.
  EXPECT_EQ(getSessionPrefs("webui:1").project, p);  // cached

  // The locked conversation has no session_meta row here, so the lock row by itself must stop the
  // delete.
  exec("INSERT INTO session_template_locks VALUES('webui:2', ?)",
       dbArgs(R"({"project_locked":true,"project":")" + p + R"("})"));
  auto locked = deleteProject(p);
  ASSERT_FALSE(locked);
  EXPECT_TRUE(errorIs(locked.error(), errTemplateLocked()));
  EXPECT_TRUE(locked.error().text().starts_with("Locked by this conversation's template"));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM projects"), std::vector<std::string>{"1"});

  // A project with a process stays; the table exists only once processes are built.
  exec("CREATE TABLE project_processes (id TEXT PRIMARY KEY, project_id TEXT NOT NULL)");
  exec("INSERT INTO project_processes VALUES('pr1', ?)", dbArgs(p));
  // Takes the lock away, so the process row is all that is left to stop the next delete.
  exec("DELETE FROM session_template_locks");
  auto busy = deleteProject(p);
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().text(), "Remove this project's processes before deleting the project");
  exec("DELETE FROM project_processes");

  ASSERT_TRUE(deleteProject(p));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM projects"), std::vector<std::string>{"0"});
  // The conversation outlives its project: project_id becomes NULL, and the slug is emptied along
  // with it.
  EXPECT_EQ(rows("SELECT project_id, session_slug FROM session_meta WHERE session_key='webui:1'"),
            std::vector<std::string>{"NULL|"});
  // The entry is still in the cache, with its project emptied.
  ASSERT_TRUE(cachedSessionPrefsForTesting("webui:1"));
  EXPECT_EQ(cachedSessionPrefsForTesting("webui:1")->project, "");
  // Deleting an unknown id succeeds, so a repeated delete does no harm, but an empty id is an
  // error.
  EXPECT_TRUE(deleteProject("jnothing"));
  EXPECT_EQ(deleteProject("").error().text(), "id is required");
}

TEST_P(ProjectStoreTest, TemplateProjectsAndMembership) {
  auto db = agentDB();
  const std::string first = saveNamed("Shared");
  // Two projects share a name and the older must be chosen. Saved moments apart, their times could
  // be equal, so the first is moved well back.
  exec("UPDATE projects SET created_at='2000-01-01T00:00:00Z' WHERE id=?", dbArgs(first));
  saveNamed("Shared");
  // The id and the name are taken by value because resolveTemplateProject fills them in; the
  // copies are returned with the status so each case can check what was filled in.
  auto resolve = [&](std::string id, std::string name) -> std::tuple<Status, std::string, std::string> {
    auto tx = db->begin(Context::background());
    EXPECT_TRUE(tx);
    Status st = resolveTemplateProject(*tx, id, name, "2026-01-01T00:00:00Z");
    EXPECT_TRUE(tx->commit());
    return {st, id, name};
  };
  auto [byID, id1, name1] = resolve(first, "");
  EXPECT_TRUE(byID);
  EXPECT_EQ(name1, "Shared");
  auto [shared, id2, name2] = resolve("", "Shared");
  EXPECT_EQ(id2, first);  // the older of the two
  // No project has this name, so one is created inside the transaction, with the passed time as
  // both of its stamps and retention off.
  auto [created, id3, name3] = resolve("", "Fresh");
  ASSERT_TRUE(created);
  // The id is j followed by a version 4 UUID: the fixed 4 is the version digit, and one of 8, 9, a
  // or b marks the variant.
  EXPECT_TRUE(std::regex_match(id3, std::regex("^j[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
      << id3;
  EXPECT_EQ(rows("SELECT created_at, updated_at, retention_action FROM projects WHERE id=?", dbArgs(id3)),
            std::vector<std::string>{"2026-01-01T00:00:00Z|2026-01-01T00:00:00Z|off"});
  // An id that is not found is an error; no project is created in its place.
  auto [gone, id4, name4] = resolve("jgone", "");
  EXPECT_EQ(gone.error().text(), "The template project no longer exists");
  auto [bad, id5, name5] = resolve("", "a\nb");
  EXPECT_FALSE(bad);
  // With neither id nor name the template asks for no project: the call succeeds and the id stays
  // empty.
  auto [none, id6, name6] = resolve("", "");
  EXPECT_TRUE(none);
  EXPECT_EQ(id6, "");

  assign("webui:in", first);
  assign("webui:free", "");
  auto inProject = projectSessionFilter(first);
  // An empty id selects the conversations outside any project. That takes in webui:norow, which
  // has no session_meta row at all.
  auto outside = projectSessionFilter("");
  const std::tuple<std::string, bool, bool> keys[] = {
      {"webui:in", true, false}, {"webui:free", false, true}, {"webui:norow", false, true}};
  for (const auto& [key, in, out] : keys) {
    EXPECT_EQ(inProject(key), in) << key;
    EXPECT_EQ(outside(key), out) << key;
  }
}

}  // namespace
}  // namespace kelto
