// The allowed-address list and the firewall helper client: canonical entries, the lock-out
// judgement, the routes against a fake helper service, and the file-driven helper's exchange.
#include "ops/network_access.hpp"

#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/memory_writer.hpp"
#include "core/config.hpp"
#include "fakes/firewall_helper_dialect.hpp"
#include "ops/firewall_client.hpp"
#include "ops/ops_services.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kelto {
namespace {

namespace fs = std::filesystem;
using testing::FakeFirewallHelper;
using testing::FakeModelServer;

constexpr int kAgentPort = 18669;

nlohmann::json answerOf(const http::MemoryResponseWriter& w) {
  auto j = parseJSON(w.body());
  return j ? *j : nlohmann::json();
}

// Calls a handler as a caller at `ip` would.
http::MemoryResponseWriter callAs(void (*handler)(http::ResponseWriter&, http::Request&),
                                  const std::string& ip, const std::string& method,
                                  const std::string& body = "") {
  http::Request r = http::inProcessRequest(method, "/x", body);
  r.remoteAddr = ip.find(':') != std::string::npos ? "[" + ip + "]:50000" : ip + ":50000";
  http::MemoryResponseWriter w;
  handler(w, r);
  return w;
}

TEST(AllowedAddressList, EntriesNormaliseToOneCanonicalFormEach) {
  struct Case {
    std::vector<std::string> in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {{" 10.1.2.3 ", "", "10.1.2.3/32", "::ffff:10.1.2.3"}, {"10.1.2.3"}},
      {{"2001:DB8::1", "2001:db8:0:0::1/128"}, {"2001:db8::1"}},
      {{"10.1.2.3/8", "10.0.0.0/8"}, {"10.0.0.0/8"}},
      {{"2001:db8::ff/32"}, {"2001:db8::/32"}},
      {{"::ffff:10.1.2.0/120"}, {"10.1.2.0/24"}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    auto got = normalizeAllowedIPs(c.in);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.out) << c.in.size();
  }
}

TEST(AllowedAddressList, RefusedEntries) {
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.0/0", "10.0.0.0/0 would open the ports to everyone"},
      {"::/0", "::/0 would open the ports to everyone"},
      {"10.1.2.300", "not an IP address or CIDR range: 10.1.2.300"},
      {"10.0.0.0/33", "not an IP address or CIDR range: 10.0.0.0/33"},
      {"example.org", "not an IP address or CIDR range: example.org"},
      {std::string(100, 'x'), "not an IP address or CIDR range: " + std::string(64, 'x')},
  };
  for (const auto& [entry, message] : cases) {
    auto got = normalizeAllowedIPs({"10.9.9.9", entry});
    ASSERT_FALSE(got) << entry;
    EXPECT_EQ(got.error().text(), message);
  }
}

TEST(AllowedAddressList, AtMostTwoHundredDistinctEntries) {
  std::vector<std::string> list;
  for (int i = 0; i < 250; ++i) list.push_back("10.0." + std::to_string(i % 200) + ".1");
  auto kept = normalizeAllowedIPs(list);
  ASSERT_TRUE(kept) << kept.error().text();
  EXPECT_EQ(kept->size(), 200u);
  list.push_back("10.1.0.1");
  EXPECT_EQ(normalizeAllowedIPs(list).error().text(), "too many addresses (201 > 200)");
  EXPECT_TRUE(sameAddrSet({"10.0.0.1", "10.0.0.2"}, {"10.0.0.2", "10.0.0.1"}));
  EXPECT_FALSE(sameAddrSet({"10.0.0.1"}, {"10.0.0.1", "10.0.0.2"}));
}

TEST(FirewallJudgement, RuleTargetsAndSources) {
  const std::tuple<std::string, int, bool> ports[] = {
      {"1024:65535/tcp", 18669, true}, {"22/tcp (v6)", 18669, false}, {"Anywhere (v6)", 80, true},
      {"22,80:90/tcp", 85, true},      {"22,80:90", 91, false},       {"x:y", 5, false},
  };
  for (const auto& [target, port, want] : ports) EXPECT_EQ(fwRuleCoversPort(target, port), want) << target;
  const std::tuple<std::string, std::string, bool> sources[] = {
      {"Anywhere", "10.1.2.3", true},
      {"10.1.2.0/24", "10.1.2.3", true},
      {"10.1.3.0/24 (v6)", "10.1.2.3", false},
      {"10.1.2.3", "::ffff:10.1.2.3", true},
      {"2001:db8::/32 (v6)", "2001:DB8::5", true},
      {"junk", "10.1.2.3", false},
  };
  for (const auto& [source, addr, want] : sources)
    EXPECT_EQ(addrMatches(source, addr), want) << source << " " << addr;
}

TEST(FirewallJudgement, LockOutRules) {
  FwHostStatus active{.ok = true, .active = true};
  FwHostStatus inactive{.ok = true, .active = false};
  FwHostStatus ssh = active;
  ssh.other = {{"22/tcp", "Anywhere", "ALLOW IN"}, {"18669", "10.9.8.0/24", "DENY IN"}};
  FwHostStatus admits = active;
  admits.other = {{"Anywhere", "10.9.8.0/24", "ALLOW IN"}};
  struct Case {
    const char* what;
    std::string addr;
    int port;
    std::vector<std::string> managed;
    std::optional<FwHostStatus> report;
    bool allowed;
  };
  const Case cases[] = {
      {"not an address", "host.example", kAgentPort, {}, active, true},
      {"loopback", "127.0.0.1", kAgentPort, {}, active, true},
      {"loopback v6", "::1", kAgentPort, {}, active, true},
      {"no report", "10.9.8.7", kAgentPort, {}, std::nullopt, true},
      {"inactive firewall", "10.9.8.7", kAgentPort, {}, inactive, true},
      {"in a managed range", "10.9.8.7", kAgentPort, {"10.9.8.0/24"}, active, true},
      {"managed entries open only the high ports", "10.9.8.7", 443, {"10.9.8.7"}, active, false},
      {"not listed", "10.9.8.7", kAgentPort, {"10.1.1.1"}, ssh, false},
      {"an allowing rule admits", "10.9.8.7", kAgentPort, {}, admits, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fwWouldAllow(c.addr, c.port, c.managed, c.report), c.allowed) << c.what;

  FwServiceState s{.ok = true, .active = true};
  s.admins = {{.addr = "10.9.8.7"}};
  EXPECT_TRUE(fwWouldAllowService("10.9.8.7", 22, s));  // an admin reaches every port
  s.admins.clear();
  EXPECT_FALSE(fwWouldAllowService("10.9.8.7", kAgentPort, s));
  s.openUsers = true;
  EXPECT_TRUE(fwWouldAllowService("10.9.8.7", kAgentPort, s));
  EXPECT_FALSE(fwWouldAllowService("10.9.8.7", 443, s));  // only ports below 1024 can lock out now
  s.openAll = true;
  EXPECT_TRUE(fwWouldAllowService("10.9.8.7", 443, s));
}

// A data folder, a fake helper service on loopback and its key in the environment.
class HelperServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = FakeModelServer::create();
    ASSERT_TRUE(made) << made.error().text();
    server = std::move(*made);
    helper = std::make_unique<FakeFirewallHelper>(*server, "abc");
    env.set("KELTO_FW_URL", server->baseURL() + "/");
    env.set("KELTO_FW_KEY", " abc ");
    env.unset("OSTRABEL_FW_KEY").unset("QUORVANEL_FW_KEY").unset("OSTRABEL_FW_URL").unset("QUORVANEL_FW_URL");
    setFwFileRoot(files.path());
    fwServiceForget();
    Config cfg = defaultConfig();
    cfg.dataDir = data.path();
    cfg.port = kAgentPort;
    publishConfig(cfg);
  }
  void TearDown() override {
    server.reset();  // before the helper it answers with
    setFwFileRoot("");
    fwServiceForget();
    publishConfig(defaultConfig());
  }
  std::vector<std::string> stored() {
    auto text = testing::readTestFile(data.file("config.json"));
    auto j = parseJSON(text);
    if (!j || !(*j)["allowed_ips"].is_array()) return {};
    return (*j)["allowed_ips"].get<std::vector<std::string>>();
  }

  testing::ScopedEnv env;
  testing::TempDir data, files;
  std::unique_ptr<FakeModelServer> server;
  std::unique_ptr<FakeFirewallHelper> helper;
};

TEST_F(HelperServiceTest, FirewallRouteShowsTheStateAndSendsTheKey) {
  auto w = callAs(uiHandleFirewall, "127.0.0.1", "GET");
  ASSERT_EQ(w.statusOr200(), 200) << w.body();
  const auto j = answerOf(w);
  EXPECT_EQ(j["your_ip"], "127.0.0.1");
  EXPECT_EQ(j["agent_port"], kAgentPort);
  EXPECT_EQ(j["state"]["helper_build"], "fake");  // handed on as the helper wrote it
  auto reads = server->requests("GET", "/v1/state");
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back().header("Authorization"), "Bearer abc");

  // Two checks within the cache's life probe once; a failure makes the next one probe again.
  server->clearRequests();
  EXPECT_TRUE(fwServiceAvailable());
  EXPECT_TRUE(fwServiceAvailable());
  EXPECT_TRUE(server->requests().empty());
  helper->failNext(500, "ufw is busy");
  auto failed = callAs(uiHandleFirewall, "127.0.0.1", "GET");
  EXPECT_EQ(failed.statusOr200(), 502);
  EXPECT_EQ(answerOf(failed)["error"], "ufw is busy");
  server->clearRequests();
  EXPECT_TRUE(fwServiceAvailable());
  EXPECT_EQ(server->requests("GET", "/v1/state").size(), 1u);
}

TEST_F(HelperServiceTest, FirewallRouteRefusals) {
  const std::tuple<std::string, std::string, int, std::string> cases[] = {
      {"PUT", "", 405, "GET or POST"},
      {"POST", "{", 400, "invalid JSON"},
      {"POST", R"({"op":"zap"})", 400, "op must be add, remove, flags or apply"},
  };
  for (const auto& [method, body, status, error] : cases) {
    auto w = callAs(uiHandleFirewall, "10.9.8.7", method, body);
    EXPECT_EQ(w.statusOr200(), status) << body;
    EXPECT_EQ(answerOf(w)["error"], error);
  }
  env.unset("KELTO_FW_KEY");
  auto w = callAs(uiHandleFirewall, "127.0.0.1", "GET");
  EXPECT_EQ(w.statusOr200(), 404);
  EXPECT_EQ(answerOf(w)["error"], "the kelto-fw service is not in use on this host");
  EXPECT_TRUE(helper->changes().empty());
}

TEST_F(HelperServiceTest, RemovingTheCallersOwnAdminEntryNeedsConfirmation) {
  helper->addAdmin("10.9.8.7");
  const std::string remove = R"({"op":"remove","addr":"10.9.8.7","kind":"admin")";
  auto refused = callAs(uiHandleFirewall, "10.9.8.7", "POST", remove + "}");
  EXPECT_EQ(refused.statusOr200(), 409);
  EXPECT_EQ(answerOf(refused),
            (nlohmann::json{
                {"error", "lockout"},
                {"your_ip", "10.9.8.7"},
                {"message", "Your address 10.9.8.7 would no longer reach this page once that is applied."}}));
  EXPECT_TRUE(helper->changes().empty());

  // Turning a flag off with nothing else admitting the caller is judged the same way.
  helper->setOpenUsers(true);
  EXPECT_EQ(
      callAs(uiHandleFirewall, "10.9.9.9", "POST", R"({"op":"flags","open_users":false})").statusOr200(),
      409);
  // Adding and applying are never judged; another caller may remove the entry.
  EXPECT_EQ(callAs(uiHandleFirewall, "10.9.9.9", "POST", R"({"op":"apply"})").statusOr200(), 200);
  testing::LogCapture logs;
  auto done = callAs(uiHandleFirewall, "10.9.8.7", "POST", remove + R"(,"confirm":true})");
  ASSERT_EQ(done.statusOr200(), 200) << done.body();
  EXPECT_TRUE(answerOf(done)["state"]["admins"].empty());
  ASSERT_EQ(helper->changes().size(), 2u);
  EXPECT_EQ(helper->changes().back().method, "DELETE");
  EXPECT_EQ(logs.containing("[firewall] remove admin 10.9.8.7 by the web UI (10.9.8.7): admins=0 users=0 "
                            "open_users=true open_all=false enforced=true")
                .size(),
            1u);
  // A kind in another letter case is a user entry.
  (void)callAs(uiHandleFirewall, "127.0.0.1", "POST", R"({"op":"add","addr":"10.5.5.5","kind":"Admin"})");
  EXPECT_EQ(helper->changes().back().json()["kind"], "user");
}

TEST_F(HelperServiceTest, ListGoesToTheServiceUnderTheAgentsSource) {
  testing::LogCapture logs;
  auto w = callAs(uiHandleNetworkAccess, "127.0.0.1", "POST",
                  R"({"allowed_ips":["2001:DB8::1","::ffff:10.1.2.3","10.1.2.3/32"]})");
  ASSERT_EQ(w.statusOr200(), 200) << w.body();
  const auto state = answerOf(w)["state"];
  EXPECT_EQ(state["allowed_ips"], (nlohmann::json{"2001:db8::1", "10.1.2.3"}));
  EXPECT_EQ(state["service"], true);
  EXPECT_EQ(state["enforced"], true);
  EXPECT_EQ(stored(), (std::vector<std::string>{"2001:db8::1", "10.1.2.3"}));
  auto syncs = server->requests("POST", "/v1/sync");
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_EQ(syncs[0].json(), (nlohmann::json{{"source", "agent"}, {"users", {"2001:db8::1", "10.1.2.3"}}}));
  EXPECT_EQ(syncs[1].json(), (nlohmann::json{{"source", "app"}, {"users", nlohmann::json::array()}}));
  EXPECT_EQ(
      logs.containing("[network-access] applied via kelto-fw: 2 address(es) + 0 app device(s): enforced=true")
          .size(),
      1u);
  for (const std::string& line : logs.lines()) EXPECT_EQ(line.find("abc"), std::string::npos) << line;
}

TEST_F(HelperServiceTest, AListThatDropsTheCallerIsRefusedWithTheServiceToo) {
  helper->addUser("10.9.8.7", "agent");
  helper->addUser("10.7.7.7", "local");  // entries of other sources stay and count
  const std::string without = R"({"allowed_ips":["10.1.1.1"])";
  auto refused = callAs(uiHandleNetworkAccess, "10.9.8.7", "POST", without + "}");
  EXPECT_EQ(refused.statusOr200(), 409);
  EXPECT_EQ(answerOf(refused)["message"],
            "Your address 10.9.8.7 is not in the list, so this page would stop loading once it is applied.");
  EXPECT_TRUE(helper->changes().empty());
  EXPECT_EQ(callAs(uiHandleNetworkAccess, "10.7.7.7", "POST", without + "}").statusOr200(), 200);
  EXPECT_EQ(callAs(uiHandleNetworkAccess, "10.9.8.7", "POST", without + R"(,"confirm":true})").statusOr200(),
            200);
}

TEST_F(HelperServiceTest, RefusedListsChangeNothing) {
  ASSERT_EQ(
      callAs(uiHandleNetworkAccess, "127.0.0.1", "POST", R"({"allowed_ips":["10.1.1.1"]})").statusOr200(),
      200);
  server->clearRequests();
  std::vector<std::string> many;
  for (int i = 0; i < 201; ++i)
    many.push_back("10.2." + std::to_string(i / 100) + "." + std::to_string(i % 100));
  const std::tuple<std::string, int, std::string> cases[] = {
      {R"({"allowed_ips":["10.0.0.0/0"]})", 400, "10.0.0.0/0 would open the ports to everyone"},
      {nlohmann::json{{"allowed_ips", many}}.dump(), 400, "too many addresses (201 > 200)"},
      {R"({"allowed_ips":["nope"]})", 400, "not an IP address or CIDR range: nope"},
      {"[1]", 400, "invalid JSON"},
  };
  for (const auto& [body, status, error] : cases) {
    auto w = callAs(uiHandleNetworkAccess, "127.0.0.1", "POST", body);
    EXPECT_EQ(w.statusOr200(), status) << body;
    EXPECT_EQ(answerOf(w)["error"], error);
  }
  EXPECT_EQ(callAs(uiHandleNetworkAccess, "127.0.0.1", "DELETE").statusOr200(), 405);
  EXPECT_TRUE(helper->changes().empty());
  EXPECT_EQ(stored(), std::vector<std::string>{"10.1.1.1"});
}

TEST_F(HelperServiceTest, ManagerRouteAndPushedLists) {
  auto notPost = callAs(handleNetworkAccess, "127.0.0.1", "GET");
  EXPECT_EQ(notPost.statusOr200(), 405);
  EXPECT_EQ(answerOf(notPost)["error"], "POST only");
  auto report = callAs(handleNetworkAccess, "127.0.0.1", "POST", "{}");
  EXPECT_EQ(report.statusOr200(), 200);
  EXPECT_EQ(answerOf(report)["service"], true);
  EXPECT_TRUE(helper->changes().empty());

  auto set = callAs(handleNetworkAccess, "127.0.0.1", "POST", R"({"allowed_ips":["10.1.2.3","10.0.0.0/8"]})");
  ASSERT_EQ(set.statusOr200(), 200) << set.body();
  EXPECT_EQ(stored(), (std::vector<std::string>{"10.1.2.3", "10.0.0.0/8"}));

  // The same set in another order starts nothing; a new one is applied in the background.
  server->clearRequests();
  adoptManagedAllowedIPs({"10.0.0.0/8", "10.1.2.3"});
  adoptManagedAllowedIPs({"bad"});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(helper->changes().empty());
  adoptManagedAllowedIPs({"10.4.4.4/32"});
  EXPECT_TRUE(server->waitForRequests("POST", "/v1/sync", 2, std::chrono::seconds(10)));
  EXPECT_EQ(config()->allowedIps, std::vector<std::string>{"10.4.4.4"});

  Config cfg = *config();
  cfg.standalone = true;
  publishConfig(cfg);
  auto standalone = callAs(handleNetworkAccess, "127.0.0.1", "POST", R"({"allowed_ips":["10.1.2.3"]})");
  EXPECT_EQ(standalone.statusOr200(), 409);
  EXPECT_EQ(answerOf(standalone)["error"],
            "this agent is standalone — its network access is managed in its own Settings");
}

// The file-driven helper: its folder and path unit under a temporary root, and a stand-in that
// answers each request file with a status file naming its nonce.
class HelperFilesTest : public HelperServiceTest {
 protected:
  void SetUp() override {
    HelperServiceTest::SetUp();
    env.unset("KELTO_FW_KEY");
    fs::create_directories(files.file("var/lib/kelto-fw"));
    fs::create_directories(files.file("run/kelto-fw"));
    fs::create_directories(files.file("etc/systemd/system"));
    testing::writeTestFile(files.file("etc/systemd/system/kelto-fw.path"), "[Path]\n");
  }
  void TearDown() override {
    stop = true;
    if (answerer.joinable()) answerer.join();
    HelperServiceTest::TearDown();
  }
  // Answers requests with managed = the requested list, or with a stale nonce when told.
  void answerRequests(bool active) {
    answerer = std::thread([this, active] {
      while (!stop) {
        auto text = readFileLimited(fwRequestPath(), 1 << 20);
        if (text) {
          auto req = parseJSON(*text);
          if (req && req->value("nonce", "") != lastNonce) {
            lastNonce = req->value("nonce", "");
            nlohmann::json status = {{"ok", true},
                                     {"active", active},
                                     {"ports", "1024:65535"},
                                     {"managed", (*req)["allowed_ips"]},
                                     {"other", nlohmann::json::array()},
                                     {"nonce", lastNonce}};
            (void)atomicWriteFile(fwStatusPath(), status.dump(), 0644);
          }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  std::atomic<bool> stop{false};
  std::string lastNonce;
  std::thread answerer;
};

TEST_F(HelperFilesTest, RequestAndStatusFiles) {
  EXPECT_EQ(fwSupported(), (std::pair<bool, std::string>{true, ""}));
  answerRequests(true);
  auto w = callAs(uiHandleNetworkAccess, "127.0.0.1", "POST", R"({"allowed_ips":["10.1.2.3"]})");
  ASSERT_EQ(w.statusOr200(), 200) << w.body();
  const auto state = answerOf(w)["state"];
  EXPECT_EQ(state["service"], false);
  EXPECT_EQ(state["enforced"], true) << state.dump();
  auto req = parseJSON(testing::readTestFile(fwRequestPath()));
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["allowed_ips"], nlohmann::json{"10.1.2.3"});
  EXPECT_EQ((*req)["nonce"].get<std::string>().size(), 16u);
  EXPECT_EQ(fs::status(fwRequestPath()).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);

  // With the status file's active firewall, a list without the caller is a lock-out.
  auto refused = callAs(uiHandleNetworkAccess, "10.9.8.7", "POST", R"({"allowed_ips":["10.1.2.3"]})");
  EXPECT_EQ(refused.statusOr200(), 409);
  EXPECT_EQ(
      callAs(uiHandleNetworkAccess, "10.9.8.7", "POST", R"({"allowed_ips":["10.9.8.0/24"]})").statusOr200(),
      200);
}

TEST_F(HelperFilesTest, AnEmptyListIsAListAbsentIsNone) {
  answerRequests(true);
  // Never set: nothing to apply at start, and the state says no list is set.
  EXPECT_FALSE(currentNetworkAccess().configured);
  startupNetworkAccess(Context::background());
  EXPECT_FALSE(fs::exists(fwRequestPath()));

  // Set to no address at all: a list, stored as [] and applied as one at the next start.
  ASSERT_EQ(callAs(uiHandleNetworkAccess, "127.0.0.1", "POST", R"({"allowed_ips":[],"confirm":true})")
                .statusOr200(),
            200);
  auto file = parseJSON(testing::readTestFile(data.file("config.json")));
  ASSERT_TRUE(file);
  EXPECT_EQ((*file)["allowed_ips"], nlohmann::json::array());
  Config reloaded = defaultConfig();
  ASSERT_TRUE(applyConfigFile(reloaded, file->dump()));
  ASSERT_TRUE(reloaded.allowedIps.has_value());
  EXPECT_TRUE(reloaded.allowedIps->empty());
  EXPECT_TRUE(currentNetworkAccess().configured);
  fs::remove(fwRequestPath());
  startupNetworkAccess(Context::background());
  auto req = parseJSON(testing::readTestFile(fwRequestPath()));
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["allowed_ips"], nlohmann::json::array());
}

TEST_F(HelperFilesTest, AStatusFileThatKeepsAnOlderNonceTimesOut) {
  testing::writeTestFile(fwStatusPath(), R"({"ok":true,"active":true,"managed":["10.1.2.3"],"nonce":"0000000000000000"})");
  const NetworkAccessState s = applyNetworkAccess({"10.1.2.3"});
  EXPECT_FALSE(s.enforced);
  EXPECT_EQ(s.reason, "the host firewall helper did not answer in time (is kelto-fw.path running?)");
  ASSERT_TRUE(s.host.has_value());
  EXPECT_EQ(s.host->nonce, "0000000000000000");
}

TEST_F(HelperFilesTest, SupportReasons) {
  fs::remove(files.file("etc/systemd/system/kelto-fw.path"));
  EXPECT_EQ(fwSupported().second, "not enforced on this host: kelto-fw.path is not installed");
  fs::remove_all(files.file("var/lib/kelto-fw"));
  EXPECT_EQ(fwSupported().second,
            "not enforced on this host: the host firewall helper (kelto-fw) is not installed");
  testing::writeTestFile(files.file("etc/systemd/system/kelto-fw.service"), "[Service]\n");
  EXPECT_EQ(fwSupported().second,
            "not enforced on this host: the kelto-fw service is installed but this agent has no key for it — "
            "run `sudo "
            "kelto-fw setup --user <agent user>` on the server");
  // An unsupported host still stores the list, and writes no request file.
  auto w = callAs(uiHandleNetworkAccess, "127.0.0.1", "POST", R"({"allowed_ips":["10.1.2.3"]})");
  EXPECT_EQ(answerOf(w)["state"]["supported"], false);
  EXPECT_EQ(stored(), std::vector<std::string>{"10.1.2.3"});
  EXPECT_FALSE(fs::exists(fwRequestPath()));
}

}  // namespace
}  // namespace kelto
