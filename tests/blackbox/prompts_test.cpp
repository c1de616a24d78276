// Saved system prompts over the real agent: the table a start prepares, the prompt dialog's
// route with its guards, the soul a turn's model request carries, protected template prompts and
// the start-up rewrite of template opening messages.
#include <regex>

#include <gtest/gtest.h>

#include "chat_agent.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::json;

class PromptsTest : public WebUIAgentTest {
 protected:
  Json extraConfig() const override { return {{"system_prompt", "Default soul."}}; }

  struct Answer {
    int status;
    Json body;
  };
  Answer prompts(const Json& body) {
    auto r = uiRequest("POST", "/ui/api/prompts", body.dump());
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
    return {r.status, Json::parse(r.body, nullptr, false)};
  }
  Json view(const std::string& session) {
    auto r = uiRequest("GET", "/ui/api/prompts?session=" + session);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  }
  std::string lastSystemText() {
    auto sent = chatRequests();
    if (sent.empty()) return {};
    const Json body = sent.back().json();
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "system") return m["content"].is_string() ? m["content"].get<std::string>() : m["content"].dump();
    return {};
  }
  bool logHas(const std::string& text) { return agent->log().find(text) != std::string::npos; }
  std::string configPrompt() {
    auto text = readFile(dir.file("config.json"));
    return text ? Json::parse(*text, nullptr, false).value("system_prompt", "") : "";
  }
};

TEST_F(PromptsTest, TableSaveAndView) {
  const std::string columns = "SELECT group_concat(name || ':' || type || ':' || \"notnull\" || ':' || pk, ',') "
                              "FROM pragma_table_info('custom_prompts')";
  const std::string schema = sql(columns);
  EXPECT_EQ(schema, "id:TEXT:0:1,name:TEXT:1:0,body:TEXT:1:0,created_at:TEXT:1:0,updated_at:TEXT:1:0\n");
  agent.reset();
  startAgent();
  EXPECT_EQ(sql(columns), schema);

  auto saved = prompts({{"action", "save"}, {"name", std::string(61, 'x')}, {"body", "Hello  \n\n"}});
  ASSERT_EQ(saved.status, 200) << saved.body.dump();
  const Json& p = saved.body["prompt"];
  EXPECT_EQ(p["name"], std::string(60, 'x'));
  EXPECT_EQ(p["body"], "Hello");
  const std::string id = p.value("id", "");
  EXPECT_TRUE(std::regex_match(id, std::regex("^p[0-9a-f]{10}$"))) << id;
  EXPECT_TRUE(logHas("[prompts] saved \"" + std::string(60, 'x') + "\" (" + id + ", 5 chars)")) << agent->log();

  const Json v = view("webui:local");
  EXPECT_EQ(v["default"], (Json{{"body", "Default soul."}, {"source", "config"}}));
  EXPECT_EQ(v["session"], (Json{{"id", ""}, {"name", ""}}));
  ASSERT_EQ(v["prompts"].size(), 1u) << v.dump();
  EXPECT_EQ(v["prompts"][0]["id"], id);
  EXPECT_EQ(v["prompts"][0]["body"], "Hello");
}

TEST_F(PromptsTest, DefaultPromptEditsAndRefusals) {
  const std::string before = *readFile(dir.file("config.json"));
  auto blank = prompts({{"action", "default"}, {"body", "   "}});
  EXPECT_EQ(blank.status, 400);
  EXPECT_EQ(blank.body, (Json{{"error", "the default prompt cannot be empty"}}));
  EXPECT_EQ(*readFile(dir.file("config.json")), before);
  auto unknown = prompts({{"action", "x"}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(unknown.body, (Json{{"error", "action must be save, delete or default"}}));

  auto edited = prompts({{"action", "default"}, {"body", "Be terse.\n"}});
  ASSERT_EQ(edited.status, 200) << edited.body.dump();
  EXPECT_EQ(edited.body["default"]["body"], "Be terse.");
  EXPECT_EQ(configPrompt(), "Be terse.");
  EXPECT_TRUE(logHas("[prompts] default system prompt edited from the chat (9 chars)")) << agent->log();

  // Guards: the body, the method and the origin.
  auto bad = uiRequest("POST", "/ui/api/prompts", "{");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(Json::parse(bad.body, nullptr, false), (Json{{"error", "invalid JSON"}}));
  auto huge = uiRequest("POST", "/ui/api/prompts",
                        Json{{"action", "default"}, {"body", std::string((1 << 20) + 10, 'b')}}.dump());
  EXPECT_EQ(huge.status, 400);
  auto put = uiRequest("PUT", "/ui/api/prompts", "{}");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(Json::parse(put.body, nullptr, false), (Json{{"error", "method not allowed"}}));
  for (const auto& [type, origin] : std::vector<std::pair<std::string, std::string>>{
           {"text/plain", "http://127.0.0.1:" + std::to_string(port)}, {"application/json", "http://evil.example"}}) {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url("/ui/api/prompts");
    req.headers.add("Cookie", "zkui=" + cookie);
    req.headers.add("Content-Type", type);
    req.headers.add("Origin", origin);
    req.body = Json{{"action", "default"}, {"body", "Evil"}}.dump();
    EXPECT_EQ(send(std::move(req)).status, 403) << type << " " << origin;
  }
  EXPECT_EQ(configPrompt(), "Be terse.");
}

TEST_F(PromptsTest, TurnsCarryTheSavedPromptUntilItIsDeleted) {
  auto saved = prompts({{"action", "save"}, {"name", "Greeter"}, {"body", "Hello"}});
  ASSERT_EQ(saved.status, 200);
  const std::string id = saved.body["prompt"]["id"];
  sql("INSERT INTO session_meta(session_key, prompt_id) VALUES('webui:s1', '" + id + "')");
  chat("hi", "webui:s1");
  EXPECT_NE(lastSystemText().find("Hello"), std::string::npos);
  EXPECT_EQ(lastSystemText().find("Default soul."), std::string::npos);
  EXPECT_EQ(view("webui:s1")["session"], (Json{{"id", id}, {"name", "Greeter"}}));

  ASSERT_EQ(prompts({{"action", "delete"}, {"id", id}}).status, 200);
  EXPECT_TRUE(logHas("[prompts] deleted " + id));
  chat("again", "webui:s1");
  EXPECT_NE(lastSystemText().find("Default soul."), std::string::npos);
  EXPECT_EQ(view("webui:s1")["session"], (Json{{"id", ""}, {"name", ""}}));
  EXPECT_EQ(sql("SELECT COALESCE(prompt_id, 'null') FROM session_meta WHERE session_key='webui:s1'"), "null\n");
}

TEST_F(PromptsTest, ProtectedTemplatePromptsStayHidden) {
  sql("INSERT INTO custom_prompts(id,name,body,created_at,updated_at) VALUES('tp_1','Template: T','Secret','x','x');"
      "INSERT INTO session_template_runs(request_id,session_key,template_id,prompt_id,snapshot,values_json,"
      "initial_message,created_at) VALUES('r1','webui:tpl_1','tpl_x','tp_1','{\"allow_view\":false,\"name\":\"T\"}',"
      "'{}','M','x');"
      "INSERT INTO session_meta(session_key, prompt_id) VALUES('webui:tpl_1','tp_1')");
  for (const char* action : {"save", "delete"}) {
    auto a = prompts({{"action", action}, {"id", "tp_1"}, {"name", "n"}, {"body", "b"}});
    EXPECT_EQ(a.status, 403) << action;
    EXPECT_EQ(a.body, (Json{{"error", "Protected template instructions cannot be edited, deleted or copied"}}));
  }
  EXPECT_EQ(sql("SELECT body FROM custom_prompts WHERE id='tp_1'"), "Secret\n");
  const Json v = view("webui:tpl_1");
  ASSERT_EQ(v["prompts"].size(), 1u) << v.dump();
  EXPECT_EQ(v["prompts"][0]["id"], "tp_1");
  EXPECT_EQ(v["prompts"][0]["allow_view"], false);
  EXPECT_FALSE(v["prompts"][0].contains("body"));
  EXPECT_EQ(view("webui:local")["prompts"], Json::array());  // listed only for its conversation
}

TEST_F(PromptsTest, RestartMarksTemplateOpeningMessages) {
  const std::string opening = "Session template: T\n\nOpening skill / task instructions:\nDo it.";
  agent.reset();
  sql("INSERT INTO session_template_runs(request_id,session_key,template_id,prompt_id,snapshot,values_json,"
      "initial_message,created_at) VALUES('6f1c7b3e-2a4d-4c8e-9b1a-0d2e3f4a5b6c','webui:tpl_1','tpl_x','tp_1',"
      "'{\"name\":\"T\"}','{}','" + opening + "','x');"
      "INSERT INTO conversations(session_key, role, content) VALUES('webui:tpl_1','user','" + opening + "');"
      "INSERT INTO conversations(session_key, role, content) VALUES('webui:tpl_1','assistant','Done.')");
  startAgent();
  EXPECT_EQ(sql("SELECT content, message_kind, template_input_id FROM conversations WHERE role='user'"),
            "T|template_start|6f1c7b3e-2a4d-4c8e-9b1a-0d2e3f4a5b6c\n");
  chat("next", "webui:tpl_1");
  auto sent = chatRequests();
  ASSERT_FALSE(sent.empty());
  bool carried = false;
  const Json body = sent.back().json();
  for (const auto& m : body["messages"]) {
    if (m.value("role", "") == "user" && m["content"].dump().find("Opening skill") != std::string::npos) carried = true;
  }
  EXPECT_TRUE(carried) << body.dump();
}

}  // namespace
}  // namespace kelto::testing
