// The web_search tool of a turn over the real agent: the provider the settings choose, the
// request each search service receives, the result or error the model gets back, the rows of
// web_search_logs, and the model service's search helpers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_agent.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "fakes/catalog_dialect.hpp"
#include "fakes/search_dialect.hpp"

namespace kelto::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Json = nlohmann::json;

// The model is the fake compatible server; every search service is the same fake.
class WebSearchAgentTest : public ChatAgentTest {
 protected:
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made.has_value()) << made.error().text();
    fake = std::move(*made);
  }

  Json baseConfig() const override {
    Json c = ChatAgentTest::baseConfig();
    c["openai_compat_url"] = fake->baseURL() + "/v1";
    return c;
  }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"KELTO_OPENAI_BASE_URL", fake->baseURL()},
            {"KELTO_ANTHROPIC_BASE_URL", fake->baseURL()},
            {"KELTO_TAVILY_BASE_URL", fake->baseURL()},
            {"KELTO_DUCKDUCKGO_BASE_URL", fake->baseURL()}};
  }

  void start(const Json& extra) {
    agent.reset();
    Json cfg = baseConfig();
    for (auto& [k, v] : extra.items()) cfg[k] = v;
    writeTestFile(dir.file("config.json"), dumpJSON(cfg));
    startAgent();
  }

  // The turn asks for one search, then answers once it has the result. Search requests of the
  // model service on the same route go to `search`.
  void scriptTurn(const std::string& query, Responder search = nullptr) {
    const std::string args = dumpJSON(Json{{"query", query}});
    fake->route("POST", std::string(openai::kChatPath), [args, search](const RecordedRequest& req) {
      if (search && search::isPlimboSearch(req)) return search(req);
      const Json body = req.json();
      for (const auto& m : body["messages"]) {
        if (m.value("role", "") == "tool") return answer("done");
      }
      return openai::StreamBuilder("fake-1")
          .toolCall(0, "c1", "web_search", {args})
          .finish("tool_calls")
          .done()
          .response();
    });
  }

  // The content of the turn's one tool result.
  std::string searchResult(const std::string& session) {
    const std::string body = chat("look it up", session);
    std::vector<Json> results;
    for (const auto& e : frames(body)) {
      if (e.value("type", "") == "tool_result") results.push_back(e);
    }
    EXPECT_EQ(results.size(), 1u) << body;
    return results.empty() ? std::string() : results[0].value("content", "");
  }

  std::vector<std::string> searchedModels() {
    std::vector<std::string> out;
    for (const auto& r : search::plimboSearches(*fake, openai::kChatPath)) out.push_back(r.json()["model"]);
    return out;
  }

  std::vector<std::string> offeredTools(const RecordedRequest& req) {
    std::vector<std::string> out;
    const Json body = req.json();
    for (const auto& t : body["tools"]) out.push_back(t["function"]["name"]);
    return out;
  }
};

TEST_F(WebSearchAgentTest, DuckDuckGoWithoutKeys) {
  start({{"web_search_provider", "duckduckgo"}});
  fake->route("GET", std::string(search::kDuckDuckGoPath), {search::duckDuckGoPage("<p>hit</p>")});
  scriptTurn("a b&c");
  const std::string result = searchResult("s1");

  const auto pages = fake->requests("GET", search::kDuckDuckGoPath);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(search::duckDuckGoQuery(pages[0]), "a b&c");
  EXPECT_EQ(pages[0].header("User-Agent"), "Mozilla/5.0 (compatible; Kelto-Agent)");
  EXPECT_THAT(result, HasSubstr("\nWeb search via duckduckgo for: a b&c\n\n    <p>hit</p>\n"));
  EXPECT_EQ(sql("SELECT provider,query,status,result_count FROM web_search_logs"), "duckduckgo|a b&c|ok|1\n");

  // A refused page is a failed search, not a result.
  fake->route("GET", std::string(search::kDuckDuckGoPath),
              {search::duckDuckGoPage("Too many requests", 429)});
  EXPECT_TRUE(
      searchResult("s2").ends_with("web search via duckduckgo failed: duckduckgo 429: Too many requests"));
  EXPECT_EQ(sql("SELECT status,result_count,error_message FROM web_search_logs ORDER BY id DESC LIMIT 1"),
            "error|0|duckduckgo 429: Too many requests\n");
}

TEST_F(WebSearchAgentTest, TavilyChosenWithoutItsKeyGoesToOpenAI) {
  start({{"web_search_provider", "tavily"}, {"openai_key", "ok"}});
  fake->route("POST", std::string(search::kResponsesPath), {search::responsesAnswer("summary")});
  scriptTurn("q");
  EXPECT_THAT(searchResult("s1"), HasSubstr("Web search via openai for: q\n\n    summary\n"));

  const auto sent = fake->requests("POST", search::kResponsesPath);
  ASSERT_EQ(sent.size(), 1u);
  const Json body = sent[0].json();
  EXPECT_EQ(body["model"], "gpt-4o-mini");
  EXPECT_EQ(body["tools"][0]["type"], "web_search_preview");
  EXPECT_EQ(
      body["input"],
      "Search the web for: q\n\nReturn a concise summary plus 3-5 source URLs with brief descriptions.");
  EXPECT_TRUE(fake->requests("POST", search::kTavilyPath).empty());
}

TEST_F(WebSearchAgentTest, AnthropicRefusalIsTheToolError) {
  start({{"anthropic_key", "ak"}});
  ScriptedResponse refused;
  refused.status = 401;
  refused.body = "B";
  fake->route("POST", std::string(anthropic::kMessagesPath), {refused});
  scriptTurn("q");
  const std::string result = searchResult("s1");
  EXPECT_TRUE(result.ends_with("web search via anthropic failed: anthropic 401: B")) << result;
  EXPECT_EQ(fake->requests("POST", anthropic::kMessagesPath).size(), 1u);
  EXPECT_EQ(sql("SELECT provider,status,result_count,error_message FROM web_search_logs"),
            "anthropic|error|0|anthropic 401: B\n");
}

TEST_F(WebSearchAgentTest, TavilyAnswerAndResults) {
  start({{"tavily_key", "tk"}});
  fake->route("POST", std::string(search::kTavilyPath),
              {search::tavilyAnswer(
                  "Sum", {{"A", "https://a", "ca"}, {"B", "https://b", "cb"}, {"C", "https://c", "cc"}})});
  scriptTurn("q");
  EXPECT_THAT(searchResult("s1"), HasSubstr("Web search via tavily for: q\n\n"
                                            "[1] Tavily Answer\n    Sum\n\n"
                                            "[2] A\n    https://a\n    ca\n\n"
                                            "[3] B\n    https://b\n    cb\n\n"
                                            "[4] C\n    https://c\n    cc\n"));
  EXPECT_EQ(sql("SELECT result_count FROM web_search_logs"), "4\n");
  EXPECT_EQ(fake->requests("POST", search::kTavilyPath)[0].json()["api_key"], "tk");
}

// The compatible server's catalog lists search helpers: the search goes to its models, and a
// model that searches itself is not offered the local tool.
TEST_F(WebSearchAgentTest, ModelServiceSearchHelpers) {
  catalog::serveCatalog(*fake,
                        Json::array({catalog::modelEntry("fake-1"),
                                     catalog::withHelpers(catalog::modelEntry("alpha"), {"web_search"}),
                                     catalog::withHelpers(catalog::modelEntry("beta"), {"search"}),
                                     catalog::withHelpers(catalog::modelEntry("zeta"), {"tavily_search"})}));
  start(Json::object());

  // An ordinary failure on the first model is retried on the next one.
  scriptTurn("q", [](const RecordedRequest& req) {
    if (req.json()["model"] == "zeta") return jsonAnswer(500, {{"error", {{"message", "broken"}}}});
    return search::plimboAnswer({.content = "found", .steps = {{"web_search", 502, "h"}}});
  });
  std::string result = searchResult("s1");
  EXPECT_THAT(result, HasSubstr("Web search via plimbo for: q\n\n[1] Unverified\n")) << result;
  EXPECT_THAT(result, HasSubstr("[2] Answer (alpha)\n    found\n"));
  EXPECT_THAT(searchedModels(), ElementsAre("zeta", "alpha"));
  EXPECT_THAT(agent->log(), HasSubstr("[web_search] plimbo zeta: Plimbo API error 500"));
  EXPECT_EQ(sql("SELECT provider,status,result_count FROM web_search_logs"), "plimbo|ok|2\n");
  // The turn's own model has no helper: it is offered the tool.
  const auto turns = chatRequests();
  ASSERT_FALSE(turns.empty());
  EXPECT_THAT(offeredTools(turns.front()), ::testing::Contains("web_search"));

  // A busy service is not asked again with another model.
  fake->clearRequests();
  scriptTurn("q2",
             [](const RecordedRequest&) { return search::plimboError(503, "targets_busy", "all busy"); });
  result = searchResult("s2");
  EXPECT_THAT(result, HasSubstr("web search via plimbo failed: Plimbo API error 503")) << result;
  EXPECT_THAT(searchedModels(), ElementsAre("zeta"));

  // A turn model that searches on the service side: no local tool, one notice however many turns.
  start({{"anthropic_model", "alpha"}});
  fake->clearRequests();
  fake->route("POST", std::string(openai::kChatPath), {answer("plain")});
  chat("hello", "s3");
  chat("again", "s3");
  const auto sent = chatRequests();
  ASSERT_EQ(sent.size(), 2u);
  for (const auto& r : sent) {
    EXPECT_EQ(r.json()["model"], "alpha");
    const auto tools = offeredTools(r);
    EXPECT_FALSE(tools.empty());
    EXPECT_THAT(tools, ::testing::Not(::testing::Contains("web_search")));
  }
  const std::string notice =
      "[web_search] alpha: plimbo searches the web for this model (helper) — the local web_search tool is "
      "not "
      "offered to it";
  const std::string log = agent->log();
  const auto first = log.find(notice);
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find(notice, first + 1), std::string::npos);
}

}  // namespace
}  // namespace kelto::testing
