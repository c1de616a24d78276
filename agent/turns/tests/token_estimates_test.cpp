// Token estimates: the byte-ratio formulas, the per-conversation memories, the usage columns and
// the context usage figure built from them.
#include "turns/token_estimates.hpp"

#include <gtest/gtest.h>

#include "core/store.hpp"
#include "session/tests/session_db_fixture.hpp"

namespace kelto {
namespace {

ContentBlock textBlock(std::string text) {
  ContentBlock b;
  b.type = "text";
  b.text = std::move(text);
  return b;
}

TEST(TokensFromChars, FourBytesAToken) {
  struct Case {
    std::int64_t bytes, tokens;
  } cases[] = {{-5, 0}, {0, 0}, {1, 1}, {3, 1}, {4, 1}, {7, 1}, {8, 2}, {401, 100}};
  for (const auto& tc : cases) EXPECT_EQ(tokensFromChars(tc.bytes), tc.tokens) << tc.bytes;
}

TEST(EstimateContentTokens, EveryKindOfContent) {
  ContentBlock tool;
  tool.type = "tool_use";
  tool.input = R"({"path":"a"})";  // 12 bytes
  ContentBlock result;
  result.type = "tool_result";
  result.content = std::string(40, 'r');
  ContentBlock image;
  image.type = "image";
  image.source = ImageSource{.type = "base64", .mediaType = "image/png", .data = std::string(1500, 'A')};

  auto replay = std::make_shared<const ProviderReasoningReplay>(
      ProviderReasoningReplay{.content = std::string(80, 'x')});  // 20 tokens
  auto other = std::make_shared<const ProviderReasoningReplay>(ProviderReasoningReplay{.content = "abcd"});
  ContentBlock first = textBlock("12345678"), second = textBlock("1234"), third = textBlock("");
  first.providerReplay = replay;
  second.providerReplay = replay;
  third.providerReplay = other;

  struct Case {
    const char* name;
    MessageContent content;
    std::int64_t tokens;
  } cases[] = {
      {"absent", std::monostate{}, 0},
      {"empty text", std::string(), 0},
      {"text of 7 bytes", std::string("1234567"), 1},
      {"tool input and result", std::vector<ContentBlock>{tool, result}, (6 + 3) + (6 + 10)},
      {"image data by 750", std::vector<ContentBlock>{image}, 6 + 2},
      {"a shared replay counts once", std::vector<ContentBlock>{first, second, third},
       (6 + 2) + (6 + 1) + 6 + 20 + 1},
      {"generic objects",
       nlohmann::json::parse(R"([{"type":"text","text":"12345678"},{"content":"1234","text":7},
                                 {"source":{"type":"base64","data":")" +
                             std::string(750, 'A') + R"("}},"loose",{"source":"x"}])"),
       (2 + 6) + (1 + 6) + 1},
      {"generic non-list", nlohmann::json::parse(R"({"text":"12345678"})"), 0},
  };
  for (const auto& tc : cases) EXPECT_EQ(estimateContentTokens(tc.content), tc.tokens) << tc.name;

  EXPECT_EQ(estimateMessagesTokens({}), 0);
  EXPECT_EQ(estimateMessagesTokens(
                {Message{.role = "user"}, Message{.role = "assistant", .content = std::string("12345678")}}),
            6 + 6 + 2);
}

TEST(TokenMemories, CalibrationIsClampedAndReplaced) {
  resetTokenMemoriesForTesting();
  EXPECT_EQ(tokenCalibrationFor("k"), 1.0);
  struct Case {
    std::int64_t reported, estimated;
    double ratio;
  } cases[] = {{300, 100, 3.0}, {300, 50, 4.0}, {300, 1000, 0.5}, {150, 100, 1.5}};
  for (const auto& tc : cases) {
    recordTokenCalibration("k", tc.reported, tc.estimated);
    EXPECT_DOUBLE_EQ(tokenCalibrationFor("k"), tc.ratio) << tc.reported << "/" << tc.estimated;
  }
  // Counts that say nothing leave the ratio as it was.
  recordTokenCalibration("k", 0, 100);
  recordTokenCalibration("k", 100, -1);
  recordTokenCalibration("", 300, 100);
  EXPECT_DOUBLE_EQ(tokenCalibrationFor("k"), 1.5);
  EXPECT_EQ(tokenCalibrationFor(""), 1.0);
  clearTokenCalibration("k");
  EXPECT_EQ(tokenCalibrationFor("k"), 1.0);
}

TEST(TokenMemories, CacheHitWhenReadsAreAtLeastHalf) {
  resetTokenMemoriesForTesting();
  EXPECT_FALSE(sessionCacheHit("k"));
  rememberCacheHit("k", 400, 100, 500);
  EXPECT_TRUE(sessionCacheHit("k"));
  // No prompt tokens at all: the last answer stands.
  rememberCacheHit("k", 0, 0, 0);
  EXPECT_TRUE(sessionCacheHit("k"));
  rememberCacheHit("k", 401, 100, 499);
  EXPECT_FALSE(sessionCacheHit("k"));
  rememberCacheHit("", 0, 0, 10);
  EXPECT_FALSE(sessionCacheHit(""));
}

class TokenEstimatesTest : public testing::SessionDBTest {
 protected:
  void SetUp() override {
    SessionDBTest::SetUp();
    // What the stored history reads beside the base tables.
    exec("ALTER TABLE conversations ADD COLUMN message_kind TEXT NOT NULL DEFAULT ''");
    exec("ALTER TABLE conversations ADD COLUMN template_input_id TEXT NOT NULL DEFAULT ''");
    exec("CREATE TABLE session_template_runs (request_id TEXT PRIMARY KEY, initial_message TEXT)");
    configure("claude-sonnet");
    resetTokenMemoriesForTesting();
  }
  void TearDown() override {
    setTokenEstimateHooks({});
    resetTokenMemoriesForTesting();
    SessionDBTest::TearDown();
  }
  void configure(std::string model, std::string systemPrompt = "") {
    Config c = *config();
    c.anthropicModel = std::move(model);
    c.systemPrompt = std::move(systemPrompt);
    publishConfig(c);
  }
  void setModel(std::string_view key, std::string model) {
    SessionPrefsChange c;
    c.model = std::move(model);
    ASSERT_TRUE(setSessionPrefsWithOptions(key, c));
  }
  void save(const std::string& key, const std::string& role, const std::string& content) {
    ASSERT_TRUE(saveMessage(Context::background(), key, role, content));
  }
};

TEST_F(TokenEstimatesTest, UsageColumnsAreUpsertedAndRead) {
  EXPECT_EQ(loadTurnUsage("webui:a"), std::make_pair(std::int64_t{0}, std::int64_t{0}));
  setModel("webui:a", "gpt-5");
  rememberTurnUsage("webui:a", 1200, 80);
  EXPECT_EQ(loadTurnUsage("webui:a"), std::make_pair(std::int64_t{1200}, std::int64_t{80}));
  // Only the counts change on an existing row.
  EXPECT_EQ(rows("SELECT model, archived, last_in, last_out FROM session_meta WHERE session_key='webui:a'"),
            std::vector<std::string>{"gpt-5|0|1200|80"});
  rememberTurnUsage("webui:a", 0, 0);
  EXPECT_EQ(loadTurnUsage("webui:a"), std::make_pair(std::int64_t{1200}, std::int64_t{80}));
  rememberTurnUsage("webui:new", 0, 5);
  EXPECT_EQ(rows("SELECT archived, last_in, last_out FROM session_meta WHERE session_key='webui:new'"),
            std::vector<std::string>{"0|0|5"});

  persistTurnUsage("", 1, 1);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM session_meta WHERE session_key=''"), std::vector<std::string>{"0"});
  setAgentDB(nullptr);
  persistTurnUsage("webui:a", 9, 9);
  EXPECT_EQ(loadTurnUsage("webui:a"), std::make_pair(std::int64_t{0}, std::int64_t{0}));
}

TEST_F(TokenEstimatesTest, UsageWrittenInTheAnswersTransactionNeverTakesTheAnswerWithIt) {
  auto commitWith = [&](const std::string& key, std::int64_t in, std::int64_t out) {
    auto tx = agentDB()->begin(Context::background());
    EXPECT_TRUE(tx) << tx.error().text();
    EXPECT_TRUE(tx->exec(Context::background(),
                         "INSERT INTO conversations(session_key, role, content) "
                         "VALUES(?, 'assistant', 'answer')",
                         dbArgs(key)));
    EXPECT_TRUE(writeTurnUsage(*tx, key, in, out));
    EXPECT_TRUE(tx->commit());
  };
  commitWith("webui:a", 300, 20);
  EXPECT_EQ(loadTurnUsage("webui:a"), std::make_pair(std::int64_t{300}, std::int64_t{20}));
  // A failing upsert is dropped alone: the answer is committed, the older figure stays.
  exec(
      "CREATE TRIGGER usage_refused BEFORE UPDATE OF last_in ON session_meta BEGIN "
      "SELECT RAISE(ABORT, 'refused'); END");
  commitWith("webui:a", 900, 90);
  EXPECT_EQ(loadTurnUsage("webui:a"), std::make_pair(std::int64_t{300}, std::int64_t{20}));
  EXPECT_EQ(rows("SELECT COUNT(*) FROM conversations WHERE session_key='webui:a'"),
            std::vector<std::string>{"2"});
}

TEST_F(TokenEstimatesTest, LastProviderPromptIsRememberedAndStaleWhenOverTheWindow) {
  EXPECT_EQ(lastProviderPrompt("webui:a"), 0);
  exec("INSERT INTO session_meta(session_key, archived, last_in, last_out) VALUES('webui:a',0,150000,10)");
  EXPECT_EQ(lastProviderPrompt("webui:a"), 150000);
  // The pair read is remembered: a later change of the row is not seen until forgotten.
  exec("UPDATE session_meta SET last_in=250000 WHERE session_key='webui:a'");
  EXPECT_EQ(lastProviderPrompt("webui:a"), 150000);
  forgetLastProviderPrompt("webui:a");
  // 250,000 exceeds the 200,000 window of the default claude model.
  EXPECT_EQ(lastProviderPrompt("webui:a"), 0);
  // The conversation's own model decides the window.
  setModel("webui:a", "gpt-5");
  EXPECT_EQ(lastProviderPrompt("webui:a"), 250000);
  rememberTurnUsage("webui:a", 500, 1);
  EXPECT_EQ(lastProviderPrompt("webui:a"), 500);
}

TEST_F(TokenEstimatesTest, SystemOverheadFallsBackToPersonaAndTools) {
  configure("claude-sonnet", std::string(400, 'p'));
  EXPECT_EQ(sessionSystemOverhead("webui:a"), 100 + 1 + 3000);
  setTokenEstimateHooks({
      .toolDefinitionsJSON = [](const std::string&) { return std::string(80, 't'); },
      .effectiveSoul = [](const std::string& s) { return s == "webui:a" ? std::string(40, 's') : ""; },
  });
  EXPECT_EQ(sessionSystemOverhead("webui:a"), 10 + 20 + 3000);
  rememberSystemOverhead("webui:a", 4321);
  EXPECT_EQ(sessionSystemOverhead("webui:a"), 4321);
  EXPECT_EQ(sessionSystemOverhead("webui:b"), 0 + 20 + 3000);
}

TEST_F(TokenEstimatesTest, HistoryEstimateFromModelHistoryElseStoredRows) {
  save("webui:a", "user", std::string(40, 'u'));
  save("webui:a", "assistant", std::string(20, 'a'));
  EXPECT_EQ(estimateHistoryTokens(Context::background(), "webui:a"), (10 + 6) + (5 + 6));

  bool fails = false;
  setTokenEstimateHooks(
      {.modelHistory = [&](const Context&, const std::string&) -> Result<std::vector<Message>> {
        if (fails) return fail("history unreadable");
        return std::vector<Message>{Message{.role = "user", .content = std::string(400, 'm')}};
      }});
  EXPECT_EQ(estimateHistoryTokens(Context::background(), "webui:a"), 100 + 6);
  fails = true;
  EXPECT_EQ(estimateHistoryTokens(Context::background(), "webui:a"), (10 + 6) + (5 + 6));
}

TEST_F(TokenEstimatesTest, ContextUsageEstimateSources) {
  const Context bg = Context::background();
  rememberSystemOverhead("webui:a", 984);
  save("webui:a", "user", std::string(40, 'u'));  // 16 with the system part: 1000
  EXPECT_EQ(contextUsageEstimate(bg, "webui:a").tokens, 1000);
  EXPECT_EQ(contextUsageEstimate(bg, "webui:a").source, "estimate");

  recordTokenCalibration("webui:a", 3, 2);
  auto calibrated = contextUsageEstimate(bg, "webui:a");
  EXPECT_EQ(calibrated.tokens, 1500);
  EXPECT_EQ(calibrated.source, "calibrated_estimate");
  recordTokenCalibration("webui:a", 17, 16);  // 1062.5 rounds half up
  EXPECT_EQ(contextUsageEstimate(bg, "webui:a").tokens, 1063);

  // A provider figure counts only when strictly larger.
  rememberTurnUsage("webui:a", 1063, 5);
  EXPECT_EQ(contextUsageEstimate(bg, "webui:a").source, "calibrated_estimate");
  rememberTurnUsage("webui:a", 1064, 5);
  auto provider = contextUsageEstimate(bg, "webui:a");
  EXPECT_EQ(provider.tokens, 1064);
  EXPECT_EQ(provider.source, "provider");
}

TEST_F(TokenEstimatesTest, CodingCLIConversationsReadTheirStoredUsage) {
  struct Case {
    const char* model;
    const char* known;
  } cases[] = {{"codex-cli", "cli_provider"}, {"kimi-code/x", "cli_transcript_estimate"}};
  for (const auto& tc : cases) {
    std::string key = std::string("webui:") + tc.model;
    setModel(key, tc.model);
    save(key, "user", std::string(4000, 'u'));
    auto unknown = contextUsageEstimate(Context::background(), key);
    EXPECT_EQ(unknown.tokens, 0) << tc.model;
    EXPECT_EQ(unknown.source, "cli_unknown") << tc.model;
    persistTurnUsage(key, 700, 30);
    auto known = contextUsageEstimate(Context::background(), key);
    EXPECT_EQ(known.tokens, 730) << tc.model;
    EXPECT_EQ(known.source, tc.known) << tc.model;
  }
}

}  // namespace
}  // namespace kelto
