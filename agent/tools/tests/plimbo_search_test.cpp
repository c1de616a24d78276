// The model service's search: the scan for an object's end, the auxiliary hit objects cut out of
// answers, one search request and its answers, and the order and retries over the search models.
#include "tools/plimbo_search.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "fakes/catalog_dialect.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/search_dialect.hpp"
#include "models/model_catalog.hpp"
#include "support/log_capture.hpp"

namespace kelto {

// Compares all three fields. It stands outside the unnamed namespace, in the namespace of
// WebSearchHit, so that argument-dependent lookup finds it from inside the GoogleTest and gMock
// templates.
bool operator==(const WebSearchHit& a, const WebSearchHit& b) {
  return a.title == b.title && a.url == b.url && a.snippet == b.snippet;
}
// GoogleTest finds this by the same lookup and uses it in failure messages; otherwise it would
// print the struct as raw bytes.
void PrintTo(const WebSearchHit& h, std::ostream* os) {
  *os << "{" << h.title << "|" << h.url << "|" << h.snippet << "}";
}

namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using testing::search::ExecutionStep;

// Repeats a whole string, since the fill constructor of std::string repeats a single char and "é"
// takes two bytes in UTF-8.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

TEST(JSONObjectEndTest, FindsTheClosingBraceOfTheObject) {
  struct Case {
    std::string text;
    size_t pos;
    // Signed, because -1 reports an object that never closes.
    std::ptrdiff_t want;
  };
  // The result is the index just past the closing brace: in the second row the object starts at 2
  // and is 7 long, giving 9. Braces inside strings do not count, an escaped quote does not end a
  // string, and a quote after an escaped backslash does.
  const std::vector<Case> cases = {
      {"{}", 0, 2},
      {R"(x {"a":1} y)", 2, 9},
      {R"({"a":{"b":{}}}tail)", 0, 14},
      {R"({"a":"}"})", 0, 9},
      {R"({"a":"\"}"})", 0, 11},
      {R"({"a":"\\"}x)", 0, 10},
      {R"({"a":[1,"]"],"b":"{"}z)", 0, 21},
      {R"({"a":1)", 0, -1},
      {R"({"a":"})", 0, -1},
      {"", 0, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(jsonObjectEnd(c.text, c.pos), c.want) << c.text;
}

TEST(ParseAuxHitsTest, AnswerAndResults) {
  // That is 600 characters but 1200 bytes. The rows below show that the limit counts characters:
  // 600 stay whole, and one more is cut back to 600 plus an ellipsis.
  const std::string e600 = repeat("é", 600);
  struct Case {
    std::string object;
    std::vector<WebSearchHit> want;
  };
  // A blank answer gives way to text and then to output_text, and content is preferred to snippet.
  // A result with neither title nor URL is dropped. When results is not a list, the whole object
  // yields nothing, even though its answer is readable.
  const std::vector<Case> cases = {
      {R"({"answer":"  ","text":"T","output_text":"O"})", {{"Search answer", "", "T"}}},
      {R"({"output_text":" O "})", {{"Search answer", "", " O "}}},
      {R"({"results":[{"title":"A","url":"u1","content":"c","snippet":"s"},{"url":"u2","snippet":"s2"},)"
       R"({"content":"orphan"}]})",
       {{"A", "u1", "c"}, {"", "u2", "s2"}}},
      {R"({"results":[{"title":"L","content":")" + e600 + R"("}]})", {{"L", "", e600}}},
      {R"({"results":[{"title":"L","content":")" + e600 + R"(é"}]})", {{"L", "", e600 + "…"}}},
      {R"({"answer":"a","results":"not a list"})", {}},
      {R"({"answer":"a")", {}},
      {R"({"other":1})", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseAuxHits(c.object), c.want) << c.object;
}

TEST(SplitPlimboAuxTest, CutsObjectsThatYieldHitsAndKeepsTheRest) {
  struct Case {
    std::string text;
    std::string answer;
    size_t hits;
  };
  // Yields two hits, one for the answer and one for the result. The brace inside the answer would
  // end the object too early if strings were not skipped.
  const std::string block = R"({"answer":"has } brace","results":[{"title":"A","url":"u"}]})";
  // After a block that is cut out, the blanks and line breaks go too. In the row with two blocks
  // that includes the very line break that puts the second marker at a line start, and the marker
  // must be recognised all the same.
  const std::vector<Case> cases = {
      {"plain text", "plain text", 0},
      {"plimbo_aux_search:\n" + block, "", 2},
      {"Intro\nplimbo_aux_web_1: sources\t\n  " + block + "\n\r\n after", "Intro\nafter", 2},
      // Two blocks, the second on the line right after the first.
      {"A\nplimbo_aux_x:" + block + "\nplimbo_aux_y:" + block, "A\n", 4},
      // Not at a line start: no marker.
      {"see plimbo_aux_x: " + block, "see plimbo_aux_x: " + block, 0},
      // Never closes: the whole rest stays.
      {"Intro\nplimbo_aux_x: {\"answer\":\"a\"", "Intro\nplimbo_aux_x: {\"answer\":\"a\"", 0},
      // Yields nothing: marker and object stay, the blanks after it go.
      {"plimbo_aux_x: {\"n\":1}\n\nnext", "plimbo_aux_x: {\"n\":1}next", 0},
  };
  for (const auto& c : cases) {
    AuxSplit got = splitPlimboAux(c.text);
    EXPECT_EQ(got.answer, c.answer) << c.text;
    EXPECT_EQ(got.hits.size(), c.hits) << c.text;
  }
  AuxSplit got = splitPlimboAux("plimbo_aux_search: " + block);
  // The answer comes before the results, and a result without content or snippet keeps an empty
  // snippet.
  EXPECT_THAT(got.hits,
              ElementsAre(WebSearchHit{"Search answer", "", "has } brace"}, WebSearchHit{"A", "u", ""}));
}

// Searches through a fake model server set as the configured provider. The configuration and the
// catalogue cache are shared by the process, so each test starts with an empty cache and the
// previous settings are published again at the end.
class PlimboSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    fake_ = std::move(*made);
    saved_ = *config();
    Config c = saved_;
    c.provider = "openai_compat";
    // The address ends in a slash, yet requests must arrive at /v1/chat/completions without a
    // doubled one.
    c.openaiCompatURL = fake_->baseURL() + "/v1/";
    c.openaiCompatKey = "ck";
    publishConfig(c);
    resetCatalogCache();
  }
  void TearDown() override {
    resetCatalogCache();
    publishConfig(saved_);
  }

  // Puts the catalogue straight into the cache, so no request is spent on fetching it. It contains
  // an ASSERT, so callers wrap it to stop when it fails.
  void catalogOf(const std::vector<std::pair<std::string, std::vector<std::string>>>& models) {
    CatalogEntries entries;
    for (const auto& [id, kinds] : models) {
      entries[id] = testing::catalog::withHelpers(testing::catalog::modelEntry(id), kinds);
    }
    const Config& c = *config();
    // The entry is stored under the current address, key and TLS setting; a search under other
    // settings would not be meant by it.
    ASSERT_TRUE(rememberCatalog({c.openaiCompatURL, c.openaiCompatKey, c.openaiCompatInsecureTLS}, entries));
  }
  // The answers are used in order, one for each request, which lets a test script a failure
  // followed by a success.
  void answer(std::vector<testing::ScriptedResponse> answers) {
    fake_->route("POST", "/v1/chat/completions", std::move(answers));
  }
  // Lists the models in the order they were asked, taken from the request bodies, so it shows both
  // the ranking and the number of tries.
  std::vector<std::string> searchedModels() {
    std::vector<std::string> out;
    for (const auto& r : fake_->requests("POST", "/v1/chat/completions")) out.push_back(r.json()["model"]);
    return out;
  }

  std::unique_ptr<testing::FakeModelServer> fake_;
  Config saved_;
  testing::LogCapture log_;
};

TEST_F(PlimboSearchTest, OneRequestAndTheHitsOfItsAnswer) {
  using testing::search::plimboAnswer;
  // The whole content is one auxiliary block. Once it is cut out no text is left, so the expected
  // hits hold no "Answer" entry.
  const std::string aux =
      "plimbo_aux_search:\n"
      R"({"answer":"Sum","results":[{"title":"A","url":"https://a","content":"ca"},{"title":"B","url":"https://b"}]})";
  const std::string unverified =
      "plimbo answered without running its web-search helper — treat the following as model knowledge, not "
      "search results.";
  struct Case {
    const char* name;
    testing::ScriptedResponse answer;
    std::vector<WebSearchHit> want;
  };
  // The warning needs evidence: steps are listed and none of them is a search that succeeded. A
  // search with status 502 does not count, one success beside a failure is enough, and an answer
  // that lists no steps gets no warning.
  const std::vector<Case> cases = {
      {"aux only, no steps",
       plimboAnswer({.content = aux, .withoutSteps = true}),
       {{"Search answer", "", "Sum"}, {"A", "https://a", "ca"}, {"B", "https://b", ""}}},
      {"search step failed",
       plimboAnswer({.content = " text ", .steps = {{"web_search", 502, "h"}, {"chat", 200, "m"}}}),
       {{"Unverified", "", unverified}, {"Answer (m1)", "", "text"}}},
      {"steps without a search",
       plimboAnswer({.content = "text", .steps = {{"chat", 200, "m"}}}),
       {{"Unverified", "", unverified}, {"Answer (m1)", "", "text"}}},
      {"search ran",
       plimboAnswer({.content = "text", .steps = {{"search", 502, ""}, {"tavily_search", 200, ""}}}),
       {{"Answer (m1)", "", "text"}}},
      {"no steps at all",
       plimboAnswer({.content = "text", .withoutSteps = true}),
       {{"Answer (m1)", "", "text"}}},
  };
  for (const auto& c : cases) {
    // Cleared in each round, so the check after the loop finds exactly the request of the last
    // row.
    fake_->clearRequests();
    answer({c.answer});
    auto hits = plimboSearchOnce(Context::background(), "m1", "cats & dogs");
    ASSERT_TRUE(hits) << c.name << ": " << hits.error().text();
    EXPECT_EQ(*hits, c.want) << c.name;
  }

  const auto sent = fake_->requests("POST", "/v1/chat/completions");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer ck");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  const json body = sent[0].json();
  EXPECT_EQ(body["model"], "m1");
  EXPECT_EQ(body["stream"], false);
  EXPECT_EQ(body["max_tokens"], 1500);
  ASSERT_EQ(body["messages"].size(), 2u);
  // Only the role of the system message is pinned; its wording may change freely.
  EXPECT_EQ(body["messages"][0]["role"], "system");
  EXPECT_EQ(body["messages"][1], json({{"role", "user"}, {"content", "Search the web for: cats & dogs"}}));
  // This line belongs to the "search ran" row, whose steps were a failed and a successful search.
  // The log is not cleared between rows, so it can still be found here.
  EXPECT_FALSE(log_.containing("[web_search] plimbo model=m1 search_steps=[search:502 tavily_search:200] "
                               "cost=$0.0000")
                   .empty());
}

TEST_F(PlimboSearchTest, FailuresOfOneRequest) {
  // With 406 characters it is longer than the excerpt in the error, which keeps the first 300 and
  // adds three dots.
  const std::string longBody = "<html>" + std::string(400, 'x');
  struct Case {
    testing::ScriptedResponse answer;
    std::string want;
  };
  testing::ScriptedResponse notJSON;
  notJSON.body = longBody;
  const std::vector<Case> cases = {
      {testing::jsonAnswer(502, {{"error", "down"}}), R"(Plimbo API error 502: {"error":"down"})"},
      {testing::jsonAnswer(200, {{"choices", json::array()}}),
       R"(plimbo returned no choices ({"choices":[]}))"},
      {testing::search::plimboAnswer({.content = "  \n", .withoutSteps = true}), "plimbo returned no text"},
      {notJSON, "(body=" + longBody.substr(0, 300) + "...)"},
  };
  for (const auto& c : cases) {
    answer({c.answer});
    auto hits = plimboSearchOnce(Context::background(), "m1", "q");
    ASSERT_FALSE(hits);
    // Just the end is compared, so context put before the message does not matter.
    EXPECT_TRUE(hits.error().text().ends_with(c.want)) << hits.error().text();
  }
  // The same answer once more, now to check how the message begins. The parser's own words in the
  // middle stay unpinned.
  answer({notJSON});
  auto hits = plimboSearchOnce(Context::background(), "m1", "q");
  ASSERT_FALSE(hits);
  EXPECT_TRUE(hits.error().text().starts_with("parse plimbo response: ")) << hits.error().text();
}

TEST_F(PlimboSearchTest, TavilyHelpersFirstTwoTriesAndNoRetryWhenBusy) {
  // The model with the Tavily helper stands last on purpose, so a search in catalogue order would
  // fail the test. "Search" is matched without regard to case, and a model with just a vision
  // helper is left out.
  ASSERT_NO_FATAL_FAILURE(catalogOf({{"alpha", {"web_search"}},
                                     {"beta", {"Search"}},
                                     {"plain", {"vision"}},
                                     {"zeta", {"tavily_search", "extract"}}}));
  EXPECT_THAT(plimboSearchModels(false), ElementsAre("zeta", "alpha", "beta"));

  // The first answer goes to zeta and the second to alpha, so the title of the hit tells which
  // model delivered it.
  answer({testing::jsonAnswer(500, {{"error", {{"message", "boom"}}}}),
          testing::search::plimboAnswer({.content = "found", .withoutSteps = true})});
  auto hits = searchPlimbo(Context::background(), "q");
  ASSERT_TRUE(hits) << hits.error().text();
  EXPECT_EQ(hits->at(0).title, "Answer (alpha)");
  EXPECT_THAT(searchedModels(), ElementsAre("zeta", "alpha"));
  // A failure that the next model makes good is still logged, and just once.
  EXPECT_EQ(log_.containing("[web_search] plimbo zeta: Plimbo API error 500").size(), 1u);

  fake_->clearRequests();
  // Three models qualify, but two tries are the limit, so beta is not asked. The error returned is
  // that of the last try.
  answer({testing::jsonAnswer(500, {{"error", {{"message", "one"}}}}),
          testing::jsonAnswer(500, {{"error", {{"message", "two"}}}})});
  hits = searchPlimbo(Context::background(), "q");
  ASSERT_FALSE(hits);
  EXPECT_NE(hits.error().text().find("two"), std::string::npos) << hits.error().text();
  EXPECT_THAT(searchedModels(), ElementsAre("zeta", "alpha"));

  fake_->clearRequests();
  // A busy answer ends the search at once, although a second try would be allowed. The "never"
  // answer would turn up in the result if alpha were asked.
  answer({testing::search::plimboError(503, "targets_busy", "busy"),
          testing::search::plimboAnswer({.content = "never", .withoutSteps = true})});
  hits = searchPlimbo(Context::background(), "q");
  ASSERT_FALSE(hits);
  EXPECT_NE(hits.error().text().find("targets_busy"), std::string::npos) << hits.error().text();
  EXPECT_THAT(searchedModels(), ElementsAre("zeta"));
}

TEST_F(PlimboSearchTest, NoSearchModels) {
  // The catalogue is filled but has no search helper in it, so the search has to give up before it
  // sends a request.
  ASSERT_NO_FATAL_FAILURE(catalogOf({{"plain", {"vision"}}}));
  auto hits = searchPlimbo(Context::background(), "q");
  ASSERT_FALSE(hits);
  EXPECT_EQ(hits.error().text(), "the catalog lists no model with a web-search helper");
  EXPECT_EQ(fake_->requestCount(), 0u);
}

}  // namespace
}  // namespace kelto
