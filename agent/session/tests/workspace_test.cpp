// Conversation working directories: derivation and record, the context binding, managed mode,
// the prompt section, file tool paths and user-picked directories.
#include "session/workspace.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/text.hpp"
#include "core/config.hpp"
#include "core/database.hpp"
#include "core/request_context.hpp"
#include "core/tests/agent_db_fixture.hpp"
#include "session/session_schema.hpp"
#include "session/session_services.hpp"
#include "support/scoped_env.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// sha256("agent:main:main"), first 16 bytes in hex.
constexpr std::string_view kMainHash = "6d9217fe77c7f11d9cc992aabe81a2d0";

// Follows a conversation's working directory from session key to file tool input: the key is
// hashed to a directory under the root, a context chain binds it, the first tool use creates and
// records it, and a recorded directory then wins for new chains. The fixture starts in standalone
// mode with a root that does not exist yet and an open database with prepared tables, so a
// directory or row seen later was made by the test or the code it calls. The last test covers
// directories a user picks and needs none of this.
class WorkspaceTest : public testing::AgentDBTest {
 protected:
  void SetUp() override {
    AgentDBTest::SetUp();
    setMode(true, dir_.file("ws"));
    ASSERT_NO_FATAL_FAILURE(openDB());
    ASSERT_NO_FATAL_FAILURE(prepareDB());
  }

  void prepareDB() {
    ASSERT_NO_FATAL_FAILURE(prepareBaseTables());
    ensureSessionPrefsColumns(*agentDB());
  }

  // Publishes a changed copy of the current configuration, so the other settings stay as they
  // were. Tests call it again midway to switch mode or root for the calls that follow.
  static void setMode(bool standalone, const std::string& workspaceDir) {
    Config c = *config();
    c.standalone = standalone;
    c.workspaceDir = workspaceDir;
    publishConfig(c);
  }

  std::string root() const { return dir_.file("ws"); }
  std::string derived(std::string_view hash) const { return root() + "/sessions/" + std::string(hash); }

  // Returns the raw record: no row gives an empty list, a row without a directory gives the null
  // marker, and an empty directory stays an empty string, so the three states can be told apart.
  std::vector<std::string> recorded(const std::string& key) {
    return rows("SELECT COALESCE(workspace_dir,'<null>') FROM session_meta WHERE session_key=?", dbArgs(key));
  }
};

// Folds both outcomes into one string, so a single comparison or table column covers a directory
// and an error alike, and a failing check prints the error's text.
std::string valueOrError(const Result<std::string>& r) { return r ? *r : "error: " + r.error().text(); }

TEST_F(WorkspaceTest, StandaloneKeysDeriveOneDirectoryEachUnderTheRoot) {
  EXPECT_EQ(valueOrError(sessionWorkspace("agent:main:main")), derived(kMainHash));
  EXPECT_EQ(valueOrError(sessionWorkspace("")), root()) << "no conversation: the shared root";

  // Keys are opaque: path syntax, NUL and invalid UTF-8 only ever reach the hash.
  const std::vector<std::string> keys = {"webui:local",          "../../etc", "/", "a/b",
                                         std::string("x\0y", 3), "\xff\xfe"};
  std::vector<std::string> seen = {derived(kMainHash)};
  for (const std::string& key : keys) {
    SCOPED_TRACE(key);
    auto dir = sessionWorkspace(key);
    ASSERT_TRUE(dir) << dir.error().text();
    // A key such as "../../etc" used as a path would climb out of the root, so the parent is
    // checked as well as the name.
    EXPECT_EQ(fs::path(*dir).parent_path().string(), root() + "/sessions");
    EXPECT_EQ(fs::path(*dir).filename().string().size(), 32u);
    EXPECT_THAT(seen, ::testing::Not(::testing::Contains(*dir)));
    seen.push_back(*dir);
  }
  EXPECT_FALSE(fs::exists(root())) << "resolving creates nothing";
  EXPECT_THAT(rows("SELECT session_key FROM session_meta"), IsEmpty()) << "and records nothing";
}

TEST_F(WorkspaceTest, FirstUseCreatesAndRecordsTheDirectoryWhichThenWinsAcrossRestarts) {
  Context ctx = withSessionKey(Context::background(), "agent:main:main");
  auto input = sessionFileToolInput(ctx, "file_write", R"({"path":"notes/a.md","content":"hi"})");
  ASSERT_TRUE(input) << input.error().text();
  // Only the path value changes: "notes/a.md" is joined to the directory, and the content member
  // keeps its place and text.
  EXPECT_EQ(*input, R"({"path":")" + derived(kMainHash) + R"(/notes/a.md","content":"hi"})");
  EXPECT_TRUE(fs::is_directory(derived(kMainHash)));
  EXPECT_THAT(recorded("agent:main:main"), ElementsAre(derived(kMainHash)));

  // A restart with another root setting: the recorded directory is still the conversation's.
  setMode(true, dir_.file("other-root"));
  // The tables are not prepared again here, since the reopened database must still hold the row
  // written above.
  ASSERT_NO_FATAL_FAILURE(openDB());
  // Deriving afresh would give a path under other-root, so this answer can only come from the
  // record.
  EXPECT_EQ(valueOrError(sessionWorkspace("agent:main:main")), derived(kMainHash));
}

TEST_F(WorkspaceTest, ARecordedDirectoryIsNeverReplaced) {
  const std::string picked = dir_.file("picked");
  // Bound before the user picks another directory: this chain still works in the derived one.
  Context early = withSessionKey(Context::background(), "k");
  // The row arrives after the chain was bound, as when the user picks a directory while a turn is
  // running.
  ASSERT_NO_FATAL_FAILURE(
      exec("INSERT INTO session_meta(session_key, workspace_dir) VALUES('k', ?)", dbArgs(picked)));

  // The early chain prepares its own directory but must leave the user's row alone, or the pick
  // would be lost to later chains.
  auto dir = prepareToolWorkspace(early);
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_NE(*dir, picked);
  EXPECT_THAT(recorded("k"), ElementsAre(picked));

  EXPECT_EQ(valueOrError(prepareToolWorkspace(withSessionKey(Context::background(), "k"))), picked);
  EXPECT_TRUE(fs::is_directory(picked));
  EXPECT_THAT(recorded("k"), ElementsAre(picked));

  // An empty record counts as none.
  ASSERT_NO_FATAL_FAILURE(exec("INSERT INTO session_meta(session_key, workspace_dir) VALUES('blank', '')"));
  auto blank = prepareToolWorkspace(withSessionKey(Context::background(), "blank"));
  ASSERT_TRUE(blank) << blank.error().text();
  // The empty value was overwritten with the derived directory, unlike the picked one above.
  EXPECT_THAT(recorded("blank"), ElementsAre(*blank));
}

TEST_F(WorkspaceTest, FileToolPathsResolveInTheWorkingDirectory) {
  const std::string dir = derived(kMainHash);
  struct Case {
    std::string tool;
    std::string input;
    std::string want;  // the rewritten input, or "error: " and the error's text
  };
  // Paths are cleaned as text. From root/sessions/hash, "a/../../b.txt" drops a, then the hash
  // directory, and ends at root/sessions/b.txt; "./x/" loses its dot and trailing slash. file_list
  // and grep fall back to the directory when the path is missing or null, while reading or writing
  // a file needs one. The order of members and text such as "<a>" must come through unchanged, so
  // whole strings are compared.
  const std::vector<Case> cases = {
      {"file_read", R"({"path":"/etc/hosts"})", R"({"path":"/etc/hosts"})"},
      {"file_read_lines", R"({"start":3,"path":"a.txt","end":9})",
       R"({"start":3,"path":")" + dir + R"(/a.txt","end":9})"},
      {"edit_file", R"({"path":"a/../../b.txt"})", R"({"path":")" + root() + R"(/sessions/b.txt"})"},
      {"multi_edit", R"({"path":"./x/","edits":[{"old":"<a>","new":"b"}]})",
       R"({"path":")" + dir + R"(/x","edits":[{"old":"<a>","new":"b"}]})"},
      {"file_list", "{}", R"({"path":")" + dir + R"("})"},
      {"grep", R"({"pattern":"x","path":null})", R"({"pattern":"x","path":")" + dir + R"("})"},
      {"file_read", "{}", "error: path is required"},
      {"file_write", R"({"path":"","content":"x"})", "error: path is required"},
      {"file_read", "null", "error: expected tool arguments"},
      {"file_read", "[1]",
       "error: json: cannot unmarshal array into Go value of type map[string]json.RawMessage"},
      {"file_read", R"({"path":7})", "error: json: cannot unmarshal number into Go value of type string"},
      {"grep", R"({"path":true})", "error: json: cannot unmarshal bool into Go value of type string"},
      {"file_read", R"({"path":)", "error: unexpected end of JSON input"},
      // Other tools are not looked at, whatever their input.
      {"shell", R"({"path":"x"})", R"({"path":"x"})"},
      {"web_fetch", "null", "null"},
  };
  Context ctx = withSessionKey(Context::background(), "agent:main:main");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.input);
    EXPECT_EQ(valueOrError(sessionFileToolInput(ctx, c.tool, c.input)), c.want);
  }
  // Without a conversation nothing is rewritten, not even a null input.
  EXPECT_EQ(valueOrError(sessionFileToolInput(Context::background(), "file_read", "null")), "null");
}

TEST_F(WorkspaceTest, TheDatabaseIsReadOncePerContextChain) {
  Context ctx = withSessionKey(Context::background(), "agent:main:main");
  // The row names a directory that differs from the derived one, so each answer below shows
  // whether it came from the chain or from the database.
  ASSERT_NO_FATAL_FAILURE(
      exec("INSERT INTO session_meta(session_key, workspace_dir) VALUES('agent:main:main', '/elsewhere')"));

  // The chain keeps its binding, also when the key is bound again further down.
  EXPECT_EQ(valueOrError(workspaceForContext(ctx)), derived(kMainHash));
  Context again = withSessionKey(withEffortLevel(ctx, "low"), "agent:main:main");
  EXPECT_EQ(valueOrError(workspaceForContext(again)), derived(kMainHash));
  EXPECT_EQ(valueOrError(workspaceForContext(withSessionKey(Context::background(), "agent:main:main"))),
            "/elsewhere");
  // The turn's prompt names the directory its tools use.
  EXPECT_THAT(sessionWorkspacePrompt(again, "agent:main:main"), HasSubstr(quote(derived(kMainHash))));
  // A prompt for a key the chain is not bound to gets that key's directory, not the chain's.
  EXPECT_THAT(sessionWorkspacePrompt(again, "other"), HasSubstr(sha256Hex("other").substr(0, 32)));
  EXPECT_THAT(sessionWorkspacePrompt("agent:main:main"), HasSubstr("\"/elsewhere\""));

  // Without the database the chain still has its directory; a new chain reports the loss, and
  // keeps reporting it after the database is back.
  auto db = agentDB();
  setAgentDB(nullptr);
  EXPECT_EQ(valueOrError(workspaceForContext(again)), derived(kMainHash));
  // The failure is bound along with the key: the database is missing at this moment and back one
  // line later.
  Context lost = withSessionKey(Context::background(), "agent:main:main");
  setAgentDB(db);
  EXPECT_EQ(valueOrError(workspaceForContext(lost)), "error: conversation database unavailable");
  EXPECT_EQ(valueOrError(prepareToolWorkspace(lost)), "error: conversation database unavailable");
  EXPECT_EQ(sessionWorkspacePrompt(lost, "agent:main:main"),
            "\nSession workspace unavailable: conversation database unavailable");

  // Another key in the chain is resolved anew.
  EXPECT_EQ(valueOrError(workspaceForContext(withSessionKey(lost, "other"))),
            root() + "/sessions/" + sha256Hex("other").substr(0, 32));
}

TEST_F(WorkspaceTest, WithoutADatabaseEveryResolutionFails) {
  setAgentDB(nullptr);
  EXPECT_EQ(valueOrError(sessionWorkspace("k")), "error: conversation database unavailable");
  EXPECT_EQ(sessionWorkspacePrompt("k"),
            "\nSession workspace unavailable: conversation database unavailable");
  // Binding a key without a database reports nothing; the error appears once a directory is
  // needed.
  Context ctx = withSessionKey(Context::background(), "k");
  EXPECT_EQ(valueOrError(sessionFileToolInput(ctx, "file_read", R"({"path":"a"})")),
            "error: conversation database unavailable");
  EXPECT_FALSE(fs::exists(root())) << "a failed resolution creates nothing";
  // Paths that need no directory, and no conversation at all, still work.
  EXPECT_EQ(valueOrError(sessionFileToolInput(ctx, "file_read", R"({"path":"/a"})")), R"({"path":"/a"})");
  EXPECT_EQ(valueOrError(sessionWorkspace("")), root());
}

TEST_F(WorkspaceTest, ManagedModeSharesTheRootAndHasNoPromptSection) {
  // A recorded directory is in place so that the checks below show managed mode passing over it.
  ASSERT_NO_FATAL_FAILURE(
      exec("INSERT INTO session_meta(session_key, workspace_dir) VALUES('k', '/elsewhere')"));
  setMode(false, dir_.file("ws"));
  for (const std::string key : {"k", "agent:main:main", ""}) {
    SCOPED_TRACE(key);
    EXPECT_EQ(valueOrError(sessionWorkspace(key)), root());
    EXPECT_EQ(sessionWorkspacePrompt(key), "");
  }
  Context ctx = withSessionKey(Context::background(), "agent:main:main");
  // In managed mode the input passes through as it is, so even the missing path that standalone
  // mode rejects is not reported.
  EXPECT_EQ(valueOrError(sessionFileToolInput(ctx, "file_read", "{}")), "{}");
  EXPECT_EQ(valueOrError(prepareToolWorkspace(ctx)), root());
  EXPECT_TRUE(fs::is_directory(root()));
  EXPECT_THAT(recorded("agent:main:main"), IsEmpty()) << "the shared root is not recorded";

  setAgentDB(nullptr);
  EXPECT_EQ(valueOrError(sessionWorkspace("k")), root()) << "managed mode needs no database";
}

TEST_F(WorkspaceTest, PromptSectionQuotesTheDirectory) {
  // A quote and a tab in the root show how the directory is escaped.
  setMode(true, dir_.file("w\"s\t"));
  // This literal spells the prompt's text, in which the quote and the tab appear as backslash
  // sequences; the directory name itself holds the bare characters.
  const std::string dir = dir_.file("w\\\"s\\t") + "/sessions/" + std::string(kMainHash);
  EXPECT_EQ(
      sessionWorkspacePrompt("agent:main:main"),
      "\n\n## Conversation files\nThe working directory for THIS conversation is \"" + dir +
          "\". Kelto shell and relative file/search/edit paths use this directory. With native CLI tools, "
          "use this absolute directory explicitly. Save requested deliverables here by default (HTML, "
          "documents, scripts, etc.). The user sees these files in the conversation file manager and can "
          "upload inputs there. When available, use session_files to list, create or publish a "
          "deliverable from another local path; its response includes a download URL. Use ordinary file "
          "tools to edit existing files. Inspect existing files before replacing them. Never assume that "
          "a file mentioned in an old conversation is in this directory. Do not change the workspace "
          "selection without the user choosing it in the interface.\n");
  EXPECT_EQ(sessionWorkspacePrompt(""), "");
}

TEST_F(WorkspaceTest, RootIsTheConfiguredDirectoryMadeAbsolute) {
  setMode(true, "rel/ws/");
  EXPECT_EQ(workspaceRoot(), (fs::current_path() / "rel/ws").string());
  // "/a//b/../c/" collapses the double slash, lets ".." remove b and drops the last slash, leaving
  // "/a/c". A ".." at the root stays there, so "/.." gives "/", while ".b" and "..c" are ordinary
  // names and are kept.
  const std::pair<std::string, std::string> cases[] = {
      {"/a//b/../c/", "/a/c"}, {"/a/b", "/a/b"},   {"/", "/"},
      {"//a", "/a"},           {"/a/./b", "/a/b"}, {"/a/b/.", "/a/b"},
      {"/a/..", "/"},          {"/..", "/"},       {"/a/.b/..c", "/a/.b/..c"},
  };
  for (const auto& [configured, want] : cases) {
    setMode(true, configured);
    EXPECT_EQ(workspaceRoot(), want) << configured;
  }
  // The conversation's own directory under a root already clean, and under one that is not.
  setMode(true, "/srv/ws");
  const std::string plain = sessionWorkspace("webui:x").value();
  EXPECT_TRUE(plain.starts_with("/srv/ws/sessions/")) << plain;
  setMode(true, "/srv/./other/../ws/");
  // This setting cleans to "/srv/ws" and the same key gives the same hash, so both spellings must
  // name one directory.
  EXPECT_EQ(sessionWorkspace("webui:x").value(), plain);
}

TEST(CanonicalWorkspaceTest, AcceptsOnlyAbsoluteExistingDirectories) {
  testing::TempDir dir;
  fs::create_directories(dir.file("home/proj"));
  testing::writeTestFile(dir.file("file.txt"), "x");
  // The link lets the cases tell a path that was resolved from one that was merely cleaned.
  fs::create_directory_symlink(dir.file("home/proj"), dir.file("link"));
  testing::ScopedEnv env;
  env.set("HOME", dir.file("home"));

  struct Case {
    std::string path;
    std::string want;  // the directory, or "error: " and the error's text
  };
  // Accepted paths come back resolved: "home/../link/." goes through the link and ends as
  // home/proj. Only "~" alone or before a slash stands for the home directory, so "~user/x" counts
  // as relative, like "proj" and the empty path. A file is absolute and exists, yet gets an error
  // of its own.
  const std::vector<Case> cases = {
      {"~", dir.file("home")},
      {"~/proj/", dir.file("home/proj")},
      {dir.file("link"), dir.file("home/proj")},
      {dir.file("home/../link/."), dir.file("home/proj")},
      {"proj", "error: choose an absolute directory on the agent"},
      {"", "error: choose an absolute directory on the agent"},
      {"~user/x", "error: choose an absolute directory on the agent"},
      {dir.file("file.txt"), "error: choose a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(valueOrError(canonicalWorkspace(c.path)), c.want);
  }
  auto missing = canonicalWorkspace(dir.file("missing"));
  ASSERT_FALSE(missing);
  // The not-exist kind survives, so a caller can tell a missing directory from a path of the wrong
  // sort.
  EXPECT_TRUE(isNotExist(missing.error())) << missing.error().text();
  EXPECT_THAT(missing.error().text(), HasSubstr(dir.file("missing")));
}

}  // namespace
}  // namespace kelto
