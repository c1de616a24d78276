// code_search: the result text, the repository choice, and the manager's failures against a fake
// manager whose retries are waited on a fake clock.
#include "tools/code_search.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/config.hpp"
#include "fakes/fake_model_server.hpp"
#include "fakes/manager_dialect.hpp"

namespace kelto {
namespace {

using json = nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
namespace fake = testing::manager;

// Covers code_search in two steps: first the formatter alone, fed with hand-made responses, then
// the whole tool against a fake manager. In the second step a run picks a repository, from the
// input or from the manager's project list, posts the query and turns the answer or the failure
// into text. Routes have to be set before run, and setting a path again replaces its earlier
// answer. The retries wait on clock_, so an outage costs no real waiting.
TEST(FormatCodeSearchResultsTest, HitsNoHitsAndTheHeadsUp) {
  CodeSearchResponse none{.repo = "r", .query = "q\"x"};
  // The query is printed with its quote escaped: q"x shows as "q\"x".
  EXPECT_EQ(formatCodeSearchResults(none, false),
            "No matches found in repo \"r\" for query: \"q\\\"x\"\n\nTips:\n"
            "  • Rephrase using technical English (function names, library terms)\n"
            "  • Try broader terms first, then narrow down\n"
            "  • If you know the file, use file_read directly\n");
  EXPECT_THAT(formatCodeSearchResults(none, true),
              StartsWith("⚠️ Heads-up: your query contained non-English characters. voyage-code-3 is optimized for "
                         "English. Translate the user's intent to English next time for better results.\n\nNo matches"));

  // The three hits sit around the limit of 1500 characters: 1501 is cut, empty stays empty,
  // exactly 1500 is kept whole. Their scores, 0.5, 1 and 0.25, are not sorted, and the text must
  // keep the given order.
  CodeSearchResponse hits{.repo = "r", .query = "q", .queryTokens = 3, .queryChunkCount = 9};
  hits.results.push_back({.file = "a.go", .language = "go", .lineStart = 1, .lineEnd = 2,
                          .content = std::string(1501, 'x'), .score = 0.5});
  hits.results.push_back({.file = "b.go", .language = "go", .lineStart = 3, .lineEnd = 4, .content = "", .score = 1});
  hits.results.push_back({.file = "c.go", .language = "go", .lineStart = 5, .lineEnd = 6, .content = std::string(1500, 'y'),
                          .score = 0.25});
  const std::string text = formatCodeSearchResults(hits, false);
  EXPECT_THAT(text, StartsWith("Found 3 match(es) in repo \"r\" for: \"q\"\nRepo has 9 indexed chunks. Query cost: 3 "
                               "tokens.\n\n═══ #1  score=0.500  ═══\n📄 a.go:1-2  (go)\n\n"));
  EXPECT_THAT(text, HasSubstr(std::string(1500, 'x') + "\n…(truncated; use file_read to see full chunk)\n\n═══ #2"));
  // With empty content, the two newlines after the heading meet the two after the content, which
  // makes four in a row.
  EXPECT_THAT(text, HasSubstr("═══ #2  score=1.000  ═══\n📄 b.go:3-4  (go)\n\n\n\n═══ #3"));
  // No truncation note comes between the last y and the closing section, so the limit is
  // inclusive.
  EXPECT_THAT(text, HasSubstr(std::string(1500, 'y') + "\n\nNext steps:\n"));
  EXPECT_THAT(text, EndsWith("  • If you need exact-string matching, switch to grep.\n"));
}

class CodeSearchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = testing::FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    manager_ = std::move(*made);
    // Taken before the test's own settings are published, as TearDown puts back exactly this copy.
    saved_ = *config();
    Config c = saved_;
    c.standalone = false;
    c.managerHost = manager_->baseURL();
    c.gatewayToken = "gw";
    publishConfig(c);
  }
  void TearDown() override { publishConfig(saved_); }

  // Folds success and failure into one string, so tests compare both in the same way; a failure is
  // told apart by its "error: " prefix.
  std::string run(std::string_view input) {
    auto r = executeCodeSearch(Context::background(), input, {.clock = &clock_});
    return r ? *r : "error: " + r.error().text();
  }
  // wrapped chooses between two shapes in which the fake manager can give the project list.
  void repos(const json& list, bool wrapped) {
    manager_->route("GET", std::string(fake::kProjectReposPath), {fake::projectReposAnswer(list, wrapped)});
  }

  std::unique_ptr<testing::FakeModelServer> manager_;
  FakeClock clock_;
  Config saved_;
};

TEST_F(CodeSearchTest, ChoosesTheRepositoryAndBoundsK) {
  const json notReady = {{"name", "first"}, {"vector_enabled", true}, {"vector_status", "indexing"}};
  const json ready = {{"name", "my repo/x"}, {"vector_enabled", true}, {"vector_status", "ready"}};
  // The star lets one route take any repository name, so the test can read from the path which one
  // was chosen.
  manager_->route("POST", std::string(fake::kCodeSearchPrefix) + "*", {fake::codeSearchAnswer("r", "q", json::array())});

  // A ready repository wins over an earlier one that is still indexing; if none is ready, the
  // first is taken. An empty list fails in both shapes but with different texts: bare, it means no
  // repos; wrapped, it counts as unreadable.
  const struct {
    json list;
    bool wrapped;
    std::string want;
  } cases[] = {
      {json::array({notReady, ready}), false, "my repo/x"},
      {json::array({notReady}), true, "first"},
      {json::array(), false, "error: code_search: no repo argument and no default available: agent has no project repos"},
      {json::array(), true,
       "error: code_search: no repo argument and no default available: project-repos: cannot parse response"},
  };
  for (const auto& c : cases) {
    repos(c.list, c.wrapped);
    manager_->clearRequests();
    const std::string got = run(R"({"query":"  parse  "})");
    if (c.want.starts_with("error: ")) {
      EXPECT_EQ(got, c.want);
      continue;
    }
    const auto sent = manager_->requests("POST", std::string(fake::kCodeSearchPrefix) + "*");
    ASSERT_EQ(sent.size(), 1u) << got;
    // Compared with the plain name, so the space and the slash in "my repo/x" must survive the
    // trip.
    EXPECT_EQ(sent[0].path, std::string(fake::kCodeSearchPrefix) + c.want);
    // The query arrives trimmed, and k is 5 when the input leaves it out.
    EXPECT_EQ(sent[0].json(), (json{{"query", "parse"}, {"k", 5}}));
  }

  // Zero and negative k fall back to 5, 7 is kept, and 50 is cut to the upper bound of 20.
  for (const auto& [k, want] : std::vector<std::pair<int, int>>{{0, 5}, {-3, 5}, {7, 7}, {50, 20}}) {
    manager_->clearRequests();
    (void)run(json{{"query", "q"}, {"repo", "r"}, {"k", k}}.dump());
    const auto sent = manager_->requests("POST", std::string(fake::kCodeSearchPrefix) + "*");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].json()["k"], want) << k;
  }
}

TEST_F(CodeSearchTest, BadInputAndTheManagersFailures) {
  EXPECT_EQ(run(R"({"query":"   "})"), "error: code_search: query is required (in English)");
  EXPECT_THAT(run(R"({"query":5})"), StartsWith("error: code_search: invalid input: "));
  EXPECT_THAT(run("[1]"), StartsWith("error: code_search: invalid input: "));

  const std::string path = std::string(fake::kCodeSearchPrefix) + "r";
  // From a JSON body the error field is shown; the plain text of the next answer is shown as it
  // is.
  manager_->route("POST", path, {testing::jsonAnswer(404, {{"error", "no such repo"}})});
  EXPECT_EQ(run(R"({"query":"q","repo":"r"})"), "error: code_search: manager HTTP 404: no such repo");
  testing::ScriptedResponse plain{.status = 404, .body = "not here"};
  manager_->route("POST", path, {plain});
  EXPECT_EQ(run(R"({"query":"q","repo":"r"})"), "error: code_search: manager HTTP 404: not here");
  manager_->route("POST", path, {testing::ScriptedResponse{.body = "<html>"}});
  EXPECT_THAT(run(R"({"query":"q","repo":"r"})"), StartsWith("error: code_search: parse response: "));

  // An outage is a result the model can act on, after every retry.
  manager_->route("POST", path, {testing::jsonAnswer(503, {{"error", "restarting"}})});
  // Forgets the three requests made above on this path, so the count below covers the outage
  // alone.
  manager_->clearRequests();
  // The query is Hebrew, yet the outage text comes first, with no heads-up before it.
  EXPECT_THAT(run(R"({"query":"שלום","repo":"r"})"),
              StartsWith("⚠️ code_search temporarily unavailable: the Kelto manager is restarting or unreachable."));
  // Seven requests are one first try and six retries.
  EXPECT_EQ(manager_->requests("POST", path).size(), 7u);
}

TEST_F(CodeSearchTest, AHebrewQueryIsSearchedWithTheHeadsUp) {
  manager_->route("POST", std::string(fake::kCodeSearchPrefix) + "r",
                  {fake::codeSearchAnswer("r", "שלום", json::array({fake::codeSearchHit("a.go", 1, 2, "x\n", 0.9)}))});
  EXPECT_THAT(run(R"({"query":"שלום","repo":"r"})"), StartsWith("⚠️ Heads-up: your query contained non-English"));
}

}  // namespace
}  // namespace kelto
