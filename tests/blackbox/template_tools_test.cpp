// The model's session-template tools over the real agent: a proposal that waits for the user's
// approval in the library, the update codes the user copies and rotates there, and what the model
// may read of a template that locks its system prompt. Codes never reach the log.
#include <gtest/gtest.h>

#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::json;

constexpr const char* kSession = "webui:tpl";
constexpr const char* kProposalRequestID = "3d4c5b6a-7e8f-4a9b-8c0d-1e2f3a4b5c6d";

class TemplateToolsAgentTest : public ToolAgentTest {
 protected:
  Json baseConfig() const override { return withWebUI(ToolAgentTest::baseConfig()); }

  // One tool call in one turn: the tool's text, with "Error: " kept so refusals show.
  std::string tool(const std::string& name, const Json& input) {
    const auto results = toolTurn(kSession, {{name, input}});
    EXPECT_EQ(results.size(), 1u);
    if (results.empty()) return {};
    std::string text = results[0];
    for (int header = 0; header < 2; ++header) text = text.substr(text.find('\n') + 1);
    return text;
  }
  Json toolJSON(const std::string& name, const Json& input) {
    const std::string text = tool(name, input);
    Json j = Json::parse(text, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << text;
    return j;
  }
  std::pair<int, Json> act(const Json& body) {
    auto r = uiRequest("POST", "/ui/api/session-templates", body.dump());
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
    return {r.status, Json::parse(r.body, nullptr, false)};
  }
  // One value of the database, without the shell's line end.
  std::string value(const std::string& statement) {
    std::string out = sql(statement);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  std::string updatedAt(const std::string& id) {
    return value("SELECT updated_at FROM session_templates WHERE id='" + id + "'");
  }
};

TEST_F(TemplateToolsAgentTest, AProposalWaitsForApprovalAndUpdatesNeedTheCurrentCode) {
  sql("INSERT INTO projects(id,name,created_at,updated_at) VALUES('prj_p','P','2026-01-01','2026-01-01')");
  sql(std::string("INSERT INTO session_meta(session_key,project_id) VALUES('") + kSession + "','prj_p')");
  const Json proposal = {{"request_id", kProposalRequestID},
                         {"template",
                          {{"name", "N"},
                           {"skill", "Do {{x}}"},
                           {"fields", Json::array({{{"key", "x"}, {"label", "X"}, {"type", "text"}}})}}}};
  const Json proposed = toolJSON("propose_session_template", proposal);
  ASSERT_EQ(proposed.value("status", ""), "pending_user_approval") << proposed.dump();
  const std::string id = proposed["template"]["id"];
  const Json stored = Json::parse(sql("SELECT definition FROM session_templates WHERE id='" + id + "'"));
  EXPECT_EQ(stored.value("needs_review", false), true);
  EXPECT_EQ(stored.value("project_id", ""), "prj_p");
  EXPECT_EQ(value("SELECT subject FROM operator_notifications"), "Template awaiting your review: N");
  EXPECT_EQ(toolJSON("propose_session_template", proposal).value("reused", false), true);
  Json other = proposal;
  other["template"]["name"] = "Other";
  EXPECT_NE(tool("propose_session_template", other).find("request_id was already used for a different proposal"),
            std::string::npos);

  // The user approves it in the library; from then on it has an update code.
  auto [approvedStatus, approved] =
      act({{"action", "approve_proposal"},
           {"id", id},
           {"expected_updated_at", updatedAt(id)},
           {"template", proposed["template"]}});
  ASSERT_EQ(approvedStatus, 200) << approved.dump();
  EXPECT_FALSE(approved["template"].contains("needs_review"));
  EXPECT_EQ(approved["template"].value("project_id", ""), "prj_p");
  auto [copyStatus, copied] = act({{"action", "copy_update_code"}, {"id", id}});
  ASSERT_EQ(copyStatus, 200) << copied.dump();
  const std::string first = copied["update_token"];
  EXPECT_EQ(first.size(), 47u);
  EXPECT_EQ(copied["ok"], true);
  EXPECT_EQ(act({{"action", "copy_update_code"}, {"id", id}}).second["update_token"], first);
  const std::string second = act({{"action", "rotate_update_code"}, {"id", id}}).second["update_token"];
  ASSERT_EQ(second.size(), 47u);
  EXPECT_NE(second, first);

  Json update = {{"template_id", id},
                 {"update_token", first},
                 {"expected_updated_at", updatedAt(id)},
                 {"template", {{"name", "N2"}, {"skill", "Do it again"}}}};
  EXPECT_NE(tool("update_session_template", update)
                .find("Invalid or revoked update code for this template. Ask the user to copy its update code from "
                      "Session templates"),
            std::string::npos);
  update["update_token"] = second;
  EXPECT_EQ(toolJSON("update_session_template", update).value("updated", false), true);
  EXPECT_EQ(Json::parse(sql("SELECT definition FROM session_templates WHERE id='" + id + "'")).value("name", ""),
            "N2");

  const std::string log = agent->log();
  EXPECT_EQ(log.find(first), std::string::npos);
  EXPECT_EQ(log.find(second), std::string::npos);
}

TEST_F(TemplateToolsAgentTest, ALockedSystemPromptShowsOnlyWithTheCode) {
  auto [savedStatus, saved] = act({{"action", "save"},
                                   {"template",
                                    {{"name", "Locked"},
                                     {"system_prompt", "House rules"},
                                     {"skill", "Go"},
                                     {"locks", {{"system_prompt", true}}}}}});
  ASSERT_EQ(savedStatus, 200) << saved.dump();
  const std::string id = saved["template"]["id"];
  const Json hidden = toolJSON("session_templates", {{"template_id", id}});
  EXPECT_EQ(hidden.value("system_prompt_hidden", false), true) << hidden.dump();
  EXPECT_FALSE(hidden["editable_template"].contains("system_prompt"));

  const std::string code = act({{"action", "copy_update_code"}, {"id", id}}).second["update_token"];
  const Json shown = toolJSON("session_templates", {{"template_id", id}, {"update_token", code}});
  EXPECT_EQ(shown.value("system_prompt_hidden", true), false) << shown.dump();
  EXPECT_EQ(shown["editable_template"].value("system_prompt", ""), "House rules");

  EXPECT_EQ(act({{"action", "revoke_update_code"}, {"id", id}}).second, Json::parse(R"({"update_token":"","ok":true})"));
  EXPECT_NE(tool("session_templates", {{"template_id", id}, {"update_token", code}}).find("Invalid or revoked"),
            std::string::npos);
}

}  // namespace
}  // namespace kelto::testing
