// Chat snippets over the real agent: create, render and stale updates, the per-scope limit, and
// session snippets that go with their conversation and stay out of others.
#include <gtest/gtest.h>

#include "chat_agent.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::json;

class SnippetsTest : public WebUIAgentTest {
 protected:
  struct Answer {
    int status;
    Json body;
  };
  Answer snippets(const Json& body) {
    auto r = uiRequest("POST", "/ui/api/snippets", body.dump());
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
    return {r.status, Json::parse(r.body, nullptr, false)};
  }
  Json list(const std::string& key) {
    auto r = uiRequest("GET", "/ui/api/snippets?session_key=" + key);
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  }
};

TEST_F(SnippetsTest, CreateRenderStaleAndLimits) {
  fake->route("POST", std::string(openai::kChatPath), {answer("a"), answer("b")});
  chat("hi", "K");
  chat("hi", "L");
  Json create = {{"action", "create"}, {"session_key", "K"}, {"scope", "session"},
                 {"title", "t"},       {"text", "Hi {{x}}"},  {"color", "blue"}};
  auto undefined = snippets(create);
  EXPECT_EQ(undefined.status, 400);
  EXPECT_EQ(undefined.body, (Json{{"error", "Define the field \"x\" or remove its placeholder from the message"}}));
  create["fields"] = {{{"name", "x"}, {"required", true}}};
  auto made = snippets(create);
  ASSERT_EQ(made.status, 200) << made.body.dump();
  EXPECT_EQ(made.body["snippet"]["version"], 1);
  const auto id = made.body["snippet"]["id"].get<std::int64_t>();
  auto rendered = snippets({{"action", "render"}, {"session_key", "K"}, {"id", id}, {"version", 1}, {"values", {{"x", "Bo"}}}});
  EXPECT_EQ(rendered.status, 200);
  EXPECT_EQ(rendered.body, (Json{{"text", "Hi Bo"}}));
  Json update = create;
  update["action"] = "update";
  update["id"] = id;
  update["version"] = 0;
  auto stale = snippets(update);
  EXPECT_EQ(stale.status, 409);
  EXPECT_EQ(stale.body, (Json{{"error",
                               "Snippet changed or is no longer available here. Close and reopen the snippet to load "
                               "its latest version."}}));

  EXPECT_EQ(list("K")["snippets"].size(), 1u);
  EXPECT_EQ(list("L")["snippets"].size(), 0u);

  for (int i = 0; i < 199; ++i)
    sql("INSERT INTO chat_snippets(scope, owner, title, body, color) VALUES('session', 'K', 't', 'b', 'blue')");
  Json more = {{"action", "create"}, {"session_key", "K"}, {"scope", "session"},
               {"title", "201st"},   {"text", "Hi"},        {"color", "blue"}};
  auto over = snippets(more);
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, (Json{{"error", "Cannot add more snippets in this scope"}}));

  sql("DELETE FROM session_meta WHERE session_key='K'");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM chat_snippets"), "0\n");
}

}  // namespace
}  // namespace kelto::testing
