// The WordPress tools over the fake client: the arguments each tool passes, its text, the
// refused inputs, failures of the client, where the client is looked for, and cancellation.
#include "tools/wp_tools.hpp"

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "support/eventually.hpp"
#include "support/fake_programs.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using Runs = std::vector<std::vector<std::string>>;

class WPToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("PATH", testing::pathWithFakePrograms()).set("WP_FAKE_ARGV", argvFile());
    for (const char* v : {"WP_FAKE_EXIT", "WP_FAKE_OUTPUT_FILE", "WP_FAKE_SLEEP"}) env_.unset(v);
  }

  std::string argvFile() const { return dir_.file("argv"); }

  std::string tool(std::string_view name, std::string_view input) {
    auto args = parseJSON(input);
    EXPECT_TRUE(args.has_value()) << input;
    return executeWPTool(Context::background(), name, args ? *args : nlohmann::json::object());
  }

  // The runs of the fake since the last call, each its argv without the program.
  Runs runs() {
    Runs out;
    if (!std::filesystem::exists(argvFile())) return out;
    std::vector<std::string> run;
    std::string text = testing::readTestFile(argvFile());
    std::filesystem::remove(argvFile());
    std::size_t at = 0;
    while (at < text.size()) {
      const std::size_t end = text.find('\n', at);
      std::string line = text.substr(at, end - at);
      at = end + 1;
      if (line == "--end--") {
        out.push_back(std::move(run));
        run.clear();
      } else {
        run.push_back(std::move(line));
      }
    }
    return out;
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
};

TEST_F(WPToolsTest, EachToolPassesItsArgumentsAndShapesTheAnswer) {
  const std::string dash = "must not begin with \"--\"";
  struct Case {
    const char* tool;
    const char* input;
    std::string want;
    Runs runs;
  };
  const std::vector<Case> cases = {
      {"wp_info",
       "{}",
       "WordPress: 6.5.2\nOS:\tLinux\nWP-CLI version:\t2.10.0",
       {{"core", "version", "--allow-root"}, {"cli", "info", "--allow-root"}}},
      {"wp_db_query",
       R"({"query":"SELECT 'a b'; -- x"})",
       "Success: db query SELECT 'a b'; -- x --allow-root",
       {{"db", "query", "SELECT 'a b'; -- x", "--allow-root"}}},
      {"wp_db_query", R"({"query":""})", "Error: SQL query required", {}},
      {"wp_db_query", R"({"query":"--exec=phpinfo();"})", "Error: query " + dash, {}},
      {"wp_post_list",
       "{}",
       "Success: post list --post_type=post --posts_per_page=10 --format=table --allow-root",
       {{"post", "list", "--post_type=post", "--posts_per_page=10", "--format=table", "--allow-root"}}},
      // A count that is not a text counts as missing.
      {"wp_post_list",
       R"({"post_type":"page","count":5})",
       "Success: post list --post_type=page --posts_per_page=10 --format=table --allow-root",
       {{"post", "list", "--post_type=page", "--posts_per_page=10", "--format=table", "--allow-root"}}},
      {"wp_post_create",
       R"j({"title":"A \"B\" $(id)"})j",
       "Post created (ID: 42)",
       {{"post", "create", "--post_status=publish", "--post_title=A \"B\" $(id)", "--porcelain",
         "--allow-root"}}},
      {"wp_post_create",
       R"({"TITLE":"T","content":"x y","status":"draft"})",
       "Post created (ID: 42)",
       {{"post", "create", "--post_status=draft", "--post_title=T", "--porcelain", "--post_content=x y",
         "--allow-root"}}},
      {"wp_post_create", R"({"title":7,"content":"x"})", "Error: title required", {}},
      {"wp_user_list",
       "{}",
       "Success: user list --format=table --allow-root",
       {{"user", "list", "--format=table", "--allow-root"}}},
      {"wp_theme_list",
       "{}",
       "Success: theme list --format=table --allow-root",
       {{"theme", "list", "--format=table", "--allow-root"}}},
      {"wp_plugin_list",
       "{}",
       "Success: plugin list --format=table --allow-root",
       {{"plugin", "list", "--format=table", "--allow-root"}}},
      {"wp_cache_flush", "{}", "Success: cache flush --allow-root", {{"cache", "flush", "--allow-root"}}},
      {"wp_option_get",
       R"({"Name":"siteurl"})",
       "Success: option get siteurl --allow-root",
       {{"option", "get", "siteurl", "--allow-root"}}},
      {"wp_option_get", R"({"name":null})", "Error: option name required", {}},
      {"wp_option_get", R"({"name":"--exec=system('id');"})", "Error: name " + dash, {}},
      // An empty value is still passed, as its own argument.
      {"wp_option_update",
       R"({"name":"blogname"})",
       "Success: option update blogname  --allow-root",
       {{"option", "update", "blogname", "", "--allow-root"}}},
      {"wp_option_update", R"({"name":"x","value":"--require=/tmp/a.php"})", "Error: value " + dash, {}},
      {"wp_option_update", R"({"value":"v"})", "Error: option name required", {}},
      {"wp_plugin_install",
       R"({"name":"akismet"})",
       "Success: plugin install akismet --activate --allow-root",
       {{"plugin", "install", "akismet", "--activate", "--allow-root"}}},
      {"wp_plugin_install", "{}", "Error: plugin name required", {}},
      {"wp_plugin_install", R"({"name":"--skip-plugins"})", "Error: name " + dash, {}},
      {"wp_plugin_activate",
       R"({"name":"akismet"})",
       "Success: plugin activate akismet --allow-root",
       {{"plugin", "activate", "akismet", "--allow-root"}}},
      {"wp_plugin_deactivate",
       R"({"name":"akismet"})",
       "Success: plugin deactivate akismet --allow-root",
       {{"plugin", "deactivate", "akismet", "--allow-root"}}},
      {"wp_search_replace",
       R"({"old":"http://a","new":"https://a"})",
       "DRY RUN:\n+--------+\n| table  |\n+--------+\nSuccess: 2 replacements to be made.\n"
       "To apply, confirm and run without --dry-run",
       {{"search-replace", "http://a", "https://a", "--dry-run", "--allow-root"}}},
      {"wp_search_replace", R"({"old":"a"})", "Error: old and new values required", {}},
      // Required members are checked before the refusal.
      {"wp_search_replace", R"({"old":"--a"})", "Error: old and new values required", {}},
      {"wp_search_replace", R"({"old":"--a","new":"b"})", "Error: old " + dash, {}},
      {"wp_search_replace", R"({"old":"a","new":"--network"})", "Error: new " + dash, {}},
      {"wp_post_delete", R"({"name":"x"})", "Unknown WP tool: wp_post_delete", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.input);
    EXPECT_EQ(tool(c.tool, c.input), c.want);
    EXPECT_EQ(runs(), c.runs);
  }
}

TEST_F(WPToolsTest, AFailingClientAnswersWithItsOwnWords) {
  env_.set("WP_FAKE_EXIT", "1");
  const std::string said = "Error: This does not seem to be a WordPress installation.";
  EXPECT_EQ(tool("wp_plugin_list", "{}"), "Error: " + said);
  EXPECT_EQ(tool("wp_db_query", R"({"query":"SELECT 1"})"), "Error: " + said);
  // wp_info shows whatever each half said.
  EXPECT_EQ(tool("wp_info", "{}"), "WordPress: " + said + "\n" + said);
}

TEST_F(WPToolsTest, QueryOutputIsCutAt5000Bytes) {
  const std::string answer = dir_.file("answer");
  env_.set("WP_FAKE_OUTPUT_FILE", answer);
  testing::writeTestFile(answer, std::string(5000, 'q'));
  EXPECT_EQ(tool("wp_db_query", R"({"query":"SELECT 1"})"), std::string(5000, 'q'));
  testing::writeTestFile(answer, std::string(4999, 'q') + std::string(1001, 'r'));
  EXPECT_EQ(tool("wp_db_query", R"({"query":"SELECT 1"})"), std::string(4999, 'q') + "r\n... (truncated)");
  // Other tools hand back the whole answer.
  EXPECT_EQ(tool("wp_plugin_list", "{}").size(), 6000u);
}

TEST_F(WPToolsTest, TheClientIsLookedForOnPathThenAtTheFallbacks) {
  testing::TempDir bin;
  const std::string missing = bin.file("missing"), plain = bin.file("plain"), runnable = bin.file("runnable");
  testing::writeTestFile(plain, "#!/bin/sh\n");
  testing::writeTestFile(runnable, "#!/bin/sh\n");
  std::filesystem::permissions(runnable, std::filesystem::perms::owner_all);
  const std::vector<std::string_view> order = {missing, plain, runnable};

  EXPECT_EQ(findWPClient(order), testing::fakeProgramDir() + "/wp");
  env_.set("PATH", bin.path());
  EXPECT_EQ(findWPClient(order), runnable);
  EXPECT_EQ(findWPClient(std::vector<std::string_view>{missing, plain}), std::nullopt);
}

TEST_F(WPToolsTest, WithNoClientEveryRunnableToolSaysSo) {
  for (std::string_view path : kWPClientFallbacks) {
    if (std::filesystem::exists(path)) GTEST_SKIP() << path << " exists on this machine";
  }
  testing::TempDir empty;
  env_.set("PATH", empty.path());
  EXPECT_EQ(tool("wp_info", "{}"), "WordPress: \n");
  EXPECT_EQ(tool("wp_plugin_list", "{}"), "Error: wp-cli not found");
  EXPECT_EQ(tool("wp_post_create", R"({"title":"x"})"), "Error: wp-cli not found");
  EXPECT_EQ(tool("wp_post_create", "{}"), "Error: title required");
}

TEST_F(WPToolsTest, ARunEndsWithTheTurn) {
  env_.set("WP_FAKE_SLEEP", "600");
  auto turn = withCancel(Context::background());
  std::string result;
  std::thread call([&] { result = executeWPTool(turn.ctx, "wp_cache_flush", nlohmann::json::object()); });
  EXPECT_TRUE(testing::eventually([&] { return std::filesystem::exists(argvFile()); }));
  turn.cancel();
  call.join();
  EXPECT_EQ(result, "Error: " + errCanceled().text());
}

}  // namespace
}  // namespace kelto
