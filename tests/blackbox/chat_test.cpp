// /chat against the real agent: refusals, the streamed turn, the stored row and its images.
#include <fstream>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/http_client.hpp"
#include "base/process.hpp"
#include "support/agent_process.hpp"
#include "support/temp_dir.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

// A 1x1 PNG.
constexpr const char* kPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";
constexpr const char* kStandIn = "model rounds are not available in this build yet";

class ChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::ofstream(dir.file("config.json")) << R"({"manager_token":"T"})";
    port = freePort();
    agent.emplace(AgentOptions{{"--standalone", "--port", std::to_string(port)},
                               {{"KELTO_DATA_DIR", dir.path()}},
                               dir.path(),
                               dir.file("agent.log")});
    ASSERT_TRUE(agent->waitServing(port, 60s)) << agent->log();
  }

  http::WholeResponse post(const std::string& body, const std::string& method = "POST",
                           const std::string& path = "/chat") {
    http::ClientRequest req;
    req.method = method;
    req.url = "http://127.0.0.1:" + std::to_string(port) + path;
    req.headers.add("Authorization", "Bearer T");
    req.body = body;
    req.options.noProxy = true;
    req.options.timeout = 20s;
    auto ctx = withTimeout(Context::background(), 30s);
    auto r = http::fetch(ctx.ctx, std::move(req), 1 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : http::WholeResponse{};
  }

  std::string sql(const std::string& statement) {
    CommandOptions co;
    co.process.argv = {"sqlite3", dir.file("agent.db"), statement};
    co.process.stdoutMode = StdioMode::kPipe;
    co.process.stderrMode = StdioMode::kPipe;
    auto r = runCommand(Context::background(), std::move(co));
    return r ? r->stdoutText : std::string();
  }

  static std::string withoutLive(std::string body) {
    const std::string live = "data: {\"type\":\"live\"}\n\n";
    if (auto at = body.find(live); at != std::string::npos) body.erase(at, live.size());
    return body;
  }

  TempDir dir;
  int port = 0;
  std::optional<AgentProcess> agent;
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

TEST_F(ChatTest, TurnStreamsUntilTheStandInEndsItAndTheRowKeepsItsRecord) {
  // Bytes after the first value are never read.
  auto r = post(R"({"message":"hello","session_key":"s1"} trailing {)");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Type"), "text/event-stream");
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-cache");
  EXPECT_EQ(r.headers.get("X-Accel-Buffering"), "no");
  const std::string id = sql("SELECT id FROM conversations WHERE session_key='s1'");
  ASSERT_FALSE(id.empty());
  const std::string n = id.substr(0, id.size() - 1);
  const std::string record = R"({"id":")" + n +
                             R"(","blocks":[],"state":"finished","placement":"after","final_text":")" +
                             kStandIn + R"("})";
  EXPECT_EQ(withoutLive(r.body),
            "data: {\"type\":\"start\"}\n\n"
            "data: {\"activity\":{\"id\":\"" +
                n +
                "\",\"blocks\":[],\"state\":\"running\",\"placement\":\"after\"},\"type\":\"activity\"}\n\n"
                "data: {\"type\":\"error\",\"content\":\"" +
                kStandIn + "\"}\n\n" + "data: {\"activity\":" + record +
                ",\"status\":\"failed\",\"type\":\"done\",\"content\":\"" + kStandIn + "\"}\n\n");
  EXPECT_EQ(sql("SELECT role || '|' || content FROM conversations WHERE session_key='s1'"), "user|hello\n");
  EXPECT_EQ(sql("SELECT activity_json FROM conversations WHERE session_key='s1'"), record + "\n");

  ASSERT_EQ(post(R"({"message":"again"})").status, 200);
  EXPECT_EQ(sql("SELECT content FROM conversations WHERE session_key='agent:main:main'"), "again\n");
  EXPECT_NE(post("", "GET", "/version").body.find("\"busy\":false"), std::string::npos);
}

TEST_F(ChatTest, ImagesAreStoredAsPrivateFilesNamedByTheRow) {
  const std::string image = std::string(R"({"data":")") + kPNG + R"(","media_type":"image/png"})";
  ASSERT_EQ(post(R"({"message":"","session_key":"one","image":)" + image + "}").status, 200);
  const std::string name = sql("SELECT image_path FROM conversations WHERE session_key='one'");
  ASSERT_GT(name.size(), 5u);
  EXPECT_TRUE(name.ends_with(".png\n")) << name;
  struct stat st {};
  ASSERT_EQ(::stat(dir.file("images").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir.file("images") + "/" + name.substr(0, name.size() - 1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_EQ(post(R"({"message":"two","session_key":"two","images":[)" + image + "," + image + "]}").status,
            200);
  EXPECT_EQ(sql("SELECT json_array_length(image_path) FROM conversations WHERE session_key='two'"), "2\n");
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
