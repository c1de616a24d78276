// edit_file through a real turn: relative paths land in the conversation's working directory,
// refused edits leave the file as it was, and a replacement keeps links and permission bits.
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "chat_agent.hpp"
#include "fakes/anthropic_dialect.hpp"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class EditFileTest : public AnthropicChatAgentTest {
 protected:
  // The conversation's working directory, recorded before its first turn.
  std::string workspace(const std::string& session) {
    const std::string ws = dir.file("ws-" + session);
    fs::create_directories(ws);
    sql("INSERT INTO session_meta(session_key,workspace_dir) VALUES('" + session + "','" + ws + "')");
    return ws;
  }

  // One turn in which the model calls edit_file once per argument set, then answers. Returns
  // the result texts of the calls, in order, each with its status first.
  std::vector<std::string> editTurn(const std::string& session, const std::vector<Json>& edits) {
    anthropic::StreamBuilder b({.inputTokens = 10});
    for (size_t i = 0; i < edits.size(); ++i)
      b.toolUse("e" + std::to_string(i), "edit_file", {dumpJSON(edits[i])});
    anthropic::serveModels(*fake, {{"claude-test", 8192}});
    fake->route(
        "POST", std::string(anthropic::kMessagesPath),
        {b.stop("tool_use", 5).response(),
         anthropic::StreamBuilder({.inputTokens = 10}).text({"done"}).stop("end_turn", 5).response()});
    std::vector<std::string> out;
    for (const Json& e : frames(chat("edit", session))) {
      if (e.value("type", "") == "tool_result")
        out.push_back(e.value("status", "") + " " + e.value("content", ""));
    }
    return out;
  }

  // The tool's own text: what follows the execution header, without the error prefix.
  static std::string body(const std::string& result) {
    std::string text = result;
    for (int header = 0; header < 2; ++header) text = text.substr(text.find('\n') + 1);
    return text.starts_with("Error: ") ? text.substr(7) : text;
  }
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
  for (const auto& e : fs::directory_iterator(ws)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".aedit-")) << e.path();
  }
}

TEST_F(EditFileTest, AnEditKeepsLinksAndPermissionBits) {
  const std::string ws = workspace("e2");
  const std::string elsewhere = dir.file("shared");
  fs::create_directories(elsewhere);
  writeTestFile(elsewhere + "/settings.yaml", "mode: old\n");
  fs::create_symlink(elsewhere + "/settings.yaml", ws + "/settings.yaml");
  writeTestFile(ws + "/run.sh", "#!/bin/sh\necho old\n");
  ASSERT_EQ(::chmod((ws + "/run.sh").c_str(), 0755), 0);

  const auto results =
      editTurn("e2", {{{"path", "settings.yaml"}, {"old_text", "old"}, {"new_text", "new"}},
                      {{"path", "run.sh"}, {"old_text", "echo old"}, {"new_text", "echo new"}}});
  ASSERT_EQ(results.size(), 2u) << agent->log();
  EXPECT_EQ(body(results[0]), "Replaced in " + ws + "/settings.yaml (10 bytes -> 10 bytes)") << results[0];
  EXPECT_TRUE(fs::is_symlink(ws + "/settings.yaml"));
  EXPECT_EQ(readTestFile(elsewhere + "/settings.yaml"), "mode: new\n");

  EXPECT_TRUE(results[1].starts_with("succeeded ")) << results[1];
  EXPECT_EQ(readTestFile(ws + "/run.sh"), "#!/bin/sh\necho new\n");
  struct stat st {};
  ASSERT_EQ(::stat((ws + "/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
}

}  // namespace
}  // namespace kelto::testing
