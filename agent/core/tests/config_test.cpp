// Configuration: the config.json writer and reader, the load order, saving and the live snapshot.
#include "core/config.hpp"
#include "core/config_commit.hpp"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <latch>
#include <limits>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.hpp"
#include "core/build_info.hpp"
#include "core/demo.hpp"
#include "core/env.hpp"
#include "core/program_path.hpp"
#include "support/log_capture.hpp"
#include "support/peak_memory.hpp"
#include "support/scoped_current_path.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {

// Failures show a record as its file text.
[[maybe_unused]] static void PrintTo(const Config& c, std::ostream* os) {
  auto text = encodeConfigFile(c);
  *os << (text ? *text : "<not encodable>") << (c.demo ? " (demo)" : "");
}

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAutoStandaloneLine =
    "[kelto] auto-detected standalone mode (no gateway_token, no manager_host) — set "
    "KELTO_MODE=standalone or --standalone to make this explicit";

std::vector<std::string> variablesLoadConfigReads() {
  std::vector<std::string> names = {
      "TELEGRAM_TOKEN",    "TELEGRAM_ALLOWED_USERS", "TELEGRAM_ALLOWED_GROUPS", "TELEGRAM_MENTION_ONLY",
      "PARLOWICK_URL",     "PARLOWICK_BOT_TOKEN",    "PARLOWICK_ALLOWED_USERS", "PARLOWICK_ALLOWED_CHANNELS",
      "ANTHROPIC_API_KEY", "ANTHROPIC_MODEL",        "BROWSER_SERVICE_URL",     "PATH"};
  for (const char* name : {"PORT", "BIND_ADDR", "MODE", "MANAGER_TOKEN", "DATA_DIR", "WORKSPACE_DIR", "DEMO",
                           "SYSTEM_PROMPT_FILE"}) {
    for (std::string_view prefix : kEnvPrefixes) names.push_back(std::string(prefix) + name);
  }
  return names;
}

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every variable the loader reads is unset, and put back after the test (which may also
    // change them directly).
    for (const std::string& n : variablesLoadConfigReads()) {
      if (n != "PATH") env_.unset(n);
    }
    // The data folder and the workspace point into the temporary folder, so neither the
    // test binary's folder nor the working directory is ever read for config or prompt files.
    env_.set("KELTO_DATA_DIR", dir_);
    env_.set("KELTO_WORKSPACE_DIR", dir_ + "/ws");
  }

  void TearDown() override { publishConfig(defaultConfig()); }

  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  void writeConfigJSON(std::string_view text) {
    ASSERT_TRUE(atomicWriteFile(path("config.json"), text, 0600));
  }

  bool logged(std::string_view fragment) { return !log_.containing(fragment).empty(); }
  size_t logCount() { return log_.lines().size(); }
  void clearLogs() { log_.clear(); }

  testing::ScopedEnv env_;
  testing::TempDir tmp_;
  const std::string dir_ = tmp_.path();
  testing::LogCapture log_;
};

// --- the writer ---

constexpr std::string_view kDefaultFile = R"({
  "port": 18669,
  "data_dir": "/srv/kelto",
  "workspace_dir": "workspace",
  "version": "1.2.3",
  "anthropic_key": "",
  "disable_plimbo_suggestions": true,
  "short_voice": {
    "voice_id": "",
    "speed": 0,
    "style": ""
  },
  "anthropic_model": "claude-sonnet-4-20250514",
  "openai_key": "",
  "max_tokens": 0,
  "max_tokens_configured": true,
  "system_prompt": "You are a helpful AI assistant running as a Kelto agent.",
  "strict_verification": false,
  "extended_context": false,
  "context_window": 0,
  "max_iterations": 60,
  "browser_turn_budget": 30,
  "max_concurrent_subagents": 5,
  "subagent_time_limits_enabled": false,
  "standalone": false,
  "disable_auto_update": false,
  "webui_enabled": false,
  "agent_name": "",
  "agent_role": "",
  "agent_type": "",
  "effort": "",
  "telegram_token": "",
  "telegram_allowed_users": "",
  "telegram_allowed_groups": "",
  "telegram_mention_only": false,
  "parlowick_url": "",
  "parlowick_bot_token": "",
  "parlowick_allowed_users": "",
  "parlowick_allowed_channels": "",
  "parlowick_admin_users": "",
  "parlowick_mention_only": false,
  "manager_token": "",
  "manager_host": "",
  "tunnel_host": "",
  "public_url": "",
  "gateway_token": "",
  "agent_username": "",
  "agent_id": 0,
  "browser_service_url": "",
  "offline_keys": false,
  "tunnel_mode": false,
  "tavily_key": "",
  "web_search_provider": "",
  "hub_url": "",
  "hub_token": "",
  "strict_agentic": false,
  "turn_verifier": false,
  "permission_gate": true,
  "allowed_ips": null
})";

TEST_F(ConfigTest, DefaultFileBytes) {
  Config cfg = defaultConfig();
  cfg.dataDir = "/srv/kelto";
  cfg.version = "1.2.3";
  EXPECT_EQ(encodeConfigFile(cfg).value(), kDefaultFile);
  cfg.demo = true;  // the flag never reaches the file
  EXPECT_EQ(encodeConfigFile(cfg).value(), kDefaultFile);
}

TEST_F(ConfigTest, NestedRecordsKeepTheirOrderAndOmitMarks) {
  Config cfg = defaultConfig();
  cfg.listenInterfaces = std::vector<std::string>{};
  cfg.cloudPrevEngine = CloudEngineConfig{};
  cfg.meshServers = {{.id = "m1", .url = "nats://h:4222"}};
  cfg.reasoningLevels = {{.id = "low"}, {.id = "high", .label = "High", .isDefault = true}};
  cfg.mcpServers = {{.name = "fs",
                     .transport = "stdio",
                     .args = {"-y"},
                     .headers = {{"b", "2"}, {"A", "1"}},
                     .enabled = true}};
  cfg.personas = {{"dev", PersonaConfig{.systemPrompt = "x"}}};
  cfg.allowedPeers = {{.id = 7, .name = "p", .host = "h", .port = 1, .token = "t"}};
  std::string text = encodeConfigFile(cfg).value();

  for (std::string_view expected : {
           // a present empty list and a present empty record are choices, so they are written
           "\n  \"listen_interfaces\": [],\n",
           "\n  \"cloud_prev_engine\": {},\n",
           R"(
  "mesh_servers": [
    {
      "id": "m1",
      "url": "nats://h:4222",
      "workspace_id": "",
      "agent_id": "",
      "username": "",
      "permission": "",
      "enabled": false
    }
  ],
)",
           R"(
  "reasoning_levels": [
    {
      "id": "low"
    },
    {
      "id": "high",
      "label": "High",
      "default": true
    }
  ],
)",
           R"(
  "mcp_servers": [
    {
      "name": "fs",
      "transport": "stdio",
      "args": [
        "-y"
      ],
      "headers": {
        "A": "1",
        "b": "2"
      },
      "timeout_seconds": 0,
      "enabled": true
    }
  ],
)",
           R"(
  "personas": {
    "dev": {
      "system_prompt": "x"
    }
  },
)",
           R"(
  "allowed_peers": [
    {
      "id": 7,
      "name": "p",
      "host": "h",
      "port": 1,
      "token": "t",
      "can_message": false,
      "can_assign_task": false
    }
  ],
)",
       }) {
    EXPECT_NE(text.find(expected), std::string::npos) << "missing:" << expected << "\nin:\n" << text;
  }
}

TEST_F(ConfigTest, StringsAndNumbersAreWrittenAsGoWritesThem) {
  struct StringCase {
    std::string value;
    std::string json;
  };
  for (const StringCase& c : std::vector<StringCase>{
           {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
           {"q\"\\/", R"("q\"\\/")"},
           {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
           {std::string("\x00\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
           {"é ☃ 😀", "\"é ☃ 😀\""},
           {"\u2028\u2029", R"("\u2028\u2029")"},
           {"a\xffz", R"("a\ufffdz")"},
           {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // an encoded surrogate is not UTF-8
           {"\xc3", R"("\ufffd")"},                      // cut-off sequence
       }) {
    Config cfg = defaultConfig();
    cfg.agentName = c.value;
    std::string text = encodeConfigFile(cfg).value();
    EXPECT_NE(text.find("\"agent_name\": " + c.json + ",\n"), std::string::npos) << c.json;
  }

  struct FloatCase {
    double value;
    std::string json;
  };
  for (const FloatCase& c : std::vector<FloatCase>{
           {0, "0"},
           {1, "1"},
           {1.25, "1.25"},
           {0.1, "0.1"},
           {-2.5, "-2.5"},
           {123456789, "123456789"},
           {1e-6, "0.000001"},
           {1e-7, "1e-7"},
           {1.5e-10, "1.5e-10"},
           {1e20, "100000000000000000000"},
           {1.2345678901234568e20, "123456789012345680000"},
           {1e21, "1e+21"},
       }) {
    Config cfg = defaultConfig();
    cfg.shortVoice.speed = c.value;
    std::string text = encodeConfigFile(cfg).value();
    EXPECT_NE(text.find("\"speed\": " + c.json + ",\n"), std::string::npos) << c.json;
  }

  Config bad = defaultConfig();
  bad.shortVoice.speed = std::numeric_limits<double>::quiet_NaN();
  auto encoded = encodeConfigFile(bad);
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().text(), "json: unsupported value: NaN");
}

// --- the reader ---

TEST_F(ConfigTest, FileKeysFollowTheirRules) {
  struct Case {
    const char* name;
    std::function<void(Config&)> before;  // the live values the file meets
    std::string file;
    std::function<void(Config&)> changes;  // what the file should change
  };
  auto none = [](Config&) {};
  MCPServerConfig serverA{.name = "a", .transport = "stdio"};
  MCPServerConfig serverB{.name = "b", .transport = "http", .url = "http://x"};
  const std::vector<Case> cases = {
      {"missing keys keep the gate on and suggestions off", none, "{}", none},
      {"explicit false turns both off", none,
       R"({"permission_gate":false,"disable_plimbo_suggestions":false})",
       [](Config& c) {
         c.permissionGate = false;
         c.disablePlimboSuggestions = false;
       }},
      {"null counts as missing",
       [](Config& c) {
         c.listenInterfaces = std::vector<std::string>{"lo"};
         c.telegramAllowedUsers = "env";
         c.port = 9000;
       },
       R"({"permission_gate":null,"listen_interfaces":null,"telegram_allowed_users":null,"port":null})",
       [](Config& c) {
         c.listenInterfaces.reset();
         c.telegramAllowedUsers = "";
       }},
      {"a present empty interface list is kept", none, R"({"listen_interfaces":[]})",
       [](Config& c) { c.listenInterfaces = std::vector<std::string>{}; }},
      {"16384 without the configured mark is dropped", none, R"({"max_tokens":16384})", none},
      {"16384 with the mark false is dropped", none, R"({"max_tokens":16384,"max_tokens_configured":false})",
       none},
      {"16384 chosen by the user loads", none, R"({"max_tokens":16384,"max_tokens_configured":true})",
       [](Config& c) { c.maxTokens = 16384; }},
      {"another max_tokens loads", none, R"({"max_tokens":8000})", [](Config& c) { c.maxTokens = 8000; }},
      {"a non-positive max_tokens keeps the value", [](Config& c) { c.maxTokens = 4096; },
       R"({"max_tokens":-1})", none},
      {"subagents above 16 give 16", none, R"({"max_concurrent_subagents":40})",
       [](Config& c) { c.maxConcurrentSubagents = 16; }},
      {"subagents 16 stays", none, R"({"max_concurrent_subagents":16})",
       [](Config& c) { c.maxConcurrentSubagents = 16; }},
      {"subagents 1 stays", none, R"({"max_concurrent_subagents":1})",
       [](Config& c) { c.maxConcurrentSubagents = 1; }},
      {"subagents 0 gives 5", [](Config& c) { c.maxConcurrentSubagents = 9; },
       R"({"max_concurrent_subagents":0})", [](Config& c) { c.maxConcurrentSubagents = 5; }},
      {"subagents -3 gives 5", [](Config& c) { c.maxConcurrentSubagents = 9; },
       R"({"max_concurrent_subagents":-3})", [](Config& c) { c.maxConcurrentSubagents = 5; }},
      {"missing subagents give 5", [](Config& c) { c.maxConcurrentSubagents = 9; }, "{}",
       [](Config& c) { c.maxConcurrentSubagents = 5; }},
      {"the file's port wins over the argument", [](Config& c) { c.port = 9000; }, R"({"port":18669})",
       [](Config& c) { c.port = 18669; }},
      {"a zero port keeps the argument", [](Config& c) { c.port = 9000; }, R"({"port":0})", none},
      {"the file's empty allowed users replace the environment's",
       [](Config& c) { c.telegramAllowedUsers = "1,2"; }, R"({"telegram_allowed_users":""})",
       [](Config& c) { c.telegramAllowedUsers = ""; }},
      {"a missing always-key gives the zero value",
       [](Config& c) {
         c.telegramAllowedUsers = "1,2";
         c.strictAgentic = true;
       },
       "{}",
       [](Config& c) {
         c.telegramAllowedUsers = "";
         c.strictAgentic = false;
       }},
      {"empty text leaves an if-set key", [](Config& c) { c.telegramToken = "env"; },
       R"({"telegram_token":""})", none},
      {"never-read keys change nothing", none,
       R"({"data_dir":"/elsewhere","version":"9.9.9","gateway_models":["m"],"max_tokens_configured":false})",
       none},
      {"standalone false leaves it on", [](Config& c) { c.standalone = true; }, R"({"standalone":false})",
       none},
      {"standalone true switches it on", none, R"({"standalone":true})",
       [](Config& c) { c.standalone = true; }},
      {"an empty MCP list keeps the servers", [&](Config& c) { c.mcpServers = {serverA}; },
       R"({"mcp_servers":[]})", none},
      {"an MCP list with entries replaces them", [&](Config& c) { c.mcpServers = {serverA}; },
       R"({"mcp_servers":[{"name":"b","transport":"http","url":"http://x"}]})",
       [&](Config& c) { c.mcpServers = {serverB}; }},
      {"an empty allowed_ips list clears it", [](Config& c) { c.allowedIps = {"10.0.0.1"}; },
       R"({"allowed_ips":[]})", [](Config& c) { c.allowedIps = std::vector<std::string>{}; }},
      {"a missing allowed_ips keeps it", [](Config& c) { c.allowedIps = {"10.0.0.1"}; }, "{}", none},
      {"demo and unknown keys are not read", none, R"({"demo":true,"Demo":true,"nope":1})", none},
  };
  for (const Case& c : cases) {
    Config start = defaultConfig();
    start.dataDir = "/env/data";
    c.before(start);
    Config want = start;
    c.changes(want);
    Config got = start;
    ASSERT_TRUE(applyConfigFile(got, c.file)) << c.name;
    EXPECT_EQ(got, want) << c.name;
  }
  EXPECT_EQ(logCount(), 0u);
}

TEST_F(ConfigTest, AValueOfTheWrongTypeIsSkippedAlone) {
  Config start = defaultConfig();
  start.port = 9000;
  Config got = start;
  ASSERT_TRUE(applyConfigFile(got, R"({
    "port": "abc",
    "agent_name": "kept",
    "permission_gate": "no",
    "standalone": 1,
    "max_iterations": 12.0,
    "mcp_servers": [{"name": "a", "transport": "stdio", "timeout_seconds": "30", "enabled": true}, 5],
    "allowed_ips": ["1.2.3.4", 7],
    "personas": {"p": {"system_prompt": "x"}, "q": 3}
  })"));

  Config want = start;
  want.agentName = "kept";
  want.maxIterations = 12;
  want.mcpServers = {{.name = "a", .transport = "stdio", .enabled = true}};
  want.allowedIps = {"1.2.3.4"};
  want.personas = {{"p", PersonaConfig{.systemPrompt = "x"}}};
  EXPECT_EQ(got, want);
  for (std::string_view line : {
           "[config] config.json: ignored port: expected an integer, got string",
           "ignored permission_gate: expected true or false, got string",
           "ignored standalone: expected true or false, got number",
           "ignored mcp_servers[0].timeout_seconds: expected an integer, got string",
           "ignored mcp_servers[1]: expected an object, got number",
           "ignored allowed_ips[1]: expected text, got number",
           "ignored personas.q: expected an object, got number",
       }) {
    EXPECT_TRUE(logged(line)) << line;
  }
  EXPECT_EQ(logCount(), 7u);
}

TEST_F(ConfigTest, ATextThatIsNoObjectIsSkippedSilently) {
  for (std::string_view text : {"", "not json", "[1]", "null", "\"x\"", R"({"port": 1)",
                                R"({"port": 1} trailing)", R"({"port": 1,})"}) {
    Config cfg = defaultConfig();
    EXPECT_FALSE(applyConfigFile(cfg, text)) << text;
    EXPECT_EQ(cfg, defaultConfig()) << text;
  }
  EXPECT_EQ(logCount(), 0u);

  // Bytes that are not UTF-8 inside a string do not cost the whole file.
  Config cfg = defaultConfig();
  ASSERT_TRUE(applyConfigFile(cfg,
                              "{\"agent_name\": \"a\xff"
                              "b\", \"port\": 9001}"));
  EXPECT_EQ(cfg.agentName,
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(cfg.port, 9001);
}

TEST_F(ConfigTest, TheTextIsReadWithTheBaseReadersRules) {
  // A lone surrogate escape is one replaced character, not a lost file.
  Config cfg = defaultConfig();
  EXPECT_TRUE(applyConfigFile(cfg, R"({"agent_name": "a\ud800b", "port": 9001})"));
  EXPECT_EQ(cfg.agentName, "a\uFFFDb");
  EXPECT_EQ(cfg.port, 9001);

  // Nesting past the limit is refused even when well formed.
  cfg = defaultConfig();
  EXPECT_FALSE(applyConfigFile(
      cfg, "{\"port\": 9001, \"x\": " + std::string(10000, '[') + std::string(10000, ']') + "}"));
  EXPECT_EQ(cfg, defaultConfig());

  // Megabytes of brackets are refused before a tree is built for them.
  const std::string brackets(3'000'000, '[');
  const std::uint64_t before = testing::peakResidentBytes();
  EXPECT_FALSE(applyConfigFile(cfg, brackets));
  EXPECT_LT(testing::peakResidentBytes() - before, 32u << 20);
  EXPECT_EQ(cfg, defaultConfig());
}

// --- loading ---

TEST_F(ConfigTest, PortFromArgumentsEnvironmentAndFile) {
  struct Case {
    std::vector<std::string> args;
    const char* envPort;  // KELTO_PORT, or null
    const char* file;     // config.json, or null
    int want;
  };
  const std::vector<Case> cases = {
      {{}, nullptr, nullptr, 18669},
      {{"kelto-agent", "--port", "9000"}, nullptr, nullptr, 9000},
      {{"--port", "9000x"}, nullptr, nullptr, 9000},
      {{"--port", "abc"}, nullptr, nullptr, 18669},
      {{"--port", "-5"}, nullptr, nullptr, 18669},
      {{"--port", "99999999999999999999"}, nullptr, nullptr, 18669},
      {{"--port"}, nullptr, nullptr, 18669},
      {{}, "9100", nullptr, 9100},
      {{}, "9100", R"({"port": 18700})", 18700},
      // The argument wins over the environment and the file.
      {{"--port", "9000"}, "9100", nullptr, 9000},
      {{"--port", "9000"}, "junk", nullptr, 9000},
      {{"--port", "9000"}, "9100", R"({"port": 18669})", 9000},
      {{"--port", "junk"}, nullptr, R"({"port": 18700})", 18700},
      {{"--port", "9000"}, nullptr, R"({"port": 0})", 9000},
      {{"--port", "9000"}, nullptr, "{broken", 9000},
  };
  for (const Case& c : cases) {
    std::error_code ec;
    fs::remove(path("config.json"), ec);
    if (c.file) writeConfigJSON(c.file);
    if (c.envPort) {
      ::setenv("KELTO_PORT", c.envPort, 1);
    } else {
      ::unsetenv("KELTO_PORT");
    }
    loadConfig(c.args);
    EXPECT_EQ(config()->port, c.want)
        << (c.args.empty() ? "" : c.args.back()) << " env=" << (c.envPort ? c.envPort : "-")
        << " file=" << (c.file ? c.file : "-");
  }
}

TEST_F(ConfigTest, ModeAndAutomaticStandalone) {
  constexpr const char* kManaged = R"({"gateway_token": "g", "manager_host": "h")";
  struct Case {
    const char* mode;  // KELTO_MODE
    std::vector<std::string> args;
    std::string file;
    bool wantStandalone;
    bool wantAutoLine;
  };
  const std::vector<Case> cases = {
      {"managed", {}, "{}", true, true},
      {"managed", {}, std::string(kManaged) + "}", false, false},
      {" SOLO ", {}, std::string(kManaged) + "}", true, false},
      {"", {"--standalone"}, std::string(kManaged) + R"(, "standalone": false})", true, false},
      {"attached", {"--standalone"}, std::string(kManaged) + "}", false, false},
      {"managed", {}, std::string(kManaged) + R"(, "standalone": true})", false, false},
      {"managed", {}, std::string(kManaged) + R"(, "cloud_linked": true})", true, false},
      {"sideways", {}, std::string(kManaged) + "}", false, false},
  };
  for (const Case& c : cases) {
    writeConfigJSON(c.file);
    ::setenv("KELTO_MODE", c.mode, 1);
    clearLogs();
    loadConfig(c.args);
    EXPECT_EQ(config()->standalone, c.wantStandalone) << c.mode << " " << c.file;
    EXPECT_EQ(logged(kAutoStandaloneLine), c.wantAutoLine) << c.mode << " " << c.file;
  }
}

TEST_F(ConfigTest, PrefixedVariablesTakeTheFirstNonEmpty) {
  struct Case {
    const char* kelto;
    const char* ostrabel;
    const char* quorvanel;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"a", "b", "c", "a"},
                                         {"", "b", "c", "b"},
                                         {nullptr, "", "c", "c"},
                                         {"", "", "", ""},
                                         {nullptr, nullptr, nullptr, ""}}) {
    const char* values[] = {c.kelto, c.ostrabel, c.quorvanel};
    for (size_t i = 0; i < kEnvPrefixes.size(); ++i) {
      std::string name = std::string(kEnvPrefixes[i]) + "MANAGER_TOKEN";
      if (values[i]) {
        ::setenv(name.c_str(), values[i], 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    EXPECT_EQ(prefixedEnv("MANAGER_TOKEN"), c.want);
  }

  // The second environment group wins over the file.
  ::setenv("KELTO_MANAGER_TOKEN", "", 1);
  ::setenv("OSTRABEL_MANAGER_TOKEN", "tok", 1);
  ::unsetenv("QUORVANEL_MANAGER_TOKEN");
  writeConfigJSON(R"({"manager_token": "file-token"})");
  loadConfig({});
  EXPECT_EQ(config()->managerToken, "tok");
}

TEST_F(ConfigTest, EnvironmentBeforeAndAfterTheFile) {
  ::setenv("TELEGRAM_TOKEN", "env-token", 1);
  ::setenv("TELEGRAM_ALLOWED_USERS", "1,2", 1);
  ::setenv("TELEGRAM_MENTION_ONLY", " TRUE ", 1);
  ::setenv("ANTHROPIC_API_KEY", "env-key", 1);
  ::setenv("ANTHROPIC_MODEL", "env-model", 1);

  // Without a file the environment stands.
  loadConfig({});
  EXPECT_EQ(config()->telegramToken, "env-token");
  EXPECT_EQ(config()->telegramAllowedUsers, "1,2");
  EXPECT_TRUE(config()->telegramMentionOnly);
  EXPECT_EQ(config()->anthropicModel, "env-model");

  writeConfigJSON(R"({"telegram_token": "file-token", "telegram_allowed_users": "",
                      "anthropic_key": "file-key", "anthropic_model": "file-model",
                      "data_dir": "/elsewhere"})");
  ::setenv("TELEGRAM_MENTION_ONLY", "yes", 1);
  loadConfig({});
  auto cfg = config();
  EXPECT_EQ(cfg->telegramToken, "file-token");
  EXPECT_EQ(cfg->telegramAllowedUsers, "");
  EXPECT_FALSE(cfg->telegramMentionOnly);  // "yes" is not "true", and the file had none
  EXPECT_EQ(cfg->anthropicKey, "env-key");
  EXPECT_EQ(cfg->anthropicModel, "file-model");
  EXPECT_EQ(cfg->dataDir, dir_);
}

// A secret that only the environment holds never reaches the file through a save of something
// else; the file keeps its own value, and a value the user typed since is written.
TEST_F(ConfigTest, SavesKeepSecretsOfTheEnvironmentOutOfTheFile) {
  struct Case {
    const char* variable;
    const char* key;
    std::string Config::*field;
  };
  const Case cases[] = {
      {"ANTHROPIC_API_KEY", "anthropic_key", &Config::anthropicKey},
      {"KELTO_MANAGER_TOKEN", "manager_token", &Config::managerToken},
      {"TELEGRAM_TOKEN", "telegram_token", &Config::telegramToken},
      {"PARLOWICK_BOT_TOKEN", "parlowick_bot_token", &Config::parlowickBotToken},
  };
  auto fileValue = [&](const char* key) {
    auto file = nlohmann::json::parse(readFile(path("config.json")).value());
    return file.value(key, std::string("<absent>"));
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    ::setenv(c.variable, "from-the-environment", 1);

    // No file yet: an unrelated save leaves the key out of the file it writes.
    fs::remove(path("config.json"));
    loadConfig({});
    EXPECT_EQ((*config()).*c.field, "from-the-environment");
    ASSERT_TRUE(updateConfig([](Config& cfg) { cfg.agentName = "Renamed"; }));
    EXPECT_EQ(fileValue(c.key), "<absent>");
    EXPECT_EQ((*config()).*c.field, "from-the-environment");  // the live value stays

    // The file's own value is written back as it was, whichever of the two the loader chose.
    writeConfigJSON(std::string(R"({"standalone": true, ")") + c.key + R"(": "from-the-file"})");
    loadConfig({});
    ASSERT_TRUE(saveConfig());
    EXPECT_EQ(fileValue(c.key), "from-the-file");

    // A value typed since is the user's own.
    ASSERT_TRUE(updateConfig([&](Config& cfg) { cfg.*c.field = "typed"; }));
    EXPECT_EQ(fileValue(c.key), "typed");
    ::unsetenv(c.variable);
  }
}

// A save writes what was set since the load, and nothing the command line, the environment or a
// default supplied; the file's own values, its unknown keys among them, stay as they are.
TEST_F(ConfigTest, SavesWriteOnlyWhatWasSet) {
  const auto file = [&] { return nlohmann::ordered_json::parse(readFile(path("config.json")).value()); };

  // A first start: no file, a port from the command line, the workspace from the environment.
  loadConfig({"--port", "9000"});
  ASSERT_EQ(config()->port, 9000);
  ASSERT_TRUE(updateConfig([](Config& cfg) { cfg.catalogContextLength = 200000; }));
  auto saved = file();
  EXPECT_EQ(saved, nlohmann::ordered_json::parse(R"({"catalog_context_length": 200000})")) << saved.dump();

  // The file's port stays in it while the argument serves; unknown keys and their order stay.
  writeConfigJSON(R"({"zeta": [1, {"b": 2, "a": 1}], "port": 1111, "agent_name": "mine", "alpha": null})");
  loadConfig({"--port", "9000"});
  EXPECT_EQ(config()->port, 9000);
  ASSERT_TRUE(updateConfig([](Config& cfg) {
    cfg.agentName = "renamed";
    cfg.maxTokens = 16384;
  }));
  saved = file();
  EXPECT_EQ(saved["port"], 1111);
  EXPECT_EQ(saved["agent_name"], "renamed");
  EXPECT_EQ(saved["zeta"], nlohmann::ordered_json::parse(R"([1, {"b": 2, "a": 1}])"));
  EXPECT_TRUE(saved.contains("alpha"));
  EXPECT_FALSE(saved.contains("workspace_dir"));
  EXPECT_FALSE(saved.contains("data_dir"));
  std::vector<std::string> keys;
  for (const auto& [k, v] : saved.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"port", "max_tokens", "max_tokens_configured", "agent_name",
                                            "zeta", "alpha"}));
  // The next start reads back what was set, the chosen 16384 included.
  loadConfig({});
  EXPECT_EQ(config()->port, 1111);
  EXPECT_EQ(config()->agentName, "renamed");
  EXPECT_EQ(config()->maxTokens, 16384);

  // A value set back to what the file had is written too: it is a change since the last save.
  ASSERT_TRUE(updateConfig([](Config& cfg) { cfg.agentName = "other"; }));
  ASSERT_TRUE(updateConfig([](Config& cfg) { cfg.agentName = "renamed"; }));
  EXPECT_EQ(file()["agent_name"], "renamed");
}

// Below the data folder, not the folder the program was started from.
TEST_F(ConfigTest, RelativeWorkspaceBecomesAbsolute) {
  ::unsetenv("KELTO_WORKSPACE_DIR");
  fs::create_directories(dir_ + "/elsewhere");
  testing::ScopedCurrentPath cwd(dir_ + "/elsewhere");
  const std::string& here = dir_;
  struct Case {
    const char* file;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"{}", here + "/workspace"},
                                         {R"({"workspace_dir": "ws/../work/"})", here + "/work"},
                                         {R"({"workspace_dir": "/abs/ws"})", "/abs/ws"}}) {
    writeConfigJSON(c.file);
    loadConfig({});
    EXPECT_EQ(config()->workspaceDir, c.want) << c.file;
  }
}

TEST_F(ConfigTest, DemoMode) {
  struct EnvCase {
    const char* value;
    bool on;
  };
  for (const EnvCase& c : std::vector<EnvCase>{{"", false},
                                               {"  ", false},
                                               {"0", false},
                                               {"no", false},
                                               {" OFF ", false},
                                               {"False", false},
                                               {"1", true},
                                               {"2", true},
                                               {"yes", true},
                                               {"00", true},
                                               {"on", true}}) {
    EXPECT_EQ(demoEnvOn(c.value), c.on) << '"' << c.value << '"';
  }

  writeConfigJSON(R"({"strict_agentic": true, "turn_verifier": true})");
  struct Case {
    std::vector<std::string> args;
    const char* kelto;
    const char* ostrabel;
    bool want;
  };
  for (const Case& c : std::vector<Case>{{{}, nullptr, nullptr, false},
                                         {{"--demo"}, nullptr, nullptr, true},
                                         {{}, "", "yes", true},
                                         {{}, "off", "yes", false},
                                         {{"--demo"}, "off", nullptr, true}}) {
    c.kelto ? ::setenv("KELTO_DEMO", c.kelto, 1) : ::unsetenv("KELTO_DEMO");
    c.ostrabel ? ::setenv("OSTRABEL_DEMO", c.ostrabel, 1) : ::unsetenv("OSTRABEL_DEMO");
    clearLogs();
    loadConfig(c.args);
    auto cfg = config();
    EXPECT_EQ(cfg->demo, c.want);
    EXPECT_EQ(demoModeOn(), c.want);
    EXPECT_EQ(cfg->strictAgentic, !c.want);
    EXPECT_EQ(cfg->turnVerifier, !c.want);
    EXPECT_EQ(logged("[demo] demo mode is on: scripted answers, browser navigation only, "
                     "settings locked"),
              c.want);
  }

  // Neither the flag nor the changes it made reach the file: they came with the flag.
  ASSERT_TRUE(saveConfig());
  ::unsetenv("KELTO_DEMO");
  ::unsetenv("OSTRABEL_DEMO");
  loadConfig({});
  EXPECT_FALSE(config()->demo);
  EXPECT_TRUE(config()->strictAgentic);
}

TEST_F(ConfigTest, SystemPromptFile) {
  Config cfg = defaultConfig();
  cfg.dataDir = dir_;
  cfg.workspaceDir = dir_ + "/ws";
  ::setenv("KELTO_SYSTEM_PROMPT_FILE", " /etc/prompt.md \n", 1);
  EXPECT_EQ(systemPromptFilePaths(cfg),
            (std::vector<std::string>{"/etc/prompt.md", dir_ + "/system_prompt.md", dir_ + "/SYSTEM.md",
                                      dir_ + "/ws/SYSTEM.md", dir_ + "/ws/system_prompt.md"}));
  ::unsetenv("KELTO_SYSTEM_PROMPT_FILE");
  Config bare;
  EXPECT_TRUE(systemPromptFilePaths(bare).empty());

  // A blank earlier candidate is passed over; the content comes back untrimmed.
  EXPECT_FALSE(loadSystemPromptFile(cfg));
  ASSERT_TRUE(atomicWriteFile(path("system_prompt.md"), " \n\t\n", 0644));
  ASSERT_TRUE(atomicWriteFile(path("SYSTEM.md"), "  Be brief.\n", 0644));
  fs::create_directory(path("ws"));
  ASSERT_TRUE(atomicWriteFile(path("ws/SYSTEM.md"), "workspace prompt", 0644));
  auto found = loadSystemPromptFile(cfg);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->content, "  Be brief.\n");
  EXPECT_EQ(found->path, dir_ + "/SYSTEM.md");

  // The file wins over the prompt in config.json.
  writeConfigJSON(R"({"system_prompt": "synced prompt"})");
  loadConfig({});
  EXPECT_EQ(config()->systemPrompt, "  Be brief.\n");
  EXPECT_TRUE(logged("[config] system prompt loaded from " + dir_ +
                     "/SYSTEM.md (12 bytes) — overrides synced prompt"));

  clearLogs();
  Config same = *config();
  EXPECT_FALSE(applySystemPromptFile(same));
  EXPECT_EQ(logCount(), 0u);
}

// --- saving and the live snapshot ---

TEST_F(ConfigTest, ManagedModeSavesWithoutProviderKeys) {
  struct Case {
    bool standalone;
    bool offlineKeys;
    bool blanked;
  };
  for (const Case& c : std::vector<Case>{{false, false, true}, {false, true, false}, {true, false, false}}) {
    Config cfg = defaultConfig();
    cfg.dataDir = dir_;
    cfg.standalone = c.standalone;
    cfg.offlineKeys = c.offlineKeys;
    cfg.anthropicKey = "ak";
    cfg.openaiKey = "ok";
    cfg.openaiCompatKey = "ck";
    cfg.voyageKey = "vk";
    cfg.telegramToken = "tt";
    cfg.gatewayToken = "gt";
    cfg.managerToken = "mt";
    cfg.hubToken = "ht";
    cfg.tavilyKey = "tk";
    publishConfig(cfg);
    ASSERT_TRUE(saveConfig());

    auto file = nlohmann::json::parse(readFile(path("config.json")).value());
    EXPECT_EQ(file["anthropic_key"], c.blanked ? "" : "ak");
    EXPECT_EQ(file["openai_key"], c.blanked ? "" : "ok");
    EXPECT_EQ(file.value("openai_compat_key", ""), c.blanked ? "" : "ck");
    EXPECT_EQ(file.value("voyage_key", ""), c.blanked ? "" : "vk");
    EXPECT_EQ(file["telegram_token"], "tt");
    EXPECT_EQ(file["gateway_token"], "gt");
    EXPECT_EQ(file["manager_token"], "mt");
    EXPECT_EQ(file["hub_token"], "ht");
    EXPECT_EQ(file["tavily_key"], "tk");
    EXPECT_EQ(*config(), cfg);  // the live values stay

    struct stat st;
    ASSERT_EQ(::stat(path("config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// Every field holds a value other than its default, so a key missing from the writer or the
// reader shows up.
Config everyFieldSet(const std::string& dataDir) {
  Config c = defaultConfig();
  c.meshServers = {{.sdkProjectID = "sdk",
                    .id = "m1",
                    .url = "nats://10.0.0.2:4222",
                    .workspaceID = "w",
                    .agentID = "a",
                    .username = "u",
                    .password = "p",
                    .permission = "rw",
                    .enabled = true}};
  c.meshPairingKey = "pair";
  c.port = 9123;
  c.bindAddr = "127.0.0.1";
  c.listenInterfaces = std::vector<std::string>{"lo", "eth0"};
  c.cloudLinked = true;
  c.cloudURL = "https://cloud.example";
  c.cloudPrevEngine = CloudEngineConfig{.provider = "anthropic",
                                        .agentType = "standard",
                                        .model = "m",
                                        .compatURL = "http://c",
                                        .compatKey = "ck",
                                        .insecure = true,
                                        .noTools = true,
                                        .claudeCache = true};
  c.dataDir = dataDir;
  c.workspaceDir = dataDir + "/elsewhere";
  c.version = kBuildVersion;
  c.anthropicKey = "sk-ant";
  c.provider = "openai_compat";
  c.openaiCompatURL = "http://compat";
  c.openaiCompatKey = "ck2";
  c.openaiCompatInsecureTLS = true;
  c.openaiCompatNoTools = true;
  c.openaiCompatClaudeCache = true;
  c.disablePlimboSuggestions = false;
  c.reasoningSupport = "effort";
  c.reasoningLevels = {{.id = "low", .label = "Low"}, {.id = "high", .isDefault = true}};
  c.reasoningDefault = "high";
  c.catalogContextLength = 200000;
  c.semanticMemory = true;
  c.postgresContextMemory = true;
  c.voyageKey = "vk";
  c.embedModel = "em";
  c.embedURL = "http://embed";
  c.vaultKey = "dmF1bHQ=";
  c.dictationProvider = "dp";
  c.dictationKey = "dk";
  c.shortVoice = {.voiceID = "v", .speed = 1.25, .style = "calm"};
  c.dictationBaseURL = "http://dict";
  c.dictationBatchOnly = true;
  c.webuiTLS = true;
  c.webuiTLSCert = "/c.pem";
  c.webuiTLSKey = "/k.pem";
  c.archiveRetentionDays = -1;
  c.mcpServers = {{.name = "fs",
                   .transport = "stdio",
                   .command = "npx",
                   .args = {"-y", "srv"},
                   .url = "http://m",
                   .headers = {{"A", "1"}},
                   .env = {{"K", "v"}},
                   .toolsInclude = {"read"},
                   .toolsExclude = {"write"},
                   .timeoutSeconds = 30,
                   .enabled = true,
                   .access = "all",
                   .projectIds = {"p1"}}};
  c.anthropicModel = "claude-x";
  c.openaiKey = "sk-oa";
  c.maxTokens = 8192;
  c.systemPrompt = "Line one\nline <two> & \"three\" \u2028 é \x01";
  c.strictVerification = true;
  c.extendedContext = true;
  c.contextWindow = 100000;
  c.maxIterations = 12;
  c.browserTurnBudget = 9;
  c.compactionModel = "cm";
  c.compactTriggerPercent = 80;
  c.compactionMemoryNotesOff = true;
  c.recoverTextToolCalls = true;
  c.maxConcurrentSubagents = 7;
  c.subagentTimeLimitsEnabled = true;
  c.standalone = true;
  c.standaloneSince = "2026-01-02T03:04:05Z";
  c.disableAutoUpdate = true;
  c.updateBase = "http://upd";
  c.webuiEnabled = true;
  c.webuiUser = "admin";
  c.webuiPassword = "pw";
  c.agentName = "Agent";
  c.agentRole = "role";
  c.agentType = "claude-code";
  c.effort = "high";
  c.telegramToken = "tt";
  c.telegramAllowedUsers = "1,2";
  c.telegramAllowedGroups = "-3";
  c.telegramMentionOnly = true;
  c.parlowickURL = "http://pw";
  c.parlowickBotToken = "pbt";
  c.parlowickAllowedUsers = "pu";
  c.parlowickAllowedChannels = "pc";
  c.parlowickAdminUsers = "pa";
  c.parlowickMentionOnly = true;
  c.parlowickChatPersonas = {{"c1", "p1"}};
  c.parlowickChatModes = {{"c1", "m"}};
  c.parlowickChatAudiences = {{"c1", "a"}};
  c.managerToken = "mt";
  c.managerHost = "mh";
  c.tunnelHost = "th";
  c.publicURL = "https://pub";
  c.gatewayToken = "gt";
  c.agentUsername = "agent";
  c.agentID = 42;
  c.browserServiceURL = "http://browser";
  c.offlineKeys = true;
  c.tunnelMode = true;
  c.tavilyKey = "tv";
  c.webSearchProvider = "tavily";
  c.hubURL = "http://hub";
  c.hubToken = "ht";
  c.serverUsers = {{.username = "bob", .domain = "corp", .home = "/home/bob"}};
  c.personas = {{"dev", PersonaConfig{.systemPrompt = "be terse", .label = "Dev"}}};
  c.telegramUserPersonas = {{"u1", "dev"}};
  c.telegramChatPersonas = {{"c1", "dev"}};
  c.telegramAdminUsers = "9";
  c.telegramChatModes = {{"c1", "quiet"}};
  c.telegramChatAudiences = {{"c1", "team"}};
  c.strictAgentic = true;
  c.turnVerifier = true;
  c.permissionGate = false;
  c.allowedPeers = {{.id = 7,
                     .name = "peer",
                     .host = "10.0.0.7",
                     .port = 18669,
                     .token = "pt",
                     .canMessage = true,
                     .canAssignTask = true}};
  c.allowedIps = {"10.0.0.0/8"};
  c.remoteAccess = true;
  c.remoteAccessSince = "2026-01-01T00:00:00Z";
  c.remoteAccessIps = {"1.2.3.4"};
  c.remoteAccessPrevTLS = true;
  c.remoteAccessPublicURL = "https://ra";
  c.remoteAccessLoopback = true;
  c.mcpDenyPatterns = {"rm*"};
  c.mcpAlwaysApprovePatterns = {"read*"};
  c.hermesMCPToken = "hm";
  return c;
}

TEST_F(ConfigTest, SaveThenLoadGivesTheSameRecord) {
  Config saved = everyFieldSet(dir_);
  saved.gatewayModels = {"g1"};
  saved.maxTokensConfigured = false;
  publishConfig(saved);
  ASSERT_TRUE(saveConfig());
  loadConfig({});

  Config want = saved;
  want.gatewayModels.clear();       // set by the manager link, not read back
  want.maxTokensConfigured = true;  // not read back
  EXPECT_EQ(*config(), want);
}

TEST_F(ConfigTest, ConcurrentUpdatesKeepEveryLastChange) {
  Config start = defaultConfig();
  start.dataDir = dir_;
  publishConfig(start);
  ASSERT_TRUE(saveConfig());

  // Each writer counts its own field up. A lost update or a stale save shows as a count that
  // goes back, in the snapshot or in the file.
  constexpr int kRounds = 20;
  std::vector<std::function<void(Config&, int)>> edits = {
      [](Config& c, int i) { c.port = 20000 + i; },
      [](Config& c, int i) {
        c.agentID = i;
        // Two fields that change together: a reader must never see them apart.
        c.agentName = "n" + std::to_string(i);
        c.agentRole = c.agentName;
      },
      [](Config& c, int i) { c.maxIterations = 100 + i; },
      [](Config& c, int i) { c.contextWindow = i; },
  };
  auto counts = [](const Config& c) {
    return std::array<std::int64_t, 4>{c.port, c.agentID, c.maxIterations, c.contextWindow};
  };

  std::atomic<bool> writing{true};
  std::atomic<int> failedSaves{0}, tornSnapshots{0}, unreadableFiles{0}, wentBack{0};
  std::thread reader([&] {
    auto lastSnap = counts(start), lastFile = counts(start);
    auto check = [&](std::array<std::int64_t, 4>& last, const Config& c) {
      auto now = counts(c);
      for (size_t k = 0; k < now.size(); ++k) {
        if (now[k] < last[k]) ++wentBack;
      }
      last = now;
    };
    while (writing.load()) {
      auto snap = config();
      if (snap->agentName != snap->agentRole) ++tornSnapshots;
      check(lastSnap, *snap);
      auto text = readFile(path("config.json"));
      Config parsed = start;
      if (!text || !applyConfigFile(parsed, *text)) {
        ++unreadableFiles;
      } else {
        check(lastFile, parsed);
      }
    }
  });
  std::latch go(static_cast<std::ptrdiff_t>(edits.size()));
  std::vector<std::thread> writers;
  for (auto& edit : edits) {
    writers.emplace_back([&] {
      go.arrive_and_wait();
      for (int i = 1; i <= kRounds; ++i) {
        if (!updateConfig([&](Config& c) { edit(c, i); })) ++failedSaves;
      }
    });
  }
  for (auto& w : writers) w.join();
  writing = false;
  reader.join();

  EXPECT_EQ(failedSaves.load(), 0);
  EXPECT_EQ(tornSnapshots.load(), 0);
  EXPECT_EQ(unreadableFiles.load(), 0);
  EXPECT_EQ(wentBack.load(), 0);

  Config want = start;
  for (auto& edit : edits) edit(want, kRounds);
  EXPECT_EQ(*config(), want);
  Config fromFile = start;
  ASSERT_TRUE(applyConfigFile(fromFile, readFile(path("config.json")).value()));
  EXPECT_EQ(fromFile, want);

  std::vector<std::string> entries;
  for (const auto& e : fs::directory_iterator(dir_)) entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"config.json"});
}

TEST_F(ConfigTest, ASaveOfTheBytesOnDiskLeavesTheFileAlone) {
  Config cfg = defaultConfig();
  cfg.dataDir = dir_;
  publishConfig(cfg);
  ASSERT_TRUE(saveConfig());
  const std::string path = configFilePath(cfg);
  auto inode = [&] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  };
  const auto first = inode();
  ASSERT_TRUE(updateConfig([](Config&) {}));
  EXPECT_EQ(inode(), first);

  // Another mode, or other bytes of the same length, are written again.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(saveConfig());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::string text = *readFile(path);
  const std::string want = text;
  text[text.find('{') + 1] = ' ';
  ASSERT_TRUE(atomicWriteFile(path, text, 0600));
  ASSERT_TRUE(saveConfig());
  EXPECT_EQ(*readFile(path), want);
  ASSERT_TRUE(updateConfig([](Config& c) { c.agentName = "other"; }));
  EXPECT_NE(*readFile(path), want);
}

TEST_F(ConfigTest, SaveErrorsAreReturnedAndTheSnapshotStays) {
  Config cfg = defaultConfig();
  cfg.dataDir = dir_ + "/missing";
  publishConfig(cfg);
  auto st = updateConfig([](Config& c) { c.agentName = "new"; });
  EXPECT_FALSE(st);
  EXPECT_EQ(config()->agentName, "new");
}

TEST_F(ConfigTest, ConditionalUpdateKeepsOrDropsTheWholeChange) {
  Config cfg = defaultConfig();
  cfg.dataDir = dir_;
  publishConfig(cfg);
  ASSERT_TRUE(updateConfig([](Config& c) { c.agentName = "saved"; }));
  const std::string before = readFile(path("config.json")).value();

  // Declined: the edit's copy is dropped, the file is not written.
  auto declined = updateConfigIf([](Config& c) {
    c.agentName = "dropped";
    return false;
  });
  ASSERT_TRUE(declined);
  EXPECT_FALSE(*declined);
  EXPECT_EQ(config()->agentName, "saved");
  EXPECT_EQ(readFile(path("config.json")).value(), before);

  auto kept = updateConfigIf([](Config& c) {
    c.agentName = "kept";
    return true;
  });
  ASSERT_TRUE(kept);
  EXPECT_TRUE(*kept);
  EXPECT_EQ(config()->agentName, "kept");
  Config fromFile = defaultConfig();
  ASSERT_TRUE(applyConfigFile(fromFile, readFile(path("config.json")).value()));
  EXPECT_EQ(fromFile.agentName, "kept");

  // A save that fails publishes nothing, unlike updateConfig.
  cfg = *config();
  cfg.dataDir = dir_ + "/missing";
  publishConfig(cfg);
  auto failed = updateConfigIf([](Config& c) {
    c.agentName = "unsaved";
    return true;
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(config()->agentName, "kept");
}

TEST_F(ConfigTest, AnUnusableFileIsKeptBeforeTheFirstSave) {
  struct Case {
    std::string name;
    std::function<void()> plant;  // puts what the load finds at config.json
    bool kept;
  };
  const std::string trailingComma = "{\n  \"anthropic_key\": \"sk-ant-mine\",\n  \"port\": 9001,\n}\n";
  const std::string tooDeep =
      "{\"port\": 9001, \"x\": " + std::string(10001, '[') + std::string(10001, ']') + "}";
  const std::vector<Case> cases = {
      {"trailing comma", [&] { writeConfigJSON(trailingComma); }, true},
      {"nested too deep", [&] { writeConfigJSON(tooDeep); }, true},
      {"no object", [&] { writeConfigJSON("[1]"); }, true},
      {"cannot be read", [&] { fs::create_directory(path("config.json")); }, true},
      {"readable", [&] { writeConfigJSON(R"({"port": 9001})"); }, false},
      {"blank", [&] { writeConfigJSON(" \n"); }, false},
      {"missing", [] {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& e : fs::directory_iterator(dir_)) fs::remove_all(e.path());
    c.plant();
    const std::string original =
        fs::is_regular_file(path("config.json")) ? readFile(path("config.json")).value() : std::string();
    clearLogs();
    const auto t0 = std::chrono::system_clock::now();
    loadConfig({});
    EXPECT_EQ(config()->port, c.name == "readable" ? 9001 : kDefaultPort);
    EXPECT_FALSE(logged("config.json"));  // the load stays silent
    clearLogs();

    ASSERT_TRUE(updateConfig([](Config& cfg) { cfg.agentName = "first"; }));
    ASSERT_TRUE(updateConfig([](Config& cfg) { cfg.agentName = "second"; }));
    const auto t1 = std::chrono::system_clock::now();

    Config saved = defaultConfig();
    ASSERT_TRUE(applyConfigFile(saved, readFile(path("config.json")).value()));
    EXPECT_EQ(saved.agentName, "second");
    std::vector<std::string> aside;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (std::string n = e.path().filename().string(); n != "config.json") aside.push_back(n);
    }
    if (!c.kept) {
      EXPECT_TRUE(aside.empty()) << aside.front();
      EXPECT_EQ(logCount(), 0u);
      continue;
    }
    ASSERT_EQ(aside.size(), 1u);  // once: the second save writes over the fresh file
    constexpr std::string_view kPrefix = "config.json.unreadable-";
    ASSERT_TRUE(aside[0].starts_with(kPrefix)) << aside[0];
    const long long seconds = std::stoll(aside[0].substr(kPrefix.size()));
    EXPECT_GE(seconds, std::chrono::floor<std::chrono::seconds>(t0).time_since_epoch().count());
    EXPECT_LE(seconds, std::chrono::floor<std::chrono::seconds>(t1).time_since_epoch().count());
    if (original.empty()) {
      EXPECT_TRUE(fs::is_directory(path(aside[0])));
    } else {
      EXPECT_EQ(readFile(path(aside[0])).value(), original);
    }
    EXPECT_TRUE(
        logged("[config] config.json could not be read; kept it as " + path(aside[0]) + " before saving"));
    EXPECT_EQ(logCount(), 1u);
  }
}

// --- paths ---

TEST_F(ConfigTest, DataDirIsTheFolderOfTheStartedExecutable) {
  recordStartDirectory();
  const std::string started = startedExecutablePath();
  ASSERT_FALSE(started.empty());
  EXPECT_EQ(resolveDataDir(), fs::path(started).lexically_normal().parent_path().string());
  EXPECT_EQ(defaultConfig().dataDir, resolveDataDir());
  EXPECT_EQ(binName(), "core_tests");
}

}  // namespace
}  // namespace kelto
