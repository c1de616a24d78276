// The cloud account link through the real binary against a fake cloud: the device code, the
// approval, the cloud's models as the engine of the next turn, the heartbeat, the refusals and
// the unlink that puts the engine back.
#include <gtest/gtest.h>

#include "chat_agent.hpp"
#include "fakes/catalog_dialect.hpp"
#include "support/eventually.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;

// Runs one test that walks a cloud link from start to unlink, with a single fake server playing
// both the cloud and the model. The fixture's cloud() posts an action to the web UI route and
// keeps the HTTP status in `last`, while the fake's routes hold the cloud's side of the exchange.
// The steps build on each other: the poll answer supplies the token, which the heartbeat and the
// next chat turn must then carry, and unlink is checked against the config file that linking
// rewrote.
constexpr std::string_view kToken = "gw-cloud-token-0123456789";

class CloudLinkAgentTest : public ChatAgentTest {
 protected:
  // The model fake is the cloud as well: its /v1 becomes the engine once linked.
  Json extraConfig() const override { return withWebUI({{"cloud_url", fake->baseURL() + "/"}}); }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    return {{"KELTO_CLOUD_TIME_SCALE", "0.01"}};
  }

  // Returns the parsed reply, or null JSON when the body doesn't parse. Each call overwrites
  // `last`, the status polls inside eventually() included, so a check on `last` has to follow its
  // own call directly.
  Json cloud(const Json& body) {
    auto r = uiRequest("POST", "/ui/api/cloud", body.dump());
    last = r.status;
    return parseJSON(r.body).value_or(Json());
  }

  int last = 0;
};

TEST_F(CloudLinkAgentTest, LinkApprovedUseAndUnlink) {
  catalog::serveCatalog(*fake, Json::array({{{"id", "m0"}}, {{"id", "m1"}, {"default", true}}}));
  fake->route("POST", "/api/link/start",
              {jsonAnswer(200, {{"code", "WXYZ-0042"},
                                {"device_secret", "dev-secret"},
                                {"verify_url", "https://cloud.example/link"},
                                {"expires_in", 600},
                                {"interval", 1}})});
  // The first poll answers pending and the second approved, so the agent has to keep polling
  // before it gets the token.
  fake->route("POST", "/api/link/poll",
              {jsonAnswer(200, {{"status", "pending"}}), jsonAnswer(200, {{"status", "approved"},
                                                                          {"gateway_token", kToken},
                                                                          {"agent_id", 7},
                                                                          {"agent_name", "Ana"}})});
  fake->route(
      "POST", "/api/agent-heartbeat",
      {jsonAnswer(200,
                  {{"agent_id", 7}, {"name", "Ana cloud"}, {"balance_usd", 4.25}, {"balance_ok", true}})});

  // A refused action still returns the status object beside the error, and nothing is linked yet.
  Json bogus = cloud({{"action", "bogus"}});
  EXPECT_EQ(last, 400);
  EXPECT_EQ(bogus["error"], "unknown action");
  EXPECT_EQ(bogus["status"]["linked"], false);

  Json started = cloud({{"action", "link"}});
  ASSERT_EQ(last, 200) << started;
  EXPECT_EQ(started["pending"]["status"], "pending");
  EXPECT_EQ(started["pending"]["code"], "WXYZ-0042");
  EXPECT_EQ(started["pending"]["verify_url"], "https://cloud.example/link");
  EXPECT_TRUE(
      agent->waitForLog("[cloud] link started: code WXYZ-0042 — approve at https://cloud.example/link", 10s));

  // Only the running link's own cloud may hand over a token.
  Json other = cloud({{"action", "claim"}, {"token", "stolen"}, {"host", "https://evil.example"}});
  EXPECT_EQ(last, 400) << other;

  const std::string base = fake->baseURL();
  ASSERT_TRUE(eventually(
      [&] {
        return cloud({{"action", "status"}}).value("linked", false);
      },
      60s))
      << agent->log();
  ASSERT_TRUE(agent->waitForLog(
      "[cloud] linked to " + base + " as agent 7 \"Ana\" — engine m1, 2 models offered", 10s))
      << agent->log();
  ASSERT_TRUE(fake->waitForRequests("POST", "/api/agent-heartbeat", 1, 30s));
  EXPECT_EQ(fake->requests("POST", "/api/agent-heartbeat")[0].header("Authorization"),
            "Bearer " + std::string(kToken));
  // The poll named the agent "Ana" and the heartbeat says "Ana cloud", so the changed name shows
  // that the heartbeat's reply was taken in. The balance comes in that same reply, which is why it
  // is checked after this wait.
  ASSERT_TRUE(eventually(
      [&] {
        return cloud({{"action", "status"}}).value("agent_name", "") == "Ana cloud";
      },
      30s));
  Json linked = cloud({{"action", "status"}});
  EXPECT_EQ(linked["engine_cloud"], true);
  EXPECT_EQ(linked["balance_usd"], 4.25);
  Json file = parseJSON(readTestFile(dir.file("config.json"))).value_or(Json());
  EXPECT_EQ(file["cloud_prev_engine"]["provider"], "openai_compat");
  // The configured cloud URL ends in a slash, yet the engine URL must come out as base + "/v1"
  // with a single one.
  EXPECT_EQ(file["openai_compat_url"], base + "/v1");

  // The next turn goes to the cloud's /v1 with the cloud's token.
  const size_t before = chatRequests().size();
  EXPECT_NE(chat("hello", "s1").find("ok"), std::string::npos);
  auto turns = chatRequests();
  ASSERT_GT(turns.size(), before);
  EXPECT_EQ(turns[before].header("Authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(turns[before].json()["model"], "m1");

  Json unlinked = cloud({{"action", "unlink"}});
  ASSERT_EQ(last, 200) << unlinked;
  EXPECT_EQ(unlinked["linked"], false);
  EXPECT_TRUE(agent->waitForLog("[cloud] unlinked", 10s));
  file = parseJSON(readTestFile(dir.file("config.json"))).value_or(Json());
  // The engine settings from before the link are back, and the saved copy of them is gone from the
  // file.
  EXPECT_EQ(file["openai_compat_url"], base + std::string(openai::kChatPath));
  EXPECT_EQ(file.value("anthropic_model", ""), "fake-1");
  EXPECT_FALSE(file.contains("cloud_prev_engine"));
  // Checked last, so the log searched covers linking, heartbeat, chat and unlinking.
  EXPECT_EQ(agent->log().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace kelto::testing
