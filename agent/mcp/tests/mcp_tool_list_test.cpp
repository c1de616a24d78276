// Outside tool lists: the caps on one server's list and the names its tools are offered under.
#include "mcp/mcp_tool_list.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mcp/tests/mcp_test_support.hpp"

namespace kelto {
namespace {

using ::testing::HasSubstr;
using testing::namedTools;

TEST(MCPToolList, OddNamesAreOfferedUnderNamesModelsTakeAndWorkingNamesStay) {
  const std::string long300(300, 'n');
  struct Case {
    std::string own;
    std::string offered;
  };
  const std::vector<Case> cases = {
      {"plain", "mcp_odd_plain"},
      {"read file", "mcp_odd_read_file_2"},  // "read_file" below keeps its own name
      {"read_file", "mcp_odd_read_file"},
      {"fs.read", "mcp_odd_fs_read"},
      {"a/b", "mcp_odd_a_b"},
      {"say \"hi\"", "mcp_odd_say_hi_"},
      {"line\nbreak", "mcp_odd_line_break"},
      {"d\xc3\xa9j\xc3\xa0", "mcp_odd_d_j_"},
      {"", "mcp_odd_"},
      {long300, "mcp_odd_" + std::string(56, 'n')},
      {long300 + "x", "mcp_odd_" + std::string(54, 'n') + "_2"},
      {"fs read", "mcp_odd_fs_read_2"},
      {"fs:read", "mcp_odd_fs_read_3"},
  };
  std::vector<std::string> own;
  for (const Case& c : cases) own.push_back(c.own);
  own.push_back("plain");  // a second tool of a name already listed is never offered
  const MCPToolList list = mcpKeepTools("odd", namedTools(own));
  ASSERT_EQ(list.offered.size(), own.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(list.offered[i], cases[i].offered) << i;
    EXPECT_TRUE(mcpModelToolName(list.offered[i])) << list.offered[i];
  }
  EXPECT_EQ(list.offered.back(), "");
  EXPECT_EQ(list.notice, "");
  // The same list names the same way every time.
  EXPECT_EQ(mcpKeepTools("odd", namedTools(own)).offered, list.offered);

  // A server name that leaves no room for a tool name offers nothing, and says so.
  const MCPToolList crowded = mcpKeepTools(std::string(59, 's'), namedTools({"x", "y"}));
  EXPECT_EQ(crowded.offered, (std::vector<std::string>{"", ""}));
  EXPECT_THAT(crowded.notice, HasSubstr("2 tools offered under no name"));
}

TEST(MCPToolList, OneServerAddsAtMostTheCapsOfToolsAndSchemaBytes) {
  std::vector<std::string> names;
  for (int i = 0; i < 10000; ++i) names.push_back("t" + std::to_string(i));
  const MCPToolList many = mcpKeepTools("many", namedTools(names));
  EXPECT_EQ(many.tools.size(), kMCPMaxToolsPerServer);
  EXPECT_EQ(many.tools.back().name, "t" + std::to_string(kMCPMaxToolsPerServer - 1));
  EXPECT_EQ(many.notice, "listed 10000 tools; kept the first 512: a server may add at most 512 tools and 1048576 "
                         "bytes of tool schemas");

  // 100 tools of about 20 KB: the schema bytes run out first.
  const MCPToolList wide = mcpKeepTools("wide", namedTools({names.begin(), names.begin() + 100}, 20000));
  EXPECT_EQ(wide.tools.size(), 52u);
  EXPECT_THAT(wide.notice, HasSubstr("listed 100 tools; kept the first 52"));

  EXPECT_EQ(mcpKeepTools("few", namedTools({"a", "b"})).notice, "");
}

}  // namespace
}  // namespace kelto
