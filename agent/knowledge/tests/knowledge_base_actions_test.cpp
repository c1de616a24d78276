// The knowledge actions through kbOperation on the PGlite peer: who may do what, links and
// contradictions, resolve, restore, reindex, reads, imports and attachments, and search.
#include <gtest/gtest.h>

#include "core/db/driver.hpp"
#include "knowledge/knowledge_base.hpp"
#include "knowledge/tests/kb_fixture.hpp"

namespace kelto {
namespace {

using testing::KBFixture;
using ordered = nlohmann::ordered_json;
namespace emb = testing::embeddings;

class KBActionTest : public KBFixture {
 protected:
  void SetUp() override {
    KBFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    addProject("P", "s1");
    enable("P");
  }

  // Knowledge switched on for a project (its rows made by a first read).
  void enable(const std::string& project) {
    Status st = kbScopedTransaction(Context::background(), project == "P" ? "s1" : "s2", KBAccessNeed::kAny,
                                    KBLockMode::kShared, [](DBDriverConn&, const KBScope&) { return Status{}; }, {});
    ASSERT_TRUE(st) << st.error().text();
    sql("UPDATE kb_projects SET enabled = true WHERE project_id = '" + project + "'");
  }

  Result<KBResult> op(std::string_view action, KBRequest req, KBCaller caller = KBCaller::kAgent,
                      std::string_view fileName = {}, std::string_view file = {}) {
    return kbOperation(Context::background(), "s1", action, caller, fileName, file, std::move(req));
  }

  // A new page; its id.
  std::string page(const std::string& key, const std::string& content, const std::string& kind = "page") {
    auto r = op("save", {.kind = kind, .key = key, .title = key, .content = content, .source = "src",
                         .sourceDate = "2026-01-02", .reason = "new"});
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r && r->page ? r->page->id : std::string();
  }

  std::int64_t version(const std::string& id) {
    return std::stoll(sql("SELECT version FROM kb_pages WHERE id = '" + id + "'"));
  }
  std::string field(const std::string& id, const std::string& path) {
    return sql("SELECT data->>'" + path + "' FROM kb_pages WHERE id = '" + id + "'");
  }
  std::string links(const std::string& id) {
    return sql("SELECT COALESCE(string_agg(l->>'id' || ':' || (l->>'relation'), ','), '') "
               "FROM kb_pages, jsonb_array_elements(data->'links') l WHERE id = '" + id + "'");
  }

  Result<KBResult> link(const std::string& from, const std::string& to, const std::string& relation,
                        bool remove = false) {
    return op("link", {.id = from, .expectedVersion = version(from), .reason = "link", .targetID = to,
                       .relation = relation, .remove = remove});
  }
};

TEST_F(KBActionTest, OnlyTheUserConfiguresAndLongQueriesAreRefused) {
  const std::string userOnly = "Only the user can configure knowledge-base access";
  const KBRequest configuring[] = {
      {.enabled = false},
      {.kbBindings = std::vector<KBProjectGrant>{}},
      {.defaultKB = ""},
      {.sharedProject = ""},
      {.sharedAccess = "read"},
  };
  for (const KBRequest& req : configuring) {
    auto r = op("status", req);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), userOnly);
  }
  EXPECT_TRUE(op("status", {}).has_value());
  auto byUser = op("configure", {.enabled = false}, KBCaller::kUser);
  ASSERT_TRUE(byUser.has_value()) << byUser.error().text();
  EXPECT_EQ(byUser->values["enabled"], false);
  // Without configuration fields configure is refused for everyone.
  EXPECT_EQ(op("configure", {}, KBCaller::kUser).error().text(),
            "Use the Knowledge panel to configure project access and sharing");
  EXPECT_EQ(op("configure", {}).error().text(), "Use the Knowledge panel to configure project access and sharing");
  EXPECT_EQ(op("list", {.query = std::string(2001, 'q')}).error().text(), "Search query is limited to 2000 bytes");
}

TEST_F(KBActionTest, PausedAccessLeavesTheUserReadingOnly) {
  const std::string id = page("guide", "how things work");
  sql("UPDATE kb_projects SET enabled = false");
  const std::string paused = "Enable Knowledge for this project in the Knowledge panel first";
  for (std::string_view action : {"get", "list", "history", "status"}) {
    auto r = op(action, {.id = id}, KBCaller::kUser);
    EXPECT_TRUE(r.has_value()) << action << ": " << r.error().text();
  }
  for (std::string_view action : {"search", "open", "catalog", "save", "archive"}) {
    auto r = op(action, {.id = id, .expectedVersion = 1, .query = "how"}, KBCaller::kUser);
    ASSERT_FALSE(r.has_value()) << action;
    EXPECT_EQ(r.error().text(), paused) << action;
  }
  for (std::string_view action : {"get", "list", "history", "catalog"}) {
    auto r = op(action, {.id = id});
    ASSERT_FALSE(r.has_value()) << action;
    EXPECT_EQ(r.error().text(), paused) << action;
  }
  EXPECT_TRUE(op("status", {}).has_value());  // status never needs it
}

TEST_F(KBActionTest, ReadAccessRefusesWritesButSearches) {
  addProject("Q", "s2");
  sql("UPDATE projects SET name = 'Shared' WHERE id = 'Q'");
  enable("Q");
  sql("INSERT INTO kb_project_bindings VALUES ('P', 'Q', 'read')");
  auto save = op("save", {.kind = "fact", .key = "k", .title = "t", .content = "c", .source = "s",
                          .sourceDate = "2026-01-01", .reason = "r", .kbID = "Q"});
  ASSERT_FALSE(save.has_value());
  EXPECT_TRUE(errorIs(save.error(), errKBReadOnly()));
  auto search = op("search", {.kbID = "Q", .query = "anything"});
  ASSERT_TRUE(search.has_value()) << search.error().text();
  EXPECT_EQ(search->values["access"], "read");
  EXPECT_EQ(search->values["kb_project"], "Q");
  EXPECT_EQ(search->values["project"], "P");
}

TEST_F(KBActionTest, SearchWithoutEmbeddingsAnswersTextMatchesWithANotice) {
  const std::string id = page("lisbon", "The office is in Lisbon");
  auto ok = op("search", {.query = "Lisbon"});
  ASSERT_TRUE(ok.has_value()) << ok.error().text();
  EXPECT_FALSE(ok->values.contains("notice"));
  fake->route("POST", std::string(emb::kContextualPath),
              {testing::ScriptedResponse{.status = 500, .body = "{\"error\":\"down\"}"}});
  auto degraded = op("search", {.query = "Lisbon"});
  ASSERT_TRUE(degraded.has_value()) << degraded.error().text();
  EXPECT_EQ(degraded->values["notice"], "Semantic search is temporarily unavailable; showing text matches");
  ASSERT_EQ(degraded->values["items"].size(), 1u);
  EXPECT_EQ(degraded->values["items"][0]["id"], id);
  // The query was masked before it left for the embeddings service.
  ASSERT_TRUE(op("search", {.query = "token sk-ant-abcdefghijklmnopqrstuvwx"}).has_value());
  const auto sent = fake->requests("POST", std::string(emb::kContextualPath));
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().body.find("sk-ant-abcdefghijklmnop"), std::string::npos) << sent.back().body;
}

TEST_F(KBActionTest, LinksAndContradictions) {
  const std::string a = page("a", "alpha text");
  const std::string b = page("b", "beta text");
  const std::string c = page("c", "gamma text");
  EXPECT_EQ(link(a, a, "related").error().text(), "Choose another page");
  EXPECT_EQ(link(a, b, "likes").error().text(), "Choose related, supports, contradicts, supersedes or part_of");
  EXPECT_EQ(link(a, "missing", "related").error().text(), "Knowledge page or version not found in this project");
  ASSERT_TRUE(link(a, b, "related").has_value());
  ASSERT_TRUE(link(a, b, "related").has_value());
  EXPECT_EQ(links(a), b + ":related");
  ASSERT_TRUE(link(a, b, "supports").has_value());
  EXPECT_EQ(links(a), b + ":related," + b + ":supports");
  EXPECT_EQ(version(a), 4);

  auto contra = link(a, c, "contradicts");
  ASSERT_TRUE(contra.has_value()) << contra.error().text();
  EXPECT_EQ(contra->page->status, "disputed");
  EXPECT_EQ(field(a, "status"), "disputed");
  EXPECT_EQ(field(c, "status"), "disputed");
  EXPECT_EQ(links(c), a + ":contradicts");
  // Removing it removes the link back; both stay disputed.
  ASSERT_TRUE(link(a, c, "contradicts", true).has_value());
  EXPECT_EQ(links(c), "");
  EXPECT_EQ(field(a, "status"), "disputed");
  EXPECT_EQ(field(c, "status"), "disputed");
  // A stale version writes nothing.
  auto stale = op("link", {.id = a, .expectedVersion = 1, .reason = "r", .targetID = b, .relation = "part_of"});
  EXPECT_TRUE(errorIs(stale.error(), errKBPageChanged()));
  EXPECT_EQ(links(a), b + ":related," + b + ":supports");
}

TEST_F(KBActionTest, ResolveSettlesAContradiction) {
  const std::string a = page("a", "the office is in Lisbon", "fact");
  const std::string b = page("b", "the office is in Porto", "fact");
  const std::string c = page("c", "the office is in Faro", "fact");
  ASSERT_TRUE(link(a, b, "contradicts").has_value());
  ASSERT_TRUE(link(a, c, "contradicts").has_value());
  auto resolve = [&](const std::string& target, const std::string& how, std::int64_t targetVersion) {
    return op("resolve", {.id = a, .expectedVersion = version(a), .reason = "checked the lease",
                          .targetID = target, .targetVersion = targetVersion, .resolution = how});
  };
  EXPECT_EQ(resolve(b, "keep_this", version(b) - 1).error().text(), errKBPageChanged().text());
  EXPECT_EQ(resolve(b, "both", version(b)).error().text(), "resolution must be keep_this, keep_target or keep_both");
  const std::string d = page("d", "unrelated");
  EXPECT_EQ(op("resolve", {.id = d, .expectedVersion = 1, .reason = "r", .targetID = a,
                           .targetVersion = version(a), .resolution = "keep_this"})
                .error()
                .text(),
            "These pages have no contradiction to resolve");
  auto kept = resolve(b, "keep_this", version(b));
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  EXPECT_EQ(field(b, "status"), "archived");
  EXPECT_EQ(links(a), b + ":supersedes," + c + ":contradicts");
  EXPECT_EQ(links(b), a + ":related");
  EXPECT_EQ(field(a, "status"), "disputed");  // still contradicting c
  ASSERT_TRUE(resolve(c, "keep_both", version(c)).has_value());
  EXPECT_EQ(field(a, "status"), "active");
  EXPECT_EQ(field(c, "status"), "active");
  EXPECT_EQ(links(c), a + ":related");
}

TEST_F(KBActionTest, RestoreWritesAnOldVersionAnewAndReindexKeepsTheVersion) {
  const std::string id = page("story", "first draft");
  for (int v = 2; v <= 5; ++v) {
    ASSERT_TRUE(op("save", {.id = id, .expectedVersion = v - 1, .kind = "page", .key = "story", .title = "story",
                            .content = "draft " + std::to_string(v), .reason = "edit"})
                    .has_value());
  }
  EXPECT_EQ(op("restore", {.id = id, .expectedVersion = 5, .reason = "back", .version = 0}).error().text(),
            "Choose the historical version to restore");
  auto restored = op("restore", {.id = id, .expectedVersion = 5, .reason = "back", .version = 1});
  ASSERT_TRUE(restored.has_value()) << restored.error().text();
  EXPECT_EQ(restored->page->version, 6);
  EXPECT_EQ(field(id, "content"), "first draft");
  EXPECT_EQ(sql("SELECT string_agg(version || '=' || (snapshot->>'content'), ',' ORDER BY version) FROM kb_revisions"),
            "1=first draft,2=draft 2,3=draft 3,4=draft 4,5=draft 5,6=first draft");

  sql("UPDATE kb_pages SET indexed_version = 6, attempts = 3, last_error = 'x'");
  auto again = op("reindex", {.id = id, .expectedVersion = 6});
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->page->version, 6);
  EXPECT_EQ(sql("SELECT version || ':' || indexed_version || ':' || attempts || ':' || last_error FROM kb_pages"),
            "6:0:0:");
  EXPECT_EQ(sql("SELECT count(*) FROM kb_revisions"), "6");
  auto unknown = op("rename", {.id = id, .expectedVersion = 6});
  EXPECT_EQ(unknown.error().text(), "Unknown Knowledge action");
  EXPECT_EQ(op("file", {.id = id, .expectedVersion = 6}).error().text(), "Unknown Knowledge action");
}

TEST_F(KBActionTest, RestoreBringsBackTheContradictionsOfItsVersion) {
  const std::string a = page("a", "claim one");
  const std::string b = page("b", "claim two");
  const std::string c = page("c", "claim three");
  ASSERT_TRUE(link(a, b, "contradicts").has_value());  // a v2
  ASSERT_TRUE(op("save", {.id = a, .expectedVersion = 2, .kind = "page", .key = "a", .title = "a",
                          .content = "claim one, revised", .reason = "r"})
                  .has_value());
  ASSERT_TRUE(link(a, b, "contradicts", true).has_value());  // a v4, no contradiction
  ASSERT_TRUE(link(a, c, "contradicts").has_value());        // a v5 contradicts c
  auto restored = op("restore", {.id = a, .expectedVersion = 5, .reason = "back", .version = 2});
  ASSERT_TRUE(restored.has_value()) << restored.error().text();
  EXPECT_EQ(links(a), b + ":contradicts");
  EXPECT_EQ(links(b), a + ":contradicts");
  EXPECT_EQ(field(b, "status"), "disputed");
  EXPECT_EQ(links(c), "");
}

TEST_F(KBActionTest, GetAnswersLinksBothWaysAndHistoryNewestFirst) {
  const std::string a = page("a", "alpha");
  const std::string b = page("b", "beta");
  ASSERT_TRUE(link(a, b, "supports").has_value());
  auto got = op("get", {.id = b});
  ASSERT_TRUE(got.has_value()) << got.error().text();
  EXPECT_EQ(got->values["incoming"], ordered::array({{{"id", a}, {"title", "a"}, {"status", "active"}}}));
  EXPECT_EQ(got->values["linked_pages"], ordered::array());
  EXPECT_EQ(got->values["embedding_model"], "voyage-context-4");
  EXPECT_EQ(got->values["chunks"], 0);
  EXPECT_EQ(got->values["indexed_version"], 0);
  auto out = op("get", {.id = a});
  EXPECT_EQ(out->values["linked_pages"],
            ordered::array({{{"id", b}, {"title", "b"}, {"status", "active"}, {"version", 1}}}));
  auto old = op("get", {.id = a, .version = 1});
  EXPECT_EQ(old->page->version, 1);
  EXPECT_TRUE(old->page->links.empty());
  EXPECT_EQ(op("get", {.id = a, .version = 9}).error().text(), "Knowledge page or version not found in this project");

  auto history = op("history", {.id = a, .limit = 1});
  ASSERT_TRUE(history.has_value());
  ASSERT_EQ(history->values["versions"].size(), 1u);
  EXPECT_EQ(history->values["versions"][0]["version"], 2);
  EXPECT_EQ(history->values["versions"][0]["actor"], "session:s1");
  EXPECT_EQ(history->values["versions"][0]["reason"], "link");
  EXPECT_FALSE(history->values["versions"][0]["created_at"].get<std::string>().empty());
  EXPECT_EQ(op("history", {.id = a, .offset = 1})->values["versions"][0]["version"], 1);
}

TEST_F(KBActionTest, ImportAttachAndDetach) {
  const std::string html =
      "<html><head><script>var secret = 1;</script><style>b{}</style></head>"
      "<body><h1>Runbook</h1><p>Restart the service.</p></body></html>";
  auto imported = op("import", {.source = "wiki", .sourceDate = "2026-02-01", .reason = "import",
                                .description = "the runbook"},
                     KBCaller::kAgent, "runbook.html", html);
  ASSERT_TRUE(imported.has_value()) << imported.error().text();
  EXPECT_EQ(imported->values["duplicate"], false);
  const KBPage& page = *imported->page;
  EXPECT_EQ(page.version, 2);  // saved, then attached
  EXPECT_EQ(page.title, "runbook.html");
  EXPECT_EQ(page.key, "runbook.html");
  EXPECT_EQ(page.kind, "page");
  EXPECT_EQ(page.content, "Runbook\nRestart the service.");
  ASSERT_EQ(page.attachments.size(), 1u);
  EXPECT_EQ(page.attachments[0].mime, "text/html; charset=utf-8");
  EXPECT_EQ(sql("SELECT count(*) FROM kb_pages WHERE body LIKE '%secret%'"), "0");
  EXPECT_EQ(sql("SELECT count(*) FROM kb_blobs"), "1");
  // The same document again is the same page.
  auto again = op("import", {.source = "wiki", .sourceDate = "2026-02-01", .reason = "import"}, KBCaller::kAgent,
                  "copy.html", html);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(again->values["duplicate"], true);
  EXPECT_EQ(again->page->id, page.id);
  EXPECT_EQ(again->page->version, 2);

  EXPECT_EQ(op("import", {.source = "s", .sourceDate = "2026-02-01", .reason = "r"}, KBCaller::kAgent, "pic.png",
               std::string("\x89PNG\r\n\x1a\n\0\0", 10))
                .error()
                .text(),
            "Import requires HTML or UTF-8 text. Attach binary files to an existing page instead");
  auto attached = op("attach", {.id = page.id, .expectedVersion = 2, .reason = "scan"}, KBCaller::kAgent, "pic.png",
                     std::string("\x89PNG\r\n\x1a\n\0\0", 10));
  ASSERT_TRUE(attached.has_value()) << attached.error().text();
  ASSERT_EQ(attached->page->attachments.size(), 2u);
  EXPECT_EQ(attached->page->attachments[1].mime, "image/png");
  const std::string pic = attached->page->attachments[1].id;
  EXPECT_EQ(op("detach", {.id = page.id, .expectedVersion = 3, .reason = "r", .attachmentID = "nope"}).error().text(),
            "Attachment not found");
  auto detached = op("detach", {.id = page.id, .expectedVersion = 3, .reason = "r", .attachmentID = pic});
  ASSERT_TRUE(detached.has_value()) << detached.error().text();
  EXPECT_EQ(detached->page->attachments.size(), 1u);
  EXPECT_EQ(sql("SELECT count(*) FROM kb_blobs"), "2");  // older versions still name it
}

TEST_F(KBActionTest, StatusCountsAndCatalog) {
  const std::string a = page("a", "alpha");
  const std::string b = page("b", "beta");
  const std::string c = page("c", "gamma");
  sql("UPDATE kb_pages SET indexed_version = version WHERE id = '" + a + "';"
      "UPDATE kb_pages SET last_error = 'quota' WHERE id = '" + b + "';"
      "UPDATE kb_pages SET data = jsonb_set(data, '{status}', '\"archived\"') WHERE id = '" + c + "';");
  auto st = op("status", {}, KBCaller::kUser);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  auto& v = st->values;
  EXPECT_EQ(v["total"], 2);
  EXPECT_EQ(v["ready"], 1);
  EXPECT_EQ(v["pending"], 0);
  EXPECT_EQ(v["failed"], 1);
  EXPECT_EQ(v["enabled"], true);
  EXPECT_EQ(v["name"], "P");
  EXPECT_EQ(v["kb_name"], "P");
  EXPECT_EQ(v["private_pages"], 3);
  EXPECT_EQ(v["can_change_kb"], true);
  EXPECT_EQ(v["default_kb"], "P");
  EXPECT_EQ(v["knowledge_bases"],
            ordered::array({{{"id", "P"}, {"name", "P"}, {"pages", 3}, {"enabled", true}, {"access", "write"}}}));
  EXPECT_EQ(v["sharing_projects"],
            ordered::array({{{"id", "P"}, {"name", "P"}, {"pages", 0}, {"enabled", true}, {"access", "write"}}}));
  EXPECT_EQ(v["available_kbs"], ordered::array({{{"id", "P"}, {"name", "P"}, {"pages", 3}, {"enabled", true}}}));
  auto cat = op("catalog", {});
  ASSERT_TRUE(cat.has_value());
  EXPECT_EQ(cat->values["knowledge_bases"], v["knowledge_bases"]);
  EXPECT_EQ(cat->values["binding_version"], 1);
  EXPECT_EQ(mustKBJSON(ordered{{"t", "<a&b>"}}), R"({"t":"\u003ca\u0026b\u003e"})");
}

}  // namespace
}  // namespace kelto
