// MCP server records: validation, access, masking, secret merge and the local edits.
#include "mcp/mcp_manage.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "mcp/tests/mcp_test_support.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using Map = std::map<std::string, std::string>;

// Checks how MCP server records are validated, masked, merged and edited. The first tests call
// plain functions on records built in place. The MCPLocalEditTest cases go through mcpUpsertLocal,
// mcpListLocalViews and mcpRemoveLocal, which work on the published config and can start server
// processes. That fixture therefore swaps in a temporary data directory and an empty server list,
// and stops the servers before it restores the old config.
TEST(MCPValidate, NormalisesOrRefusesRecords) {
  struct Case {
    MCPServerConfig in;
    std::string error;  // empty: valid
    std::string transport = {};
  };
  // A missing transport is derived: a url gives http, even beside a command, and a command alone
  // gives stdio. Transport names are trimmed and matched without regard to case, and
  // streamable-http becomes http. Access is stricter, so "Global" is refused.
  const std::vector<Case> cases = {
      {{.name = "  "}, "name is required"},
      {{.name = "my server", .command = "x"},
       "name may only contain letters, digits, - and _ (tools are exposed as mcp_<name>_<tool>)"},
      {{.name = "Grüße", .command = "x"}, "name may only contain letters, digits, - and _ (tools are exposed as "
                                          "mcp_<name>_<tool>)"},
      {{.name = " Mein_Server-2 ", .command = "x"}, "", "stdio"},
      {{.name = "h", .transport = "HTTP ", .url = "http://x"}, "", "http"},
      {{.name = "both", .command = "x", .url = "http://x"}, "", "http"},
      {{.name = "s", .transport = "streamable-http", .url = "http://x"}, "", "http"},
      {{.name = "sse", .transport = "sse", .url = "http://x"}, "transport must be http or stdio"},
      {{.name = "ftp", .transport = "ftp", .url = "x"}, "transport must be http or stdio"},
      {{.name = "none"}, "give a url (http) or a command (stdio)"},
      {{.name = "u", .transport = "http", .url = "  "}, "url is required for transport http"},
      {{.name = "c", .transport = "stdio"}, "command is required for transport stdio"},
      {{.name = "g", .command = "x", .access = "Global"}, "MCP access must be global or projects"},
      {{.name = "g", .command = "x", .access = "global", .projectIds = {"P"}},
       "global MCP access cannot include project_ids"},
      {{.name = "p", .command = "x", .projectIds = {"a\nb"}}, "invalid MCP project ID"},
      {{.name = "p", .command = "x", .projectIds = {std::string(257, 'p')}}, "invalid MCP project ID"},
      {{.name = "p", .command = "x", .projectIds = {" "}}, "invalid MCP project ID"},
  };
  for (const Case& c : cases) {
    // mcpValidate rewrites the record it is given, so it works on a copy and c.in keeps the
    // original name for the messages.
    MCPServerConfig rec = c.in;
    auto err = mcpValidate(rec);
    // No value means the record is valid, which the table writes as an empty error.
    EXPECT_EQ(err.value_or(""), c.error) << c.in.name;
    if (c.error.empty()) {
      EXPECT_EQ(rec.transport, c.transport) << c.in.name;
    }
  }

  // Project ids are trimmed, sorted and stripped of duplicates: " b", "a", "b" becomes "a", "b".
  // Having ids with no access given makes the access "projects".
  MCPServerConfig ok{.name = " Mein_Server-2 ", .command = " x ", .projectIds = {" b", "a", "b"}};
  ASSERT_FALSE(mcpValidate(ok));
  EXPECT_EQ(ok.name, "Mein_Server-2");
  EXPECT_EQ(ok.command, " x ");  // judged trimmed, stored as given
  EXPECT_EQ(ok.timeoutSeconds, 60);
  EXPECT_EQ(ok.access, "projects");
  EXPECT_THAT(ok.projectIds, ElementsAre("a", "b"));
}

TEST(MCPPredicates, AccessAndExposure) {
  const MCPServerConfig open{.name = "o"};
  const MCPServerConfig listed{.name = "l", .access = "projects", .projectIds = {"P"}};
  // mcpValidate refuses this combination, but the predicates still have to answer for it, and they
  // treat it as closed.
  const MCPServerConfig leftover{.name = "g", .access = "global", .projectIds = {"P"}};
  EXPECT_TRUE(mcpOpenToProject(open, ""));
  // An empty project id stands for a conversation without a project, which a listed server does
  // not serve.
  EXPECT_FALSE(mcpOpenToProject(listed, ""));
  EXPECT_TRUE(mcpOpenToProject(listed, "P"));
  // Project ids are compared with regard to case.
  EXPECT_FALSE(mcpOpenToProject(listed, "p"));
  EXPECT_FALSE(mcpOpenToProject(leftover, "P"));  // global with ids is open to no conversation
  EXPECT_TRUE(mcpRestricted(leftover));

  const MCPServerConfig both{.name = "b", .toolsInclude = {"echo"}, .toolsExclude = {"echo"}};
  EXPECT_TRUE(mcpToolExposed(both, "echo"));  // an include list ignores the exclude list
  EXPECT_FALSE(mcpToolExposed(both, "add"));
  EXPECT_FALSE(mcpToolExposed({.toolsExclude = {"add"}}, "add"));
  // Tool names are compared with regard to case too, so excluding "add" leaves "Add" exposed.
  EXPECT_TRUE(mcpToolExposed({.toolsExclude = {"add"}}, "Add"));
}

TEST(MCPMask, ShortValuesHideWholeLongOnesShowTheirEnds) {
  // Empty values are dropped and ten bytes are hidden whole. From eleven bytes on, the first five
  // and last four show, so here just "56" is hidden.
  EXPECT_EQ(mcpMaskValues({{"empty", ""}, {"ten", "0123456789"}, {"eleven", "0123456789A"}}),
            (Map{{"ten", "••••"}, {"eleven", "01234…789A"}}));
  // Bytes, not characters: a cut may fall inside a character.
  EXPECT_EQ(mcpMaskValues({{"k", "ééééééé"}}).at("k"), "éé\xc3…éé");
}

TEST(MCPMergeSecrets, MaskedOrEmptyValuesKeepTheStoredOnes) {
  const Map stored = {{"Authorization", "Bearer secret-token"}, {"X", "short"}, {"Gone", "v"}};
  // No map at all means that nothing was edited, so even "Gone" stays.
  EXPECT_EQ(mergeSecrets(stored, std::nullopt), stored);
  // A given map decides which keys survive, so "Gone" is removed. "Beare…oken" is the mask of the
  // stored token and brings it back, while "New" has nothing stored and keeps the bullets as its
  // value.
  EXPECT_EQ(mergeSecrets(stored, Map{{"Authorization", "Beare…oken"}, {"X", "••••"}, {"New", "••••"}}),
            (Map{{"Authorization", "Bearer secret-token"}, {"X", "short"}, {"New", "••••"}}));
  EXPECT_EQ(mergeSecrets(stored, Map{{"X", ""}, {"Authorization", "Bearer new"}}),
            (Map{{"X", "short"}, {"Authorization", "Bearer new"}}));
}

TEST(MCPRecordView, KeepsTheRecordsKeyOrder) {
  const MCPServerConfig s{.name = "n", .transport = "http", .url = "http://u", .headers = {{"A", "0123456789A"}},
                          .timeoutSeconds = 5, .enabled = true, .access = "projects", .projectIds = {"P"}};
  // The text is compared whole, so key order counts. Header values are masked, and fields left
  // empty, such as command and env, do not appear.
  EXPECT_EQ(marshalGoCompact(mcpRecordView(s)),
            R"({"name":"n","transport":"http","url":"http://u","headers":{"A":"01234…789A"},"timeout_seconds":5,)"
            R"("enabled":true,"access":"projects","project_ids":["P"]})");
}

TEST(MCPServerEditFromJSON, TellsAnAbsentMapFromAnEmptyOne) {
  // A null map counts as absent, just like a missing key, so an edit that sends null does not
  // clear the stored headers.
  auto absent = mcpServerEditFromJSON(nlohmann::json::parse(R"({"name":"a","url":"http://x","headers":null})"));
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->record.url, "http://x");
  EXPECT_FALSE(absent->headersGiven);
  EXPECT_FALSE(absent->envGiven);
  EXPECT_FALSE(absent->projectIDsGiven);
  // Empty containers count as given, which lets an edit clear a list on purpose.
  auto empty = mcpServerEditFromJSON(nlohmann::json::parse(R"({"name":"a","env":{},"project_ids":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->envGiven);
  EXPECT_TRUE(empty->projectIDsGiven);
  EXPECT_FALSE(mcpServerEditFromJSON(nlohmann::json::array()));
}

class MCPLocalEditTest : public ::testing::Test {
 protected:
  // The edits write config.json into dataDir, so it has to point at the temporary directory before
  // the first one runs.
  void SetUp() override {
    saved_ = *config();
    Config c = saved_;
    c.dataDir = dir_.path();
    c.mcpServers = {};
    publishConfig(c);
  }
  void TearDown() override {
    testing::stopAllMCPServers();
    publishConfig(saved_);
  }
  // The given flags keep their defaults. Project ids count as given unless a test clears
  // projectIDsGiven.
  static MCPServerEdit edit(MCPServerConfig rec) { return {.record = std::move(rec)}; }

  Config saved_;
  testing::TempDir dir_;
};

TEST_F(MCPLocalEditTest, TheSettingsViewSaysWhatALongToolListLost) {
  MCPServerConfig rec = testing::stdioRecord("many", {testing::mcpFixtureDir() + "/tool_lists.mjs", "--count", "600"});
  ASSERT_TRUE(mcpUpsertLocal(true, edit(rec)));
  auto listed = mcpListLocalViews(false);
  ASSERT_EQ(listed.size(), 1u);
  // The count is what was kept after the cap, 512 of 600; the notice carries the number listed.
  EXPECT_EQ(listed[0]["tool_count"], 512);
  EXPECT_EQ(listed[0].value("tool_notice", ""),
            "listed 600 tools; kept the first 512: a server may add at most 512 tools and 1048576 bytes of tool "
            "schemas");
}

TEST_F(MCPLocalEditTest, UpsertStartsAndWaitsThenRemoveStops) {
  testing::LogCapture log;
  MCPServerConfig rec = testing::stdioRecord(" fx ", {testing::sdkServer()});
  // With the transport blank, validation has to derive stdio from the command.
  rec.transport = "";
  rec.env = {{"TOKEN", "a-long-secret-value"}};
  rec.toolsExclude = {"add"};
  auto view = mcpUpsertLocal(true, edit(rec));
  ASSERT_TRUE(view) << view.error().text();
  EXPECT_EQ((*view)["name"], "fx");
  EXPECT_EQ((*view)["transport"], "stdio");
  // The reply shows the masked form: the first five bytes "a-lon" and the last four "alue".
  EXPECT_EQ((*view)["env"]["TOKEN"], "a-lon…alue");
  EXPECT_EQ((*view)["healthy"], true);
  EXPECT_EQ((*view)["tool_count"], 5);
  EXPECT_FALSE(log.containing("[mcp] fx: upserted by operator/agent — healthy=true tools=5 err=\"\"").empty());
  auto file = readFile(dir_.file("config.json"));
  ASSERT_TRUE(file);
  EXPECT_THAT(*file, HasSubstr("a-long-secret-value"));  // the store keeps the real value

  // A masked edit keeps the secret; the stored list is what is applied.
  rec.env = {{"TOKEN", "a-lon…alue"}};
  rec.name = "fx";
  ASSERT_TRUE(mcpUpsertLocal(true, edit(rec)));
  EXPECT_EQ(config()->mcpServers.at(0).env.at("TOKEN"), "a-long-secret-value");

  // Still one record, because the second upsert with the same name replaced the first.
  auto listed = mcpListLocalViews(true);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["tools"].size(), 5u);
  EXPECT_EQ(mcpListLocalViews(false)[0].count("tools"), 0u);

  // Removal does not trim the name, unlike validation, so the trailing space finds no server.
  EXPECT_EQ(mcpRemoveLocal("fx ").error().text(), "no MCP server named \"fx \"");
  ASSERT_TRUE(mcpRemoveLocal("fx"));
  EXPECT_TRUE(config()->mcpServers.empty());
  EXPECT_FALSE(log.containing("[mcp] removed server \"fx\" (0 still configured)").empty());
  // A zero wait asks for the present state: after removal no tools are left under that name.
  EXPECT_TRUE(mcpWaitReady("fx", std::chrono::milliseconds(0)).tools.empty());
}

TEST_F(MCPLocalEditTest, UpdatesInheritAccessAndInvalidEditsChangeNothing) {
  // The command does not exist, which does no harm because a disabled server is not started.
  MCPServerConfig rec{.name = "p", .command = "/nonexistent/x", .projectIds = {"P"}};
  ASSERT_TRUE(mcpUpsertLocal(false, edit(rec)));  // disabled: answered at once
  EXPECT_EQ(config()->mcpServers.at(0).access, "projects");
  {
    // mcpHasProjectRestrictionsLocked expects the caller to hold the config lock. The braces
    // release it before the next edit.
    std::unique_lock lk(mcpConfigLock());
    EXPECT_TRUE(mcpHasProjectRestrictionsLocked());
  }

  MCPServerEdit again = edit({.name = "p", .command = "/nonexistent/y"});
  // With the flag cleared, the stored access and ids are carried over. Without this, the empty
  // list would be taken as a wish for no projects.
  again.projectIDsGiven = false;
  ASSERT_TRUE(mcpUpsertLocal(false, again));
  EXPECT_EQ(config()->mcpServers.at(0).access, "projects");
  EXPECT_THAT(config()->mcpServers.at(0).projectIds, ElementsAre("P"));

  // An explicit empty list is not replaced by the stored one, so the server becomes global.
  ASSERT_TRUE(mcpUpsertLocal(false, edit({.name = "p", .command = "/nonexistent/y", .access = "global"})));
  EXPECT_TRUE(config()->mcpServers.at(0).projectIds.empty());

  // Validation refuses the edit before anything is stored, so the command from the edit before it
  // is still there.
  auto bad = mcpUpsertLocal(false, edit({.name = "p", .transport = "ftp", .url = "x"}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "transport must be http or stdio");
  EXPECT_EQ(config()->mcpServers.at(0).command, "/nonexistent/y");
}

TEST_F(MCPLocalEditTest, AFailingServerIsAnsweredWithItsError) {
  // The edit itself succeeds because the record is valid and stored. The failed start is reported
  // inside the view, not as an error of the call.
  auto view = mcpUpsertLocal(false, edit({.name = "down", .command = "/nonexistent/mcp", .enabled = true}));
  ASSERT_TRUE(view);
  EXPECT_EQ((*view)["healthy"], false);
  EXPECT_THAT((*view)["last_error"].get<std::string>(), HasSubstr("stdio start: "));
}

}  // namespace
}  // namespace kelto
