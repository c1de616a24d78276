// The session-template tools on both back ends: refused input writes nothing, the project scope of
// the listing, what inspecting shows with and without the update code, the conditional update,
// idempotent proposals, the update codes' life and the approval of a proposal.
#include "subagents/template_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/request_context.hpp"
#include "projects/tests/project_db_fixture.hpp"
#include "session/session_schema.hpp"
#include "subagents/subagent_services.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kRequestID = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kInvalidCode =
    "Invalid or revoked update code for this template. Ask the user to copy its update code from Session templates";

Json with(Json j, const Json& patch) {
  j.update(patch);
  return j;
}

class TemplateToolsTest : public OnEachDBBackend<ProjectDBTest> {
 protected:
  void SetUp() override {
    OnEachDBBackend<ProjectDBTest>::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The tables the notification triggers read, as their owners' schema steps make them.
    exec("CREATE TABLE agent_tasks (id INTEGER PRIMARY KEY AUTOINCREMENT, subject TEXT NOT NULL, "
         "status TEXT NOT NULL DEFAULT 'pending', blocked_by TEXT NOT NULL DEFAULT '[]', "
         "progress TEXT NOT NULL DEFAULT '', result TEXT NOT NULL DEFAULT '', owner_session TEXT NOT NULL DEFAULT '')");
    exec("CREATE TABLE agent_work (id INTEGER PRIMARY KEY AUTOINCREMENT, session_key TEXT NOT NULL, "
         "goal TEXT NOT NULL, status TEXT NOT NULL DEFAULT 'active', reason TEXT NOT NULL DEFAULT '')");
    exec("CREATE TABLE local_schedules (id INTEGER PRIMARY KEY AUTOINCREMENT, session_key TEXT NOT NULL, "
         "name TEXT NOT NULL)");
    exec("CREATE TABLE local_schedule_runs (id INTEGER PRIMARY KEY AUTOINCREMENT, schedule_id INTEGER NOT NULL, "
         "status TEXT NOT NULL)");
    const Status notices = ensureNotifications(*agentDB());
    ASSERT_TRUE(notices) << notices.error().text();
    Config c = *config();
    c.standalone = true;
    publishConfig(c);
    projectA_ = saveNamed("A");
    projectB_ = saveNamed("B");
    assign("webui:a", projectA_);
    assign("webui:b", projectB_);
  }

  Result<std::string> call(const std::string& key, std::string_view tool, std::string_view input) {
    return executeSessionTemplateTool(withSessionKeyValue(Context::background(), key), tool, input);
  }
  Json ok(const std::string& key, std::string_view tool, const Json& input) {
    auto r = call(key, tool, dumpJSON(input));
    EXPECT_TRUE(r) << tool << ": " << r.error().text();
    return r ? Json::parse(*r) : Json();
  }
  std::string refused(const std::string& key, std::string_view tool, const Json& input) {
    auto r = call(key, tool, dumpJSON(input));
    EXPECT_FALSE(r) << tool << " answered " << *r;
    return r ? std::string() : r.error().text();
  }

  std::string saved(SessionTemplate t) {
    auto s = saveSessionTemplate(std::move(t));
    EXPECT_TRUE(s) << s.error().text();
    return s ? s->id : "";
  }
  // Rows the validation of a local save would refuse (use-only, remote) go in as they are.
  void stored(const SessionTemplate& t) {
    exec("INSERT INTO session_templates(id, definition, updated_at) VALUES(?, ?, ?)",
         dbArgs(t.id, encodeSessionTemplate(t), t.updatedAt));
  }
  std::string updatedAt(const std::string& id) { return getSessionTemplate(id).value_or(SessionTemplate{}).updatedAt; }
  std::string code(const std::string& id, std::string_view action = "copy_update_code") {
    auto c = operatorTemplateUpdateCode(id, action);
    EXPECT_TRUE(c) << c.error().text();
    return c.value_or("");
  }
  // Everything the tools and the code operations write.
  std::string written() {
    std::string out;
    for (std::string_view table : {"session_templates", "session_template_update_keys",
                                   "session_template_agent_requests", "operator_notifications"})
      out += rows(fmt::format("SELECT COUNT(*) FROM {}", table))[0] + " ";
    return out + rows("SELECT COALESCE(MAX(updated_at), '') FROM session_templates")[0];
  }

  std::string projectA_, projectB_;
};

SessionTemplate lockedTemplate() {
  SessionTemplate t{.name = "Locked", .systemPrompt = "Secret rules", .skill = "Do {{x}}"};
  t.locks.systemPrompt = true;
  t.fields = {{.key = "x", .label = "X", .type = "text"}};
  return t;
}

TEST_P(TemplateToolsTest, RefusedInputWritesNothing) {
  const std::string id = saved({.name = "T", .skill = "S"});
  const std::string valid = code(id);
  const std::string before = written();
  const Json tpl = {{"name", "N"}, {"skill", "S"}};
  const Json update = {
      {"template_id", id}, {"update_token", valid}, {"expected_updated_at", updatedAt(id)}, {"template", tpl}};
  struct Case {
    std::string tool, input, want;
  };
  const std::vector<Case> cases = {
      {"session_templates", std::string(262145, ' '), "Template request is too large"},
      {"session_templates", R"({"template_id":"x","extra":1})", "Invalid template tool parameters"},
      {"session_templates", R"({"limit":"5"})", "Invalid template tool parameters"},
      {"session_templates", "[1]", "Invalid template tool parameters"},
      {"session_templates", R"({"limit":5} {"limit":6})", "Expected one JSON object"},
      {"session_templates", R"({"limit":51})", "Use offset >= 0 and limit 1–50"},
      {"session_templates", R"({"template_id":"plimbo_abc"})", "Select a local template_id from session_templates"},
      {"session_templates", R"({"template_id":"tpl_missing"})", "Template not found"},
      {"update_session_template", R"({"template":{}})", "Select a local template_id from session_templates"},
      {"update_session_template", dumpJSON(with(update, {{"expected_updated_at", "2020-01-01T00:00:00Z"}})),
       "Template changed; read session_templates again before updating"},
      {"update_session_template", dumpJSON(with(update, {{"template", {{"name", "N"}, {"project_id", ""}}}})),
       "template.project_id is not editable by agents"},
      {"update_session_template", dumpJSON(with(update, {{"template", nullptr}})), "template must be an object"},
      {"update_session_template", dumpJSON(with(update, {{"update_token", valid + std::string(101 - 47, 'x')}})),
       kInvalidCode},
      {"update_session_template", dumpJSON(with(update, {{"update_token", ""}})), kInvalidCode},
      {"propose_session_template", dumpJSON(Json{{"request_id", "not-a-uuid"}, {"template", tpl}}),
       "request_id must be a UUID; reuse it when retrying this proposal"},
      {"propose_session_template", dumpJSON(Json{{"request_id", kRequestID}, {"template", {{"name", "N"}}}}),
       "Opening skill is required"},
      {"propose_session_template",
       dumpJSON(Json{{"request_id", kRequestID}, {"template", {{"name", "N"}, {"skill", "S"}, {"needs_review", false}}}}),
       "template.needs_review is not editable by agents"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input.substr(0, 120));
    auto r = call("webui:a", c.tool, c.input);
    ASSERT_FALSE(r) << *r;
    EXPECT_THAT(r.error().text(), HasSubstr(c.want));
  }
  EXPECT_EQ(written(), before);

  // Outside a standalone conversation the tools do nothing at all.
  EXPECT_EQ(refused("", "session_templates", Json::object()), "Template tools require a standalone conversation");
  Config c = *config();
  c.standalone = false;
  publishConfig(c);
  EXPECT_EQ(refused("webui:a", "session_templates", Json::object()), "Template tools require a standalone conversation");
  EXPECT_TRUE(sessionTemplateToolDefinitions("webui:a").empty());
}

TEST_P(TemplateToolsTest, TheListShowsTheProjectAndGlobalTemplatesOnly) {
  const std::string global = saved({.name = "Global", .skill = "S"});
  const std::string ownA = saved({.name = "Own A", .projectID = projectA_, .skill = "S"});
  saved({.name = "Own B", .projectID = projectB_, .skill = "S"});
  const Json proposed = ok("webui:a", "propose_session_template",
                           {{"request_id", kRequestID}, {"template", {{"name", "Proposed"}, {"skill", "S"}}}});
  const std::string proposal = proposed["template"]["id"];

  const Json page = ok("webui:a", "session_templates", Json::object());
  std::vector<std::string> names;
  for (const Json& t : page["templates"]) names.push_back(t["name"]);
  EXPECT_THAT(names, ElementsAre("Proposed", "Own A", "Global"));
  EXPECT_EQ(page["total"], 3);
  EXPECT_EQ(page["has_more"], false);
  EXPECT_EQ(page["templates"][0]["needs_review"], true);
  EXPECT_EQ(page["templates"][0]["project_id"], projectA_);
  EXPECT_EQ(page["templates"][1]["needs_review"], false);

  const Json second = ok("webui:a", "session_templates", {{"offset", 1}, {"limit", 1}});
  EXPECT_EQ(second["templates"].size(), 1u);
  EXPECT_EQ(second["templates"][0]["id"], ownA);
  EXPECT_EQ(second["has_more"], true);
  const Json past = ok("webui:a", "session_templates", {{"offset", 9}});
  EXPECT_EQ(past["offset"], 3);
  EXPECT_TRUE(past["templates"].empty());

  EXPECT_EQ(refused("webui:b", "session_templates", {{"template_id", ownA}}),
            "Template belongs to another project; subagents must stay in their parent's project");
  EXPECT_EQ(ok("webui:b", "session_templates", {{"template_id", global}})["template"]["name"], "Global");
  EXPECT_EQ(proposal.substr(0, 4), "tpl_");
}

TEST_P(TemplateToolsTest, LockedInstructionsShowOnlyWithTheTemplatesCode) {
  const std::string id = saved(lockedTemplate());
  const std::string other = saved({.name = "Other", .skill = "S"});
  const Json hidden = ok("webui:a", "session_templates", {{"template_id", id}});
  EXPECT_EQ(hidden["system_prompt_hidden"], true);
  EXPECT_FALSE(hidden["editable_template"].contains("system_prompt"));
  EXPECT_EQ(hidden["editable_template"]["skill"], "Do {{x}}");
  EXPECT_EQ(hidden["template"]["system_prompt"], "");

  const std::string valid = code(id);
  const Json shown = ok("webui:a", "session_templates", {{"template_id", id}, {"update_token", valid}});
  EXPECT_EQ(shown["system_prompt_hidden"], false);
  EXPECT_EQ(shown["editable_template"]["system_prompt"], "Secret rules");
  const Json editableKeys = templateEditableSchema()["properties"];
  for (const auto& [key, value] : shown["editable_template"].items()) EXPECT_TRUE(editableKeys.contains(key)) << key;

  // Another template's code, or a wrong one, fails the call.
  EXPECT_EQ(refused("webui:a", "session_templates", {{"template_id", id}, {"update_token", code(other)}}), kInvalidCode);
  EXPECT_EQ(refused("webui:a", "session_templates", {{"template_id", id}, {"update_token", valid + "x"}}), kInvalidCode);

  // A full replacement of a locked template must carry the system prompt it was shown.
  const Json update = {{"template_id", id},
                       {"update_token", valid},
                       {"expected_updated_at", updatedAt(id)},
                       {"template", hidden["editable_template"]}};
  EXPECT_EQ(refused("webui:a", "update_session_template", update),
            "Read session_templates with update_token first and include system_prompt in the complete replacement");
  Json edited = shown["editable_template"];
  edited["system_prompt"] = "New rules";
  const Json done = ok("webui:a", "update_session_template",
                       {{"template_id", id}, {"update_token", valid}, {"expected_updated_at", updatedAt(id)},
                        {"template", edited}});
  EXPECT_EQ(done["updated"], true);
  EXPECT_EQ(getSessionTemplate(id)->systemPrompt, "New rules");
}

TEST_P(TemplateToolsTest, UseOnlyTemplatesNeverShowTheirInstructionsNorChange) {
  SessionTemplate t = lockedTemplate();
  t.id = "tpl_useonly";
  t.allowView = false;
  t.updatedAt = "2026-01-01T00:00:00Z";
  stored(t);
  // The codes are refused for it, so no code row can exist; one planted by hand changes nothing.
  EXPECT_EQ(operatorTemplateUpdateCode(t.id, "copy_update_code").error().text(),
            "Update codes are available only for approved, editable local templates");
  const std::string planted = "ktu_planted";
  exec("INSERT INTO session_template_update_keys(template_id, secret_hash, ciphertext) VALUES(?, ?, 'x')",
       dbArgs(t.id, templateTokenHash(planted)));
  for (const std::string token : {"", "ktu_planted"}) {
    Json in = {{"template_id", t.id}};
    if (!token.empty()) in["update_token"] = token;
    const Json r = ok("webui:a", "session_templates", in);
    EXPECT_EQ(r["system_prompt_hidden"], true);
    EXPECT_EQ(r["template"]["system_prompt"], "");
    EXPECT_EQ(r["template"]["skill"], "");
    EXPECT_FALSE(r["editable_template"].contains("system_prompt"));
    EXPECT_FALSE(r["editable_template"].contains("skill"));
  }
  EXPECT_EQ(refused("webui:a", "update_session_template",
                    {{"template_id", t.id},
                     {"update_token", planted},
                     {"expected_updated_at", t.updatedAt},
                     {"template", {{"name", "N"}, {"skill", "S"}}}}),
            "Only the user can review and approve this template in Session templates");
}

TEST_P(TemplateToolsTest, AnUpdateNeedsTheCurrentCodeAndVersionInOneStatement) {
  const std::string id = saved({.name = "T", .projectID = projectA_, .skill = "Old"});
  const std::string first = code(id);
  const std::string version = updatedAt(id);
  auto hash = checkTemplateUpdateToken(Context::background(), id, first);
  ASSERT_TRUE(hash) << hash.error().text();
  SessionTemplate next = decodeAgentTemplate(R"({"name":"T2","skill":"New"})", *getSessionTemplate(id)).value();
  EXPECT_EQ(next.projectID, projectA_);

  // The code rotated between the check and the write: the write finds no row.
  const std::string second = code(id, "rotate_update_code");
  auto lost = replaceTemplateWithToken(Context::background(), version, *hash, next);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().text(),
            "Template changed, was deleted, or its update code was revoked. Read it again before retrying");
  EXPECT_EQ(getSessionTemplate(id)->skill, "Old");

  const Json update = {{"template_id", id},
                       {"update_token", first},
                       {"expected_updated_at", version},
                       {"template", {{"name", "T2"}, {"skill", "New"}}}};
  EXPECT_EQ(refused("webui:a", "update_session_template", update), kInvalidCode);
  const Json done = ok("webui:a", "update_session_template", with(update, {{"update_token", second}}));
  EXPECT_EQ(done, Json::parse(R"({"template_id":")" + id +
                              R"(","updated":true,"message":"Template updated. Existing conversations keep their saved instructions."})"));
  const SessionTemplate now = *getSessionTemplate(id);
  EXPECT_EQ(now.skill, "New");
  EXPECT_EQ(now.projectID, projectA_);
  EXPECT_NE(now.updatedAt, version);
  EXPECT_THAT(rows("SELECT updated_at FROM session_templates WHERE id=?", dbArgs(id)), ElementsAre(now.updatedAt));
  // The same version again is stale now.
  EXPECT_EQ(refused("webui:a", "update_session_template", with(update, {{"update_token", second}})),
            "Template changed; read session_templates again before updating");
}

TEST_P(TemplateToolsTest, AProposalIsRecordedOncePerConversationAndRequest) {
  const Json tpl = {{"name", "N"},
                    {"skill", "Do {{x}}"},
                    {"fields", Json::array({{{"key", "x"}, {"label", "X"}, {"type", "text"}}})}};
  const Json first = ok("webui:a", "propose_session_template", {{"request_id", kRequestID}, {"template", tpl}});
  EXPECT_EQ(first["status"], "pending_user_approval");
  const std::string id = first["template"]["id"];
  const SessionTemplate t = *getSessionTemplate(id);
  EXPECT_TRUE(t.needsReview);
  EXPECT_EQ(t.proposedBy, "webui:a");
  EXPECT_EQ(t.projectID, projectA_);
  EXPECT_THAT(rows("SELECT subject || '|' || body FROM operator_notifications"),
              ElementsAre("Template awaiting your review: N|Open Session templates, review the proposed instructions "
                          "and settings, then choose Approve and save or delete the proposal. Template ID: " +
                          id));

  const std::string before = written();
  const Json again = ok("webui:a", "propose_session_template", {{"request_id", kRequestID}, {"template", tpl}});
  EXPECT_EQ(again["reused"], true);
  EXPECT_EQ(again["template_id"], id);
  EXPECT_EQ(refused("webui:a", "propose_session_template",
                    {{"request_id", kRequestID}, {"template", {{"name", "Other"}, {"skill", "S"}}}}),
            "request_id was already used for a different proposal");
  EXPECT_EQ(written(), before);

  // Pending: no update, no code.
  EXPECT_EQ(refused("webui:a", "update_session_template",
                    {{"template_id", id}, {"update_token", "x"}, {"expected_updated_at", t.updatedAt}, {"template", tpl}}),
            "Only the user can review and approve this template in Session templates");
  EXPECT_FALSE(operatorTemplateUpdateCode(id, "copy_update_code"));

  // Another conversation's request with the same id is its own proposal.
  const Json elsewhere = ok("webui:b", "propose_session_template", {{"request_id", kRequestID}, {"template", tpl}});
  EXPECT_NE(elsewhere["template"]["id"], id);
  EXPECT_EQ(elsewhere["template"]["project_id"], projectB_);
}

TEST_P(TemplateToolsTest, UpdateCodesCopyRotateRevokeAndGoWithTheirTemplate) {
  const std::string id = saved({.name = "T", .skill = "S"});
  EXPECT_EQ(operatorTemplateUpdateCode(id, "show_update_code").error().text(), "Unknown update code action");
  EXPECT_EQ(operatorTemplateUpdateCode("tpl_missing", "copy_update_code").error().text(), "Template not found");

  const std::string first = code(id);
  EXPECT_EQ(first.size(), 47u);
  EXPECT_EQ(first.substr(0, 4), "ktu_");
  EXPECT_EQ(first.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 4),
            std::string::npos);
  EXPECT_EQ(code(id), first);
  // Only the hash and the sealed copy are stored.
  EXPECT_THAT(rows("SELECT secret_hash FROM session_template_update_keys"), ElementsAre(templateTokenHash(first)));
  EXPECT_THAT(rows("SELECT ciphertext FROM session_template_update_keys"), ElementsAre(Not(HasSubstr(first))));

  const std::string second = code(id, "rotate_update_code");
  EXPECT_NE(second, first);
  EXPECT_FALSE(checkTemplateUpdateToken(Context::background(), id, first));
  EXPECT_TRUE(checkTemplateUpdateToken(Context::background(), id, second));
  EXPECT_EQ(code(id), second);

  EXPECT_EQ(code(id, "revoke_update_code"), "");
  EXPECT_EQ(code(id, "revoke_update_code"), "");
  EXPECT_FALSE(checkTemplateUpdateToken(Context::background(), id, second));

  const std::string third = code(id);
  EXPECT_NE(third, second);
  exec("DELETE FROM session_templates WHERE id=?", dbArgs(id));
  EXPECT_THAT(rows("SELECT COUNT(*) FROM session_template_update_keys"), ElementsAre("0"));
}

TEST_P(TemplateToolsTest, ApprovalTakesTheUsersEditsOfAnUnchangedProposal) {
  const Json proposed = ok("webui:a", "propose_session_template",
                           {{"request_id", kRequestID}, {"template", {{"name", "N"}, {"skill", "S"}}}});
  const std::string id = proposed["template"]["id"];
  const std::string version = proposed["template"]["updated_at"];
  SessionTemplate edited{.name = "Edited", .projectID = projectA_, .skill = "S2"};

  EXPECT_EQ(approveTemplateProposal(id, "", edited).error().text(), "Proposal changed. Reopen it before approving");
  EXPECT_EQ(approveTemplateProposal(id, "2020-01-01T00:00:00Z", edited).error().text(),
            "Proposal changed. Reopen it before approving");
  auto approved = approveTemplateProposal(id, version, edited);
  ASSERT_TRUE(approved) << approved.error().text();
  EXPECT_EQ(approved->id, id);
  const SessionTemplate now = *getSessionTemplate(id);
  EXPECT_EQ(now.name, "Edited");
  EXPECT_FALSE(now.needsReview);
  EXPECT_EQ(now.proposedBy, "");
  EXPECT_EQ(now.projectName, "A");
  EXPECT_EQ(approveTemplateProposal(id, now.updatedAt, edited).error().text(), "Pending agent proposal not found");
  // An ordinary template now: it gets a code, and the retried request still answers reused.
  EXPECT_EQ(code(id).size(), 47u);
  EXPECT_EQ(ok("webui:a", "propose_session_template",
               {{"request_id", kRequestID}, {"template", {{"name", "N"}, {"skill", "S"}}}})["reused"],
            true);
}

TEST(TemplateToolDefinitionsTest, OfferedToAStandaloneConversationWithTheEditableSchema) {
  const Config saved = *config();
  Config c = saved;
  c.standalone = true;
  publishConfig(c);
  std::vector<std::string> names;
  for (const ToolDefinition& d : sessionTemplateToolDefinitions("webui:a")) names.push_back(d.name);
  EXPECT_THAT(names, ElementsAre("session_templates", "update_session_template", "propose_session_template"));
  EXPECT_TRUE(sessionTemplateToolDefinitions("").empty());
  publishConfig(saved);

  const Json schema = templateEditableSchema();
  EXPECT_EQ(schema["properties"].size(), 11u);
  EXPECT_EQ(schema["required"], Json({"name", "skill"}));
  EXPECT_EQ(schema["additionalProperties"], false);
  EXPECT_EQ(templateTokenHash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(TemplateToolsTest);

}  // namespace
}  // namespace kelto::testing
