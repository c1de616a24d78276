// grep, glob, multi_edit and file_read_lines through real turns in a conversation whose working
// directory sits below workspace_dir.
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "chat_agent.hpp"

namespace kelto::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class AgenticToolsTest : public AnthropicChatAgentTest {
 protected:
  Json extraConfig() const override { return {{"workspace_dir", dir.file("workspace")}}; }

  std::string workspace(const std::string& session) {
    return recordWorkspace(session, dir.file("workspace/" + session));
  }
  static void put(const std::string& path, const std::string& content) {
    fs::create_directories(fs::path(path).parent_path());
    writeTestFile(path, content);
  }

  // The tool's own text of each call of one turn.
  std::vector<std::string> turn(const std::string& session,
                                const std::vector<std::pair<std::string, Json>>& calls) {
    std::vector<std::string> out = toolTurn(session, calls);
    for (std::string& r : out) r = toolText(r);
    return out;
  }
};

TEST_F(AgenticToolsTest, GrepAndGlobSearchTheWorkingDirectory) {
  const std::string ws = workspace("g1");
  put(ws + "/x.txt", "one\ntwo\na needle here\n");
  put(ws + "/y.txt", "needle\nneedle again\n");
  put(ws + "/build/out.txt", "needle in build\n");
  put(ws + "/node_modules/dep/n.txt", "needle\n");
  put(ws + "/docs/old.txt", "x");
  put(ws + "/docs/new.txt", "x");
  auto age = [&](const std::string& rel, time_t sec) {
    const timespec t[2] = {{sec, 0}, {sec, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (ws + rel).c_str(), t, 0), 0);
  };
  age("/docs/old.txt", 1000);
  age("/y.txt", 1200);
  age("/x.txt", 1500);
  age("/docs/new.txt", 2000);

  const auto results = turn("g1", {{"grep", {{"pattern", "needle"}, {"path", "x.txt"}}},
                                   {"grep", {{"pattern", "needle"}, {"path", "y.txt"}, {"max_results", 1}}},
                                   {"grep", {{"pattern", "needle"}, {"path", "build"}}},
                                   {"grep", {{"pattern", "needle"}}},
                                   {"glob", {{"pattern", "**/*.txt"}}}});
  ASSERT_EQ(results.size(), 5u) << agent->log();
  EXPECT_EQ(results[0],
            "Found 1 match(es) for \"needle\" under " + ws + "/x.txt:\ng1/x.txt:3: a needle here");
  EXPECT_EQ(results[1],
            "Found 1 match(es) for \"needle\" under " + ws +
                "/y.txt:\n(capped at 1 — narrow the pattern or path_glob to see more)\ng1/y.txt:1: needle");
  EXPECT_EQ(results[2],
            "Found 1 match(es) for \"needle\" under " + ws + "/build:\ng1/build/out.txt:1: needle in build");
  // Without a path the search covers W, leaving its build output and dependencies out.
  EXPECT_EQ(results[3], "Found 3 match(es) for \"needle\" under " + ws +
                            ":\ng1/x.txt:3: a needle here\ng1/y.txt:1: needle\ng1/y.txt:2: needle again");
  EXPECT_EQ(results[4], "4 match(es) for **/*.txt:\ndocs/new.txt\nx.txt\ny.txt\ndocs/old.txt");
}

TEST_F(AgenticToolsTest, MultiEditIsAllOrNothing) {
  const std::string ws = workspace("m1");
  put(ws + "/a.json", "{\"name\": \"x\", \"n\": 1}\n");
  const std::string before = md5Hex(readTestFile(ws + "/a.json"));

  auto results = turn("m1", {{"multi_edit",
                              {{"path", "a.json"},
                               {"edits", Json::array({{{"old_text", "1"}, {"new_text", "2"}},
                                                      {{"old_text", "}"}, {"new_text", ""}}})}}}});
  ASSERT_EQ(results.size(), 1u) << agent->log();
  EXPECT_TRUE(results[0].starts_with("AEDIT_ERROR: validation_failed\n")) << results[0];
  EXPECT_NE(results[0].find("\ndetail: invalid JSON"), std::string::npos) << results[0];
  EXPECT_EQ(md5Hex(readTestFile(ws + "/a.json")), before);
  for (const auto& e : fs::directory_iterator(ws)) EXPECT_EQ(e.path().filename(), "a.json");

  // The second old text exists only once the first edit is made.
  results = turn(
      "m1",
      {{"multi_edit",
        {{"path", "a.json"},
         {"edits", Json::array({{{"old_text", "\"x\""}, {"new_text", "\"y\""}},
                                {{"old_text", "\"y\", \"n\": 1"}, {"new_text", "\"y\", \"n\": 7"}}})}}}});
  ASSERT_EQ(results.size(), 1u) << agent->log();
  EXPECT_EQ(results[0], "Applied 2 edit(s) to " + ws + "/a.json (22 bytes -> 22 bytes)");
  EXPECT_EQ(readTestFile(ws + "/a.json"), "{\"name\": \"y\", \"n\": 7}\n");
}

TEST_F(AgenticToolsTest, FileReadLinesNumbersTheLines) {
  const std::string ws = workspace("r1");
  put(ws + "/two.txt", "a\nb\n");
  const auto results = turn("r1", {{"file_read_lines", {{"path", "two.txt"}, {"offset", 4}}},
                                   {"file_read_lines", {{"path", "two.txt"}}},
                                   {"file_read_lines", {{"path", "gone.txt"}}}});
  ASSERT_EQ(results.size(), 3u) << agent->log();
  EXPECT_EQ(results[0], "(file " + ws + "/two.txt has only 3 line(s); offset=4 is past the end)");
  EXPECT_EQ(results[1], "     1  a\n     2  b\n     3  \n\n(end of file at line 3)");
  EXPECT_TRUE(results[2].starts_with("read " + ws + "/gone.txt: ")) << results[2];
  EXPECT_NE(results[2].find("use the shell tool with `ssh host 'sed -n Xp file'`"), std::string::npos);
}

}  // namespace
}  // namespace kelto::testing
