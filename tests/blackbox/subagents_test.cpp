// Child conversations through the running agent: a spawn's rows and the child's own turn, the
// active-children limit, a refused spawn that leaves no row behind, a scoped child's Vault, the
// report a child publishes and the parent's reads of it, a link out of the child's folder, and
// children started from session templates.
#include <filesystem>
#include <map>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "subagent_agent.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using Json = nlohmann::json;

// Spawns children through scripted parent turns and checks what each spawn leaves in the agent's
// database, what the child may do, and what the parent gets back. A parent's own tool results can
// be read as soon as its chat call returns, but a child runs later from the queue, so its results
// and messages are polled for. Refusals are checked by their exact text and, for the spawn limits,
// by comparing row counts before and after. Where a row changes once the child finishes, the
// child's turn is held until the row has been read.
TEST_F(SubagentAgentTest, ASpawnRecordsTheChildInOneGoAndItsTurnRuns) {
  // Held until the rows are read: its finished turn would move its task on.
  hold("do X");
  const std::string spawned =
      spawn({{"title", "T"}, {"instruction", "do X"}}, "s1", {{"do X", {answer("child finished X")}}});
  const Json j = Json::parse(spawned, nullptr, false);
  ASSERT_TRUE(j.is_object()) << spawned << agent->log();
  const std::string key = j.value("session_key", "");
  ASSERT_THAT(key, MatchesRegex("subagent:[0-9a-f]{32}"));
  EXPECT_EQ(j["status"], "queued");
  EXPECT_EQ(j["url"], "/ui/#/chat/" + key);
  EXPECT_EQ(j["parent_session"], kParent);
  EXPECT_EQ(j["title"], "T");
  EXPECT_EQ(j["context"]["access"], "inherit");
  EXPECT_EQ(j["context"]["vault_keys"], nullptr);

  const std::string q = "'" + key + "'";
  EXPECT_EQ(sql("SELECT parent_session, title, timeout_seconds FROM session_subagents WHERE session_key=" + q + ";"),
            "webui:p|T|0\n");
  // The queue may already have delivered the instruction, which empties the row's body.
  EXPECT_THAT(sql("SELECT id FROM chat_message_queue WHERE session_key=" + q + ";"),
              MatchesRegex("delegate:[0-9a-f]{32}\n"));
  EXPECT_THAT(sql("SELECT policy FROM session_template_locks WHERE session_key=" + q + ";"),
              HasSubstr("\"project_locked\":true"));
  EXPECT_EQ(sql("SELECT followup_suggestions, title_src, title FROM session_meta WHERE session_key=" + q + ";"),
            "0|0|T\n");
  EXPECT_EQ(count("session_subagent_context", "session_key=" + q), "1\n");
  EXPECT_EQ(count("chat_queue_state", "session_key=" + q + " AND paused=0"), "1\n");
  EXPECT_EQ(sql("SELECT owner_session, status FROM agent_tasks WHERE child_session=" + q + ";"),
            "webui:p|in_progress\n");

  // The queue runs the child's first turn on its instruction.
  release("do X");
  EXPECT_TRUE(eventually(
      [&] {
        return sql("SELECT role || ':' || content FROM conversations WHERE session_key=" + q +
                   " AND role IN ('user','assistant') ORDER BY id;") == "user:do X\nassistant:child finished X\n";
      },
      std::chrono::seconds(30)))
      << agent->log();
}

TEST_F(SubagentAgentTest, TheLimitsAndARefusedSpawnLeaveNothingBehind) {
  // Tables a spawn may write to. An equal count in each, before and after, is the test's evidence
  // that a refused spawn was undone as a whole.
  const std::vector<std::string> tables = {
      "session_meta",      "session_subagents", "session_subagent_context", "session_template_locks",
      "chat_message_queue", "chat_queue_state", "custom_prompts",           "session_template_runs",
      "agent_work",        "agent_tasks",
  };
  // Joins "table=count" lines into one string, so a failed comparison shows which table changed.
  auto counts = [&] {
    std::string all;
    for (const std::string& t : tables) all += t + "=" + count(t);
    return all;
  };
  // A spawn refused at its last step, inside the transaction, after the turn's own rows exist.
  scriptTurns({{"parent warm-up", {answer("ready")}}});
  (void)chat("parent warm-up", kParent);
  // Taken after the warm-up turn because the parent's first turn creates rows of its own, which
  // would otherwise look like leftovers of the refused spawn.
  const std::string before = counts();
  // Title and instruction are valid here, so the unknown task is the only ground for refusal.
  EXPECT_EQ(spawn({{"title", "T"}, {"instruction", "x"}, {"task_id", 999}}, "r0"),
            "Error: task_id must be an unblocked, unassigned task in this conversation's active work");
  EXPECT_EQ(counts(), before);

  // Most numeric cases sit one step past a limit: 121 characters, 100,001 bytes, 121 minutes, 257
  // bytes, favorite 10. In the second model case the bytes C2 85 encode U+0085, a control
  // character outside ASCII, which a check for bytes below 0x20 would let through.
  const std::vector<std::pair<Json, std::string>> bad = {
      {{{"title", std::string(121, 't')}, {"instruction", "x"}},
       "Provide a title up to 120 characters and an instruction up to 100,000 bytes"},
      {{{"title", "   "}, {"instruction", "x"}}, "Provide a title up to 120 characters and an instruction up to 100,000 bytes"},
      {{{"title", "T"}, {"instruction", std::string(100001, 'i')}},
       "Provide a title up to 120 characters and an instruction up to 100,000 bytes"},
      {{{"title", "T"}, {"instruction", "x"}, {"timeout_minutes", 121}},
       "timeout_minutes must be 0 (no total time limit) or between 1 and 120"},
      {{{"title", "T"}, {"instruction", "x"}, {"timeout_minutes", -1}},
       "timeout_minutes must be 0 (no total time limit) or between 1 and 120"},
      {{{"title", "T"}, {"instruction", "x"}, {"model", std::string(257, 'm')}},
       "model must be a model ID up to 256 bytes without control characters"},
      {{{"title", "T"}, {"instruction", "x"}, {"model", "claude\xc2\x85test"}},
       "model must be a model ID up to 256 bytes without control characters"},
      {{{"title", "T"}, {"instruction", "x"}, {"model", 10}}, "model must be an ID, default, or a favorite number 1–9"},
      {{{"title", "T"}, {"instruction", "x"}, {"context", {{"access", "full"}}}},
       "context.access must be inherit or scoped"},
      {{{"title", "T"}, {"instruction", "x"}, {"context", {{"access", "inherit"}, {"vault_keys", Json::array()}}}},
       "context.access=inherit cannot include vault_keys; omit the list for full parent Vault access, or use "
       "access=scoped"},
  };
  int n = 0;
  for (const auto& [args, want] : bad) {
    // Each case needs its own call ID, since resultOf returns the first result recorded under an
    // ID and a reused one would give back an earlier refusal.
    EXPECT_EQ(spawn(args, "b" + std::to_string(n++)), "Error: " + want) << args.dump().substr(0, 200);
  }
  EXPECT_EQ(counts(), before);

  // Five queued children are the default limit; a title of 120 characters is accepted.
  std::vector<ScriptedCall> five;
  // Makes six calls, p0 to p5, one more than the limit. Each title has 119 letters plus "é", which
  // is 120 characters but 121 bytes, so it passes only if the title limit counts characters.
  for (int i = 0; i < 6; ++i) {
    five.push_back({"p" + std::to_string(i), "spawn_subagent",
                    dumpJSON(Json{{"title", std::string(119, 'x') + "é"}, {"instruction", "wait here"}})});
  }
  // The children's turns are held, so all five stay active while the sixth is refused.
  hold("wait here");
  scriptTurns({{"parent six", {calls(five), answer("done")}}, {"wait here", {answer("idle")}}});
  (void)chat("parent six", kParent);
  // The first five results must be accepted and the sixth refused, although all six calls come
  // from one model answer.
  for (int i = 0; i < 5; ++i) EXPECT_THAT(resultOf("p" + std::to_string(i)), HasSubstr("\"status\":\"queued\""));
  EXPECT_EQ(resultOf("p5"),
            "Error: This conversation already has 5 active subagents. Wait for one to finish before spawning another");
  // Counts the whole table, so it also confirms that none of the earlier refused spawns left a
  // child.
  EXPECT_EQ(count("session_subagents"), "5\n");
}

TEST_F(SubagentAgentTest, AChildCannotSpawnAndAScopedChildGetsNoVaultItem) {
  // The item must exist first; otherwise the child's read could fail simply because there is
  // nothing by that name.
  auto saved = uiRequest("POST", "/ui/api/vault",
                         dumpJSON(Json{{"action", "save"}, {"name", "api.key/prod"}, {"value", "s3cret-value-1"}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  // The context gives an empty vault_keys list and no access value. The stored context must read
  // "scoped" with an empty list, which means no items; this differs from leaving the list out,
  // where the child inherits the parent's access.
  const std::string key = keyOf(spawn(
      {{"title", "scoped"}, {"instruction", "scoped work"}, {"context", {{"vault_keys", Json::array()}}}}, "v1",
      {{"scoped work",
        {calls({{"c1", "vault_get", R"({"name":"api.key/prod"})"},
                {"c2", "spawn_subagent", R"({"title":"n","instruction":"nested"})"}}),
         answer("child done")}}}));
  ASSERT_FALSE(key.empty()) << agent->log();
  const Json context = Json::parse(sql("SELECT context FROM session_subagent_context WHERE session_key='" + key + "';"));
  EXPECT_EQ(context["access"], "scoped");
  EXPECT_EQ(context["vault_keys"], Json::array());
  // The child makes these calls in its own turn after the spawn has returned, so both results are
  // awaited. The lookup works because resultOf searches the requests of all conversations.
  EXPECT_EQ(awaitResult("c1"), "Error: Vault item is not included in this subagent's delegated context");
  EXPECT_EQ(awaitResult("c2"), "Error: Subagents cannot create or manage other subagents");
  // One row, the scoped child itself: the nested spawn added nothing.
  EXPECT_EQ(count("session_subagents"), "1\n");
}

TEST_F(SubagentAgentTest, APublishedReportReachesTheParentWholeByOutlineBySearchOrAsAFile) {
  const std::string childDir = dir.file("child-work");
  std::filesystem::create_directories(childDir);
  // Gives the child's folder a link that leads out of it. The path "out/hostname" looks relative
  // and local, yet its target lies elsewhere, so publishing it must be refused.
  std::filesystem::create_symlink("/etc", childDir + "/out");
  std::string report = "# Report\nintro line\n## Findings\nthe needle is here\n## Secret\nvalue s3cret-value-2\n";
  // Stores the value that the report contains. The child is given no Vault items, so the masking
  // checked below has to cover a value the child was never granted.
  auto saved = uiRequest("POST", "/ui/api/vault",
                         dumpJSON(Json{{"action", "save"}, {"name", "other.item"}, {"value", "s3cret-value-2"}}));
  ASSERT_EQ(saved.status, 200) << saved.body;
  const Json write = {{"path", "report.md"}, {"content", report}};
  // The file is written in one model answer and published in the next, so report.md exists before
  // the publish call runs. The refused and the accepted publish share an answer, which shows that
  // the first does not spoil the second.
  const std::string key = keyOf(spawn(
      {{"title", "R"},
       {"instruction", "write the report"},
       {"context", {{"access", "scoped"}, {"vault_keys", Json::array()}, {"working_directory", childDir}}}},
      "w1",
      {{"write the report",
        {calls({{"f1", "file_write", dumpJSON(write)}}),
         calls({{"o1", "publish_subagent_result", R"({"path":"out/hostname"})"},
                {"o2", "publish_subagent_result", R"({"path":"report.md"})"}}),
         answer("report published")}}}));
  ASSERT_FALSE(key.empty()) << agent->log();
  EXPECT_EQ(awaitResult("o1"), "Error: Provide a relative report filename inside this workspace");
  const Json published = Json::parse(awaitResult("o2"), nullptr, false);
  ASSERT_TRUE(published.is_object()) << resultOf("o2");
  // The expected text is the report with the secret replaced and everything else unchanged. The
  // published file must equal it, and the report stored in the database must not contain the value
  // either.
  const std::string masked = replaceAll(report, "s3cret-value-2", "[VAULT VALUE REDACTED]");
  EXPECT_EQ(readTestFile(published["result_file"].value("path", "")), masked);
  EXPECT_THAT(published["result_file"].value("path", ""), MatchesRegex(childDir + "/subagent-results/[0-9a-f]{32}\\.md"));
  EXPECT_EQ(sql("SELECT COUNT(*) FROM session_subagent_context WHERE report LIKE '%s3cret%';"), "0\n");

  // One call per way of reading, plus a max_chars of 999, just below the accepted minimum of
  // 1,000.
  const std::vector<ScriptedCall> reads = {
      {"r1", "read_subagent_result", dumpJSON(Json{{"session_key", key}, {"mode", "outline"}})},
      {"r2", "read_subagent_result", dumpJSON(Json{{"session_key", key}, {"mode", "search"}, {"query", "NEEDLE"}})},
      {"r3", "read_subagent_result", dumpJSON(Json{{"session_key", key}, {"mode", "file"}})},
      {"r4", "read_subagent_result", dumpJSON(Json{{"session_key", key}, {"max_chars", 999}})},
  };
  scriptTurns({{"parent reads", {calls(reads), answer("read")}}});
  (void)chat("parent reads", kParent);
  const Json outline = Json::parse(resultOf("r1"), nullptr, false);
  EXPECT_EQ(outline["matches"],
            Json::parse(R"([{"line":1,"text":"# Report"},{"line":3,"text":"## Findings"},{"line":5,"text":"## Secret"}])"));
  const Json search = Json::parse(resultOf("r2"), nullptr, false);
  ASSERT_EQ(search["matches"].size(), 1u) << resultOf("r2");
  EXPECT_EQ(search["matches"][0]["line"], 4);
  const Json file = Json::parse(resultOf("r3"), nullptr, false);
  const std::string copy = file["result_file"].value("path", "");
  // The parent receives a separate copy outside the child's folder, with the same masked content.
  EXPECT_THAT(copy, Not(HasSubstr(childDir)));
  EXPECT_EQ(readTestFile(copy), masked);
  EXPECT_EQ(resultOf("r4"), "Error: max_chars must be 1000–128000");
}

TEST_F(SubagentAgentTest, TemplateChildrenStayInTheProjectAndNeverLoosenApproval) {
  // Two templates written straight to the database: one bound to project pB, and one with no
  // project that asks for "bypass" and has a required field "area".
  sql("INSERT INTO projects (id, name, created_at, updated_at) VALUES ('pB', 'other', 'x', 'x');"
      "INSERT INTO session_templates (id, definition, updated_at) VALUES "
      "('tOther', '{\"id\":\"tOther\",\"name\":\"Elsewhere\",\"project_id\":\"pB\",\"skill\":\"go\",\"fields\":[]}', 'x'),"
      "('tBypass', '{\"id\":\"tBypass\",\"name\":\"Reviewer\",\"permission\":\"bypass\",\"skill\":\"Review {{ area }}\","
      "\"fields\":[{\"key\":\"area\",\"label\":\"Area\",\"type\":\"text\",\"required\":true}]}', 'x');");
  // The parent asks before risky actions; its children may not do less.
  sql("INSERT INTO session_meta (session_key, permission) VALUES ('webui:p', 'ask');");
  // The four calls are a listing, a template from another project, a valid template with a model
  // override, and the same template with an added instruction. Only the last may create a child.
  const std::vector<ScriptedCall> list = {
      {"t1", "subagent_templates", "{}"},
      {"t2", "spawn_subagent_template", R"({"template_id":"tOther"})"},
      {"t3", "spawn_subagent_template", R"({"template_id":"tBypass","values":{"area":"auth"},"model":"x"})"},
      {"t4", "spawn_subagent_template",
       R"({"template_id":"tBypass","values":{"area":"auth"},"instruction":"focus on tokens"})"},
  };
  // The child's phrase is the template's skill text after filling in the field: "Review {{ area
  // }}" with area "auth" gives "Review auth".
  scriptTurns({{"parent templates", {calls(list), answer("done")}}, {"Review auth", {answer("reviewed")}}});
  (void)chat("parent templates", kParent);
  const Json listed = Json::parse(resultOf("t1"), nullptr, false);
  ASSERT_TRUE(listed.is_object()) << resultOf("t1");
  // The total is 1 because the template of the other project is left out of the listing as well as
  // refused when named.
  EXPECT_EQ(listed["total"], 1);
  EXPECT_EQ(listed["templates"][0]["id"], "tBypass");
  EXPECT_EQ(resultOf("t2"),
            "Error: Template belongs to another project; subagents must stay in their parent's project");
  EXPECT_EQ(resultOf("t3"),
            "Error: Template delegation uses the template's model and asynchronous child queue; use instruction for "
            "additional task context");
  const std::string key = keyOf(resultOf("t4"));
  ASSERT_FALSE(key.empty()) << resultOf("t4");
  const std::string q = "'" + key + "'";
  // The template asks for "bypass" but the parent has "ask", and the child must end up with the
  // parent's stricter setting. The title comes from the template's name, as the call gave none.
  EXPECT_EQ(sql("SELECT permission, title, followup_suggestions FROM session_meta WHERE session_key=" + q + ";"),
            "ask|Reviewer|0\n");
  const std::string run =
      sql("SELECT template_id, initial_message FROM session_template_runs WHERE session_key=" + q + ";");
  EXPECT_THAT(run, MatchesRegex("tBypass\\|Session template: Reviewer\n(.|\n)*Review auth(.|\n)*"));
  // The extra instruction is added after the filled-in template text under its own heading and
  // does not replace it.
  EXPECT_THAT(run, HasSubstr("\n\nAdditional delegated instructions:\nfocus on tokens\n"));
  EXPECT_EQ(sql("SELECT p.name FROM custom_prompts p JOIN session_meta m ON m.prompt_id=p.id WHERE m.session_key=" +
                q + ";"),
            "Template: Reviewer\n");
  // A template child gets its first message through the same queue as a plain spawn, exactly once.
  EXPECT_EQ(count("chat_message_queue", "session_key=" + q + " AND id LIKE 'delegate:%'"), "1\n");
}

}  // namespace
}  // namespace kelto::testing
