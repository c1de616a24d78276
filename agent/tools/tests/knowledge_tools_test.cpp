// The manager's knowledge base tools against the fake manager: the requests as sent, the Markdown
// of the answers, refusals, and answers that are not what was asked for.
#include "tools/knowledge_tools.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "service_fixture.hpp"

namespace kelto {
namespace {

using nlohmann::json;
using ::testing::StartsWith;
namespace services = testing::services;
using testing::jsonAnswer;
using testing::ScriptedResponse;

// Each test scripts the fake manager's reply with answer(), calls a knowledge function with its
// parameters as JSON text, and compares what text() makes of the result. The request that the
// manager recorded is then checked through last() or fake->requests(). Refusals of bad input are
// told apart from manager errors by their message and, for slugs, by the absence of any request.
class KnowledgeToolsTest : public testing::ServiceToolTest {
 protected:
  void answer(std::string method, std::string pattern, ScriptedResponse r) {
    // The script holds a single reply, which also serves repeated requests: the save test gets its
    // 201 three times from one call.
    services::managerRoute(*fake, std::move(method), std::move(pattern), testing::kGatewayToken, {std::move(r)});
  }
  // Needs at least one recorded request, as back() on an empty list is undefined.
  testing::RecordedRequest last() const { return fake->requests().back(); }
};

TEST_F(KnowledgeToolsTest, SearchSendsTheQueryAsOneValueAndListsTheHits) {
  answer("GET", std::string(services::kKnowledgePath),
         jsonAnswer(200, json::array({{{"id", 1}, {"title", "A"}, {"summary", "s"}, {"content_md", "body a"},
                                       {"tags", "x,y"}, {"created_by_name", "n"}},
                                      {{"id", 2}, {"title", "B"}, {"content_md", "body b"}}})));
  // The second hit has neither summary nor tags, and their lines are left out instead of printed
  // empty. The key is accepted as "Query" here and as "query" below.
  EXPECT_EQ(text(executeKnowledgeSearch(R"({"Query":"a & b #c"})")),
            "Found 2 articles:\n\n## A\n*s*\nTags: x,y\n\nbody a\n\n---\n\n## B\n\nbody b\n\n---\n\n");
  // Unescaped, the & would begin another parameter and the # would end the query; as %26 and %23
  // both stay within q.
  EXPECT_EQ(last().rawQuery, "q=a+%26+b+%23c");
  EXPECT_EQ(last().header("Authorization"), "Bearer gt");

  // An empty list and null both mean no hits, and the message keeps the blanks of the query. JSON
  // of another shape, such as an object or a hit whose id is a text, is handed back as it came.
  // The byte \xff is not valid UTF-8 and becomes U+FFFD. The last body has 5 * 1024 * 1024 =
  // 5242880 bytes and is refused for its size despite status 200.
  const struct {
    ScriptedResponse answer;
    std::string want;
  } cases[] = {
      {jsonAnswer(200, json::array()), "No knowledge base articles found for:  spaced "},
      {jsonAnswer(200, nullptr), "No knowledge base articles found for:  spaced "},
      {jsonAnswer(200, {{"hits", 1}}), R"({"hits":1})"},
      {jsonAnswer(200, json::array({{{"id", "x"}}})), R"([{"id":"x"}])"},
      {ScriptedResponse{.status = 200, .body = "plain \xff text"}, "plain \uFFFD text"},
      {ScriptedResponse{.status = 503, .body = "busy"}, "error: knowledge API error 503: busy"},
      {ScriptedResponse{.status = 200, .body = std::string(5 << 20, ' ')}, "error: knowledge API answer too large"},
  };
  for (const auto& c : cases) {
    answer("GET", std::string(services::kKnowledgePath), c.answer);
    EXPECT_EQ(text(executeKnowledgeSearch(R"({"query":" spaced "})")), c.want);
  }
  EXPECT_EQ(text(executeKnowledgeSearch(R"({"query":""})")), "error: query is required");
  EXPECT_THAT(text(executeKnowledgeSearch("nope")), StartsWith("error: invalid params: "));
}

TEST_F(KnowledgeToolsTest, GetEscapesEachSegmentAndRefusesDotSegments) {
  answer("GET", std::string(services::kKnowledgePath) + "/*",
         jsonAnswer(200, {{"id", 3}, {"slug", "team/a b"}, {"title", "T"}, {"summary", ""}, {"content_md", "# Body\n"},
                          {"tags", "t"}, {"visibility", "project"}, {"updated_at", "2026-12-01"}}));
  // The heading data come from the answer and not from the request, so the slug shown lacks the
  // "?x" that was asked for. The empty summary gets no line.
  EXPECT_EQ(text(executeKnowledgeGet(R"({"slug":"  team/a b?x "})")),
            "# T\nTags: t\nslug: team/a b | visibility: project | updated: 2026-12-01\n\n# Body\n");
  // The outer blanks are trimmed and the slash stays a separator, while the blank and the question
  // mark within a segment become %20 and %3F.
  EXPECT_EQ(last().target, "/api/agent/knowledge/team/a%20b%3Fx");

  // Forgets the successful request above, so the count of 0 below speaks for the refused slugs
  // alone.
  fake->clearRequests();
  // Dot segments at the start, in the middle and at the end; sent as they are, they could resolve
  // to a path outside the knowledge base.
  for (const char* slug : {"../x", "a/./b", "a/.."}) {
    EXPECT_EQ(text(executeKnowledgeGet(json{{"slug", slug}}.dump())), "error: invalid slug " + json(slug).dump());
  }
  EXPECT_EQ(text(executeKnowledgeGet(R"({"slug":"  "})")), "error: slug is required");
  EXPECT_EQ(fake->requestCount(), 0u);

  // A 404 gets its own message with the trimmed slug, whereas the 403 below reports status and
  // body.
  answer("GET", std::string(services::kKnowledgePath) + "/*", jsonAnswer(404, {{"error", "no"}}));
  EXPECT_EQ(text(executeKnowledgeGet(R"({"slug":" gone "})")),
            R"(error: article with slug "gone" not found (or you do not have access))");
  answer("GET", std::string(services::kKnowledgePath) + "/*", ScriptedResponse{.status = 403, .body = "no"});
  EXPECT_EQ(text(executeKnowledgeGet(R"({"slug":"x"})")), "error: knowledge API error 403: no");
  answer("GET", std::string(services::kKnowledgePath) + "/*", ScriptedResponse{.status = 200, .body = "<html>"});
  EXPECT_EQ(text(executeKnowledgeGet(R"({"slug":"x"})")), "<html>");
}

TEST_F(KnowledgeToolsTest, SaveSendsEveryMemberAndReportsByWhatWasAsked) {
  answer("POST", std::string(services::kKnowledgePath), ScriptedResponse{.status = 201, .body = "{}"});
  // The wording depends on the input and not on the reply, which is "{}" throughout: a project
  // slug alone names the project, and with a slug as well the save is reported as an update.
  const struct {
    std::string input, want;
  } cases[] = {
      {R"({"title":"T","content":"C"})",
       "Article 'T' saved to the Knowledge Base. It is pending admin review and will become visible once approved."},
      {R"({"title":"T","content":"C","project_slug":"p"})", "Article 'T' saved to project 'p' in the Knowledge Base."},
      {R"({"title":"T","content":"C","project_slug":"p","slug":"s"})",
       "Article 'T' (slug=s) updated in the Knowledge Base."},
      {R"({"title":"T"})", "error: title and content are required"},
      {R"({"content":"C"})", "error: title and content are required"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(executeKnowledgeSave(c.input)), c.want) << c.input;
  const auto saves = fake->requests("POST", services::kKnowledgePath);
  // Five calls but three requests: the two without title or content are refused before sending.
  ASSERT_EQ(saves.size(), 3u);
  // The content travels as content_md, and members not given are sent as empty texts. The
  // comparison is on the exact text, so the order of the members counts too.
  EXPECT_EQ(saves[0].body, R"({"title":"T","content_md":"C","summary":"","tags":"","slug":"","project_slug":""})");
  EXPECT_EQ(saves[0].header("Content-Type"), "application/json");

  // 202 is a success code in HTTP, yet here it is reported as an error together with its body.
  answer("POST", std::string(services::kKnowledgePath), ScriptedResponse{.status = 202, .body = "queued"});
  EXPECT_EQ(text(executeKnowledgeSave(R"({"title":"T","content":"C"})")), "error: knowledge API error 202: queued");

  // An unconfigured manager is an address that cannot be reached.
  configure([](Config& c) { c.managerHost.clear(); });
  EXPECT_THAT(text(executeKnowledgeSave(R"({"title":"T","content":"C"})")), StartsWith("error: knowledge API error: "));
}

}  // namespace
}  // namespace kelto
