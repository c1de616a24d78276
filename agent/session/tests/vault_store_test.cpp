// The Vault store on both back ends: its name, value and list rules, what a conversation of a
// project sees, the agent's and the card's access lists, the prompt section and the masking list.
#include "session/vault_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/config.hpp"
#include "session/session_services.hpp"
#include "session/tests/session_db_fixture.hpp"

namespace kelto::testing {
namespace {

using ::testing::ElementsAre;
using Ids = std::vector<std::string>;

// Runs every test once per database back end against a vault table, a projects table and
// session_meta rows that tie conversation keys to projects. Tests write through
// vaultPutWithProjects, then check the result through the vault functions or by reading the raw
// rows. Stored damage and old table layouts are made with direct SQL, since the vault functions
// would not write them. The published Config and the vault hooks are shared by the whole process,
// so SetUp sets both and TearDown clears the hooks before the base fixture closes down.
class VaultStoreTest : public OnEachDBBackend<SessionDBTest> {
 protected:
  void SetUp() override {
    OnEachDBBackend<SessionDBTest>::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so without this
    // check the lines below would go on to use a database that may not be there.
    if (IsSkipped() || HasFatalFailure()) return;
    Config c = *config();
    // Project access rules apply only in standalone mode; with it off, the access check passes and
    // the prompt section is empty.
    c.standalone = true;
    publishConfig(c);
    ensureVaultTable(*agentDB());
    exec("CREATE TABLE projects (id TEXT PRIMARY KEY, name TEXT NOT NULL)");
    // p1 and p2 are rows here but unknown to the projectExists hook below. Saving a list checks
    // this table, while the agent's project scope asks the hook.
    exec("INSERT INTO projects (id, name) VALUES ('pA', 'alpha'), ('pB', 'Beta'), ('p1', 'one'), ('p2', 'two')");
    // The conversation "loose" has a row but an empty project, so it must see global items only.
    exec("INSERT INTO session_meta (session_key, project_id) VALUES ('in-a', 'pA'), ('in-b', 'pB'), ('loose', '')");
    setVaultHooks({.projectExists = [](std::string_view id) { return id == "pA" || id == "pB"; },
                   .narrowForSubagent = {}});
  }
  void TearDown() override {
    setVaultHooks({});
    OnEachDBBackend<SessionDBTest>::TearDown();
  }

  void put(const std::string& name, const std::string& value, const std::optional<Ids>& projects = std::nullopt,
           const std::string& description = "") {
    // ASSERT_TRUE returns from this helper alone, so after a failed save the test is marked failed
    // but still runs on.
    auto r = vaultPutWithProjects(name, value, description, projects);
    ASSERT_TRUE(r) << name << ": " << r.error().text();
  }
  std::string errorOf(const Status& st) { return st ? "ok" : st.error().text(); }
  template <class T>
  std::string errorOf(const Result<T>& r) {
    // Success becomes "ok", so one EXPECT_EQ covers both outcomes and prints the actual refusal
    // when they differ.
    return r ? "ok" : r.error().text();
  }
};

TEST_P(VaultStoreTest, SaveRefusalsLeaveNothingAndAcceptedValuesKeepTheirExactForm) {
  struct Case {
    std::string name, value, error;
  };
  // The sizes sit one past each limit: a name of 129 characters and a value of 65001 bytes are
  // refused, while 128 and 65000 are accepted further down. The last case is refused because an
  // empty value is allowed only for an item that already exists.
  const std::vector<Case> refused = {
      {std::string(129, 'n'), "v", "name must be 1-128 chars of letters, digits, _ . / -"},
      {"two words", "v", "name must be 1-128 chars of letters, digits, _ . / -"},
      {"with:colon", "v", "name must be 1-128 chars of letters, digits, _ . / -"},
      {"  ", "v", "name must be 1-128 chars of letters, digits, _ . / -"},
      {"big", std::string(65001, 'x'), "value too large (max 64KB)"},
      {"new", "", "value is required"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name.substr(0, 20));
    EXPECT_EQ(errorOf(vaultPutWithProjects(c.name, c.value, "", std::nullopt)), c.error);
  }
  EXPECT_THAT(rows("SELECT count(*) FROM vault_items"), ElementsAre("0"));

  // The name is trimmed on saving, so the row is stored as "api.key/prod".
  put(" api.key/prod ", "s3cret-1");
  put("max", std::string(65000, 'x'));
  put(std::string(128, 'n'), "v");
  // Code points, not bytes: 250 two-byte letters keep 200 of them.
  std::string long_description;
  for (int i = 0; i < 250; ++i) long_description += "é";
  put("described", "v", std::nullopt, "  " + long_description + "  ");

  // The size column holds the length of the plain value, 8 for "s3cret-1", not of its longer
  // ciphertext. A save without a list stores [], which means global.
  EXPECT_THAT(rows("SELECT name, size, project_ids FROM vault_items WHERE name IN ('api.key/prod', 'max')"),
              ::testing::UnorderedElementsAre("api.key/prod|8|[]", "max|65000|[]"));
  // 200 letters of two bytes each make 400 bytes. The outer spaces are trimmed before the cut,
  // otherwise they would take two of the 200 places.
  EXPECT_EQ(rows("SELECT description FROM vault_items WHERE name = 'described'").at(0),
            long_description.substr(0, 400));
  EXPECT_EQ(rows("SELECT ciphertext FROM vault_items WHERE name = 'api.key/prod'").at(0).find("s3cret-1"),
            std::string::npos);
  // The Result holds an optional: an error and a missing item are different outcomes, and both
  // fold into "?" here.
  EXPECT_EQ(vaultGetLocal("api.key/prod").value_or(std::nullopt).value_or("?"), "s3cret-1");
  EXPECT_EQ(vaultGetLocal(" api.key/prod ").value_or(std::nullopt), std::nullopt);  // reads are exact
  EXPECT_TRUE(vaultExists("api.key/prod"));
  EXPECT_FALSE(vaultExists("API.KEY/PROD"));
}

TEST_P(VaultStoreTest, AnEmptyValueChangesOnlyTheDescriptionAndListOfAnExistingItem) {
  put("k", "first-value", Ids{}, "old");
  // Backdating both times makes a changed updated_at visible at once, without waiting for the
  // clock to move on.
  exec("UPDATE vault_items SET created_at = '2020-01-01T00:00:00Z', updated_at = '2020-01-01T00:00:00Z'");
  const std::string sealed = rows("SELECT ciphertext FROM vault_items").at(0);

  auto r = vaultPutWithProjects("k", "", " new ", Ids{"pA"});
  ASSERT_TRUE(r) << r.error().text();
  // The flag is false because "k" already existed; the replacement below returns false for the
  // same reason.
  EXPECT_FALSE(*r);
  // The sealed text and the size, 11 for "first-value", stay untouched, while the description is
  // trimmed and the list replaced.
  EXPECT_THAT(rows("SELECT ciphertext, size, description, project_ids, created_at FROM vault_items"),
              ElementsAre(sealed + "|11|new|[\"pA\"]|2020-01-01T00:00:00Z"));
  EXPECT_NE(rows("SELECT updated_at FROM vault_items").at(0), "2020-01-01T00:00:00Z");

  // A value replaces the sealed text; without a list the item keeps its own.
  r = vaultPutWithProjects("k", "second", "", std::nullopt);
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_THAT(rows("SELECT size, project_ids FROM vault_items"), ElementsAre("6|[\"pA\"]"));
  EXPECT_EQ(vaultGetLocal("k").value_or(std::nullopt).value_or("?"), "second");
}

TEST_P(VaultStoreTest, ProjectListsAreTrimmedMergedSortedAndChecked) {
  // Reading the list before the first write matters: it gives a cached empty list the chance to go
  // stale, which the check after put would then catch.
  EXPECT_TRUE(vaultList().empty());
  // " p2 " and "p2" become the same ID after trimming, so three entries are stored as two, in
  // sorted order.
  put("k", "v", Ids{" p2 ", "p1", "p2"});
  EXPECT_EQ(vaultList().size(), 1u) << "an empty list is not kept past a write";
  EXPECT_THAT(rows("SELECT project_ids FROM vault_items"), ElementsAre(R"(["p1","p2"])"));

  Ids many;
  for (int i = 0; i < 201; ++i) many.push_back("p1");
  // All 201 entries name the same project and would merge into one, so the refusal shows that the
  // limit counts entries before merging.
  EXPECT_EQ(errorOf(vaultPutWithProjects("k", "v", "", many)), "select at most 200 projects");
  EXPECT_EQ(errorOf(vaultPutWithProjects("k", "v", "", Ids{"p1", " "})), "empty project ID");

  // A project deleted after the item listed it stays listable for that item only.
  exec("DELETE FROM projects WHERE id = 'p2'");
  EXPECT_EQ(errorOf(vaultPutWithProjects("fresh", "v", "", Ids{"p2"})), "selected project no longer exists");
  // "k" already lists p2, so p2 is still accepted here, though "fresh" was just refused the same
  // ID.
  EXPECT_EQ(errorOf(vaultPutWithProjects("k", "v", "", Ids{"p2"})), "ok");
  EXPECT_THAT(rows("SELECT name, project_ids FROM vault_items"), ElementsAre(R"(k|["p2"])"));
}

TEST_P(VaultStoreTest, AnUnreadableListHidesTheItemAndFailsEveryAccess) {
  put("global", "v1");
  // The second text is a proper JSON array but holds an empty ID, which is why its access error
  // differs from that of the other three.
  for (const char* stored : {"null", R"([""])", "{}", "not json"}) {
    SCOPED_TRACE(stored);
    exec("DELETE FROM vault_items WHERE name = 'bad'");
    put("bad", "v2");
    exec("UPDATE vault_items SET project_ids = ? WHERE name = 'bad'", dbArgs(stored));

    const auto items = vaultList();
    // The list is sorted by name, so "bad" comes before "global" and is items[0] below.
    ASSERT_EQ(items.size(), 2u);
    EXPECT_THAT(dumpJSON(vaultItemJSON(items[0])),
                ::testing::HasSubstr(R"("name":"bad","description":"","updated_at")"));
    // The item stays in the operator's listing, with null and a scope_invalid mark, so that it can
    // be found and repaired; only conversations lose sight of it.
    EXPECT_THAT(dumpJSON(vaultItemJSON(items[0])), ::testing::EndsWith(R"("project_ids":null,"scope_invalid":true,"size":2})"));
    EXPECT_EQ(vaultPromptSection("loose").find("- bad"), std::string::npos);
    EXPECT_EQ(errorOf(checkVaultProjectAccess("in-a", "bad")),
              std::string(stored) == R"([""])" ? "invalid Vault project ID"
                                               : "invalid Vault access settings; edit this item in Vault");
    EXPECT_NE(errorOf(vaultAgentScope("in-a", "bad", "")), "ok");
    // Saving without a list keeps the unreadable one, so it is refused; a new list replaces it.
    EXPECT_NE(errorOf(vaultPutWithProjects("bad", "v3", "", std::nullopt)), "ok");
    EXPECT_EQ(errorOf(vaultPutWithProjects("bad", "v3", "", Ids{})), "ok");
  }
}

TEST_P(VaultStoreTest, ConversationsSeeGlobalItemsAndThoseOfTheirOwnProject) {
  put("Zeta", "v", Ids{}, "last");
  put("alpha-only", "v", Ids{"pA"}, "for A");
  put("beta-only", "v", Ids{"pB"});
  struct Case {
    std::string key;
    Ids visible;
  };
  // An empty conversation key is treated like one without a project. Names sort without regard to
  // case: "Zeta" comes after "alpha-only", where byte order would put it first.
  for (const Case& c : std::vector<Case>{{"loose", {"Zeta"}},
                                         {"", {"Zeta"}},
                                         {"in-a", {"alpha-only", "Zeta"}},
                                         {"in-b", {"beta-only", "Zeta"}}}) {
    SCOPED_TRACE(c.key);
    Ids seen;
    for (const VaultItem& item : filterProjectVaultItems(c.key, vaultList())) seen.push_back(item.name);
    EXPECT_EQ(seen, c.visible);
  }
  EXPECT_EQ(errorOf(checkVaultProjectAccess("in-a", "beta-only")),
            "Vault item is unavailable to this project's conversations");
  EXPECT_EQ(errorOf(checkVaultProjectAccess("loose", "alpha-only")),
            "Vault item is unavailable to this project's conversations");
  EXPECT_EQ(errorOf(checkVaultProjectAccess("in-b", "beta-only")), "ok");
  // The access check passes for an unknown name, because it refuses only on the access list of an
  // item that exists. Callers must find out for themselves that the item is missing.
  EXPECT_EQ(errorOf(checkVaultProjectAccess("in-a", "no-such-item")), "ok");

  // The section lists only what the conversation may use, so beta-only is not even named to in-a.
  EXPECT_EQ(vaultPromptSection("in-a"),
            "\n\n## Vault\nSecrets the operator stored for you — fetch one with vault_get(name) when a task needs "
            "it:\n- alpha-only — for A\n- Zeta — last\nUse a fetched value only inside tool calls (environment "
            "variables, headers, config files). NEVER print, quote or paraphrase a secret's value in your reply, and "
            "never write it to the conversation or to memory.");

  Config c = *config();
  c.standalone = false;
  publishConfig(c);
  EXPECT_EQ(errorOf(checkVaultProjectAccess("in-a", "beta-only")), "ok");
  EXPECT_EQ(vaultPromptSection("in-a"), "");
}

TEST_P(VaultStoreTest, TheAgentKeepsTheUsersAccessSettings) {
  put("global", "v");
  put("a-only", "v", Ids{"pA"});
  struct Case {
    std::string key, name, scope, want;
  };
  // An empty scope keeps the list of an existing item and makes a new one global. An explicit
  // scope on an existing item is accepted only if it matches what is stored: "project" from in-a
  // agrees with ["pA"] on a-only, but "global" does not.
  const std::vector<Case> cases = {
      {"in-a", "global", "", "[]"},
      {"in-a", "global", "global", "[]"},
      {"in-a", "global", "project", "existing Vault access settings are preserved; the user can change them in Vault"},
      {"in-a", "a-only", "project", R"(["pA"])"},
      {"in-a", "a-only", "global", "existing Vault access settings are preserved; the user can change them in Vault"},
      {"in-b", "a-only", "", "Vault item is unavailable to this project's conversations"},
      {"in-a", "new", "", "[]"},
      {"in-a", "new", "global", "[]"},
      {"in-a", "new", "project", R"(["pA"])"},
      {"loose", "new", "project", "assign this conversation to a project before requesting project-only storage"},
      {"in-a", "new", "team", "scope must be global or project"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.name + " " + c.scope);
    auto r = vaultAgentScope(c.key, c.name, c.scope);
    EXPECT_EQ(r ? vaultScopeJSON(*r) : r.error().text(), c.want);
  }
  // Without a projectExists hook no project counts as existing, so project scope is refused
  // although session_meta still says pA.
  setVaultHooks({});  // the conversation's project is gone
  EXPECT_EQ(errorOf(vaultAgentScope("in-a", "new", "project")), "conversation project no longer exists");
}

TEST_P(VaultStoreTest, ACardAnswerMayReplaceAValueButNotItsAccess) {
  put("a-only", "v", Ids{"pA"});
  struct Case {
    std::string key, name;
    Ids suggested;
    std::optional<Ids> chosen;
    std::string want;
  };
  // chosen overrides suggested, which counts only when chosen is nullopt; an empty chosen list is
  // a real choice of global. For an existing item the choice must equal the stored list. For a new
  // one the result must be global or include the conversation's project, so a suggested pB fails
  // for in-a.
  const std::vector<Case> cases = {
      {"in-a", "a-only", {}, std::nullopt, R"(["pA"])"},
      {"in-a", "a-only", {}, Ids{"pA"}, R"(["pA"])"},
      {"in-a", "a-only", {}, Ids{}, "change access to an existing secret in Vault; this card only replaces its value"},
      {"in-b", "a-only", {}, std::nullopt, "Vault access changed; this conversation can no longer use the item"},
      {"in-a", "new", {"pA"}, std::nullopt, R"(["pA"])"},
      {"in-a", "new", {}, Ids{" pA ", "pB"}, R"(["pA","pB"])"},
      {"in-a", "new", {"pB"}, std::nullopt,
       "include this conversation's project, or choose global, to continue with this secret"},
      {"loose", "new", {}, Ids{}, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.name);
    auto r = vaultCardScope(c.key, c.name, c.suggested, c.chosen);
    EXPECT_EQ(r ? vaultScopeJSON(*r) : r.error().text(), c.want);
  }
}

TEST_P(VaultStoreTest, DeleteListingAndProjectChoices) {
  put("b", "v");
  put("A", "v");
  EXPECT_EQ(errorOf(vaultDelete("nope")), "no secret named \"nope\"");
  EXPECT_EQ(errorOf(vaultDelete("b")), "ok");
  const auto items = vaultList();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "A");
  // The choices come from the projects table, so p1 and p2 appear although the hook does not know
  // them. The order ignores case, or "Beta" would come before "alpha".
  EXPECT_EQ(dumpJSON(vaultProjectOptions()),
            R"([{"id":"pA","name":"alpha"},{"id":"pB","name":"Beta"},{"id":"p1","name":"one"},{"id":"p2","name":"two"}])");
}

TEST_P(VaultStoreTest, MaskingCoversEveryStoredValueWhateverTheConversation) {
  put("delegated", "one-value");
  put("other", "two-value", Ids{"pB"});
  put("broken", "three-value");
  // This decodes to three bytes, too short to open. Such an item must be skipped without costing
  // the others their masking.
  exec("UPDATE vault_items SET ciphertext = 'AAAA' WHERE name = 'broken'");
  // Even a child narrowed to nothing gets every value masked out of what it sends.
  setVaultHooks({.projectExists = {}, .narrowForSubagent = [](std::string_view, std::vector<VaultItem>) {
                   return std::vector<VaultItem>{};
                 }});
  // two-value belongs to pB and the hook returns nothing, yet both values are listed: masking must
  // not depend on what the conversation may read.
  EXPECT_THAT(vaultValuesVisibleTo("subagent:0123"), ::testing::UnorderedElementsAre("one-value", "two-value"));
  EXPECT_TRUE(filterProjectVaultItems("subagent:0123", vaultList()).empty());
}

TEST_P(VaultStoreTest, TheAccessColumnIsAddedToOlderTables) {
  exec("DROP TABLE vault_items");
  // This layout lacks project_ids, the column that ensureVaultTable has to add.
  exec("CREATE TABLE vault_items (name TEXT PRIMARY KEY, ciphertext TEXT NOT NULL, size INTEGER NOT NULL DEFAULT 0, "
       "description TEXT NOT NULL DEFAULT '', created_at TEXT NOT NULL, updated_at TEXT NOT NULL)");
  exec("INSERT INTO vault_items (name, ciphertext, created_at, updated_at) VALUES ('old', 'x', 't', 't')");
  ensureVaultTable(*agentDB());
  // The second call finds the column already there and must neither fail nor log a failed
  // migration.
  ensureVaultTable(*agentDB());
  // The old row gets [], so items saved before the column existed stay global.
  EXPECT_THAT(rows("SELECT name, project_ids FROM vault_items"), ElementsAre("old|[]"));
  EXPECT_TRUE(logsContaining("access migration failed").empty());
}

// TEST_P bodies run only through an instantiation, so without this line none of the tests above
// would run.
KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(VaultStoreTest);

}  // namespace
}  // namespace kelto::testing
