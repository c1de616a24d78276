// The terminal UI's settings in tmux: the provider form and the Web UI login saved into
// config.json while no agent runs (and refused while a database lock is held), the wizard on the
// terminal, starting the agent so that it outlives the terminal, opening the Web UI, and the
// forms' requests to a running (fake) agent.
#include <chrono>
#include <csignal>
#include <dirent.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/text.hpp"
#include "blackbox/tui/tui_fixtures.hpp"
#include "fakes/openai_dialect.hpp"
#include "support/eventually.hpp"
#include "support/shell_output.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

int modeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
}

// Field 6 of /proc/<pid>/stat: the process's session.
long sessionOf(pid_t pid) {
  const std::string stat = readTestFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  const std::vector<std::string> fields = split(stat.substr(close + 2), " ");
  return fields.size() > 3 ? std::stol(fields[3]) : -1;
}

// The processes running the agent program with `dir` as their working folder.
std::vector<pid_t> agentsIn(const std::string& dir) {
  std::vector<pid_t> out;
  const std::string exe = std::filesystem::canonical(agentBinary()).string();
  const std::filesystem::path folder = std::filesystem::canonical(dir);
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code ec;
    const auto cwd = std::filesystem::read_symlink(entry.path() / "cwd", ec);
    if (ec || cwd != folder) continue;
    const auto bin = std::filesystem::read_symlink(entry.path() / "exe", ec);
    if (!ec && bin == exe) out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// What the process holds open, as the targets of its descriptors.
std::vector<std::string> openFiles(pid_t pid) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const auto target = std::filesystem::read_symlink(fd.path(), ec);
    if (!ec) out.push_back(target.string());
  }
  return out;
}

class TUIOfflineSettings : public ::testing::Test {
 protected:
  void SetUp() override { port = freePort(); }
  void TearDown() override {
    // Agents a case started from the terminal outlive it by design: ended here, by their id.
    for (pid_t pid : agentsIn(dir.path())) {
      ::kill(pid, SIGTERM);
      EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 20s)) << pid;
    }
  }
  void writeConfig(const Json& cfg, const std::string& raw = "") {
    std::string text = dumpJSON(cfg);
    // Members as a person wrote them, not as the JSON library would.
    if (!raw.empty()) text = text.substr(0, text.rfind('}')) + "," + raw + "}";
    writeTestFile(dir.file("config.json"), text);
    ASSERT_EQ(::chmod(dir.file("config.json").c_str(), 0600), 0);
  }
  std::string config() const { return readTestFile(dir.file("config.json")); }
  // F4, then the settings row at `row` (0 the first).
  static void settingsRow(TmuxSession& t, int row) {
    t.keys("F4");
    ASSERT_TRUE(t.screenHas(" Settings · Esc Back ")) << t.screen();
    for (int i = 0; i < row; ++i) t.keys("Down");
    t.keys("Enter");
  }

  TempDir dir;
  int port = 0;
};

TEST_F(TUIOfflineSettings, TheProviderFormEditsConfigJSONUnlessTheDatabaseIsInUse) {
  writeConfig({{"port", port},
               {"webui_user", "u"},
               {"webui_password", "pw-12345"},
               {"provider", "openai"},
               {"anthropic_model", "gpt-x"},
               {"reasoning_levels", Json::array({{{"id", "low"}, {"label", "Low"}, {"default", true}}})},
               {"reasoning_default", "low"},
               {"catalog_context_length", 128000},
               {"telegram_token", "123:abc"}},
              R"("custom": {"nested": [1, 2.50, "x\u00e9"]})");
  const Json before = Json::parse(config());
  TmuxSession t(tuiShellCommand(dir.path()), 130, 30);
  ASSERT_TRUE(t.screenHas(" K E L T O  /  offline", 30s)) << t.screen();

  settingsRow(t, 0);
  ASSERT_TRUE(t.screenHas(" Provider settings · blank keys keep existing keys ")) << t.screen();
  EXPECT_TRUE(t.screenHas("Provider         openai ▼")) << t.screen();
  // A blank model is refused and the form stays.
  t.keys("Tab");
  for (int i = 0; i < 5; ++i) t.keys("BSpace");
  for (int i = 0; i < 5; ++i) t.keys("Tab");
  t.keys("Enter");
  ASSERT_TRUE(t.screenHas(" Enter the provider's model ID. Once saved, F2 loads its model catalog."))
      << t.screen();
  EXPECT_EQ(Json::parse(config()), before);
  closeDialog(t, " Provider settings · ");

  // The drop-down's list, then Save.
  settingsRow(t, 0);
  ASSERT_TRUE(t.screenHas(" Provider settings · blank keys keep existing keys ")) << t.screen();
  t.keys("Enter");
  ASSERT_TRUE(t.screenHas("│ anthropic │")) << t.screen();
  t.keys("Up Enter");
  ASSERT_TRUE(t.screenHas("Provider         anthropic ▼")) << t.screen();
  for (int i = 0; i < 6; ++i) t.keys("Tab");
  t.keys("Enter");
  ASSERT_TRUE(t.screenHas(
      " Settings saved. F2 chooses a conversation model; F3 shows its supported thinking levels."))
      << t.screen();
  Json after = Json::parse(config());
  EXPECT_EQ(after["provider"], "anthropic");
  EXPECT_EQ(after["agent_type"], "standard");
  EXPECT_EQ(after["offline_keys"], true);
  EXPECT_EQ(after["reasoning_levels"], Json::array());
  EXPECT_EQ(after["reasoning_default"], "");
  EXPECT_EQ(after["catalog_context_length"], 0);
  for (const char* kept : {"port", "anthropic_model", "telegram_token", "custom"})
    EXPECT_EQ(after[kept], before[kept]) << kept;
  EXPECT_NE(config().find("2.50"), std::string::npos) << "numbers stay as written\n" << config();
  EXPECT_NE(config().find("\"x\\u00e9\""), std::string::npos) << "and strings their escapes\n" << config();
  EXPECT_EQ(modeOf(dir.file("config.json")), 0600);

  // A database tool holds its shared lock: nothing is written.
  ProcessOptions lock;
  lock.argv = {"flock", "-s", dir.file(".database.lock"), "sleep", "60"};
  Result<Process> holder = Process::spawn(lock);
  ASSERT_TRUE(holder.has_value()) << holder.error().text();
  ASSERT_TRUE(eventually([&] { return std::filesystem::exists(dir.file(".database.lock")); }, 10s));
  const std::string held = config();
  settingsRow(t, 0);
  ASSERT_TRUE(t.screenHas(" Provider settings · blank keys keep existing keys ")) << t.screen();
  t.keys("Right");
  for (int i = 0; i < 6; ++i) t.keys("Tab");
  t.keys("Enter");
  EXPECT_TRUE(t.screenHas(
      " An agent, worker or database operation is using this data directory. Offline changes are disabled."))
      << t.screen();
  EXPECT_TRUE(t.screenHas(" Provider settings · ")) << "the form stays\n" << t.screen();
  EXPECT_EQ(config(), held);
  holder->killGroup();
  (void)holder->wait(Context::background());
  t.keys("C-q");
  EXPECT_EQ(t.exitStatus(), 0) << t.screen();
}

TEST_F(TUIOfflineSettings, TheWizardRunsOnTheTerminalAndTheScreenComesBack) {
  writeConfig({{"port", port}, {"webui_user", "u"}, {"webui_password", "pw-12345"}});
  TmuxSession t(tuiShellCommand(dir.path()), 100, 30);
  ASSERT_TRUE(t.screenHas(" K E L T O  /  offline", 30s)) << t.screen();
  settingsRow(t, 4);
  ASSERT_TRUE(t.screenHas(" More settings · choose an action · Esc Back ")) << t.screen();
  t.keys("Down Enter");
  ASSERT_TRUE(t.screenHas(" — configuration", 30s)) << t.screen();
  t.literal("q");
  t.keys("Enter");
  ASSERT_TRUE(t.screenHas(" Configuration wizard closed. F5 connects to the agent.", 30s)) << t.screen();
  // The terminal had its own bidi handling back while the wizard ran.
  const std::string bytes = t.pipe();
  const size_t wizard = bytes.find("— configuration");
  ASSERT_NE(wizard, std::string::npos);
  EXPECT_LT(bytes.rfind("\x1b[8h\x1b[0 k", wizard), wizard);
  EXPECT_NE(bytes.find("\x1b[8l\x1b[1 k", wizard), std::string::npos);

  // Ctrl+C in the wizard ends the wizard, not the terminal UI.
  settingsRow(t, 4);
  ASSERT_TRUE(t.screenHas(" More settings · choose an action · Esc Back ")) << t.screen();
  const size_t before = t.pipe().size();
  t.keys("Down Enter");
  ASSERT_TRUE(eventually([&] { return t.pipe().find("— configuration", before) != std::string::npos; }, 30s))
      << t.screen();
  t.keys("C-c");
  ASSERT_TRUE(eventually(
      [&] { return t.pipe().find("Configuration wizard closed", before) != std::string::npos; }, 30s))
      << t.screen();
  ASSERT_TRUE(t.screenHas(" Configuration wizard closed. F5 connects to the agent.")) << t.screen();
  t.keys("C-q");
  EXPECT_EQ(t.exitStatus(), 0) << t.screen();
}

TEST_F(TUIOfflineSettings, StartAgentNeedsTheWebUIThenStartsOneThatOutlivesTheTerminal) {
  auto made = FakeModelServer::create();
  ASSERT_TRUE(made.has_value()) << made.error().text();
  std::unique_ptr<FakeModelServer> model = std::move(*made);
  writeConfig({{"port", port},
               {"standalone", false},
               {"manager_host", "http://127.0.0.1:9"},
               {"provider", "openai_compat"},
               {"openai_compat_url", model->baseURL() + std::string(openai::kChatPath)},
               {"anthropic_model", "fake-1"}});
  TmuxSession t(tuiShellCommand(dir.path()), 100, 30);
  // Without a login the first connect asks for one.
  ASSERT_TRUE(t.screenHas(" Sign in to the local agent ", 30s)) << t.screen();
  closeDialog(t, " Sign in to the local agent ");
  settingsRow(t, 3);
  // The title is wider than the menu: its start.
  ASSERT_TRUE(t.screenHas(" Start this agent? Saved schedules and pullers may")) << t.screen();
  t.keys("Enter");
  ASSERT_TRUE(t.screenHas(" Enable the standalone Web UI and set a password first (F4 → Web UI)."))
      << t.screen();
  EXPECT_TRUE(agentsIn(dir.path()).empty());
  closeDialog(t);

  // First-time setup: a short password is refused, then the login is saved with the Web UI on.
  settingsRow(t, 1);
  for (int i = 0; i < 3; ++i) t.keys("Down");
  t.keys("Enter");
  ASSERT_TRUE(t.screenHas(" Enable standalone Web UI · starts no jobs until agent starts ")) << t.screen();
  EXPECT_TRUE(t.screenHas("Username     admin")) << t.screen();
  t.keys("Tab");
  t.literal("1234567");
  t.keys("Tab");
  t.literal("1234567");
  t.keys("Tab Enter");
  ASSERT_TRUE(t.screenHas(" Enter a username and matching passwords of at least 8 characters."))
      << t.screen();
  t.keys("BTab BTab");
  t.literal("8");
  t.keys("Tab");
  t.literal("8");
  t.keys("Tab Enter");
  ASSERT_TRUE(t.screenHas(" Login saved. F4 → Start agent when offline; F6 opens the Web UI.")) << t.screen();
  const Json saved = Json::parse(config());
  EXPECT_EQ(saved.value("webui_user", ""), "admin");
  EXPECT_EQ(saved.value("webui_password", ""), "12345678");
  EXPECT_EQ(saved.value("webui_enabled", false), true);
  EXPECT_EQ(saved.value("standalone", false), true);

  const pid_t tui = t.commandPid();
  ASSERT_GT(tui, 0);
  settingsRow(t, 3);
  t.keys("Enter");
  ASSERT_TRUE(t.screenHas(" K E L T O  /  ready", 60s))
      << t.screen() << readTestFile(dir.file("tui-agent.log"));
  EXPECT_EQ(modeOf(dir.file("tui-agent.log")), 0600);
  const std::vector<pid_t> started = agentsIn(dir.path());
  ASSERT_EQ(started.size(), 1u);
  const pid_t agentPid = started.front();
  EXPECT_NE(sessionOf(agentPid), sessionOf(tui));
  for (const std::string& file : openFiles(agentPid)) {
    EXPECT_FALSE(file.ends_with(".tui-settings.lock")) << file;
    EXPECT_FALSE(file.starts_with("/dev/pts/")) << file;
  }
  t.keys("C-q");
  EXPECT_EQ(t.exitStatus(), 0) << t.screen();
  const ShellRun health =
      runShell("curl -s -o /dev/null -w '%{http_code}' http://127.0.0.1:" + std::to_string(port) + "/health");
  EXPECT_EQ(health.output, "200");
  EXPECT_EQ(::kill(agentPid, 0), 0) << "the agent outlives the terminal";
}

// The fake agent's answers to the forms, and the system's opener on PATH as a recording fake.
class TUIOnlineSettings : public TUIFakeAgentTest {
 protected:
  void SetUp() override {
    TUIFakeAgentTest::SetUp();
    fake->route("GET", "/ui/api/settings", tuiagent::signedIn("c1", [](const RecordedRequest&) {
                  return jsonAnswer(
                      200, {{"engine", {{"provider", "anthropic"}, {"model", "m1"}, {"effort", "low"}}}});
                }));
    fake->route("POST", "/ui/api/settings", tuiagent::signedIn("c1", [](const RecordedRequest&) {
                  return jsonAnswer(200, {{"ok", true}});
                }));
    ASSERT_TRUE(makeDirs(dir.file("bin"), 0755));
    writeTestFile(dir.file("bin/xdg-open"), "#!/bin/sh\necho \"$@\" >> '" + dir.file("opened") + "'\n");
    ::chmod(dir.file("bin/xdg-open").c_str(), 0755);
  }
  std::vector<std::pair<std::string, std::string>> withOpener() const {
    return {{"PATH", dir.file("bin") + ":/usr/bin:/bin"}};
  }
};

TEST_F(TUIOnlineSettings, F6OpensTheConversationOrNamesItOverSSH) {
  const std::string address = "http://127.0.0.1:" + std::to_string(fake->port()) + "/ui/#/chat/k1";
  {
    auto env = withOpener();
    env.emplace_back("SSH_CONNECTION", "1");
    TmuxSession t(command(env), 130, 30);
    waitShown(t);
    t.keys("F6");
    EXPECT_TRUE(
        t.screenHas(" Open on this host: " + address + "  · For remote access, forward this port over SSH."))
        << t.screen();
    quit(t);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("opened")));
  TmuxSession t(command(withOpener()), 130, 30);
  waitShown(t);
  t.keys("F6");
  ASSERT_TRUE(t.screenHas(" Web UI opened: " + address)) << t.screen();
  EXPECT_EQ(readTestFile(dir.file("opened")), address + "\n");
  quit(t);
}

TEST_F(TUIOnlineSettings, TheFormsGoToTheAgentsSettings) {
  TmuxSession t(command(), 100, 30);
  waitShown(t);
  // Saved unchanged: an empty engine.
  t.keys("F4");
  ASSERT_TRUE(t.screenHas(" Settings · Esc Back ")) << t.screen();
  t.keys("Enter");
  ASSERT_TRUE(t.screenHas("Default model    m1")) << t.screen();
  for (int i = 0; i < 6; ++i) t.keys("Tab");
  t.keys("Enter");
  ASSERT_TRUE(t.screenHas(" Settings saved.")) << t.screen();
  ASSERT_EQ(sent("/ui/api/settings"), (std::vector<Json>{{{"engine", Json::object()}}}));

  // A key typed goes along; the fields are emptied after the save.
  t.keys("F4");
  t.keys("Enter");
  ASSERT_TRUE(t.screenHas("Default model    m1")) << t.screen();
  for (int i = 0; i < 4; ++i) t.keys("Tab");
  t.literal(" sk-ant-1 ");
  t.keys("Tab Tab Enter");
  ASSERT_TRUE(eventually([&] {
    return sent("/ui/api/settings").size() == 2 &&
           t.screen().find(" Provider settings · ") == std::string::npos;
  })) << t.screen();
  EXPECT_EQ(sent("/ui/api/settings").back(), (Json{{"engine", {{"anthropic_key", "sk-ant-1"}}}}));

  // Enabling is for an agent that is not running; changing the password goes through the agent.
  t.keys("F4");
  t.keys("Down Enter");
  for (int i = 0; i < 3; ++i) t.keys("Down");
  t.keys("Enter");
  EXPECT_TRUE(t.screenHas(" The Web UI is already enabled. Choose Open Web UI or Change login password."))
      << t.screen();
  closeDialog(t);
  t.keys("F4");
  t.keys("Down Enter Down Down Enter");
  ASSERT_TRUE(t.screenHas(" Change Web UI password ")) << t.screen();
  t.keys("Tab");
  t.literal("new-password");
  t.keys("Tab");
  t.literal("new-password");
  t.keys("Tab Enter");
  ASSERT_TRUE(t.screenHas(" Login saved.")) << t.screen();
  EXPECT_EQ(
      sent("/ui/api/settings").back(),
      (Json{{"webui",
             {{"user", "u"}, {"password", "new-password"}, {"confirm", "new-password"}, {"current", "p"}}}}));
  quit(t);
}

}  // namespace
}  // namespace kelto::testing
