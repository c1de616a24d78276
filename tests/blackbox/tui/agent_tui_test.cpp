// `kelto-agent tui` itself: its command line, its refusals of a bad config.json, and the screen in
// tmux against the real agent (sign-in once per computer, live header, offline and back, layout,
// two-factor) and against the fake agent where only a fake shows what was sent.
#include <chrono>
#include <string>
#include <sys/stat.h>
#include <vector>

#include <gtest/gtest.h>

#include "blackbox/chat_agent.hpp"
#include "blackbox/tui/tmux_session.hpp"
#include "fakes/tui_agent_dialect.hpp"
#include "support/totp_code.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

// Tests wait for these texts to learn the state of the connection. They are matched exactly as
// drawn, with the leading blank and the spaced letters.
constexpr std::string_view kReady = " K E L T O  /  ready";
constexpr std::string_view kOffline = " K E L T O  /  offline";
constexpr std::string_view kUnreachable =
    " Cannot reach the local agent. F4 opens setup; F5 reconnects. Your draft is kept.";

// The terminal UI in a pane: only the test's environment (its HOME, no PORT or KELTO_* of the
// machine), then the binary with the arguments (already quoted for the shell).
std::string tuiCommand(const std::string& dir, const std::string& args) {
  std::string cmd = "env -i";
  // Each pair is quoted as a whole, so a value with blanks stays one argument of env.
  for (const std::string& kv : agentEnvironment(dir, {{"TERM", "tmux-256color"}}))
    cmd += " " + shellQuoted(kv);
  return cmd + " " + shellQuoted(agentBinary()) + " tui " + args;
}

// The number of the first screen row holding the text; -1 when none does.
int rowOf(const std::string& screen, std::string_view text) {
  // Rows count from 0 and the last one needs no line break: for "a\nb" and the text "b", row 0
  // ends at 1, the search goes on at 2 and returns 1. A text that wraps over two rows is not
  // found.
  int row = 0;
  for (size_t at = 0; at < screen.size(); ++row) {
    size_t end = screen.find('\n', at);
    if (end == std::string::npos) end = screen.size();
    if (std::string_view(screen).substr(at, end - at).find(text) != std::string_view::npos) return row;
    at = end + 1;
  }
  return -1;
}

int modeOf(const std::string& path) {
  struct stat st {};
  // The mask drops the file type, so a regular file's 0100600 compares as 0600. A missing file
  // gives -1, which equals no mode.
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

TEST(TUICommandLine, KeymapUsageAndTheTerminalCheck) {
  TempDir dir;
  const CommandRun keymap = runAgentCommand({"tui", "--export-iterm-keymap"}, {}, dir.path(), "");
  EXPECT_EQ(keymap.status.code, 0) << keymap.err;
  EXPECT_EQ(keymap.out.size(), 572u);
  EXPECT_TRUE(keymap.out.starts_with("{")) << keymap.out;

  const std::string usage = "Usage: kelto-agent tui [--data-dir PATH] [--native-bidi]\n";
  // Asking for help ends with 0 and wrong use with 2, but the usage goes to standard error in all
  // three cases and standard output stays empty.
  const std::vector<std::pair<std::vector<std::string>, int>> cases = {
      {{"tui", "extra"}, 2}, {{"tui", "--help"}, 0}, {{"tui", "-bogus"}, 2}};
  for (const auto& [args, code] : cases) {
    const CommandRun r = runAgentCommand(args, {}, dir.path(), "");
    EXPECT_EQ(r.status.code, code) << args[1];
    EXPECT_NE(r.err.find(usage), std::string::npos) << args[1] << ": " << r.err;
    EXPECT_TRUE(r.out.empty()) << args[1];
  }
  // The loop accepts the usage anywhere in the error text; after an unexpected argument it has to
  // come first.
  EXPECT_TRUE(runAgentCommand({"tui", "extra"}, {}, dir.path(), "").err.starts_with(usage));

  const CommandRun piped = runAgentCommand({"tui"}, {}, dir.path(), "\n");
  EXPECT_EQ(piped.status.code, 2);
  EXPECT_EQ(
      piped.err,
      "The TUI needs an interactive terminal. Use SSH with -t, or kelto config for line-oriented setup.\n");
}

TEST(TUIConfigTmux, ABadConfigFileEndsTheStartWithItsReason) {
  struct Case {
    std::string file, flag, text;
  };
  // Each case also spells the flag differently: one dash, an equals sign, and two dashes with a
  // blank. The path is appended directly, so the separator belongs to the flag's text.
  const std::vector<Case> cases = {
      {R"({"port":70000})", "-data-dir ", "Invalid agent port in config.json"},
      {"[1]", "--data-dir=", "config.json must contain a JSON object. No changes were made."},
      {R"({"port":)", "--data-dir ", "Cannot read config.json: invalid JSON. No changes were made."},
  };
  for (const Case& c : cases) {
    TempDir dir;
    writeTestFile(dir.file("config.json"), c.file);
    TmuxSession t(tuiCommand(dir.path(), c.flag + shellQuoted(dir.path())), 100, 30);
    EXPECT_TRUE(t.screenHas(c.text, 30s)) << c.file << "\n" << t.screen();
    EXPECT_EQ(t.exitStatus(30s), 1) << c.file;
  }
}

TEST(TUILayoutTmux, PanelsSideBySideFromNinetyColumns) {
  TempDir dir;
  writeTestFile(dir.file("config.json"), dumpJSON(nlohmann::json{{"port", freePort()}}));
  // 89 columns is the widest screen that still stacks the panels; the resize below adds the one
  // column that puts them side by side.
  TmuxSession t(tuiCommand(dir.path(), "--data-dir " + shellQuoted(dir.path())), 89, 30);
  ASSERT_TRUE(t.screenHas(" Conversation ", 30s)) << t.screen();
  const std::string narrow = t.screen();
  // A missing title gives -1, which would pass the less-than check below, so its presence is
  // checked first.
  ASSERT_GE(rowOf(narrow, " Conversations · 1–9 / 0 "), 0) << narrow;
  EXPECT_LT(rowOf(narrow, " Conversations · 1–9 / 0 "), rowOf(narrow, " Conversation ")) << narrow;

  ASSERT_TRUE(t.tmux("resize-window -t 0 -x 90 -y 30").ok);
  std::string wide;
  EXPECT_TRUE(eventually(
      [&] {
        wide = t.screen();
        const int row = rowOf(wide, " Conversations · 1–9 / 0 ");
        // Two missing titles would both give -1 and count as the same row, hence the lower bound.
        // The blank after "Conversation" keeps it from matching the "Conversations" title.
        return row >= 0 && row == rowOf(wide, " Conversation ");
      },
      10s, 50ms))
      << wide;
  t.keys("C-q");
  EXPECT_EQ(t.exitStatus(), 0);
}

// The real agent with the web UI on; its config.json names its port, as the terminal UI reads it.
class TUIAgentTmux : public WebUIAgentTest {
 protected:
  void SetUp() override {
    // extraConfig() hands this port to the configuration, so it must be chosen before the base
    // setup runs.
    port = freePort();
    WebUIAgentTest::SetUp();
  }
  Json extraConfig() const override { return {{"port", port}}; }

  std::unique_ptr<TmuxSession> openTUI() {
    return std::make_unique<TmuxSession>(tuiCommand(dir.path(), "--data-dir " + shellQuoted(dir.path())), 100,
                                         30);
  }
  // Quits with Ctrl+Q and expects a clean end.
  static void quit(TmuxSession& t) {
    t.keys("C-q");
    EXPECT_EQ(t.exitStatus(), 0) << t.screen();
  }
  size_t webSessions() {
    return Json::parse(readTestFile(dir.file("webui_sessions.json")), nullptr, false).size();
  }
  std::string sessionFile() const { return dir.file("tui-session.json"); }
};

TEST_F(TUIAgentTmux, SignsInOncePerComputerAndFollowsTheAgent) {
  {
    auto t = openTUI();
    ASSERT_TRUE(t->screenHas(std::string(kReady), 30s)) << t->screen();
    EXPECT_TRUE(t->screenHas(" fake-1 · thinking default · context — / — · 0 queued")) << t->screen();
    EXPECT_NE(t->pipe().find("terminal workspace"), std::string::npos);
    EXPECT_EQ(modeOf(sessionFile()), 0600);
    EXPECT_NE(
        readTestFile(sessionFile()).find("\"origin\":\"http://127.0.0.1:" + std::to_string(port) + "\""),
        std::string::npos)
        << readTestFile(sessionFile());
    quit(*t);
  }
  // Quitting the terminal UI must leave the agent running.
  http::ClientRequest health;
  health.url = url("/health");
  EXPECT_EQ(send(health).status, 200);
  // Counted after the first run, so the later checks measure only what further starts add: none
  // with the saved sign-in, one when it is refused.
  const size_t signedIn = webSessions();
  ASSERT_GE(signedIn, 1u);

  {
    auto t = openTUI();
    ASSERT_TRUE(t->screenHas(std::string(kReady), 30s)) << t->screen();
    quit(*t);
  }
  EXPECT_EQ(webSessions(), signedIn) << "the saved sign-in was used";

  // A file others may read is not trusted: a new sign-in replaces it.
  ASSERT_EQ(::chmod(sessionFile().c_str(), 0644), 0);
  auto t = openTUI();
  ASSERT_TRUE(t->screenHas(std::string(kReady), 30s)) << t->screen();
  EXPECT_EQ(webSessions(), signedIn + 1);
  EXPECT_EQ(modeOf(sessionFile()), 0600);

  // The text is typed but not sent; it must outlive both the loss of the agent and the reconnect.
  t->literal("half a thought");
  agent.reset();
  EXPECT_TRUE(t->screenHas(std::string(kOffline), 30s)) << t->screen();
  EXPECT_TRUE(t->screenHas(std::string(kUnreachable))) << t->screen();
  EXPECT_TRUE(t->screenHas("half a thought")) << t->screen();

  // The agent comes back on the same configured port, so F5 finds it at the address the terminal
  // UI already has.
  startAgent();
  t->keys("F5");
  EXPECT_TRUE(t->screenHas(std::string(kReady), 30s)) << t->screen();
  EXPECT_TRUE(t->screenHas("half a thought"));
  quit(*t);
}

TEST_F(TUIAgentTmux, TwoFactorAsksForTheCodeAndShowsTheAgentsRefusal) {
  // Two-factor is turned on in two steps: setup returns the secret, and enabling it takes a code
  // made from that secret.
  auto setup = uiRequest("POST", "/ui/api/2fa", R"({"action":"setup","password":"pw-correct-1"})");
  ASSERT_EQ(setup.status, 200) << setup.body;
  const std::string secret = Json::parse(setup.body).value("secret", "");
  auto on = uiRequest("POST", "/ui/api/2fa",
                      Json{{"action", "enable"}, {"code", totpCode(secret)}, {"hours", 8}}.dump());
  ASSERT_EQ(on.status, 200) << on.body;

  auto t = openTUI();
  ASSERT_TRUE(t->screenHas(" Sign in to the local agent ", 30s)) << t->screen();
  EXPECT_TRUE(t->screenHas("Authenticator code"));
  t->literal("000000");
  t->keys("Enter Enter");
  EXPECT_TRUE(t->screenHas("Invalid, expired or already used code", 30s)) << t->screen();
  EXPECT_TRUE(t->screenHas("Authenticator code")) << t->screen();

  // Closed and reconnected, the code is asked for again; the next step's code is one not used yet.
  t->keys("Escape");
  t->keys("F5");
  // The old refusal must be off the screen first, or the next wait could be met by the dialog that
  // is being closed.
  ASSERT_TRUE(eventually([&] { return t->screen().find("Invalid, expired") == std::string::npos; }, 10s));
  ASSERT_TRUE(t->screenHas("Authenticator code", 30s)) << t->screen();
  // TOTP codes usually change every 30 seconds, so the shift reaches the next step: second 95 lies
  // in step 3 and 125 in step 4. The code used for enabling would be refused as already used.
  t->literal(totpCode(secret, 30));
  t->keys("Enter Enter");
  EXPECT_TRUE(t->screenHas(std::string(kReady), 30s)) << t->screen();
  quit(*t);
}

// The fake agent of the terminal UI's dialect: it shows which requests were sent.
TEST(TUIFakeAgentTmux, AValidSavedSignInSendsNoLogin) {
  auto made = FakeModelServer::create();
  ASSERT_TRUE(made.has_value()) << made.error().text();
  std::unique_ptr<FakeModelServer> fake = std::move(*made);
  tuiagent::serve(*fake);
  TempDir dir;
  // With the user and password in the file the first run gets to ready without a sign-in dialog.
  writeTestFile(
      dir.file("config.json"),
      dumpJSON(nlohmann::json{{"port", fake->port()}, {"webui_user", "u"}, {"webui_password", "p"}}));
  // Both runs share one data directory, so the second finds the sign-in saved by the first; that
  // is why a single login is expected after the loop.
  for (int run = 0; run < 2; ++run) {
    TmuxSession t(tuiCommand(dir.path(), "--data-dir " + shellQuoted(dir.path())), 100, 30);
    ASSERT_TRUE(t.screenHas(std::string(kReady), 30s)) << run << "\n" << t.screen();
    t.keys("C-q");
    EXPECT_EQ(t.exitStatus(), 0) << run;
  }
  EXPECT_EQ(fake->requests("POST", "/ui/api/login").size(), 1u);
  const std::vector<RecordedRequest> reads = fake->requests("GET", "/ui/api/sessions");
  ASSERT_FALSE(reads.empty());
  // The latest read must carry the session cookie, so the saved sign-in was really sent and the
  // login not merely skipped.
  EXPECT_EQ(reads.back().header("Cookie"), "zkui=c1");
}

}  // namespace
}  // namespace kelto::testing
