// The setup wizard's prompt primitives, labels, proposals and masked display, on scripted
// answers with the output captured.
#include "app/config_wizard.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "cli_engines/engine_labels.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

// A wizard reading `input` from a file, writing into another.
class Scripted {
 public:
  explicit Scripted(const std::string& input) : in_(std::tmpfile()), out_(std::tmpfile()), err_(std::tmpfile()) {
    std::fwrite(input.data(), 1, input.size(), in_);
    std::fflush(in_);
    ::lseek(::fileno(in_), 0, SEEK_SET);
    ui = std::make_unique<CfgUI>(::fileno(in_), out_, err_);
  }
  ~Scripted() {
    ui.reset();
    for (std::FILE* f : {in_, out_, err_}) std::fclose(f);
  }
  // Everything written so far.
  std::string out() { return contents(out_); }
  std::string err() { return contents(err_); }

  std::unique_ptr<CfgUI> ui;

 private:
  static std::string contents(std::FILE* f) {
    std::fflush(f);
    std::string s;
    std::rewind(f);
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
  }
  std::FILE* in_;
  std::FILE* out_;
  std::FILE* err_;
};

class ConfigWizardTest : public ::testing::Test {
 protected:
  void SetUp() override { configure([](Config&) {}); }
  void TearDown() override { publishConfig(defaultConfig()); }
  void configure(const std::function<void(Config&)>& edit) {
    Config c = defaultConfig();
    c.dataDir = dir.path();
    c.standalone = true;
    edit(c);
    publishConfig(c);
  }
  testing::TempDir dir;
};

TEST_F(ConfigWizardTest, TextAndSecretPrompts) {
  struct Case {
    std::string answer, current;
    bool secret;
    std::string want, prompt;
  };
  const std::string key = "sk-ant-0123456789abcdefghijklmnop";
  const Case cases[] = {
      {"", "cur", false, "cur", "Label [cur]: "},
      {"  new value  ", "cur", false, "new value", "Label [cur]: "},
      {"-", "cur", false, "", "Label [cur]: "},
      {"", "", false, "", "Label [empty]: "},
      {"", key, true, key, "Label [sk-an…mnop] (Enter keeps, - clears): "},
      {"-", key, true, "", "Label [sk-an…mnop] (Enter keeps, - clears): "},
      {"short", "", true, "short", "Label [not set] (Enter keeps, - clears): "},
      {"", "0123456789A", true, "0123456789A", "Label [••••] (Enter keeps, - clears): "},
  };
  for (const Case& c : cases) {
    Scripted s(c.answer + "\n");
    std::string got = c.secret ? s.ui->askSecret("Label", c.current) : s.ui->askDefault("Label", c.current);
    EXPECT_EQ(got, c.want) << c.answer;
    EXPECT_EQ(s.out(), c.prompt) << c.answer;  // piped input: nothing echoed, no extra line
  }
}

// On a terminal the typed secret is not echoed, and echo comes back once the answer is read.
TEST_F(ConfigWizardTest, SecretPromptsTurnEchoOffOnATerminal) {
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  auto echoing = [&] {
    termios t{};
    return ::tcgetattr(slave, &t) == 0 && (t.c_lflag & ECHO) != 0;
  };
  ASSERT_TRUE(echoing());

  std::FILE* out = std::tmpfile();
  CfgUI ui(slave, out, out);
  std::thread typist([&] {
    // Types only once the prompt reads with echo off, as a person would after the prompt.
    if (testing::eventually([&] { return !echoing(); })) (void)!::write(master, "s3cret-typed\n", 13);
  });
  std::string got = ui.askSecret("Key", "");
  typist.join();
  EXPECT_EQ(got, "s3cret-typed");
  EXPECT_TRUE(echoing());

  pollfd p{master, POLLIN, 0};
  std::string echoed;
  while (::poll(&p, 1, 50) == 1) {
    char buf[256];
    ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) break;
    echoed.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(echoed.find("s3cret"), std::string::npos) << echoed;
  std::fflush(out);
  std::rewind(out);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, out);
  EXPECT_EQ(std::string(buf, n), "Key [not set] (Enter keeps, - clears): \n");  // the Enter, written for it
  std::fclose(out);
  ::close(slave);
  ::close(master);
}

TEST_F(ConfigWizardTest, NumbersFlagsAndConfirmations) {
  struct IntCase {
    std::string answer;
    int want;
    std::string said;
  };
  for (const IntCase& c : std::vector<IntCase>{{"", 7, ""},
                                               {"-12", -12, ""},
                                               {"+3", 3, ""},
                                               {"12x", 7, "   ✗ not a number — kept 7\n"},
                                               {"99999999999", 7, "   ✗ not a number — kept 7\n"}}) {
    Scripted s(c.answer + "\n");
    EXPECT_EQ(s.ui->askInt("N", 7), c.want) << c.answer;
    EXPECT_EQ(s.out(), "N [7]: " + c.said) << c.answer;
  }
  struct BoolCase {
    std::string answer;
    bool current, want;
    std::string said;
  };
  for (const BoolCase& c : std::vector<BoolCase>{{"YES", false, true, ""},
                                                 {"On", false, true, ""},
                                                 {"1", false, true, ""},
                                                 {"true", false, true, ""},
                                                 {"N", true, false, ""},
                                                 {"false", true, false, ""},
                                                 {"0", true, false, ""},
                                                 {"", true, true, ""},
                                                 {"maybe", true, true, "   ✗ answer on/off — kept on\n"},
                                                 {"maybe", false, false, "   ✗ answer on/off — kept off\n"}}) {
    Scripted s(c.answer + "\n");
    EXPECT_EQ(s.ui->askBool("B", c.current), c.want) << c.answer;
    EXPECT_EQ(s.out(), std::string("B [") + (c.current ? "on" : "off") + "]: " + c.said) << c.answer;
  }
  for (const auto& [answer, want] : std::vector<std::pair<std::string, bool>>{
           {"y", true}, {"YES", true}, {"", false}, {"no", false}, {"yep", false}, {"1", false}}) {
    Scripted s(answer + "\n");
    EXPECT_EQ(s.ui->yes("Sure? [y/N] "), want) << answer;
  }
}

TEST_F(ConfigWizardTest, EndOfInputClosesEveryLaterPrompt) {
  Scripted s("last line without a break");
  EXPECT_EQ(s.ui->ask("a> "), "last line without a break");
  EXPECT_FALSE(s.ui->inputClosed());
  EXPECT_EQ(s.ui->askDefault("b", "kept"), "kept");
  EXPECT_TRUE(s.ui->inputClosed());
  EXPECT_FALSE(s.ui->askBool("c", false));
  EXPECT_FALSE(s.ui->yes("d? "));
  EXPECT_EQ(s.ui->askInt("e", 3), 3);
  // The closing read prints its prompt and one line break; later prompts print nothing.
  EXPECT_EQ(s.out(), "a> b [kept]: \n");
}

TEST_F(ConfigWizardTest, ALongLineIsReadWholeAndTrimmed) {
  const std::string line(100 * 1024, 'x');
  Scripted s("  " + line + "  \nnext\n");
  EXPECT_EQ(s.ui->ask("> "), line);
  EXPECT_EQ(s.ui->ask("> "), "next");
}

TEST_F(ConfigWizardTest, SetMarksAndReportsOnlyChanges) {
  Scripted s("");
  s.ui->set("same", false);
  EXPECT_FALSE(s.ui->unsaved());
  s.ui->set("agent_name", true);
  EXPECT_TRUE(s.ui->unsaved());
  EXPECT_EQ(s.out(), "   ✓ agent_name\n");
}

TEST_F(ConfigWizardTest, AnUnknownFormPrintsTheUsage) {
  std::FILE* out = std::tmpfile();
  std::FILE* err = std::tmpfile();
  EXPECT_EQ(runConfigWizard({"help"}, ::fileno(stdin), out, err), 2);
  std::fflush(err);
  std::rewind(err);
  char buf[256] = {};
  size_t n = std::fread(buf, 1, sizeof buf - 1, err);
  EXPECT_EQ(std::string(buf, n), "usage: " + binName() + " config [show | standalone | reconnect | test | webui]\n");
  std::fclose(out);
  std::fclose(err);
}

TEST_F(ConfigWizardTest, ModeAndMenuLabels) {
  struct Case {
    std::function<void(Config&)> edit;
    std::string mode, telegram, parlowick, updates, webui, memory;
  };
  const Case cases[] = {
      {[](Config&) {}, "STANDALONE — independent, no manager traffic", "off", "off",
       "daily auto-update on · https://api.kelto.ai", "off", "off (local Voyage embeddings)"},
      {[](Config& c) {
         c.standalone = false;
         c.managerHost.clear();
       },
       "managed (no manager configured yet)", "off", "off", "rolled out by the manager", "available in standalone mode",
       "managed by the manager"},
      {[](Config& c) {
         c.standalone = false;
         c.managerHost = "https://mgr.test";
         c.agentID = 42;
       },
       "managed by https://mgr.test (agent #42)", "off", "off", "rolled out by the manager",
       "available in standalone mode", "managed by the manager"},
      {[](Config& c) {
         c.telegramToken = "t";
         c.telegramAllowedUsers = "1,2";
         c.telegramAllowedGroups = "  ";
         c.parlowickURL = "chat.test";
         c.parlowickBotToken = "p";
         c.disableAutoUpdate = true;
         c.webuiEnabled = true;
         c.webuiUser = "admin";
         c.webuiPassword = "secret-pass";
         c.port = 18700;
         c.semanticMemory = true;
         c.voyageKey = "pa-x";
         c.embedModel = "  ";
       },
       "STANDALONE — independent, no manager traffic", "on · users: 1,2 · groups: none", "on · chat.test",
       "daily auto-update OFF", "enabled · http://127.0.0.1:18700/ui/ (configured) · user admin",
       "on · voyage-3.5 · 0 indexed, 0 pending"},
      {[](Config& c) {
         c.parlowickURL = "chat.test";  // no token: off
         c.webuiEnabled = true;         // no password: off
         c.webuiTLS = true;
         c.semanticMemory = true;  // no key: off
         c.updateBase = "https://u.test/";
       },
       "STANDALONE — independent, no manager traffic", "off", "off", "daily auto-update on · https://u.test", "off",
       "off (local Voyage embeddings)"},
      {[](Config& c) {
         c.semanticMemory = true;
         c.voyageKey = "k";
         c.postgresContextMemory = true;
         c.embedModel = "voyage-code-3";
       },
       "STANDALONE — independent, no manager traffic", "off", "off", "daily auto-update on · https://api.kelto.ai", "off",
       "on · voyage-context-4 · 0 indexed, 0 pending"},
  };
  for (const Case& c : cases) {
    configure(c.edit);
    SCOPED_TRACE(c.mode + " / " + c.telegram);
    EXPECT_EQ(modeLabel(), c.mode);
    EXPECT_EQ(tgLabel(), c.telegram);
    EXPECT_EQ(parlowickLabel(), c.parlowick);
    EXPECT_EQ(updatesLabel(), c.updates);
    EXPECT_EQ(webuiLabel(), c.webui);
    EXPECT_EQ(memoryLabel(), c.memory);
  }
}

TEST(ConfigWizardProposals, APIModels) {
  struct Case {
    std::string provider, current, want;
  };
  const Case cases[] = {
      {"anthropic", "gpt-5", "claude-sonnet-4-6"},   {"anthropic", "claudecli", "claude-sonnet-4-6"},
      {"anthropic", "claude-opus-4", "claude-opus-4"}, {"anthropic", "", ""},
      {"openai", "claude-sonnet-4-6", "gpt-5"},      {"openai", "o3-mini", "o3-mini"},
      {"openai", "", "gpt-5"},
  };
  for (const Case& c : cases) EXPECT_EQ(proposedAPIModel(c.provider, c.current), c.want) << c.provider << " " << c.current;
}

TEST(ConfigWizardProposals, PlimboModels) {
  struct Case {
    std::vector<std::string> ids;
    std::string current, want;
  };
  const Case cases[] = {
      {{"a", "m"}, "m", "m"},
      {{"claude-opus", "default-security", "x"}, "", "default-security"},
      {{"claude-opus", "x"}, "missing", "claude-opus"},
      {{"embed-small", "kelto-embed", "gpt-x"}, "", "gpt-x"},
      {{"embed-small", "kelto-embed"}, "cur", "cur"},
      {{"embed", "b"}, "", "embed"},  // shorter than the prefix: a chat model
      {{}, "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(plimboDefaultModel(c.ids, c.current), c.want) << c.current;
}

// Every secret the file can hold is shown masked; a short one shows nothing of itself.
TEST_F(ConfigWizardTest, ShowMasksEverySecret) {
  const std::string longSecret = "LONGSECRET-0123456789-abcdefgh";  // 30 bytes: its ends show
  const std::string shortSecret = "pass-16-chars-xx";               // 16 bytes: bullets only
  configure([&](Config& c) {
    for (std::string* s : {&c.anthropicKey, &c.openaiKey, &c.telegramToken, &c.parlowickBotToken, &c.gatewayToken,
                           &c.managerToken, &c.tavilyKey, &c.hubToken, &c.hermesMCPToken, &c.openaiCompatKey,
                           &c.voyageKey, &c.vaultKey, &c.dictationKey, &c.meshPairingKey}) {
      *s = longSecret;
    }
    c.webuiPassword = shortSecret;
    c.meshServers = {{.id = "m1", .password = longSecret}};
    c.allowedPeers = {{.id = 1, .name = "peer", .token = shortSecret}};
    c.mcpServers = {{.name = "srv", .headers = {{"Authorization", longSecret}}, .env = {{"API_KEY", shortSecret}}}};
    // The engine kept aside while the cloud engine runs holds a key of its own.
    c.cloudPrevEngine = CloudEngineConfig{.provider = "openai_compat", .compatKey = longSecret};
    c.agentName = "visible";
  });
  Scripted s("");
  s.ui->show();
  const std::string shown = s.out();
  EXPECT_EQ(shown.find(longSecret), std::string::npos);
  EXPECT_EQ(shown.find(shortSecret), std::string::npos);
  EXPECT_NE(shown.find("\"anthropic_key\": \"LONGS…efgh\""), std::string::npos) << shown;
  EXPECT_NE(shown.find("\"webui_password\": \"••••\""), std::string::npos);
  EXPECT_NE(shown.find("\"password\": \"LONGS…efgh\""), std::string::npos);
  EXPECT_NE(shown.find("\"token\": \"••••\""), std::string::npos);
  EXPECT_NE(shown.find("\"Authorization\": \"LONGS…efgh\""), std::string::npos);
  EXPECT_NE(shown.find("\"API_KEY\": \"••••\""), std::string::npos);
  EXPECT_NE(shown.find("\"compat_key\": \"LONGS…efgh\""), std::string::npos);
  EXPECT_NE(shown.find("\"agent_name\": \"visible\""), std::string::npos);
  EXPECT_EQ(shown.find("vault_key"), std::string::npos) << "the vault key is left out, not masked";
  EXPECT_EQ(config()->anthropicKey, longSecret);  // the live configuration is untouched

  configure([](Config& c) { c.telegramToken.clear(); });
  Scripted empty("");
  empty.ui->show();
  EXPECT_NE(empty.out().find("\"telegram_token\": \"\""), std::string::npos);
}

TEST_F(ConfigWizardTest, QuitWithChangesAsksAndKeepsThemOnNo) {
  Scripted s("5\nRenamed\n\n\n\n\nq\nn\nq\ny\n");
  EXPECT_EQ(s.ui->mainMenu(), 0);
  const std::string out = s.out();
  EXPECT_NE(out.find("Discard unsaved changes? [y/N] "), std::string::npos);
  // After the "no" the menu shows again, with the mark after the word Save.
  size_t discard = out.find("Discard unsaved changes?");
  EXPECT_NE(out.find("  s) Save *      q) Quit\n", discard), std::string::npos);
  EXPECT_EQ(out.find("✓ saved"), std::string::npos);
  EXPECT_EQ(config()->agentName, "Renamed");  // in memory only
}

}  // namespace
}  // namespace kelto
