// The WordPress tools in a turn of the real agent: the fake client on its PATH records what it is
// run with; without any client the tools say so.
#include <filesystem>

#include <gtest/gtest.h>

#include "chat_agent.hpp"
#include "fakes/anthropic_dialect.hpp"
#include "support/fake_programs.hpp"

namespace kelto::testing {
namespace {

using Json = nlohmann::json;

// Scripts a model that asks for one tool per round, runs a single chat turn and hands back the
// text of each tool result. The environment decides whether a client can be found on the PATH, and
// a virtual switch lets a derived fixture take it away. Tests compare the results with the
// argument file that the fake client writes.
class WPToolsTest : public AnthropicChatAgentTest {
 protected:
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    auto env = AnthropicChatAgentTest::extraEnv();
    env.emplace_back("PATH", withClient() ? pathWithFakePrograms() : dir.file("no-bin"));
    env.emplace_back("WP_FAKE_ARGV", argvFile());
    return env;
  }
  virtual bool withClient() const { return true; }
  std::string argvFile() const { return dir.file("wp-argv"); }

  // One model round per call, in order, then a closing answer; the result text of each call.
  std::vector<std::string> runCalls(const std::vector<std::pair<std::string, std::string>>& calls) {
    std::vector<ScriptedResponse> answers;
    // Call ids follow the position, c0, c1 and so on, so each round's tool use has its own id.
    for (std::size_t i = 0; i < calls.size(); ++i) {
      answers.push_back(anthropic::StreamBuilder({.inputTokens = 10})
                            .toolUse("c" + std::to_string(i), calls[i].first, {calls[i].second})
                            .stop("tool_use", 5)
                            .response());
    }
    answers.push_back(
        anthropic::StreamBuilder({.inputTokens = 10}).text({"done"}).stop("end_turn", 5).response());
    anthropic::serveModels(*fake, {{"claude-test", 8192}});
    // Replies are served in order, so three calls take four model requests, the last one ending
    // the turn.
    fake->route("POST", std::string(anthropic::kMessagesPath), std::move(answers));

    const std::string body = chat("run them", "wp1");
    std::vector<std::string> results;
    for (const Json& e : frames(body)) {
      if (e.value("type", "") == "tool_result") results.push_back(e.value("content", ""));
    }
    EXPECT_EQ(results.size(), calls.size()) << body;
    // The count check above does not stop the test, so padding with empty strings keeps indexing
    // such as results[2] within bounds.
    results.resize(calls.size());
    return results;
  }
};

TEST_F(WPToolsTest, CallsRunTheClientWithTheirArgumentsAsArgv) {
  const auto results = runCalls({{"wp_post_create", R"({"title":"A B"})"},
                                 {"wp_search_replace", R"({"old":"http://a","new":"https://a"})"},
                                 {"wp_option_get", R"({"name":"--exec=x"})"}});
  EXPECT_TRUE(results[0].ends_with("\nPost created (ID: 42)")) << results[0];
  EXPECT_NE(results[1].find("DRY RUN:\n"), std::string::npos) << results[1];
  EXPECT_TRUE(results[1].ends_with("\nTo apply, confirm and run without --dry-run")) << results[1];
  // A name starting with two dashes would reach the client as an option rather than a value.
  EXPECT_TRUE(results[2].ends_with("\nError: name must not begin with \"--\"")) << results[2];

  // Two runs: the refused call started nothing.
  EXPECT_EQ(readTestFile(argvFile()),
            "post\ncreate\n--post_status=publish\n--post_title=A B\n--porcelain\n--allow-root\n--end--\n"
            "search-replace\nhttp://a\nhttps://a\n--dry-run\n--allow-root\n--end--\n");
}

class WPToolsWithoutClientTest : public WPToolsTest {
 protected:
  // The base class reads this while building the environment, which then points PATH at a folder
  // without the fake programs.
  bool withClient() const override { return false; }
};

TEST_F(WPToolsWithoutClientTest, ToolsSayTheClientIsMissing) {
  // Changing PATH cannot hide a client installed at one of these fixed places, so the test is
  // skipped there.
  for (std::string_view path : {"/usr/local/bin/wp", "/usr/bin/wp"}) {
    if (std::filesystem::exists(path)) GTEST_SKIP() << path << " exists on this machine";
  }
  const auto results = runCalls({{"wp_plugin_list", "{}"}});
  EXPECT_TRUE(results[0].ends_with("\nError: wp-cli not found")) << results[0];
}

}  // namespace
}  // namespace kelto::testing
