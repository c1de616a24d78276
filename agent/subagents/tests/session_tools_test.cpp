// The session tools on both back ends: which conversations are offered the message tools, the
// project listing with its literal search and paging, strict decoding, and session_files with
// its new-files-only writes and the publish of links, FIFOs and files already in place.
#include "subagents/session_tools.hpp"

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/request_context.hpp"
#include "session/tests/messaging_db_fixture.hpp"
#include "subagents/subagent_services.hpp"

namespace kelto::testing {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Fixture for both database back ends. Each test starts with projects p and q and with two open
// conversations in p: webui:a titled Alpha, and webui:b, which has no title but the slug beta. The
// tests add whatever else they need, so counts in them include these two.
class SessionToolsTest : public MessagingDBTest {
 protected:
  // The early return matters because a skipped or failed base set-up leaves nothing for the
  // inserts below to work on.
  void SetUp() override {
    MessagingDBTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The published configuration is copied, changed and published again, which puts the
    // workspaces under the test's temporary directory.
    Config c = *config();
    c.workspaceDir = dir_.file("ws");
    publishConfig(c);
    project("p", "P");
    project("q", "Q");
    conversation("webui:a", "p", "Alpha");
    conversation("webui:b", "p", "", "beta");
    // The stub echoes the workspace and path it was given instead of reading a directory. That is
    // how workspaceOf learns a conversation's folder.
    setSessionToolHooks({.listDirectory = [](UniqueFd, const std::string& workspace, const std::string& path)
                                              -> Result<nlohmann::ordered_json> {
      return nlohmann::ordered_json{{"workspace", workspace}, {"path", path}};
    }});
  }
  void TearDown() override {
    // The stub is removed before the base class tears down, so it does not stay installed for a
    // later test.
    setSessionToolHooks({});
    MessagingDBTest::TearDown();
  }

  // The caller's identity travels only in the context. session_files has its own entry point, and
  // the other tool names go through the message tool. The input is raw text so that a test can
  // pass something that is not valid JSON.
  Result<json> run(const std::string& session, std::string_view tool, std::string_view input) {
    const Context ctx = withSessionKeyValue(Context::background(), session);
    auto out = tool == "session_files" ? executeSessionFiles(ctx, input) : executeSessionMessageTool(ctx, tool, input);
    if (!out) return fail(out.error());
    return json::parse(*out);
  }
  // Use this when the call must succeed. A refusal is recorded with its text but does not stop the
  // test, and the caller then gets a null value.
  json ok(const std::string& session, std::string_view tool, const json& input) {
    auto r = run(session, tool, input.dump());
    EXPECT_TRUE(r) << tool << " " << input.dump() << ": " << (r ? "" : r.error().text());
    return r ? *r : json();
  }
  // The counterpart of ok for expected refusals. An unexpected success returns an empty string, so
  // the caller's comparison with a message fails as well.
  std::string error(const std::string& session, std::string_view tool, std::string_view input) {
    auto r = run(session, tool, input);
    EXPECT_FALSE(r) << tool << " " << input;
    return r ? "" : r.error().text();
  }
  // Keeps the order of the listing, so comparing the result checks the sorting along with the
  // membership.
  std::vector<std::string> ids(const json& listing) {
    std::vector<std::string> out;
    for (const json& s : listing["sessions"]) out.push_back(s["session_id"]);
    return out;
  }
  std::string workspaceOf(const std::string& session) {
    return ok(session, "session_files", {{"action", "list"}})["workspace"];
  }
};

TEST_P(SessionToolsTest, OnlyAddressableProjectConversationsGetTheMessageTools) {
  conversation("webui:loose", "");
  conversation("webui:old", "p", "", "", 1);
  conversation("subagent:c", "p");
  exec("INSERT INTO session_subagents (session_key) VALUES ('subagent:c')");
  // The expected order of the two definitions and of the required fields is part of the check,
  // since JSON arrays compare in order.
  const auto defs = sessionMessageToolDefinitions("webui:a");
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_EQ(defs[0].name, "project_sessions");
  EXPECT_EQ(defs[1].name, "send_session_message");
  EXPECT_EQ(defs[1].inputSchema["required"], json({"recipient", "message", "message_id"}));
  // In turn: a conversation without a project, one created with the last argument set to 1, a
  // registered child, a key that does not exist, and no key at all.
  for (const char* key : {"webui:loose", "webui:old", "subagent:c", "webui:none", ""})
    EXPECT_TRUE(sessionMessageToolDefinitions(key).empty()) << key;
}

TEST_P(SessionToolsTest, ProjectSessionsListsTheProjectWithoutChildren) {
  conversation("webui:far", "q");
  conversation("webui:old", "p", "", "", 1);
  conversation("subagent:c", "p");
  exec("INSERT INTO session_subagents (session_key) VALUES ('subagent:c')");
  // Project p now holds four conversations, but the child and webui:old must be left out, and
  // webui:far belongs to q. Two remain.
  json listing = ok("webui:a", "project_sessions", json::object());
  EXPECT_EQ(ids(listing), (std::vector<std::string>{"webui:b", "webui:a"}));  // latest activity first
  // The parsed json type sorts its keys, so the dump is stable whatever order the tool wrote them
  // in. An empty title is shown as the session key.
  EXPECT_EQ(listing["sessions"][0].dump(),
            R"({"project_id":"p","project_name":"P","session_id":"webui:b","slug":"beta","title":"webui:b"})");
  EXPECT_EQ(listing["self"]["title"], "Alpha");
  EXPECT_FALSE(listing.contains("next_offset"));
  // No conversation webui:far2 was created, so the caller cannot be placed in a project and gets
  // an error, not an empty listing.
  EXPECT_EQ(error("webui:far2", "project_sessions", "{}"),
            "Choose an active conversation in this project by its exact session ID or slug");

  // The search is a literal, case-insensitive substring of title, slug and key.
  conversation("webui:pct", "p", "100% done");
  // If the query reached a LIKE pattern unescaped, % and _ would match every row instead of the
  // one title that contains them. The quote would break a statement built by joining strings.
  conversation("webui:under", "p", "a_b");
  conversation("webui:quote", "p", "O'Brien");
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      {"%", {"webui:pct"}},
      {"_", {"webui:under"}},
      {"'", {"webui:quote"}},
      {"BETA", {"webui:b"}},
      {"webui:a", {"webui:a"}},
  };
  for (const Case& c : cases) EXPECT_EQ(ids(ok("webui:a", "project_sessions", {{"query", c.query}})), c.want) << c.query;
  // An empty query filters nothing: the two conversations of the fixture plus the three added
  // above make 5.
  EXPECT_EQ(ids(ok("webui:a", "project_sessions", {{"query", ""}})).size(), 5u);
}

TEST_P(SessionToolsTest, ProjectSessionsPagesByFifty) {
  // 49 new conversations and the two of the fixture make 51, one more than a page holds. The first
  // page therefore has 50 and the second has 1.
  for (int i = 0; i < 49; ++i) conversation(fmt::format("webui:n{:02}", i), "p");
  json first = ok("webui:a", "project_sessions", json::object());
  EXPECT_EQ(first["sessions"].size(), 50u);
  // next_offset is the offset to pass for the following page. Its absence is what tells the caller
  // that the listing has ended.
  EXPECT_EQ(first["next_offset"], 50);
  json last = ok("webui:a", "project_sessions", {{"offset", 50}});
  EXPECT_EQ(last["sessions"].size(), 1u);
  EXPECT_FALSE(last.contains("next_offset"));
}

TEST_P(SessionToolsTest, MessageToolsDecodeStrictly) {
  struct Case {
    std::string tool, input, error;
  } cases[] = {
      {"project_sessions", R"({"offset":-1})", "Invalid search or offset"},
      {"project_sessions", json{{"query", std::string(201, 'q')}}.dump(), "Invalid search or offset"},
      {"project_sessions", R"({"limit":5})", R"(json: unknown field "limit")"},
      {"send_session_message", R"({"recipient":"beta","message":"hi","message_id":"m","cc":"x"})",
       R"(json: unknown field "cc")"},
      {"send_session_message", R"({"recipient":"beta","message":"hi","message_id":"m"} {})", "Expected one JSON object"},
      {"send_session_message", std::string(20001, ' '), "Message request is too large"},
  };
  // The last case is 20001 spaces, which is not JSON either. Getting the size message shows that
  // the length is checked before the text is parsed.
  for (const Case& c : cases) EXPECT_EQ(error("webui:a", c.tool, c.input), c.error) << c.input.substr(0, 60);
  // Refused requests must leave no queue row. The count has to be taken before the accepted send
  // below.
  EXPECT_EQ(rows("SELECT COUNT(*) FROM chat_message_queue"), std::vector<std::string>{"0"});

  // The recipient is the slug beta in other letter case, so slugs are matched without regard to
  // case.
  json sent = ok("webui:a", "send_session_message", {{"recipient", "BETA"}, {"message", "hi"}, {"message_id", "m1"}});
  EXPECT_EQ(sent["status"], "queued");
  // Repeating the same message_id is answered as a success marked duplicate, so a caller may retry
  // a send whose answer it lost.
  json again = ok("webui:a", "send_session_message", {{"recipient", "BETA"}, {"message", "hi"}, {"message_id", "m1"}});
  EXPECT_EQ(again["status"], "already_accepted");
  EXPECT_TRUE(again["duplicate"]);
}

TEST_P(SessionToolsTest, WriteCreatesNewFilesOnly) {
  // The path names a folder that the test did not create, so the write has to make it. The content
  // is 4 + 1 + 5 = 10 bytes.
  json written = ok("webui:a", "session_files", {{"action", "write"}, {"path", "out/r.html"}, {"content", "<h1>x</h1>"}});
  EXPECT_EQ(written["size"], 10);
  EXPECT_TRUE(written["download_url"].get<std::string>().starts_with(
      "/ui/api/session-files?action=download&path=out%2Fr.html&session_key=webui%3Aa"))
      << written["download_url"];
  const std::string path = written["path"];
  EXPECT_EQ(path, workspaceOf("webui:a") + "/out/r.html");
  // The second write must fail, and reading the file back shows that the first content survived
  // it.
  EXPECT_FALSE(run("webui:a", "session_files", R"({"action":"write","path":"out/r.html","content":"other"})"));
  std::ifstream in(path);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "<h1>x</h1>");

  // Empty content is valid and gives a file of 0 bytes, whereas a missing content field is refused
  // below. Unlike the message tools, session_files ignores an unknown field.
  EXPECT_EQ(ok("webui:a", "session_files", {{"action", "write"}, {"path", "empty.txt"}, {"content", ""}, {"extra", 1}})["size"],
            0);
  struct Case {
    json input;
    std::string error;
  } cases[] = {
      {{{"action", "write"}, {"path", "../x"}, {"content", "x"}}, "path must be inside the working directory"},
      {{{"action", "write"}, {"path", "/etc/x"}, {"content", "x"}}, "path must be inside the working directory"},
      {{{"action", "write"}, {"path", "y"}}, "content is required"},
      {{{"action", "write"}, {"path", "."}, {"content", "x"}}, "a relative file name is required"},
      {{{"action", "write"}, {"path", "big"}, {"content", std::string((32u << 20) + 1, 'b')}},
       "file exceeds the 32 MB upload limit"},
      {{{"action", "remove"}, {"path", "y"}}, "use list, write or publish"},
      {{{"action", "list"}, {"path", "empty.txt"}}, "not a directory"},
      {{{"action", "publish"}, {"path", "y"}}, "source is required"},
  };
  // The table holds fragments, so the text is searched for rather than compared. The assertion
  // stops the test because a successful result has no error to read.
  for (const Case& c : cases) {
    auto r = run("webui:a", "session_files", c.input.dump());
    ASSERT_FALSE(r) << c.input.dump().substr(0, 80);
    EXPECT_NE(r.error().text().find(c.error), std::string::npos) << r.error().text();
  }
  // The content was one byte over 32 MB, and the refusal must not leave a partial file behind.
  EXPECT_FALSE(fs::exists(workspaceOf("webui:a") + "/big"));

  exec("INSERT OR REPLACE INTO permissions (tool_name, allowed) VALUES ('file_write', 0)");
  // The path is new and empty content is allowed, so only the permission can cause this refusal.
  EXPECT_EQ(error("webui:a", "session_files", R"({"action":"write","path":"z","content":""})"),
            "file_write is disabled for this conversation");

  // This step comes last because with standalone off even a listing is refused.
  Config c = *config();
  c.standalone = false;
  publishConfig(c);
  EXPECT_EQ(error("webui:a", "session_files", R"({"action":"list"})"),
            "session_files requires a standalone conversation");
}

TEST_P(SessionToolsTest, PublishFollowsLinksButNeverReadsAPipeOrDevice) {
  const std::string ws = workspaceOf("webui:a");
  // The file lies beside the workspace root, not in it. Publish accepts such a source, while the
  // target path must stay inside the workspace.
  const std::string outside = dir_.file("report.txt");
  { std::ofstream(outside) << "report"; }
  // Without a path the copy takes the file name of the source.
  json copied = ok("webui:a", "session_files", {{"action", "publish"}, {"source", outside}});
  EXPECT_EQ(copied["path"], ws + "/report.txt");
  EXPECT_EQ(copied["size"], 6);

  fs::create_symlink(outside, dir_.file("link.txt"));
  // The size is that of the 6-byte target, which shows that the link was followed and not copied
  // as a link.
  EXPECT_EQ(ok("webui:a", "session_files", {{"action", "publish"}, {"source", dir_.file("link.txt")}, {"path", "l.txt"}})["size"],
            6);

  // Already in place: answered without a copy.
  json placed = ok("webui:a", "session_files", {{"action", "publish"}, {"source", "report.txt"}});
  // The relative source was resolved against the workspace, where the first publish had put the
  // file.
  EXPECT_EQ(placed["path"], ws + "/report.txt");
  EXPECT_EQ(placed["size"], 6);

  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  // The tool has to find out the file type without waiting.
  const std::string fifo = dir_.file("pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_symlink(fifo, dir_.file("to-pipe"));
  const auto start = std::chrono::steady_clock::now();
  // The sources are the pipe itself, a link to it, a device and a directory. The link shows that
  // the type is judged on the target.
  for (const std::string& source : {fifo, dir_.file("to-pipe"), std::string("/dev/null"), dir_.path()}) {
    EXPECT_EQ(error("webui:a", "session_files", json{{"action", "publish"}, {"source", source}, {"path", "p"}}.dump()),
              "source must be a regular file")
        << source;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // Every refused source above named p as its target, so one check covers them all.
  EXPECT_FALSE(fs::exists(ws + "/p"));
  EXPECT_NE(error("webui:a", "session_files", R"({"action":"publish","source":"missing.txt"})").find("missing.txt"),
            std::string::npos);

  // Publishing reads the source, so it also depends on file_read. The target r2 is new, which
  // leaves the permission as the only reason to refuse.
  exec("INSERT OR REPLACE INTO permissions (tool_name, allowed) VALUES ('file_read', 0)");
  EXPECT_EQ(error("webui:a", "session_files", json{{"action", "publish"}, {"source", outside}, {"path", "r2"}}.dump()),
            "file_read is disabled for this conversation");
}

KELTO_INSTANTIATE_ON_EACH_DB_BACKEND(SessionToolsTest);

}  // namespace
}  // namespace kelto::testing
