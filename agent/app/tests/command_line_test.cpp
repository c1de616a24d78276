// Command-word selection, help layout, parent ids and the JSON reply encoding.
#include <gtest/gtest.h>

#include "app/cli.hpp"
#include "core/config.hpp"
#include "core/json_response.hpp"
#include "core/parent_watch.hpp"
#include "support/recording_writer.hpp"

namespace kelto {
namespace {

TEST(CommandLineTest, SubcommandWordRules) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> word;
  };
  const std::vector<Case> cases = {
      {{"model", "x"}, "model"},
      {{"--standalone", "model", "x"}, "model"},
      {{"--port", "9000", "model", "x"}, std::nullopt},  // 9000 is the command word
      {{"--version"}, std::nullopt},
      {{"-v"}, std::nullopt},
      {{"foo"}, std::nullopt},
      {{"", "model"}, std::nullopt},  // an empty argument ends the search
      {{"self-update"}, "self-update"},
      {{"selfupdate", "--check"}, "selfupdate"},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(subcommandWord(c.args), c.word) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLineTest, ArgumentsThatCannotRun) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {{}, std::nullopt},
      {{"--standalone", "--port", "18669", "--demo"}, std::nullopt},
      {{"--port", "1"}, std::nullopt},
      {{"--port", "65535", "--mcp"}, std::nullopt},
      {{"--standalone", "config", "--whatever"}, std::nullopt},  // a command's flags are its own
      {{"model", "x", "--mcp"}, std::nullopt},
      {{"--port", "0"}, "--port 0: not a TCP port (1 to 65535)"},
      {{"--port", "65536"}, "--port 65536: not a TCP port (1 to 65535)"},
      {{"--port", " 80"}, "--port  80: not a TCP port (1 to 65535)"},
      {{"--port", "80x"}, "--port 80x: not a TCP port (1 to 65535)"},
      {{"--port", "-80"}, "--port -80: not a TCP port (1 to 65535)"},
      {{"--port"}, "--port needs a port number"},
      {{"-v"}, "unknown flag -v"},
      {{"--mcp", "--verbose"}, "unknown flag --verbose"},
      {{"foo"}, "unknown command \"foo\""},
      {{"--standalone", "stauts"}, "unknown command \"stauts\""},
      {{""}, "unknown command \"\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(commandLineError(c.args), c.error) << ::testing::PrintToString(c.args);
  }
}

TEST(CommandLineTest, HelpLayoutPadsFormsBeforeNaming) {
  publishConfig(defaultConfig());
  const std::string help = cliHelpText();
  const std::string name = binName();
  EXPECT_EQ(help.rfind("Kelto - standalone AI agent\n\nUsage:\n", 0), 0u);
  // Forms are padded to 34 columns with the placeholder name, then the name is put in.
  const std::string pad(34 - std::string("ostrabel").size(), ' ');
  EXPECT_NE(help.find("  " + name + pad + "start the HTTP server (default)\n"), std::string::npos) << help;
  EXPECT_NE(help.find("\n\nSubcommands:\n  " + name + " tui"), std::string::npos);
  EXPECT_NE(help.find("switch the AI model and persist it\n" + std::string(36, ' ') +
                      "(special: 'claudecli' also flips\n"),
            std::string::npos);
  EXPECT_NE(help.find("  " + name + " config show | test"), std::string::npos);
  EXPECT_NE(help.find("recognised when already used)\n  " + name + " service status|restart|logs|uninstall\n"),
            std::string::npos);
  EXPECT_EQ(help.substr(help.size() - 13), "this message\n");
  EXPECT_EQ(help.find("ostrabel"), name == "ostrabel" ? help.find("ostrabel") : std::string::npos);
}

TEST(CommandLineTest, ParentPidParsing) {
  const std::vector<std::pair<std::string, long>> cases = {
      {"", 0},      {"0", 0},   {"-5", 0},
      {"abc", 0},   {"12x", 0}, {" 12", 0},
      {"123", 123}, {"+7", 7},  {"99999999999999999999", 0},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(parseParentPid(in), want) << in;
}

TEST(JSONResponseTest, WritesCompactEscapedJSONWithHeaders) {
  testing::RecordingWriter w;
  nlohmann::ordered_json j;
  j["z"] = "<a href=\"x\">&</a>\xE2\x80\xA8";
  j["a"] = 1;
  jsonResponse(w, 418, j);
  EXPECT_EQ(w.status(), 418);
  EXPECT_EQ(w.headers().get("Content-Type"), "application/json");
  EXPECT_EQ(w.headers().get("Cache-Control"), "no-store");
  EXPECT_EQ(w.body(), "{\"z\":\"\\u003ca href=\\\"x\\\"\\u003e\\u0026\\u003c/a\\u003e\\u2028\",\"a\":1}\n");

  testing::RecordingWriter bad;
  jsonError(bad, 500, std::string("cut \xFF byte"));
  EXPECT_EQ(bad.body(), "{\"error\":\"cut \\ufffd byte\"}\n");
}

}  // namespace
}  // namespace kelto
