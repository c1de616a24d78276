// The catalogue a conversation's model is shown: order, the conditions of each group, peers,
// the standalone search text and the final filters.
#include "tools/tool_catalogue.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/demo.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

// Builds the tool catalogue for a session under different configurations and checks which names
// and texts it holds. The fixture opens a database with the base tables, where the permission rows
// live. A test publishes a configuration, calls getToolDefinitionsForSession with a session key,
// and inspects the result through names(), has() and find(). The list reflects the settings at the
// moment of the call, so it has to be fetched again after each change.
class ToolCatalogueTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    openDB();
    prepareBaseTables();
  }

  // Starts from the configuration in force, so edits add up within a test: a later call keeps what
  // an earlier one set unless it changes the same field.
  void configure(const std::function<void(Config&)>& change) {
    Config c = *config();
    change(c);
    publishConfig(c);
  }

  static std::vector<std::string> names(const std::vector<ToolDefinition>& tools) {
    std::vector<std::string> out;
    for (const auto& t : tools) out.push_back(t.name);
    return out;
  }
  static bool has(const std::vector<std::string>& list, std::string_view name) {
    return std::ranges::find(list, name) != list.end();
  }
  // The pointer leads into the caller's vector, so it is valid only while that vector lives
  // unchanged. Callers keep the list in a variable and search again after replacing it; a missing
  // name gives null.
  static const ToolDefinition* find(const std::vector<ToolDefinition>& tools, std::string_view name) {
    auto it = std::ranges::find_if(tools, [&](const ToolDefinition& t) { return t.name == name; });
    return it == tools.end() ? nullptr : &*it;
  }
};

TEST_F(ToolCatalogueTest, StandaloneOrderAndTheBrowserCheckLine) {
  configure([](Config& c) { c.standalone = true; });
  // Has to exist before the catalogue is built, since the line it looks for is written during that
  // call.
  testing::LogCapture log;
  const auto got = names(getToolDefinitionsForSession("s1"));
  // Order is part of the check. A tool added to the front group must be entered here at its exact
  // position.
  const std::vector<std::string> head = {"list_models", "show_image", "switch_model", "execution_history",
                                         "shell",       "file_read",  "file_write",   "file_list",
                                         "web_search",  "web_fetch",  "memory_save",  "memory_read",
                                         "memory_search", "memory_get", "memory_write"};
  // Guards the iterator arithmetic below: with a shorter list, begin() + head.size() would run
  // past the end.
  ASSERT_GE(got.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + head.size()), head);
  const std::vector<std::string> tail = {
      "edit_file",
      // A conversation that is no child is offered the eleven parent tools of local subagents.
      "subagent_templates", "spawn_subagent_template", "spawn_subagent", "read_subagent_result", "list_subagents",
      "check_subagent", "send_subagent_message", "wait_subagents", "stop_subagent", "close_subagent",
      "present_subagent", "schedule_task", "grep",          "glob",         "multi_edit",    "file_read_lines",
      "task_create", "task_update",   "task_get",      "task_list",    "shared_tasks", "work_start",    "work_checkpoint",
      "compact_and_resume", "work_status", "wake_me",   "work_yield",   "reset_context", "context_usage",
      "compact_context", "notify_admin", "finish_cycle", "storage_get", "storage_set", "storage_list",
      "storage_delete", "session_templates", "update_session_template", "propose_session_template",
      // The mail tools stand in the catalogue; the conversation's filter keeps those its mailboxes allow.
      "email_accounts", "email_search", "email_read", "email_download_attachment", "email_labels", "email_send",
      "email_reply", "email_delete", "email_untrash", "email_modify", "email_label_create", "email_label_update",
      "email_label_delete", "email_drafts", "email_draft_read", "email_draft_create", "email_draft_update",
      "email_draft_delete", "email_draft_send", "email_filters", "email_filter_read", "email_filter_create",
      "email_filter_update", "email_filter_delete", "email_mark_read", "google_calendar_list",
      "google_calendar_events", "google_calendar_event_read", "google_calendar_event_create",
      "google_calendar_event_update", "google_calendar_event_delete", "session_files", "vault_request",
      "request_user_input", "vault_deliver", "vault_get", "vault_save", "conversation_search", "mcp_servers"};
  // Compares everything after the head, so a tool that is added, dropped or moved anywhere in the
  // catalogue fails the test.
  EXPECT_EQ(std::vector<std::string>(got.begin() + head.size(), got.end()), tail);
  // The browser check is logged once for the one call. With no service configured, the browser
  // tool is missing from both lists above.
  EXPECT_EQ(log.containing("[tools] browser check: url=\"\" configured=false").size(), 1u);
}

TEST_F(ToolCatalogueTest, ManagedGroupsFollowTheManagerSettings) {
  // The rows go up in steps: no manager, a manager host alone, then host and gateway token. The
  // host brings the search and knowledge tools; bucket_upload, spawn_subagent and vault_get wait
  // for the token. The last row also names tools that the standalone catalogue has and the managed
  // one leaves out, such as session_files.
  const struct {
    std::string managerHost, gatewayToken;
    std::vector<std::string> present, absent;
  } cases[] = {
      {"",
       "",
       {"ssh_deployments"},
       {"code_search", "knowledge_search", "bucket_upload", "spawn_subagent", "vault_get"}},
      {"mgr.test",
       "",
       {"code_search", "knowledge_search", "conversation_search", "knowledge_get", "knowledge_save",
        "ssh_deployments"},
       {"bucket_upload", "spawn_subagent", "manage_integrations", "vault_get", "project_tasks"}},
      {"mgr.test",
       "gw",
       {"bucket_upload", "spawn_subagent", "check_subagent", "list_subagents", "manage_integrations",
        "vault_get", "vault_save", "project_tasks", "project_repos"},
       {"session_files", "vault_deliver", "google_calendar_list", "email_search"}},
  };
  for (const auto& c : cases) {
    // The loop shares its assertions between rows, so the trace tells which pair of settings
    // failed.
    SCOPED_TRACE(c.managerHost + "/" + c.gatewayToken);
    configure([&](Config& cfg) {
      cfg.standalone = false;
      cfg.managerHost = c.managerHost;
      cfg.gatewayToken = c.gatewayToken;
    });
    // The same session key is used for each row, so the differences come from the configuration
    // alone.
    const auto got = names(getToolDefinitionsForSession("s1"));
    for (const auto& n : c.present) EXPECT_TRUE(has(got, n)) << n;
    for (const auto& n : c.absent) EXPECT_FALSE(has(got, n)) << n;
  }
}

TEST_F(ToolCatalogueTest, PeersAndTheStandaloneSearchText) {
  configure([](Config& c) {
    c.standalone = true;
    // A may only receive messages while B may also be given tasks. That is why send_message lists
    // "A, B" and assign_task lists only B.
    c.allowedPeers = {{.name = "A", .canMessage = true},
                      {.name = "B", .canMessage = true, .canAssignTask = true}};
  });
  auto tools = getToolDefinitionsForSession("s1");
  // A fatal check, because the next statement reads through the pointer.
  ASSERT_NE(find(tools, "send_message"), nullptr);
  EXPECT_EQ(
      find(tools, "send_message")->description,
      "Send a message to another agent. Allowed peers: A, B. The peer's reply is returned synchronously.");
  ASSERT_NE(find(tools, "assign_task"), nullptr);
  EXPECT_TRUE(find(tools, "assign_task")->description.ends_with("Allowed peers: B."));

  // The opening of the description is the same with the setting off and on; only the text of the
  // limit argument changes, from a maximum of 10 to one of 30.
  for (bool memory : {false, true}) {
    SCOPED_TRACE(memory);
    configure([&](Config& c) { c.postgresContextMemory = memory; });
    // Replacing the list invalidates pointers into the old one, so the search tool is looked up
    // anew in each round.
    tools = getToolDefinitionsForSession("s1");
    const ToolDefinition* search = find(tools, "conversation_search");
    ASSERT_NE(search, nullptr);
    EXPECT_TRUE(
        search->description.starts_with("Unified search over past conversations AND memory_write notes"));
    EXPECT_EQ(search->inputSchema["properties"]["limit"]["description"],
              memory
                  ? "Maximum results (default 8, max 30). Prefer fewer for narrow questions; results include "
                    "nearby context."
                  : "Max results (default 5, max 10).");
  }
}

TEST_F(ToolCatalogueTest, FiltersDemoPermissionsAndSubagents) {
  configure([](Config& c) { c.standalone = true; });
  // Permissions are stored per tool: denying file_list removes that one name and leaves file_read
  // in place.
  exec("UPDATE permissions SET allowed=0 WHERE tool_name='file_list'");
  auto got = names(getToolDefinitionsForSession("s1"));
  EXPECT_FALSE(has(got, "file_list"));
  EXPECT_TRUE(has(got, "file_read"));

  // A subagent conversation is never shown the tools that manage subagents.
  configure([](Config& c) {
    // The edit leaves standalone mode and supplies host and token, the combination under which an
    // ordinary managed conversation is offered spawn_subagent.
    c.standalone = false;
    c.managerHost = "mgr.test";
    c.gatewayToken = "gw";
  });
  // The control for the next check: with the same configuration an ordinary key has the tool, so
  // its absence below is due to the "subagent:" key.
  EXPECT_TRUE(has(names(getToolDefinitionsForSession("s1")), "spawn_subagent"));
  got = names(getToolDefinitionsForSession("subagent:child-1"));
  for (const char* n : {"spawn_subagent", "check_subagent", "list_subagents"}) EXPECT_FALSE(has(got, n)) << n;
  // A subagent loses the managing tools but keeps the working ones.
  EXPECT_TRUE(has(got, "shell"));

  // Added on top of the managed settings from before, so demo mode must empty a catalogue that
  // would otherwise be full.
  configure([](Config& c) { c.demo = true; });
  EXPECT_TRUE(getToolDefinitionsForSession("s1").empty());
  testing::ScopedEnv env;
  // Set after the empty result on purpose: the second call must notice the change, so the address
  // cannot be remembered from the first. Nothing is started at that address, so the listing
  // depends on the setting and not on a reachable service.
  env.set("BROWSER_SERVICE_URL", "http://127.0.0.1:9");
  EXPECT_EQ(names(getToolDefinitionsForSession("s1")), (std::vector<std::string>{"browser"}));
}

}  // namespace
}  // namespace kelto
