// The terminal UI as a chat client in tmux: the numbered list, sending through the queue, the
// streamed answer, switching and copying against the real agent; and against the fake agent the
// replies the real one seldom gives (handled, queue full, a lost reply, the model catalogue).
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.hpp"
#include "base/text.hpp"
#include "blackbox/chat_agent.hpp"
#include "blackbox/tui/tmux_session.hpp"
#include "blackbox/tui/tui_fixtures.hpp"
#include "fakes/tui_agent_dialect.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Until the first conversation is selected and loaded: what is typed before goes to the draft of
// no conversation.
void waitShown(TmuxSession& t) {
  // The left border and the row number are matched together with the selection mark, so a "1"
  // elsewhere on the screen does not count. The ASSERT_ macros return from the function they stand
  // in, which is why this helper returns void.
  ASSERT_TRUE(t.screenHas("│1 › ", 30s)) << t.screen();
  ASSERT_TRUE(t.screenHas("What are we working on?", 10s)) << t.screen();
}

// Drags the mouse across `length` cells from the first place the text is shown, with the SGR
// reports a terminal sends.
void dragAcross(TmuxSession& t, const std::string& text, int length) {
  const std::string screen = t.screen();
  // Both are counted from 0, while the SGR reports count from 1, hence the additions below. The
  // break leaves the loop before ++row, so row stays on the line that holds the text; col stays -1
  // when no line does.
  int row = 0, col = -1;
  for (size_t at = 0; at < screen.size(); ++row) {
    size_t end = screen.find('\n', at);
    if (end == std::string::npos) end = screen.size();
    const std::string line = screen.substr(at, end - at);
    if (const size_t found = line.find(text); found != std::string::npos) {
      // The mouse report wants a cell, not a byte offset: a border such as "│" takes three bytes
      // but one cell. Counting code points gives the cell as long as everything before the text is
      // one cell wide.
      col = static_cast<int>(runeCount(line.substr(0, found)));
      break;
    }
    at = end + 1;
  }
  ASSERT_GE(col, 0) << text << "\n" << screen;
  const std::string y = ";" + std::to_string(row + 1);
  t.literal("\x1b[<0;" + std::to_string(col + 1) + y + "M");
  // Button 32 is button 0 with the motion flag, so this is a drag with the left button held. The
  // closing "M" of the first two reports means pressed, the "m" of the last means released.
  t.literal("\x1b[<32;" + std::to_string(col + length - 2) + y + "M");
  // Released on the cell after the last one.
  t.literal("\x1b[<0;" + std::to_string(col + length + 1) + y + "m");
}

// Runs the terminal UI against the real agent, whose model is the scripted fake. The tests prepare
// conversations through the web API, drive the UI with keys, and check both the screen and the
// agent's database.
class TUIConversationTmux : public WebUIAgentTest {
 protected:
  void SetUp() override {
    // The port has to be chosen before the base SetUp runs, so that extraConfig() already has it
    // for whatever the base starts there.
    port = freePort();
    WebUIAgentTest::SetUp();
  }
  Json extraConfig() const override { return {{"port", port}}; }

  // Makes a conversation with one request and names it with a second. An empty title stops after
  // the first, leaving a conversation that was never named.
  void create(const std::string& key, const std::string& title, const std::string& project = "") {
    auto made = uiRequest("POST", "/ui/api/sessions",
                          Json{{"action", "create"}, {"key", key}, {"project", project}}.dump());
    ASSERT_EQ(made.status, 200) << made.body;
    if (title.empty()) return;
    auto named = uiRequest("POST", "/ui/api/sessions",
                           Json{{"action", "rename"}, {"key", key}, {"title", title}}.dump());
    ASSERT_EQ(named.status, 200) << named.body;
  }
  // Every model request answered with the text in pieces, gap apart.
  void answerWith(std::vector<std::string> pieces, std::chrono::milliseconds gap = 0ms) {
    // Built once and captured by value in the route, so each request gets the same answer, and the
    // pieces need not outlive this call.
    const ScriptedResponse r = openai::StreamBuilder("fake-1")
                                   .content(std::move(pieces))
                                   .finish("stop")
                                   .usage({.promptTokens = 10, .completionTokens = 5})
                                   .done()
                                   .response(gap);
    fake->route("POST", std::string(openai::kChatPath), [r](const RecordedRequest&) { return r; });
  }
  static void quit(TmuxSession& t) {
    t.keys("C-q");
    EXPECT_EQ(t.exitStatus(), 0) << t.screen();
  }
};

TEST_F(TUIConversationTmux, ListsNewestFirstAndSendsThroughTheQueue) {
  answerWith({"The fake ", "answers."});
  for (int i = 1; i <= 11; ++i) {
    // Eleven rows are one more than the digits can number: 1 to 9, then 0 for the tenth, and the
    // eleventh is drawn without a digit. The fifth conversation stays untitled so that the "New
    // conversation" label has to appear.
    const std::string n = std::to_string(i);
    create("webui:c" + n, i == 5 ? "" : "Chat " + n);
  }
  // The agent refuses an unknown project; one left behind by a removed project looks the same.
  sql("UPDATE session_meta SET project_id = 'no-such-project' WHERE session_key = 'webui:c7'");
  create("webui:gone", "Archived chat");
  ASSERT_EQ(uiRequest("POST", "/ui/api/sessions", R"({"action":"archive","key":"webui:gone"})").status, 200);

  TmuxSession t(tuiShellCommand(dir.path()), 100, 30);
  // The tenth row and the unnumbered one are the last to be expected, so waiting for them first
  // lets the checks below work on one finished snapshot.
  ASSERT_TRUE(t.screenHas("│0 ", 30s)) << t.screen();
  ASSERT_TRUE(t.screenHas("│  ○ ", 10s)) << t.screen();
  const std::string screen = t.screen();
  for (const std::string n : {"1", "2", "3", "4", "5", "6", "7", "8", "9", "0"})
    EXPECT_NE(screen.find("│" + n + " "), std::string::npos) << n << "\n" << screen;
  EXPECT_NE(screen.find("│  ○ "), std::string::npos) << screen;
  EXPECT_NE(screen.find("New conversation"), std::string::npos) << screen;
  EXPECT_NE(screen.find("No project"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Archived chat"), std::string::npos) << screen;
  // The first row is selected on connect.
  waitShown(t);

  // Blank text sends nothing.
  t.literal("   ");
  // Both send keys are tried on the blank text. Nothing visible should follow, so there is no
  // event to wait for; the fixed second gives a wrong send time to reach the queue table.
  t.keys("Enter C-s");
  std::this_thread::sleep_for(1s);
  // Four presses for three spaces: the extra one takes away a line break, should Enter have put
  // one in. Anything left over would spoil the "│hello" match below.
  for (int i = 0; i < 4; ++i) t.keys("BSpace");
  EXPECT_EQ(sql("SELECT COUNT(*) FROM chat_message_queue"), "0\n");

  t.literal("hello");
  ASSERT_TRUE(t.screenHas("│hello")) << t.screen();
  ASSERT_TRUE(sendUntil(t, [&] { return t.screen().find("The fake answers.") != std::string::npos; }))
      << t.screen();
  EXPECT_TRUE(t.screenHas(" You")) << t.screen();
  EXPECT_TRUE(t.screenHas(" Kelto")) << t.screen();
  // The pattern must match the whole output, and \S does not match a line break, so this also
  // proves there is exactly one row. The id has to be a version 4 UUID: a 4 opens its third group
  // and 8, 9, a or b its fourth.
  const std::string queued = sql("SELECT session_key || ' ' || id FROM chat_message_queue");
  EXPECT_TRUE(std::regex_match(
      queued,
      std::regex("webui:c\\S+ [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\n")))
      << queued;
  // One row with this text means the blank attempt did not reach the conversation either.
  EXPECT_EQ(sql("SELECT content FROM conversations WHERE role = 'user'"), "hello\n");
  quit(t);
}

TEST_F(TUIConversationTmux, TheRunningAnswerStreamsInThenTheStoredOneStays) {
  // The half-second gaps keep the turn running long enough for polling to catch the "Working" line
  // and the first piece before the answer is complete.
  answerWith({"first piece ", "second piece ", "third piece"}, 500ms);
  create("webui:s1", "Streaming");
  TmuxSession t(tuiShellCommand(dir.path()), 100, 30);
  waitShown(t);
  t.literal("go");
  ASSERT_TRUE(t.screenHas("│go ")) << t.screen();
  ASSERT_TRUE(sendUntil(t, [&] { return t.screen().find(" ● Working · responding") != std::string::npos; }))
      << t.screen();
  EXPECT_TRUE(t.screenHas("first piece", 10s)) << t.screen();
  // After the turn: the stored answer alone, without the live part.
  ASSERT_TRUE(eventually(
      [&] {
        // Both conditions are tested on the same snapshot. Two separate reads could combine the
        // end of the live part with text from another frame.
        const std::string s = t.screen();
        return s.find("Working ·") == std::string::npos && s.find("third piece") != std::string::npos;
      },
      30s, 100ms))
      << t.screen();
  quit(t);
}

TEST_F(TUIConversationTmux, TabPairsDigitsAndTheSwitcher) {
  for (const std::string n : {"1", "2", "3"}) create("webui:t" + n, "Talk " + n);
  TmuxSession t(tuiShellCommand(dir.path()), 100, 30);
  waitShown(t);

  // Both Tabs go in one call, so they arrive close enough together to count as a pair and open the
  // switcher. The next part sends them apart.
  t.keys("Tab Tab");
  ASSERT_TRUE(t.screenHas(" Conversations · 1–9 / 0 · Esc Back ")) << t.screen();
  EXPECT_TRUE(t.screenHas("Press 1–9 / 0, or use arrows + Enter.")) << t.screen();
  t.keys("Escape");
  ASSERT_TRUE(eventually([&] { return t.screen().find("Esc Back") == std::string::npos; }, 5s));

  // Apart by more than the pair's time, two Tabs only move the focus.
  t.keys("Tab");
  std::this_thread::sleep_for(600ms);
  t.keys("Tab");
  // Time for a switcher to be drawn if the second Tab had wrongly opened one; checking at once
  // would pass before the screen had changed.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(t.screen().find("Esc Back"), std::string::npos) << t.screen();

  // 0 stands for the tenth row, and there are three conversations, so the UI has to answer with a
  // notice.
  t.keys("M-0");
  EXPECT_TRUE(t.screenHas(" There is no conversation at that number.")) << t.screen();
  // A digit in the switcher opens that row; its draft comes back when switching back.
  t.keys("C-g");
  ASSERT_TRUE(t.screenHas("Esc Back")) << t.screen();
  // The key that opened the switcher closes it too. "Esc Back" is part of the switcher's title, so
  // its absence tells that the switcher is gone.
  t.keys("C-g");
  ASSERT_TRUE(eventually([&] { return t.screen().find("Esc Back") == std::string::npos; }, 5s)) << t.screen();
  quit(t);
}

TEST_F(TUIConversationTmux, DraftsStayWithTheirConversation) {
  for (const std::string n : {"1", "2"}) create("webui:d" + n, "Draft " + n);
  TmuxSession t(tuiShellCommand(dir.path()), 100, 30);
  waitShown(t);
  // A switch is refused while a request (the periodic refresh among them) runs: pressed again
  // until it lands.
  const auto switchUntil = [&t](const std::string& key,
                                const std::function<bool(const std::string&)>& shown) {
    return eventually(
        [&] {
          // The screen is looked at before the key is sent, so no further key goes out once the
          // switch has landed. Repeating is harmless, because the key names a row by number and
          // does not step to the next one.
          if (shown(t.screen())) return true;
          t.keys(key);
          return false;
        },
        10s, 300ms);
  };
  // Returns a predicate that holds its own copy of the text, since it is called after the argument
  // is gone.
  const auto has = [](const std::string& text) {
    return [text](const std::string& screen) { return screen.find(text) != std::string::npos; };
  };
  t.literal("draft for the first");
  ASSERT_TRUE(t.screenHas("draft for the first")) << t.screen();
  // The second conversation has no text of its own yet, so the switch can be recognised only by
  // the first draft leaving the screen. The later switches can wait for a draft to appear.
  ASSERT_TRUE(switchUntil("M-2", [](const std::string& s) {
    return s.find("draft for the first") == std::string::npos;
  })) << t.screen();
  t.literal("second text");
  ASSERT_TRUE(t.screenHas("second text")) << t.screen();
  ASSERT_TRUE(switchUntil("M-1", has("draft for the first"))) << t.screen();
  // The first draft being back is not enough: the second one must not have come along with it.
  EXPECT_EQ(t.screen().find("second text"), std::string::npos) << t.screen();
  EXPECT_TRUE(switchUntil("M-2", has("second text"))) << t.screen();
  quit(t);
}

TEST_F(TUIConversationTmux, OverSSHASelectionGoesToTheTerminalClipboard) {
  answerWith({"answer with שלום inside"});
  create("webui:x1", "Copy");
  // With SSH_CONNECTION set the UI takes the session for a remote one and sends the selection
  // through the terminal with an OSC 52 sequence. tmux is that terminal here, so the copied text
  // ends up in its paste buffer.
  TmuxSession t(tuiShellCommand(dir.path(), {{"SSH_CONNECTION", "x"}}), 100, 30);
  waitShown(t);
  t.literal("hi");
  ASSERT_TRUE(t.screenHas("│hi ")) << t.screen();
  ASSERT_TRUE(sendUntil(t, [&] { return t.screen().find("inside") != std::string::npos; })) << t.screen();
  // The stored answer, not the live one: the selection of a document that is replaced goes.
  ASSERT_TRUE(eventually(
      [&] {
        const std::string s = t.screen();
        return s.find("inside") != std::string::npos && s.find("Working ·") == std::string::npos;
      },
      30s, 100ms))
      << t.screen();
  // 16 is a count of cells: 11 for "answer with", one space and four Hebrew letters. In UTF-8 the
  // same text is 20 bytes, so a length in bytes would drag too far.
  dragAcross(t, "answer with", 16);
  t.keys("F7");
  // The hint is wider than the pane: its start.
  ASSERT_TRUE(t.screenHas(" Selection sent to the terminal clipboard (OSC 52). If blocked, enable clipboard"))
      << t.screen() << "drag:" << (t.pipe().find("Drag across") != std::string::npos)
      << " unavailable:" << (t.pipe().find("Clipboard unavailable") != std::string::npos)
      << " copying:" << (t.pipe().find("Copying selection") != std::string::npos)
      << " could not:" << (t.pipe().find("Could not copy") != std::string::npos);
  // Declared outside the polling so that a failure prints the last buffer that was read.
  std::string buffer;
  EXPECT_TRUE(eventually(
      [&] {
        buffer = t.tmux("show-buffer").output;
        return buffer.find("answer with שלום") != std::string::npos;
      },
      5s, 100ms))
      << buffer;
  quit(t);
}

// The fake agent with one conversation and the send and catalogue answers of a case.
class TUIFakeConversation : public TUIFakeAgentTest {
 protected:
  void SetUp() override {
    TUIFakeAgentTest::SetUp();
    fake->route(
        "GET", "/ui/api/sessions", tuiagent::signedIn("c1", [](const RecordedRequest&) {
          // The types are wrong on purpose: a number as title, a string as busy flag, an unknown
          // member, and a project that is no object. The client has to list the conversation all
          // the same, so each test that keeps this route also covers such a reply.
          return jsonAnswer(
              200, {{"sessions",
                     Json::array(
                         {{{"key", "k1"}, {"title", 7}, {"last", "1"}, {"busy", "yes"}, {"extra", {1, 2}}}})},
                    {"projects", Json::array({"not an object"})}});
        }));
  }
};

TEST_F(TUIFakeConversation, HandledFullAndLostSends) {
  // Shared between the test, which switches it off later, and the route's handler, which reads it
  // while answering. The shared pointer keeps it alive as long as either holds it, and the atomic
  // makes the change from outside the handler well defined.
  auto lose = std::make_shared<std::atomic<bool>>(true);
  fake->route("POST", "/ui/api/message-queue", tuiagent::signedIn("c1", [lose](const RecordedRequest& req) {
                // The text picks the reply: "locked" is handled without being queued, "full" is
                // refused with 409, and "again" loses its answer while the flag is set. Everything
                // else, and "again" afterwards, is accepted.
                const std::string text = req.json().value("text", "");
                if (text == "locked") return jsonAnswer(200, {{"handled", true}, {"notice", "N1"}});
                if (text == "full") return jsonAnswer(409, {{"error", "queue is full (50 messages)"}});
                ScriptedResponse lost;
                lost.closeWithoutAnswer = true;
                return text == "again" && lose->load() ? lost : jsonAnswer(200, {{"ok", true}});
              }));
  TmuxSession t(command(), 100, 30);
  waitShown(t);
  EXPECT_TRUE(t.screenHas("New conversation")) << "a number for a title is no title\n" << t.screen();

  t.literal("locked");
  t.keys("C-s");
  // The line breaks on both sides require a row holding the notice and nothing else.
  ASSERT_TRUE(t.screenHas("\n N1\n", 10s)) << t.screen();
  EXPECT_TRUE(t.screenHas("locked")) << "the composer keeps the text\n" << t.screen();

  // Six presses for the six letters of "locked"; the four further down are for "full". The
  // composer keeps a text that was not accepted, so each case has to clear it before typing the
  // next.
  for (int i = 0; i < 6; ++i) t.keys("BSpace");
  t.literal("full");
  t.keys("F8");
  ASSERT_TRUE(t.screenHas(" queue is full (50 messages)", 10s)) << t.screen();
  EXPECT_TRUE(t.screenHas("full")) << t.screen();

  // The reply is lost once the agent has the message: the repeat carries the same id.
  for (int i = 0; i < 4; ++i) t.keys("BSpace");
  t.literal("again");
  t.keys("F8");
  ASSERT_TRUE(t.screenHas(" K E L T O  /  offline", 10s)) << t.screen();
  EXPECT_TRUE(t.screenHas("again")) << t.screen();
  // Replies must work again before F5 reconnects and F8 repeats the message; otherwise the repeat
  // would be lost as well.
  lose->store(false);
  t.keys("F5");
  ASSERT_TRUE(t.screenHas(" K E L T O  /  ready", 10s)) << t.screen();
  t.keys("F8");
  std::vector<Json> again;
  // At least two posts are needed, the one whose reply was lost and its repeat. The list is
  // rebuilt on each try because sent() returns all bodies so far, and appending would count the
  // same post twice.
  ASSERT_TRUE(eventually(
      [&] {
        again.clear();
        for (const Json& b : sent("/ui/api/message-queue")) {
          if (b.value("text", "") == "again") again.push_back(b);
        }
        return again.size() >= 2 && t.screen().find("again") == std::string::npos;
      },
      10s))
      << t.screen();
  for (const Json& b : again) EXPECT_EQ(b.value("id", ""), again.front().value("id", ""));
  // Compares the whole object, so a missing or an additional member in the request fails too.
  EXPECT_EQ(again.back(), (Json{{"action", "add"},
                                {"mode", "next"},
                                {"session_key", "k1"},
                                {"id", again.front().value("id", "")},
                                {"text", "again"}}));
  // The first two bodies are the "locked" and the "full" message. Their ids must differ, whereas
  // the unchanged "again" had to keep its own.
  const std::vector<Json> bodies = sent("/ui/api/message-queue");
  EXPECT_NE(bodies[0].value("id", ""), bodies[1].value("id", "")) << "an edited text is a new message";
  EXPECT_TRUE(eventually([&] { return t.screen().find("again") == std::string::npos; }, 10s))
      << "a sent text leaves the composer\n"
      << t.screen();
  t.keys("C-q");
  EXPECT_EQ(t.exitStatus(), 0);
}

TEST_F(TUIFakeConversation, TheModelDialogFiltersTheCatalogueAndSavesTheChoice) {
  // 300 plain names, model-0 to model-299, make the list far longer than the pane. The last one
  // carries a style tag and an escape sequence that would clear the screen if it were written out
  // raw.
  Json models = Json::array();
  for (int i = 0; i < 300; ++i) models.push_back("model-" + std::to_string(i));
  models.push_back("[red]\x1b[2Jtagged");
  fake->route("GET", "/ui/api/models", tuiagent::signedIn("c1", [models](const RecordedRequest& req) {
                // The first request fails inside a 200 reply, so the client has to look at "ok"
                // and not just at the status. The second F2 must ask again and gets the catalogue.
                if (req.call == 0) return jsonAnswer(200, {{"ok", false}, {"error", "no catalog"}});
                return jsonAnswer(200, {{"ok", true}, {"models", models}});
              }));
  fake->route("POST", "/ui/api/sessions", tuiagent::signedIn("c1", [](const RecordedRequest&) {
                return jsonAnswer(200, {{"ok", true}});
              }));
  TmuxSession t(command(), 30, 10);
  // waitShown() looks for texts of the wide layout, and this pane is 30 columns. The request for
  // the history shows instead that the conversation was selected; the pause after it leaves time
  // to load and draw.
  ASSERT_TRUE(eventually([&] { return !fake->requests("GET", "/ui/api/history").empty(); }, 30s))
      << t.screen();
  std::this_thread::sleep_for(500ms);
  t.keys("F2");
  ASSERT_TRUE(t.screenHas("no catalog", 10s)) << t.screen();
  t.keys("F2");
  ASSERT_TRUE(t.screenHas("Model · this", 10s)) << t.screen();
  {
    // Drawn 28 x 8 on the 30 x 10 pane, centred.
    const std::string screen = t.screen();
    const size_t top = screen.find(" ┌ Model");
    ASSERT_NE(top, std::string::npos) << screen;
    // Cut from the blank cell left of the dialog to the end of the row. The corner "┐" is three
    // bytes long, hence the + 3 to include it: one blank and 28 cells of dialog make 29.
    const std::string line = screen.substr(top, screen.find('\n', top) - top);
    EXPECT_EQ(runeCount(line.substr(0, line.find("┐") + 3)), 29u) << line;
    // The form's seven rows, then the list's one.
    EXPECT_EQ(screen.substr(0, top).find("\n"), screen.substr(0, top).size() - 1) << "on the second row\n"
                                                                                  << screen;
    EXPECT_NE(screen.find(std::string(" ┌ Model")), std::string::npos);
    // Counts how far below the title row the list's first entry lies. After the first round `at`
    // stands on a line break, so at + 1 is the start of the next row, compared with the 18
    // characters of the entry. Seven steps down from the second row is the ninth, the last row of
    // an 8-row dialog.
    size_t rowsDown = 0;
    for (size_t at = top; at != std::string::npos && screen.compare(at + 1, 18, " Use agent default") != 0;
         at = screen.find('\n', at + 1))
      ++rowsDown;
    EXPECT_EQ(rowsDown, 7u) << screen;
  }
  ASSERT_TRUE(t.tmux("resize-window -t 0 -x 100 -y 30").ok);
  // The filter matches parts of names: "model-29" leaves model-29 and model-290 to model-299, and
  // model-30 has to go.
  t.literal("model-29");
  EXPECT_TRUE(t.screenHas("model-299", 5s)) << t.screen();
  EXPECT_EQ(t.screen().find("model-30"), std::string::npos) << t.screen();
  // "model-29x" matches no name. The entry for the agent's default is not subject to the filter
  // and must stay.
  t.literal("x");
  ASSERT_TRUE(eventually([&] { return t.screen().find("model-299") == std::string::npos; }, 5s))
      << t.screen();
  EXPECT_TRUE(t.screenHas("Use agent default")) << t.screen();
  // An identifier with a style tag and a control shows cleaned and literal.
  for (int i = 0; i < 9; ++i) t.keys("BSpace");
  t.literal("tagged");
  // The escape character is removed and the rest is shown as ordinary text: "[red]" is not taken
  // for a colour, and "[2J" without its escape clears nothing.
  EXPECT_TRUE(t.screenHas(" [red][2Jtagged", 5s)) << t.screen();
  t.keys("Down Enter");
  ASSERT_TRUE(eventually([&] { return !sent("/ui/api/sessions").empty(); }, 10s)) << t.screen();
  // The entry taken is "Use agent default", which is saved as an empty model name and not as a
  // missing member.
  EXPECT_EQ(sent("/ui/api/sessions").back(), (Json{{"action", "prefs"}, {"key", "k1"}, {"model", ""}}));
  t.keys("C-q");
  EXPECT_EQ(t.exitStatus(), 0);
}

// The fake agent's conversation with one answer to copy; PATH holds the clipboard program.
class TUIClipboardTmux : public TUIFakeConversation {
 protected:
  void SetUp() override {
    TUIFakeConversation::SetUp();
    fake->route(
        "GET", "/ui/api/history", tuiagent::signedIn("c1", [](const RecordedRequest&) {
          return jsonAnswer(
              200, {{"messages",
                     Json::array({{{"id", 1}, {"role", "assistant"}, {"text", "copy this text please"}}})}});
        }));
    ASSERT_EQ(::mkdir(dir.file("bin").c_str(), 0755), 0);
  }
  // Writes the script in place of xclip, under the same path each time. A test can therefore
  // change how the program behaves while the UI is running. Without the execute bits it could not
  // be started.
  void program(const std::string& body) {
    const std::string path = dir.file("bin/xclip");
    writeTestFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
  }
};

TEST_F(TUIClipboardTmux, AProgramOnThePathGetsTheSelectionAndItsFailuresAreShown) {
  const std::string copied = dir.file("copied");
  // Stands in for xclip by recording what it was given: the arguments in one file, the standard
  // input in another.
  program("echo \"$@\" > '" + copied + ".args'; cat > '" + copied + "'");
  // The test's directory comes first, so its xclip wins over an installed one; the system
  // directories are still needed for cat and sleep. The script does not connect to a display, so
  // DISPLAY only has to be set.
  TmuxSession t(command({{"PATH", dir.file("bin") + ":/usr/bin:/bin"}, {"DISPLAY", ":0"}}), 100, 30);
  ASSERT_TRUE(t.screenHas("copy this text please", 30s)) << t.screen();
  t.keys("F7");
  ASSERT_TRUE(t.screenHas(" Drag across text in the conversation, then choose Copy (F7).")) << t.screen();
  dragAcross(t, "copy this text", 14);
  t.keys("F7");
  ASSERT_TRUE(
      t.screenHas(" Selected conversation text copied. Paste with Cmd+V on Mac or Ctrl+Shift+V on Linux."))
      << t.screen();
  // Compared exactly: a line break added at the end of the selection would fail.
  EXPECT_EQ(readTestFile(copied), "copy this text");
  EXPECT_EQ(readTestFile(copied + ".args"), "-selection clipboard\n");

  const std::string failed =
      " Could not copy to the clipboard. Your selection is still available; try Copy again.";
  // Reads all its input before failing, so the UI sees a nonzero exit status and not a broken
  // pipe. The selection made above is still in place, which is why F7 alone is enough from here
  // on.
  program("cat >/dev/null; exit 1");
  t.keys("F7");
  EXPECT_TRUE(t.screenHas(failed)) << t.screen();
  // The program exists but failed, and the UI must report that and not quietly send the text to
  // the terminal, where tmux would have kept it.
  EXPECT_EQ(t.tmux("show-buffer").output.find("copy this"), std::string::npos) << "no terminal fallback";

  // A program that hangs is stopped at 3 s; the selection stays for another try.
  const std::string pid = dir.file("pid");
  // exec replaces the shell with sleep under the same process id, so the id in the file is that of
  // the sleeper itself.
  program("echo $$ > '" + pid + "'; exec sleep 10");
  const auto started = std::chrono::steady_clock::now();
  t.keys("F7");
  ASSERT_TRUE(t.screenHas(" Copying selection…")) << t.screen();
  ASSERT_TRUE(t.screenHas(failed, 10s)) << t.screen();
  // Well below the 10 s of the sleep, so the message came from stopping the program and not from
  // its natural end.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 6s);
  // Signal 0 delivers nothing and just asks whether the process exists. A killed child that nobody
  // has waited for still exists, so this needs the UI to have collected it too.
  EXPECT_NE(::kill(std::stoi(readTestFile(pid)), 0), 0) << "the sleeper is gone";

  program("cat > '" + copied + "'");
  t.keys("F7");
  EXPECT_TRUE(t.screenHas(" Selected conversation text copied.")) << t.screen();
  t.keys("C-q");
  EXPECT_EQ(t.exitStatus(), 0);
}

TEST_F(TUIClipboardTmux, RealXclipUnderXvfb) {
  if (!lookPath("xclip") || !lookPath("Xvfb"))
    GTEST_SKIP() << "xclip and Xvfb are installed by scripts/bootstrap.sh";
  // Yields a display from :200 to :699 depending on the process id, so that test processes running
  // side by side seldom pick the same one.
  const std::string display = ":" + std::to_string(200 + getpid() % 500);
  ProcessOptions xo;
  xo.argv = {"Xvfb", display, "-nolisten", "tcp", "-screen", "0", "320x200x24"};
  Result<Process> x = Process::spawn(xo);
  ASSERT_TRUE(x.has_value()) << x.error().text();
  // The server's socket is named after the number without its colon: display ":250" gives X250.
  // Its appearance is the sign that clients may try to connect.
  const std::string socket = "/tmp/.X11-unix/X" + display.substr(1);
  ASSERT_TRUE(eventually([&] { return ::access(socket.c_str(), F_OK) == 0; }, 10s));
  {
    // The inner block ends the UI session before the X server is stopped, so the UI does not lose
    // its display while it is in use.
    TmuxSession t(command({{"DISPLAY", display}}), 100, 30);
    ASSERT_TRUE(t.screenHas("copy this text please", 30s)) << t.screen();
    dragAcross(t, "copy this text", 14);
    t.keys("F7");
    ASSERT_TRUE(t.screenHas(" Selected conversation text copied.", 10s)) << t.screen();
    // An X selection is served by the program that owns it, so reading it back with a second xclip
    // proves that the one started by the UI is still there to answer.
    const ShellRun pasted = runShell("DISPLAY=" + display + " xclip -selection clipboard -o 2>&1");
    EXPECT_EQ(pasted.output, "copy this text");
    t.keys("C-q");
    EXPECT_EQ(t.exitStatus(), 0);
  }
  // xclip's server of the selection is a child of its own: it goes with the display.
  x->terminate();
  (void)x->wait(Context::background());
}

TEST_F(TUIFakeConversation, ANewConversationTakesTheDraftWrittenBeforeIt) {
  // The list starts empty and grows with each create request, so the UI begins without any
  // conversation and finds the new one when it reads the list again. The handlers share the list,
  // hence the mutex.
  auto created = std::make_shared<std::vector<std::string>>();
  auto mu = std::make_shared<std::mutex>();
  fake->route("GET", "/ui/api/sessions", tuiagent::signedIn("c1", [created, mu](const RecordedRequest&) {
                std::lock_guard lk(*mu);
                Json list = Json::array();
                for (const std::string& k : *created)
                  list.push_back({{"key", k}, {"title", ""}, {"last", "1"}});
                return jsonAnswer(
                    200, {{"sessions", list}, {"projects", Json::array({{{"id", "p1"}, {"name", "Proj"}}})}});
              }));
  fake->route("POST", "/ui/api/sessions", tuiagent::signedIn("c1", [created, mu](const RecordedRequest& req) {
                std::lock_guard lk(*mu);
                // The key comes from the client. The fake keeps it as sent, and the listing hands
                // the same key back.
                created->push_back(req.json().value("key", ""));
                return jsonAnswer(200, {{"ok", true}});
              }));
  fake->route("GET", "/ui/api/message-queue", tuiagent::signedIn("c1", [](const RecordedRequest&) {
                return jsonAnswer(200, {{"items", Json::array({{{"id", "q1"}, {"text", "queued one"}}})},
                                        {"busy", false},
                                        {"paused", true}});
              }));
  TmuxSession t(command(), 100, 30);
  // There is no first row to wait for here, so the header's "ready" takes the place of
  // waitShown().
  ASSERT_TRUE(t.screenHas(" K E L T O  /  ready", 30s)) << t.screen();
  // First with an empty composer, then with text and the other send key: both must give the hint,
  // and the text has to survive for the conversation created below.
  t.keys("F8");
  EXPECT_TRUE(t.screenHas(" Create a conversation with Ctrl+N first. Your draft is kept.")) << t.screen();
  t.literal("written before");
  t.keys("C-s");
  EXPECT_TRUE(t.screenHas(" Create a conversation with Ctrl+N first. Your draft is kept.")) << t.screen();
  t.keys("C-n");
  ASSERT_TRUE(t.screenHas(" New conversation · project · Esc Back ")) << t.screen();
  EXPECT_TRUE(t.screenHas("Proj")) << t.screen();
  // One step down reaches "Proj"; the request checked below carries its id, p1.
  t.keys("Down Enter");
  ASSERT_TRUE(t.screenHas("│1 › New conversation", 10s)) << t.screen();
  EXPECT_TRUE(t.screenHas("written before")) << t.screen();
  const std::vector<Json> posts = sent("/ui/api/sessions");
  // Makes sure that posts[0] exists, and that a single Enter created a single conversation.
  ASSERT_EQ(posts.size(), 1u);
  // 36 characters is the length of a UUID written out: 32 hexadecimal digits and four hyphens.
  EXPECT_TRUE(std::regex_match(posts[0].value("key", ""), std::regex("webui:[0-9a-f-]{36}"))) << posts[0];
  EXPECT_EQ(posts[0].value("project", ""), "p1");

  // The actions of a paused queue; a waiting row neither closes the menu nor sends anything.
  t.keys("F9");
  ASSERT_TRUE(t.screenHas(" Conversation actions · Esc Back ")) << t.screen();
  EXPECT_TRUE(t.screenHas("Resume queue")) << t.screen();
  // Three steps down reach the row of the waiting message. Enter there shows a hint, and the row
  // still being visible afterwards shows that the menu stayed open.
  t.keys("Down Down Down Enter");
  EXPECT_TRUE(t.screenHas(" Manage individual queued messages in the Web UI (F6).")) << t.screen();
  EXPECT_TRUE(t.screenHas("Waiting: queued one")) << t.screen();
  // Back up by the same three steps to "Resume queue", which works only because the menu kept its
  // place.
  t.keys("Up Up Up Enter");
  ASSERT_TRUE(eventually([&] { return !fake->requests("POST", "/ui/api/message-queue").empty(); }, 10s));
  // Being the first post to the queue, this also shows that neither the early send attempts nor
  // the waiting row sent anything.
  EXPECT_EQ(fake->requests("POST", "/ui/api/message-queue")[0].json(),
            (Json{{"session_key", posts[0].value("key", "")}, {"action", "resume"}}));
  t.keys("C-q");
  EXPECT_EQ(t.exitStatus(), 0);
}

}  // namespace
}  // namespace kelto::testing
