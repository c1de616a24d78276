// /chat against the real agent: refusals, the streamed turn, the stored row and its images.
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "chat_agent.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

// A 1x1 PNG.
constexpr const char* kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

class ChatTest : public ChatAgentTest {
 protected:
  static std::string withoutLive(std::string body) {
    const std::string live = "data: {\"type\":\"live\"}\n\n";
    if (auto at = body.find(live); at != std::string::npos) body.erase(at, live.size());
    return body;
  }
};

TEST_F(ChatTest, BadRequestsAreRefusedAndStoreNothing) {
  const struct {
    std::string method, body;
    int status;
    std::string answer;
  } cases[] = {
      {"PUT", "{}", 405, "method not allowed"},
      {"POST", "{", 400, "invalid JSON"},
      {"POST", "[1]", 400, "invalid JSON"},
      {"POST", R"({"message":5})", 400, "invalid JSON"},
      {"POST", R"({"session_key":"s1"})", 400, "message required"},
      {"POST",
       std::string(R"({"message":"x","session_key":"s1","image":{"data":")") + kPNG +
           R"(","media_type":"image/png"},"images":[{"data":")" + kPNG + R"(","media_type":"image/png"}]})",
       400, "use either image or images, not both"},
      {"POST",
       std::string(R"({"message":"x","session_key":"s1","image":{"data":")") + kPNG +
           R"(","media_type":"image/PNG"}})",
       400, "unsupported image type"},
  };
  for (const auto& c : cases) {
    auto r = post(c.body, c.method);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, "{\"error\":\"" + c.answer + "\"}\n") << c.body;
  }
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations"), "0\n");
}

TEST_F(ChatTest, TurnStreamsToItsEndAndTheUserRowIsStoredFirst) {
  // Bytes after the first value are never read.
  auto r = post(R"({"message":"hello","session_key":"s1"} trailing {)");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(r.headers.get("X-Accel-Buffering"), "no");
  const std::string id = sql("SELECT id FROM conversations WHERE session_key='s1' AND role='user'");
  ASSERT_FALSE(id.empty());
  const std::string n = id.substr(0, id.size() - 1);
  const std::string opening =
      "data: {\"type\":\"start\"}\n\n"
      "data: {\"activity\":{\"id\":\"" +
      n +
      "\",\"blocks\":[],\"state\":\"running\",\"placement\":\"after\"},"
      "\"type\":\"activity\"}\n\n";
  EXPECT_TRUE(withoutLive(r.body).starts_with(opening)) << r.body;
  EXPECT_EQ(frames(r.body).back()["status"], "answer");
  EXPECT_EQ(sql("SELECT role || '|' || content FROM conversations WHERE session_key='s1' ORDER BY id"),
            "user|hello\nassistant|ok\n");

  ASSERT_EQ(post(R"({"message":"again"})").status, 200);
  EXPECT_EQ(sql("SELECT content FROM conversations WHERE session_key='agent:main:main' AND role='user'"),
            "again\n");
  EXPECT_TRUE(eventually(
      [&] { return post("", "GET", "/version").body.find("\"busy\":false") != std::string::npos; }, 5s));
}

TEST_F(ChatTest, ImagesAreStoredAsPrivateFilesNamedByTheRow) {
  const std::string image = std::string(R"({"data":")") + kPNG + R"(","media_type":"image/png"})";
  ASSERT_EQ(post(R"({"message":"","session_key":"one","image":)" + image + "}").status, 200);
  const std::string name =
      sql("SELECT image_path FROM conversations WHERE session_key='one' AND role='user'");
  ASSERT_GT(name.size(), 5u);
  EXPECT_TRUE(name.ends_with(".png\n")) << name;
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("images").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.file("images") + "/" + name.substr(0, name.size() - 1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(post(R"({"message":"two","session_key":"two","images":[)" + image + "," + image + "]}").status,
            200);
  EXPECT_EQ(
      sql("SELECT json_array_length(image_path) FROM conversations WHERE session_key='two' AND role='user'"),
      "2\n");
}

TEST_F(ChatTest, ImagesThatCannotBeSavedEndTheTurnWithoutARow) {
  std::ofstream(dir.file("images")) << "in the way";
  const std::string image = std::string(R"({"data":")") + kPNG + R"(","media_type":"image/png"})";
  auto r = post(R"({"message":"pic","session_key":"s","image":)" + image + "}");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(R"(data: {"type":"error","content":"could not save image attachments"})"),
            std::string::npos)
      << r.body;
  EXPECT_NE(r.body.find(R"(data: {"type":"done","content":"could not save image attachments"})"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(sql("SELECT COUNT(*) FROM conversations"), "0\n");
}

}  // namespace
}  // namespace kelto::testing
