// The team's command menu kept in step with the table, the callback's refusals and the debug
// status without a connector.
#include "channels/parlowick_slash.hpp"

#include <set>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "channels/channel_services.hpp"
#include "channels/tests/parlowick_fixture.hpp"
#include "core/config_commit.hpp"
#include "support/eventually.hpp"
#include "support/recording_writer.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Checks which commands the registration creates, updates and deletes on the chat server, how the
// callback answers requests it cannot serve, and what the debug handler reports when no connector
// runs. identify() fetches the bot's own user, which sets off the registration, and waits for its
// closing log line. A direct call of registerParlowickCommands has logged that line by the time it
// returns, so doneLine() can be read at once. Manager host and gateway token are read from the
// published configuration, which tests change midway.
class PwSlashTest : public ParlowickTest {
 protected:
  // The address just has to show up in the registered URLs. Its trailing slash must not be doubled
  // there.
  void configure(Config& c) override { c.managerHost = "http://127.0.0.1:9/"; }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ParlowickTest::SetUp());
    // Without this, registration would wait for the delay that TearDown puts back. The setting
    // outlives the fixture, so it has to be restored.
    setPwSlashRegistrationDelayForTesting(0ms);
  }
  void TearDown() override {
    setPwSlashRegistrationDelayForTesting(2000ms);
    ParlowickTest::TearDown();
  }
  // Identifies the bot, which registers the commands once it knows its team.
  void identify() {
    ASSERT_TRUE(state->fetchSelf());
    ASSERT_TRUE(
        eventually([&] { return !log.containing("[parlowick-slash] registration done").empty(); }, 10s));
  }
  std::string doneLine() {
    auto lines = log.containing("[parlowick-slash] registration done");
    // The newest line, since one test registers several times.
    return lines.empty() ? "" : lines.back();
  }
  size_t calls(std::string_view method) {
    size_t n = 0;
    for (const auto& [m, body] : chat->commandCalls()) n += m == method;
    return n;
  }
};

TEST_F(PwSlashTest, RegistersEveryNameOnceAndThenLeavesThemAlone) {
  // The 29 entries lead to 31 triggers below, so some entry is registered under more than one
  // name.
  ASSERT_EQ(pwSlashCommands().size(), 29u);
  // This one has our callback address but a trigger that the table does not know, so it counts as
  // a leftover of ours.
  chat->addCommand(
      {{"trigger", "qv-old"}, {"url", "http://127.0.0.1:9/api/parlowick/cmd/7"}, {"team_id", "t1"}});
  // The address decides ownership: this command points elsewhere and must survive.
  chat->addCommand({{"trigger", "deploy"}, {"url", "https://ci.example/hook"}, {"team_id", "t1"}});
  identify();
  EXPECT_NE(doneLine().find("registration done: 31 created, 0 updated, 1 deleted, 0 failed (team=t1)"),
            std::string::npos)
      << doneLine();
  std::set<std::string> triggers;
  for (const auto& [method, body] : chat->commandCalls()) {
    if (method != "POST") continue;
    EXPECT_EQ(body["method"], "P");
    EXPECT_EQ(body["auto_complete"], true);
    EXPECT_EQ(body["url"], "http://127.0.0.1:9/api/parlowick/cmd/7");
    EXPECT_EQ(body["team_id"], "t1");
    EXPECT_FALSE(body.contains("id")) << "an empty id is left out";
    triggers.insert(body["trigger"].get<std::string>());
  }
  // 31 created and 31 distinct triggers together show that no name was sent twice.
  EXPECT_EQ(triggers.size(), 31u);
  EXPECT_TRUE(triggers.contains("qv-corv") && triggers.contains("verbose") && triggers.contains("2fa"));
  // The token the server gave at creation is kept per trigger, for checking callbacks later.
  EXPECT_EQ(pwSlashToken("qv-help"), "tok-qv-help");
  std::set<std::string> left;
  for (const json& c : chat->commands()) left.insert(c["trigger"].get<std::string>());
  EXPECT_FALSE(left.contains("qv-old")) << "our legacy command goes";
  EXPECT_TRUE(left.contains("deploy")) << "another integration's command stays";

  // The second run finds the server in step with the table and changes nothing.
  registerParlowickCommands(state.get());
  EXPECT_NE(doneLine().find("0 created, 0 updated, 0 deleted, 0 failed"), std::string::npos) << doneLine();

  // A new manager address moves every command, keeping its token.
  publishConfigEdit([](Config& c) { c.managerHost = "mgr.example"; });
  registerParlowickCommands(state.get());
  EXPECT_NE(doneLine().find("0 created, 31 updated, 0 deleted, 0 failed"), std::string::npos) << doneLine();
  for (const json& c : chat->commands()) {
    // The foreign command keeps its own address, so it is left out of the check.
    if (c["trigger"] == "deploy") continue;
    EXPECT_EQ(c["url"], "https://mgr.example/api/parlowick/cmd/7");
  }
  EXPECT_EQ(pwSlashToken("qv-help"), "tok-qv-help");
}

TEST_F(PwSlashTest, ProxyURLAlwaysHasAScheme) {
  struct Case {
    const char* host;
    const char* url;
  };
  // An empty host gives an empty URL. A host without a scheme gets http on loopback and https
  // elsewhere, a given scheme is kept, and trailing slashes are trimmed.
  const Case cases[] = {
      {"", ""},
      {"127.0.0.1:9", "http://127.0.0.1:9/api/parlowick/cmd/7"},
      {"mgr.example//", "https://mgr.example/api/parlowick/cmd/7"},
      {"https://mgr.example/", "https://mgr.example/api/parlowick/cmd/7"},
  };
  for (const Case& c : cases) {
    publishConfigEdit([&](Config& cfg) { cfg.managerHost = c.host; });
    EXPECT_EQ(pwManagerProxyURL(), c.url) << c.host;
  }
}

TEST_F(PwSlashTest, CallbackRefusals) {
  // Stored directly, so this test needs no registration on the server.
  pwRecordSlashToken("qv-help", "tok-help");
  struct Case {
    std::string method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string answer;
  };
  // "g" is the gateway token that the fixture publishes.
  const std::pair<std::string, std::string> manager{"X-Manager-Token", "g"};
  // The cases follow the order of the checks: method, manager header, form decoding, command,
  // token, connector. The header is compared with its case, so "G" fails, while the command name
  // is not, so QV-HELP finds the token of qv-help. An unknown command gets a readable 200 answer
  // instead of a refusal, and the last case passes the checks and stops at the missing connector.
  const Case cases[] = {
      {"GET", "", {manager}, 405, "method not allowed\n"},
      {"POST", "command=/qv-help", {}, 403, "forbidden\n"},
      {"POST", "command=/qv-help", {{"X-Manager-Token", "G"}}, 403, "forbidden\n"},
      {"POST", "command=%zz", {manager}, 400, "bad form\n"},
      {"POST", "text=hi", {manager}, 400, "missing command\n"},
      {"POST", "command=/QV-HELP&token=nope", {manager}, 403, "bad token\n"},
      {"POST",
       "command=/qv-nope&token=x",
       {manager},
       200,
       R"({"response_type":"ephemeral","text":"Command `/qv-nope` isn't registered with this bot."})"},
      {"POST",
       "command=%2FQV-HELP&token=tok-help&channel_id=c1&user_id=u1",
       {manager},
       200,
       R"({"response_type":"ephemeral","text":"Agent connector not ready. Try again in a moment."})"},
  };
  for (const Case& c : cases) {
    RecordingWriter w;
    http::Request r = makeRequest(c.method, "/parlowick/command", c.body, c.headers);
    handlePwSlashCommandCallback(w, r);
    EXPECT_EQ(w.statusOr200(), c.status) << c.method << " " << c.body;
    EXPECT_EQ(w.body(), c.answer) << c.method << " " << c.body;
  }
  // Two cases are logged here, the missing header and the one with the wrong value.
  EXPECT_EQ(log.containing("callback with bad/missing X-Manager-Token").size(), 2u);

  // Without a gateway token no header can match.
  publishConfigEdit([](Config& c) { c.gatewayToken = ""; });
  RecordingWriter w;
  // The header sent is as empty as the configured token, so an equality test alone would accept
  // it; the token sent with the command is the right one.
  http::Request r =
      makeRequest("POST", "/parlowick/command", "command=/qv-help&token=tok-help", {{"X-Manager-Token", ""}});
  handlePwSlashCommandCallback(w, r);
  EXPECT_EQ(w.statusOr200(), 403);
}

TEST_F(PwSlashTest, DebugStatusWithoutAConnector) {
  RecordingWriter w;
  http::Request r = makeRequest("GET", "/debug/parlowick");
  parlowickDebugHandler(w, r);
  // The state made by the fixture is not handed to the handler, which therefore reports that there
  // is none. The body is compared as text, blanks included.
  EXPECT_EQ(w.body(), R"({"connector_started": false, "reason": "pwState is nil"})");
  EXPECT_EQ(w.header().get("Content-Type"), "application/json");
}

}  // namespace
}  // namespace kelto::testing
