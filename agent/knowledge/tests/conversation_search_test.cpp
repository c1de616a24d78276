// conversation_search over an agent database: the limit rule, the neighbouring messages and the
// context budget of the contextual mode.
#include "knowledge/conversation_search.hpp"

#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/rerank_dialect.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "projects/tests/project_db_fixture.hpp"

namespace kelto {
namespace {

// Runs the conversation search tool over rows in a project database and reads its text output,
// then checks reranking against a fake model server. In the tool tests add seeds rows, contextual
// switches the mode by publishing a changed configuration, and run sends the JSON input, so the
// same rows can be searched in both modes. The rerank tests give three fixed candidates to a
// server whose answers are scripted, valid or not. One test in between calls the tool without a
// database.
class ConversationSearchToolTest : public testing::ProjectDBTest {
 protected:
  // All rows get the same time, so an expected line of output can spell it out.
  void add(std::string_view key, std::string_view role, std::string_view content) {
    exec("INSERT INTO conversations(session_key, role, content, created_at) VALUES(?,?,?,'2026-01-02 03:04:05')",
         dbArgs(key, role, content));
  }
  // Changes one setting on a copy of the published configuration, so the fixture's other values
  // stay in force.
  void contextual(bool on) {
    Config c = *config();
    c.postgresContextMemory = on;
    publishConfig(c);
  }
  static std::string run(std::string_view input) {
    auto got = executeLocalConversationSearch(Context::background(), input);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::string();
  }
  // Reads the count from the output's heading, for instance 5 from " — 5 result(s) — ". Text
  // without that heading, such as the "" of a failed run, gives -1, which matches no expected
  // count.
  static int results(const std::string& text) {
    std::smatch m;
    return std::regex_search(text, m, std::regex(" — (\\d+) result\\(s\\) — ")) ? std::stoi(m[1]) : -1;
  }
};

TEST_F(ConversationSearchToolTest, TheLimitRule) {
  // Forty matches exceed the larger cap of 30, so the counts below come from the limit rule and
  // not from a shortage of rows. A missing limit means 5, or 8 in contextual mode; 0 is treated as
  // missing, and 50 is lowered to 10 or 30.
  for (int i = 0; i < 40; ++i) add("s" + std::to_string(i), "user", "a needle in message " + std::to_string(i));
  struct Case {
    bool contextual;
    const char* input;
    int want;
  } cases[] = {
      {false, R"({"query":"needle"})", 5},          {false, R"({"query":"needle","limit":0})", 5},
      {false, R"({"query":"needle","limit":3})", 3}, {false, R"({"query":"needle","limit":50})", 10},
      {true, R"({"query":"needle"})", 8},           {true, R"({"query":"needle","limit":50})", 30},
  };
  for (const auto& c : cases) {
    contextual(c.contextual);
    const std::string text = run(c.input);
    EXPECT_EQ(results(text), c.want) << c.input << " contextual=" << c.contextual;
    EXPECT_NE(text.find(" — mode text, scope: all conversations and known memory scopes, ranking: local\n"),
              std::string::npos)
        << "no key: every scope; no semantic memory: text";
  }
}

TEST_F(ConversationSearchToolTest, NeighboursAreCutAndRedacted) {
  add("s", "user", "where is the needle kept");
  // 400 letters against the 350 that a neighbour may show, so the output must end in an ellipsis.
  add("s", "assistant", std::string(400, 'w'));
  add("s", "tool", "a tool row is no neighbour");
  add("s", "user", "ok");  // too short to be indexed text
  const std::string text = run(R"({"query":"needle","mode":"text"})");
  EXPECT_NE(text.find("===\nwhere is the needle kept\n  [2026-01-02 03:04:05] assistant: " + std::string(350, 'w') +
                      "…\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find("tool row"), std::string::npos);
  EXPECT_EQ(text.find(": ok\n"), std::string::npos);
}

TEST_F(ConversationSearchToolTest, TheContextualModeHoldsTheTextToItsBudget) {
  // Thirty texts of 1507 characters come to 45210, well over the budget of 24000 even before
  // headings are added.
  for (int i = 0; i < 30; ++i) add("s" + std::to_string(i), "user", "needle " + std::string(1500, 'x'));
  contextual(true);
  const std::string text = run(R"({"query":"needle","limit":30})");
  const std::string tail = "…\nSearch excerpts reached the context budget; narrow the query for more detail.";
  ASSERT_TRUE(text.ends_with(tail)) << text.substr(text.size() - 200);
  // The budget counts characters and not bytes, which matters because the output contains dashes
  // and ellipses of several bytes. The closing notice comes on top of the 24000.
  EXPECT_EQ(runeCount(std::string_view(text).substr(0, text.size() - tail.size())), 24000u);

  contextual(false);
  const std::string plain = run(R"({"query":"needle","limit":10})");
  EXPECT_FALSE(plain.ends_with(tail));
  // Ten texts of 1507 characters make 15070, so a size above 15000 means they arrived practically
  // whole.
  EXPECT_GT(plain.size(), 15000u);
}

// The limit given as a string fails as invalid parameters although there is no database either. If
// the database were looked up first, both calls would report it as unavailable.
TEST(ConversationSearchNoDBTest, InputIsCheckedBeforeTheDatabase) {
  auto got = executeLocalConversationSearch(Context::background(), R"({"query":"keys"})");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "history database unavailable");
  got = executeLocalConversationSearch(Context::background(), R"({"query":"keys","limit":"5"})");
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().text().starts_with("invalid params: ")) << got.error().text();
}

class RerankRecallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::FakeModelServer::create();
    ASSERT_TRUE(made.has_value());
    fake = std::move(*made);
    env.set("KELTO_PLIMBO_DOMAIN", "127.0.0.1");
    saved = *config();
    Config c = saved;
    // The address carries a chat path on purpose: the rerank call must keep only its origin and
    // add its own path.
    c.openaiCompatURL = fake->baseURL() + "/v1/chat/completions";
    publishConfig(c);
    for (int i = 0; i < 3; ++i) {
      RecallHit h;
      h.id = "c" + std::to_string(i);
      h.text = "document " + std::to_string(i);
      candidates.push_back(h);
    }
  }
  void TearDown() override { publishConfig(saved); }

  testing::ScopedEnv env;
  Config saved;
  std::unique_ptr<testing::FakeModelServer> fake;
  std::vector<RecallHit> candidates;
};

TEST_F(RerankRecallTest, TheRankingIsCheckedAndOrdered) {
  fake->route("POST", std::string(testing::rerank::kRerankPath), testing::rerank::rerankAnswer(testing::rerank::Answer::kResults));
  auto got = rerankRecall(Context::background(), "pk", "q", candidates, 2);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  // The hits come back by score and not in the order they were passed in, and the third candidate
  // is left out because two were asked for.
  EXPECT_EQ((*got)[0].id, "c2");
  EXPECT_DOUBLE_EQ((*got)[0].score, 0.9);
  EXPECT_EQ((*got)[1].id, "c1");
  const auto sent = fake->requests("POST", std::string(testing::rerank::kRerankPath));
  ASSERT_EQ(sent.size(), 1u) << "the origin of the provider's address, path /v1/rerank";
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");

  // An entry with a missing score or with a negative or fractional index spoils the whole ranking.
  // Fewer entries than the two asked for make it incomplete, and a body that is no JSON object is
  // an invalid response.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {R"({"results":[{"index":1,"relevance_score":0.2},{"index":0}]})", "invalid ranking"},
      {R"({"results":[{"index":1,"relevance_score":0.2},{"index":-1,"relevance_score":0.1}]})", "invalid ranking"},
      {R"({"results":[{"index":1.5,"relevance_score":0.2},{"index":0,"relevance_score":0.1}]})", "invalid ranking"},
      {R"({"results":null,"data":[{"index":1,"relevance_score":0.2}]})", "incomplete ranking"},
      {R"({"results":[]})", "incomplete ranking"},
      {R"([1,2])", "invalid response"},
      {R"({"results":[)", "invalid response"},
  };
  for (const auto& c : cases) {
    fake->route("POST", std::string(testing::rerank::kRerankPath), {testing::ScriptedResponse{.body = c.body}});
    auto r = rerankRecall(Context::background(), "pk", "q", candidates, 2);
    ASSERT_FALSE(r) << c.body;
    EXPECT_EQ(r.error().text(), c.want) << c.body;
  }
}

TEST_F(RerankRecallTest, TransportFailuresAndCancellation) {
  fake->route("POST", std::string(testing::rerank::kRerankPath), {testing::ScriptedResponse{.closeWithoutAnswer = true}});
  auto got = rerankRecall(Context::background(), "pk", "q", candidates, 2);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "rerank request failed");

  fake->route("POST", std::string(testing::rerank::kRerankPath), testing::rerank::rerankAnswer(testing::rerank::Answer::kHeld));
  auto [ctx, cancel] = withCancel(Context::background());
  // Cancels only after the request has reached the server, so the test covers a call in flight and
  // not one that never started. The held answer keeps the call waiting until then.
  std::thread stopper([&] {
    (void)testing::eventually([&] { return !fake->requests("POST", std::string(testing::rerank::kRerankPath)).empty(); });
    cancel();
  });
  got = rerankRecall(ctx, "pk", "q", candidates, 2);
  // Joined before the assertion below, which returns from the test on failure; destroying a thread
  // that is still joinable ends the whole process.
  stopper.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(errorIs(got.error(), errCanceled())) << got.error().text();
}

}  // namespace
}  // namespace kelto
