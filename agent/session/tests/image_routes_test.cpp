// The chat image and workspace file routes: what each serves, with which headers, and the one 404
// for everything else (bad ids and indexes, names that are not plain, links out, pipes, folders).
#include "session/image_routes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "core/config.hpp"
#include "session/chat_images.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "support/recording_writer.hpp"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;

// Calls the two file handlers directly, without a server, and compares what they wrote. call()
// builds the request, runs a handler against a RecordingWriter and condenses the result into this
// struct. The image route finds files through message rows, so its tests run on each database
// backend; the workspace route needs only a folder and a published configuration. Refused files
// share one 404 body, so the answer does not tell why.
struct Answer {
  int status = 0;
  std::string type, cache, disposition, body;
};

Answer call(void (*handler)(http::ResponseWriter&, http::Request&), const std::string& method, const std::string& target,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  RecordingWriter w;
  http::Request r = makeRequest(method, target, "", std::move(headers));
  const size_t q = target.find('?');
  // Without a "?" the position is npos, and substr then returns the whole target as the path.
  r.path = target.substr(0, q);
  r.rawQuery = q == std::string::npos ? "" : target.substr(q + 1);
  handler(w, r);
  return {w.status(), w.headers().get("Content-Type"), w.headers().get("Cache-Control"),
          w.headers().get("Content-Disposition"), w.body()};
}

class ChatImageRouteTest : public OnEachDBBackend<SessionDBTest> {
 protected:
  void SetUp() override {
    OnEachDBBackend<SessionDBTest>::SetUp();
    // A skip or fatal failure in the base SetUp returns only from that function, so it is tested
    // here before the database is used.
    if (IsSkipped() || HasFatalFailure()) return;
    exec("CREATE TABLE conversations_deleted (id INTEGER PRIMARY KEY, session_key TEXT NOT NULL, "
         "role TEXT NOT NULL, content TEXT NOT NULL, image_path TEXT, reason TEXT NOT NULL DEFAULT '')");
    ASSERT_TRUE(makeDirs(chatImagesDir(), 0700));
    writeTestFile(chatImagesDir() + "/1.png", "\x89PNG-first-image-bytes");
    writeTestFile(chatImagesDir() + "/2.jpg", "jpeg-bytes");
    writeTestFile(chatImagesDir() + "/3.webp", "webp-bytes");
    // This file lies outside the images folder. Message 4 points at it with a climbing path and
    // message 5 through the link 4.png; neither may deliver it.
    writeTestFile(dir_.file("secret.png"), "outside");
    fs::create_symlink(dir_.file("secret.png"), chatImagesDir() + "/4.png");
    // Message 1 holds a list, so its index picks between two files. The other references are a
    // climbing path, a link and an absolute path.
    const struct {
      int id;
      const char* ref;
    } live[] = {{1, R"(["1.png","2.jpg"])"}, {4, R"(["../secret.png"])"}, {5, "4.png"}, {6, "/etc/hostname"}};
    for (const auto& m : live) {
      exec("INSERT INTO conversations (id, session_key, role, content, image_path) VALUES (?, 'web', 'user', 'x', ?)",
           dbArgs(m.id, m.ref));
    }
    // The image_path of this row stays NULL, which must lead to the same 404 as a message that
    // does not exist.
    exec("INSERT INTO conversations (id, session_key, role, content) VALUES (7, 'web', 'user', 'no image')");
    // Both archived rows name the same existing file, so the reason alone decides: "compact" is
    // served and "clear" is not.
    exec("INSERT INTO conversations_deleted (id, session_key, role, content, image_path, reason) VALUES "
         "(2, 'web', 'user', 'x', '3.webp', 'compact'), (3, 'web', 'user', 'x', '3.webp', 'clear')");
  }
};

TEST_P(ChatImageRouteTest, ServesOnlyPlainNamesOfTheImagesFolder) {
  const struct {
    std::string query;
    int status;
    std::string type, body;
  } cases[] = {
      {"id=1&index=1", 200, "image/jpeg", "jpeg-bytes"},
      {"id=1", 200, "image/png", "\x89PNG-first-image-bytes"},
      {"id=1&index=", 200, "image/png", "\x89PNG-first-image-bytes"},
      {"id=2", 200, "image/webp", "webp-bytes"},  // removed by compaction, served from its copy
      {"id=1&index=2", 404, "", ""},
      {"id=1&index=-1", 404, "", ""},
      {"id=1&index=x", 404, "", ""},
      {"id=0", 404, "", ""},
      {"id=-1", 404, "", ""},
      {"id=abc", 404, "", ""},
      {"id=", 404, "", ""},
      {"id=3", 404, "", ""},  // archived for another reason
      {"id=4", 404, "", ""},  // "../secret.png" is only "secret.png" of the images folder
      {"id=5", 404, "", ""},  // a link in the folder is not followed
      {"id=6", 404, "", ""},
      {"id=7", 404, "", ""},
      {"id=99", 404, "", ""},
  };
  for (const auto& c : cases) {
    const Answer a = call(uiHandleImage, "GET", "/ui/api/image?" + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    if (c.status == 200) {
      EXPECT_EQ(a.type, c.type) << c.query;
      EXPECT_EQ(a.body, c.body) << c.query;
      EXPECT_EQ(a.cache, "private, max-age=86400") << c.query;
    } else {
      EXPECT_EQ(a.body, "404 page not found\n") << c.query;
    }
  }
  // Range bounds are inclusive, so bytes 0-9 are ten bytes, matching substr(0, 10).
  const Answer part = call(uiHandleImage, "GET", "/ui/api/image?id=1&index=0", {{"Range", "bytes=0-9"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, std::string("\x89PNG-first-image-bytes").substr(0, 10));
}

// TEST_P bodies run only for an instantiated suite; without this the image route would go
// untested.
KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(ChatImageRouteTest);

class WSFileRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Config c = saved_;
    c.workspaceDir = dir_.file("ws");
    publishConfig(c);
    root_ = dir_.file("ws");
    ASSERT_TRUE(makeDirs(root_ + "/a", 0755));
    // A folder with a served extension shows that the name alone is not enough; the entry must
    // also be a regular file.
    ASSERT_TRUE(makeDirs(root_ + "/folder.png", 0755));
    writeTestFile(root_ + "/a/b c.png", "png-bytes");
    writeTestFile(root_ + "/x.json", "{}");
    writeTestFile(root_ + "/doc.pdf", "%PDF");
    writeTestFile(root_ + "/pic.svg", "<svg/>");
    writeTestFile(dir_.file("outside.png"), "outside");
    ASSERT_EQ(::mkfifo((root_ + "/pipe.png").c_str(), 0600), 0);
    fs::create_symlink(dir_.file("outside.png"), root_ + "/link.png");
    // A relative link target is resolved from the link's own folder, so this one stays within the
    // workspace.
    fs::create_symlink("a/b c.png", root_ + "/inner.png");
    // This link leads to the folder above the workspace: "up/outside.png" contains no ".." and
    // still ends outside, so checking the text of the path would not catch it.
    fs::create_symlink(dir_.path(), root_ + "/up");
  }
  void TearDown() override { publishConfig(saved_); }

  // Copied when the fixture is constructed, before SetUp publishes its changes, so TearDown can
  // restore the workspace folder for later tests.
  const Config saved_ = *config();
  TempDir dir_;
  std::string root_;
};

TEST_F(WSFileRouteTest, ServesFilesOfServedTypesThatStayInside) {
  // Paths are already escaped for the query, so "%20" must arrive as a space. JSON goes out as
  // plain text with an attachment header, which makes a browser save it, while the SVG is refused
  // although it exists inside the workspace.
  const struct {
    std::string path;
    int status;
    std::string type, disposition, body;
  } cases[] = {
      {"a/b%20c.png", 200, "image/png", "", "png-bytes"},
      {"inner.png", 200, "image/png", "", "png-bytes"},  // a link that stays inside
      {"x.json", 200, "text/plain; charset=utf-8", R"(attachment; filename="x.json")", "{}"},
      {"doc.pdf", 200, "application/pdf", "", "%PDF"},
      {"../etc/hosts", 404, "", "", ""},
      {"pic.svg", 404, "", "", ""},
      {"folder.png", 404, "", "", ""},
      {"pipe.png", 404, "", "", ""},  // refused before any open, which would wait for a writer
      {"link.png", 404, "", "", ""},
      {"up/outside.png", 404, "", "", ""},
      {"missing.png", 404, "", "", ""},
      {"", 404, "", "", ""},
  };
  for (const auto& c : cases) {
    const Answer a = call(uiHandleWSFile, "GET", "/ui/api/wsfile?path=" + c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    EXPECT_EQ(a.body, c.status == 200 ? c.body : "404 page not found\n") << c.path;
    if (c.status != 200) continue;
    EXPECT_EQ(a.type, c.type) << c.path;
    EXPECT_EQ(a.disposition, c.disposition) << c.path;
    EXPECT_EQ(a.cache, "private, max-age=3600") << c.path;
  }

  // The method is refused with 405 although the same path is served to GET.
  const Answer post = call(uiHandleWSFile, "POST", "/ui/api/wsfile?path=x.json");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "GET only\n");
  // HEAD is accepted as well and answers the status with an empty body.
  const Answer head = call(uiHandleWSFile, "HEAD", "/ui/api/wsfile?path=x.json");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");

  // Answer keeps only three headers, so this request goes to the handler directly to read the
  // others from the writer.
  RecordingWriter w;
  http::Request r = makeRequest("GET", "/ui/api/wsfile");
  r.rawQuery = "path=a/b%20c.png";
  uiHandleWSFile(w, r);
  EXPECT_EQ(w.headers().get("X-Content-Type-Options"), "nosniff");
  const std::string modified = w.headers().get("Last-Modified");
  ASSERT_FALSE(modified.empty());
  // Sending the file's own modification time back means nothing is newer, so the answer is 304.
  const Answer unchanged = call(uiHandleWSFile, "GET", "/ui/api/wsfile?path=a/b%20c.png", {{"If-Modified-Since", modified}});
  EXPECT_EQ(unchanged.status, 304);
}

}  // namespace
}  // namespace kelto::testing
