// Template files: the export's feature version and what it strips, the all-or-nothing import,
// the strict decoding of a pasted replacement and the optimistic replace; stores on both back ends.
#include "projects/template_bundle.hpp"

#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/config.hpp"
#include "projects/project_schema.hpp"
#include "projects/tests/project_db_fixture.hpp"

namespace kelto {
namespace {

using testing::ProjectDBTest;
using Json = nlohmann::json;

// Builds templates from plain(), a minimal valid one that the tests vary, and checks what export,
// import and replacement make of them. The export tests work on structs in memory, while the
// TemplateFileTest ones save through the store and run once per database back end. Refusals are
// checked by exact error text, and for import and replace also by comparing rows read before and
// after. The replace test depends on its order: refusals and a preview must change nothing, then a
// real replace alters the stamp, which makes a second attempt with the old stamp stale.
SessionTemplate plain(std::string name = "Review") {
  SessionTemplate t;
  t.name = std::move(name);
  t.skill = "Check {{domain}}.";
  // The key has to match {{domain}} in the skill, because a placeholder without a field is
  // refused, as the validation case in ReplacementDecoding shows.
  t.fields = {{.key = "domain", .label = "Domain", .type = "text", .required = true}};
  return t;
}

// The expected version is the highest one that a kept template needs, and 1 when nothing raises
// it. Dropped templates do not count: the use-only case sets followup_suggestions, which alone
// would mean 5, yet expects 1.
TEST(TemplateExport, VersionFollowsTheFeaturesUsed) {
  using Change = std::function<void(SessionTemplate&)>;
  // Stands for one unchanged template, which differs from an empty list of changes, where no
  // template is exported at all.
  const Change none = [](SessionTemplate&) {};
  struct Case {
    std::string what;
    std::vector<Change> templates;
    int version;
  };
  // Cases with several templates put the deciding one before a lower one. A lock needing 4
  // followed by a permission needing 3 must give 4, so an export that took the last template's
  // version would fail.
  const Case cases[] = {
      {"empty list", {}, 1},
      {"plain", {none}, 1},
      {"verify_answer does not count", {[](SessionTemplate& t) { t.verifyAnswer = true; }}, 1},
      {"allow_view true", {[](SessionTemplate& t) { t.allowView = true; }}, 2},
      {"storage lock", {[](SessionTemplate& t) { t.locks.storage = true; }}, 2},
      {"permission", {[](SessionTemplate& t) { t.permission = "ask"; }}, 3},
      {"system prompt lock", {[](SessionTemplate& t) { t.locks.systemPrompt = true; }}, 4},
      {"lock then permission stays 4",
       {[](SessionTemplate& t) { t.locks.systemPrompt = true; }, [](SessionTemplate& t) { t.permission = "ask"; }},
       4},
      {"one followup_suggestions wins",
       {[](SessionTemplate& t) { t.locks.model = true; }, [](SessionTemplate& t) { t.followupSuggestions = false; },
        [](SessionTemplate& t) { t.permission = "bypass"; }},
       5},
      {"use-only only: nothing left", {[](SessionTemplate& t) { t.allowView = false; t.followupSuggestions = true; }}, 1},
      {"remote with locked prompt dropped",
       {[](SessionTemplate& t) { t.source = "plimbo"; t.locks.systemPrompt = true; }}, 1},
  };
  for (const Case& c : cases) {
    std::vector<SessionTemplate> list;
    for (const Change& change : c.templates) {
      // A fresh template for every change keeps the changes from piling up on one template, so the
      // version has to be worked out across the list.
      list.push_back(plain());
      change(list.back());
    }
    const TemplateBundle b = exportSessionTemplates(list);
    EXPECT_EQ(b.format, "kelto.session-templates") << c.what;
    EXPECT_EQ(b.version, c.version) << c.what;
  }
}

TEST(TemplateExport, StripsLocalIdentityAndKeepsTheRest) {
  SessionTemplate t = plain();
  t.id = "tpl_1";
  t.source = "plimbo";
  t.sourceID = "remote-1";
  t.projectID = "p1";
  t.projectName = "Sites";
  t.updatedAt = "2026-01-01T00:00:00Z";
  t.needsReview = true;
  t.proposedBy = "webui:x";
  t.model = "m";
  t.effort = "high";
  t.permission = "ask";
  t.locks.model = true;
  t.systemPrompt = "Be careful.";
  // Instructions that may not be viewed must not leave in a file, so this template is left out and
  // the export holds one entry, not two.
  SessionTemplate hidden = plain("Hidden");
  hidden.allowView = false;
  const TemplateBundle b = exportSessionTemplates({t, hidden});
  ASSERT_EQ(b.templates.size(), 1u);
  // Going through the written text and back checks the members a reader of the file would find,
  // not the fields of the struct.
  const Json j = Json::parse(dumpJSON(templateBundleJSON(b)));
  const Json& e = j["templates"][0];
  // The members must be absent, not merely empty. The project's id goes, but its name stays as a
  // hint for whoever imports the file.
  for (const char* gone : {"id", "source", "source_id", "project_id", "updated_at", "needs_review", "proposed_by"})
    EXPECT_FALSE(e.contains(gone)) << gone;
  EXPECT_EQ(e["project_name"], "Sites");
  EXPECT_EQ(e["model"], "m");
  EXPECT_EQ(e["effort"], "high");
  EXPECT_EQ(e["permission"], "ask");
  EXPECT_EQ(e["system_prompt"], "Be careful.");
  EXPECT_EQ(e["locks"]["model"], true);
  EXPECT_EQ(e["fields"][0]["key"], "domain");
  // The permission asks for 3. The unlocked system prompt does not raise that to 4, since it is
  // the lock on the prompt that counts, not its text.
  EXPECT_EQ(j["version"], 3);
}

// Fixture for the tests that need a store. It publishes its configuration before a test body runs,
// and its helpers save a template and read back the ids present.
class TemplateFileTest : public testing::OnEachDBBackend<ProjectDBTest> {
 protected:
  void SetUp() override {
    ProjectDBTest::SetUp();
    // A skip in the base SetUp ends only that function, so without this check the rest would still
    // run for a skipped back end.
    if (IsSkipped()) return;
    // Edits a copy and publishes it whole, so the settings made by the base fixture are kept apart
    // from the one changed here.
    Config c = *config();
    c.permissionGate = false;
    publishConfig(c);
  }
  std::string stored(SessionTemplate t) {
    auto saved = saveSessionTemplate(std::move(t));
    // The message is evaluated only when the check fails, so error() is not called on a successful
    // save. A failed save then yields an empty id, and the test goes on.
    EXPECT_TRUE(saved) << saved.error().text();
    return saved ? saved->id : "";
  }
  // Sorting by id makes two snapshots comparable whatever order the back end returns rows in.
  std::vector<std::string> library() { return rows("SELECT id FROM session_templates ORDER BY id"); }
};

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(TemplateFileTest);

// An import is all or nothing: a refused file must add no row, even when some of its templates are
// valid.
TEST_P(TemplateFileTest, ImportRefusalsLeaveTheLibraryUnchanged) {
  stored(plain("Existing"));
  const auto before = library();
  SessionTemplate broken = plain("Broken");
  // A skill of blanks counts as missing, so this template fails validation although the string is
  // not empty.
  broken.skill = " ";
  SessionTemplate hidden = plain("Hidden");
  hidden.allowView = false;
  const std::string unsupported = "Unsupported template file; expected Kelto templates version 1 through 5";
  const std::string count = "Import 1 to 1,000 templates at a time";
  struct Case {
    std::string format;
    int version;
    std::vector<SessionTemplate> templates;
    std::string error;
  };
  // Versions 0 and 6 lie just outside 1 through 5, and 1001 templates just over the limit of
  // 1,000. In the last case the broken template is third of four, so saving while validating would
  // leave A and B behind and change the ids.
  const Case cases[] = {
      {"kelto.session-templates", 0, {plain()}, unsupported},
      {"kelto.session-templates", 6, {plain()}, unsupported},
      {"other.templates", 1, {plain()}, unsupported},
      {"kelto.session-templates", 1, {}, count},
      {"kelto.session-templates", 1, std::vector<SessionTemplate>(1001, plain()), count},
      {"kelto.session-templates", 2, {plain(), hidden},
       "Templates with protected instructions cannot be imported as local copies. Use the assigned template from "
       "Plimbo"},
      {"kelto.session-templates", 5, {plain("A"), plain("B"), broken, plain("C")},
       "Opening skill is required; each instruction block is limited to 32,000 bytes"},
  };
  for (const Case& c : cases) {
    auto got = importSessionTemplates(c.format, c.version, c.templates);
    ASSERT_FALSE(got) << c.error;
    EXPECT_EQ(got.error().text(), c.error);
    EXPECT_EQ(library(), before) << c.error;
  }
}

// An import creates new templates and does not overwrite the one the file came from, even when
// both are in the same library.
TEST_P(TemplateFileTest, ReimportedExportNeedsReview) {
  const std::string project = saveNamed("Sites");
  SessionTemplate t = plain();
  t.projectID = project;
  const std::string id = stored(t);
  const auto original = rows("SELECT definition FROM session_templates");
  const TemplateBundle file = exportSessionTemplates(*listSessionTemplates());
  // Importing the same file twice must add two separate copies: one original plus two rounds gives
  // the three rows and three distinct ids checked below.
  for (int round = 0; round < 2; ++round) {
    auto imported = importSessionTemplates(file.format, file.version, file.templates);
    ASSERT_TRUE(imported) << imported.error().text();
    EXPECT_EQ(*imported, 1);
  }
  auto all = listSessionTemplates();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  std::set<std::string> ids;
  for (const SessionTemplate& s : *all) {
    ids.insert(s.id);
    if (s.id == id) continue;
    EXPECT_TRUE(std::regex_match(s.id, std::regex("^tpl_[0-9a-f-]{36}$"))) << s.id;
    EXPECT_TRUE(s.needsReview);
    // A project named Sites exists in this very store, yet the copy stays unassigned: the name is
    // not used to find a project.
    EXPECT_EQ(s.projectID, "");
    EXPECT_EQ(s.projectName, "Sites");  // the hint for the reviewer
    EXPECT_FALSE(s.updatedAt.empty());
  }
  EXPECT_EQ(ids.size(), 3u);
  EXPECT_EQ(rows("SELECT definition FROM session_templates WHERE id=?", dbArgs(id)), original);
}

TEST_P(TemplateFileTest, ReplacementDecoding) {
  const std::string project = saveNamed("Sites");
  SessionTemplate base = plain();
  base.projectID = project;
  const std::string id = stored(base);
  // Read back from the store and not taken from base, because the decoder's results are compared
  // with the stamp and project name that base never had set.
  const SessionTemplate current = *getSessionTemplate(id);
  // Has no outer braces, so a case can append members to it or place it inside a file's templates
  // list.
  const std::string body = R"("name":"New","skill":"Go {{domain}}","fields":[{"key":"domain","label":"D","type":"text"}])";
  struct Case {
    std::string what, raw, error;
  };
  // Unknown members are refused at every level tried here: file, template, locks and field. The
  // file with an extra member also has no templates, yet the member is what gets reported, so that
  // check comes before the count.
  const Case refusals[] = {
      {"null", "null", "Paste a template JSON object or an export containing exactly one template"},
      {"array", "[{" + body + "}]", "Paste a template JSON object or an export containing exactly one template"},
      {"two templates", R"({"format":"kelto.session-templates","version":1,"templates":[{)" + body + "},{" + body + "}]}",
       "Replacement requires exactly one template"},
      {"file version 6", R"({"format":"kelto.session-templates","version":6,"templates":[{)" + body + "}]}",
       "Unsupported template file; expected Kelto templates version 1 through 5"},
      {"file with extra member", R"({"format":"kelto.session-templates","version":1,"extra":1,"templates":[]})",
       "json: unknown field \"extra\""},
      {"null template in file", R"({"format":"kelto.session-templates","version":1,"templates":[null]})",
       "The template must be a JSON object"},
      {"misspelt key", "{" + body + R"(,"descripton":"x"})", "json: unknown field \"descripton\""},
      {"unknown lock", "{" + body + R"(,"locks":{"admin":true}})", "json: unknown field \"admin\""},
      {"unknown field member", R"({"name":"N","skill":"S","fields":[{"key":"a","label":"A","type":"text","hint":"h"}]})",
       "json: unknown field \"hint\""},
      {"locks null", "{" + body + R"(,"locks":null})", "locks must be an object of boolean values"},
      {"lock as text", "{" + body + R"(,"locks":{"model":"yes"}})", "locks.model must be a boolean"},
      {"project_id null", "{" + body + R"(,"project_id":null})",
       "project_id must be a string; use an empty string to remove the assignment"},
      {"validation", R"({"name":"N","skill":"{{nope}}"})",
       "Unknown placeholder {{nope}}. Add that field or remove the placeholder"},
      {"unknown project", "{" + body + R"(,"project_id":"missing"})", "Choose an existing project"},
      {"use-only", "{" + body + R"(,"allow_view":false})",
       "Templates with protected instructions cannot be copied or edited locally"},
  };
  for (const Case& c : refusals) {
    auto got = decodeTemplateReplacement(c.raw, current);
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text(), c.error) << c.what;
  }

  // Another id is ignored; a missing project_id keeps the project, an empty one removes it;
  // member names match without regard to case.
  auto kept = decodeTemplateReplacement(R"({"id":"tpl_other","NAME":"Upper","Skill":"Go","LOCKS":{"Model":true}})", current);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->id, id);
  EXPECT_EQ(kept->name, "Upper");
  EXPECT_TRUE(kept->locks.model);
  EXPECT_EQ(kept->projectID, project);
  EXPECT_EQ(kept->projectName, "Sites");
  // The stamp comes from the current template, as the pasted text gives none.
  EXPECT_EQ(kept->updatedAt, current.updatedAt);
  auto removed = decodeTemplateReplacement("{" + body + R"(,"project_id":""})", current);
  ASSERT_TRUE(removed) << removed.error().text();
  EXPECT_EQ(removed->projectID, "");
  auto fromFile = decodeTemplateReplacement(
      R"({"format":"kelto.session-templates","version":1,"templates":[{)" + body + "}]}", current);
  ASSERT_TRUE(fromFile) << fromFile.error().text();
  EXPECT_EQ(fromFile->name, "New");
}

TEST_P(TemplateFileTest, ReplaceComparesUpdatedAt) {
  const std::string id = stored(plain());
  const std::string at = getSessionTemplate(id)->updatedAt;
  // The id in the text differs from the one being replaced and must have no effect. The skill uses
  // no placeholder, so no fields are needed.
  const std::string raw = R"({"id":"tpl_x","name":"Renamed","skill":"Do it."})";
  // Use-only templates arrive through agent proposals or the remote library, never a local save.
  SessionTemplate hidden = plain("Hidden");
  hidden.allowView = false;
  hidden.id = "tpl_hidden";
  // Shares the stamp passed as expected, so its refusal can come only from the protection and not
  // from a stale copy.
  hidden.updatedAt = at;
  exec("INSERT INTO session_templates(id,definition,updated_at) VALUES(?,?,?)",
       dbArgs(hidden.id, encodeSessionTemplate(hidden), at));
  const std::string hiddenID = hidden.id;
  struct Case {
    std::string id, expected;
    int status;
    std::string error;
  };
  // The text is valid in all cases, so the id or the expected stamp decides the answer. An empty
  // stamp is a conflict, not a way to skip the comparison. The second id has no row in this test
  // but gets 403 and not 404, so it is refused by its form.
  const Case refusals[] = {
      {"", at, 400, "Select an existing template to replace"},
      {"plimbo_ab", at, 403, "Plimbo templates are managed in Plimbo"},
      {"tpl_missing", at, 404, "Template not found. Reopen the template library"},
      {hiddenID, at, 403, "Templates with protected instructions cannot be edited locally"},
      {id, "", 409, "This template changed. Reopen it before replacing its JSON"},
      {id, "2020-01-01T00:00:00Z", 409, "This template changed. Reopen it before replacing its JSON"},
  };
  // Taken after the direct insert and compared once after the preview, so it covers the refusals
  // and the preview together.
  const auto before = rows("SELECT definition, updated_at FROM session_templates ORDER BY id");
  for (const Case& c : refusals) {
    const TemplateAnswer a = replaceSessionTemplate(c.id, c.expected, raw, false);
    EXPECT_EQ(a.status, c.status) << c.error;
    EXPECT_EQ(a.body.dump(), (Json{{"error", c.error}}).dump());
  }
  // The last argument asks for a preview: the answer shows the result under the stored id and old
  // stamp, and no row changes.
  const TemplateAnswer preview = replaceSessionTemplate(id, at, raw, true);
  ASSERT_EQ(preview.status, 200) << preview.body.dump();
  EXPECT_EQ(preview.body["template"]["id"], id);
  EXPECT_EQ(preview.body["template"]["updated_at"], at);
  EXPECT_EQ(rows("SELECT definition, updated_at FROM session_templates ORDER BY id"), before);

  const TemplateAnswer replaced = replaceSessionTemplate(id, at, raw, false);
  ASSERT_EQ(replaced.status, 200) << replaced.body.dump();
  // The stamp must change even when the replace follows the save at once, since it is what tells a
  // client that its copy is out of date.
  EXPECT_NE(replaced.body["template"]["updated_at"], at);
  EXPECT_EQ(getSessionTemplate(id)->name, "Renamed");
  // The client's copy is stale now.
  EXPECT_EQ(replaceSessionTemplate(id, at, raw, false).status, 409);
}

}  // namespace
}  // namespace kelto
