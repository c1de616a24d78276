// Session templates: validation, the JSON form, the local store, the use-only test, rendering,
// the once-per-request launch, the start row and the start-up migration; stores on both back ends.
#include "projects/session_templates.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "core/config.hpp"
#include "core/db/database.hpp"
#include "core/store.hpp"
#include "projects/project_schema.hpp"
#include "projects/template_launch.hpp"
#include "projects/tests/project_db_fixture.hpp"

namespace kelto {
namespace {

using testing::ProjectDBTest;

// A small template that passes validation, which the tests then change in one respect. The skill
// uses {{ repo }}, so renaming or removing that field would also raise the unknown placeholder
// error.
SessionTemplate basic() {
  SessionTemplate t;
  t.name = "Review";
  t.skill = "Review {{ repo }} now.";
  t.fields = {{.key = "repo", .label = "Repository", .type = "url", .required = true}};
  return t;
}

// Takes a copy because validateTemplate trims its argument in place. Success gives an empty
// string, so a table can hold valid and refused cases alike.
std::string validationError(SessionTemplate t) {
  auto st = validateTemplate(t);
  return st ? "" : st.error().text();
}

TEST(TemplateRules, ValidateTemplate) {
  // This letter takes two bytes in UTF-8, so 160 of them are 320 bytes. That name is accepted and
  // one more character is not, which shows that the limit counts code points.
  const std::string alef = "\u05d0";
  std::string name160;
  for (int i = 0; i < 160; ++i) name160 += alef;
  const std::string keys = "Field keys must be unique and use letters, numbers and underscores, starting with a letter";
  const std::string skill = "Opening skill is required; each instruction block is limited to 32,000 bytes";
  const std::string options = "Choice options must be nonempty, unique and at most 500 bytes";
  // The returned lambda holds its own copy of v, since the parameter is gone by the time the case
  // runs.
  auto numberDefault = [](std::string v) {
    return [v](SessionTemplate& t) { t.fields.push_back({.key = "n", .label = "N", .type = "number", .defaultValue = v}); };
  };
  // change edits a fresh basic() template; an empty error means the result must be valid.
  struct Case {
    std::string what;
    std::function<void(SessionTemplate&)> change;
    std::string error;
  };
  // Where several rules could fail, the expected text fixes which one is reported. The blank skill
  // case also sets a system prompt, to show that a prompt does not stand in for the opening skill.
  const Case cases[] = {
      {"valid", [](SessionTemplate&) {}, ""},
      {"160 multi-byte", [&](SessionTemplate& t) { t.name = name160; }, ""},
      {"161 code points", [&](SessionTemplate& t) { t.name = name160 + "a"; },
       "Template name must contain 1 to 160 characters"},
      {"blank name", [](SessionTemplate& t) { t.name = "   "; }, "Template name must contain 1 to 160 characters"},
      {"permission", [](SessionTemplate& t) { t.permission = "always"; },
       "permission must be ask, bypass or empty (agent default)"},
      {"model too long", [](SessionTemplate& t) { t.model = std::string(201, 'm'); }, "Template metadata is too long"},
      {"project name", [](SessionTemplate& t) { t.projectName = "a\nb"; },
       "Project name must be at most 256 characters with no line breaks or NUL"},
      {"blank skill", [](SessionTemplate& t) { t.skill = " \n\t"; t.systemPrompt = "x"; }, skill},
      {"32000-byte prompt", [](SessionTemplate& t) { t.systemPrompt = std::string(32000, 'p'); }, ""},
      {"32001-byte prompt", [](SessionTemplate& t) { t.systemPrompt = std::string(32001, 'p'); }, skill},
      {"33 fields",
       [](SessionTemplate& t) {
         // basic() already has one field, so 32 more make 33, one past the limit.
         for (int i = 0; i < 32; ++i) t.fields.push_back({.key = fmt::format("f{}", i), .label = "L", .type = "text"});
       },
       "A template can contain at most 32 fields"},
      {"repeated key",
       [](SessionTemplate& t) {
         // The second key equals the first only once its blanks are removed, so keys are compared
         // after trimming.
         t.fields.push_back({.key = "Field1", .label = "A", .type = "text"});
         t.fields.push_back({.key = " Field1 ", .label = "B", .type = "text"});
       },
       keys},
      {"keys differing in case",
       [](SessionTemplate& t) {
         // Keys are compared with case, so Field1 and field1 are two fields.
         t.fields.push_back({.key = "Field1", .label = "A", .type = "text"});
         t.fields.push_back({.key = "field1", .label = "B", .type = "text"});
       },
       ""},
      {"key with digit first", [](SessionTemplate& t) { t.fields.push_back({.key = "1a", .label = "A", .type = "text"}); }, keys},
      {"65-char key", [](SessionTemplate& t) { t.fields.push_back({.key = std::string(65, 'k'), .label = "A", .type = "text"}); }, keys},
      {"no label", [](SessionTemplate& t) { t.fields.push_back({.key = "a", .label = "  ", .type = "text"}); },
       "Each field needs a label; its label, help or default is too long"},
      {"type", [](SessionTemplate& t) { t.fields.push_back({.key = "a", .label = "A", .type = "Text"}); },
       "Unsupported field type: Text"},
      {"select without options", [](SessionTemplate& t) { t.fields.push_back({.key = "a", .label = "A", .type = "select"}); },
       "Choice fields need 1 to 40 options"},
      {"select with 41 options",
       [](SessionTemplate& t) {
         // The 41 options o0 to o40 are all different and nonempty, so only their number can be
         // refused.
         TemplateField f{.key = "a", .label = "A", .type = "select"};
         for (int i = 0; i < 41; ++i) f.options.push_back(fmt::format("o{}", i));
         t.fields.push_back(f);
       },
       "Choice fields need 1 to 40 options"},
      {"options differing by a trailing space",
       [](SessionTemplate& t) {
         // Options are compared as written, unlike keys: "x" and "x " are two choices. A launch
         // value must then match with the same blank.
         t.fields.push_back({.key = "a", .label = "A", .type = "select", .options = {"x", "x "}});
       },
       ""},
      {"blank option", [](SessionTemplate& t) { t.fields.push_back({.key = "a", .label = "A", .type = "select", .options = {"x", "  "}}); },
       options},
      {"repeated option on a text field",
       [](SessionTemplate& t) { t.fields.push_back({.key = "a", .label = "A", .type = "text", .options = {"x", "x"}}); },
       options},
      {"1e400 default", numberDefault("1e400"), "N: enter a finite number"},
      {"NaN default", numberDefault("NaN"), "N: enter a finite number"},
      {"Inf default", numberDefault("Inf"), "N: enter a finite number"},
      {"-0.5 default", numberDefault("-0.5"), ""},
      {"required unchecked checkbox default",
       [](SessionTemplate& t) {
         // A default need not satisfy the required rule when the template is saved. The same
         // "false" is refused later, when it is checked as a value with required set.
         t.fields.push_back({.key = "ok", .label = "OK", .type = "checkbox", .required = true, .defaultValue = "false"});
       },
       ""},
      {"unknown placeholder", [](SessionTemplate& t) { t.systemPrompt = "Use {{ missing }}"; },
       "Unknown placeholder {{missing}}. Add that field or remove the placeholder"},
      {"digit-first braces are text", [](SessionTemplate& t) { t.skill += " {{ 1abc }}"; }, ""},
  };
  // Each case starts from a new basic(), so one change cannot affect the next.
  for (const Case& c : cases) {
    SessionTemplate t = basic();
    c.change(t);
    EXPECT_EQ(validationError(t), c.error) << c.what;
  }

  // Validation also normalises: the caller's own object holds the trimmed name and keys
  // afterwards. The placeholder {{ repo }} matches only because the key " repo " is trimmed before
  // the placeholders are checked.
  SessionTemplate t = basic();
  t.name = "  Review  ";
  t.fields[0].key = " repo ";
  ASSERT_TRUE(validateTemplate(t));
  EXPECT_EQ(t.name, "Review");
  EXPECT_EQ(t.fields[0].key, "repo");
}

TEST(TemplateRules, ValidateValue) {
  // The field's required flag is true, yet a blank value passes when the call's own argument is
  // false. The argument decides, not the field.
  const TemplateField url{.key = "u", .label = "Site", .type = "url", .required = true};
  const TemplateField number{.key = "n", .label = "N", .type = "number"};
  const TemplateField select{.key = "s", .label = "Pick", .type = "select", .options = {"a", "b "}};
  const TemplateField box{.key = "c", .label = "Agree", .type = "checkbox", .required = true};
  // field is a reference to one of the constants above, which must outlive the table.
  struct Case {
    const TemplateField& field;
    std::string value;
    bool required;
    std::string error;
  };
  // Values are not trimmed before the type checks: " 5" is no number, and "b" is not the option "b
  // ". 1e400 is well formed but overflows a double. The 8001 characters are no URL either, so the
  // expected text shows that the length is checked first.
  const Case cases[] = {
      {url, "HTTPS://example.com/x", true, ""},
      {url, "ftp://example.com", true, "Site: enter a full http:// or https:// URL"},
      {url, "http:///path", true, "Site: enter a full http:// or https:// URL"},
      {url, "  ", true, "Site is required"},
      {url, "  ", false, ""},
      {url, std::string(8001, 'x'), false, "Site: value is too long"},
      {number, "1e400", false, "N: enter a finite number"},
      {number, " 5", false, "N: enter a finite number"},
      {number, "12.5", false, ""},
      {select, "b ", true, ""},
      {select, "b", true, "Pick: select one of the listed options"},
      {box, "yes", true, "Agree: invalid checkbox value"},
      {box, "false", true, "Agree must be checked"},
      {box, "false", false, ""},
  };
  for (const Case& c : cases) {
    auto st = validateTemplateValue(c.field, c.value, c.required);
    // Cuts the value in the failure text, as one of the cases is 8001 characters long.
    EXPECT_EQ(st ? "" : st.error().text(), c.error) << c.field.label << " " << c.value.substr(0, 20);
  }
}

TEST(TemplateRules, DecodeAndJSONForm) {
  // An explicit null is not the same as a missing key: the keys may be left out, but a null is
  // refused as the wrong type.
  const std::pair<std::string, std::string> refused[] = {
      {R"({"allow_view":null})", "allow_view must be a boolean"},
      {R"({"project_name":null})", "project_name must be a string"},
      {R"({"permission":null})", "permission must be a string"},
      {R"({"verify_answer":null})", "verify_answer must be a boolean"},
      {R"({"followup_suggestions":null})", "followup_suggestions must be a boolean"},
      {R"({"locks":{"system_prompt":null}})", "locks.system_prompt must be a boolean"},
      // The checks run in order: the first failing key wins.
      {R"({"permission":null,"allow_view":null})", "allow_view must be a boolean"},
  };
  for (const auto& [json, error] : refused) {
    auto t = decodeSessionTemplate(json);
    ASSERT_FALSE(t) << json;
    EXPECT_EQ(t.error().text(), error) << json;
  }
  // Only the failure matters for a wrong type and for broken JSON, so their texts are not fixed
  // here.
  EXPECT_FALSE(decodeSessionTemplate(R"({"name":5})"));
  EXPECT_FALSE(decodeSessionTemplate("{"));

  // Unknown keys are ignored and dropped on encoding. A missing allow_view leaves the template
  // viewable and is not written back, while the basic keys are written even when empty.
  auto viewable = decodeSessionTemplate(R"({"name":"N","unknown":1})");
  ASSERT_TRUE(viewable) << viewable.error().text();
  EXPECT_FALSE(viewable->useOnly());
  EXPECT_EQ(encodeSessionTemplate(*viewable),
            R"({"locks":{"model":false,"effort":false,"storage":false},"name":"N","description":"","model":"",)"
            R"("effort":"","system_prompt":"","skill":"","fields":[]})");

  // Sets optional members so that their keys appear in the encoded form. An option on a url field
  // is kept as well.
  SessionTemplate full = basic();
  full.allowView = false;
  full.locks.systemPrompt = true;
  full.id = "tpl_x";
  full.permission = "ask";
  full.followupSuggestions = false;
  full.fields[0].options = {"o"};
  full.needsReview = true;
  const std::string encoded = encodeSessionTemplate(full);
  // Compares the whole string, so the order of the keys is part of the form. The field's empty
  // help is written, but its empty default is left out.
  EXPECT_EQ(encoded,
            R"({"allow_view":false,"locks":{"model":false,"effort":false,"storage":false,"system_prompt":true},)"
            R"("id":"tpl_x","name":"Review","description":"","model":"","effort":"","permission":"ask",)"
            R"("followup_suggestions":false,"system_prompt":"","skill":"Review {{ repo }} now.",)"
            R"("fields":[{"key":"repo","label":"Repository","type":"url","required":true,"help":"","options":["o"]}],)"
            R"("needs_review":true})");
  // Decoding and encoding again must give the same bytes, so no member set above is lost on the
  // way.
  auto back = decodeSessionTemplate(encoded);
  ASSERT_TRUE(back);
  EXPECT_EQ(encodeSessionTemplate(*back), encoded);
}

// An empty permission is resolved from the configuration: "ask" with the gate on, "bypass" with it
// off. A permission named by the template wins, as "ask" does here with the gate off.
TEST(TemplateRules, PermissionFollowsTheGate) {
  Config c = *config();
  c.permissionGate = true;
  publishConfig(c);
  EXPECT_EQ(*permissionPreference(SessionTemplate{}), "ask");
  c.permissionGate = false;
  publishConfig(c);
  EXPECT_EQ(*permissionPreference(SessionTemplate{}), "bypass");
  EXPECT_EQ(*permissionPreference(SessionTemplate{.permission = "ask"}), "ask");
}

// Sets up the tables and a known configuration; later expectations depend on its model, reasoning
// level, prompt and gate.
class TemplateDBTest : public testing::OnEachDBBackend<ProjectDBTest> {
 protected:
  void SetUp() override {
    ProjectDBTest::SetUp();
    // A skip in the base SetUp does not end this function, so it must return before touching the
    // database.
    if (IsSkipped()) return;
    ensurePromptsTable(*agentDB());
    ASSERT_TRUE(ensureSessionTemplates(*agentDB()));
    ASSERT_TRUE(ensureTemplateMessages(*agentDB()));
    Config c = *config();
    c.anthropicModel = "model-a";
    // "high" is the only level offered, which is why a launch with effort "max" is refused below.
    c.reasoningLevels = {{.id = "high"}};
    c.systemPrompt = "Configured prompt";
    // With the gate off, a template without a permission launches as "bypass".
    c.permissionGate = false;
    publishConfig(c);
  }

  // Saves a template and gives its new id. ASSERT macros cannot be used in a function that returns
  // a value, so a failed save is recorded with EXPECT and gives an empty id.
  std::string stored(SessionTemplate t) {
    auto saved = saveSessionTemplate(std::move(t));
    EXPECT_TRUE(saved) << saved.error().text();
    return saved ? saved->id : "";
  }

  // Rows of the four tables a launch writes.
  std::string launchRows() {
    // Gives the counts as one string, such as "1 1 1 1 ", to compare before and after a call. It
    // shows added or removed rows, but not a row changed in place.
    std::string out;
    for (std::string_view table : {"custom_prompts", "session_meta", "session_template_runs", "session_template_locks"})
      out += rows(fmt::format("SELECT COUNT(*) FROM {}", table))[0] + " ";
    return out;
  }

  // Writes a run without a launch, so a test can choose the session key and use a snapshot that is
  // not even valid JSON.
  void addRun(std::string_view requestID, std::string_view key, std::string_view snapshot,
              std::string_view promptID = "tp_1", std::string_view message = "M") {
    exec("INSERT INTO session_template_runs(request_id,session_key,template_id,prompt_id,snapshot,values_json,"
         "initial_message,created_at) VALUES(?,?,'tpl_x',?,?,'{}',?,'2026-01-01T00:00:00Z')",
         dbArgs(requestID, key, promptID, snapshot, message));
  }
};

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(TemplateDBTest);

TEST_P(TemplateDBTest, StoreSaveGetList) {
  const std::string id = stored(basic());
  // The id is the prefix tpl_ and a UUID in lower case; the 4 at the head of its third group is
  // the version digit.
  EXPECT_TRUE(std::regex_match(id, std::regex("^tpl_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}$"))) << id;
  auto got = getSessionTemplate(id);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->name, "Review");
  EXPECT_FALSE(got->updatedAt.empty());

  // Saved second but expected first in the list. The remote source and its id must be cleared, so
  // that the copy counts as a local template.
  SessionTemplate newer = basic();
  newer.name = "Newer";
  newer.source = "plimbo";  // a duplicated remote template stores as a local one
  newer.sourceID = "r1";
  const std::string second = stored(newer);
  auto list = listSessionTemplates();
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, second);
  EXPECT_TRUE((*list)[0].source.empty());
  EXPECT_TRUE((*list)[0].sourceID.empty());

  // An unknown local id gives the no-rows error, which callers can test for by kind. An id with
  // the remote prefix gets a text of its own.
  EXPECT_TRUE(errorIs(getSessionTemplate("tpl_nope").error(), errNoRows()));
  EXPECT_EQ(getSessionTemplate("plimbo_" + std::string(64, 'a')).error().text(),
            "This Plimbo template changed or is no longer assigned to the current key. Reopen the template library");

  struct Refusal {
    std::function<void(SessionTemplate&)> change;
    std::string error;
  };
  // Inserted by SQL because saveSessionTemplate refuses a use-only definition, as the cases below
  // show.
  exec("INSERT INTO session_templates(id,definition,updated_at) VALUES('tpl_prop',?,'x'),('tpl_use',?,'x')",
       dbArgs(R"({"name":"P","skill":"s","proposed_by":"webui:a"})", R"({"allow_view":false,"name":"U","skill":"s"})"));
  // Some refusals depend on the stored row and some on the submitted template. With tpl_use the
  // submitted one is viewable but the row is use-only; with allowView set to false the submitted
  // one is itself protected.
  const Refusal refusals[] = {
      {[](SessionTemplate& t) { t.id = "tpl_missing"; }, "Template not found"},
      {[](SessionTemplate& t) { t.id = "tpl_prop"; }, "Review the agent proposal and choose Approve and save"},
      {[](SessionTemplate& t) { t.id = "tpl_use"; }, "Use-only templates cannot be edited or copied"},
      {[](SessionTemplate& t) { t.allowView = false; },
       "Templates with protected instructions cannot be copied or edited locally"},
      {[](SessionTemplate& t) { t.id = "plimbo_1"; },
       "Plimbo templates are managed in Plimbo. Duplicate to create a local copy"},
      {[](SessionTemplate& t) { t.projectID = "jgone"; }, "Choose an existing project"},
      {[](SessionTemplate& t) { t.skill = "{{ nope }}"; },
       "Unknown placeholder {{nope}}. Add that field or remove the placeholder"},
  };
  for (const Refusal& r : refusals) {
    SessionTemplate t = basic();
    r.change(t);
    auto saved = saveSessionTemplate(t);
    ASSERT_FALSE(saved) << r.error;
    EXPECT_EQ(saved.error().text(), r.error);
  }
  // Two saved templates and two inserted rows make four, so no refused save left a row behind.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM session_templates")[0], "4");

  // The project's current name is stored with its id; a name alone is dropped.
  const std::string project = saveNamed("Alpha");
  SessionTemplate withProject = basic();
  withProject.projectID = project;
  // The name sent by the caller is not trusted; it is replaced by the one the project has now.
  withProject.projectName = "stale";
  // Saving counts as the review, so the mark must be gone from the result.
  withProject.needsReview = true;
  auto saved = saveSessionTemplate(withProject);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->projectName, "Alpha");
  EXPECT_FALSE(saved->needsReview);
}

TEST_P(TemplateDBTest, UseOnlyFollowsParentsAndSurvivesCycles) {
  // The fixture's SetUp does not create this table, so the test makes it with the columns it
  // needs.
  exec("CREATE TABLE session_subagents (session_key TEXT PRIMARY KEY, parent_session TEXT NOT NULL, "
       "title TEXT NOT NULL)");
  // Three root sessions: one hidden, one viewable, and one whose snapshot cannot be parsed. The
  // last must count as hidden, so a damaged row never exposes instructions.
  addRun("r1", "webui:hidden", R"({"allow_view":false,"name":"H","skill":"s"})", "tp_1");
  addRun("r2", "webui:shown", R"({"allow_view":true,"name":"S","skill":"s"})", "tp_2");
  addRun("r3", "webui:broken", "{", "tp_3");
  auto child = [&](std::string_view key, std::string_view parent) {
    exec("INSERT INTO session_subagents(session_key,parent_session,title) VALUES(?,?,'t')", dbArgs(key, parent));
  };
  // sub:b reaches the hidden session only through sub:a, so the search has to go beyond the direct
  // parent.
  child("sub:a", "webui:hidden");
  child("sub:b", "sub:a");
  // A key that is its own parent comes out as not hidden. The two keys that point at each other
  // come out as hidden, and in both cases the walk must end.
  child("sub:self", "sub:self");
  child("sub:x", "sub:y");
  child("sub:y", "sub:x");
  std::string parent = "webui:plain";
  // sub:deep0 is a child of webui:plain, so sub:deep3 is four steps from it and sub:deep19 twenty.
  // The near one finds the plain root and is viewable; the far one exceeds the walk and counts as
  // hidden, though its root is plain.
  for (int i = 0; i < 20; ++i) {  // longer than the walk allows
    const std::string key = fmt::format("sub:deep{}", i);
    child(key, parent);
    parent = key;
  }
  const std::pair<std::string, bool> cases[] = {
      {"webui:plain", false}, {"webui:hidden", true}, {"webui:shown", false}, {"webui:broken", true},
      {"sub:a", true},        {"sub:b", true},        {"sub:self", false},    {"sub:x", true},
      {"sub:deep3", false},   {"sub:deep19", true},
  };
  for (const auto& [key, hidden] : cases) EXPECT_EQ(sessionTemplateUseOnly(key), hidden) << key;

  // The missing table is not treated as a failed read. sub:a loses its link to the hidden parent,
  // while webui:hidden is still decided by its own run.
  exec("DROP TABLE session_subagents");
  EXPECT_FALSE(sessionTemplateUseOnly("sub:a"));  // no child table: no parents
  EXPECT_TRUE(sessionTemplateUseOnly("webui:hidden"));
}

TEST_P(TemplateDBTest, LaunchWritesOnceAndReuses) {
  SessionTemplate t = basic();
  // 70 characters leave little room for a field value in the title, so the cut at 80 is reached.
  t.name = std::string(70, 'T');
  t.systemPrompt = "Work on {{repo}}";
  t.effort = "high";
  t.locks.model = true;
  t.verifyAnswer = true;
  // Placed before repo, so a title that simply took the first field would show "true" in place of
  // the URL.
  t.fields.insert(t.fields.begin(), {.key = "done", .label = "Done", .type = "checkbox"});
  const std::string id = stored(t);
  const std::string request = "6f1c7b3e-2a4d-4c8e-9b1a-0d2e3f4a5b6c";
  // The characters <, > and & must stay as they are in the message and the prompt, but are escaped
  // in the stored JSON.
  const TemplateValues values = {{"repo", "https://example.com/<a>&b"}, {"done", "true"}};

  auto first = prepareTemplateDefinition(id, request, values);
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_FALSE(first->reused);
  EXPECT_TRUE(first->sessionKey.starts_with("webui:tpl_"));
  EXPECT_NE(first->message.find("Review https://example.com/<a>&b now."), std::string::npos) << first->message;
  // Taken after the first launch, so the second call has to leave these counts as they are.
  const std::string before = launchRows();

  // Passes no values although repo is required. It still succeeds, so a known request id is
  // answered from its recorded launch before the fields are checked.
  auto again = prepareTemplateDefinition(id, request, {});
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(again->reused);
  EXPECT_EQ(again->sessionKey, first->sessionKey);
  EXPECT_EQ(again->message, first->message);
  EXPECT_EQ(launchRows(), before);

  // The title skips the checkbox, takes the first value and stops at 80 characters.
  const auto meta = rows("SELECT title, title_src, model, effort, permission, verification, followup_suggestions, "
                         "prompt_id FROM session_meta WHERE session_key=?",
                         dbArgs(first->sessionKey));
  ASSERT_EQ(meta.size(), 1u);
  // The name and the separator take 70 + 3 = 73 characters, so the URL has to be cut. The expected
  // title uses truncateRunes too, so the test does not depend on how the cut looks.
  const std::string title = truncateRunes(std::string(70, 'T') + " \u00b7 https://example.com/<a>&b", 80);
  // The template names neither model nor permission: model-a comes from the configuration and
  // "bypass" from the closed gate setting. Only the start is compared, because the rest of the
  // prompt id is not known beforehand.
  EXPECT_TRUE(meta[0].starts_with(title + "|0|model-a|high|bypass||1|tp_")) << meta[0];
  const auto prompt = rows("SELECT p.name, p.body FROM custom_prompts p JOIN session_meta m ON m.prompt_id=p.id "
                           "WHERE m.session_key=?",
                           dbArgs(first->sessionKey));
  ASSERT_EQ(prompt.size(), 1u);
  // Unlike the title, the prompt's name keeps the whole template name, and its body has the
  // placeholder filled in.
  EXPECT_EQ(prompt[0], "Template: " + std::string(70, 'T') + "|Work on https://example.com/<a>&b");
  // The policy records the values in force at launch, so model is "model-a" though the template
  // left it empty. Without a hook the project stays unlocked.
  auto policy = getTemplatePolicy(agentDB().get(), first->sessionKey);
  ASSERT_TRUE(policy);
  EXPECT_TRUE(policy->locks.model);
  EXPECT_FALSE(policy->projectLocked);
  EXPECT_EQ(policy->model, "model-a");
  EXPECT_EQ(policy->effort, "high");
  EXPECT_TRUE(policy->prompt.starts_with("tp_"));
  EXPECT_EQ(rows("SELECT values_json FROM session_template_runs WHERE request_id=?", dbArgs(request))[0],
            R"({"done":"true","repo":"https://example.com/\u003ca\u003e\u0026b"})");

  // The start row holds only the name; a message that is not the launch's is refused.
  auto wrong = insertTemplateInput(first->sessionKey, first->message + " ", request);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "Template input does not match its recorded launch");
  auto start = insertTemplateInput(first->sessionKey, first->message, request);
  ASSERT_TRUE(start) << start.error().text();
  EXPECT_EQ(start->name, t.name);
  // The conversation row shows the template's name instead of the expanded message. Its kind and
  // the request id tie it to the launch.
  EXPECT_EQ(rows("SELECT role, content, message_kind, template_input_id FROM conversations WHERE id=?",
                 dbArgs(start->id)),
            std::vector<std::string>{"user|" + t.name + "|template_start|" + request});
}

TEST_P(TemplateDBTest, LaunchRefusalsWriteNothing) {
  const std::string id = stored(basic());
  // The same definition under another id, to show that a request id belongs to the template it was
  // first used with.
  const std::string other = stored(basic());
  // Saving accepts an effort that the model does not offer; only the launch compares it with the
  // configured levels.
  SessionTemplate effort = basic();
  effort.effort = "max";
  const std::string badEffort = stored(effort);
  // Inserted by SQL, since a save through saveSessionTemplate would clear needs_review.
  exec("INSERT INTO session_templates(id,definition,updated_at) VALUES('tpl_review',?,'x')",
       dbArgs(R"({"name":"R","skill":"s","needs_review":true})"));
  const std::string used = "0b7e2d4c-1f3a-4e5b-8c6d-7a8b9c0d1e2f";
  // This launch takes the request id for the first template and leaves one run in the tables.
  ASSERT_TRUE(prepareTemplateDefinition(id, used, {{"repo", "http://a.b"}}));
  const std::string before = launchRows();

  // Shared by several cases below. A refusal must leave the id unused, or a later case would get a
  // reused launch instead of its own error.
  const std::string fresh = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
  struct Case {
    std::string templateID, requestID;
    TemplateValues values;
    std::string error;
  };
  const Case cases[] = {
      {id, "abc", {}, "A valid request ID is required"},
      {other, used, {{"repo", "http://a.b"}}, "Request ID already belongs to another template"},
      {id, fresh, {{"repo", "http://a.b"}, {"extra", "1"}}, "Unknown input field: extra"},
      {id, fresh, {{"repo", "  "}}, "Missing required template fields: Repository (repo)"},
      {id, fresh, {{"repo", "mailto:x"}}, "Repository: enter a full http:// or https:// URL"},
      {badEffort, fresh, {{"repo", "http://a.b"}},
       "The selected model does not advertise effort \"max\"; edit the template and choose a supported level or "
       "model default"},
      {"tpl_review", fresh, {}, "Review and save this template in Session templates before starting it"},
  };
  for (const Case& c : cases) {
    auto r = prepareTemplateDefinition(c.templateID, c.requestID, c.values);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().text(), c.error);
  }
  auto missing = prepareTemplateDefinition(id, fresh, {});
  ASSERT_FALSE(missing);
  // The missing keys must still be found after a caller has wrapped the error with text of its
  // own, so code can read them without parsing the message.
  const auto* detail = errorAs<MissingTemplateFields>(Error::wrap("job", missing.error()));
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->keys, std::vector<std::string>{"repo"});

  // The hook runs inside the transaction: its failure undoes every insert.
  bool ran = false;
  auto hooked = prepareTemplateDefinition(id, fresh, {{"repo", "http://a.b"}}, std::nullopt,
                                          [&](DBTx& tx, const std::string& key) -> Status {
                                            // Reading the lock row through tx shows that it is
                                            // written before the hook is called and is visible to
                                            // it, though not yet committed.
                                            std::string seen;
                                            EXPECT_TRUE(tx.queryRow(Context::background(),
                                                                    "SELECT session_key FROM session_template_locks "
                                                                    "WHERE session_key=?",
                                                                    dbArgs(key), seen));
                                            // Without this flag a hook that was never called would
                                            // go unnoticed, as the check inside it would simply
                                            // not run.
                                            ran = true;
                                            return fail("job refused");
                                          });
  ASSERT_FALSE(hooked);
  EXPECT_TRUE(ran);
  // The hook's error reaches the caller with its text unchanged.
  EXPECT_EQ(hooked.error().text(), "job refused");
  EXPECT_EQ(launchRows(), before);

  // With a hook that succeeds the project is locked.
  auto withHook = prepareTemplateDefinition(id, fresh, {{"repo", "http://a.b"}}, std::nullopt,
                                            [](DBTx&, const std::string&) { return Status{}; });
  // The request id that failed with the first hook can be used again, since the rollback removed
  // its run.
  ASSERT_TRUE(withHook) << withHook.error().text();
  EXPECT_TRUE(getTemplatePolicy(agentDB().get(), withHook->sessionKey)->projectLocked);
}

TEST_P(TemplateDBTest, RenderingUseOnlyAndDefaultPrompt) {
  SessionTemplate t = basic();
  // A use-only template must not show its instructions to the user: the message carries just the
  // name and the fields, and the skill moves into the system prompt.
  t.allowView = false;
  // No value is given for note, so its default "a&b" is used. The help text appears as the field's
  // note, and both hold characters that the JSON escapes.
  t.fields.push_back({.key = "note", .label = "Note", .type = "text", .help = "x<y", .defaultValue = "a&b"});
  auto r = renderTemplate({{"repo", "http://h"}}, t);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->message,
            "Session template: Review\n\nRun the template's opening task using these user-provided fields:\n"
            "[\n  {\n    \"key\": \"repo\",\n    \"label\": \"Repository\",\n    \"note\": \"\",\n"
            "    \"value\": \"http://h\"\n  },\n  {\n    \"key\": \"note\",\n    \"label\": \"Note\",\n"
            "    \"note\": \"x\\u003cy\",\n    \"value\": \"a\\u0026b\"\n  }\n]");
  // The template has no prompt of its own, so the configured one comes first and the filled-in
  // skill follows it.
  EXPECT_EQ(r->systemPrompt, "Configured prompt\n\nOpening skill / task instructions for this template:\nReview http://h now.");

  // A blank template prompt takes the synced setting over the configured one.
  setSetting(Context::background(), "system_prompt", "Synced prompt");
  // With allowView unset the template is viewable again: the skill goes back into the message, and
  // the system prompt is the default alone.
  t.allowView.reset();
  r = renderTemplate({{"repo", "http://h"}}, t);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->systemPrompt, "Synced prompt");
  EXPECT_TRUE(r->message.starts_with("Session template: Review\n\nOpening skill / task instructions:\nReview http://h now.\n\n"
                                     "User-provided fields (values supplied for this task):\n["));

  SessionTemplate big = basic();
  big.systemPrompt = std::string(10, 'x') + "{{repo}}{{repo}}";
  // The type must change from url, because 8000 times the letter v would be refused as a URL
  // before any size check.
  big.fields[0].type = "textarea";
  auto tooLong = renderTemplate({{"repo", std::string(8000, 'v')}}, big);
  EXPECT_TRUE(tooLong);  // 16 KB fits
  big.systemPrompt.clear();
  // 17 copies of 8000 bytes make 136,000 bytes. A single value of 8000 is accepted, as the case
  // before shows, so it is the expanded total that is refused.
  for (int i = 0; i < 17; ++i) big.systemPrompt += "{{repo}}";
  tooLong = renderTemplate({{"repo", std::string(8000, 'v')}}, big);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().text(), "Expanded template is too long; shorten field values or repeated placeholders");
}

TEST_P(TemplateDBTest, MigrationMarksFirstTemplateMessages) {
  // Two runs, to cover both ways a conversation is linked to its launch: by its own session key,
  // and by the prompt id it shares with the run.
  addRun("req-own", "webui:own", R"({"name":"Own"})", "tp_own", "Opening M");
  addRun("req-shared", "webui:origin", R"({"name":"Shared"})", "tp_shared", "Opening S");
  // The fork has no run of its own; tp_shared is its only link to the launch of webui:origin.
  exec("INSERT INTO session_meta(session_key, prompt_id) VALUES('webui:fork','tp_shared')");
  auto add = [&](std::string_view key, std::string_view role, std::string_view content) {
    exec("INSERT INTO conversations(session_key, role, content) VALUES(?,?,?)", dbArgs(key, role, content));
  };
  add("webui:own", "user", "Opening M");
  add("webui:own", "user", "Opening M");  // not the first user row
  // The assistant's row comes first, so the migration must look for the first user row and not for
  // the first row.
  add("webui:fork", "assistant", "hi");
  add("webui:fork", "user", "Opening S");
  add("webui:other", "user", "Opening M");  // neither its run nor its prompt
  // SetUp has already run this once on an empty table, so the migration must also pick up rows
  // added after an earlier run.
  ASSERT_TRUE(ensureTemplateMessages(*agentDB()));
  ASSERT_TRUE(ensureTemplateMessages(*agentDB()));  // a second start changes nothing
  // A marked row has its text replaced by the name from the run's snapshot and receives the
  // request id. The other rows keep their text, and their two new columns stay empty.
  EXPECT_EQ(rows("SELECT session_key, content, message_kind, template_input_id FROM conversations ORDER BY id"),
            (std::vector<std::string>{"webui:own|Own|template_start|req-own", "webui:own|Opening M||",
                                      "webui:fork|hi||", "webui:fork|Shared|template_start|req-shared",
                                      "webui:other|Opening M||"}));
}

}  // namespace
}  // namespace kelto
