// Sharing knowledge bases: configure's rules and texts, the scope it hands on, the turn's pin,
// and the deletion guard (its texts, and a real refusal on PostgreSQL 15).
#include "knowledge/knowledge_base_sharing.hpp"

#include <gtest/gtest.h>

#include "core/db/driver.hpp"
#include "core/request_context.hpp"
#include "knowledge/knowledge_services.hpp"
#include "knowledge/memory_context.hpp"
#include "knowledge/tests/kb_fixture.hpp"
#include "projects/project_store.hpp"
#include "projects/tests/project_db_fixture.hpp"

namespace kelto {
namespace {

using testing::KBFixture;

class KBSharingTest : public KBFixture {
 protected:
  void SetUp() override {
    KBFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sql("INSERT INTO projects VALUES ('P', 'Home'), ('Q', 'Quarry'), ('R', 'river');"
        "INSERT INTO session_meta (session_key, project_id) VALUES ('s1', 'P'), ('loose', NULL)");
  }

  Result<KBResult> configure(KBRequest req, const Context& ctx = Context::background()) {
    return kbOperation(ctx, "s1", "configure", KBCaller::kUser, {}, {}, std::move(req));
  }
  static std::vector<KBProjectGrant> grants(std::initializer_list<std::pair<const char*, const char*>> list) {
    std::vector<KBProjectGrant> out;
    for (const auto& [id, access] : list) out.push_back({id, access});
    return out;
  }
  std::string bindings() {
    return sql("SELECT string_agg(kb_id || ':' || access, ',' ORDER BY kb_id) FROM kb_project_bindings "
               "WHERE project_id = 'P'");
  }
  std::string own() {
    return sql("SELECT binding_version || '|' || COALESCE(shared_project_id, '-') || '|' || shared_access || '|' || "
               "enabled FROM kb_projects WHERE project_id = 'P'");
  }
};

TEST_F(KBSharingTest, RefusalsChangeNothing) {
  ASSERT_TRUE(configure({.enabled = true}).has_value());
  ASSERT_TRUE(configure({.kbBindings = grants({{"P", "write"}, {"R", "read"}})}).has_value());
  const std::string before = bindings() + "#" + own();
  std::vector<KBProjectGrant> many;
  for (int i = 0; i < 101; ++i) many.push_back({"K" + std::to_string(i), "read"});
  struct Case {
    const char* what;
    KBRequest req;
    std::string want;
  };
  const Case cases[] = {
      {"nothing to change", {}, "Use the Knowledge panel to configure project access and sharing"},
      {"mixed forms", {.kbBindings = grants({{"P", "write"}}), .sharedProject = "Q"},
       "Do not mix kb_bindings with legacy sharing fields"},
      {"empty list", {.kbBindings = grants({})}, "Assign between 1 and 100 knowledge bases"},
      {"101 entries", {.kbBindings = many}, "Assign between 1 and 100 knowledge bases"},
      {"same id twice", {.kbBindings = grants({{"P", "write"}, {" Q", "read"}, {"Q", "write"}})},
       "Knowledge-base IDs must be nonempty and unique"},
      {"empty id", {.kbBindings = grants({{"P", "write"}, {"  ", "read"}})},
       "Knowledge-base IDs must be nonempty and unique"},
      {"bad access", {.kbBindings = grants({{"P", "write"}, {"Q", "admin"}})}, "Knowledge access must be read or write"},
      {"default outside the list", {.kbBindings = grants({{"P", "write"}}), .defaultKB = "Q"},
       "The default knowledge base must be in the assigned list"},
      {"no such project", {.kbBindings = grants({{"P", "write"}, {"Q", "read"}, {"X", "read"}})},
       "Choose an existing project's knowledge base"},
      {"legacy form on two", {.sharedProject = "Q"},
       "This project has multiple knowledge bases. Reopen Knowledge settings to update its assignments"},
  };
  for (const Case& c : cases) {
    auto r = configure(c.req);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().text(), c.want) << c.what;
    EXPECT_EQ(bindings() + "#" + own(), before) << c.what;
  }
  // Q's row, made before X was refused, went with the rollback.
  EXPECT_EQ(sql("SELECT count(*) FROM kb_projects WHERE project_id = 'Q'"), "0");
}

TEST_F(KBSharingTest, ChangesRaiseTheVersionOnceAndMoveTheScope) {
  // The own base asked read-only is stored writable; that is no change at all.
  auto same = configure({.kbBindings = grants({{"P", "read"}})});
  ASSERT_TRUE(same.has_value()) << same.error().text();
  EXPECT_EQ(bindings(), "P:write");
  EXPECT_EQ(own(), "1|-|write|false");

  auto two = configure({.kbBindings = grants({{"Q", "read"}, {"P", "read"}})});
  ASSERT_TRUE(two.has_value()) << two.error().text();
  EXPECT_EQ(bindings(), "P:write,Q:read");
  EXPECT_EQ(two->values["binding_version"], 2);
  EXPECT_EQ(two->values["kb_project"], "P");  // still assigned: the scope stays
  EXPECT_EQ(two->values["access"], "write");
  ASSERT_TRUE(configure({.kbBindings = grants({{"P", "write"}, {"Q", "read"}})}).has_value());
  EXPECT_EQ(own(), "2|-|write|false");  // sent again: nothing written

  auto moved = configure({.defaultKB = " Q "});
  ASSERT_TRUE(moved.has_value()) << moved.error().text();
  EXPECT_EQ(moved->values["kb_project"], "Q");
  EXPECT_EQ(moved->values["access"], "read");
  EXPECT_EQ(moved->values["kb_name"], "Quarry");
  EXPECT_EQ(own(), "3|Q|read|false");
  ASSERT_TRUE(configure({.sharedAccess = "write"}).has_value());
  EXPECT_EQ(bindings(), "P:write,Q:write");
  EXPECT_EQ(own(), "4|Q|write|false");

  ASSERT_TRUE(configure({.kbBindings = grants({{"Q", "write"}})}).has_value());
  auto back = configure({.sharedProject = ""});
  ASSERT_TRUE(back.has_value()) << back.error().text();
  EXPECT_EQ(bindings(), "P:write");
  EXPECT_EQ(own(), "6|-|write|false");
  EXPECT_EQ(back->values["kb_project"], "P");
  auto legacy = configure({.sharedProject = "R", .sharedAccess = "read"});
  ASSERT_TRUE(legacy.has_value()) << legacy.error().text();
  EXPECT_EQ(bindings(), "R:read");
  EXPECT_EQ(own(), "7|R|read|false");
  // The status report after a change lists what changed.
  EXPECT_EQ(legacy->values["sharing_projects"],
            nlohmann::ordered_json::array(
                {{{"id", "P"}, {"name", "Home"}, {"pages", 0}, {"enabled", false}, {"access", "read"}}}));
  EXPECT_EQ(legacy->values["available_kbs"].size(), 3u);
  EXPECT_EQ(legacy->values["available_kbs"][0]["name"], "Home");  // ordered by lower-cased name
  EXPECT_EQ(legacy->values["available_kbs"][2]["name"], "river");
}

TEST_F(KBSharingTest, TheTurnsPinHoldsForTheWholeTurn) {
  const Context bg = Context::background();
  auto get = [&](const Context& ctx) {
    return kbOperation(ctx, "s1", "status", KBCaller::kUser, {}, {}, {});
  };
  // A conversation without a project carries that refusal.
  Context loose = bindKBContext(bg, "loose");
  ASSERT_NE(kbBindingOf(loose), nullptr);
  EXPECT_EQ(kbBindingOf(loose)->err->text(), "Choose a conversation in a project to use its knowledge base");

  Context pinned = bindKBContext(bg, "s1");
  const KBBinding* b = kbBindingOf(pinned);
  ASSERT_NE(b, nullptr);
  ASSERT_FALSE(b->err.has_value()) << b->err->text();
  EXPECT_EQ(b->scope.project, "P");
  EXPECT_EQ(b->scope.kb, "P");
  EXPECT_EQ(b->scope.version, 1);
  EXPECT_EQ(kbBindingOf(bindKBContext(pinned, "s1")), b);  // bound already: unchanged
  EXPECT_TRUE(get(pinned).has_value());
  ASSERT_TRUE(configure({.enabled = true}).has_value());
  auto moved = get(pinned);
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(errorIs(moved.error(), errKBAssociationChanged()));

  // Unavailable when the turn started: unavailable for the whole turn.
  Config off = *config();
  off.standalone = false;
  publishConfig(off);
  Context early = bindKBContext(bg, "s1");
  testing::publishEligibleConfig(fake->baseURL());
  EXPECT_EQ(get(early).error().text(),
            "Knowledge was unavailable at the start of this turn; start a new turn after enabling it");
  EXPECT_TRUE(get(bg).has_value());
}

TEST(KBProjectDeleteError, OnlyTheTwoGuardingReferencesAreTranslated) {
  const std::string guarded =
      "Other projects use this project's knowledge base. Disconnect them in Knowledge before deleting this project; "
      "no data was deleted";
  auto pgError = [](std::string state, std::string constraint) {
    return Error::wrap("commit", Error("pq").withDetail(DBErrorDetail{0, std::move(state), std::move(constraint)}));
  };
  EXPECT_EQ(kbProjectDeleteError(pgError("23503", "kb_projects_shared_project_id_fkey")).text(), guarded);
  EXPECT_EQ(kbProjectDeleteError(pgError("23503", "kb_project_bindings_kb_id_fkey")).text(), guarded);
  EXPECT_EQ(kbProjectDeleteError(pgError("23503", "other_fkey")).text(), "commit: pq");
  EXPECT_EQ(kbProjectDeleteError(pgError("23505", "kb_project_bindings_kb_id_fkey")).text(), "commit: pq");
  EXPECT_EQ(kbProjectDeleteError(Error("plain")).text(), "plain");
}

// The guard against the real references of a PostgreSQL server, through the project delete.
class KBDeletionGuardTest : public testing::ProjectDBTest {
 protected:
  KBDeletionGuardTest() { backend_ = testing::DBBackend::kPostgres; }
};

TEST_F(KBDeletionGuardTest, ProjectsWhoseBaseOthersUseStay) {
  setProjectHooks({.runningMCPServers = {}, .cancelProjectFollowupSuggestions = {},
                   .kbProjectDeleteError = [](Error e) { return kbProjectDeleteError(std::move(e)); }});
  const std::string p = saveNamed("Home");
  const std::string q = saveNamed("Quarry");
  const Context bg = Context::background();
  auto native = [&](const std::string& sql) {
    Status st = contextMemoryPGOn(bg, *agentDB(), [&](NativePG& n) -> Status {
      TRY(n.conn.exec(bg, sql, {}));
      return {};
    });
    ASSERT_TRUE(st) << sql << ": " << st.error().text();
  };
  native(kbPlainSchemaText());
  native("INSERT INTO kb_projects (project_id, bindings_initialized) VALUES ('" + p + "', true), ('" + q +
         "', true); INSERT INTO kb_project_bindings VALUES ('" + p + "', '" + p + "', 'write'), ('" + p + "', '" + q +
         "', 'read'), ('" + q + "', '" + q + "', 'write')");
  const std::string guarded =
      "Other projects use this project's knowledge base. Disconnect them in Knowledge before deleting this project; "
      "no data was deleted";
  // Bound: refused at commit.
  Status bound = deleteProject(q);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error().text(), guarded);
  // The legacy default: refused by the statement itself.
  native("DELETE FROM kb_project_bindings WHERE kb_id = '" + q + "' AND project_id = '" + p +
         "'; UPDATE kb_projects SET shared_project_id = '" + q + "' WHERE project_id = '" + p + "'");
  Status shared = deleteProject(q);
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().text(), guarded);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM projects WHERE id = ?", dbArgs(q)), std::vector<std::string>{"1"});
  // Disconnected: the project goes, its knowledge rows with it.
  native("UPDATE kb_projects SET shared_project_id = NULL");
  ASSERT_TRUE(deleteProject(q));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM kb_projects"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace kelto
