// edit_file through a real turn: relative paths land in the conversation's working directory,
// refused edits leave the file as it was, and a replacement keeps links and permission bits.
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "chat_agent.hpp"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Has the fake model call edit_file inside a conversation whose workspace is recorded beforehand,
// then compares the result texts and the files on disk. workspace() must run before editTurn(),
// because the edits name relative paths that are resolved against that directory. editTurn() makes
// one call per argument set within a single turn, and the results come back in the same order.
class EditFileTest : public AnthropicChatAgentTest {
 protected:
  std::string workspace(const std::string& session) {
    return recordWorkspace(session, dir.file("ws-" + session));
  }

  // One turn in which the model calls edit_file once per argument set.
  std::vector<std::string> editTurn(const std::string& session, const std::vector<Json>& edits) {
    std::vector<std::pair<std::string, Json>> calls;
    for (const Json& e : edits) calls.emplace_back("edit_file", e);
    return toolTurn(session, calls);
  }
  static std::string body(const std::string& result) { return toolText(result); }
};

TEST_F(EditFileTest, RefusedEditsLeaveTheFilesAsTheyWere) {
  const std::string ws = workspace("e1");
  writeTestFile(ws + "/a.txt", "aaa");
  writeTestFile(ws + "/a.json", "{\"name\": \"x\"}\n");
  const std::string jsonHash = sha256Hex(readTestFile(ws + "/a.json"));

  const auto results =
      editTurn("e1", {{{"path", "a.txt"}, {"old_text", "aa"}, {"new_text", "b"}},
                      {{"path", "a.json"}, {"old_text", "\"x\"}"}, {"new_text", "\"x\",}"}}});
  ASSERT_EQ(results.size(), 2u) << agent->log();
  EXPECT_TRUE(results[0].starts_with("failed ")) << results[0];
  EXPECT_TRUE(body(results[0]).starts_with("AEDIT_ERROR: not_unique\nfile: " + ws + "/a.txt\n"))
      << results[0];
  EXPECT_NE(body(results[0]).find("matched_lines: [1 1]"), std::string::npos) << results[0];

  EXPECT_TRUE(results[1].starts_with("failed ")) << results[1];
  EXPECT_TRUE(body(results[1]).starts_with("AEDIT_ERROR: validation_failed\n")) << results[1];
  EXPECT_NE(body(results[1]).find("\ndetail: invalid JSON: "), std::string::npos) << results[1];

  EXPECT_EQ(readTestFile(ws + "/a.txt"), "aaa");
  EXPECT_EQ(sha256Hex(readTestFile(ws + "/a.json")), jsonHash);
  // A refused edit must not leave its temporary file behind in the workspace.
  for (const auto& e : fs::directory_iterator(ws)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".aedit-")) << e.path();
  }
}

TEST_F(EditFileTest, AnEditKeepsLinksAndPermissionBits) {
  const std::string ws = workspace("e2");
  const std::string elsewhere = dir.file("shared");
  fs::create_directories(elsewhere);
  writeTestFile(elsewhere + "/settings.yaml", "mode: old\n");
  // The target lies outside the workspace, so the test can tell a write through the link from a
  // replacement of the link itself.
  fs::create_symlink(elsewhere + "/settings.yaml", ws + "/settings.yaml");
  writeTestFile(ws + "/run.sh", "#!/bin/sh\necho old\n");
  ASSERT_EQ(::chmod((ws + "/run.sh").c_str(), 0755), 0);

  const auto results =
      editTurn("e2", {{{"path", "settings.yaml"}, {"old_text", "old"}, {"new_text", "new"}},
                      {{"path", "run.sh"}, {"old_text", "echo old"}, {"new_text", "echo new"}}});
  ASSERT_EQ(results.size(), 2u) << agent->log();
  // "mode: old" with its newline is 10 bytes, and "new" is as long as "old", so both sizes are 10.
  EXPECT_EQ(body(results[0]), "Replaced in " + ws + "/settings.yaml (10 bytes -> 10 bytes)") << results[0];
  EXPECT_TRUE(fs::is_symlink(ws + "/settings.yaml"));
  EXPECT_EQ(readTestFile(elsewhere + "/settings.yaml"), "mode: new\n");

  EXPECT_TRUE(results[1].starts_with("succeeded ")) << results[1];
  EXPECT_EQ(readTestFile(ws + "/run.sh"), "#!/bin/sh\necho new\n");
  struct stat st {};
  ASSERT_EQ(::stat((ws + "/run.sh").c_str(), &st), 0);
  // A replacement written as a new file would get default permissions; the script must still be
  // executable.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace
}  // namespace kelto::testing
