// The Kimi turn home and the one-time import of the older session map.
#include "cli_turns/kimi_turn.hpp"

#include <filesystem>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/json.hpp"
#include "cli_turns/cli_sessions.hpp"
#include "core/config.hpp"
#include "session/session_services.hpp"
#include "session/tests/session_db_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using kelto::testing::ScopedEnv;
using kelto::testing::TempDir;
using kelto::testing::writeTestFile;

class KimiTurnTest : public testing::SessionDBTest {
 protected:
  // Reads the table directly instead of through the settings code. A missing row and a row holding
  // an empty value both come back as "", so a check against "" cannot tell the two apart.
  std::string setting(const std::string& key) {
    auto r = rows("SELECT value FROM settings WHERE key='" + key + "'");
    return r.empty() ? "" : r[0];
  }
};

// Builds one turn home from a temporary user folder and checks its links, modes and merged server
// list, then feeds three unusable mcp.json files to the same call.
TEST_F(KimiTurnTest, HomeLinksTheUserConfigurationAndAddsTheAgentServer) {
  TempDir kimi;
  ScopedEnv env;
  env.set("KIMI_CODE_HOME", kimi.path());
  writeTestFile(kimi.file("config.toml"), "x");
  writeTestFile(kimi.file("mcp.json"), R"({"mcpServers":{"mine":{"command":"m"}},"other":1})");
  const Context ctx = withSessionKey(Context::background(), "webui:h");
  Result<KimiTurnHome> home = kimiTurnHome(ctx);
  ASSERT_TRUE(home) << home.error().text();
  // The folder's name is the SHA-256 of the session key in hexadecimal, so a key holding ":" or
  // "/" still gives a single plain path component, and the same key finds the same folder again.
  EXPECT_EQ(home->path, config()->dataDir + "/kimi-cli/" + sha256Hex("webui:h"));
  struct stat st {};
  ASSERT_EQ(::stat(home->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(std::filesystem::read_symlink(home->path + "/config.toml"), kimi.file("config.toml"));
  // read_symlink returns the link's text and does not need the target to exist. The test never
  // creates "locks" or "sessions" itself; the next check shows that the call made "sessions" in
  // the user's folder.
  EXPECT_EQ(std::filesystem::read_symlink(home->path + "/locks"), kimi.file("locks"));
  EXPECT_TRUE(std::filesystem::is_directory(kimi.file("sessions")));
  ASSERT_EQ(::stat((home->path + "/mcp.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const nlohmann::json mcp = nlohmann::json::parse(*readFile(home->path + "/mcp.json"));
  EXPECT_EQ(mcp["other"], 1);
  EXPECT_EQ(mcp["mcpServers"]["mine"]["command"], "m");
  EXPECT_EQ(mcp["mcpServers"]["kelto"]["env"]["KELTO_MCP_KB_ONLY"], "1");
  // Cleanup takes away the merged mcp.json but keeps the folder, which the next turn of this
  // conversation uses again.
  home->cleanup();
  EXPECT_FALSE(fileExists(home->path + "/mcp.json"));
  EXPECT_TRUE(std::filesystem::is_directory(home->path));

  // These calls hit the same folder, whose mcp.json is already gone after cleanup, so a file found
  // there afterwards could only have been left by the refused call.
  for (const auto& [file, want] : std::initializer_list<std::pair<std::string, std::string>>{
           {"[]", "Kimi MCP configuration is not a JSON object"},
           {"nope", "Kimi MCP configuration is not a JSON object"},
           {R"({"mcpServers":[]})", "Kimi mcpServers must be an object"}}) {
    writeTestFile(kimi.file("mcp.json"), file);
    Result<KimiTurnHome> bad = kimiTurnHome(ctx);
    ASSERT_FALSE(bad) << file;
    EXPECT_EQ(bad.error().text(), want);
    EXPECT_FALSE(fileExists(config()->dataDir + "/kimi-cli/" + sha256Hex("webui:h") + "/mcp.json"));
  }
}

TEST_F(KimiTurnTest, LegacyMapIsImportedOnceAndABadOneIsRefused) {
  const std::string map = config()->dataDir + "/kimi_sessions.json";
  ASSERT_TRUE(migrateLegacyKimiSessions());  // no map: nothing, no flag
  EXPECT_EQ(setting("kimi-session-map-migrated"), "");

  // An array, a value that is not a string and a truncated document. The flag must stay unset
  // after each one, otherwise the valid map written further down would never be imported.
  for (const char* bad : {"[]", R"({"webui:a":5})", "{"}) {
    writeTestFile(map, bad);
    Status st = migrateLegacyKimiSessions();
    ASSERT_FALSE(st) << bad;
    EXPECT_TRUE(st.error().text().starts_with("invalid legacy Kimi session map: ")) << st.error().text();
    EXPECT_EQ(setting("kimi-session-map-migrated"), "");
  }

  exec("INSERT INTO conversations (session_key, role, content) VALUES ('webui:a', 'user', 'x')");
  exec("INSERT INTO conversations (session_key, role, content) VALUES ('webui:b', 'user', 'x')");
  ASSERT_TRUE(storeCLISessionPromptVersion("kimi-cli", "webui:b", "kept", 1));
  // One entry for each outcome: "webui:a" has a conversation and no session, so it takes "s9";
  // "webui:b" already has "kept", which wins over "s8"; "webui:none" has no conversation and gets
  // no setting; "webui:c" has an empty id and must not make the import fail.
  writeTestFile(map, R"({"webui:a":"s9","webui:b":"s8","webui:none":"s7","webui:c":""})");
  ASSERT_TRUE(migrateLegacyKimiSessions());
  EXPECT_EQ(cliSessionStateFor("kimi-cli", "webui:a").id, "s9");
  EXPECT_EQ(cliSessionStateFor("kimi-cli", "webui:a").promptVersion, 0);
  EXPECT_EQ(cliSessionStateFor("kimi-cli", "webui:b").id, "kept");
  EXPECT_EQ(setting("cli-session:kimi-cli:webui:none"), "");
  EXPECT_EQ(setting("kimi-session-map-migrated"), "1");
  // The old map stays on disk after the import, so only the flag keeps it from being read a second
  // time.
  EXPECT_TRUE(fileExists(map));

  // Once flagged, a changed map is not read again.
  writeTestFile(map, R"({"webui:a":"s10"})");
  ASSERT_TRUE(migrateLegacyKimiSessions());
  EXPECT_EQ(cliSessionStateFor("kimi-cli", "webui:a").id, "s9");
}

}  // namespace
}  // namespace kelto
