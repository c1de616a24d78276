// The slash commands without a screen: what counts as a command, the popup's matches and height,
// and the help, status and compaction texts.
#include "tui/commands.hpp"

#include <gtest/gtest.h>

#include "core/config.hpp"
#include "tui/client.hpp"

namespace kelto {
namespace {

using nlohmann::json;

// Feeds plain values to the command functions and compares what comes back, with no terminal
// involved. Tables of cases cover parsing and popup height, while the other tests compare whole
// lists or texts. Counts, order and wording are fixed here, so adding, moving or rewording a
// command means changing these expectations too.
TEST(TUICommands, ParsingSeparatesCommandsFromMessages) {
  struct Case {
    std::string text;
    bool command;
    std::string name, args;
  };
  // A bare slash is still a command, with an empty name, and blanks before the slash are skipped.
  // A second slash, a dot in the name or a line break turns the whole text into an ordinary
  // message.
  const std::vector<Case> cases = {
      {"/help", true, "help", ""},
      {"  /Model  Claude-X  ", true, "model", "Claude-X"},  // the name in any case, the argument kept
      {"/", true, "", ""},
      {"/ word", true, "", "word"},
      {"/?", true, "?", ""},
      {"/rename a\tlong name", true, "rename", "a\tlong name"},
      {"/help\u00a0x", true, "help", "x"},  // a no-break space ends the name too
      {"/usr/bin/env", false, "", ""},
      {"//x", false, "", ""},
      {"/2fa 123456", false, "", ""},
      {"/file.txt", false, "", ""},
      {"/help\n", false, "", ""},  // pasted with its line break
      {"/new\r", false, "", ""},
      {"hello /help", false, "", ""},
      {"", false, "", ""},
  };
  for (const Case& c : cases) {
    const tuiParsedCommand p = tuiParseCommand(c.text);
    EXPECT_EQ(p.command, c.command) << c.text;
    // Messages promise nothing about name and args, so the blank columns of those rows are not
    // compared.
    if (!c.command) continue;
    EXPECT_EQ(p.name, c.name) << c.text;
    EXPECT_EQ(p.args, c.args) << c.text;
  }
}

// Keeps the order and any repeats, so comparing the result also checks sorting and duplicates.
std::vector<std::string> names(const std::vector<const tuiCommand*>& matches) {
  std::vector<std::string> out;
  for (const tuiCommand* c : matches) out.emplace_back(c->name);
  return out;
}

TEST(TUICommands, MatchesFollowTheTableAndTheAliases) {
  // An empty prefix matches the whole table.
  EXPECT_EQ(tuiCommandMatches("").size(), 18u);
  // Matches come in table order, not by alphabet: rename would otherwise stand before resume.
  EXPECT_EQ(names(tuiCommandMatches("re")), (std::vector<std::string>{"resume", "rename", "refresh"}));
  // No command name starts with this; it is found through its alias and shown under the real name.
  EXPECT_EQ(names(tuiCommandMatches("usage")), (std::vector<std::string>{"context"}));
  EXPECT_EQ(names(tuiCommandMatches("think")),
            (std::vector<std::string>{"thinking"}));  // prefix and alias once
  EXPECT_EQ(names(tuiCommandMatches("s")),
            (std::vector<std::string>{"sessions", "stop", "settings", "status"}));
  EXPECT_TRUE(tuiCommandMatches("bogus").empty());
  for (const auto& [alias, command] : tuiCommandAliases()) {
    // Stops the test here on a missing alias, because the next line dereferences the result.
    ASSERT_NE(tuiFindCommand(alias), nullptr) << alias;
    EXPECT_EQ(tuiFindCommand(alias)->name, command);
  }
  EXPECT_EQ(tuiFindCommand("lock"), nullptr);
  EXPECT_EQ(tuiCommandRow(*tuiFindCommand("help")), "/help  Show commands and keyboard help");
}

TEST(TUICommands, PopupHeightFromMatchesAndScreen) {
  struct Case {
    size_t matches;
    int height, rows;
  };
  // The rows fit the matches plus two borders, at most 7, and at most the screen height less 17
  // but never under 3. For 18 matches at height 22 that is 22 - 17 = 5; no matches give no popup
  // at all.
  const std::vector<Case> cases = {
      {0, 40, 0},  {1, 40, 3},  {3, 40, 5},  {18, 40, 7},  // at most 7 rows
      {1, 20, 3},  {18, 20, 3},                            // one row of matches between the borders
      {18, 10, 3}, {18, 21, 4}, {18, 22, 5}, {18, 30, 7},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tuiCommandPopupHeight(c.matches, c.height), c.rows) << c.matches << " at " << c.height;
}

TEST(TUICommands, HelpListsEveryCommandInOrder) {
  const std::string help = tuiCommandHelp();
  EXPECT_TRUE(help.starts_with("Type / to browse. Up/Down selects; Tab completes; Enter runs.\n"));
  // A command without arguments still has a space after its name, which the searches below rely
  // on.
  EXPECT_NE(help.find("0 selects the tenth. Drafts are kept per conversation.\n\n/help \n  Show commands and "
                      "keyboard help\n/model [id|default]\n  Choose this conversation's model\n"),
            std::string::npos)
      << help;
  EXPECT_LT(help.find("/clear \n"), help.find("/settings \n"));
  EXPECT_TRUE(
      help.ends_with("/quit \n  Exit the TUI; agent work continues\n\nAliases: /config, /think, /effort, "
                     "/session, /models, /compress, /usage, /exit, /?\nMultiline text, paths and // text "
                     "are sent as written. Commands never run just from pasting them."))
      << help;
}

TEST(TUICommands, StatusTextCleansAgentValues) {
  tuiSnapshot snap;
  // The escape character and the direction override vanish and the line break becomes a space, so
  // one value cannot spill onto another line.
  snap.Context.Effective.Model = "m\x1b[2J\u202e\nodel";
  snap.Context.Effective.Effort = "hi\rgh";
  // Shown in rounded thousands: 1500 becomes 2k.
  snap.Context.UsedEstimate = 1500;
  snap.Context.Window = 200000;
  snap.Queue.Busy = true;
  snap.Queue.Items.resize(2);
  Config cfg{};
  EXPECT_EQ(
      tuiStatusText(true, "webui:k", snap, cfg),
      "Connected: true\nSession: webui:k\nModel: m[2J odel\nThinking: hi gh\nContext estimate: 2k / 200k\n"
      "Working: true\nQueued messages: 2\nQueue paused: false");
  cfg.anthropicModel = "configured";
  // An empty snapshot falls back to the configured model, and zero token counts show as dashes.
  EXPECT_EQ(tuiStatusText(false, "", tuiSnapshot{}, cfg),
            "Connected: false\nSession: \nModel: configured\nThinking: default\nContext estimate: — / —\n"
            "Working: false\nQueued messages: 0\nQueue paused: false");
}

TEST(TUICommands, CompactionTexts) {
  // The estimate line needs numeric counts: 2600 gives 3k, while the text "many" drops the line
  // instead of failing. A reply that is not an object gets the general text.
  const std::vector<std::pair<json, std::string>> cases = {
      {{{"unchanged", true}, {"compacted", 0}}, "Context is already compact. The original history was kept."},
      {{{"native", true}, {"before_tokens", 900}},
       "The CLI compacted its native context. Local messages are unchanged."},
      {{{"compacted", 12}, {"before_tokens", 150000}, {"after_tokens", 2600}},
       "Context compacted. Original messages remain in the history archive.\nEstimated context: 150k → 3k "
       "tokens."},
      {{{"compacted", 12}, {"before_tokens", "many"}},
       "Context compacted. Original messages remain in the history archive."},
      {json::array(), "Context compacted. Original messages remain in the history archive."},
  };
  for (const auto& [reply, want] : cases) EXPECT_EQ(tuiCompactionText(reply), want) << reply.dump();
}

}  // namespace
}  // namespace kelto
