// The conversation screens' pure parts: list rows and their numbers and marks, the transcript's
// budgets and notices, waiting cards, the live text built from stream events, and the clipboard
// program's choice and run.
#include <chrono>
#include <csignal>
#include <map>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/text.hpp"
#include "support/temp_dir.hpp"
#include "tui/composer.hpp"
#include "tui/layout.hpp"
#include "tui/sessions_view.hpp"
#include "tui/switching.hpp"
#include "turns/turn_event.hpp"

// The records are built with designated fields; the rest stay empty on purpose.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kelto {
namespace {

using nlohmann::json;

// Checks how conversation data becomes text, using records built by hand, and ends by running the
// clipboard writer with real programs. Sessions turn into list rows, messages into transcript
// parts that pair a text with a style tag, and stream events into changes to a live record whose
// text, status and length must stay in step. Lengths are counted in code points or screen columns,
// so Hebrew text is used where bytes would give another answer. Small helpers build messages,
// events and scripts, or join and measure parts.
std::string joined(const std::vector<tuiTranscriptPart>& doc) {
  std::string out;
  for (const tuiTranscriptPart& p : doc) out += p.text;
  return out;
}

TEST(TUISessionRows, NumbersMarksProjectsAndOrder) {
  std::vector<tuiSession> sessions;
  // The dates run from 00 to 10 with a leading zero, so that their text order is also their time
  // order.
  for (int i = 0; i < 11; ++i) {
    // Given oldest first: the rows come newest first.
    sessions.push_back({.Key = "k" + std::to_string(i),
                        .Title = "t" + std::to_string(i),
                        .Last = "2026-01-" + std::string(i < 10 ? "0" : "") + std::to_string(i),
                        .Project = "p1"});
  }
  // These positions hold only until tuiSessionRows is called, because it sorts this very vector.
  sessions[3].Title = "";
  sessions[4].Project = "nowhere";
  sessions[5].Busy = true;
  sessions[6].Archived = true;
  // Both share their time with k0, which makes a three-way tie at the end of the list.
  sessions.push_back({.Key = "same-a", .Title = "a", .Last = "2026-01-00"});
  sessions.push_back({.Key = "same-b", .Title = "b", .Last = "2026-01-00"});
  const std::vector<tuiProject> projects = {{"p1", "Old name"}, {"p2", "Other"}, {"p1", "Alpha"}};

  // Thirteen sessions give twelve rows: with false as the last argument, the archived k6 is left
  // out.
  const std::vector<tuiSessionRow> rows = tuiSessionRows(sessions, projects, "k9", false);
  ASSERT_EQ(rows.size(), 12u);
  std::vector<std::string> mains, keys;
  for (const tuiSessionRow& r : rows) mains.push_back(r.main), keys.push_back(r.key);
  // The digits run from 1 to 9, then 0 for the tenth row, then a blank. The current session k9 has
  // its own mark, a filled dot means busy, and an empty title is replaced.
  EXPECT_EQ(mains, (std::vector<std::string>{"1 ○ t10", "2 › t9", "3 ○ t8", "4 ○ t7", "5 ● t5", "6 ○ t4",
                                             "7 ○ New conversation", "8 ○ t2", "9 ○ t1", "0 ○ t0", "  ○ a",
                                             "  ○ b"}));
  EXPECT_EQ(rows[0].secondary, "  Alpha");  // the last project of that identifier
  // This is t4, whose project is not in the list; it reads the same as having none.
  EXPECT_EQ(rows[5].secondary, "  No project");
  EXPECT_EQ(rows[10].secondary, "  No project");
  EXPECT_EQ(sessions.front().Key, "k10") << "the snapshot itself is sorted";
  EXPECT_EQ(keys[10], "same-a") << "equal times keep their order";
}

TEST(TUISessionRows, LongAndRightToLeftTitlesAreFitted) {
  std::vector<tuiSession> sessions = {{.Key = "a", .Title = std::string(10000, 'x')},
                                      {.Key = "b", .Title = "שלום [עולם]", .Project = "p"}};
  const std::vector<tuiProject> projects = {{"p", std::string(100, 'y')}};
  const std::vector<tuiSessionRow> rows = tuiSessionRows(sessions, projects, "", true);
  ASSERT_EQ(rows.size(), 2u);
  // The title gets 22 columns, 21 letters and the ellipsis, after a prefix of 4. The project line
  // gets 24 after 2, so both rows end at column 26.
  EXPECT_EQ(rows[0].main, "1 ○ " + std::string(21, 'x') + "…");
  EXPECT_EQ(rows[1].secondary, "  " + std::string(23, 'y') + "…");
  // Visual order: the Hebrew is reversed, its brackets mirrored and the title set to the right.
  EXPECT_TRUE(rows[1].main.starts_with("2 ○ ")) << rows[1].main;
  EXPECT_TRUE(rows[1].main.ends_with(" [םלוע] םולש")) << rows[1].main;
  // The title itself takes 11 columns, so 11 blanks before it fill the 22 and push it to the right
  // edge.
  EXPECT_EQ(tuiTextWidth(rows[1].main), 4 + 22);
}

// With a one-byte fill, length is the number of bytes and of code points alike.
tuiMessage message(std::string role, size_t length, char fill = 'a') {
  return {.Role = std::move(role), .Text = std::string(length, fill)};
}

// Code points of message text in a document, notices left out.
size_t shownText(const std::vector<tuiTranscriptPart>& doc) {
  const std::string_view cut = "[Earlier text is available in the Web UI (F6).]\n";
  size_t n = 0;
  for (const tuiTranscriptPart& p : doc) {
    // Headings and notices carry a tag and the separators are single line breaks, which leaves the
    // message text.
    if (!p.tag.empty() || p.text == "\n") continue;
    // The cut notice sits in the same untagged part as the text it introduces, so its length has
    // to be taken off here.
    n += runeCount(std::string_view(p.text).substr(p.text.starts_with(cut) ? cut.size() : 0));
  }
  return n;
}

TEST(TUIHistory, BudgetsCountCodePointsAndCutTheTail) {
  struct Case {
    std::string name;
    std::vector<tuiMessage> messages;
    bool earlier;  // the "Earlier messages" line
    size_t shown;  // code points of message text shown
  };
  // The newest message is over the limit for a single message, so it counts as 12,000 rather than
  // 20,000 and leaves room for seven of the eight older ones.
  std::vector<tuiMessage> longNewest(8, message("user", 12000));
  longNewest.push_back(message("assistant", 20000));
  // Two-byte letters: the budget counts characters, not bytes.
  std::vector<tuiMessage> hebrew = {message("user", 2000), message("user", 0)};
  // This makes 24,000 letters in 48,000 bytes. A limit counted in bytes would show only 6,000 of
  // them instead of 12,000.
  for (int i = 0; i < 24000; ++i) hebrew[1].Text += "ש";
  // Two limits are at work: 12,000 code points for one message and 96,000 for the transcript,
  // which is eight full messages.
  const std::vector<Case> cases = {
      {"nine full messages: eight fit", std::vector<tuiMessage>(9, message("assistant", 12000)), true,
       8 * 12000},
      {"a long newest message costs 12,000: seven older ones fit beside it", longNewest, true, 8 * 12000},
      {"multi-byte text", hebrew, false, 2000 + 12000},
      {"all fit", std::vector<tuiMessage>(3, message("user", 5)), false, 15},
  };
  for (const Case& c : cases) {
    tuiHistory h;
    h.Messages = c.messages;
    const std::vector<tuiTranscriptPart> doc = tuiHistoryDocument(h, {});
    // The line on top stands for whole messages left out. The Hebrew row shortens a message but
    // drops none, so it has no such line.
    EXPECT_EQ(doc.front().text == " Earlier messages are available in the Web UI (F6).\n", c.earlier)
        << c.name;
    EXPECT_EQ(shownText(doc), c.shown) << c.name;
  }
  tuiHistory h;
  h.Messages = longNewest;
  const std::string text = joined(tuiHistoryDocument(h, {}));
  // The notice comes right under the name and before the kept text, and the newest message closes
  // the document.
  EXPECT_TRUE(text.ends_with("\n Kelto\n[Earlier text is available in the Web UI (F6).]\n" +
                             std::string(12000, 'a') + "\n"));
}

TEST(TUIHistory, NamesNoticesWelcomeAndTheLivePart) {
  tuiHistory h;
  // The escape character is dropped, but [red] stays as typed: styles travel in the tag, so
  // brackets in a message are only text.
  h.Messages = {{.Role = "user", .Text = "hi [red]\x1b[2J"},
                {.Role = "assistant", .Text = "ok", .Tools = {"bash", "read"}},
                {.Role = "event", .Text = "e", .Image = "img-1"}};
  // The two fields disagree on purpose; a pending state is enough to show the notice.
  h.UserRequests = {json{{"status", "answered"}, {"state", "pending"}}};
  const std::vector<tuiTranscriptPart> doc = tuiHistoryDocument(h, {true, "so far", "responding"});
  // The order is part of the check: history first, then the running answer, then the request
  // notice at the very end. Message text has an empty tag, while names and notices are styled.
  const std::vector<tuiTranscriptPart> want = {
      {"\n You\n", "[#86b9ff::b]"},
      {"hi [red][2J", ""},
      {"\n", ""},
      {"\n Kelto\n", "[#64d4cc::b]"},
      {"ok", ""},
      {"\n 2 tool calls · details in Web UI", "[#8ca1bb]"},
      {"\n", ""},
      {"\n Event\n", "[#8ca1bb::b]"},
      {"e", ""},
      {"\n Image attached · F6 to view", "[#8ca1bb]"},
      {"\n", ""},
      {"\n ● Working · responding\n", "[#64d4cc]"},
      {"so far", ""},
      {"\n ● Input or approval requested · F6 opens the Web UI.\n", "[#f2bb70]"},
  };
  EXPECT_EQ(doc, want);

  const std::vector<tuiTranscriptPart> empty = tuiHistoryDocument({}, {true, "", "waiting for response"});
  // Two parts are the welcome, as the last line of this test shows, and the running answer adds
  // two more even though its text is still empty.
  ASSERT_EQ(empty.size(), 4u);
  EXPECT_EQ(empty[0], (tuiTranscriptPart{"\n What are we working on?\n", "[#64d4cc::b]"}));
  EXPECT_TRUE(empty[1].text.ends_with("F8 or Ctrl+S sends; Enter adds a new line.")) << empty[1].text;
  EXPECT_EQ(empty[2].text, "\n ● Working · waiting for response\n");
  EXPECT_EQ(tuiHistoryDocument({}, {}).size(), 2u);
}

TEST(TUIHistory, WrapWidthFollowsTheScreen) {
  // From 90 columns on, 34 are taken off; below that only 4, so a screen of 89 wraps wider than
  // one of 90. The result never falls under 10, as the screen of 5 shows.
  const std::vector<std::pair<int, int>> cases = {{100, 66}, {90, 56}, {89, 85}, {14, 10}, {5, 10}};
  for (const auto& [screen, wrap] : cases) EXPECT_EQ(tuiHistoryWidth(screen), wrap) << screen;
}

TEST(TUIHistory, PendingCards) {
  struct Case {
    std::vector<json> user, secret, round;
    bool waiting;
  };
  // One waiting entry in any of the three lists is enough, whatever the others hold. The last row
  // has a null and a finished card before it, and neither may end the search early.
  const std::vector<Case> cases = {
      {{}, {}, {}, false},
      {{json{{"status", "answered"}}}, {}, {}, false},
      {{json{{"status", "answered"}, {"state", "pending"}}}, {}, {}, true},
      {{}, {json{{"status", "open"}}}, {}, true},
      {{}, {}, {json{{"status", "pending"}}}, true},
      // Not objects, or the members of another type: skipped.
      {{json("pending"), json::array({"pending"}), json{{"status", 1}, {"state", true}}}, {}, {}, false},
      {{json(nullptr)}, {json{{"state", "done"}}}, {json{{"status", "pending"}}}, true},
  };
  for (size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(tuiPendingCards(cases[i].user, cases[i].secret, cases[i].round), cases[i].waiting) << i;
}

// Members that are not passed stay empty, and legacyOnly keeps its default, which the legacy case
// below changes by hand.
SSEEvent event(std::string type, std::string content = "", std::string status = "", std::string tool = "") {
  SSEEvent e;
  e.type = std::move(type);
  e.content = std::move(content);
  e.status = std::move(status);
  e.tool = std::move(tool);
  return e;
}

TEST(TUILiveText, EventsChangeTextAndStatus) {
  struct Case {
    SSEEvent ev;
    std::string text, status;
  };
  // Each row starts from the text A and the status before, so an unchanged column shows what the
  // event leaves alone. A chunk appends, answer_revision empties the text and model_retry_revision
  // replaces it. The error's own message is not shown, and a retry shows its content only when its
  // status is waiting. An unknown type changes nothing but is still accepted.
  const std::vector<Case> cases = {
      {event("chunk", "B\x1b[1m"), "AB[1m", "responding"},
      {event("done"), "A", "finished"},
      {event("error", "boom"), "A", "response interrupted · see saved history"},
      {event("tool_use", "", "", "bash\x07"), "A", "tool: bash"},
      {event("permission"), "A", "input requested · F6 opens the Web UI"},
      {event("user_request"), "A", "input requested · F6 opens the Web UI"},
      {event("secret_request"), "A", "input requested · F6 opens the Web UI"},
      {event("tool_round_request"), "A", "input requested · F6 opens the Web UI"},
      {event("model_retry", "retrying in 5s", "retrying"), "A", "waiting for response"},
      {event("model_retry", "Waiting for the provider", "waiting"), "A", "Waiting for the provider"},
      {event("answer_revision", "x"), "", "before"},
      {event("model_retry_revision", "fresh"), "fresh", "before"},
      {event("no_such_type", "x"), "A", "before"},
  };
  for (const Case& c : cases) {
    // The third value is the length in code points and has to agree with the text, here one
    // letter.
    tuiLive live{"A", "before", 1};
    EXPECT_TRUE(tuiLiveApply(c.ev, live)) << c.ev.type;
    EXPECT_EQ(live.text, c.text) << c.ev.type;
    EXPECT_EQ(live.status, c.status) << c.ev.type;
  }
  SSEEvent legacy = event("chunk", "x");
  // A legacy event is the one kind refused here: the call returns false and the text stays as it
  // was.
  legacy.legacyOnly = true;
  tuiLive live{"A", "before", 1};
  EXPECT_FALSE(tuiLiveApply(legacy, live));
  EXPECT_EQ(live.text, "A");

  for (const std::string t : {"done", "error", "model_retry"}) EXPECT_TRUE(tuiLiveUrgent(t)) << t;
  // The type is compared whole: model_retry_revision is not urgent although it begins like
  // model_retry.
  for (const std::string t : {"chunk", "tool_use", "model_retry_revision"})
    EXPECT_FALSE(tuiLiveUrgent(t)) << t;
}

TEST(TUILiveText, ALongAnswerKeepsItsTail) {
  const std::string_view notice = "[Earlier live text omitted; saved history remains available.]\n";
  std::string hebrew;
  // With END added this makes exactly 70,000 code points, in nearly twice as many bytes.
  for (int i = 0; i < 69997; ++i) hebrew += "ש";
  tuiLive whole;
  ASSERT_TRUE(tuiLiveApply(event("chunk", hebrew + "END"), whole));
  ASSERT_TRUE(whole.text.starts_with(notice));
  // The kept length is counted without the notice, whereas runes, checked below, includes it.
  EXPECT_EQ(runeCount(whole.text.substr(notice.size())), kTUILiveKeep);
  EXPECT_TRUE(whole.text.ends_with("שEND"));
  EXPECT_EQ(whole.runes, runeCount(whole.text));

  // Streamed in small pieces, it stays within the bound all along.
  tuiLive streamed;
  for (int i = 0; i < 1400; ++i) {
    // The first 100 bytes are 50 whole letters, so no letter is split. With the digit, each piece
    // has 51 code points, 71,400 over the whole loop.
    ASSERT_TRUE(tuiLiveApply(event("chunk", hebrew.substr(0, 100) + std::to_string(i % 10)), streamed));
    // Checked after each piece, because trimming only at the end would let the text grow past the
    // limit in between.
    ASSERT_LE(streamed.runes, kTUILiveLimit);
  }
  EXPECT_EQ(streamed.runes, runeCount(streamed.text));
  EXPECT_TRUE(streamed.text.starts_with(notice));
  EXPECT_TRUE(streamed.text.ends_with("9"));
}

TEST(TUIDrafts, OnlyBlankTextIsNotSendable) {
  // Tabs and both kinds of line break count as blank, just like spaces.
  for (const std::string t : {"", "   \n", "\t\r\n "}) EXPECT_FALSE(tuiSendable(t)) << t;
  for (const std::string t : {"hi", "  /x ", "\nא"}) EXPECT_TRUE(tuiSendable(t)) << t;
}

TEST(TUIClipboard, TheProgramDependsOnTheSystemAndItsDisplays) {
  struct Case {
    std::string name, os;
    std::map<std::string, std::string> env;
    std::vector<std::string> installed;
    std::optional<std::vector<std::string>> want;
  };
  // Rows that use this list have every program at hand, so their answer depends on the system and
  // its variables alone.
  const std::vector<std::string> all = {"pbcopy", "wl-copy", "xclip", "xsel"};
  // An ssh session rules out a program even when a display is set. Wayland is preferred to X11,
  // and xclip to xsel. Without DISPLAY, an installed xclip does not stand in for wl-copy.
  const std::vector<Case> cases = {
      {"mac", "darwin", {}, all, std::vector<std::string>{"/found/pbcopy"}},
      {"mac over ssh", "darwin", {{"SSH_TTY", "/dev/pts/1"}}, all, std::nullopt},
      {"wayland and x11",
       "linux",
       {{"WAYLAND_DISPLAY", "w"}, {"DISPLAY", ":0"}},
       all,
       std::vector<std::string>{"/found/wl-copy"}},
      {"x11 only",
       "linux",
       {{"DISPLAY", ":0"}},
       all,
       std::vector<std::string>{"/found/xclip", "-selection", "clipboard"}},
      {"x11 without xclip",
       "linux",
       {{"DISPLAY", ":0"}},
       {"xsel"},
       std::vector<std::string>{"/found/xsel", "--clipboard", "--input"}},
      {"wayland without wl-copy", "linux", {{"WAYLAND_DISPLAY", "w"}}, {"xclip"}, std::nullopt},
      {"linux over ssh", "linux", {{"DISPLAY", ":0"}, {"SSH_CONNECTION", "x"}}, all, std::nullopt},
      {"an empty ssh variable does not count",
       "linux",
       {{"DISPLAY", ":0"}, {"SSH_CLIENT", ""}},
       all,
       std::vector<std::string>{"/found/xclip", "-selection", "clipboard"}},
      {"no display", "linux", {}, all, std::nullopt},
      {"other systems", "freebsd", {{"DISPLAY", ":0"}}, all, std::nullopt},
  };
  for (const Case& c : cases) {
    // Unset variables come back as empty text, so an empty SSH_CLIENT cannot be told from a
    // missing one and does not count as ssh.
    const auto env = [&c](std::string_view k) {
      const auto it = c.env.find(std::string(k));
      return it == c.env.end() ? std::string() : it->second;
    };
    // Answers from the row's own list, not the real machine. The /found/ prefix shows that the
    // command uses the path that was found and not the bare name.
    const auto find = [&c](std::string_view name) -> std::optional<std::string> {
      const std::string base = name.substr(name.rfind('/') + 1).data();
      for (const std::string& i : c.installed) {
        if (i == base) return "/found/" + base;
      }
      return std::nullopt;
    };
    EXPECT_EQ(tuiClipboardCommand(c.os, env, find), c.want) << c.name;
  }
}

// The file is started directly, so it needs both the interpreter line and the execute permission.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  const std::string path = dir.file(name);
  writeTestFile(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(TUIClipboard, TheProgramGetsTheTextAndFailuresAreErrors) {
  TempDir dir;
  const std::string out = dir.file("copied");
  const std::string text = "שלום hello\nline two";
  // Copies its standard input to a file, which shows that the text arrives there and not as an
  // argument.
  const std::string recorder = script(dir, "record", "cat > '" + out + "'");
  EXPECT_TRUE(tuiWriteClipboard(Context::background(), {recorder}, text));
  // The file is read at once, which works only because the call waits for the program to finish.
  EXPECT_EQ(readTestFile(out), text);

  // This program takes all of its input before it fails, so the exit code alone has to make the
  // call an error.
  EXPECT_FALSE(
      tuiWriteClipboard(Context::background(), {script(dir, "fails", "cat >/dev/null; exit 3")}, text));
  EXPECT_FALSE(tuiWriteClipboard(Context::background(), {dir.file("missing")}, text));
}

TEST(TUIClipboard, AHungProgramIsKilledAfterThreeSeconds) {
  TempDir dir;
  const std::string pidFile = dir.file("pid");
  // With exec the sleep takes over the shell's process, so the number written is that of the
  // process that hangs.
  const std::string sleeper = script(dir, "sleeper", "echo $$ > '" + pidFile + "'; exec sleep 10");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_FALSE(tuiWriteClipboard(Context::background(), {sleeper}, "x"));
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  // Far below the ten seconds of the sleep, so the call cannot have returned just because the
  // program ended by itself.
  EXPECT_LT(took, std::chrono::seconds(6));
  const pid_t pid = std::stoi(readTestFile(pidFile));
  // Signal 0 only asks whether the process exists. One that was killed but not waited for would
  // still exist, so this covers both steps.
  EXPECT_NE(::kill(pid, 0), 0) << "the sleeper was killed and reaped";
}

}  // namespace
}  // namespace kelto

#pragma GCC diagnostic pop
