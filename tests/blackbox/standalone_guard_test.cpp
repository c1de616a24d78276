// A standalone agent that left its manager, through the real binary: the outbound guard names
// the manager's host, refuses a pairing sent there (logged once), and the daily update discards
// a build its release key did not sign.
#include <filesystem>

#include <gtest/gtest.h>

#include "base/crypto.hpp"
#include "chat_agent.hpp"
#include "support/eventually.hpp"
#include "support/update_signer.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class LeftManagerTest : public ChatAgentTest {
 protected:
  void SetUp() override {
    auto m = FakeModelServer::create();
    ASSERT_TRUE(m) << m.error().text();
    manager = std::move(*m);
    ChatAgentTest::SetUp();
  }
  Json extraConfig() const override {
    return withWebUI(
        {{"manager_host", manager->baseURL()}, {"gateway_token", "gw-1"}, {"disable_auto_update", true}});
  }
  std::string managerHostPort() const { return manager->baseURL().substr(std::string("http://").size()); }

  std::unique_ptr<FakeModelServer> manager;
};

TEST_F(LeftManagerTest, TheGuardRefusesAPairingWithTheManagerAndSaysSoOnce) {
  EXPECT_TRUE(agent->waitForLog("[standalone] outbound guard active — blocked hosts: " + managerHostPort() +
                                    " (except anonymous GET /binary-dir/*)",
                                10s))
      << agent->log();
  // A pairing code whose Mesh address is the manager's.
  std::string secret(32, '\0');
  randomBytes(std::span(reinterpret_cast<uint8_t*>(secret.data()), secret.size()));
  const std::string code =
      "kelto1." + base64Encode(dumpJSON(Json{{"url", manager->baseURL()},
                                             {"token", base64Encode(secret, Base64::kRawURL)}}),
                               Base64::kRawURL);
  for (int i = 0; i < 2; ++i) {
    auto r = uiRequest("POST", "/ui/api/mesh/pair", dumpJSON(Json{{"code", code}}));
    EXPECT_EQ(r.status, 400) << r.body;
  }
  const std::string blocked = "[standalone] blocked POST " + manager->baseURL() +
                              "/api/v1/pairings/redeem — manager traffic is disabled";
  ASSERT_TRUE(agent->waitForLog(blocked, 10s)) << agent->log();
  const std::string log = agent->log();
  EXPECT_EQ(log.find(blocked), log.rfind(blocked));
  EXPECT_EQ(manager->requestCount(), 0u);
}

// The daily update of a copy of the program, from a release server whose build another key signed.
class DailyUpdateTest : public ChatAgentTest {
 protected:
  void SetUp() override {
    auto r = FakeModelServer::create({.maxBodyBytes = 1 << 20});
    ASSERT_TRUE(r) << r.error().text();
    release = std::move(*r);
    fs::create_directories(dir.file("bin"));
    fs::copy_file(agentBinary(), dir.file("bin/kelto-agent"));
    auto program = readFile(dir.file("bin/kelto-agent"));
    ASSERT_TRUE(program);
    std::string artifact = "/binary-dir/" + testPlatform();
    artifact[artifact.rfind('/')] = '-';
    UpdateSigner stranger;
    release->route("GET", "/binary-dir/version", {ScriptedResponse{.body = "9.9.9\n"}});
    release->route("GET", artifact, {ScriptedResponse{.body = *program}});
    release->route("GET", artifact + ".sig",
                   {ScriptedResponse{.body = stranger.sigFile(*program, testPlatform())}});
    before = md5Hex(*program);
    ChatAgentTest::SetUp();
  }
  Json extraConfig() const override { return {{"update_base", release->baseURL() + "/"}}; }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    // 180 s become under a second. The release key of the build is the only one trusted.
    return {{"KELTO_UPDATE_TIME_SCALE", "0.002"}};
  }
  std::vector<std::string> launcher() const override {
    return {"/bin/sh", "-c", "shift; exec \"$0\" \"$@\"", dir.file("bin/kelto-agent")};
  }

  std::unique_ptr<FakeModelServer> release;
  std::string before;
};

TEST_F(DailyUpdateTest, ABuildSignedByAnotherKeyIsDiscarded) {
  ASSERT_TRUE(agent->waitForLog("[auto-update] signature check failed — discarded", 60s)) << agent->log();
  EXPECT_EQ(md5Hex(readFile(dir.file("bin/kelto-agent")).value_or("")), before);
  for (const auto& e : fs::directory_iterator(dir.file("bin"))) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "kelto-agent" || name == "kelto-agent.update.lock") << name;
  }
}

}  // namespace
}  // namespace kelto::testing
