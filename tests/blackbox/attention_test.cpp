// Attention states, read receipts and the sidebar view on the real agent, with rows written
// straight into its database.
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_agent.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::json;

class AttentionBlackboxTest : public WebUIAgentTest {
 protected:
  http::WholeResponse request(const std::string& method, const std::string& path,
                              const std::string& body = "") {
    return uiRequest(method, path, body);
  }

  Json attention(const std::string& key) {
    auto r = request("GET", "/ui/api/session-attention?session=" + key);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
    return Json::parse(r.body, nullptr, false)["sessions"][key];
  }

  http::WholeResponse markRead(const std::string& key, std::int64_t id) {
    return request("POST", "/ui/api/session-read", Json{{"session_key", key}, {"message_id", id}}.dump());
  }

  std::int64_t insert(const std::string& key, const std::string& role, const std::string& content,
                      const std::string& kind = "") {
    return std::stoll(sql("INSERT INTO conversations (session_key, role, content, message_kind) VALUES ('" +
                          key + "', '" + role + "', '" + content + "', '" + kind + "') RETURNING id"));
  }
};

TEST_F(AttentionBlackboxTest, UnreadAnswerAndReadReceipts) {
  insert("webui:a", "user", "hi");
  const auto first = insert("webui:a", "assistant", "first answer");
  const auto answer = insert("webui:a", "assistant", "second answer");
  const auto summary = insert("webui:a", "assistant", "summary", "context_summary");

  Json a = attention("webui:a");
  EXPECT_EQ(a["latest_message_id"], answer);
  EXPECT_EQ(a["unread"], true);
  EXPECT_EQ(a["waiting_for_input"], false);

  auto r = markRead("webui:a", answer);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body), Json({{"read_message_id", answer}}));
  a = attention("webui:a");
  EXPECT_EQ(a["unread"], false);
  EXPECT_EQ(a["read_message_id"], answer);

  // An older id answers as sent and leaves the mark where it was.
  r = markRead("webui:a", first);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Json::parse(r.body), Json({{"read_message_id", first}}));
  EXPECT_EQ(sql("SELECT last_read_message_id FROM session_meta WHERE session_key='webui:a'"),
            std::to_string(answer) + "\n");

  r = markRead("webui:a", summary);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Json::parse(r.body)["error"], "Message not found in this conversation");
  r = request("POST", "/ui/api/session-read", R"({"session_key":"webui:a","message_id":0})");
  EXPECT_EQ(r.status, 400) << r.body;
  r = request("GET", "/ui/api/session-read");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.headers.get("Allow"), "POST");
}

TEST_F(AttentionBlackboxTest, QuestionWaitsUntilTheUserAnswers) {
  insert("webui:q", "user", "help");
  insert(
      "webui:q", "assistant",
      "Pick one\n<<<ASK_USER\n{\"questions\":[{\"question\":\"Which?\",\"options\":[{\"label\":\"A\"}]}]}\n"
      "ASK_USER>>>");
  EXPECT_EQ(attention("webui:q")["waiting_for_input"], true);
  insert("webui:q", "user", "A");
  EXPECT_EQ(attention("webui:q")["waiting_for_input"], false);
}

TEST_F(AttentionBlackboxTest, AtMost128Conversations) {
  std::string query;
  for (int i = 0; i < 128; ++i) query += (i ? "&" : "?") + std::string("session=k") + std::to_string(i);
  auto r = request("GET", "/ui/api/session-attention" + query);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body)["sessions"].size(), 128u);

  r = request("GET", "/ui/api/session-attention" + query + "&session=one-more");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(Json::parse(r.body)["error"], "Too many conversations");
  r = request("GET", "/ui/api/session-attention");
  EXPECT_EQ(Json::parse(r.body), Json({{"sessions", Json::object()}}));
}

TEST_F(AttentionBlackboxTest, SidebarView) {
  auto r = request("GET", "/ui/api/sidebar-view");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body.substr(0, r.body.find_last_not_of('\n') + 1),
            R"({"grouping":"project","sort":"updated","direction":"desc"})");

  const Json day = {{"grouping", "day"}, {"sort", "name"}, {"direction", "asc"}};
  r = request("POST", "/ui/api/sidebar-view", day.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Json::parse(r.body), day);
  EXPECT_EQ(Json::parse(sql("SELECT value FROM settings WHERE key='webui_sidebar_view'")), day);
  EXPECT_EQ(Json::parse(request("GET", "/ui/api/sidebar-view").body), day);

  for (const std::string& bad : std::vector<std::string>{
           R"({"grouping":"day","sort":"name","direction":"asc","x":1})",
           R"({"grouping":"day","sort":"size","direction":"asc"})",
           R"({"grouping":"day",)" + std::string(1100, ' ') + R"("sort":"name","direction":"asc"})"}) {
    r = request("POST", "/ui/api/sidebar-view", bad);
    EXPECT_EQ(r.status, 400) << bad.substr(0, 80);
    EXPECT_EQ(Json::parse(r.body)["error"], "Invalid sidebar grouping, sort or direction");
  }
  EXPECT_EQ(Json::parse(request("GET", "/ui/api/sidebar-view").body), day);

  sql(R"(UPDATE settings SET value='{"grouping":"day","sort":"name","direction":"up"}' WHERE key='webui_sidebar_view')");
  EXPECT_EQ(Json::parse(request("GET", "/ui/api/sidebar-view").body),
            Json({{"grouping", "project"}, {"sort", "updated"}, {"direction", "desc"}}));
}

TEST_F(AttentionBlackboxTest, ConversationsBeforeReadReceiptsCountAsRead) {
  insert("webui:old", "user", "q");
  const auto id = insert("webui:old", "assistant", "a");
  agent.reset();
  sql("ALTER TABLE session_meta DROP COLUMN last_read_message_id");
  startAgent();
  cookie.clear();
  Json a = attention("webui:old");
  EXPECT_EQ(a["latest_message_id"], id);
  EXPECT_EQ(a["unread"], false);
  EXPECT_THAT(sql("SELECT created_at FROM session_meta WHERE session_key='webui:old'"),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n"));
}

}  // namespace
}  // namespace kelto::testing
