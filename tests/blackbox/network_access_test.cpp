// The allowed-address list and the firewall helper through the real binary, called from another
// address of a private network namespace: the lock-out rule for the caller's own address, the
// list's refusals and canonical form, and the manager's route and pushed list.
#include <gtest/gtest.h>

#include "chat_agent.hpp"
#include "fakes/firewall_helper_dialect.hpp"
#include "fakes/manager_dialect.hpp"
#include "support/eventually.hpp"
#include "support/netns.hpp"
#include "support/shell_output.hpp"

namespace kelto::testing {
namespace {

using namespace std::chrono_literals;
namespace mgr = kelto::testing::manager;

// Puts the agent in a private network namespace and calls it with curl from a second address
// there, so that it sees a caller with a known IP. SetUp builds the surroundings in a fixed order:
// namespace, caller address, fake helper, the arrange() hook, and then the agent, whose
// configuration and environment read the fakes' URLs. Requests go through call(), which returns
// status and JSON body; the tests compare these with the agent's config file, its log and what the
// fake helper recorded. The managed fixture adds a fake manager through the hook.
constexpr const char* kCaller = "10.9.8.20";

// An agent in a namespace of its own, next to a fake helper service, called from kCaller.
class NetworkAccessAgentTest : public ChatAgentTest {
 protected:
  // A skip or a failed assertion returns from SetUp early, yet gtest still runs TearDown, so the
  // members may be null there. The namespace is entered before any fake is created because a
  // socket belongs to the namespace its thread was in at creation.
  void SetUp() override {
    auto made = NetNamespace::create();
    if (!made) GTEST_SKIP() << made.error().text();
    ns = std::move(*made);
    ASSERT_TRUE(ns->enter());  // this thread, the agent, its fakes and curl live there
    auto added = ns->run({"ip", "addr", "add", std::string(kCaller) + "/24", "dev", "v0"});
    ASSERT_TRUE(added) << added.error().text();
    auto h = FakeModelServer::create();
    ASSERT_TRUE(h);
    helperServer = std::move(*h);
    helper = std::make_unique<FakeFirewallHelper>(*helperServer, "abc");
    // Must run before the base SetUp starts the agent: an override can create servers here whose
    // URLs extraConfig() then reads.
    arrange();
    ChatAgentTest::SetUp();
  }
  void TearDown() override {
    // The agent is dropped while the thread is still inside the namespace; ns is null if SetUp
    // skipped.
    agent.reset();
    if (ns) ns->leave();
  }
  virtual void arrange() {}

  Json extraConfig() const override { return withWebUI({}); }
  std::vector<std::pair<std::string, std::string>> extraEnv() const override {
    // The key has to equal the one the fake helper was built with in SetUp.
    return {{"KELTO_FW_URL", helperServer->baseURL()}, {"KELTO_FW_KEY", "abc"}};
  }

  std::string agentURL(const std::string& path) const {
    return "http://10.9.8.7:" + std::to_string(port) + path;
  }

  struct Answer {
    int status = 0;
    Json body;
  };
  // A request from kCaller: the web UI's, signed in and same-origin, or with the manager token.
  Answer call(const std::string& method, const std::string& path, const Json& body, bool asPage = true) {
    // --interface fixes the source address, which is what the lock-out rule judges; without it the
    // system would choose one.
    std::string cmd = "curl -s --max-time 30 --interface " + std::string(kCaller) + " -X " + method;
    if (asPage) {
      // The login happens once per test; its cookie is kept in the jar file and later page calls
      // send it back with -b.
      if (!signedIn) {
        shellOutput(
            "curl -s --max-time 20 --interface " + std::string(kCaller) + " -c " + dir.file("jar") +
            " -H 'Content-Type: application/json' -d '{\"user\":\"u\",\"password\":\"pw-correct-1\"}' " +
            agentURL("/ui/api/login"));
        signedIn = true;
      }
      cmd += " -b " + dir.file("jar") + " -H 'Origin: http://10.9.8.7:" + std::to_string(port) + "'";
    } else {
      cmd += " -H 'Authorization: Bearer T'";
    }
    // The body stands between single quotes in a shell command, so it must not contain a single
    // quote itself.
    if (method != "GET") cmd += " -H 'Content-Type: application/json' --data-binary '" + body.dump() + "'";
    // curl appends a newline and the status to the body, so the last line is the status: {"a":1}
    // with 200 arrives as {"a":1}, a newline, then 200. Splitting at the last newline keeps any
    // newlines of the body intact. With no HTTP answer curl writes 000, which becomes status 0.
    const std::string out = shellOutput(cmd + " -w '\\n%{http_code}' " + agentURL(path));
    const size_t nl = out.rfind('\n');
    Answer a;
    a.status = std::atoi(out.substr(nl + 1).c_str());
    // A body that is not JSON becomes null, so tests of plain-text answers can look at the status
    // alone.
    a.body = parseJSON(out.substr(0, nl)).value_or(Json());
    return a;
  }

  std::unique_ptr<NetNamespace> ns;
  std::unique_ptr<FakeModelServer> helperServer;
  std::unique_ptr<FakeFirewallHelper> helper;
  bool signedIn = false;
};

TEST_F(NetworkAccessAgentTest, TheCallersOwnAddressIsNotCutOffUnlessConfirmed) {
  helper->addAdmin(kCaller);
  Answer shown = call("GET", "/ui/api/firewall", {});
  ASSERT_EQ(shown.status, 200) << shown.body;
  EXPECT_EQ(shown.body["your_ip"], kCaller);
  EXPECT_EQ(shown.body["agent_port"], port);

  // The same request is sent twice, the second time with confirm set, so the flag alone accounts
  // for 409 turning into 200.
  const Json remove = {{"op", "remove"}, {"addr", kCaller}, {"kind", "admin"}};
  Answer refused = call("POST", "/ui/api/firewall", remove);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, Json({{"error", "lockout"},
                                {"your_ip", kCaller},
                                {"message",
                                 "Your address 10.9.8.20 would no longer reach this page once that is "
                                 "applied."}}));
  // The refusal has to come before the helper is asked to change anything.
  EXPECT_TRUE(helper->changes().empty());
  Json confirmed = remove;
  confirmed["confirm"] = true;
  EXPECT_EQ(call("POST", "/ui/api/firewall", confirmed).status, 200);
  EXPECT_EQ(helper->changes().size(), 1u);

  // The allowed list is judged the same way with the helper's service in use.
  Answer without = call("POST", "/ui/api/network-access", {{"allowed_ips", {"10.1.2.3"}}});
  EXPECT_EQ(without.status, 409);
  EXPECT_EQ(without.body["error"], "lockout");
  // Still the one confirmed removal: the refused list did not reach the helper.
  EXPECT_EQ(helper->changes().size(), 1u);
  Answer with = call("POST", "/ui/api/network-access", {{"allowed_ips", {"10.9.8.0/24"}}});
  ASSERT_EQ(with.status, 200) << with.body;
  EXPECT_EQ(with.body["state"]["service"], true);
}

TEST_F(NetworkAccessAgentTest, TheListsRefusalsAndItsCanonicalForm) {
  // Snapshot of the stored configuration, compared after the refusals to show that none of them
  // wrote to it.
  const Json before = parseJSON(readTestFile(dir.file("config.json"))).value_or(Json());
  Json many = Json::array();
  for (int i = 0; i < 201; ++i)
    many.push_back("10.3." + std::to_string(i / 250) + "." + std::to_string(i % 250));
  const std::pair<Json, std::string> refused[] = {
      {Json::array({"10.0.0.0/0"}), "10.0.0.0/0 would open the ports to everyone"},
      {Json::array({"::/0"}), "::/0 would open the ports to everyone"},
      {many, "too many addresses (201 > 200)"},
      {Json::array({"10.1.2.3", "not-an-address"}), "not an IP address or CIDR range: not-an-address"},
  };
  for (const auto& [list, error] : refused) {
    // These lists leave out the caller or are invalid; confirm rules out the 409 of the lock-out
    // rule, so the 400 is about the list itself.
    Answer a = call("POST", "/ui/api/network-access", {{"allowed_ips", list}, {"confirm", true}});
    EXPECT_EQ(a.status, 400) << error;
    EXPECT_EQ(a.body, Json({{"error", error}}));
  }
  EXPECT_EQ(parseJSON(readTestFile(dir.file("config.json"))).value_or(Json()), before);
  EXPECT_TRUE(helper->changes().empty());

  Answer set = call("POST", "/ui/api/network-access",
                    {{"allowed_ips", {"2001:DB8::1", "::ffff:10.1.2.3", "10.1.2.3/32"}}, {"confirm", true}});
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.body["state"]["service"], true);
  EXPECT_EQ(set.body["state"]["allowed_ips"], Json({"2001:db8::1", "10.1.2.3"}));
  EXPECT_EQ(parseJSON(readTestFile(dir.file("config.json"))).value_or(Json())["allowed_ips"],
            Json({"2001:db8::1", "10.1.2.3"}));
  // The log line is awaited, since the answer may arrive before the helper has applied the list;
  // its count of 2 is taken after duplicates are merged.
  EXPECT_TRUE(agent->waitForLog(
      "[network-access] applied via kelto-fw: 2 address(es) + 0 app device(s): enforced=true", 10s))
      << agent->log();

  // The manager's route refuses a standalone agent's list.
  Answer managed = call("POST", "/network-access", {{"allowed_ips", {"10.1.2.3"}}}, false);
  EXPECT_EQ(managed.status, 409);
  EXPECT_EQ(managed.body["error"],
            "this agent is standalone — its network access is managed in its own Settings");
  EXPECT_EQ(call("GET", "/network-access", {}, false).status, 405);
  EXPECT_EQ(agent->log().find("abc"), std::string::npos);  // the helper's key is never logged
}

// A managed agent whose manager pushes its list at check-in.
class ManagedNetworkAccessTest : public NetworkAccessAgentTest {
 protected:
  void arrange() override {
    auto m = FakeModelServer::create();
    ASSERT_TRUE(m);
    manager = std::move(*m);
    manager->route(
        "POST", std::string(mgr::kCheckinPath),
        {mgr::checkinAnswer({{"agent_id", 42}, {"config", {{"allowed_ips", {"10.7.7.0/24", "10.7.7.9"}}}}})});
  }
  bool standalone() const override { return false; }
  // Replaces the base version and so leaves out its web UI settings; the test of this fixture
  // calls with the manager token instead of a page session.
  Json extraConfig() const override {
    return {{"manager_host", manager->baseURL()}, {"gateway_token", "gw-1"}, {"agent_username", ""}};
  }

  std::unique_ptr<FakeModelServer> manager;
};

TEST_F(ManagedNetworkAccessTest, ThePushedListIsAppliedAndTheRouteAnswersTheState) {
  ASSERT_TRUE(agent->waitForLog("[network-access] applied via kelto-fw: 2 address(es)", 60s)) << agent->log();
  EXPECT_EQ(agent->log().find("is not applied in this build yet"), std::string::npos);
  const Json users = helper->state()["users"];
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0]["source"], "agent");
  // Polled because the config file need not be written yet when the log line appears.
  EXPECT_TRUE(eventually([&] {
    return parseJSON(readTestFile(dir.file("config.json"))).value_or(Json())["allowed_ips"] ==
           Json({"10.7.7.0/24", "10.7.7.9"});
  }));

  // An empty object carries no allowed_ips, and the pushed list comes back unchanged: the call
  // reads the state without clearing it.
  Answer state = call("POST", "/network-access", Json::object(), false);
  ASSERT_EQ(state.status, 200) << state.body;
  EXPECT_EQ(state.body["allowed_ips"], Json({"10.7.7.0/24", "10.7.7.9"}));
  EXPECT_EQ(state.body["service"], true);
  EXPECT_EQ(state.body["standalone"], false);
}

}  // namespace
}  // namespace kelto::testing
