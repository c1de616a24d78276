// Which data folder the terminal belongs to, how it reads config.json, and the guarded offline
// editor that changes only its fourteen keys and keeps everything else as written.
#include "tui/config.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/http_server.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using testing::readTestFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeTestFile;

// Runs the folder choice, the config reader, the provider choice and the offline editor against
// temporary folders and local ports. Reading and saving both go through a config.json in the
// fixture's folder, and refused saves are checked by comparing the file's whole text before and
// after. The folder test is a sequence: its later steps depend on files that earlier ones made or
// replaced. The reader's fixture clears the environment first, because variables override what the
// file says.
TEST(TUIConfigDirectory, FlagThenEnvironmentThenTheDesktopAgentFolder) {
  TempDir home;
  const std::string desktop = home.path() + "/Library/Application Support/Kelto Agent/agent";
  const std::string linuxDesktop = home.path() + "/data/Kelto Agent/agent";
  ASSERT_TRUE(makeDirs(desktop, 0700));
  ASSERT_TRUE(makeDirs(linuxDesktop, 0700));
  ASSERT_TRUE(makeDirs(home.file("bin"), 0700));
  writeTestFile(desktop + "/config.json", "{}");
  ASSERT_TRUE(makeDirs(linuxDesktop + "/config.json", 0700));  // a folder does not count
  const std::string bin = home.file("bin");
  struct Case {
    std::string name, flag, env, os, xdg, want;
  };
  // The flag and environment paths do not exist, yet they are returned as given. Without them the
  // desktop folder is tried, and bin, standing for the executable's folder, is the last resort.
  const std::vector<Case> cases = {
      {"flag wins", "/f", "/e", "darwin", "", "/f"},
      {"then the environment", "", "/e", "darwin", "", "/e"},
      {"the desktop folder on macOS", "", "", "darwin", "", desktop},
      {"its config.json must be a file", "", "", "linux", home.path() + "/data", bin},
      {"a relative XDG folder does not count", "", "", "linux", "data", bin},
      {"no such folder elsewhere", "", "", "windows", "", bin},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tuiConfigDirectory(c.flag, c.env, bin, home.path(), c.os, c.xdg), c.want) << c.name;
  }
  // A link to a regular file counts; and a config.json beside the executable keeps that folder.
  ASSERT_TRUE(removeFile(linuxDesktop + "/config.json").has_value() ||
              ::rmdir((linuxDesktop + "/config.json").c_str()) == 0);
  // The arguments below are those of the first linux row above, which gave bin. Only config.json
  // has changed, from a folder to a link, and that alone moves the answer to the desktop folder.
  ASSERT_EQ(::symlink((desktop + "/config.json").c_str(), (linuxDesktop + "/config.json").c_str()), 0);
  EXPECT_EQ(tuiConfigDirectory("", "", bin, home.path(), "linux", home.path() + "/data"), linuxDesktop);
  // This must come after the desktop cases, since a config.json in bin would hide them.
  writeTestFile(bin + "/config.json", "{}");
  EXPECT_EQ(tuiConfigDirectory("", "", bin, home.path(), "linux", home.path() + "/data"), bin);
  // With no XDG folder the path is built under the home folder. It is only computed here; nothing
  // exists at that place.
  EXPECT_EQ(tuiDesktopAgentDir(home.path(), "linux", ""), home.path() + "/.local/share/Kelto Agent/agent");
}

class TUIReadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Three prefixes times three names clear nine variables, and the two API keys follow. Left set
    // in the shell that runs the tests, they could replace the ports, modes and keys expected
    // below.
    for (const char* prefix : {"KELTO_", "OSTRABEL_", "QUORVANEL_"}) {
      for (const char* name : {"DATA_DIR", "PORT", "MODE"}) env.unset(std::string(prefix) + name);
    }
    env.unset("ANTHROPIC_API_KEY").unset("OPENAI_API_KEY");
  }
  // Fills the caller's Config, so a test can read several texts into the same one and see what a
  // new read resets.
  Status read(const std::string& text, Config& out) {
    writeTestFile(dir.file("config.json"), text);
    return readTUIConfig(dir.path(), out);
  }
  ScopedEnv env;
  TempDir dir;
};

TEST_F(TUIReadConfigTest, RefusalsOfConfigJSON) {
  struct Case {
    std::string text, error;
    int port;
  };
  // The port is compared after failures too: 70000 is reported as invalid but stays in the Config,
  // while text that cannot be parsed leaves the default. An empty or blank file counts as having
  // no settings and is no error.
  const std::vector<Case> cases = {
      {"[1,2]", "config.json must contain a JSON object. No changes were made.", kDefaultPort},
      {"{\"port\": 12", "Cannot read config.json: invalid JSON. No changes were made.", kDefaultPort},
      {"{\"port\": 70000}", "Invalid agent port in config.json", 70000},
      {"", "", kDefaultPort},
      {"  \n", "", kDefaultPort},
      {"{\"port\": 18700, \"webui_user\": \"u\"}", "", 18700},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A new Config for each row, so a port read earlier cannot pass for the default.
    Config cfg;
    Status st = read(c.text, cfg);
    EXPECT_EQ(st ? "" : st.error().text(), c.error);
    EXPECT_EQ(cfg.port, c.port);
  }
}

TEST_F(TUIReadConfigTest, EnvironmentAndModeRules) {
  // A port of 0 does not count as a choice, so the 19000 under the other prefix is used.
  env.set("OSTRABEL_PORT", "0").set("KELTO_PORT", "19000").set("ANTHROPIC_API_KEY", "sk-env");
  Config cfg;
  ASSERT_TRUE(read("{\"anthropic_key\": \"sk-file\"}", cfg));
  EXPECT_EQ(cfg.port, 19000);
  EXPECT_EQ(cfg.anthropicKey, "sk-env");  // the variable is applied again after the file
  EXPECT_EQ(cfg.dataDir, dir.path());
  EXPECT_TRUE(cfg.standalone);  // neither a manager host nor a gateway token

  env.set("KELTO_PORT", "0");
  // The same Config still holds 19000 from the read above; getting the default back shows that
  // each read starts over and that a 0 under both prefixes is ignored.
  ASSERT_TRUE(read("{}", cfg));
  EXPECT_EQ(cfg.port, kDefaultPort);

  // The mode is accepted in any case and with blanks around it. It beats the file's standalone
  // flag, but only while the file names a manager host.
  env.set("KELTO_MODE", "  Managed ");
  ASSERT_TRUE(read("{\"standalone\": true, \"manager_host\": \"m.example\"}", cfg));
  EXPECT_FALSE(cfg.standalone);
  // The host from the previous read must not linger, or this agent would still count as managed.
  ASSERT_TRUE(read("{\"standalone\": true}", cfg));
  EXPECT_TRUE(cfg.standalone);  // forced back on: nothing to be managed by
  // The host is back and the mode still says managed, so it is cloud_linked that makes the agent
  // standalone here.
  ASSERT_TRUE(read("{\"cloud_linked\": true, \"manager_host\": \"m.example\"}", cfg));
  EXPECT_TRUE(cfg.standalone);
}

TEST(TUIProvider, FirstRuleThatApplies) {
  struct Case {
    std::string model, agentType, provider, url, want;
  };
  // The rows go from the strongest rule to the weakest: a special model name, then the agent type,
  // then the stored provider, which a known host in the URL can refine. Only when all of these are
  // empty is the provider guessed from the model name, in any case.
  const std::vector<Case> cases = {
      {"claudecli", "hermes", "openai", "", "claude-cli"},
      {"m", "hermes", "openai", "", "hermes"},
      {"m", "gemini-cli", "", "", "gemini-cli"},
      {"m", "claude-code", "", "", "claude-cli"},
      {"m", "", "openai_compat", "https://api.plimbo.ai/v1", "plimbo"},
      {"m", "", "openai_compat", "https://example.com/v1", "openai_compat"},
      {"GPT-4o", "", "", "", "openai"},
      {"claude-sonnet", "", "", "", "anthropic"},
  };
  for (const Case& c : cases) {
    Config cfg{};
    cfg.anthropicModel = c.model;
    cfg.agentType = c.agentType;
    cfg.provider = c.provider;
    cfg.openaiCompatURL = c.url;
    EXPECT_EQ(tuiProvider(cfg), c.want) << c.model << " " << c.agentType << " " << c.provider;
  }
}

class TUIOfflineSaveTest : public ::testing::Test {
 protected:
  // Built anew on each call from the current folder and port, so a test may change port and have
  // the next save() see it.
  Config config() const {
    Config cfg{};
    cfg.dataDir = dir.path();
    cfg.port = port;
    return cfg;
  }
  std::string path() const { return dir.file("config.json"); }
  Status save(const std::map<std::string, nlohmann::json>& changes) {
    return saveTUIOffline(changes, config());
  }
  // A free port: bound, then closed.
  static int closedPort() {
    // Port 0 lets the system pick a free one. The listener closes when this function returns,
    // leaving a number on which the offline editor should find no agent; if binding fails, port 1
    // is used instead.
    auto l = http::listenTCP("127.0.0.1", 0);
    return l ? (*l)->port() : 1;
  }

  TempDir dir;
  int port = closedPort();
};

TEST_F(TUIOfflineSaveTest, ChangesOnlyItsKeysAndKeepsTheRestAsWritten) {
  writeTestFile(path(),
                "{\"zeta\": 1.50, \"provider\": \"openai\",\n \"telegram_token\": \"\\u0074ok\", \"nested\": "
                "{\"a\": [1e3, {}], "
                "\"b\": []}, \"reasoning_levels\": [{\"id\": \"x\"}], \"catalog_context_length\": 99}");
  ::chmod(path().c_str(), 0644);
  // Only the provider is given, yet the catalog length goes from 99 to 0, the reasoning levels are
  // emptied and an empty default is added: what was stored for the old provider does not outlive
  // it.
  ASSERT_TRUE(save({{"provider", "anthropic"}}));
  EXPECT_EQ(readTestFile(path()),
            "{\n"
            "  \"catalog_context_length\": 0,\n"
            "  \"nested\": {\n"
            "    \"a\": [\n"
            "      1e3,\n"
            "      {}\n"
            "    ],\n"
            "    \"b\": []\n"
            "  },\n"
            "  \"provider\": \"anthropic\",\n"
            "  \"reasoning_default\": \"\",\n"
            "  \"reasoning_levels\": [],\n"
            "  \"telegram_token\": \"\\u0074ok\",\n"
            "  \"zeta\": 1.50\n"
            "}");
  auto mode = fileMode(path());
  ASSERT_TRUE(mode.has_value());
  // The file was opened up to 0644 before the save, so this shows that saving narrows the mode to
  // its owner.
  EXPECT_EQ(*mode, 0600u);

  // No file yet: one is made with just the changes.
  ASSERT_TRUE(removeFile(path()));
  // Without a provider change no catalog or reasoning keys are added.
  ASSERT_TRUE(save({{"effort", "high"}, {"offline_keys", true}}));
  EXPECT_EQ(readTestFile(path()), "{\n  \"effort\": \"high\",\n  \"offline_keys\": true\n}");
}

TEST_F(TUIOfflineSaveTest, PlimboWithAKeyTurnsOnSemanticMemory) {
  ASSERT_TRUE(save({{"provider", "openai_compat"},
                    {"openai_compat_url", "https://plimbo.ai/v1"},
                    {"openai_compat_key", "pk-1"},
                    {"agent_type", "standard"}}));
  // None of the four keys checked below was among the changes. The save derives them: the compat
  // key is reused as voyage_key, and the embeddings address is the compat URL with /embeddings
  // added.
  const nlohmann::json saved = nlohmann::json::parse(readTestFile(path()));
  EXPECT_EQ(saved["semantic_memory"], true);
  EXPECT_EQ(saved["voyage_key"], "pk-1");
  EXPECT_EQ(saved["embed_url"], "https://plimbo.ai/v1/embeddings");
  EXPECT_EQ(saved["embed_model"], "kelto-embed");
}

TEST_F(TUIOfflineSaveTest, RefusalsLeaveTheFileUntouched) {
  // The stored provider matters: the cloud-linked rows are refused because they differ from it,
  // and the save after the loop passes because it repeats it.
  const std::string original =
      "{\"cloud_linked\": true, \"provider\": \"openai_compat\", \"effort\": \"low\"}";
  struct Case {
    std::string name;
    std::map<std::string, nlohmann::json> changes;
    // Returns the lock it took, so that the caller decides how long it is held.
    std::function<std::optional<FileLock>()> hold;  // something else running meanwhile
    std::string error;
  };
  // In the first row a supported key comes with an unsupported one, and neither is written: a save
  // applies completely or not at all. In the third, a key the file lacks still counts as a
  // provider change.
  const std::vector<Case> cases = {
      {"unsupported key",
       {{"effort", "high"}, {"telegram_token", "x"}},
       {},
       "Unsupported terminal setting \"telegram_token\""},
      {"cloud-linked provider",
       {{"provider", "anthropic"}},
       {},
       "This agent is cloud-linked. Change its provider through the live Web UI and its unlink "
       "confirmation."},
      {"cloud-linked compat key absent from the file",
       {{"openai_compat_key", "k"}},
       {},
       "This agent is cloud-linked. Change its provider through the live Web UI and its unlink "
       "confirmation."},
      {"a database user",
       {{"effort", "high"}},
       [&]() -> std::optional<FileLock> {
         auto l = FileLock::open(dir.file(".database.lock"));
         // A shared lock is enough to refuse the save, so mere users of the database block it too.
         EXPECT_TRUE(l && *l->tryLockShared());
         return std::move(*l);
       },
       std::string(kTUIOfflineLocked)},
      {"another terminal",
       {{"effort", "high"}},
       [&]() -> std::optional<FileLock> {
         auto l = FileLock::open(dir.file(".tui-settings.lock"));
         EXPECT_TRUE(l && *l->tryLockExclusive());
         return std::move(*l);
       },
       "Another terminal is editing these settings. Try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each row, so one row's result cannot affect the next.
    writeTestFile(path(), original);
    // Kept in a variable so that the lock lasts through the save and ends with this row.
    std::optional<FileLock> held = c.hold ? c.hold() : std::nullopt;
    Status st = save(c.changes);
    EXPECT_EQ(st ? "" : st.error().text(), c.error);
    EXPECT_EQ(readTestFile(path()), original);
  }
  // The same provider as stored, and other keys, pass on a cloud-linked agent.
  writeTestFile(path(), original);
  ASSERT_TRUE(save({{"provider", "openai_compat"}, {"effort", "high"}}));

  // This is valid JSON but not an object. It is refused, unlike a missing file, which simply gets
  // created.
  writeTestFile(path(), "null");
  Status st = save({{"effort", "high"}});
  EXPECT_EQ(st ? "" : st.error().text(), "Invalid config.json; refusing to overwrite it");
  EXPECT_EQ(readTestFile(path()), "null");
}

TEST_F(TUIOfflineSaveTest, ARunningAgentRefusesOfflineEdits) {
  auto listening = http::listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(listening.has_value());
  // Points the fixture at the live listener; config() and save() below pick it up from here.
  port = (*listening)->port();
  writeTestFile(path(), "{}");
  // This copy keeps the listener's port, so the check after close() asks about the same port and
  // only the listener has changed.
  Config cfg = config();
  EXPECT_TRUE(tuiPortInUse(cfg));
  Status st = save({{"effort", "high"}});
  EXPECT_EQ(st ? "" : st.error().text(),
            "The agent is running. Connect with F5 to save settings through it; offline edits are disabled.");
  EXPECT_EQ(readTestFile(path()), "{}");
  (*listening)->close();
  EXPECT_FALSE(tuiPortInUse(cfg));
}

}  // namespace
}  // namespace kelto
