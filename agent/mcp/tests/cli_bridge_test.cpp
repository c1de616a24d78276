// The CLI tool bridge stand-in and the Claude Code MCP configuration file.
#include "mcp/cli_bridge.hpp"

#include <dirent.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "core/program_path.hpp"
#include "core/request_context.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using kelto::testing::TempDir;

int entries(const std::string& dir) {
  int n = 0;
  DIR* d = ::opendir(dir.c_str());
  while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
  ::closedir(d);
  return n;
}

TEST(ClaudeMCPConfig, WritesTheAgentEntryOwnerOnlyAndCleansUp) {
  TempDir dir;
  auto none = writeMCPConfigForClaudeCode(Context::background(), dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "agent tools require a conversation context");
  EXPECT_EQ(entries(dir.path()), 0);

  Context ctx = withSessionKeyValue(Context::background(), "webui:a");
  auto file = writeMCPConfigForClaudeCode(ctx, dir.path());
  ASSERT_TRUE(file) << file.error().text();
  const std::string name = file->path.substr(dir.path().size() + 1);
  EXPECT_TRUE(name.starts_with("kelto-mcp-config-") && name.ends_with(".json")) << name;
  EXPECT_EQ(*fileMode(file->path), 0600u);
  auto doc = parseJSON(*readFile(file->path));
  ASSERT_TRUE(doc);
  const auto& entry = (*doc)["mcpServers"]["kelto"];
  EXPECT_EQ(doc->size(), 1u);
  EXPECT_EQ(entry["command"], startedExecutablePath());
  EXPECT_TRUE(entry["command"].get<std::string>().starts_with("/"));
  EXPECT_EQ(entry["args"], nlohmann::json::array({"--mcp"}));
  EXPECT_EQ(entry["env"].size(), 8u);
  EXPECT_EQ(entry["env"]["KELTO_MCP_KB_ONLY"], "1");
  for (const char* p : {"KELTO_PARENT_PID", "OSTRABEL_PARENT_PID", "QUORVANEL_PARENT_PID"}) EXPECT_EQ(entry["env"][p], "0");

  file->cleanup();
  EXPECT_EQ(entries(dir.path()), 0);

  // A folder that cannot take the file: an error and nothing left.
  EXPECT_FALSE(writeMCPConfigForClaudeCode(ctx, dir.file("missing")));
}

}  // namespace
}  // namespace kelto
