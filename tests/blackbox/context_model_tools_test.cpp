// The context, model and code-search tools through /chat, supervised actions of Telegram chats,
// and the memory notes written for a user who returns after a pause.
#include <algorithm>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "fakes/manager_dialect.hpp"
#include "fakes/telegram_dialect.hpp"
#include "support/eventually.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

constexpr std::string_view kSummary = "Summary of the earlier work.";

// The tool's own text in a result: without the two execution header lines.
std::string own(std::string text) {
  for (int header = 0; header < 2 && text.starts_with("["); ++header) text = text.substr(text.find('\n') + 1);
  return text;
}

// The Anthropic dialect on "claude-fake-1" with a window of 200,000 tokens and "claude-fake-2"
// beside it in the catalogue; one-shot requests (summaries, memory notes) are answered apart from the turns.
class ModelToolsAgentTest : public ToolAgentTest {
 protected:
  Json extraConfig() const override {
    return {{"anthropic_model", "claude-fake-1"},
            {"context_window", 200000},
            {"workspace_dir", dir.file("ws")},
            {"webui_enabled", true},
            {"webui_user", "u"},
            {"webui_password", "pw-correct-1"}};
  }

  void play(std::vector<ScriptedResponse> turns, std::string oneShot = std::string(kSummary)) {
    anthropic::serveModels(*fake, {{"claude-fake-1", 8192}, {"claude-fake-2", 8192}});
    Responder turn = sequence(std::move(turns));
    fake->route("POST", std::string(anthropic::kMessagesPath),
                [turn, oneShot](const RecordedRequest& r) {
                  const Json body = r.json();
                  if (body.is_object() && body.value("stream", false)) return turn(r);
                  return anthropic::messageResponse(anthropic::messageJSON(oneShot));
                });
  }


  std::vector<Json> streamedTurnRequests() const {
    std::vector<Json> out;
    for (const auto& r : modelRequests()) {
      const Json body = r.json();
      if (body.is_object() && body.value("stream", false)) out.push_back(body);
    }
    return out;
  }

  // n rows of `bytes` bytes, alternating user and assistant.
  void seed(const std::string& session, int n, std::size_t bytes, const std::string& createdAt = "") {
    for (int i = 0; i < n; ++i) {
      const bool user = i % 2 == 0;
      std::string text = fmt::format("{} row {} ", user ? "user" : "assistant", i);
      text.resize(bytes, user ? 'u' : 'a');
      sql(fmt::format("INSERT INTO conversations(session_key,role,content{}) VALUES('{}','{}','{}'{})",
                      createdAt.empty() ? "" : ",created_at", session, user ? "user" : "assistant", text,
                      createdAt.empty() ? "" : ",datetime('now','" + createdAt + "')"));
    }
  }

  static std::vector<std::string> types(const std::vector<Json>& events) {
    std::vector<std::string> out;
    for (const Json& e : events) {
      const std::string type = e.value("type", "");
      if (type == "compaction" || type == "done") out.push_back(type + ":" + e.value("status", ""));
    }
    return out;
  }
};

TEST_F(ModelToolsAgentTest, TheMeterAndTheRefusalsOfTheContextTools) {
  play({calls({{"a", "context_usage", "{}"},
               {"b", "context_usage", R"({"confirm":true})"},
               {"c", "reset_context", R"({"confirm":false})"},
               {"d", "compact_context", R"({"if_usage_above_percent":99})"}}),
        answer("done")});
  (void)chat("go", "webui:meter");
  const Json meter = Json::parse(own(toolResult("a")), nullptr, false);
  ASSERT_TRUE(meter.is_object()) << toolResult("a");
  EXPECT_EQ(meter["window_tokens"], 200000);
  EXPECT_GT(meter["used_tokens"].get<std::int64_t>(), 0);
  EXPECT_THAT((std::vector<std::string>{"last_model_request", "request_estimate", "provider", "history_estimate"}),
              ::testing::Contains(meter["usage_source"].get<std::string>()));
  EXPECT_EQ(meter["compaction"]["mode"], "smart");
  EXPECT_EQ(meter["compact_requested"], false);
  EXPECT_EQ(own(toolResult("b")), "Error: confirm is only accepted by reset_context");
  EXPECT_EQ(own(toolResult("c")), "Error: reset_context requires confirm=true and explicit user intent");
  EXPECT_EQ(Json::parse(own(toolResult("d")), nullptr, false).value("status", ""), "skipped");
}

TEST_F(ModelToolsAgentTest, ACompactionAskedForRunsAfterTheAnswerOnlyWhenTheTurnAnswers) {
  seed("webui:big", 10, 16 * 1024);
  play({calls({{"a", "compact_context", "{}"}}), answer("All done.")});
  const std::vector<Json> events = frames(chat("go", "webui:big"));
  EXPECT_EQ(types(events), (std::vector<std::string>{"compaction:running", "compaction:done", "done:answer"}))
      << lastDone(events);
  const auto compactions = ofType(events, "compaction");
  ASSERT_EQ(compactions.size(), 2u);
  EXPECT_THAT(compactions[1].value("content", ""), StartsWith("Context compacted: "));
  EXPECT_THAT(compactions[1].value("content", ""), HasSubstr(" estimated tokens."));
  EXPECT_FALSE(ofType(events, "done").back().contains("context_tokens")) << lastDone(events);
  EXPECT_EQ(sql("SELECT message_kind FROM conversations WHERE session_key='webui:big' ORDER BY id LIMIT 1"),
            "context_summary\n");

  // A stop while the model writes its answer drops the request with the turn.
  seed("webui:stopped", 10, 16 * 1024);
  ScriptedResponse slow = answer("never seen");
  slow.headDelay = std::chrono::seconds(5);
  play({calls({{"a", "compact_context", "{}"}}), slow});
  Stream stream = open("go", "webui:stopped");
  std::vector<Json> seen;
  while (auto frame = stream.next()) {
    if (!frame->starts_with("data: ")) continue;
    seen.push_back(Json::parse(frame->substr(6), nullptr, false));
    if (seen.back().value("type", "") == "tool_result") {
      (void)post(R"({"session_key":"webui:stopped"})", "POST", "/stop");
    }
  }
  EXPECT_TRUE(ofType(seen, "compaction").empty());
  EXPECT_EQ(sql("SELECT count(*) FROM conversations WHERE session_key='webui:stopped' AND "
                "message_kind='context_summary'"),
            "0\n");
}

TEST_F(ModelToolsAgentTest, ListingAndSwitchingModels) {
  play({calls({{"a", "list_models", R"({"limit":0})"},
               {"b", "list_models", R"({"query":"fake"})"},
               {"c", "switch_model", R"({"model":"claude-fake-2"})"}}),
        answer("done")});
  (void)chat("go", "webui:outside");
  EXPECT_EQ(own(toolResult("a")), "Error: offset must be nonnegative and limit must be 1–200");
  const Json listed = Json::parse(own(toolResult("b")), nullptr, false);
  ASSERT_TRUE(listed.is_object()) << toolResult("b");
  EXPECT_EQ(listed["current_model"], "claude-fake-1");
  ASSERT_EQ(listed["models"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["models"][0]["id"], "claude-fake-1");
  EXPECT_EQ(listed["models"][1]["id"], "claude-fake-2");
  EXPECT_EQ(listed["autonomous_model_selection"], false);
  EXPECT_EQ(own(toolResult("c")),
            "Error: Autonomous model selection is disabled. The user must enable it in this project's Behavior "
            "settings; continue using the current model");

  // A project that allows it, and favourite 3 saved through the model picker's route.
  auto made = uiRequest("POST", "/ui/api/projects", R"({"action":"save","name":"P","allow_model_switch":true})");
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string project = Json::parse(made.body)["project"]["id"];
  for (const char* key : {"webui:inside", "webui:by-number"}) {
    sql(fmt::format("INSERT INTO session_meta(session_key, project_id) VALUES('{}','{}')", key, project));
  }
  const std::string scope = Json::parse(uiRequest("GET", "/ui/api/model-favorites").body)["scope"];
  auto saved = uiRequest("POST", "/ui/api/model-favorites",
                         Json{{"scope", scope}, {"favorites", {{{"slot", 3}, {"model", "claude-fake-2"}}}}}.dump());
  ASSERT_EQ(saved.status, 200) << saved.body;

  play({calls({{"s", "switch_model", R"({"model":"claude-fake-2"})"}}), answer("switched")});
  (void)chat("go", "webui:inside");
  const Json selected = Json::parse(own(toolResult("s")), nullptr, false);
  EXPECT_EQ(selected, (Json{{"status", "selected"},
                            {"previous_model", "claude-fake-1"},
                            {"model", "claude-fake-2"},
                            {"applies", "next_model_request"},
                            {"session", "webui:inside"}}))
      << toolResult("s");
  const auto turns = streamedTurnRequests();
  ASSERT_GE(turns.size(), 2u);
  EXPECT_EQ(turns[turns.size() - 2]["model"], "claude-fake-1");
  EXPECT_EQ(turns.back()["model"], "claude-fake-2");

  play({calls({{"n", "switch_model", R"({"model":3})"}}), answer("switched")});
  (void)chat("go", "webui:by-number");
  EXPECT_EQ(Json::parse(own(toolResult("n")), nullptr, false).value("model", ""), "claude-fake-2")
      << toolResult("n");
}

TEST_F(ModelToolsAgentTest, MemoryNotesOfAUserWhoComesBackAfterHalfAnHour) {
  seed("webui:recent", 2, 40, "-29 minutes");
  seed("webui:away", 2, 40, "-31 minutes");
  play({answer("hello"), answer("hello again")}, "User prefers tabs.");
  (void)chat("hi", "webui:recent");
  (void)chat("hi", "webui:away");
  const std::string notes =
      dir.file("memory-scopes/" + sha256Hex("session:webui:away").substr(0, 32) + "/MEMORY.md");
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(notes); })) << agent->log();
  const std::string text = readTestFile(notes);
  EXPECT_THAT(text, ::testing::ContainsRegex("## [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2} UTC"));
  EXPECT_THAT(text, HasSubstr("Source: conversation"));
  EXPECT_THAT(text, HasSubstr("webui:away"));
  EXPECT_THAT(text, HasSubstr("User prefers tabs."));
  // The conversation that paused 29 minutes asked for no note.
  std::size_t asked = 0;
  for (const auto& r : modelRequests()) {
    if (r.body.find("You extract durable") != std::string::npos) ++asked;
  }
  EXPECT_EQ(asked, 1u);
  EXPECT_FALSE(std::filesystem::exists(dir.file("memory-scopes/" +
                                                sha256Hex("session:webui:recent").substr(0, 32) + "/MEMORY.md")));
}

// A managed agent: the manager and the Bot API are fakes of their own.
class ManagedToolsAgentTest : public ToolAgentTest {
 protected:
  void SetUp() override {
    auto m = FakeModelServer::create();
    ASSERT_TRUE(m.has_value()) << m.error().text();
    manager = std::move(*m);
    auto b = telegram::FakeBotAPI::create("123:tok", "kelto_bot");
    ASSERT_TRUE(b.has_value()) << b.error().text();
    bot = std::move(*b);
    approvals = std::make_unique<manager::FakeApprovals>(*manager, 7);
    ToolAgentTest::SetUp();
  }
  bool standalone() const override { return false; }
  Json extraConfig() const override {
    return {{"gateway_token", "gw-secret"},
            {"manager_host", manager->baseURL()},
            {"agent_id", 7},
            {"workspace_dir", dir.file("ws")},
            {"telegram_token", "123:tok"},
            {"telegram_admin_users", "555, 556"},
            {"telegram_chat_modes", {{"-100", "disabled"}, {"-200", "out_of_band"}}}};
  }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = ToolAgentTest::extraEnv();
    env.emplace_back("KELTO_TELEGRAM_BASE_URL", bot->baseURL());
    return env;
  }

  std::unique_ptr<FakeModelServer> manager;
  std::unique_ptr<telegram::FakeBotAPI> bot;
  std::unique_ptr<manager::FakeApprovals> approvals;
};

TEST_F(ManagedToolsAgentTest, CodeSearchAsksTheManagerAndFormatsItsHits) {
  manager->route("GET", std::string(manager::kProjectReposPath),
                 {manager::projectReposAnswer({{{"name", "alpha"}, {"vector_enabled", false}},
                                               {{"name", "beta"}, {"vector_enabled", true}, {"vector_status", "ready"}}},
                                              false),
                  manager::projectReposAnswer(Json::array(), true)});
  manager->route("POST", std::string(manager::kCodeSearchPrefix) + "*",
                 {manager::codeSearchAnswer("beta", "parse config",
                                            {manager::codeSearchHit("cfg/parse.go", 10, 40, "func Parse() {}\n", 0.912),
                                             manager::codeSearchHit("cfg/load.go", 1, 9, "func Load()", 0.5)})});
  script({calls({{"a", "code_search", R"({"query":"parse config"})"}, {"b", "code_search", R"({"query":"x"})"}}),
        answer("done")});
  (void)chat("go", "webui:code");
  const std::string found = own(toolResult("a"));
  EXPECT_THAT(found, StartsWith("Found 2 match(es) in repo \"beta\" for: \"parse config\"\nRepo has 120 indexed "
                                "chunks. Query cost: 7 tokens.\n\n═══ #1  score=0.912  ═══\n📄 cfg/parse.go:10-40  (go)\n"));
  EXPECT_THAT(found, HasSubstr("═══ #2  score=0.500  ═══\n📄 cfg/load.go:1-9  (go)\n\nfunc Load()\n\nNext steps:\n"));
  EXPECT_EQ(own(toolResult("b")),
            "Error: code_search: no repo argument and no default available: project-repos: cannot parse response");
  const auto searched = manager->requests("POST", std::string(manager::kCodeSearchPrefix) + "*");
  ASSERT_EQ(searched.size(), 1u);
  EXPECT_EQ(searched[0].path, "/api/agent/code-search/beta");
  EXPECT_EQ(searched[0].header("Authorization"), "Bearer gw-secret");
  EXPECT_EQ(searched[0].json(), (Json{{"query", "parse config"}, {"k", 5}}));
}

TEST_F(ManagedToolsAgentTest, ADisabledChatRefusesMutatingActionsAndASecureOneWaitsForAnAdmin) {
  script({calls({{"rm", "shell", R"({"command":"rm -rf x"})"}, {"ls", "shell", R"({"command":"ls"})"}}),
        answer("done")});
  const std::vector<Json> events = frames(chat("go", "telegram:-100"));
  EXPECT_THAT(toolResult("rm"), HasSubstr("BLOCKED: this chat is in DISABLED mode; mutating actions are not allowed."));
  EXPECT_THAT(toolResult("rm"), StartsWith("[tool-execution status=blocked]"));
  EXPECT_THAT(toolResult("ls"), StartsWith("[tool-execution status=succeeded]"));
  EXPECT_TRUE(agent->waitForLog("[supervised] chat=-100 mode=disabled tool=shell — refusing", std::chrono::seconds(5)));
  EXPECT_TRUE(approvals->created().empty());

  approvals->statuses({"pending", "approved"});
  const std::string command = "mkdir approved-dir && echo 'Authorization: Bearer abc123secret'";
  script({calls({{"mk", "shell", Json{{"command", command}}.dump()}}), answer("done")});
  (void)chat("go", "telegram:-200");
  EXPECT_THAT(toolResult("mk"), StartsWith("[tool-execution status=succeeded]"));
  EXPECT_TRUE(std::filesystem::is_directory(dir.file("ws/approved-dir")));

  const auto created = approvals->created();
  ASSERT_EQ(created.size(), 1u);
  const Json body = created[0].json();
  EXPECT_EQ(body["chat_id"], -200);
  EXPECT_EQ(body["requesting_user_name"], "agent");
  EXPECT_EQ(body["timeout_seconds"], 300);
  EXPECT_EQ(body["tool_input"].get<std::string>().find("abc123secret"), std::string::npos) << body.dump();
  EXPECT_THAT(body["tool_input"].get<std::string>(), HasSubstr("[REDACTED]"));
  EXPECT_GE(approvals->statusPolls().size(), 2u);

  ASSERT_TRUE(bot->waitForCalls("sendMessage", 2, std::chrono::seconds(5)));
  std::vector<std::int64_t> admins;
  for (const Json& card : bot->calls("sendMessage")) {
    admins.push_back(card["chat_id"]);
    EXPECT_EQ(card["reply_markup"]["inline_keyboard"][0][0]["callback_data"], "ap:y:ap-1");
    EXPECT_EQ(card["text"].get<std::string>().find("abc123secret"), std::string::npos);
  }
  EXPECT_EQ(admins, (std::vector<std::int64_t>{555, 556}));
}

}  // namespace
}  // namespace kelto::testing
