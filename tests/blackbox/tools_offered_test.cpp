// The tools a turn's model is offered, as the request to the model carries them, and a permission
// change that shows in the next turn.
#include <gtest/gtest.h>

#include "chat_agent.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The fixture sets up an agent with two peers, and the test runs a turn and reads the tool list
// out of the last request that the model received. What is checked is therefore what the model
// sees, not the agent's own catalogue.
class ToolsOfferedTest : public ChatAgentTest {
 protected:
  Json extraConfig() const override {
    // The peers differ in one right, so the descriptions can be told apart: send_message must name
    // A and B, assign_task only B.
    return {
        {"allowed_peers", Json::array({{{"name", "A"}, {"can_message", true}},
                                       {{"name", "B"}, {"can_message", true}, {"can_assign_task", true}}})}};
  }

  // The offered tools of the latest request, by name, in order.
  std::vector<Json> lastTools() {
    auto sent = chatRequests();
    // With no request recorded the list is empty, and the test then stops at its size check.
    if (sent.empty()) return {};
    std::vector<Json> out;
    const Json body = sent.back().json();
    for (const auto& t : body["tools"]) out.push_back(t["function"]);
    return out;
  }
  static std::vector<std::string> names(const std::vector<Json>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t["name"]);
    return out;
  }
  // Positions count from 0, so -1 for a missing tool is lower than any real position and fails the
  // order check too.
  static std::ptrdiff_t at(const std::vector<std::string>& list, const std::string& name) {
    auto it = std::ranges::find(list, name);
    return it == list.end() ? -1 : it - list.begin();
  }
  // The pointer leads into the caller's vector and is valid only as long as that vector is; it is
  // null when the tool is not offered.
  static const Json* tool(const std::vector<Json>& tools, const std::string& name) {
    for (const auto& t : tools)
      if (t["name"] == name) return &t;
    return nullptr;
  }
};

TEST_F(ToolsOfferedTest, CatalogueOrderSchemasAndALivePermissionChange) {
  // switch_model is offered only in a project that lets the agent switch models.
  sql("INSERT INTO projects(id, name, created_at, updated_at, allow_model_switch) VALUES('j1', 'P', 't', 't', 1);"
      "INSERT INTO session_meta(session_key, project_id) VALUES('s1', 'j1')");
  chat("hello", "s1");
  const auto tools = lastTools();
  const auto got = names(tools);
  const std::vector<std::string> head = {"list_models", "show_image", "switch_model", "execution_history",
                                         "shell",       "file_read",  "file_write",   "file_list",
                                         "web_search",  "web_fetch",  "memory_save",  "memory_read"};
  // Without this check a shorter list would make the range below run past its end.
  ASSERT_GE(got.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + head.size()), head);
  // From here on only the order counts, and other tools may stand between the names. memory_read
  // is at 11, so edit_file must be at 12 or later, and each following name after the one before
  // it.
  std::ptrdiff_t last = at(got, "memory_read");
  for (const char* name :
       {"edit_file", "grep", "glob", "multi_edit", "file_read_lines", "task_create", "task_update", "task_get",
        "task_list", "notify_admin", "session_files",
        "vault_deliver", "vault_get", "vault_save", "conversation_search"}) {
    const auto i = at(got, name);
    EXPECT_GT(i, last) << name;
    last = i;
  }
  for (const char* name : {"code_search", "image_generate", "browser", "bucket_upload", "knowledge_search",
                           "ssh_deployments", "git_status", "wp_info"}) {
    EXPECT_EQ(at(got, name), -1) << name;
  }
  EXPECT_TRUE(agent->waitForLog("[tools] browser check: url=\"\" configured=false", 5s));

  ASSERT_NE(tool(tools, "send_message"), nullptr);
  EXPECT_EQ(
      (*tool(tools, "send_message"))["description"],
      "Send a message to another agent. Allowed peers: A, B. The peer's reply is returned synchronously.");
  EXPECT_TRUE((*tool(tools, "assign_task"))["description"].get<std::string>().ends_with("Allowed peers: B."));
  const Json& sw = (*tool(tools, "switch_model"))["parameters"];
  EXPECT_EQ(sw["additionalProperties"], false);
  EXPECT_EQ(sw["properties"]["model"]["anyOf"][0]["type"], "string");
  // The whole object is compared, so an added or missing key in the number form fails as well.
  EXPECT_EQ(sw["properties"]["model"]["anyOf"][1],
            (Json{{"type", "integer"}, {"minimum", 1}, {"maximum", 9}}));
  EXPECT_EQ((*tool(tools, "memory_read"))["parameters"]["properties"], Json::object());
  // A tool without mandatory arguments leaves the key out altogether; an empty list would fail
  // here.
  EXPECT_FALSE((*tool(tools, "execution_history"))["parameters"].contains("required"));
  EXPECT_FALSE((*tool(tools, "list_models"))["parameters"].contains("required"));
  const Json& search = *tool(tools, "conversation_search");
  EXPECT_TRUE(search["description"].get<std::string>().starts_with(
      "Unified search over past conversations AND memory_write notes"));
  EXPECT_EQ(search["parameters"]["properties"]["limit"]["description"], "Max results (default 5, max 10).");

  // The row is changed while the agent runs and there is no restart, so the next turn has to
  // notice it by itself.
  sql("UPDATE permissions SET allowed=0 WHERE tool_name='file_list'");
  chat("again", "s1");
  auto next = names(lastTools());
  EXPECT_EQ(at(next, "file_list"), -1);
  // Together with the check above, one tool fewer means that the change did not shorten the list
  // by anything but file_list.
  EXPECT_EQ(next.size(), got.size() - 1);
}

}  // namespace
}  // namespace kelto::testing
