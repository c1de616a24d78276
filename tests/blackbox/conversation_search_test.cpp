// conversation_search through /chat on a standalone agent: the input refusals, the text-mode
// result with its neighbouring messages, memory notes beside conversations, the scope labels,
// hybrid search over the semantic index, and reranking by the model service and its fallbacks.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fakes/embeddings_dialect.hpp"
#include "fakes/openai_dialect.hpp"
#include "fakes/rerank_dialect.hpp"
#include "knowledge_agent.hpp"
#include "support/eventually.hpp"
#include "tool_agent.hpp"

namespace kelto::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;
using Json = nlohmann::json;
using namespace std::chrono_literals;

// The tests search for "deploy keys", which stands in this message word for word but not in the
// answer below. Text mode therefore has exactly one seeded hit. The pattern in the text-mode test
// repeats both sentences literally, so change them together.
constexpr std::string_view kOldMessage = "we rotate the deploy keys over ssh every spring";
constexpr std::string_view kOldAnswer = "Noted, I will keep that rotation schedule in mind.";
// Expected at the very end of a result that holds a memory note, and absent when conversations
// alone matched.
constexpr std::string_view kMemoryFooter =
    "\nFor memory in the current project/session, memory_get can read more using path/from. Other scopes above "
    "are search excerpts only.\n";

// Seeds session "old" with one finished turn before each test, so searches from other sessions
// have something to find.
class ConversationSearchTest : public ToolAgentTest {
 protected:
  // A fatal assertion inside the base SetUp returns from that function alone, so this one has to
  // check for it before it talks to an agent that may not be running.
  void SetUp() override {
    ToolAgentTest::SetUp();
    if (HasFatalFailure()) return;
    // The scripted answer has to be in place before the chat, because that turn takes its model
    // reply from it.
    script({answer(std::string(kOldAnswer))});
    (void)chat(std::string(kOldMessage), "old");
  }

  // The tool's texts of one turn of the conversation.
  std::vector<std::string> search(const std::string& session, const std::vector<Json>& inputs) {
    // All inputs become calls of a single turn. Callers match the returned texts to their inputs
    // by position.
    std::vector<std::pair<std::string, Json>> list;
    for (const Json& in : inputs) list.emplace_back("conversation_search", in);
    std::vector<std::string> out;
    for (const std::string& r : toolTurn(session, list)) out.push_back(toolText(r));
    return out;
  }
  // The explicit vector type selects the overload above; passing the bare Json would call this
  // function again without end. A turn without results gives an empty string, so the caller's text
  // check fails instead of an index going out of range.
  std::string search(const std::string& session, const Json& input) {
    auto got = search(session, std::vector<Json>{input});
    return got.empty() ? std::string() : got[0];
  }
};

TEST_F(ConversationSearchTest, InputIsRefusedWordForWord) {
  // Expected texts are compared as prefixes, because the first refusal goes on with details of the
  // decoding error. 4001 characters is one past the limit, and a query of two blanks counts as
  // missing.
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::array({1}), "invalid params: "},
      {{{"query", "  "}}, "query is required"},
      {{{"query", std::string(4001, 'q')}}, "query is too long (maximum 4000 characters)"},
      {{{"query", "keys"}, {"mode", "semantic"}}, "mode must be vector or text"},
      {{{"query", "keys"}, {"scope", "everything"}}, "scope must be project or all"},
  };
  std::vector<Json> inputs;
  for (const auto& c : cases) inputs.push_back(c.first);
  const auto got = search("new", inputs);
  // Has to be fatal: the loop and the got[3] check index by position.
  ASSERT_EQ(got.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_THAT(got[i], StartsWith(cases[i].second)) << i;
  // The prefix match above would let trailing text through, so one refusal is also compared whole.
  EXPECT_EQ(got[3], "mode must be vector or text");

  // Blanks and capitals are accepted.
  const std::string ok = search("new", Json{{"query", "deploy keys"}, {"mode", " Vector "}, {"scope", " ALL "}});
  EXPECT_THAT(ok, HasSubstr("scope: all conversations and known memory scopes"));
}

TEST_F(ConversationSearchTest, TextModeShowsTheMessageAndItsAnswer) {
  const std::string got = search("new", Json{{"query", "deploy keys"}, {"mode", "text"}});
  // This fixture configures no rerank key, so the label must read local. The scope text is the one
  // for a conversation that belongs to no project.
  EXPECT_THAT(got, StartsWith("conversation_search \"deploy keys\" — 1 result(s) — mode text, scope: conversations "
                              "without a project; memory from this session only, ranking: local\n"));
  // MatchesRegex has to match the whole text, hence the open pattern at both ends, with \n spelled
  // out beside the dot. Timestamps are left open. The assistant's line is indented under the hit
  // because it is shown as a neighbour, not as a second result.
  EXPECT_THAT(got, MatchesRegex("(.|\n)*\n=== #1 conversation · session old · user \\[[^]]+\\] score 0\\.0[0-9]+ "
                                "===\nwe rotate the deploy keys over ssh every spring\n  \\[[^]]+\\] assistant: "
                                "Noted, I will keep that rotation schedule in mind\\.\n(.|\n)*"));
  EXPECT_EQ(got.find(kMemoryFooter), std::string::npos);

  // The same two words in reverse order find nothing: text mode looks for the phrase, not for its
  // separate words.
  EXPECT_THAT(search("new", Json{{"query", "keys deploy"}, {"mode", "text"}}),
              StartsWith("No matches for \"keys deploy\" — mode text"));
}

TEST_F(ConversationSearchTest, NotesWrittenInTheConversationAreFoundBesideIt) {
  // Both calls run in one turn, the write first, so the note must be searchable at once and
  // without any wait for indexing. The two results are this note and the message from session
  // "old".
  const auto got = toolTurn("new", {{"memory_write", {{"content", "deploy keys live in the vault"}}},
                                    {"conversation_search", {{"query", "deploy keys"}, {"mode", "text"}}}});
  ASSERT_EQ(got.size(), 2u);
  const std::string text = toolText(got[1]);
  EXPECT_THAT(text, StartsWith("conversation_search \"deploy keys\" — 2 result(s)"));
  EXPECT_THAT(text, HasSubstr(" memory · session new · MEMORY.md:"));
  EXPECT_THAT(text, HasSubstr("deploy keys live in the vault\n"));
  EXPECT_TRUE(text.ends_with(kMemoryFooter)) << text;
}

TEST_F(ConversationSearchTest, AProjectsConversationSeesOnlyItsProject) {
  // The project and its link to session "inp" are written straight into the database. The conflict
  // clause covers a session that already has a row, and the statement must print nothing before
  // the test goes on.
  ASSERT_EQ(trimSpace(sql("INSERT INTO projects(id,name,created_at,updated_at) VALUES('p1','P','x','x');"
                          "INSERT INTO session_meta(session_key,project_id) VALUES('inp','p1')"
                          " ON CONFLICT(session_key) DO UPDATE SET project_id='p1'")),
            "");
  // Session "old" has no project, so the default scope of "inp" hides it. The label shows the
  // project's name P, not its id p1.
  const std::string got = search("inp", Json{{"query", "deploy keys"}, {"mode", "text"}});
  EXPECT_THAT(got, StartsWith("No matches for \"deploy keys\" — mode text, scope: project \"P\", ranking: local"));
  // The same query with scope all reaches across the project border.
  EXPECT_THAT(search("inp", Json{{"query", "deploy keys"}, {"mode", "text"}, {"scope", "all"}}),
              HasSubstr("session old"));
}

// Semantic memory at a fake embeddings server on the Plimbo domain, whose key then reranks.
class RerankedSearchTest : public ConversationSearchTest {
 protected:
  // The fake server has to exist before the base SetUp runs, because extraConfig dereferences
  // service to build the agent's URLs. The default rerank answer is a good one; tests replace the
  // route when they need another.
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made.has_value());
    service = std::move(*made);
    service->route("POST", std::string(embeddings::kEmbeddingsPath), embeddings::embeddingsAnswer(8));
    service->route("POST", std::string(rerank::kRerankPath), rerank::rerankAnswer(rerank::Answer::kResults));
    ConversationSearchTest::SetUp();
    if (HasFatalFailure()) return;
    // A second candidate that shares no word with the queries: a ranking of two documents can be
    // wrong in every way the cases below need, whatever else is indexed yet.
    script({answer("Fine.")});
    (void)chat("the staging server moves to the new rack", "rack");
  }
  // Both URLs lead to the same fake server, one written with a trailing slash and one without. The
  // key given here is the one the rerank request must carry as its bearer token.
  Json extraConfig() const override {
    return {{"semantic_memory", true},
            {"voyage_key", "pl-key"},
            {"embed_url", service->baseURL() + "/v1/"},
            {"openai_compat_url", service->baseURL() + "/v1"}};
  }
  // Extends the inherited environment rather than replacing it. The variable makes the local
  // address count as the Plimbo domain.
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = ToolAgentTest::extraEnv();
    env.emplace_back("KELTO_PLIMBO_DOMAIN", "127.0.0.1");
    return env;
  }
  // Every text gets the same fake vector: a query sharing no word finds the stored turns once they
  // are indexed.
  bool indexed() {
    // Waits for both seeded sessions, since a ranking needs two candidates. Every poll is a full
    // search and can send a rerank request itself, so tests read the last request or clear the log
    // first.
    return eventually(
        [&] {
          // No seeded message contains "zebra", so a hit on either session has to come from the
          // vectors.
          const std::string got = search("new", Json{{"query", "zebra"}});
          return got.find("session old ") != std::string::npos && got.find("session rack ") != std::string::npos;
        },
        10s);
  }
  std::vector<RecordedRequest> reranks() const { return service->requests("POST", std::string(rerank::kRerankPath)); }

  std::unique_ptr<FakeModelServer> service;
};

TEST_F(RerankedSearchTest, TheServiceRanksTheCandidates) {
  ASSERT_TRUE(indexed());
  // No mode is given, which must be reported as hybrid, and the limit of 2 must arrive at the
  // service as top_n 2.
  const std::string got = search("new", Json{{"query", "deploy keys"}, {"limit", 2}});
  EXPECT_THAT(got, StartsWith("conversation_search \"deploy keys\" — 2 result(s) — mode hybrid, scope: conversations "
                              "without a project; memory from this session only, ranking: kelto-rerank\n"));
  const auto sent = reranks();
  ASSERT_FALSE(sent.empty());
  // The polls in indexed() may have left earlier requests, so the one for this search is the last.
  const Json body = sent.back().json();
  EXPECT_EQ(sent.back().header("Authorization"), "Bearer pl-key");
  EXPECT_EQ(body["model"], "kelto-rerank");
  EXPECT_EQ(body["query"], "deploy keys");
  ASSERT_TRUE(body["documents"].is_array());
  EXPECT_GE(body["documents"].size(), 2u);
  EXPECT_EQ(body["top_n"], 2);
  // The last document sent has to appear directly under the score 0.900. This ties the index in
  // the service's answer back to the right candidate; an offset or the local order would put
  // another text there.
  EXPECT_THAT(got, HasSubstr("score 0.900 ===\n" + body["documents"].back().get<std::string>()));
}

TEST_F(RerankedSearchTest, AFailedRerankFallsBackToTheLocalRanking) {
  // Pairs each kind of service answer with the ranking label it must lead to. The first kind is
  // accepted and shows the plain model name; the others name the reason for the fallback in
  // parentheses.
  const std::vector<std::pair<rerank::Answer, std::string>> cases = {
      {rerank::Answer::kData, "kelto-rerank"},
      {rerank::Answer::kShort, "local fallback (kelto-rerank unavailable: incomplete ranking)"},
      {rerank::Answer::kDuplicate, "local fallback (kelto-rerank unavailable: invalid ranking)"},
      {rerank::Answer::kOutOfRange, "local fallback (kelto-rerank unavailable: invalid ranking)"},
      // A score past the range of a double does not decode.
      {rerank::Answer::kNotFinite, "local fallback (kelto-rerank unavailable: invalid response)"},
      {rerank::Answer::kRedirect, "local fallback (kelto-rerank unavailable: HTTP 302)"},
      {rerank::Answer::kOversized, "local fallback (kelto-rerank unavailable: invalid response)"},
  };
  ASSERT_TRUE(indexed());
  // Drops the requests made by the polls, so that the count after the loop is exact.
  service->clearRequests();
  for (const auto& [kind, label] : cases) {
    service->route("POST", std::string(rerank::kRerankPath), rerank::rerankAnswer(kind));
    const std::string got = search("new", Json{{"query", "deploy keys"}, {"mode", "vector"}});
    // The closing newline makes the label complete: a plain "kelto-rerank" cannot pass when more
    // text follows it.
    EXPECT_THAT(got, HasSubstr(", ranking: " + label + "\n")) << static_cast<int>(kind);
    EXPECT_THAT(got, HasSubstr("session old")) << static_cast<int>(kind);
  }
  // Seven cases must leave seven requests, so a failed rerank is not retried either.
  EXPECT_EQ(reranks().size(), cases.size()) << "a redirect is not followed";

  // Text mode still reranks; the exact-match filter holds for notes and messages alike.
  service->route("POST", std::string(rerank::kRerankPath), rerank::rerankAnswer(rerank::Answer::kResults));
  EXPECT_THAT(search("new", Json{{"query", "deploy keys"}, {"mode", "text"}}),
              StartsWith("conversation_search \"deploy keys\" — 1 result(s) — mode text"));
}

// The Plimbo provider on the PGlite peer: its key reranks, until contextual memory serves.
class PlimboSearchTest : public KnowledgeAgent<WebUIAgentTest> {
 protected:
  // The base SetUp can skip as well as fail, and neither ends this function, so both are checked
  // before the fake server is used.
  void SetUp() override {
    KnowledgeAgent::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fake->route("POST", std::string(rerank::kRerankPath), rerank::rerankAnswer(rerank::Answer::kResults));
    fake->route("POST", std::string(openai::kChatPath), openai::besideTitles(sequence({answer(std::string(kOldAnswer))})));
    (void)chat(std::string(kOldMessage), "old");
  }
  // Runs one turn in which the model calls the tool and then says "done", and takes the tool's
  // text from the chat's own event frames. Returns an empty string if no tool_result frame came.
  std::string search(const std::string& session, const Json& input) {
    ScriptedResponse call =
        openai::StreamBuilder("fake-1").toolCall(0, "c1", "conversation_search", {dumpJSON(input)}).finish("tool_calls").done().response();
    fake->route("POST", std::string(openai::kChatPath), openai::besideTitles(sequence({call, answer("done")})));
    for (const Json& e : frames(chat("go", session))) {
      if (e.value("type", "") != "tool_result") continue;
      std::string text = e.value("content", "");
      // Drops up to two leading lines that begin with a bracket: "[a]\n[b]\ntext" becomes "text".
      // Without a newline, find gives npos, npos + 1 wraps to 0 and the text stays as it is.
      for (int header = 0; header < 2 && text.starts_with("["); ++header) text = text.substr(text.find('\n') + 1);
      return text;
    }
    return {};
  }
  std::vector<RecordedRequest> reranks() const { return fake->requests("POST", std::string(rerank::kRerankPath)); }
};

TEST_F(PlimboSearchTest, TheProvidersKeyReranks) {
  if (IsSkipped()) return;
  const std::string got = search("s2", Json{{"query", "deploy keys"}, {"mode", "text"}});
  EXPECT_THAT(got, StartsWith("conversation_search \"deploy keys\" — 1 result(s) — mode text, scope: conversations "
                              "without a project; memory from this session only, ranking: kelto-rerank\n"));
  const auto sent = reranks();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), std::string("Bearer ") + kKey);
  // The hit alone is sent for ranking, without the answer shown beside it. No limit was asked for,
  // and top_n equals the one document sent.
  EXPECT_EQ(sent[0].json()["documents"], Json::array({kOldMessage}));
  EXPECT_EQ(sent[0].json()["top_n"], 1);
  // With no candidates there is nothing to rank, so the label says local although a key is set.
  EXPECT_THAT(search("s1", Json{{"query", "deploy keys"}, {"mode", "text"}}),
              StartsWith("No matches for \"deploy keys\" — mode text, scope: project \"P\", ranking: local"));
}

TEST_F(PlimboSearchTest, ContextualMemoryServesWithoutRerank) {
  if (IsSkipped()) return;
  auto on = uiRequest("POST", "/ui/api/memory", R"({"action":"enable_context"})");
  ASSERT_EQ(on.status, 200) << on.body;
  fake->clearRequests();
  std::string got = search("s2", Json{{"query", "deploy keys"}});
  EXPECT_THAT(got, HasSubstr(", ranking: PostgreSQL RRF\n")) << got;
  EXPECT_THAT(got, HasSubstr("session old")) << got;

  // With the contextual embeddings failing, the search must still find the message by text, keep
  // its ranking label and add a line that says why.
  fake->route("POST", std::string(embeddings::kContextualPath), {jsonAnswer(500, {{"error", "down"}})});
  got = search("s2", Json{{"query", "deploy keys"}});
  EXPECT_THAT(got, HasSubstr(", ranking: PostgreSQL RRF\n"
                             "Contextual embeddings unavailable; using PostgreSQL text retrieval.\n"))
      << got;
  EXPECT_THAT(got, HasSubstr("session old")) << got;
  // Covers both searches above, the working and the degraded one, since the log was cleared before
  // them.
  EXPECT_TRUE(reranks().empty()) << "a key exists, but contextual memory is never reranked";
}

}  // namespace
}  // namespace kelto::testing
