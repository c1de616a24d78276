// The conversation list on the real agent: creating a web conversation, renaming, pinning,
// archiving and deleting through it, and the same-origin JSON guard of its actions.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "chat_agent.hpp"

namespace kelto::testing {
namespace {

using ::testing::HasSubstr;
using Json = nlohmann::json;

constexpr std::string_view kActionsRequired =
    "action (create|archive|unarchive|rename|prefs|assign_project|pin|unpin|delete) and key are required";

class SessionsListTest : public WebUIAgentTest {
 protected:
  void SetUp() override {
    WebUIAgentTest::SetUp();
    ASSERT_NO_FATAL_FAILURE(signIn());
  }

  http::WholeResponse action(const Json& body, const std::string& contentType = "application/json") {
    http::ClientRequest req;
    req.method = "POST";
    req.url = url("/ui/api/sessions");
    req.headers.add("Cookie", "zkui=" + cookie);
    req.headers.add("Origin", "http://127.0.0.1:" + std::to_string(port));
    req.headers.add("Content-Type", contentType);
    req.body = body.dump();
    req.options.noProxy = true;
    auto r = http::fetch(Context::background(), std::move(req), 16 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : http::WholeResponse{};
  }

  static std::string error(const http::WholeResponse& r) {
    return Json::parse(r.body, nullptr, false).value("error", "");
  }

  // The listed conversation of this key; null when not listed.
  static Json listed(const http::WholeResponse& r, const std::string& key) {
    Json j = Json::parse(r.body, nullptr, false);
    if (!j.is_object() || !j["sessions"].is_array()) return nullptr;
    for (const Json& s : j["sessions"])
      if (s["key"] == key) return s;
    return nullptr;
  }
};

TEST_F(SessionsListTest, CreateListsAnEmptyConversation) {
  auto r = action({{"action", "Create"}, {"key", "webui:x"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error(r), kActionsRequired);

  r = action({{"action", "create"}, {"key", "webui:abc"}});
  ASSERT_EQ(r.status, 200) << r.body;
  Json s = listed(r, "webui:abc");
  ASSERT_TRUE(s.is_object()) << r.body;
  EXPECT_EQ(s["count"], 0);
  EXPECT_EQ(sql("SELECT verification, model FROM session_meta WHERE session_key='webui:abc'"),
            "off|fake-1\n");
  EXPECT_THAT(agent->log(), HasSubstr("[webui] session webui:abc created"));

  r = action({{"action", "create"}, {"key", "webui:abc"}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(error(r), "conversation already exists");
  r = action({{"action", "create"}, {"key", "webui:"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(error(r), "a new webui conversation key is required");
}

TEST_F(SessionsListTest, RenamePinArchiveAndDelete) {
  sql("INSERT INTO conversations (session_key, role, content, created_at) VALUES "
      "('webui:a', 'user', 'hi a', '2026-01-01 10:00:00'), ('webui:b', 'user', 'hi b', '2026-02-01 "
      "10:00:00')");

  auto r = action({{"action", "rename"}, {"key", "webui:a"}, {"title", std::string(100, 't')}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(listed(r, "webui:a")["title"], std::string(80, 't'));
  r = action({{"action", "rename"}, {"key", "webui:a"}, {"title", "   "}});
  EXPECT_FALSE(listed(r, "webui:a").contains("title")) << r.body;

  // Older, but pinned: first.
  r = action({{"action", "pin"}, {"key", "webui:a"}});
  Json j = Json::parse(r.body);
  ASSERT_GE(j["sessions"].size(), 2u);
  EXPECT_EQ(j["sessions"][0]["key"], "webui:a");

  r = action({{"action", "archive"}, {"key", "webui:b"}});
  EXPECT_EQ(listed(r, "webui:b")["archived"], true);
  EXPECT_EQ(sql("SELECT archived_at<>'' FROM session_meta WHERE session_key='webui:b'"), "1\n");
  r = action({{"action", "unarchive"}, {"key", "webui:b"}});
  EXPECT_EQ(listed(r, "webui:b")["archived"], false);
  EXPECT_EQ(sql("SELECT archived_at FROM session_meta WHERE session_key='webui:b'"), "\n");

  r = action({{"action", "delete"}, {"key", "webui:a"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(listed(r, "webui:a").is_null());
  EXPECT_EQ(sql("SELECT content, reason FROM conversations_deleted WHERE session_key='webui:a'"),
            "hi a|session\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations WHERE session_key='webui:a'"), "0\n");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM session_meta WHERE session_key='webui:a'"), "0\n");
  EXPECT_THAT(agent->log(), HasSubstr("[webui] session webui:a deleted"));
}

TEST_F(SessionsListTest, ActionsRefuseAPlainTextBody) {
  auto r = action({{"action", "pin"}, {"key", "webui:a"}}, "text/plain");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(error(r), "same-origin JSON request required");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM session_meta WHERE session_key='webui:a'"), "0\n");
}

}  // namespace
}  // namespace kelto::testing
