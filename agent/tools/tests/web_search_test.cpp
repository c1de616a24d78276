// Web search: the result text, the provider choice, the hosted providers' requests, answers and
// failures, the log rows and the manager report.
#include "tools/web_search.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "core/env.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "fakes/catalog_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/search_dialect.hpp"
#include "models/anthropic_client.hpp"
#include "models/model_catalog.hpp"
#include "models/openai_client.hpp"
#include "support/scoped_env.hpp"
#include "tools/tool_schema.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace std::chrono_literals;
namespace search = testing::search;

// A hit's number is its place in the list, not a count of printed titles: the second hit has no
// title and so prints no number, yet the third still shows [3]. Title, URL and snippet lines are
// left out when empty, and the snippet is trimmed. A hit with nothing in it still adds its closing
// blank line, which is why the expected text ends in a lone "\n".
TEST(FormatSearchResultsTest, NumberedHitsWithTheirPresentLines) {
  const std::vector<WebSearchHit> hits = {
      {"Title", "https://x", "  snippet \n"}, {"", "", "only snippet"}, {"T3", "", ""}, {}};
  EXPECT_EQ(formatSearchResults("tavily", "cats", hits),
            "Web search via tavily for: cats\n\n"
            "[1] Title\n    https://x\n    snippet\n\n"
            "    only snippet\n\n"
            "[3] T3\n\n"
            "\n");
  // With no hits the header and its blank line remain, so the caller still gets a non-empty text.
  EXPECT_EQ(formatSearchResults("openai", "q", {}), "Web search via openai for: q\n\n");
}

// One fake server plays the four hosted providers; the request path tells them apart. A test that
// does not call configure itself runs with no keys, and its searches therefore go to DuckDuckGo.
class WebSearchTest : public testing::AgentDBTest {
 protected:
  // The steps depend on each other: the server must run before its address can go into the
  // environment, and the schema needs the open database. The catalog cache outlives a single test,
  // so it is cleared here and again in TearDown; otherwise the entry that ProviderChoice stores
  // could change the provider picked elsewhere.
  void SetUp() override {
    AgentDBTest::SetUp();
    auto made = testing::FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    fake_ = std::move(*made);
    // The base URLs are overridden through environment variables, so a search in these tests
    // reaches the fake server instead of the real service. A new hosted provider needs its
    // variable added to this list.
    for (std::string_view name :
         {kOpenAIBaseURLEnv, kAnthropicBaseURLEnv, kTavilyBaseURLEnv, kDuckDuckGoBaseURLEnv}) {
      env_.set(std::string(name), fake_->baseURL());
    }
    configure([](Config&) {});
    // A fatal assertion inside a helper returns from that helper alone. This wrapper makes SetUp
    // stop too, before agentDB() is dereferenced below.
    ASSERT_NO_FATAL_FAILURE(openDB());
    initWebSearchSchema(*agentDB());
    resetCatalogCache();
  }
  void TearDown() override {
    resetCatalogCache();
    AgentDBTest::TearDown();
  }

  // Standalone with no keys, then the edit.
  template <typename Edit>
  void configure(Edit edit) {
    // Starts from a copy of the published config, so a field not reset below, such as
    // openaiCompatURL, carries over between two calls in one test. The keys, the provider setting
    // and the manager fields start blank on each call, which lets a test name just what it needs.
    Config c = *config();
    c.standalone = true;
    c.provider = "anthropic";
    c.openaiKey = c.anthropicKey = c.tavilyKey = c.webSearchProvider = c.managerHost = c.gatewayToken = "";
    edit(c);
    publishConfig(c);
  }

  // The columns of a row come back joined with '|'. COALESCE turns a missing error into the text
  // NULL, so a successful row reads "openai|q|1|ok|NULL" and cannot be mistaken for one that
  // stored an empty message.
  std::vector<std::string> logRows() {
    return rows(
        "SELECT provider,query,result_count,status,COALESCE(error_message,'NULL') FROM web_search_logs");
  }

  // Declared before env_, so it is destroyed after it: the server still exists while the variables
  // holding its address are being dropped.
  std::unique_ptr<testing::FakeModelServer> fake_;
  testing::ScopedEnv env_;
};

// A named provider is used only if it can work; otherwise the choice falls back to the automatic
// order OpenAI, Anthropic, Tavily, DuckDuckGo. DuckDuckGo needs no key, so there is a provider
// even with nothing configured.
TEST_F(WebSearchTest, ProviderChoice) {
  struct Case {
    std::string setting;
    std::string openai, anthropic, tavily;
    std::string want;
  };
  // Traced rows: " Tavily " is trimmed and lower-cased, then wins over the OpenAI key because a
  // Tavily key exists. "tavily" without its key falls to openai. "plimbo" without its service
  // falls to the one key present, tavily. "bing" is unknown and behaves like "auto". An explicit
  // "duckduckgo" holds although three keys are set.
  const std::vector<Case> cases = {
      {"", "", "", "", "duckduckgo"},
      {"auto", "", "a", "t", "anthropic"},
      {"", "o", "a", "t", "openai"},
      {" Tavily ", "o", "", "t", "tavily"},
      {"tavily", "o", "", "", "openai"},
      {"plimbo", "", "", "t", "tavily"},
      {"duckduckgo", "o", "a", "t", "duckduckgo"},
      {"bing", "", "a", "", "anthropic"},
  };
  for (const auto& c : cases) {
    configure([&](Config& cfg) {
      cfg.webSearchProvider = c.setting;
      cfg.openaiKey = c.openai;
      cfg.anthropicKey = c.anthropic;
      cfg.tavilyKey = c.tavily;
    });
    EXPECT_EQ(pickWebSearchProviderWait(true), c.want) << c.setting;
    // For these providers the label equals the name; the plimbo case below adds the model to it.
    EXPECT_EQ(webSearchActiveLabel(), c.want) << c.setting;
  }

  // The model service's search models, once its catalog lists one.
  configure([&](Config& cfg) {
    cfg.provider = "openai_compat";
    cfg.openaiCompatURL = fake_->baseURL() + "/v1";
    cfg.webSearchProvider = "plimbo";
    cfg.tavilyKey = "t";
  });
  CatalogEntries entries;
  // The entry has to list web_search among its helpers, since that is what marks m-search as a
  // model able to search.
  entries["m-search"] =
      testing::catalog::withHelpers(testing::catalog::modelEntry("m-search"), {"web_search"});
  // Stored under the same URL that openaiCompatURL holds, so that the lookup for the configured
  // service finds this entry.
  ASSERT_TRUE(rememberCatalog({fake_->baseURL() + "/v1", "", false}, entries));
  EXPECT_EQ(pickWebSearchProviderWait(false), "plimbo");
  EXPECT_EQ(webSearchActiveLabel(), "plimbo (m-search)");
  // No provider setting and no key this time: the automatic choice also takes plimbo while the
  // cached catalog lists a search model.
  configure([&](Config& cfg) {
    cfg.provider = "openai_compat";
    cfg.openaiCompatURL = fake_->baseURL() + "/v1";
  });
  EXPECT_EQ(pickWebSearchProviderWait(false), "plimbo");
}

// The query is trimmed once, up front: "  q  " appears as "q" in the result header, in the prompt
// sent and in the log row.
TEST_F(WebSearchTest, OpenAIRequestAndAnswerParts) {
  configure([](Config& c) { c.openaiKey = "ok-key"; });
  fake_->route("POST", std::string(search::kResponsesPath),
               {search::responsesAnswer("", {"first", "second"})});
  auto text = runWebSearchContext(Context::background(), "  q  ");
  ASSERT_TRUE(text) << text.error().text();
  // The two parts are joined with a newline into one untitled snippet. The four-space indent goes
  // in front of the snippet as a whole, so "second" starts at the left margin.
  EXPECT_EQ(*text, "Web search via openai for: q\n\n    first\nsecond\n\n");

  const auto sent = fake_->requests("POST", search::kResponsesPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer ok-key");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  // The whole body is compared as parsed JSON: key order and spacing do not matter, but an added
  // or missing field fails. Inside the raw string, \n is a JSON escape that becomes a line break
  // on parsing.
  EXPECT_EQ(sent[0].json(), json::parse(R"({"model":"gpt-4o-mini","tools":[{"type":"web_search_preview"}],
      "input":"Search the web for: q\n\nReturn a concise summary plus 3-5 source URLs with brief descriptions."})"));
  // The count is of hits, not of answer parts: two parts were folded into one hit, hence 1.
  EXPECT_THAT(logRows(), ElementsAre("openai|q|1|ok|NULL"));
}

// The empty middle block is skipped rather than joined, so "one", "", "two" gives "one\ntwo"
// without a blank line between them.
TEST_F(WebSearchTest, AnthropicRequestAndTextBlocks) {
  configure([](Config& c) { c.anthropicKey = "ak"; });
  fake_->route("POST", std::string(testing::anthropic::kMessagesPath),
               {search::anthropicSearchAnswer({"one", "", "two"})});
  auto text = runWebSearchContext(Context::background(), "q");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "Web search via anthropic for: q\n\n    one\ntwo\n\n");
  const auto sent = fake_->requests("POST", testing::anthropic::kMessagesPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("x-api-key"), "ak");
  EXPECT_EQ(sent[0].header("anthropic-version"), "2023-06-01");
  // Checked field by field, unlike the OpenAI body, so the wording of the prompt in the message is
  // not pinned here.
  const json body = sent[0].json();
  EXPECT_EQ(body["model"], "claude-3-5-sonnet-latest");
  EXPECT_EQ(body["max_tokens"], 1024);
  EXPECT_EQ(body["tools"],
            json::parse(R"([{"type":"web_search_20250305","name":"web_search","max_uses":3}])"));
  EXPECT_EQ(body["messages"][0]["role"], "user");
}

// Tavily returns real hits, so title, URL and content fill a numbered entry instead of one
// untitled snippet. Its key travels in the JSON body, not in a header.
TEST_F(WebSearchTest, TavilyRequestAndHits) {
  configure([](Config& c) { c.tavilyKey = "tk"; });
  fake_->route("POST", std::string(search::kTavilyPath),
               {search::tavilyAnswer("", {{"T", "https://t", "c"}})});
  auto text = runWebSearchContext(Context::background(), "q");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "Web search via tavily for: q\n\n[1] T\n    https://t\n    c\n\n");
  const auto sent = fake_->requests("POST", search::kTavilyPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].json(), json::parse(R"({"api_key":"tk","query":"q","search_depth":"basic","max_results":8,
      "include_answer":true})"));
}

// Three kinds of failure are covered: a bad HTTP status, a body that is not JSON, and a
// well-formed answer with nothing usable in it. Each must name the provider and leave one error
// row in the log.
TEST_F(WebSearchTest, ProviderFailures) {
  const std::string longBody = "<html>" + std::string(600, 'x');
  testing::ScriptedResponse notJSON;
  notJSON.body = longBody;
  // The body has 606 characters, so the quoted part is "<html>" and 494 of the x's, followed by
  // "..." to show the cut.
  const std::string cut = "(body=" + longBody.substr(0, 500) + "...)";
  struct Case {
    std::string provider;
    std::string route;
    testing::ScriptedResponse answer;
    std::string prefix;  // of the provider's error
    // Filled in only where the error must end with the quoted, shortened body; the other rows rely
    // on the prefix.
    std::string suffix;
  };
  // The row with " " and " \n" shows that text made of white space counts as no text. Status
  // errors carry the code and the body, as in "duckduckgo 429: slow down".
  const std::vector<Case> cases = {
      {"openai", std::string(search::kResponsesPath), testing::jsonAnswer(429, {{"e", 1}}),
       R"(openai responses api 429: {"e":1})", ""},
      {"openai", std::string(search::kResponsesPath), notJSON, "parse openai response: ", cut},
      {"openai", std::string(search::kResponsesPath), search::responsesAnswer(" ", {" \n"}),
       "openai returned no text", ""},
      {"anthropic", std::string(testing::anthropic::kMessagesPath), notJSON,
       "parse anthropic response: ", cut},
      {"anthropic", std::string(testing::anthropic::kMessagesPath), search::anthropicSearchAnswer({}),
       "anthropic returned no text", ""},
      {"tavily", std::string(search::kTavilyPath), testing::jsonAnswer(401, {{"detail", "key"}}),
       R"(tavily 401: {"detail":"key"})", ""},
      {"tavily", std::string(search::kTavilyPath), notJSON, "parse tavily response: ", ""},
      {"tavily", std::string(search::kTavilyPath), search::tavilyAnswer("", {}), "tavily returned no results",
       ""},
      {"duckduckgo", std::string(search::kDuckDuckGoPath), search::duckDuckGoPage("slow down", 429),
       "duckduckgo 429: slow down", ""},
  };
  for (const auto& c : cases) {
    // The three keys are set together, so the provider setting alone decides which service is
    // called.
    configure([&](Config& cfg) {
      cfg.webSearchProvider = c.provider;
      cfg.openaiKey = cfg.anthropicKey = cfg.tavilyKey = "k";
    });
    // "*" matches whatever method the provider uses: DuckDuckGo is asked with GET, the others with
    // POST. Several rows share a path, so a pass relies on its route taking over from the one
    // before.
    fake_->route("*", c.route, {c.answer});
    auto text = runWebSearchContext(Context::background(), "q");
    ASSERT_FALSE(text) << c.provider;
    const std::string head = "web search via " + c.provider + " failed: ";
    const std::string& got = text.error().text();
    EXPECT_TRUE(got.starts_with(head + c.prefix)) << got;
    EXPECT_TRUE(got.ends_with(c.suffix)) << got;
    // Tavily's parse error leaves the body out, while OpenAI's and Anthropic's quote it. The
    // prefix check would not notice a quoted body, hence this separate search.
    if (c.provider == "tavily" && c.prefix.starts_with("parse")) {
      EXPECT_EQ(got.find("(body="), std::string::npos) << got;
    }
    // The row holds the provider's own text.
    auto row = rows("SELECT status,result_count,error_message FROM web_search_logs ORDER BY id DESC LIMIT 1");
    // The caller's message has the "web search via ... failed: " head and the row does not. For
    // the 401 case the row is "error|0|tavily 401: " followed by the body.
    EXPECT_THAT(row, ElementsAre("error|0|" + got.substr(head.size())));
  }
}

// DuckDuckGo's page is passed on as one untitled snippet. It is 9006 characters long and is cut to
// 8000, that is "<html>" and 7994 p's, with no mark showing the cut.
TEST_F(WebSearchTest, DuckDuckGoQueryUserAgentAndPageCut) {
  const std::string page = "<html>" + std::string(9000, 'p');
  fake_->route("GET", std::string(search::kDuckDuckGoPath), {search::duckDuckGoPage(page)});
  // Holds the characters that would break a query string if sent raw: & starts a new parameter, #
  // ends the query, % starts an escape and + reads as a space. The é covers a character of two
  // UTF-8 bytes.
  const std::string query = "a b&c #d %e+f/é";
  auto text = runWebSearchContext(Context::background(), query);
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(*text, "Web search via duckduckgo for: " + query + "\n\n    " + page.substr(0, 8000) + "\n\n");
  const auto sent = fake_->requests("GET", search::kDuckDuckGoPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(search::duckDuckGoQuery(sent[0]), query);
  // One form-encoded parameter: nothing of the query splits or ends it.
  EXPECT_TRUE(sent[0].rawQuery.starts_with("q=a+b%26c+%23d+%25e%2Bf%2F%C3%A9")) << sent[0].rawQuery;
  EXPECT_EQ(sent[0].header("User-Agent"), "Mozilla/5.0 (compatible; Kelto-Agent)");
}

// White space alone is refused before a provider is contacted, so there is neither a request nor a
// log row, and the error lacks the "web search via" head.
TEST_F(WebSearchTest, EmptyQueryAndAFailedLogInsert) {
  auto text = runWebSearchContext(Context::background(), " \t\n");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "empty query");
  EXPECT_EQ(fake_->requestCount(), 0u);
  EXPECT_THAT(logRows(), IsEmpty());

  // Without the table the insert fails. The search result must still reach the caller, and the
  // failure shows up as a single line in the program's log.
  exec("DROP TABLE web_search_logs");
  fake_->route("GET", std::string(search::kDuckDuckGoPath), {search::duckDuckGoPage("ok")});
  text = runWebSearchContext(Context::background(), "q");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_EQ(logsContaining("[web_search] local log failed: ").size(), 1u);
}

// The argument name is matched without regard to case, so "Query" works, and the unknown field
// "other" is ignored.
TEST_F(WebSearchTest, ExecutorDecodesTheQuery) {
  fake_->route("GET", std::string(search::kDuckDuckGoPath), {search::duckDuckGoPage("ok")});
  auto text = executeWebSearch(Context::background(), R"({"Query":"cats","other":1})");
  ASSERT_TRUE(text) << text.error().text();
  EXPECT_TRUE(text->starts_with("Web search via duckduckgo for: cats\n")) << *text;
  // A query of the wrong type is an error; the number is not turned into the text "5".
  EXPECT_FALSE(executeWebSearch(Context::background(), R"({"query":5})"));
  EXPECT_FALSE(executeWebSearch(Context::background(), "not json"));
  // An object without a query decodes well and is then refused by the empty-query check, which
  // gives that message instead of a decoding error.
  text = executeWebSearch(Context::background(), "{}");
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().text(), "empty query");
}

TEST_F(WebSearchTest, ManagerReportOnlyWhenManaged) {
  fake_->route("GET", std::string(search::kDuckDuckGoPath), {search::duckDuckGoPage("ok")});
  // The manager answers 500 on purpose: a failed report must not turn a good search into an error.
  fake_->route("POST", "/api/agent/web-search-log", {testing::jsonAnswer(500, {{"error", "ignored"}})});
  configure([&](Config& c) {
    c.standalone = false;
    // The trailing slash must not produce a double slash in the request; the path check below
    // would catch "//api".
    c.managerHost = fake_->baseURL() + "/";
    c.gatewayToken = "gw";
  });
  ASSERT_TRUE(runWebSearchContext(Context::background(), "q"));
  // The report may arrive after the search has returned, so the test waits up to 10 seconds before
  // reading the requests.
  ASSERT_TRUE(fake_->waitForRequests("POST", "/api/agent/web-search-log", 1, 10s));
  const auto sent = fake_->requests("POST", "/api/agent/web-search-log");
  EXPECT_EQ(sent[0].path, "/api/agent/web-search-log");
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer gw");
  const json body = sent[0].json();
  EXPECT_EQ(body["gateway_token"], "gw");
  EXPECT_EQ(body["provider"], "duckduckgo");
  EXPECT_EQ(body["query"], "q");
  EXPECT_EQ(body["result_count"], 1);
  // The latency differs from run to run, so only its type can be checked.
  EXPECT_TRUE(body["latency_ms"].is_number_integer());
  EXPECT_EQ(body["status"], "ok");
  EXPECT_EQ(body["error"], "");

  // A host without scheme gets http://; standalone sends nothing.
  fake_->clearRequests();
  // Host and token are set here as well, so standalone mode is the one thing that can hold the
  // report back.
  configure([&](Config& c) {
    c.standalone = true;
    c.managerHost = fake_->baseURL();
    c.gatewayToken = "gw";
  });
  ASSERT_TRUE(runWebSearchContext(Context::background(), "q"));
  configure([&](Config& c) {
    c.standalone = false;
    c.managerHost = fake_->baseURL().substr(std::string("http://").size());
    c.gatewayToken = "gw";
  });
  // A different query tells the two searches apart: a report from the standalone search would
  // raise the count above one or show "q" instead of "q2".
  ASSERT_TRUE(runWebSearchContext(Context::background(), "q2"));
  ASSERT_TRUE(fake_->waitForRequests("POST", "/api/agent/web-search-log", 1, 10s));
  const auto later = fake_->requests("POST", "/api/agent/web-search-log");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].json()["query"], "q2");
}

}  // namespace
}  // namespace kelto
