// The conversation file browser on the real agent: listings, uploads, folders, the folder choice,
// downloads, ZIP archives and the activity snapshot, with the files made and read on disk.
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/http_common.hpp"
#include "chat_agent.hpp"
#include "support/eventually.hpp"
#include "support/shell_output.hpp"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// multipart() writes this string into the body and multipartType() into the Content-Type header.
// The two must stay the same, or the agent can't find the parts of the form.
constexpr std::string_view kBoundary = "kelto-test-boundary";
// 32 << 20 is 33,554,432 bytes, the size the upload test expects back in the agent's JSON. A file
// of exactly this size is accepted and one byte more is refused.
constexpr size_t kUploadLimitBytes = 32 << 20;

// Fixture for the file routes of one conversation, webui:f1. The helpers build on each other:
// upload() and uploadHead() ask workspace() for the folder, workspace() gets it from list(), and
// list() goes through request(), which signs in when there is no cookie yet. Tests that need a
// wrong or outdated folder pass it themselves, through postJSON() or a query of their own.
class SessionFilesTest : public WebUIAgentTest {
 protected:
  // Scheme, host and port as a browser would send them for a page of this agent. POSTs carry it
  // because the route answers 403 to a foreign Origin.
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port); }

  // The query is appended as it stands, so callers percent-encode paths and workspaces themselves.
  // A failed fetch is recorded as a test failure and gives back an empty response, so the caller's
  // later checks run without touching a missing value.
  http::WholeResponse request(const std::string& method, const std::string& query, const std::string& body = "",
                              const std::string& contentType = "", std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (cookie.empty()) signIn();
    http::ClientRequest req;
    req.method = method;
    req.url = url("/ui/api/session-files?" + query);
    req.headers.add("Cookie", "zkui=" + cookie);
    if (method == "POST") req.headers.add("Origin", origin());
    if (!contentType.empty()) req.headers.add("Content-Type", contentType);
    // Applied last and with set, so a header given by the caller replaces the default one. The
    // cross-origin case in PostRefusals depends on this to swap out the Origin added above.
    for (auto& [k, v] : headers) req.headers.set(k, v);
    req.body = body;
    req.options.noProxy = true;
    req.options.timeout = std::chrono::seconds(60);
    auto r = http::fetch(Context::background(), std::move(req), 64 << 20);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    return r ? *r : http::WholeResponse{};
  }

  // The text in extra goes straight onto the query and so has to begin with an ampersand, as in
  // "&hidden=1". A body that isn't JSON gives a discarded value instead of an exception, after the
  // status check has already shown the body.
  Json list(const std::string& extra = "", int status = 200) {
    auto r = request("GET", "session_key=webui:f1&action=list" + extra);
    EXPECT_EQ(r.status, status) << r.body;
    return Json::parse(r.body, nullptr, false);
  }

  // The conversation's directory, made by a first listing.
  std::string workspace() {
    // Asked for once and then kept, so a later call makes no request. After a select the cached
    // path is still the old folder, which the slow upload test needs when it looks for leftovers
    // there.
    if (ws_.empty()) ws_ = list()["workspace"].get<std::string>();
    return ws_;
  }

  // The part comes from appendFormFile and the closing delimiter is added here. That last line is
  // 25 bytes long: two dashes, the 19 characters of the boundary, two dashes and the line break.
  // Without it the form has no end.
  static std::string multipart(const std::string& field, const std::string& name, const std::string& data) {
    std::string body;
    http::appendFormFile(body, kBoundary, field, name, data);
    return body + "--" + std::string(kBoundary) + "--\r\n";
  }
  static std::string multipartType() { return "multipart/form-data; boundary=" + std::string(kBoundary); }

  // Sends the file to the conversation's current folder, or to path below it. The field name can
  // be changed because the agent takes the file only from a part called "file".
  http::WholeResponse upload(const std::string& name, const std::string& data, const std::string& path = "",
                             const std::string& field = "file") {
    return request("POST",
                   "session_key=webui:f1&path=" + queryEscape(path) + "&workspace=" + queryEscape(workspace()),
                   multipart(field, name, data), multipartType());
  }

  // The workspace is a parameter here, not taken from workspace(), so a test can go on after a
  // select by naming the new folder, or name one that is no longer current.
  http::WholeResponse postJSON(const Json& body, const std::string& ws) {
    return request("POST", "session_key=webui:f1&workspace=" + queryEscape(ws), dumpJSON(body), "application/json");
  }

  // Looks through the folder and everything below it, since an upload may go to a subfolder. It
  // reads ws_ directly, so workspace() or an assignment to ws_ has to come first: with an empty
  // path the directory iterator throws.
  std::vector<std::string> uploadTemps() const {
    std::vector<std::string> out;
    for (auto& e : fs::recursive_directory_iterator(ws_)) {
      if (e.path().filename().string().starts_with(".kelto-upload-")) out.push_back(e.path());
    }
    return out;
  }

  // Sends raw bytes on a connection of its own and returns it still open.
  int rawSend(const std::string& bytes) {
    const int fd = connectLoopback(port);
    EXPECT_GE(fd, 0);
    // MSG_NOSIGNAL turns a connection closed by the agent into an error from send. Without it
    // SIGPIPE would end the whole test program. The caller owns the returned descriptor and closes
    // it.
    EXPECT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    return fd;
  }
  // Only the head of an upload, with the length the body will have in full. Sending fewer bytes
  // than declared keeps the agent waiting for the rest, which is how the tests hold an upload half
  // done. The cookie is used without a check, so the sign-in must have happened through an earlier
  // request.
  std::string uploadHead(size_t contentLength) {
    return "POST /ui/api/session-files?session_key=webui:f1&workspace=" + queryEscape(workspace()) +
           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nOrigin: " + origin() +
           "\r\nCookie: zkui=" + cookie + "\r\nContent-Type: " + multipartType() +
           "\r\nContent-Length: " + std::to_string(contentLength) + "\r\n\r\n";
  }

  // Empty until the first listing. Shared by workspace(), which fills it, and uploadTemps(), which
  // only reads it.
  std::string ws_;
};

TEST_F(SessionFilesTest, ListingRecordsTheFolderAndGivesAStableRevision) {
  auto r = request("GET", "session_key=webui:f1&action=list");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Cache-Control"), "no-store");
  const Json l = Json::parse(r.body);
  EXPECT_EQ(l["path"], ".");
  EXPECT_EQ(l["parent"], ".");
  EXPECT_EQ(l["locked"], false);
  // Set by hand because this test reads the listing itself; list() doesn't store the folder.
  ws_ = l["workspace"].get<std::string>();
  EXPECT_TRUE(ws_.starts_with("/")) << ws_;
  // The first listing alone has written the folder to session_meta. Text from sql() ends each row
  // with a line break, hence the one added here.
  EXPECT_EQ(sql("SELECT workspace_dir FROM session_meta WHERE session_key='webui:f1'"), ws_ + "\n");
  EXPECT_THAT(l["revision"].get<std::string>(), ::testing::MatchesRegex("[0-9a-f]{64}"));

  fs::create_directories(ws_ + "/b/inner");
  writeTestFile(ws_ + "/b/x.txt", "x");
  // Two separate requests on an unchanged folder must agree. The next line compares with the
  // listing taken while the folder was still empty, so adding b has to change the revision.
  EXPECT_EQ(list()["revision"], list()["revision"]);
  EXPECT_NE(list()["revision"], l["revision"]);
  // There is no folder a, yet the request succeeds: the path is reduced to b as text before the
  // disk is asked. The parent of a first-level folder is the root, written as a dot.
  const Json b = list("&path=" + queryEscape("a/../b"));
  EXPECT_EQ(b["path"], "b");
  EXPECT_EQ(b["parent"], ".");
  ASSERT_EQ(b["entries"].size(), 2u);
  EXPECT_EQ(b["entries"][0]["path"], "b/inner");
  EXPECT_EQ(b["entries"][0]["directory"], true);
  EXPECT_EQ(b["entries"][1]["path"], "b/x.txt");
  EXPECT_EQ(b["entries"][1]["size"], 1);
  // Local time with its offset and the fraction of a second.
  EXPECT_THAT(b["entries"][1]["modified"].get<std::string>(),
              ::testing::MatchesRegex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}(\\.[0-9]+)?(Z|[+-][0-9]{2}:[0-9]{2})"));
}

TEST_F(SessionFilesTest, RefusalsOfKeysPathsAndLinks) {
  const std::string ws = workspace();
  // Both links sit inside the folder but lead out of it, one to a directory and one to a file, so
  // listing and download each have a link to refuse.
  fs::create_symlink("/etc", ws + "/out");
  fs::create_symlink("/etc/passwd", ws + "/pw");
  writeTestFile(ws + "/f.txt", "f");
  fs::create_directories(ws + "/dir");
  // Each query differs from a working one in one respect: the key, the path, the kind of file or
  // the workspace. %2F is a slash and %5C a backslash, so the agent sees ../x, /etc and a\b after
  // decoding.
  struct Case {
    std::string query;
    int status;
    std::string error;
  } cases[] = {
      {"session_key=agent:main:main&action=list", 400, "Choose a web conversation first"},
      {"session_key=telegram:5&action=list", 400, "Choose a web conversation first"},
      {"session_key=webui:f1&action=list&path=..%2Fx", 400, "path must be inside the working directory"},
      {"session_key=webui:f1&action=list&path=%2Fetc", 400, "path must be inside the working directory"},
      {"session_key=webui:f1&action=list&path=a%5Cb", 400, "path must be inside the working directory"},
      {"session_key=webui:f1&action=list&path=out", 400, "path escapes from parent"},
      {"session_key=webui:f1&action=download&path=pw", 400, "path escapes from parent"},
      {"session_key=webui:f1&action=list&path=missing", 404, "no such file or directory"},
      {"session_key=webui:f1&action=list&path=f.txt", 400, "not a directory"},
      {"session_key=webui:f1&action=download&path=dir", 400, "Choose a regular file to download"},
      {"session_key=webui:f1&action=archive&path=f.txt", 400, "Choose a directory to download as ZIP"},
      {"session_key=webui:f1&action=list&workspace=%2Fsomewhere%2Felse", 409,
       "The conversation's working directory changed. Refresh Files and try again"},
  };
  for (const Case& c : cases) {
    auto r = request("GET", c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.error)) << c.query;
    // Entries in /etc/passwd begin with names such as root followed by a colon. Finding that text
    // would mean a refusal had still carried the contents of the linked file.
    EXPECT_THAT(r.body, Not(HasSubstr("root:"))) << c.query;
  }
}

TEST_F(SessionFilesTest, LongFolderKeepsAThousandDirectoriesFirst) {
  const std::string ws = workspace();
  // With the five folders, the temporary and the hidden file this makes 1,502 entries, well over
  // the 1,000 that are returned. The folder names start with z and sort after every "file" name,
  // so they survive only if folders are put first before the list is cut.
  for (int i = 0; i < 1495; ++i) writeTestFile(ws + "/file" + std::to_string(i), "");
  for (int i = 0; i < 5; ++i) fs::create_directories(ws + "/zdir" + std::to_string(i));
  writeTestFile(ws + "/.kelto-upload-00000000-0000-0000-0000-000000000000", "partial");
  writeTestFile(ws + "/.hidden", "");
  const Json l = list();
  ASSERT_EQ(l["entries"].size(), 1000u);
  EXPECT_EQ(l["truncated"], true);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(l["entries"][i]["directory"], true) << i;
  // The five folders fill places 0 to 4, so place 5 is the first file, and 995 of the 1,000 places
  // are left for files.
  EXPECT_EQ(l["entries"][5]["directory"], false);
  // A cut listing has to give the same revision twice as well, or an unchanged long folder would
  // look changed on each refresh.
  EXPECT_EQ(l["revision"], list()["revision"]);
  EXPECT_THAT(dumpJSON(list("&hidden=1")), Not(HasSubstr(".kelto-upload-")));
}

TEST_F(SessionFilesTest, ListingOrderAndLinks) {
  const std::string ws = workspace();
  for (const char* f : {"Zeta", "readme.txt", "README"}) writeTestFile(ws + "/" + f, "");
  fs::create_directories(ws + "/sub");
  fs::create_symlink("sub", ws + "/link-to-dir");
  const Json l = list();
  std::vector<std::string> names;
  for (const Json& e : l["entries"]) names.push_back(e["name"]);
  // The folder leads, and the link to it is sorted among the files. Case is ignored: in plain byte
  // order Zeta would come before readme.txt, because capital letters have the lower codes.
  EXPECT_THAT(names, ::testing::ElementsAre("sub", "link-to-dir", "README", "readme.txt", "Zeta"));
  EXPECT_EQ(l["entries"][1]["directory"], false);
  EXPECT_EQ(l["entries"][1]["link"], true);
}

TEST_F(SessionFilesTest, UploadsAtTheLimitNeverOverwriteAndLeaveNoTemporaries) {
  const std::string ws = workspace();
  const std::string big(kUploadLimitBytes, 'b');
  auto r = upload("big.bin", big);
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Json::parse(r.body), Json::parse(R"({"name":"big.bin","size":33554432})"));
  struct stat st{};
  ASSERT_EQ(::stat((ws + "/big.bin").c_str(), &st), 0);
  // Only the owner may read or write an uploaded file. The mask drops the file type bits that
  // st_mode also holds.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kUploadLimitBytes));

  // One byte over the limit, 33,554,433 in all. The refusal must leave nothing under the requested
  // name.
  r = upload("over.bin", big + "!");
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("file exceeds the 32 MB upload limit"));
  EXPECT_FALSE(fs::exists(ws + "/over.bin"));

  // The name is taken by the first upload. The answer is a conflict, and the size check shows the
  // old 32 MB file wasn't replaced by these five bytes.
  r = upload("big.bin", "other");
  EXPECT_EQ(r.status, 409);
  EXPECT_THAT(r.body, HasSubstr("file exists"));
  EXPECT_EQ(fs::file_size(ws + "/big.bin"), kUploadLimitBytes);

  // An upload makes the folders missing on its way, here both deep and er. The mkdir action
  // doesn't: PostRefusals expects 404 for a/b when a is missing.
  r = upload("n.txt", "into a new folder", "deep/er");
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(readFile(ws + "/deep/er/n.txt").value_or(""), "into a new folder");

  // A body declared over the cap is refused before it is read.
  r = request("POST", "session_key=webui:f1&workspace=" + queryEscape(ws),
              std::string(34 << 20, 'x') , multipartType());
  EXPECT_EQ(r.status, 400);
  EXPECT_THAT(r.body, HasSubstr("http: request body too large"));
  // Covers every upload above, taken or refused: after each one has been answered, no partial file
  // is left in the folder or below it.
  EXPECT_THAT(uploadTemps(), ::testing::IsEmpty());
}

TEST_F(SessionFilesTest, PostRefusals) {
  const std::string ws = workspace();
  // The cases run in order against one folder, and none may leave anything in it. A POST must name
  // the current workspace, so leaving it out is a conflict just like an old one, while the GET
  // requests in this file may omit it. The long JSON is well formed but 8,228 bytes in size, and
  // it gets the same answer as the cut-off one.
  struct Case {
    std::string name, query, body, type;
    int status;
    std::string error;
  } cases[] = {
      {"no workspace", "session_key=webui:f1", R"({"action":"mkdir","path":"x"})", "application/json", 409,
       "working directory changed"},
      {"stale workspace", "session_key=webui:f1&workspace=%2Fold", multipart("file", "a.txt", "a"), multipartType(),
       409, "working directory changed"},
      {"plain text", "session_key=webui:f1&workspace=" + queryEscape(ws), "x", "text/plain", 415,
       "JSON or multipart required"},
      {"long JSON", "session_key=webui:f1&workspace=" + queryEscape(ws),
       R"({"action":"mkdir","path":")" + std::string(8200, 'a') + "\"}", "application/json", 400,
       "Invalid files request"},
      {"bad JSON", "session_key=webui:f1&workspace=" + queryEscape(ws), "{", "application/json", 400,
       "Invalid files request"},
      {"unknown action", "session_key=webui:f1&workspace=" + queryEscape(ws), R"({"action":"rm"})",
       "application/json", 400, "Unknown files action"},
      {"misnamed part", "session_key=webui:f1&workspace=" + queryEscape(ws), multipart("upload", "a.txt", "a"),
       multipartType(), 400, "Upload one named file"},
      {"dot-dot name", "session_key=webui:f1&workspace=" + queryEscape(ws), multipart("file", "..", "a"),
       multipartType(), 400, "Upload one named file"},
      {"slash name", "session_key=webui:f1&workspace=" + queryEscape(ws), multipart("file", "a/b", "a"),
       multipartType(), 400, "Upload one named file"},
      {"backslash name", "session_key=webui:f1&workspace=" + queryEscape(ws), multipart("file", "a\\b", "a"),
       multipartType(), 400, "Upload one named file"},
      {"no part", "session_key=webui:f1&workspace=" + queryEscape(ws), "--" + std::string(kBoundary) + "--\r\n",
       multipartType(), 400, "multipart: NextPart: EOF"},
      {"outside path", "session_key=webui:f1&path=..&workspace=" + queryEscape(ws), multipart("file", "a", "a"),
       multipartType(), 400, "path must be inside the working directory"},
      {"mkdir without parent", "session_key=webui:f1&workspace=" + queryEscape(ws),
       R"({"action":"mkdir","path":"a/b"})", "application/json", 404, "no such file or directory"},
      {"select relative", "session_key=webui:f1&workspace=" + queryEscape(ws), R"({"action":"select","path":"rel"})",
       "application/json", 400, "choose an absolute directory on the agent"},
  };
  for (const Case& c : cases) {
    auto r = request("POST", c.query, c.body, c.type);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr(c.error)) << c.name;
  }
  // A complete and valid upload apart from its Origin, so the 403 can have no other cause.
  auto r = request("POST", "session_key=webui:f1&workspace=" + queryEscape(ws), multipart("file", "a.txt", "a"),
                   multipartType(), {{"Origin", "http://evil.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_THAT(r.body, HasSubstr("Same-origin required"));
  EXPECT_THAT(uploadTemps(), ::testing::IsEmpty());
  // Has to stand before the mkdir below. It proves that no refused request, from the table or the
  // cross-origin one, created a file or folder.
  EXPECT_TRUE(fs::is_empty(ws));

  r = postJSON({{"action", "mkdir"}, {"path", "a"}}, ws);
  EXPECT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(Json::parse(r.body), Json({{"path", "a"}}));
  // The same request again. An existing folder is a conflict, not a silent success, so the caller
  // can tell whether it was the one who made it.
  r = postJSON({{"action", "mkdir"}, {"path", "a"}}, ws);
  EXPECT_EQ(r.status, 409);
  EXPECT_THAT(r.body, HasSubstr("file exists"));
}

TEST_F(SessionFilesTest, TemplateStorageLockRefusesChangesButNotReads) {
  const std::string ws = workspace();
  writeTestFile(ws + "/kept.txt", "kept");
  // The lock is written straight to the database while the agent runs, and the next listing must
  // already report it. Only storage is locked; the other two settings stay open.
  sql("INSERT INTO session_template_locks(session_key, policy) VALUES('webui:f1', "
      "'{\"locks\":{\"model\":false,\"effort\":false,\"storage\":true}}')");
  EXPECT_EQ(list()["locked"], true);
  // One upload and one mkdir, the two kinds of POST body. Both pairs need the same type for the
  // braced list to compile, which is why the JSON text and its type are turned into std::string
  // explicitly.
  for (const auto& [body, type] : {std::pair{multipart("file", "a.txt", "a"), multipartType()},
                                   std::pair{std::string(R"({"action":"mkdir","path":"x"})"), std::string("application/json")}}) {
    auto r = request("POST", "session_key=webui:f1&workspace=" + queryEscape(ws), body, type);
    EXPECT_EQ(r.status, 403) << r.body;
    EXPECT_THAT(r.body, HasSubstr("Locked by this conversation's template: manual file changes are locked by this template"));
  }
  EXPECT_EQ(request("GET", "session_key=webui:f1&action=download&path=kept.txt").body, "kept");
  EXPECT_FALSE(fs::exists(ws + "/a.txt"));
}

TEST_F(SessionFilesTest, SelectStoresTheResolvedHomeButNotDuringATurn) {
  const std::string ws = workspace();
  auto r = postJSON({{"action", "select"}, {"path", "~"}}, ws);
  ASSERT_EQ(r.status, 200) << r.body;
  // The agent stores the resolved path, so the expected one is resolved too. The two would differ
  // if the test directory were reached through a link.
  const std::string home = fs::canonical(dir.path() + "/home");
  EXPECT_EQ(Json::parse(r.body)["workspace"], home);
  EXPECT_EQ(sql("SELECT workspace_dir FROM session_meta WHERE session_key='webui:f1'"), home + "\n");
  EXPECT_EQ(list()["workspace"], home);
  // The old directory is stale now, for reads and writes alike.
  EXPECT_EQ(request("GET", "session_key=webui:f1&action=list&workspace=" + queryEscape(ws)).status, 409);

  ScriptedResponse held;
  // The provider's answer is held back, so the turn started below can't finish by itself. Four
  // copies cover further calls of the same turn.
  held.holdHead = true;
  fake->route("POST", std::string(openai::kChatPath), std::vector<ScriptedResponse>(4, held));
  auto turn = open("hello", "webui:f1");
  // The request has reached the provider, so the turn is certainly running. Without this wait the
  // select could arrive first and succeed.
  ASSERT_TRUE(fake->waitForRequests(1, std::chrono::seconds(30)));
  // Names home, the current workspace, so the conflict comes from the running turn and not from an
  // outdated folder. The error text tells the two apart.
  r = postJSON({{"action", "select"}, {"path", ws}}, home);
  EXPECT_EQ(r.status, 409);
  EXPECT_THAT(r.body, HasSubstr("Finish the running turn or Live session before changing its working directory"));
  EXPECT_EQ(sql("SELECT workspace_dir FROM session_meta WHERE session_key='webui:f1'"), home + "\n");
}

TEST_F(SessionFilesTest, SlowUploadHoldsNoLockAndMeetsAChangedFolder) {
  const std::string ws = workspace();
  // Past what the server reads ahead of the handler, so the handler streams it.
  const std::string body = multipart("file", "slow.txt", std::string(2 << 20, 's'));
  // All but the last bytes, then the client stalls.
  const int fd = rawSend(uploadHead(body.size()) + body.substr(0, body.size() - 40));
  // A temporary on disk shows that the handler has accepted the workspace and is writing. Only
  // from then on does changing the folder test what happens in the middle of an upload.
  ASSERT_TRUE(eventually([&] { return !uploadTemps().empty(); }, std::chrono::seconds(20)));

  // Other writers of the conversation's settings go on meanwhile.
  fs::create_directories(dir.path() + "/other");
  auto r = postJSON({{"action", "mkdir"}, {"path", "made-while-uploading"}}, ws);
  EXPECT_EQ(r.status, 201) << r.body;
  // Moves the conversation elsewhere while the upload still names the old folder. The upload has
  // to notice this when it ends, since it was right when it began.
  r = postJSON({{"action", "select"}, {"path", dir.path() + "/other"}}, ws);
  EXPECT_EQ(r.status, 200) << r.body;

  // The 40 bytes held back are the 25-byte closing line and the 15 bytes before it. Until they
  // arrive the form is incomplete and the upload can't end.
  ASSERT_EQ(::send(fd, body.data() + body.size() - 40, 40, MSG_NOSIGNAL), 40);
  std::string answer;
  char buf[4096];
  // Blocks until the blank line after the response head has come, and stops early if the agent
  // closes the connection or recv fails.
  for (ssize_t n; answer.find("\r\n\r\n") == std::string::npos && (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    answer.append(buf, static_cast<size_t>(n));
  // The body may arrive after the head, or may have come along with it. MSG_DONTWAIT makes recv
  // return at once when nothing is there, so the deadline of eventually() stays in force.
  ASSERT_TRUE(eventually([&] {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) answer.append(buf, static_cast<size_t>(n));
    return answer.find("Refresh Files") != std::string::npos;
  }));
  ::close(fd);
  EXPECT_THAT(answer, ::testing::StartsWith("HTTP/1.1 409"));
  EXPECT_FALSE(fs::exists(ws + "/slow.txt"));
  // ws_ still names the folder in which the upload began, so this looks where the temporary was
  // seen.
  EXPECT_THAT(uploadTemps(), ::testing::IsEmpty());
}

TEST_F(SessionFilesTest, ClientLeavingMidUploadLeavesNoTemporary) {
  const std::string ws = workspace();
  const std::string body = multipart("file", "gone.txt", std::string(3 << 20, 'g'));
  // Sends 2 MB of a body of a little over 3 MB and then stops.
  const int fd = rawSend(uploadHead(body.size()) + body.substr(0, 2 << 20));
  // The temporary must have been seen before the connection is closed. Otherwise the check for an
  // empty list could pass because the file hadn't been created yet.
  ASSERT_TRUE(eventually([&] { return !uploadTemps().empty(); }, std::chrono::seconds(20)));
  ::close(fd);
  // The agent learns of the closed connection on its own time, so the removal is waited for and
  // not checked just once.
  EXPECT_TRUE(eventually([&] { return uploadTemps().empty(); }, std::chrono::seconds(20)));
  EXPECT_FALSE(fs::exists(ws + "/gone.txt"));
}

TEST_F(SessionFilesTest, DownloadsHonourRangesAndConditions) {
  const std::string ws = workspace();
  writeTestFile(ws + "/data.txt", "0123456789");
  writeTestFile(ws + "/résumé.txt", "r");
  auto r = request("GET", "session_key=webui:f1&action=download&path=data.txt&workspace=" + queryEscape(ws));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "0123456789");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(r.headers.get("Content-Disposition"), "attachment; filename=data.txt");
  EXPECT_EQ(r.headers.get("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(r.headers.get("X-Content-Type-Options"), "nosniff");
  const std::string modified = r.headers.get("Last-Modified");
  ASSERT_FALSE(modified.empty());

  // Both ends of a range count, so 2-4 is three bytes of the ten. The form -3 below asks for the
  // last three, and 20- starts past the end, which gives 416.
  r = request("GET", "session_key=webui:f1&action=download&path=data.txt", "", "", {{"Range", "bytes=2-4"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.body, "234");
  EXPECT_EQ(r.headers.get("Content-Range"), "bytes 2-4/10");
  r = request("GET", "session_key=webui:f1&action=download&path=data.txt", "", "", {{"Range", "bytes=-3"}});
  EXPECT_EQ(r.body, "789");
  r = request("GET", "session_key=webui:f1&action=download&path=data.txt", "", "", {{"Range", "bytes=20-"}});
  EXPECT_EQ(r.status, 416);
  // Sends back the time the agent itself gave, so the file counts as unchanged and no body is
  // needed.
  r = request("GET", "session_key=webui:f1&action=download&path=data.txt", "", "", {{"If-Modified-Since", modified}});
  EXPECT_EQ(r.status, 304);
  r = request("GET", "session_key=webui:f1&action=download&path=data.txt", "", "",
              {{"Range", "bytes=0-0"}, {"If-Range", "Mon, 01 Jan 2001 00:00:00 GMT"}});
  // If-Range carries a date other than the file's, so the range no longer applies and the answer
  // is the whole file with 200, not 206.
  EXPECT_EQ(r.status, 200);

  r = request("GET", "session_key=webui:f1&action=download&path=" + queryEscape("résumé.txt"));
  // A name outside ASCII goes into the filename* form, percent-encoded as UTF-8. Each é is the two
  // bytes C3 A9.
  EXPECT_EQ(r.headers.get("Content-Disposition"), "attachment; filename*=UTF-8''r%C3%A9sum%C3%A9.txt");
}

TEST_F(SessionFilesTest, ArchiveHoldsTheFolderWithoutLinksOrTemporaries) {
  const std::string ws = workspace();
  fs::create_directories(ws + "/docs/empty");
  writeTestFile(ws + "/docs/a.md", "# a");
  writeTestFile(ws + "/top.txt", std::string(100000, 't'));
  writeTestFile(ws + "/.env", "K=V");
  writeTestFile(ws + "/.kelto-upload-11111111-1111-1111-1111-111111111111", "partial");
  fs::create_symlink("/etc/passwd", ws + "/docs/pw");
  // Opening a pipe for reading normally waits for a writer, and there is none here. An archive
  // that tried to read it as a file could hang.
  ASSERT_EQ(::mkfifo((ws + "/pipe").c_str(), 0600), 0);
  // The archive library and the nine it brings are loaded with the first archive, not at start.
  const std::string maps = "/proc/" + std::to_string(agent->pid()) + "/maps";
  // Must come before the first archive request, since the library stays mapped once loaded. The
  // maps file lists what the agent's process has mapped at this moment.
  EXPECT_THAT(readTestFile(maps), Not(HasSubstr("libarchive.so")));

  auto r = request("GET", "session_key=webui:f1&action=archive&path=.&workspace=" + queryEscape(ws));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers.get("Content-Disposition"), "attachment; filename=workspace.zip");
  EXPECT_EQ(r.headers.get("Content-Type"), "application/zip");
  EXPECT_EQ(r.headers.get("Accept-Ranges"), "none");
  EXPECT_EQ(r.headers.get("Content-Length"), std::to_string(r.body.size()));
  writeTestFile(dir.file("w.zip"), r.body);
  // Prints one name per line in archive order, so the comparison fixes the order as well as the
  // contents. The hidden .env and the empty folder are in; the link, the pipe and the upload
  // temporary are not.
  const std::string listing = shellOutput("unzip -Z1 " + dir.file("w.zip"));
  EXPECT_EQ(listing,
            "workspace/\nworkspace/.env\nworkspace/docs/\nworkspace/docs/a.md\nworkspace/docs/empty/\n"
            "workspace/top.txt\n");
  EXPECT_EQ(shellOutput("unzip -p " + dir.file("w.zip") + " workspace/docs/a.md"), "# a");
  EXPECT_THAT(r.body, Not(HasSubstr("root:")));

  r = request("GET", "session_key=webui:f1&action=archive&path=docs%2Fempty");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Content-Disposition"), "attachment; filename=empty.zip");
  writeTestFile(dir.file("e.zip"), r.body);
  // A folder without files still gives a ZIP with one entry, its own. The download is named after
  // the last part of the path, docs/empty becoming empty.zip.
  EXPECT_EQ(shellOutput("unzip -Z1 " + dir.file("e.zip")), "empty/\n");

  // Kept for the end, because from here on every archive of the whole folder is refused. A
  // backslash is an ordinary character in a Linux file name but a separator on Windows.
  writeTestFile(ws + "/docs/back\\slash", "b");
  r = request("GET", "session_key=webui:f1&action=archive&path=.");
  EXPECT_EQ(r.status, 400);
  // The error is inside JSON, where one backslash is written as two, and each of those is doubled
  // again in the C++ literal.
  EXPECT_THAT(r.body, HasSubstr("Cannot create a portable ZIP for a name containing a backslash: docs/back\\\\slash"));
}

TEST_F(SessionFilesTest, ActivityStampsFilesAndSkipsLinksAndPipes) {
  // Takes a new snapshot on each call, so the test can compare the state before and after it
  // changes the folder.
  auto activity = [&] {
    auto r = request("GET", "session_key=webui:f1&action=activity");
    EXPECT_EQ(r.status, 200) << r.body;
    return Json::parse(r.body, nullptr, false);
  };
  // Not made yet: an empty, complete snapshot.
  Json a = activity();
  // Runs before workspace() is called, because the first listing creates the folder. A missing
  // folder is not an error here.
  EXPECT_EQ(a["files"], Json::object());
  EXPECT_EQ(a["truncated"], false);

  const std::string ws = workspace();
  fs::create_directories(ws + "/notes");
  writeTestFile(ws + "/notes/a.txt", "twelve bytes");
  writeTestFile(ws + "/.env", "K=V");
  writeTestFile(ws + "/.kelto-upload-22222222-2222-2222-2222-222222222222", "partial");
  fs::create_symlink("notes/a.txt", ws + "/link");
  ASSERT_EQ(::mkfifo((ws + "/pipe").c_str(), 0600), 0);
  a = activity();
  EXPECT_EQ(a["workspace"], ws);
  EXPECT_EQ(a["truncated"], false);
  // The stamp begins with the size in bytes, 12 for this text, followed by a colon and a number.
  EXPECT_THAT(a["files"]["notes/a.txt"].get<std::string>(), ::testing::MatchesRegex("12:[0-9]+"));
  EXPECT_TRUE(a["files"].contains(".env"));
  // Just notes/a.txt and .env. The folder itself, the link, the pipe and the temporary get no
  // stamp, and hidden files count.
  EXPECT_EQ(a["files"].size(), 2u) << a.dump();

  fs::create_directories(ws + "/many");
  for (int i = 0; i < 6000; ++i) writeTestFile(ws + "/many/f" + std::to_string(i), "");
  // With 6,000 more files the snapshot stops short and says so. A reader can't take a name missing
  // from it as a deleted file.
  EXPECT_EQ(activity()["truncated"], true);
}

}  // namespace
}  // namespace kelto::testing
